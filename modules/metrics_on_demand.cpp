#include "modules/metrics_on_demand.h"

#include "modules/open_module.h"

namespace vorn {
namespace {

struct loaded_module {
    const metrics_functions* functions = nullptr;
    std::string why;  // with no functions: why the module could not be loaded
};

}  // namespace

const metrics_functions* metrics_functions_on_demand(std::string* why) {
    // Loaded once, when the operator's /metrics is first set up.
    static const loaded_module loaded = [] {
        loaded_module m;
        using entry_point = const metrics_functions* (*)();
        if (void* entry = open_module(metrics_module_file, metrics_module_entry, &m.why)) {
            m.functions = reinterpret_cast<entry_point>(entry)();
        }
        return m;
    }();
    if (loaded.functions == nullptr && why != nullptr) *why = loaded.why;
    return loaded.functions;
}

}  // namespace vorn
