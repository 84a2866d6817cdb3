// A small command-line FTP client built on Larkspan's own FTP client and tree worker, so that
// benchmarks can time Larkspan as a whole process, the way peers such as curl and lftp are
// timed: start, connect, log in, do the work, QUIT, end.
//
//   larkspan_ftp --host HOST[:PORT] --user NAME --password-file FILE [--timeout SECONDS]
//                [--check-size] upload FILE...
//                                     STOR each file under its own name in the login folder;
//                                     --check-size: then SIZE, which must give the local size
//   larkspan_ftp ... tree [--print]  load the remote tree as a session tab does (the tree
//                                     worker, run on this thread) and print the entry count;
//                                     --print also lists every entry as `find` does ("./a/b",
//                                     folders ending in "/"), as the walk classified it
//
// The password is read from the first line of a file, so it never shows in the process list.
// A bare host tries TLS first, "ftps://" requires it and "ftp://" stays plain; the line that
// tells how the connection is secured goes to standard error.
// Exit status: 0 success, 1 an FTP or file error or a tree that could not be loaded (reported
// on standard error, or on standard output by the tree worker), 2 bad usage. A certificate that
// does not verify is used only when Larkspan trusts it always for the host and port.

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "session/certificate_trust.h"
#include "session/folder_loading_worker.h"
#include "session/server_connection.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: larkspan_ftp --host HOST[:PORT] --user NAME --password-file FILE\n"
                 "                    [--timeout SECONDS] [--copy auto|sendfile|read]\n"
                 "                    [--check-size] (upload FILE... | tree [--print])\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString host, user, password_file, command;
    int timeout_seconds = 30;
    QString copy = QStringLiteral("auto");
    bool check_size = false;
    while (!args.isEmpty() && command.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--host") && !args.isEmpty()) {
            host = args.takeFirst();
        } else if (arg == QLatin1String("--user") && !args.isEmpty()) {
            user = args.takeFirst();
        } else if (arg == QLatin1String("--password-file") && !args.isEmpty()) {
            password_file = args.takeFirst();
        } else if (arg == QLatin1String("--timeout") && !args.isEmpty()) {
            timeout_seconds = args.takeFirst().toInt();
        } else if (arg == QLatin1String("--copy") && !args.isEmpty()) {
            copy = args.takeFirst();
        } else if (arg == QLatin1String("--check-size")) {
            check_size = true;
        } else if (arg == QLatin1String("upload") || arg == QLatin1String("tree")) {
            command = arg;
        } else {
            return usage();
        }
    }
    if (host.isEmpty() || password_file.isEmpty() || command.isEmpty() || timeout_seconds <= 0)
        return usage();
    using Copy = larkspan::ftp::Client::UploadCopy;
    const Copy upload_copy = copy == QLatin1String("sendfile") ? Copy::Sendfile
                             : copy == QLatin1String("read")   ? Copy::ReadAndSend
                                                               : Copy::Automatic;
    if (copy != QLatin1String("auto") && upload_copy == Copy::Automatic)
        return usage();
    const bool print_entries = command == QLatin1String("tree") && args == QStringList{"--print"};
    if (command == QLatin1String("tree") && !args.isEmpty() && !print_entries)
        return usage();
    if (command == QLatin1String("upload") && args.isEmpty())
        return usage();

    QFile secret(password_file);
    if (!secret.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(password_file),
                     qPrintable(secret.errorString()));
        return 1;
    }
    const QString password = QString::fromUtf8(secret.readLine()).remove(QLatin1Char('\n'));

    // The settings the program keeps (trusted certificates, servers that spoke TLS), made where
    // missing as the program makes them.
    try {
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "larkspan_ftp: %s\n", e.what());
        return 1;
    }
    try {
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->set_upload_copy(upload_copy);
        // As the program connects: the host's form decides the security; nothing is asked, so a
        // certificate that does not verify and was not trusted in the program is refused.
        const auto log = [](const QString& line) {
            std::fprintf(stderr, "%s\n", qPrintable(larkspan::visible_text(line)));
        };
        // A certificate that does not verify is accepted only when Larkspan trusts it always
        // for this host and port; this tool never asks.
        const auto check = [&log](const larkspan::ftp::CertificateInfo& info) {
            const auto stored =
                larkspan::session::CertificateTrust::stored_fingerprint(info.host, info.port);
            if (stored && stored->compare(info.fingerprint, Qt::CaseInsensitive) == 0)
                return true;
            log(QStringLiteral("larkspan_ftp: the certificate of %1 is not trusted (%2; SHA-256 "
                               "%3); trust it always in Larkspan to use it here")
                    .arg(larkspan::session::CertificateTrust::server_text(info), info.reason,
                         info.fingerprint));
            return false;
        };
        larkspan::session::open_connection(*client, host, user, password,
                                           std::chrono::seconds(timeout_seconds), check, log);
        if (command == QLatin1String("upload")) {
            for (int i = 0; i < args.size(); ++i) {
                const QString& file = args[i];
                std::lock_guard<std::mutex> lock(client->mutex());
                if (!check_size) {
                    client->stor(QFileInfo(file).fileName(), file);
                    continue;
                }
                // As the folder mirror confirms an upload: the server's size must be the local
                // one; the next file's passive port is asked for with the check.
                const auto size =
                    client->stor_and_size(QFileInfo(file).fileName(), file, i + 1 < args.size());
                if (!size || static_cast<qint64>(*size) != QFileInfo(file).size()) {
                    std::fprintf(stderr, "larkspan_ftp: size mismatch after upload: %s\n",
                                 qPrintable(file));
                    client->close();
                    return 1;
                }
            }
        } else {
            FolderLoadingWorker worker(client);
            QStringList paths;
            QObject::connect(
                &worker, &FolderLoadingWorker::add_entry,
                [&](const QString&, const QString& path, const QString&) { paths.append(path); });
            QObject::connect(&worker, &FolderLoadingWorker::log_signal, log);
            worker.run();
            if (worker.failed()) {
                std::lock_guard<std::mutex> lock(client->mutex());
                client->close();
                return 1;  // the worker said why
            }
            const int entries = paths.size();
            if (print_entries) {
                // As `find` prints them: folders end in "/".
                for (const QString& path : paths) {
                    const bool folder = worker.directory_cache.value(path, false);
                    std::printf("./%s%s\n", path.toUtf8().constData(), folder ? "/" : "");
                }
            }
            std::printf("%d entries\n", entries);
        }
        std::lock_guard<std::mutex> lock(client->mutex());
        client->quit();
    } catch (const std::exception& e) {
        // Server replies may hold control characters: shown visibly.
        std::fprintf(stderr, "larkspan_ftp: %s\n",
                     qPrintable(larkspan::visible_text(QString::fromUtf8(e.what()))));
        return 1;
    }
    return 0;
}
