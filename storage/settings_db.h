#pragma once

#include "storage/sqlite_db.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace larkspan::storage {

// The settings database could not be made usable at start-up (folder, backup or tables).
class BootstrapError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The settings database stayed locked by another program through the whole wait. The file
// is left exactly as it was; start-up may try again later.
class DatabaseInUseError : public BootstrapError {
  public:
    using BootstrapError::BootstrapError;
};

// How long start-up waits for a settings database that another program keeps locked.
struct BootstrapTimings {
    // Each connection's wait for a lock.
    int busy_timeout_ms = Db::kBusyTimeoutMs;
    // Start-up keeps trying, connection after connection, until this much time has passed.
    std::chrono::milliseconds lock_wait{10000};
};

// Checks or creates the settings database. A file without a `credentials` table, one that
// the engine reports as not a database or as damaged, or one that fails the integrity check,
// is renamed to "ftp_backup_<YYYYmmddHHMMSS>.db" in the working directory and reported through
// `log` as "Created backup: <name>"; then the tables (logins, folder pairs, quick connects,
// trusted certificates) are created where missing. A file that another program keeps locked is
// waited for and tried again; when it stays locked through `timings.lock_wait`, this throws
// DatabaseInUseError and the file is untouched. Throws BootstrapError when the database cannot
// be made usable for another reason (it is then kept as well, unless it was damaged).
void bootstrap_settings_database(const QString& db_file,
                                 const std::function<void(const QString&)>& log,
                                 const BootstrapTimings& timings = {});

struct Credential {
    qint64 id = 0;
    QString host;
    QString username;
    QString password;  // stored form (clear where a function says so)
    QString name;      // optional; empty: shown by its user and host alone
};

struct FolderPair {
    qint64 id = 0;
    QString name;
    QString remote_path;
    QString local_path;
};

struct QuickConnect {
    qint64 id = 0;
    QString host;
    QString username;
    QString password;  // stored form (clear where a function says so)
    QString local_folder;
    QString remote_folder;
    QString name;  // optional; empty: shown by its login and folders alone
};

// Per-operation access to the settings database: each call opens its own connection,
// binds every value, commits what it wrote and closes. Rows come in ascending id order.
// Database failures throw DbError; a password that cannot be turned back throws PasswordError.
// Every write says so through RecordEvents once it is committed.
std::vector<Credential> all_credentials();
// Returns the new login's id.
qint64 add_credential(const QString& host, const QString& username, const QString& clear_password,
                      const QString& name = {});
// The stored form of the first login with exactly this host and user name.
std::optional<QString> stored_password(const QString& host, const QString& username);
// The login with this id (password in stored form), or nothing when there is none.
std::optional<Credential> credential_by_id(qint64 id);
// The same with the password in clear: what a connect with the picked login sends.
std::optional<Credential> credential_in_clear(qint64 id);

// The saved logins with exactly this host and user name, as a save of a new one meets them:
// the first with the same password, and the first with another (or unreadable) password.
struct SameLogins {
    std::optional<Credential> identical;
    std::optional<Credential> other_password;
};
SameLogins same_logins(const QString& host, const QString& username, const QString& clear_password);

std::vector<FolderPair> all_folders();
std::optional<FolderPair> folder_by_name(const QString& name);
std::optional<FolderPair> folder_by_id(qint64 id);

std::vector<QuickConnect> all_quick_connects();
// Returns the new quick connect's id.
qint64 add_quick_connect(const QString& host, const QString& username,
                         const QString& clear_password, const QString& local_folder,
                         const QString& remote_folder, const QString& name = {});
// The quick connect with this id (password in stored form), or nothing when there is none.
std::optional<QuickConnect> quick_connect_by_id(qint64 id);
// The same with its own password in clear: what a quick connect logs in with.
std::optional<QuickConnect> quick_connect_in_clear(qint64 id);

// Record upkeep of the manager windows. Passwords are given in clear and stored protected.
// Updating or deleting an id that no longer exists changes nothing and reports nothing. The
// deletions of one call are committed together: a failure deletes none of them.
void update_credential(qint64 id, const QString& host, const QString& username,
                       const QString& clear_password, const QString& name);
// A new password for the login with this id; the rest stays.
void update_credential_password(qint64 id, const QString& clear_password);
void delete_credentials(const std::vector<qint64>& ids);
// The stored form of the login with this id, or nothing when there is none.
std::optional<QString> stored_credential_password(qint64 id);

void add_folder_pair(const QString& name, const QString& remote_path, const QString& local_path);
void update_folder_pair(qint64 id, const QString& name, const QString& remote_path,
                        const QString& local_path);
void delete_folder_pairs(const std::vector<qint64>& ids);

void update_quick_connect(qint64 id, const QString& host, const QString& username,
                          const QString& clear_password, const QString& local_folder,
                          const QString& remote_folder, const QString& name);
void delete_quick_connects(const std::vector<qint64>& ids);
// The stored form of the quick connect with this id, or nothing when there is none.
std::optional<QString> stored_quick_connect_password(qint64 id);

// Server certificates trusted always: the SHA-256 fingerprint stored for a host (as connected
// to, without the port) and port. Storing replaces the fingerprint stored before for them.
std::optional<QString> trusted_fingerprint(const QString& host, quint16 port);
void store_trusted_fingerprint(const QString& host, quint16 port, const QString& fingerprint);

// What is remembered of a server's encryption, per host (as connected to, without the port)
// and port: whether it has spoken TLS to this program, and whether the user allowed its logins
// in the clear for good. Nothing remembered reads as both false. The table is created where
// missing (a settings file older than it).
struct ServerEncryptionMemory {
    bool spoke_tls = false;
    bool plain_allowed = false;
};
ServerEncryptionMemory server_encryption(const QString& host, quint16 port);
void remember_spoke_tls(const QString& host, quint16 port);
void allow_plain_login(const QString& host, quint16 port);

}  // namespace larkspan::storage
