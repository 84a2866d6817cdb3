#include "storage/sqlite_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cstring>

namespace larkspan::storage {

DbError::DbError(int code, int extended_code, const std::string& message)
    : std::runtime_error(message), code_(code), extended_code_(extended_code) {}

bool DbError::is_operational() const {
    // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff gives 5, SQLITE_BUSY.
    switch (code_ & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_READONLY:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL:
        case SQLITE_PERM:
        case SQLITE_NOLFS:
        case SQLITE_AUTH:
        case SQLITE_ERROR:
            return true;
        default:
            return false;
    }
}

// Neither code here is listed in is_operational(), so the two are never both true; others, such as
// a constraint violation, make both false.
bool DbError::is_corrupt() const {
    const int primary = code_ & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool DbError::is_busy() const {
    const int primary = code_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

// Marked noreturn so that execute() may end in its catch block without returning a value.
[[noreturn]] void rethrow(const SQLite::Exception& e) {
    throw DbError(e.getErrorCode(), e.getExtendedErrorCode(), e.what());
}

void bind_all(SQLite::Statement& stmt, const QVariantList& params) {
    // SQLite numbers placeholders from 1, so the first value goes to index 1.
    int index = 1;
    for (const QVariant& value : params) {
        if (value.isNull()) {
            stmt.bind(index);
        } else {
            switch (value.userType()) {
                case QMetaType::Int:
                case QMetaType::LongLong:
                case QMetaType::UInt:
                case QMetaType::Bool:
                    stmt.bind(index, static_cast<int64_t>(value.toLongLong()));
                    break;
                case QMetaType::Double:
                    stmt.bind(index, value.toDouble());
                    break;
                default:
                    stmt.bind(index, value.toString().toStdString());
                    break;
            }
        }
        ++index;
    }
}

// A stored text as it was written: QString::fromUtf8 drops a U+FEFF at the start, and a
// name that starts with one is another name than the one without it.
QString text_of(const char* utf8, int size) {
    QString out;
    while (size >= 3 && std::memcmp(utf8, "\xEF\xBB\xBF", 3) == 0) {
        out += QChar(0xFEFF);
        utf8 += 3;
        size -= 3;
    }
    return out + QString::fromUtf8(utf8, size);
}

QVariant column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return QVariant(static_cast<qlonglong>(column.getInt64()));
        case SQLITE_FLOAT:
            return QVariant(column.getDouble());
        case SQLITE_NULL:
            return QVariant();
        case SQLITE_BLOB:
            return QVariant(
                QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes()));
        default:
            return QVariant(text_of(column.getText(), column.getBytes()));
    }
}

}  // namespace

Db::Db(const QString& path, int busy_timeout_ms) {
    try {
        db_ = std::make_unique<SQLite::Database>(
            path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms);
    } catch (const SQLite::Exception& e) {
        rethrow(e);
    }
}

// Defined here because unique_ptr needs the complete SQLite::Database to delete it, and the header
// only declares it.
Db::~Db() = default;

void Db::exec(const QString& sql) {
    try {
        db_->exec(sql.toStdString());
    } catch (const SQLite::Exception& e) {
        rethrow(e);
    }
}

int Db::execute(const QString& sql, const QVariantList& params) {
    try {
        SQLite::Statement stmt(*db_, sql.toStdString());
        bind_all(stmt, params);
        return stmt.exec();
    } catch (const SQLite::Exception& e) {
        rethrow(e);
    }
}

std::vector<QVariantList> Db::query(const QString& sql, const QVariantList& params) {
    std::vector<QVariantList> rows;
    try {
        SQLite::Statement stmt(*db_, sql.toStdString());
        bind_all(stmt, params);
        const int columns = stmt.getColumnCount();
        while (stmt.executeStep()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row.append(column_value(stmt.getColumn(i)));
            rows.push_back(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        rethrow(e);
    }
    return rows;
}

void Db::begin() {
    exec(QStringLiteral("BEGIN"));
}
void Db::commit() {
    exec(QStringLiteral("COMMIT"));
}
void Db::rollback() {
    exec(QStringLiteral("ROLLBACK"));
}

qint64 Db::last_insert_id() const {
    // SQLite keeps this per connection, so it has to be asked of the same Db that ran the INSERT.
    return db_->getLastInsertRowid();
}

}  // namespace larkspan::storage
