/*
 * Drives the upload window: the user picks a session, sees its remote folders in a tree and sends
 * local files or folders to the selected place. The picker, a timer and window activation all lead
 * to the session directory, which is asked again for the connection before each load or upload
 * because a reconnect replaces it. Each tree load gets a thread of its own and a number, and
 * results from an overtaken load are dropped. Uploads are queued to one worker on one long-lived
 * thread, whose signals bring log lines, progress and outcomes back to the UI thread. Jobs queued
 * while others are pending form a batch, which is summed up once the last has ended and is
 * followed by a fresh tree load.
 */
#include "upload/larkspan_window.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "session/session_directory.h"
#include "upload/drop_area.h"
#include "upload/upload_summary.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

using larkspan::error_text;

namespace {

// Thrown when the chosen session has no connection to take.
class NoConnection : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The bar counts in thousandths instead of bytes: QProgressBar holds int values, and an upload of
// a few gigabytes would not fit in one.
constexpr int kProgressSteps = 1000;
// How often a shown window looks at the sessions' states.
constexpr int kSessionCheckMs = 1000;

using SessionEntry = larkspan::session::SessionDirectory::Entry;

// What the picker calls each session: its tab's caption; a caption an earlier session has
// already gets " (2)", " (3)"... so that no two entries read the same.
QStringList session_labels(const QList<SessionEntry>& entries) {
    // Labels depend on the entries before them, so they are worked out for the whole list at once
    // and matched by index. Captions "a", "a", "a (2)" give "a", "a (2)", "a (2) (2)": the third
    // finds its own caption taken by the second's label and gets a suffix too.
    QStringList labels;
    QSet<QString> taken;
    for (const SessionEntry& entry : entries) {
        QString label = entry.caption;
        for (int n = 2; taken.contains(label); ++n)
            label = QStringLiteral("%1 (%2)").arg(entry.caption).arg(n);
        taken.insert(label);
        labels.append(label);
    }
    return labels;
}

// A session's entry in the picker.
QString picker_text(const SessionEntry& entry, const QString& label) {
    // The suffix is for display alone: entries are recognised by the key in their item data, so a
    // session going offline does not turn it into another entry.
    return entry.connected ? label : label + QStringLiteral(" (Disconnected)");
}

// The session picker: it brings its entries up to date before its list opens.
class SessionPicker : public QComboBox {
  public:
    SessionPicker(QWidget* parent, std::function<void()> before_popup)
        : QComboBox(parent), before_popup_(std::move(before_popup)) {}

    // The refresh has to come first, since it may clear and refill the list that the base class
    // then lays out and opens.
    void showPopup() override {
        before_popup_();
        QComboBox::showPopup();
    }

  private:
    std::function<void()> before_popup_;
};

// Gives the remaining time in at most two units, rounded down: 59 is "59 s", 125 is "2 min 05 s"
// and 3725 is "1 h 02 min". Minutes or seconds after a larger unit are padded to two digits.
QString duration_text(qint64 seconds) {
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s")
            .arg(seconds / 60)
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min")
        .arg(seconds / 3600)
        .arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Builds the widgets, starts the upload thread and connects the signals last, so nothing set up
// here runs a handler halfway through. The picker is still empty afterwards: refresh_sessions or
// update_session_states fills it.
LarkspanLarkspanWindow::LarkspanLarkspanWindow(larkspan::session::SessionDirectory* directory,
                                               QWidget* parent)
    : QWidget(parent, Qt::Window), directory_(directory) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(QStringLiteral("Larkspan"));
    setGeometry(100, 100, 800, 600);
    larkspan::ui::fit_to_screen(this);

    // The choosers, the drop area and the tree scroll, so that the window fits small screens
    // and large scales (1024x768, 1280x800 at 150 %): the tree takes the room there is. Where
    // uploads go, their progress and their outcome stay in sight below them.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);
    session_dropdown = new SessionPicker(this, [this] { update_session_states(); });
    session_dropdown->setToolTip(
        QStringLiteral("The connected session the files are sent through"));
    layout->addWidget(session_dropdown);
    select_folders_button = new QPushButton(QStringLiteral("Select &Folders"), this);
    layout->addWidget(select_folders_button);
    select_files_button = new QPushButton(QStringLiteral("Select F&iles"), this);
    layout->addWidget(select_files_button);
    drag_drop_area = new LarkspanDropArea(this);
    drag_drop_area->setFixedHeight(200);
    layout->addWidget(drag_drop_area);
    remote_file_tree = new QTreeWidget(this);
    remote_file_tree->setHeaderLabel(QStringLiteral("Remote Files"));
    remote_file_tree->setMinimumHeight(90);
    layout->addWidget(remote_file_tree, 1);
    destination_label = new QLabel(this);
    // Plain text, because the label shows folder names from the server, and characters that look
    // like markup must appear as they are.
    destination_label->setTextFormat(Qt::PlainText);
    destination_label->setWordWrap(true);
    progress_bar = new QProgressBar(this);
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);

    upload_progress_row = new QWidget(this);
    auto* row = new QHBoxLayout(upload_progress_row);
    row->setContentsMargins(0, 0, 0, 0);
    upload_progress_bar = new QProgressBar(upload_progress_row);
    upload_progress_bar->setRange(0, kProgressSteps);
    row->addWidget(upload_progress_bar, 1);
    cancel_button = new QPushButton(QStringLiteral("&Cancel"), upload_progress_row);
    row->addWidget(cancel_button);
    upload_progress_row->setVisible(false);
    auto* bottom = new QVBoxLayout;
    // The outer layout has no margins, so the rows below the scroll area borrow the left margin of
    // the scrolled content to line up with it.
    const int margin = layout->contentsMargins().left();
    bottom->setContentsMargins(margin, 0, margin, margin);
    bottom->addWidget(destination_label);
    bottom->addWidget(upload_progress_row);

    status_label = new QLabel(this);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bottom->addWidget(status_label);
    outer->addLayout(bottom);

    tree_builder_ = new FolderTreeBuilder(remote_file_tree, this);
    ensure_worker();
    update_destination();

    session_check_ = new QTimer(this);
    session_check_->setInterval(kSessionCheckMs);
    connect(session_check_, &QTimer::timeout, this, [this] { update_session_states(); });

    connect(session_dropdown, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { on_session_change(); });
    connect(select_folders_button, &QPushButton::clicked, this, [this] { select_folders(); });
    connect(select_files_button, &QPushButton::clicked, this, [this] { select_files(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_uploads(); });
    connect(remote_file_tree, &QTreeWidget::itemSelectionChanged, this,
            [this] { update_destination(); });
}

// Both kinds of thread must have ended before the members they report to are gone. The upload
// worker is deleted here by hand, after its thread has stopped, since it has no parent and no
// deleteLater connection.
LarkspanLarkspanWindow::~LarkspanLarkspanWindow() {
    if (upload_worker_) {
        upload_worker_->request_stop();
        upload_thread_->quit();
        upload_thread_->wait();
        delete upload_worker_;
    }
    // All loads are told to stop before the first wait, so they wind down side by side and not one
    // after another. A null pointer in the second loop is a thread that has already deleted
    // itself.
    for (const auto& stop : load_stops_)
        stop->store(true);
    for (const QPointer<QThread>& thread : load_threads_) {
        if (thread)
            thread->wait();
    }
}

void LarkspanLarkspanWindow::log(const QString& message) {
    larkspan::print_line(message);
}

// Writes to the session's own log, and falls back to standard output when there is no session (key
// 0) or the directory reports that it could not log there, for example because the tab is gone.
void LarkspanLarkspanWindow::log_upload(quint64 session, const QString& message) {
    if (session == 0 || !directory_->log_in_session(session, message))
        log(message);
}

void LarkspanLarkspanWindow::show_status(const QString& text, bool problem) {
    status_label->setText(text);
    // Red in light and dark palettes alike; the usual text colour otherwise.
    status_label->setStyleSheet(problem ? QStringLiteral("color: #d03030;") : QString());
}

// ---- Sessions ----

QString LarkspanLarkspanWindow::session_caption(quint64 key) const {
    // The labels are made for all sessions even though one is wanted, as a " (2)" suffix depends
    // on the entries before it. A key that is no longer listed gets its remembered label only if
    // it is the chosen session.
    const auto entries = directory_->sessions();
    const QStringList labels = session_labels(entries);
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key)
            return labels[i];
    }
    // The tab has gone: the name the picker gave it when it was chosen.
    return key == session_key_ && !session_label_.isEmpty() ? session_label_
                                                            : QStringLiteral("The session");
}

// Signals are not blocked here, unlike in update_session_states: adding the first entry to the
// empty picker makes it current, and so on_session_change chooses that session and connects to it.
// The emptied picker also signals, but with key 0, which on_session_change ignores.
void LarkspanLarkspanWindow::refresh_sessions() {
    session_dropdown->clear();
    const auto entries = directory_->sessions();
    const QStringList labels = session_labels(entries);
    for (int i = 0; i < entries.size(); ++i)
        session_dropdown->addItem(picker_text(entries[i], labels[i]), entries[i].key);
}

// With nothing picked the item data is an invalid QVariant, which converts to 0. That is why key 0
// means "no session" throughout the window.
quint64 LarkspanLarkspanWindow::picked_key() const {
    return session_dropdown->currentData().toULongLong();
}

// Records the choice and nothing more; the connection and the tree are left to the caller. The
// label is kept so that messages can still name the session after its tab has closed. If the key
// is not listed the label stays empty.
void LarkspanLarkspanWindow::choose_session(quint64 key) {
    session_key_ = key;
    const auto entries = directory_->sessions();
    const QStringList labels = session_labels(entries);
    session_label_.clear();
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key)
            session_label_ = labels[i];
    }
}

// Brings the picker, the chosen session and the tree in line with the open tabs. It runs from the
// timer, on activation and before the picker opens, so it must change nothing when nothing has
// happened.
void LarkspanLarkspanWindow::update_session_states() {
    const auto entries = directory_->sessions();
    const QStringList labels = session_labels(entries);
    // Comparing the counts first keeps the index in range for both lists. Keys are compared in
    // order, so a changed caption or state only rewrites an entry's text, without rebuilding the
    // list.
    bool same = entries.size() == session_dropdown->count();
    for (int i = 0; same && i < entries.size(); ++i)
        same = session_dropdown->itemData(i).toULongLong() == entries[i].key;
    if (same) {
        for (int i = 0; i < entries.size(); ++i) {
            if (session_dropdown->itemText(i) != picker_text(entries[i], labels[i]))
                session_dropdown->setItemText(i, picker_text(entries[i], labels[i]));
        }
    } else {
        // Tabs were opened or closed: the list is made again, the chosen session kept.
        const QSignalBlocker quiet(session_dropdown);
        // With signals on, clearing and refilling would run on_session_change, which reloads the
        // tree or opens a warning dialog, although the user has picked nothing.
        session_dropdown->clear();
        // Falls back to the first entry, or to no entry in an empty list. With keys 5, 7, 9 and 7
        // chosen, closing 5 moves 7 to index 0 and keeps it; closing 7 leaves index 0, which is
        // now session 5, and counts as a switch below.
        int keep = entries.isEmpty() ? -1 : 0;
        for (int i = 0; i < entries.size(); ++i) {
            session_dropdown->addItem(picker_text(entries[i], labels[i]), entries[i].key);
            if (entries[i].key == session_key_)
                keep = i;
        }
        session_dropdown->setCurrentIndex(keep);
    }
    const quint64 key = picked_key();
    // While uploads run, their end reloads the tree from the session as it is then.
    if (key == 0 || uploading())
        return;
    const SessionConnection now = directory_->session_connection(key);
    const bool switched = key != session_key_;
    // Its label too: a tab's caption changes when it logs in.
    choose_session(key);
    if (switched) {
        // The chosen session's tab went away: the first session is chosen now.
        ftp = nullptr;
        tree_builder_->clear_tree();
    }
    // This compares connection objects, not just whether there is one, so a reconnect between two
    // looks is noticed although the session seems connected both times.
    if (now && now != ftp) {
        // Connected (or reconnected) since the window last looked: its tree is loaded. The
        // outcome of the last uploads stays; a "not connected" line goes.
        const bool shown_lost = !ftp;
        ftp = now;
        if (shown_lost)
            show_status(QString(), false);
        start_folder_loading_thread();
    } else if (!now && (ftp || switched)) {
        // Forgetting the connection makes this branch run once per loss: at the next look ftp is
        // null and nothing has switched, so the status line is not overwritten every second.
        ftp = nullptr;
        not_connected(key);
    }
}

void LarkspanLarkspanWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The event comes both when the window gains and when it loses activation; only the gain
    // matters, as the user may just have connected a session in its tab.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        update_session_states();
}

void LarkspanLarkspanWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    session_check_->start();
    if (fitted_)
        return;
    // Set before the screen is looked up, so the fitting is tried once and later shows keep the
    // size and place the user gave the window.
    fitted_ = true;
    // The first time: no larger than the screen's free area (room left for a title bar), and
    // inside it.
    const QScreen* shown_on = screen();
    if (!shown_on)
        return;
    const QRect free = shown_on->availableGeometry();
    // The frame, where the window system has told it already; else room for a title bar.
    constexpr int kTitleBar = 40;
    const QSize known = frameGeometry().size() - this->size();
    const QSize frame(known.width(), std::max(known.height(), kTitleBar));
    // The order matters: the minimum size is applied last and wins over the screen. With a free
    // area of 1024x600 at (0, 0) and no frame known yet, the frame counts as 0x40, so an 800x600
    // window shrinks to 800x560 unless its minimum is larger.
    const QSize size = this->size().boundedTo(free.size() - frame).expandedTo(minimumSizeHint());
    // QRect's right() and bottom() are the last pixel inside, hence the + 1. The outer max keeps
    // the left and top edges on screen even if the window is too large. In the 1024x600 case a
    // window at (100, 100) moves to (100, 0), as 600 - 40 - 560 leaves no room below.
    const QPoint at(
        std::max(free.left(), std::min(x(), free.right() + 1 - frame.width() - size.width())),
        std::max(free.top(), std::min(y(), free.bottom() + 1 - frame.height() - size.height())));
    if (size != this->size())
        resize(size);
    if (at != pos())
        move(at);
}

void LarkspanLarkspanWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    session_check_->stop();
}

// Puts status line, tree and destination into the disconnected state together. Call choose_session
// first: the destination text is made from the chosen session, not from the key passed in.
void LarkspanLarkspanWindow::not_connected(quint64 key) {
    const QString text = QStringLiteral(
                             "%1 is not connected: connect it in its tab, or choose "
                             "a connected session.")
                             .arg(session_caption(key));
    show_status(text, true);
    tree_builder_->clear_tree();
    update_destination();
}

void LarkspanLarkspanWindow::on_session_change() {
    try {
        const QString text = session_dropdown->currentText();
        log(QStringLiteral("Session change requested: ") + text);
        const quint64 key = picked_key();
        if (text.isEmpty() || key == 0)
            return;
        QString name;
        for (const auto& entry : directory_->sessions()) {
            if (entry.key == key)
                name = entry.name;
        }
        log(QStringLiteral("Processed session name: ") + name);
        // Chosen even if it turns out not to be connected, so that update_session_states loads its
        // tree by itself as soon as the session connects.
        choose_session(key);
        if (!directory_->session_connection(key)) {
            log(QStringLiteral("Session ") + name + QStringLiteral(" is not connected."));
            not_connected(key);
            larkspan::ui::dialogs().warning(
                this, QStringLiteral("Session Not Connected"),
                QStringLiteral("The selected session is not connected."));
            return;
        }
        connect_to_session(key);
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Error changing session: ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"), message);
    }
}

// Takes the session's connection and starts loading its tree. A missing connection is thrown as
// NoConnection, whose handler must stand before the general one because it derives from
// std::exception; it alone clears the tree and sets the status line.
void LarkspanLarkspanWindow::connect_to_session(quint64 key) {
    QString name;
    try {
        if (key != session_key_)
            choose_session(key);
        name = session_caption(key);
        log(QStringLiteral("Attempting to connect to session: ") + name);
        ftp = directory_->session_connection(key);
        if (!ftp)
            throw NoConnection("No FTP connection found for session: " + name.toStdString());
        log(QStringLiteral("FTP connection obtained for session: ") + name);
        log(QStringLiteral("Connected to session: ") + name);
        show_status(QString(), false);
        start_folder_loading_thread();
    } catch (const NoConnection& e) {
        log(error_text(e));
        not_connected(key);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Connection Error"), error_text(e));
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Error connecting to session ") + name +
                                QStringLiteral(": ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Connection Error"), message);
    }
}

// ---- Remote tree ----

void LarkspanLarkspanWindow::start_folder_loading_thread() {
    // Starts a load and returns at once; the tree fills as the worker's signals reach the UI
    // thread. It may be called while an earlier load is running.
    try {
        // An earlier load still running stops before its next command and deletes itself; its
        // last signals no longer reach the tree.
        for (const auto& stop : load_stops_)
            stop->store(true);
        load_stops_.clear();
        // Entries turn null when their thread has deleted itself. Threads still stopping remain
        // listed, so the destructor can wait for them.
        load_threads_.removeAll(QPointer<QThread>());
        // Each load's handlers hold their own number. If load 3 is still running when load 4
        // starts, its handlers compare 3 with 4 and do nothing, which also covers signals already
        // waiting in the event queue.
        const quint64 number = ++load_number_;
        const auto current = [this, number] { return number == load_number_; };
        // The session's connection as it is now (a reconnect replaces it).
        if (session_key_ != 0)
            ftp = directory_->session_connection(session_key_);
        // Unknown until the upload worker answers through current_folder; meanwhile the label
        // speaks of the session's current folder without naming it.
        base_folder_.clear();
        update_destination();

        auto* thread = new QThread;
        // The worker has no parent, because Qt does not move an object with a parent to another
        // thread.
        auto* worker = new FolderLoadingWorker(ftp);
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &FolderLoadingWorker::run);
        // Direct: the thread ends even while the UI thread waits for it (the window closing).
        connect(worker, &FolderLoadingWorker::finished, thread, &QThread::quit,
                Qt::DirectConnection);
        connect(worker, &FolderLoadingWorker::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        const SessionConnection loaded = ftp;
        // The folder selected before the load stays selected once it is listed again.
        const QList<QTreeWidgetItem*> before = remote_file_tree->selectedItems();
        // Kept as a path and not as an item: clearing the tree for the new listing does away with
        // the items.
        const QString reselect = before.isEmpty() ? QString() : item_path(before.first());
        // Runs on the UI thread, behind the add_entry signals the worker sent earlier, so the
        // entries it listed are in the tree before the old selection is looked up. The connection
        // is captured by value: it is the one this load used, even if ftp has changed since.
        connect(worker, &FolderLoadingWorker::finished, this, [this, current, loaded, reselect] {
            if (current() && !reselect.isEmpty())
                select_path(reselect);
            // Where the connection stands, for the destination shown; asked off this thread.
            if (current() && loaded && upload_worker_) {
                LarkspanUploadWorker* uploader = upload_worker_;
                QMetaObject::invokeMethod(
                    uploader, [uploader, loaded] { uploader->locate(loaded); },
                    Qt::QueuedConnection);
            }
        });
        connect(worker, &FolderLoadingWorker::clear_tree, this, [this, current] {
            if (current())
                tree_builder_->clear_tree();
        });
        connect(worker, &FolderLoadingWorker::add_entry, this,
                [this, current](const QString& parent, const QString& path, const QString& name) {
                    if (current())
                        tree_builder_->add_entry(parent, path, name);
                });
        // Not tied to the current load: messages from an overtaken one are still worth having in
        // the log.
        connect(worker, &FolderLoadingWorker::log_signal, this,
                [this](const QString& message) { log(message); });
        connect(worker, &FolderLoadingWorker::update_progress, this, [this, current](int value) {
            if (current())
                progress_bar->setValue(value);
        });
        connect(worker, &FolderLoadingWorker::update_maximum, this, [this, current](int maximum) {
            if (current())
                progress_bar->setMaximum(maximum);
        });
        connect(worker, &FolderLoadingWorker::disable_tree, this, [this, current](bool disabled) {
            if (current())
                remote_file_tree->setDisabled(disabled);
        });
        connect(worker, &FolderLoadingWorker::show_progress, this, [this, current](bool visible) {
            if (current())
                progress_bar->setVisible(visible);
        });

        // Registered before the thread starts, so that a later load or the destructor can always
        // stop it and wait for it. Starting comes last, when the handlers are connected and no
        // early signal is lost.
        load_stops_.push_back(worker->stop_token());
        load_threads_.append(thread);
        folder_loading_thread = thread;
        folder_loading_worker = worker;
        thread->start();
    } catch (const std::exception& e) {
        const QString message =
            QStringLiteral("Error: the remote folders cannot be listed: ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Remote Folders"), message);
    }
}

// Walks up to the top level, putting each name in front: "img" inside "www" gives "www/img". The
// path has no leading slash, being relative to the session's current folder. Names come from the
// tree builder's entry_name, as in select_path, so the two fit together.
QString LarkspanLarkspanWindow::item_path(const QTreeWidgetItem* item) const {
    QStringList parts;
    for (const QTreeWidgetItem* i = item; i; i = i->parent())
        parts.prepend(FolderTreeBuilder::entry_name(i));
    return parts.join(QLatin1Char('/'));
}

// The reverse of item_path, going down one level per part. If a part is not there any more, for
// instance because the folder was deleted, it returns before touching the selection.
void LarkspanLarkspanWindow::select_path(const QString& path) {
    QTreeWidgetItem* found = nullptr;
    for (const QString& part : path.split(QLatin1Char('/'))) {
        QTreeWidgetItem* next = nullptr;
        const int count = found ? found->childCount() : remote_file_tree->topLevelItemCount();
        for (int i = 0; i < count && !next; ++i) {
            QTreeWidgetItem* item = found ? found->child(i) : remote_file_tree->topLevelItem(i);
            if (FolderTreeBuilder::entry_name(item) == part)
                next = item;
        }
        if (!next)
            return;
        found = next;
    }
    // This also refreshes the destination label, through itemSelectionChanged.
    remote_file_tree->setCurrentItem(found);
    remote_file_tree->scrollToItem(found);
}

void LarkspanLarkspanWindow::update_destination() {
    if (session_key_ != 0 && !directory_->session_connection(session_key_)) {
        destination_label->setText(QStringLiteral("Uploads go nowhere: %1 is not connected.")
                                       .arg(session_caption(session_key_)));
        return;
    }
    const QString base =
        base_folder_.isEmpty() ? QStringLiteral("the session's current folder") : base_folder_;
    const QList<QTreeWidgetItem*> selected = remote_file_tree->selectedItems();
    if (selected.isEmpty()) {
        destination_label->setText(QStringLiteral("Uploads go to: ") +
                                   larkspan::visible_text(base) +
                                   QStringLiteral(" (select a folder in the tree to change it)"));
        return;
    }
    const QString path = item_path(selected.first());
    // The slash is added only where the base lacks one: "/" and "www" give "/www", while
    // "/home/anna" and "www" give "/home/anna/www".
    const QString shown =
        base_folder_.isEmpty()
            ? path + QStringLiteral(" in the session's current folder")
            : (base_folder_.endsWith(QLatin1Char('/')) ? base_folder_ + path
                                                       : base_folder_ + QLatin1Char('/') + path);
    // An item without children may be a file or an empty folder, and the tree does not tell which.
    // The same test sets target_may_be_file in upload_local_paths, so what the label says and what
    // the job carries agree.
    destination_label->setText(
        selected.first()->childCount() > 0
            ? QStringLiteral("Uploads go to: ") + larkspan::visible_text(shown)
            : QStringLiteral("Uploads go to: ") + larkspan::visible_text(shown) +
                  QStringLiteral(" (the folder holding it, if it is a file)"));
}

// ---- Uploads ----

void LarkspanLarkspanWindow::ensure_worker() {
    if (upload_thread_)
        return;
    // One thread serves all uploads of the window, so its jobs run one after another in the order
    // they were queued. Later calls return early.
    upload_thread_ = new QThread(this);
    upload_thread_->setObjectName(QStringLiteral("upload"));
    upload_worker_ = new LarkspanUploadWorker;
    upload_worker_->moveToThread(upload_thread_);
    connect(upload_worker_, &LarkspanUploadWorker::log_signal, this,
            [this](const QString& message) {
                // The front of the queue is the job now running: its key is taken off in
                // upload_job_finished, which is delivered after the log lines that job sent before
                // it. Lines arriving with no job pending go to standard output.
                log_upload(job_sessions_.isEmpty() ? 0 : job_sessions_.head(), message);
            });
    connect(upload_worker_, &LarkspanUploadWorker::progress, this,
            &LarkspanLarkspanWindow::show_upload_progress);
    connect(upload_worker_, &LarkspanUploadWorker::job_finished, this,
            &LarkspanLarkspanWindow::upload_job_finished);
    connect(upload_worker_, &LarkspanUploadWorker::current_folder, this,
            [this](const QString& folder) {
                base_folder_ = folder;
                update_destination();
            });
    upload_thread_->start();
}

void LarkspanLarkspanWindow::select_folders() {
    const QString folder = larkspan::ui::dialogs().existing_directory(
        this, QStringLiteral("Select Folder"), QString());
    if (!folder.isEmpty())
        upload_folders({folder});
}

void LarkspanLarkspanWindow::select_files() {
    const QStringList files = larkspan::ui::dialogs().open_file_names(
        this, QStringLiteral("Select Files"), QString(), QString());
    if (!files.isEmpty())
        upload_files(files);
}

void LarkspanLarkspanWindow::upload_folders(const QStringList& folders) {
    QList<LocalPath> paths;
    for (const QString& folder : folders)
        paths.append(local_path_of(folder));
    upload_local_paths(UploadJob::Kind::Folders, paths);
}

void LarkspanLarkspanWindow::upload_files(const QStringList& files) {
    QList<LocalPath> paths;
    for (const QString& file : files)
        paths.append(local_path_of(file));
    upload_local_paths(UploadJob::Kind::Files, paths);
}

void LarkspanLarkspanWindow::upload_local_paths(UploadJob::Kind kind,
                                                const QList<LocalPath>& paths) {
    // Choosers and drop area meet here. The job is queued and the call returns before anything is
    // sent. It may be called again while a job is pending, as the drop area does for a mix of
    // folders and files.
    const bool folders = kind == UploadJob::Kind::Folders;
    try {
        // The session's connection as it is now: after a reconnect in its tab, the new one.
        const SessionConnection connection =
            session_key_ == 0 ? SessionConnection() : directory_->session_connection(session_key_);
        if (!connection) {
            const QString who = session_key_ == 0 ? QStringLiteral("No session is chosen")
                                                  : session_caption(session_key_) +
                                                        QStringLiteral(" is not connected");
            log_upload(session_key_, (folders ? QStringLiteral("Error uploading folders: ")
                                              : QStringLiteral("Error uploading files: ")) +
                                         who);
            show_status(QStringLiteral("Nothing uploaded: ") + who +
                            QStringLiteral(". Connect it in its tab, then try again."),
                        true);
            // The tree of a connection that is gone no longer shows what is on the server.
            if (session_key_ != 0)
                tree_builder_->clear_tree();
            update_destination();
            return;
        }
        ftp = connection;
        ensure_worker();
        UploadJob job;
        job.kind = kind;
        job.paths = paths;
        job.connection = connection;
        const QList<QTreeWidgetItem*> selected = remote_file_tree->selectedItems();
        // With nothing selected the target stays unset, and the upload goes to the session's
        // current folder, as the destination label says.
        if (!selected.isEmpty()) {
            job.target = item_path(selected.first());
            job.target_may_be_file = selected.first()->childCount() == 0;
        }
        job.serial = ++last_serial_;
        // Starts a new total only when no job is pending. Dropping a folder and two files makes
        // two jobs: the first resets the total, the second finds one pending and adds to it, so
        // one summary covers both.
        if (pending_uploads_ == 0)
            batch_ = UploadOutcome();
        ++pending_uploads_;
        // Remembered per job because the picker stays usable during an upload: the session chosen
        // at the end need not be the one the job belongs to. This queue and pending_uploads_ must
        // grow and shrink together.
        job_sessions_.enqueue(session_key_);
        set_uploading(true);
        // The lambda captures the worker and a copy of the job, since it runs on the upload thread
        // after this function has returned.
        LarkspanUploadWorker* worker = upload_worker_;
        QMetaObject::invokeMethod(
            worker, [worker, job] { worker->run(job); }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
        log((folders ? QStringLiteral("Error uploading folders: ")
                     : QStringLiteral("Error uploading files: ")) +
            error_text(e));
        show_status(larkspan::visible_text(error_text(e)), true);
    }
}

void LarkspanLarkspanWindow::cancel_uploads() {
    if (!uploading() || !upload_worker_)
        return;
    // Called directly and not through the event queue, where it would wait behind the very job it
    // is to stop. Serials only grow, so the last one given out covers the running job and those
    // queued after it.
    upload_worker_->cancel_through(last_serial_);
    // The disabled button doubles as the sign that a cancel is under way: show_upload_progress
    // checks it and leaves "Cancelling..." in place. The next batch enables it again.
    cancel_button->setEnabled(false);
    upload_progress_bar->setFormat(QStringLiteral("Cancelling..."));
}

void LarkspanLarkspanWindow::set_uploading(bool uploading) {
    select_folders_button->setEnabled(!uploading);
    select_files_button->setEnabled(!uploading);
    drag_drop_area->setEnabled(!uploading);
    // A further job in the same batch finds the row visible already, so it does not reset the bar
    // or revive the cancel button.
    if (uploading && !upload_progress_row->isVisible()) {
        upload_progress_bar->setValue(0);
        upload_progress_bar->setFormat(QStringLiteral("Preparing the upload"));
        cancel_button->setEnabled(true);
        show_status(QStringLiteral("Uploading..."), false);
        // The clock starts with the first progress report, so time spent preparing does not lower
        // the speed shown.
        transfer_clock_.invalidate();
    }
    upload_progress_row->setVisible(uploading);
}

void LarkspanLarkspanWindow::show_upload_progress(qint64 bytes_done, qint64 bytes_total,
                                                  int files_done, int files_total) {
    // Sent before the check for a cancel, so listeners get the reports even while the bar no
    // longer follows them.
    Q_EMIT upload_progress(bytes_done, bytes_total, files_done, files_total);
    if (!cancel_button->isEnabled())
        return;  // cancelling
    // A job's first report has both counts at zero. Restarting there measures the speed per job,
    // matching byte counts that start again as well.
    if (bytes_done == 0 && files_done == 0)
        transfer_clock_.restart();  // a request begins
    else if (!transfer_clock_.isValid())
        transfer_clock_.start();
    const QLocale locale;
    const auto size = [&locale](qint64 bytes) {
        return locale.formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
    };
    // Multiplied before dividing, as the integer quotient alone would be 0 until the end: 1500000
    // of 2000000 bytes gives 750. If there are only empty files the file count steps in, so 1 of 4
    // gives 250. With no files either, the bar stays at 0.
    const int value = bytes_total > 0
                          ? static_cast<int>(bytes_done * kProgressSteps / bytes_total)
                          : (files_total > 0 ? files_done * kProgressSteps / files_total : 0);
    upload_progress_bar->setValue(value);
    QString text = QStringLiteral("%1 of %2 files, %3 of %4")
                       .arg(files_done)
                       .arg(files_total)
                       .arg(size(bytes_done), size(bytes_total));
    const qint64 elapsed_ms = transfer_clock_.isValid() ? transfer_clock_.elapsed() : 0;
    // The first half second is left out, as a speed taken over a few milliseconds jumps about.
    // After 4000 ms, 10000000 bytes make 2500000 a second, and 15000000 more bytes show as 6 s
    // left.
    if (elapsed_ms >= 500 && bytes_done > 0) {
        const qint64 speed = bytes_done * 1000 / elapsed_ms;
        text += QStringLiteral(", %1/s").arg(size(speed));
        // The speed can round down to 0, as with 1 byte after 2000 ms, and must not become the
        // divisor.
        if (speed > 0 && bytes_total > bytes_done)
            text +=
                QStringLiteral(", %1 left").arg(duration_text((bytes_total - bytes_done) / speed));
    }
    upload_progress_bar->setFormat(text);
}

void LarkspanLarkspanWindow::upload_job_finished(const UploadOutcome& outcome) {
    const quint64 session = job_sessions_.isEmpty() ? 0 : job_sessions_.dequeue();
    add_outcome(batch_, outcome);
    // Only the last pending job goes on to the summary; until then the row stays up and the tree
    // is left alone. The summary line goes to the log of that last job's session.
    if (--pending_uploads_ > 0)
        return;

    const UploadSummary summary = summarize(batch_);
    // Standard output and the session's log have each failure on its own line already.
    log_upload(session, summary.line);
    show_status(summary.status, summary.problem);
    set_uploading(false);
    // The tree shows what the uploads added, from the session's connection as it is now.
    const SessionConnection now =
        session_key_ == 0 ? SessionConnection() : directory_->session_connection(session_key_);
    // Without a connection there is no reload here; update_session_states notices the loss at its
    // next look and clears the tree.
    if (now)
        start_folder_loading_thread();
    // Comes last, when the status line, the buttons and the reload are already settled for whoever
    // listens.
    Q_EMIT uploads_finished();
}
