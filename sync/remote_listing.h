#pragma once

// The files below a remote folder, with what the server says of their size and modification
// time: MLSD where the server has it, else NLST with SIZE per name (a name without a size is
// taken for a folder and listed in turn).

#include "session/session_connection.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace larkspan::sync {

struct RemoteFileInfo {
    QString relative;    // below the listed folder, "/"-separated
    qint64 size = -1;    // -1: not reported
    QDateTime modified;  // UTC; invalid when not reported
};

struct RemoteTree {
    std::vector<RemoteFileInfo> files;
    QStringList folders;  // relative paths of the folders below
};

// Each command is sent under the connection's lock, never held across the walk. Throws what the
// client throws when the top folder cannot be listed; folders below that cannot be listed are
// left out.
RemoteTree list_remote_tree(const SessionConnection& ftp, const QString& remote_folder);

}  // namespace larkspan::sync
