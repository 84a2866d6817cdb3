#pragma once

// Shared set-up of the folder synchronisation suites: a line collector that any thread may
// feed, one real FTP server (the scripted one or vsftpd) behind one interface, and a monitor
// of a temporary local folder with short waits.

#include "platform/ftp/ftp_client.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/observer_thread.h"
#include "sync/sync_control.h"

#include "fixtures/test_ftp_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <mutex>

namespace larkspan_test {

// Makes the settings database as the program does when it starts. Returns why it failed, or
// nothing.
inline QString make_settings_database() {
    try {
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Lines logged by monitors and workers, from any thread.
class LineLog {
  public:
    std::function<void(const QString&)> function() {
        return [this](const QString& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.append(line);
        };
    }
    QStringList all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Lines that start with `prefix`.
    QStringList starting(const QString& prefix) const {
        QStringList out;
        for (const QString& line : all()) {
            if (line.startsWith(prefix))
                out.append(line);
        }
        return out;
    }
    int count(const QString& prefix) const { return starting(prefix).size(); }
    // Spins the event loop (questions of the worker run there) until `times` lines start with
    // `prefix`.
    bool wait_for(const QString& prefix, int times = 1, int timeout_ms = 20000) const {
        QElapsedTimer timer;
        timer.start();
        while (count(prefix) < times) {
            if (timer.elapsed() > timeout_ms)
                return false;
            QTest::qWait(5);
        }
        return true;
    }
    QString dump() const { return all().join(QLatin1Char('\n')); }

  private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// The mirror settings and records of the suites go to a database of their own.
inline QString sync_test_database() {
    static QTemporaryDir folder;
    return folder.filePath(QStringLiteral("mirror.db"));
}

inline larkspan::sync::SyncTimings fast_timings() {
    larkspan::sync::SyncTimings t;
    t.database = sync_test_database();
    t.catch_up_at_start = false;
    t.settle_time = std::chrono::milliseconds(300);
    t.tick = std::chrono::milliseconds(50);
    t.deletion_spell = std::chrono::milliseconds(200);
    t.upload_retry_wait = std::chrono::milliseconds(20);
    t.reconnect_wait = std::chrono::milliseconds(30);
    t.connection_timeout = std::chrono::milliseconds(3000);
    t.deletion_hold = std::chrono::milliseconds(200);
    t.folder_check_interval = std::chrono::milliseconds(200);
    // A command that outlasts the short time-out on a loaded machine is a lost connection: the
    // tries that follow come soon, as the other waits here do.
    t.reconnect_backoff = {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(800)};
    return t;
}

// One real server: the scripted pyftpdlib server (with faults) or vsftpd.
class AnyServer {
  public:
    static AnyServer scripted(FtpFaults faults = {}) {
        AnyServer s;
        TestFtpServerOptions options;
        options.faults = std::move(faults);
        s.scripted_ = std::make_unique<TestFtpServer>(options);
        return s;
    }
    static AnyServer vsftpd(TestVsftpdOptions options = {}) {
        AnyServer s;
        s.vsftpd_logs_ = options.log_commands;
        s.vsftpd_ = std::make_unique<TestVsftpd>(std::move(options));
        return s;
    }
    bool start() { return scripted_ ? scripted_->start() : vsftpd_->start(); }
    // Ends the server (killed); start() runs it again on the same folder, on another port.
    void stop() {
        if (scripted_)
            scripted_->stop();
        else
            vsftpd_->stop();
    }
    bool is_vsftpd() const { return vsftpd_ != nullptr; }
    QString error() const { return scripted_ ? scripted_->error() : vsftpd_->error(); }
    QString address() const { return scripted_ ? scripted_->address() : vsftpd_->address(); }
    QString root() const { return scripted_ ? scripted_->root() : vsftpd_->root(); }
    QString user() const { return scripted_ ? QStringLiteral("anna") : vsftpd_->user(); }
    QString password() const { return scripted_ ? QStringLiteral("secret") : vsftpd_->password(); }
    // The scripted server's, or vsftpd's when made with log_commands.
    bool has_command_log() const { return scripted_ != nullptr || vsftpd_logs_; }
    QStringList commands() const { return scripted_ ? scripted_->commands() : vsftpd_->commands(); }
    std::vector<TimedCommand> timed_commands() const {
        return scripted_ ? scripted_->timed_commands() : std::vector<TimedCommand>();
    }
    void clear_commands() {
        if (scripted_)
            scripted_->clear_commands();
    }

    // A folder or file below the login folder that the server's user may change.
    void make_folder(const QString& relative) const {
        QDir(root()).mkpath(relative);
        QString path = root();
        for (const QString& part : relative.split(QLatin1Char('/'))) {
            path += QLatin1Char('/') + part;
            QFile::setPermissions(path, QFileDevice::Permissions(0x7777));
        }
    }
    void put_file(const QString& relative, const QByteArray& content) const {
        QFile f(root() + QLatin1Char('/') + relative);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        f.setPermissions(QFileDevice::Permissions(0x6666));
    }
    QByteArray file(const QString& relative) const {
        QFile f(root() + QLatin1Char('/') + relative);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    bool exists(const QString& relative) const {
        return QFileInfo::exists(root() + QLatin1Char('/') + relative);
    }

    SessionConnection login(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->connect(address(), timeout);
        client->login(user(), password());
        return client;
    }

  private:
    std::unique_ptr<TestFtpServer> scripted_;
    std::unique_ptr<TestVsftpd> vsftpd_;
    bool vsftpd_logs_ = false;
};

// The last state a monitor reported, with its pending count ("watching/1"), from any thread.
class MonitorStates {
  public:
    void follow(LarkspanObserverThread* monitor) {
        QObject::connect(
            monitor, &LarkspanObserverThread::status_changed, monitor,
            [this](const QString& state, int pending) {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = state + QLatin1Char('/') + QString::number(pending);
            },
            Qt::DirectConnection);
    }
    QString last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    bool wait_for(const QString& state, int timeout_ms = 15000) const {
        QElapsedTimer timer;
        timer.start();
        while (last() != state) {
            if (timer.elapsed() > timeout_ms)
                return false;
            QTest::qWait(10);
        }
        return true;
    }
    // Until the state starts with `prefix` and `pending` files are pending.
    bool wait_for_start(const QString& prefix, int pending, int timeout_ms = 15000) const {
        const QString count = QLatin1Char('/') + QString::number(pending);
        QElapsedTimer timer;
        timer.start();
        while (!last().startsWith(prefix) || !last().endsWith(count)) {
            if (timer.elapsed() > timeout_ms)
                return false;
            QTest::qWait(10);
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    QString last_;
};

inline void write_file(const QString& path, const QByteArray& content) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    f.close();
}

// A monitor of a temporary local folder into `remote` on a server.
struct MonitorRun {
    QTemporaryDir local;
    LineLog lines;
    SessionConnection connection;
    std::unique_ptr<LarkspanObserverThread> monitor;

    QString path(const QString& relative) const { return local.filePath(relative); }

    bool start(const AnyServer& server, const QString& remote, bool quick,
               larkspan::sync::SyncTimings timings = fast_timings(),
               std::optional<QString> password = std::nullopt) {
        connection = server.login();
        monitor = std::make_unique<LarkspanObserverThread>(
            local.path(), remote, connection, server.address(), lines.function(), quick,
            server.user(), password ? *password : server.password(), std::move(timings));
        monitor->start();
        return lines.wait_for(QStringLiteral("Observer started successfully"));
    }
    ~MonitorRun() {
        if (monitor)
            monitor->shutdown();
    }
};

}  // namespace larkspan_test
