// The cost of each further guard: resident memory and idle CPU of the process that holds N armed
// guards. It is that process: it listens for hand-overs as the program does, opens its first
// window itself and has each further one handed over by a real start of the program
// (`vorn-guard --config FILE`), then arms every window as an operator would (Nginx, 60 minutes,
// 开始执行) against an address nobody answers, so no check falls due while it measures.
//
//   guards_bench <program> <guards> <idle seconds>
//
// Prints one line: guards=N rss_kib=... cpu_ms=... seconds=... (CPU of the idle span only).
// XDG_RUNTIME_DIR must name a private directory of this run.

#include "app/window/guard_windows.h"
#include "app/process/instance_handover.h"
#include "app/window/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

long cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// Runs the event loop for `ms`, sleeping while there is nothing to do, as the program's does.
void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int fail(const char* what) {
    std::fprintf(stderr, "guards_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: guards_bench <program> <guards> <idle seconds>");
    const QString program = QString::fromLocal8Bit(argv[1]);
    const int guards = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    if (guards < 1 || seconds < 1) return fail("guards and seconds must be at least 1");
    QApplication app(argc, argv);
    vorn::use_compact_default_font();
    QTemporaryDir dir;
    if (!dir.isValid()) return fail("no temporary directory");

    QString why;
    const QString place = vorn::handover_directory(&why);
    if (place.isEmpty()) return fail(qPrintable(why));
    vorn::handover_claim claim = vorn::claim_or_hand_over(place, QString());
    if (claim.what != vorn::handover_claim::outcome::listening) {
        return fail("another vorn-guard already listens in this runtime directory");
    }
    vorn::guard_windows windows;
    claim.server->set_handler([&windows](const QString& file) {
        return windows.open_or_raise(file) ? QString() : QStringLiteral("closing");
    });

    for (int i = 0; i < guards; ++i) {
        // 192.0.2.0/24 is for documentation: nothing there answers.
        const QString file = dir.path() + QStringLiteral("/guard%1.ini").arg(i);
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) return fail("cannot write a settings file");
        f.write(QStringLiteral("[confi]\nip=192.0.2.%1\nport=22\nuser=ops\npwd=\ntime=60\n")
                    .arg(i + 1)
                    .toUtf8());
        f.close();
        if (i == 0) {
            windows.open_or_raise(file);
            continue;
        }
        QProcess start;
        QEventLoop until_done;
        QObject::connect(&start, &QProcess::finished, &until_done, &QEventLoop::quit);
        QObject::connect(&start, &QProcess::errorOccurred, &until_done, &QEventLoop::quit);
        start.start(program, {QStringLiteral("--config"), file});
        if (start.state() != QProcess::NotRunning) until_done.exec();
        if (start.exitStatus() != QProcess::NormalExit || start.exitCode() != 0 ||
            windows.windows().size() != i + 1) {
            return fail(
                qPrintable(QStringLiteral("the start on %1 was not handed over: %2")
                               .arg(file, QString::fromLocal8Bit(start.readAllStandardError()))));
        }
    }
    // Every window shows and has asked the keyring before it is armed.
    spin(1500);
    for (vorn::main_window* w : windows.windows()) {
        const vorn::window_controls& c = w->roles();
        c.password->setText(QStringLiteral("unused"));
        c.services[1]->setChecked(true);  // Nginx
        c.interval->setText(QStringLiteral("60"));
        c.start->click();
        if (!w->guard().snapshot().counting) return fail("开始执行 was not accepted");
    }
    // Settle: the countdowns tick, fonts and caches are warm.
    spin(3000);
    const long cpu_before = cpu_ms();
    QElapsedTimer span;
    span.start();
    spin(seconds * 1000);
    const long cpu = cpu_ms() - cpu_before;
    const double measured = static_cast<double>(span.elapsed()) / 1000.0;
    std::printf("guards=%d rss_kib=%ld cpu_ms=%ld seconds=%.1f\n", guards, rss_kib(), cpu,
                measured);
    std::fflush(stdout);
    windows.close_all();
    spin(500);
    return 0;
}
