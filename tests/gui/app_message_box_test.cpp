#include "app/process/autostart.h"
#include "app/window/main_window.h"
#include "app/desktop/platform.h"
#include "app/window/postpone.h"
#include "engine/settings_location.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The real box the operations report through: title, text, no icon, one OK button, modal to the
// main window, and the caller waits until it is dismissed.
TEST(MessageBox, IsAModalNoticeWithOneOkButton) {
    QTemporaryDir dir;
    vorn::platform_seams seams = vorn::real_platform();
    vorn::scoped_program_directory here(dir.path());
    vorn::scoped_platform scoped(seams);
    auto window = std::make_unique<vorn::main_window>();
    window->show();

    bool seen = false;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) box = b;
        }
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("提示"));
        EXPECT_EQ(box->text(), QStringLiteral("SSH连接成功"));
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->parentWidget(), window.get());
        EXPECT_TRUE(box->isModal());
        const QList<QAbstractButton*> buttons = box->buttons();
        ASSERT_EQ(buttons.size(), 1);
        EXPECT_EQ(box->standardButton(buttons.front()), QMessageBox::Ok);
        buttons.front()->click();
    });
    vorn::show_message_box(window.get(), QStringLiteral("SSH连接成功"));
    EXPECT_TRUE(seen) << "the box returned before it was shown and dismissed";

    window.reset();
}

// The box as the operator sees it with the tool's font: every line of every text the tool
// reports through it is shown whole, and its one button says 确定. A minimum width of our own
// on the label once made the box that wide whatever its text, cutting the longer ones.
TEST(MessageBox, EveryTextTheToolShowsFitsTheBox) {
    QTemporaryDir dir;
    vorn::scoped_program_directory here(dir.path());
    vorn::scoped_platform scoped(vorn::real_platform());
    const QFont before = QApplication::font();
    vorn::use_compact_default_font();
    auto window = std::make_unique<vorn::main_window>();
    window->show();

    std::vector<QString> texts = {
        QStringLiteral("请填写远程信息"),
        QStringLiteral("正在执行命令，请等待"),
        QStringLiteral("SSH连接成功"),
        QStringLiteral("SSH连接失败"),
        QStringLiteral("请先填写远程信息并测试连接"),
        QStringLiteral("请选择需要守护的服务"),
        QStringLiteral("请填写有效的检查间隔（至少1分钟）"),
        QStringLiteral("守护尚未开始，无需延时"),
        QString::fromUtf8(vorn::postpone_length_of(0).confirmation),
        QString::fromUtf8(vorn::postpone_length_of(1).confirmation),
        QStringLiteral("没有保存设置的位置，无法新建守护"),
        QStringLiteral("守护名称只能包含字母、数字、- 和 _（至多64个字符）"),
        QStringLiteral("找不到用户配置目录，无法设置开机时启动"),
        // A save that failed names the file, and a second problem comes on a line of its own.
        QStringLiteral("设置未能保存：无法写入 /home/运维/.config/vorn-guard/conf.ini。\n"
                       "明文密码未能从设置文件中清除：没有写入权限。"),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        bool seen = false;
        QTimer::singleShot(0, [&] {
            QMessageBox* box = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(w); b != nullptr && b->isVisible()) {
                    box = b;
                }
            }
            ASSERT_NE(box, nullptr);
            seen = true;
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->text().toStdString(), text.toStdString());
            // Measured at the window's font, which the box shows its text in.
            EXPECT_EQ(label->font(), window->font());
            const QFontMetrics metrics(window->font());
            const QRect room = label->contentsRect();
            const QStringList lines = text.split(u'\n');
            for (const QString& line : lines) {
                EXPECT_LE(metrics.horizontalAdvance(line), room.width()) << line.toStdString();
            }
            EXPECT_LE(int(lines.size()) * metrics.lineSpacing(), room.height() + metrics.leading());
            // The whole label lies inside the box.
            EXPECT_TRUE(
                box->rect().contains(QRect(label->mapTo(box, room.topLeft()), room.size())));
            const QList<QAbstractButton*> buttons = box->buttons();
            ASSERT_EQ(buttons.size(), 1);
            EXPECT_EQ(buttons.front()->text().toStdString(), "确定");
            buttons.front()->click();
        });
        vorn::show_message_box(window.get(), text);
        EXPECT_TRUE(seen);
    }

    window.reset();
    QApplication::setFont(before);
}

}  // namespace
