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

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

using larkspan::error_text;

namespace {

// Thrown when the chosen session has no connection to take.
class NoConnection : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr int kProgressSteps = 1000;
// How many failures the status line lists; the rest are on standard output.
constexpr int kFailuresShown = 5;

QString files_text(int count) {
    return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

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

LarkspanLarkspanWindow::LarkspanLarkspanWindow(larkspan::session::SessionDirectory* directory,
                                               QWidget* parent)
    : QWidget(parent, Qt::Window), directory_(directory) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(QStringLiteral("Larkspan"));
    setGeometry(100, 100, 800, 600);
    larkspan::ui::fit_to_screen(this);

    auto* layout = new QVBoxLayout(this);
    session_dropdown = new QComboBox(this);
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
    layout->addWidget(remote_file_tree);
    destination_label = new QLabel(this);
    destination_label->setTextFormat(Qt::PlainText);
    destination_label->setWordWrap(true);
    layout->addWidget(destination_label);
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
    layout->addWidget(upload_progress_row);

    status_label = new QLabel(this);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_label);

    tree_builder_ = new FolderTreeBuilder(remote_file_tree, this);
    ensure_worker();
    update_destination();

    connect(session_dropdown, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { on_session_change(); });
    connect(select_folders_button, &QPushButton::clicked, this, [this] { select_folders(); });
    connect(select_files_button, &QPushButton::clicked, this, [this] { select_files(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_uploads(); });
    connect(remote_file_tree, &QTreeWidget::itemSelectionChanged, this,
            [this] { update_destination(); });
}

LarkspanLarkspanWindow::~LarkspanLarkspanWindow() {
    if (upload_worker_) {
        upload_worker_->request_stop();
        upload_thread_->quit();
        upload_thread_->wait();
        delete upload_worker_;
    }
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

void LarkspanLarkspanWindow::show_status(const QString& text, bool problem) {
    status_label->setText(text);
    // Red in light and dark palettes alike; the usual text colour otherwise.
    status_label->setStyleSheet(problem ? QStringLiteral("color: #d03030;") : QString());
}

// ---- Sessions ----

QString LarkspanLarkspanWindow::session_caption(const QString& name) const {
    for (const auto& entry : directory_->sessions()) {
        if (entry.name == name)
            return entry.caption;
    }
    return name;
}

void LarkspanLarkspanWindow::refresh_sessions() {
    session_dropdown->clear();
    for (const auto& entry : directory_->sessions()) {
        session_dropdown->addItem(
            entry.connected ? entry.caption : entry.caption + QStringLiteral(" (Disconnected)"),
            entry.name);
    }
}

void LarkspanLarkspanWindow::not_connected(const QString& name) {
    const QString text = QStringLiteral(
                             "%1 is not connected: connect it in its tab, or choose "
                             "a connected session.")
                             .arg(session_caption(name));
    show_status(text, true);
    tree_builder_->clear_tree();
    update_destination();
}

void LarkspanLarkspanWindow::on_session_change() {
    try {
        const QString text = session_dropdown->currentText();
        log(QStringLiteral("Session change requested: ") + text);
        if (text.isEmpty())
            return;
        QString name = session_dropdown->currentData().toString();
        if (name.isEmpty()) {
            name = text;
            name.remove(QStringLiteral(" (Disconnected)"));
        }
        log(QStringLiteral("Processed session name: ") + name);
        session_name_ = name;
        if (!directory_->session_connection(name)) {
            log(QStringLiteral("Session ") + name + QStringLiteral(" is not connected."));
            not_connected(name);
            larkspan::ui::dialogs().warning(
                this, QStringLiteral("Session Not Connected"),
                QStringLiteral("The selected session is not connected."));
            return;
        }
        connect_to_session(name);
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Error changing session: ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"), message);
    }
}

void LarkspanLarkspanWindow::connect_to_session(const QString& session_name) {
    try {
        log(QStringLiteral("Attempting to connect to session: ") + session_name);
        session_name_ = session_name;
        ftp = directory_->session_connection(session_name);
        if (!ftp)
            throw NoConnection("No FTP connection found for session: " +
                               session_name.toStdString());
        log(QStringLiteral("FTP connection obtained for session: ") + session_name);
        log(QStringLiteral("Connected to session: ") + session_name);
        show_status(QString(), false);
        start_folder_loading_thread();
    } catch (const NoConnection& e) {
        log(error_text(e));
        not_connected(session_name);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Connection Error"), error_text(e));
    } catch (const std::exception& e) {
        const QString message = QStringLiteral("Error connecting to session ") + session_name +
                                QStringLiteral(": ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Connection Error"), message);
    }
}

// ---- Remote tree ----

void LarkspanLarkspanWindow::start_folder_loading_thread() {
    try {
        // An earlier load still running stops before its next command and deletes itself; its
        // last signals no longer reach the tree.
        for (const auto& stop : load_stops_)
            stop->store(true);
        load_stops_.clear();
        load_threads_.removeAll(QPointer<QThread>());
        const quint64 number = ++load_number_;
        const auto current = [this, number] { return number == load_number_; };
        // The session's connection as it is now (a reconnect replaces it).
        if (!session_name_.isEmpty())
            ftp = directory_->session_connection(session_name_);
        base_folder_.clear();
        update_destination();

        auto* thread = new QThread;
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
        const QString reselect = before.isEmpty() ? QString() : item_path(before.first());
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

        load_stops_.push_back(worker->stop_token());
        load_threads_.append(thread);
        folder_loading_thread = thread;
        folder_loading_worker = worker;
        thread->start();
    } catch (const std::exception& e) {
        const QString message =
            QStringLiteral("Error starting folder loading thread: ") + error_text(e);
        log(message);
        larkspan::ui::dialogs().critical(this, QStringLiteral("Thread Error"), message);
    }
}

QString LarkspanLarkspanWindow::item_path(const QTreeWidgetItem* item) const {
    QStringList parts;
    for (const QTreeWidgetItem* i = item; i; i = i->parent())
        parts.prepend(FolderTreeBuilder::entry_name(i));
    return parts.join(QLatin1Char('/'));
}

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
    remote_file_tree->setCurrentItem(found);
    remote_file_tree->scrollToItem(found);
}

void LarkspanLarkspanWindow::update_destination() {
    if (!session_name_.isEmpty() && !directory_->session_connection(session_name_)) {
        destination_label->setText(QStringLiteral("Uploads go nowhere: %1 is not connected.")
                                       .arg(session_caption(session_name_)));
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
    const QString shown =
        base_folder_.isEmpty()
            ? path + QStringLiteral(" in the session's current folder")
            : (base_folder_.endsWith(QLatin1Char('/')) ? base_folder_ + path
                                                       : base_folder_ + QLatin1Char('/') + path);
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
    upload_thread_ = new QThread(this);
    upload_thread_->setObjectName(QStringLiteral("upload"));
    upload_worker_ = new LarkspanUploadWorker;
    upload_worker_->moveToThread(upload_thread_);
    connect(upload_worker_, &LarkspanUploadWorker::log_signal, this,
            [this](const QString& message) { log(message); });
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
    const bool folders = kind == UploadJob::Kind::Folders;
    try {
        // The session's connection as it is now: after a reconnect in its tab, the new one.
        const SessionConnection connection = session_name_.isEmpty()
                                                 ? SessionConnection()
                                                 : directory_->session_connection(session_name_);
        if (!connection) {
            const QString who = session_name_.isEmpty() ? QStringLiteral("No session is chosen")
                                                        : session_caption(session_name_) +
                                                              QStringLiteral(" is not connected");
            log((folders ? QStringLiteral("Error uploading folders: ")
                         : QStringLiteral("Error uploading files: ")) +
                who);
            show_status(QStringLiteral("Nothing uploaded: ") + who +
                            QStringLiteral(". Connect it in its tab, then try again."),
                        true);
            // The tree of a connection that is gone no longer shows what is on the server.
            if (!session_name_.isEmpty())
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
        if (!selected.isEmpty()) {
            job.target = item_path(selected.first());
            job.target_may_be_file = selected.first()->childCount() == 0;
        }
        job.serial = ++last_serial_;
        if (pending_uploads_ == 0)
            batch_ = UploadOutcome();
        ++pending_uploads_;
        set_uploading(true);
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
    upload_worker_->cancel_through(last_serial_);
    cancel_button->setEnabled(false);
    upload_progress_bar->setFormat(QStringLiteral("Cancelling..."));
}

void LarkspanLarkspanWindow::set_uploading(bool uploading) {
    select_folders_button->setEnabled(!uploading);
    select_files_button->setEnabled(!uploading);
    drag_drop_area->setEnabled(!uploading);
    if (uploading && !upload_progress_row->isVisible()) {
        upload_progress_bar->setValue(0);
        upload_progress_bar->setFormat(QStringLiteral("Preparing the upload"));
        cancel_button->setEnabled(true);
        show_status(QStringLiteral("Uploading..."), false);
        transfer_clock_.invalidate();
    }
    upload_progress_row->setVisible(uploading);
}

void LarkspanLarkspanWindow::show_upload_progress(qint64 bytes_done, qint64 bytes_total,
                                                  int files_done, int files_total) {
    Q_EMIT upload_progress(bytes_done, bytes_total, files_done, files_total);
    if (!cancel_button->isEnabled())
        return;  // cancelling
    if (bytes_done == 0 && files_done == 0)
        transfer_clock_.restart();  // a request begins
    else if (!transfer_clock_.isValid())
        transfer_clock_.start();
    const QLocale locale;
    const auto size = [&locale](qint64 bytes) {
        return locale.formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
    };
    const int value = bytes_total > 0
                          ? static_cast<int>(bytes_done * kProgressSteps / bytes_total)
                          : (files_total > 0 ? files_done * kProgressSteps / files_total : 0);
    upload_progress_bar->setValue(value);
    QString text = QStringLiteral("%1 of %2 files, %3 of %4")
                       .arg(files_done)
                       .arg(files_total)
                       .arg(size(bytes_done), size(bytes_total));
    const qint64 elapsed_ms = transfer_clock_.isValid() ? transfer_clock_.elapsed() : 0;
    if (elapsed_ms >= 500 && bytes_done > 0) {
        const qint64 speed = bytes_done * 1000 / elapsed_ms;
        text += QStringLiteral(", %1/s").arg(size(speed));
        if (speed > 0 && bytes_total > bytes_done)
            text +=
                QStringLiteral(", %1 left").arg(duration_text((bytes_total - bytes_done) / speed));
    }
    upload_progress_bar->setFormat(text);
}

void LarkspanLarkspanWindow::upload_job_finished(const UploadOutcome& outcome) {
    batch_.kind = outcome.kind;
    batch_.files_sent += outcome.files_sent;
    batch_.items += outcome.items;
    batch_.failures += outcome.failures;
    batch_.cancelled = batch_.cancelled || outcome.cancelled;
    batch_.nothing_to_send = outcome.nothing_to_send && (batch_.files_sent == 0);
    if (!outcome.destination.isEmpty())
        batch_.destination = outcome.destination;
    if (--pending_uploads_ > 0)
        return;

    // One line per failure: nothing in a name or in a server's text adds a line of its own.
    const QString sent = files_text(batch_.files_sent) + QStringLiteral(" uploaded to ") +
                         larkspan::visible_text(batch_.destination);
    QString status;
    bool problem = true;
    if (batch_.cancelled) {
        status = QStringLiteral("Upload cancelled; ") + sent + QStringLiteral(" before that.");
    } else if (!batch_.failures.isEmpty()) {
        status = sent + QStringLiteral("; %1 failed:").arg(batch_.failures.size());
        for (int i = 0; i < batch_.failures.size() && i < kFailuresShown; ++i)
            status += QLatin1Char('\n') + larkspan::visible_text(batch_.failures[i]);
        if (batch_.failures.size() > kFailuresShown)
            status += QStringLiteral("\nand %1 more (see the program's output)")
                          .arg(batch_.failures.size() - kFailuresShown);
    } else if (batch_.nothing_to_send) {
        status = QStringLiteral("Nothing uploaded: the folder holds no files or folders.");
    } else {
        status = sent;
        problem = false;
    }
    // Standard output has each failure on its own line already.
    log(batch_.failures.isEmpty() || batch_.cancelled
            ? status
            : sent + QStringLiteral("; %1 failed").arg(batch_.failures.size()));
    show_status(status, problem);
    set_uploading(false);
    // The tree shows what the uploads added, from the session's connection as it is now.
    const SessionConnection now = session_name_.isEmpty()
                                      ? SessionConnection()
                                      : directory_->session_connection(session_name_);
    if (now)
        start_folder_loading_thread();
    Q_EMIT uploads_finished();
}
