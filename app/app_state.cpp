#include "app/app_state.h"

#include "app/settings.h"
#include "ssh/ssh_library.h"

namespace vorn {

app_state& state() {
    static app_state s;
    return s;
}

void start_up() {
    load_settings();
    ssh_api().init(0);
    app_state& s = state();
    s.busy = false;
    s.service_choice = 0;
    s.interval_minutes = 0;
}

void shut_down() {
    save_settings();
    app_state& s = state();
    if (s.worker_thread.joinable()) {
        // Releases the handle only; a running cycle is neither stopped nor awaited.
        s.worker_thread.detach();
    }
}

}  // namespace vorn
