/*
 * Asks an FTP server about a remote tree: the names in a folder, whether a path is a folder, and
 * whether a folder was already entered under another path. is_directory tries its cache, then
 * MLSD, then changing into the path, and the probes record the identities that first_visit
 * compares. Paths built from "" are relative to the working folder, so code that changes into a
 * folder changes back before it releases the lock. start_folder takes that same lock itself and
 * must be called before it is held.
 */
#include "session/remote_walk.h"
#include "platform/ui/console.h"

#include "platform/ftp/ftp_client.h"

#include <mutex>
#include <stdexcept>

using larkspan::error_text;

namespace ftp = larkspan::ftp;

namespace {

// An entry of the working folder "" gets no leading slash, which would make its path absolute: ""
// and "a" give "a", "docs" and "a" give "docs/a".
QString child_path(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString last_component(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// An absent fact and an empty one look alike here, so probe_by_listing searches for the type of
// "." directly to tell them apart.
QString fact(const ftp::MlsdEntry& entry, const char* name) {
    const auto it = entry.facts.find(QLatin1String(name));
    return it == entry.facts.end() ? QString() : it->second;
}

bool is_dot(const QString& name) {
    return name == QLatin1String(".") || name == QLatin1String("..");
}

}  // namespace

RemoteWalk::RemoteWalk(SessionConnection connection, Log log)
    : connection_(std::move(connection)), log_(std::move(log)) {}

QStringList RemoteWalk::list(const QString& path) {
    if (!connection_)
        throw ftp::NetworkError("Not connected to a server");
    QStringList raw;
    {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        raw = connection_->nlst(path);
    }
    // Some servers answer with paths: "docs/x.txt", "docs/." (or "./-a/x" for "-a").
    QStringList prefixes;
    if (!path.isEmpty()) {
        prefixes << path + QLatin1Char('/');
        const QString sent = ftp::listing_argument(path) + QLatin1Char('/');
        if (sent != prefixes.first())
            prefixes << sent;
    }
    QStringList names;
    names.reserve(raw.size());
    for (QString name : raw) {
        for (const QString& prefix : prefixes) {
            // At most one prefix is cut, so "docs/docs/x" listed for "docs" becomes "docs/x".
            // "docs/." becomes "." and is dropped below.
            if (name.startsWith(prefix) && name.size() > prefix.size()) {
                name = name.mid(prefix.size());
                break;
            }
        }
        if (!is_dot(name))
            names << name;
    }
    return names;
}

// Only conclusive answers are cached. A missing connection or an unexpected error answers false
// for this call, and the next call asks the server again.
bool RemoteWalk::is_directory(const QString& path) {
    const auto cached = directory_cache.constFind(path);
    if (cached != directory_cache.constEnd())
        return cached.value();
    if (!connection_)
        return false;
    if (!connection_->lacks_mlsd()) {
        try {
            return probe_by_listing(path);
        } catch (const ftp::PermanentReplyError& e) {
            if (e.code() == 501 || e.code() == 550) {
                directory_cache.insert(path, false);
                return false;
            }
            // Read again because the MLSD that just failed may have set it. If it is still unset,
            // the reply was some other refusal and changing into the path is not tried.
            if (!connection_->lacks_mlsd()) {
                log_(QStringLiteral("FTP error checking directory: ") + error_text(e));
                return false;
            }
            log_(QStringLiteral(
                "The server does not support MLSD; folders are found by changing into them"));
        } catch (const std::exception& e) {
            log_(QStringLiteral("Unexpected error checking directory: ") + error_text(e));
            return false;
        }
    }
    try {
        return probe_by_changing_into(path);
    } catch (const std::exception& e) {
        log_(QStringLiteral("Unexpected error checking directory: ") + error_text(e));
        return false;
    }
}

// A success also caches the path itself as probed. After a failure nothing is cached for it, so a
// later is_directory starts afresh.
void RemoteWalk::learn_folder(const QString& path) {
    if (!connection_ || connection_->lacks_mlsd() || directory_cache.contains(path))
        return;
    try {
        probe_by_listing(path);
    } catch (const ftp::PermanentReplyError&) {
        if (connection_->lacks_mlsd()) {
            log_(QStringLiteral(
                "The server does not support MLSD; folders are found by changing into them"));
        }
    } catch (const std::exception&) {
    }
}

bool RemoteWalk::probe_by_listing(const QString& path) {
    std::vector<ftp::MlsdEntry> entries;
    {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        entries = connection_->mlsd(path);
    }
    // The listed folder itself: "." with the type "cdir" (RFC 3659), or "dir" on some servers.
    bool folder = true;
    // Without a "." entry the path counts as a folder unless the single-entry test below says
    // otherwise; an empty listing is therefore an empty folder.
    bool has_dot = false;
    for (const auto& entry : entries) {
        if (entry.name != QLatin1String("."))
            continue;
        has_dot = true;
        const auto type = entry.facts.find(QStringLiteral("type"));
        if (type == entry.facts.end()) {
            throw std::runtime_error("the entry \".\" of the listing of " + path.toStdString() +
                                     " has no type");
        }
        folder = type->second == QLatin1String("dir") || type->second == QLatin1String("cdir");
        const QString unique = fact(entry, "unique");
        if (folder && !unique.isEmpty())
            identity_.insert(path, QStringLiteral("u:") + unique);
        break;
    }
    // Without ".", a listing that holds only the probed file's own facts is a file's.
    if (!has_dot && entries.size() == 1 &&
        fact(entries.front(), "type").compare(QLatin1String("file"), Qt::CaseInsensitive) == 0 &&
        (entries.front().name == path || entries.front().name == last_component(path))) {
        // For "docs/a.txt", the sole entry may be called "docs/a.txt" or just "a.txt".
        folder = false;
    }
    directory_cache.insert(path, folder);
    if (folder)
        learn_entries(path, entries);
    return folder;
}

// What a folder's listing tells of its entries. An entry that is plainly a file needs no probe
// of its own. A folder is still probed by its own listing, which the walk needs anyway for the
// kinds of its entries, so that a folder the server will not list is shown as its probe says.
void RemoteWalk::learn_entries(const QString& path, const std::vector<ftp::MlsdEntry>& entries) {
    for (const auto& entry : entries) {
        // A name containing a slash is not a plain child, so joining it to the folder would file
        // its facts under a wrong path.
        if (is_dot(entry.name) || entry.name.contains(QLatin1Char('/')))
            continue;
        const QString type = fact(entry, "type").toLower();
        const QString entry_path = child_path(path, entry.name);
        if (type == QLatin1String("file"))
            directory_cache.insert(entry_path, false);
        const QString unique = fact(entry, "unique");
        // An identity already known for the path is kept.
        if (!unique.isEmpty() && !identity_.contains(entry_path))
            identity_.insert(entry_path, QStringLiteral("u:") + unique);
    }
}

// Has to be asked before the first change of folder, since PWD would name another place
// afterwards; the answer is then kept for every way back.
QString RemoteWalk::start_folder() {
    if (start_.isEmpty()) {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        start_ = connection_->pwd();
        if (start_.isEmpty())
            throw std::runtime_error("the server did not name its working folder");
    }
    return start_;
}

bool RemoteWalk::probe_by_changing_into(const QString& path) {
    // Fetched before the lock below: start_folder locks the same std::mutex, which one thread
    // cannot take twice.
    const QString back = start_folder();
    std::lock_guard<std::mutex> lock(connection_->mutex());
    try {
        connection_->cwd(path.isEmpty() ? back : path);
    } catch (const ftp::ReplyError&) {
        directory_cache.insert(path, false);
        return false;
    }
    QString reported;
    // A refused PWD costs only the identity. It is caught so that the change back below still
    // happens.
    try {
        reported = connection_->pwd();
    } catch (const ftp::ReplyError&) {
    }
    connection_->cwd(back);
    directory_cache.insert(path, true);
    if (!reported.isEmpty())
        identity_.insert(path, QStringLiteral("p:") + reported);
    return true;
}

// The prefixes keep the kinds of identity apart. With the working folder "/srv", a link "docs/up"
// that the server reports as "/srv" gets "p:/srv", the same as "" has when no unique fact is
// known, and so the loop ends there.
QString RemoteWalk::folder_identity(const QString& path) {
    const auto known = identity_.constFind(path);
    if (known != identity_.constEnd())
        return known.value();
    if (path.isEmpty())
        return QStringLiteral("p:") + start_folder();
    // Where the server says it is after changing into the folder.
    const QString back = start_folder();
    std::lock_guard<std::mutex> lock(connection_->mutex());
    connection_->cwd(path);
    QString reported;
    try {
        reported = connection_->pwd();
    } catch (const ftp::ReplyError&) {
    }
    connection_->cwd(back);
    // With no reported folder, the path stands in, which recognises only a return by the very same
    // path.
    const QString id =
        reported.isEmpty() ? QStringLiteral("path:") + path : QStringLiteral("p:") + reported;
    identity_.insert(path, id);
    return id;
}

// Asking also marks the folder, so a second call for it answers false. Errors other than a server
// reply pass through to the caller.
bool RemoteWalk::first_visit(const QString& path) {
    QString id;
    try {
        id = folder_identity(path);
    } catch (const ftp::ReplyError&) {
        // A folder the server will not enter: its listing decides.
        id = QStringLiteral("path:") + path;
    }
    if (visited_.contains(id))
        return false;
    visited_.insert(id);
    return true;
}
