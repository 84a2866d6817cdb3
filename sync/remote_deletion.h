#pragma once

// Whether a file found on the server may be deleted by the mirror: only a file inside the
// monitored remote folder, named by a path built from usable names, reached through no link,
// and without a local counterpart.

#include "sync/remote_listing.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace larkspan::sync {

enum class RemoteDeletion {
    Allowed,
    HasLocalCopy,  // the local folder has the file
    BadName,       // a part of the path is ".", "..", empty, or holds NUL, CR or LF
    Outside,       // the path leads out of the monitored remote folder
    ThroughLink,   // the file, or a folder on its way, is a link (or was reached again)
};

// `relative` is the file's path below `remote_folder`, as built from the listings; `links`
// holds the relative paths of the entries known to be links.
RemoteDeletion judge_remote_deletion(const QString& remote_folder, const QString& relative,
                                     const QSet<QString>& links, bool has_local_copy);

// Of `candidates` (relative paths of files of `tree` that have no local copy), those that may
// be deleted. The folders on their way are first checked for links (find_linked_folders); every
// file left alone is said once, in one line, with its reason.
QSet<QString> confined_deletions(const SessionConnection& ftp, const QString& remote_folder,
                                 RemoteTree& tree, const QStringList& candidates,
                                 const RemoteListingControl& control);

}  // namespace larkspan::sync
