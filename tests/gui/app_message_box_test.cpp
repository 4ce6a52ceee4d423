#include "app/main_window.h"
#include "app/platform.h"
#include "app/settings_location.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
