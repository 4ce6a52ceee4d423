// The history database: what record() costs a guard, what the overview costs its window, and how
// large a month of cycles makes the file. Prints figures; asserts none.
//
//   history_bench [record calls] [simulated days]
#include "history/database.h"
#include "history/reader.h"
#include "history/store.h"

#include "history_fill.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vorn::history;
using clock_type = std::chrono::steady_clock;

constexpr std::int64_t day = seconds_per_day;
constexpr std::int64_t today = 20'000;

double us_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

// A cycle as a busy guard records it: mostly healthy, a login of tens of ms, three checks.
cycle_record typical_cycle(int guard, std::int64_t time, int n) {
    cycle_record c;
    c.time = time;
    c.guard = vorn::bench::guard_name(guard);
    c.service = "nginx";
    const bool failed = n % 97 == 0;
    c.outcome = failed ? "connection_failed" : "restarted";
    c.outcome_text = failed ? "连接失败" : "已重启";
    c.outcome_level = failed ? level::failed : level::healthy;
    c.decided_by = failed ? "login" : "is-active";
    if (failed) c.reason = "connect to 192.0.2.10:22: timed out";
    c.login_ms = 30 + n % 170;
    if (!failed) c.checks = {{"count", 4 + n % 9}, {"restart", 180 + n % 400}, {"is-active", 6}};
    c.restarted = !failed;
    return c;
}

std::int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void record_calls(int calls) {
    vorn::test::temp_dir dir;
    store_options o;
    o.now = [] { return today * day; };
    o.most_waiting = static_cast<std::size_t>(calls) + 1;
    store s(dir.file("history.sqlite"), o);
    s.flush();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        cycle_record c = typical_cycle(i % 50, today * day + i, i);
        const auto start = clock_type::now();
        s.record(std::move(c));
        us.push_back(us_between(start, clock_type::now()));
    }
    const auto start = clock_type::now();
    s.flush(std::chrono::minutes(5));
    std::printf(
        "record(), %d calls while the writer works: median %.2f us, p99 %.2f us, max %.0f us"
        " (writing them all took %.0f ms more)\n",
        calls, quantile(us, 0.5), quantile(us, 0.99), quantile(us, 1.0),
        us_between(start, clock_type::now()) / 1000);
}

// 200 guards with 401 days of summaries and their last day of cycles (history_fill.h); then the
// overview's rows and each guard's 90 day cells, as the window asks for them.
void overview(int runs) {
    vorn::test::temp_dir dir;
    const std::string path = dir.file("history.sqlite");
    const std::int64_t now = today * day + 12 * 3600;
    if (const std::string failed = vorn::bench::fill_overview_history(path, now, 200);
        !failed.empty()) {
        std::printf("overview: %s\n", failed.c_str());
        return;
    }

    // The day cells read one guard at a time (a connection each) and all at once, side by side.
    std::vector<double> rows_ms, each_ms, all_ms;
    std::size_t guards = 0, cells = 0, cells_all = 0;
    for (int run = 0; run < runs; ++run) {
        reader r(path);
        const auto start = clock_type::now();
        const auto rows = r.overview(now);
        const auto between = clock_type::now();
        cells = 0;
        for (const overview_row& row : rows.value_or(std::vector<overview_row>{})) {
            cells += r.day_cells(row.guard, now, 90).value_or(std::vector<day_cell>{}).size();
        }
        const auto each_end = clock_type::now();
        cells_all = 0;
        const auto all = r.all_day_cells(now, 90);
        for (const overview_row& row : rows.value_or(std::vector<overview_row>{})) {
            if (!all) break;
            const auto found = all->find(row.guard);
            if (found != all->end()) cells_all += found->second.size();
        }
        const auto end = clock_type::now();
        guards = rows ? rows->size() : 0;
        rows_ms.push_back(us_between(start, between) / 1000);
        each_ms.push_back(us_between(between, each_end) / 1000);
        all_ms.push_back(us_between(each_end, end) / 1000);
    }
    std::printf(
        "overview of %zu guards (401 days of summaries, a day of cycles each), median of"
        " %d runs: rows %.1f ms; %zu day cells one guard at a time %.1f ms (together %.1f ms),"
        " %zu all at once %.1f ms (together %.1f ms)\n",
        guards, runs, quantile(rows_ms, 0.5), cells, quantile(each_ms, 0.5),
        quantile(rows_ms, 0.5) + quantile(each_ms, 0.5), cells_all, quantile(all_ms, 0.5),
        quantile(rows_ms, 0.5) + quantile(all_ms, 0.5));
}

// 50 guards, one cycle a minute each, for `days` days, through record() with the clock moving
// along; the file's size at the end.
void month(int days) {
    vorn::test::temp_dir dir;
    const std::string path = dir.file("history.sqlite");
    auto clock = std::make_shared<std::atomic<std::int64_t>>((today - days) * day);
    store_options o;
    o.now = [clock] { return clock->load(); };
    o.most_waiting = 200'000;
    const auto start = clock_type::now();
    std::int64_t cycles = 0;
    {
        store s(path, o);
        for (std::int64_t t = (today - days) * day; t < today * day; t += 60) {
            clock->store(t);
            for (int g = 0; g < 50; ++g) s.record(typical_cycle(g, t, static_cast<int>(cycles++)));
            if (t % 3600 == 0) s.flush(std::chrono::minutes(5));
        }
        s.flush(std::chrono::minutes(5));
    }
    const double seconds = us_between(start, clock_type::now()) / 1e6;
    const std::int64_t bytes = file_size(path) + file_size(path + "-wal");
    std::printf(
        "a month: %d days of 50 guards at one cycle a minute, %lld cycles written in %.1f s"
        " (%.0f cycles/s); the file is %.1f MiB (%.0f bytes per cycle)\n",
        days, static_cast<long long>(cycles), seconds, double(cycles) / seconds,
        double(bytes) / (1024 * 1024), double(bytes) / double(cycles));
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int days = argc > 2 ? std::atoi(argv[2]) : 30;
    record_calls(calls);
    overview(5);
    month(days);
    return 0;
}
