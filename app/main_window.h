#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

namespace Ui {
class main_window;
}

namespace vorn {

// Makes the application's default font one that fits the window's fixed geometry, which was laid
// out for a small dialog font; Linux desktops default to a larger one that clips the captions.
void use_compact_default_font();

// The one window. Creating it runs start_up, destroying it runs shut_down; its controls' events
// are bound to the tool's operations.
class main_window : public QWidget {
    Q_OBJECT

  public:
    explicit main_window(QWidget* parent = nullptr);
    ~main_window() override;

    Ui::main_window& controls() { return *ui_; }
    QTimer& timer() { return 时钟1_; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    std::unique_ptr<Ui::main_window> ui_;
    QTimer 时钟1_;
    bool centred_ = false;
};

}  // namespace vorn
