#include "upload/larkspan_window.h"

#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "upload/drop_area.h"
#include "upload/upload_worker.h"

#include <QComboBox>
#include <QIcon>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

using larkspan::error_text;

namespace {

// Thrown when the chosen session has no connection to borrow.
class NoConnection : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr int kProgressSteps = 1000;

}  // namespace

LarkspanLarkspanWindow::LarkspanLarkspanWindow(LarkspanFTPApp* parent)
    : QWidget(parent, Qt::Window), app_(parent) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(QStringLiteral("Larkspan"));
    setGeometry(100, 100, 800, 600);

    auto* layout = new QVBoxLayout(this);
    session_dropdown = new QComboBox(this);
    layout->addWidget(session_dropdown);
    select_folders_button = new QPushButton(QStringLiteral("Select Folders"), this);
    layout->addWidget(select_folders_button);
    select_files_button = new QPushButton(QStringLiteral("Select Files"), this);
    layout->addWidget(select_files_button);
    drag_drop_area = new LarkspanDropArea(this);
    drag_drop_area->setFixedHeight(200);
    layout->addWidget(drag_drop_area);
    remote_file_tree = new QTreeWidget(this);
    remote_file_tree->setHeaderLabel(QStringLiteral("Remote Files"));
    layout->addWidget(remote_file_tree);
    progress_bar = new QProgressBar(this);
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);
    upload_progress_bar = new QProgressBar(this);
    upload_progress_bar->setRange(0, kProgressSteps);
    upload_progress_bar->setVisible(false);
    layout->addWidget(upload_progress_bar);

    tree_builder_ = new FolderTreeBuilder(remote_file_tree, this);

    connect(session_dropdown, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { on_session_change(); });
    connect(select_folders_button, &QPushButton::clicked, this, [this] { select_folders(); });
    connect(select_files_button, &QPushButton::clicked, this, [this] { select_files(); });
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

// ---- Sessions ----

void LarkspanLarkspanWindow::on_session_change() {
    try {
        const QString text = session_dropdown->currentText();
        log(QStringLiteral("Session change requested: ") + text);
        if (text.isEmpty())
            return;
        QString name = text;
        name.remove(QStringLiteral(" (Disconnected)"));
        log(QStringLiteral("Processed session name: ") + name);
        if (!app_->is_session_connected(name)) {
            log(QStringLiteral("Session ") + name + QStringLiteral(" is not connected."));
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
        ftp = app_->get_ftp_connection(session_name);
        if (!ftp)
            throw NoConnection("No FTP connection found for session: " +
                               session_name.toStdString());
        log(QStringLiteral("FTP connection obtained for session: ") + session_name);
        log(QStringLiteral("Connected to session: ") + session_name);
        start_folder_loading_thread();
    } catch (const NoConnection& e) {
        log(error_text(e));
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

        auto* thread = new QThread;
        auto* worker = new FolderLoadingWorker(ftp);
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &FolderLoadingWorker::run);
        // Direct: the thread ends even while the UI thread waits for it (the window closing).
        connect(worker, &FolderLoadingWorker::finished, thread, &QThread::quit,
                Qt::DirectConnection);
        connect(worker, &FolderLoadingWorker::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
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

// ---- Uploads ----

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
    queue_upload(true, folders);
}

void LarkspanLarkspanWindow::upload_files(const QStringList& files) {
    queue_upload(false, files);
}

void LarkspanLarkspanWindow::queue_upload(bool folders, const QStringList& paths) {
    try {
        if (!upload_thread_) {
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
            upload_thread_->start();
        }
        UploadJob job;
        job.kind = folders ? UploadJob::Kind::Folders : UploadJob::Kind::Files;
        job.paths = paths;
        job.connection = ftp;
        ++pending_uploads_;
        set_uploading(true);
        LarkspanUploadWorker* worker = upload_worker_;
        QMetaObject::invokeMethod(
            worker, [worker, job] { worker->run(job); }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
        log((folders ? QStringLiteral("Error uploading folders: ")
                     : QStringLiteral("Error uploading files: ")) +
            error_text(e));
    }
}

void LarkspanLarkspanWindow::set_uploading(bool uploading) {
    select_folders_button->setEnabled(!uploading);
    select_files_button->setEnabled(!uploading);
    drag_drop_area->setEnabled(!uploading);
    if (uploading && !upload_progress_bar->isVisible()) {
        upload_progress_bar->setValue(0);
        upload_progress_bar->setFormat(QStringLiteral("Preparing the upload"));
    }
    upload_progress_bar->setVisible(uploading);
}

void LarkspanLarkspanWindow::show_upload_progress(qint64 bytes_done, qint64 bytes_total,
                                                  int files_done, int files_total) {
    const QLocale locale;
    const int value = bytes_total > 0
                          ? static_cast<int>(bytes_done * kProgressSteps / bytes_total)
                          : (files_total > 0 ? files_done * kProgressSteps / files_total : 0);
    upload_progress_bar->setValue(value);
    upload_progress_bar->setFormat(
        QStringLiteral("%1 of %2 files, %3 of %4")
            .arg(files_done)
            .arg(files_total)
            .arg(locale.formattedDataSize(bytes_done, 1, QLocale::DataSizeTraditionalFormat))
            .arg(locale.formattedDataSize(bytes_total, 1, QLocale::DataSizeTraditionalFormat)));
}

void LarkspanLarkspanWindow::upload_job_finished() {
    if (--pending_uploads_ > 0)
        return;
    set_uploading(false);
    // The tree shows what the uploads added.
    if (ftp && ftp->is_open())
        start_folder_loading_thread();
    Q_EMIT uploads_finished();
}
