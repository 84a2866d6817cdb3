#pragma once

#include <QString>

namespace larkspan::storage {

// What start-up finds in an existing settings database file.
enum class SettingsFileState {
    // It holds a `credentials` table and passes the engine's integrity check: kept as it is.
    Usable,
    // A readable database without a `credentials` table (an empty file, another program's
    // database): not the settings database.
    NotSettings,
    // The engine reports it as not a database, or as damaged, or it fails the integrity check.
    Damaged,
    // Another program holds a lock on it beyond the wait: the file is fine but cannot be read
    // now. It must be waited for, never replaced.
    InUse,
    // It cannot be read for another reason (no permission, an I/O error): it is kept.
    Unreadable,
};

struct SettingsFileCheck {
    SettingsFileState state = SettingsFileState::Usable;
    QString reason;  // the engine's words, for the states other than Usable
};

// Opens the file with one connection that waits up to `busy_timeout_ms` for a lock, looks for
// the `credentials` table and runs the integrity check; the connection is closed on return.
SettingsFileCheck check_settings_file(const QString& file, int busy_timeout_ms);

}  // namespace larkspan::storage
