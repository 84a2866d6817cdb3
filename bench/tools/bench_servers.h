#pragma once

// The two servers the benchmarks run against, on loopback: the scripted test server
// (pyftpdlib) and Debian's vsftpd (needs root). Both keep their folders under TMPDIR, which
// the benchmarks point at a memory file system first (use_memory_temp_folder).

#include "fixtures/test_ftp_server.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cstdio>
#include <memory>

namespace larkspan_bench {

class BenchServer {
  public:
    // "scripted", "vsftpd" or "proftpd"; false (with a reason on standard error) when it cannot
    // run.
    // `tls`: explicit FTP over TLS with the test CA's certificate for 127.0.0.1 (see
    // fixtures/test_certificates.h). `log_commands`: vsftpd logs the commands too, for
    // commands() (the scripted server always does). `tls_max_version`: "1.2" or empty.
    bool start(const QString& kind, larkspan_test::FtpTls tls = larkspan_test::FtpTls::Off,
               bool log_commands = false, const QString& tls_max_version = {}) {
        kind_ = kind;
        if (kind == QLatin1String("vsftpd")) {
            larkspan_test::TestVsftpdOptions options;
            options.tls = tls;
            options.log_commands = log_commands;
            options.tls_max_version = tls_max_version;
            if (!start_daemon("vsftpd", vsftpd_, options))
                return false;
        } else if (kind == QLatin1String("proftpd")) {
            larkspan_test::TestProftpdOptions options;
            options.tls = tls;
            options.tls_max_version = tls_max_version;
            if (!start_daemon("proftpd", proftpd_, options))
                return false;
        } else {
            larkspan_test::TestFtpServerOptions options;
            options.tls = tls;
            options.tls_max_version = tls_max_version;
            scripted_ = std::make_unique<larkspan_test::TestFtpServer>(options);
            if (!scripted_->start()) {
                std::fprintf(stderr, "scripted server did not start: %s\n",
                             qPrintable(scripted_->error()));
                return false;
            }
        }
        password_file_ = QDir(root()).absoluteFilePath(QStringLiteral("../bench-password"));
        QFile file(password_file_);
        file.open(QIODevice::WriteOnly);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        file.write(password().toUtf8() + '\n');
        return true;
    }
    QString kind() const { return kind_; }
    QString root() const {
        return vsftpd_ ? vsftpd_->root() : proftpd_ ? proftpd_->root() : scripted_->root();
    }
    quint16 port() const {
        return vsftpd_ ? vsftpd_->port() : proftpd_ ? proftpd_->port() : scripted_->port();
    }
    QString user() const {
        return vsftpd_ ? vsftpd_->user() : proftpd_ ? proftpd_->user() : QStringLiteral("anna");
    }
    QString password() const {
        return vsftpd_    ? vsftpd_->password()
               : proftpd_ ? proftpd_->password()
                          : QStringLiteral("secret");
    }
    QString password_file() const { return password_file_; }
    // The commands the server received so far, PASS masked (vsftpd: when started with
    // log_commands).
    QStringList commands() const {
        return vsftpd_    ? vsftpd_->commands()
               : proftpd_ ? proftpd_->commands()
                          : scripted_->commands();
    }
    // Gives the server's user what was put into its folder (vsftpd logs in a local user).
    void hand_over_files() const {
        if (vsftpd_ || proftpd_)
            QProcess::execute(QStringLiteral("/bin/chown"), {QStringLiteral("-R"), user(), root()});
    }
    // An lftp script that opens a session on this server with settings comparable to ours
    // (passive mode, no TLS attempt), then runs `commands`. Kept in a private file, so the
    // password never shows in the process list. `via_port`: connect there instead (a relay).
    // `tls_ca_file`: explicit TLS instead, required for the control and data connections,
    // with the server's certificate verified against that CA.
    QString lftp_script(const QString& name, const QString& commands, quint16 via_port = 0,
                        const QString& tls_ca_file = {}) const {
        const QString path = QDir(root()).absoluteFilePath(QStringLiteral("../") + name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        const QString security =
            tls_ca_file.isEmpty() ? QStringLiteral("set ftp:ssl-allow no\n")
                                  : QStringLiteral(
                                        "set ftp:ssl-force true\nset ftp:ssl-protect-data true\n"
                                        "set ssl:verify-certificate true\nset ssl:ca-file \"%1\"\n")
                                        .arg(tls_ca_file);
        file.write((security + QStringLiteral("set ftp:passive-mode true\n"
                                              "set net:max-retries 1\nopen -p %1 127.0.0.1\n"
                                              "user \"%2\" \"%3\"\n%4\nbye\n")
                                   .arg(via_port ? via_port : port())
                                   .arg(user(), password(), commands))
                       .toUtf8());
        return path;
    }

  private:
    // Starts a system daemon the tests know how to run; false, with the reason on standard
    // error, when it cannot run here or did not start.
    template <typename Daemon, typename Options>
    static bool start_daemon(const char* name, std::unique_ptr<Daemon>& daemon,
                             const Options& options) {
        if (const QString why = Daemon::skip_reason(); !why.isEmpty()) {
            std::fprintf(stderr, "%s skipped: %s\n", name, qPrintable(why));
            return false;
        }
        daemon = std::make_unique<Daemon>(options);
        if (!daemon->start()) {
            std::fprintf(stderr, "%s did not start: %s\n", name, qPrintable(daemon->error()));
            return false;
        }
        return true;
    }

    QString kind_;
    std::unique_ptr<larkspan_test::TestFtpServer> scripted_;
    std::unique_ptr<larkspan_test::TestVsftpd> vsftpd_;
    std::unique_ptr<larkspan_test::TestProftpd> proftpd_;
    QString password_file_;
};

}  // namespace larkspan_bench
