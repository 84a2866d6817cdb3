#pragma once

// What the tray menu reads from the settings database, and the texts it shows.

#include <QString>
#include <QStringList>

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
    QString local_folder;
    QString remote_folder;
    QString name;  // optional
};

// The text of a quick connect's entry: its name when it has one, its connection label and its
// two folders, so that two quick connects to one server can be told apart ("anna@host | /local |
// /remote", "Site — anna@host | ..."; long texts shortened in their middle).
QString quick_connect_menu_text(const QuickConnectEntry& entry);

// How long after a balloon further balloons are summed up into it, in milliseconds.
inline constexpr int kBalloonSumMilliseconds = 5000;
// Whether `text` is a session line (it starts with the session log's time stamp).
bool is_session_line(const QString& text);
// The text of one balloon that sums up several messages (each a session line or a plain text):
// a line of its own for each message, its control characters shown as codes.
QString balloon_summary(const QStringList& messages);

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
