#pragma once

#include "app/app_state.h"
#include "guard/guard_cycle.h"

#include <QButtonGroup>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

namespace Ui {
class main_window;
}

namespace vorn {

class result_mailbox;

// Makes the application's default font one that fits the window's fixed geometry, which was laid
// out for a small dialog font; Linux desktops default to a larger one that clips the captions.
void use_compact_default_font();

// The one window. It owns the guard's state; its controls' events run the operations below.
// Creating it runs start_up; closing it runs shut_down, which saves the settings.
class main_window : public QWidget {
    Q_OBJECT

  public:
    explicit main_window(QWidget* parent = nullptr);
    ~main_window() override;

    Ui::main_window& controls() { return *ui_; }
    QTimer& timer() { return 时钟1_; }
    const app_state& state() const { return state_; }
    // How many newest outcomes the footer's tool tip lists.
    static constexpr int history_length = 10;

    void start_up();
    void shut_down();
    void test_connection();                               // click of 按钮1
    void arm_guard();                                     // click of 按钮2
    void refresh_countdown();                             // tick of 时钟1, and called directly
    void start_guard_cycle();                             // when the check falls due
    void finish_guard_cycle(const cycle_result& result);  // a worker's result arrived
    void postpone_check();                                // click of 按钮3
    void choose_postpone_length();  // an item of 组合框1 selected by the user

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void set_guard_controls_enabled(bool enabled);
    void message(const QString& text);

    std::unique_ptr<Ui::main_window> ui_;
    QTimer 时钟1_;
    QButtonGroup services_;
    bool centred_ = false;
    bool shut_down_ = false;
    app_state state_;
    std::shared_ptr<result_mailbox> mailbox_;
};

}  // namespace vorn
