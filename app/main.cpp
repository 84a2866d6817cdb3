#include "app/instance_lock.h"
#include "app/main_window.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // One copy per user: held until the program ends.
    larkspan::InstanceLock instance;
    if (!instance.claim())
        return 1;
    LarkspanFTPApp window;
    if (!window.started())
        return 1;
    window.show();
    return app.exec();
}
