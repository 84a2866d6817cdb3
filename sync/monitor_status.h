#pragma once

// The status line of a tab's folder monitors: what each one does now and how many files are
// not yet on the server, e.g. "mirror: sending 3 of 10, 2 pending".

#include <QHash>
#include <QLabel>
#include <QPointer>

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

    // States in which a monitor cannot mirror until something changes: "waiting for the
    // server" and "stopped with an error".
    static bool is_failure(const QString& state);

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
    void update_text();

    QHash<LarkspanObserverThread*, Entry> entries_;
};

}  // namespace larkspan::sync
