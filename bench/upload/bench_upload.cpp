// Times the upload window's path (larkspan_upload, the window's upload worker as a whole
// process) against `lftp -e "mirror -R"` and curl, on the same server in the same run: a
// folder of many small files in subfolders, and a folder holding one large file.

#include "bench_servers.h"
#include "paired_runs.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <stdexcept>

using namespace larkspan_bench;

namespace {

// Closes the quoted text, adds an escaped quote and opens it again, since /bin/sh allows no escape
// inside single quotes: it's becomes 'it'\''s'. Each path or argument spliced into a command line
// must pass through here, or a space in a folder name would split it.
QString shell_quoted(const QString& s) {
    QString out = s;
    out.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// Every file below `folder`, relative to it, in name order.
QStringList files_below(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    // QDirIterator promises no order, so the sort is what makes the curl config list the files the
    // same way on each run.
    out.sort();
    return out;
}

}  // namespace

int main(int argc, char* argv[]) {
    const QString temp = use_memory_temp_folder();
    QCoreApplication app(argc, argv);
    QStringList servers{"scripted", "vsftpd"};
    int big_mib = 512, small_count = 2000, small_bytes = 4096, pairs = 3, warmup = 1;
    read_options(app.arguments().mid(1),
                 upload_options(big_mib, small_count, 20, small_bytes, pairs, warmup), {},
                 &servers);
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    // Both peers are looked up before any file is written, so a missing one ends the program with
    // status 2 at once.
    if (curl.isEmpty() || lftp.isEmpty()) {
        std::fprintf(stderr, "curl and lftp are needed (scripts/setup.sh --bench)\n");
        return 2;
    }
    const QString tool = QCoreApplication::applicationDirPath() + "/larkspan_upload";

    // small/d00..d19 with the small files spread over them; big/ with one file.
    QTemporaryDir local;
    const QString small = local.filePath(QStringLiteral("small"));
    const QString big = local.filePath(QStringLiteral("big"));
    const QByteArray content(small_bytes, 's');
    for (int i = 0; i < small_count; ++i) {
        // Folder and file names are zero-padded so that name order is also number order: file 23
        // becomes small/d03/f00023.txt. The 20 here must agree with the folder count in the report
        // line below.
        const QString dir = small + QStringLiteral("/d%1").arg(i % 20, 2, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/f%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        f.open(QIODevice::WriteOnly);
        f.write(content);
    }
    QDir().mkpath(big);
    if (!write_random_file(big + "/big.bin", big_mib)) {
        std::fprintf(stderr, "cannot write the large file\n");
        return 2;
    }
    std::printf(
        "%d small files of %d bytes in 20 folders; one file of %d MiB; local files and "
        "server folders in %s (%s)\n",
        small_count, small_bytes, big_mib, qPrintable(temp),
        qPrintable(file_system_type(local.path())));

    // Stays 0 when all servers ran through. A server that does not start sets 2, an exception
    // during its runs sets 1, and the loop goes on to the next server in both cases.
    int status = 0;
    for (const QString& kind : servers) {
        BenchServer server;
        if (!server.start(kind)) {
            status = 2;
            continue;
        }
        std::printf("%s (folder on %s)\n", qPrintable(kind),
                    qPrintable(file_system_type(server.root())));
        const QString target = server.root() + "/t";
        // Every run starts from an empty target folder, made the same way for each side.
        QString fresh = "rm -rf " + shell_quoted(target) + " && mkdir " + shell_quoted(target);
        // The folder is made by the user running the benchmark, so for vsftpd it is handed to the
        // account the clients log in with.
        if (kind == "vsftpd")
            fresh += " && chown " + shell_quoted(server.user()) + " " + shell_quoted(target);
        // Builds one shell line: reset the target, then run the program. The && stops the program
        // from running on a folder that could not be reset, and exec puts the program in the
        // shell's place instead of leaving a shell waiting above it. Both sides of a pair carry
        // the same reset, so its cost falls on both.
        const auto in_shell = [&](const QString& program, const QStringList& program_args) {
            QString line = fresh + " && exec " + shell_quoted(program);
            for (const QString& a : program_args)
                line += " " + shell_quoted(a);
            return Command{"/bin/sh", {"-c", line}, {}};
        };
        // The port is a parameter so that the same command can go through the command relay or
        // straight to the server. The word "folders" must come after the options, because
        // larkspan_upload takes everything behind it as paths.
        const auto ours = [&](const QString& folder, quint16 port) {
            return in_shell(
                tool, {"--host", QStringLiteral("ftp://127.0.0.1:%1").arg(port), "--user", server.user(),
                       "--password-file", server.password_file(), "--cwd", "t", "folders", folder});
        };
        const auto mirror = [&](const QString& folder, quint16 port) {
            // Folder name and port are both in the script's name, so the small and big runs,
            // through the relay or direct, each get a script of their own.
            return in_shell(lftp, {"-f", server.lftp_script(QStringLiteral("mirror-%1-%2.lftp")
                                                                .arg(QFileInfo(folder).fileName())
                                                                .arg(port),
                                                            "mirror -R " + folder + " t", port)});
        };
        // curl: one process, one upload per file over one connection, folders made as needed.
        const auto with_curl = [&](const QString& folder, quint16 port) {
            // The config lies beside small and big, not inside them, so it is not uploaded or
            // counted with the test files.
            const QString path = local.filePath(
                QStringLiteral("%1-%2.curlrc").arg(QFileInfo(folder).fileName()).arg(port));
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            // Access is narrowed to the owner before the text is written, because the config holds
            // the password.
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            QString config = "silent\nshow-error\nftp-create-dirs\nuser = " +
                             curl_quoted(server.user() + ":" + server.password()) + "\n";
            for (const QString& relative : files_below(folder)) {
                // curl matches upload-file and url entries by their order, so the two must be
                // written as a pair. d03/f00023.txt goes to /t/d03/f00023.txt, and ftp-create-dirs
                // makes d03 when it is not there yet.
                config +=
                    "upload-file = " + curl_quoted(folder + "/" + relative) + "\nurl = " +
                    curl_quoted(QStringLiteral("ftp://127.0.0.1:%1/t/").arg(port) + relative) +
                    "\n";
            }
            f.write(config.toUtf8());
            // Flushes the text to disk; the curl command returned below reads the file by its
            // path.
            f.close();
            return in_shell(curl, {"--config", path});
        };
        // Sees only what the last run left, since each command starts by emptying the target. The
        // exception skips the remaining measurements for this server.
        const auto check_small = [&] {
            if (files_below(target).size() != small_count)
                throw std::runtime_error("small files missing on the server");
        };
        const auto check_big = [&] {
            // The cast comes before the shift so that sizes from 2048 MiB up do not overflow an
            // int; 512 MiB gives 536870912 bytes. QFileInfo reports size 0 for a file that does
            // not exist, so a missing upload is caught here too.
            if (QFileInfo(target + "/big.bin").size() != qint64(big_mib) << 20)
                throw std::runtime_error("the large file on the server has the wrong size");
        };
        try {
            // Commands on the control connection, one untimed run of each.
            CommandRelay relay(server.port());
            // These commands are built with the relay's port. The list is copied and cleared
            // between clients, so each count belongs to one client alone.
            run_once(ours(small, relay.port()));
            const QStringList our_commands = relay.commands();
            relay.clear();
            run_once(mirror(small, relay.port()));
            const QStringList lftp_commands = relay.commands();
            relay.clear();
            run_once(with_curl(small, relay.port()));
            std::printf(
                "  commands, small files: larkspan %lld (%s)\n"
                "                         lftp %lld (%s)\n"
                "                         curl %lld (%s)\n",
                static_cast<long long>(our_commands.size()),
                qPrintable(command_summary(our_commands)),
                static_cast<long long>(lftp_commands.size()),
                qPrintable(command_summary(lftp_commands)),
                static_cast<long long>(relay.commands().size()),
                qPrintable(command_summary(relay.commands())));

            // The timed commands use the server's own port, which keeps the relay out of the
            // measured path.
            print_pairs(
                QStringLiteral("  small files, larkspan / lftp mirror -R (%1)").arg(kind),
                run_pairs(ours(small, server.port()), mirror(small, server.port()), pairs, warmup));
            check_small();
            print_pairs(QStringLiteral("  small files, larkspan / curl (%1)").arg(kind),
                        run_pairs(ours(small, server.port()), with_curl(small, server.port()),
                                  pairs, warmup));
            check_small();
            print_pairs(
                QStringLiteral("  large file, larkspan / lftp mirror -R (%1)").arg(kind),
                run_pairs(ours(big, server.port()), mirror(big, server.port()), pairs, warmup));
            check_big();
            print_pairs(
                QStringLiteral("  large file, larkspan / curl (%1)").arg(kind),
                run_pairs(ours(big, server.port()), with_curl(big, server.port()), pairs, warmup));
            check_big();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(kind), e.what());
            status = 1;
        }
    }
    return status;
}
