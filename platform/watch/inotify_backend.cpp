#include "platform/watch/inotify_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace larkspan::watch {

// ---------------------------------------------------------------------------------------------
// System calls

InotifyApi::~InotifyApi() = default;

int InotifyApi::init() {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int InotifyApi::add_watch(int fd, const QByteArray& path, uint32_t mask) {
    int wd = ::inotify_add_watch(fd, path.constData(), mask);
    return wd < 0 ? -errno : wd;
}

int InotifyApi::rm_watch(int fd, int wd) {
    return ::inotify_rm_watch(fd, wd) < 0 ? -errno : 0;
}

ssize_t InotifyApi::read(int fd, char* buffer, size_t size) {
    ssize_t n = ::read(fd, buffer, size);
    return n < 0 ? -errno : n;
}

int InotifyApi::wait(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
        return -errno;
    }
    int result = 0;
    if (fds[0].revents != 0) {
        result |= kReadable;
    }
    if (fds[1].revents != 0) {
        result |= kWoken;
    }
    return result;
}

void InotifyApi::close(int fd) {
    ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

using Clock = std::chrono::steady_clock;

// Events of every watched folder. IN_DONT_FOLLOW keeps symbolic links from leading the watch
// into other trees; IN_EXCL_UNLINK drops events of files after they were deleted.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                 IN_EXCL_UNLINK;

// Longest event the kernel can queue: header plus a padded NAME_MAX name.
constexpr std::size_t kMaxEventSize = sizeof(inotify_event) + NAME_MAX + 1 + 16;

constexpr uint8_t kEntryDir = 1;    // the entry is a directory
constexpr uint8_t kEntryFound = 2;  // reported after a scan; the kernel may report it again

QString errno_text(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString proc_value(const char* name) {
    QFile file(QStringLiteral("/proc/sys/fs/inotify/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    return QString::fromLatin1(file.readAll().trimmed());
}

QString display(const QByteArray& path) {
    return QFile::decodeName(path);
}

// Text for the errors that mean a system limit was reached.
QString limit_text(int err, const QByteArray& dir) {
    const QString head =
        QStringLiteral("Cannot watch folder ") + display(dir) + QStringLiteral(": ");
    switch (err) {
        case ENOSPC:
            return head +
                   QStringLiteral(
                       "the limit of inotify watches is reached (fs.inotify.max_user_watches = ") +
                   proc_value("max_user_watches") +
                   QStringLiteral("); raise it with sysctl to watch this many folders");
        case EMFILE:
            return head +
                   QStringLiteral(
                       "too many inotify instances or open files "
                       "(fs.inotify.max_user_instances = ") +
                   proc_value("max_user_instances") + QStringLiteral(")");
        default:
            return head + errno_text(err);
    }
}

bool is_limit_error(int err) {
    return err == ENOSPC || err == EMFILE || err == ENFILE || err == ENOMEM;
}

QByteArray join(const QByteArray& dir, const QByteArray& name) {
    if (dir.endsWith('/')) {
        return dir + name;
    }
    QByteArray path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append('/').append(name);
    return path;
}

bool starts_with_dir(const QByteArray& path, const QByteArray& dir) {
    if (!path.startsWith(dir)) {
        return false;
    }
    return path.size() == dir.size() || dir.endsWith('/') || path.at(dir.size()) == '/';
}

struct DirEntry {
    QByteArray name;
    bool is_dir = false;
};

// Lists a folder without following symbolic links. Returns 0 or an errno value. With
// `identity`, the folder opened must be that one (device and inode): a path names another
// folder once its folder, or a parent, was moved away and another one made in its place.
// ESTALE then.
int list_folder(const QByteArray& dir, std::vector<DirEntry>& out,
                const struct stat* identity = nullptr) {
    out.clear();
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    if (identity != nullptr) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != identity->st_dev ||
            st.st_ino != identity->st_ino) {
            ::close(fd);
            return ESTALE;
        }
    }
    DIR* handle = ::fdopendir(fd);
    if (handle == nullptr) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    errno = 0;
    while (dirent* entry = ::readdir(handle)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        DirEntry item;
        item.name = QByteArray(name);
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(::dirfd(handle), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                item.is_dir = S_ISDIR(st.st_mode);
            }
        } else {
            item.is_dir = entry->d_type == DT_DIR;
        }
        out.push_back(std::move(item));
        errno = 0;
    }
    int err = errno;
    ::closedir(handle);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return err;
}

struct RawEvent {
    int wd = -1;
    uint32_t mask = 0;
    uint32_t cookie = 0;
    QByteArray name;
    Clock::time_point arrived;
    // IN_Q_OVERFLOW: wall-clock time at which the kernel's queue was last seen empty; the
    // events lost came after it.
    timespec lost_after{};
    bool malformed = false;  // stands for events dropped as unreadable
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The watched tree: inotify descriptor, watches, what the handler has been told, and the queue
// of kernel events not yet turned into change events. Used by one thread at a time.

class InotifyTree {
  public:
    using Sink = std::function<void(ChangeEvent&&)>;
    using ErrorSink = std::function<void(const QString&)>;

    InotifyTree(std::shared_ptr<InotifyApi> api, const InotifyOptions& options, QByteArray root)
        : api_(std::move(api)), options_(options), root_(std::move(root)) {}

    ~InotifyTree() {
        if (fd_ >= 0) {
            api_->close(fd_);
        }
    }

    int fd() const { return fd_; }

    // Opens the descriptor and watches the whole tree. Throws WatchError.
    void open(Sink sink, ErrorSink errors) {
        sink_ = std::move(sink);
        errors_ = std::move(errors);
        fd_ = api_->init();
        if (fd_ < 0) {
            const int err = -fd_;
            fd_ = -1;
            if (err == EMFILE || err == ENFILE) {
                throw WatchError(
                    (QStringLiteral("Cannot create a change notifier: too many inotify instances "
                                    "or open files (fs.inotify.max_user_instances = ") +
                     proc_value("max_user_instances") + QStringLiteral(")"))
                        .toStdString());
            }
            throw WatchError((QStringLiteral("Cannot create a change notifier: ") + errno_text(err))
                                 .toStdString());
        }
        ::clock_gettime(CLOCK_REALTIME, &drained_at_);
        opening_ = true;
        try {
            add_tree(root_, false, true);
        } catch (...) {
            opening_ = false;
            throw;
        }
        opening_ = false;
    }

    void report(const QString& text) { errors_(text); }

    // Reports collected while starting are delivered on the notifier's thread.
    void flush_start_reports() {
        std::vector<ChangeEvent> events;
        events.swap(start_events_);
        for (ChangeEvent& event : events) {
            sink_(std::move(event));
        }
        std::vector<QString> reports;
        reports.swap(start_reports_);
        for (const QString& text : reports) {
            errors_(text);
        }
    }

    // Reads what the kernel has queued. Returns false on a fatal error (already reported).
    bool read_available() {
        std::vector<char>& buffer = buffer_;
        buffer.resize(std::max(options_.read_buffer_size, kMaxEventSize));
        std::size_t total = 0;
        while (total < 4 * buffer.size()) {
            timespec before;
            ::clock_gettime(CLOCK_REALTIME, &before);
            ssize_t n = api_->read(fd_, buffer.data(), buffer.size());
            if (n == -EAGAIN || n == 0) {
                drained_at_ = before;
                break;
            }
            if (n == -EINTR) {
                continue;
            }
            if (n < 0) {
                errors_(QStringLiteral("Change notifier stopped: reading events failed: ") +
                        errno_text(static_cast<int>(-n)));
                return false;
            }
            total += static_cast<std::size_t>(n);
            parse(buffer.data(), static_cast<std::size_t>(n));
        }
        return true;
    }

    // Turns queued kernel events into change events, up to an unpaired IN_MOVED_FROM that may
    // still get its other half.
    void process(const std::atomic<bool>& stop) {
        const auto now = Clock::now();
        while (!queue_.empty() && !stop.load()) {
            if (queue_.front().mask & IN_MOVED_FROM) {
                const uint32_t cookie = queue_.front().cookie;
                auto to = queue_.end();
                if (queued_move_targets_.count(cookie) != 0) {
                    to =
                        std::find_if(queue_.begin() + 1, queue_.end(), [cookie](const RawEvent& e) {
                            return (e.mask & IN_MOVED_TO) && e.cookie == cookie;
                        });
                }
                if (to != queue_.end()) {
                    queued_move_targets_.erase(cookie);
                    RawEvent destination = std::move(*to);
                    queue_.erase(to);
                    RawEvent source = std::move(queue_.front());
                    queue_.pop_front();
                    moved(source, destination);
                    continue;
                }
                if (now < queue_.front().arrived + options_.move_pair_wait) {
                    return;
                }
                RawEvent source = std::move(queue_.front());
                queue_.pop_front();
                moved_out(source);
                continue;
            }
            RawEvent event = std::move(queue_.front());
            queue_.pop_front();
            if (event.mask & IN_MOVED_TO) {
                queued_move_targets_.erase(event.cookie);
            }
            handle(event);
        }
    }

    // Milliseconds until an unpaired IN_MOVED_FROM is due, or until folders not watched are
    // due to be tried again; -1: nothing is due.
    int next_timeout_ms() const {
        Clock::time_point due = Clock::time_point::max();
        if (!queue_.empty()) {
            if (queue_.front().mask & IN_MOVED_FROM) {
                due = queue_.front().arrived + options_.move_pair_wait;
            }
        } else if (retry_wanted()) {
            due = retry_due_ ? Clock::now() : next_retry_;
        }
        if (due == Clock::time_point::max()) {
            return -1;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        return static_cast<int>(
            std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max()));
    }

    // Once every event read is handled: folders that could not be watched or read are tried
    // again when watches were freed, and at the latest after the retry interval.
    void idle() {
        if (!queue_.empty() || !retry_wanted()) {
            return;
        }
        if (retry_due_ || Clock::now() >= next_retry_) {
            retry();
        }
    }

  private:
    struct Watch {
        QByteArray path;
        dev_t dev = 0;
        ino_t ino = 0;
        // Names the handler knows to exist in this folder (or that existed when watching began).
        QHash<QByteArray, uint8_t> entries;
        bool listed = false;  // `entries` took in a listing made while the folder was watched
    };

    void report_error(const QString& text) {
        if (starting_) {
            start_reports_.push_back(text);
        } else {
            errors_(text);
        }
    }

    // Changes below `dir` may have been lost: whoever mirrors it compares it with its copy.
    void emit_rescan(const QByteArray& dir) { emit_event(ChangeType::Rescan, true, dir); }

    void emit_event(ChangeType type, bool is_dir, const QByteArray& src,
                    const QByteArray& dest = QByteArray()) {
        ChangeEvent event;
        event.type = type;
        event.is_directory = is_dir;
        event.src_path = display(src);
        event.src_native = src;
        if (type == ChangeType::Moved) {
            event.dest_path = display(dest);
            event.dest_native = dest;
        }
        if (opening_) {
            start_events_.push_back(std::move(event));  // delivered on the notifier's thread
            return;
        }
        sink_(std::move(event));
    }

    void parse(const char* data, std::size_t size) {
        carry_.append(data, static_cast<int>(size));
        const auto now = Clock::now();
        std::size_t offset = 0;
        const std::size_t available = static_cast<std::size_t>(carry_.size());
        while (available - offset >= sizeof(inotify_event)) {
            inotify_event header;
            std::memcpy(&header, carry_.constData() + offset, sizeof header);
            if (header.len > kMaxEventSize) {
                errors_(QStringLiteral("Malformed change notification (name length ") +
                        QString::number(header.len) +
                        QStringLiteral("); dropped the rest of this read"));
                offset = available;
                // The events dropped are lost: the tree is compared with the disk as after an
                // overflow of the queue, in their place in the order.
                RawEvent lost;
                lost.mask = IN_Q_OVERFLOW;
                lost.malformed = true;
                lost.arrived = now;
                lost.lost_after = drained_at_;
                queue_.push_back(std::move(lost));
                break;
            }
            const std::size_t length = sizeof header + header.len;
            if (available - offset < length) {
                break;
            }
            const char* name = carry_.constData() + offset + sizeof header;
            RawEvent event;
            event.wd = header.wd;
            event.mask = header.mask;
            event.cookie = header.cookie;
            event.name = QByteArray(name, static_cast<int>(::strnlen(name, header.len)));
            event.arrived = now;
            if (event.mask & IN_MOVED_TO) {
                queued_move_targets_.insert(event.cookie);
            }
            if (event.mask & IN_Q_OVERFLOW) {
                // Not the time of the read before this one: a read takes at most a few buffers,
                // so the queue may have overflowed before that read began.
                event.lost_after = drained_at_;
            }
            queue_.push_back(std::move(event));
            offset += length;
        }
        carry_.remove(0, static_cast<int>(offset));
    }

    // The record of watch `wd`, also while events queued for an earlier owner of its number
    // are still dropped.
    Watch* record(int wd) {
        auto it = watches_.find(wd);
        return it == watches_.end() ? nullptr : &it->second;
    }

    Watch* find_watch(int wd) {
        if (stale_.count(wd) != 0) {
            return nullptr;
        }
        auto it = watches_.find(wd);
        return it == watches_.end() ? nullptr : &it->second;
    }

    // Watches `top` and every folder below it. With `report`, everything found is reported as
    // created (the folder itself is reported by the caller). While starting, a folder that
    // cannot be watched for lack of resources (and the root, for any reason) throws. A folder
    // that cannot be watched otherwise is reported, once, with a rescan of it, and tried again
    // later (retry()).
    void add_tree(const QByteArray& top, bool report, bool starting) {
        const bool was_starting = starting_;
        starting_ = starting;
        std::deque<QByteArray> pending{top};
        int unwatched = 0;  // folders newly left unwatched for lack of resources
        QString limit_report;
        std::vector<QByteArray> recovered;  // watched now, after they had been reported
        while (!pending.empty()) {
            QByteArray dir = std::move(pending.front());
            pending.pop_front();
            if (!limit_report.isEmpty()) {
                if (mark_unwatched(dir)) {
                    ++unwatched;
                }
                continue;
            }
            const bool is_root = dir == root_;
            struct stat st;
            const int stat_result =
                is_root ? ::stat(dir.constData(), &st) : ::lstat(dir.constData(), &st);
            if (stat_result != 0 || !S_ISDIR(st.st_mode)) {
                // Gone or replaced meanwhile: the kernel reports what happened to it. When only
                // this path is out of date (a parent was moved), the folder stays known to its
                // parent, and the move's catch_up() watches it under the new path.
                continue;
            }
            const uint32_t mask = is_root ? kFolderMask : (kFolderMask | IN_DONT_FOLLOW);
            const int wd = add_watch_as_stated(dir, is_root, mask, st);
            if (wd == kReplacedMeanwhile) {
                continue;  // no longer a folder; the kernel reports what happened to it
            }
            if (wd < 0) {
                const int err = -wd;
                if (starting && (is_root || is_limit_error(err))) {
                    starting_ = was_starting;
                    throw WatchError(limit_text(err, dir).toStdString());
                }
                if (err == ENOENT || err == ENOTDIR) {
                    continue;
                }
                if (is_limit_error(err)) {
                    limit_hit_ = true;
                    limit_report = limit_text(err, dir);
                    if (mark_unwatched(dir)) {
                        ++unwatched;
                    }
                    continue;
                }
                if (mark_unwatched(dir)) {
                    report_error(QStringLiteral("Skipping folder that cannot be watched: ") +
                                 display(dir) + QStringLiteral(" (") + errno_text(err) +
                                 QStringLiteral(")"));
                }
                continue;
            }
            if (unwatched_.erase(dir) != 0) {
                recovered.push_back(dir);
            }
            if (is_root) {
                root_wd_ = wd;
            }
            if (!register_watch(wd, dir, st, report)) {
                continue;
            }
            std::vector<QByteArray> subfolders;
            take_in(wd, report, subfolders);
            pending.insert(pending.end(), std::make_move_iterator(subfolders.begin()),
                           std::make_move_iterator(subfolders.end()));
        }
        starting_ = was_starting;
        // What happened in them while they were not watched is unknown.
        for (const QByteArray& dir : recovered) {
            emit_rescan(dir);
        }
        if (unwatched > 0) {
            report_error(limit_report + QStringLiteral("; ") + QString::number(unwatched) +
                         QStringLiteral(" folder(s) at or below ") + display(top) +
                         QStringLiteral(" are not watched"));
        }
    }

    // Lists the watched folder `wd` and takes in the names its record lacks; with `report`
    // they are reported as created. The new subfolders are added to `subfolders`. Returns
    // whether the folder could be listed. A watch added after files were made in its folder
    // sees none of them: until this listing succeeds, the folder stays marked as not listed.
    // When only its path is out of date (the folder or a parent was moved, and the move's
    // events are still queued), the move's catch_up() lists it under the new path; a folder
    // that cannot be read is reported, once, with a rescan of it, and tried again by retry().
    bool take_in(int wd, bool report, std::vector<QByteArray>& subfolders) {
        Watch* watch = record(wd);
        if (watch == nullptr) {
            return false;
        }
        const QByteArray dir = watch->path;
        struct stat identity {};
        identity.st_dev = watch->dev;
        identity.st_ino = watch->ino;
        std::vector<DirEntry> listing;
        const int err = list_folder(dir, listing, &identity);
        if (err != 0) {
            const bool out_of_date = err == ENOENT || err == ENOTDIR || err == ESTALE;
            auto [it, added] = unlisted_.emplace(wd, false);
            if (!out_of_date && !it->second) {
                it->second = true;
                schedule_retry();
                emit_rescan(dir);
                report_error(QStringLiteral("Skipping folder that cannot be read: ") +
                             display(dir) + QStringLiteral(" (") + errno_text(err) +
                             QStringLiteral(")"));
            }
            (void)added;
            return false;
        }
        auto marked = unlisted_.find(wd);
        const bool was_reported = marked != unlisted_.end() && marked->second;
        if (marked != unlisted_.end()) {
            unlisted_.erase(marked);
        }
        watch->listed = true;
        for (DirEntry& entry : listing) {
            if (watch->entries.contains(entry.name)) {
                continue;
            }
            uint8_t flags = entry.is_dir ? kEntryDir : 0;
            if (report) {
                flags |= kEntryFound;
            }
            watch->entries.insert(entry.name, flags);
            const QByteArray path = join(dir, entry.name);
            if (report) {
                emit_event(ChangeType::Created, entry.is_dir, path);
            }
            if (entry.is_dir) {
                subfolders.push_back(path);
            }
        }
        if (was_reported) {
            emit_rescan(dir);  // what happened in it while it could not be read is unknown
        }
        return true;
    }

    // Records that the folder `dir`, known to its watched parent, is not watched. Returns true
    // the first time: then it has been reported with a rescan of it.
    bool mark_unwatched(const QByteArray& dir) {
        if (!unwatched_.insert(dir).second) {
            return false;
        }
        schedule_retry();
        emit_rescan(dir);
        return true;
    }

    // After `dir` got its path (a move was read): what could not be listed or watched below it
    // while its path was out of date is listed and watched now, and reported.
    void catch_up(const QByteArray& dir) {
        std::vector<int> wds;
        for (auto it = paths_.lower_bound(dir); it != paths_.end(); ++it) {
            if (!starts_with_dir(it->first, dir)) {
                if (it->first.size() > dir.size() && it->first.startsWith(dir)) {
                    continue;
                }
                break;
            }
            wds.push_back(it->second);
        }
        std::vector<QByteArray> missing;
        for (int wd : wds) {
            if (unlisted_.count(wd) != 0) {
                std::vector<QByteArray> subfolders;
                take_in(wd, true, subfolders);
            }
            const Watch* watch = record(wd);
            if (watch == nullptr || !watch->listed) {
                continue;
            }
            for (auto entry = watch->entries.begin(); entry != watch->entries.end(); ++entry) {
                if (entry.value() & kEntryDir) {
                    QByteArray child = join(watch->path, entry.key());
                    if (paths_.count(child) == 0) {
                        missing.push_back(std::move(child));
                    }
                }
            }
        }
        std::sort(missing.begin(), missing.end());
        for (const QByteArray& child : missing) {
            if (paths_.count(child) == 0) {
                add_tree(child, true, false);
            }
        }
    }

    void schedule_retry() {
        if (next_retry_ == Clock::time_point::max()) {
            next_retry_ = Clock::now() + options_.retry_interval;
        }
    }

    bool retry_wanted() const { return !unwatched_.empty() || !unlisted_.empty(); }

    // Tries again to list the folders not listed and to watch the folders not watched; each
    // folder watched now is scanned, what it holds reported as created, and then reported for
    // a rescan. Stops at the first folder refused for lack of resources.
    void retry() {
        retry_due_ = false;
        limit_hit_ = false;
        next_retry_ = Clock::time_point::max();
        const std::vector<std::pair<int, bool>> unlisted(unlisted_.begin(), unlisted_.end());
        for (const auto& [wd, reported] : unlisted) {
            std::vector<QByteArray> subfolders;
            if (unlisted_.count(wd) != 0 && take_in(wd, true, subfolders)) {
                for (const QByteArray& child : subfolders) {
                    if (paths_.count(child) == 0) {
                        add_tree(child, true, false);
                    }
                }
            }
        }
        const std::vector<QByteArray> unwatched(unwatched_.begin(), unwatched_.end());
        for (const QByteArray& dir : unwatched) {
            if (limit_hit_) {
                break;
            }
            if (unwatched_.count(dir) == 0) {
                continue;
            }
            if (!known_to_parent(dir) || paths_.count(dir) != 0) {
                unwatched_.erase(dir);  // gone, moved or watched meanwhile
                continue;
            }
            add_tree(dir, true, false);
        }
        if (std::any_of(unlisted_.begin(), unlisted_.end(),
                        [](const auto& item) { return item.second; }) ||
            !unwatched_.empty()) {
            schedule_retry();
        }
    }

    // Whether the watched parent of `dir` knows it as a folder under this name.
    bool known_to_parent(const QByteArray& dir) {
        const int slash = dir.lastIndexOf('/');
        if (slash <= 0) {
            return false;
        }
        auto parent = paths_.find(dir.left(slash));
        if (parent == paths_.end()) {
            return false;
        }
        const Watch* watch = record(parent->second);
        return watch != nullptr && watch->path == parent->first &&
               (watch->entries.value(dir.mid(slash + 1)) & kEntryDir) != 0;
    }

    // Reports everything known below `dir` as created, folders before their contents.
    void report_contents(const QByteArray& dir) {
        std::vector<std::pair<QByteArray, int>> folders;
        for (auto it = paths_.lower_bound(dir); it != paths_.end(); ++it) {
            if (!starts_with_dir(it->first, dir)) {
                if (it->first.size() > dir.size() && it->first.startsWith(dir)) {
                    continue;
                }
                break;
            }
            folders.emplace_back(it->first, it->second);
        }
        for (const auto& [path, wd] : folders) {
            Watch* watch = find_watch(wd);
            if (watch == nullptr) {
                continue;
            }
            QList<QByteArray> names = watch->entries.keys();
            std::sort(names.begin(), names.end());
            for (const QByteArray& name : names) {
                uint8_t& flags = watch->entries[name];
                flags |= kEntryFound;
                emit_event(ChangeType::Created, (flags & kEntryDir) != 0, join(path, name));
            }
        }
    }

    static constexpr int kReplacedMeanwhile = -1000000;

    // Adds a watch to `dir` and leaves in `st` the identity of the folder the watch is on. The
    // path may be given to another folder between the stat and the watch (the folder moved away
    // and another made under its name): the watch then is on the new folder, and a record with
    // the old folder's identity would later take the new one for a reused watch number and drop
    // its events for good. So the path is stated again after the watch, and the watch is made
    // again until both agree. Returns kReplacedMeanwhile when the path is no folder any more.
    int add_watch_as_stated(const QByteArray& dir, bool is_root, uint32_t mask, struct stat& st) {
        int wd = api_->add_watch(fd_, dir, mask);
        for (int attempt = 0; wd >= 0 && attempt < 8; ++attempt) {
            struct stat after;
            const int result =
                is_root ? ::stat(dir.constData(), &after) : ::lstat(dir.constData(), &after);
            if (result == 0 && after.st_dev == st.st_dev && after.st_ino == st.st_ino) {
                return wd;
            }
            int again = kReplacedMeanwhile;
            if (result == 0 && S_ISDIR(after.st_mode)) {
                st = after;
                again = api_->add_watch(fd_, dir, mask);
            }
            // A number this tree does not know that the new folder did not get is a watch on a
            // folder no longer at this path: its own events (a move or a delete) bring it back
            // if it is still in the tree.
            if (again != wd && watches_.count(wd) == 0) {
                api_->rm_watch(fd_, wd);
            }
            wd = again;
        }
        return wd;
    }

    // Records a new watch. Returns false when the folder needs no scan: it is already watched
    // under this path, it was watched under its old path before a move (then its subtree is
    // moved here and, with `report`, reported), or it is the same folder as another watched
    // path (a bind mount).
    bool register_watch(int wd, const QByteArray& dir, const struct stat& st, bool report) {
        auto it = watches_.find(wd);
        if (it != watches_.end() && stale_.count(wd) == 0) {
            Watch& existing = it->second;
            if (existing.dev == st.st_dev && existing.ino == st.st_ino) {
                if (existing.path == dir) {
                    return false;
                }
                struct stat old;
                if (::lstat(existing.path.constData(), &old) == 0 && old.st_dev == st.st_dev &&
                    old.st_ino == st.st_ino) {
                    // Reachable under both paths (a bind mount): watch it once.
                    report_error(QStringLiteral("Skipping folder ") + display(dir) +
                                 QStringLiteral(": it is the same folder as ") +
                                 display(existing.path));
                    return false;
                }
                // A watched folder moved here before its move was read: it lives on under the
                // new path. The move's own events follow and find its subtree already here.
                const QByteArray old_path = existing.path;
                rename_subtree(old_path, dir);
                if (report) {
                    report_contents(dir);
                    catch_up(dir);
                }
                // Another folder now at the old path had its move taken for this one's, so what
                // was reported below the old path is this folder's: that folder is watched in
                // its own right and handed over for a rescan.
                struct stat now;
                if (::lstat(old_path.constData(), &now) == 0 && S_ISDIR(now.st_mode) &&
                    paths_.count(old_path) == 0 && old_path != root_ &&
                    starts_with_dir(old_path, root_)) {
                    add_tree(old_path, false, starting_);
                    if (report) {
                        emit_rescan(old_path);
                    }
                }
                return false;
            }
            // The kernel gave this number to a new folder: our record of the old one is stale.
            forget_watch(wd);
            stale_.insert(wd);
        } else if (awaiting_ignored_.count(wd) != 0) {
            // Reused while the old watch's IN_IGNORED is still queued: everything queued for
            // this number up to that IN_IGNORED belongs to the old folder.
            awaiting_ignored_.erase(wd);
            stale_.insert(wd);
        }
        Watch watch;
        watch.path = dir;
        watch.dev = st.st_dev;
        watch.ino = st.st_ino;
        watches_[wd] = std::move(watch);
        paths_[dir] = wd;
        return true;
    }

    // Forgets one watch record (not its subtree).
    void forget_watch(int wd) {
        auto it = watches_.find(wd);
        if (it == watches_.end()) {
            return;
        }
        auto path_it = paths_.find(it->second.path);
        if (path_it != paths_.end() && path_it->second == wd) {
            paths_.erase(path_it);
        }
        watches_.erase(it);
        unlisted_.erase(wd);
    }

    // Forgets the watches of `dir` and every folder below it. With `remove`, the kernel's
    // watches are removed too (the folder still exists, outside the tree).
    void drop_subtree(const QByteArray& dir, bool remove) {
        std::vector<int> wds;
        for (auto it = paths_.lower_bound(dir); it != paths_.end(); ++it) {
            if (!starts_with_dir(it->first, dir)) {
                if (it->first.size() > dir.size() && it->first.startsWith(dir)) {
                    continue;  // a sibling such as "dir-2" sorts between "dir" and "dir/..."
                }
                break;
            }
            wds.push_back(it->second);
        }
        for (int wd : wds) {
            if (remove) {
                api_->rm_watch(fd_, wd);
            }
            forget_watch(wd);
            if (stale_.count(wd) == 0) {
                awaiting_ignored_.insert(wd);
            }
        }
        for (auto it = unwatched_.lower_bound(dir); it != unwatched_.end();) {
            if (!starts_with_dir(*it, dir)) {
                if (it->size() > dir.size() && it->startsWith(dir)) {
                    ++it;
                    continue;
                }
                break;
            }
            it = unwatched_.erase(it);
        }
        if (remove && !wds.empty()) {
            watches_freed();
        }
    }

    // Watches were freed: folders left unwatched for lack of them are tried again.
    void watches_freed() {
        if (!unwatched_.empty()) {
            retry_due_ = true;
        }
    }

    // Rewrites the stored paths of a renamed folder and everything below it. Returns how many
    // watched folders were renamed.
    std::size_t rename_subtree(const QByteArray& from, const QByteArray& to) {
        std::vector<std::pair<QByteArray, int>> moved_paths;
        for (auto it = paths_.lower_bound(from); it != paths_.end(); ++it) {
            if (!starts_with_dir(it->first, from)) {
                if (it->first.size() > from.size() && it->first.startsWith(from)) {
                    continue;
                }
                break;
            }
            moved_paths.emplace_back(it->first, it->second);
        }
        for (const auto& [old_path, wd] : moved_paths) {
            paths_.erase(old_path);
        }
        for (const auto& [old_path, wd] : moved_paths) {
            const QByteArray new_path = to + old_path.mid(from.size());
            auto existing = paths_.find(new_path);
            if (existing != paths_.end() && existing->second != wd) {
                // An empty folder that the rename replaced; its IN_IGNORED follows.
                auto replaced = watches_.find(existing->second);
                if (replaced != watches_.end()) {
                    replaced->second.path.clear();
                }
            }
            paths_[new_path] = wd;
            watches_[wd].path = new_path;
        }
        std::vector<QByteArray> moved_unwatched;
        for (auto it = unwatched_.lower_bound(from); it != unwatched_.end();) {
            if (!starts_with_dir(*it, from)) {
                if (it->size() > from.size() && it->startsWith(from)) {
                    ++it;
                    continue;
                }
                break;
            }
            moved_unwatched.push_back(to + it->mid(from.size()));
            it = unwatched_.erase(it);
        }
        unwatched_.insert(moved_unwatched.begin(), moved_unwatched.end());
        return moved_paths.size();
    }

    void handle(const RawEvent& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            overflowed(event.lost_after, event.malformed);
            return;
        }
        if (event.mask & IN_IGNORED) {
            if (stale_.erase(event.wd) != 0) {
                return;
            }
            awaiting_ignored_.erase(event.wd);
            if (event.wd == root_wd_) {
                root_gone();
            }
            forget_watch(event.wd);
            watches_freed();
            return;
        }
        Watch* watch = find_watch(event.wd);
        if (watch == nullptr) {
            return;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            if (event.wd == root_wd_) {
                root_gone();
            }
            // Other folders: the parent's IN_DELETE or IN_MOVED_FROM reports them.
            return;
        }
        if (event.name.isEmpty()) {
            return;
        }
        const bool is_dir = (event.mask & IN_ISDIR) != 0;
        const QByteArray path = join(watch->path, event.name);
        if (event.mask & IN_CREATE) {
            auto entry = watch->entries.find(event.name);
            if (entry != watch->entries.end() && (entry.value() & kEntryFound)) {
                entry.value() &= static_cast<uint8_t>(~kEntryFound);  // already reported
                return;
            }
            watch->entries.insert(event.name, is_dir ? kEntryDir : 0);
            emit_event(ChangeType::Created, is_dir, path);
            if (is_dir) {
                add_tree(path, true, false);
            }
        } else if (event.mask & IN_CLOSE_WRITE) {
            // Only for a file the handler knows to exist. The kernel decides whether a closed
            // file is still linked apart from the unlink itself, so a close racing the file's
            // delete can come after that delete; and a file written and deleted before its
            // folder was scanned was never reported.
            auto entry = watch->entries.constFind(event.name);
            if (!is_dir && entry != watch->entries.constEnd() && !(entry.value() & kEntryDir)) {
                emit_event(ChangeType::Modified, false, path);
            }
        } else if (event.mask & IN_DELETE) {
            auto entry = watch->entries.find(event.name);
            if (entry == watch->entries.end()) {
                return;  // never reported: it came and went before its folder was scanned
            }
            watch->entries.erase(entry);
            if (is_dir) {
                // A folder made again under this name before this delete was read may already
                // be watched under the name: the scan that followed the first one's creation met
                // it. Remove those watches too, or the new folder would keep a watch this tree
                // no longer knows; the creation still to come watches it afresh. The deleted
                // folder's own watches are gone already, and removing them again only fails.
                struct stat st;
                const bool made_again = ::lstat(path.constData(), &st) == 0;
                drop_subtree(path, made_again);
            }
            emit_event(ChangeType::Deleted, is_dir, path);
        } else if (event.mask & IN_MOVED_TO) {
            moved_in(event);
        }
    }

    void moved(const RawEvent& from, const RawEvent& to) {
        Watch* source = find_watch(from.wd);
        Watch* target = find_watch(to.wd);
        if (source == nullptr && target == nullptr) {
            return;
        }
        if (source == nullptr) {
            moved_in(to);
            return;
        }
        if (target == nullptr) {
            moved_out(from);
            return;
        }
        const bool is_dir = (from.mask & IN_ISDIR) != 0;
        const QByteArray src = join(source->path, from.name);
        const QByteArray dest = join(target->path, to.name);
        const bool source_known = source->entries.remove(from.name) > 0;
        auto existing = target->entries.find(to.name);
        const bool dest_reported =
            existing != target->entries.end() && (existing.value() & kEntryFound);
        if (!source_known) {
            if (dest_reported) {
                existing.value() &= static_cast<uint8_t>(~kEntryFound);
                if (is_dir) {
                    settle(dest);
                }
                return;  // the scan of a new folder already found it under its new name
            }
            moved_in(to);
            return;
        }
        if (dest_reported) {
            // The scan of a new folder met it under its new name after the move and reported
            // it there: the old name is gone. Its subtree is reported under the new name unless
            // that scan already did (when it met the subtree's watches).
            existing.value() &= static_cast<uint8_t>(~kEntryFound);
            emit_event(ChangeType::Deleted, is_dir, src);
            if (is_dir) {
                if (rename_subtree(src, dest) > 0) {
                    report_contents(dest);
                }
                settle(dest);
            }
            return;
        }
        target->entries.insert(to.name, is_dir ? kEntryDir : 0);
        if (is_dir) {
            rename_subtree(src, dest);
        }
        emit_event(ChangeType::Moved, is_dir, src, dest);
        if (is_dir) {
            settle(dest);
        }
    }

    // A folder moved to `dir` (or found there) was possibly made, or made and filled, before
    // it or a parent was moved: events of the kernel cannot tell what was written into a folder
    // before its watch existed, and its scan may have met its old, out-of-date path. Watches and
    // reports now, under the new path, what is missing below it.
    void settle(const QByteArray& dir) {
        if (paths_.count(dir) == 0) {
            add_tree(dir, true, false);
        } else {
            catch_up(dir);
        }
    }

    void moved_out(const RawEvent& from) {
        Watch* source = find_watch(from.wd);
        if (source == nullptr) {
            return;
        }
        if (source->entries.remove(from.name) == 0) {
            return;
        }
        const bool is_dir = (from.mask & IN_ISDIR) != 0;
        const QByteArray src = join(source->path, from.name);
        if (is_dir) {
            drop_subtree(src, true);
        }
        emit_event(ChangeType::Deleted, is_dir, src);
    }

    void moved_in(const RawEvent& to) {
        Watch* target = find_watch(to.wd);
        if (target == nullptr) {
            return;
        }
        const bool is_dir = (to.mask & IN_ISDIR) != 0;
        auto existing = target->entries.find(to.name);
        if (existing != target->entries.end() && (existing.value() & kEntryFound)) {
            existing.value() &= static_cast<uint8_t>(~kEntryFound);
            return;
        }
        const QByteArray path = join(target->path, to.name);
        target->entries.insert(to.name, is_dir ? kEntryDir : 0);
        emit_event(ChangeType::Created, is_dir, path);
        if (is_dir) {
            add_tree(path, true, false);
        }
    }

    void root_gone() {
        if (root_gone_) {
            return;
        }
        root_gone_ = true;
        for (const auto& [wd, watch] : watches_) {
            if (wd != root_wd_) {
                api_->rm_watch(fd_, wd);
            }
        }
        watches_.clear();
        paths_.clear();
        awaiting_ignored_.clear();
        stale_.clear();
        unwatched_.clear();
        unlisted_.clear();
        emit_event(ChangeType::RootGone, true, root_);
    }

    // Events were lost after `lost_after`: compare every watched folder with the disk and
    // report the difference.
    void overflowed(const timespec& lost_after, bool malformed) {
        // A file written since the loss began may have lost its close: it is reported as
        // modified. The margin covers the coarse clock of file times.
        timespec since = lost_after;
        since.tv_nsec -= 100 * 1000 * 1000;
        if (since.tv_nsec < 0) {
            since.tv_nsec += 1000 * 1000 * 1000;
            since.tv_sec -= 1;
        }
        std::vector<std::pair<QByteArray, int>> folders(paths_.begin(), paths_.end());
        std::vector<DirEntry> listing;
        for (const auto& [dir, wd] : folders) {
            Watch* watch = find_watch(wd);
            if (watch == nullptr || watch->path != dir) {
                continue;
            }
            struct stat identity {};
            identity.st_dev = watch->dev;
            identity.st_ino = watch->ino;
            const int err = list_folder(dir, listing, &identity);
            if (err != 0) {
                continue;  // gone, or moved: its parent reports it
            }
            if (!watch->listed || unlisted_.count(wd) != 0) {
                unlisted_.erase(wd);
                watch->listed = true;
            }
            QHash<QByteArray, bool> on_disk;
            for (const DirEntry& entry : listing) {
                on_disk.insert(entry.name, entry.is_dir);
            }
            std::vector<std::pair<QByteArray, uint8_t>> vanished;
            for (auto it = watch->entries.begin(); it != watch->entries.end(); ++it) {
                auto found = on_disk.find(it.key());
                if (found == on_disk.end() || found.value() != bool(it.value() & kEntryDir)) {
                    vanished.emplace_back(it.key(), it.value());
                }
            }
            std::sort(vanished.begin(), vanished.end());
            for (const auto& [name, flags] : vanished) {
                watch->entries.remove(name);
                const QByteArray path = join(dir, name);
                if (flags & kEntryDir) {
                    drop_subtree(path, true);
                }
                emit_event(ChangeType::Deleted, (flags & kEntryDir) != 0, path);
            }
            for (const DirEntry& entry : listing) {
                if (watch->entries.contains(entry.name)) {
                    if (!entry.is_dir && written_since(join(dir, entry.name), since)) {
                        emit_event(ChangeType::Modified, false, join(dir, entry.name));
                    }
                    continue;
                }
                const QByteArray path = join(dir, entry.name);
                watch->entries.insert(entry.name, (entry.is_dir ? kEntryDir : 0) | kEntryFound);
                emit_event(ChangeType::Created, entry.is_dir, path);
                if (entry.is_dir) {
                    add_tree(path, true, false);
                    watch = find_watch(wd);  // add_tree may have forgotten a stale record
                    if (watch == nullptr) {
                        break;
                    }
                }
            }
        }
        catch_up(root_);
        // Reported once the tree is rescanned, so that whoever hears of the loss also has
        // the differences already. The comparison cannot see everything (a file rewritten
        // within the file system's time resolution, a move seen as a delete and a create):
        // whoever mirrors the tree compares it with its copy.
        emit_rescan(root_);
        if (malformed) {
            return;  // reported when it was read
        }
        errors_(QStringLiteral("Change notification queue overflowed "
                               "(fs.inotify.max_queued_events = ") +
                proc_value("max_queued_events") +
                QStringLiteral("): events were lost; rescanned ") + display(root_) +
                QStringLiteral(" and reported what was created, deleted or written meanwhile"));
    }

    static bool written_since(const QByteArray& path, const timespec& since) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        return st.st_mtim.tv_sec > since.tv_sec ||
               (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
    }

    std::shared_ptr<InotifyApi> api_;
    InotifyOptions options_;
    QByteArray root_;
    timespec drained_at_{};  // wall-clock time before the latest read that found nothing queued
    int fd_ = -1;
    int root_wd_ = -1;
    bool root_gone_ = false;
    bool starting_ = false;
    bool opening_ = false;  // open() runs on the caller's thread: events wait for the notifier's
    Sink sink_;
    ErrorSink errors_;
    std::vector<QString> start_reports_;
    std::vector<ChangeEvent> start_events_;

    // Folders known to their watched parent but not watched themselves (watch limit, no
    // permission): reported, and tried again.
    std::set<QByteArray> unwatched_;
    // Watched folders not listed yet; true once reported as unreadable.
    std::unordered_map<int, bool> unlisted_;
    Clock::time_point next_retry_ = Clock::time_point::max();
    bool retry_due_ = false;  // watches were freed
    bool limit_hit_ = false;  // a watch failed for lack of resources

    std::unordered_map<int, Watch> watches_;
    std::map<QByteArray, int> paths_;           // folder path -> watch descriptor
    std::unordered_set<int> awaiting_ignored_;  // forgotten, IN_IGNORED still to come
    std::unordered_set<int> stale_;  // number reused; events up to its old IN_IGNORED are dropped

    std::vector<char> buffer_;
    QByteArray carry_;  // bytes of an event split across reads
    std::deque<RawEvent> queue_;
    std::unordered_set<uint32_t> queued_move_targets_;  // cookies of IN_MOVED_TO in queue_
};

// ---------------------------------------------------------------------------------------------
// The notifier

InotifyNotifier::InotifyNotifier(std::shared_ptr<InotifyApi> api, InotifyOptions options)
    : api_(api ? std::move(api) : std::make_shared<InotifyApi>()), options_(options) {}

InotifyNotifier::~InotifyNotifier() {
    stop();
}

void InotifyNotifier::schedule(const QString& root, ChangeHandler handler,
                               ErrorHandler error_handler) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_.load()) {
        throw WatchError("Cannot change the watched folder while the notifier is running");
    }
    root_ = root;
    handler_ = std::move(handler);
    error_handler_ = std::move(error_handler);
}

void InotifyNotifier::start() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (running_.load()) {
        return;
    }
    join_thread();  // a thread that ended on its own after a fatal error
    if (root_.isEmpty() || !handler_) {
        throw WatchError("No folder is scheduled for watching");
    }
    const QString absolute = QDir::cleanPath(QFileInfo(root_).absoluteFilePath());
    const QByteArray root = QFile::encodeName(absolute);
    struct stat st;
    if (::stat(root.constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            throw WatchError(("Folder does not exist: " + absolute).toStdString());
        }
        throw WatchError(
            ("Cannot watch folder " + absolute + ": " + errno_text(err)).toStdString());
    }
    if (!S_ISDIR(st.st_mode)) {
        throw WatchError(("Not a folder: " + absolute).toStdString());
    }

    auto tree = std::make_unique<InotifyTree>(api_, options_, root);
    tree->open(
        [this](ChangeEvent&& event) {
            if (stop_requested_.load()) {
                return;
            }
            try {
                handler_(event);
            } catch (const std::exception& error) {
                if (error_handler_) {
                    error_handler_(QStringLiteral("A change could not be handled: ") +
                                   QString::fromLocal8Bit(error.what()));
                }
            }
        },
        [this](const QString& text) {
            if (stop_requested_.load() || !error_handler_) {
                return;
            }
            try {
                error_handler_(text);
            } catch (...) {
                // An error handler that fails has nowhere left to report to.
            }
        });

    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        throw WatchError(("Cannot create a change notifier: " + errno_text(errno)).toStdString());
    }
    wake_fd_ = wake;
    tree_ = std::move(tree);
    stop_requested_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void InotifyNotifier::run() {
    InotifyTree& tree = *tree_;
    tree.flush_start_reports();
    while (!stop_requested_.load()) {
        const int result = api_->wait(tree.fd(), wake_fd_, tree.next_timeout_ms());
        if (stop_requested_.load()) {
            break;
        }
        if (result == -EINTR) {
            continue;
        }
        if (result < 0) {
            tree.report(QStringLiteral("Change notifier stopped: waiting for events failed: ") +
                        errno_text(-result));
            break;
        }
        if ((result & InotifyApi::kReadable) && !tree.read_available()) {
            break;
        }
        tree.process(stop_requested_);
        if (!stop_requested_.load()) {
            tree.idle();
        }
    }
    running_.store(false);
}

void InotifyNotifier::stop() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        // From a handler: the thread ends once the handler returns.
        stop_requested_.store(true);
        return;
    }
    std::lock_guard<std::mutex> lock(control_mutex_);
    join_thread();
}

void InotifyNotifier::join_thread() {
    stop_requested_.store(true);
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    tree_.reset();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    running_.store(false);
}

bool InotifyNotifier::is_running() const {
    return running_.load();
}

}  // namespace larkspan::watch
