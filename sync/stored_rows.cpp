/*
 * Checks stored paths and upload records before they are relied on. stored_path_problem() judges
 * the text alone, while resolves_inside() asks the disk where a path really leads; the other two
 * compare sizes and times.
 */
#include "sync/stored_rows.h"

#include <QFileInfo>
#include <QStringList>

namespace larkspan::sync {

QString stored_path_problem(const QString& relative, bool folder_itself) {
    if (relative.isEmpty())
        return QStringLiteral("the path is empty");
    for (const QChar c : relative) {
        if (c == QChar(0) || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            return QStringLiteral("the path holds a NUL, CR or LF");
    }
    if (folder_itself && relative == QLatin1String("."))
        return {};
    if (relative.startsWith(QLatin1Char('/')))
        return QStringLiteral("the path is absolute");
    // Empty parts also refuse "a//b" and "a/".
    for (const QString& part : relative.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return QStringLiteral("the path does not lie inside the monitored folders");
    }
    return {};
}

bool resolves_inside(const QString& local_folder, const QString& path, bool is_folder) {
    const QString folder = QFileInfo(local_folder).canonicalFilePath();
    // For a file its parent is resolved, so the file need not exist. A folder that does not exist
    // resolves to an empty path, and the answer is false.
    const QString parent =
        is_folder ? QFileInfo(path).canonicalFilePath() : QFileInfo(path).canonicalPath();
    if (folder.isEmpty() || parent.isEmpty())
        return false;
    return parent == folder || parent.startsWith(folder + QLatin1Char('/'));
}

bool record_matches(const ConfirmedRecord& record, qint64 size, qint64 mtime_ns) {
    // Negative values mark what is unknown, and two unknowns must not count as a match.
    return record.size >= 0 && record.mtime_ns >= 0 && record.size == size &&
           record.mtime_ns == mtime_ns;
}

bool mtime_is_settled(qint64 mtime_ns, qint64 now_ns) {
    return mtime_ns >= 0 && mtime_ns <= now_ns - kMtimeMarginNs;
}

}  // namespace larkspan::sync
