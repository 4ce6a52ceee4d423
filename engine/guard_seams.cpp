#include "engine/guard_seams.h"

#include "guard/http_fetch.h"
#include "modules/ssh_on_demand.h"
#include "ssh/shared_logins.h"

#include <QDateTime>

#include <chrono>
#include <thread>
#include <utility>

namespace vorn {
namespace {

cycle_seams with_shared_logins(cycle_seams seams) {
    seams.open = ssh::sharing_logins(std::move(seams.open));
    return seams;
}

struct installed_seams {
    cycle_seams plain = real_guard_seams();
    cycle_seams for_cycles = with_shared_logins(plain);
};

// Never destroyed: a connection kept for the next cycle is not logged out while static
// destructors run (libssh may be gone by then); the end of the process closes its socket.
installed_seams& installed() {
    static auto* const seams = new installed_seams;
    return *seams;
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

const cycle_seams& guard_seams() { return installed().plain; }

const cycle_seams& cycle_guard_seams() { return installed().for_cycles; }

scoped_guard_seams::scoped_guard_seams(cycle_seams fakes, bool share_logins)
    : previous_(installed().plain), previous_for_cycles_(installed().for_cycles) {
    installed().for_cycles = share_logins ? with_shared_logins(fakes) : fakes;
    installed().plain = std::move(fakes);
}

scoped_guard_seams::~scoped_guard_seams() {
    installed().plain = std::move(previous_);
    installed().for_cycles = std::move(previous_for_cycles_);
}

date_time local_now() {
    // Read the local calendar and count it as if it were UTC: the guard works in local time.
    const QDateTime local = QDateTime::currentDateTime();
    return QDateTime(local.date(), local.time(), Qt::UTC).toSecsSinceEpoch();
}

}  // namespace vorn
