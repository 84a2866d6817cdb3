/*
 * Lists a remote folder level by level and later checks its folders for links. list_remote_tree()
 * takes folders from a queue, has RemoteWalk list each one, and sorts the names into files,
 * folders and links; new folders join the queue's end. find_linked_folders() works on the finished
 * tree and appends to its links, so it has to run before anyone relies on them for a deletion.
 * Paths in the tree are relative to the listed folder; join() puts the top in front for the
 * server.
 */
#include "sync/remote_listing.h"

#include "platform/ftp/ftp_client.h"
#include "remote/remote_walk.h"

#include <QSet>

#include <deque>
#include <mutex>

namespace larkspan::sync {

namespace {

// An empty folder gives the bare name, so paths below the login folder stay relative. A slash
// already at the end is not doubled: "/" and "pub" give "/pub".
QString join(const QString& folder, const QString& name) {
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// "/pub/site" gives "/pub", "/pub" gives "/", and "pub" gives the empty string, the login folder.
QString parent_of(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QString();
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// Takes the 14 digits up to the seconds, so the fraction in "20240131120000.5" is dropped. The
// clock time is then marked as UTC, without which it would count as local time. Text that does not
// parse gives an invalid time, the same as "not reported".
QDateTime parse_modify(const QString& value) {
    QDateTime t = QDateTime::fromString(value.left(14), QStringLiteral("yyyyMMddHHmmss"));
    t.setTimeSpec(Qt::UTC);
    return t;
}

QString top_of(const QString& remote_folder) {
    QString top = remote_folder;
    // The size test keeps "/" whole; "/pub//" becomes "/pub".
    while (top.size() > 1 && top.endsWith(QLatin1Char('/')))
        top.chop(1);
    return top;
}

bool stop_asked(const RemoteListingControl& control) {
    return control.stopped && control.stopped();
}

}  // namespace

RemoteTree list_remote_tree(const SessionConnection& ftp, const QString& remote_folder,
                            const RemoteListingControl& control) {
    RemoteTree tree;
    const auto log = [&](const QString& line) {
        if (control.log)
            control.log(line);
    };
    RemoteWalk walk(ftp, log);
    walk.tell_missing_mlsd = false;  // the monitor's log has no use for it
    const QString top = top_of(remote_folder);
    // The listing of the folder above gives the top folder's identity, where the server gives
    // one, so that a link back to it is known as such.
    if (!top.isEmpty() && top != QLatin1String("/"))
        walk.learn_folder(parent_of(top));

    struct Folder {
        QString relative;
        int depth;
    };
    // Taken from the front and filled at the back, so upper levels are listed before deeper ones
    // when a limit ends the walk.
    std::deque<Folder> folders{{QString(), 0}};
    int entries = 0;
    bool top_listed = false;
    // Logs just the first reason, because complete is already false for later ones; many folders
    // that are too deep give one warning.
    const auto incomplete = [&](const QString& why) {
        if (tree.complete) {
            log(QStringLiteral("Warning: the server's folder %1 was not walked to its end: %2")
                    .arg(top.isEmpty() ? QStringLiteral(".") : top, why));
        }
        tree.complete = false;
    };
    while (!folders.empty()) {
        if (stop_asked(control)) {
            tree.complete = false;
            break;
        }
        if (walk.exhausted()) {
            incomplete(QStringLiteral("a walk sends at most %1 commands").arg(walk.max_commands));
            break;
        }
        const Folder folder = folders.front();
        folders.pop_front();
        const QString remote = join(top, folder.relative);
        QStringList names;
        try {
            names = walk.list_folder(remote);
        } catch (const ftp::PermanentReplyError&) {
            // top_listed is false just for the first folder, whose refusal goes to the caller, as
            // there is no tree to return. Errors of other kinds are not caught here and end the
            // walk at any depth.
            if (!top_listed)
                throw;
            continue;  // a folder that cannot be listed is left out
        }
        if (!top_listed)
            walk.first_visit(top);  // after its listing, whose "." may tell its identity
        top_listed = true;
        for (const QString& name : names) {
            if (stop_asked(control)) {
                tree.complete = false;
                return tree;
            }
            // Counts the names of all folders together, also links and entries that are skipped.
            // What was gathered so far is returned, marked incomplete.
            if (++entries > RemoteWalk::kMaxEntries) {
                incomplete(
                    QStringLiteral("a walk lists at most %1 entries").arg(RemoteWalk::kMaxEntries));
                return tree;
            }
            const QString path = join(remote, name);
            const QString relative = join(folder.relative, name);
            if (walk.listed_as_file(path)) {
                RemoteFileInfo info;
                info.relative = relative;
                if (const auto* facts = walk.file_facts(path)) {
                    info.size = facts->size;
                    if (!facts->modify.isEmpty())
                        info.modified = parse_modify(facts->modify);
                }
                // Without MLSD a size may be missing, and SIZE is asked for this file alone, with
                // the lock held for that one command. A refusal leaves the size at -1, and the
                // file is still listed.
                if (info.size < 0 && ftp->lacks_mlsd()) {
                    std::lock_guard<std::mutex> lock(ftp->mutex());
                    try {
                        if (const auto size = ftp->size_if_reported(path))
                            info.size = static_cast<qint64>(*size);
                    } catch (const ftp::PermanentReplyError&) {
                    }
                }
                tree.files.push_back(std::move(info));
                continue;
            }
            if (walk.is_link(path)) {
                tree.links.append(relative);
                continue;
            }
            if (!walk.is_directory(path))
                continue;  // neither a plain file nor a folder: left alone
            if (walk.is_link(path) || walk.visited(path)) {
                tree.links.append(relative);  // reached again: a link back
                continue;
            }
            // The top has depth 0, so the deepest folder listed has depth kMaxDepth - 1. The tree
            // becomes incomplete, but the walk goes on with the other folders.
            if (folder.depth + 1 >= RemoteWalk::kMaxDepth) {
                incomplete(QStringLiteral("folders nested more than %1 levels deep are not listed")
                               .arg(RemoteWalk::kMaxDepth));
                continue;
            }
            if (!walk.first_visit(path)) {
                tree.links.append(relative);
                continue;
            }
            tree.folders.append(relative);
            folders.push_back({relative, folder.depth + 1});
        }
    }
    return tree;
}

void find_linked_folders(const SessionConnection& ftp, const QString& remote_folder,
                         RemoteTree& tree, const QStringList& relatives,
                         const RemoteListingControl& control) {
    const QString top = top_of(remote_folder);
    // The folders on the way to the files, by the folder that lists them.
    QHash<QString, QSet<QString>> below;  // relative folder -> names of its folders to check
    // "a/b/c.txt" puts "a" under "" and "b" under "a"; the file name itself is not checked, and a
    // file directly in the top adds nothing. Folders shared by many files are listed once.
    for (const QString& relative : relatives) {
        const QStringList parts = relative.split(QLatin1Char('/'));
        QString parent;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            below[parent].insert(parts.at(i));
            parent = join(parent, parts.at(i));
        }
    }
    QSet<QString> links(tree.links.begin(), tree.links.end());
    for (auto it = below.constBegin(); it != below.constEnd(); ++it) {
        // The remaining folders stay unchecked after a stop, and nothing in the tree says so: the
        // caller has to ask control.stopped itself.
        if (stop_asked(control))
            return;
        QStringList lines;
        bool listed = true;
        try {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            lines = ftp->list(join(top, it.key()));
        } catch (const std::exception&) {
            // Any failure, a lost connection included, counts all folders to check in this one as
            // links, so doubt leads to keeping files.
            listed = false;
        }
        QHash<QString, char> kinds;
        for (const QString& line : lines) {
            if (const auto entry = ftp::parse_unix_list_line(line))
                kinds.insert(entry->name, entry->type);
        }
        for (const QString& name : it.value()) {
            // A name missing from the listing, or on a line that did not parse, has kind 0 and is
            // treated like a link. The set keeps a path already in tree.links from being added
            // twice.
            const QString relative = join(it.key(), name);
            // Only a folder that LIST shows plainly as one counts as real.
            if (!listed || kinds.value(name, 0) != 'd') {
                if (!links.contains(relative)) {
                    links.insert(relative);
                    tree.links.append(relative);
                }
            }
        }
    }
}

}  // namespace larkspan::sync
