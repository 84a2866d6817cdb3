#pragma once

// Mirrors that outlive the program's end: every mirror a tab starts is written down (with the
// saved record its login came from, never its password) and forgotten when the user stops it.
// At the next start, with "Resume mirrors at start" on (Mirror Settings), each one gets a tab
// of its own, which connects as it did and starts the mirror again: the mirror's start compares
// the folder with the server and sends what waits and what changed meanwhile, as any start
// does.
//
// A mirror that cannot start now (its login gone, its tab not connected, the setting off) is
// not forgotten: it waits, said in its tab and in the tray with the changes it has not sent,
// and starts once its tab is connected with the same host and user name.

#include "storage/running_mirrors.h"
#include "sync/sync_control.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <vector>

class LarkspanFTPApp;
class LarkspanFTPTab;

namespace larkspan::app {

class MirrorResume : public QObject {
    Q_OBJECT

  public:
    // One mirror that was running when the program ended and does not run now.
    struct Waiting {
        larkspan::storage::RunningMirror mirror;
        int changes = 0;               // not on the server yet, from the mirror's pending list
        QString state;                 // why it does not run
        QPointer<LarkspanFTPTab> tab;  // where it starts once connected; null: nowhere
    };

    explicit MirrorResume(LarkspanFTPApp& app);

    // Given to the tabs opened for resumed mirrors (tests shorten them). The database of the
    // mirror settings and pending lists is theirs (`sync_timings.database`).
    larkspan::sync::SyncTimings sync_timings;
    double connect_backoff_seconds = 1.0;
    std::chrono::milliseconds connect_timeout{30000};

    // Writes down the mirrors this tab starts and forgets those the user stops.
    void watch(LarkspanFTPTab* tab);
    // The tab logged in: its waiting mirrors start when it is connected as their user.
    void tab_connected(LarkspanFTPTab* tab);
    // Once, at start: opens a tab for each mirror written down (or, with the setting off,
    // only says that they wait).
    void resume_at_start();

    const std::vector<Waiting>& waiting() const { return waiting_; }
    // The waiting mirrors of one tab.
    std::vector<Waiting> waiting_in(const LarkspanFTPTab* tab) const;
    // The user stopped the mirrors of this tab: its waiting mirrors are forgotten.
    void stop_waiting(const LarkspanFTPTab* tab);
    // Changes of every waiting mirror not on the server yet.
    int waiting_changes() const;
    // One line per waiting mirror for the tray: "remote: state (3 changes waiting to be sent)".
    QStringList waiting_lines() const;

    // "Resume mirrors at start" as stored (on when it cannot be read).
    bool resumes_at_start() const;

    static QString describe(const larkspan::storage::RunningMirror& mirror);

  Q_SIGNALS:
    // The waiting mirrors changed.
    void changed();

  private:
    QString mirror_database() const;
    void started(LarkspanFTPTab* tab, const QString& local, const QString& remote,
                 const QString& host, const QString& user, const QString& password);
    void stopped(const QString& local, const QString& remote, const QString& host);
    // The saved record this login came from.
    static void find_login(larkspan::storage::RunningMirror& mirror, const LarkspanFTPTab& tab,
                           const QString& password);
    // Opens the tab of one mirror and connects it, or says why it cannot.
    void resume(const larkspan::storage::RunningMirror& mirror, int changes);
    LarkspanFTPTab* open_tab_for_quick_connect(const larkspan::storage::RunningMirror& mirror);
    LarkspanFTPTab* open_tab_for_login(const larkspan::storage::RunningMirror& mirror);
    void prepare(LarkspanFTPTab* tab) const;
    bool drop_waiting(const QString& local, const QString& remote, const QString& host);

    LarkspanFTPApp& app_;
    std::vector<Waiting> waiting_;
};

}  // namespace larkspan::app
