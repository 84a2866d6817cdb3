#include "upload/staged_upload.h"

#include "platform/ui/console.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace ftp = larkspan::ftp;
using larkspan::error_text;

namespace {

// `remote` with its last component replaced by "." + name + suffix.
QString beside(const QString& remote, const QString& suffix) {
    const int slash = remote.lastIndexOf(QLatin1Char('/'));
    return remote.left(slash + 1) + QLatin1Char('.') + remote.mid(slash + 1) + suffix;
}

bool opens(const QString& local_file) {
    const int fd =
        ::open(QFile::encodeName(local_file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A reply error whose text says what was being done.
[[noreturn]] void refused(const ftp::ReplyError& e, const QString& what) {
    const std::string text = (what + QStringLiteral(": ") + error_text(e)).toStdString();
    if (e.code() >= 500)
        throw ftp::PermanentReplyError(e.code(), text);
    throw ftp::ReplyError(e.code(), text);
}

}  // namespace

LarkspanStagedUpload::LarkspanStagedUpload(SessionConnection connection, QString remote,
                                           std::function<void()> between)
    : connection_(std::move(connection)),
      remote_(std::move(remote)),
      staged_(staging_name(remote_)),
      aside_(aside_name(remote_)),
      between_(std::move(between)) {}

QString LarkspanStagedUpload::staging_name(const QString& remote) {
    return beside(remote, QStringLiteral(".larkspan-upload"));
}

QString LarkspanStagedUpload::aside_name(const QString& remote) {
    return beside(remote, QStringLiteral(".larkspan-old"));
}

void LarkspanStagedUpload::locked(const std::function<void()>& operation) {
    {
        std::lock_guard<std::mutex> lock(connection_->mutex());
        operation();
    }
    if (between_)
        between_();
}

void LarkspanStagedUpload::send(const QString& local_file,
                                const larkspan::ftp::Client::Progress& progress) {
    // Nothing is made on the server when STOR is never sent: the local file cannot be opened,
    // the name cannot be sent, or the connection was lost before.
    const bool readable = opens(local_file);
    bool sent = false;
    try {
        locked([&] {
            sent = readable && connection_->still_open();
            connection_->stor(staged_, local_file, progress);
        });
    } catch (const ftp::ArgumentError&) {
        throw;
    } catch (...) {
        if (sent)
            remove_staged_copy();
        throw;
    }
    try {
        put_in_place();
    } catch (...) {
        remove_staged_copy();
        throw;
    }
}

void LarkspanStagedUpload::put_in_place() {
    try {
        locked([&] { connection_->rename(staged_, remote_); });
        return;
    } catch (const ftp::ReplyError& first) {
        // Perhaps a server that does not rename onto an existing name: the existing file is
        // moved aside first. When that fails too (no file under the real name, or it cannot be
        // renamed), the first refusal is the reason.
        try {
            locked([&] { connection_->rename(remote_, aside_); });
        } catch (const ftp::ReplyError&) {
            refused(first, QStringLiteral("The uploaded copy could not be renamed to ") + remote_);
        }
    }
    try {
        locked([&] { connection_->rename(staged_, remote_); });
    } catch (const ftp::Error& e) {
        // The earlier file goes back under its name.
        try {
            locked([&] { connection_->rename(aside_, remote_); });
        } catch (const ftp::Error& back) {
            leftovers_.append(
                QStringLiteral("%1 is now named %2 (it could not be renamed back: %3)")
                    .arg(remote_, aside_, error_text(back)));
        }
        if (const auto* reply = dynamic_cast<const ftp::ReplyError*>(&e))
            refused(*reply,
                    QStringLiteral("The uploaded copy could not take the place of ") + remote_);
        throw;
    }
    try {
        locked([&] { connection_->dele(aside_); });
    } catch (const ftp::Error& e) {
        leftovers_.append(
            QStringLiteral("%1, the earlier version of %2 (it could not be deleted: %3)")
                .arg(aside_, remote_, error_text(e)));
    }
}

void LarkspanStagedUpload::remove_staged_copy() {
    QString why;
    try {
        locked([&] { connection_->dele(staged_); });
        return;
    } catch (const ftp::NetworkError& e) {
        why = error_text(e);  // no answer: it may well be there
    } catch (const ftp::Error& e) {
        why = error_text(e);
        // The server answered: the copy may never have been made (a transfer refused at once).
        try {
            locked([&] { connection_->size_if_reported(staged_); });
        } catch (const ftp::PermanentReplyError& none) {
            if (none.code() == 550)
                return;  // no such file
        } catch (const ftp::Error&) {
        }
    } catch (...) {
        why = QStringLiteral("the upload was stopped");
    }
    leftovers_.append(QStringLiteral("%1, an incomplete copy of %2 (it could not be deleted: %3)")
                          .arg(staged_, remote_, why));
}
