#include "app/main_window.h"

#include "app/app_state.h"
#include "app/platform.h"
#include "guard/guard_cycle.h"
#include "guard/postpone.h"
#include "ssh/connection_test.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include <limits>

static void init_resources() { Q_INIT_RESOURCE(resources); }

namespace vorn {

void use_compact_default_font() {
    QFont font = QApplication::font();
    // CJK captions first, then common Latin faces; whichever is installed is used.
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    QApplication::setFont(font);
}

main_window::main_window(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::main_window>()) {
    init_resources();
    ui_->setupUi(this);
    setFixedSize(472, 244);
    // Fields take text of any length; Qt's default ceiling would cut long stored values.
    for (QLineEdit* field :
         {ui_->编辑框1, ui_->编辑框2, ui_->编辑框3, ui_->编辑框4, ui_->编辑框6}) {
        field->setMaxLength(std::numeric_limits<int>::max());
    }
    ui_->组合框1->setCurrentIndex(-1);
    ui_->标签6->raise();
    ui_->标签10->setText(QStringLiteral("VORN 守护 v" VORN_VERSION));
    时钟1_.setObjectName(QStringLiteral("时钟1"));
    时钟1_.setParent(this);

    connect(ui_->按钮1, &QPushButton::clicked, this, [] { test_connection(); });
    connect(ui_->按钮2, &QPushButton::clicked, this, [] { arm_guard(); });
    connect(ui_->按钮3, &QPushButton::clicked, this, [] { postpone_check(); });
    connect(ui_->组合框1, &QComboBox::activated, this, [] { choose_postpone_length(); });
    connect(&时钟1_, &QTimer::timeout, this, [] { refresh_countdown(); });

    set_current_window(this);
    start_up();
}

main_window::~main_window() {
    时钟1_.stop();
    shut_down();
    set_current_window(nullptr);
}

void main_window::keyPressEvent(QKeyEvent* event) {
    // Esc closes like the close button; every other key is left alone.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void main_window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (centred_) return;
    centred_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

}  // namespace vorn
