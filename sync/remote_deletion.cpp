/*
 * Decides which files on the server the mirror may delete. confined_deletions() first lets
 * find_linked_folders() extend tree.links, then puts each candidate to judge_remote_deletion(),
 * which works on the path texts alone and sends nothing. Whatever is not judged Allowed stays on
 * the server and is counted in one warning.
 */
#include "sync/remote_deletion.h"

#include <QDir>
#include <QStringList>

namespace larkspan::sync {

namespace {

bool usable_part(const QString& part) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
        return false;
    for (const QChar c : part) {
        if (c == QChar(0) || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return false;
    }
    return true;
}

// "/pub/mir/" -> "/pub/mir"; "" stays the login folder.
QString folder_form(const QString& folder) {
    if (folder.isEmpty())
        return folder;
    const QString clean = QDir::cleanPath(folder);
    // cleanPath makes "." of "./", which means the login folder too, so both end as the empty
    // string.
    return clean == QLatin1String(".") ? QString() : clean;
}

}  // namespace

RemoteDeletion judge_remote_deletion(const QString& remote_folder, const QString& relative,
                                     const QSet<QString>& links, bool has_local_copy) {
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return relative.isEmpty() ? RemoteDeletion::BadName : RemoteDeletion::Outside;
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString& part : parts) {
        // Tested ahead of usable_part(), which refuses ".." as well, so that the verdict is
        // Outside and not BadName.
        if (part == QLatin1String(".."))
            return RemoteDeletion::Outside;
        if (!usable_part(part))
            return RemoteDeletion::BadName;
    }
    // The path as the server reads it must stay inside the folder.
    const QString top = folder_form(remote_folder);
    const QString full = top.isEmpty() ? relative : top + QLatin1Char('/') + relative;
    const QString clean = QDir::cleanPath(full);
    // The closing slash keeps a sibling out: for the top "/pub/mir" the path must start with
    // "/pub/mir/", which "/pub/mirror/x" does not. It must also be longer than that, so the folder
    // itself never passes. With an empty top each path has this prefix, and the tests for ".."
    // decide.
    const QString inside =
        top.isEmpty() ? QString() : (top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/'));
    if (clean.startsWith(QLatin1String("../")) || clean == QLatin1String("..") ||
        !clean.startsWith(inside) || clean.size() <= inside.size())
        return RemoteDeletion::Outside;
    // For "a/b/c.txt" this looks up "a", "a/b" and "a/b/c.txt", so a link at any level rules the
    // file out.
    QString way;
    for (const QString& part : parts) {
        way = way.isEmpty() ? part : way + QLatin1Char('/') + part;
        if (links.contains(way))
            return RemoteDeletion::ThroughLink;
    }
    return has_local_copy ? RemoteDeletion::HasLocalCopy : RemoteDeletion::Allowed;
}

QSet<QString> confined_deletions(const SessionConnection& ftp, const QString& remote_folder,
                                 RemoteTree& tree, const QStringList& candidates,
                                 const RemoteListingControl& control) {
    QSet<QString> allowed;
    if (candidates.isEmpty())
        return allowed;
    find_linked_folders(ftp, remote_folder, tree, candidates, control);
    // A stop may have ended the link check halfway, with links still unfound, so nothing is
    // allowed then.
    if (control.stopped && control.stopped())
        return allowed;
    // Copied after find_linked_folders(), which appends to tree.links; an earlier copy would lack
    // its finds.
    const QSet<QString> links(tree.links.begin(), tree.links.end());
    QStringList kept;
    for (const QString& relative : candidates) {
        if (judge_remote_deletion(remote_folder, relative, links, false) == RemoteDeletion::Allowed)
            allowed.insert(relative);
        else
            kept << relative;
    }
    if (!kept.isEmpty() && control.log) {
        control.log(QStringLiteral("Warning: %1 files on the server are not deleted: they are "
                                   "reached through a link or lie outside %2 (%3)")
                        .arg(kept.size())
                        .arg(remote_folder.isEmpty() ? QStringLiteral(".") : remote_folder)
                        .arg(kept.mid(0, 5).join(QStringLiteral(", "))));
    }
    return allowed;
}

}  // namespace larkspan::sync
