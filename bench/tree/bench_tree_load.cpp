// Loads a remote tree of about 5,000 entries in 500 folders from a local scripted server with
// the tree worker, then lists the same tree with `lftp -e 'find; bye'`, and prints both times,
// their ratio and the number of commands each load sent.
//
//   bench_tree_load [top_folders] [subfolders_each] [files_per_folder]   (defaults 50 9 9)

#include "platform/ftp/ftp_client.h"
#include "session/folder_loading_worker.h"

#include "fixtures/test_ftp_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace {

void make_tree(const QString& root, int tops, int subs, int files) {
    auto fill = [&](const QString& folder) {
        QDir().mkpath(folder);
        for (int f = 0; f < files; ++f) {
            QFile file(folder + QStringLiteral("/file%1.txt").arg(f));
            file.open(QIODevice::WriteOnly);
        }
    };
    for (int t = 0; t < tops; ++t) {
        const QString top = root + QStringLiteral("/dir%1").arg(t);
        fill(top);
        for (int s = 0; s < subs; ++s)
            fill(top + QStringLiteral("/sub%1").arg(s));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int tops = argc > 1 ? std::atoi(argv[1]) : 50;
    const int subs = argc > 2 ? std::atoi(argv[2]) : 9;
    const int files = argc > 3 ? std::atoi(argv[3]) : 9;

    larkspan_test::TestFtpServer server;
    make_tree(server.root(), tops, subs, files);
    if (!server.start()) {
        std::fprintf(stderr, "server did not start: %s\n", qPrintable(server.error()));
        return 1;
    }
    const int folders = tops * (subs + 1);
    const int entries = folders + folders * files;
    std::printf("tree: %d entries in %d folders\n", entries, folders);

    auto client = std::make_shared<larkspan::ftp::Client>();
    client->connect(server.address(), std::chrono::milliseconds(30000));
    client->login(QStringLiteral("anna"), QStringLiteral("secret"));
    server.clear_commands();

    FolderLoadingWorker worker(client);
    int added = 0;
    QObject::connect(&worker, &FolderLoadingWorker::add_entry, [&] { ++added; });
    QElapsedTimer timer;
    timer.start();
    worker.run();
    const double ours = timer.nsecsElapsed() / 1e9;
    const int our_commands = server.commands().size();
    std::printf("larkspan tree load: %.2f s, %d entries, %d commands\n", ours, added, our_commands);

    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    if (lftp.isEmpty()) {
        std::printf("lftp not found (scripts/setup.sh --bench installs it): no comparison\n");
        return added == entries ? 0 : 1;
    }
    server.clear_commands();
    QProcess process;
    timer.restart();
    process.start(lftp, {QStringLiteral("-u"), QStringLiteral("anna,secret"), QStringLiteral("-p"),
                         QString::number(server.port()), QStringLiteral("-e"),
                         QStringLiteral("set ftp:passive-mode true; find; bye"),
                         QStringLiteral("127.0.0.1")});
    process.waitForFinished(600000);
    const double theirs = timer.nsecsElapsed() / 1e9;
    const int lines = process.readAllStandardOutput().count('\n');
    std::printf("lftp find:          %.2f s, %d lines, %d commands\n", theirs, lines,
                server.commands().size());
    std::printf("ratio (larkspan / lftp): %.2f\n", ours / theirs);
    return added == entries ? 0 : 1;
}
