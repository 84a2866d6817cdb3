/*
 * Walks a remote folder breadth-first and collects what lies below it. The queue starts with the
 * empty path, which stands for the top folder; every subfolder found is both recorded in the tree
 * and queued, and the walk ends when the queue is empty. Paths in the result are relative to the
 * top folder, and the remote folder is put in front only for the commands sent.
 */
#include "sync/remote_listing.h"

#include "platform/ftp/ftp_client.h"

#include <deque>
#include <mutex>

namespace larkspan::sync {

namespace {

QString join(const QString& folder, const QString& name) {
    // Keeps relative paths free of a leading slash: "" and "a" give "a", "a" and "b" give "a/b",
    // "/" and "a" give "/a".
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QDateTime parse_modify(const QString& value) {
    // Only the first 14 characters count, which drops a fraction of a second. The parsed clock
    // time is then labelled UTC, not converted to it; text that does not parse gives an invalid
    // time.
    QDateTime t = QDateTime::fromString(value.left(14), QStringLiteral("yyyyMMddHHmmss"));
    t.setTimeSpec(Qt::UTC);
    return t;
}

}  // namespace

RemoteTree list_remote_tree(const SessionConnection& ftp, const QString& remote_folder) {
    RemoteTree tree;
    std::deque<QString> folders{QString()};
    bool top = true;
    while (!folders.empty()) {
        const QString relative = folders.front();
        folders.pop_front();
        const QString remote = relative.isEmpty() ? remote_folder : join(remote_folder, relative);
        try {
            std::vector<ftp::MlsdEntry> entries;
            bool mlsd = false;
            {
                // This lock ends before the entries are handled; the NLST branch locks the same
                // mutex again and would deadlock inside it.
                std::lock_guard<std::mutex> lock(ftp->mutex());
                if (!ftp->lacks_mlsd()) {
                    try {
                        entries = ftp->mlsd(remote);
                        mlsd = true;
                    } catch (const ftp::PermanentReplyError&) {
                        // Asked again after the failure, to tell two cases apart: if the
                        // connection now counts as lacking MLSD, the folder is listed with NLST;
                        // otherwise the refusal concerns this folder and goes to the outer
                        // handler.
                        if (!ftp->lacks_mlsd())
                            throw;
                    }
                }
            }
            if (mlsd) {
                for (const auto& entry : entries) {
                    if (entry.name == QLatin1String(".") || entry.name == QLatin1String(".."))
                        continue;
                    const auto type = entry.facts.find(QStringLiteral("type"));
                    // Entries of another type, such as "cdir" and "pdir" for the folder itself and
                    // its parent, or with no type at all, match neither branch and are left out.
                    const QString kind =
                        type == entry.facts.end() ? QString() : type->second.toLower();
                    const QString child = join(relative, entry.name);
                    if (kind == QLatin1String("dir")) {
                        tree.folders.append(child);
                        folders.push_back(child);
                    } else if (kind == QLatin1String("file")) {
                        RemoteFileInfo info;
                        info.relative = child;
                        const auto size = entry.facts.find(QStringLiteral("size"));
                        if (size != entry.facts.end())
                            info.size = size->second.toLongLong();
                        const auto modify = entry.facts.find(QStringLiteral("modify"));
                        if (modify != entry.facts.end())
                            info.modified = parse_modify(modify->second);
                        tree.files.push_back(std::move(info));
                    }
                }
            } else {
                QStringList names;
                {
                    std::lock_guard<std::mutex> lock(ftp->mutex());
                    names = ftp->nlst(remote);
                }
                for (QString name : names) {
                    // Some servers answer NLST with paths: "docs/a.txt" becomes "a.txt".
                    name = name.section(QLatin1Char('/'), -1);
                    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
                        continue;
                    const QString child = join(relative, name);
                    std::optional<std::uint64_t> size;
                    bool file = false;
                    {
                        std::lock_guard<std::mutex> lock(ftp->mutex());
                        try {
                            size = ftp->size_if_reported(join(remote_folder, child));
                            // Reached whenever SIZE is not refused, even if no number came back;
                            // the size is then recorded as -1.
                            file = true;
                        } catch (const ftp::PermanentReplyError&) {
                        }
                    }
                    if (file) {
                        RemoteFileInfo info;
                        info.relative = child;
                        info.size = size ? static_cast<qint64>(*size) : -1;
                        tree.files.push_back(std::move(info));
                    } else {
                        // Recorded before it is listed, so a name that turns out not to be
                        // listable still stays in tree.folders, with nothing below it.
                        tree.folders.append(child);
                        folders.push_back(child);
                    }
                }
            }
        } catch (const ftp::PermanentReplyError&) {
            // Only permanent refusals are caught here. Other errors, a lost connection for
            // instance, leave the function from any depth, so a walk cut off that way never passes
            // for a complete tree.
            if (top)
                throw;
        }
        top = false;
    }
    return tree;
}

}  // namespace larkspan::sync
