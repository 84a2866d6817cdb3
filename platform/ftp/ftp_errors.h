#pragma once

#include <stdexcept>
#include <string>

namespace larkspan::ftp {

// Base of every failure the FTP client reports. The message (what()) is meant to be shown to the
// user after a fixed prefix such as "FTP error during upload: ".
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A reply the server sent that the operation did not expect. what() is the server's reply text
// (the reply line; for a multi-line reply its lines joined with "\n").
class ReplyError : public Error {
  public:
    ReplyError(int code, const std::string& reply) : Error(reply), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// A permanent negative reply (5xx).
class PermanentReplyError : public ReplyError {
  public:
    using ReplyError::ReplyError;
};

// The server refused the login: a permanent negative reply (5xx) to USER, PASS or ACCT, such as
// "530 Login incorrect.". Trying the same login again cannot help (and servers that lock
// accounts count each try). what() is the reply line.
class LoginRefused : public PermanentReplyError {
  public:
    using PermanentReplyError::PermanentReplyError;
};

// An upload the server took (its STOR ended in 2xx) but holds no file under the name it was
// sent under: the SIZE that followed was answered 550. Servers that store some names changed
// (a character their file system cannot hold replaced) answer so. what() is the SIZE reply.
class NotStoredUnderNameError : public PermanentReplyError {
  public:
    using PermanentReplyError::PermanentReplyError;
};

// The server has no room for the file: its disk is full or the user's quota used up (452, 552).
inline bool is_storage_full(const Error& e) {
    const auto* reply = dynamic_cast<const ReplyError*>(&e);
    return reply && (reply->code() == 452 || reply->code() == 552);
}

// Connect failure, reset, closed connection, time-out, or a reply that breaks the protocol.
class NetworkError : public Error {
  public:
    using Error::Error;
};

// A name or credential that cannot be sent: not encodable as Latin-1, or holding CR, LF or NUL.
// Raised before anything is sent.
class ArgumentError : public Error {
  public:
    using Error::Error;
};

// The connection could not be made as secure as the address asks: an "ftps://" server that
// refuses AUTH TLS, or a certificate that did not verify and was not accepted. Retrying does
// not help, so callers that retry network errors do not retry this one.
class SecurityError : public Error {
  public:
    using Error::Error;
};

// The local file of an upload could not be opened, read or measured, or changed while it was sent.
class LocalFileError : public Error {
  public:
    using Error::Error;
};

}  // namespace larkspan::ftp
