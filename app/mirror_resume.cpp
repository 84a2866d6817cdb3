#include "app/mirror_resume.h"

#include "app/main_window.h"
#include "platform/ui/console.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/mirror_store.h"
#include "storage/password.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/deletion_guard.h"
#include "sync/observer_thread.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <optional>

namespace larkspan::app {

using larkspan::error_text;
using larkspan::storage::RunningMirror;

namespace {

QString changes_text(int changes) {
    return changes == 1 ? QStringLiteral("1 change")
                        : QStringLiteral("%1 changes").arg(larkspan::sync::count_text(changes));
}

QString login_text(const RunningMirror& mirror) {
    return larkspan::storage::connection_label(mirror.username, mirror.host);
}

bool same_mirror(const RunningMirror& mirror, const QString& local, const QString& remote,
                 const QString& host) {
    return mirror.local_folder == QDir::cleanPath(local) && mirror.remote_folder == remote &&
           mirror.host == host;
}

// The quick connect with this id, when it still holds this mirror's login and folders.
std::optional<larkspan::storage::QuickConnect> matching_quick_connect(const RunningMirror& m) {
    for (const auto& row : larkspan::storage::all_quick_connects()) {
        if (row.id == m.login_id && row.host == m.host && row.username == m.username &&
            QDir::cleanPath(row.local_folder) == m.local_folder &&
            row.remote_folder == m.remote_folder)
            return row;
    }
    return std::nullopt;
}

bool credential_matches(const RunningMirror& m) {
    for (const auto& row : larkspan::storage::all_credentials()) {
        if (row.id == m.login_id)
            return row.host == m.host && row.username == m.username;
    }
    return false;
}

}  // namespace

MirrorResume::MirrorResume(LarkspanFTPApp& app) : QObject(&app), app_(app) {}

QString MirrorResume::describe(const RunningMirror& mirror) {
    return mirror.local_folder + QStringLiteral(" into ") +
           (mirror.remote_folder.isEmpty() ? QStringLiteral(".") : mirror.remote_folder) +
           QStringLiteral(" on ") + mirror.host;
}

QString MirrorResume::mirror_database() const {
    return sync_timings.database.isEmpty() ? larkspan::storage::master_db_file()
                                           : sync_timings.database;
}

bool MirrorResume::resumes_at_start() const {
    try {
        return larkspan::storage::mirror_settings(mirror_database()).resume_at_start;
    } catch (const std::exception&) {
        return true;
    }
}

void MirrorResume::watch(LarkspanFTPTab* tab) {
    connect(tab, &LarkspanFTPTab::monitor_started, this,
            [this, tab](const QString& local, const QString& remote, const QString& host,
                        const QString& user, const QString& password) {
                started(tab, local, remote, host, user, password);
            });
    connect(tab, &LarkspanFTPTab::monitor_stopped, this,
            [this](const QString& local, const QString& remote, const QString& host) {
                stopped(local, remote, host);
            });
}

void MirrorResume::find_login(RunningMirror& mirror, const LarkspanFTPTab& tab,
                              const QString& password) {
    if (mirror.username.isEmpty())
        return;  // an anonymous login: nothing was saved
    try {
        // The quick connect the tab logged in with, by its id (another one of the same login
        // and folders is another record), while it still holds this mirror.
        if (mirror.quick_connect && tab.quick_connect_id) {
            mirror.login_id = tab.quick_connect_id;
            if (matching_quick_connect(mirror)) {
                mirror.login = RunningMirror::Login::QuickConnect;
                return;
            }
            mirror.login_id = 0;
        }
        // The saved login that holds this very password: another one of the same host and
        // user would be refused.
        for (const auto& row : larkspan::storage::all_credentials()) {
            if (row.host != mirror.host || row.username != mirror.username)
                continue;
            try {
                if (larkspan::storage::unprotect_password(row.password) == password) {
                    mirror.login = RunningMirror::Login::Credential;
                    mirror.login_id = row.id;
                    return;
                }
            } catch (const larkspan::storage::PasswordError&) {
                // Not readable: not this one.
            }
        }
    } catch (const std::exception&) {
        // Not found: the mirror waits for its tab's login at the next start.
    }
}

void MirrorResume::started(LarkspanFTPTab* tab, const QString& local, const QString& remote,
                           const QString& host, const QString& user, const QString& password) {
    RunningMirror mirror;
    mirror.local_folder = QDir::cleanPath(local);
    mirror.remote_folder = remote;
    mirror.host = host;
    mirror.username = user;
    // As the monitor itself overwrites (a resumed quick connect's mirror in a plain tab too).
    const LarkspanObserverThread* monitor = tab->observers.value(remote);
    mirror.quick_connect = monitor ? monitor->quickconnect_in_use : tab->quickconnect_in_use;
    find_login(mirror, *tab, password);
    try {
        larkspan::storage::remember_running_mirror(larkspan::storage::master_db_file(), mirror);
    } catch (const std::exception& e) {
        tab->log(QStringLiteral("Error: the mirror of ") + describe(mirror) +
                 QStringLiteral(" cannot be written down to start again at the next start: ") +
                 error_text(e));
    }
    if (drop_waiting(local, remote, host))
        Q_EMIT changed();
}

void MirrorResume::stopped(const QString& local, const QString& remote, const QString& host) {
    try {
        larkspan::storage::forget_running_mirror(larkspan::storage::master_db_file(),
                                                 QDir::cleanPath(local), remote, host);
    } catch (const std::exception& e) {
        app_.log(QStringLiteral("Error: a stopped mirror cannot be struck off; it may start "
                                "again at the next start: ") +
                 error_text(e));
    }
    if (drop_waiting(local, remote, host))
        Q_EMIT changed();
}

bool MirrorResume::drop_waiting(const QString& local, const QString& remote, const QString& host) {
    const auto before = waiting_.size();
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& w) {
                                      return same_mirror(w.mirror, local, remote, host);
                                  }),
                   waiting_.end());
    return waiting_.size() != before;
}

void MirrorResume::tab_connected(LarkspanFTPTab* tab) {
    QPointer<LarkspanFTPTab> guard(tab);
    // After the login's own steps: a quick connect starts its mirror itself.
    QTimer::singleShot(0, this, [this, guard] {
        if (!guard)
            return;
        for (const Waiting& w : waiting_in(guard)) {
            if (guard->observers.contains(w.mirror.remote_folder))
                continue;
            // Only this monitor overwrites as the quick connect's did: the tab stays as it is.
            if (!guard->start_monitor_with_tab_login(w.mirror.local_folder, w.mirror.remote_folder,
                                                     w.mirror.host, w.mirror.username,
                                                     w.mirror.quick_connect)) {
                guard->log(QStringLiteral("The mirror of ") + describe(w.mirror) +
                           QStringLiteral(" still waits: it starts once this tab is connected "
                                          "as ") +
                           login_text(w.mirror));
            } else if (!w.mirror.quick_connect) {
                // As the user left it: the button that stops the mirror shows it running.
                guard->monitor_button->setChecked(true);
            }
        }
    });
}

std::vector<MirrorResume::Waiting> MirrorResume::waiting_in(const LarkspanFTPTab* tab) const {
    std::vector<Waiting> out;
    for (const Waiting& w : waiting_) {
        if (tab && w.tab == tab)
            out.push_back(w);
    }
    return out;
}

void MirrorResume::stop_waiting(const LarkspanFTPTab* tab) {
    for (const Waiting& w : waiting_in(tab))
        stopped(w.mirror.local_folder, w.mirror.remote_folder, w.mirror.host);
}

int MirrorResume::waiting_changes() const {
    int total = 0;
    for (const Waiting& w : waiting_)
        total += w.changes;
    return total;
}

QStringList MirrorResume::waiting_lines() const {
    QStringList lines;
    for (const Waiting& w : waiting_) {
        QString line =
            (w.mirror.remote_folder.isEmpty() ? QStringLiteral(".") : w.mirror.remote_folder) +
            QStringLiteral(": ") + w.state;
        if (w.changes > 0)
            line += QStringLiteral(" (") + changes_text(w.changes) +
                    QStringLiteral(" waiting to be sent)");
        lines.append(line);
    }
    return lines;
}

void MirrorResume::prepare(LarkspanFTPTab* tab) const {
    tab->sync_timings = sync_timings;
    tab->connect_backoff_seconds = connect_backoff_seconds;
    tab->connect_timeout = connect_timeout;
}

void MirrorResume::resume_at_start() {
    std::vector<RunningMirror> mirrors;
    try {
        mirrors = larkspan::storage::running_mirrors(larkspan::storage::master_db_file());
    } catch (const std::exception& e) {
        app_.log(QStringLiteral("Error reading the mirrors to resume: ") + error_text(e));
        return;
    }
    if (mirrors.empty())
        return;
    const bool resume_on = resumes_at_start();
    for (const RunningMirror& mirror : mirrors) {
        int changes = 0;
        try {
            changes = larkspan::storage::waiting_mirror_changes(
                mirror_database(), {mirror.local_folder, mirror.remote_folder, mirror.host});
        } catch (const std::exception& e) {
            app_.log(QStringLiteral("Error reading the pending files: ") + error_text(e));
        }
        if (resume_on) {
            resume(mirror, changes);
            continue;
        }
        waiting_.push_back(
            {mirror, changes, QStringLiteral("not resumed at start (see Mirror Settings)"), {}});
        app_.log(QStringLiteral("Not resumed at start (\"Resume mirrors at start\" is off in "
                                "Mirror Settings): the mirror of ") +
                 describe(mirror) +
                 (changes > 0 ? QStringLiteral("; ") + changes_text(changes) +
                                    QStringLiteral(" wait to be sent")
                              : QString()));
    }
    Q_EMIT changed();
}

void MirrorResume::resume(const RunningMirror& mirror, int changes) {
    const QString login = login_text(mirror);
    QString problem;
    std::optional<larkspan::storage::QuickConnect> quick;
    try {
        switch (mirror.login) {
            case RunningMirror::Login::QuickConnect:
                quick = matching_quick_connect(mirror);
                if (!quick)
                    problem = QStringLiteral("the quick connect it was started with (") + login +
                              QStringLiteral(") is gone or was changed");
                break;
            case RunningMirror::Login::Credential:
                if (!credential_matches(mirror))
                    problem = QStringLiteral("the saved login it used (") + login +
                              QStringLiteral(") is gone or was changed");
                break;
            case RunningMirror::Login::None:
                problem = QStringLiteral("its login (") + login + QStringLiteral(") was not saved");
                break;
        }
    } catch (const std::exception& e) {
        problem = QStringLiteral("its login cannot be read: ") + error_text(e);
    }

    LarkspanFTPTab* tab = nullptr;
    if (quick) {
        // As the tray's quick connect does: the tab connects and starts the mirror itself.
        tab = app_.add_new_tab_from_tray(quick->username, quick->host, QString(),
                                         quick->local_folder, quick->remote_folder, quick->id);
        if (tab) {
            app_.active_connections[quick->id] = tab;
            try {
                app_.update_tray_icon();
            } catch (const std::exception& e) {
                app_.log(QStringLiteral("Error reading the quick connects for the tray menu: ") +
                         error_text(e));
            }
        }
    }
    if (!tab) {
        app_.add_new_tab();
        tab = qobject_cast<LarkspanFTPTab*>(app_.tabs->currentWidget());
        if (!tab)
            return;
    }
    prepare(tab);
    const QString waits = changes > 0 ? QStringLiteral("; ") + changes_text(changes) +
                                            QStringLiteral(" wait to be sent")
                                      : QString();
    Waiting entry{mirror, changes, {}, tab};
    if (problem.isEmpty()) {
        entry.state = QStringLiteral("not running yet: waits for its tab to connect as ") + login;
        waiting_.push_back(entry);
        tab->log(QStringLiteral("Resuming the mirror of ") + describe(mirror) +
                 QStringLiteral(": it was running when the program ended") + waits);
        if (!quick) {
            // The login it used, picked as the user would.
            QComboBox* picker = tab->saved_credentials_dropdown;
            const int index = picker->findData(mirror.login_id);
            if (index >= 0) {
                picker->setCurrentIndex(index);
                tab->connect_ftp();
            }
        }
        return;
    }
    entry.state = QStringLiteral("not resumed: ") + problem;
    waiting_.push_back(entry);
    tab->log(QStringLiteral("The mirror of ") + describe(mirror) +
                 QStringLiteral(" was not resumed: ") + problem +
                 QStringLiteral(". Nothing was deleted") + waits +
                 QStringLiteral(". Connect this tab as ") + login +
                 QStringLiteral(" and the mirror starts again."),
             QStringLiteral("Connection Error"));
}

}  // namespace larkspan::app
