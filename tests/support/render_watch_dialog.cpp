// Renders the 守护内容 dialog with an example unit and checks into the PNG named on the command
// line, for the README. Run by scripts/screenshot_watch_dialog.sh under Xvfb.

#include "app/content/watch_dialog.h"
#include "app/window/main_window.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) return 2;
    vorn::use_compact_default_font();
    vorn::watch_settings w;
    w.unit = "webapp.service";
    w.grace_seconds = 30;
    vorn::check web;
    web.name = "首页";
    web.kind = vorn::check_kind::http;
    web.url = "http://127.0.0.1:8080/health";
    web.match = vorn::body_match::keyword;
    web.pattern = "ok";
    web.latency_limit_ms = 800;
    vorn::check port;
    port.name = "数据库端口";
    port.kind = vorn::check_kind::tcp_port;
    port.host = "127.0.0.1";
    port.port = 5432;
    vorn::check state;
    state.name = "单元";
    state.kind = vorn::check_kind::unit;
    state.unit = "webapp.service";
    vorn::check users;
    users.name = "用户所见";
    users.kind = vorn::check_kind::http_here;
    users.url = "https://www.example.com/";
    users.time_limit_s = 8;
    users.latency_limit_ms = 2000;
    w.checks = {web, users, port, state};
    // The server's list as systemctl gives it, so the dialog says how many units it offers.
    auto ask = [](const std::string&,
                  std::function<void(bool, const std::string&, bool, const std::string&)> answer) {
        answer(true,
               "nginx.service loaded active running nginx\n"
               "webapp.service loaded active running The web app\n"
               "ssh.service loaded active running OpenBSD Secure Shell server\n",
               true, "");
    };
    vorn::watch_dialog dialog(w, ask, {});
    // Every night from Saturday to Sunday, two hours from 02:00, is a maintenance window.
    dialog.show_restart_rules(vorn::restart_rules{}, {vorn::weekly_window{0x60u, 120, 120}},
                              [](const vorn::restart_rules&,
                                 const std::vector<vorn::weekly_window>&) { return QString(); });
    dialog.show();
    bool saved = false;
    QTimer::singleShot(1500, [&] {
        saved = dialog.grab().save(QString::fromLocal8Bit(argv[1]));
        app.quit();
    });
    app.exec();
    return saved ? 0 : 1;
}
