// The main window's tray icon: its menu, the quick connects started and stopped from it, and
// the balloons of session messages.

#include "app/tray.h"

#include "app/app_log.h"
#include "app/main_window.h"
#include "app/mirror_resume.h"
#include "filters/notification_filter.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "session/connection_work.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/record_events.h"
#include "storage/sqlite_db.h"
#include "sync/deletion_guard.h"
#include "sync/monitor_status.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <mutex>

using larkspan::error_text;

namespace larkspan::tray {

std::vector<QuickConnectEntry> quick_connect_entries() {
    storage::Db db(storage::master_db_file());
    std::vector<QuickConnectEntry> out;
    for (const QVariantList& row :
         db.query(QStringLiteral("SELECT id, username, host, local_folder, remote_folder, name "
                                 "FROM quick_connects ORDER BY id"))) {
        out.push_back({row.value(0).toLongLong(), row.value(1).toString(), row.value(2).toString(),
                       row.value(3).toString(), row.value(4).toString(), row.value(5).toString()});
    }
    return out;
}

std::optional<QuickConnectRow> quick_connect_row(qint64 id) {
    storage::Db db(storage::master_db_file());
    const auto rows = db.query(QStringLiteral("SELECT username, host, local_folder, remote_folder "
                                              "FROM quick_connects WHERE id = ? ORDER BY id"),
                               {id});
    if (rows.empty())
        return std::nullopt;
    const QVariantList& row = rows.front();
    return QuickConnectRow{row.value(0).toString(), row.value(1).toString(),
                           row.value(2).toString(), row.value(3).toString()};
}

QString menu_text(const QString& text) {
    constexpr int kMaxLength = 60;
    QString shown = visible_text(text);
    if (shown.size() > kMaxLength)
        shown = shown.left(kMaxLength - 1) + QChar(0x2026);
    return shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

namespace {

// A text for a menu: control characters shown as codes, cut in its middle past `limit`.
QString shortened(const QString& text, int limit) {
    QString shown = visible_text(text);
    if (shown.size() > limit) {
        const int head = (limit - 1) / 2;
        shown = shown.left(head) + QChar(0x2026) + shown.right(limit - 1 - head);
    }
    return shown;
}

// The message of a session line, without its time stamp.
QString message_of(const QString& line) {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - "));
    QString message = line;
    message.remove(stamp);
    return message;
}

}  // namespace

bool is_session_line(const QString& text) {
    return message_of(text) != text;
}

QString quick_connect_menu_text(const QuickConnectEntry& entry) {
    const QString text =
        (entry.name.isEmpty() ? QString()
                              : shortened(entry.name, 40) + QStringLiteral(" \u2014 ")) +
        shortened(storage::connection_label(entry.username, entry.host), 40) +
        QStringLiteral(" | ") + shortened(entry.local_folder, 40) + QStringLiteral(" | ") +
        shortened(entry.remote_folder, 40);
    return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString balloon_summary(const QStringList& messages) {
    constexpr int kShown = 4;
    const QString upload = QStringLiteral("Upload confirmed: ");
    int uploads = 0;
    for (const QString& m : messages)
        uploads += message_of(m).startsWith(upload) ? 1 : 0;
    QString head;
    if (uploads == messages.size())
        head = QStringLiteral("%1 files uploaded").arg(uploads);
    else if (uploads > 0)
        head = QStringLiteral("%1 messages, %2 files uploaded").arg(messages.size()).arg(uploads);
    else
        head = QStringLiteral("%1 messages").arg(messages.size());
    QStringList lines{head + QLatin1Char(':')};
    const int first = std::max(0, int(messages.size()) - kShown);
    if (first > 0)
        lines << QStringLiteral("(%1 earlier)").arg(first);
    for (int i = first; i < messages.size(); ++i) {
        QString m = message_of(messages.at(i));
        if (m.startsWith(upload))
            m = m.mid(upload.size());
        // Each message on a line of its own: what a server put into one stays visible as codes,
        // so the breaks between the lines are the summary's own.
        lines << visible_text(m);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace larkspan::tray

namespace {

const QString kUnavailable =
    QStringLiteral("System tray not available: balloons and the tray menu are off");

// Fills the (empty) tray menu: "Open", the given Quick Connect submenu, "Managers", then the
// window's kept entries. The entries made here belong to the menu and go with its next clear.
void fill_tray_menu(LarkspanFTPApp& app, QMenu* quick_connect_menu) {
    QMenu* menu = app.tray_menu;
    QObject::connect(menu->addAction(QStringLiteral("Open")), &QAction::triggered, &app,
                     [&app] { app.show_from_tray(); });
    quick_connect_menu->setTitle(QStringLiteral("Quick Connect"));
    menu->addMenu(quick_connect_menu);
    auto* managers = new QMenu(QStringLiteral("Managers"), menu);
    menu->addMenu(managers);
    QObject::connect(managers->addAction(QStringLiteral("Quick Connect Manager")),
                     &QAction::triggered, &app, [&app] { app.show_quick_connect_manager(); });
    QObject::connect(managers->addAction(QStringLiteral("Folder Manager")), &QAction::triggered,
                     &app, [&app] { app.show_folder_manager(); });
    QObject::connect(managers->addAction(QStringLiteral("Credential Manager")), &QAction::triggered,
                     &app, [&app] { app.show_credentials_manager(); });
    QObject::connect(menu->addAction(QStringLiteral("Upload Files...")), &QAction::triggered, &app,
                     [&app] { app.open_larkspan(); });
    QObject::connect(menu->addAction(QStringLiteral("Synchronize Now")), &QAction::triggered, &app,
                     [&app] { app.synchronize_all_monitors(); });
    menu->addSeparator();
    menu->addAction(app.toggle_notifications_action);
    menu->addAction(app.show_notifications_action);
    menu->addSeparator();
    menu->addAction(app.quit_action);
}

}  // namespace

void LarkspanFTPApp::init_tray_icon() {
    try {
        tray_icon = new QSystemTrayIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))), this);
        tray_icon->setToolTip(QStringLiteral("Korvane:Larkspan"));
        // Without a tray host the icon waits, and appears once a host does.
        tray_icon->setVisible(true);
        if (!QSystemTrayIcon::isSystemTrayAvailable() && logger)
            larkspan::log_info(*logger, kUnavailable);

        // The kept entries belong to the window: each rebuild of the menu adds them again.
        toggle_notifications_action = new QAction(QStringLiteral("Toggle Notifications"), this);
        // Its check mark shows whether balloons are on.
        toggle_notifications_action->setCheckable(true);
        toggle_notifications_action->setChecked(notifications_enabled);
        connect(toggle_notifications_action, &QAction::triggered, this,
                [this] { toggle_notifications(); });
        show_notifications_action = new QAction(QStringLiteral("Notification Manager"), this);
        connect(show_notifications_action, &QAction::triggered, this,
                [this] { show_notification_manager(); });
        quit_action = new QAction(QStringLiteral("Quit"), this);
        connect(quit_action, &QAction::triggered, this, [this] { quit_from_tray(); });

        tray_menu = new QMenu(this);
        auto* quick_connects = new QMenu(tray_menu);
        try {
            populate_quick_connect_menu(quick_connects);
        } catch (const std::exception& e) {
            // The program starts with an empty submenu; the next rebuild reads again.
            log(QStringLiteral("Error reading the quick connects for the tray menu: ") +
                error_text(e));
        }
        fill_tray_menu(*this, quick_connects);
        tray_icon->setContextMenu(tray_menu);
        // Quick connects added, edited or deleted anywhere are in the menu at once.
        connect(&larkspan::storage::RecordEvents::instance(),
                &larkspan::storage::RecordEvents::quick_connects_changed, this,
                [this] { quick_connects_changed(); });
        connect(
            tray_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { on_tray_icon_activated(reason); });
    } catch (const std::exception& e) {
        log(QStringLiteral("Error setting up the tray icon: ") + error_text(e));
    }
}

void LarkspanFTPApp::populate_quick_connect_menu(QMenu* menu) {
    // Read first (and the connection closed) so that a failure leaves the menu untouched.
    const auto rows = larkspan::tray::quick_connect_entries();
    // Equal entries are numbered: each starts its own quick connect.
    QStringList labels;
    for (const auto& row : rows)
        labels.append(larkspan::tray::quick_connect_menu_text(row));
    labels = larkspan::storage::distinct_texts(labels);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const qint64 id = row.id;
        const QString& label = labels[static_cast<int>(i)];
        if (active_connections.count(id)) {
            QMenu* entry = menu->addMenu(label);
            connect(entry->addAction(QStringLiteral("Disconnect")), &QAction::triggered, this,
                    [this, id] { disconnect_from_tray(id); });
            connect(entry->addAction(QStringLiteral("Disconnect and Close Tab")),
                    &QAction::triggered, this,
                    [this, id] { disconnect_and_close_tab_from_tray(id); });
        } else {
            connect(menu->addAction(label), &QAction::triggered, this,
                    [this, id] { quick_connect_from_tray(id); });
        }
    }
}

void LarkspanFTPApp::update_tray_icon() {
    if (!tray_menu)
        return;
    // The submenus of the menu being replaced; one of them may hold the entry being triggered,
    // so they go once control is back in the event loop.
    const QList<QMenu*> old_submenus =
        tray_menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    auto* quick_connects = new QMenu(tray_menu);
    try {
        populate_quick_connect_menu(quick_connects);
    } catch (...) {
        delete quick_connects;
        throw;
    }
    tray_menu->clear();
    for (QMenu* submenu : old_submenus)
        submenu->deleteLater();
    fill_tray_menu(*this, quick_connects);
    if (tray_icon)
        tray_icon->setContextMenu(tray_menu);
}

void LarkspanFTPApp::synchronize_all_monitors() {
    // Tabs closed with their close button keep their monitors: they are children still.
    for (LarkspanFTPTab* tab : findChildren<LarkspanFTPTab*>())
        tab->synchronize_now();
}

void LarkspanFTPApp::update_tray_tool_tip() {
    if (!tray_icon)
        return;
    int pending = 0;
    QStringList failures;
    for (LarkspanFTPTab* tab : findChildren<LarkspanFTPTab*>()) {
        if (tab->monitor_status) {
            pending += tab->monitor_status->pending_total();
            failures += tab->monitor_status->failures();
        }
    }
    // Mirrors from the last run that do not run (yet), with their pending lists.
    if (mirror_resume) {
        pending += mirror_resume->waiting_changes();
        failures += mirror_resume->waiting_lines();
    }
    QString tip = QStringLiteral("Korvane:Larkspan");
    if (pending > 0)
        tip += QStringLiteral("\n%1 changes not on the server yet")
                   .arg(larkspan::sync::count_text(pending));
    // A monitor that cannot mirror says so, with its reason.
    for (const QString& failure : std::as_const(failures))
        tip += QStringLiteral("\n") + failure;
    tray_icon->setToolTip(tip);
}

void LarkspanFTPApp::on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger)
        show_from_tray();
}

void LarkspanFTPApp::show_from_tray() {
    QApplication::setQuitOnLastWindowClosed(true);
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void LarkspanFTPApp::toggle_notifications() {
    notifications_enabled = !notifications_enabled;
    if (toggle_notifications_action)
        toggle_notifications_action->setChecked(notifications_enabled);
    const QString text = notifications_enabled
                             ? QStringLiteral("Notifications have been enabled.")
                             : QStringLiteral("Notifications have been disabled.");
    log(text);
    show_notification(QStringLiteral("Notifications"), text);
}

void LarkspanFTPApp::show_notification(const QString& title, const QString& message) {
    if (!notifications_enabled || !tabs)
        return;
    auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->currentWidget());
    if (!tab)
        return;
    int delay = 0;
    try {
        // The current tab's filter decides the repeat (and records the text as seen, never
        // holding it: another tab's line must not go to this tab's pane); the balloon is shown
        // whatever the destination.
        if (tab->notification_filter)
            delay = tab->notification_filter->notification_decision(message).delay;
    } catch (const std::exception& e) {
        // Rules that cannot be read cost the repeat only.
        larkspan::print_line(QStringLiteral("Error in show_notification: ") + error_text(e));
    }
    show_balloon(title, message);
    if (delay <= 0)
        return;
    const qint64 wait = std::min<qint64>(qint64(delay) * notification_repeat_unit.count(), INT_MAX);
    QTimer::singleShot(int(wait), this, [this, title, message] {
        // Balloons are shown only while notifications are on.
        if (notifications_enabled)
            show_balloon(title, message);
    });
}

void LarkspanFTPApp::show_balloon(const QString& title, const QString& message) {
    // Messages that come while a balloon is still up (several files mirrored within a few
    // seconds) are summed up in one balloon, which replaces the one shown.
    // As shown: control characters as codes (one message stays one line), except the line
    // breaks of a summary, which are its own.
    QString shown_title = larkspan::visible_text(title);
    QString shown_message = larkspan::visible_text(message);
    const bool session_line = larkspan::tray::is_session_line(message);
    if (session_line && balloon_clock_.isValid() &&
        balloon_clock_.elapsed() < balloon_sum_window.count() && !balloon_messages_.isEmpty()) {
        // A repeat of a message the balloon holds shows the balloon again.
        if (!balloon_messages_.contains(message))
            balloon_messages_.append(message);
        if (title != balloon_title_)
            balloon_title_ = QStringLiteral("Notifications");
        shown_title = larkspan::visible_text(balloon_title_);
        if (balloon_messages_.size() > 1)
            shown_message = larkspan::tray::balloon_summary(balloon_messages_);
    } else {
        // The program's own messages (the switch of notifications) stand alone.
        balloon_messages_ = session_line ? QStringList{message} : QStringList{};
        balloon_title_ = title;
    }
    balloon_clock_.start();
    if (tray_icon && QSystemTrayIcon::isSystemTrayAvailable()) {
        // The program's own icon: a balloon names its sender.
        tray_icon->showMessage(shown_title, shown_message,
                               QIcon(resource_path(QStringLiteral("app_icon.ico"))),
                               larkspan::tray::kBalloonMilliseconds);
    }
    Q_EMIT balloon_shown(shown_title, shown_message, larkspan::tray::kBalloonMilliseconds);
}

void LarkspanFTPApp::quick_connects_changed() {
    // Only the Quick Connect submenu is rebuilt; a failure to read leaves it as it was.
    try {
        update_tray_icon();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error reading the quick connects for the tray menu: ") + error_text(e));
    }
}

void LarkspanFTPApp::quick_connect_from_tray(qint64 quick_connect_id) {
    try {
        const auto row = larkspan::tray::quick_connect_row(quick_connect_id);
        if (!row)
            return;  // deleted since the menu was built
        if (LarkspanFTPTab* tab = quick_connect_tab(quick_connect_id)) {
            tabs->setCurrentWidget(tab);
        } else if (LarkspanFTPTab* opened =
                       add_new_tab_from_tray(row->username, row->host, QString(), row->local_folder,
                                             row->remote_folder, quick_connect_id)) {
            active_connections[quick_connect_id] = opened;
        }
        update_tray_icon();
        show_from_tray();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error opening a quick connect from the tray: ") + error_text(e));
    }
}

LarkspanFTPTab* LarkspanFTPApp::quick_connect_tab(qint64 id) const {
    const auto known = active_connections.find(id);
    for (LarkspanFTPTab* tab : session_tabs()) {
        if ((known != active_connections.end() && known->second == tab) ||
            tab->quick_connect_id == id ||
            tab->saved_credentials_dropdown->findData(
                id, larkspan::session::kQuickConnectLoginRole) >= 0)
            return tab;
    }
    return nullptr;
}

LarkspanFTPTab* LarkspanFTPApp::find_existing_quick_connect_tab(const QString& username,
                                                                const QString& host,
                                                                const QString& local_folder,
                                                                const QString& remote_folder) {
    for (LarkspanFTPTab* tab : session_tabs()) {
        if (tab->username == username && tab->host == host && tab->local_folder == local_folder &&
            tab->remote_folder == remote_folder)
            return tab;
    }
    return nullptr;
}

LarkspanFTPTab* LarkspanFTPApp::add_new_tab_from_tray(const QString& username, const QString& host,
                                                      const QString& password,
                                                      const QString& local_folder,
                                                      const QString& remote_folder,
                                                      qint64 quick_connect_id) {
    Q_UNUSED(password);
    try {
        return open_quick_connect_tab(
            username, host, local_folder, remote_folder,
            larkspan::storage::quick_connect_label(username, host, local_folder, remote_folder),
            quick_connect_id);
    } catch (const std::exception& e) {
        log(QStringLiteral("Unexpected error: ") + error_text(e));
        return nullptr;
    }
}

void LarkspanFTPApp::disconnect_from_tray(qint64 quick_connect_id) {
    tray_disconnect(quick_connect_id, false);
}

void LarkspanFTPApp::disconnect_and_close_tab_from_tray(qint64 quick_connect_id) {
    tray_disconnect(quick_connect_id, true);
}

void LarkspanFTPApp::tray_disconnect(qint64 quick_connect_id, bool close) {
    try {
        const auto entry = active_connections.find(quick_connect_id);
        if (entry == active_connections.end()) {
            // Named as its menu entry is (the record's number means nothing to the user).
            const auto row = larkspan::tray::quick_connect_row(quick_connect_id);
            const QString named =
                row ? QStringLiteral("the quick connect ") +
                          larkspan::storage::quick_connect_label(
                              row->username, row->host, row->local_folder, row->remote_folder)
                    : QStringLiteral("a quick connect that is no longer saved");
            log((close ? QStringLiteral("No open connection to disconnect and close for ")
                       : QStringLiteral("No open connection to disconnect for ")) +
                named);
            return;
        }
        if (LarkspanFTPTab* tab = entry->second) {
            // A connect under way would still log in and start the mirror.
            tab->cancel_connect();
            tab->stop_monitoring();
            // A connection already closed (by the tab, or by a QUIT that failed on an earlier
            // try) has nothing left to end: the entry can then always be cleared.
            // QUIT and the close finish in the background: the window never waits for the
            // connection's lock nor for the server. A failure is said in the log.
            if (const SessionConnection ftp = tab->ftp; ftp && ftp->is_open()) {
                QPointer<LarkspanFTPApp> self(this);
                larkspan::session::ConnectionWork::run([ftp, self, close] {
                    try {
                        std::lock_guard<std::mutex> lock(ftp->mutex());
                        ftp->quit();
                    } catch (const std::exception& e) {
                        const QString text =
                            (close
                                 ? QStringLiteral("Error disconnecting and closing tab from tray: ")
                                 : QStringLiteral("Error disconnecting from tray: ")) +
                            error_text(e);
                        larkspan::session::ConnectionWork::post([self, text] {
                            if (self)
                                self->log(text);
                        });
                    }
                });
            }
            if (close)
                close_tab(tabs ? tabs->indexOf(tab) : -1);
        }
        active_connections.erase(quick_connect_id);
        update_tray_icon();
    } catch (const std::exception& e) {
        log((close ? QStringLiteral("Error disconnecting and closing tab from tray: ")
                   : QStringLiteral("Error disconnecting from tray: ")) +
            error_text(e));
    }
}
