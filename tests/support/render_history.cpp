// Renders a guard's 历史 window with a week of made-up cycles into the PNG named on the command
// line, for the README. Run by scripts/screenshot_history.sh under Xvfb. The window is the
// program's own, from its module beside this program.

#include "app/desktop/platform.h"
#include "app/history/history_on_demand.h"
#include "app/window/main_window.h"
#include "engine/history_recorder.h"
#include "history/store.h"
#include "support/fake_ssh.h"

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

using vorn::test::at;
namespace h = vorn::history;

// A week of cycles every 20 minutes: logins around 40 ms with the odd slow one, a few restarts
// and one evening the server could not be reached.
void seed(const std::string& db, const std::string& guard) {
    h::store_options o;
    o.now = [] { return at(10, 0); };
    h::store store(db, o);
    const std::int64_t now = at(10, 0);
    int n = 0;
    for (std::int64_t t = now - 7 * h::seconds_per_day; t <= now - 60; t += 20 * 60, ++n) {
        h::cycle_record c;
        c.time = t;
        c.guard = guard;
        c.service = "Nginx";
        c.outcome = "running";
        c.outcome_text = "服务正常";
        c.decided_by = "is-active";
        c.login_ms = 32 + (n * 7) % 17 + (n % 41 == 0 ? 180 : 0);
        c.checks = {{"is-active", 12 + (n * 5) % 9}};
        if (n % 97 == 13) {
            c.outcome = "restarted";
            c.outcome_text = "服务曾停止，已拉起";
            c.outcome_level = h::level::recovered;
            c.decided_by = "restart";
            c.checks.push_back({"restart", 420 + (n % 5) * 40});
            c.restarted = true;
        }
        if (t > now - 3 * h::seconds_per_day - 3 * 3600 &&
            t < now - 3 * h::seconds_per_day - 3600) {
            c.outcome = "connection_failed";
            c.outcome_text = "连接失败";
            c.outcome_level = h::level::failed;
            c.decided_by = "login";
            c.reason = "连接被拒绝 (Connection refused)";
            c.login_ms.reset();
            c.checks.clear();
        }
        store.record(c);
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
    const QString db = dir.path() + "/history.sqlite";
    const vorn::scoped_history_file history(db);
    auto server = std::make_shared<vorn::test::fake_server>();
    server->clock = at(10, 0);
    vorn::platform_seams seams = vorn::real_platform();
    seams.cycle = vorn::test::fake_seams(server);
    seams.message_box = [](QWidget*, const QString& text) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    };
    const vorn::scoped_platform fakes(seams);
    const QString guard = dir.path() + "/web.ini";
    seed(db.toStdString(), guard.toStdString());

    QWidget* window = vorn::open_history_window(guard, QStringLiteral("web · 10.0.0.5"), nullptr);
    if (window == nullptr) return 1;
    for (QComboBox* range : window->findChildren<QComboBox*>()) {
        if (range->accessibleName() == QStringLiteral("范围")) range->setCurrentIndex(1);
    }
    bool saved = false;
    QTimer::singleShot(1500, [&] {
        saved = window->grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
