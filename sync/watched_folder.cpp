/*
 * Tells one directory from another by the device and inode that capture() stores and intact()
 * compares with a fresh stat; back() uses only the stored mount flag.
 */
#include "sync/watched_folder.h"

#include <QFile>

#include <sys/stat.h>

namespace larkspan::sync {

namespace {

// A folder on another device than its parent's.
bool is_mount_point(const QByteArray& path, const struct stat& st) {
    struct stat parent;
    const QByteArray above = path + "/..";
    // The root directory is its own parent, so an equal inode on the same device also counts.
    return ::stat(above.constData(), &parent) == 0 &&
           (parent.st_dev != st.st_dev || parent.st_ino == st.st_ino);
}

}  // namespace

WatchedFolder::WatchedFolder(const QString& path) : path_(path), native_(QFile::encodeName(path)) {}

bool WatchedFolder::capture() {
    struct stat st;
    if (::stat(native_.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Set only after the checks above, so a failed capture keeps the earlier identity.
    device_ = st.st_dev;
    inode_ = st.st_ino;
    mount_point_ = is_mount_point(native_, st);
    captured_ = true;
    return true;
}

bool WatchedFolder::intact() const {
    if (!captured_)
        return false;
    struct stat st;
    return ::stat(native_.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ &&
           st.st_ino == inode_;
}

bool WatchedFolder::back() const {
    struct stat st;
    if (::stat(native_.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // The inode is not compared: a recreated folder passes here, yet intact() rejects its new
    // inode until capture() runs again.
    return !mount_point_ || is_mount_point(native_, st);
}

QString WatchedFolder::missing_state() const {
    return QStringLiteral("the watched folder is missing: ") + path_;
}

}  // namespace larkspan::sync
