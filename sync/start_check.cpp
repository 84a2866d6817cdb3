/*
 * Sorts the recorded uploads into changed, deleted and withheld by looking at the local files
 * alone. A file that still matches its record appears in none of them, nor does an excluded path.
 */
#include "sync/start_check.h"

#include "sync/stored_rows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace larkspan::sync {

StartCheck check_sent_files(const QString& local_folder,
                            const QHash<QString, std::pair<qint64, qint64>>& records,
                            const std::function<bool(const QString&)>& excluded) {
    StartCheck out;
    const QDir folder(local_folder);
    // Hidden and system entries count too, so a folder holding just a dot file is not taken as
    // empty.
    const bool usable =
        QFileInfo(local_folder).isDir() &&
        !folder.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (excluded(it.key()))
            continue;
        struct stat st {};
        const QByteArray path = QFile::encodeName(folder.filePath(it.key()));
        // lstat looks at a link itself: a dangling one is still there and not a deletion, and the
        // stat below then skips it.
        if (::lstat(path.constData(), &st) != 0) {
            if (usable)
                out.deleted.append(it.key());
            else
                ++out.withheld;
            continue;
        }
        if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // a folder or link in its place now: the catch-up decides
        const qint64 mtime =
            static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        if (!record_matches({it->first, it->second}, static_cast<qint64>(st.st_size), mtime))
            out.changed.append(it.key());
    }
    // QHash has no fixed order; sorting makes the result repeatable.
    out.changed.sort();
    out.deleted.sort();
    return out;
}

}  // namespace larkspan::sync
