// Explicit FTP over TLS: what each form of the address asks for, certificates that verify and
// those that do not, data connections resuming the control connection's session, and servers
// that break the handshake. Against the scripted server, vsftpd and proftpd, with certificates
// made here.

#include "fixtures/test_certificates.h"
#include "fixtures/test_ftp_server.h"
#include "platform/ftp/ftp_client.h"
#include "tests/platform/ftp/ftp_outcome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

using namespace larkspan::ftp;
using larkspan_test::FtpFaults;
using larkspan_test::FtpTls;
using larkspan_test::outcome;
using larkspan_test::TestCertificate;
using larkspan_test::TestCertificates;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::TestProftpd;
using larkspan_test::TestProftpdOptions;
using larkspan_test::TestVsftpd;
using larkspan_test::TestVsftpdOptions;
using namespace std::chrono_literals;

// QTest::addColumn and QFETCH pass values through Qt's meta-type system, so both types must be
// declared before a data table uses them. The macro specialises a Qt template and has to stand
// outside any namespace, hence the full names.
Q_DECLARE_METATYPE(larkspan_test::FtpTls)
Q_DECLARE_METATYPE(larkspan_test::FtpFaults)

#define START_SERVER(srv) QVERIFY2((srv).start(), qPrintable((srv).error()))

namespace {

// Passed to each connect in these tests. The elapsed-time limits of 4000 ms further down lie below
// it on purpose: a test that stays under them shows that the failure was noticed, not that the
// timeout ran out.
constexpr auto kTimeout = 5000ms;

// Returns the path of the written file. The QFile closes, and so flushes, when it goes out of
// scope on return, so the caller can upload the path at once. The temporary folder owns the file:
// the path is good only while dir lives, and a second write under the same name replaces the
// content.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return f.fileName();
}

// A file that cannot be opened reads as an empty array, so a missing upload shows up as a mismatch
// against any content that is not empty.
QByteArray read_file(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

QByteArray random_bytes(int size) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// An upload, a listing of each kind and a size check: the data connections of one session.
QString round_trip(Client& c, const QString& root, bool mlsd = true) {
    // Callers compare the returned text with "ok". The stored name is fixed, so repeated calls
    // against one server overwrite the same file.
    QTemporaryDir tmp;
    // 3145745 bytes: enough for many reads and writes, and an odd length, so the last block is a
    // short one.
    const QByteArray content = random_bytes(3 * 1024 * 1024 + 17);
    // Failed checks are thrown as Error, so they come back as text through outcome just as a
    // failing client call does, and the first failure ends the sequence.
    return outcome([&] {
        c.stor("tls.bin", write_file(tmp, "tls.bin", content));
        if (c.size("tls.bin") != static_cast<std::uint64_t>(content.size()))
            throw Error("SIZE differs");
        if (!c.nlst().contains("tls.bin"))
            throw Error("NLST lacks the file");
        // Starts as true when MLSD is not wanted. The loop then runs over an empty vector,
        // c.mlsd() is never called, and the check below passes.
        bool listed = !mlsd;
        for (const auto& e : mlsd ? c.mlsd() : std::vector<MlsdEntry>())
            listed = listed || e.name == "tls.bin";
        if (!listed)
            throw Error("MLSD lacks the file");
        // Reads the file straight from the server's folder on this machine. SIZE proves only the
        // length; this proves the bytes.
        if (read_file(root + "/tls.bin") != content)
            throw Error("the server holds other bytes");
    });
}

}  // namespace

// Qt Test calls initTestCase first, then each private slot as a test; a slot with a partner ending
// in _data runs once for each row of that table. Every test builds its own server and client, so
// no session, login or stored file carries over from one row to the next. What they share is the
// set of certificates and the trust store set up in initTestCase.
class TestFtpTls : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        // The certificates come first because the trust store is set from their CA file, and that
        // has to be in the environment before a client loads its trusted certificates. If making
        // them failed, the test run stops here instead of failing in every handshake.
        const TestCertificates& certs = TestCertificates::get();
        QVERIFY2(certs.ok(), qPrintable(certs.error()));
        // The test CA stands for the system's trust store.
        qputenv("SSL_CERT_FILE", QFile::encodeName(certs.ca_file()));
    }

    // What each form of the address asks of each kind of server.
    void addressForms_data() {
        QTest::addColumn<FtpTls>("tls");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<QStringList>("commands");  // up to the first transfer
        const QStringList plain{"USER anna", "PASS ******", "FEAT"};
        const QStringList secured{"AUTH TLS", "USER anna", "PASS ******",
                                  "PBSZ 0",   "PROT P",    "FEAT"};
        QTest::newRow("plain server, bare host: goes on unencrypted")
            << FtpTls::Off << ""
            << "ok" << false << true << (QStringList{"AUTH TLS"} + plain);
        QTest::newRow("plain server, ftps://: refused, no login")
            << FtpTls::Off << "ftps://"
            << "security: The server does not offer encrypted connections (AUTH TLS: 500 "
               "Command \"AUTH\" not understood.)"
            << false << false << QStringList{"AUTH TLS"};
        QTest::newRow("plain server, ftp://") << FtpTls::Off << "ftp://"
                                              << "ok" << false << false << plain;
        QTest::newRow("TLS offered, bare host") << FtpTls::Offered << ""
                                                << "ok" << true << false << secured;
        // The scheme is in capitals here, so this row also covers that its case does not matter.
        QTest::newRow("TLS offered, ftps://") << FtpTls::Offered << "FTPS://"
                                              << "ok" << true << false << secured;
        QTest::newRow("TLS offered, ftp://: plain as asked") << FtpTls::Offered << "ftp://"
                                                             << "ok" << false << false << plain;
        QTest::newRow("TLS required, ftps://") << FtpTls::Required << "ftps://"
                                               << "ok" << true << false << secured;
        // The server answers USER with 550, so PASS is never sent and the recorded commands stop
        // at the user name.
        QTest::newRow("TLS required, ftp://: the server refuses the login")
            << FtpTls::Required << "ftp://"
            << "perm 550: 550 SSL/TLS required on the control channel." << false << false
            << QStringList{"USER anna"};
    }

    void addressForms() {
        QFETCH(FtpTls, tls);
        QFETCH(QString, scheme);
        QFETCH(QString, expected);
        QFETCH(bool, encrypted);
        QFETCH(bool, fallback);
        QFETCH(QStringList, commands);
        TestFtpServerOptions o;
        o.tls = tls;
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        int checks = 0;
        // Counts its calls and then says no; the comma operator makes false the result. A
        // certificate that failed to verify would thus show up twice, as a refused connection and
        // as a count other than 0.
        c.set_certificate_check([&](const CertificateInfo&) { return ++checks, false; });
        QCOMPARE(outcome([&] {
                     c.connect(scheme + srv.address(), kTimeout);
                     c.login("anna", "secret");
                 }),
                 expected);
        QCOMPARE(checks, 0);  // the test CA's certificate verifies
        // Must come before round_trip, whose transfers add further commands to the record.
        QCOMPARE(srv.commands(), commands);
        if (expected != "ok")
            return;
        QCOMPARE(c.encrypted(), encrypted);
        QCOMPARE(c.unencrypted_fallback(), fallback);
        // The version is empty exactly when the connection is not encrypted.
        QCOMPARE(c.tls_version().isEmpty(), !encrypted);
        QCOMPARE(round_trip(c, srv.root()), QString("ok"));
        c.quit();
        // Checked after the whole session. The record shows the password as asterisks, so its text
        // must not turn up under any other command either.
        QVERIFY(!srv.commands().join('\n').contains("secret"));
    }

    // A certificate that does not verify goes to the check, with the reason and its
    // fingerprint; the check decides; without a check it is refused.
    void certificates_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("host");  // "127.0.0.1" or "localhost"
        QTest::addColumn<int>("check");     // -1: no check; 0: says no; 1: says yes
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("expected");  // "ok" or the start of the outcome
        // The check would say no in this row and the next, so "ok" can only mean that it was not
        // asked. The two rows use one certificate, reached once by address and once by name.
        QTest::newRow("signed by a trusted CA, address") << "localhost"
                                                         << "127.0.0.1" << 0 << ""
                                                         << "ok";
        QTest::newRow("signed by a trusted CA, name") << "localhost"
                                                      << "localhost" << 0 << ""
                                                      << "ok";
        QTest::newRow("self-signed, accepted") << "self_signed"
                                               << "127.0.0.1" << 1 << "self-signed certificate"
                                               << "ok";
        QTest::newRow("self-signed, refused")
            << "self_signed"
            << "127.0.0.1" << 0 << "self-signed certificate"
            << "security: The certificate of 127.0.0.1 was not accepted: self-signed certificate";
        // The reason is empty because no check is set to record one; the refusal itself still
        // names it in the error text.
        QTest::newRow("self-signed, no check")
            << "self_signed"
            << "localhost" << -1 << ""
            << "security: The certificate of localhost was not accepted: self-signed certificate";
        QTest::newRow("expired") << "expired"
                                 << "127.0.0.1" << 0 << "certificate has expired"
                                 << "security: The certificate of 127.0.0.1 was not accepted";
        QTest::newRow("wrong name") << "wrong_name"
                                    << "localhost" << 0 << "hostname mismatch"
                                    << "security: The certificate of localhost was not accepted";
        QTest::newRow("wrong address") << "wrong_name"
                                       << "127.0.0.1" << 1 << "IP address mismatch"
                                       << "ok";
    }

    void certificates() {
        QFETCH(QString, which);
        QFETCH(QString, host);
        QFETCH(int, check);
        QFETCH(QString, reason);
        QFETCH(QString, expected);
        const TestCertificates& certs = TestCertificates::get();
        const std::map<QString, const TestCertificate*> by_name{
            {"localhost", &certs.localhost()},
            {"self_signed", &certs.self_signed()},
            {"expired", &certs.expired()},
            {"wrong_name", &certs.wrong_name()}};
        const TestCertificate& cert = *by_name.at(which);
        TestFtpServerOptions o;
        o.tls = FtpTls::Required;
        o.certificate = cert.certificate_file;
        o.key = cert.key_file;
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        QList<CertificateInfo> asked;
        // For -1 no check is installed at all, which is a different case from a check that says
        // no.
        if (check >= 0) {
            c.set_certificate_check([&](const CertificateInfo& info) {
                asked.append(info);
                return check == 1;
            });
        }
        const QString got = outcome([&] {
            // Built from the row's host and not from srv.address(), because the host in the
            // address is what the certificate is verified against.
            c.connect("ftps://" + host + ":" + QString::number(srv.port()), kTimeout);
            c.login("anna", "secret");
        });
        QVERIFY2(std::any_of(expected.begin(), expected.end(),
                             [&](const QString& start) { return got.startsWith(start); }),
                 qPrintable(got));
        // An empty reason stands for two cases: the certificate verified, or there was no check to
        // ask. In both nothing may have been recorded.
        if (reason.isEmpty()) {
            QVERIFY(asked.isEmpty());
        } else {
            // One question for the one connection. This runs before round_trip, so it covers the
            // control connection alone.
            QCOMPARE(asked.size(), 1);
            QCOMPARE(asked[0].reason, reason);
            QCOMPARE(asked[0].fingerprint, cert.fingerprint);
            QCOMPARE(asked[0].host, host);
            QCOMPARE(asked[0].port, srv.port());
            QVERIFY(!asked[0].subject.isEmpty());
            QVERIFY(!asked[0].valid_until.isEmpty());
        }
        if (expected == "ok") {
            QVERIFY(c.encrypted());
            QCOMPARE(round_trip(c, srv.root()), QString("ok"));
        } else {
            // The fingerprint in the error text lets the user compare the refused certificate with
            // the one the server should have.
            QVERIFY(got.contains(cert.fingerprint));
            // Refused before anything was sent under TLS: no password left this client.
            QCOMPARE(srv.commands(), QStringList{"AUTH TLS"});
        }
    }

    // Servers that refuse data connections which do not resume the control connection's
    // session, with either version of TLS; and a server that asks for a client certificate,
    // which the client never has.
    void dataConnections_data() {
        QTest::addColumn<QString>("max_version");
        QTest::addColumn<FtpFaults>("faults");
        // Each row sets faults on a value of its own, so only the ones named here differ from the
        // defaults.
        FtpFaults reuse;
        reuse.tls_require_reuse = true;
        QTest::newRow("reuse required, TLS 1.3") << "1.3" << reuse;
        QTest::newRow("reuse required, TLS 1.2") << "1.2" << reuse;
        FtpFaults client_cert;
        client_cert.tls_client_cert_request = true;
        QTest::newRow("client certificate asked for") << "" << client_cert;
        // Puts both conditions together: a server that leaves out the preliminary replies and
        // still insists on resumption.
        FtpFaults late;
        late.no_preliminary = true;
        late.tls_require_reuse = true;
        QTest::newRow("no preliminary replies") << "" << late;
    }

    void dataConnections() {
        QFETCH(QString, max_version);
        QFETCH(FtpFaults, faults);
        TestFtpServerOptions o;
        o.tls = FtpTls::Required;
        o.tls_max_version = max_version;
        o.faults = faults;
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        c.connect("ftps://" + srv.address(), kTimeout);
        c.login("anna", "secret");
        // With "1.2" the client must report "TLSv1.2". The rows that leave the maximum open do not
        // pin a version.
        if (!max_version.isEmpty())
            QCOMPARE(c.tls_version(), "TLSv" + max_version);
        // Each round trip opens three data connections, for STOR, NLST and MLSD, so nine in a row
        // have to be accepted on one control connection. A session that could be resumed only once
        // would fail after the first.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(round_trip(c, srv.root()), QString("ok"));
        QTemporaryDir tmp;
        // With no content the data connection is a handshake and a close with nothing between, and
        // it must still count as a complete upload.
        c.stor("empty", write_file(tmp, "empty", QByteArray()));
        QCOMPARE(c.size("empty"), std::uint64_t(0));
        c.quit();
    }

    // A server that answers AUTH TLS and then breaks the handshake: a network error in bounded
    // time, retried by callers like any other.
    void brokenHandshake_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QStringList>("expected");  // the outcome starts with one of these
        const QString failed = "network: The TLS handshake with the server failed: ";
        QTest::newRow("closed") << "close" << QStringList{failed};
        // Bytes in the clear that come with the 234 are never taken into the TLS stream; those
        // that come later fail the handshake.
        QTest::newRow("garbage") << "garbage"
                                 << QStringList{
                                        failed,
                                        "network: Unexpected data from the server after AUTH TLS"};
    }

    void brokenHandshake() {
        QFETCH(QString, how);
        QFETCH(QStringList, expected);
        TestFtpServerOptions o;
        // TLS is offered and the address is a bare host, the form that may fall back to plain. A
        // broken handshake must not lead to that fallback: only a refused AUTH TLS does.
        o.tls = FtpTls::Offered;
        o.faults.tls_drop_handshake = how;
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        QElapsedTimer timer;
        timer.start();
        const QString got = outcome([&] { c.connect(srv.address(), kTimeout); });
        // Compared by prefix, because the text after it is the detail of the failure and can
        // differ from run to run.
        QVERIFY2(std::any_of(expected.begin(), expected.end(),
                             [&](const QString& start) { return got.startsWith(start); }),
                 qPrintable(got));
        QVERIFY(timer.elapsed() < 4000);
        QVERIFY(!c.is_open());
    }

    // A reply in the clear right behind the 234 is never taken for a protected one: the
    // connection fails before any login.
    void plaintextAfter234() {
        TestFtpServerOptions o;
        o.tls = FtpTls::Required;
        o.faults.tls_drop_handshake = "inject";
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        // Login is part of the attempt, so a client that took the injected reply as genuine would
        // go on to send the user name, which the last check would find.
        QCOMPARE(outcome([&] {
                     c.connect("ftps://" + srv.address(), kTimeout);
                     c.login("anna", "secret");
                 }),
                 QString("network: Unexpected data from the server after AUTH TLS"));
        QVERIFY(!srv.commands().contains("USER anna"));
    }

    // Data connections must present the control connection's certificate, even one that
    // verifies on its own.
    void dataCertificateDiffers() {
        TestFtpServerOptions o;
        o.tls = FtpTls::Required;
        const TestCertificate& other = TestCertificates::get().changed();
        // The certificate and its key, in that order, for data connections only; the control
        // connection keeps the server's usual one.
        o.faults.tls_data_certificate = QStringList{other.certificate_file, other.key_file};
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        // Says yes to everything, so the error below cannot come from a refusal here, and
        // accepting a certificate does not lift the rule that both connections present the same
        // one.
        c.set_certificate_check([](const CertificateInfo&) { return true; });
        c.connect("ftps://" + srv.address(), kTimeout);
        c.login("anna", "secret");
        QCOMPARE(outcome([&] { c.nlst(); }),
                 QString("security: The data connection presented another certificate than the "
                         "control connection"));
    }

    // The server goes away in the middle of an encrypted upload: an error, not a hang, and the
    // client can connect again.
    void droppedDuringUpload() {
        TestFtpServerOptions o;
        o.tls = FtpTls::Required;
        // Only the first STOR is dropped, so the second attempt below reaches a server that
        // behaves.
        o.faults.drop_stor_times = 1;
        TestFtpServer srv(o);
        START_SERVER(srv);
        QTemporaryDir tmp;
        // 8 MiB, so that the client is still sending when the server goes away.
        const QString local = write_file(tmp, "big", random_bytes(8 * 1024 * 1024));
        Client c;
        c.connect("ftps://" + srv.address(), kTimeout);
        c.login("anna", "secret");
        QElapsedTimer timer;
        timer.start();
        // Only failure is required, not a certain text: what the client sees depends on whether it
        // notices the loss while writing or while waiting for the reply.
        QVERIFY(outcome([&] { c.stor("big", local); }) != "ok");
        QVERIFY(timer.elapsed() < 4000);
        c.close();
        c.connect("ftps://" + srv.address(), kTimeout);
        c.login("anna", "secret");
        c.stor("big", local);
        // Compares the whole file, so nothing of the broken first attempt may be left in it.
        QCOMPARE(read_file(srv.root() + "/big"), read_file(local));
    }

    // vsftpd: TLS 1.3 with its default rule that data connections resume the session, and a
    // request for a client certificate.
    void vsftpd_data() {
        QTest::addColumn<FtpTls>("tls");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("required, ftps://") << FtpTls::Required << "ftps://"
                                           << "ok" << true;
        QTest::newRow("offered, bare host") << FtpTls::Offered << ""
                                            << "ok" << true;
        QTest::newRow("off, bare host") << FtpTls::Off << ""
                                        << "ok" << false;
        // vsftpd without TLS answers AUTH with 530, where the scripted server says 500. Either one
        // has to be understood as encryption not being offered.
        QTest::newRow("off, ftps://") << FtpTls::Off << "ftps://"
                                      << "security: The server does not offer encrypted "
                                         "connections (AUTH TLS: 530 Please login with USER and "
                                         "PASS.)"
                                      << false;
        QTest::newRow("required, ftp://") << FtpTls::Required << "ftp://"
                                          << "perm 530: 530 Non-anonymous sessions must use "
                                             "encryption."
                                          << false;
    }

    void vsftpd() {
        // Comes before anything is started: where vsftpd cannot be run the row is skipped, not
        // failed.
        if (const QString why = TestVsftpd::skip_reason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QFETCH(FtpTls, tls);
        QFETCH(QString, scheme);
        QFETCH(QString, expected);
        QFETCH(bool, encrypted);
        TestVsftpdOptions v;
        v.tls = tls;
        TestVsftpd srv(v);
        START_SERVER(srv);
        Client c;
        // Says no if asked, so the encrypted rows pass only when the certificate verifies by
        // itself.
        c.set_certificate_check([](const CertificateInfo&) { return false; });
        QCOMPARE(outcome([&] {
                     c.connect(scheme + srv.address(), kTimeout);
                     c.login(srv.user(), srv.password());
                 }),
                 expected);
        if (expected != "ok")
            return;
        QCOMPARE(c.encrypted(), encrypted);
        QCOMPARE(c.unencrypted_fallback(), !encrypted);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(round_trip(c, srv.root(), false), QString("ok"));  // vsftpd lacks MLSD
        c.quit();
    }

    // proftpd's mod_tls, in its default configuration, takes a data connection only when it
    // resumes the control connection's session, and refuses it with a 425 otherwise; it sends
    // no new session on data connections, so every one of them resumes the same session:
    // uploads, listings right after uploads, and the per-file sequence SIZE, STOR, SIZE, many
    // times on one connection.
    void proftpd_data() {
        QTest::addColumn<QString>("max_version");
        QTest::addColumn<bool>("reuse_required");
        QTest::newRow("TLS 1.3") << "" << true;
        QTest::newRow("TLS 1.2") << "1.2" << true;
        QTest::newRow("TLS 1.3, NoSessionReuseRequired") << "" << false;
    }

    void proftpd() {
        if (const QString why = TestProftpd::skip_reason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        QFETCH(QString, max_version);
        QFETCH(bool, reuse_required);
        TestProftpdOptions o;
        o.tls = FtpTls::Required;
        o.tls_max_version = max_version;
        o.require_session_reuse = reuse_required;
        TestProftpd srv(o);
        START_SERVER(srv);
        Client c;
        c.connect("ftps://" + srv.address(), kTimeout);
        c.login(srv.user(), srv.password());
        // An empty maximum leaves the choice to both sides, and they are expected to settle on TLS
        // 1.3.
        QCOMPARE(c.tls_version(),
                 max_version.isEmpty() ? QString("TLSv1.3") : "TLSv" + max_version);
        QTemporaryDir tmp;
        QStringList names;
        // Adds the last 1500 characters of the server's TLS log to a failure, since the reason for
        // a refused data connection is found there. It returns a temporary, so constData() may be
        // used only within the same statement.
        const auto fail_text = [&](const QString& what) {
            return (what + "\n" + srv.tls_log().right(1500)).toLocal8Bit();
        };
        for (int i = 0; i < 12; ++i) {
            const QString name = QString("r%1.bin").arg(i);
            // The sizes run from 1000 bytes for i = 0 to 46067 for i = 11, so no two files have
            // the same length and a size answered for the wrong file is noticed.
            const QByteArray content = random_bytes(1000 + i * 4097);
            // The file does not exist yet, so the call has to throw. If it returned a size, the
            // Error would give another text; if it returned nothing, the outcome would be "ok".
            // Neither starts with "perm 550".
            const QString step = outcome([&] {
                if (c.size_if_reported(name))
                    throw Error("SIZE of a new file answered");
            });
            QVERIFY2(step.startsWith("perm 550"), fail_text(name + ": " + step).constData());
            // Every other file goes with its size check and the next file's passive port.
            std::optional<std::uint64_t> stored;
            QString got = outcome([&] {
                if (i % 2 == 0)
                    stored = c.stor_and_size(name, write_file(tmp, name, content), true);
                else
                    c.stor(name, write_file(tmp, name, content));
            });
            QVERIFY2(got == "ok", fail_text(name + ": " + got).constData());
            // An optional without a value also fails this comparison, so the size must have been
            // reported, not merely not contradicted.
            if (i % 2 == 0)
                QCOMPARE(stored, std::optional<std::uint64_t>(content.size()));
            QCOMPARE(c.size(name), std::uint64_t(content.size()));
            QCOMPARE(read_file(srv.root() + "/" + name), content);
            names << name;
            // True for i = 2, 5, 8 and 11, when 3, 6, 9 and 12 files are there. At 2 and 8 the
            // upload before it has also asked for the next passive port, at 5 and 11 it has not,
            // so listings are covered in both states.
            if (i % 3 == 2) {
                QStringList listed;
                got = outcome([&] { listed = c.nlst(); });
                QVERIFY2(got == "ok", fail_text("NLST: " + got).constData());
                for (const QString& n : names)
                    QVERIFY2(listed.contains(n), qPrintable(n));
                got = outcome([&] { c.mlsd(); });
                QVERIFY2(got == "ok", fail_text("MLSD: " + got).constData());
            }
        }
        // Larger transfers on the same connection, after the many small ones, still resuming its
        // session.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(round_trip(c, srv.root()), QString("ok"));
        c.quit();
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFtpTls)
#include "test_ftp_tls.moc"
