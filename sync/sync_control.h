#pragma once

// What a folder monitor shares between its own thread and the UI thread: the waits of the sync
// worker (cut short when the program ends), the question the worker asks the user, and the
// timings, which tests shorten.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace larkspan::sync {

struct SyncTimings {
    std::chrono::milliseconds upload_retry_wait{5000};
    std::chrono::milliseconds reconnect_wait{5000};
    // While the server cannot be reached, the waits before each new reconnect; then the
    // connection check's interval (never longer than that).
    std::vector<std::chrono::milliseconds> reconnect_backoff{std::chrono::milliseconds(5000),
                                                             std::chrono::milliseconds(10000),
                                                             std::chrono::milliseconds(20000)};
    std::chrono::milliseconds connection_check_interval{60000};
    // Bounds the connect, every reply and every stalled transfer of a connection the worker
    // opens when it reconnects.
    std::chrono::milliseconds connection_timeout{30000};
    // A created file that gets no close is sent once its size stayed the same this long.
    std::chrono::milliseconds settle_time{2000};
    // Files still not on the server are tried again at a connection check when their last
    // failure is older than this.
    std::chrono::milliseconds pending_retry_age{60000};
    // Before an upload the connection is probed with NOOP only when the worker's last exchange
    // with the server is older than this, or failed; a connection in use is only checked for a
    // close by the server, which costs no round trip.
    std::chrono::milliseconds probe_after_idle{5000};
    // How often the worker looks at settling files, due retries and unsaved records.
    std::chrono::milliseconds tick{250};
    // A change is in the pending list on disk at most about this long after it came, also
    // while the worker is busy with a burst or a long transfer.
    std::chrono::milliseconds save_interval{1000};
    // A deletion waits this long, and is sent only when the watched folder is then still the
    // folder watched: a folder deleted as a whole (rm -r) reports its files' deletions before
    // it goes itself, and none of them is the user's.
    std::chrono::milliseconds deletion_hold{2000};
    // How often the watched folder is checked (still there, still the same folder) and, while
    // it is missing, looked for again.
    std::chrono::milliseconds folder_check_interval{3000};
    // Deletions that come within this of each other form one spell, whose size decides whether
    // they wait for the user's answer; each deletion waits for its spell to end.
    std::chrono::milliseconds deletion_spell{2000};
    // The database holding the mirror settings and the pending files; empty: the settings
    // database.
    QString database;
    // Overrides the stored setting that compares the folders when a monitor starts.
    std::optional<bool> catch_up_at_start;
    // Called with the length of every wait the worker is about to make (tests count them).
    std::function<void(std::chrono::milliseconds)> on_wait;
};

// Shared by a monitor (UI thread) and its worker (monitor thread); made with make_shared.
class SyncControl : public std::enable_shared_from_this<SyncControl> {
  public:
    // Worker thread: waits `duration`, or less when the work is abandoned. Returns false when
    // it was abandoned.
    bool wait(std::chrono::milliseconds duration);
    // Any thread: the user asked to try now; the wait under way (if any) ends at once.
    void wake();

    // Any thread: the program is ending. Waits end at once, no further attempt or change is
    // started, no further question is shown and no answer reaches the worker.
    void abandon();
    bool abandoned() const;

    // Worker thread: shows a Yes/No question through the program's dialogs on the thread of
    // `ui_context`, over `parent`, without waiting for it. `answered` runs later in the thread
    // of the answer target with true for Yes, false for No and for a box closed without an
    // answer; it never runs once the target is gone or the work was abandoned.
    void ask_later(const QString& title, const QString& text, std::function<void(bool)> answered);
    // The same for a choice among `buttons` (the last one cancels) with `details` below the
    // text: `answered` gets the index picked, or -1 for a box closed without a pick.
    void choose_later(const QString& title, const QString& text, const QString& details,
                      const QStringList& buttons, int default_index,
                      std::function<void(int)> answered);
    void set_question_target(QObject* ui_context, QWidget* parent);
    // The object in whose thread answers run (the worker); null once it is going.
    void set_answer_target(QObject* target);

  private:
    // With mutex_ held: hands the answer to the answer target's thread.
    void deliver(const std::function<void(int)>& answered, int choice);
    // Shows `ask` on the UI thread and hands its result to `answered`; `none` when it cannot.
    void post(std::function<int(QWidget*)> ask, std::function<void(int)> answered, int none);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool abandoned_ = false;
    bool woken_ = false;
    QPointer<QObject> ui_context_;
    QPointer<QWidget> parent_;
    QObject* answer_target_ = nullptr;
};

}  // namespace larkspan::sync
