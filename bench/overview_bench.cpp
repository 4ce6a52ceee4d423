// 总览 with 200 guards over a history of 401 days: from asking for the window to its first
// frame, bars included, and a refresh of the open window. Prints figures; asserts none.
//
//   overview_bench [runs]      (QT_QPA_PLATFORM=offscreen unless a display is wanted)
#include "app/overview/overview_window.h"
#include "app/window/guard_windows.h"
#include "engine/history_recorder.h"

#include "history_fill.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU time of the process so far: what the window cost, whatever else the machine runs.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    constexpr int guards = 200;
    const vorn::date_time now = 20'000LL * vorn::history::seconds_per_day + 12 * 3600;

    vorn::test::temp_dir dir;
    const std::string path = dir.file("history.sqlite");
    if (const std::string failed = vorn::bench::fill_overview_history(path, now, guards);
        !failed.empty()) {
        std::printf("overview: %s\n", failed.c_str());
        return 1;
    }
    vorn::scoped_history_file history(QString::fromStdString(path));
    std::vector<vorn::guard_snapshot> snapshots(guards);
    for (int g = 0; g < guards; ++g) {
        vorn::guard_snapshot& s = snapshots[static_cast<std::size_t>(g)];
        s.settings_file = QString::fromStdString(vorn::bench::guard_name(g + 1));
        s.fields.ip = QStringLiteral("10.0.%1.%2").arg(g / 250).arg(g % 250 + 1);
        s.service_name = QStringLiteral("Nginx");
        s.next_check = now + 60;
        s.history = {QStringLiteral("2024-10-04 11:59:00 已重启")};
    }

    vorn::guard_windows windows;
    std::vector<double> open_ms, refresh_ms, open_cpu, refresh_cpu;
    for (int run = 0; run < runs; ++run) {
        const auto start = clock_type::now();
        const double cpu_start = cpu_ms();
        vorn::overview_window w(windows);
        w.show_guards(snapshots, now);
        w.resize(w.sizeHint());
        const QPixmap first = w.grab();
        const auto shown = clock_type::now();
        const double cpu_shown = cpu_ms();
        w.show_guards(snapshots, now);
        const QPixmap second = w.grab();
        const auto end = clock_type::now();
        open_cpu.push_back(cpu_shown - cpu_start);
        refresh_cpu.push_back(cpu_ms() - cpu_shown);
        open_ms.push_back(ms_between(start, shown));
        refresh_ms.push_back(ms_between(shown, end));
    }
    std::printf(
        "overview window of %d guards (401 days of summaries, a day of cycles each), median of %d"
        " runs: opened and drawn, bars included, %.1f ms (%.1f ms CPU); refreshed and drawn again"
        " %.1f ms (%.1f ms CPU)\n",
        guards, runs, median(open_ms), median(open_cpu), median(refresh_ms), median(refresh_cpu));
    return 0;
}
