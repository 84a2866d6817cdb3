// The upload window's path as a command-line program, so that benchmarks can time it as a
// whole process against peers such as lftp and curl: connect, log in, hand one request to the
// window's upload worker on a thread of its own (its lines come back to the main thread as
// they do to the window), QUIT, end.
//
//   larkspan_upload --host HOST[:PORT] --user NAME --password-file FILE [--cwd FOLDER]
//                   (folders FOLDER... | files FILE...)
//
// The password is read from the first line of a file, so it never shows in the process list.
// Exit status: 0 when everything was sent, 1 when something failed (its line goes to standard
// error), 2 bad usage.

#include "platform/ftp/ftp_client.h"
#include "upload/upload_worker.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: larkspan_upload --host HOST[:PORT] --user NAME --password-file FILE\n"
                 "                       [--cwd FOLDER] (folders FOLDER... | files FILE...)\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString host, user, password_file, cwd, kind;
    while (!args.isEmpty() && kind.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--host") && !args.isEmpty())
            host = args.takeFirst();
        else if (arg == QLatin1String("--user") && !args.isEmpty())
            user = args.takeFirst();
        else if (arg == QLatin1String("--password-file") && !args.isEmpty())
            password_file = args.takeFirst();
        else if (arg == QLatin1String("--cwd") && !args.isEmpty())
            cwd = args.takeFirst();
        else if (arg == QLatin1String("folders") || arg == QLatin1String("files"))
            kind = arg;
        else
            return usage();
    }
    if (host.isEmpty() || password_file.isEmpty() || kind.isEmpty() || args.isEmpty())
        return usage();
    QFile file(password_file);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(password_file));
        return 2;
    }
    const QString password = QString::fromUtf8(file.readLine()).trimmed();

    auto connection = std::make_shared<larkspan::ftp::Client>();
    try {
        connection->connect(host, std::chrono::seconds(30));
        connection->login(user, password);
        if (!cwd.isEmpty())
            connection->cwd(cwd);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    UploadJob job;
    job.kind = kind == QLatin1String("folders") ? UploadJob::Kind::Folders : UploadJob::Kind::Files;
    for (const QString& path : args)
        job.paths.append(local_path_of(path));
    job.connection = connection;

    QThread thread;
    auto* worker = new LarkspanUploadWorker;
    worker->moveToThread(&thread);
    bool failed = false;
    QObject::connect(worker, &LarkspanUploadWorker::log_signal, &app,
                     [&failed](const QString& line) {
                         if (line.startsWith(QLatin1String("Error ")) ||
                             line.contains(QLatin1String(" failed"))) {
                             failed = true;
                             std::fprintf(stderr, "%s\n", qPrintable(line));
                         }
                     });
    QObject::connect(worker, &LarkspanUploadWorker::job_finished, &app, &QCoreApplication::quit);
    thread.start();
    QMetaObject::invokeMethod(
        worker, [worker, job] { worker->run(job); }, Qt::QueuedConnection);
    app.exec();
    thread.quit();
    thread.wait();
    delete worker;
    try {
        connection->quit();
    } catch (const std::exception&) {
    }
    return failed ? 1 : 0;
}
