// The session tab's widgets, their order for the keyboard and its shortcuts.

#include "session/ftp_tab.h"
#include "session/tab_button_texts.h"

#include "platform/ui/dialogs.h"
#include "platform/ui/keyboard.h"
#include "sync/monitor_status.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// A picker sized from a fixed number of characters, never from its entries, which are stored
// texts of any length: long entries are elided in its list.
void bound_picker(QComboBox* picker) {
    picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker->setMinimumContentsLength(24);
    picker->view()->setTextElideMode(Qt::ElideMiddle);
    picker->view()->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

}  // namespace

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
                       "Enter connects with what is typed here"));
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

    connect_button = new QPushButton(larkspan::session::connect_button_text(), connection_group);
    connect(connect_button, &QPushButton::clicked, this, [this] { connect_ftp(); });
    login_row->addWidget(connect_button);

    saved_credentials_dropdown = new QComboBox(connection_group);
    saved_credentials_dropdown->setToolTip(
        QStringLiteral("Saved login (user@@host) that \"Connect\" uses when no host is typed"));
    bound_picker(quick_connect_dropdown);
    bound_picker(saved_credentials_dropdown);
    login_row->insertWidget(0, saved_credentials_dropdown, 1);
    // A login the user picks decides over fields typed before (only the user's pick: not a
    // refill of the list).
    connect(saved_credentials_dropdown, QOverload<int>::of(&QComboBox::activated), this,
            [this](int) { clear_typed_login(); });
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
    quick_connect_now_button =
        new QPushButton(larkspan::session::quick_connect_button_text(), connection_group);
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
    // A toggle: it stays pressed while the folder is mirrored, and a second click stops it.
    monitor_button->setToolTip(
        QStringLiteral("Choose a local folder and mirror it to the picked folder pair's remote "
                       "folder, or to the remote folder selected above; stays pressed while "
                       "mirroring, click again to stop"));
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
    connect_button->setToolTip(QStringLiteral("Connect with the host typed above, or else with the "
                                              "picked login (%1); Disconnect (%2)")
                                   .arg(keys::connect().toString(QKeySequence::NativeText),
                                        keys::disconnect().toString(QKeySequence::NativeText)));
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
