#include "app/app_state.h"

#include "app/platform.h"
#include "app/settings.h"
#include "ssh/ssh_library.h"
#include "ui_main_window.h"

namespace vorn {
namespace {

// What start_up read, kept for shut_down so untouched values go back as they were read.
struct settings_session {
    QString path;
    loaded_settings loaded;
};

settings_session& settings_at_start() {
    static settings_session s;
    return s;
}

settings_fields field_texts(Ui::main_window& ui) {
    return {ui.编辑框1->text(), ui.编辑框2->text(), ui.编辑框3->text(), ui.编辑框4->text(),
            ui.编辑框6->text()};
}

}  // namespace

app_state& state() {
    static app_state s;
    return s;
}

void start_up() {
    settings_session& session = settings_at_start();
    {
        const scoped_program_directory here(platform().program_directory());
        session.path = settings_path();
    }
    session.loaded = load_settings(session.path);
    const settings_fields& f = session.loaded.fields;
    Ui::main_window& ui = controls();
    ui.编辑框1->setText(f.ip);
    ui.编辑框2->setText(f.port);
    ui.编辑框3->setText(f.user);
    ui.编辑框4->setText(f.password);
    ui.编辑框6->setText(f.interval);
    ssh_api().init(0);
    app_state& s = state();
    s.busy = false;
    s.service_choice = 0;
    s.interval_minutes = 0;
}

void shut_down() {
    settings_session& session = settings_at_start();
    save_settings(session.path, session.loaded, field_texts(controls()));
    app_state& s = state();
    if (s.worker_thread.joinable()) {
        // Releases the handle only; a running cycle is neither stopped nor awaited.
        s.worker_thread.detach();
    }
}

}  // namespace vorn
