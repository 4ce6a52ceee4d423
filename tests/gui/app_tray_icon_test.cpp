// The tray icon as a desktop sees it: Qt publishes it as a StatusNotifierItem once a
// StatusNotifierWatcher is on the session bus. The watcher here is ours, on the private bus the
// test runs in (dbus-run-session), on a thread of its own so Qt's blocking calls to it get an
// answer. The item's properties and its menu (com.canonical.dbusmenu) are read and clicked over
// the bus, as a panel would.

#include "app/tray/tray_icon.h"
#include "app/tray/guards_tray.h"
#include "support/window_probe.h"
#include "support/fake_ssh.h"
#include "support/sni_watcher.h"
#include "support/window_guard_fixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QImage>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// One picture from the item's IconPixmap property. The zero defaults matter: picture() starts from
// a default value and only replaces it with a wider picture, so an empty array comes back with
// width 0.
struct icon_pixmap {
    int width = 0, height = 0;
    QByteArray argb;  // network byte order, as the item sends it
};

// Whether a picture has pixels of this kind in its lower right quarter, where the badge sits.
enum class tint { red, orange, colour };
// Scans only the lower right quarter. For a 22×22 picture that is x and y from 11 to 21, which is
// 121 pixels; with an odd width of 5, x runs from 2 to 4. Pixels with alpha below 200 are skipped,
// so faint edge pixels never count. The colour test asks only that a pixel is not grey:
// (200,120,40) gives 80+80=160 and counts, while (128,128,128) gives 0. A red or orange pixel
// therefore also passes as colour.
bool has_tint(const icon_pixmap& p, tint t) {
    for (int y = p.height / 2; y < p.height; ++y) {
        for (int x = p.width / 2; x < p.width; ++x) {
            // Each pixel takes 4 bytes in A,R,G,B order, row by row. For width 22, the pixel at
            // x=3, y=2 starts at byte (2*22+3)*4 = 188.
            const auto* px =
                reinterpret_cast<const uchar*>(p.argb.constData()) + (y * p.width + x) * 4;
            const int a = px[0], r = px[1], g = px[2], b = px[3];
            if (a < 200) continue;
            if (t == tint::red && r > 180 && g < 80 && b < 80) return true;
            if (t == tint::orange && r > 200 && g > 110 && g < 170 && b < 60) return true;
            if (t == tint::colour && std::abs(r - g) + std::abs(g - b) > 60) return true;
        }
    }
    return false;
}

// A menu item as GetLayout gives it: id, properties, children.
struct menu_item {
    int id = 0;
    QVariantMap props;
    std::vector<menu_item> children;
    QString label() const { return props.value(QStringLiteral("label")).toString(); }
    // A property the item does not send reads as the dbusmenu default: enabled and visible are
    // true, and toggle-state is -1 (no checkbox).
    bool enabled() const { return props.value(QStringLiteral("enabled"), true).toBool(); }
    bool visible() const { return props.value(QStringLiteral("visible"), true).toBool(); }
    int toggle_state() const { return props.value(QStringLiteral("toggle-state"), -1).toInt(); }
    // Depth-first search that checks this item before its children, so the first match in layout
    // order wins. When the same label sits in several submenus, click() narrows the search with
    // `within`.
    const menu_item* find(const QString& l) const {
        if (label() == l) return this;
        for (const menu_item& c : children) {
            if (const menu_item* f = c.find(l)) return f;
        }
        return nullptr;
    }
};

// Reads one (ia{sv}av) layout node: id, property map, then an array of variants. Each variant
// wraps another node of the same shape, so the function recurses once per child.
menu_item read_item(const QDBusArgument& arg) {
    menu_item item;
    arg.beginStructure();
    arg >> item.id >> item.props;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children.push_back(read_item(child.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return item;
}

class TrayIcon : public ::testing::Test {
  protected:
    // The watcher gets its own connection, named "panel", apart from the default session
    // connection that Qt's tray icon uses. The item then finds the watcher as a separate bus
    // client, and the watcher answers from thread_.
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "SKIPPED: no session bus; ctest runs this under dbus-run-session";
        }
        bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
        ASSERT_TRUE(bus_.isConnected());
        ASSERT_TRUE(watcher_.publish(bus_));
        thread_.start();
        watcher_.moveToThread(&thread_);
        // next_check at 10:05:00 and now at 10:00:50 are 4 min 10 s apart, which matches the
        // remaining time spelled out in status_line.
        view_.server = QStringLiteral("10.0.0.5");
        view_.service = QStringLiteral("Nginx");
        view_.status_line = QStringLiteral("下一次检查：0天0时4分10秒");
        view_.next_check = vorn::test::at(10, 5);
        view_.now = vorn::test::at(10, 0, 50);
        view_.can_check_now = true;
    }
    // The tray goes first, so its icon unregisters while the watcher still serves. The named
    // connection is dropped last: Qt's connectToBus returns an existing connection with the same
    // name, so the next SetUp would otherwise reuse this one.
    void TearDown() override {
        tray_.reset();
        watcher_.withdraw(bus_);
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
    }

    // Each callback appends "<title> <action>" to done_, and the tests compare done_ as an exact
    // list. view reads view_ at call time, so a test changes view_, calls refresh(), and the tray
    // sees the new values. The lambdas capture this, so the guard must not outlive the fixture.
    vorn::tray_guard fake_guard(const QString& title) {
        vorn::tray_guard g;
        g.view = [this, title] {
            vorn::guard_view v = view_;
            v.name = title;
            return v;
        };
        g.show = [this, title] { done_ << title + QStringLiteral(" show"); };
        g.check_now = [this, title] { done_ << title + QStringLiteral(" check"); };
        g.restart_now = [this, title] { done_ << title + QStringLiteral(" restart"); };
        g.maintain = [this, title](int minutes) {
            done_ << title + QStringLiteral(" maintain %1").arg(minutes);
        };
        g.mute = [this, title](int hours) {
            done_ << title + QStringLiteral(" mute %1").arg(hours);
        };
        g.open_log = [this, title] { done_ << title + QStringLiteral(" log"); };
        g.history = [this, title] { done_ << title + QStringLiteral(" history"); };
        g.alert_channels = [this, title] { done_ << title + QStringLiteral(" channels"); };
        g.sudo_password = [this, title] { done_ << title + QStringLiteral(" sudo password"); };
        g.set_autostart = [this, title](bool on) {
            // Writing view_.autostart makes the next layout show the checkbox in its new state, as
            // the menu test checks after its click.
            view_.autostart = on;
            done_ << title + QStringLiteral(" autostart %1").arg(on);
        };
        g.set_resume = [this, title](bool on) {
            done_ << title + QStringLiteral(" resume %1").arg(on);
        };
        g.close = [this, title] { done_ << title + QStringLiteral(" close"); };
        return g;
    }

    // Shows the tray and waits for it to register with the watcher.
    void show_tray() { show_tray_of(fake_guard(QStringLiteral("a"))); }
    // Waits up to 5 s for the first registration. A registration made as "service/path" keeps only
    // the service part, so ":1.5/StatusNotifierItem" becomes ":1.5".
    void show_tray_of(vorn::tray_guard guard) {
        tray_ = std::make_unique<vorn::tray_icon>();
        tray_->add_guard(std::move(guard));
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        tray_->show();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !watcher_.items().isEmpty(); }, 5000))
            << "the tray never registered with the watcher";
        item_ = watcher_.items().first();
        // Qt registers "org.kde.StatusNotifierItem-<pid>-<n>" and serves /StatusNotifierItem.
        if (item_.contains(u'/')) item_ = item_.section(u'/', 0, 0);
    }

    // Asynchronously, answered while events run: the item lives on this thread.
    QDBusMessage call(QDBusMessage m) {
        // The reply timeout (5000 ms) is shorter than the wait (6000 ms), so a call the item never
        // answers ends with an error reply rather than a pending one. Callers check the reply
        // type.
        QDBusPendingCall pending = bus_.asyncCall(m, 5000);
        EXPECT_TRUE(QTest::qWaitFor([&pending] { return pending.isFinished(); }, 6000));
        return pending.reply();
    }
    // Properties.Get returns a variant holding a QDBusVariant, unwrapped twice here. On an error
    // reply there is no argument 0, and the result is an invalid QVariant.
    QVariant item_property(const QString& name) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            item_, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        m << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const QDBusMessage reply = call(m);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }
    // The title of the item's tool tip, where Qt puts QSystemTrayIcon's tool tip text.
    QString tool_tip() {
        // ToolTip is (sa(iiay)ss): icon name, an array of pictures, title, text. The pictures are
        // read only to step past them. Title and text are joined with nothing between, so
        // contains() matches text in either part.
        const QDBusArgument arg = item_property(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString icon_name, title, text;
        arg.beginStructure();
        arg >> icon_name;
        arg.beginArray();
        while (!arg.atEnd()) {
            arg.beginStructure();
            int w, h;
            QByteArray bytes;
            arg >> w >> h >> bytes;
            arg.endStructure();
        }
        arg.endArray();
        arg >> title >> text;
        arg.endStructure();
        return title + text;
    }
    // The largest picture of the item.
    icon_pixmap picture() {
        const QDBusArgument arg =
            item_property(QStringLiteral("IconPixmap")).value<QDBusArgument>();
        // A later picture replaces best only when strictly wider, so on equal widths the first one
        // sent is kept.
        icon_pixmap best;
        arg.beginArray();
        while (!arg.atEnd()) {
            icon_pixmap p;
            arg.beginStructure();
            arg >> p.width >> p.height >> p.argb;
            arg.endStructure();
            if (p.width > best.width) best = p;
        }
        arg.endArray();
        return best;
    }
    // The menu's object path is read from the item on every call, not kept.
    QString menu_path() {
        return item_property(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    }
    QDBusMessage menu_call(const QString& method) {
        return QDBusMessage::createMethodCall(item_, menu_path(),
                                              QStringLiteral("com.canonical.dbusmenu"), method);
    }
    menu_item layout() {
        QDBusMessage m = menu_call(QStringLiteral("GetLayout"));
        // GetLayout(parentId 0, recursionDepth -1, no property names): the root, every level below
        // it, and all properties. The reply is (revision, layout), so argument 1 is the layout and
        // the revision is ignored.
        m << 0 << -1 << QStringList();
        const QDBusMessage reply = call(m);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return read_item(reply.arguments().value(1).value<QDBusArgument>());
    }
    // Opens the menu, clicks the item with this label (under `within` when given), closes it.
    void click(const QString& label, const QString& within = QString()) {
        // The layout is fetched afresh on each click, so ids and labels match the menu as it is
        // after the latest refresh.
        menu_item root = layout();
        const menu_item* from = within.isEmpty() ? &root : root.find(within);
        ASSERT_NE(from, nullptr) << within.toStdString();
        const menu_item* item = from->find(label);
        ASSERT_NE(item, nullptr) << label.toStdString();
        for (const char* event : {"opened", "clicked", "closed"}) {
            QDBusMessage m = menu_call(QStringLiteral("Event"));
            // Only "clicked" names the target item. "opened" and "closed" are sent for the root,
            // id 0, as a panel does around a click.
            const int id = QByteArray(event) == "clicked" ? item->id : 0;
            // Event(i id, s eventId, v data, u timestamp); the data and timestamp carry nothing
            // the tray reads here.
            m << id << QString::fromLatin1(event) << QVariant::fromValue(QDBusVariant(0)) << 0u;
            call(m);
        }
        // Lets any work queued by the click run before the caller inspects done_.
        QCoreApplication::processEvents();
    }

    // Holds an unconnected connection until SetUp connects the named "panel" one.
    QDBusConnection bus_{QString()};
    QThread thread_;
    vorn::test::sni_watcher watcher_;
    QString item_;
    vorn::guard_view view_;
    QStringList done_;
    std::unique_ptr<vorn::tray_icon> tray_;
};

// Stages build on each other. Each stage sets more fields of view_, calls refresh(), and reads the
// tool tip again. The negative checks show that a line appears only once its own field is set.
TEST_F(TrayIcon, RegistersAndShowsTheGuardInItsToolTip) {
    show_tray();
    const QString tip = tool_tip();
    EXPECT_TRUE(tip.contains(QStringLiteral("10.0.0.5 · Nginx"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("下一次检查：10:05:00"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("告警暂停至"))) << tip.toStdString();

    // A failed last outcome plus a mute adds the previous-outcome line and the mute end time. The
    // maintenance and stopped-restart lines stay out because maintenance_until and
    // restarts_stopped are still unset.
    view_.last_outcome = QStringLiteral("2026-12-13 10:00:03 重启失败");
    view_.last_failed = true;
    view_.muted_until = vorn::test::at(18, 0);
    tray_->refresh();
    const QString after = tool_tip();
    EXPECT_TRUE(after.contains(QStringLiteral("上次：2026-12-13 10:00:03 重启失败")))
        << after.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("告警暂停至 18:00"))) << after.toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("维护中"))) << after.toStdString();
    EXPECT_FALSE(after.contains(QStringLiteral("已停止重启"))) << after.toStdString();

    view_.maintenance_until = vorn::test::at(11, 30);
    view_.restarts_stopped = true;
    tray_->refresh();
    const QString maintained = tool_tip();
    EXPECT_TRUE(maintained.contains(QStringLiteral("维护中，至 11:30（本机时间）")))
        << maintained.toStdString();
    EXPECT_TRUE(maintained.contains(QStringLiteral("已停止重启：请登录服务器处理")))
        << maintained.toStdString();
}

// The picture by state; with several guards the worst one's.
TEST_F(TrayIcon, PictureFollowsTheWorstState) {
    // Each row sets view_, refreshes, and checks the three tints of the widest picture. Idle has
    // no colour at all. Counting is coloured but neither red nor orange. Muted is orange. A
    // failure shows red even while muted, so failure outranks the mute.
    show_tray();
    struct row {
        const char* state;
        bool armed, failed, muted;
        bool red, orange, colour;
    };
    const row rows[] = {
        {"idle", false, false, false, false, false, false},
        {"counting", true, false, false, false, false, true},
        {"muted", true, false, true, false, true, true},
        {"failed", true, true, false, true, false, true},
        {"failed and muted", true, true, true, true, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.state);
        // A next_check of 0 means nothing is scheduled; any non-zero time counts as armed here.
        view_.next_check = r.armed ? vorn::test::at(10, 0) : 0;
        view_.last_failed = r.failed;
        view_.muted_until = r.muted ? vorn::test::at(11, 0) : 0;
        tray_->refresh();
        const icon_pixmap p = picture();
        // Stops a row whose IconPixmap is empty, instead of reporting every tint as merely absent.
        ASSERT_GT(p.width, 0);
        EXPECT_EQ(has_tint(p, tint::red), r.red);
        EXPECT_EQ(has_tint(p, tint::orange), r.orange);
        EXPECT_EQ(has_tint(p, tint::colour), r.colour);
    }
}

TEST_F(TrayIcon, MenuOverDBusMenuRunsEachItem) {
    show_tray();
    menu_item root = layout();
    // Every one of these labels must appear somewhere in the tree, at any depth.
    for (const char* label : {"显示主窗口", "立即检查", "暂停告警", "1小时", "4小时", "8小时",
                              "恢复告警", "打开日志", "开机时启动", "启动后自动开始守护", "退出"}) {
        EXPECT_NE(root.find(QString::fromUtf8(label)), nullptr) << label;
    }
    // No way to make a new guard yet: hidden.
    EXPECT_FALSE(root.find(QStringLiteral("新建守护…"))->visible());
    // Not muted: nothing to let through again; not in maintenance: nothing to end.
    EXPECT_FALSE(root.find(QStringLiteral("恢复告警"))->enabled());
    EXPECT_FALSE(root.find(QStringLiteral("结束维护"))->enabled());
    // The autostart checkbox starts unchecked (0); after its click below it reads 1.
    EXPECT_EQ(root.find(QStringLiteral("开机时启动"))->toggle_state(), 0);

    struct row {
        const char* label;
        const char* within;
        const char* done;
    };
    // Each row gives a label, the submenu to search under (empty means the whole menu), and the
    // single entry done_ must then hold. Maintenance items pass minutes (30, 60, 120); mute items
    // pass hours (4, 8).
    const row rows[] = {
        {"显示主窗口", "", "a show"},
        {"立即检查", "", "a check"},
        {"立即重启", "", "a restart"},
        {"维护 30 分钟", "维护", "a maintain 30"},
        {"维护 1 小时", "维护", "a maintain 60"},
        {"维护 2 小时", "维护", "a maintain 120"},
        {"4小时", "暂停告警", "a mute 4"},
        {"8小时", "暂停告警", "a mute 8"},
        {"打开日志", "", "a log"},
        {"历史…", "", "a history"},
        {"告警通道…", "", "a channels"},
        {"sudo 密码…", "", "a sudo password"},
        {"开机时启动", "", "a autostart 1"},
        {"启动后自动开始守护", "", "a resume 1"},
    };
    // done_ is cleared for every row, so each click must trigger exactly one callback.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        done_.clear();
        click(QString::fromUtf8(r.label), QString::fromUtf8(r.within));
        EXPECT_EQ(done_, QStringList{QString::fromUtf8(r.done)});
    }
    // The checkbox shows what is there now.
    EXPECT_EQ(layout().find(QStringLiteral("开机时启动"))->toggle_state(), 1);

    // A check refused now: the item is disabled and a click does nothing.
    view_.can_check_now = false;
    // can_check_now false disables both check and restart. The future mute and maintenance times
    // enable the two items that end them.
    view_.muted_until = vorn::test::at(11, 0);
    view_.maintenance_until = vorn::test::at(11, 30);
    tray_->refresh();
    root = layout();
    EXPECT_FALSE(root.find(QStringLiteral("立即检查"))->enabled());
    EXPECT_FALSE(root.find(QStringLiteral("立即重启"))->enabled());
    EXPECT_TRUE(root.find(QStringLiteral("恢复告警"))->enabled());
    EXPECT_TRUE(root.find(QStringLiteral("结束维护"))->enabled());
    done_.clear();
    // The clicks are still delivered over the bus; a disabled item must simply run nothing.
    click(QStringLiteral("立即检查"));
    click(QStringLiteral("立即重启"));
    EXPECT_TRUE(done_.isEmpty()) << done_.join(u',').toStdString();
    // Ending maintenance goes through the same maintain callback, with 0 minutes.
    click(QStringLiteral("结束维护"), QStringLiteral("维护"));
    EXPECT_EQ(done_, QStringList{QStringLiteral("a maintain 0")});

    // Once given, the item shows and opens the dialog.
    tray_->set_new_guard([this] { done_ << QStringLiteral("new guard"); });
    // No refresh() call sits between set_new_guard and this read, so setting the callback alone
    // makes the item visible.
    EXPECT_TRUE(layout().find(QStringLiteral("新建守护…"))->visible());
    done_.clear();
    click(QStringLiteral("新建守护…"));
    EXPECT_EQ(done_, QStringList{QStringLiteral("new guard")});
}

// The submenu title of a fake guard named `name`, which counts down on view_'s server.
QString submenu_of(const QString& name) {
    // Hours and minutes only, so next_check at 10:05:00 reads 10:05 here, while the tool tip shows
    // seconds. For "b" this gives the b title on server 10.0.0.5.
    return name + QStringLiteral(" · 10.0.0.5 — 下一次检查 10:05");
}

TEST_F(TrayIcon, SeveralGuardsGetASubmenuEachAndQuitClosesEvery) {
    show_tray();
    // Both fake guards read the same view_, so their titles differ only by name. click() therefore
    // needs `within` to reach one guard's items.
    tray_->add_guard(fake_guard(QStringLiteral("b")));
    const menu_item root = layout();
    const menu_item* a = root.find(submenu_of(QStringLiteral("a")));
    const menu_item* b = root.find(submenu_of(QStringLiteral("b")));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->find(QStringLiteral("立即检查")), nullptr);
    done_.clear();
    click(QStringLiteral("立即检查"), submenu_of(QStringLiteral("b")));
    click(QStringLiteral("1小时"), submenu_of(QStringLiteral("a")));
    EXPECT_EQ(done_, (QStringList{QStringLiteral("b check"), QStringLiteral("a mute 1")}));

    // A title follows its guard's state.
    view_.last_failed = true;
    tray_->refresh();
    EXPECT_NE(layout().find(QStringLiteral("b · 10.0.0.5 — 失败")), nullptr);

    done_.clear();
    bool asked_first = false;
    // The before-quit callback must run while done_ is still empty, before either guard closes.
    // The guards then close in the order they were added, a before b.
    tray_->set_before_quit([&] { asked_first = done_.isEmpty(); });
    click(QStringLiteral("退出"));
    EXPECT_TRUE(asked_first) << "the guards closed before 退出 could keep which were open";
    EXPECT_EQ(done_, (QStringList{QStringLiteral("a close"), QStringLiteral("b close")}));
}

// Past eight guards the menu lists each on one line under 总览, which opens its window; the
// picture and tool tip still say how the worst one stands.
TEST_F(TrayIcon, NineGuardsAreListedOneLineEachUnderTheOverview) {
    show_tray();
    bool overview_opened = false;
    tray_->set_overview([&] { overview_opened = true; });
    // With a from show_tray(), these seven make eight guards, the most that still get one submenu
    // each.
    for (const char* name : {"b", "c", "d", "e", "f", "g", "h"})
        tray_->add_guard(fake_guard(QString::fromLatin1(name)));
    EXPECT_NE(layout().find(QStringLiteral("立即检查")), nullptr) << "eight still get submenus";
    vorn::tray_guard failing = fake_guard(QStringLiteral("i"));
    // Only this guard fails; the other eight read view_, whose last_failed stays false. The
    // summary therefore counts 1 failed and 8 guarding.
    failing.view = [this] {
        vorn::guard_view v = view_;
        v.name = QStringLiteral("i");
        v.last_failed = true;
        return v;
    };
    // add_guard returns the handle that remove_guard takes below.
    const int ninth = tray_->add_guard(std::move(failing));

    const menu_item root = layout();
    ASSERT_FALSE(root.children.empty());
    EXPECT_EQ(root.children.front().label(), QStringLiteral("总览"));
    QStringList lines;
    for (const menu_item& c : root.children) {
        // Only guard lines have " — " in their label, so this picks exactly those. Each must be a
        // leaf, with no children.
        if (c.label().contains(QStringLiteral(" — "))) {
            EXPECT_TRUE(c.children.empty()) << c.label().toStdString() << " is a submenu";
            lines << c.label();
        }
    }
    EXPECT_EQ(lines.size(), 9);
    EXPECT_TRUE(lines.contains(QStringLiteral("i · 10.0.0.5 — 失败")))
        << lines.join(u'|').toStdString();
    EXPECT_EQ(root.find(QStringLiteral("立即检查")), nullptr);
    EXPECT_NE(root.find(QStringLiteral("新建守护…")), nullptr);
    done_.clear();
    // Clicking a guard's one-line entry calls that guard's show, here "e show".
    click(submenu_of(QStringLiteral("e")));
    click(QStringLiteral("总览"));
    EXPECT_EQ(done_, QStringList{QStringLiteral("e show")});
    EXPECT_TRUE(overview_opened);

    const icon_pixmap p = picture();
    EXPECT_TRUE(has_tint(p, tint::red));
    EXPECT_TRUE(tool_tip().startsWith(QStringLiteral("9 个守护：1 个失败，8 个守护中")))
        << tool_tip().toStdString();

    // Back to eight: each has its submenu again.
    tray_->remove_guard(ninth);
    // Removing the ninth guard drops the count back to eight, and e's title again leads to its own
    // items.
    EXPECT_NE(layout().find(submenu_of(QStringLiteral("e")))->find(QStringLiteral("立即检查")),
              nullptr);
}

// A label as a panel reads it: in dbusmenu, '_' marks the next character as the keyboard
// shortcut and "__" is one underscore.
QString panel_text(const QString& label) {
    // Drops each underscore and keeps the character after it: "a_b" becomes "ab" and "R__D"
    // becomes "R_D". A lone underscore at the end is kept, because nothing follows it.
    QString out;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == u'_' && i + 1 < label.size()) ++i;
        out += label[i];
    }
    return out;
}

// The first-level entry a panel shows as `text`.
const menu_item* entry_shown_as(const menu_item& root, const QString& text) {
    // Looks only at first-level entries, and compares the text a panel would display, not the raw
    // label.
    for (const menu_item& c : root.children) {
        if (panel_text(c.label()) == text) return &c;
    }
    return nullptr;
}

// A submenu is titled by a file or server name: the panel shows it as it is, '&' included and on
// one line, and the title still leads to that guard's items.
TEST_F(TrayIcon, SubmenuTitlesShowFileAndServerNamesAsTheyAre) {
    show_tray();
    // One name has an '&' and one has a newline. The newline is expected to show as the four
    // characters \x0A, so the title stays on one line.
    tray_->add_guard(fake_guard(QStringLiteral("R&D")));
    tray_->add_guard(fake_guard(QStringLiteral("a\nb.ini")));
    const menu_item root = layout();
    QStringList shown;
    for (const menu_item& c : root.children) shown << c.label();
    for (const QString& text :
         {submenu_of(QStringLiteral("R&D")), submenu_of(QStringLiteral("a\\x0Ab.ini"))}) {
        const menu_item* guard = entry_shown_as(root, text);
        ASSERT_NE(guard, nullptr) << text.toStdString() << " is not a title in the menu: "
                                  << shown.join(u'|').toStdString();
        EXPECT_NE(guard->find(QStringLiteral("立即检查")), nullptr) << text.toStdString();
    }
    done_.clear();
    // The raw label found through its displayed text is passed as `within`, because find()
    // compares raw labels.
    click(QStringLiteral("立即检查"),
          entry_shown_as(root, submenu_of(QStringLiteral("R&D")))->label());
    EXPECT_EQ(done_, QStringList{QStringLiteral("R&D check")});
}

// The real window on the scripted server and test clock, in the tray the way the program puts it
// there: what a panel reads must match the window's own state.
class TrayOfWindow : public TrayIcon {
  protected:
    // The base may skip or fail fatally; then there is no bus or watcher to show a tray on. The
    // tray guard is built from the window's own guard. The changed signal is connected to refresh,
    // so the tray follows the guard without manual refresh() calls.
    void SetUp() override {
        TrayIcon::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(dir_.isValid());
        server_->clock = vorn::test::at(10, 0);
        window_ = std::make_unique<vorn::main_window>();
        const vorn::window_controls& ui = window_->roles();
        ui.host->setText(QStringLiteral("127.0.0.1"));
        ui.port->setText(QStringLiteral("22"));
        ui.user->setText(QStringLiteral("root"));
        ui.password->setText(QStringLiteral("secret"));
        show_tray_of(vorn::tray_guard_of(window_->guard(), *window_));
        QObject::connect(&window_->guard(), &vorn::guard_object::changed, tray_.get(),
                         &vorn::tray_icon::refresh);
    }
    void TearDown() override {
        // Waits out any running check cycle first. The tray is then dropped before the window it
        // was built from.
        EXPECT_TRUE(wait_for_worker());
        tray_.reset();
        window_.reset();
        TrayIcon::TearDown();
    }
    // Nginx, every `minutes`, and 开始执行.
    void start_nginx(const char* minutes) {
        window_->roles().services[1]->setChecked(true);
        window_->roles().interval->setText(QString::fromLatin1(minutes));
        window_->roles().start->click();
    }
    // Waits up to 10 s for the check cycle to end. processEvents then delivers any results the
    // worker queued to this thread.
    bool wait_for_worker() {
        const bool done = vorn::test::wait_until([] { return !vorn::cycle_running(); }, 10000);
        QCoreApplication::processEvents();
        return done;
    }
    void cycle() {
        // Moving the fake clock onto next_check makes the check due. refresh_countdown then starts
        // it, and the wait lets it finish.
        server_->clock = window_->guard().snapshot().next_check;
        window_->refresh_countdown();
        ASSERT_TRUE(wait_for_worker());
    }
    // The greyed-out line at the top of the guard's menu that says why it checks nothing.
    const menu_item* halt_item(const menu_item& root, const QString& text) {
        // Returns the item only when it is visible and disabled, the greyed line. A missing or
        // enabled match gives null.
        const menu_item* item = root.find(text);
        return item != nullptr && item->visible() && !item->enabled() ? item : nullptr;
    }

    // Declaration order matters: dir_ is built before here_ takes its path, and server_ before
    // seams_ is given it.
    QTemporaryDir dir_;
    std::shared_ptr<vorn::test::fake_server> server_ = std::make_shared<vorn::test::fake_server>();
    std::vector<QString> boxes_;
    vorn::test::desktop_record desktop_;
    vorn::scoped_program_directory here_{dir_.path()};
    vorn::scoped_platform seams_{vorn::test::fake_platform(server_, boxes_, desktop_)};
    std::unique_ptr<vorn::main_window> window_;
};

TEST_F(TrayOfWindow, AGuardPausedByRefusedLoginsSaysSoAndNamesItsService) {
    const QString paused = QStringLiteral("登录连续被拒，守护已暂停——按 开始执行 继续");
    // A one-minute interval. Two cycles with logins refused pause the guard, as the outcome text
    // ending checked below shows.
    start_nginx("1");
    server_->open_failure = vorn::ssh::failure::auth_failed;
    cycle();
    cycle();
    ASSERT_TRUE(window_->roles().outcome->text().endsWith(QStringLiteral("被拒·已暂停")))
        << window_->roles().outcome->text().toStdString();

    const QString tip = tool_tip();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("127.0.0.1 · Nginx\n") + paused))
        << tip.toStdString();
    menu_item root = layout();
    EXPECT_NE(halt_item(root, paused), nullptr);
    EXPECT_FALSE(root.find(QStringLiteral("立即检查"))->enabled());

    // 开始执行 again: counting, and the tray says so.
    server_->open_failure = vorn::ssh::failure::none;
    // Starting again with logins accepted must clear the pause line from both the tool tip and the
    // menu.
    start_nginx("1");
    const QString again = tool_tip();
    EXPECT_TRUE(again.contains(QStringLiteral("下一次检查："))) << again.toStdString();
    EXPECT_FALSE(again.contains(paused)) << again.toStdString();
    EXPECT_EQ(halt_item(layout(), paused), nullptr);
}

TEST_F(TrayOfWindow, AStoppedCountdownSaysSoRatherThanATimeAlreadyPast) {
    const QString stopped = QStringLiteral("倒计时已停止——按 开始执行 继续");
    // Clock at 10:00 with a 5-minute interval gives the next check at 10:05:00.
    start_nginx("5");
    ASSERT_TRUE(tool_tip().contains(QStringLiteral("下一次检查：10:05:00")));
    ASSERT_TRUE(has_tint(picture(), tint::colour));

    // Picking a postpone length stops the countdown; the check's time then goes by unchecked.
    window_->roles().postpone_length->setCurrentIndex(0);
    // setCurrentIndex alone does not emit QComboBox::activated, which fires only for user choices,
    // so the signal is emitted by hand.
    emit window_->roles().postpone_length->activated(0);
    ASSERT_FALSE(countdown_timer(*window_).isActive());
    // 10:10 is past the 10:05 check that never ran. The tray must report the stop rather than show
    // that past time.
    server_->clock = vorn::test::at(10, 10);
    tray_->refresh();
    const QString tip = tool_tip();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("127.0.0.1 · Nginx\n") + stopped))
        << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("下一次检查"))) << tip.toStdString();
    EXPECT_NE(halt_item(layout(), stopped), nullptr);
    EXPECT_FALSE(has_tint(picture(), tint::colour)) << "a stopped countdown guards nothing";

    // Restarting at 10:10 with 5 minutes gives 10:15:00, and the colour returns.
    start_nginx("5");
    const QString again = tool_tip();
    EXPECT_TRUE(again.contains(QStringLiteral("下一次检查：10:15:00"))) << again.toStdString();
    EXPECT_EQ(halt_item(layout(), stopped), nullptr);
    EXPECT_TRUE(has_tint(picture(), tint::colour));
}

}  // namespace
