#pragma once

#include "managers/record_table.h"

#include <QDialog>
#include <QString>

#include <optional>

class QLineEdit;

// One saved login as the edit dialog shows it; the password in clear.
struct CredentialFields {
    QString host;
    QString username;
    QString password;
    QString name;  // optional
};

// The window that lists, adds, edits and deletes the saved logins. It is always a window of its
// own without a parent: whoever opens it owns it. Adding a login saved already says so, and one
// saved with another password asks whether to replace it (see save_login).
class LarkspanCredentialsManager : public LarkspanRecordManager {
    Q_OBJECT

  public:
    // `parent` is accepted for the openers' sake and not kept.
    explicit LarkspanCredentialsManager(QWidget* parent = nullptr);

    void load_credentials();
    void delete_selected_credentials();
    void edit_selected_credentials();
    void add_credential();

  private:
    void report(const std::exception& error);
};

// Enters or changes one saved login. Nothing is checked: empty fields are saved as they are.
class LarkspanEditCredentialDialog : public QDialog {
    Q_OBJECT

  public:
    // `parent` is accepted and not used: the dialog is a window of its own. Titled "Add
    // Credential" without a login to show, "Edit Credential" with one.
    explicit LarkspanEditCredentialDialog(QWidget* parent = nullptr,
                                          const std::optional<CredentialFields>& credential = {});

    // The fields' texts, untrimmed.
    CredentialFields get_data() const;

    QLineEdit* name_input = nullptr;
    QLineEdit* host_input = nullptr;
    QLineEdit* username_input = nullptr;
    QLineEdit* password_input = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* cancel_button = nullptr;
};
