// The history module: the one place that links Qt Charts (and the OpenGL libraries it brings).
// Loaded by the program when the first history window opens.
#include "app/history/history_on_demand.h"
#include "app/history/history_window.h"

namespace {

QWidget* show(const vorn::history_window_request& request) { return vorn::show_history(request); }

const vorn::history_window_functions functions{show};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vorn::history_window_functions*
vorn_history_window_functions_1() {
    return &functions;
}
