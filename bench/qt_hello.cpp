// A Qt Widgets hello-world: a window with one label, shown and then quit.
// The baseline of scripts/bench-gui.sh's start-up figure.

#include <QApplication>
#include <QLabel>

#include "window_shown.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window("Hello, world");
    window.resize(390, 1106);
    window.show();
    return quit_when_shown(application, window);
}
