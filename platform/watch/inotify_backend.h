#pragma once

// Linux backend of the change notifier, built on inotify.

#include <sys/types.h>
#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/watch/change_notifier.h"

namespace larkspan::watch {

// The system calls the backend makes, behind a thin layer so that a test can wrap them and
// inject what the kernel rarely does (ENOSPC, queue overflow, a move split across two reads).
// Every call returns what the system call returns, or -errno when it fails.
class InotifyApi {
  public:
    static constexpr int kReadable = 1;  // wait(): the inotify descriptor has data
    static constexpr int kWoken = 2;     // wait(): the wake descriptor was signalled

    virtual ~InotifyApi();

    // inotify_init1(IN_NONBLOCK | IN_CLOEXEC).
    virtual int init();
    virtual int add_watch(int fd, const QByteArray& path, uint32_t mask);
    virtual int rm_watch(int fd, int wd);
    // Non-blocking read; -EAGAIN when nothing is queued.
    virtual ssize_t read(int fd, char* buffer, size_t size);
    // Waits until `fd` or `wake_fd` is readable, or `timeout_ms` passes (-1: no limit).
    // Returns a combination of kReadable and kWoken, 0 on time-out, or -errno.
    virtual int wait(int fd, int wake_fd, int timeout_ms);
    virtual void close(int fd);
};

struct InotifyOptions {
    // How long an IN_MOVED_FROM waits for its IN_MOVED_TO before it counts as a move out of
    // the tree. The kernel queues both halves together, but a read can fall between them.
    std::chrono::milliseconds move_pair_wait{5};
    // Size of one read from the inotify descriptor.
    std::size_t read_buffer_size = 64 * 1024;
    // Folders that could not be watched (watch limit, no permission) or read are tried again
    // when watches are freed, and at the latest this long after the last try.
    std::chrono::milliseconds retry_interval{30000};
};

class InotifyTree;

class InotifyNotifier final : public ChangeNotifier {
  public:
    explicit InotifyNotifier(std::shared_ptr<InotifyApi> api = nullptr,
                             InotifyOptions options = {});
    ~InotifyNotifier() override;

    void schedule(const QString& root, ChangeHandler handler,
                  ErrorHandler error_handler = {}) override;
    void start() override;
    void stop() override;
    bool is_running() const override;

  private:
    void run();
    void join_thread();

    std::shared_ptr<InotifyApi> api_;
    InotifyOptions options_;

    std::mutex control_mutex_;  // schedule/start/stop from different threads
    QString root_;
    ChangeHandler handler_;
    ErrorHandler error_handler_;

    std::unique_ptr<InotifyTree> tree_;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
};

}  // namespace larkspan::watch
