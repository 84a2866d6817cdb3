/*
 * Runs the main window: it opens the log and the settings database, builds the tabs and menus, and
 * carries signals and lookups between the session tabs and the other windows. Start-up has a fixed
 * order of log, database, then widgets; if the database cannot be opened, started_ stays false, no
 * widgets are built and main ends the program. New tabs pass through adopt_tab before they join
 * the tab set. A closed tab leaves the tab set but lives on, so methods using session_tabs() miss
 * it while those using findChildren still see it. Closing the window and quitting from the tray
 * share the question in ask_before_quitting.
 */
#include "app/main_window.h"

#include "app/app_log.h"
#include "app/mirror_resume.h"
#include "app/stop_mirroring_question.h"
#include "filters/notification_filter.h"
#include "help/help_dialogs.h"
#include "help/tutorial_window.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_fit.h"
#include "session/ftp_tab.h"
#include "session/record_pickers.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/deletion_guard.h"
#include "sync/mirror_settings_dialog.h"
#include "sync/monitor_status.h"
#include "upload/larkspan_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <spdlog/logger.h>

#include <functional>

// The log must exist before create_database, which writes to it. After a failed database start the
// constructor returns early and init_ui has not run, so the caller has to test started() before it
// shows the window.
LarkspanFTPApp::LarkspanFTPApp(QWidget* parent, const larkspan::storage::BootstrapTimings& timings)
    : QMainWindow(parent), database_timings_(timings) {
    setWindowFlags(windowFlags() | Qt::Window);
    setup_logging();
    // What the password store must tell the user reaches the window, from whichever thread
    // read the key.
    larkspan::storage::set_password_notice(
        [window = QPointer<LarkspanFTPApp>(this)](const QString& text) {
            // Queued on the application object, so the inner function runs in the GUI thread,
            // where widgets may be used. The window can be gone by then, which is why the QPointer
            // is tested inside that function and not when the notice is raised.
            QMetaObject::invokeMethod(
                qApp,
                [window, text] {
                    if (!window)
                        return;
                    window->log(text);
                    larkspan::ui::dialogs().warning(window, QStringLiteral("Password Key"), text);
                },
                Qt::QueuedConnection);
        });
    create_database();
    if (!started_)
        return;
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    notifications_enabled = true;
    active_connections.clear();
    ftp_connections.clear();
    // Has to exist before init_ui, which adds the first tab: adopt_tab hands a tab to
    // mirror_resume->watch only when this pointer is set.
    mirror_resume = new larkspan::app::MirrorResume(*this);
    connect(mirror_resume, &larkspan::app::MirrorResume::changed, this,
            [this] { update_tray_tool_tip(); });
    init_ui();
    // Once the window is up: the mirrors that ran when the program ended start again.
    QTimer::singleShot(0, mirror_resume, [this] { mirror_resume->resume_at_start(); });
}

LarkspanFTPApp::~LarkspanFTPApp() {
    // Replaces the notice with an empty function first, so the stored one no longer refers to this
    // window.
    larkspan::storage::set_password_notice({});
    // The tabs and their monitors are destroyed with the window's widgets, after this
    // destructor: what they signal on the way out must not reach a window that is half gone.
    for (LarkspanFTPTab* tab : findChildren<LarkspanFTPTab*>()) {
        // Cuts the connections from the tab to this window and leaves the tab's other connections
        // alone. The status label is a sender of its own and needs its own call. findChildren is
        // used so that closed tabs are reached too.
        QObject::disconnect(tab, nullptr, this, nullptr);
        if (tab->monitor_status)
            QObject::disconnect(tab->monitor_status, nullptr, this, nullptr);
    }
}

// The path is relative, so the log lies below the working folder of the process.
void LarkspanFTPApp::setup_logging() {
    // The logger creates the "logs" folder when it is missing.
    logger = larkspan::make_app_logger(QStringLiteral("logs/larkspan.log"));
}

void LarkspanFTPApp::create_database() {
    const QString file = larkspan::storage::master_db_file();
    // Loops only for "Try Again": success returns with started_ set, and the other outcomes fall
    // through to the failure exit at the bottom of the loop.
    for (;;) {
        try {
            larkspan::storage::bootstrap_settings_database(
                file, [this](const QString& line) { larkspan::log_info(*logger, line); },
                database_timings_);
            started_ = true;
            return;
        } catch (const larkspan::storage::DatabaseInUseError& e) {
            larkspan::log_info(*logger, QString::fromUtf8(e.what()));
            const QString text =
                QStringLiteral(
                    "The settings database is in use by another program: %1\n\n"
                    "Another copy of Korvane:Larkspan, a backup tool or a database "
                    "program is keeping it locked. Your saved logins, quick connects "
                    "and trusted certificates are in it and have not been changed.\n\n"
                    "Close that program or wait until it is done, then choose Try "
                    "Again. Quit leaves the file as it is.")
                    .arg(QDir::toNativeSeparators(file));
            // The answer is the position in the button list: 0 is "Try Again", and whatever else
            // comes back counts as quitting.
            const int choice = larkspan::ui::dialogs().choose(
                this, QStringLiteral("Settings Database in Use"), text,
                {QStringLiteral("Try Again"), QStringLiteral("Quit")}, 0);
            if (choice == 0)
                continue;
            larkspan::log_info(*logger, QStringLiteral("Cannot start: the settings database is in "
                                                       "use by another program."));
        } catch (const std::exception& e) {
            const QString text = QString::fromUtf8(e.what());
            larkspan::log_info(*logger, QStringLiteral("Cannot start: ") + text);
            larkspan::ui::dialogs().critical(
                this, QStringLiteral("Database Error"),
                QStringLiteral("Korvane:Larkspan cannot start because its settings database is "
                               "not usable.\n\n") +
                    text);
        }
        started_ = false;
        return;
    }
}

void LarkspanFTPApp::init_ui() {
    setWindowTitle(QStringLiteral("Korvane:Larkspan"));
    // The size for a first start; restore_window_geometry replaces it when a geometry was saved.
    // fit_to_screen has to come after both, since it corrects the size they leave.
    resize(800, 600);
    // Where and how large the user left it last time.
    restore_window_geometry();
    // Never larger than the screen it opens on (a small screen, a large scale, a geometry saved
    // on a larger screen).
    larkspan::ui::fit_to_screen(this);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    setCentralWidget(central);

    tabs = new QTabWidget(central);
    tabs->setTabsClosable(true);
    // With this policy a right click arrives as customContextMenuRequested, its position given in
    // the coordinates of the tab widget.
    tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    // QTabWidget only reports the click on a close button and removes nothing itself, so close_tab
    // can still refuse.
    connect(tabs, &QTabWidget::tabCloseRequested, this, [this](int index) { close_tab(index); });
    connect(tabs, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { show_tab_context_menu(position); });

    create_menus();

    layout->addWidget(tabs);
    new_tab_button = new QPushButton(QStringLiteral("+"), central);
    new_tab_button->setToolTip(QStringLiteral("New tab (Ctrl+T)"));
    connect(new_tab_button, &QPushButton::clicked, this, [this] { add_new_tab(); });
    layout->addWidget(new_tab_button);

    // Needs the tab set made above, because add_new_tab inserts into it and selects the new page.
    add_new_tab();
    init_tray_icon();
}

void LarkspanFTPApp::create_menus() {
    // Adds one entry and runs its function when triggered. An empty key sequence means the entry
    // gets no shortcut.
    const auto add = [this](QMenu* menu, const QString& text, const QKeySequence& keys,
                            const std::function<void()>& run) {
        QAction* action = menu->addAction(text);
        if (!keys.isEmpty())
            action->setShortcut(keys);
        connect(action, &QAction::triggered, this, run);
        return action;
    };
    QMenu* file_menu = menuBar()->addMenu(QStringLiteral("&File"));
    add(file_menu, QStringLiteral("&New Tab"), QKeySequence(QKeySequence::AddTab),
        [this] { add_new_tab(); });
    add(file_menu, QStringLiteral("&Close Tab"), QKeySequence(QStringLiteral("Ctrl+W")),
        [this] { close_current_tab(); });
    add(file_menu, QStringLiteral("Close &All Tabs"), {}, [this] { close_all_tabs(); });
    file_menu->addSeparator();
    // Goes through close() and so through closeEvent, which asks about running mirrors and saves
    // the geometry.
    add(file_menu, QStringLiteral("&Quit"), QKeySequence(QStringLiteral("Ctrl+Q")),
        [this] { close(); });

    QMenu* view_menu = menuBar()->addMenu(QStringLiteral("&View"));
    add(view_menu, QStringLiteral("&Larkspan"), {}, [this] { open_larkspan(); });
    add(view_menu, QStringLiteral("&Credential Manager"), {},
        [this] { show_credentials_manager(); });
    add(view_menu, QStringLiteral("&Folder Manager"), {}, [this] { show_folder_manager(); });
    add(view_menu, QStringLiteral("&Notification Manager"), {},
        [this] { show_notification_manager(); });
    add(view_menu, QStringLiteral("&Mirror Settings"), {},
        [this] { larkspan::sync::show_mirror_settings(this); });

    QMenu* help_menu = menuBar()->addMenu(QStringLiteral("&Help"));
    add(help_menu, QStringLiteral("&About"), {}, [this] { show_about_dialog(); });
    add(help_menu, QStringLiteral("&Donate"), {}, [this] { show_donate_dialog(); });
    add(help_menu, QStringLiteral("&Tutorial"), QKeySequence(QKeySequence::HelpContents),
        [this] { show_tutorial_dialog(); });
}

namespace {
// QSettings cannot be copied, so the object is returned as an unnamed temporary that is built
// directly in the caller.
QSettings window_settings() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Korvane"),
                     QStringLiteral("Larkspan"));
}
const QString kGeometryKey = QStringLiteral("main_window/geometry");
}  // namespace

void LarkspanFTPApp::restore_window_geometry() {
    // The array is empty when nothing has been stored yet, and the window then keeps the size it
    // has.
    const QByteArray saved = window_settings().value(kGeometryKey).toByteArray();
    if (!saved.isEmpty())
        restoreGeometry(saved);
}

void LarkspanFTPApp::save_window_geometry() const {
    QSettings settings = window_settings();
    settings.setValue(kGeometryKey, saveGeometry());
}

// Makes an unconnected tab with the next free "Session N" name and brings it to the front.
void LarkspanFTPApp::add_new_tab() {
    auto* tab =
        new LarkspanFTPTab(this, [this](const QString& block) { write_app_log_lines(block); });
    // Numbers are not given again, after a closed tab either; a name a tab was renamed to is
    // passed over.
    do {
        // The name is free when unused_session_name gives it back unchanged. With the counter at 2
        // and another tab renamed to "Session 3", the first round gets "Session 3 (2)" back and
        // goes on, and the second settles on "Session 4".
        tab->session_name = QStringLiteral("Session %1").arg(++last_session_number_);
    } while (unused_session_name(tab->session_name, tab) != tab->session_name);
    adopt_tab(tab);
    const int index = tabs->addTab(tab, tab->session_name);
    tabs->setCurrentIndex(index);
}

// Gives a tab its identity and connects it to the window. It runs before the tab is put into the
// tab set, because add_new_tab takes the tab's title from the name settled here.
void LarkspanFTPApp::adopt_tab(LarkspanFTPTab* tab) {
    // The key comes from a counter that only goes up and is untouched by rename_tab, so other
    // windows can hold on to it while the name changes. session_tab reserves 0 for "no session".
    tab->session_key = ++last_session_key_;
    tab->session_name = unused_session_name(tab->session_name, tab);
    // Each notification of the tab is shown once.
    connect(tab, &LarkspanFTPTab::tray_notification_signal, this,
            &LarkspanFTPApp::show_notification);
    // The connection is stored before the mirrors and the upload window hear of the login, so the
    // map and the tab title are up to date when they react.
    connect(tab, &LarkspanFTPTab::logged_in, this, [this, tab](const QString& caption) {
        store_session(tab, caption);
        if (mirror_resume)
            mirror_resume->tab_connected(tab);
        if (larkspan_window)
            larkspan_window->update_session_states();
    });
    // The id is read from the dropdown when the signal arrives; the label alone could not tell
    // apart two saved entries with the same text.
    connect(tab, &LarkspanFTPTab::quick_connect_tab_requested, this,
            [this, tab](const QString& label) {
                new_tab_from_quick_connect(
                    label, larkspan::session::picked_id(tab->quick_connect_dropdown));
            });
    connect(tab, &LarkspanFTPTab::quick_connects_saved, this, [this] { quick_connects_changed(); });
    connect(tab, &LarkspanFTPTab::upload_files_requested, this, [this] { open_larkspan(); });
    if (mirror_resume)
        mirror_resume->watch(tab);
    // Folder mirroring: the tray's tool tip sums the pending changes, and a monitor that
    // cannot mirror any more gives one balloon.
    if (tab->monitor_status) {
        connect(tab->monitor_status, &larkspan::sync::MonitorStatusLabel::status_changed, this,
                [this] { update_tray_tool_tip(); });
        connect(tab->monitor_status, &larkspan::sync::MonitorStatusLabel::failure_entered, this,
                [this](const QString& remote, const QString& state) {
                    // The flag is read when the failure happens, so a change to it also counts for
                    // tabs that are already open. An empty remote path is shown as ".", the
                    // current folder.
                    if (notifications_enabled)
                        show_balloon(QStringLiteral("Folder Mirroring"),
                                     (remote.isEmpty() ? QStringLiteral(".") : remote) +
                                         QStringLiteral(": ") + state);
                });
    }
}

void LarkspanFTPApp::store_session(LarkspanFTPTab* tab, const QString& caption) {
    // The limit includes the ellipsis: a caption of 75 characters becomes its first 59 plus one
    // for the ellipsis, while one of exactly 60 stays whole. Only the title on the tab is
    // shortened.
    constexpr int kMaxTitle = 60;
    // A later login under the same name replaces the entry. is_session_connected reads this map,
    // whereas get_ftp_connection asks the tabs themselves.
    ftp_connections[tab->session_name] = tab->ftp;
    tab->log(QStringLiteral("Stored FTP connection for session: ") + tab->session_name);
    // A tab that is not in the tab set gives -1; its connection is stored all the same, but there
    // is no title to change.
    const int index = tabs ? tabs->indexOf(tab) : -1;
    if (index >= 0) {
        // Stored texts can be of any length.
        tabs->setTabText(index, caption.size() > kMaxTitle
                                    ? caption.left(kMaxTitle - 1) + QChar(0x2026)
                                    : caption);
    }
}

void LarkspanFTPApp::show_tab_context_menu(const QPoint& position) {
    QTabBar* bar = tabs->tabBar();
    // The position belongs to the tab widget while tabAt expects the tab bar's own coordinates,
    // hence the mapping. Clicks beside the tabs give -1 and open no menu.
    const int index = bar->tabAt(bar->mapFrom(tabs, position));
    if (index == -1)
        return;
    QMenu menu(this);
    QAction* rename = menu.addAction(QStringLiteral("Rename Tab"));
    QAction* chosen = larkspan::ui::dialogs().exec_menu(&menu, tabs->mapToGlobal(position));
    if (chosen == rename)
        rename_tab(index);
}

void LarkspanFTPApp::rename_tab(int index) {
    auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->widget(index));
    if (!tab)
        return;
    // No value means the box was cancelled; an empty name is dropped in the same way, and the old
    // one stays.
    const auto text =
        larkspan::ui::dialogs().get_text(this, QStringLiteral("Rename Tab"),
                                         QStringLiteral("Enter new tab name:"), tab->session_name);
    if (!text || text->isEmpty())
        return;
    // Title and session name are set together here, though they can differ later: a login puts its
    // caption on the tab and leaves the name alone.
    tabs->setTabText(index, *text);
    tab->session_name = *text;
}

void LarkspanFTPApp::close_tab(int index) {
    // Also covers the -1 that currentIndex gives when no tab is left, which close_current_tab
    // passes on unchecked.
    if (index < 0 || index >= tabs->count())
        return;
    // A tab that mirrors is not closed with its mirror running out of sight.
    auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->widget(index));
    // Comes before anything is changed, so a refusal leaves the tab in place with its connect
    // still going.
    if (tab && !larkspan::app::stop_mirrors_before_closing(this, {tab}, mirror_resume, false))
        return;
    // Nor does a connect under way log in and start a mirror once the tab is out of sight.
    if (tab)
        tab->cancel_connect();
    // Only leaves the tab set: the tab stays alive (a child of the tab set's page stack), with
    // its connection, monitors and log.
    tabs->removeTab(index);
}

void LarkspanFTPApp::close_current_tab() {
    close_tab(tabs->currentIndex());
}

void LarkspanFTPApp::close_all_tabs() {
    // One question for every tab that mirrors; Cancel keeps them all.
    if (!larkspan::app::stop_mirrors_before_closing(this, session_tabs(), mirror_resume, true))
        return;
    // Each removal moves the remaining tabs down by one, so the next tab to close is again at
    // index 0.
    while (tabs->count() > 0)
        close_tab(0);
}

void LarkspanFTPApp::write_app_log(const QString& message) {
    if (logger)
        larkspan::log_info(*logger, message);
}

void LarkspanFTPApp::write_app_log_lines(const QString& block) {
    if (logger)
        larkspan::log_info_lines(*logger, block);
}

// Writes to the log file and to the pane of the tab in front, which need not be the tab the
// message is about. For a message of a given session use log_in_session.
void LarkspanFTPApp::log(const QString& message) {
    write_app_log(message);
    if (!tabs)
        return;
    if (auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->currentWidget()))
        tab->append_to_log_pane(message);
}

// Lists the tabs in the order they stand in the tab set. The list is a copy, so callers may add or
// remove tabs while they walk through it.
QList<LarkspanFTPTab*> LarkspanFTPApp::session_tabs() const {
    QList<LarkspanFTPTab*> out;
    if (!tabs)
        return out;
    for (int i = 0; i < tabs->count(); ++i) {
        if (auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->widget(i)))
            out.append(tab);
    }
    return out;
}

// Looks through all child tabs and not session_tabs(), so a monitor in a closed tab would still
// hold up the quit question.
int LarkspanFTPApp::running_monitor_count() const {
    int count = 0;
    for (LarkspanFTPTab* tab : findChildren<LarkspanFTPTab*>())
        count += tab->observers.size();
    return count;
}

QString LarkspanFTPApp::close_question_title() {
    return QStringLiteral("Folders Are Being Mirrored");
}

// The order is a contract with ask_before_quitting, which reads the answer by position: "Cancel"
// has to stay last, and the tray button, when offered, first.
QStringList LarkspanFTPApp::close_question_buttons(bool with_tray) {
    QStringList buttons;
    if (with_tray)
        buttons << QStringLiteral("Keep Running in Tray");
    buttons << QStringLiteral("Quit and Stop Mirroring") << QStringLiteral("Cancel");
    return buttons;
}

// Returns Quit without asking when nothing is mirrored. Otherwise it builds one question from the
// number of monitors, the unsent changes, and whether the mirrors resume at the next start. It
// changes nothing itself; the callers act on the choice.
LarkspanFTPApp::CloseChoice LarkspanFTPApp::ask_before_quitting() {
    const int monitors = running_monitor_count();
    if (monitors == 0)
        return CloseChoice::Quit;
    // An icon object alone is not enough: on a desktop without a tray the user could not bring a
    // hidden window back, so that button is left out.
    const bool with_tray = tray_icon && QSystemTrayIcon::isSystemTrayAvailable();
    int changes = 0;
    for (LarkspanFTPTab* tab : findChildren<LarkspanFTPTab*>()) {
        // Counts pending changes only for tabs that have a monitor running, to match the number of
        // folders named in the text.
        if (!tab->observers.isEmpty() && tab->monitor_status)
            changes += tab->monitor_status->pending_total();
    }
    const bool resumes = !mirror_resume || mirror_resume->resumes_at_start();
    QString text =
        (monitors == 1
             ? QStringLiteral("1 folder is being mirrored to its server.")
             : QStringLiteral("%1 folders are being mirrored to their servers.").arg(monitors)) +
        (with_tray ? QStringLiteral("\n\nKeep running in the tray to go on mirroring (\"Open\" in "
                                    "the tray brings the window back), or quit and stop "
                                    "mirroring?")
                   : QStringLiteral("\n\nQuitting stops mirroring."));
    // What happens to the mirrors after the quit.
    text += resumes ? QStringLiteral(
                          " The mirrors start again at the next start of the program "
                          "and send what changed meanwhile.")
                    : QStringLiteral(
                          " The mirrors do not start again at the next start "
                          "(\"Resume mirrors at start\" is off in Mirror Settings).");
    const QString when =
        resumes ? QStringLiteral("then") : QStringLiteral("when mirroring starts again");
    if (changes == 1)
        text += QStringLiteral(" 1 change is not on the server yet: it is sent %1.").arg(when);
    else if (changes > 1)
        text += QStringLiteral(" %1 changes are not on the server yet: they are sent %2.")
                    .arg(larkspan::sync::count_text(changes), when);
    const QStringList buttons = close_question_buttons(with_tray);
    const int picked =
        larkspan::ui::dialogs().choose(this, close_question_title(), text, buttons, 0);
    // With the tray button there are three buttons, so 0 and 1 pass and 2 is Cancel; without it
    // there are two, so 0 passes and 1 is Cancel. A negative answer, with no button picked, is
    // also taken as Cancel.
    if (picked < 0 || picked >= buttons.size() - 1)
        return CloseChoice::Cancel;
    if (with_tray && picked == 0)
        return CloseChoice::KeepInTray;
    return CloseChoice::Quit;
}

void LarkspanFTPApp::closeEvent(QCloseEvent* event) {
    // Saved before the question, so the geometry is kept whatever the user answers.
    save_window_geometry();
    // Once the user has chosen to quit, a further close event is accepted without asking again.
    if (quitting_) {
        event->accept();
        return;
    }
    switch (ask_before_quitting()) {
        case CloseChoice::Quit:
            quitting_ = true;
            event->accept();
            // Accepting the event closes this window but need not end the event loop, so the
            // program is told to quit when monitors are still running.
            if (running_monitor_count() > 0)
                QCoreApplication::quit();  // a hidden window or a tray icon would keep it going
            return;
        case CloseChoice::KeepInTray:
            // Mirroring goes on; the tray's "Open" brings the window back. No other window
            // closing ends the program meanwhile.
            QApplication::setQuitOnLastWindowClosed(false);
            // An ignored close event leaves the window open as far as Qt is concerned; hide() then
            // takes it off the screen with its tabs and monitors intact.
            event->ignore();
            hide();
            return;
        case CloseChoice::Cancel:
            event->ignore();
            return;
    }
}

void LarkspanFTPApp::quit_from_tray() {
    switch (ask_before_quitting()) {
        case CloseChoice::Quit:
            // Set before quit() so that a close event arriving during the shutdown finds the
            // question already answered.
            quitting_ = true;
            save_window_geometry();
            QCoreApplication::quit();
            return;
        // Both mean "carry on" here: the program is already running with its tray icon, and the
        // window stays shown or hidden as it was.
        case CloseChoice::KeepInTray:
        case CloseChoice::Cancel:
            return;
    }
}

// Describes the tabs in the tab set for other windows: key, name, title and connection state. Name
// and title are separate because the title can be the login caption.
QList<larkspan::session::SessionDirectory::Entry> LarkspanFTPApp::sessions() const {
    QList<Entry> entries;
    for (LarkspanFTPTab* tab : session_tabs()) {
        const int index = tabs->indexOf(tab);
        entries.append(Entry{tab->session_key, tab->session_name,
                             index >= 0 ? tabs->tabText(index) : tab->session_name,
                             tab->is_connected()});
    }
    return entries;
}

// Finds a tab by key among those in the tab set. The key of a closed tab gives null, so
// session_connection and log_in_session treat it as gone even though the object still exists.
LarkspanFTPTab* LarkspanFTPApp::session_tab(quint64 key) const {
    if (key == 0)
        return nullptr;
    for (LarkspanFTPTab* tab : session_tabs()) {
        if (tab->session_key == key)
            return tab;
    }
    return nullptr;
}

QString LarkspanFTPApp::unused_session_name(const QString& wanted,
                                            const LarkspanFTPTab* tab) const {
    QSet<QString> taken;
    // Closed tabs count as well, since they keep their names while they live. The tab itself is
    // left out, or it would clash with its own name.
    for (const LarkspanFTPTab* other : findChildren<LarkspanFTPTab*>()) {
        if (other != tab)
            taken.insert(other->session_name);
    }
    QString name = wanted;
    // Builds each try from the wanted name, so suffixes do not pile up: with "Backup" and "Backup
    // (2)" taken, n = 2 fails and n = 3 gives "Backup (3)".
    for (int n = 2; taken.contains(name); ++n)
        name = QStringLiteral("%1 (%2)").arg(wanted).arg(n);
    return name;
}

// Hands out the connection only while the tab is connected, so callers must expect null.
// get_ftp_connection differs: it returns what the tab holds without that test.
SessionConnection LarkspanFTPApp::session_connection(quint64 key) const {
    const LarkspanFTPTab* tab = session_tab(key);
    return tab && tab->is_connected() ? tab->ftp : nullptr;
}

// Returns false when the key no longer leads to a tab in the tab set, so the caller learns that
// the message was not written.
bool LarkspanFTPApp::log_in_session(quint64 key, const QString& message) {
    LarkspanFTPTab* tab = session_tab(key);
    if (!tab)
        return false;
    tab->log(message);
    return true;
}

void LarkspanFTPApp::folder_pairs_changed() {
    update_folder_dropdowns();
}

bool LarkspanFTPApp::is_session_connected(const QString& session_name) {
    try {
        log(QStringLiteral("Checking connection status for session: ") + session_name);
        // find adds no entry for an unknown name, as operator[] would. Connected then takes three
        // things: an entry, a connection in it that is not null, and that connection being open.
        const auto it = ftp_connections.find(session_name);
        const bool connected = it != ftp_connections.end() && it->second && it->second->is_open();
        log(QStringLiteral("Connection status for session ") + session_name + QStringLiteral(": ") +
            (connected ? QStringLiteral("Connected") : QStringLiteral("Not Connected")));
        return connected;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error checking connection status for session ") + session_name +
            QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return false;
    }
}

SessionConnection LarkspanFTPApp::get_ftp_connection(const QString& session_name) {
    try {
        log(QStringLiteral("Retrieving FTP connection for session: ") + session_name);
        // Goes through the tabs in their order and returns the first with this name. Closed tabs
        // are not searched, although their entry in ftp_connections may remain.
        for (LarkspanFTPTab* tab : session_tabs()) {
            if (tab->session_name == session_name) {
                log(QStringLiteral("FTP connection found for session: ") + session_name);
                return tab->ftp;
            }
        }
        log(QStringLiteral("No FTP connection found for session: ") + session_name);
        return nullptr;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error retrieving FTP connection for session ") + session_name +
            QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return nullptr;
    }
}

QStringList LarkspanFTPApp::session_picker_entries() const {
    QStringList entries;
    for (LarkspanFTPTab* tab : session_tabs()) {
        // The suffix is part of the display text: a session named "Session 2" without a connection
        // appears as "Session 2 (Disconnected)".
        entries.append(tab->is_connected() ? tab->session_name
                                           : tab->session_name + QStringLiteral(" (Disconnected)"));
    }
    return entries;
}

void LarkspanFTPApp::populate_sessions_dropdown() {
    if (larkspan_window)
        larkspan_window->refresh_sessions();
}

void LarkspanFTPApp::open_larkspan() {
    // Created on first use and shown again by later calls, so its state carries over. The session
    // list is refreshed on every opening, as tabs may have changed since.
    if (!larkspan_window)
        larkspan_window = new LarkspanLarkspanWindow(this, this);
    larkspan_window->show();
    larkspan_window->raise();
    populate_sessions_dropdown();
}

void LarkspanFTPApp::show_credentials_manager() {
    // Without a tab set or a current tab the menu entry does nothing, because the manager is
    // opened by the tab in front.
    if (!tabs)
        return;
    if (auto* tab = qobject_cast<LarkspanFTPTab*>(tabs->currentWidget()))
        tab->show_credentials_manager();
}

void LarkspanFTPApp::show_folder_manager() {
    // Every call makes a new manager and the member then points to the newest one; the click
    // handler below is connected to that one's button.
    folder_manager = new LarkspanFolderManager(this);
    folder_manager->show();
    // Runs after the manager's own handling of each click: every tab's folder picker is
    // reloaded, whether or not a pair was added.
    connect(folder_manager->add_button, &QPushButton::clicked, this,
            [this] { update_folder_dropdowns(); });
}

void LarkspanFTPApp::show_notification_manager() {
    // A window of its own with no log output; it goes when the user closes it.
    LarkspanNotificationFilter* manager = nullptr;
    // The constructor may throw. In that case the user gets the reason and notification_manager
    // keeps its earlier value, since it is assigned only after this block.
    try {
        manager = new LarkspanNotificationFilter(this);
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Notification Manager"),
            QStringLiteral("The Notification Manager cannot be opened: ") +
                QString::fromUtf8(e.what()));
        return;
    }
    manager->setAttribute(Qt::WA_DeleteOnClose);
    notification_manager = manager;
    manager->show();
}

void LarkspanFTPApp::show_quick_connect_manager() {
    quick_connect_manager = new LarkspanQuickConnectManager(this);
    quick_connect_manager->show();
}

// Reloads the folder pickers of the tabs in the tab set; closed tabs are passed over.
void LarkspanFTPApp::update_folder_dropdowns() {
    for (LarkspanFTPTab* tab : session_tabs())
        tab->load_folders();
}

void LarkspanFTPApp::show_about_dialog() {
    // The dialog lives on the stack, so exec_dialog has to run it to its end before this method
    // returns.
    LarkspanAboutDialog dialog(this);
    larkspan::ui::dialogs().exec_dialog(&dialog);
}

void LarkspanFTPApp::show_donate_dialog() {
    LarkspanDonateDialog dialog(this);
    larkspan::ui::dialogs().exec_dialog(&dialog);
}

void LarkspanFTPApp::show_tutorial_dialog() {
    // Every call opens another window; each goes when the user closes it.
    auto* window = new LarkspanTutorialWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

// Fills a new tab from the parts of a quick connect and starts the login. An id of 0 means that no
// saved record stands behind it, and the label alone then identifies the entry.
LarkspanFTPTab* LarkspanFTPApp::open_quick_connect_tab(const QString& username, const QString& host,
                                                       const QString& local_folder,
                                                       const QString& remote_folder,
                                                       const QString& label,
                                                       qint64 quick_connect_id) {
    // Merged messages of the tab's filter go to the application log like those of other tabs.
    auto* tab =
        new LarkspanFTPTab(this, [this](const QString& block) { write_app_log_lines(block); });
    adopt_tab(tab);
    tab->username = username;
    tab->host = host;
    tab->local_folder = local_folder;
    tab->remote_folder = remote_folder;
    // The tab's login is the quick connect's own: this entry stands for it.
    tab->saved_credentials_dropdown->addItem(larkspan::storage::login_key(username, host));
    // count() - 1 is the entry added just above, so the id has to be attached before anything else
    // is added to the list.
    if (quick_connect_id)
        tab->saved_credentials_dropdown->setItemData(tab->saved_credentials_dropdown->count() - 1,
                                                     quick_connect_id,
                                                     larkspan::session::kQuickConnectLoginRole);
    tab->local_folder_view->setHeaderLabel(local_folder);
    tab->folder_tree->setHeaderLabel(remote_folder);
    const int index = tabs->addTab(tab, larkspan::storage::connection_label(username, host));
    tabs->setCurrentIndex(index);
    // The saved quick connect the tab listed itself, picked by its id; else the label added.
    if (!quick_connect_id ||
        !larkspan::session::pick_id(tab->quick_connect_dropdown, quick_connect_id)) {
        // Reached when there is no id or the tab's own list does not contain it. The label is then
        // added at the end and selected, so the dropdown has a current entry for quick_connect().
        tab->quick_connect_dropdown->addItem(label);
        tab->quick_connect_dropdown->setCurrentIndex(tab->quick_connect_dropdown->count() - 1);
    }
    // Last on purpose: the login fields and both dropdowns must be filled before the connect
    // begins. The tab is returned whatever becomes of the login.
    tab->quick_connect();
    return tab;
}

// Checks and splits the label, then leaves the rest to open_quick_connect_tab. A bad label and a
// failure while opening end the same way: a log line, an error box and a null return.
LarkspanFTPTab* LarkspanFTPApp::new_tab_from_quick_connect(const QString& quick_connect_info,
                                                           qint64 quick_connect_id) {
    try {
        // "user@host | /a | /b" splits into the three parts needed. A folder name that itself
        // contains " | " makes four, and the label is refused before any tab is created.
        if (quick_connect_info.split(QStringLiteral(" | ")).size() != 3) {
            throw std::runtime_error(
                ("Invalid quick connect format. Expected format: 'user@host | local folder | "
                 "remote folder', got: " +
                 quick_connect_info)
                    .toStdString());
        }
        const auto label = larkspan::storage::parse_quick_connect_label(quick_connect_info);
        if (!label) {
            throw std::runtime_error(
                ("The connection part of the quick connect has no \"@\": " + quick_connect_info)
                    .toStdString());
        }
        return open_quick_connect_tab(label->username, label->host, label->local_folder,
                                      label->remote_folder, quick_connect_info, quick_connect_id);
    } catch (const std::exception& e) {
        const QString text = QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what());
        log(text);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Quick Connect Error"), text);
        return nullptr;
    }
}
