// Starts one of the test servers for the benchmark runner (bench/run_all) and keeps it running
// until its standard input ends. The server's folders live in /dev/shm when it can be written.
//
//   bench_serve --server scripted|vsftpd|proftpd [--tls]
//
// Prints one line of JSON once the server answers: port, root (the login folder), user,
// password_file (the password on its first line, readable by the owner only), ca_file (with
// --tls: the certificate authority that signed the server's certificate) and the folder's
// file system. Each line read from standard input is a request:
//   commands   answers "COMMANDS <n>": commands the server received so far (its own log)
//   hand-over  gives the server's user everything under its root (vsftpd, proftpd)
// and is answered with one line.

#include "fixtures/test_certificates.h"
#include "fixtures/test_ftp_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <sys/vfs.h>

namespace {

QString file_system(const QString& path) {
    struct statfs info {};
    if (::statfs(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("unknown");
    return static_cast<unsigned long>(info.f_type) == 0x01021994UL ? QStringLiteral("tmpfs")
                                                                   : QStringLiteral("other");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir() &&
        QFileInfo(QStringLiteral("/dev/shm")).isWritable())
        qputenv("TMPDIR", "/dev/shm");
    QCoreApplication app(argc, argv);
    QString kind = QStringLiteral("scripted");
    bool tls = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--server") && i + 1 < args.size())
            kind = args[++i];
        else if (args[i] == QLatin1String("--tls"))
            tls = true;
    }
    const larkspan_test::FtpTls mode =
        tls ? larkspan_test::FtpTls::Required : larkspan_test::FtpTls::Off;

    std::unique_ptr<larkspan_test::TestFtpServer> scripted;
    std::unique_ptr<larkspan_test::TestVsftpd> vsftpd;
    std::unique_ptr<larkspan_test::TestProftpd> proftpd;
    quint16 port = 0;
    QString root, user, password, error;
    if (kind == QLatin1String("vsftpd")) {
        larkspan_test::TestVsftpdOptions options;
        options.tls = mode;
        options.log_commands = true;
        // TLS 1.2: the peers' TLS 1.3 data connections do not always resume the session,
        // which vsftpd requires.
        if (tls)
            options.tls_max_version = QStringLiteral("1.2");
        vsftpd = std::make_unique<larkspan_test::TestVsftpd>(options);
        if (!vsftpd->start())
            error = vsftpd->error();
        else {
            port = vsftpd->port();
            root = vsftpd->root();
            user = vsftpd->user();
            password = vsftpd->password();
        }
    } else if (kind == QLatin1String("proftpd")) {
        larkspan_test::TestProftpdOptions options;
        options.tls = mode;
        proftpd = std::make_unique<larkspan_test::TestProftpd>(options);
        if (!proftpd->start())
            error = proftpd->error();
        else {
            port = proftpd->port();
            root = proftpd->root();
            user = proftpd->user();
            password = proftpd->password();
        }
    } else {
        larkspan_test::TestFtpServerOptions options;
        options.tls = mode;
        scripted = std::make_unique<larkspan_test::TestFtpServer>(options);
        if (!scripted->start())
            error = scripted->error();
        else {
            port = scripted->port();
            root = scripted->root();
            user = QStringLiteral("anna");
            password = QStringLiteral("secret");
        }
    }
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s did not start: %s\n", qPrintable(kind), qPrintable(error));
        return 1;
    }

    QTemporaryDir private_dir;
    const QString password_file = private_dir.filePath(QStringLiteral("password"));
    {
        QFile file(password_file);
        if (!file.open(QIODevice::WriteOnly) ||
            !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(password_file));
            return 1;
        }
        file.write(password.toUtf8() + '\n');
    }
    QJsonObject info{{"port", port},
                     {"root", root},
                     {"user", user},
                     {"password_file", password_file},
                     {"file_system", file_system(root)}};
    if (tls)
        info["ca_file"] = larkspan_test::TestCertificates::get().ca_file();
    std::printf("%s\n", QJsonDocument(info).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "commands") {
            const QStringList commands = vsftpd    ? vsftpd->commands()
                                         : proftpd ? proftpd->commands()
                                                   : scripted->commands();
            std::printf("COMMANDS %d\n", static_cast<int>(commands.size()));
        } else if (line == "hand-over") {
            if (vsftpd || proftpd)
                QProcess::execute(QStringLiteral("/bin/chown"), {QStringLiteral("-R"), user, root});
            std::printf("OK\n");
        } else {
            std::printf("UNKNOWN\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
