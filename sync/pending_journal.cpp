/*
 * Gathers changed paths in memory and writes them to the database in batches, along with the file
 * records given to write(). A writer thread flushes the notes once per interval, and write()
 * flushes them around its records. notes_mutex_ is held briefly for notes and counters;
 * write_mutex_ keeps the database writes one after another and is taken first where both are
 * needed. Notes that could not be written are put back for the next attempt.
 */
#include "sync/pending_journal.h"

#include "platform/ui/console.h"
#include "sync/stored_rows.h"

#include <limits>

namespace larkspan::sync {

namespace {

const QString kNotSentYet = QStringLiteral("changed; not sent yet");

// Wall-clock time, because it is compared with the times of files; the intervals use steady_clock,
// which a changed clock does not move.
qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PendingJournal::PendingJournal(QString database, larkspan::storage::MirrorMonitorKey key,
                               std::chrono::milliseconds interval)
    : database_(std::move(database)),
      key_(std::move(key)),
      interval_(interval),
      last_write_(std::chrono::steady_clock::now()) {
    writer_ = std::thread([this] { run(); });
}

// The flag is set under the lock so that the writer cannot miss it between its check and its
// sleep. The last notes are written after the join, when the writer is gone.
PendingJournal::~PendingJournal() {
    {
        std::lock_guard<std::mutex> lock(notes_mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
    write_noted();
}

// An empty path gets no note but is still counted, or queued_ and taken_ would drift apart. A path
// queued again takes the newer number: queued 1st and 4th, with 3 changes taken, it still counts
// as waiting. Once noted as a folder, it stays one.
void PendingJournal::change_queued(const QString& relative, bool folder) {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    ++queued_;
    if (relative.isEmpty())
        return;
    Note& note = notes_[relative];
    note.folder = note.folder || folder;
    note.sequence = queued_;
}

// Only counts, which relies on changes being taken in the order they were queued: after three
// calls, the notes numbered 1 to 3 are the taken ones.
void PendingJournal::change_taken() {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    ++taken_;
}

// Measured from the last successful write(), or from construction; the writer thread's own flushes
// do not count.
bool PendingJournal::due() const {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    return std::chrono::steady_clock::now() - last_write_ >= interval_;
}

QString PendingJournal::take_error() {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    QString error;
    error.swap(error_);
    return error;
}

void PendingJournal::run() {
    std::unique_lock<std::mutex> lock(notes_mutex_);
    while (!stop_) {
        wake_.wait_for(lock, interval_, [this] { return stop_; });
        if (stop_)
            break;
        // Released during the write: write_noted() takes this mutex itself, and changes can still
        // be noted while the database is busy.
        lock.unlock();
        write_noted();
        lock.lock();
    }
}

// A path may have been noted again in the meantime, so the two are merged: a note numbered 5 put
// back over one numbered 9 leaves 9.
void PendingJournal::keep_notes(const QHash<QString, Note>& notes) {
    std::lock_guard<std::mutex> lock(notes_mutex_);
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        Note& kept = notes_[it.key()];
        kept.folder = kept.folder || it->folder;
        kept.sequence = std::max(kept.sequence, it->sequence);
    }
}

// Notes leave the hash only after the database call has returned. If it throws, they are all still
// there for the caller to hand to keep_notes().
void PendingJournal::write_notes(QHash<QString, Note>& notes, quint64 upto) {
    QStringList files;
    QStringList folders;
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        if (it->sequence <= upto)
            (it->folder ? folders : files).append(it.key());
    }
    if (files.isEmpty() && folders.isEmpty())
        return;
    larkspan::storage::mark_mirror_changes(database_, key_, files, folders, kNotSentYet);
    for (const QString& relative : files + folders)
        notes.remove(relative);
}

// Fills in the file times that write() held back as -1, once they count as settled. Both callers'
// paths hold write_mutex_, which is what protects unsettled_.
void PendingJournal::write_settled_times() {
    const qint64 now = now_ns();
    std::vector<larkspan::storage::MirrorRecordTime> settled;
    for (const auto& t : unsettled_) {
        if (mtime_is_settled(t.mtime_ms, now))
            settled.push_back(t);
    }
    if (settled.empty())
        return;
    larkspan::storage::store_mirror_times(database_, key_, settled);
    for (const auto& t : settled)
        unsettled_.remove(t.relative);
}

void PendingJournal::write_noted() {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    QHash<QString, Note> notes;
    {
        std::lock_guard<std::mutex> lock(notes_mutex_);
        notes.swap(notes_);
    }
    try {
        write_notes(notes, std::numeric_limits<quint64>::max());
        write_settled_times();
    } catch (const std::exception& e) {
        keep_notes(notes);
        std::lock_guard<std::mutex> lock(notes_mutex_);
        error_ = larkspan::error_text(e);
    }
}

void PendingJournal::write(std::vector<larkspan::storage::MirrorFileRecord> records,
                           const QStringList& removed) {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    QHash<QString, Note> notes;
    quint64 taken = 0;
    {
        std::lock_guard<std::mutex> lock(notes_mutex_);
        notes.swap(notes_);
        taken = taken_;
    }
    const qint64 now = now_ns();
    std::vector<larkspan::storage::MirrorRecordTime> unsettled;
    QStringList settled;
    for (auto& r : records) {
        if (r.size < 0)
            continue;
        if (mtime_is_settled(r.mtime_ms, now)) {
            settled.append(r.relative);
        } else {
            // The real time is copied first, then the record goes to the database with -1 in its
            // place. A record with a negative size is passed on unchanged.
            unsettled.push_back({r.relative, r.size, r.mtime_ms});
            r.mtime_ms = -1;
        }
    }
    try {
        // The changes taken from the queue come before the records that reflect them; those
        // still queued are newer than every record.
        write_notes(notes, taken);
        // With 3 changes taken and notes numbered 2 and 5, note 2 is marked before this call and
        // note 5 after it, so the records cannot override the newer change.
        larkspan::storage::store_mirror_records(database_, key_, records, removed);
        write_notes(notes, std::numeric_limits<quint64>::max());
    } catch (...) {
        // Just the notes not yet written are left to put back. Unlike in write_noted(), the caller
        // gets the error; last_write_ stays as it was, so due() does not start a new interval.
        keep_notes(notes);
        throw;
    }
    // Changed only after the database has accepted the records, so a failed write leaves the
    // earlier held-back times in place.
    for (const QString& relative : settled + removed)
        unsettled_.remove(relative);
    for (auto& t : unsettled)
        unsettled_.insert(t.relative, std::move(t));
    std::lock_guard<std::mutex> lock(notes_mutex_);
    last_write_ = std::chrono::steady_clock::now();
}

}  // namespace larkspan::sync
