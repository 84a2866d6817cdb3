#pragma once

#include "session/session_connection.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace larkspan::ftp {
struct MlsdEntry;
}

// What one walk of a remote tree knows about the server: which paths are folders, and which
// folders it has already entered. Each command (a listing, a probe, PWD + CWD + CWD back) is
// sent under the connection's lock; the lock is never held across the walk.
//
// Probes. A folder is probed with MLSD. Its listing also tells the kind of each of its entries:
// an entry whose facts say plainly "type=file" or "type=dir" is classified from them, without a
// probe of its own; anything else (links, other types, no facts) is probed itself. MLSD answered
// 501 or 550 means "not a folder"; so does a listing whose only entry is the probed file's own
// facts line. A server that answers MLSD with 500 or 502 lacks it: the connection remembers
// that, one line says so, and folders are then found by changing into them (CWD, then back).
//
// Loops. A folder reached twice (through links back to itself) is entered once: folders are
// told apart by the MLSD "unique" fact where the server gives one, otherwise by the folder the
// server reports after changing into it.
class RemoteWalk {
  public:
    using Log = std::function<void(const QString&)>;

    RemoteWalk(SessionConnection connection, Log log);

    // NLST of a folder ("" is the working folder). Names that the server sends as paths
    // ("docs/a.txt" for "docs") stand for their last component; "." and ".." are dropped.
    // Throws what the client throws.
    QStringList list(const QString& path);

    // Lists a folder with MLSD, without logging, only to learn the kinds of its entries (for
    // the working folder, which has no probe of its own). Failures are left to the probes.
    void learn_folder(const QString& path);

    // True when `path` is a folder. Failures are logged and answer false.
    bool is_directory(const QString& path);

    // Marks a folder as entered. False when the walk has already entered the same folder (by
    // another path), so that it is not walked again.
    bool first_visit(const QString& path);

    // Answers of the probe, by remote path.
    QHash<QString, bool> directory_cache;

  private:
    bool probe_by_listing(const QString& path);
    bool probe_by_changing_into(const QString& path);
    void learn_entries(const QString& path, const std::vector<larkspan::ftp::MlsdEntry>& entries);
    QString folder_identity(const QString& path);
    QString start_folder();

    SessionConnection connection_;
    Log log_;
    QHash<QString, QString> identity_;  // folder path -> "u:" unique fact or "p:" server path
    QSet<QString> visited_;
    QString start_;  // the working folder, as PWD named it, once asked
};
