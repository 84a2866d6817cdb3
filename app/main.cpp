#include "app/instance_lock.h"
#include "app/main_window.h"
#include "platform/ui/focus_style.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The desktop's style with a focus ring that shows in any palette.
    QApplication::setStyle(new larkspan::ui::FocusRingStyle());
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
