// Uploads one large file and many small files to a local vsftpd, once with our FTP client and
// once with curl (one curl process, so one connection reused for the small files), and prints
// both times and their ratios.
//
//   bench_ftp_upload [--big-mib 512] [--small-count 2000] [--small-bytes 4096] [--rounds 3]
//                    [--curl-args "extra curl options"]
//
// Needs root (vsftpd logs in a throw-away local user) and /usr/bin/curl. The best of the rounds
// is reported for each side.

#include "fixtures/test_ftp_server.h"
#include "platform/ftp/ftp_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

using larkspan::ftp::Client;

namespace {

struct Settings {
    int big_mib = 512;
    int small_count = 2000;
    int small_bytes = 4096;
    int rounds = 3;
    QStringList curl_args;  // extra curl options, e.g. --disable-epsv
};

bool write_big_file(const QString& path, int mib) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < block.size(); i += 4) {
        const quint32 v = QRandomGenerator::global()->generate();
        std::memcpy(block.data() + i, &v, 4);
    }
    for (int i = 0; i < mib; ++i) {
        block[0] = static_cast<char>(i);
        if (f.write(block) != block.size()) {
            return false;
        }
    }
    return true;
}

QString quoted(const QString& s) {
    QString out = s;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// Runs curl with a config file (which carries the credentials, so they never show in the
// process list). Returns the elapsed seconds, or a negative value on failure.
double run_curl(const QString& config, const QStringList& extra) {
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("/usr/bin/curl"),
            QStringList{QStringLiteral("--config"), config} + extra);
    if (!p.waitForStarted() || !p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "curl failed (exit %d)\n", p.exitCode());
        return -1;
    }
    return t.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Settings s;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int v = args[i + 1].toInt();
        if (args[i] == "--big-mib")
            s.big_mib = v;
        else if (args[i] == "--small-count")
            s.small_count = v;
        else if (args[i] == "--small-bytes")
            s.small_bytes = v;
        else if (args[i] == "--rounds")
            s.rounds = std::max(1, v);
        else if (args[i] == "--curl-args")
            s.curl_args = args[i + 1].split(' ', Qt::SkipEmptyParts);
    }
    if (const QString why = larkspan_test::TestVsftpd::skip_reason(); !why.isEmpty()) {
        std::fprintf(stderr, "cannot run: %s\n", qPrintable(why));
        return 2;
    }
    larkspan_test::TestVsftpd server;
    if (!server.start()) {
        std::fprintf(stderr, "vsftpd did not start: %s\n", qPrintable(server.error()));
        return 2;
    }
    QTemporaryDir local;
    const QString big = local.filePath("big.bin");
    std::printf("Preparing %d MiB file and %d files of %d bytes...\n", s.big_mib, s.small_count,
                s.small_bytes);
    if (!write_big_file(big, s.big_mib)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(big));
        return 2;
    }
    QDir(local.path()).mkdir("small");
    QStringList small;
    const QByteArray small_content(s.small_bytes, 's');
    for (int i = 0; i < s.small_count; ++i) {
        QFile f(local.filePath(QStringLiteral("small/f%1.txt").arg(i, 5, 10, QLatin1Char('0'))));
        f.open(QIODevice::WriteOnly);
        f.write(small_content);
        small << f.fileName();
    }
    const QString url = QStringLiteral("ftp://127.0.0.1:%1/").arg(server.port());
    const QString remote_root = server.root();
    QDir(remote_root).mkpath("ours/small");
    QDir(remote_root).mkpath("curl/small");
    QDir(remote_root).mkpath("empty");
    QProcess::execute("/bin/chown", {"-R", server.user(), remote_root});

    // curl config files: the big file, and all small files through one connection.
    const QString cred =
        QStringLiteral("user = %1\n").arg(quoted(server.user() + ":" + server.password()));
    const QString big_cfg = local.filePath("big.curlrc");
    const QString small_cfg = local.filePath("small.curlrc");
    {
        QFile f(big_cfg);
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QTextStream(&f) << "silent\nshow-error\n"
                        << cred << "upload-file = " << quoted(big) << "\n"
                        << "url = " << quoted(url + "curl/big.bin") << "\n";
    }
    {
        QFile f(small_cfg);
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QTextStream out(&f);
        out << "silent\nshow-error\n" << cred;
        for (const QString& path : small) {
            out << "upload-file = " << quoted(path) << "\n"
                << "url = " << quoted(url + "curl/small/" + QFileInfo(path).fileName()) << "\n";
        }
    }

    // curl's fixed cost (process start, login, which takes vsftpd's PAM a noticeable time, and
    // QUIT): a session that only lists an empty folder.
    const QString base_cfg = local.filePath("base.curlrc");
    {
        QFile f(base_cfg);
        f.open(QIODevice::WriteOnly);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QTextStream(&f) << "silent\nshow-error\nlist-only\noutput = /dev/null\n"
                        << cred << "url = " << quoted(url + "empty/") << "\n";
    }
    double curl_base = std::numeric_limits<double>::max();

    double ours_big = std::numeric_limits<double>::max(), curl_big = ours_big;
    double ours_small = ours_big, curl_small = ours_big;
    for (int round = 0; round < s.rounds; ++round) {
        try {
            Client c;
            c.connect(QStringLiteral("127.0.0.1:%1").arg(server.port()), std::chrono::seconds(30));
            c.login(server.user(), server.password());
            QElapsedTimer t;
            t.start();
            c.stor("ours/big.bin", big);
            ours_big = std::min(ours_big, t.nsecsElapsed() / 1e9);
            if (c.size("ours/big.bin") != std::uint64_t(s.big_mib) * 1024 * 1024) {
                std::fprintf(stderr, "size check of our upload failed\n");
                return 1;
            }
            c.dele("ours/big.bin");
            t.restart();
            for (const QString& path : small) {
                c.stor("ours/small/" + QFileInfo(path).fileName(), path);
            }
            ours_small = std::min(ours_small, t.nsecsElapsed() / 1e9);
            c.quit();
        } catch (const larkspan::ftp::Error& e) {
            std::fprintf(stderr, "our client failed: %s\n", e.what());
            return 1;
        }
        const double base = run_curl(base_cfg, s.curl_args);
        const double cb = run_curl(big_cfg, s.curl_args);
        const double cs = run_curl(small_cfg, s.curl_args);
        if (base < 0 || cb < 0 || cs < 0) {
            return 1;
        }
        curl_base = std::min(curl_base, base);
        curl_big = std::min(curl_big, cb);
        curl_small = std::min(curl_small, cs);
        QFile::remove(remote_root + "/curl/big.bin");
        std::printf(
            "round %d: big ours %.3f s, curl %.3f s; small ours %.3f s, curl %.3f s; curl "
            "session without transfer %.3f s\n",
            round + 1, ours_big, cb, ours_small, cs, base);
        std::fflush(stdout);
    }
    const double mib = s.big_mib;
    // Our times cover the transfers only; curl's cover its whole process, so its session
    // cost is subtracted for the adjusted figures.
    const double curl_big_net = std::max(1e-6, curl_big - curl_base);
    const double curl_small_net = std::max(1e-6, curl_small - curl_base);
    std::printf("\ncurl session without transfer (start, login, QUIT): %.3f s\n", curl_base);
    std::printf(
        "Large file (%d MiB): ours %.3f s (%.0f MiB/s); curl %.3f s, %.3f s without "
        "its session cost (%.0f MiB/s)\n",
        s.big_mib, ours_big, mib / ours_big, curl_big, curl_big_net, mib / curl_big_net);
    std::printf("  throughput ratio ours/curl: %.3f raw, %.3f adjusted (target >= 0.95)\n",
                curl_big / ours_big, curl_big_net / ours_big);
    std::printf(
        "Small files (%d x %d bytes): ours %.3f s; curl %.3f s, %.3f s without its "
        "session cost\n",
        s.small_count, s.small_bytes, ours_small, curl_small, curl_small_net);
    std::printf("  time ratio ours/curl: %.3f raw, %.3f adjusted (target <= 1.10)\n",
                ours_small / curl_small, ours_small / curl_small_net);
    return 0;
}
