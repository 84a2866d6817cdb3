// The sync worker's part in holding back mass deletions (see deletion_guard.h): every remote
// deletion waits for the end of its spell; a spell larger than the limits is held in the
// pending list and the user is asked once whether its files go on the server too.

#include "platform/ui/console.h"
#include "sync/sync_worker.h"

#include <QDirIterator>
#include <QFileInfo>

#include <limits>

using larkspan::error_text;
using larkspan::sync::DeletionGuard;

namespace {

// Also serves as a marker: drop_gathered_deletions() and end_deletion_spell() find the entries of
// the running spell by comparing the reason with this text, so no other reason may read the same.
const QString kGathering = QStringLiteral("waiting a moment for the deletions that come with it");
const QString kHeld = QStringLiteral(
    "held: more files would be deleted at once than the mirror settings allow; waiting for your "
    "answer");
// The order in which the two buttons are passed to choose_later() matters: deletion_answered()
// takes choice 0 for this one.
const QString kDeleteButton = QStringLiteral("Delete on the Server");
const QString kKeepButton = QStringLiteral("Keep on the Server");

}  // namespace

// Replaces any earlier guard together with all it had gathered or held. It must run before
// load_kept() and deletion_allowed(), which use deletions_ without a check.
void LarkspanFTPEventHandlerWrapper::make_deletion_guard() {
    deletions_ = std::make_unique<DeletionGuard>(
        larkspan::sync::DeletionLimits{settings_.mass_deletion_files,
                                       settings_.mass_deletion_percent},
        timings_.deletion_spell.count());
}

void LarkspanFTPEventHandlerWrapper::load_kept() {
    try {
        deletions_->restore_kept(larkspan::storage::kept_on_server(database_, key_));
    } catch (const std::exception& e) {
        // A failed read is only logged; the worker starts all the same, without the stored list.
        log(QStringLiteral("Error reading the files kept on the server: ") + error_text(e));
    }
}

// Only the verdict Now lets the caller delete at once. For the others the file is left on the
// server, and a gathered one comes up again in end_deletion_spell().
bool LarkspanFTPEventHandlerWrapper::deletion_allowed(const QString& local_path) {
    const QString relative = relative_of(local_path);
    switch (deletions_->offer(relative, local_path, clock_.elapsed())) {
        case DeletionGuard::Verdict::Now:
            return true;
        case DeletionGuard::Verdict::Gather:
            // Pending (and on disk) meanwhile, quietly: most spells are carried out a moment later.
            if (!removals_.contains(local_path)) {
                // Inserted only when absent, so a repeated event for the same file keeps the time
                // and reason of its first entry.
                removals_.insert(local_path, {kGathering, clock_.elapsed(), false});
                unsaved_.insert(relative);
                Q_EMIT pending_changed(pending_count());
            }
            return false;
        case DeletionGuard::Verdict::Held:
            return false;
        case DeletionGuard::Verdict::Kept:
            // The user kept it on the server: said once, when answered.
            clear_removal(local_path);
            forget_record(local_path);
            return false;
    }
    // Reached only by a value outside the enum; in doubt nothing is deleted.
    return false;
}

void LarkspanFTPEventHandlerWrapper::deletion_sent_again(const QString& relative) {
    // Asked before sent_again(), which may change the answer. Only a file that was kept costs a
    // database write; an ordinary upload ends here.
    const bool was_kept = deletions_->kept(relative);
    deletions_->sent_again(relative);
    if (!was_kept)
        return;
    try {
        larkspan::storage::store_kept_on_server(database_, key_, {}, {relative});
    } catch (const std::exception& e) {
        log(QStringLiteral("Error saving the files kept on the server: ") + error_text(e));
    }
}

// Stops at the first file that is not excluded. Hidden and system files count, while empty
// subfolders and excluded files do not, so a folder holding only those is reported as holding
// nothing.
bool LarkspanFTPEventHandlerWrapper::holds_a_file() const {
    QDirIterator it(local_folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (!excluded(it.next()))
            return true;
    }
    return false;
}

// Called when the watched folder is lost. Entries already held for the user's answer have another
// reason text and stay in removals_.
void LarkspanFTPEventHandlerWrapper::drop_gathered_deletions() {
    // The huge time makes the spell over however recently it began, and half the maximum leaves
    // room for sums with it. The predicate says of every file that it is not gone, so none is left
    // to delete, and the result is ignored.
    if (deletions_->gathering())  // ends the spell with none of its files
        deletions_->end_spell(std::numeric_limits<qint64>::max() / 2, 0,
                              [](const QString&) { return false; });
    empty_folder_found_ = false;
    bool dropped = false;
    for (auto it = removals_.begin(); it != removals_.end();) {
        if (it->reason == kGathering) {
            // Marked unsaved although the entry goes, so that its stored record is brought up to
            // date too.
            unsaved_.insert(relative_of(it.key()));
            it = removals_.erase(it);
            dropped = true;
        } else {
            ++it;
        }
    }
    if (dropped)
        Q_EMIT pending_changed(pending_count());
}

void LarkspanFTPEventHandlerWrapper::end_deletion_spell() {
    if (!deletions_->gathering())
        return;
    // Existence is looked up now, not when the event came, because a file may have been written
    // again during the spell. The walk through the folder in holds_a_file() runs only if
    // empty_folder_found_ is set.
    const auto batch = deletions_->end_spell(
        clock_.elapsed(), static_cast<int>(confirmed_.size()),
        [](const QString& local) { return !QFileInfo::exists(local); },
        empty_folder_found_ && !holds_a_file());
    // The guard may find that the spell is still running; the flag then has to last until a later
    // call ends it.
    if (!deletions_->gathering())
        empty_folder_found_ = false;
    // Files there again are sent, not deleted.
    for (auto it = removals_.begin(); it != removals_.end();) {
        if (it->reason == kGathering && !it->folder && QFileInfo::exists(it.key())) {
            unsaved_.insert(relative_of(it.key()));
            it = removals_.erase(it);
        } else {
            ++it;
        }
    }
    if (!batch) {
        // Sent even without a batch, since the loop above may have taken entries out of the
        // pending list.
        Q_EMIT pending_changed(pending_count());
        return;
    }
    if (!batch->held) {
        for (const QString& local : batch->local_paths)
            delete_file(local);
        return;
    }
    for (const QString& local : batch->local_paths) {
        // Overwrites the gathering reason. Without that, the next spell or a lost folder would
        // treat these entries as its own and drop them while the question is still open.
        removals_.insert(local, {kHeld, clock_.elapsed(), false});
        unsaved_.insert(relative_of(local));
    }
    log(QStringLiteral("Warning: the deletion of %1 files on the server is held until you answer; "
                       "they are in %2 on the server and have no local copy in %3")
            .arg(larkspan::sync::count_text(batch->relatives.size()),
                 remote_folder.isEmpty() ? QStringLiteral(".") : remote_folder, local_folder));
    Q_EMIT pending_changed(pending_count());
    // Saved before the question is put, because the answer may be long in coming.
    save_records();
    ask_next_deletion();
    report_status();
}

// Returns without waiting: the answer arrives later through the callback. deletion_answered()
// calls this again, so several held batches are asked about one after another.
void LarkspanFTPEventHandlerWrapper::ask_next_deletion() {
    if (control_->abandoned())
        return;
    const auto batch = deletions_->next_question();
    if (!batch)
        return;
    control_->choose_later(QStringLiteral("Confirm Deletion on the Server"),
                           larkspan::sync::mass_deletion_question(batch->relatives.size()),
                           larkspan::sync::mass_deletion_details(remote_folder, local_folder),
                           {kDeleteButton, kKeepButton}, 1,
                           [this](int choice) { deletion_answered(choice); });
}

void LarkspanFTPEventHandlerWrapper::deletion_answered(int choice) {
    // Only "Delete on the Server" deletes: "Keep", and a box closed without an answer, keep.
    const bool remove = choice == 0;
    // Takes the answered batch out of the guard. Its files are checked on disk again below, since
    // much may have changed while the question stood open.
    const auto batch = deletions_->answer(remove);
    if (remove) {
        log(QStringLiteral("Deleting %1 files on the server, as you answered")
                .arg(larkspan::sync::count_text(batch.relatives.size())));
        for (const QString& local : batch.local_paths) {
            if (QFileInfo::exists(local))
                clear_removal(local);  // there again: its upload replaces what the server has
            else
                delete_file(local);
        }
    } else {
        QStringList kept;
        QStringList kept_local;
        // Goes by index because relatives and local_paths run in parallel. If 3 files were held
        // and one is there again, kept ends with 2 names, and the message and the database get
        // those 2.
        for (int i = 0; i < batch.local_paths.size(); ++i) {
            const QString& local = batch.local_paths[i];
            if (QFileInfo::exists(local)) {
                // There again meanwhile: it is sent, and a later deletion of it is a new one.
                deletions_->sent_again(batch.relatives[i]);
                clear_removal(local);
                continue;
            }
            kept.append(batch.relatives[i]);
            kept_local.append(local);
        }
        log(QStringLiteral("Kept on the server, as you answered: %1 files in %2 without a local "
                           "copy; they are not deleted and not asked about again")
                .arg(larkspan::sync::count_text(kept.size()),
                     remote_folder.isEmpty() ? QStringLiteral(".") : remote_folder));
        for (const QString& local : kept_local) {
            clear_removal(local);
            // With its record gone, the missing local copy is no longer taken for a file that was
            // sent and then deleted, so a later comparison does not raise it again.
            forget_record(local);
        }
        try {
            larkspan::storage::store_kept_on_server(database_, key_, kept, {});
        } catch (const std::exception& e) {
            // A failed write does not undo the answer in this run; the records are still saved and
            // the next question still follows.
            log(QStringLiteral("Error saving the files kept on the server: ") + error_text(e));
        }
    }
    save_records();
    ask_next_deletion();
    report_status();
}
