/*
 * Decides what happens to an entered login by asking storage for its matches and letting the first
 * case that fits return. Only the replace and add paths write, each with one storage call. No
 * exception is caught here, so a storage failure leaves the function before any result is made.
 */
#include "managers/login_saver.h"

#include "platform/ui/dialogs.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"

#include <QStringList>

namespace storage = larkspan::storage;

namespace {

// How a saved login is named in the boxes: its name, then user@host.
QString described(const storage::Credential& login) {
    const QString label = storage::connection_label(login.username, login.host);
    // A login named Work is shown as "Work" followed by its label in brackets; one without a name
    // is shown as the bare label.
    return login.name.isEmpty() ? label : QStringLiteral("\"%1\" (%2)").arg(login.name, label);
}

}  // namespace

QString login_exists_title() {
    return QStringLiteral("Login Exists");
}

// The order matters: save_login reads the answer as an index into this list, where 0 replaces, 1
// adds and anything else cancels.
QStringList login_exists_buttons() {
    return {QStringLiteral("&Replace"), QStringLiteral("Add as a &New Login"),
            QStringLiteral("&Cancel")};
}

LoginSaveResult save_login(QWidget* parent, const QString& host, const QString& username,
                           const QString& password, const QString& name) {
    using Outcome = LoginSaveResult::Outcome;
    auto& dialogs = larkspan::ui::dialogs();
    const storage::SameLogins same = storage::same_logins(host, username, password);
    if (same.identical) {
        dialogs.information(parent, QStringLiteral("Login Already Saved"),
                            QStringLiteral("The login ") + described(*same.identical) +
                                QStringLiteral(" is saved already with this password. Nothing "
                                               "was added."));
        return {Outcome::AlreadySaved, same.identical->id};
    }
    if (same.other_password) {
        const storage::Credential& old = *same.other_password;
        const int choice = dialogs.choose(
            parent, login_exists_title(),
            QStringLiteral("The login ") + described(old) +
                QStringLiteral(" is saved already with another password.\n\n"
                               "Replace its password with the one entered, or keep both and add "
                               "this one as a new login?"),
            login_exists_buttons(), 0);
        if (choice == 0) {
            // Host and user name are written back as stored, and an empty new name keeps the old
            // one, so replacing a password does not wipe the name.
            storage::update_credential(old.id, old.host, old.username, password,
                                       name.isEmpty() ? old.name : name);
            return {Outcome::Replaced, old.id};
        }
        if (choice != 1)
            return {Outcome::Cancelled, 0};
    }
    return {Outcome::Added, storage::add_credential(host, username, password, name)};
}
