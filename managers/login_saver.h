#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Saves a login the user entered ("Save Credentials" in a tab, "Add Credential" in the
// Credential Manager) without making a second copy of one already saved:
// - the same host, user name and password saved already: the user is told ("Login Already
//   Saved") and nothing is added;
// - the same host and user name with another password: the user is asked (through the dialog
//   seam) to "Replace" that login's password, to "Add as a New Login", or to "Cancel";
// - else the login is added.
// Database and password failures are thrown (DbError, PasswordError); the caller reports them.
struct LoginSaveResult {
    enum class Outcome { Added, Replaced, AlreadySaved, Cancelled };
    Outcome outcome = Outcome::Cancelled;
    qint64 id = 0;  // the login added, replaced or found; 0 when cancelled
};
LoginSaveResult save_login(QWidget* parent, const QString& host, const QString& username,
                           const QString& password, const QString& name = {});

// The texts of the question about a login saved with another password, for tests and pictures.
QString login_exists_title();
QStringList login_exists_buttons();
