#include "storage/settings_db.h"

#include "storage/password.h"
#include "storage/paths.h"
#include "storage/record_events.h"
#include "storage/settings_check.h"
#include "storage/sqlite_db.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>

namespace larkspan::storage {

namespace {

const char* const kCreateCredentials =
    "CREATE TABLE IF NOT EXISTS credentials (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
    "username TEXT NOT NULL, password TEXT NOT NULL, name TEXT NOT NULL DEFAULT '')";
const char* const kCreateFolders =
    "CREATE TABLE IF NOT EXISTS folders (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "remote_path TEXT NOT NULL, local_path TEXT NOT NULL)";
const char* const kCreateQuickConnects =
    "CREATE TABLE IF NOT EXISTS quick_connects (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
    "username TEXT NOT NULL, password TEXT NOT NULL, local_folder TEXT NOT NULL, "
    "remote_folder TEXT NOT NULL, name TEXT NOT NULL DEFAULT '')";
// Server certificates the user chose to trust always: one fingerprint per host and port.
const char* const kCreateTrustedCertificates =
    "CREATE TABLE IF NOT EXISTS trusted_certificates (host TEXT NOT NULL, port INTEGER NOT NULL, "
    "fingerprint TEXT NOT NULL, PRIMARY KEY (host, port))";
// What the program remembers of a server's encryption, per host and port: that it has spoken
// TLS to this program (its logins are never sent in the clear again), and that the user allowed
// its logins in the clear ("Always for this server").
const char* const kCreateServerEncryption =
    "CREATE TABLE IF NOT EXISTS server_encryption (host TEXT NOT NULL, port INTEGER NOT NULL, "
    "spoke_tls INTEGER NOT NULL DEFAULT 0, plain_allowed INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (host, port))";

QString backup_name() {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    // A relative name, so both the existence check and the later rename refer to the working
    // directory. With a stamp S, when ftp_backup_S.db is taken the loop tries ftp_backup_S_2.db,
    // then ftp_backup_S_3.db, until a name is free.
    QString name = QStringLiteral("ftp_backup_") + stamp + QStringLiteral(".db");
    // Never overwrite an earlier backup made within the same second.
    for (int n = 2; QFileInfo::exists(name); ++n) {
        name = QStringLiteral("ftp_backup_%1_%2.db").arg(stamp).arg(n);
    }
    return name;
}

QString db_file() {
    return master_db_file();
}

// Settings files of older versions have logins and quick connects without a name: the column
// is added, every row's name empty.
void add_name_column(Db& db, const QString& table) {
    for (const auto& column : db.query(QStringLiteral("PRAGMA table_info(") + table + ')')) {
        if (column.value(1).toString() == QLatin1String("name"))
            return;
    }
    db.exec(QStringLiteral("ALTER TABLE ") + table +
            QStringLiteral(" ADD COLUMN name TEXT NOT NULL DEFAULT ''"));
}

// The database and its backups hold logins: they and their folder are this user's alone.
constexpr auto kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Renames a file that is not a usable settings database to the backup name, with the engine's
// companion files, and reports it.
void put_aside(const QString& file, const std::function<void(const QString&)>& log) {
    const QString name = backup_name();
    if (!QFile::rename(file, name)) {
        throw BootstrapError(
            QStringLiteral("Cannot move the unreadable settings database %1 aside to %2.")
                .arg(QDir::toNativeSeparators(file), name)
                .toStdString());
    }
    // The engine's companion files belong to the file put aside: a journal left behind
    // would be replayed into the new database.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const QString companion = file + QLatin1String(suffix);
        if (QFileInfo::exists(companion))
            QFile::rename(companion, name + QLatin1String(suffix));
    }
    QFile::setPermissions(name, kPrivateFile);
    if (log)
        log(QStringLiteral("Created backup: ") + name);
}

// Thrown inside one try of the bootstrap when another program holds the database locked.
struct StillLocked {
    QString reason;
};

void bootstrap_once(const QString& file, const std::function<void(const QString&)>& log,
                    int busy_timeout_ms) {
    if (QFileInfo::exists(file)) {
        const SettingsFileCheck check = check_settings_file(file, busy_timeout_ms);
        switch (check.state) {
            case SettingsFileState::Usable:
                break;
            case SettingsFileState::NotSettings:
            case SettingsFileState::Damaged:
                put_aside(file, log);
                break;
            case SettingsFileState::InUse:
                throw StillLocked{check.reason};
            case SettingsFileState::Unreadable:
                throw BootstrapError(QStringLiteral("Cannot read the settings database %1: %2")
                                         .arg(QDir::toNativeSeparators(file), check.reason)
                                         .toStdString());
        }
    }
    try {
        Db db(file, busy_timeout_ms);  // creates the file when missing
        db.exec(QString::fromLatin1(kCreateCredentials));
        db.exec(QString::fromLatin1(kCreateFolders));
        db.exec(QString::fromLatin1(kCreateQuickConnects));
        add_name_column(db, QStringLiteral("credentials"));
        add_name_column(db, QStringLiteral("quick_connects"));
        db.exec(QString::fromLatin1(kCreateTrustedCertificates));
        db.exec(QString::fromLatin1(kCreateServerEncryption));
        QFile::setPermissions(file, kPrivateFile);
    } catch (const DbError& e) {
        if (e.is_busy())
            throw StillLocked{QString::fromUtf8(e.what())};
        throw BootstrapError(
            QStringLiteral("Cannot create the tables of the settings database %1: %2")
                .arg(QDir::toNativeSeparators(file), QString::fromUtf8(e.what()))
                .toStdString());
    }
}

}  // namespace

void bootstrap_settings_database(const QString& file,
                                 const std::function<void(const QString&)>& log,
                                 const BootstrapTimings& timings) {
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw BootstrapError(QStringLiteral("Cannot create the database folder %1.")
                                 .arg(QDir::toNativeSeparators(folder))
                                 .toStdString());
    }
    QFile::setPermissions(folder, kPrivateFile | QFileDevice::ExeOwner);
    // A lock is another program at work on a good file (a second copy of this program, a backup
    // tool, a database shell): wait for it and try again, never take the file for damaged.
    QDeadlineTimer deadline(timings.lock_wait);
    for (;;) {
        try {
            bootstrap_once(file, log, timings.busy_timeout_ms);
            return;
        } catch (const StillLocked& locked) {
            if (deadline.hasExpired()) {
                throw DatabaseInUseError(
                    QStringLiteral("The settings database is in use by another program: %1 (%2)")
                        .arg(QDir::toNativeSeparators(file), locked.reason)
                        .toStdString());
            }
            // The engine gives up at once on some locks (a journal to roll back, a lock it
            // cannot wait for without a deadlock): a short pause keeps this from spinning.
            QThread::msleep(static_cast<unsigned long>(
                std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime()))));
        }
    }
}

namespace {

const QString kCredentialColumns = QStringLiteral("id, host, username, password, name");
const QString kQuickConnectColumns =
    QStringLiteral("id, host, username, password, local_folder, remote_folder, name");

// A name as stored: never NULL (an empty name is empty text).
QString stored_name(const QString& name) {
    return name.isNull() ? QStringLiteral("") : name;
}

Credential credential_of(const QVariantList& row) {
    return {row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3].toString(),
            row[4].toString()};
}

QuickConnect quick_connect_of(const QVariantList& row) {
    return {row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3].toString(),
            row[4].toString(),   row[5].toString(), row[6].toString()};
}

// Deletes the given ids inside one transaction. If a DELETE throws, commit() is not reached and
// the Db destructor closes the connection, which makes SQLite roll back what was done. For ids 3,
// 4 and 5 with a failure at 5, rows 3 and 4 remain. An empty list commits an empty transaction.
void delete_by_id(const QString& table, const std::vector<qint64>& ids) {
    Db db(db_file());
    db.begin();
    // A table name cannot be bound to a placeholder, so it is joined into the text. The callers in
    // this file pass fixed literals, and it must stay that way; the ids are bound.
    for (qint64 id : ids)
        db.execute(QStringLiteral("DELETE FROM ") + table + QStringLiteral(" WHERE id = ?"), {id});
    db.commit();
}

std::optional<QString> stored_password_by_id(const QString& table, qint64 id) {
    Db db(db_file());
    const auto rows = db.query(
        QStringLiteral("SELECT password FROM ") + table + QStringLiteral(" WHERE id = ?"), {id});
    if (rows.empty())
        return std::nullopt;
    return rows.front()[0].toString();
}

}  // namespace

std::vector<Credential> all_credentials() {
    Db db(db_file());
    std::vector<Credential> out;
    for (const auto& row : db.query(QStringLiteral("SELECT ") + kCredentialColumns +
                                    QStringLiteral(" FROM credentials")))
        out.push_back(credential_of(row));
    return out;
}

qint64 add_credential(const QString& host, const QString& username, const QString& clear_password,
                      const QString& name) {
    const QString stored = protect_password(clear_password);
    qint64 id = 0;
    {
        Db db(db_file());
        db.execute(
            QStringLiteral(
                "INSERT INTO credentials (host, username, password, name) VALUES (?, ?, ?, ?)"),
            {host, username, stored, stored_name(name)});
        id = db.last_insert_id();
    }
    Q_EMIT RecordEvents::instance().credentials_changed();
    return id;
}

std::optional<QString> stored_password(const QString& host, const QString& username) {
    Db db(db_file());
    const auto rows =
        db.query(QStringLiteral("SELECT password FROM credentials WHERE host = ? AND username = ?"),
                 {host, username});
    // No matching login gives nullopt, which stays distinct from a login stored with an empty
    // text. If several rows match, the front one is used and the others are ignored.
    if (rows.empty())
        return std::nullopt;
    return rows.front()[0].toString();
}

std::optional<Credential> credential_by_id(qint64 id) {
    Db db(db_file());
    const auto rows = db.query(QStringLiteral("SELECT ") + kCredentialColumns +
                                   QStringLiteral(" FROM credentials WHERE id = ?"),
                               {id});
    if (rows.empty())
        return std::nullopt;
    return credential_of(rows.front());
}

std::optional<Credential> credential_in_clear(qint64 id) {
    auto record = credential_by_id(id);
    if (record)
        record->password = unprotect_password(record->password);
    return record;
}

SameLogins same_logins(const QString& host, const QString& username,
                       const QString& clear_password) {
    SameLogins found;
    Db db(db_file());
    const auto rows =
        db.query(QStringLiteral("SELECT ") + kCredentialColumns +
                     QStringLiteral(" FROM credentials WHERE host = ? AND username = ?"),
                 {host, username});
    for (const auto& row : rows) {
        Credential record = credential_of(row);
        bool same_password = false;
        try {
            same_password = unprotect_password(record.password) == clear_password;
        } catch (const PasswordError&) {
            // A password that cannot be read any more is another one: replacing it mends it.
        }
        if (same_password && !found.identical)
            found.identical = record;
        else if (!same_password && !found.other_password)
            found.other_password = record;
    }
    return found;
}

std::vector<FolderPair> all_folders() {
    Db db(db_file());
    std::vector<FolderPair> out;
    for (const auto& row :
         db.query(QStringLiteral("SELECT id, name, remote_path, local_path FROM folders"))) {
        out.push_back(
            {row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3].toString()});
    }
    return out;
}

std::optional<FolderPair> folder_by_name(const QString& name) {
    Db db(db_file());
    const auto rows = db.query(
        QStringLiteral("SELECT id, name, remote_path, local_path FROM folders WHERE name = ?"),
        {name});
    if (rows.empty())
        return std::nullopt;
    const auto& row = rows.front();
    // Names are not unique in the table either; with duplicates the front row is the one returned.
    return FolderPair{row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3].toString()};
}

std::optional<FolderPair> folder_by_id(qint64 id) {
    Db db(db_file());
    const auto rows = db.query(
        QStringLiteral("SELECT id, name, remote_path, local_path FROM folders WHERE id = ?"), {id});
    if (rows.empty())
        return std::nullopt;
    const auto& row = rows.front();
    return FolderPair{row[0].toLongLong(), row[1].toString(), row[2].toString(), row[3].toString()};
}

std::vector<QuickConnect> all_quick_connects() {
    Db db(db_file());
    std::vector<QuickConnect> out;
    for (const auto& row : db.query(QStringLiteral("SELECT ") + kQuickConnectColumns +
                                    QStringLiteral(" FROM quick_connects")))
        out.push_back(quick_connect_of(row));
    return out;
}

qint64 add_quick_connect(const QString& host, const QString& username,
                         const QString& clear_password, const QString& local_folder,
                         const QString& remote_folder, const QString& name) {
    const QString stored = protect_password(clear_password);
    qint64 id = 0;
    {
        Db db(db_file());
        db.execute(QStringLiteral("INSERT INTO quick_connects (host, username, password, "
                                  "local_folder, remote_folder, name) VALUES (?, ?, ?, ?, ?, ?)"),
                   {host, username, stored, local_folder, remote_folder, stored_name(name)});
        id = db.last_insert_id();
    }
    Q_EMIT RecordEvents::instance().quick_connects_changed();
    return id;
}

std::optional<QuickConnect> quick_connect_by_id(qint64 id) {
    Db db(db_file());
    const auto rows = db.query(QStringLiteral("SELECT ") + kQuickConnectColumns +
                                   QStringLiteral(" FROM quick_connects WHERE id = ?"),
                               {id});
    if (rows.empty())
        return std::nullopt;
    return quick_connect_of(rows.front());
}

std::optional<QuickConnect> quick_connect_in_clear(qint64 id) {
    auto record = quick_connect_by_id(id);
    if (record)
        record->password = unprotect_password(record->password);
    return record;
}

void update_credential(qint64 id, const QString& host, const QString& username,
                       const QString& clear_password, const QString& name) {
    const QString stored = protect_password(clear_password);
    {
        Db db(db_file());
        db.execute(QStringLiteral("UPDATE credentials SET host = ?, username = ?, password = ?, "
                                  "name = ? WHERE id = ?"),
                   {host, username, stored, stored_name(name), id});
    }
    Q_EMIT RecordEvents::instance().credentials_changed();
}

void update_credential_password(qint64 id, const QString& clear_password) {
    const QString stored = protect_password(clear_password);
    {
        Db db(db_file());
        db.execute(QStringLiteral("UPDATE credentials SET password = ? WHERE id = ?"),
                   {stored, id});
    }
    Q_EMIT RecordEvents::instance().credentials_changed();
}

void delete_credentials(const std::vector<qint64>& ids) {
    delete_by_id(QStringLiteral("credentials"), ids);
    Q_EMIT RecordEvents::instance().credentials_changed();
}

std::optional<QString> stored_credential_password(qint64 id) {
    return stored_password_by_id(QStringLiteral("credentials"), id);
}

void add_folder_pair(const QString& name, const QString& remote_path, const QString& local_path) {
    {
        Db db(db_file());
        db.execute(
            QStringLiteral("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)"),
            {name, remote_path, local_path});
    }
    Q_EMIT RecordEvents::instance().folders_changed();
}

void update_folder_pair(qint64 id, const QString& name, const QString& remote_path,
                        const QString& local_path) {
    {
        Db db(db_file());
        db.execute(QStringLiteral(
                       "UPDATE folders SET name = ?, remote_path = ?, local_path = ? WHERE id = ?"),
                   {name, remote_path, local_path, id});
    }
    Q_EMIT RecordEvents::instance().folders_changed();
}

void delete_folder_pairs(const std::vector<qint64>& ids) {
    delete_by_id(QStringLiteral("folders"), ids);
    Q_EMIT RecordEvents::instance().folders_changed();
}

void update_quick_connect(qint64 id, const QString& host, const QString& username,
                          const QString& clear_password, const QString& local_folder,
                          const QString& remote_folder, const QString& name) {
    const QString stored = protect_password(clear_password);
    {
        Db db(db_file());
        db.execute(QStringLiteral("UPDATE quick_connects SET host = ?, username = ?, password = ?, "
                                  "local_folder = ?, remote_folder = ?, name = ? WHERE id = ?"),
                   {host, username, stored, local_folder, remote_folder, stored_name(name), id});
    }
    Q_EMIT RecordEvents::instance().quick_connects_changed();
}

void delete_quick_connects(const std::vector<qint64>& ids) {
    delete_by_id(QStringLiteral("quick_connects"), ids);
    Q_EMIT RecordEvents::instance().quick_connects_changed();
}

std::optional<QString> stored_quick_connect_password(qint64 id) {
    return stored_password_by_id(QStringLiteral("quick_connects"), id);
}

std::optional<QString> trusted_fingerprint(const QString& host, quint16 port) {
    Db db(db_file());
    const auto rows = db.query(
        QStringLiteral("SELECT fingerprint FROM trusted_certificates WHERE host = ? AND port = ?"),
        {host, static_cast<int>(port)});
    if (rows.empty())
        return std::nullopt;
    return rows.front()[0].toString();
}

void store_trusted_fingerprint(const QString& host, quint16 port, const QString& fingerprint) {
    Db db(db_file());
    // The conflict target is the primary key, so a host and port have one row at most. Storing A
    // and then B for the same host and port 21 inserts A, then overwrites it with B; excluded
    // names the row that could not be inserted.
    db.execute(QStringLiteral("INSERT INTO trusted_certificates (host, port, fingerprint) "
                              "VALUES (?, ?, ?) ON CONFLICT (host, port) DO UPDATE SET "
                              "fingerprint = excluded.fingerprint"),
               {host, static_cast<int>(port), fingerprint});
}

ServerEncryptionMemory server_encryption(const QString& host, quint16 port) {
    Db db(db_file());
    // Without the table the query below would throw DbError; when it exists already, this
    // statement changes nothing.
    db.exec(QString::fromLatin1(kCreateServerEncryption));
    const auto rows = db.query(QStringLiteral("SELECT spoke_tls, plain_allowed FROM "
                                              "server_encryption WHERE host = ? AND port = ?"),
                               {host, static_cast<int>(port)});
    ServerEncryptionMemory memory;
    if (!rows.empty()) {
        memory.spoke_tls = rows.front()[0].toInt() != 0;
        memory.plain_allowed = rows.front()[1].toInt() != 0;
    }
    return memory;
}

void remember_spoke_tls(const QString& host, quint16 port) {
    Db db(db_file());
    db.exec(QString::fromLatin1(kCreateServerEncryption));
    // Only spoke_tls is written. A new row takes 0 for plain_allowed from the column default, and
    // an existing row keeps its value: spoke_tls 0 with plain_allowed 1 becomes 1 and 1.
    db.execute(QStringLiteral("INSERT INTO server_encryption (host, port, spoke_tls) VALUES (?, ?, "
                              "1) ON CONFLICT (host, port) DO UPDATE SET spoke_tls = 1"),
               {host, static_cast<int>(port)});
}

void allow_plain_login(const QString& host, quint16 port) {
    Db db(db_file());
    db.exec(QString::fromLatin1(kCreateServerEncryption));
    // The counterpart of remember_spoke_tls(): spoke_tls of an existing row is left alone, so both
    // flags can be set at once and the caller of server_encryption() has to decide which one
    // counts.
    db.execute(QStringLiteral("INSERT INTO server_encryption (host, port, plain_allowed) VALUES "
                              "(?, ?, 1) ON CONFLICT (host, port) DO UPDATE SET plain_allowed = 1"),
               {host, static_cast<int>(port)});
}

}  // namespace larkspan::storage
