// The sync worker and its watched folder: the folder going away (moved, deleted as a whole,
// unmounted, a folder above it renamed) is never a deletion on the server; while it is missing
// it is looked for again, and once it is back it is watched anew and compared with the server.

#include "sync/sync_worker.h"

#include "sync/pending_journal.h"

#include <QFileInfo>

void LarkspanFTPEventHandlerWrapper::set_watch_control(std::function<bool()> watch_again,
                                                       std::function<void()> stop_watching) {
    watch_again_ = std::move(watch_again);
    stop_watching_ = std::move(stop_watching);
}

void LarkspanFTPEventHandlerWrapper::check_folder() {
    const qint64 now = clock_.elapsed();
    if (now < next_folder_check_ms_)
        return;
    next_folder_check_ms_ = now + timings_.folder_check_interval.count();
    if (!folder_.missing() && !folder_.intact())
        folder_lost();
    else if (folder_.missing() && folder_.back())
        folder_back();
}

bool LarkspanFTPEventHandlerWrapper::deletions_allowed() {
    if (folder_.missing() || deletions_suppressed_)
        return false;
    if (folder_.intact())
        return true;
    folder_lost();
    return false;
}

void LarkspanFTPEventHandlerWrapper::folder_lost() {
    if (folder_.missing())
        return;
    folder_.set_missing(true);
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        for (std::size_t i = 0; i < event_queue.size(); ++i)
            journal_->change_taken();
        event_queue.clear();
        leaving_.clear();
    }
    held_ = false;
    // Deletions that came just before it went (a long `rm -r` reports its files first) are
    // part of the folder going, and are not made.
    drop_gathered_deletions();
    // Nothing of it can be sent now; what differs is sent once it is back.
    settling_.clear();
    retry_.clear();
    upload_queue.clear();
    queued_.clear();
    if (stop_watching_)
        stop_watching_();
    log(QStringLiteral("The watched folder is missing: ") + local_folder +
        QStringLiteral("; nothing is deleted on the server while it is missing, and it is looked "
                       "for again every few seconds"));
    report_status();
}

void LarkspanFTPEventHandlerWrapper::folder_back() {
    if (watch_again_ && !watch_again_())
        return;  // looked for again at the next check
    folder_.capture();
    folder_.set_missing(false);
    log(QStringLiteral("The watched folder is back: ") + local_folder +
        QStringLiteral("; it is watched again and compared with the server"));
    // What it holds now is sent; what it lacks is not taken for deletions, now or at a later
    // catch-up: the files it came back without are no longer taken for files this monitor sent
    // and the user deleted.
    for (const QString& rel : confirmed_.keys()) {
        const QString path = local_folder + QLatin1Char('/') + rel;
        if (!QFileInfo::exists(path))
            forget_record(path);
    }
    deletions_suppressed_ = true;
    catch_up();
    deletions_suppressed_ = false;
    report_status();
}
