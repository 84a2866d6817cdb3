#pragma once

#include "session/session_connection.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// One request of the upload window: chosen or dropped folders, or files, sent over the
// connection the window had borrowed when the request was made.
struct UploadJob {
    enum class Kind { Folders, Files };
    Kind kind = Kind::Files;
    QStringList paths;
    SessionConnection connection;
};

// Runs the upload window's requests on a thread of its own, one at a time, so that no window
// of the program waits for a transfer. Every command is sent under the connection's lock, one
// compound operation at a time (one MKD; one STOR with its TYPE I; one PWD + CWD + CWD back),
// so the session's tab, its tree loads and its monitors take their turns between them. Every
// line goes out through log_signal, in order.
class LarkspanUploadWorker : public QObject {
    Q_OBJECT

  public:
    explicit LarkspanUploadWorker(QObject* parent = nullptr);

    // Carries out one request to its end, then emits job_finished.
    void run(const UploadJob& job);

    // Sends the content of a local folder into the connection's working folder (the folder
    // itself is not created): its subfolders with MKD, its files with STOR, top-down. A MKD
    // refused for a folder that already exists on the server counts as done; any other
    // failure stops the rest of this folder. True when everything was sent.
    bool ftp_upload_folder(const QString& folder, const SessionConnection& connection);
    // Sends one local file under its base name into the connection's working folder.
    bool ftp_upload_file(const QString& file, const SessionConnection& connection);

    // Any thread: the transfer under way is given up and nothing more is sent.
    void request_stop() { stop_->store(true); }

    // After holding the connection for this long, the worker leaves it free for a moment, so
    // that a thread waiting for it gets its turn even though the lock is not fair.
    std::chrono::milliseconds turn_interval{100};

  Q_SIGNALS:
    void log_signal(const QString& message);
    // Bytes and files done (sent or failed) of the request under way.
    void progress(qint64 bytes_done, qint64 bytes_total, int files_done, int files_total);
    void job_finished();

  private:
    // One step of a folder upload.
    struct Step {
        bool is_folder = false;
        QString local;
        QString remote;
        qint64 size = 0;
        bool bad_name = false;  // a file whose name is not valid UTF-8: reported, not sent
    };
    static void plan_folder(const QString& folder, const QString& relative,
                            std::vector<Step>& steps);
    static std::vector<Step> plan(const QString& folder);
    bool upload_planned_folder(const QString& folder, const std::vector<Step>& steps,
                               const SessionConnection& connection);

    void send_file(const QString& local, const QString& remote, const SessionConnection& connection,
                   qint64 size);
    void make_folder(const QString& remote, const SessionConnection& connection);
    bool remote_folder_exists(const QString& remote, const SessionConnection& connection);
    void file_done(qint64 size);
    void report_progress(bool force);
    void give_way(std::mutex& mutex);
    void check_stop() const;

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point last_turn_;
    std::chrono::steady_clock::time_point last_report_;
    qint64 bytes_total_ = 0;
    qint64 bytes_done_ = 0;  // of the files finished
    qint64 bytes_file_ = 0;  // of the file under way
    int files_total_ = 0;
    int files_done_ = 0;
};
