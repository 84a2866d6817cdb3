#pragma once

// The status line of a tab's folder monitors: what each one does now and how many files are
// not yet on the server, e.g. "mirror: sending 3 of 10, 2 pending".
//
// A monitor in a burst reports a new state for every file. The label takes the reports of a
// frame (16 ms) in one turn of its thread, so that the window is woken once per frame, not once
// per file. Of the states that follow each other within the frame only the last is shown, but a
// failure state is never replaced, and of the states between two failures the last one stays:
// a failure entered and left within the frame is still seen entering, and leaving.

#include <QHash>
#include <QLabel>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <memory>

class LarkspanObserverThread;

namespace larkspan::sync {

class MonitorStatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit MonitorStatusLabel(QWidget* parent = nullptr);

    // Shows this monitor's state from now on, until it ends.
    void track(LarkspanObserverThread* monitor);
    // Files not yet on the server, over every monitor shown.
    int pending_total() const;
    // "remote: state" of every monitor shown in a failure state, sorted.
    QStringList failures() const;

    // States in which a monitor cannot mirror until something changes: "waiting for the
    // server, ...", "waiting: <why>, ...", "cannot be sent: <why>, ...", "stopped with an
    // error", "stopped: <why>; Try Now sends the same password again, or connect again with the
    // corrected login" and "the watched folder is missing: <path>".
    static bool is_failure(const QString& state);
    // States in which "Try Now" helps: the monitor waits (for the server, or for a reason of
    // the server's), or its reconnects stopped at a refused login.
    static bool can_try_now(const QString& state);
    // A failure state without what changes while it lasts (the next try, the count).
    static QString failure_kind(const QString& state);
    // A monitor shown waits (for the server, or for a reason of the server's), or its
    // reconnects stopped at a refused login: "Try Now" is offered.
    bool waiting() const;
    // "Try Now" for every monitor shown that can_try_now().
    void try_now();

    // How long a monitor's reports gather before the label shows them.
    static constexpr std::chrono::milliseconds kGather{16};

  Q_SIGNALS:
    // The text or the pending total changed (the tray sums the tabs' totals).
    void status_changed();
    // A monitor entered a failure state (once per entry, not once per file).
    void failure_entered(const QString& remote, const QString& state);

  private:
    struct Entry {
        QString remote;
        QString state;
        int pending = 0;
    };
    struct Reports;
    void update_text();
    // Shows what a monitor reported since the last delivery.
    void deliver(LarkspanObserverThread* monitor);
    void show_state(LarkspanObserverThread* monitor, const QString& state, int pending);

    QHash<LarkspanObserverThread*, Entry> entries_;
    QHash<LarkspanObserverThread*, std::shared_ptr<Reports>> reports_;
};

}  // namespace larkspan::sync
