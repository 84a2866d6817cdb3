#include "sync/sync_worker.h"
#include "platform/ui/console.h"

#include "platform/ftp/ftp_client.h"
#include "session/certificate_trust.h"
#include "session/server_connection.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

using larkspan::error_text;

namespace ftp = larkspan::ftp;
namespace watch = larkspan::watch;
using larkspan::sync::SyncControl;
using larkspan::sync::SyncTimings;

namespace larkspan::sync {

RemotePath remote_path_of(const QString& local_folder, const QString& remote_folder,
                          const QString& local_path) {
    const QString relative =
        QDir::fromNativeSeparators(QDir(local_folder).relativeFilePath(local_path));
    QString remote = remote_folder;
    if (!remote.isEmpty() && !remote.endsWith(QLatin1Char('/')))
        remote += QLatin1Char('/');
    remote += relative;
    return {relative, remote};
}

}  // namespace larkspan::sync

namespace {

// How the report of a local name that is not valid UTF-8 ends.
const QString kNotUploaded = QStringLiteral("uploaded");
const QString kNotDeleted = QStringLiteral("deleted on the server");
const QString kNotRenamed = QStringLiteral("renamed on the server");

// The size of the local file now, in bytes.
std::uint64_t local_file_size(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        throw ftp::LocalFileError("Cannot read the size of " + path.toStdString() + ": " +
                                  std::strerror(errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

LarkspanFTPEventHandlerWrapper::LarkspanFTPEventHandlerWrapper(
    SessionConnection connection, const QString& host, const QString& remote_folder_,
    const QString& local_folder_, bool quickconnect_in_use_, LogFunction log_function,
    std::optional<QString> username, std::optional<QString> password, SyncTimings timings,
    std::shared_ptr<SyncControl> control)
    : remote_folder(remote_folder_),
      local_folder(local_folder_),
      quickconnect_in_use(quickconnect_in_use_),
      timings_(std::move(timings)),
      control_(control ? std::move(control) : std::make_shared<SyncControl>()) {
    if (log_function)
        connect(this, &LarkspanFTPEventHandlerWrapper::log_signal, this, log_function,
                Qt::DirectConnection);
    connect(this, &LarkspanFTPEventHandlerWrapper::reconnection_signal, this,
            &LarkspanFTPEventHandlerWrapper::reconnect);
    connect(this, &LarkspanFTPEventHandlerWrapper::process_event_signal, this,
            &LarkspanFTPEventHandlerWrapper::process_event_queue, Qt::QueuedConnection);
    if (!connection)
        throw std::runtime_error("Not connected to a server");
    ftp = std::move(connection);
    ftp_host = host;
    ftp_user = std::move(username);
    ftp_pass = std::move(password);
    QTimer::singleShot(0, this, [this] { setup_timers(); });
}

LarkspanFTPEventHandlerWrapper::~LarkspanFTPEventHandlerWrapper() = default;

// ---- Notifier thread ----

// A local name that is not valid UTF-8 reaches the worker with U+FFFD in place of its bad bytes
// (QFile::decodeName): sent so, it would name another file on the server. Such changes are
// queued as "bad name" changes, which only report the file.

void LarkspanFTPEventHandlerWrapper::on_created(const watch::ChangeEvent& event) {
    if (event.is_directory)
        return;
    if (!local_name_is_utf8(event.src_path, event.src_native))
        queue_event(QStringLiteral("bad name"), event.src_path, kNotUploaded);
    else
        queue_event(QStringLiteral("created"), event.src_path);
}

void LarkspanFTPEventHandlerWrapper::on_modified(const watch::ChangeEvent& event) {
    if (event.is_directory)
        return;
    if (!local_name_is_utf8(event.src_path, event.src_native))
        queue_event(QStringLiteral("bad name"), event.src_path, kNotUploaded);
    else
        queue_event(QStringLiteral("modified"), event.src_path);
}

void LarkspanFTPEventHandlerWrapper::on_deleted(const watch::ChangeEvent& event) {
    if (event.is_directory)
        return;
    if (!local_name_is_utf8(event.src_path, event.src_native))
        queue_event(QStringLiteral("bad name"), event.src_path, kNotDeleted);
    else
        queue_event(QStringLiteral("deleted"), event.src_path);
}

void LarkspanFTPEventHandlerWrapper::on_moved(const watch::ChangeEvent& event) {
    if (event.is_directory)
        return;
    if (!local_name_is_utf8(event.dest_path, event.dest_native)) {
        queue_event(QStringLiteral("bad name"), event.dest_path, kNotRenamed);
    } else if (!local_name_is_utf8(event.src_path, event.src_native)) {
        // The server never got the file under its old name: it is sent under the new one.
        queue_event(QStringLiteral("created"), event.dest_path);
    } else {
        queue_event(QStringLiteral("moved"), event.src_path, event.dest_path);
    }
}

bool LarkspanFTPEventHandlerWrapper::local_name_is_utf8(const QString& path,
                                                        const QByteArray& native) {
    const QByteArray bytes = native.isEmpty() ? QFile::encodeName(path) : native;
    return ftp::is_valid_utf8(bytes) && QFile::encodeName(path) == bytes;
}

void LarkspanFTPEventHandlerWrapper::dispatch(const watch::ChangeEvent& event) {
    switch (event.type) {
        case watch::ChangeType::Created:
            on_created(event);
            break;
        case watch::ChangeType::Modified:
            on_modified(event);
            break;
        case watch::ChangeType::Deleted:
            on_deleted(event);
            break;
        case watch::ChangeType::Moved:
            on_moved(event);
            break;
        case watch::ChangeType::Rescan:
            break;
    }
}

void LarkspanFTPEventHandlerWrapper::queue_event(const QString& kind, const QString& path,
                                                 const QString& destination) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        event_queue.push_back({kind, path, destination});
        if (kind == QLatin1String("deleted") || kind == QLatin1String("moved"))
            ++leaving_[path];
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    // One signal wakes the worker; the changes queued meanwhile are taken by the same run.
    if (wake)
        Q_EMIT process_event_signal();
}

// ---- Monitor thread ----

std::optional<LarkspanFTPEventHandlerWrapper::QueuedChange>
LarkspanFTPEventHandlerWrapper::take_change() {
    std::lock_guard<std::mutex> lock(event_mutex_);
    if (event_queue.empty() || control_->abandoned()) {
        wake_pending_ = false;
        return std::nullopt;
    }
    QueuedChange change = std::move(event_queue.front());
    event_queue.pop_front();
    if (change.kind == QLatin1String("deleted") || change.kind == QLatin1String("moved")) {
        auto it = leaving_.find(change.path);
        if (it != leaving_.end() && --it.value() <= 0)
            leaving_.erase(it);
    }
    return change;
}

bool LarkspanFTPEventHandlerWrapper::leaves_later(const QString& path) {
    std::lock_guard<std::mutex> lock(event_mutex_);
    return leaving_.value(path) > 0;
}

void LarkspanFTPEventHandlerWrapper::process_event_queue() {
    while (const auto change = take_change()) {
        if (change->kind == QLatin1String("bad name")) {
            // Reported once while the file keeps its name, however often it changes.
            const bool upload = change->destination == kNotUploaded;
            if (!upload || !bad_names_reported_.contains(change->path))
                log(QStringLiteral("Error: the local name of ") + change->path +
                    QStringLiteral(" is not valid UTF-8; it is not ") + change->destination);
            if (upload)
                bad_names_reported_.insert(change->path);
            else
                bad_names_reported_.remove(change->path);
            continue;
        }
        if (change->kind == QLatin1String("moved")) {
            if (files_in_process.contains(change->path) ||
                files_in_process.contains(change->destination))
                continue;
            files_in_process.insert(change->destination);
            // A file changed just before it was moved: the server holds its old content under
            // the old name, so the new name gets the new content after the rename.
            const bool changed = not_sent_.remove(change->path);
            if (move_remote_file(change->path, change->destination) == MoveResult::Renamed &&
                changed) {
                if (leaves_later(change->destination))
                    not_sent_.insert(change->destination);
                else
                    queue_upload(change->destination);
            }
            files_in_process.remove(change->destination);
            continue;
        }
        if (files_in_process.contains(change->path))
            continue;
        const bool upload =
            change->kind == QLatin1String("created") || change->kind == QLatin1String("modified");
        // A file that a change already waiting deletes or moves away is not sent: that change
        // handles it (editors save through a temporary file they rename at once).
        if (upload && leaves_later(change->path)) {
            not_sent_.insert(change->path);
            continue;
        }
        if (change->kind == QLatin1String("deleted"))
            not_sent_.remove(change->path);
        files_in_process.insert(change->path);
        if (upload)
            queue_upload(change->path);
        else if (change->kind == QLatin1String("deleted"))
            delete_file(change->path);
        files_in_process.remove(change->path);
    }
}

void LarkspanFTPEventHandlerWrapper::queue_upload(const QString& local_path) {
    try {
        for (const QString& waiting : upload_queue) {
            if (waiting == local_path)
                return;
        }
        upload_queue.push_back(local_path);
        log(QStringLiteral("Queued file for upload: ") + local_path);
        if (!uploading)
            process_next_upload();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error in queue_upload: ") + error_text(e));
    }
}

void LarkspanFTPEventHandlerWrapper::process_next_upload() {
    while (!upload_queue.empty() && !uploading) {
        uploading = true;
        const QString path = upload_queue.front();
        upload_queue.pop_front();
        try {
            upload_file(path, 3);
        } catch (const std::exception& e) {
            // Ends this file only: the files queued behind it still go.
            log(QStringLiteral("Error in process_next_upload: ") + error_text(e));
        }
        uploading = false;
    }
}

void LarkspanFTPEventHandlerWrapper::upload_file(const QString& local_path, int retries) {
    for (;;) {
        if (!ensure_connection()) {
            log(QStringLiteral("Failed to upload ") + local_path +
                QStringLiteral(" due to connection issues."));
            not_sent_.insert(local_path);
            return;
        }
        const auto path = larkspan::sync::remote_path_of(local_folder, remote_folder, local_path);
        const QString& remote = path.remote;
        log(QStringLiteral("Uploading file: Local Path: ") + local_path +
            QStringLiteral(", Relative Path: ") + path.relative +
            QStringLiteral(", Remote Path: ") + remote);
        try {
            if (!quickconnect_in_use && file_exists(remote)) {
                const bool yes = control_->ask(
                    QStringLiteral("Confirm Overwrite"),
                    QStringLiteral("File ") + remote +
                        QStringLiteral(" already exists. Do you want to overwrite it?"));
                if (!yes) {
                    log(QStringLiteral("File overwrite canceled: ") + remote);
                    return;
                }
            }
            std::uint64_t local_size = 0;
            std::optional<std::uint64_t> remote_size;
            {
                std::lock_guard<std::mutex> lock(ftp->mutex());
                ftp->stor(remote, local_path);
                local_size = local_file_size(local_path);
                remote_size = ftp->size_if_reported(remote);
            }
            if (remote_size && *remote_size == local_size) {
                log(QStringLiteral("Upload confirmed: ") + local_path + QStringLiteral(" to ") +
                    remote);
                not_sent_.remove(local_path);
                return;
            }
            log(QStringLiteral("Size mismatch after upload: %1 to %2 (local: %3, remote: %4)")
                    .arg(local_path, remote, QString::number(local_size),
                         remote_size ? QString::number(*remote_size) : QStringLiteral("none")));
        } catch (const ftp::ArgumentError&) {
            throw;  // a name that cannot be sent: retrying does not help
        } catch (const ftp::Error& e) {
            log(QStringLiteral("FTP error during upload: ") + error_text(e));
        }
        if (retries > 0 && !control_->abandoned()) {
            log(QStringLiteral("Retrying upload: %1 to %2 (remaining retries: %3)")
                    .arg(local_path, remote)
                    .arg(retries));
            --retries;
            if (wait(timings_.upload_retry_wait))
                continue;
        }
        log(QStringLiteral("Failed to upload ") + local_path + QStringLiteral(" to ") + remote +
            QStringLiteral(" after multiple attempts."));
        // The server may hold a part of it: a later rename must not carry that.
        not_sent_.insert(local_path);
        return;
    }
}

bool LarkspanFTPEventHandlerWrapper::file_exists(const QString& remote_path) {
    if (!ensure_connection())
        return false;
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->size_if_reported(remote_path);
        return true;
    } catch (const ftp::PermanentReplyError& e) {
        if (e.code() != 550)
            log(QStringLiteral("FTP error checking file existence: ") + error_text(e));
        return false;
    } catch (const std::exception& e) {
        log(QStringLiteral("Unexpected error checking file existence: ") + error_text(e));
        return false;
    }
}

void LarkspanFTPEventHandlerWrapper::delete_file(const QString& local_path) {
    try {
        const QString remote =
            larkspan::sync::remote_path_of(local_folder, remote_folder, local_path).remote;
        {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            ftp->dele(remote);
        }
        log(QStringLiteral("Deleted remote file: ") + remote);
    } catch (const ftp::PermanentReplyError& e) {
        log(QStringLiteral("Error deleting remote file: ") + error_text(e));
    } catch (const std::exception& e) {
        log(QStringLiteral("Error in delete_file: ") + error_text(e));
    }
}

LarkspanFTPEventHandlerWrapper::MoveResult LarkspanFTPEventHandlerWrapper::move_remote_file(
    const QString& source_path, const QString& destination_path) {
    try {
        const QString from =
            larkspan::sync::remote_path_of(local_folder, remote_folder, source_path).remote;
        const QString to =
            larkspan::sync::remote_path_of(local_folder, remote_folder, destination_path).remote;
        bool source_missing = false;
        {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            try {
                ftp->rename(from, to);
            } catch (const ftp::PermanentReplyError& e) {
                if (e.code() != 550)
                    throw;
                // Refused: when the server has no file under the old name (it was never
                // uploaded, like an editor's temporary file), the file is sent under its new
                // name instead.
                try {
                    ftp->size_if_reported(from);
                } catch (const ftp::PermanentReplyError& missing) {
                    source_missing = missing.code() == 550;
                }
                if (!source_missing)
                    throw;
            }
        }
        if (source_missing) {
            if (leaves_later(destination_path))
                not_sent_.insert(destination_path);  // the next rename sends it
            else
                queue_upload(destination_path);
            return MoveResult::SentInstead;
        }
        log(QStringLiteral("Moved remote file: ") + from + QStringLiteral(" to ") + to);
        return MoveResult::Renamed;
    } catch (const std::exception& e) {
        log(QStringLiteral("Error in move_remote_file: ") + error_text(e));
        return MoveResult::Failed;
    }
}

// ---- Connection keeping ----

void LarkspanFTPEventHandlerWrapper::setup_timers() {
    connection_check_timer = new QTimer(this);
    connection_check_timer->setInterval(
        static_cast<int>(timings_.connection_check_interval.count()));
    connect(connection_check_timer, &QTimer::timeout, this,
            &LarkspanFTPEventHandlerWrapper::check_connection);
    connection_check_timer->start();
}

bool LarkspanFTPEventHandlerWrapper::probe() {
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->noop();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void LarkspanFTPEventHandlerWrapper::check_connection() {
    if (control_->abandoned() || probe())
        return;
    log(QStringLiteral("Connection lost. Attempting to reconnect..."));
    Q_EMIT reconnection_signal();
}

bool LarkspanFTPEventHandlerWrapper::ensure_connection() {
    if (probe())
        return true;
    return reconnect();
}

bool LarkspanFTPEventHandlerWrapper::wait(std::chrono::milliseconds duration) {
    if (timings_.on_wait)
        timings_.on_wait(duration);
    return control_->wait(duration);
}

bool LarkspanFTPEventHandlerWrapper::reconnect() {
    log(QStringLiteral("Attempting to reconnect..."));
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->close();
    } catch (const std::exception&) {
        // Closing a broken connection may fail; it is replaced either way.
    }
    // Nobody is asked in the background: a certificate not trusted before fails the reconnect.
    using larkspan::session::CertificateTrust;
    const auto log_line = [this](const QString& line) { log(line); };
    const auto check =
        CertificateTrust::program().check(CertificateTrust::Mode::NeverAsk, nullptr, log_line);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto client = std::make_shared<ftp::Client>();
        ftp = client;
        try {
            larkspan::session::open_connection(*client, ftp_host, ftp_user.value_or(QString()),
                                               ftp_pass.value_or(QString()),
                                               timings_.connection_timeout, check, log_line);
            log(QStringLiteral("Reconnection successful"));
            return true;
        } catch (const ftp::SecurityError& e) {
            client->close();
            log(QStringLiteral("Reconnection attempt %1 failed: ").arg(attempt) + error_text(e));
            // The usual closing line still follows, so that whatever watches for a reconnect
            // that gave up sees this one too.
            log(
                QStringLiteral("Reconnection stopped: another attempt cannot make the connection "
                               "secure"));
            break;
        } catch (const std::exception& e) {
            client->close();
            log(QStringLiteral("Reconnection attempt %1 failed: ").arg(attempt) + error_text(e));
        }
        if (attempt < 3 && !wait(timings_.reconnect_wait))
            break;
    }
    log(QStringLiteral("Failed to reconnect after multiple attempts"));
    return false;
}
