// Runs the real guard cycle many times without waiting: the cycle function, its log lines and the
// window's handling of each result, offscreen. The pause does nothing and the clock jumps to each
// next check. Prints one line per run with the growth of resident memory, open descriptors and
// threads between the end of a warm-up and the end of the run.
//
//   soak fake-ssh <cycles>                   a scripted server, a mix of every outcome
//   soak real-ssh <cycles> <details.env>     the sandbox server of scripts/ssh_sandbox.sh

#include "engine/cycle_runner.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "engine/settings_location.h"
#include "support/fake_ssh.h"
#include "support/process_figures.h"
#include "support/sandbox_details.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace vorn;

struct process_figures {
    long rss_kb = 0;
    long fds = 0;
    long threads = 0;
};

process_figures measure() {
    process_figures f;
    f.rss_kb = test::status_kib("VmRSS");
    f.fds = static_cast<long>(test::open_descriptors());
    f.threads = static_cast<long>(test::running_threads());
    return f;
}

// The last worker has returned and its thread had time to end, so threads can be counted.
void settle() {
    while (cycle_running()) QThread::msleep(5);
    QThread::msleep(200);
    QCoreApplication::processEvents();
}

// One scripted scenario per cycle, in turn, so every outcome comes up many times.
void script_next(test::fake_server& s, int cycle) {
    s.open_failure = ssh::failure::none;
    s.check_answers.clear();
    s.restart_status = 0;
    s.restart_error.clear();
    s.retry_status = 0;
    s.retry_words.clear();
    s.inputs.clear();  // a record that grew would read as a leak
    s.seconds_per_exec = 0;
    switch (cycle % 7) {
        case 0:
            break;  // restarted
        case 1:
            s.restart_status = 1;
            s.restart_error = "sudo: a password is required";
            // and then turns the typed password down
            s.retry_status = 1;
            s.retry_words = "{prompt}Sorry, try again.\n";
            break;
        case 2:
            s.check_answers = {std::string("1\n"), std::string("0\n")};
            break;
        case 3:
            s.open_failure = ssh::failure::refused;
            break;
        case 4:
            s.check_answers = std::deque<std::optional<std::string>>(20, std::string());
            s.seconds_per_exec = 5;  // the poll runs out of time
            break;
        case 5:
            s.check_answers = std::deque<std::optional<std::string>>(15, std::string());
            break;
        case 6:
            s.restart_status = std::nullopt;
            break;
    }
}

int run(const char* name, int cycles,
        const std::function<ssh::open_result(const ssh::endpoint&)>& open,
        const std::shared_ptr<test::fake_server>& server, bool scripted,
        const vorn::test::sandbox_details* real) {
    QTemporaryDir settings;
    platform_seams seams = real_platform();
    scoped_program_directory here(settings.path());
    seams.message_box = [](QWidget*, const QString&) {};
    seams.cycle = cycle_seams{[server] { return server->clock.load(); }, [](int) {}, open};
    seams.notify = [](const notification&, notification_done done) { done(true, {}); };
    seams.open_file = [](const QString&) { return true; };
    scoped_platform installed(seams);

    server->clock = test::at(10, 0);
    auto window = std::make_unique<main_window>();
    const vorn::window_controls& c = window->roles();
    c.host->setText(real ? QString::fromStdString(real->host) : QStringLiteral("10.0.0.5"));
    c.port->setText(real ? QString::number(real->port) : QStringLiteral("22"));
    c.user->setText(real ? QString::fromStdString(real->user) : QStringLiteral("root"));
    c.password->setText(real ? QString::fromStdString(real->password) : QStringLiteral("secret"));
    c.services[1]->setChecked(true);  // Nginx
    c.interval->setText(QStringLiteral("1"));
    c.start->click();

    const int warm_up = cycles / 10 > 0 ? cycles / 10 : 1;
    process_figures before;
    for (int i = 0; i < warm_up + cycles; ++i) {
        if (i == warm_up) {
            // The warm-up's last worker thread must have returned before threads are counted.
            settle();
            before = measure();
        }
        if (scripted) script_next(*server, i);
        server->clock = window->guard().snapshot().next_check;
        window->refresh_countdown();
        // The worker's result arrives as an event, which ends each wait.
        while (window->guard().snapshot().busy) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Drop what the fake server recorded, or it would grow for the run's whole length.
        server->clear();
    }
    settle();
    const process_figures after = measure();
    window->close();
    window.reset();
    std::printf("soak %s: cycles %d, rss growth %ld kB, fd growth %ld, thread growth %ld\n", name,
                cycles, after.rss_kb - before.rss_kb, after.fds - before.fds,
                after.threads - before.threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 0;
    auto server = std::make_shared<test::fake_server>();
    if (mode == "fake-ssh" && cycles > 0) {
        return run("fake-ssh", cycles, test::fake_seams(server).open, server, true, nullptr);
    }
    if (mode == "real-ssh" && cycles > 0 && argc > 3) {
        const auto details = vorn::test::read_sandbox_details(argv[3]);
        if (!details) {
            std::fprintf(stderr, "soak: no sandbox details in %s\n", argv[3]);
            return 1;
        }
        ssh::ssh_init();
        return run("real-ssh", cycles, ssh::ssh_open, server, false, &*details);
    }
    std::fprintf(stderr, "usage: soak fake-ssh <cycles> | soak real-ssh <cycles> <details.env>\n");
    return 2;
}
