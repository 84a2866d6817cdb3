#include "sync/sync_worker.h"
#include "platform/ui/console.h"

#include "platform/ftp/ftp_client.h"
#include "session/certificate_trust.h"
#include "session/server_connection.h"
#include "storage/paths.h"
#include "sync/pending_journal.h"
#include "sync/reconnect_schedule.h"
#include "sync/remote_deletion.h"
#include "sync/remote_folder_maker.h"
#include "sync/remote_listing.h"
#include "sync/start_check.h"
#include "sync/stored_rows.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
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
// A file whose name is not valid UTF-8 renamed to a valid one: nothing is reported.
const QString kRenamedAway = QStringLiteral("renamed away");
const QString kBadNameReason = QStringLiteral("cannot be sent: the local name is not valid UTF-8");

// Size and modification time (ms) of a regular file, or nothing when there is none.
struct LocalStat {
    qint64 size = -1;
    qint64 mtime_ns = -1;
    bool operator==(const LocalStat& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};
std::optional<LocalStat> local_stat(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return LocalStat{static_cast<qint64>(st.st_size),
                     static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool below(const QString& path, const QString& folder) {
    return path.size() > folder.size() && path.startsWith(folder) &&
           path.at(folder.size()) == QLatin1Char('/');
}

const QString kWhenConnected = QStringLiteral("the connection is back");
const QString kWhenChecked = QStringLiteral("the connection is next checked");
const QString kNoConnection = QStringLiteral("no connection to the server");
const QString kWhenChanged = QStringLiteral("it changes or Synchronize Now is chosen");

}  // namespace

LarkspanFTPEventHandlerWrapper::LarkspanFTPEventHandlerWrapper(
    SessionConnection connection, const QString& host, const QString& remote_folder_,
    const QString& local_folder_, bool quickconnect_in_use_, LogFunction log_function,
    std::optional<QString> username, std::optional<QString> password, SyncTimings timings,
    std::shared_ptr<SyncControl> control)
    : remote_folder(remote_folder_),
      local_folder(QDir::cleanPath(local_folder_)),
      quickconnect_in_use(quickconnect_in_use_),
      timings_(std::move(timings)),
      control_(control ? std::move(control) : std::make_shared<SyncControl>()),
      folder_(local_folder) {
    folder_.capture();
    qRegisterMetaType<SessionConnection>("SessionConnection");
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
    clock_.start();
    database_ =
        timings_.database.isEmpty() ? larkspan::storage::master_db_file() : timings_.database;
    key_ = {local_folder, remote_folder, host};
    journal_ =
        std::make_unique<larkspan::sync::PendingJournal>(database_, key_, timings_.save_interval);
    settings_.excluded_patterns = larkspan::storage::MirrorSettings::default_patterns();
    try {
        settings_ = larkspan::storage::mirror_settings(database_);
    } catch (const std::exception& e) {
        log(QStringLiteral("Error reading the mirror settings: ") + error_text(e));
    }
    if (timings_.catch_up_at_start)
        settings_.catch_up_at_start = *timings_.catch_up_at_start;
    rules_ = larkspan::sync::ExcludeRules(settings_.excluded_patterns);
    make_deletion_guard();
    control_->set_answer_target(this);
    reconnect_schedule_ = new larkspan::sync::ReconnectSchedule(
        timings_.reconnect_backoff, timings_.connection_check_interval, this);
    connect(reconnect_schedule_, &larkspan::sync::ReconnectSchedule::due, this, [this] {
        if (!control_->abandoned())
            reconnect();
    });
    QTimer::singleShot(0, this, [this] { setup_timers(); });
}

LarkspanFTPEventHandlerWrapper::~LarkspanFTPEventHandlerWrapper() {
    control_->set_answer_target(nullptr);
    save_records();
}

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
    if (!local_name_is_utf8(event.src_path, event.src_native)) {
        if (!event.is_directory)
            queue_event(QStringLiteral("bad name"), event.src_path, kNotDeleted);
    } else {
        queue_event(QStringLiteral("deleted"), event.src_path, {}, event.is_directory);
    }
}

void LarkspanFTPEventHandlerWrapper::on_moved(const watch::ChangeEvent& event) {
    if (!local_name_is_utf8(event.dest_path, event.dest_native)) {
        if (!event.is_directory)
            queue_event(QStringLiteral("bad name"), event.dest_path, kNotRenamed);
    } else if (!local_name_is_utf8(event.src_path, event.src_native)) {
        // The server never got it under its old name: it is sent under the new one.
        if (event.is_directory) {
            queue_event(QStringLiteral("rescan"), event.dest_path, {}, true);
        } else {
            queue_event(QStringLiteral("bad name"), event.src_path, kRenamedAway);
            queue_event(QStringLiteral("modified"), event.dest_path);
        }
    } else {
        queue_event(QStringLiteral("moved"), event.src_path, event.dest_path, event.is_directory);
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
            queue_event(QStringLiteral("rescan"), event.src_path, {}, true);
            break;
        case watch::ChangeType::RootGone:
            queue_event(QStringLiteral("root gone"), event.src_path, {}, true);
            break;
    }
}

void LarkspanFTPEventHandlerWrapper::queue_event(const QString& kind, const QString& path,
                                                 const QString& destination, bool is_directory) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        if (kind == QLatin1String("root gone")) {
            // None of them is still to be done; the deletions least of all.
            for (std::size_t i = 0; i < event_queue.size(); ++i)
                journal_->change_taken();
            event_queue.clear();
            leaving_.clear();
        }
        event_queue.push_back({kind, path, destination, is_directory, clock_.elapsed()});
        // On disk within the save interval: what the change leaves to send.
        const bool folder = kind == QLatin1String("rescan") || is_directory;
        const QString& sent = kind == QLatin1String("moved") ? destination : path;
        const bool sends = kind == QLatin1String("created") || kind == QLatin1String("modified") ||
                           kind == QLatin1String("moved") || kind == QLatin1String("rescan");
        journal_->change_queued(sends && !excluded(sent, folder) ? relative_of(sent) : QString(),
                                folder);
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
    held_ = false;
    if (event_queue.empty() || control_->abandoned()) {
        wake_pending_ = false;
        return std::nullopt;
    }
    if (event_queue.front().kind == QLatin1String("deleted") &&
        clock_.elapsed() - event_queue.front().queued_ms < timings_.deletion_hold.count()) {
        held_ = true;  // the tick takes it up again
        wake_pending_ = false;
        return std::nullopt;
    }
    QueuedChange change = std::move(event_queue.front());
    event_queue.pop_front();
    journal_->change_taken();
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

QString LarkspanFTPEventHandlerWrapper::relative_of(const QString& local_path) const {
    return larkspan::sync::remote_path_of(local_folder, remote_folder, local_path).relative;
}

QString LarkspanFTPEventHandlerWrapper::remote_of(const QString& local_path) const {
    return larkspan::sync::remote_path_of(local_folder, remote_folder, local_path).remote;
}

bool LarkspanFTPEventHandlerWrapper::excluded(const QString& local_path, bool is_directory) const {
    return rules_.excluded(relative_of(local_path), is_directory);
}

void LarkspanFTPEventHandlerWrapper::process_event_queue() {
    // Runs once at a time: a question or a wait inside it lets no second run start.
    if (running_)
        return;
    running_ = true;
    for (;;) {
        while (const auto change = take_change())
            handle_change(*change);
        if (control_->abandoned() || upload_queue.empty())
            break;
        process_next_upload();
        if (journal_->due())
            save_records();
    }
    running_ = false;
}

void LarkspanFTPEventHandlerWrapper::handle_change(const QueuedChange& change) {
    const QString& kind = change.kind;
    if (kind == QLatin1String("bad name")) {
        // Reported once while the file keeps its name, however often it changes.
        const bool upload = change.destination == kNotUploaded;
        if (change.destination != kRenamedAway &&
            (!upload || !bad_names_reported_.contains(change.path)))
            log(QStringLiteral("Error: the local name of ") + change.path +
                QStringLiteral(" is not valid UTF-8; it is not ") + change.destination);
        if (upload)
            bad_names_reported_.insert(change.path);
        else
            bad_names_reported_.remove(change.path);
        // Counted as pending while it is here under that name (the line above explains it).
        if ((upload || change.destination == kNotRenamed) && !pending_.contains(change.path)) {
            pending_.insert(change.path, {kBadNameReason, clock_.elapsed(), true});
            Q_EMIT pending_changed(pending_count());
        } else if (!upload && change.destination != kNotRenamed) {
            clear_pending(change.path);
        }
        return;
    }
    if (kind == QLatin1String("rescan")) {
        catch_up(change.path);
        return;
    }
    if (kind == QLatin1String("root gone")) {
        folder_lost();
        return;
    }
    // A change on a file that could not be sent under its name: it is tried again.
    const bool unsendable = !change.is_directory && unsendable_.holds(change.path);
    if (kind == QLatin1String("moved") || kind == QLatin1String("deleted"))
        unsendable_.release(change.path);
    else
        unsendable_.changed(change.path);
    if (kind == QLatin1String("moved")) {
        unsendable_.release(change.destination);
        const bool from_out = excluded(change.path, change.is_directory);
        const bool to_out = excluded(change.destination, change.is_directory);
        if (from_out && to_out)
            return;
        if (to_out) {  // moved to a name that is not mirrored: gone from the mirror
            handle_change({QStringLiteral("deleted"), change.path, {}, change.is_directory});
            return;
        }
        if (!change.is_directory)
            clear_removal(change.destination);  // its upload replaces what the server has
        if (from_out) {  // a finished file (or folder) appears under a mirrored name
            if (change.is_directory)
                queue_files_below(change.destination);
            else if (leaves_later(change.destination))
                not_sent_.insert(change.destination);
            else
                queue_upload(change.destination);
            return;
        }
        if (change.is_directory) {
            move_remote_folder(change.path, change.destination);
            return;
        }
        if (unsendable) {  // the server has nothing under the old name: sent under the new one
            forget_waiting(change.path);
            clear_pending(change.path);
            not_sent_.remove(change.path);
            if (leaves_later(change.destination))
                not_sent_.insert(change.destination);
            else
                queue_upload(change.destination);
            return;
        }
        // A file created here and not sent yet has nothing on the server to rename. One whose
        // transfer began (and that changed meanwhile) may have: it is renamed there.
        if (settling_.contains(change.path) && !confirmed_.contains(relative_of(change.path)) &&
            !overwrite_allowed_.contains(change.path)) {
            settling_.remove(change.path);
            forget_waiting(change.path);
            if (leaves_later(change.destination))
                not_sent_.insert(change.destination);
            else
                settling_.insert(change.destination, {-1, clock_.elapsed()});
            return;
        }
        // A file changed just before it was moved: the server holds its old content under
        // the old name, so the new name gets the new content after the rename.
        const bool changed = not_sent_.remove(change.path) || settling_.contains(change.path) ||
                             queued_.contains(change.path) || retry_.contains(change.path) ||
                             pending_.contains(change.path);
        forget_waiting(change.path);
        clear_pending(change.path);
        const auto record = confirmed_.value(relative_of(change.path), {-1, -1});
        const MoveResult moved = move_remote_file(change.path, change.destination);
        if (moved == MoveResult::Renamed) {
            const bool own = overwrite_allowed_.contains(change.path);
            forget_record(change.path);
            if (own)
                overwrite_allowed_.insert(change.destination);
            if (record.first >= 0)
                confirmed_.insert(relative_of(change.destination), record);
            unsaved_.insert(relative_of(change.destination));
            if (changed) {
                if (leaves_later(change.destination))
                    not_sent_.insert(change.destination);
                else
                    queue_upload(change.destination);
            }
        } else if (moved == MoveResult::Failed) {
            // The file goes under its new name, and the old name is deleted on the server (at
            // once, or once the server can be told).
            queue_upload(change.destination);
            delete_file(change.path);
        }
        return;
    }
    const bool dir = change.is_directory;
    if (excluded(change.path, dir))
        return;
    if (kind == QLatin1String("deleted")) {
        if (dir) {
            for (auto it = known_folders_.begin(); it != known_folders_.end();) {
                const QString rel = relative_of(change.path);
                if (*it == rel || it->startsWith(rel + QLatin1Char('/')))
                    it = known_folders_.erase(it);
                else
                    ++it;
            }
            delete_remote_folder_files(change.path);
            return;
        }
        not_sent_.remove(change.path);
        forget_waiting(change.path);
        clear_pending(change.path);
        // A deletion that cannot reach the server now stays pending.
        delete_file(change.path);
        return;
    }
    if (dir)
        return;                  // a new folder is made on the server with its first file
    clear_removal(change.path);  // there again: its upload replaces what the server has
    if (kind == QLatin1String("created")) {
        // Sent at its close, or once its size settles when no close comes.
        if (queued_.contains(change.path))
            return;
        retry_.remove(change.path);
        settling_.insert(change.path, {-1, clock_.elapsed()});
        return;
    }
    // "modified": the writer closed the file.
    // A file that a change already waiting deletes or moves away is not sent: that change
    // handles it (editors save through a temporary file they rename at once).
    if (leaves_later(change.path)) {
        settling_.remove(change.path);
        not_sent_.insert(change.path);
        return;
    }
    settling_.remove(change.path);
    queue_upload(change.path);
}

void LarkspanFTPEventHandlerWrapper::forget_waiting(const QString& local_path) {
    settling_.remove(local_path);
    retry_.remove(local_path);
    if (queued_.remove(local_path)) {
        for (auto it = upload_queue.begin(); it != upload_queue.end(); ++it) {
            if (*it == local_path) {
                upload_queue.erase(it);
                break;
            }
        }
    }
}

void LarkspanFTPEventHandlerWrapper::rename_waiting(const QString& from, const QString& to) {
    const auto moved = [&](const QString& path) -> std::optional<QString> {
        if (path == from)
            return to;
        if (below(path, from))
            return to + path.mid(from.size());
        return std::nullopt;
    };
    const auto move_hash = [&](auto& hash) {
        std::remove_reference_t<decltype(hash)> out;
        for (auto it = hash.begin(); it != hash.end(); ++it) {
            const auto m = moved(it.key());
            out.insert(m ? *m : it.key(), it.value());
        }
        hash = std::move(out);
    };
    // The saved states of pending files and deletions move with them.
    for (const QString& path : QStringList(pending_.keys()) + removals_.keys()) {
        if (const auto m = moved(path)) {
            unsaved_.insert(relative_of(path));
            unsaved_.insert(relative_of(*m));
        }
    }
    move_hash(settling_);
    move_hash(retry_);
    move_hash(pending_);
    // A file deleted below the folder before the server was told is on the server under the
    // new name once the folder is renamed there.
    move_hash(removals_);
    QSet<QString> queued;
    for (QString& path : upload_queue) {
        if (const auto m = moved(path))
            path = *m;
        queued.insert(path);
    }
    queued_ = queued;
    QSet<QString> not_sent;
    for (const QString& path : not_sent_) {
        const auto m = moved(path);
        not_sent.insert(m ? *m : path);
    }
    not_sent_ = not_sent;
    QSet<QString> own;
    for (const QString& path : overwrite_allowed_) {
        const auto m = moved(path);
        own.insert(m ? *m : path);
    }
    overwrite_allowed_ = own;
    const QString rel_from = relative_of(from);
    const QString rel_to = relative_of(to);
    QHash<QString, std::pair<qint64, qint64>> records;
    for (auto it = confirmed_.begin(); it != confirmed_.end(); ++it) {
        if (it.key() == rel_from || it.key().startsWith(rel_from + QLatin1Char('/'))) {
            const QString key = rel_to + it.key().mid(rel_from.size());
            records.insert(key, it.value());
            unsaved_.insert(it.key());
            unsaved_.insert(key);
        } else {
            records.insert(it.key(), it.value());
        }
    }
    confirmed_ = records;
}

void LarkspanFTPEventHandlerWrapper::queue_files_below(const QString& local_dir) {
    QDirIterator it(local_dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext()) {
        const QString path = it.next();
        if (!excluded(path))
            files.append(path);
    }
    files.sort();
    for (const QString& path : files) {
        const auto now = local_stat(path);
        const auto record = confirmed_.value(relative_of(path), {-1, -1});
        // Files confirmed as they are now need nothing.
        if (now &&
            larkspan::sync::record_matches({record.first, record.second}, now->size, now->mtime_ns))
            continue;
        queue_upload(path);
    }
}

void LarkspanFTPEventHandlerWrapper::queue_upload(const QString& local_path) {
    if (folder_.missing())
        return;  // sent by the catch-up once the folder is back
    try {
        if (local_path == sending_) {
            sending_changed_ = true;  // one more upload once this one ends
            return;
        }
        if (awaiting_answer_.contains(local_path))
            return;  // the answer sends its content as it is then
        retry_.remove(local_path);
        settling_.remove(local_path);
        if (queued_.contains(local_path))
            return;
        unsaved_.insert(relative_of(local_path));  // pending on disk while it waits
        upload_queue.push_back(local_path);
        queued_.insert(local_path);
        log(QStringLiteral("Queued file for upload: ") + local_path);
        if (!running_)
            process_event_queue();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error queueing ") + local_path + QStringLiteral(" for upload: ") +
            error_text(e));
    }
}

void LarkspanFTPEventHandlerWrapper::process_next_upload() {
    if (upload_queue.empty() || uploading)
        return;
    uploading = true;
    const QString path = upload_queue.front();
    upload_queue.pop_front();
    queued_.remove(path);
    sending_ = path;
    sending_changed_ = false;
    report_status();
    try {
        upload_file(path, 3);
    } catch (const std::exception& e) {
        // Ends this file only: the files queued behind it still go.
        log(QStringLiteral("Error uploading ") + path + QStringLiteral(": ") + error_text(e));
    }
    ++sent_in_run_;
    sending_.clear();
    uploading = false;
    // In a burst the next upload reports itself at once: one status hand-off to the window per
    // file, not two (the tick reports whatever this leaves out).
    if (upload_queue.empty() || control_->abandoned())
        report_status();
    if (sending_changed_) {
        sending_changed_ = false;
        queue_upload(path);
    }
}

void LarkspanFTPEventHandlerWrapper::ensure_remote_folders(const QString& relative) {
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString rel;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        rel = rel.isEmpty() ? parts[i] : rel + QLatin1Char('/') + parts[i];
        if (known_folders_.contains(rel))
            continue;
        QString remote = remote_folder;
        if (!remote.isEmpty() && !remote.endsWith(QLatin1Char('/')))
            remote += QLatin1Char('/');
        remote += rel;
        try {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            ftp->mkd(remote);
            log(QStringLiteral("Created remote folder: ") + remote);
        } catch (const ftp::PermanentReplyError&) {
            // Most often: it exists already. When it was refused, the upload fails and says so.
        }
        known_folders_.insert(rel);
    }
}

bool LarkspanFTPEventHandlerWrapper::remake_remote_folders(const QString& relative) {
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString rel;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        rel = rel.isEmpty() ? parts[i] : rel + QLatin1Char('/') + parts[i];
        known_folders_.insert(rel);
    }
    const QString remote = remote_of(QDir(local_folder).filePath(relative));
    const int slash = remote.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return false;
    QStringList made;
    {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        made = larkspan::sync::make_remote_folder_levels(*ftp, remote.left(slash));
    }
    for (const QString& folder : made)
        log(QStringLiteral("Created remote folder: ") + folder);
    return !made.isEmpty();
}

void LarkspanFTPEventHandlerWrapper::hold_unsendable(const QString& local_path,
                                                     const QString& reason) {
    unsendable_.hold(local_path);
    not_sent_.insert(local_path);
    mark_pending(local_path, reason, kWhenChanged);
}

void LarkspanFTPEventHandlerWrapper::upload_file(const QString& local_path, int retries) {
    const auto before = local_stat(local_path);
    if (!before) {
        // Gone (or no longer a file): its deletion or move comes as its own change, which
        // must know that the server lacks this content.
        not_sent_.insert(local_path);
        clear_pending(local_path);
        return;
    }
    const bool was_offline = offline_;
    if (was_offline || !ensure_connection()) {
        if (!was_offline)
            log(QStringLiteral("Failed to upload ") + local_path +
                QStringLiteral(" due to connection issues."));
        offline_ = true;
        mark_pending(local_path, QStringLiteral("no connection to the server"), kWhenConnected);
        // The files behind it wait for the connection too, without a reconnect each.
        while (!upload_queue.empty()) {
            const QString next = upload_queue.front();
            upload_queue.pop_front();
            queued_.remove(next);
            mark_pending(next, QStringLiteral("no connection to the server"), kWhenConnected);
        }
        return;
    }
    const auto path = larkspan::sync::remote_path_of(local_folder, remote_folder, local_path);
    const QString& remote = path.remote;
    log(QStringLiteral("Uploading file: Local Path: ") + local_path +
        QStringLiteral(", Relative Path: ") + path.relative + QStringLiteral(", Remote Path: ") +
        remote);
    QString failure;
    const QString remote_parent = remote.left(std::max(0, int(remote.lastIndexOf('/'))));
    const bool new_name = !confirmed_.contains(path.relative);
    QString reason;  // for the pending list, in plain words where there are some
    try {
        // The question is only about files this monitor did not send itself; the file waits
        // for the answer while the other changes go on.
        if (!quickconnect_in_use && !confirmed_.contains(path.relative) &&
            !overwrite_allowed_.contains(local_path) && file_exists(remote)) {
            ask_overwrite({local_path},
                          QStringLiteral("File ") + remote +
                              QStringLiteral(" already exists. Do you want to overwrite it?"));
            return;
        }
        ensure_remote_folders(path.relative);
        // From here on the server's copy is this monitor's own.
        overwrite_allowed_.insert(local_path);
        std::optional<std::uint64_t> remote_size;
        const auto send = [&] {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            // With more files queued, the next one's passive port is asked for with the check.
            remote_size = ftp->stor_and_size(remote, local_path, !upload_queue.empty());
            last_reply_ms_ = clock_.elapsed();
        };
        try {
            send();
        } catch (const ftp::NotStoredUnderNameError&) {
            throw;
        } catch (const ftp::PermanentReplyError&) {
            // A remote folder missing after all (the monitored folder never made, or one
            // removed meanwhile): it is made, and the file sent once more.
            if (!remake_remote_folders(path.relative))
                throw;
            send();
        }
        const auto after = local_stat(local_path);
        if (!after) {
            not_sent_.insert(local_path);
            clear_pending(local_path);
            return;  // deleted or moved meanwhile: its own change follows
        }
        if (!(*after == *before)) {
            // Written to during the transfer: not confirmed; it goes again once finished.
            log(QStringLiteral("Changed while it was sent, sent again when finished: ") +
                local_path);
            settling_.insert(local_path, {after->size, clock_.elapsed()});
            return;
        }
        if (remote_size && static_cast<qint64>(*remote_size) == after->size) {
            log(QStringLiteral("Upload confirmed: ") + local_path + QStringLiteral(" to ") +
                remote);
            not_sent_.remove(local_path);
            if (new_name)
                unsendable_.name_created(remote_parent);
            record_confirmed(local_path, after->size, after->mtime_ns);
            clear_pending(local_path);
            return;
        }
        failure = QStringLiteral("Size mismatch after upload: %1 to %2 (local: %3, remote: %4)")
                      .arg(local_path, remote, QString::number(after->size),
                           remote_size ? QString::number(*remote_size) : QStringLiteral("none"));
        log(failure);
    } catch (const ftp::Error& e) {
        if (!local_stat(local_path)) {
            not_sent_.insert(local_path);
            clear_pending(local_path);
            return;  // the local file went away: not a failure of the upload
        }
        bool utf8 = false;
        {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            utf8 = ftp->utf8();
        }
        // A name that cannot be sent, or that the server does not take: retrying does not help.
        const auto unsendable = larkspan::sync::unsendable_reason(e, remote, utf8);
        if (unsendable &&
            (!unsendable->refusal || unsendable_.refused_again(local_path, remote_parent))) {
            if (!dynamic_cast<const ftp::ArgumentError*>(&e))
                log(QStringLiteral("FTP error during upload: ") + error_text(e));
            hold_unsendable(local_path, unsendable->reason);
            return;
        }
        last_reply_ms_ = -1;  // the next attempt probes the connection first
        failure = QStringLiteral("FTP error during upload: ") + error_text(e);
        if (ftp::is_storage_full(e))
            reason =
                QStringLiteral("the server's disk is full (") + error_text(e) + QStringLiteral(")");
        log(failure);
        // A folder refused or removed meanwhile is made again at the next attempt.
        const QStringList parts = path.relative.split(QLatin1Char('/'));
        QString rel;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            rel = rel.isEmpty() ? parts[i] : rel + QLatin1Char('/') + parts[i];
            known_folders_.remove(rel);
        }
    }
    if (retries > 0 && !control_->abandoned()) {
        log(QStringLiteral("Retrying upload: %1 to %2 (remaining retries: %3)")
                .arg(local_path, remote)
                .arg(retries));
        if (timings_.on_wait)
            timings_.on_wait(timings_.upload_retry_wait);
        retry_.insert(local_path,
                      {retries - 1, clock_.elapsed() + timings_.upload_retry_wait.count()});
        return;
    }
    log(QStringLiteral("Failed to upload ") + local_path + QStringLiteral(" to ") + remote +
        QStringLiteral(" after multiple attempts."));
    // The server may hold a part of it: a later rename must not carry that.
    not_sent_.insert(local_path);
    mark_pending(local_path, reason.isEmpty() ? failure : reason, kWhenChecked);
}

void LarkspanFTPEventHandlerWrapper::tick() {
    if (control_->abandoned())
        return;
    check_folder();
    if (held_ && !running_)
        process_event_queue();
    const qint64 now = clock_.elapsed();
    QStringList ready;
    for (auto it = settling_.begin(); it != settling_.end(); ++it) {
        const auto st = local_stat(it.key());
        const qint64 size = st ? st->size : -2;
        if (size != it->size) {
            it->size = size;
            it->since_ms = now;
        } else if (now - it->since_ms >= timings_.settle_time.count()) {
            ready.append(it.key());
        }
    }
    for (auto it = retry_.begin(); it != retry_.end(); ++it) {
        if (it->due_ms <= now)
            ready.append(it.key());
    }
    ready.sort();
    // Files that settled together are queued together and go in one run (one status per file).
    const bool was_running = running_;
    running_ = true;
    QStringList retries_due;
    for (const QString& path : ready) {
        if (retry_.contains(path)) {
            retries_due.append(path);
            continue;
        }
        settling_.remove(path);
        if (!local_stat(path)) {
            not_sent_.insert(path);  // its move or deletion follows
            clear_pending(path);
            continue;
        }
        queue_upload(path);
    }
    running_ = was_running;
    for (const QString& path : retries_due) {
        const int retries = retry_.value(path).retries;
        settling_.remove(path);
        retry_.remove(path);
        if (!local_stat(path)) {
            not_sent_.insert(path);  // its move or deletion follows
            clear_pending(path);
            continue;
        }
        // A due retry: its attempt comes before the files queued meanwhile.
        if (running_ || uploading) {
            retry_.insert(path, {retries, now});
            continue;
        }
        running_ = true;
        uploading = true;
        sending_ = path;
        sending_changed_ = false;
        try {
            upload_file(path, retries);
        } catch (const std::exception& e) {
            log(QStringLiteral("Error uploading ") + path + QStringLiteral(": ") + error_text(e));
        }
        sending_.clear();
        uploading = false;
        running_ = false;
        if (sending_changed_)
            queue_upload(path);
    }
    if (!upload_queue.empty() && !running_)
        process_event_queue();
    if (!running_)
        end_deletion_spell();
    if (!unsaved_.isEmpty())
        save_records();
    report_status();
}

// ---- Questions ----

void LarkspanFTPEventHandlerWrapper::ask_overwrite(const QStringList& paths, const QString& text) {
    QStringList waiting;
    for (const QString& path : paths) {
        if (!awaiting_answer_.contains(path))
            waiting.append(path);
    }
    if (waiting.isEmpty())
        return;
    for (const QString& path : waiting)
        awaiting_answer_.insert(path);
    questions_.push_back({waiting, text});
    ask_next_question();
    report_status();
}

void LarkspanFTPEventHandlerWrapper::ask_next_question() {
    if (question_open_ || questions_.empty() || control_->abandoned())
        return;
    question_open_ = true;
    Question question = std::move(questions_.front());
    questions_.pop_front();
    const QStringList paths = question.paths;
    control_->ask_later(QStringLiteral("Confirm Overwrite"), question.text,
                        [this, paths](bool yes) { overwrite_answered(paths, yes); });
}

void LarkspanFTPEventHandlerWrapper::overwrite_answered(const QStringList& paths, bool yes) {
    question_open_ = false;
    for (const QString& path : paths)
        awaiting_answer_.remove(path);
    for (const QString& path : paths) {
        if (yes) {
            overwrite_allowed_.insert(path);
            queue_upload(path);  // its content as it is now
        } else {
            log(QStringLiteral("File overwrite canceled: ") + remote_of(path));
            clear_pending(path);
        }
    }
    ask_next_question();
    report_status();
}

// ---- Status ----

void LarkspanFTPEventHandlerWrapper::report_status() {
    QString state;
    if (folder_.missing()) {
        state = folder_.missing_state();
    } else if (reconnecting_) {
        state = QStringLiteral("reconnecting");
    } else if (catching_up_) {
        state = QStringLiteral("catching up");
    } else if (uploading) {
        state = QStringLiteral("sending %1 of %2")
                    .arg(sent_in_run_ + 1)
                    .arg(sent_in_run_ + 1 + static_cast<int>(upload_queue.size()));
    } else if (offline_) {
        state = reconnect_schedule_->state();
    } else if (!retry_.isEmpty()) {
        state = QStringLiteral("retrying");
    } else if (deletions_->held_count() > 0) {
        state = QStringLiteral("asking before deleting");
    } else if (!awaiting_answer_.isEmpty()) {
        state = QStringLiteral("asking before overwriting");
    } else {
        // Files that wait for the server's reason (not the connection, which is back).
        QStringList reasons;
        for (const Pending& p : pending_) {
            if (p.reason != kNoConnection)
                reasons.append(p.reason);
        }
        state = larkspan::sync::waiting_files_state(reasons);
        if (state.isEmpty())
            state = QStringLiteral("watching");
    }
    if (!uploading && upload_queue.empty())
        sent_in_run_ = 0;
    if (state == last_state_ && pending_count() == last_pending_)
        return;
    last_state_ = state;
    last_pending_ = pending_count();
    Q_EMIT status_changed(state, last_pending_);
}

// ---- What is not on the server yet ----

void LarkspanFTPEventHandlerWrapper::mark_pending(const QString& local_path, const QString& reason,
                                                  const QString& when) {
    Pending& p = pending_[local_path];
    p.since_ms = clock_.elapsed();
    if (!p.announced || p.reason != reason) {
        log(QStringLiteral("Not on the server yet: ") + local_path + QStringLiteral(" (") + reason +
            QStringLiteral("); it is sent again when ") + when);
        p.announced = true;
    }
    p.reason = reason;
    unsaved_.insert(relative_of(local_path));
    Q_EMIT pending_changed(pending_count());
}

void LarkspanFTPEventHandlerWrapper::clear_pending(const QString& local_path) {
    // Its row may say pending from when its change came in.
    unsaved_.insert(relative_of(local_path));
    if (!pending_.remove(local_path))
        return;
    Q_EMIT pending_changed(pending_count());
    report_all_sent();
}

void LarkspanFTPEventHandlerWrapper::report_all_sent() {
    if (pending_.isEmpty() && removals_.isEmpty())
        log(QStringLiteral("All pending files are on the server now"));
}

void LarkspanFTPEventHandlerWrapper::mark_removal(const QString& local_path, bool folder,
                                                  const QString& reason, const QString& when) {
    const auto known = removals_.constFind(local_path);
    const bool tell = known == removals_.constEnd() || known->reason != reason;
    removals_.insert(local_path, {reason, clock_.elapsed(), folder});
    // Told for what this monitor knows the server holds; a file it never sent (a temporary
    // file, most often) is deleted quietly once the server can be reached.
    if (tell && (folder || confirmed_.contains(relative_of(local_path)))) {
        if (folder)
            log(QStringLiteral("Not deleted on the server yet: the files below ") +
                remote_of(local_path) + QStringLiteral(" (") + reason +
                QStringLiteral("); they are deleted when ") + when);
        else
            log(QStringLiteral("Not deleted on the server yet: ") + remote_of(local_path) +
                QStringLiteral(" (") + reason + QStringLiteral("); it is deleted when ") + when);
    }
    unsaved_.insert(relative_of(local_path));
    Q_EMIT pending_changed(pending_count());
}

void LarkspanFTPEventHandlerWrapper::clear_removal(const QString& local_path) {
    if (!removals_.remove(local_path))
        return;
    unsaved_.insert(relative_of(local_path));
    Q_EMIT pending_changed(pending_count());
    report_all_sent();
}

bool LarkspanFTPEventHandlerWrapper::removal_pending(const QString& local_path) const {
    if (removals_.contains(local_path))
        return true;
    for (auto it = removals_.begin(); it != removals_.end(); ++it) {
        if (it->folder && below(local_path, it.key()))
            return true;
    }
    return false;
}

void LarkspanFTPEventHandlerWrapper::throw_if_offline() const {
    if (offline_)
        throw ftp::NetworkError("No connection to the server");
}

void LarkspanFTPEventHandlerWrapper::run_remote(const std::function<void()>& op) {
    throw_if_offline();
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        op();
        return;
    } catch (const ftp::PermanentReplyError&) {
        throw;
    } catch (const ftp::ReplyError& e) {
        if (e.code() != 421)
            throw;
    } catch (const ftp::NetworkError&) {
    }
    // The connection was lost (closed by the server while idle, say): once more on a new one.
    if (!ensure_connection()) {
        offline_ = true;
        throw ftp::NetworkError("No connection to the server");
    }
    std::lock_guard<std::mutex> lock(ftp->mutex());
    op();
}

void LarkspanFTPEventHandlerWrapper::record_confirmed(const QString& local_path, qint64 size,
                                                      qint64 mtime_ns) {
    const QString rel = relative_of(local_path);
    confirmed_.insert(rel, {size, mtime_ns});
    unsaved_.insert(rel);
    overwrite_allowed_.remove(local_path);
    deletion_sent_again(rel);
}

void LarkspanFTPEventHandlerWrapper::forget_record(const QString& local_path) {
    overwrite_allowed_.remove(local_path);
    const QString rel = relative_of(local_path);
    if (confirmed_.remove(rel))
        unsaved_.insert(rel);
}

void LarkspanFTPEventHandlerWrapper::retry_pending(qint64 min_age_ms, bool connection_only) {
    const qint64 now = clock_.elapsed();
    // Deletions first: a file sent again under a name the server still holds is not deleted
    // afterwards.
    QStringList removals;
    for (auto it = removals_.begin(); it != removals_.end(); ++it) {
        if (now - it->since_ms >= min_age_ms)
            removals.append(it.key());
    }
    removals.sort();
    for (const QString& path : removals) {
        if (offline_ || control_->abandoned())
            break;
        const auto it = removals_.constFind(path);
        if (it == removals_.constEnd())
            continue;  // handled with its folder
        if (it->folder)
            delete_remote_folder_files(path);
        else if (QFileInfo::exists(path))
            clear_removal(path);  // there again: its upload replaces what the server has
        else
            delete_file(path);
    }
    QStringList due;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (now - it->since_ms >= min_age_ms && (!connection_only || it->reason == kNoConnection))
            due.append(it.key());
    }
    due.sort();
    for (const QString& path : due) {
        if (pending_.value(path).reason == kBadNameReason)
            continue;  // its name cannot be sent (it has no stat under the name it is known by)
        if (!local_stat(path)) {
            not_sent_.insert(path);  // its move or deletion follows
            clear_pending(path);
            continue;
        }
        if (unsendable_.held(path))
            continue;  // sent again when it changes or the user asks
        queue_upload(path);
    }
}

void LarkspanFTPEventHandlerWrapper::save_records() {
    const QString trouble = journal_->take_error();
    if (!trouble.isEmpty())
        log(QStringLiteral("Error saving the pending files: ") + trouble);
    if (unsaved_.isEmpty())
        return;
    std::vector<larkspan::storage::MirrorFileRecord> records;
    QStringList removed;
    QHash<QString, QString> pending_by_relative;
    // Files waiting to be sent (settling, queued, being sent, due for a retry, waiting for an
    // answer) are pending on disk too: a killed program sends them at its next start.
    const auto waiting = [this](const QString& rel) {
        const QString path = QDir(local_folder).filePath(rel);
        return settling_.contains(path) || retry_.contains(path) || queued_.contains(path) ||
               awaiting_answer_.contains(path) || sending_ == path;
    };
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        pending_by_relative.insert(relative_of(it.key()), it->reason);
    QHash<QString, const Removal*> removal_by_relative;
    for (auto it = removals_.begin(); it != removals_.end(); ++it)
        removal_by_relative.insert(relative_of(it.key()), &it.value());
    for (const QString& rel : unsaved_) {
        const bool pending = pending_by_relative.contains(rel) || waiting(rel);
        const Removal* removal = pending ? nullptr : removal_by_relative.value(rel, nullptr);
        const auto record = confirmed_.constFind(rel);
        if (!pending && !removal && record == confirmed_.constEnd()) {
            removed.append(rel);
            continue;
        }
        larkspan::storage::MirrorFileRecord r;
        r.relative = rel;
        r.pending = pending;
        r.reason = pending_by_relative.value(
            rel, pending ? QStringLiteral("not sent before the program ended") : QString());
        if (removal) {
            r.removal = true;
            r.folder = removal->folder;
            r.reason = removal->reason;
        }
        if (record != confirmed_.constEnd()) {
            r.size = record->first;
            r.mtime_ms = record->second;
        }
        records.push_back(std::move(r));
    }
    try {
        journal_->write(std::move(records), removed);
        unsaved_.clear();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error saving the pending files: ") + error_text(e));
    }
}

void LarkspanFTPEventHandlerWrapper::load_records() {
    std::vector<larkspan::storage::MirrorFileRecord> records;
    try {
        records = larkspan::storage::mirror_records(database_, key_);
    } catch (const std::exception& e) {
        log(QStringLiteral("Error reading the pending files: ") + error_text(e));
        return;
    }
    QStringList resume;
    QStringList resume_folders;
    for (const auto& r : records) {
        // A row naming a path outside the monitored folders is never acted on.
        const QString problem =
            larkspan::sync::stored_path_problem(r.relative, r.pending && r.folder && !r.removal);
        if (!problem.isEmpty()) {
            log(QStringLiteral(
                    "Error: a saved entry of the files waiting to be sent was dropped (") +
                problem + QStringLiteral("): ") + larkspan::visible_text(r.relative));
            unsaved_.insert(r.relative);
            continue;
        }
        if (r.size >= 0)
            confirmed_.insert(r.relative, {r.size, r.mtime_ms});
        if (r.pending && r.folder) {
            resume_folders.append(r.relative == QLatin1String(".")
                                      ? local_folder
                                      : QDir(local_folder).filePath(r.relative));
            unsaved_.insert(r.relative);  // its files are pending on their own from now on
        } else if (r.pending) {
            resume.append(QDir(local_folder).filePath(r.relative));
        }
        if (r.removal) {
            const QString path = QDir(local_folder).filePath(r.relative);
            // A file there again is sent instead (the catch-up compares it).
            if (r.folder || !QFileInfo::exists(path))
                removals_.insert(path, {r.reason, clock_.elapsed(), r.folder});
            else
                unsaved_.insert(r.relative);
        }
    }
    if (!removals_.isEmpty()) {
        log(QStringLiteral("Not deleted on the server yet: %1 deletions from the last run; they "
                           "are made now")
                .arg(removals_.size()));
        Q_EMIT pending_changed(pending_count());
    }
    // Without a catch-up, the records tell what changed while the program was not running.
    QStringList changed;
    if (!settings_.catch_up_at_start)
        changed = check_sent_files();
    const QSet<QString> changed_set(changed.begin(), changed.end());
    for (const QString& path : resume + changed) {
        if (pending_.contains(path))
            continue;
        const bool exists = local_stat(path).has_value();
        if (exists && !larkspan::sync::resolves_inside(local_folder, path)) {
            log(QStringLiteral(
                    "Error: a saved entry of the files waiting to be sent was dropped (the path "
                    "leads out of the monitored folder through a link): ") +
                larkspan::visible_text(relative_of(path)));
            unsaved_.insert(relative_of(path));
            continue;
        }
        if (!excluded(path) && exists) {
            pending_.insert(path, {changed_set.contains(path)
                                       ? QStringLiteral("changed while the program was not running")
                                       : QStringLiteral("not sent before the program ended"),
                                   clock_.elapsed(), true});
            unsaved_.insert(relative_of(path));
        } else {
            unsaved_.insert(relative_of(path));
        }
    }
    if (!pending_.isEmpty()) {
        log(QStringLiteral("Not on the server yet: %1 files from the last run; they are sent "
                           "again now")
                .arg(pending_.size()));
        Q_EMIT pending_changed(pending_count());
    }
    if (!pending_.isEmpty() || !removals_.isEmpty())
        retry_pending(0);
    for (const QString& folder : resume_folders) {
        if (!QFileInfo(folder).isDir())
            continue;
        if (larkspan::sync::resolves_inside(local_folder, folder, true))
            queue_files_below(folder);
        else
            log(QStringLiteral(
                    "Error: a saved entry of the files waiting to be sent was dropped (the path "
                    "leads out of the monitored folder through a link): ") +
                larkspan::visible_text(relative_of(folder)));
    }
}

QStringList LarkspanFTPEventHandlerWrapper::check_sent_files() {
    const auto check = larkspan::sync::check_sent_files(
        local_folder, confirmed_,
        [this](const QString& relative) { return rules_.excluded(relative); });
    if (check.withheld > 0)
        log(QStringLiteral("Warning: the watched folder %1 is missing or empty; the %2 files this "
                           "monitor had sent are kept on the server")
                .arg(local_folder)
                .arg(check.withheld));
    for (const QString& relative : check.deleted) {
        const QString path = QDir(local_folder).filePath(relative);
        if (!removals_.contains(path))
            removals_.insert(path, {QStringLiteral("deleted while the program was not running"),
                                    clock_.elapsed(), false});
    }
    if (!check.deleted.isEmpty()) {
        log(QStringLiteral("Deleted while the program was not running: %1 files this monitor "
                           "had sent; they are deleted on the server now")
                .arg(check.deleted.size()));
        Q_EMIT pending_changed(pending_count());
    }
    QStringList changed;
    for (const QString& relative : check.changed)
        changed.append(QDir(local_folder).filePath(relative));
    if (!changed.isEmpty())
        log(QStringLiteral("Changed while the program was not running: %1 files; they are sent "
                           "now")
                .arg(changed.size()));
    return changed;
}

// ---- Remote changes ----

bool LarkspanFTPEventHandlerWrapper::delete_file(const QString& local_path) {
    // The watched folder still there first: a deletion then is the user's, and counts.
    if (!deletions_allowed() || !deletion_allowed(local_path))
        return false;
    const QString remote = remote_of(local_path);
    const bool recorded = confirmed_.contains(relative_of(local_path));
    try {
        run_remote([&] { ftp->dele(remote); });
        log(QStringLiteral("Deleted remote file: ") + remote);
    } catch (const ftp::PermanentReplyError& e) {
        // Servers answer 550 for a missing file and for a refusal alike (vsftpd: "550 Delete
        // operation failed."): a file the server still has is not deleted.
        bool refused = e.code() != 550;
        if (!refused) {
            try {
                run_remote([&] { ftp->size_if_reported(remote); });
                refused = true;
            } catch (const ftp::PermanentReplyError&) {
            } catch (const std::exception&) {
                refused = true;
            }
        }
        if (refused) {
            log(QStringLiteral("Error deleting remote file: ") + error_text(e));
            mark_removal(local_path, false, error_text(e), kWhenChecked);
            return false;
        }
        // A file this monitor never sent that the server does not have either (an editor's
        // temporary file, say) needed no deletion.
        if (recorded)
            log(QStringLiteral("Error deleting remote file: ") + error_text(e));
    } catch (const ftp::ArgumentError&) {
        // No file on the server can be named so over this connection: nothing to delete.
    } catch (const std::exception& e) {
        if (!offline_)
            log(QStringLiteral("Error deleting remote file ") + remote + QStringLiteral(": ") +
                error_text(e));
        mark_removal(local_path, false, offline_ ? kNoConnection : error_text(e),
                     offline_ ? kWhenConnected : kWhenChecked);
        return false;
    }
    clear_removal(local_path);
    forget_record(local_path);
    deletions_->done(relative_of(local_path));
    return true;
}

void LarkspanFTPEventHandlerWrapper::delete_remote_folder_files(const QString& local_dir) {
    if (!deletions_allowed())
        return;
    // Nothing waits any more for files that are gone (a folder made again under the same name
    // keeps its new files).
    for (const QString& path : QStringList(settling_.keys()) + retry_.keys() + pending_.keys() +
                                   QStringList(queued_.values())) {
        if (below(path, local_dir) && !QFileInfo::exists(path)) {
            forget_waiting(path);
            clear_pending(path);
        }
    }
    const QString remote = remote_of(local_dir);
    const larkspan::sync::RemoteListingControl walk{[this] { return control_->abandoned(); },
                                                    [this](const QString& line) { log(line); }};
    larkspan::sync::RemoteTree tree;
    try {
        throw_if_offline();
        try {
            tree = larkspan::sync::list_remote_tree(ftp, remote, walk);
        } catch (const ftp::PermanentReplyError&) {
            throw;
        } catch (const ftp::ReplyError& e) {
            if (e.code() != 421)
                throw;
            if (!ensure_connection()) {
                offline_ = true;
                throw;
            }
            tree = larkspan::sync::list_remote_tree(ftp, remote, walk);
        } catch (const ftp::NetworkError&) {
            if (!ensure_connection()) {
                offline_ = true;
                throw;
            }
            tree = larkspan::sync::list_remote_tree(ftp, remote, walk);
        }
    } catch (const ftp::PermanentReplyError&) {
        clear_removal(local_dir);
        return;  // the server has no such folder: nothing to delete
    } catch (const std::exception& e) {
        if (!offline_)
            log(QStringLiteral("Error deleting the files of remote folder ") + remote +
                QStringLiteral(": ") + error_text(e));
        mark_removal(local_dir, true, offline_ ? kNoConnection : error_text(e),
                     offline_ ? kWhenConnected : kWhenChecked);
        return;
    }
    QStringList gone;
    for (const auto& file : tree.files) {
        const QString local = local_dir + QLatin1Char('/') + file.relative;
        if (!excluded(local) && !QFileInfo::exists(local))
            gone << file.relative;
    }
    const auto may_delete = larkspan::sync::confined_deletions(ftp, remote, tree, gone, walk);
    for (const QString& relative : gone) {
        if (may_delete.contains(relative))
            delete_file(local_dir + QLatin1Char('/') + relative);  // a failure stays pending
    }
    if (control_->abandoned())
        return;
    clear_removal(local_dir);
}

LarkspanFTPEventHandlerWrapper::MoveResult LarkspanFTPEventHandlerWrapper::move_remote_file(
    const QString& source_path, const QString& destination_path) {
    try {
        const QString from = remote_of(source_path);
        const QString to = remote_of(destination_path);
        bool source_missing = false;
        throw_if_offline();
        ensure_remote_folders(relative_of(destination_path));
        run_remote([&] {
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
        });
        if (source_missing) {
            if (leaves_later(destination_path))
                not_sent_.insert(destination_path);  // the next rename sends it
            else
                queue_upload(destination_path);
            return MoveResult::SentInstead;
        }
        log(QStringLiteral("Moved remote file: ") + from + QStringLiteral(" to ") + to);
        return MoveResult::Renamed;
    } catch (const ftp::ArgumentError&) {
        // A name that cannot be sent: the new name is sent (or reported), the old one deleted.
        return MoveResult::Failed;
    } catch (const std::exception& e) {
        if (!offline_)
            log(QStringLiteral("Error moving remote file ") + remote_of(source_path) +
                QStringLiteral(" to ") + remote_of(destination_path) + QStringLiteral(": ") +
                error_text(e));
        return MoveResult::Failed;
    }
}

void LarkspanFTPEventHandlerWrapper::move_remote_folder(const QString& source_path,
                                                        const QString& destination_path) {
    rename_waiting(source_path, destination_path);
    const QString rel_from = relative_of(source_path);
    for (auto it = known_folders_.begin(); it != known_folders_.end();) {
        if (*it == rel_from || it->startsWith(rel_from + QLatin1Char('/')))
            it = known_folders_.erase(it);
        else
            ++it;
    }
    const QString from = remote_of(source_path);
    const QString to = remote_of(destination_path);
    bool renamed = false;
    try {
        throw_if_offline();
        ensure_remote_folders(relative_of(destination_path));
        run_remote([&] { ftp->rename(from, to); });
        renamed = true;
    } catch (const ftp::PermanentReplyError&) {
        // Most often the server never had the folder: its files are sent under the new name.
    } catch (const std::exception& e) {
        if (!offline_)
            log(QStringLiteral("Error moving remote folder ") + from + QStringLiteral(" to ") + to +
                QStringLiteral(": ") + error_text(e));
    }
    if (renamed) {
        log(QStringLiteral("Moved remote folder: ") + from + QStringLiteral(" to ") + to);
        known_folders_.insert(relative_of(destination_path));
    } else {
        // Nothing under the new name is known to be on the server.
        const QString rel_to = relative_of(destination_path);
        for (auto it = confirmed_.begin(); it != confirmed_.end();) {
            if (it.key().startsWith(rel_to + QLatin1Char('/'))) {
                unsaved_.insert(it.key());
                it = confirmed_.erase(it);
            } else {
                ++it;
            }
        }
        // What the server holds under the old name goes (now, or once it can be told).
        delete_remote_folder_files(source_path);
    }
    // Files still waiting (and, when the rename failed, every file) go under the new name.
    queue_files_below(destination_path);
}

bool LarkspanFTPEventHandlerWrapper::file_exists(const QString& remote_path) {
    if (!ensure_connection())
        return false;
    try {
        std::lock_guard<std::mutex> lock(ftp->mutex());
        ftp->size_if_reported(remote_path);
        last_reply_ms_ = clock_.elapsed();
        return true;
    } catch (const ftp::PermanentReplyError& e) {
        last_reply_ms_ = clock_.elapsed();
        if (e.code() != 550)
            log(QStringLiteral("FTP error checking file existence: ") + error_text(e));
        return false;
    } catch (const ftp::ArgumentError&) {
        throw;  // the upload reports the name
    } catch (const std::exception& e) {
        last_reply_ms_ = -1;
        log(QStringLiteral("Unexpected error checking file existence: ") + error_text(e));
        return false;
    }
}

// ---- Catch-up ----

void LarkspanFTPEventHandlerWrapper::synchronize_now() {
    unsendable_.release_all();  // the user asks: every file is tried again
    if (offline_) {
        try_now();  // a reconnect, followed by the waiting files and a catch-up
        return;
    }
    // Files waiting for a retry of their own (a full disk, a refusal) go now, not at the next
    // connection check; the catch-up then compares the rest.
    retry_pending(0);
    catch_up();
}

void LarkspanFTPEventHandlerWrapper::catch_up(const QString& local_dir_) {
    if (control_->abandoned() || folder_.missing())
        return;
    const QString local_dir = local_dir_.isEmpty() ? local_folder : QDir::cleanPath(local_dir_);
    const QString remote_dir = local_dir == local_folder ? remote_folder : remote_of(local_dir);
    log(QStringLiteral("Catching up: comparing ") + local_dir + QStringLiteral(" with ") +
        (remote_dir.isEmpty() ? QStringLiteral(".") : remote_dir));
    catching_up_ = true;
    report_status();
    struct Done {
        LarkspanFTPEventHandlerWrapper* self;
        ~Done() {
            self->catching_up_ = false;
            self->report_status();
        }
    } done{this};
    if (offline_ || !ensure_connection()) {
        log(
            QStringLiteral("Catch-up not possible now: no connection to the server; it is "
                           "done again when the connection is back"));
        lost_connection_ = true;
        return;
    }
    if (local_dir == local_folder)
        lost_connection_ = false;  // this walk is the one a reconnect asks for
    // The local files, by path relative to local_dir.
    QHash<QString, QString> local_files;
    QDirIterator it(local_dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!excluded(path))
            local_files.insert(QDir(local_dir).relativeFilePath(path), path);
    }
    const larkspan::sync::RemoteListingControl walk{[this] { return control_->abandoned(); },
                                                    [this](const QString& line) { log(line); }};
    larkspan::sync::RemoteTree tree;
    bool remote_missing = false;
    try {
        tree = larkspan::sync::list_remote_tree(ftp, remote_dir, walk);
    } catch (const ftp::PermanentReplyError&) {
        remote_missing = true;  // everything is sent
    } catch (const std::exception& e) {
        log(QStringLiteral("Catch-up failed: ") + error_text(e));
        return;
    }
    if (control_->abandoned())
        return;
    QHash<QString, const larkspan::sync::RemoteFileInfo*> remote_files;
    for (const auto& file : tree.files)
        remote_files.insert(file.relative, &file);
    for (const QString& folder : tree.folders) {
        const QString rel = relative_of(local_dir + QLatin1Char('/') + folder);
        known_folders_.insert(rel);
    }
    QStringList send;
    QStringList overwrite;  // differing files the server has that this monitor did not send
    qint64 bytes = 0;
    int equal = 0;
    QStringList names = local_files.keys();
    names.sort();
    for (const QString& name : names) {
        const QString path = local_files.value(name);
        const auto now = local_stat(path);
        if (!now)
            continue;
        if (unsendable_.held(path))
            continue;  // sent again when it changes or the user asks
        const auto* remote = remote_missing ? nullptr : remote_files.value(name, nullptr);
        const auto record = confirmed_.constFind(relative_of(path));
        bool differs = false;
        if (!remote) {
            differs = true;
        } else if (remote->size >= 0 && remote->size != now->size) {
            differs = true;
        } else if (record != confirmed_.constEnd()) {
            differs = !larkspan::sync::record_matches({record->first, record->second}, now->size,
                                                      now->mtime_ns);
        } else if (remote->modified.isValid()) {
            // No record: newer locally, allowing two seconds for the clocks.
            const qint64 local_ms = now->mtime_ns / 1000000;
            differs = local_ms > remote->modified.toMSecsSinceEpoch() + 2000;
        }
        if (!differs) {
            ++equal;
            continue;
        }
        send.append(path);
        bytes += now->size;
        if (remote && record == confirmed_.constEnd() && !quickconnect_in_use)
            overwrite.append(path);
    }
    QStringList gone;  // sent by this monitor, deleted (or moved) locally since
    QStringList extras;
    for (const auto& file : tree.files) {
        const QString local = local_dir + QLatin1Char('/') + file.relative;
        if (local_files.contains(file.relative) || excluded(local))
            continue;
        if (confirmed_.contains(relative_of(local)) || removal_pending(local))
            gone.append(file.relative);
        else
            extras.append(file.relative);
    }
    // Only files inside the folder, reached through no link, are ever deleted.
    const auto may_delete = larkspan::sync::confined_deletions(
        ftp, remote_dir, tree, settings_.delete_remote_extras ? gone + extras : gone, walk);
    // A watched folder found without any file (a disk or share not mounted looks just so) is
    // not taken for the user's deletion of everything: its deletions are asked about.
    if (local_dir == local_folder && local_files.isEmpty() && !may_delete.isEmpty())
        empty_folder_found_ = true;
    // A file this monitor sent and the user deleted (or moved) while the server could not be
    // told, or while the program was not running: its deletion is mirrored now.
    for (const QString& relative : gone) {
        if (may_delete.contains(relative))
            delete_file(local_dir + QLatin1Char('/') + relative);
    }
    if (!overwrite.isEmpty()) {
        // One question for the whole batch; the other files go meanwhile.
        for (const QString& path : overwrite)
            send.removeAll(path);
        ask_overwrite(overwrite, QStringLiteral("%1 files on the server under %2 differ from the "
                                                "local ones. Do you want to overwrite them?")
                                     .arg(overwrite.size())
                                     .arg(remote_dir.isEmpty() ? QStringLiteral(".") : remote_dir));
    }
    log(QStringLiteral("Catch-up compared %1 local files: %2 to send (%3 bytes), %4 equal")
            .arg(local_files.size())
            .arg(send.size())
            .arg(bytes)
            .arg(equal));
    if (!extras.isEmpty()) {
        if (settings_.delete_remote_extras) {
            for (const QString& rel : extras) {
                if (may_delete.contains(rel))
                    delete_file(local_dir + QLatin1Char('/') + rel);
            }
        } else {
            log(QStringLiteral("%1 files on the server have no local copy under %2")
                    .arg(extras.size())
                    .arg(remote_dir.isEmpty() ? QStringLiteral(".") : remote_dir));
        }
    }
    catching_up_ = false;
    for (const QString& path : send) {
        // A file waiting for its retry, or that the server refused again and again, keeps its
        // own schedule (the user's "Try Now" sends it at once).
        const auto waiting = pending_.constFind(path);
        if (!retry_.contains(path) &&
            (waiting == pending_.constEnd() || waiting->reason == kNoConnection))
            queue_upload(path);
    }
}
