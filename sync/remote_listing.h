#pragma once

// The files below a remote folder, with what the server says of their size and modification
// time, found by the same walk as the remote tree view (RemoteWalk): MLSD where the server has
// it, else LIST (with SIZE per file).

#include "session/session_connection.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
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
    // Entries reached through a link, or folders the walk had already entered by another path
    // (a link back): neither walked nor ever deleted.
    QStringList links;
    bool complete = true;  // false: stopped early (budget, depth, or asked to stop)
};

struct RemoteListingControl {
    std::function<bool()> stopped;            // checked before every command; true ends the walk
    std::function<void(const QString&)> log;  // the walk's lines (refused names, budget)
};

// Each command is sent under the connection's lock, never held across the walk. Links are not
// followed, and a folder reached again (by its identity) is not walked again. Throws what the
// client throws when the top folder cannot be listed; folders below that cannot be listed are
// left out.
RemoteTree list_remote_tree(const SessionConnection& ftp, const QString& remote_folder,
                            const RemoteListingControl& control = {});

// A server may show a link to a folder as a plain folder in MLSD. Asks LIST (which shows links
// as such) of the folders that hold the given files and of the folders above them, and adds
// every folder found to be a link, or that cannot be told, to tree.links.
void find_linked_folders(const SessionConnection& ftp, const QString& remote_folder,
                         RemoteTree& tree, const QStringList& relatives,
                         const RemoteListingControl& control = {});

}  // namespace larkspan::sync
