/*
 * Builds the program's spdlog logger and turns messages into single-line records. make_app_logger
 * gets a descriptor from open_private_log and gives it to an FdSink; when that fails it takes a
 * null sink instead, so callers receive a usable logger either way. log_info passes text through
 * visible_text before logging it, and log_info_lines does the same for each line of a block. The
 * sink's base class holds a mutex around sink_it_, which keeps records from different threads from
 * mixing.
 */
#include "app/app_log.h"

#include "platform/ui/console.h"

#include <QDir>
#include <QFileInfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspan {

namespace {

// The level name in capitals ("INFO"), as the log's readers expect.
class UpperLevelName : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto name = spdlog::level::to_string_view(msg.level);
        // toupper is undefined for negative values, hence the cast through unsigned char.
        for (char c : name)
            dest.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelName>();
    }
};

// Appends the formatted records to a file descriptor of its own.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Takes ownership of the descriptor, which the destructor closes; copying is deleted because
    // two owners would close it twice.
    explicit FdSink(int fd) : fd_(fd) {}
    ~FdSink() override { ::close(fd_); }
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* data = buf.data();
        std::size_t left = buf.size();
        // write may take part of the data: if 60 bytes of a 100-byte record go out, data moves on
        // by 60 and left becomes 40 for the next round. A call interrupted by a signal is repeated
        // from the same place.
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // a full disk costs the record, not the program
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Nothing to do: sink_it_ writes straight to the descriptor and keeps no buffer between
    // records.
    void flush_() override {}

  private:
    int fd_;
};

// Opens the log for appending, only in a folder of this user and never through a link: the
// working folder may be one that others can write to. Returns the descriptor, or -1 with the
// reason in `why`.
int open_private_log(const QString& file, QString& why) {
    const QString folder = QFileInfo(file).path();
    const QByteArray native_folder = QFile::encodeName(folder);
    // Creates the last folder of the path but not its parents. EEXIST is no failure here, since
    // the lstat below decides whether what exists will do.
    if (::mkdir(native_folder.constData(), 0700) != 0 && errno != EEXIST) {
        why = QStringLiteral("cannot create the folder ") + folder + QStringLiteral(": ") +
              QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // lstat looks at the link itself, so a link to a folder fails S_ISDIR.
    if (::lstat(native_folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        why = QStringLiteral("the folder ") + folder +
              QStringLiteral(" is a link or belongs to another user");
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a reader if the name belongs to a FIFO, and
    // O_NOFOLLOW makes it fail on a link. The mode 0600 counts only when the file is created.
    const int fd =
        ::open(QFile::encodeName(file).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = QStringLiteral("cannot open ") + file + QStringLiteral(": ") +
              QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // Checked on the open descriptor, not the path, so the answer is about the very file that will
    // be written. A link count other than 1 means the file has another name elsewhere, or none.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
        ::close(fd);
        why = file + QStringLiteral(" is not a file of this user alone");
        return -1;
    }
    // Non-blocking mode was needed for the open alone; the writes that follow should wait.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

std::shared_ptr<spdlog::logger> make_app_logger(const QString& file) {
    spdlog::sink_ptr sink;
    QString why;
    const int fd = open_private_log(file, why);
    if (fd >= 0) {
        sink = std::make_shared<FdSink>(fd);
    } else {
        std::cerr << "Application log off: " << visible_text(why).toStdString() << '\n';
        sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    }
    auto logger = std::make_shared<spdlog::logger>("larkspan", std::move(sink));
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // '*' is registered as a flag of its own, so "%*" in the pattern calls UpperLevelName; "%e"
    // gives the milliseconds.
    formatter->add_flag<UpperLevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    return logger;
}

void log_info(spdlog::logger& logger, const QString& message) {
    // Handed over as a ready string view, so braces in a message are not read as format
    // placeholders.
    const QByteArray utf8 = visible_text(message).toUtf8();
    logger.info(spdlog::string_view_t(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// Empty pieces are kept: "a\nb\n" gives three records, the last one empty.
void log_info_lines(spdlog::logger& logger, const QString& block) {
    for (const QString& line : block.split(QLatin1Char('\n')))
        log_info(logger, line);
}

}  // namespace larkspan
