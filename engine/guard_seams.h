#pragma once

#include "guard/guard_cycle.h"

namespace vorn {

// The clock, the pause and the SSH login every guard of the process goes through. The real ones
// are installed by default; a scoped_guard_seams puts stand-ins in place (a test's clock and SSH
// server) and the previous ones back when it ends.
const cycle_seams& guard_seams();
cycle_seams real_guard_seams();

class scoped_guard_seams {
  public:
    explicit scoped_guard_seams(cycle_seams fakes);
    ~scoped_guard_seams();
    scoped_guard_seams(const scoped_guard_seams&) = delete;
    scoped_guard_seams& operator=(const scoped_guard_seams&) = delete;

  private:
    cycle_seams previous_;
};

// The local date-time as a guard counts it.
date_time local_now();

}  // namespace vorn
