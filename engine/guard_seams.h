#pragma once

#include "guard/guard_cycle.h"

namespace vorn {

// The clock, the pause and the SSH login every guard of the process goes through. The real ones
// are installed by default; a scoped_guard_seams puts stand-ins in place (a test's clock and SSH
// server) and the previous ones back when it ends.
const cycle_seams& guard_seams();
cycle_seams real_guard_seams();

// The seams a guard's cycle goes through: the installed ones, with the logins of cycles on the
// same server and login shared (ssh/shared_logins.h). The real ones always share; stand-ins
// share when installed so. A connection test or a question to the server never borrows a login:
// it makes its own (guard_seams()).
const cycle_seams& cycle_guard_seams();

class scoped_guard_seams {
  public:
    explicit scoped_guard_seams(cycle_seams fakes, bool share_logins = false);
    ~scoped_guard_seams();
    scoped_guard_seams(const scoped_guard_seams&) = delete;
    scoped_guard_seams& operator=(const scoped_guard_seams&) = delete;

  private:
    cycle_seams previous_;
    cycle_seams previous_for_cycles_;
};

// The local date-time as a guard counts it.
date_time local_now();

}  // namespace vorn
