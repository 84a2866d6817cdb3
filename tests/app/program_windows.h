#pragma once

// Every window of the program as a user opens it, by name, for the tests and pictures that go
// through all of them: the main window with a tab connected to a test server, the record
// managers and their dialogs, the notification manager and its dialog, the upload window,
// Mirror Settings and the help dialogs. The settings database holds a login for the server, a
// folder pair and a quick connect, so that pickers and tables are not empty.

#include "app/main_window.h"
#include "filters/add_filter_dialog.h"
#include "filters/notification_filter.h"
#include "help/help_dialogs.h"
#include "managers/credentials_manager.h"
#include "managers/folder_dialog.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/mirror_settings_dialog.h"
#include "upload/larkspan_window.h"

#include "fixtures/test_ftp_server.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QStringList>
#include <QTabWidget>
#include <QTest>

#include <memory>

namespace larkspan_test {

// The windows' names, as the tests' rows show them.
inline QStringList program_window_names() {
    return {QStringLiteral("main window"),
            QStringLiteral("main window, connected"),
            QStringLiteral("Credentials Manager"),
            QStringLiteral("Edit Credential"),
            QStringLiteral("Folder Manager"),
            QStringLiteral("Edit Folder"),
            QStringLiteral("Quick Connect Manager"),
            QStringLiteral("Add Quick Connect"),
            QStringLiteral("Edit Quick Connects"),
            QStringLiteral("Notification Filter"),
            QStringLiteral("Add/Edit Filter"),
            QStringLiteral("Larkspan (upload)"),
            QStringLiteral("Mirror Settings"),
            QStringLiteral("About"),
            QStringLiteral("Donate")};
}

// Fills the settings database of the current (isolated) environment with records for the
// pickers and tables: a login for `server`, a folder pair and a quick connect; and the
// server gets two folders for the remote trees.
inline void add_sample_records(const TestFtpServer& server) {
    namespace storage = larkspan::storage;
    QDir(server.root()).mkpath(QStringLiteral("www/img"));
    QDir(server.root()).mkpath(QStringLiteral("backups"));
    storage::bootstrap_settings_database(storage::master_db_file(), {});
    storage::add_credential(server.address(), QStringLiteral("anna"), QStringLiteral("secret"));
    storage::add_folder_pair(QStringLiteral("Website"), QStringLiteral("www"),
                             QDir::tempPath() + QStringLiteral("/site"));
    storage::add_quick_connect(server.address(), QStringLiteral("anna"), QStringLiteral("secret"),
                               QDir::tempPath() + QStringLiteral("/site"), QStringLiteral("/www"));
}

// Connects the main window's current tab with the server's saved login; false when it did
// not connect within `timeout_ms`.
inline bool connect_current_tab(LarkspanFTPApp& app, const TestFtpServer& server,
                                int timeout_ms = 15000) {
    auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
    if (!tab)
        return false;
    tab->load_credentials();
    tab->saved_credentials_dropdown->setCurrentText(
        larkspan::storage::login_key(QStringLiteral("anna"), server.address()));
    QTest::mouseClick(tab->connect_button, Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    while (larkspan::ui::plain_text(tab->connect_button) != QLatin1String("Disconnect") &&
           timer.elapsed() < timeout_ms)
        QTest::qWait(20);
    // The remote tree loads after the login.
    QTest::qWait(200);
    return larkspan::ui::plain_text(tab->connect_button) == QLatin1String("Disconnect");
}

// One opened window and what keeps it alive.
struct OpenedWindow {
    std::unique_ptr<LarkspanFTPApp> app;  // the main window, when the window needs one
    std::unique_ptr<QWidget> own;         // the window itself, when the main window does not own it
    QWidget* window = nullptr;
};

// Opens the window `name` (one of program_window_names()) as the program would, and shows it.
// Every record is there (add_sample_records); a connected main window needs `server`.
inline OpenedWindow open_program_window(const QString& name, const TestFtpServer& server) {
    OpenedWindow opened;
    const auto own = [&opened](QWidget* window) {
        opened.own.reset(window);
        opened.window = window;
    };
    if (name == QLatin1String("main window") || name == QLatin1String("main window, connected")) {
        opened.app = std::make_unique<LarkspanFTPApp>();
        opened.window = opened.app.get();
        opened.app->show();
        if (name.endsWith(QLatin1String("connected")) && !connect_current_tab(*opened.app, server))
            opened.window = nullptr;
    } else if (name == QLatin1String("Larkspan (upload)")) {
        opened.app = std::make_unique<LarkspanFTPApp>();
        if (!connect_current_tab(*opened.app, server))
            return opened;
        opened.app->open_larkspan();
        opened.window = opened.app->larkspan_window;
    } else if (name == QLatin1String("Credentials Manager")) {
        own(new LarkspanCredentialsManager());
    } else if (name == QLatin1String("Edit Credential")) {
        own(new LarkspanEditCredentialDialog(nullptr));
    } else if (name == QLatin1String("Folder Manager")) {
        own(new LarkspanFolderManager());
    } else if (name == QLatin1String("Edit Folder")) {
        own(new LarkspanEditFolderDialog(nullptr));
    } else if (name == QLatin1String("Quick Connect Manager")) {
        own(new LarkspanQuickConnectManager());
    } else if (name == QLatin1String("Add Quick Connect")) {
        own(new LarkspanEditQuickConnectDialog(nullptr, {},
                                               LarkspanEditQuickConnectDialog::Mode::Add));
    } else if (name == QLatin1String("Edit Quick Connects")) {
        const auto records = larkspan::storage::all_quick_connects();
        QList<QuickConnectRecord> fields;
        for (const auto& record : records) {
            fields.append({record.host, record.username, QStringLiteral("secret"),
                           record.local_folder, record.remote_folder, record.id, record.name});
        }
        own(new LarkspanEditQuickConnectDialog(nullptr, fields));
    } else if (name == QLatin1String("Notification Filter")) {
        own(new LarkspanNotificationFilter(nullptr));
    } else if (name == QLatin1String("Add/Edit Filter")) {
        own(new LarkspanAddFilterDialog(nullptr));
    } else if (name == QLatin1String("Mirror Settings")) {
        own(new larkspan::sync::MirrorSettingsDialog(nullptr));
    } else if (name == QLatin1String("About")) {
        own(new LarkspanAboutDialog(nullptr));
    } else if (name == QLatin1String("Donate")) {
        own(new LarkspanDonateDialog(nullptr));
    }
    if (opened.window) {
        opened.window->show();
        QTest::qWait(50);
    }
    return opened;
}

}  // namespace larkspan_test
