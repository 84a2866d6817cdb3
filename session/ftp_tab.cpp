#include "session/ftp_tab.h"

#include "filters/notification_filter.h"
#include "managers/credentials_manager.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/keyboard.h"
#include "session/certificate_trust.h"
#include "session/connection_work.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "session/server_connection.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/paths.h"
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

namespace {}  // namespace

namespace {

const QString kConnectText = QStringLiteral("&Connect");
const QString kQuickConnectText = QStringLiteral("&Quick Connect Now");

// A picker sized from a fixed number of characters, never from its entries, which are stored
// texts of any length: long entries are elided in its list.
void bound_picker(QComboBox* picker) {
    picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker->setMinimumContentsLength(24);
    picker->view()->setTextElideMode(Qt::ElideMiddle);
    picker->view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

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
}

LarkspanFTPTab::~LarkspanFTPTab() {
    // A connect under way ends at its next step; what it opened is closed in the background.
    if (connect_cancel_)
        connect_cancel_->cancel();
    ++connect_generation_;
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

void LarkspanFTPTab::init_ui() {
    // Everything scrolls when the window is smaller than the tab needs (a small screen, a large
    // scale): no control is ever out of reach.
    auto* page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QScrollArea(this);
    page->setObjectName(QStringLiteral("tab_scroll_area"));
    page->setWidgetResizable(true);
    page->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(page);
    page->setWidget(content);
    page_layout->addWidget(page);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(3, 3, 3, 3);

    // Connections and credentials.
    toggle_connection_credentials_checkbox =
        new QCheckBox(QStringLiteral("Co&nnections and Credentials"), this);
    toggle_connection_credentials_checkbox->setChecked(true);
    connect(toggle_connection_credentials_checkbox, &QCheckBox::toggled, this,
            [this](bool checked) { toggle_connection_credentials_section(checked); });
    layout->addWidget(toggle_connection_credentials_checkbox);

    connection_credentials_section = new QWidget(this);
    auto* section_row = new QHBoxLayout(connection_credentials_section);
    section_row->setContentsMargins(0, 0, 0, 0);

    auto* credentials_group =
        new QGroupBox(QStringLiteral("Credentials"), connection_credentials_section);
    auto* credentials_layout = new QVBoxLayout(credentials_group);
    host_label = new QLabel(QStringLiteral("H&ost:"), credentials_group);
    host_input = new QLineEdit(credentials_group);
    username_label = new QLabel(QStringLiteral("&Username:"), credentials_group);
    username_input = new QLineEdit(credentials_group);
    password_label = new QLabel(QStringLiteral("&Password:"), credentials_group);
    password_input = new QLineEdit(credentials_group);
    password_input->setEchoMode(QLineEdit::Password);
    for (QLineEdit* field : {host_input, username_input, password_input}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { connect_with_typed_login(); });
    }
    host_input->setToolTip(
        QStringLiteral("Server, for example ftp.example.com, "
                       "ftps://ftp.example.com or ftp.example.com:2121; "
                       "Enter saves the login and connects"));
    save_button = new QPushButton(QStringLiteral("Save Cr&edentials"), credentials_group);
    connect(save_button, &QPushButton::clicked, this, [this] { save_credentials(); });
    // Each label beside its field: the window keeps its height for the tree and the log.
    auto* fields = new QFormLayout();
    fields->addRow(host_label, host_input);
    fields->addRow(username_label, username_input);
    fields->addRow(password_label, password_input);
    host_label->setBuddy(host_input);
    username_label->setBuddy(username_input);
    password_label->setBuddy(password_input);
    credentials_layout->addLayout(fields);
    credentials_layout->addWidget(save_button);
    credentials_layout->addStretch(1);

    auto* connection_group =
        new QGroupBox(QStringLiteral("Connection"), connection_credentials_section);
    auto* connection_layout = new QVBoxLayout(connection_group);
    auto* quick_row = new QHBoxLayout();
    quick_connect_dropdown = new QComboBox(connection_group);
    quick_connect_dropdown->setMinimumWidth(20);
    quick_connect_dropdown->setMaximumWidth(1920);
    new_tab_button_top = new QPushButton(QStringLiteral("+"), connection_group);
    new_tab_button_top->setFixedSize(30, 25);
    connect(new_tab_button_top, &QPushButton::clicked, this,
            [this] { new_tab_from_quick_connect(); });
    quick_connect_dropdown->setToolTip(
        QStringLiteral("Saved quick connects (login and folder pair): \"Quick Connect Now\" "
                       "connects and starts mirroring the picked one"));
    new_tab_button_top->setToolTip(
        QStringLiteral("Open the picked quick connect in a new tab and connect there"));
    new_tab_button_top->setAccessibleName(QStringLiteral("Quick connect in a new tab"));
    quick_row->addWidget(quick_connect_dropdown);
    quick_row->addWidget(new_tab_button_top);
    connection_layout->addLayout(quick_row);
    // Two buttons a row, beside what they act on: the window keeps its height for the tree
    // and the log.
    auto* quick_buttons_row = new QHBoxLayout();
    connection_layout->addLayout(quick_buttons_row);
    auto* login_row = new QHBoxLayout();
    connection_layout->addLayout(login_row);

    connect_button = new QPushButton(kConnectText, connection_group);
    connect(connect_button, &QPushButton::clicked, this, [this] { connect_ftp(); });
    login_row->addWidget(connect_button);

    saved_credentials_dropdown = new QComboBox(connection_group);
    saved_credentials_dropdown->setToolTip(
        QStringLiteral("Saved login (user@@host) that \"Connect\" uses"));
    bound_picker(quick_connect_dropdown);
    bound_picker(saved_credentials_dropdown);
    login_row->insertWidget(0, saved_credentials_dropdown, 1);
    load_credentials();

    folder_manager_dropdown = new QComboBox(connection_group);
    folder_manager_dropdown->setToolTip(
        QStringLiteral("Folder pair to monitor or to save with the login as a quick connect"));
    bound_picker(folder_manager_dropdown);
    connect(folder_manager_dropdown, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { handle_folder_selection(text); });
    connection_layout->addWidget(folder_manager_dropdown);
    load_folders();

    save_quick_connect_button =
        new QPushButton(QStringLiteral("Save Quic&k Connect"), connection_group);
    connect(save_quick_connect_button, &QPushButton::clicked, this,
            [this] { save_quick_connect(); });
    quick_buttons_row->addWidget(save_quick_connect_button);
    quick_connect_now_button = new QPushButton(kQuickConnectText, connection_group);
    connect(quick_connect_now_button, &QPushButton::clicked, this, [this] { quick_connect(); });
    quick_buttons_row->insertWidget(0, quick_connect_now_button);
    connection_layout->addStretch(1);

    section_row->addWidget(credentials_group, 1);
    section_row->addWidget(connection_group, 1);
    layout->addWidget(connection_credentials_section);

    // The remote tree and the log share the height the window has beyond the connection box,
    // with a splitter between them.
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    auto* folder_page = new QWidget(splitter);
    auto* folder_page_layout = new QVBoxLayout(folder_page);
    folder_page_layout->setContentsMargins(0, 0, 0, 0);
    auto* log_page = new QWidget(splitter);
    auto* log_page_layout = new QVBoxLayout(log_page);
    log_page_layout->setContentsMargins(0, 0, 0, 0);
    splitter->addWidget(folder_page);
    splitter->addWidget(log_page);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);

    // Folders.
    toggle_folder_checkbox = new QCheckBox(QStringLiteral("Folde&rs"), this);
    toggle_folder_checkbox->setChecked(true);
    connect(toggle_folder_checkbox, &QCheckBox::toggled, this,
            [this](bool checked) { toggle_folder_section(checked); });
    folder_page_layout->addWidget(toggle_folder_checkbox);

    folder_section = new QGroupBox(QString(), this);
    auto* folder_layout = new QVBoxLayout(folder_section);
    auto* trees_row = new QHBoxLayout();
    folder_tree = new QTreeWidget(folder_section);
    folder_tree->setHeaderLabel(QStringLiteral("Remote Folders"));
    connect(folder_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int column) { populate_folder(item, column); });
    local_folder_view = new QTreeWidget(folder_section);
    local_folder_view->setHeaderLabel(QStringLiteral("Local Folders"));
    trees_row->addWidget(folder_tree);
    trees_row->addWidget(local_folder_view);
    folder_layout->addLayout(trees_row);
    auto* monitor_row = new QHBoxLayout();
    monitor_button = new QPushButton(QStringLiteral("&Monitor Selected Folder"), folder_section);
    monitor_button->setCheckable(true);
    connect(monitor_button, &QPushButton::clicked, this, [this] { toggle_monitor_folder(); });
    monitor_row->addWidget(monitor_button);
    synchronize_button = new QPushButton(QStringLiteral("S&ynchronize Now"), folder_section);
    connect(synchronize_button, &QPushButton::clicked, this, [this] { synchronize_now(); });
    monitor_row->addWidget(synchronize_button);
    monitor_status = new larkspan::sync::MonitorStatusLabel(folder_section);
    monitor_row->addWidget(monitor_status, 1);
    try_now_button = new QPushButton(QStringLiteral("&Try Now"), folder_section);
    try_now_button->setObjectName(QStringLiteral("try_now"));
    try_now_button->setToolTip(QStringLiteral("Try to reach the server again now"));
    try_now_button->setVisible(false);
    connect(try_now_button, &QPushButton::clicked, monitor_status,
            &larkspan::sync::MonitorStatusLabel::try_now);
    connect(monitor_status, &larkspan::sync::MonitorStatusLabel::status_changed, try_now_button,
            [this] { try_now_button->setVisible(monitor_status->waiting()); });
    monitor_row->addWidget(try_now_button);
    folder_layout->addLayout(monitor_row);
    folder_page_layout->addWidget(folder_section, 1);
    folder_page_layout->addStretch(0);
    folder_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(folder_tree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { show_tree_context_menu(position); });

    // Log.
    toggle_log_checkbox = new QCheckBox(QStringLiteral("&Log"), this);
    toggle_log_checkbox->setChecked(true);
    connect(toggle_log_checkbox, &QCheckBox::toggled, this,
            [this](bool checked) { toggle_log_section(checked); });
    log_page_layout->addWidget(toggle_log_checkbox);

    log_section = new QGroupBox(QString(), this);
    auto* log_layout = new QVBoxLayout(log_section);
    log_area = new LarkspanSessionLogPane(log_section);
    log_layout->addWidget(log_area);
    auto* log_buttons = new QHBoxLayout();
    save_log_button = new QPushButton(QStringLiteral("&Save Log"), log_section);
    connect(save_log_button, &QPushButton::clicked, this, [this] { save_log(); });
    credential_manager_button = new QPushButton(QStringLiteral("Credential Mana&ger"), log_section);
    connect(credential_manager_button, &QPushButton::clicked, this,
            [this] { show_credentials_manager(); });
    quick_connect_manager_button =
        new QPushButton(QStringLiteral("Qu&ick Connect Manager"), log_section);
    connect(quick_connect_manager_button, &QPushButton::clicked, this,
            [this] { show_quick_connect_manager(); });
    folder_manager_button = new QPushButton(QStringLiteral("Folder M&anager"), log_section);
    connect(folder_manager_button, &QPushButton::clicked, this, [this] { show_folder_manager(); });
    log_buttons->addWidget(save_log_button);
    log_buttons->addWidget(credential_manager_button);
    log_buttons->addWidget(quick_connect_manager_button);
    log_buttons->addWidget(folder_manager_button);
    log_layout->addLayout(log_buttons);
    log_page_layout->addWidget(log_section, 1);
    log_page_layout->addStretch(0);
    layout->addWidget(splitter, 1);
    // Small enough that the window fits a 1280x800 screen under a panel; the splitter gives
    // them every pixel beyond that.
    for (QWidget* view :
         {static_cast<QWidget*>(folder_tree), static_cast<QWidget*>(local_folder_view),
          static_cast<QWidget*>(log_area)})
        view->setMinimumHeight(48);

    load_quick_connects();
    set_keyboard_order();
    add_shortcuts();
}

void LarkspanFTPTab::set_keyboard_order() {
    // Tab goes as the eye reads: the logins' fields, then the connection box row by row, then
    // the trees, the monitor's buttons, the log and its buttons.
    const QList<QWidget*> order{toggle_connection_credentials_checkbox,
                                host_input,
                                username_input,
                                password_input,
                                save_button,
                                quick_connect_dropdown,
                                new_tab_button_top,
                                quick_connect_now_button,
                                save_quick_connect_button,
                                saved_credentials_dropdown,
                                connect_button,
                                folder_manager_dropdown,
                                toggle_folder_checkbox,
                                folder_tree,
                                local_folder_view,
                                monitor_button,
                                synchronize_button,
                                try_now_button,
                                toggle_log_checkbox,
                                log_area,
                                save_log_button,
                                credential_manager_button,
                                quick_connect_manager_button,
                                folder_manager_button};
    for (int i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

void LarkspanFTPTab::add_shortcuts() {
    namespace keys = larkspan::ui::keys;
    // Only the tab on show answers them: the others are hidden.
    const auto add = [this](const QKeySequence& sequence, const std::function<void()>& run) {
        auto* shortcut = new QShortcut(sequence, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, run);
    };
    add(keys::connect(), [this] {
        if (!is_connecting() &&
            larkspan::ui::plain_text(connect_button) == QLatin1String("Connect"))
            connect_button->click();
    });
    // Disconnects, or cancels a connect under way.
    add(keys::disconnect(), [this] {
        if (is_connecting() || larkspan::ui::plain_text(connect_button) != QLatin1String("Connect"))
            connect_button->click();
    });
    add(keys::reload_remote_folders(), [this] {
        if (is_connected())
            start_folder_loading_thread();
    });
    add(keys::upload_files(), [this] { Q_EMIT upload_files_requested(); });
    connect_button->setToolTip(QStringLiteral("Connect with the picked login (%1); Disconnect (%2)")
                                   .arg(keys::connect().toString(QKeySequence::NativeText),
                                        keys::disconnect().toString(QKeySequence::NativeText)));
}

void LarkspanFTPTab::connect_with_typed_login() {
    const QString typed_host = host_input->text().trimmed();
    const QString typed_user = username_input->text().trimmed();
    if (typed_host.isEmpty()) {
        log(QStringLiteral("Error: enter the server in Host: before connecting."),
            QStringLiteral("Connection Error"));
        return;
    }
    if (is_connecting() || larkspan::ui::plain_text(connect_button) != QLatin1String("Connect")) {
        log(QStringLiteral("Error: disconnect first to connect with another login."),
            QStringLiteral("Connection Error"));
        return;
    }
    save_credentials();
    const QString key = storage::login_key(typed_user, typed_host);
    const int index = saved_credentials_dropdown->findText(key);
    if (index < 0)
        return;  // the save failed and said why
    saved_credentials_dropdown->setCurrentIndex(index);
    connect_ftp();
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
        const auto rows = storage::all_credentials();
        saved_credentials_dropdown->clear();
        for (const auto& row : rows) {
            saved_credentials_dropdown->addItem(storage::login_key(row.username, row.host));
        }
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error loading credentials: ") + error_text(e));
    }
}

void LarkspanFTPTab::save_credentials() {
    const QString new_host = host_input->text().trimmed();
    const QString new_username = username_input->text().trimmed();
    const QString new_password = password_input->text().trimmed();
    try {
        storage::add_credential(new_host, new_username, new_password);
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Database Error"),
            QStringLiteral("Failed to save credentials: ") + error_text(e));
        return;
    }
    load_credentials();
    host_input->clear();
    username_input->clear();
    password_input->clear();
    log(QStringLiteral("Saved login: ") + storage::login_key(new_username, new_host));
}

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
        // Read first: a database error leaves the picker as it was.
        const auto folders = storage::all_folders();
        folder_manager_dropdown->clear();
        folder_manager_dropdown->addItem(storage::kFolderNone);
        folder_manager_dropdown->addItem(storage::kFolderAdd);
        for (const auto& pair : folders)
            folder_manager_dropdown->addItem(pair.name);
        folder_manager_dropdown->setCurrentIndex(0);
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
        const auto pair = storage::folder_by_name(folder_name);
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
        const auto rows = storage::all_quick_connects();
        quick_connect_dropdown->clear();
        for (const auto& row : rows) {
            quick_connect_dropdown->addItem(storage::quick_connect_label(
                row.username, row.host, row.local_folder, row.remote_folder));
        }
    } catch (const std::exception& e) {
        print_line(QStringLiteral("Error loading quick connects: ") + error_text(e));
    }
}

void LarkspanFTPTab::save_quick_connect() {
    const QString login_text = saved_credentials_dropdown->currentText().trimmed();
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
    const std::optional<QString> password = get_password(key->host, key->username);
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
    print_line(QStringLiteral("Host: ") + key->host);
    print_line(QStringLiteral("Username: ") + key->username);
    print_line(QStringLiteral("Password: ") + storage::password_mask(*password));
    print_line(QStringLiteral("Local Folder: ") + local);
    print_line(QStringLiteral("Remote Folder: ") + remote);
    try {
        storage::add_quick_connect(key->host, key->username, *password, local, remote);
    } catch (const storage::DbError& e) {
        log(QStringLiteral("SQLite error: ") + error_text(e), title);
        return;
    } catch (const std::exception& e) {
        log(QStringLiteral("Unexpected error: ") + error_text(e), title);
        return;
    }
    load_quick_connects();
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

// ---- Sections ----

void LarkspanFTPTab::toggle_connection_credentials_section(bool checked) {
    connection_credentials_section->setVisible(checked);
}

void LarkspanFTPTab::toggle_folder_section(bool checked) {
    toggle_section(folder_section, checked);
}

void LarkspanFTPTab::toggle_log_section(bool checked) {
    toggle_section(log_section, checked);
}

void LarkspanFTPTab::toggle_section(QWidget* section, bool checked) {
    section->setVisible(checked);
    if (QWidget* parent = parentWidget())
        parent->adjustSize();
    adjustSize();
}

void LarkspanFTPTab::adjustSize() {
    QWidget::adjustSize();
    if (QWidget* parent = parentWidget())
        parent->adjustSize();
}

// ---- Connection ----

bool LarkspanFTPTab::is_connected() const {
    // A connection being closed in the background no longer counts for the tab.
    return ftp && ftp != closing_ && ftp->is_open();
}

// ---- Connecting ----
//
// The tab checks the picked login or quick connect on the UI thread; the attempts, their
// waits, the login, QUIT and the close run as connection work on threads of their own, which
// report back to the tab in order. A second click while connecting cancels the attempt.

namespace {
// With their mnemonics (Alt+C, Alt+D, Alt+Q, Alt+W); larkspan::ui::plain_text reads them.
const QString kConnect = kConnectText;
const QString kConnecting = QStringLiteral("Connecting...");
const QString kDisconnect = QStringLiteral("&Disconnect");
const QString kQuickConnect = kQuickConnectText;
const QString kDisconnectNow = QStringLiteral("Disconnect No&w");
const QString kConnectionError = QStringLiteral("Connection Error");
constexpr int kConnectAttempts = 3;

bool is_ftp_or_network_error(const std::exception& e) {
    return dynamic_cast<const ftp::ReplyError*>(&e) || dynamic_cast<const ftp::NetworkError*>(&e) ||
           dynamic_cast<const ftp::SecurityError*>(&e);
}

// The attempt was cancelled: it ends without a word.
struct Cancelled {};

// Writes each distinct line once (how the connection is secured, the certificate decision),
// not once per attempt. Any thread.
class OnceLog {
  public:
    explicit OnceLog(std::function<void(const QString&)> log) : log_(std::move(log)) {}
    void operator()(const QString& line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (written_.contains(line))
                return;
            written_.append(line);
        }
        log_(line);
    }

  private:
    std::function<void(const QString&)> log_;
    std::mutex mutex_;
    QStringList written_;
};

struct RetryHooks {
    std::function<void(const QString&)> log;  // every line; any thread
    std::function<void(int)> attempt;         // an attempt (1, 2, 3) starts
    std::function<void(double)> wait;         // the wait after a failed attempt
    std::shared_ptr<larkspan::session::CancelToken> cancel;
};

// Opens a control connection and logs in, with `retries` attempts and a doubling wait after
// each failed one. Throws ftp::NetworkError when every attempt failed, Cancelled when asked to.
SessionConnection retry_connect(const QString& host_name, const QString& user,
                                const QString& password, int retries, double backoff,
                                std::chrono::milliseconds timeout,
                                const ftp::CertificateCheck& check,
                                const std::shared_ptr<OnceLog>& once, const RetryHooks& hooks) {
    const int total = retries;
    while (retries > 0) {
        if (hooks.cancel && hooks.cancel->cancelled())
            throw Cancelled{};
        if (hooks.attempt)
            hooks.attempt(total - retries + 1);
        auto client = std::make_shared<ftp::Client>();
        try {
            larkspan::session::open_connection(*client, host_name, user, password, timeout, check,
                                               [once](const QString& line) { (*once)(line); });
            if (hooks.cancel && hooks.cancel->cancelled()) {
                client->close();
                throw Cancelled{};
            }
            return client;
        } catch (const ftp::SecurityError&) {
            client->close();  // retrying cannot make the connection secure
            throw;
        } catch (const std::exception& e) {
            if (!is_ftp_or_network_error(e))
                throw;
            client->close();  // a failed login is dropped without QUIT
            if (hooks.cancel && hooks.cancel->cancelled())
                throw Cancelled{};
            hooks.log(QStringLiteral("Error connecting to FTP: ") + error_text(e) +
                      QStringLiteral(", retries left: ") + QString::number(retries));
            hooks.wait(backoff);
            backoff *= 2;
            --retries;
        }
    }
    throw ftp::NetworkError((QStringLiteral("Failed to connect to FTP server at ") + host_name +
                             QStringLiteral(" after multiple retries"))
                                .toStdString());
}

// QUIT and the close, under the connection's lock (a tree load or an upload may be using
// it), as connection work. `failed` gets the error text on the UI thread.
void quit_in_background(const SessionConnection& client,
                        std::function<void(const QString&)> failed = {}) {
    if (!client)
        return;
    larkspan::session::ConnectionWork::run([client, failed] {
        try {
            std::lock_guard<std::mutex> lock(client->mutex());
            client->quit();
        } catch (const std::exception& e) {
            if (failed) {
                const QString text = error_text(e);
                larkspan::session::ConnectionWork::post([failed, text] { failed(text); });
            }
        }
    });
}

// A failure of the quick connect that the user must fix (nothing picked, a label that does not
// parse, no saved password, a name that cannot be sent).
struct QuickConnectProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace

void LarkspanFTPTab::deliver(const QPointer<LarkspanFTPTab>& self, int attempt,
                             std::function<void(LarkspanFTPTab&)> step) {
    larkspan::session::ConnectionWork::post([self, attempt, step = std::move(step)] {
        if (self && self->connect_generation_ == attempt)
            step(*self);
    });
}

void LarkspanFTPTab::cancel_connecting() {
    ++connect_generation_;
    if (connect_cancel_)
        connect_cancel_->cancel();
    connect_cancel_.reset();
    const bool quick = connecting_ == Connecting::Quick;
    connecting_ = Connecting::None;
    log(QStringLiteral("Connection attempt cancelled for session: ") + session_name);
    if (quick)
        quick_connect_now_button->setText(kQuickConnect);
    else
        connect_button->setText(kConnect);
}

void LarkspanFTPTab::end_connecting() {
    connecting_ = Connecting::None;
    connect_cancel_.reset();
}

void LarkspanFTPTab::connect_ftp() {
    if (connecting_ != Connecting::None) {
        cancel_connecting();
        return;
    }
    if (connect_button->text() == kConnect) {
        connecting_ = Connecting::Login;
        const int attempt = ++connect_generation_;
        connect_button->setText(kConnecting);
        log(QStringLiteral("Initiating connection process for session: ") + session_name);
        QTimer::singleShot(0, this, [this, attempt] {
            if (attempt == connect_generation_)
                _connect_ftp_thread();
        });
        return;
    }
    try {
        log(QStringLiteral("Disconnecting session: ") + session_name);
        stop_monitoring();
        if (!ftp || !ftp->is_open())
            throw ftp::NetworkError("Not connected to a server");
        // Returns at once; QUIT and the close finish in the background.
        closing_ = ftp;
        QPointer<LarkspanFTPTab> self(this);
        quit_in_background(ftp, [self](const QString& text) {
            if (self)
                self->log(QStringLiteral("Error in connect_ftp: ") + text, kConnectionError);
        });
        connect_button->setText(kConnect);
        quick_connect_now_button->setText(kQuickConnect);
    } catch (const std::exception& e) {
        log(QStringLiteral("Error in connect_ftp: ") + error_text(e), kConnectionError);
    }
}

void LarkspanFTPTab::_connect_ftp_thread() {
    connecting_ = Connecting::Login;
    const int attempt = connect_generation_;
    const auto refuse = [this](const QString& message) {
        log(message, kConnectionError);
        connect_button->setText(kConnect);
        end_connecting();
    };
    const QString login_text = saved_credentials_dropdown->currentText().trimmed();
    if (login_text.isEmpty())
        return refuse(QStringLiteral("Error: No credential selected."));
    const auto key = storage::parse_login_key(login_text);
    if (!key)
        return refuse(QStringLiteral("Error: Invalid credential format."));
    const auto password = get_password(key->host, key->username);
    if (!password) {
        return refuse(QStringLiteral("Error: No password found for host ") + key->host +
                      QStringLiteral(" and username ") + key->username + QStringLiteral("."));
    }
    log(QStringLiteral("Connecting to FTP server at ") + key->host +
        QStringLiteral(" with username ") + key->username);

    auto cancel = std::make_shared<larkspan::session::CancelToken>();
    connect_cancel_ = cancel;
    // What the connecting thread reports reaches the tab through a guard made here, on the UI
    // thread: the tab may be gone by then.
    const QPointer<LarkspanFTPTab> guard(this);
    const auto post_log = [guard, attempt](const QString& line) {
        deliver(guard, attempt, [line](LarkspanFTPTab& tab) { tab.log(line); });
    };
    auto once = std::make_shared<OnceLog>(post_log);
    const ftp::CertificateCheck check = larkspan::session::CertificateTrust::program().check(
        larkspan::session::CertificateTrust::Mode::Ask, this,
        [once](const QString& line) { (*once)(line); });
    RetryHooks hooks;
    hooks.log = post_log;
    hooks.attempt = [guard, attempt](int n) {
        deliver(guard, attempt, [n](LarkspanFTPTab& tab) {
            tab.connect_button->setText(
                QStringLiteral("Connecting... (attempt %1 of %2)").arg(n).arg(kConnectAttempts));
        });
    };
    const auto wait = wait_function;
    hooks.wait = [wait, cancel](double seconds) {
        if (wait)
            wait(seconds);
        else
            cancel->wait_for(seconds);
    };
    hooks.cancel = cancel;
    const MonitorLogin login{key->host, key->username, *password};
    const double backoff = connect_backoff_seconds;
    const auto timeout = connect_timeout;
    QPointer<LarkspanFTPTab> self(this);
    larkspan::session::ConnectionWork::run([=] {
        try {
            SessionConnection client =
                retry_connect(login.host, login.username, login.password, kConnectAttempts, backoff,
                              timeout, check, once, hooks);
            larkspan::session::ConnectionWork::post([self, attempt, client, login] {
                if (self && self->connect_generation_ == attempt)
                    self->finish_login(client, login);
                else
                    quit_in_background(client);  // cancelled meanwhile, or the tab is gone
            });
        } catch (const Cancelled&) {
        } catch (const std::exception& e) {
            const QString line =
                is_ftp_or_network_error(e)
                    ? QStringLiteral("FTP connection error: ") + error_text(e)
                    : QStringLiteral("Error in _connect_ftp_thread: ") + error_text(e);
            deliver(self, attempt, [line](LarkspanFTPTab& tab) {
                tab.log(line, kConnectionError);
                tab.connect_button->setText(kConnect);
                tab.end_connecting();
            });
        }
    });
}

void LarkspanFTPTab::finish_login(const SessionConnection& client, const MonitorLogin& login) {
    end_connecting();
    ftp = client;
    monitor_login_ = login;
    log(QStringLiteral("Connected and logged in to FTP server: ") + login.host);
    register_session(session_name);
    connect_button->setText(kDisconnect);
    quick_connect_now_button->setText(kDisconnectNow);
    start_folder_loading_thread();
}

SessionConnection LarkspanFTPTab::connect_with_retry(const QString& host_name, const QString& user,
                                                     const QString& password, int retries,
                                                     double backoff) {
    auto once = std::make_shared<OnceLog>([this](const QString& line) { log(line); });
    const auto check = larkspan::session::CertificateTrust::program().check(
        larkspan::session::CertificateTrust::Mode::Ask, this,
        [once](const QString& line) { (*once)(line); });
    RetryHooks hooks;
    hooks.log = [this](const QString& line) { log(line); };
    hooks.wait = [this](double seconds) {
        if (wait_function)
            wait_function(seconds);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    return retry_connect(host_name, user, password, retries, backoff, connect_timeout, check, once,
                         hooks);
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
        const int attempt = ++connect_generation_;
        quick_connect_now_button->setText(kConnecting);
        QTimer::singleShot(0, this, [this, attempt] {
            if (attempt == connect_generation_)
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
    const int attempt = connect_generation_;
    std::optional<storage::QuickConnectLabel> label;
    std::optional<QString> password;
    try {
        const QString label_text = quick_connect_dropdown->currentText().trimmed();
        if (label_text.isEmpty())
            throw QuickConnectProblem("No Quick Connect option selected");
        label = storage::parse_quick_connect_label(label_text);
        if (!label) {
            throw QuickConnectProblem((QStringLiteral("Invalid quick connect \"") + label_text +
                                       QStringLiteral("\": expected user@host | local folder | "
                                                      "remote folder"))
                                          .toStdString());
        }
        log(QStringLiteral("Connecting to FTP server at ") + label->host +
            QStringLiteral(" with username ") + label->username);
        password = get_password(label->host, label->username);
        if (!password) {
            throw QuickConnectProblem((QStringLiteral("No password found for ") + label->username +
                                       QLatin1Char('@') + label->host)
                                          .toStdString());
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Quick Connect error: ") + error_text(e), kConnectionError);
        quick_connect_now_button->setText(kQuickConnect);
        end_connecting();
        return;
    }

    auto cancel = std::make_shared<larkspan::session::CancelToken>();
    connect_cancel_ = cancel;
    // What the connecting thread reports reaches the tab through a guard made here, on the UI
    // thread: the tab may be gone by then.
    const QPointer<LarkspanFTPTab> guard(this);
    const auto post_log = [guard, attempt](const QString& line) {
        deliver(guard, attempt, [line](LarkspanFTPTab& tab) { tab.log(line); });
    };
    const ftp::CertificateCheck check = larkspan::session::CertificateTrust::program().check(
        larkspan::session::CertificateTrust::Mode::Ask, this, post_log);
    const auto timeout = connect_timeout;
    const storage::QuickConnectLabel target = *label;
    const QString pass = *password;
    QPointer<LarkspanFTPTab> self(this);
    larkspan::session::ConnectionWork::run([=] {
        auto client = std::make_shared<ftp::Client>();
        bool opened = false;
        QString failure;
        try {
            larkspan::session::connect_server(*client, target.host, timeout, check, post_log);
            opened = true;
            try {
                client->login(target.username, pass);
            } catch (const ftp::ArgumentError& e) {
                throw QuickConnectProblem(e.what());
            }
        } catch (const QuickConnectProblem& e) {
            failure = QStringLiteral("Quick Connect error: ") + error_text(e);
        } catch (const std::exception& e) {
            failure = is_ftp_or_network_error(e)
                          ? QStringLiteral("FTP connection error: ") + error_text(e)
                          : QStringLiteral("Error in _quick_connect_thread: ") + error_text(e);
        }
        larkspan::session::ConnectionWork::post([=] {
            if (!self || self->connect_generation_ != attempt) {
                if (opened)
                    quit_in_background(client);  // cancelled meanwhile, or the tab is gone
                return;
            }
            LarkspanFTPTab& tab = *self;
            if (failure.isEmpty()) {
                tab.finish_quick_login(client, target, pass);
                return;
            }
            // A connection whose login failed stays the tab's until the next connect or
            // disconnect replaces it.
            if (opened)
                tab.ftp = client;
            tab.log(failure, kConnectionError);
            tab.quick_connect_now_button->setText(kQuickConnect);
            tab.end_connecting();
        });
    });
}

void LarkspanFTPTab::finish_quick_login(const SessionConnection& client,
                                        const storage::QuickConnectLabel& label,
                                        const QString& password) {
    end_connecting();
    ftp = client;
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
        log(QStringLiteral("Error in _quick_connect_thread: ") + error_text(e), kConnectionError);
        quick_connect_now_button->setText(kQuickConnect);
    }
}

void LarkspanFTPTab::new_tab_from_quick_connect() {
    const QString label = quick_connect_dropdown->currentText().trimmed();
    if (label.isEmpty()) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Quick Connect Error"),
                                         QStringLiteral("No quick connect info selected."));
        return;
    }
    if (!isSignalConnected(QMetaMethod::fromSignal(&LarkspanFTPTab::quick_connect_tab_requested))) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Error"),
            QStringLiteral("Cannot find parent FTPApp with 'tabs' attribute"));
        return;
    }
    Q_EMIT quick_connect_tab_requested(label);
}

// ---- Folder monitoring ----

void LarkspanFTPTab::toggle_monitor_folder() {
    const QString folder = folder_manager_dropdown->currentText();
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
    start_monitor(local, remote, monitor_login_);
}

void LarkspanFTPTab::start_monitor_with_folder(const QString& local, const QString& remote,
                                               const QString& user, const QString& password) {
    if (local.isEmpty() || remote.isEmpty() || local == QLatin1String("None") ||
        remote == QLatin1String("None"))
        return;
    try {
        const QString login_host = monitor_login_ ? monitor_login_->host : host;
        start_monitor(local, remote, MonitorLogin{login_host, user, password});
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + error_text(e));
    }
}

LarkspanObserverThread* LarkspanFTPTab::start_monitor(const QString& local, const QString& remote,
                                                      const std::optional<MonitorLogin>& login) {
    // One monitor per remote folder: the older one is stopped, never left running unseen.
    if (LarkspanObserverThread* older = observers.take(remote)) {
        older->stop();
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
        [this](const QString& message) { Q_EMIT log_signal(message); }, quickconnect_in_use, user,
        password, sync_timings);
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
    return monitor;
}

void LarkspanFTPTab::synchronize_now() {
    for (LarkspanObserverThread* monitor : observers)
        monitor->synchronize_now();
}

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
        if (monitor->isFinished())
            monitor->deleteLater();
    }
}

void LarkspanFTPTab::shutdown_monitors() {
    observers.clear();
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
    if (folder_loading_stop_)
        folder_loading_stop_->store(true);
    for (const auto& stop : walk_stops_)
        stop->store(true);
    walk_stops_.clear();
    // Every connection from the running load to this tab goes through its builder: deleting
    // the builder cuts them, so its late entries never land in a tree a newer load fills.
    delete folder_tree_builder_.data();
}

void LarkspanFTPTab::run_walk(FolderLoadingWorker* worker, FolderTreeBuilder* builder) {
    auto* thread = new QThread();  // deletes itself once finished
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &FolderLoadingWorker::run);
    connect(worker, &FolderLoadingWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &FolderLoadingWorker::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(worker, &FolderLoadingWorker::clear_tree, builder, &FolderTreeBuilder::clear_tree);
    connect(worker, &FolderLoadingWorker::add_entry, builder, &FolderTreeBuilder::add_entry);
    connect(worker, &FolderLoadingWorker::replace_children, builder,
            &FolderTreeBuilder::replace_children);
    connect(worker, &FolderLoadingWorker::linked_folder, builder, &FolderTreeBuilder::mark_link);
    connect(worker, &FolderLoadingWorker::log_signal, builder,
            [this](const QString& message) { Q_EMIT log_signal(message); });
    loading_threads_.removeAll(QPointer<QThread>());
    loading_threads_.append(thread);
    thread->start();
}

void LarkspanFTPTab::start_folder_loading_thread() {
    stop_folder_loading();
    auto* worker = new FolderLoadingWorker(ftp);
    auto* builder = new FolderTreeBuilder(folder_tree, this);
    folder_loading_thread = nullptr;
    folder_loading_worker = worker;
    folder_loading_stop_ = worker->stop_token();
    folder_tree_builder_ = builder;
    run_walk(worker, builder);
    folder_loading_thread = loading_threads_.last();
}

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
        std::lock_guard<std::mutex> lock(ftp->mutex());
        const QString start = ftp->pwd();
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
    if (!folder_tree_builder_)
        folder_tree_builder_ = new FolderTreeBuilder(folder_tree, this);
    folder_tree_builder_->record(path, item);
    auto* worker = new FolderLoadingWorker(ftp);
    worker->set_subtree(path);
    walk_stops_.erase(std::remove_if(walk_stops_.begin(), walk_stops_.end(),
                                     [](const auto& stop) { return stop.use_count() == 1; }),
                      walk_stops_.end());
    walk_stops_.append(worker->stop_token());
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
    if (!file.open(QIODevice::WriteOnly) || !log_area->write_whole_log(file) || !file.commit()) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Save Log"),
            QStringLiteral("The log could not be saved to %1: %2")
                .arg(QDir::toNativeSeparators(file_name), file.errorString()));
    }
}
