#pragma once

#include <QString>

namespace larkspan::storage {

// The folder that holds both databases, with a trailing separator.
QString database_folder();
// The settings database "ftp.db".
QString master_db_file();
// The notification-filter database, beside the settings database.
QString notification_db();
// Base folder whose "logs" subfolder the session log's save dialog proposes (trailing separator).
QString program_save_folder();
// Folder that holds the per-user key protecting stored passwords.
QString key_folder();

}  // namespace larkspan::storage
