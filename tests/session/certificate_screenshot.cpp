// Connects the main window's tab to a server with a self-signed certificate and saves pictures
// of the question the user gets, first for a certificate never seen, then for one that has
// changed since it was trusted, then for one with several faults: certificate_screenshot
// <folder>. Run it under a virtual display (xvfb-run).

#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "fixtures/test_certificates.h"
#include "fixtures/test_ftp_server.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <iostream>

using namespace larkspan::storage;

namespace {

// Saves the question once it shows (and the whole screen around it), then cancels it.
bool picture_of_question(LarkspanFTPTab* tab, const QString& folder, const QString& name) {
    bool saved = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || saved)
            return;
        QTest::qWait(300);  // let it paint
        saved = box->grab().save(QDir(folder).filePath(name + ".png")) &&
                QGuiApplication::primaryScreen()->grabWindow(0).save(
                    QDir(folder).filePath(name + "_screen.png"));
        box->reject();
    });
    poll.start(50);
    QTest::mouseClick(tab->connect_button, Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    while (larkspan::ui::plain_text(tab->connect_button) != "Connect" || timer.elapsed() < 200) {
        if (timer.elapsed() > 20000)
            break;
        QTest::qWait(20);
    }
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: certificate_screenshot <folder>\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    const auto& certs = larkspan_test::TestCertificates::get();
    if (!certs.ok()) {
        std::cerr << qPrintable(certs.error()) << "\n";
        return 1;
    }
    qputenv("SSL_CERT_FILE", QFile::encodeName(certs.ca_file()));
    larkspan_test::TestFtpServerOptions options;
    options.tls = larkspan_test::FtpTls::Required;
    options.certificate = certs.self_signed().certificate_file;
    options.key = certs.self_signed().key_file;
    larkspan_test::TestFtpServer server(options);
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    const QString host = "ftps://" + server.address();
    add_credential(host, "anna", "secret");

    LarkspanFTPApp window;
    window.resize(1000, 760);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    tab->load_credentials();
    tab->saved_credentials_dropdown->setCurrentText(login_key("anna", host));
    QTest::qWait(300);

    bool ok = picture_of_question(tab, out, "certificate_question");
    // Another certificate was trusted always for this server before.
    store_trusted_fingerprint("127.0.0.1", server.port(), certs.changed().fingerprint);
    ok &= picture_of_question(tab, out, "certificate_changed");
    // A certificate with every fault at once: self-signed, for another name, expired.
    options.certificate = certs.all_wrong().certificate_file;
    options.key = certs.all_wrong().key_file;
    larkspan_test::TestFtpServer faulty(options);
    if (!faulty.start()) {
        std::cerr << qPrintable(faulty.error()) << "\n";
        return 1;
    }
    const QString faulty_host = "ftps://localhost:" + QString::number(faulty.port());
    add_credential(faulty_host, "anna", "secret");
    tab->load_credentials();
    tab->saved_credentials_dropdown->setCurrentText(login_key("anna", faulty_host));
    ok &= picture_of_question(tab, out, "certificate_every_reason");
    std::cout << (ok ? "saved" : "FAILED") << " pictures in " << qPrintable(out) << "\n";
    return ok ? 0 : 1;
}
