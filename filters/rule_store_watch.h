#pragma once

#include <QByteArray>
#include <QString>

namespace larkspan::filters {

// Tells whether a database file may have changed since the last look, at the cost of one
// system call that finds nothing to read. The kernel queues a note of every write, creation,
// removal or rename of the file (and of the journal or write-ahead log beside it) before the
// writing call returns, so a change committed by any process or connection before changed()
// is asked is always reported.
//
// Where the notes cannot be had (no inotify, no watches left, the folder is missing), active()
// is false after arm() and the caller checks the file by other means.
class RuleStoreWatch {
  public:
    explicit RuleStoreWatch(QString database_file);
    ~RuleStoreWatch();
    RuleStoreWatch(const RuleStoreWatch&) = delete;
    RuleStoreWatch& operator=(const RuleStoreWatch&) = delete;

    // Call before reading the file: watches it (again, after it was replaced) and forgets the
    // notes so far. Returns active().
    bool arm();
    bool active() const { return fd_ >= 0 && folder_watch_ >= 0; }
    const QString& file() const { return file_; }
    // True when the file may have changed since arm(); once true, stays true until the next
    // arm(). Always true when not active.
    bool changed();

  private:
    void close_watch();
    // Reads every queued note; true if one concerns the database.
    bool read_notes();

    QString file_;
    QByteArray folder_;
    QByteArray name_;
    int fd_ = -1;
    int folder_watch_ = -1;
    int file_watch_ = -1;
    bool changed_ = true;
};

}  // namespace larkspan::filters
