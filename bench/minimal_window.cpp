// The baseline for the start-up benchmark: the least a Qt Widgets program does to show a window
// of our size with a title.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal Qt window"));
    window.setFixedSize(472, 244);
    window.show();
    return QApplication::exec();
}
