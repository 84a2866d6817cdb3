#pragma once

#include "session/log_inbox.h"
#include "session/log_stamp.h"
#include "session/record_pickers.h"
#include "session/session_connection.h"
#include "session/session_log_pane.h"
#include "storage/display_forms.h"
#include "sync/sync_control.h"

#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class LarkspanNotificationFilter;
class LarkspanCredentialsManager;
class LarkspanFolderManager;
class LarkspanQuickConnectManager;
class FolderLoadingWorker;
class FolderTreeBuilder;
class LarkspanObserverThread;
namespace larkspan::sync {
class MonitorStatusLabel;
}
class QThread;
namespace larkspan::session {
class ConnectAttempt;
}

using LogFunction = std::function<void(const QString&)>;

// One session: its logins and folder pickers, its connection, the remote folder tree, its
// folder monitors and its log.
class LarkspanFTPTab : public QWidget {
    Q_OBJECT

  public:
    explicit LarkspanFTPTab(QWidget* parent = nullptr, LogFunction log_func = {});
    ~LarkspanFTPTab() override;

    // Stored-record pickers.
    void load_credentials();
    void save_credentials();
    std::optional<QString> get_password(const QString& host, const QString& username);
    void load_folders();
    void handle_folder_selection(const QString& text);
    std::optional<std::pair<QString, QString>> get_folder_paths(const QString& folder_name);
    void load_quick_connects();
    void save_quick_connect();
    // What the pickers' current entries stand for, read by the entry's record id: the host,
    // user and password (and for a quick connect its folders) to connect with, or the reason in
    // the user's words why there are none.
    larkspan::session::LoginPick picked_login() const;
    larkspan::session::QuickConnectPick picked_quick_connect() const;

    // Manager windows.
    void show_credentials_manager();
    void show_folder_manager();
    void show_quick_connect_manager();
    // The last manager windows opened from this tab. The credential manager has no parent: this
    // member is its only owner, so opening another one closes it.
    std::unique_ptr<LarkspanCredentialsManager> credentials_manager;
    QPointer<LarkspanFolderManager> folder_manager;
    QPointer<LarkspanQuickConnectManager> quick_connect_manager;

    // Sections.
    void toggle_connection_credentials_section(bool checked);
    void toggle_folder_section(bool checked);
    void toggle_log_section(bool checked);
    void toggle_section(QWidget* section, bool checked);
    void adjustSize();

    // Connection. The attempts, their waits, the login, QUIT and the close run off the UI
    // thread (see ConnectAttempt); the tab shows their lines in order. While connecting, the
    // button that started it reads "Connecting... (attempt n of 3)" (the quick connect:
    // "Connecting...") and a click on either button cancels.
    // Logged in: a connection whose login was refused does not count, even while it stays
    // open in `ftp`.
    bool is_connected() const;
    bool is_connecting() const { return connecting_ != Connecting::None; }
    // Cancels the connect under way, if any (a tab closed or disconnected while connecting):
    // it neither logs in nor starts a monitor afterwards.
    void cancel_connect();
    // What to connect with, checked on the UI thread, then the attempts in the background.
    // Connect uses the host, user name and password typed in the fields when Host: is not
    // empty (and offers to save them once logged in), else the picked login.
    void _connect_ftp_thread();
    void _quick_connect_thread();
    // On the calling thread: opens a control connection and logs in, with `retries` attempts
    // and waits of `backoff`, then twice that, and so on, after each failed attempt. Throws
    // larkspan::ftp::NetworkError when every attempt failed, larkspan::ftp::LoginRefused at
    // once when the server refused the login.
    SessionConnection connect_with_retry(const QString& host, const QString& username,
                                         const QString& password, int retries = 3,
                                         double backoff = 1.0);

    // Remote folder tree.
    void start_folder_loading_thread();
    // The CWD probe: PWD, CWD path, CWD back, under the connection's lock.
    bool is_directory(const QString& path);
    QString get_item_path(QTreeWidgetItem* item) const;

    // Folder monitoring. Monitors started by the button take their remote folder from the
    // picked folder pair, or else from the folder selected in the remote tree, and reconnect
    // with the login the tab connected with.
    void monitor_folder(const QString& folder);
    // The user's stop of every monitor of the tab (the button, a disconnect): each one says
    // monitor_stopped.
    void stop_monitoring();
    // Folder mirroring: "Synchronize Now" compares every monitored folder with the server
    // again; a monitor that reconnected hands its new connection to the tab.
    void synchronize_now();
    void replace_connection(SessionConnection connection);
    void start_monitor_with_folder(const QString& local, const QString& remote, const QString& user,
                                   const QString& password);
    // Starts a monitor that reconnects with the login the tab connected with last (a mirror
    // resumed at start, once its tab is connected). False when the tab has not connected as
    // `user` to `host`.
    // `quick`: the monitor overwrites as a quick connect's does, without asking (the tab's
    // own quickconnect_in_use stays as it is).
    bool start_monitor_with_tab_login(const QString& local, const QString& remote,
                                      const QString& host, const QString& user, bool quick = false);
    // Stops every monitor of the tab, the ones still ending included, and waits for their
    // threads; the work under way ends at once or at its connection's time-out. Run when the
    // tab goes away.
    void shutdown_monitors();

    // Session log.
    void save_log();
    // Appends one paragraph of plain text to the log pane.
    void append_to_log_pane(const QString& text);

    // Members.
    // Running monitors by remote folder. A monitor is deleted once its thread has ended and it
    // has left this map.
    QMap<QString, LarkspanObserverThread*> observers;
    // The waits of the monitors' workers; tests shorten them.
    larkspan::sync::SyncTimings sync_timings;
    // Receives the merged blocks of the tab's filter after they were put in the tab's own pane
    // (the main window writes them to the application log).
    LogFunction log_func;
    LarkspanNotificationFilter* notification_filter = nullptr;
    SessionConnection ftp;
    QString username;
    QString host;
    QString local_folder;
    QString remote_folder;
    bool quickconnect_in_use = false;
    // The saved quick connect the tab logged in with last; 0 when none.
    qint64 quick_connect_id = 0;
    QString session_name = QStringLiteral("New Connection");
    // The session's key (SessionDirectory::Entry::key), given by the main window when it adopts
    // the tab; 0 until then.
    quint64 session_key = 0;
    QPointer<QThread> folder_loading_thread;
    // The last load's worker. It lives on the load's thread, which deletes it: never dereference
    // it from the UI thread (stop a load through its stop token).
    QPointer<FolderLoadingWorker> folder_loading_worker;

    // The first wait between connect attempts, in seconds, and the time-out of a connection.
    // Tests shorten them.
    double connect_backoff_seconds = 1.0;
    std::chrono::milliseconds connect_timeout{30000};
    // Runs each wait between connect attempts (on the connecting thread); when empty, the
    // attempt waits, or stops early when cancelled. Tests record the waits instead.
    std::function<void(double seconds)> wait_function;

    // Widgets.
    QCheckBox* toggle_connection_credentials_checkbox = nullptr;
    QWidget* connection_credentials_section = nullptr;
    QLabel* host_label = nullptr;
    QLineEdit* host_input = nullptr;
    QLabel* username_label = nullptr;
    QLineEdit* username_input = nullptr;
    QLabel* password_label = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* save_button = nullptr;
    QComboBox* quick_connect_dropdown = nullptr;
    QPushButton* new_tab_button_top = nullptr;
    QPushButton* connect_button = nullptr;
    QComboBox* saved_credentials_dropdown = nullptr;
    QComboBox* folder_manager_dropdown = nullptr;
    QPushButton* save_quick_connect_button = nullptr;
    QPushButton* quick_connect_now_button = nullptr;
    QCheckBox* toggle_folder_checkbox = nullptr;
    QGroupBox* folder_section = nullptr;
    QTreeWidget* folder_tree = nullptr;
    QTreeWidget* local_folder_view = nullptr;
    QPushButton* monitor_button = nullptr;
    QPushButton* synchronize_button = nullptr;
    larkspan::sync::MonitorStatusLabel* monitor_status = nullptr;
    // Shown while a monitor waits for the server: it tries again at once.
    QPushButton* try_now_button = nullptr;
    QCheckBox* toggle_log_checkbox = nullptr;
    QGroupBox* log_section = nullptr;
    LarkspanSessionLogPane* log_area = nullptr;
    QPushButton* save_log_button = nullptr;
    QPushButton* credential_manager_button = nullptr;
    QPushButton* quick_connect_manager_button = nullptr;
    QPushButton* folder_manager_button = nullptr;

  public Q_SLOTS:
    void log(const QString& message, const QString& title = QStringLiteral("Notification"));

    // Connecting, the remote tree and monitoring come with those features.
    void connect_ftp();
    void quick_connect();
    void new_tab_from_quick_connect();
    void populate_folder(QTreeWidgetItem* item, int column);
    void toggle_monitor_folder();

  Q_SIGNALS:
    // A line for the log from any thread. Lines gather in the tab's log inbox and reach log()
    // in the tab's thread, in order, within a frame.
    void log_signal(const QString& message);
    // A message the tab's filter sends to a balloon. The main window connects it.
    void tray_notification_signal(const QString& title, const QString& text);
    // A login succeeded: the main window stores `ftp` under the session name, says so in the
    // tab's log and gives the tab the caption `caption`.
    void logged_in(const QString& caption);
    // The "+" beside the quick-connect picker: open a tab for this quick-connect label.
    void quick_connect_tab_requested(const QString& label);
    // The tab saved a quick connect: every list of them is built again.
    void quick_connects_saved();
    // "Upload Files..." in the remote tree's context menu: the main window opens its upload
    // window.
    void upload_files_requested();
    // A monitor started; `host`, `user` and `password` are the login it reconnects with (the
    // password for the listener's use in memory only).
    void monitor_started(const QString& local, const QString& remote, const QString& host,
                         const QString& user, const QString& password);
    // The user stopped a monitor (stop_monitoring, or a newer monitor of the same remote
    // folder); the program's end (shutdown_monitors) is no stop.
    void monitor_stopped(const QString& local, const QString& remote, const QString& host);

  private:
    // The login the tab last connected with: where and as whom monitors reconnect.
    struct MonitorLogin {
        QString host;
        QString username;
        QString password;  // memory only, never logged
    };
    LarkspanObserverThread* start_monitor(const QString& local, const QString& remote,
                                          const std::optional<MonitorLogin>& login, bool quick);
    std::optional<MonitorLogin> monitor_login_;

    // The connection of a quick connect whose login was refused, kept in `ftp` (not kept
    // alive by this).
    std::weak_ptr<larkspan::ftp::Client> refused_;
    enum class Connecting { None, Login, Quick };
    Connecting connecting_ = Connecting::None;
    // Moves on with every connect started or cancelled: a deferred start that is no longer
    // the last one does not run.
    int pending_start_ = 0;
    // The connect under way; resetting it cancels it.
    std::unique_ptr<larkspan::session::ConnectAttempt> attempt_;
    // The connection "Disconnect" is closing in the background.
    SessionConnection closing_;
    void cancel_connecting();
    void end_connecting();
    // "Disconnect": stops the monitors and closes the connection; one already closed is simply
    // forgotten.
    void disconnect_session();
    // The login typed in Host:, Username: and Password:, when Host: is not empty.
    std::optional<MonitorLogin> typed_login() const;
    void finish_login(const SessionConnection& client, const MonitorLogin& login, bool typed);
    // After a connect with typed fields: "Save this login?" (Save / Not Now), unless it is
    // saved already.
    void offer_to_save_login(const MonitorLogin& login);
    void finish_quick_login(const SessionConnection& client,
                            const larkspan::storage::QuickConnectLabel& label,
                            const QString& password, qint64 id);
    // Empties Host:, Username: and Password: (a picked login is used from then on).
    void clear_typed_login();
    // Every monitor not yet deleted: running, or stopped and still ending.
    QList<QPointer<LarkspanObserverThread>> monitor_threads_;

    void init_ui();
    // "Save Credentials": saves the login typed in the fields (or finds it saved, or replaces
    // its password, as the user chooses) and picks it; returns its id, 0 when nothing was saved.
    qint64 save_typed_login();
    void set_keyboard_order();
    // Connect, Disconnect, Reload Remote Folders and Upload Files (platform/ui/keyboard.h).
    void add_shortcuts();
    // Enter in Host, Username or Password: saves the login typed there and connects with it.
    void connect_with_typed_login();
    void show_tree_context_menu(const QPoint& position);
    LarkspanNotificationFilter* make_notification_filter();
    void register_session(const QString& title);
    void stop_folder_loading();
    void run_walk(FolderLoadingWorker* worker, FolderTreeBuilder* builder);

    QPointer<FolderTreeBuilder> folder_tree_builder_;
    std::shared_ptr<std::atomic<bool>> folder_loading_stop_;
    QList<QPointer<QThread>> loading_threads_;
    QList<std::shared_ptr<std::atomic<bool>>> walk_stops_;  // running double-click walks
    larkspan::session::LogStamp log_stamp_;
    // Where log_signal's lines gather (see LogInbox); log() delivers them before its own line.
    larkspan::session::LogInbox* log_inbox_ = nullptr;
    void log_line(const QString& message, const QString& title);
};
