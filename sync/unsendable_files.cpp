/*
 * Tells upload errors caused by a file's name from those worth another try, and remembers the
 * local files that wait because of their name. unsendable_reason() sorts the exception; a file put
 * on hold is stored with its size and time, and held() compares these with the disk, so an edited
 * file is free again without any call. A refused name needs more proof: refused_again() blames it
 * only when the same remote folder took a new name between two refusals.
 */
#include "sync/unsendable_files.h"

#include "platform/ftp/ftp_errors.h"

#include <QDateTime>
#include <QFileInfo>

namespace larkspan::sync {

namespace {

// A missing path or a folder gives {-1, -1}, which no real file has, so a held file that is
// deleted no longer counts as held.
std::pair<qint64, qint64> stamp(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile())
        return {-1, -1};
    return {info.size(), info.lastModified().toMSecsSinceEpoch()};
}

}  // namespace

std::optional<Unsendable> unsendable_reason(const std::exception& error, const QString& remote,
                                            bool utf8) {
    const QString text = QString::fromUtf8(error.what());
    if (dynamic_cast<const ftp::ArgumentError*>(&error)) {
        // Tested before UTF-8, so a name with a line break gets this reason on any server.
        if (remote.contains(QLatin1Char('\r')) || remote.contains(QLatin1Char('\n')) ||
            remote.contains(QChar(0)))
            return Unsendable{QStringLiteral("cannot be sent: the name holds a line break")};
        if (!utf8)
            return Unsendable{QStringLiteral(
                "cannot be sent: the server cannot store this name (it has no UTF-8)")};
        return Unsendable{QStringLiteral("cannot be sent: ") + text};
    }
    if (dynamic_cast<const ftp::NotStoredUnderNameError*>(&error))
        return Unsendable{QStringLiteral("cannot be sent: the server stores this name changed "
                                         "(after the upload it has no file under it: ") +
                          text + QLatin1Char(')')};
    // 553: "File name not allowed" (RFC 959). The worker has made the folders again before it
    // takes it so (vsftpd gives it for a missing folder too).
    if (const auto* reply = dynamic_cast<const ftp::PermanentReplyError*>(&error);
        reply && reply->code() == 553)
        return Unsendable{QStringLiteral("cannot be sent: the server refuses the name (") + text +
                              QLatin1Char(')'),
                          true};
    return std::nullopt;
}

void UnsendableFiles::hold(const QString& local_path) {
    held_.insert(local_path, stamp(local_path));
}

bool UnsendableFiles::refused_again(const QString& local_path, const QString& remote_folder) {
    if (proven_.contains(local_path))
        return true;
    const auto before = refused_.constFind(local_path);
    // Example: refused at event 4, then a new name in the folder makes event 5; at the next
    // refusal 5 > 4 proves it. A folder without new names gives 0, so the refusal is just noted
    // again.
    if (before != refused_.constEnd() && created_.value(remote_folder) > *before) {
        proven_.insert(local_path);
        return true;
    }
    refused_.insert(local_path, events_);
    return false;
}

bool UnsendableFiles::held(const QString& local_path) const {
    const auto it = held_.constFind(local_path);
    return it != held_.constEnd() && *it == stamp(local_path);
}

void UnsendableFiles::release(const QString& path) {
    // The slash keeps siblings apart: releasing "a/b" covers "a/b/c" but not "a/bc". created_
    // stays, being keyed by remote folder.
    const QString below = path + QLatin1Char('/');
    for (auto it = held_.begin(); it != held_.end();) {
        if (it.key() == path || it.key().startsWith(below))
            it = held_.erase(it);
        else
            ++it;
    }
    for (auto it = refused_.begin(); it != refused_.end();) {
        if (it.key() == path || it.key().startsWith(below))
            it = refused_.erase(it);
        else
            ++it;
    }
    for (auto it = proven_.begin(); it != proven_.end();) {
        if (*it == path || it->startsWith(below))
            it = proven_.erase(it);
        else
            ++it;
    }
}

}  // namespace larkspan::sync
