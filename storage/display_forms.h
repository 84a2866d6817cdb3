#pragma once

#include <QString>
#include <QStringList>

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

// A record's picker text with its optional name in front: "name — text"; `text` alone when the
// name is empty. The part after the name is the form above, as it was before names existed.
QString named_text(const QString& name, const QString& text);

// Picker texts that can be told apart: the second and later of equal texts get " (2)",
// " (3)", ... behind them, in list order.
QStringList distinct_texts(const QStringList& texts);

// The mask shown for a password: one "*" per character (not per UTF-16 unit).
QString password_mask(const QString& password);

}  // namespace larkspan::storage
