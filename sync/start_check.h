#pragma once

// What a monitor started without a catch-up does about the files it had sent: the records of
// their last confirmed uploads are compared with the local folder, without asking the server.
// A recorded file missing locally was deleted while the program was not running (its deletion
// is made on the server); one whose size or modification time differs was changed (it is sent).
// Files without a record were never sent by this monitor and are left alone.
//
// A watched folder that is missing or empty (a share or disk not mounted, a folder moved away)
// is not taken as the deletion of every file: nothing is deleted then.

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace larkspan::sync {

struct StartCheck {
    QStringList changed;  // relative paths
    QStringList deleted;  // relative paths
    // Recorded files missing locally that are not deleted: the folder is missing or empty.
    int withheld = 0;
};

// `records`: size and modification time (ns) of each file's last confirmed upload, by relative
// path. `excluded` tells the relative paths that are not mirrored.
StartCheck check_sent_files(const QString& local_folder,
                            const QHash<QString, std::pair<qint64, qint64>>& records,
                            const std::function<bool(const QString&)>& excluded);

}  // namespace larkspan::sync
