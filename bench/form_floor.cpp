// The floor of the start-up benchmark: the tool's own window, i.e. the same form with its
// resources and font, shown by a bare QApplication with nothing behind it. What the tool needs
// beyond this is the cost of being a guard.
#include "ui_main_window.h"

#include <QApplication>
#include <QFont>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The font the tool sets before its window is built.
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    QApplication::setFont(font);
    QWidget window;
    Ui::main_window form;
    form.setupUi(&window);
    window.setFixedSize(window.size());
    window.show();
    return QApplication::exec();
}
