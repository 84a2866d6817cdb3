#pragma once

// Shared set-up of the session tab suites: an isolated environment with a settings database,
// scripted dialogs, and notification rules that route every message to the log pane and to
// the tray signal, so a test sees each message with its title.

#include "app/main_window.h"
#include "filters/notification_filter.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBrowser>
#include <QtTest>

#include <chrono>

namespace larkspan_test {

struct SessionFixture {
    IsolatedEnvironment env;
    ScopedDialogs dialogs;

    SessionFixture() {
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
        QSettings settings("notification_filters.ini", QSettings::IniFormat);
        settings.setValue("merge_messages_enabled", false);
        settings.setValue("merge_delay", 0);  // no de-duplication: every line counts
        settings.sync();
        LarkspanNotificationFilter create_table;
        larkspan::storage::Db db(larkspan::storage::notification_db());
        db.exec("DELETE FROM filters");
        db.exec(
            "INSERT INTO filters (enabled, type, value, delay, send_to_log, "
            "send_to_notification, merge_delay) VALUES (1, 'contains', '', 0, 'Allow', 'Allow', "
            "0)");
    }
};

// Every message a tab logged, as "title|message" without the time stamp.
class TabMessages {
  public:
    explicit TabMessages(LarkspanFTPTab* tab)
        : spy_(tab, &LarkspanFTPTab::tray_notification_signal) {}

    QStringList all() const {
        QStringList out;
        for (const auto& args : spy_) {
            out.append(args[0].toString() + "|" + args[1].toString().mid(22));  // drop the stamp
        }
        return out;
    }
    bool wait_for(const QString& entry, int timeout_ms = 10000) {
        QElapsedTimer timer;
        timer.start();
        while (!all().contains(entry)) {
            if (timer.elapsed() > timeout_ms)
                return false;
            QTest::qWait(10);
        }
        return true;
    }

  private:
    QSignalSpy spy_;
};

// A main window whose first tab tries again at once after a failed attempt and gives up on a
// silent server after `timeout`.
struct FastWindow {
    LarkspanFTPApp app;
    LarkspanFTPTab* tab;
    explicit FastWindow(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
        : tab(qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0))) {
        tab->connect_backoff_seconds = 0.01;
        tab->connect_timeout = timeout;
    }
};

// Waits until the button reads `text` (without its mnemonic); false when it still does not
// after `timeout_ms`.
inline bool wait_for_text(QPushButton* button, const QString& text, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (larkspan::ui::plain_text(button) != text && timer.elapsed() < timeout_ms)
        QTest::qWait(10);
    return larkspan::ui::plain_text(button) == text;
}

}  // namespace larkspan_test
