/*
 * Runs two programs as child processes in alternating order, times each from start to exit, and
 * reduces the times to a minimum, median and maximum. run_pairs calls run_once for both sides and
 * keeps one ratio per counted pair, which print_pairs passes through spread. A loopback relay with
 * its own thread forwards a control connection and records the client's lines under a mutex, so
 * another thread can read or clear them. The remaining helpers prepare test files, quote values
 * and read options.
 */
#include "paired_runs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace larkspan_bench {

// Child processes inherit TMPDIR, so the servers and tools started later follow it as well. When
// /dev/shm is missing or not writable, the environment stays as it was and Qt's own temporary path
// is returned.
QString use_memory_temp_folder() {
    const QString shm = QStringLiteral("/dev/shm");
    if (QFileInfo(shm).isDir() && QFileInfo(shm).isWritable()) {
        qputenv("TMPDIR", shm.toLocal8Bit());
        return shm;
    }
    return QDir::tempPath();
}

QString file_system_type(const QString& path) {
    struct statfs info {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("unknown");
    // The cast makes the value unsigned like the case labels. A type not listed comes back as its
    // hexadecimal number, so a report still tells two file systems apart.
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x01021994UL:
            return QStringLiteral("tmpfs");
        case 0x858458f6UL:
            return QStringLiteral("ramfs");
        case 0xEF53UL:
            return QStringLiteral("ext4");
        case 0x58465342UL:
            return QStringLiteral("xfs");
        case 0x9123683EUL:
            return QStringLiteral("btrfs");
        case 0x794c7630UL:
            return QStringLiteral("overlayfs");
        default:
            return QStringLiteral("0x%1").arg(static_cast<qulonglong>(info.f_type), 0, 16);
    }
}

QString larkspan_ftp_tool() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/larkspan_ftp");
}

namespace {
void start(QProcess& process, const Command& command) {
    if (!command.work_dir.isEmpty())
        process.setWorkingDirectory(command.work_dir);
    process.start(command.program, command.args);
}

// Call it after the process has finished. A crash counts as a failure just as a non-zero exit code
// does, and the child's standard error goes into the message.
void check(QProcess& process, const Command& command) {
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        throw std::runtime_error(QStringLiteral("%1 failed (exit %2): %3")
                                     .arg(QFileInfo(command.program).fileName())
                                     .arg(process.exitCode())
                                     .arg(QString::fromLocal8Bit(process.readAllStandardError()))
                                     .toStdString());
    }
}
}  // namespace

double run_once(const Command& command) {
    QProcess process;
    // With the output sent to the null device, reading it through a pipe takes no part in the
    // measured time.
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    start(process, command);
    // -1 means no time limit, so a slow run is never cut short, but a child that hangs also holds
    // up the benchmark.
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        throw std::runtime_error("cannot run " + command.program.toStdString());
    // The clock is read before check, so building an error message is not timed.
    const double seconds = timer.nsecsElapsed() / 1e9;
    check(process, command);
    return seconds;
}

QByteArray run_for_output(const Command& command) {
    QProcess process;
    start(process, command);
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        throw std::runtime_error("cannot run " + command.program.toStdString());
    check(process, command);
    return process.readAllStandardOutput();
}

// The values come in as a copy, so sorting leaves the caller's run order alone. An empty list
// gives three zeros. An even count averages the middle two: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
Spread spread(std::vector<double> values) {
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

PairedTimes run_pairs(const Command& ours, const Command& peer, int pairs, int warmup) {
    PairedTimes times;
    for (int i = 0; i < warmup + pairs; ++i) {
        double a = 0, b = 0;
        // The order follows i across warm-up and counted pairs alike. With warmup 1 and pairs 7, i
        // runs from 0 to 7: pair 0 is dropped, pair 1 starts with the peer, and seven ratios
        // remain.
        if (i % 2 == 0) {
            a = run_once(ours);
            b = run_once(peer);
        } else {
            b = run_once(peer);
            a = run_once(ours);
        }
        if (i < warmup)
            continue;
        times.ours.push_back(a);
        times.peer.push_back(b);
        // Below 1 means our side was faster in this pair. Both runs are neighbours in time, so a
        // slow spell of the machine tends to touch both.
        times.ratio.push_back(a / b);
    }
    return times;
}

void print_pairs(const QString& label, const PairedTimes& times) {
    const Spread ours = spread(times.ours);
    const Spread peer = spread(times.peer);
    // The median of the pair ratios can differ from the ratio of the medians: ours 1, 2, 9 against
    // peer 1, 4, 3 gives ratios 1, 0.5, 3 with median 1, while the medians give 2 / 3.
    const Spread ratio = spread(times.ratio);
    std::printf(
        "%s: %zu pairs, larkspan median %.3f s, peer median %.3f s, ratio min %.2f "
        "median %.2f max %.2f\n",
        qPrintable(label), times.ratio.size(), ours.median, peer.median, ratio.min, ratio.median,
        ratio.max);
    std::fflush(stdout);
}

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
// thread starts last, once the socket, the wake pipe and port_ are ready for use.
CommandRelay::CommandRelay(quint16 upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(wake_) != 0) {
        throw std::runtime_error("the command relay cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

CommandRelay::~CommandRelay() {
    // The flag is set before the byte is written, so a thread woken by the pipe already sees it.
    // The descriptors are closed after the join, because the thread polls them until it ends.
    stop_ = true;
    if (::write(wake_[1], "x", 1) < 0) {
        // The thread then ends at its next poll time-out.
    }
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

QStringList CommandRelay::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void CommandRelay::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

void CommandRelay::serve() {
    while (!stop_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A wake-up or a time-out goes back to the loop condition, where stop_ is tested. The
        // one-second limit bounds the wait even if no wake byte arrives.
        if (::poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept(listen_fd_, nullptr, nullptr);
        if (client >= 0)
            relay(client);  // one control connection at a time is all a benchmark run opens
    }
}

void CommandRelay::relay(int client_fd) {
    const int server_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(upstream_port_);
    if (server_fd < 0 ||
        ::connect(server_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(client_fd);
        if (server_fd >= 0)
            ::close(server_fd);
        return;
    }
    // Holds the start of a command whose line end has not been read yet, since a read can stop
    // anywhere in a line.
    QByteArray pending;
    char buffer[65536];
    bool open = true;
    while (open && !stop_) {
        // The wake pipe is here just to end the wait. Its byte is never read, so it stays readable
        // and also wakes serve after relay returns.
        pollfd fds[3] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, 1000) <= 0)
            continue;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors go on to read as well, which then reports the end or the
            // failure. Skipping them would make poll return at once, again and again.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0) {
                open = false;
                break;
            }
            const int to = i == 0 ? server_fd : client_fd;
            // A write may take fewer bytes than offered, so the rest is sent in further rounds
            // before the next read reuses the buffer.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += w;
            }
            if (i != 0)
                continue;
            pending.append(buffer, static_cast<int>(n));
            // Takes out each complete line. If "USER a\r\nPA" and then "SS x\r\n" arrive, the
            // first read records "USER a" and keeps "PA", and the second completes the PASS line,
            // whose argument is masked before it is stored.
            for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
                QString line = QString::fromLatin1(pending.left(end)).trimmed();
                pending.remove(0, end + 1);
                if (line.startsWith(QLatin1String("PASS "), Qt::CaseInsensitive))
                    line = QStringLiteral("PASS ******");
                std::lock_guard<std::mutex> lock(mutex_);
                commands_.append(line);
            }
        }
    }
    ::close(client_fd);
    ::close(server_fd);
}

// Verbs are counted without regard to case: "CWD a", "cwd b" and "PWD" give "CWD 2, PWD 1". Verbs
// with equal counts have no promised order.
QString command_summary(const QStringList& commands) {
    QMap<QString, int> counts;
    for (const QString& line : commands)
        ++counts[line.section(QLatin1Char(' '), 0, 0).toUpper()];
    QList<QPair<int, QString>> sorted;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList parts;
    for (const auto& [count, verb] : sorted)
        parts.append(QStringLiteral("%1 %2").arg(verb).arg(count));
    return parts.join(QStringLiteral(", "));
}

bool write_random_file(const QString& path, int mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // One random block is made and written again for each MiB, which keeps preparation short. Its
    // size is a multiple of 4, so the four-byte copies end exactly at its end.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < block.size(); i += 4) {
        const quint32 v = QRandomGenerator::global()->generate();
        std::memcpy(block.data() + i, &v, 4);
    }
    for (int i = 0; i < mib; ++i) {
        // Changes the first byte so that neighbouring blocks differ; the value repeats after 256
        // blocks.
        block[0] = static_cast<char>(i);
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

QStringList write_small_files(const QString& folder, int count, int bytes) {
    QStringList names;
    const QByteArray content(bytes, 's');
    for (int i = 0; i < count; ++i) {
        // Padding to five digits keeps name order equal to number order up to f99999.txt.
        names << QStringLiteral("f%1.txt").arg(i, 5, 10, QLatin1Char('0'));
        QFile f(folder + QLatin1Char('/') + names.last());
        f.open(QIODevice::WriteOnly);
        f.write(content);
    }
    return names;
}

QString curl_quoted(const QString& value) {
    QString out = value;
    // Backslashes are doubled first; the other way round, those added before quotes would be
    // doubled too. The value a"b\c becomes "a\"b\\c".
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

void read_options(QStringList args, const std::map<QString, IntOption>& ints,
                  const std::map<QString, QString*>& texts, QStringList* servers) {
    // Options are taken two at a time, so a last name without a value is left unread. Text that is
    // no number reads as 0 and is then raised to the minimum: "--pairs x" gives 1.
    while (args.size() >= 2) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        if (const auto it = ints.find(option); it != ints.end())
            *it->second.target = std::max(it->second.minimum, value.toInt());
        else if (const auto text = texts.find(option); text != texts.end())
            *text->second = value;
        else if (option == "--server" && servers)
            *servers = value == "both" ? QStringList{"scripted", "vsftpd"} : QStringList{value};
    }
}

// The map points at the caller's variables, which must outlive it. Their starting values stay as
// defaults for options not given.
std::map<QString, IntOption> upload_options(int& big_mib, int& small_count, int min_small_count,
                                            int& small_bytes, int& pairs, int& warmup) {
    return {{"--big-mib", {&big_mib, 1}},
            {"--small-count", {&small_count, min_small_count}},
            {"--small-bytes", {&small_bytes, 0}},
            {"--pairs", {&pairs, 1}},
            {"--warmup", {&warmup, 0}}};
}

}  // namespace larkspan_bench
