#pragma once

// What the tray menu reads from the settings database, and the texts it shows.

#include <QString>

#include <optional>
#include <vector>

namespace larkspan::tray {

// How long a balloon stays, in milliseconds.
inline constexpr int kBalloonMilliseconds = 5000;

// One stored quick connect as the Quick Connect submenu lists it.
struct QuickConnectEntry {
    qint64 id = 0;
    QString username;
    QString host;
};

// The folders and login of one stored quick connect; its password is not read.
struct QuickConnectRow {
    QString username;
    QString host;
    QString local_folder;
    QString remote_folder;
};

// Every stored quick connect, in ascending id order. Throws larkspan::storage::DbError.
std::vector<QuickConnectEntry> quick_connect_entries();
// The quick connect with this id, or nothing when there is none. Throws DbError.
std::optional<QuickConnectRow> quick_connect_row(qint64 id);

// The text of a menu entry for a stored text: control and reordering characters shown as codes,
// "&" kept literal (not a shortcut mark), and a long text cut so the menu stays usable.
QString menu_text(const QString& text);

}  // namespace larkspan::tray
