#pragma once

#include <QString>

#include <optional>

namespace larkspan::storage {

inline const QString kFolderNone = QStringLiteral("1 - None");
inline const QString kFolderAdd = QStringLiteral("2 - Add Folder");

struct LoginKey {
    QString username;
    QString host;
};

struct QuickConnectLabel {
    QString username;
    QString host;
    QString local_folder;
    QString remote_folder;
};

// "user@@host": names a saved login in a login picker.
QString login_key(const QString& username, const QString& host);
// Splits at every "@@"; exactly two pieces, or nothing.
std::optional<LoginKey> parse_login_key(const QString& text);

// "user@host | local | remote": names a quick connect in a quick-connect picker.
QString quick_connect_label(const QString& username, const QString& host,
                            const QString& local_folder, const QString& remote_folder);
// Splits at every " | " (exactly three pieces), then the first piece at its last "@".
std::optional<QuickConnectLabel> parse_quick_connect_label(const QString& text);

// "user@host": tray entries and tab titles; never parsed.
QString connection_label(const QString& username, const QString& host);

// The mask shown for a password: one "*" per character (not per UTF-16 unit).
QString password_mask(const QString& password);

}  // namespace larkspan::storage
