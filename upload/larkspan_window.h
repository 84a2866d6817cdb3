#pragma once

#include "session/session_connection.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <memory>
#include <vector>

class FolderLoadingWorker;
class FolderTreeBuilder;
class LarkspanDropArea;
class LarkspanFTPApp;
class LarkspanUploadWorker;
class QComboBox;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// The upload window: sends chosen or dropped files and folders to the server of a session
// that is connected in a tab, over that tab's own connection (it opens none of its own), and
// shows that server's folder tree. Its messages go to standard output only.
//
// Uploads run on a thread of the window, one request at a time; the buttons and the drop area
// stay disabled, and a progress bar shows bytes and files, until the last request has ended.
class LarkspanLarkspanWindow : public QWidget {
    Q_OBJECT

  public:
    explicit LarkspanLarkspanWindow(LarkspanFTPApp* parent);
    ~LarkspanLarkspanWindow() override;

    // The session picker's current entry changed (the main window's refill included).
    void on_session_change();
    // Borrows the named session's connection and loads its tree.
    void connect_to_session(const QString& session_name);
    // Starts a tree load of `ftp`. A load still running is told to stop and ends on its own.
    void start_folder_loading_thread();

    void select_folders();
    void select_files();
    // Queue a request: each folder's content, or each file, goes into the working folder of
    // the connection borrowed now.
    void upload_folders(const QStringList& folders);
    void upload_files(const QStringList& files);

    // Writes one message to standard output.
    void log(const QString& message);

    // True while a request is queued or running.
    bool uploading() const { return pending_uploads_ > 0; }

    QComboBox* session_dropdown = nullptr;
    QPushButton* select_folders_button = nullptr;
    QPushButton* select_files_button = nullptr;
    LarkspanDropArea* drag_drop_area = nullptr;
    QTreeWidget* remote_file_tree = nullptr;
    QProgressBar* progress_bar = nullptr;         // the tree load
    QProgressBar* upload_progress_bar = nullptr;  // the uploads: bytes and files
    SessionConnection ftp;
    QPointer<QThread> folder_loading_thread;
    // Lives on the load's thread, which deletes it: never dereference it from the UI thread.
    QPointer<FolderLoadingWorker> folder_loading_worker;

  Q_SIGNALS:
    // The last queued request has ended and the buttons are enabled again.
    void uploads_finished();

  private:
    void queue_upload(bool folders, const QStringList& paths);
    void set_uploading(bool uploading);
    void show_upload_progress(qint64 bytes_done, qint64 bytes_total, int files_done,
                              int files_total);
    void upload_job_finished();

    LarkspanFTPApp* app_;
    FolderTreeBuilder* tree_builder_ = nullptr;
    QThread* upload_thread_ = nullptr;
    LarkspanUploadWorker* upload_worker_ = nullptr;
    int pending_uploads_ = 0;
    // Each tree load has a number; only the last one's signals reach the tree.
    quint64 load_number_ = 0;
    std::vector<std::shared_ptr<std::atomic<bool>>> load_stops_;
    QList<QPointer<QThread>> load_threads_;
};
