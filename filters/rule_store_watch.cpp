#include "filters/rule_store_watch.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace larkspan::filters {

namespace {

// What changes a file's content or replaces it. Reads (and a reader's close) are not among
// them, so reading the rules never reports a change of its own.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

RuleStoreWatch::RuleStoreWatch(QString database_file) : file_(std::move(database_file)) {
    const QFileInfo info(file_);
    folder_ = QFile::encodeName(info.absolutePath());
    name_ = QFile::encodeName(info.fileName());
}

RuleStoreWatch::~RuleStoreWatch() {
    close_watch();
}

void RuleStoreWatch::close_watch() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    folder_watch_ = -1;
    file_watch_ = -1;
}

bool RuleStoreWatch::arm() {
    if (fd_ < 0)
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return false;
    // Adding a watch again for the same folder or file keeps one watch; a file that was
    // replaced is a new one, watched from now on.
    folder_watch_ = ::inotify_add_watch(fd_, folder_.constData(), kFolderEvents | IN_ONLYDIR);
    file_watch_ = ::inotify_add_watch(fd_, QFile::encodeName(file_).constData(), kFileEvents);
    if (folder_watch_ < 0) {
        close_watch();
        return false;
    }
    read_notes();
    changed_ = false;
    return true;
}

bool RuleStoreWatch::changed() {
    if (!active())
        return true;
    if (!changed_ && read_notes())
        changed_ = true;
    return changed_;
}

bool RuleStoreWatch::read_notes() {
    bool relevant = false;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN: nothing (more) queued. Any other failure: trust nothing.
            if (errno != EAGAIN)
                relevant = true;
            return relevant;
        }
        if (got == 0)
            return true;
        for (ssize_t at = 0; at < got;) {
            const auto* note = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + note->len);
            // Notes were lost, or a watch ended (the file or folder went): assume a change.
            if (note->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                relevant = true;
                continue;
            }
            if (note->wd == file_watch_) {
                relevant = true;
                continue;
            }
            if (note->wd == folder_watch_ && note->len > 0) {
                // The database, its rollback journal or its write-ahead log.
                const char* name = note->name;
                const std::size_t n = static_cast<std::size_t>(name_.size());
                if (std::strncmp(name, name_.constData(), n) == 0 &&
                    (name[n] == '\0' || std::strcmp(name + n, "-journal") == 0 ||
                     std::strcmp(name + n, "-wal") == 0))
                    relevant = true;
            }
        }
        if (got < static_cast<ssize_t>(sizeof buffer / 2))
            return relevant;
    }
}

}  // namespace larkspan::filters
