// Not a test: saves pictures of the boxes a save of a login meets ("Login Already Saved" and
// "Login Exists"), as the real message boxes draw them. Run under xvfb-run:
// login_boxes_screenshot <folder> [dark].

#include "managers/login_saver.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <iostream>

namespace {

// Saves the modal box as soon as it is shown, then closes it.
void save_next_box(const QString& file) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, file] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        QTimer::singleShot(300, box, [box, file] {
            box->grab().save(file);
            box->close();
        });
    });
    poll->start(50);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: login_boxes_screenshot <folder> [dark]\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc > 2 && QByteArray(argv[2]) == "dark")
        QApplication::setPalette(larkspan_test::dark_palette());
    larkspan_test::IsolatedEnvironment env;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    larkspan::storage::add_credential(QStringLiteral("ftp.example.org"),
                                      QStringLiteral("web-deploy"), QStringLiteral("secret"), {});

    save_next_box(out + QStringLiteral("/login_already_saved.png"));
    save_login(nullptr, QStringLiteral("ftp.example.org"), QStringLiteral("web-deploy"),
               QStringLiteral("secret"));
    save_next_box(out + QStringLiteral("/login_exists.png"));
    save_login(nullptr, QStringLiteral("ftp.example.org"), QStringLiteral("web-deploy"),
               QStringLiteral("another"));
    std::cout << qPrintable(out) << "\n";
    return 0;
}
