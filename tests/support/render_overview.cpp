// Renders 总览 with three example guards and 90 days of made-up history into the PNG named on
// the command line, for the README. Run by scripts/screenshot_overview.sh under Xvfb.

#include "app/desktop/platform.h"
#include "app/overview/overview_window.h"
#include "app/window/guard_windows.h"
#include "app/window/main_window.h"
#include "engine/background_task.h"
#include "engine/history_recorder.h"
#include "engine/settings_location.h"
#include "history/store.h"
#include "support/event_wait.h"
#include "support/fake_ssh.h"

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>


namespace {

using vorn::test::at;

// Days of one guard, oldest first: mostly healthy, with the odd recovered or failed day.
void seed(const std::string& db, const QString& guard, int salt) {
    vorn::history::store_options o;
    o.now = [] { return at(10, 0); };
    vorn::history::store store(db, o);
    for (int ago = 1; ago < 90; ++ago) {
        if (ago > 60 + salt * 7) continue;  // the guard was set up later
        for (int i = 0; i < 24; ++i) {
            vorn::history::cycle_record c;
            c.time = at(i, 30) - std::int64_t{ago} * vorn::history::seconds_per_day;
            c.guard = guard.toStdString();
            c.service = "Nginx";
            c.outcome = "restarted";
            c.outcome_text = "已重启";
            c.login_ms = 35 + (i * 7 + ago * salt) % 40;
            c.restarted = true;
            const int pick = (ago * 13 + salt * 5) % 23;
            if (i == 3 && pick == 0) {
                c.outcome = "restart_failed";
                c.outcome_text = "重启失败";
                c.outcome_level = vorn::history::level::failed;
                c.restarted = false;
            } else if (i == 5 && pick < 3) {
                c.outcome_text = "服务曾停止，已拉起";
                c.outcome_level = vorn::history::level::recovered;
            }
            store.record(c);
        }
    }
    store.flush();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) return 2;
    vorn::use_compact_default_font();
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    const vorn::scoped_program_directory here(dir.path());
    const QString db = dir.path() + "/history.sqlite";
    const vorn::scoped_history_file history(db);
    auto server = std::make_shared<vorn::test::fake_server>();
    server->clock = at(9, 58);
    vorn::platform_seams seams = vorn::real_platform();
    seams.message_box = [](QWidget*, const QString&) {};
    seams.cycle = vorn::test::fake_seams(server);
    // One of the servers does not answer.
    seams.cycle.open = [open = seams.cycle.open](const vorn::ssh::endpoint& where) {
        if (where.host != "10.0.0.20") return open(where);
        vorn::ssh::open_result refused;
        refused.why = vorn::ssh::failure::refused;
        refused.detail = "Connection refused";
        return refused;
    };
    seams.notify = [](const vorn::notification&, vorn::notification_done done) {
        if (done) done(true, "");
    };
    const vorn::scoped_platform fakes(seams);

    struct example {
        const char* name;
        const char* host;
        int service;
    };
    const example examples[] = {
        {"web", "10.0.0.5", 2}, {"api", "10.0.0.12", 2}, {"db", "10.0.0.20", 1}};
    vorn::guard_windows windows;
    int salt = 0;
    for (const example& e : examples) {
        const QString file = dir.path() + '/' + e.name + ".ini";
        seed(db.toStdString(), file, ++salt);
        vorn::main_window* w = windows.open_or_raise(file);
        if (w == nullptr) return 1;
        w->roles().host->setText(e.host);
        w->roles().port->setText("22");
        w->roles().user->setText("root");
        w->roles().password->setText("secret");
        w->roles().services[e.service - 1]->setChecked(true);
        w->roles().interval->setText("5");
        w->roles().start->click();
        w->hide();
    }
    // Every guard's check falls due at once, and each runs its cycle.
    server->clock = at(10, 3);
    for (vorn::main_window* w : windows.windows()) w->guard().refresh_countdown();
    vorn::test::wait_until([] { return vorn::background_tasks_running() == 0; }, 10000);
    QCoreApplication::processEvents();
    vorn::flush_history();

    vorn::overview_window overview(windows);
    overview.show();
    overview.adjustSize();
    bool saved = false;
    QTimer::singleShot(1500, [&] {
        overview.refresh();
        saved = overview.grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
