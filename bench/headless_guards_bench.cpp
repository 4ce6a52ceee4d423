// Many guards in one process without a display, against real SSH servers (the sandbox): resident
// memory per guard, idle CPU while every guard waits for its check, and one round of checks
// (spread over the interval as at a start without a window, on the bounded pool, logins shared):
// the spread of cycle latency from falling due to the outcome, and the logins it took.
//
//   headless_guards_bench <guards> <idle seconds> <details.env>...
//
// Guard i checks (unit nginx, active or not) on the server of details file i mod the count, every
// minute. Prints one line of KEY=value figures. HOME and XDG_* must name a private place; the
// bench writes its guards' files into a temporary directory of its own.

#include "engine/background_task.h"
#include "engine/cycle_runner.h"
#include "engine/guard_registry.h"
#include "engine/guard_seams.h"
#include "engine/settings_location.h"
#include "guard/start_spread.h"
#include "modules/ssh_on_demand.h"
#include "support/sandbox_details.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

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

void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int fail(const char* what) {
    std::fprintf(stderr, "headless_guards_bench: %s\n", what);
    return 1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return fail("usage: headless_guards_bench <guards> <idle seconds> <details.env>...");
    const int guards = std::atoi(argv[1]);
    const int idle_seconds = std::atoi(argv[2]);
    if (guards < 1 || idle_seconds < 1) return fail("guards and idle seconds must be at least 1");
    std::vector<vorn::test::sandbox_details> servers;
    for (int i = 3; i < argc; ++i) {
        const auto d = vorn::test::read_sandbox_details(argv[i]);
        if (!d) return fail("cannot read a details file");
        servers.push_back(*d);
    }
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return fail("no temporary directory");
    const vorn::scoped_program_directory here(dir.path());

    // Every login this process makes, shared as the real seams share them.
    auto logins = std::make_shared<std::atomic<int>>(0);
    vorn::cycle_seams counted = vorn::real_guard_seams();
    counted.open = [logins, open = counted.open](const vorn::ssh::endpoint& where) {
        ++*logins;
        return open(where);
    };
    const vorn::scoped_guard_seams seams(counted, true);
    // The SSH module is loaded with the first connection; load it now so that the base figure
    // holds it and what follows is the guards' own cost.
    (void)vorn::list_config_hosts_on_demand();
    spin(200);
    const long rss_base = rss_kib();

    for (int i = 0; i < guards; ++i) {
        const vorn::test::sandbox_details& s =
            servers[static_cast<std::size_t>(i) % servers.size()];
        const QString name = i == 0 ? QStringLiteral("conf.ini")
                                    : QStringLiteral("g%1.ini").arg(i, 3, 10, QLatin1Char('0'));
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly)) return fail("cannot write a settings file");
        f.write(QStringLiteral("[confi]\nip=%1\nport=%2\nuser=%3\npwd=%4\ntime=1\nresume=1\n"
                               "armed_service=2\narmed_time=1\n[watch]\nunit=nginx\n")
                    .arg(QString::fromStdString(s.host))
                    .arg(s.port)
                    .arg(QString::fromStdString(s.user), QString::fromStdString(s.password))
                    .toUtf8());
    }
    vorn::guard_registry registry(vorn::settings_path());
    registry.load();
    if (static_cast<int>(registry.guards().size()) != guards) return fail("not every guard loaded");
    for (const auto& g : registry.guards()) {
        if (g->snapshot().next_check == 0) return fail("a guard did not arm");
    }
    // Idle: every first check an hour away, so nothing falls due while it is measured.
    for (const auto& g : registry.guards()) g->spread_first_check(vorn::local_now() + 3600);
    spin(2000);
    const long cpu_before = cpu_ms();
    QElapsedTimer span;
    span.start();
    spin(idle_seconds * 1000);
    const long idle_cpu = cpu_ms() - cpu_before;
    const double idle_measured = static_cast<double>(span.elapsed()) / 1000.0;
    const long rss_idle = rss_kib();

    // One round: first checks spread over the minute as a start does, then each guard's cycle
    // timed from falling due (busy) to its outcome.
    std::map<const vorn::guard_object*, steady::time_point> began;
    std::vector<double> latency_ms;
    int failed = 0;
    for (const auto& g : registry.guards()) {
        vorn::guard_object* guard = g.get();
        QObject::connect(guard, &vorn::guard_object::changed, guard, [&, guard] {
            const vorn::guard_snapshot& s = guard->snapshot();
            if (s.busy && began.count(guard) == 0) began[guard] = steady::now();
            if (!s.busy && began.count(guard) != 0 && s.last_success.has_value()) {
                latency_ms.push_back(
                    std::chrono::duration<double, std::milli>(steady::now() - began[guard])
                        .count());
                if (!*s.last_success) ++failed;
                began.erase(guard);
                guard->spread_first_check(vorn::local_now() + 3600);
            }
        });
    }
    std::vector<vorn::spread_guard> spread;
    for (const auto& g : registry.guards()) {
        const vorn::guard_snapshot& s = g->snapshot();
        spread.push_back({vorn::login_key_of(s.fields), s.settings_file.toStdString(), 60});
    }
    const std::vector<std::int64_t> seconds = vorn::spread_first_checks(spread);
    const int logins_before = *logins;
    const long round_cpu_before = cpu_ms();
    const vorn::date_time from = vorn::local_now();
    for (std::size_t i = 0; i < registry.guards().size(); ++i) {
        registry.guards()[i]->spread_first_check(from + seconds[i]);
    }
    QElapsedTimer round;
    round.start();
    while (static_cast<int>(latency_ms.size()) < guards && round.elapsed() < 180000) spin(100);
    const double round_seconds = static_cast<double>(round.elapsed()) / 1000.0;
    const long round_cpu = cpu_ms() - round_cpu_before;
    const long rss_round = rss_kib();
    std::printf(
        "guards=%d servers=%zu slots=%d rss_base_kib=%ld rss_idle_kib=%ld "
        "rss_round_kib=%ld idle_cpu_ms=%ld idle_seconds=%.1f cycles=%zu failed=%d "
        "p50_ms=%.0f p95_ms=%.0f max_ms=%.0f logins=%d round_seconds=%.1f "
        "round_cpu_ms=%ld\n",
        guards, servers.size(), vorn::cycle_slots(), rss_base, rss_idle, rss_round, idle_cpu,
        idle_measured, latency_ms.size(), failed, percentile(latency_ms, 0.5),
        percentile(latency_ms, 0.95), percentile(latency_ms, 1.0), *logins - logins_before,
        round_seconds, round_cpu);
    std::fflush(stdout);
    registry.end_all();
    vorn::background_tasks_ended(std::chrono::milliseconds(0));
    std::fflush(nullptr);
    std::_Exit(0);
}
