#pragma once

#include "platform/ui/resources.h"
#include "session/session_connection.h"
#include "session/session_directory.h"
#include "storage/settings_db.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>

#include <chrono>
#include <map>
#include <memory>

class QTabWidget;
class QPushButton;
class QMenu;
class QAction;
class LarkspanFTPTab;
class LarkspanNotificationFilter;
class LarkspanFolderManager;
class LarkspanQuickConnectManager;
class LarkspanLarkspanWindow;

namespace spdlog {
class logger;
}
namespace larkspan::app {
class MirrorResume;
}

// The main window: the tab set, the menus, the application log and the session registry.
class LarkspanFTPApp : public QMainWindow, public larkspan::session::SessionDirectory {
    Q_OBJECT

  public:
    // `timings`: how long start-up waits for a settings database another program keeps locked.
    explicit LarkspanFTPApp(QWidget* parent = nullptr,
                            const larkspan::storage::BootstrapTimings& timings = {});
    ~LarkspanFTPApp() override;

    // False when the settings database could not be made usable; the window is then not built
    // and the program ends after telling the user.
    bool started() const { return started_; }

    void setup_logging();
    // Checks or creates the settings database. One that stays locked by another program is
    // never replaced: the user is told and chooses to try again or to quit.
    void create_database();

    // Tabs.
    void add_new_tab();
    void rename_tab(int index);
    void close_tab(int index);
    void close_current_tab();
    void close_all_tabs();
    void show_tab_context_menu(const QPoint& position);

    // Application log: an INFO line in "logs/larkspan.log", and the bare text in the current
    // tab's log pane.
    void log(const QString& message);
    // The application log file only: one record for `message`.
    void write_app_log(const QString& message);
    // The application log file only: a session's merged block (already in its own pane), one
    // record per line.
    void write_app_log_lines(const QString& block);

    // Session registry queries.
    bool is_session_connected(const QString& session_name);
    SessionConnection get_ftp_connection(const QString& session_name);
    void populate_sessions_dropdown();
    // The entries populate_sessions_dropdown puts in the upload window's session picker.
    QStringList session_picker_entries() const;

    // Launchers.
    // Opens the upload window (made on first use, then reused) and refills its session picker.
    void open_larkspan();
    LarkspanLarkspanWindow* larkspan_window = nullptr;
    void show_credentials_manager();
    void show_folder_manager();
    void show_notification_manager();
    // The notification manager window that show_notification_manager opened last.
    QPointer<LarkspanNotificationFilter> notification_manager;
    void show_quick_connect_manager();
    void update_folder_dropdowns();
    // The window that show_folder_manager and show_quick_connect_manager opened last.
    QPointer<LarkspanFolderManager> folder_manager;
    QPointer<LarkspanQuickConnectManager> quick_connect_manager;

    // Help.
    void show_about_dialog();
    void show_donate_dialog();
    void show_tutorial_dialog();

    // Tray and quick-connect tabs (tray.cpp). Without a system tray (a desktop with no tray
    // host, the offscreen platform) every operation still works on the menu and the tabs; the
    // icon appears once a tray host does.
    void init_tray_icon();
    // Fills `menu` with one entry per stored quick connect: a submenu "Disconnect" / "Disconnect
    // and Close Tab" for those in active_connections, else an entry that starts it. Reads the
    // database before touching the menu; a database failure throws and leaves `menu` as it was.
    void populate_quick_connect_menu(QMenu* menu);
    void update_tray_icon();
    // Folder mirroring in the tray: "Synchronize Now" for every monitor of every tab, the icon's
    // tool tip with the changes not yet on the servers, one balloon when a monitor enters a
    // failure state.
    void synchronize_all_monitors();
    void update_tray_tool_tip();
    void on_tray_icon_activated(QSystemTrayIcon::ActivationReason reason);
    void toggle_notifications();
    void quick_connect_from_tray(qint64 quick_connect_id);
    // The tab of the saved quick connect `id` (opened for it, or logged in with it); null when
    // no tab of the tab set is.
    LarkspanFTPTab* quick_connect_tab(qint64 id) const;
    LarkspanFTPTab* find_existing_quick_connect_tab(const QString& username, const QString& host,
                                                    const QString& local_folder,
                                                    const QString& remote_folder);
    // `password` plays no part: the tab logs in with the password stored in the quick connect
    // `quick_connect_id` (read again when it connects).
    LarkspanFTPTab* add_new_tab_from_tray(const QString& username, const QString& host,
                                          const QString& password, const QString& local_folder,
                                          const QString& remote_folder,
                                          qint64 quick_connect_id = 0);
    void disconnect_from_tray(qint64 quick_connect_id);
    void disconnect_and_close_tab_from_tray(qint64 quick_connect_id);
    // Shows the main window from the tray: restored when minimised, raised and activated.
    void show_from_tray();
    // The unit of a balloon's repeat delay (a second); tests shorten it.
    std::chrono::milliseconds notification_repeat_unit{1000};
    // Balloons within this time of the last one are summed up in it; tests change it.
    std::chrono::milliseconds balloon_sum_window{5000};
    // Opens a tab for a quick-connect label ("user@host | local | remote") and starts its quick
    // connect there; reports a label that does not parse. The quick connect `quick_connect_id`
    // is the one connected, with its own password; without one the label names no saved quick
    // connect and has no password. Returns the tab, or null.
    LarkspanFTPTab* new_tab_from_quick_connect(const QString& quick_connect_info,
                                               qint64 quick_connect_id = 0);

    // Every session tab, in tab order.
    QList<LarkspanFTPTab*> session_tabs() const;

    // Folder monitors running in every tab, tabs closed with their close button included.
    int running_monitor_count() const;
    // What to do with running monitors when the window closes or the tray's "Quit" is chosen.
    enum class CloseChoice { KeepInTray, Quit, Cancel };
    // Asks once (only when monitors run; otherwise Quit): keep running in the tray, quit and
    // stop mirroring, or cancel; without a tray, quit or cancel.
    CloseChoice ask_before_quitting();
    // The tray's "Quit": asks when monitors run, then ends the program.
    void quit_from_tray();
    static QString close_question_title();
    static QStringList close_question_buttons(bool with_tray);

    // SessionDirectory.
    QList<Entry> sessions() const override;
    SessionConnection session_connection(quint64 key) const override;
    void folder_pairs_changed() override;
    // Quick connects were added, edited or deleted: the tray's Quick Connect submenu is built
    // again.
    void quick_connects_changed() override;
    // The tab of that session logs the line (the upload window's uploads).
    bool log_in_session(quint64 key, const QString& message) override;

    QTabWidget* tabs = nullptr;
    bool notifications_enabled = true;
    std::map<qint64, QPointer<LarkspanFTPTab>> active_connections;
    std::map<QString, SessionConnection> ftp_connections;
    std::shared_ptr<spdlog::logger> logger;
    QPushButton* new_tab_button = nullptr;

    // Writes down the running mirrors and resumes them at the next start.
    larkspan::app::MirrorResume* mirror_resume = nullptr;

    QSystemTrayIcon* tray_icon = nullptr;
    QMenu* tray_menu = nullptr;
    QAction* toggle_notifications_action = nullptr;
    QAction* show_notifications_action = nullptr;
    QAction* quit_action = nullptr;

  public Q_SLOTS:
    void show_notification(const QString& title, const QString& message);

  Q_SIGNALS:
    // Every tray balloon shown (also when no tray host can display it), with its time-out: the
    // texts as the balloon shows them.
    void balloon_shown(const QString& title, const QString& message, int milliseconds);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool quitting_ = false;
    void restore_window_geometry();
    void save_window_geometry() const;
    // The balloon up now: when it was shown, its title and the messages it sums up.
    QElapsedTimer balloon_clock_;
    QString balloon_title_;
    QStringList balloon_messages_;
    // Connects a new tab's notifications, logins and quick-connect requests to the window, and
    // gives it its session key and a session name no other tab of the window has.
    void adopt_tab(LarkspanFTPTab* tab);
    // The session tab whose key is `key`, or null.
    LarkspanFTPTab* session_tab(quint64 key) const;
    // `wanted` when no tab of the window but `tab` has that session name (closed tabs, which
    // live on, count); else `wanted` followed by " (2)", " (3)"...
    QString unused_session_name(const QString& wanted, const LarkspanFTPTab* tab) const;
    quint64 last_session_key_ = 0;
    int last_session_number_ = 0;  // the N of the last "Session N" given
    // A tab logged in: its connection goes into the registry under its session name.
    void store_session(LarkspanFTPTab* tab, const QString& caption);
    void init_ui();
    void create_menus();
    LarkspanFTPTab* open_quick_connect_tab(const QString& username, const QString& host,
                                           const QString& local_folder,
                                           const QString& remote_folder, const QString& label,
                                           qint64 quick_connect_id);

    void show_balloon(const QString& title, const QString& message);
    // Disconnect from the tray, and close the tab too when `close`.
    void tray_disconnect(qint64 quick_connect_id, bool close);

    bool started_ = false;
    larkspan::storage::BootstrapTimings database_timings_;
};
