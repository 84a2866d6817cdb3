#pragma once

#include "session/session_connection.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

// A local path as the system names it: the exact bytes, which need not be valid UTF-8. A name
// that could not be told apart from another one (see local_path_of) carries why instead.
struct LocalPath {
    QByteArray native;
    QString error;  // non-empty: the item is reported with this text and not uploaded
};

// The exact local path behind a path a file chooser gave as text. A name that is not valid
// UTF-8 comes from the toolkit with U+FFFD in place of its bad bytes; its folder is then read
// to find the one name it stands for. Two names that read alike give an error.
LocalPath local_path_of(const QString& path);
// The exact local path of a dropped file URL ("file:///tmp/caf%E9.txt"); an empty path for a
// URL that does not name a local file.
QByteArray local_path_of_url(const QByteArray& encoded_url);
// A local path for messages: valid UTF-8 as text, each other byte as \xHH.
QString shown_path(const QByteArray& native);

// One request of the upload window: chosen or dropped folders, or files.
struct UploadJob {
    enum class Kind { Folders, Files };
    Kind kind = Kind::Files;
    QList<LocalPath> paths;
    // The connection of the session at the time of the request.
    SessionConnection connection;
    // Where the items go: a remote folder relative to the connection's working folder, or
    // empty for that folder itself. When `target_may_be_file` is set, the path is checked
    // first and, when it names no folder, the folder holding it is used.
    QString target;
    bool target_may_be_file = false;
    quint64 serial = 0;
};

// What became of one request.
struct UploadOutcome {
    UploadJob::Kind kind = UploadJob::Kind::Files;
    int files_sent = 0;
    int files_cancelled = 0;  // the file under way when the request was cancelled
    int files_not_sent = 0;   // files not begun: after a cancel, or after a folder's failure
    int items = 0;            // folders or files of the request
    QStringList failures;     // "what: why", in order
    QStringList leftovers;    // what the request left on the server, one sentence each
    QString destination;      // the remote folder, absolute where the server said so
    bool cancelled = false;
    bool nothing_to_send = false;  // the folders listed hold no files (only folders were made)
};
Q_DECLARE_METATYPE(UploadOutcome)

// Runs the upload window's requests on a thread of its own, one at a time, so that no window
// of the program waits for a transfer or for the connection's lock. Every command is sent
// under the connection's lock, one compound operation at a time (one MKD; one STOR with its
// TYPE I; one PWD + CWD + CWD back; one rename), so the session's tab, its tree loads and its
// monitors take their turns between them. Every line goes out through log_signal, in order.
//
// Each file goes to a temporary name beside its real one and is renamed into place once sent
// (LarkspanStagedUpload): a cancelled or failed transfer never leaves a part of a file under
// the real name.
class LarkspanUploadWorker : public QObject {
    Q_OBJECT

  public:
    explicit LarkspanUploadWorker(QObject* parent = nullptr);

    // Carries out one request to its end, then emits job_finished.
    void run(const UploadJob& job);
    // PWD on `connection`, then current_folder with the answer (nothing on a failure).
    void locate(const SessionConnection& connection);

    // Sends a local folder into `target` under its own name: the folder, then its subfolders
    // with MKD and its files, top-down. A MKD refused for a folder that already exists on the
    // server counts as done; any other failure stops the rest of this folder. True when
    // everything was sent.
    bool ftp_upload_folder(const QByteArray& folder, const QString& target,
                           const SessionConnection& connection);
    // Sends one local file under its base name into `target`.
    bool ftp_upload_file(const QByteArray& file, const QString& target,
                         const SessionConnection& connection);

    // Any thread: the transfer under way is given up and nothing more is sent (the window is
    // going away).
    void request_stop() { stop_->store(true); }
    // Any thread: the requests up to `serial` are given up; each ends reporting the cancel.
    void cancel_through(quint64 serial) { cancel_through_->store(serial); }

    // After holding the connection for this long, the worker leaves it free for a moment, so
    // that a thread waiting for it gets its turn even though the lock is not fair.
    std::chrono::milliseconds turn_interval{100};

  Q_SIGNALS:
    void log_signal(const QString& message);
    // Bytes and files done (sent or failed) of the request under way. Bytes count every
    // finished file in full and the file under way as far as it went.
    void progress(qint64 bytes_done, qint64 bytes_total, int files_done, int files_total);
    void current_folder(const QString& folder);
    void job_finished(const UploadOutcome& outcome);

  private:
    // One step of a folder upload.
    struct Step {
        enum class Kind { Folder, File, Unsendable };
        Kind kind = Kind::File;
        QByteArray local;
        QString remote;  // relative to the request's target folder
        qint64 size = 0;
        QString problem;  // Unsendable: why
    };
    void plan_folder(const QByteArray& folder, const QString& relative, std::vector<Step>& steps);
    std::vector<Step> plan(const QByteArray& folder);
    bool upload_planned_folder(const QByteArray& folder, const std::vector<Step>& steps,
                               const QString& target, const SessionConnection& connection);

    void send_file(const QByteArray& local, const QString& remote,
                   const SessionConnection& connection, qint64 size);
    void make_folder(const QString& remote, const SessionConnection& connection);
    bool remote_folder_exists(const QString& remote, const SessionConnection& connection);
    QString resolve_target(const UploadJob& job, QString& destination);
    void file_done(qint64 size);
    void fail(const QString& what, const QString& why);
    void report_progress(bool force);
    void give_way(std::mutex& mutex);
    void check_stop() const;

    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<quint64>> cancel_through_ =
        std::make_shared<std::atomic<quint64>>(0);
    quint64 serial_ = 0;  // of the request under way
    std::chrono::steady_clock::time_point last_turn_;
    std::chrono::steady_clock::time_point last_report_;
    qint64 bytes_total_ = 0;
    qint64 bytes_done_ = 0;  // of the files finished
    qint64 bytes_file_ = 0;  // of the file under way
    int files_total_ = 0;
    int files_done_ = 0;
    int files_sent_ = 0;
    int files_not_sent_ = 0;    // left after a folder's failure
    bool in_transfer_ = false;  // a file's bytes are going out
    QStringList failures_;
    QStringList leftovers_;
};
