/*
 * Checks the main window straight after window_fixture creates it: each named control's class,
 * parent, geometry, caption and starting state against control_table, then the window's fixed size
 * and flags, first-show centring, the drop-down and timer, radio grouping, caption fit in the
 * tool's compact font, footer colours and the Esc and Enter keys. Tests get the window from open()
 * and reach controls either through ui() roles or by object name through named(). Tests that
 * switch the application font put the old one back at the end, because the font is process-wide
 * and later tests in the same run see it.
 */
#include "app_fixture.h"
#include "support/window_probe.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {
namespace {

using MainWindow = window_fixture;

// One expected control in control_table. The geometry is relative to the parent widget, as
// QWidget::geometry reports it. A null text skips the caption check, which the line edits use,
// while "" demands an empty caption.
struct control_row {
    const char* name;
    const char* kind;
    const char* parent;
    QRect geometry;
    const char* text;  // caption, content or group title
};

// Every control as the window must stand right after creation, before start-up fills the fields
// (those are checked with an empty conf.ini below, so only captions are compared here).
const std::vector<control_row> control_table{
    {"图片框1", "QLabel", "main_window", {0, 0, 472, 72}, ""},
    {"分组框1", "QGroupBox", "main_window", {0, 77, 472, 61}, "Linux服务器信息"},
    {"标签1", "QLabel", "分组框1", {5, 21, 40, 24}, "IP地址:"},
    {"编辑框1", "QLineEdit", "分组框1", {48, 21, 99, 24}, nullptr},
    {"标签2", "QLabel", "分组框1", {150, 21, 34, 24}, "端口:"},
    {"编辑框2", "QLineEdit", "分组框1", {184, 21, 24, 24}, nullptr},
    {"标签3", "QLabel", "分组框1", {212, 21, 40, 24}, "用户名:"},
    {"编辑框3", "QLineEdit", "分组框1", {255, 21, 37, 24}, nullptr},
    {"标签4", "QLabel", "分组框1", {299, 21, 40, 24}, "密码:"},
    {"编辑框4", "QLineEdit", "分组框1", {330, 21, 62, 24}, nullptr},
    {"按钮1", "QPushButton", "分组框1", {405, 16, 54, 32}, "连接"},
    {"分组框3", "QGroupBox", "main_window", {0, 137, 472, 80}, ""},
    {"分组框5", "QGroupBox", "分组框3", {14, 7, 346, 66}, ""},
    {"单选框6", "QRadioButton", "分组框5", {10, 14, 104, 24}, "Apache[CentOS]"},
    {"编辑框6", "QLineEdit", "分组框5", {122, 11, 64, 24}, nullptr},
    {"标签5", "QLabel", "分组框5", {189, 13, 93, 24}, "分钟后开始执行"},
    {"组合框1", "QComboBox", "分组框5", {276, 14, 64, 20}, ""},
    {"单选框3", "QRadioButton", "分组框5", {10, 39, 150, 24}, "Apache[Debian/Ubuntu]"},
    {"单选框4", "QRadioButton", "分组框5", {163, 43, 57, 16}, "Nginx"},
    {"单选框5", "QRadioButton", "分组框5", {221, 39, 56, 24}, "MySql"},
    {"单选框7", "QRadioButton", "分组框5", {280, 43, 60, 16}, "MySqld"},
    {"按钮3", "QPushButton", "分组框3", {366, 10, 100, 30}, "延时"},
    {"按钮2", "QPushButton", "分组框3", {366, 44, 100, 30}, "开始执行"},
    {"图片框2", "QLabel", "main_window", {0, 220, 472, 24}, ""},
    {"标签6", "QLabel", "main_window", {7, 220, 207, 24}, "待运行"},
    {"标签9", "QLabel", "图片框2", {246, 4, 108, 16}, ""},
    {"标签10", "QLabel", "图片框2", {358, 0, 112, 24}, "VORN 守护 v" VORN_VERSION},
};

// A control without a role (a caption, the footer's band), by the name the accessibility tree
// shows.
template <typename T>
T* named(const main_window& w, const char* name) {
    // findChild searches the whole tree by object name. A miss records a non-fatal failure naming
    // the control and returns null, so callers still ASSERT_NE before using the result.
    T* found = w.findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Picks the text each kind shows: QAbstractButton covers both push and radio buttons, and a combo
// gives its current item, which is empty while nothing is selected. Line edits and any other
// widget give an empty string.
QString caption(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
    return {};
}

TEST_F(MainWindow, ControlsStandAsDesigned) {
    main_window& w = open();
    for (const control_row& row : control_table) {
        SCOPED_TRACE(row.name);
        auto* c = w.findChild<QWidget*>(QString::fromUtf8(row.name));
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->metaObject()->className(), row.kind);
        // The window's own rows list "main_window" as parent, so the window's object name must be
        // exactly that.
        EXPECT_EQ(c->parentWidget()->objectName(), QString::fromUtf8(row.parent));
        EXPECT_EQ(c->geometry(), row.geometry);
        if (row.text != nullptr) {
            EXPECT_EQ(caption(c), QString::fromUtf8(row.text));
        }
        EXPECT_TRUE(c->isEnabled());
        if (auto* radio = qobject_cast<QRadioButton*>(c)) {
            EXPECT_FALSE(radio->isChecked());
        }
        if (auto* edit = qobject_cast<QLineEdit*>(c)) {
            // Masks off the vertical bits so only the horizontal centring is compared.
            EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
            // Expects the length limit raised to int max, above QLineEdit's default of 32767.
            EXPECT_EQ(edit->maxLength(), std::numeric_limits<int>::max());
            // Only 编辑框4, the password role, hides its text.
            EXPECT_EQ(edit->echoMode(),
                      row.name == std::string("编辑框4") ? QLineEdit::Password : QLineEdit::Normal);
        }
        if (auto* button = qobject_cast<QPushButton*>(c)) {
            // Neither flag may be set, so Enter has no button to fire;
            // EnterPressesNoButtonAndKeepsFocus relies on this.
            EXPECT_FALSE(button->isDefault());
            EXPECT_FALSE(button->autoDefault());
        }
    }
    EXPECT_EQ(w.windowTitle(), "VORN-定时自动守护进程工具");
    // Nothing named beyond the table: Qt's own helpers have no name or a qt_ one.
    QStringList extra;
    for (QWidget* c : w.findChildren<QWidget*>()) {
        const QString n = c->objectName();
        // Widgets without a name, or with a qt_ prefix, are skipped; every other name must appear
        // in the table.
        if (n.isEmpty() || n.startsWith(QStringLiteral("qt_"))) continue;
        const bool listed = std::any_of(control_table.begin(), control_table.end(),
                                        [&](const control_row& r) { return n == r.name; });
        if (!listed) extra << n;
    }
    EXPECT_TRUE(extra.isEmpty()) << extra.join(u',').toStdString();
}

// Everything outside the window reaches a control by its role; a role bound to the wrong control
// would drive another field or catalogue row than the one the operator sees.
TEST_F(MainWindow, RolesAreBoundToTheFormControls) {
    open();
    const window_controls& c = ui();
    // The services array does not follow screen order: services[0] is 单选框3, and 单选框6, the first
    // radio on screen, is services[3].
    const std::pair<QWidget*, const char*> bound[] = {
        {c.host, "编辑框1"},        {c.port, "编辑框2"},        {c.user, "编辑框3"},
        {c.password, "编辑框4"},    {c.interval, "编辑框6"},    {c.connect, "按钮1"},
        {c.start, "按钮2"},         {c.postpone, "按钮3"},      {c.postpone_length, "组合框1"},
        {c.services[0], "单选框3"}, {c.services[1], "单选框4"}, {c.services[2], "单选框5"},
        {c.services[3], "单选框6"}, {c.services[4], "单选框7"}, {c.status, "标签6"},
        {c.outcome, "标签9"},       {c.version, "标签10"},
    };
    for (const auto& [control, name] : bound) {
        ASSERT_NE(control, nullptr) << name;
        EXPECT_EQ(control->objectName().toStdString(), std::string(name));
    }
}

TEST_F(MainWindow, WindowIsFixedWithMinimiseAndCloseOnly) {
    main_window& w = open();
    // Size, minimum and maximum all equal 472 by 244, the table's full width and the footer's
    // bottom edge (220 + 24).
    EXPECT_EQ(w.size(), QSize(472, 244));
    EXPECT_EQ(w.minimumSize(), QSize(472, 244));
    EXPECT_EQ(w.maximumSize(), QSize(472, 244));
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
    const QList<QSize> sizes = w.windowIcon().availableSizes();
    for (int s : {16, 24, 32, 48}) EXPECT_TRUE(sizes.contains(QSize(s, s))) << s;
}

TEST_F(MainWindow, FirstShowingIsCentredOnTheScreen) {
    main_window& w = open();
    // Moved away first, so a centred frame can only come from the first show placing it.
    w.move(50, 50);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QPoint centre = w.screen()->availableGeometry().center();
    // Allows 2 pixels of rounding between the frame centre and the screen centre.
    EXPECT_LE((w.frameGeometry().center() - centre).manhattanLength(), 2);
}

TEST_F(MainWindow, DropDownTimerAndStatusStartIdle) {
    main_window& w = open();
    QComboBox* combo = ui().postpone_length;
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "1小时");
    EXPECT_EQ(combo->itemText(1), "1天");
    // An index of -1 means no item is selected, which is why 组合框1's caption in the table is "".
    EXPECT_EQ(combo->currentIndex(), -1);
    auto* timer = w.findChild<QTimer*>(QStringLiteral("时钟1"));
    ASSERT_NE(timer, nullptr);
    // Period 0 and stopped until Start.
    EXPECT_EQ(timer->interval(), 0);
    EXPECT_FALSE(timer->isActive());
}

TEST_F(MainWindow, RadiosFormOneGroupAcrossBothRows) {
    open();
    const std::array<QRadioButton*, 5>& radios = ui().services;
    for (QRadioButton* pick : radios) {
        // Clicks 6 pixels in from the left, half-way down. After each click exactly one radio is
        // checked, which holds across both rows only if all five act as one exclusive group.
        QTest::mouseClick(pick, Qt::LeftButton, {}, QPoint(6, pick->height() / 2));
        for (QRadioButton* r : radios) {
            EXPECT_EQ(r->isChecked(), r == pick) << r->objectName().toStdString();
        }
    }
}

// The geometry was laid out for a small dialog font; with the tool's default font every caption
// must fit its control, or the radio captions get cut off.
TEST_F(MainWindow, CaptionsFitTheirControlsWithTheToolFont) {
    const QFont before = QApplication::font();
    use_compact_default_font();
    main_window& w = open();
    EXPECT_EQ(w.font().pointSize(), 8);
    QStyle* style = w.style();
    // The indicator plus its spacing is taken from the radio's width; what remains is the room for
    // the caption.
    const int radio_room = style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                           style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
    for (QRadioButton* r : ui().services) {
        EXPECT_LE(r->fontMetrics().horizontalAdvance(r->text()), r->width() - radio_room)
            << r->objectName().toStdString();
    }
    for (QLabel* l :
         {named<QLabel>(w, "标签1"), named<QLabel>(w, "标签2"), named<QLabel>(w, "标签3"),
          named<QLabel>(w, "标签4"), named<QLabel>(w, "标签5"), ui().version}) {
        ASSERT_NE(l, nullptr);
        EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width())
            << l->objectName().toStdString();
    }
    for (QPushButton* b : {ui().connect, ui().start, ui().postpone}) {
        // Each button keeps 8 pixels of its width spare around the caption.
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->width() - 8)
            << b->objectName().toStdString();
    }
    QApplication::setFont(before);
}

// The footer's outcome label is as wide as the form makes it; each result, as the window writes
// it there with the tool's font, must fit, the clock included. The full sentence goes to the tool
// tip. "登录被拒，守护已暂停" once lost its last words here.
TEST_F(MainWindow, EveryOutcomeFitsTheOutcomeLabel) {
    const QFont before = QApplication::font();
    use_compact_default_font();
    main_window& w = open();
    // contentsRect leaves out frame and margins; 108 equals 标签9's full width in the table, so the
    // label has neither.
    const int room = ui().outcome->contentsRect().width();
    EXPECT_EQ(room, 108);
    const QFontMetrics metrics(w.font());
    // The clock of the day that is widest in this font.
    date_time widest = 0;
    // Tries every minute of one day, counted in seconds (0 to 86340 in steps of 60), and keeps the
    // first clock whose text is widest.
    for (date_time t = 0; t < 24 * 3600; t += 60) {
        const auto width = [&](date_time at) {
            return metrics.horizontalAdvance(QString::fromStdString(format_clock(at)));
        };
        if (width(t) > width(widest)) widest = t;
    }
    const cycle_end ends[] = {cycle_end::restarted,      cycle_end::not_running_after_restart,
                              cycle_end::restart_failed, cycle_end::connection_failed,
                              cycle_end::poll_timed_out, cycle_end::no_answer};
    // Six ends times three counts (none, 0, 1) times paused or not gives 36 lines, each of which
    // must fit in 108 pixels.
    for (const cycle_end end : ends) {
        for (const std::optional<std::int64_t> count : {std::optional<std::int64_t>(), {0}, {1}}) {
            for (const bool paused : {false, true}) {
                cycle_result result;
                result.end = end;
                result.count = count;
                result.ended = widest;
                const QString line = outcome_label_line(result, paused);
                EXPECT_LE(metrics.horizontalAdvance(line), room) << line.toStdString();
            }
        }
    }
    QApplication::setFont(before);
}

// grab() renders the widget into a pixmap, so the point is in the widget's own coordinates.
QRgb colour_at(QWidget* w, QPoint p) { return w->grab().toImage().pixel(p); }

TEST_F(MainWindow, StatusAndFooterColours) {
    main_window& w = open();
    w.show();
    // Corners hold no text, so they show the background.
    EXPECT_EQ(colour_at(ui().status, {1, 1}), qRgb(23, 104, 225));
    EXPECT_EQ(colour_at(ui().outcome, {1, 1}), qRgb(5, 97, 188));
    // Near the bottom-right corner of the 112 by 24 version label, clear of its text.
    EXPECT_EQ(colour_at(ui().version, {110, 22}), qRgb(5, 97, 188));
    QLabel* band = named<QLabel>(w, "图片框2");
    ASSERT_NE(band, nullptr);
    EXPECT_EQ(band->pixmap().toImage().pixel(5, 5), qRgb(20, 102, 210));
    // x 230 lies between the status label, which ends at 214 (7 + 207), and the outcome label,
    // which starts at 246.
    EXPECT_EQ(colour_at(band, {230, 12}), qRgb(20, 102, 210));  // between the labels
    EXPECT_EQ(ui().status->palette().color(QPalette::WindowText), QColor(Qt::white));
    // The status line is painted over the band, not under it.
    EXPECT_EQ(w.childAt(10, 230), ui().status);
}

TEST_F(MainWindow, EscClosesLikeTheCloseButtonAndSaves) {
    main_window& w = open();
    // With this attribute, closing deletes the window; the QPointer below turns null once that
    // happens.
    w.setAttribute(Qt::WA_DeleteOnClose);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ui().host->setText(QStringLiteral("10.0.0.9"));
    ui().interval->setText(QStringLiteral("15"));
    QPointer<main_window> alive(&w);
    ui().user->setFocus();
    QTest::keyClick(ui().user, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    // Releasing the fixture's hold on the window keeps the fixture from deleting it a second time.
    window_.release();  // the window now deletes itself
    // Runs the pending deleteLater now, without an event loop.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    // The exact file: empty fields are written as empty keys, and pwd stays empty.
    EXPECT_EQ(read_ini(), QByteArray("[confi]\nip=10.0.0.9\nport=\nuser=\npwd=\ntime=15\n"));
}

// The program's own sequence: closing the window must end the application's loop, also though
// shutdown talks to the keyring (answering or not) while the window goes away.
TEST_F(MainWindow, ClosingTheWindowEndsTheApplicationLoop) {
    // A fatal failure inside the helper stops this test here instead of going on to read the file.
    ASSERT_NO_FATAL_FAILURE(close_as_the_program_does(
        [](const window_controls& c) { c.host->setText(QStringLiteral("loop")); }));
    EXPECT_TRUE(read_ini().contains("\nip=loop\n"));
}

TEST_F(MainWindow, EscClosesFromEveryKindOfControl) {
    // One control of each kind: line edit, combo box, radio button and push button.
    for (const char* name : {"编辑框4", "组合框1", "单选框3", "按钮1"}) {
        SCOPED_TRACE(name);
        main_window& w = open();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        auto* target = w.findChild<QWidget*>(QString::fromUtf8(name));
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        EXPECT_FALSE(w.isVisible());
        // Ends this window through the fixture before the next pass calls open() again.
        close();
    }
}

TEST_F(MainWindow, EnterPressesNoButtonAndKeepsFocus) {
    main_window& w = open();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QSignalSpy b1(ui().connect, &QPushButton::clicked);
    QSignalSpy b2(ui().start, &QPushButton::clicked);
    QSignalSpy b3(ui().postpone, &QPushButton::clicked);
    QWidget* focusable[] = {ui().host,     ui().port,     ui().user,
                            ui().password, ui().interval, ui().services[2],
                            ui().connect,  ui().start,    ui().postpone};
    for (QWidget* target : focusable) {
        SCOPED_TRACE(target->objectName().toStdString());
        // Activates the window again before each target, so setFocus takes effect and the key
        // events reach the target.
        QApplication::setActiveWindow(&w);
        target->setFocus();
        ASSERT_TRUE(target->hasFocus());
        // Sends both the main Return key and the keypad Enter key.
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
        EXPECT_TRUE(target->hasFocus());
    }
    // The three spies together must see no click at all.
    EXPECT_EQ(b1.count() + b2.count() + b3.count(), 0);
    // services[2] had focus during Enter and must still be unchecked, so Enter does not toggle a
    // radio.
    EXPECT_FALSE(ui().services[2]->isChecked());
    EXPECT_TRUE(w.isVisible());
}

}  // namespace
}  // namespace vorn::test
