#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

namespace larkspan::storage {

// A stored password that carries the protected marker but cannot be turned back: the key is
// missing or different, or the text was altered. The message never contains the password.
class PasswordError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The marker that starts every protected value. Anything else is a clear password of an
// older database and reads back unchanged.
inline const QString kProtectedMarker = QStringLiteral("lksp1:");

// Encrypts with the per-user key (created on first use, readable only by the user) and
// returns the marker followed by Base64 of nonce and ciphertext.
QString protect_password(const QString& clear);
// Returns the clear password; a value without the marker comes back unchanged.
// Throws PasswordError when a protected value cannot be decrypted.
QString unprotect_password(const QString& stored);

// Where the password store says what the user must know: a key that other users could read
// (it is made private, but the saved passwords should be changed). Standard error until set;
// the program's window sets its own; an empty one brings standard error back.
using PasswordNotice = std::function<void(const QString&)>;
void set_password_notice(PasswordNotice notice);

// The file that holds the per-user key.
QString password_key_file();

}  // namespace larkspan::storage
