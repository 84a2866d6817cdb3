#pragma once

// What a monitor reads back from its saved rows (the pending list and the records of the files
// it sent) is checked before it is acted on, and a saved record is compared with a local file.
//
// A stored row names a file by its path below the watched folder. Only a path that this program
// writes is taken: "/"-separated names, none of them empty, "." or "..", and no NUL, CR or LF.
// Such a path lies inside the local folder and, joined to the remote folder, inside the remote
// one; any other row (from an older version, another program or a damaged file) is dropped.

#include <QString>
#include <QtGlobal>

namespace larkspan::sync {

// Why the stored path `relative` cannot name a file of the monitor (plain words, for the log),
// or an empty text when it can. `folder_itself` allows "." (the watched folder as a whole) for
// a row that only sends files.
QString stored_path_problem(const QString& relative, bool folder_itself = false);

// True when the folder holding the local file `path` (with `is_folder`: the folder `path`
// itself) is, with its links resolved, the local folder or a folder below it: a stored path
// through a link to a folder elsewhere is not.
bool resolves_inside(const QString& local_folder, const QString& path, bool is_folder = false);

// The record of a file's last confirmed upload: its size and modification time (ns since the
// epoch; -1 when the time is not to be trusted, so that no file matches it).
struct ConfirmedRecord {
    qint64 size = -1;
    qint64 mtime_ns = -1;
};

// True when a local file of this size and modification time is what was confirmed: both must be
// the same (an edit may keep the size).
bool record_matches(const ConfirmedRecord& record, qint64 size, qint64 mtime_ns);

// A file system may keep modification times to the second only (or to two, on FAT): a file
// rewritten with the same size within that time keeps its time. A modification time later than
// `now_ns` less this margin does not tell such a rewrite apart, and is not saved as it is.
constexpr qint64 kMtimeMarginNs = 2'000'000'000LL;
bool mtime_is_settled(qint64 mtime_ns, qint64 now_ns);

}  // namespace larkspan::sync
