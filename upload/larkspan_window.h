#pragma once

#include "session/session_connection.h"
#include "upload/upload_worker.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QQueue>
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
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace larkspan::session {
class SessionDirectory;
}

// The upload window: sends chosen or dropped files and folders to the server of a session
// that is connected in a tab, over that session's connection as it is at the time of each
// request (it opens none of its own), and shows that server's folder tree. Items go to the
// folder selected in the tree, or to the connection's current folder when none is.
//
// Uploads run on a thread of the window, one request at a time; the buttons and the drop area
// stay disabled, and a progress bar with a Cancel button shows bytes, files, speed and time
// left, until the last request has ended. The outcome stays in the window's status line, which
// counts the files sent, cancelled, failed and not sent. Every message goes to standard output;
// but the lines of each upload go to the log of the session they went through instead, which
// writes them there too.
//
// The session picker shows each session's state as it is: the main window refills it when it
// opens the window and tells it when a tab logs in; the window looks again when the picker's
// list opens, when the window is activated and every second while it is shown.
class LarkspanLarkspanWindow : public QWidget {
    Q_OBJECT

  public:
    explicit LarkspanLarkspanWindow(larkspan::session::SessionDirectory* directory,
                                    QWidget* parent = nullptr);
    ~LarkspanLarkspanWindow() override;

    // Refills the session picker: one entry per session, its tab's caption (made distinct with
    // " (2)", " (3)"... where captions repeat), followed by " (Disconnected)" when it is not
    // connected. Each entry holds its session's key: the session is found by it, never by a
    // name or caption, which can repeat. The first entry becomes current.
    void refresh_sessions();
    // Brings the picker's entries up to date without a question: the same sessions get their
    // state and caption as they are now (a session added or gone refills the list, keeping the
    // session chosen). When the chosen session has connected, its tree is loaded; when it has
    // lost its connection, the tree is cleared and the window says so (while uploads run, only
    // the entries change: the uploads' end looks at the session again).
    void update_session_states();
    // The session picker's current entry changed (a refill included).
    void on_session_change();
    // Takes the connection of the session `key` and loads its tree.
    void connect_to_session(quint64 key);
    // Starts a tree load of the chosen session's connection. A load still running is told to
    // stop and ends on its own.
    void start_folder_loading_thread();

    void select_folders();
    void select_files();
    // Queue a request: each folder, under its own name with everything below it, or each file
    // goes into the destination folder.
    // Paths a chooser gave as text are taken back to the exact local names they stand for.
    void upload_folders(const QStringList& folders);
    void upload_files(const QStringList& files);
    void upload_local_paths(UploadJob::Kind kind, const QList<LocalPath>& paths);
    // Gives up every request queued or under way.
    void cancel_uploads();

    // Writes one message to standard output.
    void log(const QString& message);

    // True while a request is queued or running.
    bool uploading() const { return pending_uploads_ > 0; }
    // The key of the session chosen (0 when none).
    quint64 session_key() const { return session_key_; }

    QComboBox* session_dropdown = nullptr;
    QPushButton* select_folders_button = nullptr;
    QPushButton* select_files_button = nullptr;
    LarkspanDropArea* drag_drop_area = nullptr;
    QTreeWidget* remote_file_tree = nullptr;
    QLabel* destination_label = nullptr;          // where uploads go
    QProgressBar* progress_bar = nullptr;         // the tree load
    QWidget* upload_progress_row = nullptr;       // the bar and its Cancel, hidden when idle
    QProgressBar* upload_progress_bar = nullptr;  // the uploads: bytes, files, speed, time left
    QPushButton* cancel_button = nullptr;
    QLabel* status_label = nullptr;  // the outcome of the last uploads
    // The connection taken for the last tree load or request.
    SessionConnection ftp;
    QPointer<QThread> folder_loading_thread;
    // Lives on the load's thread, which deletes it: never dereference it from the UI thread.
    QPointer<FolderLoadingWorker> folder_loading_worker;

  Q_SIGNALS:
    // The last queued request has ended and the buttons are enabled again.
    void uploads_finished();
    // The progress of the request under way, as the bar shows it.
    void upload_progress(qint64 bytes_done, qint64 bytes_total, int files_done, int files_total);

  protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ensure_worker();
    void set_uploading(bool uploading);
    void show_upload_progress(qint64 bytes_done, qint64 bytes_total, int files_done,
                              int files_total);
    void upload_job_finished(const UploadOutcome& outcome);
    void show_status(const QString& text, bool problem);
    // What the picker calls the session `key` (the name it had when chosen, once its tab is
    // gone).
    QString session_caption(quint64 key) const;
    // The key of the picker's current entry (0 when none).
    quint64 picked_key() const;
    // The session `key` becomes the chosen one; its picker label is kept for messages.
    void choose_session(quint64 key);
    // The line in the log of the session `session`, or in the window's output when no tab has
    // that session.
    void log_upload(quint64 session, const QString& message);
    QString item_path(const QTreeWidgetItem* item) const;
    void update_destination();
    // Selects the tree's entry `path` when it is listed.
    void select_path(const QString& path);
    void not_connected(quint64 key);

    larkspan::session::SessionDirectory* directory_;
    quint64 session_key_ = 0;
    QString session_label_;  // what the picker called it when it was chosen
    QString base_folder_;    // the connection's current folder, as PWD gave it
    FolderTreeBuilder* tree_builder_ = nullptr;
    QThread* upload_thread_ = nullptr;
    LarkspanUploadWorker* upload_worker_ = nullptr;
    int pending_uploads_ = 0;
    // The session of each request queued or running, oldest first: the worker's lines belong
    // to the first.
    QQueue<quint64> job_sessions_;
    QTimer* session_check_ = nullptr;
    bool fitted_ = false;  // sized to its screen once, when first shown
    quint64 last_serial_ = 0;
    UploadOutcome batch_;  // the outcomes of the requests since the window was last idle
    QElapsedTimer transfer_clock_;
    // Each tree load has a number; only the last one's signals reach the tree.
    quint64 load_number_ = 0;
    std::vector<std::shared_ptr<std::atomic<bool>>> load_stops_;
    QList<QPointer<QThread>> load_threads_;
};
