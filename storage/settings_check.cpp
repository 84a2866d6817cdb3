#include "storage/settings_check.h"

#include "storage/sqlite_db.h"

namespace larkspan::storage {

namespace {

SettingsFileCheck failed(const DbError& e) {
    const QString reason = QString::fromUtf8(e.what());
    // Busy first: a damaged page behind a lock is only known once the lock is gone.
    if (e.is_busy())
        return {SettingsFileState::InUse, reason};
    if (e.is_corrupt())
        return {SettingsFileState::Damaged, reason};
    return {SettingsFileState::Unreadable, reason};
}

}  // namespace

SettingsFileCheck check_settings_file(const QString& file, int busy_timeout_ms) {
    try {
        Db db(file, busy_timeout_ms);
        const auto tables = db.query(QStringLiteral(
            "SELECT name FROM sqlite_master WHERE type='table' AND name='credentials'"));
        if (tables.empty())
            return {SettingsFileState::NotSettings, QStringLiteral("no credentials table")};
        // One row "ok", or one row per problem found.
        const auto problems = db.query(QStringLiteral("PRAGMA integrity_check"));
        if (problems.size() != 1 || problems.front().value(0).toString() != QLatin1String("ok")) {
            const QString first =
                problems.empty() ? QString() : problems.front().value(0).toString();
            return {SettingsFileState::Damaged, QStringLiteral("integrity check: ") + first};
        }
        return {SettingsFileState::Usable, {}};
    } catch (const DbError& e) {
        return failed(e);
    }
}

}  // namespace larkspan::storage
