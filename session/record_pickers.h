#pragma once

// The session tab's pickers of saved records: how they are filled from the settings database
// and what an entry stands for. Every entry of a saved record carries the record's id, and the
// id decides what is used: two logins for one user and host are two entries, each its own.

#include "storage/display_forms.h"

#include <QString>
#include <Qt>

#include <optional>

class QComboBox;

namespace larkspan::session {

// Item data of the pickers' entries.
// The id of the saved record an entry stands for (login, quick connect or folder pair).
inline constexpr int kRecordIdRole = Qt::UserRole;
// A login picker entry of a tab opened for a quick connect: the quick connect whose own login
// it is.
inline constexpr int kQuickConnectLoginRole = Qt::UserRole + 1;
// The entry's display form without its name and number (the login key, the quick-connect
// label), for the code that reads a record back from its text.
inline constexpr int kPlainTextRole = Qt::UserRole + 2;

// Refill a picker from the database, entries in ascending id order: a login as "user@@host", a
// quick connect as "user@host | local | remote", each with its name in front when it has one
// ("name — user@@host") and " (2)", " (3)", ... behind equal texts. The entry picked before
// stays picked when its record still exists; entries the program added that stand for no row
// of the table (a quick-connect tab's login) stay at the end. Throw DbError when the database
// cannot be read, leaving the picker as it was.
void fill_login_picker(QComboBox* picker);
void fill_quick_connect_picker(QComboBox* picker);
// The folder picker: the sentinels "1 - None" and "2 - Add Folder", then every pair's name. It
// sends no change signal while refilled.
void fill_folder_picker(QComboBox* picker);

// The id of the record of the current entry, 0 when it stands for none.
qint64 picked_id(const QComboBox* picker);
// Makes the entry for the record `id` current; false when the picker has none.
bool pick_id(QComboBox* picker, qint64 id);

// What "Connect" logs in with: the picked entry's own record, read by its id.
struct PickedLogin {
    qint64 credential_id = 0;  // 0: the own login of a quick connect
    QString host;
    QString username;
    QString password;  // in clear; memory only, never logged
};
// The login, or the reason in the user's words why there is none ("Error: ...").
struct LoginPick {
    std::optional<PickedLogin> login;
    QString refusal;
};
LoginPick pick_login(const QComboBox* picker);

// What "Quick Connect Now" connects with: the picked quick connect's own record and password.
struct PickedQuickConnect {
    qint64 id = 0;
    storage::QuickConnectLabel label;  // user, host and the two folders
    QString password;                  // in clear; memory only, never logged
};
struct QuickConnectPick {
    std::optional<PickedQuickConnect> quick_connect;
    QString refusal;  // without "Quick Connect error: " in front
};
QuickConnectPick pick_quick_connect(const QComboBox* picker);

// The display form of the current entry without name or number (what the text was before names
// existed), or the current text.
QString picked_plain_text(const QComboBox* picker);

}  // namespace larkspan::session
