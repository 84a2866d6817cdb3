#pragma once

// Connection work that may wait on a server (connecting, logging in, the waits between
// attempts, QUIT and the close) runs here, on threads of its own, so that the window never
// waits for a server. Each piece reports back to the UI thread through post().

#include <condition_variable>
#include <functional>
#include <mutex>

namespace larkspan::session {

class ConnectionWork {
  public:
    // Runs `work` on a thread of its own. An exception that escapes it is written to standard
    // output.
    static void run(std::function<void()> work);
    // Runs `fn` on the UI thread once control is back in its event loop; calls posted from one
    // thread run in the order they were posted. Dropped once the program is ending.
    static void post(std::function<void()> fn);
    // Waits until no piece of work is running (tests; the end of the program).
    static void wait_all();
    // How many pieces are running now.
    static int running();
};

// A stop request for one piece of work; a wait ends early when it comes.
class CancelToken {
  public:
    void cancel();
    bool cancelled() const;
    // Waits `seconds`, or less when cancelled; true when cancelled.
    bool wait_for(double seconds);

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

}  // namespace larkspan::session
