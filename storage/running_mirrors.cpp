#include "storage/running_mirrors.h"

#include "storage/sqlite_db.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace larkspan::storage {

namespace {

std::unique_ptr<Db> open(const QString& db_file) {
    QDir().mkpath(QFileInfo(db_file).absolutePath());
    auto db = std::make_unique<Db>(db_file);
    db->exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS running_mirrors (local_folder TEXT NOT NULL, "
        "remote_folder TEXT NOT NULL, host TEXT NOT NULL, username TEXT NOT NULL, "
        "login_kind TEXT NOT NULL, login_id INTEGER NOT NULL, quick_connect INTEGER NOT NULL, "
        "PRIMARY KEY (local_folder, remote_folder, host))"));
    return db;
}

QString kind_text(RunningMirror::Login login) {
    switch (login) {
        case RunningMirror::Login::Credential:
            return QStringLiteral("credential");
        case RunningMirror::Login::QuickConnect:
            return QStringLiteral("quick_connect");
        case RunningMirror::Login::None:
            break;
    }
    return QStringLiteral("none");
}

RunningMirror::Login kind_of(const QString& text) {
    if (text == QLatin1String("credential"))
        return RunningMirror::Login::Credential;
    if (text == QLatin1String("quick_connect"))
        return RunningMirror::Login::QuickConnect;
    return RunningMirror::Login::None;
}

}  // namespace

std::vector<RunningMirror> running_mirrors(const QString& db_file) {
    auto db = open(db_file);
    std::vector<RunningMirror> out;
    for (const auto& row : db->query(QStringLiteral(
             "SELECT local_folder, remote_folder, host, username, login_kind, login_id, "
             "quick_connect FROM running_mirrors ORDER BY rowid"))) {
        RunningMirror m;
        m.local_folder = row.value(0).toString();
        m.remote_folder = row.value(1).toString();
        m.host = row.value(2).toString();
        m.username = row.value(3).toString();
        m.login = kind_of(row.value(4).toString());
        m.login_id = m.login == RunningMirror::Login::None ? 0 : row.value(5).toLongLong();
        m.quick_connect = row.value(6).toInt() != 0;
        out.push_back(std::move(m));
    }
    return out;
}

void remember_running_mirror(const QString& db_file, const RunningMirror& mirror) {
    auto db = open(db_file);
    db->begin();
    try {
        // Deleted first: a mirror started again goes to the end of the start order.
        db->execute(QStringLiteral("DELETE FROM running_mirrors WHERE local_folder = ? AND "
                                   "remote_folder = ? AND host = ?"),
                    {mirror.local_folder, mirror.remote_folder, mirror.host});
        db->execute(QStringLiteral("INSERT INTO running_mirrors (local_folder, remote_folder, "
                                   "host, username, login_kind, login_id, quick_connect) VALUES "
                                   "(?, ?, ?, ?, ?, ?, ?)"),
                    {mirror.local_folder, mirror.remote_folder, mirror.host, mirror.username,
                     kind_text(mirror.login), mirror.login_id, mirror.quick_connect ? 1 : 0});
        db->commit();
    } catch (...) {
        db->rollback();
        throw;
    }
}

void forget_running_mirror(const QString& db_file, const QString& local_folder,
                           const QString& remote_folder, const QString& host) {
    auto db = open(db_file);
    db->execute(QStringLiteral("DELETE FROM running_mirrors WHERE local_folder = ? AND "
                               "remote_folder = ? AND host = ?"),
                {local_folder, remote_folder, host});
}

}  // namespace larkspan::storage
