#pragma once

// Shared parts of the benchmarks that time Larkspan against a peer program: both sides run as
// whole processes, alternately in one run (our side first in one pair, the peer first in the
// next), and each pair gives one time ratio. Also a relay that counts the commands a client
// sends on its control connection, for servers that keep no command log.

#include <QString>
#include <QStringList>

#include <map>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace larkspan_bench {

// Points the temporary folder (TMPDIR) at /dev/shm, so that the test servers' folders and the
// files to upload live in memory, and disk writeback stays out of the timings. Call before any
// temporary folder is made. Returns the folder used.
QString use_memory_temp_folder();

// The file system type of a path, as the kernel names it ("tmpfs", "ext4", ...).
QString file_system_type(const QString& path);

// The path of the larkspan_ftp tool next to the running benchmark's build folder.
QString larkspan_ftp_tool();

struct Command {
    QString program;
    QStringList args;
    QString work_dir;  // empty: the benchmark's own
};

// One whole-process run; the output is discarded. Returns the wall-clock seconds from the
// start of the process to its end; throws std::runtime_error when it fails or exits non-zero.
double run_once(const Command& command);
// The same, returning what the process wrote to its standard output.
QByteArray run_for_output(const Command& command);

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> values);

struct PairedTimes {
    std::vector<double> ours, peer, ratio;  // ratio: ours / peer, pair by pair
};

// `warmup` pairs not counted, then `pairs` counted pairs, alternating which side goes first.
PairedTimes run_pairs(const Command& ours, const Command& peer, int pairs, int warmup);

// Prints "label: ours median, peer median, ratio min/median/max".
void print_pairs(const QString& label, const PairedTimes& times);

// Listens on a loopback port and relays each control connection to 127.0.0.1:`upstream_port`,
// counting the command lines the client sends. Data connections go straight to the server
// (its passive replies name the server's own port), so only the control traffic passes here.
class CommandRelay {
  public:
    explicit CommandRelay(quint16 upstream_port);
    ~CommandRelay();
    CommandRelay(const CommandRelay&) = delete;
    CommandRelay& operator=(const CommandRelay&) = delete;

    quint16 port() const { return port_; }
    QStringList commands() const;  // command lines relayed since the last clear, in order
    void clear();

  private:
    void serve();
    void relay(int client_fd);

    quint16 upstream_port_;
    quint16 port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QStringList commands_;
    std::thread thread_;
};

// The first word of each command line, with its count, most frequent first ("NLST 550, ...").
QString command_summary(const QStringList& commands);

// A file of `mib` MiB of random bytes; false when it could not be written.
bool write_random_file(const QString& path, int mib);

// `count` files of `bytes` bytes each in `folder`, named f00000.txt, f00001.txt, ...; returns
// their names.
QStringList write_small_files(const QString& folder, int count, int bytes);

// A value quoted for a curl config file.
QString curl_quoted(const QString& value);

// A whole-number option and the smallest value it takes.
struct IntOption {
    int* target;
    int minimum;
};
// Reads "--name value" pairs: `ints` take whole numbers (at least their minimum), `texts` any
// value, and "--server scripted|vsftpd|both" sets `servers` when given. Unknown names are
// ignored.
void read_options(QStringList args, const std::map<QString, IntOption>& ints,
                  const std::map<QString, QString*>& texts = {}, QStringList* servers = nullptr);

// The whole-number options every upload benchmark takes: --big-mib, --small-count,
// --small-bytes, --pairs and --warmup.
std::map<QString, IntOption> upload_options(int& big_mib, int& small_count, int min_small_count,
                                            int& small_bytes, int& pairs, int& warmup);

}  // namespace larkspan_bench
