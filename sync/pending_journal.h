#pragma once

// Keeps a monitor's pending list on disk as the changes come in, so that a program that is
// killed (a crash, a power cut) leaves every change it had not sent yet in the list.
//
// The change notifier tells of each change as it queues it (`change_queued`, with the path it
// leaves to send, if any); a writer thread of its own puts those paths in the pending list at
// least once every `interval`, also while the monitor's thread is busy with a long transfer. The
// monitor's own records (confirmed uploads, pending files, deletions) go through `write`, which
// keeps the order: a change the monitor has taken from its queue is written before the records
// that reflect it, a change still queued after them.
//
// A record whose file's modification time may not tell a later rewrite of the same size apart
// (see mtime_is_settled) is saved without its time, and gets it once that time has settled.

#include "storage/mirror_store.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspan::sync {

class PendingJournal {
  public:
    PendingJournal(QString database, larkspan::storage::MirrorMonitorKey key,
                   std::chrono::milliseconds interval);
    // Writes what is left and ends the writer thread.
    ~PendingJournal();
    PendingJournal(const PendingJournal&) = delete;
    PendingJournal& operator=(const PendingJournal&) = delete;

    // Any thread, in the order of the monitor's change queue: a change was queued; `relative`
    // (when not empty) is not on the server yet (`folder`: the files below it are to be
    // compared).
    void change_queued(const QString& relative = QString(), bool folder = false);
    // Monitor thread, in the same order: the oldest queued change was taken.
    void change_taken();

    // Monitor thread: writes these records and removals now, with every change noted so far.
    // Throws DbError (nothing of the records is written then; the noted changes are kept).
    void write(std::vector<larkspan::storage::MirrorFileRecord> records,
               const QStringList& removed);
    // True when the monitor's records were last written `interval` ago or more.
    bool due() const;
    // What went wrong in the writer thread since the last call; empty when nothing did.
    QString take_error();

  private:
    struct Note {
        bool folder = false;
        quint64 sequence = 0;
    };
    void run();
    // The writer thread's turn, and the last one: what was noted, and the settled times.
    void write_noted();
    // With write_mutex_ held: writes the notes whose sequence is at most `upto` and takes them
    // out of `notes`.
    void write_notes(QHash<QString, Note>& notes, quint64 upto);
    void write_settled_times();
    // Puts notes that could not be written back (a later note of the same path wins).
    void keep_notes(const QHash<QString, Note>& notes);

    const QString database_;
    const larkspan::storage::MirrorMonitorKey key_;
    const std::chrono::milliseconds interval_;

    // Serialises every write to the database.
    std::mutex write_mutex_;
    // Guards notes_, the counters, stop_ and error_.
    mutable std::mutex notes_mutex_;
    std::condition_variable wake_;
    QHash<QString, Note> notes_;
    quint64 queued_ = 0;
    quint64 taken_ = 0;
    bool stop_ = false;
    QString error_;
    std::chrono::steady_clock::time_point last_write_;
    // Monitor records saved without their time (write_mutex_).
    QHash<QString, larkspan::storage::MirrorRecordTime> unsettled_;
    std::thread writer_;
};

}  // namespace larkspan::sync
