// Not a test: saves pictures of the question asked when a tab that mirrors is closed and of
// Mirror Settings with "Resume mirrors at start", shown through the program's own dialogs, for
// a person to look at.
//   xvfb-run -a -s "-screen 0 1280x800x24" mirror_resume_screenshot OUTPUT_FOLDER [dark] [SUFFIX]
// (QT_SCALE_FACTOR=1.5 for the pictures at 150 %).

#include "app/main_window.h"
#include "platform/ui/dialogs.h"
#include "session/ftp_tab.h"
#include "session/server_connection.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/mirror_settings_dialog.h"

#include "fixtures/test_ftp_server.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms)
        QTest::qWait(20);
    return done();
}

// Once the next modal window is up: saves it to `path` and closes it as Cancel would.
void grab_next_modal(const QString& path) {
    QTimer::singleShot(600, [path] {
        QWidget* box = QApplication::activeModalWidget();
        const bool ok = box && box->grab().save(path);
        std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
        if (auto* dialog = qobject_cast<QDialog*>(box))
            dialog->reject();
        else if (box)
            box->close();
    });
}

// The program's own boxes, but the plain test server's login question answered "Always for
// this server" unseen.
class ShotDialogs : public larkspan::ui::DialogProvider {
  public:
    int choose(QWidget* parent, const QString& title, const QString& text,
               const QStringList& buttons, int default_index) override {
        if (title == larkspan::session::PlainLoginConsent::question_title())
            return larkspan::session::PlainLoginConsent::AlwaysForServer;
        return DialogProvider::choose(parent, title, text, buttons, default_index);
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("dark");
    const QString suffix = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();
    QDir().mkpath(out);
    if (dark)
        QApplication::setPalette(larkspan_test::dark_palette());

    larkspan_test::IsolatedEnvironment env;
    larkspan::ui::set_dialog_provider(std::make_unique<ShotDialogs>());
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::printf("FAILED to start the test server: %s\n", qPrintable(server.error()));
        return 1;
    }
    QDir(server.root()).mkpath(QStringLiteral("www"));
    QTemporaryDir local;
    larkspan::storage::add_credential(server.address(), QStringLiteral("anna"),
                                      QStringLiteral("secret"));
    larkspan::storage::add_quick_connect(server.address(), QStringLiteral("anna"),
                                         QStringLiteral("secret"), local.path(),
                                         QStringLiteral("www"));

    LarkspanFTPApp app;
    app.move(20, 20);
    app.show();
    app.quick_connect_from_tray(larkspan::storage::all_quick_connects().back().id);
    auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
    if (!wait_until([&] { return tab && tab->observers.size() == 1; })) {
        std::printf("FAILED: the mirror did not start\n");
        return 1;
    }
    QTest::qWait(300);
    const QString name = dark ? QStringLiteral("dark") : QStringLiteral("default");

    grab_next_modal(out + "/stop_mirroring_question_" + name + suffix + ".png");
    app.close_tab(app.tabs->indexOf(tab));

    grab_next_modal(out + "/mirror_settings_" + name + suffix + ".png");
    larkspan::sync::show_mirror_settings(&app);

    tab->shutdown_monitors();
    return 0;
}
