/*
 * Routes the SSH layer's two calls to the SSH module, loaded once at first use, which keeps either
 * its function table or why it failed. Without the table, each call returns its usual failed or
 * empty result carrying that reason.
 */
#include "modules/ssh_on_demand.h"

#include "modules/open_module.h"

#include <string>

namespace vorn {
namespace {

struct loaded_module {
    const ssh_functions* functions = nullptr;
    std::string why;  // with no functions: why the module could not be loaded
};

// A function-local static runs its initializer once, even with concurrent first callers; a failed
// load is kept and never retried.
const loaded_module& module() {
    // Loaded once, by whichever guard connects first.
    static const loaded_module loaded = [] {
        loaded_module m;
        using entry_point = const ssh_functions* (*)();
        if (void* entry = open_module(ssh_module_file, ssh_module_entry, &m.why)) {
            m.functions = reinterpret_cast<entry_point>(entry)();
        }
        return m;
    }();
    return loaded;
}

}  // namespace

ssh::open_result ssh_open_on_demand(const ssh::endpoint& where) {
    if (const ssh_functions* f = module().functions) return f->open(where);
    ssh::open_result refused;
    refused.why = ssh::failure::protocol_error;
    refused.detail = "the SSH module cannot be loaded: " + module().why;
    return refused;
}

ssh::config_host_list list_config_hosts_on_demand() {
    if (const ssh_functions* f = module().functions) return f->list_config_hosts();
    ssh::config_host_list none;
    none.problem = "the SSH module cannot be loaded: " + module().why;
    return none;
}

}  // namespace vorn
