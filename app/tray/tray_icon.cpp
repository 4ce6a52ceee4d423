/*
 * Draws the tray icon, its tool tip and its menu for any number of guards, using only the
 * guard_view each tray_guard's view callback returns. Free functions turn a view into a look,
 * labels, titles, halt text and the tool tip, and tray_picture draws the look. tray_icon keeps its
 * entries in the order they were added. rebuild_menu recreates every action whenever the guard
 * list or the overview callback changes. refresh then sets texts, enabled states and checks by
 * pairing views() with guards_ by index. The tool tip follows the live countdown only while the
 * menu is open.
 */
#include "app/tray/tray_icon.h"

#include "engine/alert_mute.h"
#include "engine/shown_text.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <algorithm>
#include <utility>

namespace vorn {
namespace {

// Drops the first 11 characters, the date and its space, leaving the time of day.
QString clock_text(date_time t) { return QString::fromStdString(format_date_time(t)).mid(11); }

// A small round badge in the lower right corner, in the colours of the footer's statuses.
void draw_badge(QPixmap& pixmap, const QColor& fill, bool pause_bars) {
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = pixmap.width();
    // The badge is the lower-right square from 45% of the side onward: at 16 px it is 8.8 px wide,
    // starting at 7.2 px.
    const QRectF badge(side * 0.45, side * 0.45, side * 0.55, side * 0.55);
    // The white outline is side/16 wide but never under 1 px: 1 px at 16, 3 px at 48.
    p.setPen(QPen(Qt::white, std::max<qreal>(1, side / 16)));
    p.setBrush(fill);
    p.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const QPointF c = badge.center();
    // u is an eighth of the badge. Pause draws two bars 1.3u wide and 4u tall with a 1.4u gap.
    // Otherwise an exclamation mark is drawn: a stem from 2.6u above the centre to 0.6u below it,
    // and a dot from 1.2u to 2.4u below it.
    const qreal u = badge.width() / 8;
    if (pause_bars) {
        p.drawRect(QRectF(c.x() - 2 * u, c.y() - 2 * u, u * 1.3, 4 * u));
        p.drawRect(QRectF(c.x() + 0.7 * u, c.y() - 2 * u, u * 1.3, 4 * u));
    } else {
        p.drawRect(QRectF(c.x() - 0.6 * u, c.y() - 2.6 * u, 1.2 * u, 3.2 * u));
        p.drawRect(QRectF(c.x() - 0.6 * u, c.y() + 1.2 * u, 1.2 * u, 1.2 * u));
    }
}

}  // namespace

guard_look look_of(const guard_view& view) {
    // The checks run in the enum's order of urgency, so a guard that failed and is also muted
    // shows as failed.
    if (view.last_failed) return guard_look::failed;
    if (view.muted_until != 0) return guard_look::muted;
    // A stopped countdown checks nothing: shown as idle, not as guarding.
    if ((view.next_check != 0 && !view.countdown_stopped) || view.running) {
        return guard_look::counting;
    }
    return guard_look::idle;
}

QString mute_end_text(date_time until, date_time now) {
    constexpr date_time day = 24 * 3600;
    const QString full = QString::fromStdString(format_date_time(until)).left(16);
    // Integer division compares day numbers. With until 90000 and now 87000, both are day 1, so
    // only HH:MM is shown. An unknown now (0) always gets the date.
    return now != 0 && until / day == now / day ? full.mid(11) : full;
}

QString menu_label(const QString& text) {
    // Doubling keeps '&' literal: "R&D" becomes "R&&D", which the menu shows as R&D.
    return shown(text.toStdString()).replace(u'&', QStringLiteral("&&"));
}

QString halt_text(const guard_view& view) {
    // A running cycle outranks paused and stopped, so no halt line shows while it runs.
    if (view.running) return {};
    if (view.paused) return QStringLiteral("登录连续被拒，守护已暂停——按 开始执行 继续");
    // 延时 only moves the time; the countdown starts again with 开始执行 (or after 立即检查).
    if (view.countdown_stopped) return QStringLiteral("倒计时已停止——按 开始执行 继续");
    return {};
}

QString guard_label(const guard_view& view) {
    if (view.name.isEmpty()) {
        return view.server.isEmpty() ? QStringLiteral("（未填写服务器）") : view.server;
    }
    return view.server.isEmpty() ? view.name : view.name + QStringLiteral(" · ") + view.server;
}

QString tray_guard_title(const guard_view& view) {
    QString state;
    // The first state that holds wins: running, then paused, then failed, then stopped countdown,
    // then the next check time.
    if (view.running) {
        state = QStringLiteral("正在检查");
    } else if (view.paused) {
        state = QStringLiteral("已暂停");
    } else if (view.last_failed) {
        state = QStringLiteral("失败");
    } else if (view.countdown_stopped) {
        state = QStringLiteral("倒计时已停止");
    } else if (view.next_check != 0) {
        // left(5) keeps HH:MM of the clock text.
        state = QStringLiteral("下一次检查 ") + clock_text(view.next_check).left(5);
    } else {
        state = QStringLiteral("未开始");
    }
    return guard_label(view) + QStringLiteral(" — ") + state;
}

QString tray_tool_tip(const std::vector<guard_view>& views, bool live) {
    QStringList blocks;
    const auto block_of = [live](const guard_view& v) {
        QStringList lines;
        lines << guard_label(v) + QStringLiteral(" · ") +
                     (v.service.isEmpty() ? QStringLiteral("未选择服务") : v.service);
        // A halt message takes the status line's place, because the status line still holds its
        // last text.
        if (const QString halt = halt_text(v); !halt.isEmpty()) {
            // The status line keeps its last text then, a countdown or 待运行.
            lines << halt;
        } else if (live || v.running || v.next_check == 0) {
            lines << v.status_line;
        } else {
            lines << QStringLiteral("下一次检查：") + clock_text(v.next_check);
        }
        if (!v.last_outcome.isEmpty()) lines << QStringLiteral("上次：") + v.last_outcome;
        if (v.muted_until != 0)
            lines << QStringLiteral("告警暂停至 ") + mute_end_text(v.muted_until, v.now);
        if (v.maintenance_until != 0)
            lines << QStringLiteral("维护中，至 ") + mute_end_text(v.maintenance_until, v.now) +
                         QStringLiteral("（本机时间）：只检查，不重启，不告警");
        if (v.restarts_stopped)
            lines << QStringLiteral("已停止重启：请登录服务器处理，处理后点「立即检查」");
        if (v.channels_failing)
            lines << QStringLiteral("⚠ 告警通道发送失败：在「告警通道…」中查看原因");
        return lines.join(u'\n');
    };
    // Up to 8 guards get a block each; from 9 on, the tool tip gives counts instead.
    if (views.size() <= most_guards_listed_in_full) {
        for (const guard_view& v : views) blocks << block_of(v);
    } else {
        int failed = 0, muted = 0, counting = 0, idle = 0;
        guard_look worst = guard_look::idle;
        for (const guard_view& v : views) {
            const guard_look look = look_of(v);
            worst = std::max(worst, look);
            (look == guard_look::failed     ? failed
             : look == guard_look::muted    ? muted
             : look == guard_look::counting ? counting
                                            : idle)++;
        }
        QStringList counts;
        if (failed != 0) counts << QStringLiteral("%1 个失败").arg(failed);
        if (muted != 0) counts << QStringLiteral("%1 个告警暂停").arg(muted);
        if (counting != 0) counts << QStringLiteral("%1 个守护中").arg(counting);
        if (idle != 0) counts << QStringLiteral("%1 个未在守护").arg(idle);
        blocks << QStringLiteral("%1 个守护：").arg(views.size()) +
                      counts.join(QStringLiteral("，"));
        // Only failed or muted guards are worth listing one by one; counting or idle ones appear
        // only in the counts.
        if (worst == guard_look::failed || worst == guard_look::muted) {
            for (const guard_view& v : views) {
                if (look_of(v) == worst) blocks << block_of(v);
            }
        }
        blocks << QStringLiteral("全部守护见托盘菜单的「总览」");
    }
    // With no guards at all, the tool tip falls back to the application's name.
    return blocks.isEmpty() ? QStringLiteral("VORN 守护") : blocks.join(QStringLiteral("\n\n"));
}

QIcon tray_picture(guard_look look) {
    const QIcon app(QStringLiteral(":/resources/vorn-guard.ico"));
    QIcon picture;
    // Several sizes are added so the desktop can pick the one that fits its panel.
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        {
            QPainter p(&pixmap);
            // Idle is the icon greyed out: nothing is being guarded.
            app.paint(&p, pixmap.rect(), Qt::AlignCenter,
                      look == guard_look::idle ? QIcon::Disabled : QIcon::Normal);
        }
        if (look == guard_look::failed) draw_badge(pixmap, QColor(214, 40, 40), false);
        if (look == guard_look::muted) draw_badge(pixmap, QColor(230, 140, 20), true);
        picture.addPixmap(pixmap);
    }
    return picture;
}

// One entry per added guard. Its action pointers point into menu_ and are set afresh by each
// rebuild_menu.
struct tray_icon::entry {
    int id = 0;
    tray_guard guard;
    QAction* line = nullptr;   // with many guards: its one line, which opens its window
    QMenu* submenu = nullptr;  // with several guards; owned by the menu
    QAction* halt = nullptr;   // greyed out, shown only while the guard is paused or stopped
    QAction* check_now = nullptr;
    QAction* unmute = nullptr;
    QAction* restart_now = nullptr;
    QAction* end_maintenance = nullptr;
    QAction* autostart = nullptr;
    QAction* resume = nullptr;
};

tray_icon::tray_icon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    // icon_ is a child of this object, but the destructor deletes it explicitly: the QObject base
    // would otherwise delete it only after menu_, a member, is gone.
    icon_ = new QSystemTrayIcon(this);
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a plain click counts, and it shows every guard's window.
                if (reason != QSystemTrayIcon::Trigger) return;
                for (const auto& g : guards_) {
                    if (g->guard.show) g->guard.show();
                }
            });
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        // Opening the menu refreshes it with current states and makes the tool tip live.
        menu_open_ = true;
        refresh();
    });
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] {
        menu_open_ = false;
        // Closing the menu sets the tool tip back to its non-live form.
        update_tool_tip();
    });
    // Building the menu here makes new_guard_, export_ and import_ exist before set_new_guard or
    // set_transfer touch them.
    rebuild_menu();
    refresh();
}

tray_icon::~tray_icon() {
    // The icon goes first: it refers to the menu.
    delete icon_;
    icon_ = nullptr;
}

int tray_icon::add_guard(tray_guard guard) {
    auto e = std::make_unique<entry>();
    // Ids start at 1 and are never reused, so a removed guard's id matches nothing later.
    e->id = next_id_++;
    e->guard = std::move(guard);
    guards_.push_back(std::move(e));
    rebuild_menu();
    refresh();
    return guards_.back()->id;
}

void tray_icon::remove_guard(int id) {
    // An unknown id removes nothing, but the menu is still rebuilt.
    std::erase_if(guards_, [id](const std::unique_ptr<entry>& e) { return e->id == id; });
    rebuild_menu();
    refresh();
}

void tray_icon::set_new_guard(std::function<void()> open) {
    open_new_guard_ = std::move(open);
    // Only visibility changes here; rebuild_menu reads the callback again whenever it recreates
    // the action.
    new_guard_->setVisible(static_cast<bool>(open_new_guard_));
}

void tray_icon::set_transfer(std::function<void()> export_all, std::function<void()> import_all) {
    export_all_ = std::move(export_all);
    import_all_ = std::move(import_all);
    export_->setVisible(static_cast<bool>(export_all_));
    import_->setVisible(static_cast<bool>(import_all_));
}

void tray_icon::set_overview(std::function<void()> open) {
    open_overview_ = std::move(open);
    // The overview adds or drops the first item and its separator, so the whole menu is rebuilt.
    rebuild_menu();
    refresh();
}

void tray_icon::rebuild_menu() {
    menu_->clear();
    if (open_overview_) {
        overview_ = menu_->addAction(QStringLiteral("总览"), this, [this] {
            if (open_overview_) open_overview_();
        });
        menu_->addSeparator();
    } else {
        overview_ = nullptr;
    }
    // One guard puts its items straight in the menu, 2 to 8 guards get a submenu each, and 9 or
    // more get one line each.
    const bool several = guards_.size() > 1;
    const bool many = guards_.size() > most_guards_listed_in_full;
    for (const auto& e : guards_) {
        entry* g = e.get();
        // The menu's clear() took every action: none is left pointing into it.
        g->line = g->halt = g->check_now = g->unmute = g->autostart = g->resume = nullptr;
        g->submenu = nullptr;
        if (many) {
            g->line = menu_->addAction(menu_label(tray_guard_title(g->guard.view())), this,
                                       [g] { g->guard.show(); });
            continue;
        }
        QMenu* into = menu_.get();
        if (several) {
            e->submenu = menu_->addMenu(menu_label(tray_guard_title(e->guard.view())));
            into = e->submenu;
        }
        g->halt = into->addAction(QString());
        g->halt->setEnabled(false);
        g->halt->setVisible(false);
        into->addAction(QStringLiteral("显示主窗口"), this, [g] { g->guard.show(); });
        g->check_now =
            into->addAction(QStringLiteral("立即检查"), this, [g] { g->guard.check_now(); });
        // Optional items are added only for callbacks that are set, and refresh checks those
        // pointers before using them.
        if (g->guard.restart_now) {
            g->restart_now =
                into->addAction(QStringLiteral("立即重启"), this, [g] { g->guard.restart_now(); });
        }
        if (g->guard.maintain) {
            QMenu* maintain = into->addMenu(QStringLiteral("维护"));
            for (const auto& [minutes, words] :
                 {std::pair{30, "维护 30 分钟"}, std::pair{60, "维护 1 小时"},
                  std::pair{120, "维护 2 小时"}}) {
                // The three choices call maintain with 30, 60 or 120; 结束维护 passes 0.
                const int m = minutes;
                maintain->addAction(QString::fromUtf8(words), this,
                                    [g, m] { g->guard.maintain(m); });
            }
            g->end_maintenance = maintain->addAction(QStringLiteral("结束维护"), this,
                                                     [g] { g->guard.maintain(0); });
        }
        QMenu* mute = into->addMenu(QStringLiteral("暂停告警"));
        // Each choice passes its hours to mute; 恢复告警 passes 0.
        for (const int hours : mute_choices_hours) {
            mute->addAction(QStringLiteral("%1小时").arg(hours), this,
                            [g, hours] { g->guard.mute(hours); });
        }
        g->unmute = mute->addAction(QStringLiteral("恢复告警"), this, [g] { g->guard.mute(0); });
        into->addAction(QStringLiteral("打开日志"), this, [g] { g->guard.open_log(); });
        if (g->guard.history) {
            into->addAction(QStringLiteral("历史…"), this, [g] { g->guard.history(); });
        }
        // Each guard's channels live beside its own settings file.
        if (g->guard.alert_channels) {
            into->addAction(QStringLiteral("告警通道…"), this, [g] { g->guard.alert_channels(); });
        }
        if (g->guard.watch) {
            into->addAction(QStringLiteral("守护内容…"), this, [g] { g->guard.watch(); });
        }
        if (g->guard.sudo_password) {
            into->addAction(QStringLiteral("sudo 密码…"), this, [g] { g->guard.sudo_password(); });
        }
        into->addSeparator();
        g->autostart = into->addAction(QStringLiteral("开机时启动"));
        g->autostart->setCheckable(true);
        // triggered carries the action's new checked state.
        connect(g->autostart, &QAction::triggered, this, [this, g](bool on) {
            g->guard.set_autostart(on);
            refresh();  // shows whether the entry is there now, whatever the write did
        });
        g->resume = into->addAction(QStringLiteral("启动后自动开始守护"));
        g->resume->setCheckable(true);
        connect(g->resume, &QAction::triggered, this, [this, g](bool on) {
            g->guard.set_resume(on);
            refresh();
        });
        // With one guard a separator closes its items; with several, one separator after all the
        // submenus is enough.
        if (!several) menu_->addSeparator();
    }
    if (several) menu_->addSeparator();
    new_guard_ = menu_->addAction(QStringLiteral("新建守护…"), this, [this] {
        if (open_new_guard_) open_new_guard_();
    });
    // The action is new after every rebuild, so its visibility is set again from the callback.
    new_guard_->setVisible(static_cast<bool>(open_new_guard_));
    export_ = menu_->addAction(QStringLiteral("导出守护设置…"), this, [this] {
        if (export_all_) export_all_();
    });
    export_->setVisible(static_cast<bool>(export_all_));
    import_ = menu_->addAction(QStringLiteral("导入守护设置…"), this, [this] {
        if (import_all_) import_all_();
    });
    import_->setVisible(static_cast<bool>(import_all_));
    quit_ = menu_->addAction(QStringLiteral("退出"), this, [this] { quit(); });
}

std::vector<guard_view> tray_icon::views() const {
    std::vector<guard_view> all;
    // The order matches guards_, and refresh relies on that to pair each view with its entry by
    // index.
    for (const auto& e : guards_) all.push_back(e->guard.view());
    return all;
}

void tray_icon::refresh() {
    const std::vector<guard_view> all = views();
    guard_look worst = guard_look::idle;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const guard_view& v = all[i];
        worst = std::max(worst, look_of(v));
        entry& e = *guards_[i];
        // An entry listed as a single line has only that line to update.
        if (e.line != nullptr) {
            e.line->setText(menu_label(tray_guard_title(v)));
            continue;
        }
        const QString halt = halt_text(v);
        e.halt->setText(halt);
        e.halt->setVisible(!halt.isEmpty());
        // Restarting is allowed under the same condition as checking now.
        e.check_now->setEnabled(v.can_check_now);
        e.unmute->setEnabled(v.muted_until != 0);
        if (e.restart_now) e.restart_now->setEnabled(v.can_check_now);
        if (e.end_maintenance) e.end_maintenance->setEnabled(v.maintenance_until != 0);
        e.autostart->setChecked(v.autostart);
        e.resume->setChecked(v.resume);
        if (e.submenu) e.submenu->setTitle(menu_label(tray_guard_title(v)));
    }
    // A new picture is a round trip to the desktop: only when the look changes.
    if (!look_set_ || worst != shown_look_) {
        look_set_ = true;
        shown_look_ = worst;
        icon_->setIcon(tray_picture(worst));
    }
    update_tool_tip();
}

void tray_icon::countdown_moved() {
    // With the menu closed, a countdown tick is ignored.
    if (menu_open_) update_tool_tip();
}

void tray_icon::update_tool_tip() {
    const QString text = tray_tool_tip(views(), menu_open_);
    // The tool tip is set only when its text differs, sparing a round trip to the desktop.
    if (text != icon_->toolTip()) icon_->setToolTip(text);
}

void tray_icon::show() { icon_->show(); }

void tray_icon::quit() {
    if (before_quit_) before_quit_();
    // Each close runs that window's shut_down; a closed window leaves the list on its own.
    std::vector<std::function<void()>> closes;
    for (const auto& e : guards_) closes.push_back(e->guard.close);
    for (const auto& close : closes) {
        if (close) close();
    }
    // The application quits only after every window has had its close.
    QApplication::quit();
}

}  // namespace vorn
