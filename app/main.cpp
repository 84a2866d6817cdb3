/*
 * Runs the event loop only when the window has started; otherwise returns 1.
 */
#include "app/main_window.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    LarkspanFTPApp window;
    if (!window.started())
        return 1;
    window.show();
    return app.exec();
}
