#include "app/cycle_runner.h"
#include "app/main_window.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs(
            "vorn-guard: no display found; run it on a desktop, or under Xvfb with "
            "`xvfb-run -a ./vorn-guard`\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    vorn::use_compact_default_font();
    QPointer<vorn::main_window> window = new vorn::main_window;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QApplication::exec();
    delete window;  // runs shut_down if the deferred delete has not happened yet
    // A guard cycle may still be running on its own thread; the process ends now without
    // waiting for it, and without running destructors that thread could still reach.
    if (vorn::cycle_running()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
