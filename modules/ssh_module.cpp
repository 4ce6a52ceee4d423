// The SSH module: the one place that links libssh (and libcrypto through it). Loaded by the
// program at its first connection.
#include "modules/ssh_on_demand.h"

namespace {

// The overload without arguments, as a plain function to point at.
vorn::ssh::config_host_list list_config_hosts() { return vorn::ssh::list_config_hosts(); }

const vorn::ssh_functions functions{vorn::ssh::ssh_open, list_config_hosts};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vorn::ssh_functions*
vorn_ssh_functions_1() {
    return &functions;
}
