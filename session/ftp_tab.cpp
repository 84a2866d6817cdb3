#include "session/ftp_tab.h"

#include "filters/notification_filter.h"
#include "managers/credentials_manager.h"
#include "managers/folder_manager.h"
#include "managers/login_saver.h"
#include "managers/quick_connect_manager.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/keyboard.h"
#include "session/certificate_trust.h"
#include "session/connect_attempt.h"
#include "session/connection_work.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "session/record_pickers.h"
#include "session/server_connection.h"
#include "session/tab_button_texts.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/paths.h"
#include "storage/record_events.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"
#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <mutex>
#include <thread>

using larkspan::error_text;

namespace storage = larkspan::storage;
namespace ftp = larkspan::ftp;
using larkspan::print_line;
using larkspan::session::ConnectAttempt;
using larkspan::session::ConnectLogin;
using larkspan::session::ConnectSettings;
using larkspan::session::quit_in_background;

namespace {

const QString kConnectText = larkspan::session::connect_button_text();
const QString kQuickConnectText = larkspan::session::quick_connect_button_text();

}  // namespace

LarkspanFTPTab::LarkspanFTPTab(QWidget* parent, LogFunction log_function) : QWidget(parent) {
    log_inbox_ = new larkspan::session::LogInbox(
        [this](const QString& message) { log_line(message, QStringLiteral("Notification")); },
        this);
    init_ui();

    log_func = std::move(log_function);
    quickconnect_in_use = false;
    session_name = QStringLiteral("New Connection");

    try {
        notification_filter = make_notification_filter();
    } catch (const std::exception& e) {
        // The tab still works; each message tries the rules again (see log).
        print_line(QStringLiteral("Error creating the notification filter: ") + error_text(e));
    }
    connect(this, &LarkspanFTPTab::log_signal, log_inbox_, &larkspan::session::LogInbox::push,
            Qt::DirectConnection);
    // Records changed anywhere (a manager window, another tab) are listed here at once; what
    // was picked stays picked while it exists.
    auto& records = storage::RecordEvents::instance();
    connect(&records, &storage::RecordEvents::credentials_changed, this,
            [this] { load_credentials(); });
    connect(&records, &storage::RecordEvents::folders_changed, this, [this] { load_folders(); });
    connect(&records, &storage::RecordEvents::quick_connects_changed, this,
            [this] { load_quick_connects(); });
}

LarkspanFTPTab::~LarkspanFTPTab() {
    // A connect under way ends at its next step; what it opened is closed in the background.
    attempt_.reset();
    ++pending_start_;
    // No monitor thread outlives the tab (the program is ending).
    shutdown_monitors();
    // No tree load may outlive the tab: stop each at its next command and wait for its thread.
    stop_folder_loading();
    for (const QPointer<QThread>& thread : loading_threads_) {
        if (!thread)
            continue;
        thread->quit();
        thread->wait();
        delete thread.data();
    }
}

void LarkspanFTPTab::connect_with_typed_login() {
    if (host_input->text().trimmed().isEmpty()) {
        log(QStringLiteral("Error: enter the server in Host: before connecting."),
            QStringLiteral("Connection Error"));
        return;
    }
    if (is_connecting() || larkspan::ui::plain_text(connect_button) != QLatin1String("Connect")) {
        log(QStringLiteral("Error: disconnect first to connect with another login."),
            QStringLiteral("Connection Error"));
        return;
    }
    connect_ftp();  // the typed host wins over the picked login
}

void LarkspanFTPTab::show_tree_context_menu(const QPoint& position) {
    QMenu menu(this);
    QAction* upload = menu.addAction(QStringLiteral("Upload Files..."));
    QAction* reload = menu.addAction(QStringLiteral("Reload Remote Folders"));
    // The tab's own shortcuts, shown beside the entries.
    for (const auto& [action, keys] :
         {std::pair{upload, larkspan::ui::keys::upload_files()},
          std::pair{reload, larkspan::ui::keys::reload_remote_folders()}}) {
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WidgetShortcut);
        action->setShortcutVisibleInContextMenu(true);
    }
    reload->setEnabled(is_connected());
    QAction* chosen =
        larkspan::ui::dialogs().exec_menu(&menu, folder_tree->viewport()->mapToGlobal(position));
    if (chosen == upload)
        Q_EMIT upload_files_requested();
    else if (chosen == reload && is_connected())
        start_folder_loading_thread();
}

// ---- Login picker ----

void LarkspanFTPTab::load_credentials() {
    try {
        larkspan::session::fill_login_picker(saved_credentials_dropdown);
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error loading credentials: ") + error_text(e));
    }
}

void LarkspanFTPTab::save_credentials() {
    save_typed_login();
}

qint64 LarkspanFTPTab::save_typed_login() {
    const QString new_host = host_input->text().trimmed();
    const QString new_username = username_input->text().trimmed();
    const QString new_password = password_input->text().trimmed();
    LoginSaveResult saved;
    try {
        // A login saved already is not saved twice; one with another password may be replaced.
        saved = save_login(this, new_host, new_username, new_password);
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Database Error"),
            QStringLiteral("Failed to save credentials: ") + error_text(e));
        return 0;
    }
    if (saved.outcome == LoginSaveResult::Outcome::Cancelled)
        return 0;  // the fields stay for another try
    load_credentials();
    larkspan::session::pick_id(saved_credentials_dropdown, saved.id);
    clear_typed_login();
    const QString key = storage::login_key(new_username, new_host);
    switch (saved.outcome) {
        case LoginSaveResult::Outcome::Added:
            log(QStringLiteral("Saved login: ") + key);
            break;
        case LoginSaveResult::Outcome::Replaced:
            log(QStringLiteral("Replaced the password of the saved login: ") + key);
            break;
        default:
            log(QStringLiteral("Login saved already: ") + key);
            break;
    }
    return saved.id;
}

void LarkspanFTPTab::clear_typed_login() {
    host_input->clear();
    username_input->clear();
    password_input->clear();
}

larkspan::session::LoginPick LarkspanFTPTab::picked_login() const {
    return larkspan::session::pick_login(saved_credentials_dropdown);
}

larkspan::session::QuickConnectPick LarkspanFTPTab::picked_quick_connect() const {
    return larkspan::session::pick_quick_connect(quick_connect_dropdown);
}

// Gives nothing in three cases: no password is stored, the stored one cannot be turned back into
// text, or the database fails. Only the second is logged here; for the others the caller's own
// message about a missing password is all the user sees.
std::optional<QString> LarkspanFTPTab::get_password(const QString& host_name, const QString& user) {
    try {
        const auto stored = storage::stored_password(host_name, user);
        if (!stored)
            return std::nullopt;
        return storage::unprotect_password(*stored);
    } catch (const storage::PasswordError& e) {
        // The reason, never the value, also reaches the session log.
        const QString line = QStringLiteral("Error reading the saved password of ") +
                             storage::connection_label(user, host_name) + QStringLiteral(": ") +
                             error_text(e);
        print_line(line);
        log(line, QStringLiteral("Connection Error"));
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Folder picker ----

void LarkspanFTPTab::load_folders() {
    try {
        larkspan::session::fill_folder_picker(folder_manager_dropdown);
    } catch (const storage::DbError& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Database Error"),
            QStringLiteral("Failed to load folders: ") + error_text(e));
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + error_text(e));
    }
}

void LarkspanFTPTab::handle_folder_selection(const QString& text) {
    if (text == storage::kFolderAdd)
        show_folder_manager();
}

std::optional<std::pair<QString, QString>> LarkspanFTPTab::get_folder_paths(
    const QString& folder_name) {
    try {
        // The pair picked, when it is the one asked for: two pairs may share a name.
        const qint64 picked = larkspan::session::picked_id(folder_manager_dropdown);
        const auto pair = picked && folder_manager_dropdown->currentText() == folder_name
                              ? storage::folder_by_id(picked)
                              : storage::folder_by_name(folder_name);
        if (!pair)
            return std::nullopt;
        return std::make_pair(pair->local_path, pair->remote_path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Quick-connect picker ----

void LarkspanFTPTab::load_quick_connects() {
    try {
        larkspan::session::fill_quick_connect_picker(quick_connect_dropdown);
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error loading quick connects: ") + error_text(e));
    }
}

void LarkspanFTPTab::save_quick_connect() {
    const QString login_text =
        larkspan::session::picked_plain_text(saved_credentials_dropdown).trimmed();
    const QString folder_text = folder_manager_dropdown->currentText().trimmed();
    // Each refusal is said in the pane too (the log writes it to standard output as well).
    const QString title = QStringLiteral("Quick Connect Error");
    if (login_text.isEmpty()) {
        log(QStringLiteral("Error: No credential selected."), title);
        return;
    }
    if (folder_text.isEmpty()) {
        log(QStringLiteral("Error: No folder selected."), title);
        return;
    }
    const auto key = storage::parse_login_key(login_text);
    if (!key) {
        log(QStringLiteral("Error: Invalid credential format."), title);
        return;
    }
    // The login picked, read by its id: its password is the one the quick connect keeps.
    const larkspan::session::LoginPick picked = picked_login();
    const std::optional<QString> password =
        picked.login ? std::optional<QString>(picked.login->password) : std::nullopt;
    const auto paths = get_folder_paths(folder_text);
    if (!paths) {
        log(QStringLiteral("Unexpected error: No folder pair is named \"") + folder_text +
                QStringLiteral("\"."),
            title);
        return;
    }
    const auto& [local, remote] = *paths;
    if (key->host.isEmpty() || key->username.isEmpty() || !password || password->isEmpty() ||
        local.isEmpty() || remote.isEmpty()) {
        log(QStringLiteral("Error: Missing required information to save quick connect."), title);
        return;
    }
    qint64 saved_id = 0;
    print_line(QStringLiteral("Host: ") + key->host);
    print_line(QStringLiteral("Username: ") + key->username);
    print_line(QStringLiteral("Password: ") + storage::password_mask(*password));
    print_line(QStringLiteral("Local Folder: ") + local);
    print_line(QStringLiteral("Remote Folder: ") + remote);
    try {
        saved_id = storage::add_quick_connect(key->host, key->username, *password, local, remote);
    } catch (const storage::DbError& e) {
        log(QStringLiteral("Database error: ") + error_text(e), title);
        return;
    } catch (const std::exception& e) {
        log(QStringLiteral("Unexpected error: ") + error_text(e), title);
        return;
    }
    load_quick_connects();
    larkspan::session::pick_id(quick_connect_dropdown, saved_id);
    log(QStringLiteral("Saved quick connect: ") +
        storage::quick_connect_label(key->username, key->host, local, remote));
    Q_EMIT quick_connects_saved();
}

// ---- Managers ----

void LarkspanFTPTab::show_credentials_manager() {
    if (credentials_manager) {
        // The window before is closed at once and destroyed once the event loop gets back to
        // it: one of its own actions may still be running (a modal dialog of its edit).
        LarkspanCredentialsManager* previous = credentials_manager.release();
        previous->close();
        previous->deleteLater();
    }
    credentials_manager = std::make_unique<LarkspanCredentialsManager>(this);
    credentials_manager->show();
}

void LarkspanFTPTab::show_folder_manager() {
    folder_manager = new LarkspanFolderManager(this);
    folder_manager->show();
}

void LarkspanFTPTab::show_quick_connect_manager() {
    quick_connect_manager = new LarkspanQuickConnectManager(this);
    quick_connect_manager->show();
}

// ---- Connection ----

bool LarkspanFTPTab::is_connected() const {
    // A connection being closed in the background no longer counts for the tab.
    // Nor does one whose login was refused (kept until the next connect or disconnect).
    return ftp && ftp != closing_ && ftp != refused_.lock() && ftp->is_open();
}

// ---- Connecting ----
//
// The tab decides what to connect with on the UI thread; a ConnectAttempt makes the attempts,
// their waits and the login off the UI thread and reports back while it is still the tab's.
// A second click while connecting cancels it.

namespace {
// With their mnemonics (Alt+C, Alt+D, Alt+Q, Alt+W); larkspan::ui::plain_text reads them.
const QString kConnect = kConnectText;
const QString kConnecting = QStringLiteral("Connecting...");
const QString kDisconnect = QStringLiteral("&Disconnect");
const QString kQuickConnect = kQuickConnectText;
const QString kDisconnectNow = QStringLiteral("Disconnect No&w");
const QString kConnectionError = QStringLiteral("Connection Error");
constexpr int kConnectAttempts = 3;

// A failure of the quick connect that the user must fix (nothing picked, a label that does not
// parse, no saved password).
struct QuickConnectProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The line that ends a failed connect; the rules select them by "rror" and "refused".
QString failure_line(ConnectAttempt::Failure kind, const QString& text, const QString& host,
                     bool quick) {
    switch (kind) {
        case ConnectAttempt::Failure::LoginRefused:
            return text;
        case ConnectAttempt::Failure::Ftp:
            return QStringLiteral("FTP connection error: ") + text;
        case ConnectAttempt::Failure::Other:
            break;
    }
    return quick ? QStringLiteral("Quick Connect error: ") + text
                 : QStringLiteral("Error: could not connect to ") + host + QStringLiteral(": ") +
                       text;
}
}  // namespace

void LarkspanFTPTab::cancel_connecting() {
    ++pending_start_;
    attempt_.reset();  // reports nothing more; what it still opens is closed
    const bool quick = connecting_ == Connecting::Quick;
    connecting_ = Connecting::None;
    log(QStringLiteral("Connection attempt cancelled for session: ") + session_name);
    if (quick)
        quick_connect_now_button->setText(kQuickConnect);
    else
        connect_button->setText(kConnect);
}

void LarkspanFTPTab::cancel_connect() {
    if (connecting_ != Connecting::None)
        cancel_connecting();
}

void LarkspanFTPTab::end_connecting() {
    connecting_ = Connecting::None;
    attempt_.reset();
}

void LarkspanFTPTab::connect_ftp() {
    if (connecting_ != Connecting::None) {
        cancel_connecting();
        return;
    }
    if (connect_button->text() == kConnect) {
        connecting_ = Connecting::Login;
        const int start = ++pending_start_;
        connect_button->setText(kConnecting);
        log(QStringLiteral("Initiating connection process for session: ") + session_name);
        QTimer::singleShot(0, this, [this, start] {
            if (start == pending_start_)
                _connect_ftp_thread();
        });
        return;
    }
    disconnect_session();
}

void LarkspanFTPTab::disconnect_session() {
    stop_monitoring();
    connect_button->setText(kConnect);
    quick_connect_now_button->setText(kQuickConnect);
    if (!is_connected()) {
        // Closed already (the tray's disconnect, a server that went away): nothing to undo.
        log(QStringLiteral("Disconnecting session: ") + session_name +
            QStringLiteral(" (it was already disconnected)"));
        return;
    }
    log(QStringLiteral("Disconnecting session: ") + session_name);
    // Returns at once; QUIT and the close finish in the background. A connection that breaks
    // on QUIT is closed all the same: the user asked for no more than that.
    closing_ = ftp;
    quit_in_background(ftp, [](const QString& text) {
        print_line(QStringLiteral("QUIT did not end cleanly, the connection is closed: ") + text);
    });
}

std::optional<LarkspanFTPTab::MonitorLogin> LarkspanFTPTab::typed_login() const {
    // Trimmed as "Save Credentials" trims them, so that saving it afterwards keeps what
    // connected.
    const QString typed_host = host_input->text().trimmed();
    if (typed_host.isEmpty())
        return std::nullopt;
    return MonitorLogin{typed_host, username_input->text().trimmed(),
                        password_input->text().trimmed()};
}

void LarkspanFTPTab::_connect_ftp_thread() {
    connecting_ = Connecting::Login;
    const auto refuse = [this](const QString& message) {
        log(message, kConnectionError);
        connect_button->setText(kConnect);
        end_connecting();
    };
    // What to connect with: a host typed in the fields wins over the picked login, as in the
    // quick-connect bar of other FTP clients.
    std::optional<MonitorLogin> login = typed_login();
    const bool typed = login.has_value();
    if (!typed) {
        // The picked row's own host, user and password.
        const auto picked = picked_login();
        if (!picked.login)
            return refuse(picked.refusal);
        const auto& key = picked.login;
        login = MonitorLogin{key->host, key->username, key->password};
    }
    log(QStringLiteral("Connecting to FTP server at ") + login->host +
        QStringLiteral(" with username ") + login->username);

    ConnectSettings settings;
    settings.attempts = kConnectAttempts;
    settings.backoff_seconds = connect_backoff_seconds;
    settings.timeout = connect_timeout;
    settings.wait = wait_function;
    ConnectAttempt::Reports reports;
    reports.log = [this](const QString& line) { log(line); };
    reports.attempt_started = [this](int n, int attempts) {
        connect_button->setText(
            QStringLiteral("Connecting... (attempt %1 of %2)").arg(n).arg(attempts));
    };
    const MonitorLogin target = *login;
    reports.logged_in = [this, target, typed](const SessionConnection& client) {
        finish_login(client, target, typed);
    };
    reports.failed = [this, host_name = target.host](ConnectAttempt::Failure kind,
                                                     const QString& text,
                                                     const SessionConnection&) {
        log(failure_line(kind, text, host_name, false), kConnectionError);
        connect_button->setText(kConnect);
        end_connecting();
    };
    attempt_ = std::make_unique<ConnectAttempt>(
        ConnectLogin{target.host, target.username, target.password}, settings, this,
        std::move(reports));
}

void LarkspanFTPTab::finish_login(const SessionConnection& client, const MonitorLogin& login,
                                  bool typed) {
    end_connecting();
    ftp = client;
    quick_connect_id = 0;  // a saved login's, no quick connect's
    monitor_login_ = login;
    log(QStringLiteral("Connected and logged in to FTP server: ") + login.host);
    register_session(session_name);
    connect_button->setText(kDisconnect);
    quick_connect_now_button->setText(kDisconnectNow);
    start_folder_loading_thread();
    if (typed) {
        // Asked once the tab shows the connection, outside the attempt's report.
        QTimer::singleShot(0, this, [this, login] { offer_to_save_login(login); });
    }
}

void LarkspanFTPTab::offer_to_save_login(const MonitorLogin& login) {
    try {
        if (storage::same_logins(login.host, login.username, login.password).identical)
            return;  // saved already
    } catch (const std::exception& e) {
        // Said in the pane; the question still comes, and a save that fails says so too.
        log(QStringLiteral("Error loading credentials: ") + error_text(e));
    }
    const QString key = storage::login_key(login.username, login.host);
    const int answer = larkspan::ui::dialogs().choose(
        this, QStringLiteral("Save this login?"),
        QStringLiteral("Connected to %1 as %2.\n\nSave this login (%3) so that you can pick it "
                       "next time? Its password is stored protected, never in clear.")
            .arg(login.host,
                 login.username.isEmpty() ? QStringLiteral("anonymous") : login.username, key),
        {QStringLiteral("Save"), QStringLiteral("Not Now")}, 1);
    if (answer != 0)
        return;
    LoginSaveResult saved;
    try {
        // The same host and user saved with another password: the user decides.
        saved = save_login(this, login.host, login.username, login.password);
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Database Error"),
            QStringLiteral("Failed to save credentials: ") + error_text(e));
        return;
    }
    if (saved.outcome == LoginSaveResult::Outcome::Cancelled)
        return;
    load_credentials();
    larkspan::session::pick_id(saved_credentials_dropdown, saved.id);
    clear_typed_login();  // as "Save Credentials" does: the saved row is what is picked now
    log((saved.outcome == LoginSaveResult::Outcome::Replaced
             ? QStringLiteral("Replaced the password of the saved login: ")
             : QStringLiteral("Saved login: ")) +
        key);
}

SessionConnection LarkspanFTPTab::connect_with_retry(const QString& host_name, const QString& user,
                                                     const QString& password, int retries,
                                                     double backoff) {
    ConnectSettings settings;
    settings.attempts = retries;
    settings.backoff_seconds = backoff;
    settings.timeout = connect_timeout;
    larkspan::session::PlainLoginAnswer answer;
    ConnectAttempt::Hooks hooks;
    hooks.log = [this](const QString& line) { log(line); };
    hooks.wait = [this](double seconds) {
        if (wait_function)
            wait_function(seconds);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    hooks.answer = &answer;
    const auto check = larkspan::session::CertificateTrust::program().check(
        larkspan::session::CertificateTrust::Mode::Ask, this,
        [this](const QString& line) { log(line); });
    return ConnectAttempt::connect_with_retry(ConnectLogin{host_name, user, password}, settings,
                                              check, hooks);
}

void LarkspanFTPTab::register_session(const QString& title) {
    // The main window stores the connection under the session name, says so and sets the
    // tab's caption.
    Q_EMIT logged_in(title);
}

void LarkspanFTPTab::quick_connect() {
    quickconnect_in_use = true;
    if (connecting_ != Connecting::None) {
        cancel_connecting();
        return;
    }
    if (quick_connect_now_button->text() == kQuickConnect) {
        connecting_ = Connecting::Quick;
        const int start = ++pending_start_;
        quick_connect_now_button->setText(kConnecting);
        QTimer::singleShot(0, this, [this, start] {
            if (start == pending_start_)
                _quick_connect_thread();
        });
        return;
    }
    stop_monitoring();
    quit_in_background(ftp);  // any error is ignored
    ftp.reset();
    quick_connect_now_button->setText(kQuickConnect);
    connect_button->setText(kConnect);
}

void LarkspanFTPTab::_quick_connect_thread() {
    connecting_ = Connecting::Quick;
    std::optional<storage::QuickConnectLabel> label;
    std::optional<QString> password;
    qint64 id = 0;
    try {
        // The picked quick connect's own record, with its own password.
        const auto picked = picked_quick_connect();
        if (!picked.quick_connect)
            throw QuickConnectProblem(picked.refusal.toStdString());
        label = picked.quick_connect->label;
        id = picked.quick_connect->id;
        log(QStringLiteral("Connecting to FTP server at ") + label->host +
            QStringLiteral(" with username ") + label->username);
        password = picked.quick_connect->password;
    } catch (const std::exception& e) {
        log(QStringLiteral("Quick Connect error: ") + error_text(e), kConnectionError);
        quick_connect_now_button->setText(kQuickConnect);
        end_connecting();
        return;
    }

    // One attempt, and a connection whose login failed stays the tab's until the next connect
    // or disconnect replaces it.
    ConnectSettings settings;
    settings.attempts = 1;
    settings.timeout = connect_timeout;
    settings.keep_failed_login = true;
    ConnectAttempt::Reports reports;
    reports.log = [this](const QString& line) { log(line); };
    const storage::QuickConnectLabel target = *label;
    const QString pass = *password;
    reports.logged_in = [this, target, pass, id](const SessionConnection& client) {
        finish_quick_login(client, target, pass, id);
    };
    reports.failed = [this, host_name = target.host](ConnectAttempt::Failure kind,
                                                     const QString& text,
                                                     const SessionConnection& opened) {
        if (opened) {
            ftp = opened;
            refused_ = opened;  // open, but not logged in: no connection of the tab's
        }
        log(failure_line(kind, text, host_name, true), kConnectionError);
        quick_connect_now_button->setText(kQuickConnect);
        end_connecting();
    };
    attempt_ = std::make_unique<ConnectAttempt>(ConnectLogin{target.host, target.username, pass},
                                                settings, this, std::move(reports));
}

void LarkspanFTPTab::finish_quick_login(const SessionConnection& client,
                                        const storage::QuickConnectLabel& label,
                                        const QString& password, qint64 id) {
    end_connecting();
    ftp = client;
    quick_connect_id = id;
    try {
        monitor_login_ = MonitorLogin{label.host, label.username, password};
        log(QStringLiteral("Connected and logged in to FTP server: ") + label.host);
        username = label.username;
        host = label.host;
        local_folder = label.local_folder;
        remote_folder = label.remote_folder;
        register_session(storage::connection_label(username, host));
        connect_button->setText(kDisconnect);
        quick_connect_now_button->setText(kDisconnectNow);
        start_folder_loading_thread();
        start_monitor_with_folder(local_folder, remote_folder, username, password);
    } catch (const std::exception& e) {
        log(QStringLiteral("Quick Connect error: could not start the session: ") + error_text(e),
            kConnectionError);
        quick_connect_now_button->setText(kQuickConnect);
    }
}

void LarkspanFTPTab::new_tab_from_quick_connect() {
    // The label without the quick connect's name: the main window reads it back.
    const QString label = larkspan::session::picked_plain_text(quick_connect_dropdown).trimmed();
    if (label.isEmpty()) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Quick Connect Error"),
                                         QStringLiteral("No quick connect info selected."));
        return;
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&LarkspanFTPTab::quick_connect_tab_requested))) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Error"),
            QStringLiteral("Cannot open a new tab: this tab is not in a main window."));
        return;
    }
    Q_EMIT quick_connect_tab_requested(label);
}

// ---- Folder monitoring ----

void LarkspanFTPTab::toggle_monitor_folder() {
    const QString folder = folder_manager_dropdown->currentText();
    // A checkable button flips before it emits clicked, so this reads the new state: checked means
    // that monitoring was just asked for.
    if (monitor_button->isChecked())
        monitor_folder(folder);
    else
        stop_monitoring();
}

void LarkspanFTPTab::monitor_folder(const QString& folder) {
    QString remote;
    QString start_folder;
    if (folder != storage::kFolderNone && folder != storage::kFolderAdd) {
        if (const auto paths = get_folder_paths(folder)) {
            start_folder = paths->first;
            remote = paths->second;
        }
    }
    if (remote.isEmpty()) {
        QTreeWidgetItem* item = folder_tree->currentItem();
        if (item && item->isSelected())
            remote = get_item_path(item);
    }
    if (remote.isEmpty()) {
        log(QStringLiteral(
            "Error starting observer: choose a folder pair or a remote folder first"));
        return;
    }
    const QString local = larkspan::ui::dialogs().existing_directory(
        this, QStringLiteral("Select Local Folder to Monitor"), start_folder);
    if (local.isEmpty())
        return;
    start_monitor(local, remote, monitor_login_, quickconnect_in_use);
}

void LarkspanFTPTab::start_monitor_with_folder(const QString& local, const QString& remote,
                                               const QString& user, const QString& password) {
    if (local.isEmpty() || remote.isEmpty() || local == QLatin1String("None") ||
        remote == QLatin1String("None"))
        return;
    try {
        const QString login_host = monitor_login_ ? monitor_login_->host : host;
        start_monitor(local, remote, MonitorLogin{login_host, user, password}, quickconnect_in_use);
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + error_text(e));
    }
}

LarkspanObserverThread* LarkspanFTPTab::start_monitor(const QString& local, const QString& remote,
                                                      const std::optional<MonitorLogin>& login,
                                                      bool quick) {
    // One monitor per remote folder: the older one is stopped, never left running unseen.
    if (LarkspanObserverThread* older = observers.take(remote)) {
        older->stop();
        Q_EMIT monitor_stopped(older->local_path, older->remote_path, older->host());
        if (older->isFinished())
            older->deleteLater();
    }
    std::optional<QString> user;
    std::optional<QString> password;
    if (login) {
        user = login->username;
        password = login->password;
    }
    auto* monitor = new LarkspanObserverThread(
        local, remote, ftp, login ? login->host : host,
        [this](const QString& message) { Q_EMIT log_signal(message); }, quick, user, password,
        sync_timings);
    monitor->set_question_parent(this);
    monitor_status->track(monitor);
    connect(monitor, &LarkspanObserverThread::connection_replaced, this,
            &LarkspanFTPTab::replace_connection, Qt::QueuedConnection);
    QPointer<LarkspanObserverThread> guard(monitor);
    connect(monitor, &QThread::finished, this, [this, guard] {
        // Released once it has ended and left the map (a monitor whose start failed stays
        // there until the next stop).
        if (guard && !observers.values().contains(guard.data()))
            guard->deleteLater();
    });
    monitor_threads_.removeAll(QPointer<LarkspanObserverThread>());
    monitor_threads_.append(guard);
    observers.insert(remote, monitor);
    monitor->start();
    Q_EMIT monitor_started(local, remote, monitor->host(), user.value_or(QString()),
                           password.value_or(QString()));
    return monitor;
}

bool LarkspanFTPTab::start_monitor_with_tab_login(const QString& local, const QString& remote,
                                                  const QString& login_host, const QString& user,
                                                  bool quick) {
    if (!monitor_login_ || monitor_login_->host != login_host || monitor_login_->username != user)
        return false;
    start_monitor(local, remote, monitor_login_, quick);
    return true;
}

void LarkspanFTPTab::synchronize_now() {
    for (LarkspanObserverThread* monitor : observers)
        monitor->synchronize_now();
}

// A null connection leaves the present one in place. The old client is released by this pointer,
// but it lives on while a load or a monitor still holds it.
void LarkspanFTPTab::replace_connection(SessionConnection connection) {
    // The registry, the tree loads and the upload window read the tab's connection.
    if (connection)
        ftp = std::move(connection);
}

void LarkspanFTPTab::stop_monitoring() {
    const auto monitors = observers;
    observers.clear();
    for (LarkspanObserverThread* monitor : monitors) {
        monitor->stop();
        Q_EMIT monitor_stopped(monitor->local_path, monitor->remote_path, monitor->host());
        if (monitor->isFinished())
            monitor->deleteLater();
    }
}

void LarkspanFTPTab::shutdown_monitors() {
    observers.clear();
    // Goes through monitor_threads_ and not observers, to reach also the monitors that were
    // stopped or replaced earlier and may still be running. They are deleted directly because the
    // event loop may not get round to a deleteLater() any more.
    for (const QPointer<LarkspanObserverThread>& monitor : monitor_threads_) {
        if (monitor) {
            monitor->shutdown();
            delete monitor.data();
        }
    }
    monitor_threads_.clear();
}

// ---- Remote folder tree ----

void LarkspanFTPTab::stop_folder_loading() {
    // This only asks: each walk sees its token before its next command, and its thread then winds
    // down by itself. Waiting is left to the destructor, so that a reload does not hold the
    // window.
    if (folder_loading_stop_)
        folder_loading_stop_->store(true);
    for (const auto& stop : walk_stops_)
        stop->store(true);
    walk_stops_.clear();
    // Every connection from the running load to this tab goes through its builder: deleting
    // the builder cuts them, so its late entries never land in a tree a newer load fills.
    delete folder_tree_builder_.data();
}

// Takes a worker without a parent, since an object with one cannot be moved to another thread.
// From thread->start() on, the worker and the thread delete themselves, so callers must not use
// the worker afterwards and keep only its stop token.
void LarkspanFTPTab::run_walk(FolderLoadingWorker* worker, FolderTreeBuilder* builder) {
    auto* thread = new QThread();  // deletes itself once finished
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &FolderLoadingWorker::run);
    // The QThread object belongs to the UI thread, so a queued quit() would wait for the UI
    // thread's event loop. Called directly on the worker's thread it takes effect at once, and
    // quit() may be called from another thread.
    connect(worker, &FolderLoadingWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    // Deletes the worker on its own thread; Qt carries out such pending deletions when the thread
    // ends.
    connect(worker, &FolderLoadingWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The builder lives on the UI thread, so these signals are queued and arrive in the order they
    // were emitted. That order matters: an entry is dropped when its parent has not been added
    // before it.
    connect(worker, &FolderLoadingWorker::clear_tree, builder, &FolderTreeBuilder::clear_tree);
    connect(worker, &FolderLoadingWorker::add_entry, builder, &FolderTreeBuilder::add_entry);
    connect(worker, &FolderLoadingWorker::replace_children, builder,
            &FolderTreeBuilder::replace_children);
    connect(worker, &FolderLoadingWorker::linked_folder, builder, &FolderTreeBuilder::mark_link);
    // The builder is the context object here too, so log lines of an outdated load stop along with
    // its entries when the builder is deleted.
    connect(worker, &FolderLoadingWorker::log_signal, builder,
            [this](const QString& message) { Q_EMIT log_signal(message); });
    loading_threads_.removeAll(QPointer<QThread>());
    loading_threads_.append(thread);
    thread->start();
}

void LarkspanFTPTab::start_folder_loading_thread() {
    // Has to come before the new builder is stored: it deletes the old one through the same
    // member.
    stop_folder_loading();
    auto* worker = new FolderLoadingWorker(ftp);
    auto* builder = new FolderTreeBuilder(folder_tree, this);
    folder_loading_thread = nullptr;
    folder_loading_worker = worker;
    folder_loading_stop_ = worker->stop_token();
    folder_tree_builder_ = builder;
    run_walk(worker, builder);
    // The last entry is the thread that run_walk() has just appended.
    folder_loading_thread = loading_threads_.last();
}

// Climbs from the item to the top and puts each name in front: "c" below "b" below "a" gives
// "a/b/c", the form of path a load uses. It takes the server's own names, because the shown text
// may contain codes or a link's target.
QString LarkspanFTPTab::get_item_path(QTreeWidgetItem* item) const {
    QStringList parts;
    for (QTreeWidgetItem* i = item; i; i = i->parent())
        parts.prepend(FolderTreeBuilder::entry_name(i));
    return parts.join(QLatin1Char('/'));
}

bool LarkspanFTPTab::is_directory(const QString& path) {
    try {
        if (!ftp)
            return false;
        // Held over all three commands: the working directory belongs to the connection, and
        // another user of it must not send a command while it is changed.
        std::lock_guard<std::mutex> lock(ftp->mutex());
        const QString start = ftp->pwd();
        // A path that is no folder makes this throw, which leads to the answer false with the
        // working directory unchanged.
        ftp->cwd(path);
        ftp->cwd(start);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The walk below a double-clicked entry runs like a load, on a thread of its own, so that a
// large or looping subtree never holds the window; the entry is refilled as the walk goes.
void LarkspanFTPTab::populate_folder(QTreeWidgetItem* item, int) {
    if (!item || !is_connected())
        return;
    const QString path = get_item_path(item);
    // There is no builder before the first load. One made here knows no items yet, and the next
    // line gives it the one that the walk starts from.
    if (!folder_tree_builder_)
        folder_tree_builder_ = new FolderTreeBuilder(folder_tree, this);
    folder_tree_builder_->record(path, item);
    auto* worker = new FolderLoadingWorker(ftp);
    worker->set_subtree(path);
    // A token with one owner is held by this list alone: its worker is gone and there is nothing
    // left to stop. The others are kept for stop_folder_loading().
    walk_stops_.erase(std::remove_if(walk_stops_.begin(), walk_stops_.end(),
                                     [](const auto& stop) { return stop.use_count() == 1; }),
                      walk_stops_.end());
    walk_stops_.append(worker->stop_token());
    // Shares the builder with a load that may still be running, which is left to go on. When the
    // walk clears the entry, the paths below it are forgotten, so the load cannot add to removed
    // items.
    run_walk(worker, folder_tree_builder_);
}

// ---- Session log ----

void LarkspanFTPTab::append_to_log_pane(const QString& text) {
    // Plain text: a name with markup is shown as written. Each message had its control and
    // reordering characters made visible before it was routed (see log), so the line breaks
    // left here are those of a merged block, one message a line; the rest are shown as codes.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = larkspan::visible_text(line);
    log_area->append_paragraph(lines.join(QLatin1Char('\n')));
}

LarkspanNotificationFilter* LarkspanFTPTab::make_notification_filter() {
    // Merged blocks belong to this session: they go to its own pane, whichever tab is current,
    // and on to the tab's log function (the application log).
    auto* filter = new LarkspanNotificationFilter(this, [this](const QString& block) {
        append_to_log_pane(block);
        if (log_func)
            log_func(block);
    });
    filter->hide();
    return filter;
}

void LarkspanFTPTab::log(const QString& message, const QString& title) {
    // Lines that other threads logged before this one go first.
    log_inbox_->flush();
    log_line(message, title);
}

void LarkspanFTPTab::log_line(const QString& message, const QString& title) {
    try {
        // A server's text cannot forge a line of its own, nor disguise a name: its control and
        // reordering characters are shown as codes, before the echo, routing and merging.
        const QString shown = larkspan::visible_text(message);
        larkspan::print_shown_line(shown);
        const QString line = log_stamp_.now() + QStringLiteral(" - ") + shown;
        // A rule database that could not be used when the tab was built costs only the
        // messages routed while it stays unusable: each message tries again.
        if (!notification_filter)
            notification_filter = make_notification_filter();
        const auto [destination, delay] = notification_filter->apply_filters(line);
        Q_UNUSED(delay);
        // `line` is one line already shown as it may be: it goes to the pane as it is.
        if (destination == QLatin1String("log")) {
            log_area->append_paragraph(line);
        } else if (destination == QLatin1String("notification")) {
            Q_EMIT tray_notification_signal(title, line);
        } else if (destination == QLatin1String("both")) {
            log_area->append_paragraph(line);
            Q_EMIT tray_notification_signal(title, line);
        }
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error in log method: ") + error_text(e));
    }
}

void LarkspanFTPTab::save_log() {
    const QString folder = storage::program_save_folder() + QStringLiteral("logs");
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Save Log"),
                                         QStringLiteral("The log folder %1 cannot be created.")
                                             .arg(QDir::toNativeSeparators(folder)));
        return;
    }
    const QString file_name = larkspan::ui::dialogs().save_file_name(
        this, QStringLiteral("Save Log"), folder + QStringLiteral("/larkspan.log"),
        QStringLiteral("Log Files (*.log)"));
    if (file_name.isEmpty())
        return;

    // The whole log, also the lines that no longer fit in the pane.
    QSaveFile file(file_name);
    // QSaveFile writes to a temporary file, and commit() puts it in place of the chosen one. The
    // chain stops at the first step that fails, so an earlier log of that name is kept whole when
    // the new one cannot be written completely.
    if (!file.open(QIODevice::WriteOnly) || !log_area->write_whole_log(file) || !file.commit()) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Save Log"),
            QStringLiteral("The log could not be saved to %1: %2")
                .arg(QDir::toNativeSeparators(file_name), file.errorString()));
    }
}
