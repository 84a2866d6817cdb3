#include "upload/upload_worker.h"
#include "platform/ui/console.h"

#include "platform/ftp/ftp_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>

#include <algorithm>
#include <thread>

using larkspan::error_text;

namespace ftp = larkspan::ftp;
using Clock = std::chrono::steady_clock;

namespace {

// Thrown when the window goes away in the middle of a request.
class Stopped : public std::runtime_error {
  public:
    Stopped() : std::runtime_error("The upload was stopped") {}
};

SessionConnection usable(const SessionConnection& connection) {
    if (!connection)
        throw ftp::NetworkError("No session connection is chosen");
    return connection;
}

constexpr auto kReportInterval = std::chrono::milliseconds(50);

QString not_utf8_message(const QString& path) {
    return QStringLiteral("Error: the local name of ") + path +
           QStringLiteral(" is not valid UTF-8; it is not uploaded");
}

// The names of a folder's entries as the system gives them, sorted.
QList<QByteArray> native_names(const QString& folder) {
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

LarkspanUploadWorker::LarkspanUploadWorker(QObject* parent) : QObject(parent) {}

void LarkspanUploadWorker::check_stop() const {
    if (stop_->load())
        throw Stopped();
}

void LarkspanUploadWorker::run(const UploadJob& job) {
    last_turn_ = Clock::now();
    bytes_total_ = bytes_done_ = bytes_file_ = 0;
    files_total_ = files_done_ = 0;
    int failed = 0;
    try {
        if (job.kind == UploadJob::Kind::Folders) {
            // Each folder is listed once, up front, so the progress knows its totals.
            std::vector<std::vector<Step>> plans;
            for (const QString& folder : job.paths) {
                plans.push_back(plan(folder));
                for (const Step& step : plans.back()) {
                    if (!step.is_folder) {
                        ++files_total_;
                        bytes_total_ += step.size;
                    }
                }
            }
            report_progress(true);
            for (int i = 0; i < job.paths.size(); ++i) {
                check_stop();
                Q_EMIT log_signal(QStringLiteral("Uploading folder: ") + job.paths[i]);
                if (!upload_planned_folder(job.paths[i], plans[static_cast<size_t>(i)],
                                           job.connection))
                    ++failed;
            }
            check_stop();
            if (failed == 0) {
                Q_EMIT log_signal(QStringLiteral("Folders uploaded successfully"));
            } else {
                Q_EMIT log_signal(QStringLiteral("Folder upload finished: %1 of %2 folders failed")
                                      .arg(failed)
                                      .arg(job.paths.size()));
            }
        } else {
            files_total_ = job.paths.size();
            for (const QString& path : job.paths)
                bytes_total_ += QFileInfo(path).isFile() ? QFileInfo(path).size() : 0;
            report_progress(true);
            for (const QString& path : job.paths) {
                check_stop();
                Q_EMIT log_signal(QStringLiteral("Uploading file: ") + path);
                if (!ftp_upload_file(path, job.connection))
                    ++failed;
            }
            check_stop();
            if (failed == 0) {
                Q_EMIT log_signal(QStringLiteral("Files uploaded successfully"));
            } else {
                Q_EMIT log_signal(QStringLiteral("File upload finished: %1 of %2 files failed")
                                      .arg(failed)
                                      .arg(job.paths.size()));
            }
        }
    } catch (const Stopped&) {
        // The window is going away: nothing more is sent or reported.
    } catch (const std::exception& e) {
        Q_EMIT log_signal((job.kind == UploadJob::Kind::Folders
                               ? QStringLiteral("Error uploading folders: ")
                               : QStringLiteral("Error uploading files: ")) +
                          error_text(e));
    }
    report_progress(true);
    Q_EMIT job_finished();
}

// Top-down, like a walk of the folder: at each folder, its subfolders are created, then its
// files are sent, then its subfolders are entered in the same order. A link to a folder is
// created but not entered; a folder that cannot be listed contributes nothing.
void LarkspanUploadWorker::plan_folder(const QString& folder, const QString& relative,
                                       std::vector<Step>& steps) {
    QDir dir(folder);
    if (!dir.isReadable())
        return;
    const QFileInfoList listed = dir.entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    // A name that is not valid UTF-8 comes from QDir with U+FFFD in place of its bad bytes:
    // sent so, it would name another file on the server. It is reported instead.
    const QList<QByteArray> native = native_names(folder);
    QFileInfoList entries;
    for (const QFileInfo& entry : listed) {
        if (native.contains(QFile::encodeName(entry.fileName())))
            entries.append(entry);
    }
    for (const QByteArray& name : native) {
        if (!ftp::is_valid_utf8(name)) {
            Step bad{false, dir.filePath(QFile::decodeName(name)), QString(), 0};
            bad.bad_name = true;
            steps.push_back(bad);
        }
    }
    QList<QFileInfo> subfolders;
    const auto remote_name = [&](const QFileInfo& entry) {
        return relative.isEmpty() ? entry.fileName()
                                  : relative + QLatin1Char('/') + entry.fileName();
    };
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            subfolders.append(entry);
            steps.push_back(Step{true, entry.filePath(), remote_name(entry), 0});
        }
    }
    for (const QFileInfo& entry : entries) {
        if (!entry.isDir())
            steps.push_back(Step{false, entry.filePath(), remote_name(entry),
                                 entry.isFile() ? entry.size() : 0});
    }
    for (const QFileInfo& entry : subfolders) {
        if (!entry.isSymLink())
            plan_folder(entry.filePath(), remote_name(entry), steps);
    }
}

std::vector<LarkspanUploadWorker::Step> LarkspanUploadWorker::plan(const QString& folder) {
    std::vector<Step> steps;
    plan_folder(folder, QString(), steps);
    return steps;
}

bool LarkspanUploadWorker::ftp_upload_folder(const QString& folder,
                                             const SessionConnection& connection) {
    return upload_planned_folder(folder, plan(folder), connection);
}

bool LarkspanUploadWorker::upload_planned_folder(const QString& folder,
                                                 const std::vector<Step>& steps,
                                                 const SessionConnection& connection) {
    std::size_t next = 0;
    bool all_sent = true;
    try {
        for (; next < steps.size(); ++next) {
            check_stop();
            const Step& step = steps[next];
            if (step.bad_name) {
                Q_EMIT log_signal(not_utf8_message(step.local));
                file_done(0);
                all_sent = false;
            } else if (step.is_folder) {
                make_folder(step.remote, connection);
            } else {
                send_file(step.local, step.remote, connection, step.size);
                Q_EMIT log_signal(QStringLiteral("Uploaded file: ") + step.local +
                                  QStringLiteral(" to ") + step.remote);
            }
        }
        return all_sent;
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        // The files left unsent count as done for the progress.
        for (; next < steps.size(); ++next) {
            if (!steps[next].is_folder)
                file_done(steps[next].size);
        }
        Q_EMIT log_signal(QStringLiteral("Error uploading folder ") + folder +
                          QStringLiteral(": ") + error_text(e));
        return false;
    }
}

bool LarkspanUploadWorker::ftp_upload_file(const QString& file,
                                           const SessionConnection& connection) {
    const QString remote = QFileInfo(file).fileName();
    const qint64 size = QFileInfo(file).isFile() ? QFileInfo(file).size() : 0;
    const QByteArray native = QFile::encodeName(file);
    if (!ftp::is_valid_utf8(native) || QFile::decodeName(native) != file) {
        file_done(size);
        Q_EMIT log_signal(not_utf8_message(file));
        return false;
    }
    try {
        send_file(file, remote, connection, size);
        Q_EMIT log_signal(QStringLiteral("Uploaded file: ") + file + QStringLiteral(" to ") +
                          remote);
        return true;
    } catch (const Stopped&) {
        throw;
    } catch (const std::exception& e) {
        file_done(size);
        Q_EMIT log_signal(QStringLiteral("Error uploading file ") + file + QStringLiteral(": ") +
                          error_text(e));
        return false;
    }
}

void LarkspanUploadWorker::make_folder(const QString& remote, const SessionConnection& connection) {
    const SessionConnection c = usable(connection);
    try {
        {
            std::lock_guard<std::mutex> lock(c->mutex());
            c->mkd(remote);
        }
        give_way(c->mutex());
        Q_EMIT log_signal(QStringLiteral("Created remote directory: ") + remote);
    } catch (const ftp::ReplyError&) {
        give_way(c->mutex());
        // Updating a site: the folder is there from an earlier upload.
        if (!remote_folder_exists(remote, c))
            throw;
        Q_EMIT log_signal(QStringLiteral("Remote directory exists: ") + remote);
    }
}

// The CWD probe: PWD, CWD into the folder, CWD back, as one operation under the lock.
bool LarkspanUploadWorker::remote_folder_exists(const QString& remote,
                                                const SessionConnection& connection) {
    bool exists = false;
    {
        std::lock_guard<std::mutex> lock(connection->mutex());
        try {
            const QString start = connection->pwd();
            connection->cwd(remote);
            exists = true;
            connection->cwd(start);
        } catch (const std::exception&) {
            // A folder entered but not left again is still a folder; the next command reports
            // the connection's state.
        }
    }
    give_way(connection->mutex());
    return exists;
}

void LarkspanUploadWorker::send_file(const QString& local, const QString& remote,
                                     const SessionConnection& connection, qint64 size) {
    const SessionConnection c = usable(connection);
    bytes_file_ = 0;
    const auto on_progress = [this](std::uint64_t sent) {
        check_stop();
        bytes_file_ = static_cast<qint64>(sent);
        report_progress(false);
    };
    {
        std::lock_guard<std::mutex> lock(c->mutex());
        c->stor(remote, local, on_progress);
    }
    give_way(c->mutex());
    file_done(size);
}

void LarkspanUploadWorker::file_done(qint64 size) {
    bytes_file_ = 0;
    bytes_done_ += size;
    ++files_done_;
    report_progress(false);
}

void LarkspanUploadWorker::report_progress(bool force) {
    const auto now = Clock::now();
    if (!force && files_done_ < files_total_ && now - last_report_ < kReportInterval)
        return;
    last_report_ = now;
    Q_EMIT progress(std::min(bytes_done_ + bytes_file_, bytes_total_), bytes_total_, files_done_,
                    files_total_);
}

// The connection's lock is not fair: a thread that releases it and asks again at once may get
// it back before a waiting thread wakes. After holding it for a while, the worker waits until
// another thread has taken it (or a short time has passed), so a waiting monitor or tree load
// gets its turn.
void LarkspanUploadWorker::give_way(std::mutex& mutex) {
    const auto now = Clock::now();
    if (now - last_turn_ < turn_interval)
        return;
    const auto deadline = now + std::chrono::milliseconds(1);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!mutex.try_lock())
            break;  // another thread has its turn now
        mutex.unlock();
    }
    last_turn_ = Clock::now();
}
