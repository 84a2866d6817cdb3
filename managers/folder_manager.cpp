/*
 * Lists the folder pairs in a table and adds, edits and deletes them, using the folder dialog for
 * input. Changes are written to the settings database, and load_folders() then rebuilds the table
 * from it. When the dialog could not read the saved logins, editing gives up while adding goes on
 * after a message. A pair that was added is also announced to the nearest session directory among
 * the enclosing windows.
 */
#include "managers/folder_manager.h"

#include "managers/folder_dialog.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "session/session_directory.h"
#include "storage/settings_db.h"

#include <QPushButton>

namespace storage = larkspan::storage;

namespace {
const QString kDatabaseError = QStringLiteral("Database Error");
}  // namespace

// The remote path stands before the local path, as in FolderFields. Rows are loaded in this order
// and edit_selected_folders() reads them back by position, so all three places have to change
// together.
LarkspanFolderManager::LarkspanFolderManager(QWidget* parent)
    : LarkspanRecordManager(
          parent, QStringLiteral("Folder Manager"),
          {QStringLiteral("Name"), QStringLiteral("Remote Path"), QStringLiteral("Local Path")},
          QStringLiteral("Add Folder"), QStringLiteral("folders")) {
    load_folders();
    connect(add_button, &QPushButton::clicked, this, [this] { add_folder(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_selected_folders(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected_folders(); });
}

void LarkspanFolderManager::load_folders() {
    // The rows are complete before they reach the table, so a failed read leaves the old ones on
    // screen.
    try {
        std::vector<LarkspanRecordTable::Row> rows;
        for (const auto& pair : storage::all_folders())
            rows.push_back({pair.id, {pair.name, pair.remote_path, pair.local_path}});
        table->set_rows(rows);
    } catch (const std::exception& e) {
        report_failure(e, kDatabaseError, QStringLiteral("Failed to load folders: "));
    }
}

void LarkspanFolderManager::delete_selected_folders() {
    delete_selected(Take::Selected,
                    {kDatabaseError, QStringLiteral("Failed to delete selected folders: ")},
                    storage::delete_folder_pairs, [this] { load_folders(); });
}

void LarkspanFolderManager::edit_selected_folders() {
    // One prefix serves two paths: the base class gets it for errors around the update, and the
    // callback uses it when the logins could not be loaded. The callback holds its own copy.
    const QString failed = QStringLiteral("Failed to edit selected folders: ");
    edit_selected(
        Take::Selected, {kDatabaseError, failed},
        [this, failed](const SelectedRecord& record) {
            LarkspanEditFolderDialog dialog(
                this,
                FolderFields{record.texts.value(0), record.texts.value(1), record.texts.value(2)});
            if (const auto error = dialog.login_load_error()) {
                larkspan::ui::dialogs().critical(this, kDatabaseError, failed + *error);
                return false;
            }
            const auto result = run_dialog(&dialog);
            if (!result)
                return false;
            // Cancel writes nothing but still returns true; false is kept for a dialog that could
            // not be used or gave no result.
            if (*result == QDialog::Accepted) {
                const FolderFields data = dialog.get_data();
                storage::update_folder_pair(record.id, data.name, data.remote_path,
                                            data.local_path);
            }
            return true;
        },
        [this] { load_folders(); });
}

void LarkspanFolderManager::add_folder() {
    LarkspanEditFolderDialog dialog(this);
    if (const auto error = dialog.login_load_error()) {
        // The pair can still be entered by hand; only the remote folder picking is missing.
        larkspan::ui::dialogs().critical(this, kDatabaseError,
                                         QStringLiteral("Failed to load saved logins: ") + *error);
    }
    if (run_dialog(&dialog).value_or(QDialog::Rejected) != QDialog::Accepted)
        return;
    try {
        // The dialog has closed by now, but the object and its fields live until this function
        // returns.
        const FolderFields data = dialog.get_data();
        storage::add_folder_pair(data.name, data.remote_path, data.local_path);
    } catch (const std::exception& e) {
        report_failure(e, kDatabaseError, QStringLiteral("Failed to add new folder: "));
        return;
    }
    load_folders();
    // Reached only when the pair was stored, as cancelling and a failed insert return earlier. The
    // search starts at this window and climbs through its parents; the first one that is a
    // SessionDirectory is told and ends it. With none on the way, nobody is told.
    for (QWidget* w = this; w; w = w->parentWidget()) {
        if (auto* directory = dynamic_cast<larkspan::session::SessionDirectory*>(w)) {
            directory->folder_pairs_changed();
            break;
        }
    }
}
