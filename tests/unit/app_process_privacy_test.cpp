#include "app/process/process_privacy.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child, so the test runner itself keeps its core dumps: after the call no core image and
// no same-user debugger can reach the password, and the hard limit keeps it so.
TEST(ProcessPrivacy, TheProcessCannotDumpCoreOrRaiseItsLimitAgain) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = vorn::keep_memory_private() ? 0 : 1;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 2;
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0)
            failed |= 4;
        // Only a privileged process may raise a hard limit again.
        const rlimit raised{RLIM_INFINITY, RLIM_INFINITY};
        if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &raised) == 0) failed |= 8;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 call failed, 2 dumpable, 4 core limit, 8 raised";
}

}  // namespace
