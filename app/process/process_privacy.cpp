#include "app/process/process_privacy.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace vorn {

bool keep_memory_private() {
#ifdef Q_OS_LINUX
    const rlimit no_core{0, 0};
    const bool limited = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
    const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
#else
    return true;
#endif
}

}  // namespace vorn
