// Times uploads over explicit FTP over TLS by Larkspan against curl (and lftp), both as whole
// processes (start, connect, AUTH TLS, log in, PBSZ/PROT P, upload, QUIT): one large file, and many
// small files over one control connection, every data connection encrypted. Our side is the
// larkspan_ftp tool with the host "ftps://127.0.0.1:PORT"; curl runs with --ssl-reqd. Both
// trust the test CA that signed the server's certificate (SSL_CERT_FILE for ours, --cacert
// for curl), so both verify it. The two run alternately in one run, each pair giving one time
// ratio, on the scripted test server and on vsftpd (which requires the data connections to
// resume the control connection's TLS session), with the servers' folders and the local
// files in memory. The commands each side sends are counted from the server's own log in
// separate runs (a relay cannot read an encrypted control connection).
//
// --tls-max sets the highest TLS version the servers offer: "1.2", "1.3", or "auto" (the
// default): TLS 1.3 on the scripted server, TLS 1.2 on vsftpd, because curl 7.88 often opens
// a TLS 1.3 data connection without resuming the control connection's session, which vsftpd
// refuses ("522 SSL connection failed: session reuse required").
//
// The small files also go against `lftp mput` (ftp:ssl-force, ftp:ssl-protect-data, the
// certificate verified) when lftp is installed: curl pauses for a second before some of its
// data connections on a reused control connection, so curl alone says little about them.
// --curl-small-pairs sets how many pairs the small files run against curl (0: none).
//
//   bench_ftps_upload [--server scripted|vsftpd|proftpd|both] [--big-mib 512] [--small-count 2000]
//                     [--small-bytes 4096] [--pairs 7] [--warmup 1] [--tls-max auto]
//                     [--curl-small-pairs N]

#include "bench_servers.h"
#include "fixtures/test_certificates.h"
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
using larkspan_test::FtpTls;

namespace {

// A curl config file uploading `files` (local paths) under their names over one connection
// with TLS required (it carries the credentials, so they never show in the process list).
QString curl_config(const QString& path, const BenchServer& server, const QStringList& files,
                    const QString& ca_file) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QString text =
        QStringLiteral("silent\nshow-error\nssl-reqd\ncacert = %1\nuser = %2\n")
            .arg(curl_quoted(ca_file), curl_quoted(server.user() + ":" + server.password()));
    for (const QString& file : files) {
        text += QStringLiteral("upload-file = %1\nurl = %2\n")
                    .arg(curl_quoted(file), curl_quoted(QStringLiteral("ftp://127.0.0.1:%1/%2")
                                                            .arg(server.port())
                                                            .arg(QFileInfo(file).fileName())));
    }
    f.write(text.toUtf8());
    return path;
}

void print_commands(const char* what, const QStringList& ours, const char* peer_name,
                    const QStringList& peer) {
    std::printf("  commands, %s: larkspan %lld (%s)\n                %s %lld (%s)\n", what,
                static_cast<long long>(ours.size()), qPrintable(command_summary(ours)), peer_name,
                static_cast<long long>(peer.size()), qPrintable(command_summary(peer)));
}

// The commands `command` makes the server receive (its log grows by them).
QStringList commands_of(const BenchServer& server, const Command& command) {
    const int before = server.commands().size();
    run_once(command);
    return server.commands().mid(before);
}

}  // namespace

int main(int argc, char* argv[]) {
    const QString temp = use_memory_temp_folder();
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    QStringList servers{"scripted", "vsftpd"};
    int big_mib = 512, small_count = 2000, small_bytes = 4096, pairs = 7, warmup = 1;
    QString tls_max = QStringLiteral("auto");
    int small_pairs = -1;  // -1: as many as --pairs
    bool with_curl_small = true;
    auto ints = upload_options(big_mib, small_count, 1, small_bytes, pairs, warmup);
    ints.insert({"--curl-small-pairs", {&small_pairs, 0}});
    read_options(app.arguments().mid(1), ints, {{"--tls-max", &tls_max}}, &servers);
    if (small_pairs < 0)
        small_pairs = pairs;
    with_curl_small = small_pairs > 0;
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "curl is needed (scripts/setup.sh --bench)\n");
        return 2;
    }
    const larkspan_test::TestCertificates& certs = larkspan_test::TestCertificates::get();
    if (!certs.ok()) {
        std::fprintf(stderr, "no test certificates: %s\n", qPrintable(certs.error()));
        return 2;
    }
    // Our client verifies against OpenSSL's default trust store, which this variable names.
    qputenv("SSL_CERT_FILE", QFile::encodeName(certs.ca_file()));

    QTemporaryDir local;
    const QString big = local.filePath(QStringLiteral("big.bin"));
    const QString small_folder = local.filePath(QStringLiteral("small"));
    QDir().mkpath(small_folder);
    if (!write_random_file(big, big_mib)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(big));
        return 2;
    }
    const QStringList small = write_small_files(small_folder, small_count, small_bytes);
    QStringList small_paths;
    for (const QString& name : small)
        small_paths << small_folder + QLatin1Char('/') + name;
    std::printf(
        "TLS: large file %d MiB, %d small files of %d bytes; local files and server folders "
        "in %s (%s)\n",
        big_mib, small_count, small_bytes, qPrintable(temp),
        qPrintable(file_system_type(local.path())));

    int status = 0;
    for (const QString& kind : servers) {
        const QString version =
            tls_max == QLatin1String("1.2") || tls_max == QLatin1String("1.3")
                ? tls_max
                : (kind == QLatin1String("vsftpd") ? QStringLiteral("1.2") : QStringLiteral("1.3"));
        const QString max_version = version == QLatin1String("1.2") ? version : QString();
        auto ours = [&](const BenchServer& server, const QStringList& files, const QString& dir) {
            return Command{
                larkspan_ftp_tool(),
                QStringList{"--host", QStringLiteral("ftps://127.0.0.1:%1").arg(server.port()),
                            "--user", server.user(), "--password-file", server.password_file(),
                            "upload"} +
                    files,
                dir};
        };
        auto with_curl = [&](const BenchServer& server, const QString& name,
                             const QStringList& files) {
            return Command{
                curl,
                {"--config", curl_config(local.filePath(name), server, files, certs.ca_file())},
                {}};
        };
        auto with_lftp = [&](const BenchServer& server, const QString& name) {
            return Command{lftp,
                           {"-f", server.lftp_script(name, "lcd " + small_folder + "\nmput f*.txt",
                                                     0, certs.ca_file())},
                           {}};
        };
        try {
            // Commands, from the server's log (one untimed run of each; vsftpd logs only in a
            // server of its own, so that the timed runs do not pay for the log).
            {
                BenchServer counting;
                if (!counting.start(kind, FtpTls::Required, true, max_version)) {
                    status = 2;
                    continue;
                }
                print_commands(
                    "large file", commands_of(counting, ours(counting, {big}, {})), "curl",
                    commands_of(counting, with_curl(counting, "count-big.curlrc", {big})));
                const QStringList our_small =
                    commands_of(counting, ours(counting, small, small_folder));
                if (with_curl_small)
                    print_commands("small files", our_small, "curl",
                                   commands_of(counting, with_curl(counting, "count-small.curlrc",
                                                                   small_paths)));
                if (!lftp.isEmpty())
                    print_commands("small files", our_small, "lftp",
                                   commands_of(counting, with_lftp(counting, "count.lftp")));
            }

            BenchServer server;
            if (!server.start(kind, FtpTls::Required, false, max_version)) {
                status = 2;
                continue;
            }
            std::printf("%s, TLS required, TLS %s at most (folder on %s)\n", qPrintable(kind),
                        qPrintable(version), qPrintable(file_system_type(server.root())));
            const PairedTimes big_times = run_pairs(
                ours(server, {big}, {}), with_curl(server, "big.curlrc", {big}), pairs, warmup);
            if (QFileInfo(server.root() + "/big.bin").size() != qint64(big_mib) * 1024 * 1024)
                throw std::runtime_error("the large file on the server has the wrong size");
            print_pairs(QStringLiteral("  large file over TLS, larkspan / curl (%1)").arg(kind),
                        big_times);
            const auto check_small = [&] {
                if (QDir(server.root()).entryList({"f*.txt"}, QDir::Files).size() != small_count)
                    throw std::runtime_error("small files missing on the server");
            };
            if (with_curl_small) {
                print_pairs(
                    QStringLiteral("  small files over TLS, larkspan / curl (%1)").arg(kind),
                    run_pairs(ours(server, small, small_folder),
                              with_curl(server, "small.curlrc", small_paths), small_pairs, warmup));
                check_small();
            }
            if (!lftp.isEmpty()) {
                print_pairs(
                    QStringLiteral("  small files over TLS, larkspan / lftp mput (%1)").arg(kind),
                    run_pairs(ours(server, small, small_folder), with_lftp(server, "mput.lftp"),
                              pairs, warmup));
                check_small();
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(kind), e.what());
            status = 1;
        }
    }
    return status;
}
