#include "ssh/connection_test.h"

#include "app/app_state.h"
#include "app/platform.h"
#include "app/whole_number.h"
#include "ssh/ssh_library.h"
#include "ui_main_window.h"

#include <QLineEdit>

#include <cstdint>

namespace vorn {

void test_connection() {
    Ui::main_window& ui = controls();
    const QLineEdit* const fields[] = {ui.编辑框1, ui.编辑框2, ui.编辑框3, ui.编辑框4};
    for (const QLineEdit* field : fields) {
        // Only a field without any character is missing; blanks count as typed.
        if (field->text().isEmpty()) {
            platform().message_box(QStringLiteral("请填写远程信息"));
            return;
        }
    }
    if (state().busy) {
        platform().message_box(QStringLiteral("正在执行命令，请等待"));
        return;
    }
    const QByteArray host = ui.编辑框1->text().toUtf8();
    const std::int32_t port = whole_number_from_text(ui.编辑框2->text());
    const QByteArray user = ui.编辑框3->text().toUtf8();
    const QByteArray password = ui.编辑框4->text().toUtf8();

    const std::int32_t handle =
        ssh_api().open(host.constData(), port, user.constData(), password.constData());
    state().session = handle;
    if (handle > 0) {
        platform().message_box(QStringLiteral("SSH连接成功"));
        // A guard cycle may have stored its own session meanwhile: close only ours.
        ssh_api().close(handle, nullptr);
    } else {
        platform().message_box(QStringLiteral("SSH连接失败"));
    }
}

}  // namespace vorn
