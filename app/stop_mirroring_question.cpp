/*
 * Asks before tabs with mirrors close, and stops those mirrors once the user agrees.
 * stop_mirrors_before_closing gathers running and waiting mirrors into one list with a sum of
 * unsent changes, then hands both to ask_stop_mirroring, which builds the texts and shows the
 * dialog. Mirrors are touched only after that answer.
 */
#include "app/stop_mirroring_question.h"

#include "app/mirror_resume.h"
#include "platform/ui/dialogs.h"
#include "session/ftp_tab.h"
#include "sync/deletion_guard.h"
#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

namespace larkspan::app {

namespace {

QString remote_text(const MirrorShown& mirror) {
    return (mirror.remote_folder.isEmpty() ? QStringLiteral(".") : mirror.remote_folder) +
           QStringLiteral(" on ") + mirror.host;
}

}  // namespace

QString stop_mirroring_title() {
    return QStringLiteral("Stop Mirroring");
}

// The order is a contract: ask_stop_mirroring reads index 0 as consent and passes index 1 as the
// default.
QStringList stop_mirroring_buttons(bool all_tabs) {
    return {all_tabs ? QStringLiteral("Stop Mirroring and Close All")
                     : QStringLiteral("Stop Mirroring and Close"),
            QStringLiteral("Cancel")};
}

QString stop_mirroring_text(const QList<MirrorShown>& mirrors, int changes) {
    QString text;
    if (mirrors.size() == 1) {
        // One arg call with both texts fills them in a single pass, so a "%2" inside a folder name
        // stays as it is.
        text = QStringLiteral("Stop mirroring %1?\n\nIt is mirrored to %2.")
                   .arg(mirrors.first().local_folder, remote_text(mirrors.first()));
    } else {
        text = QStringLiteral("Stop mirroring %1 folders?\n")
                   .arg(larkspan::sync::count_text(int(mirrors.size())));
        for (const MirrorShown& mirror : mirrors)
            text += QStringLiteral("\n") + mirror.local_folder + QStringLiteral(" to ") +
                    remote_text(mirror);
    }
    text += QStringLiteral(
        "\n\nClosing stops the mirroring: later changes are not sent, and it "
        "does not start again at the next start.");
    // With 0 changes neither branch runs, and the text ends with the sentence on closing.
    if (changes == 1)
        text += QStringLiteral(
            " 1 change is not on the server yet; it is sent when you mirror "
            "the folder again.");
    else if (changes > 1)
        text += QStringLiteral(
                    " %1 changes are not on the server yet; they are sent when you "
                    "mirror the folder again.")
                    .arg(larkspan::sync::count_text(changes));
    return text;
}

bool ask_stop_mirroring(QWidget* parent, const QList<MirrorShown>& mirrors, int changes,
                        bool all_tabs) {
    const QStringList buttons = stop_mirroring_buttons(all_tabs);
    // Cancel is the default: a stray Enter keeps the mirror.
    const int picked = larkspan::ui::dialogs().choose(
        parent, stop_mirroring_title(), stop_mirroring_text(mirrors, changes), buttons, 1);
    return picked == 0;
}

bool stop_mirrors_before_closing(QWidget* parent, const QList<LarkspanFTPTab*>& tabs,
                                 MirrorResume* resume, bool all_tabs) {
    QList<MirrorShown> mirrors;
    int changes = 0;
    for (LarkspanFTPTab* tab : tabs) {
        for (LarkspanObserverThread* monitor : tab->observers)
            mirrors.append({monitor->local_path, monitor->remote_path, monitor->host()});
        // Added once per tab, outside the observer loop: two observers and a tab total of 3 add 3,
        // not 6.
        if (!tab->observers.isEmpty() && tab->monitor_status)
            changes += tab->monitor_status->pending_total();
        // Without a resume object only running mirrors are counted.
        if (resume) {
            for (const MirrorResume::Waiting& w : resume->waiting_in(tab)) {
                mirrors.append({w.mirror.local_folder, w.mirror.remote_folder, w.mirror.host});
                changes += w.changes;
            }
        }
    }
    if (mirrors.isEmpty())
        return true;
    // A refusal returns before the loop below, so no tab is left with its mirrors stopped while
    // others run.
    if (!ask_stop_mirroring(parent, mirrors, changes, all_tabs))
        return false;
    // Covers each given tab, including those that added nothing to the list.
    for (LarkspanFTPTab* tab : tabs) {
        tab->stop_monitoring();
        if (resume)
            resume->stop_waiting(tab);
    }
    return true;
}

}  // namespace larkspan::app
