#include "remote/remote_walk.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"

#include <mutex>
#include <optional>
#include <stdexcept>

using larkspan::error_text;
using larkspan::visible_text;

namespace ftp = larkspan::ftp;

namespace {

QString child_path(const QString& folder, const QString& name) {
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString last_component(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString fact(const ftp::MlsdEntry& entry, const char* name) {
    const auto it = entry.facts.find(QLatin1String(name));
    return it == entry.facts.end() ? QString() : it->second;
}

bool is_dot(const QString& name) {
    return name == QLatin1String(".") || name == QLatin1String("..");
}

// "a/./b/../c" -> "a/c"; "" is the working folder. Empty when it climbs above it.
std::optional<QString> normalized(const QString& path) {
    QStringList parts;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (parts.isEmpty())
                return std::nullopt;
            parts.removeLast();
            continue;
        }
        parts << part;
    }
    return parts.join(QLatin1Char('/'));
}

QString parent_of(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

}  // namespace

RemoteWalk::RemoteWalk(Connection connection, Log log)
    : connection_(std::move(connection)), log_(std::move(log)) {}

bool RemoteWalk::usable_name(const QString& name) {
    if (name.isEmpty() || is_dot(name))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QChar(0) || c == QLatin1Char('\r') ||
            c == QLatin1Char('\n'))
            return false;
    }
    return true;
}

// "." and ".." are every listing's own entries; any other unusable name is the server's
// fault, said once a walk.
bool RemoteWalk::keep_name(const QString& name) {
    if (usable_name(name))
        return true;
    if (is_dot(name) || refused_.contains(name))
        return false;
    refused_ << name;
    if (refused_.size() == 1 && log_) {
        log_(QStringLiteral("Warning: the server listed a name that cannot be used in a command "
                            "(\"%1\"); it is left alone, and so is every such name")
                 .arg(visible_text(name)));
    }
    return false;
}

void RemoteWalk::tell_no_mlsd() {
    if (log_ && tell_missing_mlsd) {
        log_(QStringLiteral(
            "The server does not support MLSD; folders are found from its LIST listings, or by "
            "changing into them"));
    }
}

const RemoteWalk::FileFacts* RemoteWalk::file_facts(const QString& path) const {
    const auto it = file_facts_.constFind(path);
    return it == file_facts_.constEnd() ? nullptr : &it.value();
}

QStringList RemoteWalk::list(const QString& path) {
    if (!connection_)
        throw ftp::NetworkError("Not connected to a server");
    if (connection_->lacks_mlsd())
        return list_long(path);
    // The folder's own MLSD listing, when its probe has read it, names its entries.
    const auto listed = listed_names_.find(path);
    if (listed != listed_names_.end()) {
        QStringList names = std::move(listed.value());
        listed_names_.erase(listed);
        return names;
    }
    return names_of(path, nlst(path));
}

QStringList RemoteWalk::list_folder(const QString& path) {
    if (!connection_)
        throw ftp::NetworkError("Not connected to a server");
    if (!connection_->lacks_mlsd() && !listed_names_.contains(path)) {
        try {
            if (!probe_by_listing(path))
                throw ftp::PermanentReplyError(550, "550 " + path.toStdString() + ": not a folder");
        } catch (const ftp::PermanentReplyError&) {
            if (!connection_->lacks_mlsd())
                throw;
            tell_no_mlsd();
        }
    }
    return list(path);
}

QStringList RemoteWalk::nlst(const QString& path) {
    std::lock_guard<std::mutex> lock(connection_->mutex());
    spend();
    return connection_->nlst(path);
}

// Some servers answer with paths: "docs/x.txt", "docs/." (or "./-a/x" for "-a").
QStringList RemoteWalk::names_of(const QString& path, const QStringList& raw) {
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
            if (name.startsWith(prefix) && name.size() > prefix.size()) {
                name = name.mid(prefix.size());
                break;
            }
        }
        if (keep_name(name))
            names << name;
    }
    return names;
}

// A server without MLSD: one LIST gives the names and, in the usual Unix form, the kind of
// every entry that is plainly a folder or a file. Links and lines in any other form are left to
// the probe (CWD). A listing with lines the walk cannot read takes its names from NLST.
QStringList RemoteWalk::list_long(const QString& path) {
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        spend();
        lines = connection_->list(path);
    }
    std::vector<ftp::ListEntry> entries;
    entries.reserve(static_cast<std::size_t>(lines.size()));
    bool readable = true;
    for (const QString& line : lines) {
        if (auto entry = ftp::parse_unix_list_line(line)) {
            entries.push_back(std::move(*entry));
        } else if (!(line.startsWith(QLatin1String("total ")) && entries.empty())) {
            readable = false;
        }
    }
    QStringList names;
    if (readable) {
        for (const auto& entry : entries) {
            if (keep_name(entry.name))
                names << entry.name;
        }
    } else {
        names = names_of(path, nlst(path));
    }
    const bool real_parent = is_known_real(path);
    for (const auto& entry : entries) {
        if (!usable_name(entry.name))
            continue;
        const QString entry_path = child_path(path, entry.name);
        switch (entry.type) {
            case 'd':
                directory_cache.insert(entry_path, true);
                if (real_parent)
                    know_real_folder(entry_path);
                break;
            case 'l':
                link_targets_.insert(entry_path, entry.link_target);
                break;
            case '-':
                directory_cache.insert(entry_path, false);
                file_facts_.insert(entry_path, FileFacts{});
                break;
            default:  // devices, pipes, sockets: none can be changed into
                directory_cache.insert(entry_path, false);
                break;
        }
    }
    return names;
}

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
            if (!connection_->lacks_mlsd()) {
                log_(QStringLiteral("FTP error checking directory: ") + error_text(e));
                return false;
            }
            tell_no_mlsd();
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

void RemoteWalk::learn_folder(const QString& path) {
    if (!connection_ || connection_->lacks_mlsd() || directory_cache.contains(path))
        return;
    try {
        probe_by_listing(path);
    } catch (const ftp::PermanentReplyError&) {
        if (connection_->lacks_mlsd()) {
            tell_no_mlsd();
        }
    } catch (const std::exception&) {
    }
}

bool RemoteWalk::probe_by_listing(const QString& path) {
    std::vector<ftp::MlsdEntry> entries;
    {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        spend();
        entries = connection_->mlsd(path);
    }
    // The listed folder itself: "." with the type "cdir" (RFC 3659), or "dir" on some servers.
    bool folder = true;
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
        folder = false;
    }
    directory_cache.insert(path, folder);
    if (folder) {
        learn_entries(path, entries);
        QStringList names;
        names.reserve(static_cast<int>(entries.size()));
        for (const auto& entry : entries) {
            if (keep_name(entry.name))
                names << entry.name;
        }
        listed_names_.insert(path, names);
    }
    return folder;
}

// What a folder's listing tells of its entries. An entry that is plainly a file needs no probe
// of its own. A folder is still probed by its own listing, which the walk needs anyway for the
// kinds of its entries, so that a folder the server will not list is shown as its probe says.
void RemoteWalk::learn_entries(const QString& path, const std::vector<ftp::MlsdEntry>& entries) {
    const bool real_parent = is_known_real(path);
    for (const auto& entry : entries) {
        if (!usable_name(entry.name))
            continue;
        const QString type = fact(entry, "type").toLower();
        const QString entry_path = child_path(path, entry.name);
        if (type == QLatin1String("file")) {
            directory_cache.insert(entry_path, false);
            const QString size = fact(entry, "size");
            bool ok = false;
            const qint64 bytes = size.toLongLong(&ok);
            file_facts_.insert(entry_path, FileFacts{ok ? bytes : -1, fact(entry, "modify")});
        } else if (type == QLatin1String("dir") && real_parent)
            know_real_folder(entry_path);
        // "OS.unix=symlink" (proftpd): a link, its target not named.
        if (type == QLatin1String("os.unix=symlink"))
            listed_links_.insert(entry_path);
        const QString unique = fact(entry, "unique");
        if (!unique.isEmpty() && !identity_.contains(entry_path))
            identity_.insert(entry_path, QStringLiteral("u:") + unique);
        // "OS.unix=slink:target" (RFC 3659's example of an OS-specific type).
        static const QString kLink = QStringLiteral("os.unix=slink");
        if (type.startsWith(kLink)) {
            const int colon = type.indexOf(QLatin1Char(':'));
            const QString raw_type = fact(entry, "type");
            link_targets_.insert(entry_path, colon < 0 ? QString() : raw_type.mid(colon + 1));
        }
    }
}

// True when the walk knows, without asking, that no link lies on the way to the folder `path`:
// a folder listed in it is then the real folder of that name.
bool RemoteWalk::is_known_real(const QString& path) {
    return path.isEmpty() || real_folders_.contains(path) ||
           (reported_.contains(path) && !link_targets_.contains(path) && !is_link(path));
}

// A folder that its real parent's listing shows as a folder (not a link): the server's name of
// it is its path below the working folder, so it needs no change into it to be told apart
// (unless its listing gave it a "unique" fact, which counts first).
void RemoteWalk::know_real_folder(const QString& path) {
    real_folders_.insert(path);
}

QString RemoteWalk::start_folder() {
    if (start_.isEmpty()) {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        spend();
        start_ = connection_->pwd();
        if (start_.isEmpty())
            throw std::runtime_error("the server did not name its working folder");
    }
    return start_;
}

bool RemoteWalk::probe_by_changing_into(const QString& path) {
    const QString back = start_folder();
    std::lock_guard<std::mutex> lock(connection_->mutex());
    commands_ += 3;
    try {
        connection_->cwd(path.isEmpty() ? back : path);
    } catch (const ftp::ReplyError&) {
        directory_cache.insert(path, false);
        return false;
    }
    QString reported;
    try {
        reported = connection_->pwd();
    } catch (const ftp::ReplyError&) {
    }
    connection_->cwd(back);
    directory_cache.insert(path, true);
    if (!reported.isEmpty()) {
        reported_.insert(path, reported);
        if (!link_targets_.contains(path) && !identity_.contains(path))
            identity_.insert(path, QStringLiteral("p:") + reported);
    }
    return true;
}

QString RemoteWalk::folder_identity(const QString& path) {
    return identity_of(path);
}

// A link whose listing names a relative target stands for the folder it leads to, resolved
// against the walk's paths: "loop -> ." in "d" is "d" itself, whatever the server reports.
QString RemoteWalk::identity_of(const QString& path) {
    const auto known = identity_.constFind(path);
    if (known != identity_.constEnd())
        return known.value();
    if (path.isEmpty())
        return QStringLiteral("p:") + start_folder();
    if (real_folders_.contains(path)) {
        const QString id = QStringLiteral("p:") + server_path(path);
        identity_.insert(path, id);
        return id;
    }
    // Links to links to ...: resolved a bounded number of times.
    struct Depth {
        int& n;
        explicit Depth(int& count) : n(++count) {}
        ~Depth() { --n; }
    } depth(resolving_);
    if (resolving_ > 40)
        return QStringLiteral("path:") + path;
    const QString resolved = link_target(path);
    if (!link_targets_.value(path).isEmpty() && resolved != path &&
        !link_targets_.value(path).startsWith(QLatin1Char('/'))) {
        const QString id = identity_of(resolved);
        identity_.insert(path, id);
        return id;
    }
    // A folder below a link: the same folder below the link's target.
    const QString parent = parent_of(path);
    if (!parent.isEmpty() && is_link(parent) && !link_targets_.value(parent).isEmpty() &&
        !link_targets_.value(parent).startsWith(QLatin1Char('/'))) {
        const QString below = link_target(parent);
        const QString id =
            identity_of(below.isEmpty() ? last_component(path)
                                        : below + QLatin1Char('/') + last_component(path));
        identity_.insert(path, id);
        return id;
    }
    // Where the server says it is after changing into the folder.
    const QString back = start_folder();
    std::lock_guard<std::mutex> lock(connection_->mutex());
    commands_ += 3;
    connection_->cwd(path);
    QString reported;
    try {
        reported = connection_->pwd();
    } catch (const ftp::ReplyError&) {
    }
    connection_->cwd(back);
    if (!reported.isEmpty())
        reported_.insert(path, reported);
    const QString id =
        reported.isEmpty() ? QStringLiteral("path:") + path : QStringLiteral("p:") + reported;
    identity_.insert(path, id);
    return id;
}

QString RemoteWalk::link_target(const QString& path) {
    const auto target = link_targets_.constFind(path);
    if (target == link_targets_.constEnd() && listed_links_.contains(path) &&
        !reported_.contains(path)) {
        try {
            is_real(path);  // asks the server where the link leads
        } catch (const std::exception&) {
        }
    }
    if (target != link_targets_.constEnd() && !target.value().isEmpty()) {
        if (target.value().startsWith(QLatin1Char('/')))
            return target.value();
        const QString parent = parent_of(path);
        const auto resolved = normalized(
            parent.isEmpty() ? target.value() : parent + QLatin1Char('/') + target.value());
        if (resolved)
            return *resolved;
        return target.value();
    }
    return reported_.value(path);
}

QString RemoteWalk::server_path(const QString& path) {
    if (path.startsWith(QLatin1Char('/')))
        return path;
    QString start;
    try {
        start = start_folder();
    } catch (const std::exception&) {
        return path;
    }
    if (path.isEmpty())
        return start;
    return start == QLatin1String("/") ? QLatin1Char('/') + path : start + QLatin1Char('/') + path;
}

bool RemoteWalk::is_link(const QString& path) {
    if (path.isEmpty())
        return false;
    if (link_targets_.contains(path) || listed_links_.contains(path))
        return true;
    if (real_folders_.contains(path) || !reported_.contains(path) || start_.isEmpty())
        return false;
    // The server names another folder than the path inside the working folder.
    const QString expected = path.startsWith(QLatin1Char('/')) ? path
                             : start_ == QLatin1String("/")    ? QLatin1Char('/') + path
                                                               : start_ + QLatin1Char('/') + path;
    return reported_.value(path) != expected;
}

QString RemoteWalk::entered_as(const QString& path) {
    try {
        return entered_by_.value(identity_of(path));
    } catch (const ftp::ReplyError&) {
        return QString();
    }
}

void RemoteWalk::enter_as(const QString& path) {
    entered_by_.insert(identity_of(path), path);
}

bool RemoteWalk::is_real(const QString& path) {
    if (path.isEmpty())
        return true;
    if (link_targets_.contains(path))
        return false;
    if (real_folders_.contains(path))
        return true;
    if (!reported_.contains(path)) {
        const QString back = start_folder();
        std::lock_guard<std::mutex> lock(connection_->mutex());
        commands_ += 3;
        try {
            connection_->cwd(path);
        } catch (const ftp::ReplyError&) {
            return true;
        }
        QString reported;
        try {
            reported = connection_->pwd();
        } catch (const ftp::ReplyError&) {
        }
        connection_->cwd(back);
        if (reported.isEmpty())
            return true;
        reported_.insert(path, reported);
    }
    return !is_link(path);
}

bool RemoteWalk::visited(const QString& path) {
    try {
        return visited_.contains(identity_of(path));
    } catch (const ftp::ReplyError&) {
        return visited_.contains(QStringLiteral("path:") + path);
    }
}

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
    entered_by_.insert(id, path);
    return true;
}
