#include "upload/upload_worker.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "upload/staged_upload.h"

#include <QFile>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

using larkspan::error_text;

namespace ftp = larkspan::ftp;
using Clock = std::chrono::steady_clock;

namespace {

// Thrown when the window goes away in the middle of a request.
class Stopped : public std::runtime_error {
  public:
    // As a std::runtime_error this also matches a std::exception handler, so a handler that must
    // let it pass has to name it first.
    Stopped() : std::runtime_error("The upload was stopped") {}
};

// Thrown when the user cancels the request under way.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("Cancelled") {}
};

// Turns a null connection into an exception, so that make_folder and send_file can use the result
// without a test of their own.
SessionConnection usable(const SessionConnection& connection) {
    if (!connection)
        throw ftp::NetworkError("No session connection is chosen");
    return connection;
}

// Unforced progress reports closer together than this are dropped, except once the file count has
// reached its total.
constexpr auto kReportInterval = std::chrono::milliseconds(50);

// strerror answers in the encoding of the locale, hence fromLocal8Bit and not fromUtf8.
QString system_error(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString not_utf8_message(const QByteArray& path) {
    return QStringLiteral("Error: the local name of ") + shown_path(path) +
           QStringLiteral(" is not valid UTF-8; it is not uploaded");
}

// Trailing slashes go first, otherwise the name would come out empty: "/tmp/a/" is cut to
// "/tmp/a", whose last slash is at 4, giving "a". A lone "/" is kept by the loop and gives an
// empty name.
QByteArray base_name(const QByteArray& path) {
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const int slash = trimmed.lastIndexOf('/');
    return slash < 0 ? trimmed : trimmed.mid(slash + 1);
}

QByteArray join(const QByteArray& folder, const QByteArray& name) {
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString join_remote(const QString& folder, const QString& name) {
    // An empty folder stands for the connection's working folder. Putting a slash before the name
    // here would make it an absolute path from the server's root.
    if (folder.isEmpty())
        return name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// True when the toolkit's text form of the path names the same bytes.
bool round_trips(const QByteArray& native) {
    // With a UTF-8 file name encoding, the byte E9 in "caf\xE9" decodes to U+FFFD, which encodes
    // back as EF BF BD, so the comparison fails and the text form cannot be used to open the file.
    return QFile::encodeName(QFile::decodeName(native)) == native;
}

// A path the FTP client can open for `native`, whose descriptor `fd` keeps open while it is
// used: the path itself when its text form is exact, else the descriptor of the file opened
// by its bytes.
QString openable_path(const QByteArray& native, int& fd) {
    // The -1 stays when the plain path is used; send_file reads it as "nothing to close and no
    // message to rewrite".
    fd = -1;
    if (round_trips(native))
        return QFile::decodeName(native);
    // The caller owns this descriptor and must close it, but not before the transfer is over,
    // because the returned path leads to the file only while it is open.
    fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ftp::LocalFileError(
            ("Cannot open local file " + shown_path(native) + ": " + system_error(errno))
                .toStdString());
    }
    // Descriptor 7 gives "/proc/self/fd/7", plain ASCII that passes through QString unchanged
    // whatever bytes the real name holds.
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}

}  // namespace

// ---- Local names ----

QString shown_path(const QByteArray& native) {
    if (ftp::is_valid_utf8(native))
        return ftp::decode_name(native, true);
    QString out;
    int i = 0;
    while (i < native.size()) {
        const auto lead = static_cast<unsigned char>(native[i]);
        const int length = lead < 0x80           ? 1
                           : (lead >> 5) == 0x6  ? 2
                           : (lead >> 4) == 0xE  ? 3
                           : (lead >> 3) == 0x1E ? 4
                                                 : 0;
        const QByteArray piece = length > 0 ? native.mid(i, length) : QByteArray();
        if (length > 0 && piece.size() == length && ftp::is_valid_utf8(piece)) {
            out += ftp::decode_name(piece, true);
            i += length;
        } else {
            out += QStringLiteral("\\x") +
                   QString::number(lead, 16).toUpper().rightJustified(2, QLatin1Char('0'));
            ++i;
        }
    }
    return out;
}

LocalPath local_path_of(const QString& path) {
    const QChar replacement(0xFFFD);
    // Without U+FFFD nothing was lost in the text, so no folder needs to be read.
    if (!path.contains(replacement))
        return {QFile::encodeName(path), QString()};
    // Component by component: a component holding U+FFFD is looked up in its folder.
    const QStringList parts = path.split(QLatin1Char('/'));
    // Holds the exact bytes resolved so far. Each later lookup opens this path, so a bad name in
    // the middle must be resolved before the parts below it.
    QByteArray native;
    for (int i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        // Splitting "/tmp/x" gives "", "tmp" and "x"; adding the slash before each part but the
        // first restores the leading one.
        if (i > 0)
            native += '/';
        if (!part.contains(replacement)) {
            native += QFile::encodeName(part);
            continue;
        }
        QList<QByteArray> matches;
        // Nothing resolved yet means the path is relative and its first part is looked up in the
        // current directory.
        const QByteArray folder = native.isEmpty() ? QByteArray(".") : native;
        // A folder that cannot be opened leaves the list empty, and the part then falls back to
        // its encoded text.
        if (DIR* dir = ::opendir(folder.constData())) {
            while (const dirent* entry = ::readdir(dir)) {
                const QByteArray name(entry->d_name);
                // Names are compared in their decoded form, where the loss took place: "caf\xE9"
                // and "caf\xE8" both read as "caf" plus U+FFFD, so with both present there are two
                // matches and the error below is returned.
                if (QFile::decodeName(name) == part)
                    matches.append(name);
            }
            ::closedir(dir);
        }
        // Picking one of several matches could upload the wrong file. The path returned ends at
        // the ambiguous part; the parts after it are not added, as it serves for messages only.
        if (matches.size() > 1) {
            return {native + QFile::encodeName(part),
                    QStringLiteral("its name cannot be told from that of another local file (names "
                                   "that are not valid UTF-8); drop it on the window instead")};
        }
        native += matches.isEmpty() ? QFile::encodeName(part) : matches.first();
    }
    return {native, QString()};
}

QByteArray local_path_of_url(const QByteArray& encoded_url) {
    const QUrl url = QUrl::fromEncoded(encoded_url);
    if (!url.isLocalFile())
        return QByteArray();
    // The path is taken still percent-encoded, which is pure ASCII, so toLatin1 loses nothing and
    // "%E9" becomes the single byte E9. Decoding it to text first would lose a byte that is not
    // valid UTF-8.
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

// ---- The worker ----

LarkspanUploadWorker::LarkspanUploadWorker(QObject* parent) : QObject(parent) {
    // Needed for job_finished to carry its outcome over a queued connection between threads.
    qRegisterMetaType<UploadOutcome>();
}

void LarkspanUploadWorker::check_stop() const {
    // Stop is tested before cancel because it ends run without a report, while a cancel still
    // emits job_finished.
    if (stop_->load())
        throw Stopped();
    // Serials are compared as a range: after cancel_through(5), requests 3, 4 and 5 end and 6 goes
    // on. A serial of 0 means an unnumbered request, which cannot be cancelled this way.
    if (serial_ != 0 && serial_ <= cancel_through_->load())
        throw Cancelled();
}

// Records the text only. The caller still has to count the item with file_done, or the progress
// falls short of its total.
void LarkspanUploadWorker::fail(const QString& what, const QString& why) {
    failures_.append(what + QStringLiteral(": ") + why);
}

void LarkspanUploadWorker::locate(const SessionConnection& connection) {
    if (!connection || !connection->is_open())
        return;
    // Declared outside the locked block so that the signal is emitted after the mutex is released;
    // a directly connected slot may then use the connection.
    QString folder;
    try {
        std::lock_guard<std::mutex> lock(connection->mutex());
        folder = connection->pwd();
    } catch (const std::exception&) {
        return;
    }
    Q_EMIT current_folder(folder);
}

// The remote folder the items go to, relative to the connection's working folder (as the
// commands name it), and in `destination` the same folder as the user reads it.
QString LarkspanUploadWorker::resolve_target(const UploadJob& job, QString& destination) {
    QString target = job.target;
    if (!target.isEmpty() && job.target_may_be_file &&
        !remote_folder_exists(target, job.connection)) {
        // The path names no folder, so its last part is dropped: "site/index.html" becomes "site",
        // and "index.html" becomes empty, the working folder.
        const int slash = target.lastIndexOf(QLatin1Char('/'));
        target = slash < 0 ? QString() : target.left(slash);
    }
    QString base;
    // PWD serves only the text shown to the user, so its failure does not end the request.
    if (job.connection && job.connection->is_open()) {
        try {
            {
                std::lock_guard<std::mutex> lock(job.connection->mutex());
                base = job.connection->pwd();
            }
            give_way(job.connection->mutex());
        } catch (const std::exception&) {
            base.clear();  // the first transfer reports what is wrong
        }
    }
    if (target.startsWith(QLatin1Char('/')))
        destination = target;
    else if (base.isEmpty())
        destination = target.isEmpty() ? QStringLiteral("the session's current folder") : target;
    else
        destination = target.isEmpty() ? base : join_remote(base, target);
    return target;
}

void LarkspanUploadWorker::run(const UploadJob& job) {
    last_turn_ = Clock::now();
    bytes_total_ = bytes_done_ = bytes_file_ = 0;
    files_total_ = files_done_ = files_sent_ = files_not_sent_ = 0;
    in_transfer_ = false;
    failures_.clear();
    leftovers_.clear();
    serial_ = job.serial;
    UploadOutcome outcome;
    outcome.kind = job.kind;
    outcome.items = job.paths.size();
    int failed = 0;
    const bool folders = job.kind == UploadJob::Kind::Folders;
    try {
        // Each folder is listed once, up front, so the progress (and a cancel's summary) knows
        // its totals. A folder that cannot be listed is reported when its turn comes.
        std::vector<std::vector<Step>> plans;
        std::vector<QString> plan_errors;
        if (folders) {
            for (const LocalPath& folder : job.paths) {
                // Only the window going away stops the listing: a cancelled request still counts
                // the files it does not send.
                if (stop_->load())
                    throw Stopped();
                plans.emplace_back();
                plan_errors.emplace_back(folder.error);
                if (!folder.error.isEmpty())
                    continue;
                try {
                    plans.back() = plan(folder.native);
                } catch (const ftp::LocalFileError& e) {
                    plan_errors.back() = error_text(e);
                }
                for (const Step& step : plans.back()) {
                    if (step.kind != Step::Kind::Folder) {
                        ++files_total_;
                        bytes_total_ += step.size;
                    }
                }
            }
        } else {
            files_total_ = job.paths.size();
            for (const LocalPath& path : job.paths) {
                struct stat st {};
                if (path.error.isEmpty() && ::stat(path.native.constData(), &st) == 0 &&
                    S_ISREG(st.st_mode))
                    bytes_total_ += st.st_size;
            }
        }
        report_progress(true);
        check_stop();
        const QString target = resolve_target(job, outcome.destination);
        if (folders) {
            bool anything = false;
            for (int i = 0; i < job.paths.size(); ++i) {
                check_stop();
                const QByteArray& folder = job.paths[i].native;
                Q_EMIT log_signal(QStringLiteral("Uploading folder: ") + shown_path(folder));
                const auto index = static_cast<size_t>(i);
                if (!plan_errors[index].isEmpty()) {
                    Q_EMIT log_signal(QStringLiteral("Error uploading folder ") +
                                      shown_path(folder) + QStringLiteral(": ") +
                                      plan_errors[index]);
                    fail(shown_path(folder), plan_errors[index]);
                    ++failed;
                    continue;
                }
                anything = anything || std::any_of(plans[index].begin(), plans[index].end(),
                                                   [](const Step& step) {
                                                       return step.kind != Step::Kind::Folder;
                                                   });
                if (!upload_planned_folder(folder, plans[index], target, job.connection))
                    ++failed;
            }
            check_stop();
            outcome.nothing_to_send = failed == 0 && !anything;
            if (failed == 0) {
                Q_EMIT log_signal(QStringLiteral("Folders uploaded successfully"));
            } else {
                Q_EMIT log_signal(QStringLiteral("Folder upload finished: %1 of %2 folders failed")
                                      .arg(failed)
                                      .arg(job.paths.size()));
            }
        } else {
            for (const LocalPath& path : job.paths) {
                check_stop();
                Q_EMIT log_signal(QStringLiteral("Uploading file: ") + shown_path(path.native));
                if (!path.error.isEmpty()) {
                    Q_EMIT log_signal(QStringLiteral("Error uploading file ") +
                                      shown_path(path.native) + QStringLiteral(": ") + path.error);
                    fail(shown_path(path.native), path.error);
                    file_done(0);
                    ++failed;
                } else if (!ftp_upload_file(path.native, target, job.connection)) {
                    ++failed;
                }
            }
            check_stop();
            if (failed == 0) {
                Q_EMIT log_signal(QStringLiteral("Files uploaded successfully"));
            } else {
                Q_EMIT log_signal(QStringLiteral("File upload finished: %1 of %2 files failed")
                                      .arg(failed)
                                      .arg(job.paths.size()));
            }
        }
    } catch (const Stopped&) {
        // The window is going away: nothing more is sent or reported.
        return;
    } catch (const Cancelled&) {
        outcome.cancelled = true;
        outcome.files_cancelled = in_transfer_ ? 1 : 0;
        files_not_sent_ += std::max(0, files_total_ - files_done_ - outcome.files_cancelled);
        Q_EMIT log_signal(QStringLiteral("Upload cancelled"));
    } catch (const std::exception& e) {
        const QString text = error_text(e);
        fail(folders ? QStringLiteral("folders") : QStringLiteral("files"), text);
        Q_EMIT log_signal((folders ? QStringLiteral("Error uploading folders: ")
                                   : QStringLiteral("Error uploading files: ")) +
                          text);
    }
    in_transfer_ = false;
    report_progress(true);
    outcome.files_sent = files_sent_;
    outcome.files_not_sent = files_not_sent_;
    outcome.failures = failures_;
    outcome.leftovers = leftovers_;
    serial_ = 0;
    Q_EMIT job_finished(outcome);
}

// Top-down, like a walk of the folder: at each folder, its subfolders are created, then its
// files are sent, then its subfolders are entered in the same order. A link to a folder is
// created but not entered. Names are read as the system gives them (bytes), each entry once:
// a name that is not valid UTF-8, or a subfolder that cannot be listed, becomes a step that is
// reported and not sent.
void LarkspanUploadWorker::plan_folder(const QByteArray& folder, const QString& relative,
                                       std::vector<Step>& steps) {
    struct Entry {
        QByteArray name;
        bool is_dir = false;
        bool is_link = false;
        qint64 size = 0;
    };
    std::vector<Entry> entries;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) {
        throw ftp::LocalFileError(
            ("Cannot list the local folder " + shown_path(folder) + ": " + system_error(errno))
                .toStdString());
    }
    const int fd = ::dirfd(dir);
    errno = 0;
    while (const dirent* found = ::readdir(dir)) {
        Entry entry;
        entry.name = QByteArray(found->d_name);
        if (entry.name == "." || entry.name == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.is_link = S_ISLNK(st.st_mode);
        if (::fstatat(fd, found->d_name, &st, 0) == 0) {
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.size = S_ISREG(st.st_mode) ? static_cast<qint64>(st.st_size) : 0;
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const auto remote_name = [&](const Entry& entry) {
        return join_remote(relative, ftp::decode_name(entry.name, true));
    };
    for (const Entry& entry : entries) {
        if (!ftp::is_valid_utf8(entry.name)) {
            Step bad;
            bad.kind = Step::Kind::Unsendable;
            bad.local = join(folder, entry.name);
            bad.problem = not_utf8_message(bad.local);
            steps.push_back(bad);
        } else if (entry.is_dir) {
            steps.push_back(Step{Step::Kind::Folder, join(folder, entry.name), remote_name(entry),
                                 0, QString()});
        }
    }
    for (const Entry& entry : entries) {
        if (!entry.is_dir && ftp::is_valid_utf8(entry.name)) {
            steps.push_back(Step{Step::Kind::File, join(folder, entry.name), remote_name(entry),
                                 entry.size, QString()});
        }
    }
    for (const Entry& entry : entries) {
        if (!entry.is_dir || entry.is_link || !ftp::is_valid_utf8(entry.name))
            continue;
        try {
            plan_folder(join(folder, entry.name), remote_name(entry), steps);
        } catch (const ftp::LocalFileError& e) {
            Step bad;
            bad.kind = Step::Kind::Unsendable;
            bad.local = join(folder, entry.name);
            bad.problem = QStringLiteral("Error: ") + error_text(e);
            steps.push_back(bad);
        }
    }
}

// The folder itself first, under its own name, then its content below it. A folder whose own
// name is not valid UTF-8 cannot be named on the server: nothing of it is sent.
std::vector<LarkspanUploadWorker::Step> LarkspanUploadWorker::plan(const QByteArray& folder) {
    const QByteArray name = base_name(folder);
    if (!ftp::is_valid_utf8(name))
        throw ftp::LocalFileError(("The name of the folder " + shown_path(folder) +
                                   " is not valid UTF-8; it is not uploaded")
                                      .toStdString());
    std::vector<Step> steps;
    QString remote;
    if (!name.isEmpty() && name != "/") {
        remote = ftp::decode_name(name, true);
        steps.push_back(Step{Step::Kind::Folder, folder, remote, 0, QString()});
    }
    plan_folder(folder, remote, steps);
    return steps;
}

bool LarkspanUploadWorker::ftp_upload_folder(const QByteArray& folder, const QString& target,
                                             const SessionConnection& connection) {
    std::vector<Step> steps;
    try {
        steps = plan(folder);
    } catch (const ftp::LocalFileError& e) {
        Q_EMIT log_signal(QStringLiteral("Error uploading folder ") + shown_path(folder) +
                          QStringLiteral(": ") + error_text(e));
        fail(shown_path(folder), error_text(e));
        return false;
    }
    return upload_planned_folder(folder, steps, target, connection);
}

bool LarkspanUploadWorker::upload_planned_folder(const QByteArray& folder,
                                                 const std::vector<Step>& steps,
                                                 const QString& target,
                                                 const SessionConnection& connection) {
    std::size_t next = 0;
    bool all_sent = true;
    try {
        for (; next < steps.size(); ++next) {
            check_stop();
            const Step& step = steps[next];
            switch (step.kind) {
                case Step::Kind::Unsendable:
                    Q_EMIT log_signal(step.problem);
                    fail(shown_path(step.local), step.problem);
                    file_done(0);
                    all_sent = false;
                    break;
                case Step::Kind::Folder:
                    make_folder(join_remote(target, step.remote), connection);
                    break;
                case Step::Kind::File:
                    send_file(step.local, join_remote(target, step.remote), connection, step.size);
                    Q_EMIT log_signal(QStringLiteral("Uploaded file: ") + shown_path(step.local) +
                                      QStringLiteral(" to ") + join_remote(target, step.remote));
                    break;
            }
        }
        return all_sent;
    } catch (const Stopped&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        // The files left unsent count as done for the progress. A file that failed is the
        // failure reported; the files after it (or after a folder that failed) were not sent.
        const bool file_failed = next < steps.size() && steps[next].kind == Step::Kind::File;
        for (std::size_t i = next; i < steps.size(); ++i) {
            if (steps[i].kind == Step::Kind::Folder)
                continue;
            file_done(steps[i].size);
            if (!(file_failed && i == next))
                ++files_not_sent_;
        }
        Q_EMIT log_signal(QStringLiteral("Error uploading folder ") + shown_path(folder) +
                          QStringLiteral(": ") + error_text(e));
        fail(shown_path(folder), error_text(e));
        return false;
    }
}

bool LarkspanUploadWorker::ftp_upload_file(const QByteArray& file, const QString& target,
                                           const SessionConnection& connection) {
    const QByteArray name = base_name(file);
    struct stat st {};
    const qint64 size = ::stat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    if (!ftp::is_valid_utf8(name)) {
        file_done(size);
        Q_EMIT log_signal(not_utf8_message(file));
        fail(shown_path(file), QStringLiteral("its name is not valid UTF-8"));
        return false;
    }
    // decode_name, not QString::fromUtf8: that one drops a leading U+FEFF, and the file would
    // go over the one named without it.
    const QString remote = join_remote(target, ftp::decode_name(name, true));
    try {
        send_file(file, remote, connection, size);
        Q_EMIT log_signal(QStringLiteral("Uploaded file: ") + shown_path(file) +
                          QStringLiteral(" to ") + remote);
        return true;
    } catch (const Stopped&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        file_done(size);
        Q_EMIT log_signal(QStringLiteral("Error uploading file ") + shown_path(file) +
                          QStringLiteral(": ") + error_text(e));
        fail(shown_path(file), error_text(e));
        return false;
    }
}

void LarkspanUploadWorker::make_folder(const QString& remote, const SessionConnection& connection) {
    const SessionConnection c = usable(connection);
    try {
        {
            // The inner block releases the mutex before give_way, which tries to lock it:
            // std::mutex is not recursive. In the handler, unwinding has already released it, so
            // remote_folder_exists can lock it again.
            std::lock_guard<std::mutex> lock(c->mutex());
            c->mkd(remote);
        }
        give_way(c->mutex());
        Q_EMIT log_signal(QStringLiteral("Created remote directory: ") + remote);
    } catch (const ftp::ReplyError&) {
        // A refused MKD does not tell why, so the folder is probed. If it is not there, the
        // original refusal is thrown again and ends the upload of this folder.
        give_way(c->mutex());
        // Updating a site: the folder is there from an earlier upload.
        if (!remote_folder_exists(remote, c))
            throw;
        Q_EMIT log_signal(QStringLiteral("Remote directory exists: ") + remote);
    }
}

// The CWD probe: PWD, CWD into the folder, CWD back, as one operation under the lock.
bool LarkspanUploadWorker::remote_folder_exists(const QString& remote,
                                                const SessionConnection& connection) {
    if (!connection)
        return false;
    bool exists = false;
    {
        // One lock covers the whole probe, because the working folder is changed in between and
        // another thread's relative path would resolve against the wrong one.
        std::lock_guard<std::mutex> lock(connection->mutex());
        try {
            const QString start = connection->pwd();
            connection->cwd(remote);
            // Set between the two CWDs: a failure before this point means "no folder", a failure
            // on the way back does not change the answer.
            exists = true;
            connection->cwd(start);
        } catch (const std::exception&) {
            // A folder entered but not left again is still a folder; the next command reports
            // the connection's state.
        }
    }
    give_way(connection->mutex());
    return exists;
}

void LarkspanUploadWorker::send_file(const QByteArray& local, const QString& remote,
                                     const SessionConnection& connection, qint64 size) {
    const SessionConnection c = usable(connection);
    bytes_file_ = 0;
    const auto on_progress = [this](std::uint64_t sent) {
        check_stop();
        bytes_file_ = static_cast<qint64>(sent);
        report_progress(false);
    };
    int fd = -1;
    const QString path = openable_path(local, fd);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    LarkspanStagedUpload upload(c, remote, [this, c] { give_way(c->mutex()); });
    const auto note_leftovers = [this, &upload, &local] {
        for (const QString& left : upload.leftovers()) {
            Q_EMIT log_signal(QStringLiteral("Warning: left on the server by the upload of ") +
                              shown_path(local) + QStringLiteral(": ") + left);
            leftovers_.append(left);
        }
    };
    in_transfer_ = true;
    try {
        upload.send(path, on_progress);
    } catch (const ftp::LocalFileError& e) {
        in_transfer_ = false;
        note_leftovers();
        if (fd < 0)
            throw;
        // The messages name the file, not the descriptor it was opened through.
        throw ftp::LocalFileError(
            QString::fromUtf8(e.what()).replace(path, shown_path(local)).toStdString());
    } catch (const Cancelled&) {
        // in_transfer_ stays set: this file counts as the one cancelled.
        note_leftovers();
        throw;
    } catch (...) {
        in_transfer_ = false;
        note_leftovers();
        throw;
    }
    in_transfer_ = false;
    note_leftovers();
    ++files_sent_;
    file_done(size);
}

void LarkspanUploadWorker::file_done(qint64 size) {
    // Cleared before the size is added, or the file would count twice: at 100 of 100 bytes, the
    // sum would jump to 200.
    bytes_file_ = 0;
    bytes_done_ += size;
    ++files_done_;
    report_progress(false);
}

void LarkspanUploadWorker::report_progress(bool force) {
    const auto now = Clock::now();
    // Letting the last file through regardless of the interval keeps the display from stopping
    // just short of the end.
    if (!force && files_done_ < files_total_ && now - last_report_ < kReportInterval)
        return;
    last_report_ = now;
    // A file may grow after it was measured: with 900 bytes done, 150 under way and a total of
    // 1000, this reports 1000 and not 1050.
    Q_EMIT progress(std::min(bytes_done_ + bytes_file_, bytes_total_), bytes_total_, files_done_,
                    files_total_);
}

// The connection's lock is not fair: a thread that releases it and asks again at once may get
// it back before a waiting thread wakes. After holding it for a while, the worker waits until
// another thread has taken it (or a short time has passed), so a waiting monitor or tree load
// gets its turn.
void LarkspanUploadWorker::give_way(std::mutex& mutex) {
    // Call it without holding the mutex, since it locks it itself. The time is measured from the
    // last turn given, not from the last lock taken, so many short commands add up as well.
    const auto now = Clock::now();
    if (now - last_turn_ < turn_interval)
        return;
    const auto deadline = now + std::chrono::milliseconds(1);
    while (Clock::now() < deadline) {
        // The sleep comes before the test, leaving the mutex free for a waiting thread to wake and
        // take it.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!mutex.try_lock())
            break;  // another thread has its turn now
        // Nobody has taken it yet, so it is released again before the next sleep. With no one
        // waiting, the loop ends after about a millisecond.
        mutex.unlock();
    }
    last_turn_ = Clock::now();
}
