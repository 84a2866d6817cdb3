/*
 * Builds the database and save folders from fixed paths on Windows and from the user's generic
 * data location elsewhere. Nothing here creates a folder or checks that it exists.
 */
#include "storage/paths.h"

#include <QStandardPaths>

namespace larkspan::storage {

namespace {
#ifdef Q_OS_WIN
const QString kDatabaseFolder = QStringLiteral("C:\\Korvane\\Larkspan\\DB\\");
const QString kSaveFolder = QStringLiteral("C:\\Korvane\\Nimbrel\\Logs\\FTP\\");
#endif

QString data_root() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}
}  // namespace

QString database_folder() {
#ifdef Q_OS_WIN
    return kDatabaseFolder;
#else
    return data_root() + QStringLiteral("/Korvane/Larkspan/DB/");
#endif
}

QString master_db_file() {
    // The folder has to end in a separator, since the file name is simply appended.
    return database_folder() + QStringLiteral("ftp.db");
}

QString notification_db() {
    return database_folder() + QStringLiteral("notification_filters.db");
}

QString program_save_folder() {
#ifdef Q_OS_WIN
    return kSaveFolder;
#else
    return data_root() + QStringLiteral("/Korvane/Nimbrel/Logs/FTP/");
#endif
}

QString key_folder() {
    // Taken from the configuration location on every platform and, unlike database_folder(),
    // returned without a trailing separator.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Korvane/Larkspan");
}

}  // namespace larkspan::storage
