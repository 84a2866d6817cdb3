#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace larkspan::storage {

// An error reported by the database engine, with the engine's result codes kept visible.
class DbError : public std::runtime_error {
  public:
    DbError(int code, int extended_code, const std::string& message);

    int code() const { return code_; }
    int extended_code() const { return extended_code_; }

    // The engine could not do what was asked on an otherwise usable file: locked or busy
    // beyond the wait, could not open, I/O failure, read-only, disk full.
    bool is_operational() const;
    // The file is not a database at all, or is damaged.
    bool is_corrupt() const;
    // Another connection holds a lock the engine needed, beyond the wait: the file itself is
    // fine and can be used once that lock is released.
    bool is_busy() const;

  private:
    int code_;
    int extended_code_;
};

// One connection to one SQLite file, for the length of one operation.
// Every value is bound through "?" placeholders; statements run in autocommit mode unless
// a transaction is opened with begin()/commit(). Waits up to five seconds for a lock.
class Db {
  public:
    static constexpr int kBusyTimeoutMs = 5000;

    explicit Db(const QString& path, int busy_timeout_ms = kBusyTimeoutMs);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs a statement without parameters (DDL, several statements).
    void exec(const QString& sql);
    // Runs one statement with bound parameters; returns the number of rows changed.
    int execute(const QString& sql, const QVariantList& params = {});
    // Runs one query with bound parameters; returns every row, each as its column values.
    std::vector<QVariantList> query(const QString& sql, const QVariantList& params = {});

    void begin();
    void commit();
    void rollback();
    qint64 last_insert_id() const;

  private:
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace larkspan::storage
