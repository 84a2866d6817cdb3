#include "app/main_window.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // The tutorial loads the web engine only when it is first opened; the web engine needs the
    // application's OpenGL contexts shared, which can only be asked for before the application
    // object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    LarkspanFTPApp window;
    if (!window.started())
        return 1;
    window.show();
    return app.exec();
}
