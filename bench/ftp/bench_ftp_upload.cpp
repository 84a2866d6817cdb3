// Times uploads by Larkspan against peer programs, both as whole processes (start, connect,
// log in, upload, QUIT): one large file against curl, many small files against `lftp mput`.
// Our side is the larkspan_ftp tool on Larkspan's FTP client. The two run alternately in one
// run, each pair giving one time ratio, on the scripted test server and on vsftpd, with the
// servers' folders and the local files in memory. Also counts the commands each side sends.
//
//   bench_ftp_upload [--server scripted|vsftpd|both] [--big-mib 256] [--small-count 1000]
//                    [--small-bytes 4096] [--pairs 7] [--warmup 1]

#include "bench_servers.h"
#include "paired_runs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace larkspan_bench;

namespace {

// A curl config file (it carries the credentials, so they never show in the process list).
QString curl_config(const QString& folder, const BenchServer& server, const QString& local,
                    quint16 port) {
    const QString path = folder + QStringLiteral("/big-%1.curlrc").arg(port);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(QStringLiteral("silent\nshow-error\nuser = %1\nupload-file = %2\nurl = %3\n")
                .arg(curl_quoted(server.user() + ":" + server.password()), curl_quoted(local),
                     curl_quoted(QStringLiteral("ftp://127.0.0.1:%1/big.bin").arg(port)))
                .toUtf8());
    return path;
}

void print_commands(const char* what, const QStringList& ours, const QStringList& peer,
                    const char* peer_name) {
    std::printf("  commands, %s: larkspan %lld (%s)\n                %s %lld (%s)\n", what,
                static_cast<long long>(ours.size()), qPrintable(command_summary(ours)), peer_name,
                static_cast<long long>(peer.size()), qPrintable(command_summary(peer)));
}

}  // namespace

int main(int argc, char* argv[]) {
    const QString temp = use_memory_temp_folder();
    QCoreApplication app(argc, argv);
    QStringList servers{"scripted", "vsftpd"};
    int big_mib = 256, small_count = 1000, small_bytes = 4096, pairs = 7, warmup = 1;
    read_options(app.arguments().mid(1),
                 upload_options(big_mib, small_count, 1, small_bytes, pairs, warmup), {}, &servers);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    if (curl.isEmpty() || lftp.isEmpty()) {
        std::fprintf(stderr, "curl and lftp are needed (scripts/setup.sh --bench)\n");
        return 2;
    }

    QTemporaryDir local;
    const QString big = local.filePath(QStringLiteral("big.bin"));
    const QString small_folder = local.filePath(QStringLiteral("small"));
    QDir().mkpath(small_folder);
    if (!write_random_file(big, big_mib)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(big));
        return 2;
    }
    const QStringList small = write_small_files(small_folder, small_count, small_bytes);
    std::printf(
        "large file %d MiB, %d small files of %d bytes; local files and server folders "
        "in %s (%s)\n",
        big_mib, small_count, small_bytes, qPrintable(temp),
        qPrintable(file_system_type(local.path())));

    int status = 0;
    for (const QString& kind : servers) {
        BenchServer server;
        if (!server.start(kind)) {
            status = 2;
            continue;
        }
        std::printf("%s (folder on %s)\n", qPrintable(kind),
                    qPrintable(file_system_type(server.root())));
        auto ours = [&](quint16 port, const QStringList& files, const QString& dir) {
            return Command{
                larkspan_ftp_tool(),
                QStringList{"--host", QStringLiteral("ftp://127.0.0.1:%1").arg(port), "--user",
                            server.user(), "--password-file", server.password_file(), "upload"} +
                    files,
                dir};
        };
        auto mput = [&](quint16 via_port) {
            return Command{
                lftp,
                {"-f", server.lftp_script(QStringLiteral("mput-%1.lftp").arg(via_port),
                                          "lcd " + small_folder + "\nmput f*.txt", via_port)},
                {}};
        };
        try {
            // Commands, counted on the control connection (one run of each, not timed).
            CommandRelay relay(server.port());
            run_once(ours(relay.port(), {big}, {}));
            const QStringList our_big = relay.commands();
            relay.clear();
            run_once(Command{
                curl, {"--config", curl_config(local.path(), server, big, relay.port())}, {}});
            print_commands("large file", our_big, relay.commands(), "curl");
            relay.clear();
            run_once(ours(relay.port(), small, small_folder));
            const QStringList our_small = relay.commands();
            relay.clear();
            run_once(mput(relay.port()));
            print_commands("small files", our_small, relay.commands(), "lftp");

            const PairedTimes big_times = run_pairs(
                ours(server.port(), {big}, {}),
                Command{
                    curl, {"--config", curl_config(local.path(), server, big, server.port())}, {}},
                pairs, warmup);
            if (QFileInfo(server.root() + "/big.bin").size() != qint64(big_mib) * 1024 * 1024)
                throw std::runtime_error("the large file on the server has the wrong size");
            print_pairs(QStringLiteral("  large file, larkspan / curl (%1)").arg(kind), big_times);
            print_pairs(
                QStringLiteral("  small files, larkspan / lftp mput (%1)").arg(kind),
                run_pairs(ours(server.port(), small, small_folder), mput(0), pairs, warmup));
            if (QDir(server.root()).entryList({"f*.txt"}, QDir::Files).size() != small_count)
                throw std::runtime_error("small files missing on the server");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(kind), e.what());
            status = 1;
        }
    }
    return status;
}
