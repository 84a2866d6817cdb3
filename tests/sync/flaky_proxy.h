#pragma once

// A TCP relay in front of a test server's control port that the test can take down (every
// connection cut, new ones refused) and bring back on the same port: a server outage as the
// client sees it. Data connections (passive mode) go to the server directly.

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>
#include <vector>

namespace larkspan_test {

// Runs in a thread of its own, so that a test thread blocked in a client call is still relayed.
class FlakyProxy : public QObject {
  public:
    explicit FlakyProxy(quint16 target_port) : target_port_(target_port) {
        thread_.start();
        moveToThread(&thread_);
        QMetaObject::invokeMethod(
            this,
            [this] {
                server_ = new QTcpServer(this);
                connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
            },
            Qt::BlockingQueuedConnection);
    }
    ~FlakyProxy() override {
        QMetaObject::invokeMethod(
            this,
            [this] {
                take_down();
                delete server_;
                moveToThread(nullptr);
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool up() {
        bool ok = false;
        QMetaObject::invokeMethod(
            this,
            [this, &ok] {
                refusing_ = false;
                ok = server_->isListening() || (server_->listen(QHostAddress::LocalHost, port_) &&
                                                (port_ = server_->serverPort()) != 0);
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }
    void down() {
        QMetaObject::invokeMethod(
            this, [this] { take_down(); }, Qt::BlockingQueuedConnection);
    }
    // Listening, but every connection is cut as soon as it is taken (a host whose FTP service
    // is down); up() relays again.
    void refuse() {
        QMetaObject::invokeMethod(
            this,
            [this] {
                take_down();
                refusing_ = true;
                server_->listen(QHostAddress::LocalHost, port_);
            },
            Qt::BlockingQueuedConnection);
    }
    // When each connection came (ms since the epoch), relayed or cut, oldest first.
    std::vector<qint64> attempts() {
        std::vector<qint64> out;
        QMetaObject::invokeMethod(
            this, [this, &out] { out = attempts_; }, Qt::BlockingQueuedConnection);
        return out;
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    // Connections accepted from now on go to this port (a server started again elsewhere).
    void retarget(quint16 target_port) {
        QMetaObject::invokeMethod(
            this, [this, target_port] { target_port_ = target_port; },
            Qt::BlockingQueuedConnection);
    }

  private:
    void take_down() {
        server_->close();
        for (auto& [a, b] : pairs_) {
            if (a)
                a->abort();
            if (b)
                b->abort();
        }
        pairs_.clear();
    }
    void accept() {
        while (QTcpSocket* client = server_->nextPendingConnection()) {
            attempts_.push_back(QDateTime::currentMSecsSinceEpoch());
            if (refusing_) {
                client->abort();
                client->deleteLater();
                continue;
            }
            auto* upstream = new QTcpSocket(this);
            client->setParent(this);
            upstream->connectToHost(QHostAddress::LocalHost, target_port_);
            connect(client, &QTcpSocket::readyRead, upstream,
                    [client, upstream] { upstream->write(client->readAll()); });
            connect(upstream, &QTcpSocket::readyRead, client,
                    [client, upstream] { client->write(upstream->readAll()); });
            connect(client, &QTcpSocket::disconnected, upstream, &QTcpSocket::disconnectFromHost);
            connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            // A server that is not there (killed, not yet started again) refuses the relay's
            // connection: the client's is cut at once, as when it connects to the server itself,
            // instead of being held open without a word until the client gives up waiting.
            connect(upstream, &QAbstractSocket::errorOccurred, client, [client, upstream] {
                if (upstream->state() != QAbstractSocket::ConnectedState)
                    client->abort();
            });
            pairs_.emplace_back(client, upstream);
        }
    }

    QThread thread_;
    QTcpServer* server_ = nullptr;
    quint16 target_port_;
    quint16 port_ = 0;
    bool refusing_ = false;
    std::vector<qint64> attempts_;
    std::vector<std::pair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> pairs_;
};

}  // namespace larkspan_test
