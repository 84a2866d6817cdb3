/*
 * Lets the user edit a folder pair and pick its remote path from a live tree of the server's
 * folders. Connecting reads the saved password and starts a connect thread; its success signal
 * brings the connection to the dialog, which starts a walker on a second thread. The walker sends
 * each folder it finds to a FolderTreeBuilder on the GUI thread, which fills the tree. Both
 * threads report by signals alone and touch no widget. stop_walk comes before every new walk and
 * in the destructor, so one walk at most feeds the tree.
 */
#include "managers/folder_dialog.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"
#include "remote/remote_walk.h"
#include "session/certificate_trust.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "session/record_pickers.h"
#include "session/server_connection.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include <QComboBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <mutex>

using larkspan::error_text;

namespace storage = larkspan::storage;
namespace ftp = larkspan::ftp;
using larkspan::print_line;

namespace {

const QString kListingError = QStringLiteral("Error listing remote folders: ");

}  // namespace

// ---- Connect thread ----

LarkspanFTPConnectThread::LarkspanFTPConnectThread(const QString& host, const QString& username,
                                                   const QString& password, QObject* parent)
    : QThread(parent), host_(host), username_(username), password_(password) {
    // The connection is passed in a signal from this thread to the GUI thread; such a queued
    // delivery copies its arguments and needs their type registered.
    qRegisterMetaType<SessionConnection>("SessionConnection");
    // Made here, on the GUI thread: a question about the server's certificate is asked there,
    // over the window that started the attempt, while run() waits for the answer.
    check_ = larkspan::session::CertificateTrust::program().check(
        larkspan::session::CertificateTrust::Mode::Ask, qobject_cast<QWidget*>(parent),
        [this](const QString& line) { security_line(line); });
}

// How the connection is secured, or why its certificate was refused.
void LarkspanFTPConnectThread::security_line(const QString& line) {
    Q_EMIT log_signal(line);
}

// Runs on the new thread and ends in just one of connection_successful or connection_failed.
// Errors are caught here because an exception leaving run() would end the program. `timeout` is
// read here, so it has to be set before start().
void LarkspanFTPConnectThread::run() {
    Q_EMIT log_signal(QStringLiteral("Connecting to FTP server: ") + host_);
    try {
        auto client = std::make_shared<ftp::Client>();
        // A connection that fails here is dropped without QUIT when `client` goes.
        larkspan::session::open_connection(*client, host_, username_, password_, timeout, check_,
                                           [this](const QString& line) { security_line(line); });
        Q_EMIT log_signal(QStringLiteral("Connected to FTP server: ") + host_);
        // The signal carries a shared pointer, so the connection outlives this scope for as long
        // as a receiver holds it.
        Q_EMIT connection_successful(client);
    } catch (const std::exception& e) {
        Q_EMIT log_signal(QStringLiteral("Failed to connect to FTP server: ") + error_text(e));
        Q_EMIT connection_failed(error_text(e));
    }
    password_.clear();  // one attempt per thread: it is not needed again
}

// ---- Remote folder walk ----

LarkspanRemoteFolderWalker::LarkspanRemoteFolderWalker(SessionConnection connection)
    : connection_(std::move(connection)) {}

// `finished` is sent after a stopped or failed walk too: the thread's end and the walker's
// deletion both hang on it.
void LarkspanRemoteFolderWalker::run() {
    add_remote_folder_items(QString(), 0);
    Q_EMIT finished(folders_);
}

// Walks depth first and announces a folder before going into it, so a parent is known before its
// children. For "img" inside "www" it sends ("", "www", "www") and then ("www", "www/img", "img").
// An empty path stands for the directory the connection is in.
void LarkspanRemoteFolderWalker::add_remote_folder_items(const QString& path, int depth) {
    if (stopped())
        return;
    // The top level is depth 0. A folder at the limit has already been announced by its parent's
    // call; only its contents are left out. The limit also ends a walk through links that lead
    // back to a folder above.
    if (depth >= FolderLoadingWorker::kMaxDepth) {
        const QString line = kListingError + QStringLiteral("%1 is nested more than %2 levels deep")
                                                 .arg(path)
                                                 .arg(FolderLoadingWorker::kMaxDepth);
        print_line(line);
        Q_EMIT listing_failed(line);
        return;
    }
    // Each level catches its own errors: a folder that cannot be listed ends only its own call,
    // and the caller goes on with the next name.
    try {
        // NLST; names that a server sends as paths ("www/img" for "www") stand for their last
        // part, and "." and ".." are dropped.
        const QStringList names = RemoteWalk(connection_, {}).list(path);
        for (const QString& name : names) {
            // Looked at before each name, since testing a name takes several exchanges with the
            // server and a long listing would otherwise delay the stop.
            if (stopped())
                return;
            const QString entry_path = path.isEmpty() ? name : path + QLatin1Char('/') + name;
            if (!is_remote_directory(entry_path))
                continue;
            ++folders_;
            Q_EMIT add_entry(path, entry_path, name);
            add_remote_folder_items(entry_path, depth + 1);
        }
    } catch (const std::exception& e) {
        const QString line = kListingError + error_text(e);
        print_line(line);
        Q_EMIT listing_failed(line);
    }
}

// The names come without their kind, so a folder is recognised by entering it: a permanent refusal
// means it is none. Other errors, such as a lost connection, pass through to
// add_remote_folder_items, which reports them.
bool LarkspanRemoteFolderWalker::is_remote_directory(const QString& path) {
    // Held over the whole there-and-back, so that nobody else sharing the connection and its mutex
    // works in the directory entered for the test.
    std::lock_guard<std::mutex> lock(connection_->mutex());
    const QString start = connection_->pwd();
    try {
        connection_->cwd(path);
    } catch (const ftp::PermanentReplyError&) {
        return false;
    }
    try {
        // The walk's paths are relative to the starting directory: from inside "www", a later
        // "www/img" would be looked for as "www/www/img".
        connection_->cwd(start);
    } catch (const ftp::PermanentReplyError&) {
        return false;
    }
    return true;
}

// ---- Folder dialog ----

LarkspanEditFolderDialog::LarkspanEditFolderDialog(QWidget*,
                                                   const std::optional<FolderFields>& folder)
    : QDialog(nullptr) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(folder ? QStringLiteral("Edit Folder") : QStringLiteral("Add Folder"));
    setGeometry(100, 100, 600, 400);
    larkspan::ui::fit_to_screen(this);
    setModal(true);

    auto* layout = new QGridLayout(this);
    // Dark text on the light grey, whatever the desktop's palette.
    const QString label_style =
        QStringLiteral("background-color: lightgray; color: black; padding: 2px;");
    auto make_label = [this, &label_style](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, this);
        label->setStyleSheet(label_style);
        label->setBuddy(field);
        return label;
    };

    name_input = new QLineEdit(this);
    name_input->setToolTip(QStringLiteral("Enter the name of the folder."));
    layout->addWidget(make_label(QStringLiteral("&Name:"), name_input), 0, 0);
    layout->addWidget(name_input, 0, 1, 1, 3);

    local_path_input = new QLineEdit(this);
    local_path_button = new QPushButton(QStringLiteral("Select &Folder"), this);
    local_path_button->setToolTip(QStringLiteral("Click to choose a local directory."));
    layout->addWidget(make_label(QStringLiteral("&Local Path:"), local_path_input), 1, 0);
    layout->addWidget(local_path_input, 1, 1, 1, 2);
    layout->addWidget(local_path_button, 1, 3);

    remote_path_input = new QLineEdit(this);
    remote_path_input->setToolTip(
        QStringLiteral("Double-click a folder in the \"Remote Folders\" tree to select it."));
    layout->addWidget(make_label(QStringLiteral("&Remote Path:"), remote_path_input), 2, 0);
    layout->addWidget(remote_path_input, 2, 1, 1, 3);

    remote_folder_tree = new QTreeWidget(this);
    remote_folder_tree->setColumnCount(1);
    remote_folder_tree->setHeaderLabel(QStringLiteral("Remote Folders"));
    layout->addWidget(remote_folder_tree, 3, 0, 1, 4);

    ftp_host_dropdown = new QComboBox(this);
    connect_button = new QPushButton(QStringLiteral("Connect &to FTP"), this);
    layout->addWidget(ftp_host_dropdown, 4, 0, 1, 3);
    layout->addWidget(connect_button, 4, 3);

    save_button = new QPushButton(QStringLiteral("&Save"), this);
    cancel_button = new QPushButton(QStringLiteral("&Cancel"), this);
    layout->addWidget(save_button, 5, 0, 1, 2);
    layout->addWidget(cancel_button, 5, 2, 1, 2);

    status_label = new QLabel(this);
    status_label->setWordWrap(true);
    // Status lines can hold text from the server or from errors; as plain text, markup in it is
    // shown and not interpreted.
    status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(status_label, 6, 0, 1, 4);

    connect(local_path_button, &QPushButton::clicked, this, [this] { select_local_folder(); });
    connect(connect_button, &QPushButton::clicked, this,
            [this] { connect_ftp_for_remote_selection(); });
    connect(remote_folder_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int column) { set_remote_path(item, column); });
    connect(save_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

    if (folder) {
        name_input->setText(folder->name);
        remote_path_input->setText(folder->remote_path);
        local_path_input->setText(folder->local_path);
    }

    // Comes last because a failure is written to status_label, which must exist by then.
    // Unreadable logins do not stop the dialog: names and paths can still be typed and saved.
    try {
        load_ftp_hosts();
    } catch (const std::exception& e) {
        login_load_error_ = error_text(e);
        status_label->setText(QStringLiteral("The saved logins could not be read: ") +
                              *login_load_error_);
    }
}

LarkspanEditFolderDialog::~LarkspanEditFolderDialog() {
    // An attempt still running is not ended: it is left to finish on its own, unheard, and the
    // connection it would have handed over is closed as nobody takes it.
    for (const QPointer<LarkspanFTPConnectThread>& attempt : attempts_) {
        // The pointer is null for an attempt that has finished and deleted itself.
        if (attempt && attempt->isRunning()) {
            // Cuts only the connections to this dialog; the one from finished to the thread's own
            // deleteLater stays, so the thread still cleans up after itself.
            disconnect(attempt, nullptr, this, nullptr);
            // As a child it would be deleted along with the dialog, and destroying a QThread that
            // is still running aborts the program.
            attempt->setParent(nullptr);
        }
    }
    stop_walk();
}

// The remote path comes before the local one here, although the form shows them the other way
// round. Texts are returned as typed, unchecked.
FolderFields LarkspanEditFolderDialog::get_data() const {
    return {name_input->text(), remote_path_input->text(), local_path_input->text()};
}

void LarkspanEditFolderDialog::load_ftp_hosts() {
    // Each entry carries its login's id: the login picked is the one used.
    ftp_host_dropdown->clear();
    larkspan::session::fill_login_picker(ftp_host_dropdown);
}

// An empty result means no password is stored for this login. A stored one that cannot be turned
// back throws instead, so the caller can tell the two apart.
std::optional<QString> LarkspanEditFolderDialog::get_password(const QString& host,
                                                              const QString& username) {
    const auto stored = storage::stored_password(host, username);
    if (!stored)
        return std::nullopt;
    return storage::unprotect_password(*stored);
}

void LarkspanEditFolderDialog::fail(const QString& line) {
    print_line(line);
    status_label->setText(line);
}

// Checks the picked login, reads its password and starts an attempt, then returns at once; the
// outcome arrives later through the two connected signals. Each earlier exit leaves its reason in
// the status line and starts no thread.
void LarkspanEditFolderDialog::connect_ftp_for_remote_selection() {
    const QString text = larkspan::session::picked_plain_text(ftp_host_dropdown).trimmed();
    if (text.isEmpty()) {
        fail(QStringLiteral("Error: No host selected."));
        return;
    }
    const auto key = storage::parse_login_key(text);
    if (!key) {
        fail(QStringLiteral("Error: Invalid credential format."));
        return;
    }
    std::optional<QString> password;
    try {
        // An entry with an id uses exactly that record, which matters when several logins share
        // host and username. An id of 0 falls back to a lookup by those two.
        if (const qint64 id = larkspan::session::picked_id(ftp_host_dropdown)) {
            if (const auto stored = storage::stored_credential_password(id))
                password = storage::unprotect_password(*stored);
        } else {
            password = get_password(key->host, key->username);
        }
    } catch (const storage::DbError& e) {
        const QString message =
            QStringLiteral("Failed to read the saved password: ") + error_text(e);
        status_label->setText(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Database Error"), message);
        return;
    } catch (const std::exception& e) {
        fail(QStringLiteral("Error: The saved password of %1 cannot be read: %2")
                 .arg(storage::connection_label(key->username, key->host), error_text(e)));
        return;
    }
    if (!password) {
        fail(QStringLiteral("Error: No password found for the given credentials."));
        return;
    }

    auto* attempt = new LarkspanFTPConnectThread(key->host, key->username, *password, this);
    attempt->timeout = connect_timeout;
    // With this dialog as the context, the handlers run on the GUI thread although the signals are
    // sent from the connect thread.
    connect(attempt, &LarkspanFTPConnectThread::connection_successful, this,
            [this](SessionConnection connection) {
                on_ftp_connection_successful(std::move(connection));
            });
    connect(attempt, &LarkspanFTPConnectThread::connection_failed, this,
            [this](const QString& error) { on_ftp_connection_failed(error); });
    connect(attempt, &QThread::finished, attempt, &QObject::deleteLater);
    // Drops the entries of attempts that have deleted themselves. Earlier ones still running stay
    // listed, because the destructor has to release each of them.
    attempts_.removeAll(QPointer<LarkspanFTPConnectThread>());
    attempts_.append(attempt);
    ftp_thread = attempt;
    status_label->setText(QStringLiteral("Connecting to FTP server: ") + key->host);
    attempt->start();
}

// The old walk is told to stop before its connection is replaced. The walker holds its own share
// of that connection, which therefore lives until the walker is gone.
void LarkspanEditFolderDialog::on_ftp_connection_successful(SessionConnection connection) {
    stop_walk();
    ftp = std::move(connection);  // an earlier connection is dropped without QUIT
    populate_remote_folder_tree();
}

void LarkspanEditFolderDialog::on_ftp_connection_failed(const QString& error) {
    fail(QStringLiteral("Error connecting to FTP server: ") + error);
}

// Does not wait: the walker sees the flag at its next check and its thread then ends by itself.
// Harmless when no walk is running, as the token and the builder are then null. walking_ is
// cleared here because the handler that would do so goes with the builder.
void LarkspanEditFolderDialog::stop_walk() {
    if (walker_stop_)
        walker_stop_->store(true);
    walker_stop_.reset();
    // Every connection from the walk to this dialog goes through its builder: deleting the
    // builder cuts them, so a late entry never lands in a tree a newer walk fills.
    delete builder_.data();
    walking_ = false;
}

// Starts a fresh walk over the current connection and returns at once; the tree fills as entries
// arrive. Without a connection it just leaves the tree empty.
void LarkspanEditFolderDialog::populate_remote_folder_tree() {
    stop_walk();
    remote_folder_tree->clear();
    if (!ftp)
        return;

    auto* thread = new QThread();  // deletes itself once finished
    auto* walker = new LarkspanRemoteFolderWalker(ftp);
    // The walker has no parent, since Qt refuses to move an object that has one to another thread.
    walker->moveToThread(thread);
    auto* builder = new FolderTreeBuilder(remote_folder_tree, this);

    connect(thread, &QThread::started, walker, &LarkspanRemoteFolderWalker::run);
    // Called directly on the walking thread: the QThread object belongs to the GUI thread, so a
    // queued quit would wait for that thread's event loop, and the walk's thread could not end
    // while it is busy.
    connect(walker, &LarkspanRemoteFolderWalker::finished, thread, &QThread::quit,
            Qt::DirectConnection);
    // The deletion happens on the walker's own thread; Qt still carries out pending deletions
    // there when the thread finishes.
    connect(walker, &LarkspanRemoteFolderWalker::finished, walker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    connect(walker, &LarkspanRemoteFolderWalker::add_entry, builder, &FolderTreeBuilder::add_entry);
    connect(walker, &LarkspanRemoteFolderWalker::listing_failed, builder,
            [this](const QString& line) {
                walk_error_ = line;
                status_label->setText(larkspan::visible_text(line));  // it holds server names
            });
    // Sent after all entries and queued to the same receiver, so it runs once the tree has them
    // all.
    connect(walker, &LarkspanRemoteFolderWalker::finished, builder, [this](int folders) {
        walking_ = false;
        if (!walk_error_.isEmpty())
            return;  // the status line keeps telling why folders may be missing
        QString text =
            folders == 0 ? QStringLiteral("Remote folders loaded: the server lists no folder here.")
                         : QStringLiteral("Remote folders loaded: %1. Double-click one to pick it.")
                               .arg(folders);
        // The warning is added to the final message, where it stays readable; during the walk the
        // line only says that folders are loading.
        if (ftp && ftp->unencrypted_fallback())
            text += QStringLiteral(
                " Not encrypted: the server does not offer AUTH TLS, so the "
                "password and files travel in the clear.");
        status_label->setText(text);
    });

    builder_ = builder;
    // Taken before the thread starts, because afterwards the walker may finish and be deleted at
    // any moment.
    walker_stop_ = walker->stop_token();
    walking_ = true;
    // An error left from an earlier walk would keep this one's closing message from being shown.
    walk_error_.clear();
    status_label->setText(QStringLiteral("Loading remote folders..."));
    thread->start();
}

// Climbs from the item to the top and puts each name in front: "img" under "www" gives "www/img",
// the same relative form the walker builds.
QString LarkspanEditFolderDialog::get_item_path(QTreeWidgetItem* item) const {
    QStringList parts;
    for (QTreeWidgetItem* i = item; i; i = i->parent())
        parts.prepend(FolderTreeBuilder::entry_name(i));  // as the server named it
    return parts.join(QLatin1Char('/'));
}

void LarkspanEditFolderDialog::set_remote_path(QTreeWidgetItem* item, int) {
    if (item)
        remote_path_input->setText(get_item_path(item));
}

// An empty answer means nothing was chosen and keeps the path already entered, which is also
// handed to the chooser.
void LarkspanEditFolderDialog::select_local_folder() {
    const QString folder = larkspan::ui::dialogs().existing_directory(
        this, QStringLiteral("Select Local Folder"), local_path_input->text());
    if (!folder.isEmpty())
        local_path_input->setText(folder);
}
