#pragma once

#include "platform/ftp/ftp_client.h"
#include "session/session_connection.h"

#include <QString>
#include <QStringList>

#include <functional>

// One file of the upload window sent so that its real name on the server never holds a part of
// it: the bytes go to a temporary name in the same folder (".<name>.larkspan-upload"), which is
// renamed to the real name once the server has taken the whole file. A transfer that is
// cancelled or fails is deleted again; one the server could not be asked to delete (the
// connection is gone, the server was stopped) stays under the temporary name, where a user
// recognises it, and is reported.
//
// A server that will not rename onto an existing name (those on Windows, mostly): the file
// already there is first renamed aside to ".<name>.larkspan-old", the new one renamed into
// place, and the old one deleted. At every step one complete copy is on the server under a
// name the user can tell; when the new one cannot be put in place, the old one is renamed back.
//
// Each command is one operation under the connection's lock; `between` runs after each one,
// with the lock released.
class LarkspanStagedUpload {
  public:
    LarkspanStagedUpload(SessionConnection connection, QString remote,
                         std::function<void()> between = {});

    // The temporary name and the name an existing file is moved aside to, beside `remote`.
    static QString staging_name(const QString& remote);
    static QString aside_name(const QString& remote);

    // Sends `local_file` (as the FTP client opens it) to the real name. Throws what stopped it
    // (an exception of `progress` included) once the temporary copy has been dealt with.
    void send(const QString& local_file, const larkspan::ftp::Client::Progress& progress);

    // What the upload left on the server, one plain sentence each (empty when nothing).
    QStringList leftovers() const { return leftovers_; }

  private:
    void locked(const std::function<void()>& operation);
    void put_in_place();
    void remove_staged_copy();

    SessionConnection connection_;
    QString remote_;
    QString staged_;
    QString aside_;
    std::function<void()> between_;
    QStringList leftovers_;
};
