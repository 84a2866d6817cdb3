#pragma once

// Whether the watched local folder is still there: under its path, the very folder the monitor
// began to watch (same device and inode). A folder that goes away as a whole (moved away,
// deleted, its disk unmounted, a parent renamed) is never a deletion the user made: while it is
// missing, nothing is deleted on the server, and it is looked for again until its path names a
// folder again.
//
//   WatchedFolder folder(local);
//   folder.capture();                 // when watching begins
//   if (!folder.intact()) ...         // before a deletion is sent, and every few seconds
//   folder.set_missing(true);
//   if (folder.back()) ...            // while missing

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace larkspan::sync {

class WatchedFolder {
  public:
    explicit WatchedFolder(const QString& path);

    // Takes the folder now at the path as the one watched. False when the path names no
    // folder.
    bool capture();
    // The path still names the folder captured last.
    bool intact() const;
    // While missing: a folder to watch is at the path again. When the folder captured was a
    // mount point, only a mount point counts (the empty folder an unmount leaves is not it).
    bool back() const;

    bool missing() const { return missing_; }
    void set_missing(bool missing) { missing_ = missing; }

    const QString& path() const { return path_; }
    // "the watched folder is missing: <path>"
    QString missing_state() const;

  private:
    QString path_;
    QByteArray native_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool captured_ = false;
    bool mount_point_ = false;
    bool missing_ = false;
};

}  // namespace larkspan::sync
