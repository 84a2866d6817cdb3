#pragma once

// The folder mirrors that run now, kept in the settings database so that those still running
// when the program ends start again at its next start. A row is written when a mirror starts
// and removed when the user stops it; the program's end leaves it.
//
// No password is kept here: a row names the saved record the login came from (a login or a
// quick connect, by id) together with its host and user name, which must still match when the
// mirror resumes.
//
// Every call opens its own connection to the database and throws DbError on failure.

#include <QString>

#include <vector>

namespace larkspan::storage {

struct RunningMirror {
    // Where the login came from.
    enum class Login { None, Credential, QuickConnect };

    QString local_folder;
    QString remote_folder;
    QString host;  // as connected to, the key of the mirror's pending list
    QString username;
    Login login = Login::None;
    qint64 login_id = 0;         // the id of the login or quick connect; 0 with Login::None
    bool quick_connect = false;  // differing files on the server are overwritten unasked
};

// Every row, in the order the mirrors were started.
std::vector<RunningMirror> running_mirrors(const QString& db_file);
// Writes the row of this mirror (local folder, remote folder and host), replacing an earlier
// one of the same mirror.
void remember_running_mirror(const QString& db_file, const RunningMirror& mirror);
// Removes the row of this mirror; nothing when there is none.
void forget_running_mirror(const QString& db_file, const QString& local_folder,
                           const QString& remote_folder, const QString& host);

}  // namespace larkspan::storage
