// The inotify backend with faults injected through its system-call layer: resource limits,
// queue overflow, a move split across two reads, reused watch descriptors, malformed data.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/watch/inotify_backend.h"
#include "tests/platform/watch/watch_test_util.h"

using namespace larkspan::watch;
using namespace larkspan::watch::test;
using Clock = std::chrono::steady_clock;

namespace {

// Splits a buffer of kernel events into single events.
std::deque<QByteArray> split_events(const char* data, ssize_t size) {
    std::deque<QByteArray> events;
    ssize_t offset = 0;
    while (offset + static_cast<ssize_t>(sizeof(inotify_event)) <= size) {
        inotify_event header;
        std::memcpy(&header, data + offset, sizeof header);
        const ssize_t length = static_cast<ssize_t>(sizeof header + header.len);
        if (length > size - offset) {
            break;  // malformed
        }
        events.emplace_back(data + offset, static_cast<int>(length));
        offset += length;
    }
    return events;
}

uint32_t mask_of(const QByteArray& event) {
    inotify_event header;
    std::memcpy(&header, event.constData(), sizeof header);
    return header.mask;
}

QByteArray raw_event(int wd, uint32_t mask, uint32_t len) {
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    header.len = len;
    return QByteArray(reinterpret_cast<const char*>(&header), sizeof header);
}

// An event with a name, padded as the kernel pads it.
QByteArray named_event(int wd, uint32_t mask, const QByteArray& name) {
    const uint32_t len = static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
    QByteArray padded = name;
    padded.append(QByteArray(static_cast<int>(len) - name.size(), '\0'));
    return raw_event(wd, mask, len) + padded;
}

class FaultApi : public InotifyApi {
  public:
    std::mutex mutex;
    int init_errno = 0;
    QByteArray fail_path_part;  // add_watch of a path containing it fails with fail_errno
    int fail_errno = 0;
    bool paused = false;             // wait() does not report the kernel's events
    bool overflow_next = false;      // the next read drops what is queued and reports an overflow
    int overflow_after = -1;         // or the read after this many more reads does so
    QByteArray inject;               // raw bytes for the next read
    QHash<QByteArray, int> watched;  // path -> the number add_watch last gave for it
    // The kernel's limit of watches (fs.inotify.max_user_watches) as this instance sees it:
    // add_watch of a folder not watched yet fails with ENOSPC while `live` holds this many.
    // A watch stops counting once removed or once its IN_IGNORED is read. -1: no limit.
    int watch_limit = -1;
    std::map<int, std::pair<dev_t, ino_t>> live;  // watches in use: number -> folder
    // Runs before a watch is added, with its path: what happens on the disk between the
    // notifier's look at a folder and its watch.
    std::function<void(const QByteArray&)> before_add_watch;
    // Runs once a watch was added, with its path, before add_watch returns: what happens on
    // the disk between a watch and the listing of its folder.
    std::function<void(const QByteArray&)> after_add_watch;
    // One event per read, and after each IN_MOVED_FROM the rest is held back: for split_delay,
    // or with hold_until_given_up until the notifier waits without a time limit, that is, once
    // it has stopped waiting for the other half.
    bool split_moves = false;
    std::chrono::milliseconds split_delay{0};
    bool hold_until_given_up = false;

    FaultApi() : kick_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FaultApi() override {
        if (kick_fd_ >= 0) {
            ::close(kick_fd_);
        }
    }

    // Changes the faults while the notifier runs, and wakes a wait() that is already blocked
    // so that it looks at them.
    void set(const std::function<void(FaultApi&)>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change(*this);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(kick_fd_, &one, sizeof one);
    }

    int init() override {
        std::lock_guard<std::mutex> lock(mutex);
        return init_errno != 0 ? -init_errno : InotifyApi::init();
    }

    int add_watch(int fd, const QByteArray& path, uint32_t mask) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail_errno != 0 && path.contains(fail_path_part)) {
            return -fail_errno;
        }
        struct stat st;
        if (watch_limit >= 0 && ::lstat(path.constData(), &st) == 0 &&
            static_cast<int>(live.size()) >= watch_limit) {
            const auto folder = std::make_pair(st.st_dev, st.st_ino);
            const bool watched_already = std::any_of(
                live.begin(), live.end(), [&](const auto& item) { return item.second == folder; });
            if (!watched_already) {
                return -ENOSPC;
            }
        }
        if (before_add_watch) {
            before_add_watch(path);
        }
        const int wd = InotifyApi::add_watch(fd, path, mask);
        if (wd >= 0) {
            watched[path] = wd;
            if (::lstat(path.constData(), &st) == 0) {
                live[wd] = std::make_pair(st.st_dev, st.st_ino);
            }
            if (after_add_watch) {
                after_add_watch(path);
            }
        }
        return wd;
    }

    int rm_watch(int fd, int wd) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            live.erase(wd);
        }
        return InotifyApi::rm_watch(fd, wd);
    }

    int live_watches() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(live.size());
    }

    int watch_of(const QString& path) {
        std::lock_guard<std::mutex> lock(mutex);
        return watched.value(QFile::encodeName(path), -1);
    }

    ssize_t read(int fd, char* buffer, size_t size) override {
        std::lock_guard<std::mutex> lock(mutex);
        const ssize_t n = read_locked(fd, buffer, size);
        if (n > 0) {
            for (const QByteArray& event : split_events(buffer, n)) {
                inotify_event header;
                std::memcpy(&header, event.constData(), sizeof header);
                if (header.mask & IN_IGNORED) {
                    live.erase(header.wd);
                }
            }
        }
        return n;
    }

    ssize_t read_locked(int fd, char* buffer, size_t size) {
        if (paused) {
            return -EAGAIN;
        }
        if (!inject.isEmpty()) {
            const ssize_t n = std::min<ssize_t>(inject.size(), static_cast<ssize_t>(size));
            std::memcpy(buffer, inject.constData(), static_cast<size_t>(n));
            inject.clear();
            return n;
        }
        if (overflow_after > 0) {
            --overflow_after;
        } else if (overflow_after == 0) {
            overflow_after = -1;
            overflow_next = true;
        }
        if (overflow_next) {
            while (InotifyApi::read(fd, buffer, size) > 0) {
            }
            overflow_next = false;
            const QByteArray event = raw_event(-1, IN_Q_OVERFLOW, 0);
            std::memcpy(buffer, event.constData(), static_cast<size_t>(event.size()));
            return event.size();
        }
        if (split_moves) {
            if (stash_.empty()) {
                const ssize_t n = InotifyApi::read(fd, buffer, size);
                if (n <= 0) {
                    return n;
                }
                stash_ = split_events(buffer, n);
            }
            if (held_) {
                if (hold_until_given_up || Clock::now() < release_at_) {
                    return -EAGAIN;
                }
                held_ = false;
            }
            const QByteArray event = stash_.front();
            stash_.pop_front();
            std::memcpy(buffer, event.constData(), static_cast<size_t>(event.size()));
            if (mask_of(event) & IN_MOVED_FROM) {
                held_ = true;
                release_at_ = Clock::now() + split_delay;
            }
            return event.size();
        }
        return InotifyApi::read(fd, buffer, size);
    }

    int wait(int fd, int wake_fd, int timeout_ms) override {
        const auto deadline = timeout_ms < 0 ? Clock::time_point::max()
                                             : Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int kernel_fd = -1;  // poll() ignores a negative descriptor
            auto until = deadline;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!paused) {
                    if (!inject.isEmpty() || overflow_next || overflow_after == 0) {
                        return kReadable;
                    }
                    if (split_moves && !stash_.empty()) {
                        if (!held_) {
                            return kReadable;
                        }
                        if (hold_until_given_up) {
                            if (timeout_ms < 0) {
                                held_ = false;
                                return kReadable;
                            }
                        } else if (Clock::now() >= release_at_) {
                            return kReadable;
                        } else {
                            until = std::min(until, release_at_);
                        }
                    } else {
                        kernel_fd = fd;
                    }
                }
            }
            int limit = -1;
            if (until != Clock::time_point::max()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
                limit = static_cast<int>(std::max<long long>(0, left));
            }
            pollfd fds[3] = {{kernel_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {kick_fd_, POLLIN, 0}};
            if (::poll(fds, 3, limit) < 0) {
                return -errno;
            }
            const int result =
                (fds[0].revents != 0 ? kReadable : 0) | (fds[1].revents != 0 ? kWoken : 0);
            if (result != 0) {
                return result;
            }
            if (fds[2].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(kick_fd_, &count, sizeof count);
                continue;  // the faults changed: look again
            }
            if (Clock::now() >= deadline) {
                return 0;
            }
        }
    }

  private:
    int kick_fd_;
    std::deque<QByteArray> stash_;
    bool held_ = false;  // the rest of stash_ waits after an IN_MOVED_FROM
    Clock::time_point release_at_;
};

// Hands out the lowest free watch number, as a kernel that reuses numbers at once would:
// a number freed by rm_watch is given out again while the old watch's IN_IGNORED is queued.
class ReusingApi : public FaultApi {
  public:
    int add_watch(int fd, const QByteArray& path, uint32_t mask) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const int real = FaultApi::add_watch(fd, path, mask);
        if (real < 0) {
            return real;
        }
        auto live = real_to_fake_.find(real);
        if (live != real_to_fake_.end() && fake_to_real_.count(live->second) != 0) {
            return live->second;
        }
        int fake = 1;
        while (fake_to_real_.count(fake) != 0) {
            ++fake;
        }
        fake_to_real_[fake] = real;
        real_to_fake_[real] = fake;
        if (handed_out_.count(fake) != 0) {
            ++reused;
        }
        handed_out_.insert(fake);
        return fake;
    }

    int rm_watch(int fd, int wd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fake_to_real_.find(wd);
        if (it == fake_to_real_.end()) {
            return -EINVAL;
        }
        const int result = FaultApi::rm_watch(fd, it->second);
        fake_to_real_.erase(it);  // free at once; the real number keeps its mapping
        return result;
    }

    ssize_t read(int fd, char* buffer, size_t size) override {
        const ssize_t n = FaultApi::read(fd, buffer, size);
        std::lock_guard<std::mutex> lock(mutex_);
        ssize_t offset = 0;
        while (n > 0 && offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n) {
            inotify_event header;
            std::memcpy(&header, buffer + offset, sizeof header);
            auto it = real_to_fake_.find(header.wd);
            if (it != real_to_fake_.end()) {
                const int fake = it->second;
                if (header.mask & IN_IGNORED) {
                    real_to_fake_.erase(it);
                    auto owner = fake_to_real_.find(fake);
                    if (owner != fake_to_real_.end() && owner->second == header.wd) {
                        fake_to_real_.erase(owner);
                    }
                }
                header.wd = fake;
                std::memcpy(buffer + offset, &header, sizeof header);
            }
            offset += static_cast<ssize_t>(sizeof header + header.len);
        }
        return n;
    }

    int reused = 0;

  private:
    std::mutex mutex_;
    std::map<int, int> fake_to_real_;
    std::map<int, int> real_to_fake_;
    std::set<int> handed_out_;
};

}  // namespace

class TestInotifyFaults : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> tmp_;
    QString root_;
    QString outside_;
    EventRecorder recorder_;
    std::unique_ptr<InotifyNotifier> notifier_;

    QString at(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }

    void make_notifier(std::shared_ptr<InotifyApi> api, InotifyOptions options = {}) {
        notifier_ = std::make_unique<InotifyNotifier>(std::move(api), options);
        notifier_->schedule(root_, recorder_.handler(), recorder_.error_handler());
    }

    void expect(const std::vector<ChangeEvent>& expected) {
        expect_events(recorder_, root_, expected);
    }

  private Q_SLOTS:
    void init() {
        WatchFolders folders;
        QVERIFY(folders.make());
        tmp_ = std::move(folders.tmp);
        root_ = folders.root;
        outside_ = folders.outside;
        recorder_.clear();
    }

    void cleanup() {
        if (notifier_) {
            notifier_->stop();
            notifier_.reset();
        }
        tmp_.reset();
    }

    void limits_at_start_fail_with_a_clear_text_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("watches, subfolder") << "deep" << ENOSPC << "fs.inotify.max_user_watches";
        QTest::newRow("watches, root") << "root" << ENOSPC << "fs.inotify.max_user_watches";
        QTest::newRow("instances, subfolder")
            << "deep" << EMFILE << "fs.inotify.max_user_instances";
        QTest::newRow("instances, init") << "" << EMFILE << "fs.inotify.max_user_instances";
    }

    void limits_at_start_fail_with_a_clear_text() {
        QFETCH(QString, where);
        QFETCH(int, error);
        QFETCH(QString, text);
        QVERIFY(make_dir(at("a/deep/er")));
        auto api = std::make_shared<FaultApi>();
        if (where.isEmpty()) {
            api->init_errno = error;
        } else {
            api->fail_path_part = where.toUtf8();
            api->fail_errno = error;
        }
        make_notifier(api);
        try {
            notifier_->start();
            QFAIL("start() did not throw");
        } catch (const WatchError& failure) {
            QVERIFY2(QString::fromUtf8(failure.what()).contains(text), failure.what());
        }
        QVERIFY(!notifier_->is_running());
    }

    // A folder that cannot be watched (EACCES) is skipped with a report, at start and later;
    // the rest of the tree is watched.
    void folder_without_permission_is_skipped_with_a_report() {
        QVERIFY(make_dir(at("locked/inner")));
        QVERIFY(make_dir(at("open")));
        auto api = std::make_shared<FaultApi>();
        api->fail_path_part = "locked";
        api->fail_errno = EACCES;
        make_notifier(api);
        notifier_->start();
        QVERIFY(recorder_.wait_for_error(
            QStringLiteral("Skipping folder that cannot be watched: ") + at("locked")));
        QVERIFY(make_dir(at("open/locked-too")));
        QVERIFY(recorder_.wait_for_error(at("open/locked-too")));
        QVERIFY(write_file(at("open/f")));
        // Each folder not watched is handed over for a rescan: what happens in it is not seen.
        expect({rescan(at("locked")), created(at("open/locked-too"), true),
                rescan(at("open/locked-too")), created(at("open/f")), modified(at("open/f"))});
        const QStringList errors = recorder_.errors();
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0], QStringLiteral("Skipping folder that cannot be watched: ") +
                                at("locked") + QStringLiteral(" (") +
                                QString::fromLocal8Bit(std::strerror(EACCES)) + ")");
    }

    void running_out_of_watches_is_reported_and_watching_goes_on() {
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        api->set([](FaultApi& a) {
            a.fail_path_part = "big";
            a.fail_errno = ENOSPC;
        });
        QVERIFY(make_dir(at("big/one")));
        QVERIFY(recorder_.wait_for_error(QStringLiteral("fs.inotify.max_user_watches")));
        const QStringList errors = recorder_.errors();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(QStringLiteral("not watched")),
                 qPrintable(errors.first()));
        QVERIFY(write_file(at("still-watched")));
        expect({created(at("big"), true), rescan(at("big")), created(at("still-watched")),
                modified(at("still-watched"))});
        QVERIFY(notifier_->is_running());
    }

    void folders_not_watched_are_watched_later_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("mend");
        QTest::newRow("watch limit, watches freed") << "limit"
                                                    << "free";
        QTest::newRow("watch limit, limit raised") << "limit"
                                                   << "raise";
        QTest::newRow("no permission, then allowed") << "permission"
                                                     << "allow";
    }

    // Folders made while they cannot be watched (the watch limit is reached, the folder may
    // not be read) are each handed over for a rescan at once. They are tried again when
    // watches are freed, and after the retry interval: each one watched then is scanned, its
    // files reported, handed over for a rescan once more, and watched from then on.
    void folders_not_watched_are_watched_later() {
        QFETCH(QString, fault);
        QFETCH(QString, mend);
        const int folders = 10;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(make_dir(at(QStringLiteral("spare/s%1").arg(i))));  // 4 watches
        }
        for (int i = 0; i < 6; ++i) {
            QVERIFY(make_dir(at(QStringLiteral("spare2/s%1").arg(i))));  // 7 watches
        }
        auto api = std::make_shared<FaultApi>();
        InotifyOptions options;
        // Freed watches alone must wake the retry: the interval does not pass in this test.
        options.retry_interval =
            mend == QLatin1String("free") ? std::chrono::hours(1) : std::chrono::milliseconds(50);
        make_notifier(api, options);
        notifier_->start();
        if (fault == QLatin1String("limit")) {
            api->set([](FaultApi& a) { a.watch_limit = static_cast<int>(a.live.size()); });
        } else {
            api->set([](FaultApi& a) {
                a.fail_path_part = "/new";
                a.fail_errno = EACCES;
            });
        }
        auto folder = [&](int i) { return at(QStringLiteral("new%1").arg(i)); };
        for (int i = 0; i < folders; ++i) {
            QVERIFY(make_dir(folder(i)));
            QVERIFY(write_file(folder(i) + QStringLiteral("/f")));
        }
        auto count = [&](const ChangeEvent& wanted) {
            const std::vector<ChangeEvent> events = recorder_.events();
            return std::count(events.begin(), events.end(), wanted);
        };
        auto all_reported = [&](int from, int to, int rescans) {
            return recorder_.wait_for([&](const std::vector<ChangeEvent>& events,
                                          const QStringList&) {
                for (int i = from; i < to; ++i) {
                    if (std::count(events.begin(), events.end(), rescan(folder(i))) != rescans) {
                        return false;
                    }
                }
                return true;
            });
        };
        QVERIFY2(all_reported(0, folders, 1),
                 qPrintable(describe_all(recorder_.events()).join('\n')));
        // Each one reported in a line too, after its rescan.
        QVERIFY(recorder_.wait_for([&](const std::vector<ChangeEvent>&, const QStringList& errors) {
            return errors.size() >= folders;
        }));
        QCOMPARE(recorder_.errors().size(), folders);
        for (int i = 0; i < folders; ++i) {
            QCOMPARE(count(created(folder(i), true)), 1l);
            QCOMPARE(count(created(folder(i) + QStringLiteral("/f"))), 0l);
        }
        if (mend == QLatin1String("free")) {
            // Four watches freed: the first four folders are watched, the others not yet.
            QVERIFY(QDir(at("spare")).removeRecursively());
            QVERIFY(all_reported(0, 4, 2));
            QVERIFY(recorder_.wait_for_event(deleted(at("spare"), true)));
            QTest::qWait(100);
            QVERIFY(all_reported(4, folders, 1));
            QVERIFY(QDir(at("spare2")).removeRecursively());
        } else if (mend == QLatin1String("raise")) {
            api->set([](FaultApi& a) { a.watch_limit = -1; });
        } else {
            api->set([](FaultApi& a) { a.fail_errno = 0; });
        }
        QVERIFY2(all_reported(0, folders, 2),
                 qPrintable(describe_all(recorder_.events()).join('\n')));
        for (int i = 0; i < folders; ++i) {
            // Its file reported once, before the second rescan of its folder.
            const std::vector<ChangeEvent> events = recorder_.events();
            const auto file =
                std::find(events.begin(), events.end(), created(folder(i) + QStringLiteral("/f")));
            QVERIFY(file != events.end());
            QCOMPARE(count(*file), 1l);
            QVERIFY(std::find(file, events.end(), rescan(folder(i))) != events.end());
        }
        QCOMPARE(recorder_.errors().size(), folders);  // no report again on a failed retry
        recorder_.drain(root_);
        // Watched from now on.
        std::vector<ChangeEvent> wanted;
        for (int i = 0; i < folders; ++i) {
            QVERIFY(write_file(folder(i) + QStringLiteral("/g")));
            wanted.push_back(created(folder(i) + QStringLiteral("/g")));
            wanted.push_back(modified(folder(i) + QStringLiteral("/g")));
        }
        expect(wanted);
    }

    void folder_listable_again_is_rescanned_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("no permission (chmod 000)") << "permission";
        QTest::newRow("no file descriptor left") << "descriptors";
    }

    // A folder watched but not listed (its permissions taken away between its watch and its
    // listing, or no file descriptor left to open it) is reported and handed over for a rescan.
    // Once it can be listed, its files are reported and it is handed over for a rescan again:
    // what happened in it meanwhile is not known from the events.
    void folder_listable_again_is_rescanned() {
        QFETCH(QString, fault);
        const bool permission = fault == QLatin1String("permission");
        if (permission && ::geteuid() == 0) {
            QSKIP(
                "permissions do not apply to root; the row \"no file descriptor left\" takes "
                "the same way as root");
        }
        QVERIFY(make_dir(outside_ + "/locked/inner"));
        QVERIFY(write_file(outside_ + "/locked/f"));
        auto api = std::make_shared<FaultApi>();
        InotifyOptions options;
        options.retry_interval = std::chrono::milliseconds(50);
        make_notifier(api, options);
        notifier_->start();
        const QByteArray trigger = QFile::encodeName(at("locked"));
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        std::atomic<bool> taken{false};
        api->set([&](FaultApi& a) {
            a.after_add_watch = [&, trigger, permission](const QByteArray& path) {
                if (path != trigger || taken.exchange(true)) {
                    return;
                }
                if (permission) {
                    ::chmod(path.constData(), 0);
                    return;
                }
                // The lowest free descriptor is the limit: the next open fails with EMFILE.
                const int lowest = ::dup(0);
                ::close(lowest);
                rlimit lowered = saved;
                lowered.rlim_cur = static_cast<rlim_t>(lowest);
                ::setrlimit(RLIMIT_NOFILE, &lowered);
            };
        });
        QVERIFY(rename_path(outside_ + "/locked", at("locked")));
        const bool reported = recorder_.wait_for_error(
            QStringLiteral("Skipping folder that cannot be read: ") + at("locked"));
        // Listable again.
        ::setrlimit(RLIMIT_NOFILE, &saved);
        ::chmod(trigger.constData(), 0755);
        QVERIFY2(reported, qPrintable(recorder_.errors().join('\n')));
        api->set([](FaultApi& a) { a.after_add_watch = nullptr; });
        QVERIFY2(
            recorder_.wait_for([&](const std::vector<ChangeEvent>& events, const QStringList&) {
                return std::count(events.begin(), events.end(), rescan(at("locked"))) >= 2;
            }),
            qPrintable(describe_all(recorder_.events()).join('\n')));
        expect({created(at("locked"), true), rescan(at("locked")), created(at("locked/f")),
                created(at("locked/inner"), true), rescan(at("locked"))});
        QCOMPARE(recorder_.errors().size(), 1);
        // Watched from now on, below it too.
        QVERIFY(write_file(at("locked/inner/g")));
        expect({created(at("locked/inner/g")), modified(at("locked/inner/g"))});
    }

    void folder_moved_between_its_watch_and_its_listing_data() {
        QTest::addColumn<QString>("watched");
        QTest::newRow("the new folder") << "/t/x";
        QTest::newRow("a folder below it") << "/t/x/inner";
    }

    // A folder made and filled, and its parent moved just after the folder's watch was added,
    // before it was listed: the watch sees none of the files made before it, and the listing
    // meets the old path. Once the move is read, the folder is listed under its new path.
    void folder_moved_between_its_watch_and_its_listing() {
        QFETCH(QString, watched);
        QVERIFY(make_dir(at("t")));
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        const QByteArray from = QFile::encodeName(at("t"));
        const QByteArray to = QFile::encodeName(at("m"));
        const QByteArray trigger = QFile::encodeName(root_ + watched);
        api->set([&](FaultApi& a) {
            a.paused = true;
            a.after_add_watch = [from, to, trigger](const QByteArray& path) {
                if (path == trigger) {
                    QCOMPARE(::rename(from.constData(), to.constData()), 0);
                }
            };
        });
        QVERIFY(make_dir(at("t/x/inner")));
        QVERIFY(write_file(at("t/x/f")));
        QVERIFY(write_file(at("t/x/inner/b")));
        api->set([](FaultApi& a) { a.paused = false; });
        // The move happens while the notifier works: the sentinel of expect() must come after.
        QVERIFY(recorder_.wait_for_event(moved(at("t"), at("m"), true)));
        if (watched == QLatin1String("/t/x")) {
            expect({created(at("t/x"), true), moved(at("t"), at("m"), true), created(at("m/x/f")),
                    created(at("m/x/inner"), true), created(at("m/x/inner/b"))});
        } else {
            expect({created(at("t/x"), true), created(at("t/x/f")), created(at("t/x/inner"), true),
                    moved(at("t"), at("m"), true), created(at("m/x/inner/b"))});
        }
        api->set([](FaultApi& a) { a.after_add_watch = nullptr; });
        // Watched under the new path.
        QVERIFY(write_file(at("m/x/inner/c")));
        expect({created(at("m/x/inner/c")), modified(at("m/x/inner/c"))});
        QVERIFY(recorder_.errors().isEmpty());
    }

    void folder_replaced_between_its_look_and_its_watch_data() {
        QTest::addColumn<QString>("moved_to");
        QTest::newRow("renamed beside") << "b";
        QTest::newRow("moved into a subfolder") << "s/b";
        QTest::newRow("moved out of the tree") << "";
    }

    // A new folder moved away, and another made and filled under its name, after the notifier
    // looked at the path and before it added the watch: the watch is on the second folder.
    // Both folders end watched and reported where they are.
    void folder_replaced_between_its_look_and_its_watch() {
        QFETCH(QString, moved_to);
        QVERIFY(make_dir(at("s")));
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        const QByteArray first = QFile::encodeName(at("a"));
        const bool inside = !moved_to.isEmpty();
        const QByteArray away =
            QFile::encodeName(inside ? at(moved_to) : outside_ + QStringLiteral("/b"));
        Tree tree = disk_tree(root_);
        auto replaced = std::make_shared<std::atomic<bool>>(false);
        api->set([first, away, replaced](FaultApi& a) {
            a.before_add_watch = [first, away, replaced](const QByteArray& path) {
                if (path == first && !replaced->exchange(true)) {
                    QCOMPARE(::rename(first.constData(), away.constData()), 0);
                    QCOMPARE(::mkdir(first.constData(), 0755), 0);
                    QVERIFY(write_file(QFile::decodeName(first) + QStringLiteral("/f")));
                }
            };
        });
        QVERIFY(make_dir(at("a")));
        QTRY_VERIFY_WITH_TIMEOUT(replaced->load(), 5000);
        api->set([](FaultApi& a) { a.before_add_watch = nullptr; });
        std::vector<ChangeEvent> events = recorder_.drain(root_);
        QStringList faults;
        replay(events, tree, faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
        QCOMPARE(tree_lines(tree), tree_lines(disk_tree(root_)));
        // Both folders are watched.
        QVERIFY(write_file(at("a/g")));
        std::vector<ChangeEvent> wanted{created(at("a/g")), modified(at("a/g"))};
        if (inside) {
            QVERIFY(write_file(at(moved_to + QStringLiteral("/h"))));
            wanted.push_back(created(at(moved_to + QStringLiteral("/h"))));
            wanted.push_back(modified(at(moved_to + QStringLiteral("/h"))));
        }
        expect(wanted);
        QVERIFY(recorder_.errors().isEmpty());
    }

    void queue_overflow_is_reported_and_the_tree_rescanned() {
        QVERIFY(write_file(at("old")));
        QVERIFY(make_dir(at("keep")));
        QVERIFY(write_file(at("keep/k")));
        QVERIFY(write_file(at("keep/written")));
        QVERIFY(write_file(at("keep/untouched")));
        for (const char* name : {"keep/written", "keep/untouched"}) {
            struct stat st;
            QVERIFY(::stat(QFile::encodeName(at(name)).constData(), &st) == 0);
            const timespec hour_ago[2] = {st.st_atim, {st.st_mtim.tv_sec - 3600, 0}};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(at(name)).constData(), hour_ago, 0) ==
                    0);
        }
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        api->set([](FaultApi& a) { a.paused = true; });
        QVERIFY(write_file(at("keep/written"), "changed"));
        QVERIFY(QFile::remove(at("old")));
        QVERIFY(QFile::remove(at("keep/k")));
        QVERIFY(make_dir(at("nd")));
        QVERIFY(write_file(at("nd/f")));
        QVERIFY(write_file(at("new")));
        api->set([](FaultApi& a) {
            a.overflow_next = true;
            a.paused = false;
        });
        QVERIFY(recorder_.wait_for_error(QStringLiteral("fs.inotify.max_queued_events")));
        expect({deleted(at("old")), created(at("nd"), true), created(at("nd/f")),
                created(at("new")), deleted(at("keep/k")), modified(at("keep/written")),
                rescan(root_)});
        // Watching goes on, in the rescanned folders too.
        QVERIFY(write_file(at("nd/g")));
        expect({created(at("nd/g")), modified(at("nd/g"))});
    }

    // A real overflow of the kernel's queue: the reader is held back while more events happen
    // than fs.inotify.max_queued_events allows. Every file is still reported, once.
    void real_queue_overflow_loses_no_file() {
        QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        QVERIFY(limit.open(QIODevice::ReadOnly));
        const int files = limit.readAll().trimmed().toInt() / 2 + 1000;
        if (files > 100000) {
            QSKIP("max_queued_events too large to overflow quickly");
        }
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        api->set([](FaultApi& a) { a.paused = true; });
        for (int i = 0; i < files; ++i) {
            QVERIFY(write_file(at(QStringLiteral("f%1").arg(i))));
        }
        api->set([](FaultApi& a) { a.paused = false; });
        QVERIFY(recorder_.wait_for_error(QStringLiteral("fs.inotify.max_queued_events"), 20000));
        // The rescan runs after the report; wait for it before the sentinel, which the rescan
        // would otherwise find among the files.
        const auto file_events = [&](const std::vector<ChangeEvent>& events, const QStringList&) {
            return std::count_if(events.begin(), events.end(), [](const ChangeEvent& event) {
                       return event.type == ChangeType::Created;
                   }) >= files;
        };
        QVERIFY(recorder_.wait_for(file_events, 20000));
        const std::vector<ChangeEvent> events = recorder_.drain(root_, 20000);
        QSet<QString> reported;
        QCOMPARE(std::count(events.begin(), events.end(), rescan(root_)), 1l);
        for (const ChangeEvent& event : events) {
            if (event == rescan(root_)) {
                continue;
            }
            QVERIFY2(event.type == ChangeType::Created || event.type == ChangeType::Modified,
                     qPrintable(describe(event)));
            if (event.type == ChangeType::Created) {
                QVERIFY2(!reported.contains(event.src_path), qPrintable(describe(event)));
                reported.insert(event.src_path);
            }
        }
        QCOMPARE(reported.size(), files);
    }

    // The second half of each move comes in a later read: a few milliseconds later, well
    // within the pairing wait, or only after the notifier has stopped waiting for it.
    void move_split_across_two_reads_data() {
        QTest::addColumn<bool>("paired");
        QTest::newRow("second half soon") << true;
        QTest::newRow("second half too late") << false;
    }

    void move_split_across_two_reads() {
        QFETCH(bool, paired);
        QVERIFY(make_dir(at("a")));
        QVERIFY(make_dir(at("d/inner")));
        QVERIFY(write_file(at("a/f")));
        QVERIFY(write_file(at("d/inner/g")));
        auto api = std::make_shared<FaultApi>();
        api->split_moves = true;
        InotifyOptions options;
        if (paired) {
            api->split_delay = std::chrono::milliseconds(2);
            options.move_pair_wait = std::chrono::seconds(10);
        } else {
            api->hold_until_given_up = true;
            options.move_pair_wait = std::chrono::milliseconds(10);
        }
        make_notifier(api, options);
        notifier_->start();
        // The notifier reads only once everything happened: what it is told does not depend on
        // how far it got meanwhile.
        api->set([](FaultApi& a) { a.paused = true; });
        QVERIFY(rename_path(at("a/f"), at("b")));
        QVERIFY(rename_path(at("d"), at("e")));
        QVERIFY(write_file(at("e/inner/g")));
        api->set([](FaultApi& a) { a.paused = false; });
        if (paired) {
            expect({moved(at("a/f"), at("b")), moved(at("d"), at("e"), true),
                    modified(at("e/inner/g"))});
        } else {
            expect({deleted(at("a/f")), created(at("b")), deleted(at("d"), true),
                    created(at("e"), true), created(at("e/inner"), true),
                    created(at("e/inner/g"))});
        }
    }

    void reused_watch_numbers_keep_the_new_folder_watched() {
        QVERIFY(make_dir(at("a")));
        auto api = std::make_shared<ReusingApi>();
        make_notifier(api);
        notifier_->start();
        // Everything happens before the notifier reads: the move out of "a" is decided after
        // the pairing wait, its watch is removed, and "b" gets the same number while the old
        // watch's IN_IGNORED is still queued.
        api->set([](FaultApi& a) { a.paused = true; });
        QVERIFY(rename_path(at("a"), outside_ + "/a"));
        QVERIFY(make_dir(at("b")));
        QVERIFY(write_file(at("b/f")));
        api->set([](FaultApi& a) { a.paused = false; });
        QVERIFY(recorder_.wait_for_event(created(at("b/f"))));
        QVERIFY(write_file(at("b/g")));
        expect({deleted(at("a"), true), created(at("b"), true), created(at("b/f")),
                created(at("b/g")), modified(at("b/g"))});
        QCOMPARE(api->reused, 1);
        QVERIFY(recorder_.errors().isEmpty());
    }

    // A watched folder moved into a new folder before the new folder's watch exists: the scan
    // of the new folder meets the old watch; the folder lives on under its new path.
    void watched_folder_moved_into_a_folder_not_yet_watched() {
        QVERIFY(make_dir(at("old")));
        QVERIFY(write_file(at("old/f")));
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        api->set([](FaultApi& a) { a.paused = true; });
        QVERIFY(make_dir(at("new")));
        QVERIFY(rename_path(at("old"), at("new/moved")));
        QVERIFY(write_file(at("new/moved/g")));
        api->set([](FaultApi& a) { a.paused = false; });
        expect({created(at("new"), true), created(at("new/moved"), true),
                created(at("new/moved/f")), deleted(at("old"), true), created(at("new/moved/g")),
                modified(at("new/moved/g"))});
        QVERIFY(write_file(at("new/moved/f")));
        expect({modified(at("new/moved/f"))});
        QVERIFY(recorder_.errors().isEmpty());
    }

    // Events were lost after a read that could not take everything queued: the loss began
    // before that read, so a file whose close was lost is reported as modified even when it was
    // written some time before that read.
    void overflow_after_a_read_that_left_events_queued() {
        QVERIFY(write_file(at("late")));
        auto api = std::make_shared<FaultApi>();
        InotifyOptions options;
        options.read_buffer_size = 1;  // one event of the longest name per read
        make_notifier(api, options);
        notifier_->start();
        api->set([](FaultApi& a) { a.paused = true; });
        const int files = 30;  // 60 events, more than one round of reads takes
        for (int i = 0; i < files; ++i) {
            QVERIFY(write_file(at(QStringLiteral("f%1").arg(i))));
        }
        QVERIFY(write_file(at("late"), "changed"));  // its close is among the events lost
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The first round of reads takes part of the queue; the read after it meets the overflow.
        api->set([](FaultApi& a) {
            a.overflow_after = 4;
            a.paused = false;
        });
        QVERIFY(recorder_.wait_for_error(QStringLiteral("fs.inotify.max_queued_events")));
        const std::vector<ChangeEvent> events = recorder_.drain(root_);
        const QString lines = describe_all(events).join('\n');
        QVERIFY2(std::count(events.begin(), events.end(), modified(at("late"))) == 1,
                 qPrintable(lines));
        for (int i = 0; i < files; ++i) {
            const QString path = at(QStringLiteral("f%1").arg(i));
            QVERIFY2(std::count(events.begin(), events.end(), created(path)) == 1,
                     qPrintable(lines));
        }
        QCOMPARE(recorder_.errors().size(), 1);
    }

    // The kernel checks whether a file is still linked when it is closed, not atomically with
    // an unlink: a close racing the delete comes after it. Nothing is left to report.
    void a_close_read_after_the_delete_gives_no_modified_data() {
        QTest::addColumn<bool>("reported");
        QTest::newRow("file reported, then deleted") << true;
        QTest::newRow("file never reported") << false;
    }

    void a_close_read_after_the_delete_gives_no_modified() {
        QFETCH(bool, reported);
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        if (reported) {
            QVERIFY(write_file(at("f")));
            QVERIFY(QFile::remove(at("f")));
            expect({created(at("f")), modified(at("f")), deleted(at("f"))});
        }
        const int wd = api->watch_of(root_);
        QVERIFY(wd >= 0);
        api->set([wd](FaultApi& a) { a.inject = named_event(wd, IN_CLOSE_WRITE, "f"); });
        const auto injected_read = [&] {
            std::lock_guard<std::mutex> lock(api->mutex);
            return api->inject.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(injected_read(), 5000);
        QVERIFY(write_file(at("g")));
        expect({created(at("g")), modified(at("g"))});
        QVERIFY(recorder_.errors().isEmpty());
    }

    // A folder made, deleted and made again under the same name before the notifier reads its
    // events: the scan of the first creation already watches the second folder. The delete of
    // the first must not leave the second one unwatched.
    void folder_deleted_and_made_again_before_it_was_read_data() {
        QTest::addColumn<bool>("nested");
        QTest::addColumn<bool>("reusing");
        QTest::newRow("folder") << false << false;
        QTest::newRow("folder with a subfolder") << true << false;
        QTest::newRow("watch numbers reused at once") << true << true;
    }

    void folder_deleted_and_made_again_before_it_was_read() {
        QFETCH(bool, nested);
        QFETCH(bool, reusing);
        std::shared_ptr<FaultApi> api =
            reusing ? std::make_shared<ReusingApi>() : std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        const QString leaf = nested ? at("d/s") : at("d");
        api->set([](FaultApi& a) { a.paused = true; });
        QVERIFY(make_dir(leaf));
        QVERIFY(QDir(at("d")).removeRecursively());
        QVERIFY(make_dir(leaf));
        QVERIFY(write_file(leaf + "/f"));
        api->set([](FaultApi& a) { a.paused = false; });
        std::vector<ChangeEvent> scan{created(at("d"), true)};
        if (nested) {
            scan.push_back(created(leaf, true));
        }
        scan.push_back(created(leaf + "/f"));
        std::vector<ChangeEvent> wanted = scan;
        wanted.push_back(deleted(at("d"), true));
        wanted.insert(wanted.end(), scan.begin(), scan.end());
        expect(wanted);
        // The folder left on disk is watched.
        QVERIFY(write_file(leaf + "/g"));
        QVERIFY(write_file(leaf + "/f", "again"));
        expect({created(leaf + "/g"), modified(leaf + "/g"), modified(leaf + "/f")});
        QVERIFY(recorder_.errors().isEmpty());
    }

    void malformed_data_is_reported_and_dropped() {
        auto api = std::make_shared<FaultApi>();
        make_notifier(api);
        notifier_->start();
        expect({});  // the notifier is idle, blocked until something is readable
        api->set([](FaultApi& a) { a.inject = raw_event(1, IN_CREATE, 1u << 30); });
        QVERIFY(recorder_.wait_for_error(QStringLiteral("Malformed change notification")));
        // The rescan that follows would find the sentinel of expect() among the files.
        QVERIFY(recorder_.wait_for_event(rescan(root_)));
        QVERIFY(write_file(at("after")));
        // What was dropped with it is lost: the tree is handed over for a rescan.
        expect({rescan(root_), created(at("after")), modified(at("after"))});
        QVERIFY(notifier_->is_running());
    }
};

QTEST_GUILESS_MAIN(TestInotifyFaults)
#include "tst_inotify_faults.moc"
