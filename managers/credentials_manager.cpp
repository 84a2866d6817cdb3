/*
 * Moves saved logins between storage, the table and the edit dialog. load_credentials rebuilds the
 * rows with masked passwords, and adding, editing and deleting use it to show what storage then
 * holds. An edit finds its login by the record id behind the row and fetches the password from
 * storage, because the table has only the mask; an addition goes through save_login instead. The
 * dialog merely collects texts: its callers do the writing and deal with the errors.
 */
#include "managers/credentials_manager.h"

#include "managers/login_saver.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/settings_db.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace storage = larkspan::storage;

namespace {
// What the table shows for a password that cannot be turned back (the key changed or the
// stored text was altered). It is no mask: the real length is unknown.
const QString kUnreadablePassword = QStringLiteral("(unreadable)");
// The same words as in report(): this one goes with the delete and edit runs handed to the base
// class, report() serves loading and adding. Change both together.
const LarkspanRecordManager::FailureText kFailure{QStringLiteral("Error"),
                                                  QStringLiteral("Database error: ")};
}  // namespace

// The order of the headings is the order of the texts in each row, which load_credentials fills
// and edit_selected_credentials reads back by position.
LarkspanCredentialsManager::LarkspanCredentialsManager(QWidget*)
    : LarkspanRecordManager(nullptr, QStringLiteral("Credential Manager"),
                            {QStringLiteral("Host"), QStringLiteral("Username"),
                             QStringLiteral("Password"), QStringLiteral("Name")},
                            QStringLiteral("Add Credential"), QStringLiteral("credentials")) {
    load_credentials();
    connect(add_button, &QPushButton::clicked, this, [this] { add_credential(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_selected_credentials(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { delete_selected_credentials(); });
}

void LarkspanCredentialsManager::report(const std::exception& error) {
    report_failure(error, QStringLiteral("Error"), QStringLiteral("Database error: "));
}

// Collects all rows first and hands them to the table in one go, so a failure while reading
// storage is reported and leaves the table as it was.
void LarkspanCredentialsManager::load_credentials() {
    try {
        std::vector<LarkspanRecordTable::Row> rows;
        for (const auto& record : storage::all_credentials()) {
            QString mask;
            // Caught for each record, so that one unreadable password costs only its own mask and
            // the other logins are still listed.
            try {
                mask = storage::password_mask(storage::unprotect_password(record.password));
            } catch (const storage::PasswordError&) {
                mask = kUnreadablePassword;
            }
            // The record's id travels with the texts; editing uses it to find the stored login
            // again, even if two rows show the same host and username.
            rows.push_back({record.id, {record.host, record.username, mask, record.name}});
        }
        table->set_rows(rows, {2});
    } catch (const std::exception& e) {
        report(e);
    }
}

void LarkspanCredentialsManager::delete_selected_credentials() {
    delete_selected(Take::Selected, kFailure, storage::delete_credentials,
                    [this] { load_credentials(); });
}

// Runs the given function on a selected record and passes a reload to refresh the table. Storage
// errors thrown inside it are not caught here but leave it for edit_selected, which has the
// failure texts.
void LarkspanCredentialsManager::edit_selected_credentials() {
    edit_selected(
        Take::Selected, kFailure,
        [this](const SelectedRecord& record) {
            // Positions follow the table's columns: 0 host, 1 username, 3 name. Position 2 is the
            // mask and is skipped, since saving it would overwrite the real password with mask
            // characters.
            CredentialFields fields{record.texts.value(0), record.texts.value(1), QString(),
                                    record.texts.value(3)};
            // The table holds only the mask: the password comes from the record itself. One
            // that cannot be turned back leaves the field empty, to be typed anew.
            if (const auto stored = storage::stored_credential_password(record.id)) {
                try {
                    fields.password = storage::unprotect_password(*stored);
                } catch (const storage::PasswordError&) {
                }
            }
            LarkspanEditCredentialDialog dialog(this, fields);
            // No result at all is told apart from a cancelled dialog: the first returns false,
            // while cancelling returns true without writing anything.
            const auto result = run_dialog(&dialog);
            if (!result)
                return false;
            if (*result == QDialog::Accepted) {
                // The dialog is closed by now but still exists on the stack, so its fields can be
                // read.
                const CredentialFields data = dialog.get_data();
                storage::update_credential(record.id, data.host, data.username, data.password,
                                           data.name);
            }
            return true;
        },
        [this] { load_credentials(); });
}

// The table is reloaded only after save_login has returned with something other than Cancelled. A
// cancelled dialog, a cancelled save or an error leaves it untouched.
void LarkspanCredentialsManager::add_credential() {
    LarkspanEditCredentialDialog dialog(this);
    // No result from the dialog counts as a cancel.
    if (run_dialog(&dialog).value_or(QDialog::Rejected) != QDialog::Accepted)
        return;
    try {
        const CredentialFields data = dialog.get_data();
        // A login saved already is not saved twice; one with another password may be replaced.
        if (save_login(this, data.host, data.username, data.password, data.name).outcome ==
            LoginSaveResult::Outcome::Cancelled)
            return;
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    load_credentials();
}

// With `credential` the fields start filled and the title says so; the caller decides whether
// accepting adds a login or changes one, as the dialog does not know record ids.
LarkspanEditCredentialDialog::LarkspanEditCredentialDialog(
    QWidget*, const std::optional<CredentialFields>& credential)
    : QDialog(nullptr) {
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setWindowTitle(credential ? QStringLiteral("Edit Credential")
                              : QStringLiteral("Add Credential"));
    setGeometry(100, 100, 400, 200);
    larkspan::ui::fit_to_screen(this);
    setModal(true);

    auto* layout = new QGridLayout(this);
    host_input = new QLineEdit(this);
    username_input = new QLineEdit(this);
    password_input = new QLineEdit(this);
    password_input->setEchoMode(QLineEdit::Password);
    // Made in the order the fields are read, which is the order Tab goes through them.
    name_input = new QLineEdit(this);
    name_input->setPlaceholderText(QStringLiteral("Optional, to tell logins apart"));
    // The buddy makes the letter marked with & in the label move the focus to its field.
    const auto label = [this](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        return label;
    };
    layout->addWidget(label(QStringLiteral("&Host:"), host_input), 0, 0);
    layout->addWidget(host_input, 0, 1);
    layout->addWidget(label(QStringLiteral("&Username:"), username_input), 1, 0);
    layout->addWidget(username_input, 1, 1);
    layout->addWidget(label(QStringLiteral("&Password:"), password_input), 2, 0);
    layout->addWidget(password_input, 2, 1);
    save_button = new QPushButton(QStringLiteral("&Save"), this);
    cancel_button = new QPushButton(QStringLiteral("&Cancel"), this);
    // The name under the login's own fields: the rows above keep their places.
    auto* name_label = new QLabel(QStringLiteral("&Name:"), this);
    name_label->setBuddy(name_input);
    layout->addWidget(name_label, 3, 0);
    layout->addWidget(name_input, 3, 1);
    layout->addWidget(save_button, 4, 0);
    layout->addWidget(cancel_button, 4, 1);
    // Save only closes the dialog as accepted; reading get_data() and storing it is left to
    // whoever ran it.
    connect(save_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

    if (credential) {
        host_input->setText(credential->host);
        username_input->setText(credential->username);
        password_input->setText(credential->password);
        name_input->setText(credential->name);
    }
}

// The order must match the members of CredentialFields, as they are filled by position: all four
// are strings, so a swap would compile. The password is returned in clear, whatever the field's
// echo mode shows.
CredentialFields LarkspanEditCredentialDialog::get_data() const {
    return {host_input->text(), username_input->text(), password_input->text(), name_input->text()};
}
