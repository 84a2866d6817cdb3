#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace larkspan::session {

// Log lines from any thread, delivered in the thread of the inbox in the order they came.
//
// A monitor logs a few lines for every file it uploads; handing each line to the window's
// thread on its own would wake that thread once per line, and a busy mirror would spend more
// time waking it than logging. Here the first line into an empty inbox wakes the inbox's
// thread once; the lines that arrive within the gathering time after it (a frame, 16 ms, by
// default) go with it, all in one turn of the event loop.
class LogInbox : public QObject {
    Q_OBJECT
  public:
    using Deliver = std::function<void(const QString&)>;
    static constexpr std::chrono::milliseconds kGather{16};

    explicit LogInbox(Deliver deliver, QObject* parent = nullptr);

    // Any thread.
    void push(const QString& line);
    // The inbox's thread: delivers every waiting line now (a line logged in this thread goes
    // after the lines that came before it).
    void flush();

    // How long lines gather before they are delivered; zero delivers them in the next turn.
    void set_gather(std::chrono::milliseconds gather) { gather_ = gather; }

  private:
    void woken();

    Deliver deliver_;
    std::chrono::milliseconds gather_ = kGather;
    QTimer timer_;
    std::mutex mutex_;
    QStringList lines_;                 // under mutex_
    bool wake_posted_ = false;          // under mutex_: the inbox's thread will look at the lines
    std::atomic<bool> waiting_{false};  // lines_ holds lines
    bool delivering_ = false;
};

}  // namespace larkspan::session
