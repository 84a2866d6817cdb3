#pragma once

#include <QProcess>
#include <QString>

namespace larkspan_test {

// Another program holding an SQLite file locked: python3's sqlite3 module in a child process,
// inside a transaction opened with `begin` ("BEGIN EXCLUSIVE" keeps readers out too, "BEGIN
// IMMEDIATE" only writers). The lock is released after `hold_ms`, or when release() is called
// or this object is destroyed when `hold_ms` is negative.
class DbLockHolder {
  public:
    DbLockHolder() = default;
    ~DbLockHolder();
    DbLockHolder(const DbLockHolder&) = delete;
    DbLockHolder& operator=(const DbLockHolder&) = delete;

    // Starts the child and returns once it holds the lock (false when it could not get it).
    bool start(const QString& db_file, const QString& begin = QStringLiteral("BEGIN EXCLUSIVE"),
               int hold_ms = -1);
    // Releases the lock and waits for the child to end.
    void release();

  private:
    QProcess child_;
};

}  // namespace larkspan_test
