#include "engine/guard_seams.h"

#include "guard/http_fetch.h"
#include "modules/ssh_on_demand.h"

#include <QDateTime>

#include <chrono>
#include <thread>
#include <utility>

namespace vorn {
namespace {

cycle_seams& installed() {
    static cycle_seams seams = real_guard_seams();
    return seams;
}

}  // namespace

cycle_seams real_guard_seams() {
    return cycle_seams{
        .now = local_now,
        .pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
        .open = ssh_open_on_demand,
        .fetch = fetch_url,
    };
}

const cycle_seams& guard_seams() { return installed(); }

scoped_guard_seams::scoped_guard_seams(cycle_seams fakes)
    : previous_(std::exchange(installed(), std::move(fakes))) {}

scoped_guard_seams::~scoped_guard_seams() { installed() = std::move(previous_); }

date_time local_now() {
    // Read the local calendar and count it as if it were UTC: the guard works in local time.
    const QDateTime local = QDateTime::currentDateTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
}

}  // namespace vorn
