// The mirror as a whole process, for timing against `lftp -e "mirror -R"`: starts, connects and
// logs in as the program does, starts a quick-connect monitor of an empty local tree, writes new
// files into it, waits until the server holds every one of them whole, and ends.
//
//   larkspan_mirror --host ftp://HOST:PORT --user NAME --password-file FILE --local DIR
//                   --remote FOLDER --server-root DIR [--files 10000] [--folders 100]
//                   [--bytes 4096] [--no-session-log] [--show-tab]
//
// DIR must not exist; it is made with --folders empty folders d0, d1, ... before the monitor
// starts, and the files f0.bin, f1.bin, ... go into them in turn. --remote is the folder on the
// server, relative to the login folder; --server-root is the server's login folder on this
// machine, where the files are counted (the servers of the benchmarks run here). Every line of
// the monitor passes through a session tab's log and its filter engine on the UI thread, as in
// the program, unless --no-session-log. The tab is not shown (a tab in the background, a window
// in the tray), so its log pane takes in no line during the run; --show-tab shows it (on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise), so that the pane lays out and
// paints its lines as they come. Prints the counts and times on standard error.
// Exit status 0 when every file arrived whole, 1 otherwise, 2 bad usage.

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "session/ftp_tab.h"
#include "session/server_connection.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: larkspan_mirror --host ftp://HOST:PORT --user NAME --password-file FILE "
                 "--local DIR --remote FOLDER --server-root DIR [--files N] [--folders N] "
                 "[--bytes N] [--no-session-log] [--show-tab]\n");
    return 2;
}

// Files under `root`/`remote` that are whole.
int whole_files(const QString& folder, int files, int folders, qint64 bytes) {
    int whole = 0;
    for (int i = 0; i < files; ++i) {
        const QFileInfo info(folder + QStringLiteral("/d%1/f%2.bin").arg(i % folders).arg(i));
        whole += info.exists() && info.size() == bytes ? 1 : 0;
    }
    return whole;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    QString host, user, password_file, local, remote, server_root;
    int files = 10000, folders = 100;
    qint64 bytes = 4096;
    bool session_log = true;
    bool show_tab = false;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--no-session-log")) {
            session_log = false;
            continue;
        }
        if (arg == QLatin1String("--show-tab")) {
            show_tab = true;
            continue;
        }
        if (args.isEmpty())
            return usage();
        const QString value = args.takeFirst();
        if (arg == QLatin1String("--host"))
            host = value;
        else if (arg == QLatin1String("--user"))
            user = value;
        else if (arg == QLatin1String("--password-file"))
            password_file = value;
        else if (arg == QLatin1String("--local"))
            local = value;
        else if (arg == QLatin1String("--remote"))
            remote = value;
        else if (arg == QLatin1String("--server-root"))
            server_root = value;
        else if (arg == QLatin1String("--files"))
            files = value.toInt();
        else if (arg == QLatin1String("--folders"))
            folders = value.toInt();
        else if (arg == QLatin1String("--bytes"))
            bytes = value.toLongLong();
        else
            return usage();
    }
    if (host.isEmpty() || password_file.isEmpty() || local.isEmpty() || remote.isEmpty() ||
        server_root.isEmpty() || files < 1 || folders < 1 || bytes < 0 || QFileInfo::exists(local))
        return usage();
    QFile secret(password_file);
    if (!secret.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(password_file));
        return 1;
    }
    const QString password = QString::fromUtf8(secret.readLine()).remove(QLatin1Char('\n'));

    for (int d = 0; d < folders; ++d) {
        if (!QDir().mkpath(local + QStringLiteral("/d%1").arg(d))) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(local));
            return 1;
        }
    }
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<LarkspanFTPTab> tab;
    std::unique_ptr<LarkspanObserverThread> monitor;
    std::atomic<int> confirmed{0};
    std::atomic<int> started{0};
    try {
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
        if (session_log) {
            tab = std::make_unique<LarkspanFTPTab>();  // default rules and merge settings
            if (show_tab)
                tab->show();
        }
        auto client = std::make_shared<larkspan::ftp::Client>();
        const auto quiet = [](const QString&) {};
        larkspan::session::open_connection(
            *client, host, user, password, std::chrono::seconds(30),
            [](const larkspan::ftp::CertificateInfo&) { return false; }, quiet);
        LarkspanFTPTab* tab_ptr = tab.get();
        monitor = std::make_unique<LarkspanObserverThread>(
            local, remote, client, host,
            [&confirmed, &started, tab_ptr](const QString& line) {
                if (line.startsWith(QLatin1String("Upload confirmed: ")))
                    ++confirmed;
                else if (line.contains(QLatin1String("Observer started successfully")))
                    ++started;
                if (tab_ptr)
                    Q_EMIT tab_ptr->log_signal(line);
            },
            true, user, password);
        // The tab's status line follows the monitor, as for a monitor the tab starts.
        if (tab)
            tab->monitor_status->track(monitor.get());
        monitor->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "larkspan_mirror: %s\n",
                     qPrintable(larkspan::visible_text(QString::fromUtf8(e.what()))));
        return 1;
    }
    // The UI thread sleeps between events as in the program (a loop of processEvents() without
    // waiting would keep a processor busy); a timer wakes it to look at the counts.
    QTimer look;
    look.start(5);
    // The monitor watches before the first file appears.
    QElapsedTimer waited;
    waited.start();
    while (started.load() == 0 && waited.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double ready = clock.nsecsElapsed() / 1e9;

    const QByteArray content(static_cast<int>(bytes), 'm');
    std::thread writer([&] {
        for (int i = 0; i < files; ++i) {
            QFile file(local + QStringLiteral("/d%1/f%2.bin").arg(i % folders).arg(i));
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
        }
    });
    const QString target = QDir(server_root).filePath(remote);
    int whole = 0;
    waited.restart();
    while (waited.elapsed() < 1800000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (confirmed.load() < files)
            continue;
        whole = whole_files(target, files, folders, bytes);
        if (whole == files)
            break;
    }
    writer.join();
    const double done = clock.nsecsElapsed() / 1e9;
    monitor->shutdown();
    std::fprintf(stderr,
                 "larkspan_mirror: %d of %d files whole on the server; monitor ready after %.2f "
                 "s, all there after %.2f s; %d upload confirmations\n",
                 whole, files, ready, done, confirmed.load());
    return whole == files ? 0 : 1;
}
