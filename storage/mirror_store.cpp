/*
 * Keeps the mirror's settings, its per-file records and its list of paths kept on the server in
 * one SQLite file. Each public function that touches the database opens it anew through open(),
 * which also creates missing tables, so no call has to come first. Records and kept paths belong
 * to a monitor, identified by local folder, remote folder and host together. What still has to be
 * done for a path is packed into the single number in the pending column, which the functions here
 * write, decode and filter on.
 */
#include "storage/mirror_store.h"

#include "storage/sqlite_db.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace larkspan::storage {

namespace {

// IF NOT EXISTS leaves a table that is already there untouched: a column added to these statements
// would not reach a database made earlier. The four-column primary keys allow one row per path and
// monitor, which the INSERT OR REPLACE and INSERT OR IGNORE statements below rely on.
void create_tables(Db& db) {
    db.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS mirror_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS mirror_files (local_folder TEXT NOT NULL, "
        "remote_folder TEXT NOT NULL, host TEXT NOT NULL, relative TEXT NOT NULL, "
        "pending INTEGER NOT NULL, reason TEXT NOT NULL, size INTEGER NOT NULL, "
        "mtime INTEGER NOT NULL, PRIMARY KEY (local_folder, remote_folder, host, relative));"
        "CREATE TABLE IF NOT EXISTS mirror_kept (local_folder TEXT NOT NULL, "
        "remote_folder TEXT NOT NULL, host TEXT NOT NULL, relative TEXT NOT NULL, "
        "PRIMARY KEY (local_folder, remote_folder, host, relative))"));
}

// SQLite creates a missing database file but not its folder, so the folder is made first. Creating
// the tables here lets even a first read find empty tables instead of failing.
std::unique_ptr<Db> open(const QString& db_file) {
    QDir().mkpath(QFileInfo(db_file).absolutePath());
    auto db = std::make_unique<Db>(db_file);
    create_tables(*db);
    return db;
}

}  // namespace

QStringList MirrorSettings::default_patterns() {
    return {QStringLiteral(".*.swp"), QStringLiteral(".*.swx"), QStringLiteral(".*~"),
            QStringLiteral("*~"),     QStringLiteral(".#*"),    QStringLiteral("4913"),
            QStringLiteral(".git/"),  QStringLiteral(".svn/"),  QStringLiteral(".hg/")};
}

// Starts from the defaults and overwrites only what has a row, so an empty table gives the
// defaults and an unknown key is ignored. A stored pattern list replaces the default one whole; it
// is not added to it.
MirrorSettings mirror_settings(const QString& db_file) {
    MirrorSettings settings;
    settings.excluded_patterns = MirrorSettings::default_patterns();
    auto db = open(db_file);
    for (const auto& row : db->query(QStringLiteral("SELECT key, value FROM mirror_settings"))) {
        const QString key = row[0].toString();
        const QString value = row[1].toString();
        if (key == QLatin1String("excluded_patterns"))
            settings.excluded_patterns = value.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        else if (key == QLatin1String("catch_up_at_start"))
            settings.catch_up_at_start = value == QLatin1String("1");
        else if (key == QLatin1String("delete_remote_extras"))
            settings.delete_remote_extras = value == QLatin1String("1");
        else if (key == QLatin1String("mass_deletion_files"))
            settings.mass_deletion_files = std::max(0, value.toInt());
        else if (key == QLatin1String("mass_deletion_percent"))
            settings.mass_deletion_percent = std::clamp(value.toInt(), 0, 100);
        else if (key == QLatin1String("resume_at_start"))
            settings.resume_at_start = value == QLatin1String("1");
    }
    return settings;
}

// Writes a row for each setting, so after the first call the defaults in the code no longer apply
// to this database. The transaction makes the rows take effect together.
void store_mirror_settings(const QString& db_file, const MirrorSettings& settings) {
    auto db = open(db_file);
    db->begin();
    const QString sql =
        QStringLiteral("INSERT OR REPLACE INTO mirror_settings (key, value) VALUES (?, ?)");
    // One pattern per line, the form mirror_settings() splits again; a pattern holding a line feed
    // would come back as two.
    db->execute(sql, {QStringLiteral("excluded_patterns"),
                      settings.excluded_patterns.join(QLatin1Char('\n'))});
    db->execute(sql, {QStringLiteral("catch_up_at_start"),
                      settings.catch_up_at_start ? QStringLiteral("1") : QStringLiteral("0")});
    db->execute(sql, {QStringLiteral("delete_remote_extras"),
                      settings.delete_remote_extras ? QStringLiteral("1") : QStringLiteral("0")});
    db->execute(sql, {QStringLiteral("mass_deletion_files"),
                      QString::number(settings.mass_deletion_files)});
    db->execute(sql, {QStringLiteral("mass_deletion_percent"),
                      QString::number(settings.mass_deletion_percent)});
    db->execute(sql, {QStringLiteral("resume_at_start"),
                      settings.resume_at_start ? QStringLiteral("1") : QStringLiteral("0")});
    db->commit();
}

// Returns the monitor's rows sorted by path. SQLite compares text byte by byte by default, so "B"
// comes before "a".
std::vector<MirrorFileRecord> mirror_records(const QString& db_file, const MirrorMonitorKey& key) {
    auto db = open(db_file);
    std::vector<MirrorFileRecord> out;
    for (const auto& row :
         db->query(QStringLiteral("SELECT relative, pending, reason, size, mtime FROM mirror_files "
                                  "WHERE local_folder = ? AND remote_folder = ? AND host = ? "
                                  "ORDER BY relative"),
                   {key.local_folder, key.remote_folder, key.host})) {
        MirrorFileRecord r;
        r.relative = row[0].toString();
        // 1: content not on the server yet; 2: a file to delete there; 3: a folder whose files
        // are to be deleted there; 4: a folder whose files are to be compared and sent.
        const int state = row[1].toInt();
        // The number unpacks into three flags: 4 sets pending and folder, 3 sets removal and
        // folder, and 0 leaves all of them false. A waiting deletion therefore has pending false
        // here, although its column is not 0.
        r.pending = state == 1 || state == 4;
        r.removal = state == 2 || state == 3;
        r.folder = state == 3 || state == 4;
        r.reason = row[2].toString();
        r.size = row[3].toLongLong();
        r.mtime_ms = row[4].toLongLong();
        out.push_back(std::move(r));
    }
    return out;
}

// Counts deletions as well as uploads, since any state but 0 matches. A folder row counts as one
// change, however many files it stands for.
int waiting_mirror_changes(const QString& db_file, const MirrorMonitorKey& key) {
    auto db = open(db_file);
    const auto rows = db->query(QStringLiteral("SELECT COUNT(*) FROM mirror_files WHERE "
                                               "local_folder = ? AND remote_folder = ? AND "
                                               "host = ? AND pending <> 0"),
                                {key.local_folder, key.remote_folder, key.host});
    return rows.empty() ? 0 : rows.front().value(0).toInt();
}

// Deletes first and inserts afterwards, in one transaction: a path in both lists ends up stored.
// Each record replaces its whole row, including the size and time. On an exception nothing of the
// call is kept and the caller gets the exception.
void store_mirror_records(const QString& db_file, const MirrorMonitorKey& key,
                          const std::vector<MirrorFileRecord>& records,
                          const QStringList& removed) {
    auto db = open(db_file);
    db->begin();
    try {
        for (const QString& relative : removed) {
            db->execute(QStringLiteral("DELETE FROM mirror_files WHERE local_folder = ? AND "
                                       "remote_folder = ? AND host = ? AND relative = ?"),
                        {key.local_folder, key.remote_folder, key.host, relative});
        }
        for (const MirrorFileRecord& r : records) {
            // The reverse of the decoding in mirror_records(). Removal is tested before pending,
            // so a record with both flags is stored as a deletion: 3 for a folder, 2 for a file.
            // The reason column is NOT NULL, hence the empty text in place of a null one.
            db->execute(
                QStringLiteral("INSERT OR REPLACE INTO mirror_files (local_folder, remote_folder, "
                               "host, relative, pending, reason, size, mtime) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?)"),
                {key.local_folder, key.remote_folder, key.host, r.relative,
                 r.removal ? (r.folder ? 3 : 2) : (r.pending ? (r.folder ? 4 : 1) : 0),
                 r.reason.isNull() ? QStringLiteral("") : r.reason, r.size, r.mtime_ms});
        }
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
}

// Notes paths as waiting for upload without losing what is known of them: an existing row keeps
// its size and time, and a new one gets -1 for both.
void mark_mirror_changes(const QString& db_file, const MirrorMonitorKey& key,
                         const QStringList& files, const QStringList& folders,
                         const QString& reason) {
    auto db = open(db_file);
    db->begin();
    try {
        // The insert acts when the path has no row, the update when its row is in state 0 or 2. A
        // row in state 1, 3 or 4 keeps both its state and its earlier reason.
        const auto mark = [&](const QString& relative, int state) {
            db->execute(
                QStringLiteral("INSERT OR IGNORE INTO mirror_files (local_folder, remote_folder, "
                               "host, relative, pending, reason, size, mtime) VALUES "
                               "(?, ?, ?, ?, ?, ?, -1, -1)"),
                {key.local_folder, key.remote_folder, key.host, relative, state, reason});
            // A file's deletion waiting there is replaced by its upload; a folder's is kept.
            db->execute(QStringLiteral("UPDATE mirror_files SET pending = ?, reason = ? WHERE "
                                       "local_folder = ? AND remote_folder = ? AND host = ? AND "
                                       "relative = ? AND pending IN (0, 2)"),
                        {state, reason, key.local_folder, key.remote_folder, key.host, relative});
        };
        // Files go first, so a path in both lists that had no row becomes 1 and stays 1: the
        // folder pass finds a state its update does not match.
        for (const QString& relative : files)
            mark(relative, 1);
        for (const QString& relative : folders)
            mark(relative, 4);
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
}

// Fills in times that are still -1 and changes nothing else. The size must match too: a time
// measured for 500 bytes is dropped without an error if the row now says 620, or if the row is
// gone.
void store_mirror_times(const QString& db_file, const MirrorMonitorKey& key,
                        const std::vector<MirrorRecordTime>& times) {
    auto db = open(db_file);
    db->begin();
    try {
        for (const MirrorRecordTime& t : times) {
            db->execute(
                QStringLiteral("UPDATE mirror_files SET mtime = ? WHERE local_folder = ? "
                               "AND remote_folder = ? AND host = ? AND relative = ? AND "
                               "size = ? AND mtime = -1"),
                {t.mtime_ms, key.local_folder, key.remote_folder, key.host, t.relative, t.size});
        }
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
}

QStringList kept_on_server(const QString& db_file, const MirrorMonitorKey& key) {
    auto db = open(db_file);
    QStringList out;
    for (const auto& row : db->query(QStringLiteral("SELECT relative FROM mirror_kept WHERE "
                                                    "local_folder = ? AND remote_folder = ? AND "
                                                    "host = ? ORDER BY relative"),
                                     {key.local_folder, key.remote_folder, key.host}))
        out.append(row[0].toString());
    return out;
}

// Removals run before additions, so a path in both lists stays kept. Adding a path that is already
// there changes nothing, because the key covers every column of the table.
void store_kept_on_server(const QString& db_file, const MirrorMonitorKey& key,
                          const QStringList& added, const QStringList& removed) {
    auto db = open(db_file);
    db->begin();
    try {
        for (const QString& relative : removed) {
            db->execute(QStringLiteral("DELETE FROM mirror_kept WHERE local_folder = ? AND "
                                       "remote_folder = ? AND host = ? AND relative = ?"),
                        {key.local_folder, key.remote_folder, key.host, relative});
        }
        for (const QString& relative : added) {
            db->execute(QStringLiteral("INSERT OR REPLACE INTO mirror_kept (local_folder, "
                                       "remote_folder, host, relative) VALUES (?, ?, ?, ?)"),
                        {key.local_folder, key.remote_folder, key.host, relative});
        }
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
}

}  // namespace larkspan::storage
