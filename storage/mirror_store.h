#pragma once

// What folder mirroring keeps in the settings database: its settings (names never mirrored,
// the catch-up switches, the mass-deletion limits) and, per monitor, the files not yet confirmed on
// the server together with the size and modification time of each file's last confirmed upload.
//
// A monitor is identified by its local folder, remote folder and host. Every call opens its own
// connection to the database (see sqlite_db.h) and throws DbError on failure.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace larkspan::storage {

struct MirrorSettings {
    QStringList excluded_patterns;
    bool catch_up_at_start = true;
    bool delete_remote_extras = false;
    // A spell of deletions of more files than either limit waits for the user's answer: the
    // number of files, and the share (in %) of the files the monitor has sent.
    int mass_deletion_files = 100;
    int mass_deletion_percent = 50;
    // Mirrors that were running when the program ended start again at its next start.
    bool resume_at_start = true;

    static QStringList default_patterns();
};

// The settings stored, or the defaults where nothing is stored.
MirrorSettings mirror_settings(const QString& db_file);
void store_mirror_settings(const QString& db_file, const MirrorSettings& settings);

struct MirrorMonitorKey {
    QString local_folder;
    QString remote_folder;
    QString host;
};

// One file of a monitor. `pending` is true while the server may not hold its last content
// (`reason` says why); `removal` is true while the server still holds a file that is gone
// locally (with `folder`: the files below a folder that is gone locally); `pending` with
// `folder`: the files below a folder are to be compared and sent. `size` and `mtime_ms` are those
// of its last confirmed upload (-1: none; the time is in nanoseconds, -1 when not to be trusted).
struct MirrorFileRecord {
    QString relative;  // path below the local folder, with "/"
    bool pending = false;
    bool removal = false;
    bool folder = false;
    QString reason;
    qint64 size = -1;
    qint64 mtime_ms = -1;
};

std::vector<MirrorFileRecord> mirror_records(const QString& db_file, const MirrorMonitorKey& key);
// How many changes of a monitor are not on the server yet: files to send, deletions to make.
int waiting_mirror_changes(const QString& db_file, const MirrorMonitorKey& key);
// Writes these records (replacing earlier ones of the same paths) and removes the records of
// `removed`, in one transaction.
void store_mirror_records(const QString& db_file, const MirrorMonitorKey& key,
                          const std::vector<MirrorFileRecord>& records, const QStringList& removed);

// Marks paths as not on the server yet (`folders`: folders whose files are to be compared),
// keeping the record of each one's last confirmed upload, in one transaction.
void mark_mirror_changes(const QString& db_file, const MirrorMonitorKey& key,
                         const QStringList& files, const QStringList& folders,
                         const QString& reason);
// Sets the modification time of records saved without one, where the size is still `size`.
struct MirrorRecordTime {
    QString relative;
    qint64 size = -1;
    qint64 mtime_ms = -1;
};
void store_mirror_times(const QString& db_file, const MirrorMonitorKey& key,
                        const std::vector<MirrorRecordTime>& times);
// Files whose deletion the user declined: the server keeps them although their local copies
// are gone, and they are not deleted unless the monitor sends them anew.
QStringList kept_on_server(const QString& db_file, const MirrorMonitorKey& key);
void store_kept_on_server(const QString& db_file, const MirrorMonitorKey& key,
                          const QStringList& added, const QStringList& removed);

}  // namespace larkspan::storage
