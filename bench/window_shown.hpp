#pragma once

// Shared by the start-up probes of the desktop program and of the Qt
// hello-world, so that both stop at the same point: once their window is
// exposed and its first paint has been processed.

#include <QApplication>
#include <QWidget>
#include <QWindow>

inline int quit_when_shown(QApplication& application, QWidget& window) {
    while (!window.windowHandle() || !window.windowHandle()->isExposed()) {
        application.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    application.processEvents(QEventLoop::AllEvents);
    return 0;
}
