// Connections over TLS against real servers on loopback: what each form of host asks for, the
// lines that tell how a connection is secured, the trust in certificates that do not verify
// (once, always, changed, refused) through the connection routine, the session tab and the
// monitor's reconnect, and that no password reaches a log.

#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "session/certificate_trust.h"
#include "session/ftp_tab.h"
#include "session/server_connection.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/sync_worker.h"

#include "fixtures/test_certificates.h"
#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QtTest>

using larkspan::ftp::Client;
using larkspan::session::CertificateTrust;
using larkspan::session::PlainLoginConsent;
using larkspan_test::FtpTls;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestCertificate;
using larkspan_test::TestCertificates;
using larkspan_test::TestDowngradeRelay;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::wait_for_text;
using namespace larkspan::storage;
using namespace std::chrono_literals;

// The data tables carry FtpTls values in QTest columns, which keep them as meta-type values, so
// the type has to be declared to Qt before the first addColumn or QFETCH that uses it. The macro
// specializes a Qt template and therefore has to stand outside any namespace.
Q_DECLARE_METATYPE(FtpTls)

namespace {

// Distinctive enough that a search for it in a log or an error text matches only if the password
// itself got there.
const QString kPassword = QStringLiteral("pa55-Geheim-7781");
// The messages collected by TabMessages begin with their kind and a bar. tab_connect also reads
// from this prefix whether a row is meant to connect: an outcome that starts with NO does, one
// that starts with CE does not.
const QString CE = QStringLiteral("Connection Error|");
const QString NO = QStringLiteral("Notification|");
// The wording of the question to the user. The error and the log lines say "self-signed
// certificate" instead, so the tests keep the two texts apart.
const QString kSelfSigned =
    QStringLiteral("it is self-signed (no certificate authority vouches for it).");
const QString kPlainWarning = QStringLiteral(
    " does not offer encryption (AUTH TLS); the password and files travel unencrypted");

// A name not listed here falls through to the localhost certificate, which verifies. A mistyped
// name in a data row therefore gives a server that needs no question, not an error.
const TestCertificate& certificate_named(const QString& name) {
    const TestCertificates& certs = TestCertificates::get();
    if (name == "self_signed")
        return certs.self_signed();
    if (name == "changed")
        return certs.changed();
    if (name == "expired")
        return certs.expired();
    if (name == "wrong_name")
        return certs.wrong_name();
    return certs.localhost();
}

// A scripted server for anna with kPassword, speaking TLS as asked with the named certificate.
std::unique_ptr<TestFtpServer> make_server(FtpTls tls, const QString& certificate = "localhost",
                                           const QString& max_version = {}) {
    TestFtpServerOptions options;
    options.users = {{"anna", kPassword}};
    options.tls = tls;
    options.certificate = certificate_named(certificate).certificate_file;
    options.key = certificate_named(certificate).key_file;
    options.tls_max_version = max_version;
    // The server is handed over not yet started. Callers call start() and check it before they use
    // port(), which goes into the host they connect to.
    return std::make_unique<TestFtpServer>(options);
}

// Collects what a connection logs, in order, so that a test can compare the whole list and notice
// an extra line as well as a missing one.
struct Lines {
    QStringList all;
    // The returned function keeps a pointer to this object, so a Lines has to outlive the
    // connection it is given to and must not be moved while the function is in use.
    larkspan::session::ConnectionLog function() {
        return [this](const QString& line) { all.append(line); };
    }
};

// Connects and logs in through the program's routine; the error text, or "" on success.
QString open(Client& client, const QString& host, CertificateTrust& trust,
             CertificateTrust::Mode mode, Lines& lines) {
    // The prefix tells the tests which kind of failure it was: "SecurityError: " for a refusal on
    // grounds of security, "Error: " for other exceptions. The handlers are tried in order, so the
    // specific one has to stay before std::exception.
    try {
        // The trust check and the routine itself log into the same list, so the lines of both end
        // up in the order they were said.
        larkspan::session::open_connection(client, host, "anna", kPassword, 5000ms,
                                           trust.check(mode, nullptr, lines.function()),
                                           lines.function());
        return {};
    } catch (const larkspan::ftp::SecurityError& e) {
        return "SecurityError: " + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        return "Error: " + QString::fromUtf8(e.what());
    }
}

struct Window : larkspan_test::FastWindow {
    Window() : FastWindow(std::chrono::milliseconds(5000)) {}
};

}  // namespace

// QTest runs a test slot once for each row of the slot with the same name plus _data, and calls
// init() before each of these runs. Each run builds its own SessionFixture and server, and what is
// shared between runs is the program's own state, such as CertificateTrust::program().
class TestSecureConnect : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // When a check fails in here, QTest does not run the test functions at all, so missing
    // certificates show up as one failure and not as many puzzling ones. The environment variable
    // has to be set before the first client loads OpenSSL's default trust store.
    void initTestCase() {
        const TestCertificates& certs = TestCertificates::get();
        QVERIFY2(certs.ok(), qPrintable(certs.error()));
        // The test authority stands for the system's trust store: what it signed verifies.
        qputenv("SSL_CERT_FILE", QFile::encodeName(certs.ca_file()));
    }
    // The monitor test answers "once" through the program-wide trust object, which lives longer
    // than a row. Without this, such an answer could still count in a later row that presents the
    // same certificate.
    void init() { CertificateTrust::program().forget_once(); }

    // What each form of host asks of each server, and the one line that says how the
    // connection is secured. No certificate here needs the user.
    void forms_of_host_data() {
        QTest::addColumn<FtpTls>("tls");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("max_version");
        QTest::addColumn<QString>("form");  // "bare", "ftps" or "ftp"
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("line");  // "" for none; %1: the host as written
        QTest::addColumn<bool>("auth_sent");

        QTest::newRow("plain server, bare host: goes on unencrypted")
            << FtpTls::Off << ""
            << ""
            << "bare"
            << ""
            << "Warning: %1" + kPlainWarning << true;
        // The error stops after the reply code because the test compares only the start of the
        // failure; the rest of the server's reply is left open.
        QTest::newRow("plain server, ftps: no connection")
            << FtpTls::Off << ""
            << ""
            << "ftps"
            << "SecurityError: The server does not offer encrypted connections (AUTH TLS: 500 "
            << "" << true;
        QTest::newRow("plain server, ftp: plain without asking") << FtpTls::Off << ""
                                                                 << ""
                                                                 << "ftp"
                                                                 << ""
                                                                 << "" << false;
        QTest::newRow("TLS offered, bare host: encrypted")
            << FtpTls::Offered << "localhost"
            << ""
            << "bare"
            << ""
            << "Connection encrypted (TLSv1.3)" << true;
        // The server's limit decides the version here, so the line has to show what was really
        // negotiated, TLSv1.2, and not the highest version the client could speak.
        QTest::newRow("TLS required, ftps, TLS 1.2 only")
            << FtpTls::Required << "localhost"
            << "1.2"
            << "ftps"
            << ""
            << "Connection encrypted (TLSv1.2)" << true;
        QTest::newRow("TLS offered, ftp: stays plain") << FtpTls::Offered << "localhost"
                                                       << ""
                                                       << "ftp"
                                                       << ""
                                                       << "" << false;
    }
    void forms_of_host() {
        QFETCH(FtpTls, tls);
        QFETCH(QString, certificate);
        QFETCH(QString, max_version);
        QFETCH(QString, form);
        QFETCH(QString, error);
        QFETCH(QString, line);
        QFETCH(bool, auth_sent);
        SessionFixture f;
        auto server = make_server(tls, certificate, max_version);
        QVERIFY2(server->start(), qPrintable(server->error()));
        // Names on the certificate: localhost and 127.0.0.1.
        const QString address = QString("127.0.0.1:%1").arg(server->port());
        const QString host = form == "bare" ? address : form + "://" + address;
        // A new object for each row, so no answer from an earlier connection can stand in for a
        // question.
        CertificateTrust trust;
        Lines lines;
        Client client;
        // A bare host whose server never spoke TLS asks before the password goes in the clear.
        f.dialogs->standing_choices.clear();
        // Queued in each row, though only the plain server with a bare host should use it up. The
        // count of dialog calls below proves that the other rows did not ask.
        f.dialogs->choice_answers.enqueue(PlainLoginConsent::Once);
        const QString failure = open(client, host, trust, CertificateTrust::Mode::Ask, lines);
        // A row without an error demands a completely empty failure text, while a row with one
        // needs only its beginning to match.
        QVERIFY2(error.isEmpty() ? failure.isEmpty() : failure.startsWith(error),
                 qPrintable(failure));
        QCOMPARE(lines.all, line.isEmpty() ? QStringList() : QStringList{line.arg(address)});
        QCOMPARE(server->commands().contains("AUTH TLS"), auth_sent);
        QCOMPARE(f.dialogs->calls.size(), tls == FtpTls::Off && form == "bare" ? 1 : 0);
        if (error.isEmpty()) {
            // The client's own state has to agree with what the log claimed: encrypted exactly in
            // the rows whose line says so, and not in the "ftp" rows, which log nothing.
            QCOMPARE(client.encrypted(), line.startsWith("Connection encrypted"));
            // The test server records the password command with its argument masked, so this shows
            // that a login took place without the record holding the password.
            QVERIFY(server->commands().contains("PASS ******"));
        } else {
            QVERIFY(!server->commands().contains("USER anna"));  // no login after the refusal
        }
        QVERIFY(!failure.contains(kPassword));
    }

    // "Connection encrypted" is said once the server has answered over TLS: a server that
    // demands a client certificate refuses the connection right after the handshake, and
    // then no such line appears.
    void encryption_is_told_once_the_server_answers_data() {
        QTest::addColumn<QString>("max_version");
        QTest::addColumn<bool>("client_certificate_required");
        // Both versions matter because the refusal arrives at different moments. In TLS 1.2 the
        // server checks the client's certificate before the handshake ends; in TLS 1.3 the client
        // may finish its side first and learn of the refusal only when it next reads.
        QTest::newRow("TLS 1.3") << "1.3" << false;
        QTest::newRow("TLS 1.2") << "1.2" << false;
        QTest::newRow("TLS 1.3, client certificate required") << "1.3" << true;
        QTest::newRow("TLS 1.2, client certificate required") << "1.2" << true;
    }
    void encryption_is_told_once_the_server_answers() {
        QFETCH(QString, max_version);
        QFETCH(bool, client_certificate_required);
        SessionFixture f;
        // Built by hand because make_server() has no parameter for the fault that demands a client
        // certificate.
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.tls = FtpTls::Required;
        options.certificate = certificate_named("localhost").certificate_file;
        options.key = certificate_named("localhost").key_file;
        options.tls_max_version = max_version;
        options.faults.tls_client_cert_required = client_certificate_required;
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        CertificateTrust trust;
        Lines lines;
        Client client;
        const QString failure = open(client, QString("ftps://127.0.0.1:%1").arg(server.port()),
                                     trust, CertificateTrust::Mode::Ask, lines);
        if (client_certificate_required) {
            // An ordinary "Error: ", not a "SecurityError: ": here the server turns the client
            // away, and the client has no complaint about the server's certificate.
            QVERIFY2(failure.startsWith("Error: "),
                     qPrintable(failure + " | " + lines.all.join("|")));
            // The list has to be empty even under TLS 1.3, where the client's half of the
            // handshake may have succeeded. Logging right after the handshake would break this
            // row.
            QCOMPARE(lines.all, QStringList());
            QVERIFY(!server.commands().contains("PASS ******"));
        } else {
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            // The server's highest version is also the one negotiated, so "1.2" gives "Connection
            // encrypted (TLSv1.2)".
            QCOMPARE(lines.all, QStringList{"Connection encrypted (TLSv" + max_version + ")"});
        }
    }

    // A certificate with several faults: the question names each of them, not only the first
    // one found, and the refusal in the background does too.
    void the_question_names_every_reason_data() {
        // The same certificate is reached by name and by address, since the mismatch is worded
        // differently for each.
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("mismatch");
        QTest::newRow("by name") << "localhost"
                                 << "it is issued for another name than localhost.";
        QTest::newRow("by address") << "127.0.0.1"
                                    << "it is issued for another address than 127.0.0.1.";
    }
    void the_question_names_every_reason() {
        QFETCH(QString, host);
        QFETCH(QString, mismatch);
        SessionFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.tls = FtpTls::Required;
        // This certificate is not among those certificate_named() knows, so the options are filled
        // in here.
        options.certificate = TestCertificates::get().all_wrong().certificate_file;
        options.key = TestCertificates::get().all_wrong().key_file;
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QString address = QString("ftps://%1:%2").arg(host).arg(server.port());
        // Serves both connections below. The cancelled question leaves no trust behind, so the
        // background connection judges the certificate afresh and refuses it as well.
        CertificateTrust run;
        f.dialogs->choice_answers.enqueue(CertificateTrust::Cancel);
        Lines lines;
        Client client;
        QVERIFY(open(client, address, run, CertificateTrust::Mode::Ask, lines)
                    .startsWith("SecurityError: "));
        QCOMPARE(f.dialogs->of_kind("choose").size(), 1);
        const QString text = f.dialogs->of_kind("choose").first().text;
        // The reasons are the part of the text after the heading "Reasons:" and before the first
        // blank line, one to a line with a leading dash. With a single fault the heading is
        // "Reason:" and the text follows on the same line, as trust_across_connections checks.
        const QString reasons = text.section("\n\n", 0, 0).section("Reasons:\n", 1);
        QStringList listed = reasons.split('\n');
        listed.sort();
        // The date is read from the box's own "Valid until" line and put into the expected reason.
        // This way the test needs no knowledge of the certificate's dates, yet fails if the two
        // places in the box disagree.
        const QString until = text.section("Valid until: ", 1).section('\n', 0, 0);
        QStringList expected{"- " + kSelfSigned, "- it has expired (valid until " + until + ").",
                             "- " + mismatch};
        expected.sort();
        // Both lists are sorted because the order of the reasons is not part of the rule.
        // Comparing them whole catches a missing reason and also a surplus one.
        QCOMPARE(listed, expected);

        // A list of its own, so that nothing logged by the first connection can satisfy the search
        // below.
        Lines background;
        Client again;
        QVERIFY(open(again, address, run, CertificateTrust::Mode::NeverAsk, background)
                    .startsWith("SecurityError: "));
        const QString refusal = background.all.join('\n');
        // The log uses other words than the question, so only key phrases are looked for.
        // "mismatch" alone fits both rows, whether the host was given by name or as an address.
        for (const char* reason :
             {"self-signed certificate", "certificate has expired", "mismatch"})
            QVERIFY2(refusal.contains(reason), qPrintable(refusal));
    }

    // A certificate that does not verify, through the routine: what the user answers, and
    // who asks again. first: the answer to the first question. Then a second connection in
    // the same run, and one in a new run (a new CertificateTrust) with the question cancelled.
    void trust_across_connections_data() {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("reason");  // as the refusal gives it
        QTest::addColumn<QString>("said");    // as the question gives it
        QTest::addColumn<int>("first");
        QTest::addColumn<bool>("same_run_asks");
        QTest::addColumn<bool>("new_run_asks");
        QTest::addColumn<bool>("stored");
        // The columns are declared as int and QTest insists on the exact type, so the enum values
        // are turned into int before they go into a row.
        const int always = CertificateTrust::TrustAlways;
        const int once = CertificateTrust::TrustOnce;
        const int cancel = CertificateTrust::Cancel;
        // "Once" lasts as long as the CertificateTrust object: the second connection does not ask,
        // a new object asks again, and nothing is written to the settings.
        QTest::newRow("self-signed, trusted once")
            << "self_signed"
            << "self-signed certificate" << kSelfSigned << once << false << true << false;
        // "Always" is stored, which is why even a new CertificateTrust finds it and does not ask.
        QTest::newRow("self-signed, trusted always")
            << "self_signed"
            << "self-signed certificate" << kSelfSigned << always << false << false << true;
        // A refusal is not remembered, neither in the run nor in the settings, so each further
        // connection puts the question again.
        QTest::newRow("self-signed, refused")
            << "self_signed"
            << "self-signed certificate" << kSelfSigned << cancel << true << true << false;
        // The expected text breaks off before the date, as only the start of the question is
        // compared. The reason column is used only for refused rows, so here it is not checked.
        QTest::newRow("expired, trusted once")
            << "expired"
            << "certificate has expired"
            << "it has expired (valid until " << once << false << true << false;
        QTest::newRow("wrong name, refused")
            << "wrong_name"
            << "IP address mismatch"
            << "it is issued for another address than 127.0.0.1" << cancel << true << true << false;
    }
    void trust_across_connections() {
        QFETCH(QString, certificate);
        QFETCH(QString, reason);
        QFETCH(QString, said);
        QFETCH(int, first);
        QFETCH(bool, same_run_asks);
        QFETCH(bool, new_run_asks);
        QFETCH(bool, stored);
        SessionFixture f;
        auto server = make_server(FtpTls::Required, certificate);
        QVERIFY2(server->start(), qPrintable(server->error()));
        const QString host = QString("ftps://127.0.0.1:%1").arg(server->port());
        const QString fingerprint = certificate_named(certificate).fingerprint;
        const bool accepted = first != CertificateTrust::Cancel;

        CertificateTrust run;
        // Only the first question has an answer waiting. Where a later connection asks again, it
        // ends refused, which is why an empty error text and a question exclude each other below.
        f.dialogs->choice_answers.enqueue(first);
        Lines lines;
        Client one;
        const QString failure = open(one, host, run, CertificateTrust::Mode::Ask, lines);
        QCOMPARE(failure.isEmpty(), accepted);
        // Exactly one box: neither an accepted nor a refused certificate may bring a second
        // question or an extra message.
        QCOMPARE(f.dialogs->calls.size(), 1);
        const auto question = f.dialogs->calls.first();
        QCOMPARE(question.kind, QStringLiteral("choose"));
        QVERIFY2(question.text.startsWith(
                     QString("The certificate of 127.0.0.1:%1 could not be verified.\nReason: %2")
                         .arg(server->port())
                         .arg(said)),
                 qPrintable(question.text));
        // The fingerprint is checked in two halves, so a line break between them in the box does
        // no harm. 16 hex pairs with colons between them take 16 * 3 - 1 = 47 characters; position
        // 47 is the colon, and the other half starts at 48.
        QVERIFY(question.text.contains(fingerprint.left(47)));
        QVERIFY(question.text.contains(fingerprint.mid(48)));
        // The certificate's names as OpenSSL writes them on one line.
        const QString subject = question.text.section("\nSubject: ", 1).section('\n', 0, 0);
        QVERIFY2(subject.contains("Larkspan tests") &&
                     subject.contains(certificate == "wrong_name" ? "wrong.example" : "localhost"),
                 qPrintable(question.text));
        // Nothing was trusted for this host and port before, so the wording for a replaced
        // certificate must not appear.
        QVERIFY(!question.text.contains("changed"));
        if (accepted) {
            QVERIFY(one.encrypted());
            QVERIFY(lines.all.contains("Connection encrypted (TLSv1.3)"));
        } else {
            // The error names the host without its port, unlike the question above, and gives the
            // fingerprint in one piece.
            QVERIFY2(failure.startsWith("SecurityError: The certificate of 127.0.0.1 was not "
                                        "accepted: " +
                                        reason),
                     qPrintable(failure));
            QVERIFY(failure.contains(fingerprint));
            // The certificate is judged before the login, so a refusal has to come before even the
            // user name is sent.
            QVERIFY(!server->commands().contains("USER anna"));
        }
        // Stored trust is looked up by host and port without the scheme. "Once" must leave nothing
        // here, or it would outlast the run.
        QCOMPARE(trusted_fingerprint("127.0.0.1", server->port()).has_value(), stored);
        if (stored)
            QCOMPARE(*trusted_fingerprint("127.0.0.1", server->port()), fingerprint);

        // Another connection of the same run (the tree load, a reconnect).
        f.dialogs->calls.clear();
        Client two;
        // Uses the same trust object as the first connection; that is what makes it the same run.
        const QString again = open(two, host, run, CertificateTrust::Mode::Ask, lines);
        QCOMPARE(f.dialogs->calls.size(), same_run_asks ? 1 : 0);
        QCOMPARE(again.isEmpty(), !same_run_asks);

        // The next start of the program, with the question cancelled.
        f.dialogs->calls.clear();
        // A fresh object has no answers in memory but reads the same settings, so only what
        // "always" stored can still spare the question.
        CertificateTrust next_run;
        Client three;
        const QString later = open(three, host, next_run, CertificateTrust::Mode::Ask, lines);
        QCOMPARE(f.dialogs->calls.size(), new_run_asks ? 1 : 0);
        QCOMPARE(later.isEmpty(), !new_run_asks);
        // The list has gathered the lines of all three connections, so this one check covers them
        // together.
        QVERIFY(!lines.all.join('\n').contains(kPassword));
    }

    // A server whose certificate is not the one trusted always: asked again, saying so; the
    // answer replaces the stored fingerprint only when it is "Trust Always".
    void changed_certificate_asks_again_data() {
        QTest::addColumn<int>("answer");
        // Also tells whether the connection succeeds: in these two rows a certificate is accepted
        // exactly when its fingerprint replaces the old one.
        QTest::addColumn<bool>("replaced");
        QTest::newRow("cancelled") << int(CertificateTrust::Cancel) << false;
        QTest::newRow("trusted always") << int(CertificateTrust::TrustAlways) << true;
    }
    void changed_certificate_asks_again() {
        QFETCH(int, answer);
        QFETCH(bool, replaced);
        SessionFixture f;
        auto server = make_server(FtpTls::Required, "changed");
        QVERIFY2(server->start(), qPrintable(server->error()));
        const QString old_fingerprint = TestCertificates::get().self_signed().fingerprint;
        const QString new_fingerprint = TestCertificates::get().changed().fingerprint;
        // Puts the settings in the state an earlier "Trust Always" for another certificate would
        // have left. It has to be done after start(), as the port is part of the key.
        store_trusted_fingerprint("127.0.0.1", server->port(), old_fingerprint);
        f.dialogs->choice_answers.enqueue(answer);
        CertificateTrust trust;
        Lines lines;
        Client client;
        const QString failure = open(client, QString("ftps://127.0.0.1:%1").arg(server->port()),
                                     trust, CertificateTrust::Mode::Ask, lines);
        QCOMPARE(failure.isEmpty(), replaced);
        QCOMPARE(f.dialogs->calls.size(), 1);
        const auto question = f.dialogs->calls.first();
        QCOMPARE(question.title, QStringLiteral("Server Certificate Changed"));
        QVERIFY(
            question.text.contains("has changed since it was "
                                   "trusted"));
        // Both fingerprints have to be in the box so that the user can compare them; the first 16
        // pairs of each are enough to tell that they are there.
        QVERIFY(question.text.contains(old_fingerprint.left(47)));
        QVERIFY(question.text.contains(new_fingerprint.left(47)));
        // Cancelling must leave the old fingerprint in place. Dropping it would turn the next
        // question into an ordinary first one, and the user would no longer hear that the
        // certificate changed.
        QCOMPARE(*trusted_fingerprint("127.0.0.1", server->port()),
                 replaced ? new_fingerprint : old_fingerprint);
    }

    // The session tab: Connect with a saved login. A refused certificate is one question and
    // one clear error, not three attempts; an accepted one connects, and the tree load and a
    // later connect of this run do not ask again.
    void tab_connect_data() {
        QTest::addColumn<FtpTls>("tls");
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("form");
        QTest::addColumn<int>("answer");  // -2: none queued
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("outcome");  // a line the tab logs, %1: port, %2: fingerprint
        // Contains %2 but no %1, because the error gives the host without a port. The replacement
        // in tab_connect() depends on this difference.
        const QString not_accepted = CE +
                                     "FTP connection error: The certificate of 127.0.0.1 was not "
                                     "accepted: self-signed certificate (SHA-256 fingerprint %2)";
        QTest::newRow("self-signed, cancelled")
            << FtpTls::Required << "self_signed"
            << "ftps" << int(CertificateTrust::Cancel) << 1 << not_accepted;
        // With no answer queued the box counts as closed, which has to end like a cancel. The bare
        // host shows that a certificate is judged just as strictly when TLS was only offered.
        QTest::newRow("self-signed, box closed") << FtpTls::Offered << "self_signed"
                                                 << "bare" << -2 << 1 << not_accepted;
        QTest::newRow("self-signed, trusted once") << FtpTls::Required << "self_signed"
                                                   << "ftps" << int(CertificateTrust::TrustOnce)
                                                   << 1 << NO + "Connection encrypted (TLSv1.3)";
        QTest::newRow("plain server, ftps")
            << FtpTls::Off << "localhost"
            << "ftps" << -2 << 0
            << CE + "FTP connection error: The server does not offer encrypted connections (AUTH "
                    "TLS: 500 ";
        // "Always for this server" is chosen because the test connects a second time and expects
        // no further question.
        QTest::newRow("plain server, bare host, always for this server")
            << FtpTls::Off << "localhost"
            << "bare" << int(PlainLoginConsent::AlwaysForServer) << 1
            << NO + "Warning: 127.0.0.1:%1" + kPlainWarning;
        QTest::newRow("plain server, bare host, cancelled")
            << FtpTls::Off << "localhost"
            << "bare" << int(PlainLoginConsent::Cancel) << 1
            << CE + "FTP connection error: Connection to 127.0.0.1:%1 cancelled: it does not "
                    "offer encryption, and the password was not sent";
    }
    void tab_connect() {
        QFETCH(FtpTls, tls);
        QFETCH(QString, certificate);
        QFETCH(QString, form);
        QFETCH(int, answer);
        QFETCH(int, questions);
        QFETCH(QString, outcome);
        SessionFixture f;
        // Created before the server and the window, so that it also catches what they print while
        // starting up.
        larkspan_test::CaptureStdout out;
        auto server = make_server(tls, certificate);
        QVERIFY2(server->start(), qPrintable(server->error()));
        const QString address = QString("127.0.0.1:%1").arg(server->port());
        const QString host = form == "bare" ? address : form + "://" + address;
        // The login is saved under the host as written, scheme included. login_key() below has to
        // be given the same string, or the dropdown has no such entry to select.
        add_credential(host, "anna", kPassword);
        f.dialogs->standing_choices.clear();
        if (answer != -2)
            f.dialogs->choice_answers.enqueue(answer);
        // Uses replace() because QString::arg() fills the lowest marker present, whatever its
        // number. In not_accepted that is %2, so arg(port).arg(fingerprint) would put the port
        // where the fingerprint belongs.
        const QString expected = QString(outcome)
                                     .replace("%1", QString::number(server->port()))
                                     .replace("%2", certificate_named(certificate).fingerprint);
        const bool connects = expected.startsWith(NO);

        Window w;
        // Loaded by hand after the login was added; the entry has to be in the list before it can
        // be selected.
        w.tab->load_credentials();
        w.tab->saved_credentials_dropdown->setCurrentText(login_key("anna", host));
        // Attached before the click, so the first lines of the connection are not missed.
        TabMessages messages(w.tab);
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        QVERIFY(wait_for_text(w.tab->connect_button, connects ? "Disconnect" : "Connect"));
        // The tree load makes a connection of its own after the tab's. Waiting for its thread to
        // end lets its lines and any question it might ask count in the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);

        bool found = false;
        for (const QString& m : messages.all())
            found = found || m.startsWith(expected);
        QVERIFY2(found, qPrintable(messages.all().join('\n')));
        QCOMPARE(f.dialogs->of_kind("choose").size(), questions);
        // Equal to the number of choices, so no box of another kind, such as a separate error
        // message, was shown.
        QCOMPARE(f.dialogs->calls.size(), questions);
        const QString all = messages.all().join('\n');
        if (!connects) {
            // Not retried: one connection, no "retries left".
            QVERIFY2(!all.contains("retries left"), qPrintable(all));
            // Each attempt on these forms of host begins with AUTH TLS, so the server's count is
            // the number of attempts.
            QCOMPARE(server->commands().count("AUTH TLS"), 1);
            QVERIFY(!server->commands().contains("USER anna"));
        } else {
            // The tree load connects as well, yet the line about security may appear only once in
            // the tab. The sum also rules out that a connection is called encrypted and
            // unencrypted at the same time.
            QCOMPARE(all.count("Connection encrypted") + all.count("does not offer encryption"), 1);
            // Disconnect and connect again in this run: no second question.
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
            QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
            QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
            QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);
            // No further answer was queued for the second connect, and the count is still that of
            // the first, so the earlier answer was reused.
            QCOMPARE(f.dialogs->of_kind("choose").size(), questions);
        }
        // No password in the session log, on standard output or in the application log.
        QVERIFY(!all.contains(kPassword));
        QVERIFY(!w.tab->log_area->plain_text().contains(kPassword));
        QVERIFY(!out.text().contains(kPassword));
        QVERIFY(!larkspan_test::read_text_file("logs/larkspan.log").contains(kPassword));
    }

    // A man in the middle answers AUTH TLS with 500. A host and port that has spoken TLS to
    // the program, or has a certificate trusted always, never logs in in the clear: the refusal
    // is an error that says it may be an attack. Otherwise a connection the user starts asks
    // once; a background reconnect goes on in the clear only where the user answered "Always
    // for this server". Then: what a background connection does afterwards.
    void downgrade_data() {
        // What the host and port went through before AUTH TLS is refused: nothing, an encrypted
        // connection, a stored certificate, or a stored permission to log in unencrypted.
        QTest::addColumn<QString>("history");  // "", "tls", "certificate", "always"
        QTest::addColumn<QString>("form");     // "bare" or "ftp"
        QTest::addColumn<bool>("background");
        QTest::addColumn<int>("answer");     // -2: none queued
        QTest::addColumn<QString>("error");  // the start of the error; "" connects
        QTest::addColumn<int>("questions");
        QTest::addColumn<QString>("afterwards");  // a background connection: "ok", "refused"
        const QString attack =
            "SecurityError: Encryption was expected from 127.0.0.1:%1, which "
            "has used it before, but it was refused (AUTH TLS: 500 AUTH not "
            "understood.); this may be an attack, so the password was not "
            "sent";
        const QString not_allowed =
            "SecurityError: 127.0.0.1:%1 does not offer encryption (AUTH "
            "TLS: 500 AUTH not understood.), and its logins were not "
            "allowed unencrypted, which is not asked without a window";
        const int always = PlainLoginConsent::AlwaysForServer;
        const int once = PlainLoginConsent::Once;
        const int cancel = PlainLoginConsent::Cancel;
        // The check afterwards shows that the refused attempt does not wipe out the memory of TLS:
        // the next connection is refused too.
        QTest::newRow("spoke TLS before") << "tls"
                                          << "bare" << false << -2 << attack << 0 << "refused";
        QTest::newRow("spoke TLS before, background") << "tls"
                                                      << "bare" << true << -2 << attack << 0 << "";
        QTest::newRow("spoke TLS before, written ftp://") << "tls"
                                                          << "ftp" << false << -2 << "" << 0 << "";
        // No encrypted connection is made beforehand in this row. The stored fingerprint alone has
        // to be enough to expect TLS from this address.
        QTest::newRow("certificate trusted always") << "certificate"
                                                    << "bare" << false << -2 << attack << 0 << "";
        QTest::newRow("allowed always before, background")
            << "always"
            << "bare" << true << -2 << "" << 0 << "ok";
        QTest::newRow("first plain login: always for this server")
            << ""
            << "bare" << false << always << "" << 1 << "ok";
        // "Once" covers just the connection it was given for; the background connection that
        // follows is refused, although it uses the same trust object.
        QTest::newRow("first plain login: once") << ""
                                                 << "bare" << false << once << "" << 1 << "refused";
        QTest::newRow("first plain login: cancelled")
            << ""
            << "bare" << false << cancel
            << "SecurityError: Connection to 127.0.0.1:%1 cancelled: it does not offer "
               "encryption, and the password was not sent"
            << 1 << "refused";
        QTest::newRow("first plain login: box closed")
            << ""
            << "bare" << false << -2 << "SecurityError: Connection to 127.0.0.1:%1 cancelled" << 1
            << "";
        // Nobody can be asked in the background, so a server without a stored permission is
        // refused, and the error says why no question came.
        QTest::newRow("never spoke TLS, background")
            << ""
            << "bare" << true << -2 << not_allowed << 0 << "";
    }
    void downgrade() {
        QFETCH(QString, history);
        QFETCH(QString, form);
        QFETCH(bool, background);
        QFETCH(int, answer);
        QFETCH(QString, error);
        QFETCH(int, questions);
        QFETCH(QString, afterwards);
        SessionFixture f;
        auto server =
            make_server(FtpTls::Offered, history == "certificate" ? "self_signed" : "localhost");
        QVERIFY2(server->start(), qPrintable(server->error()));
        // The clients connect to the relay and not to the server, so whatever is remembered about
        // the address goes by relay.port(). Seeding the history with the server's port would have
        // no effect.
        TestDowngradeRelay relay(server->port());
        QVERIFY2(relay.start(), qPrintable(relay.error()));
        const QString address = relay.address();
        const auto mode = [](bool in_background) {
            return in_background ? CertificateTrust::Mode::NeverAsk : CertificateTrust::Mode::Ask;
        };
        CertificateTrust trust;
        if (history == "tls") {
            Lines lines;
            Client client;
            QCOMPARE(open(client, address, trust, CertificateTrust::Mode::Ask, lines), QString());
            QVERIFY(client.encrypted());
            client.quit();
        } else if (history == "certificate") {
            store_trusted_fingerprint("127.0.0.1", relay.port(),
                                      TestCertificates::get().self_signed().fingerprint);
        } else if (history == "always") {
            allow_plain_login("127.0.0.1", relay.port());
        }
        // Has to come after the history above: with AUTH TLS already refused, the connection that
        // should have spoken TLS could not.
        relay.strip_auth(true);
        f.dialogs->standing_choices.clear();
        // Taken as a baseline, so that the count below is about the connection under test and not
        // about one made for the history.
        const int before = relay.commands().count("USER anna");
        if (answer != -2)
            f.dialogs->choice_answers.enqueue(answer);

        Lines lines;
        Client client;
        const QString host = form == "ftp" ? "ftp://" + address : address;
        const QString failure = open(client, host, trust, mode(background), lines);
        const QString expected = QString(error).arg(relay.port());
        QVERIFY2(expected.isEmpty() ? failure.isEmpty() : failure.startsWith(expected),
                 qPrintable(failure));
        QCOMPARE(f.dialogs->of_kind("choose").size(), questions);
        if (questions > 0) {
            // The only question allowed here is the one about the password; a question about a
            // certificate would have another title.
            QCOMPARE(f.dialogs->calls.first().title, QString("Send the password unencrypted?"));
        }
        const int logins = relay.commands().count("USER anna") - before;
        // One login when the connection is expected to work, none at all when it is refused. A
        // refusal that came only after the user name was sent would fail here.
        QCOMPARE(logins, expected.isEmpty() ? 1 : 0);
        QVERIFY(!relay.commands().join('\n').contains(kPassword));
        if (expected.isEmpty()) {
            QVERIFY(!client.encrypted());
            // "ftp://" asked for plain FTP: nothing to warn about.
            QCOMPARE(lines.all.isEmpty() ? QString() : lines.all.last(),
                     form == "ftp" ? QString() : "Warning: " + address + kPlainWarning);
            client.quit();
        } else {
            // After a refusal the client has to be closed, so that no later command can go out
            // over the unencrypted connection.
            QVERIFY(!client.is_open());
        }
        if (afterwards.isEmpty())
            return;
        f.dialogs->calls.clear();
        Lines later;
        Client again;
        // Connects to the bare address in the background with the same trust object, so the result
        // depends only on what the first connection left behind: "always" carries over, "once" and
        // "cancel" do not.
        const QString second = open(again, address, trust, CertificateTrust::Mode::NeverAsk, later);
        QVERIFY(f.dialogs->calls.isEmpty());
        QVERIFY2(afterwards == "ok" ? second.isEmpty() : second.startsWith("SecurityError: "),
                 qPrintable(second));
    }

    // The monitor's reconnect in the background never asks: a certificate this run has not
    // trusted fails it at once with a line naming the server, the reason and the fingerprint.
    void monitor_reconnect_never_asks_data() {
        QTest::addColumn<QString>("trust");  // "none", "once" or "always"
        QTest::addColumn<bool>("reconnects");
        QTest::newRow("not trusted") << "none" << false;
        QTest::newRow("trusted once in this run") << "once" << true;
        QTest::newRow("trusted always") << "always" << true;
    }
    // The user's part is played first, on the connection the tab would hold, and then the worker's
    // reconnect() is called directly on this thread, so its lines and its result are complete when
    // it returns.
    void monitor_reconnect_never_asks() {
        QFETCH(QString, trust);
        QFETCH(bool, reconnects);
        SessionFixture f;
        auto server = make_server(FtpTls::Required, "self_signed");
        QVERIFY2(server->start(), qPrintable(server->error()));
        const QString host = QString("ftps://127.0.0.1:%1").arg(server->port());
        const QString fingerprint = TestCertificates::get().self_signed().fingerprint;

        // The tab's connection, accepted by the user when it was made.
        if (trust != "none")
            f.dialogs->choice_answers.enqueue(trust == "once" ? CertificateTrust::TrustOnce
                                                              : CertificateTrust::TrustAlways);
        auto session = std::make_shared<Client>();
        Lines opened;
        // Trust is given through CertificateTrust::program() because the worker below gets no
        // trust object of its own; an answer held in a local one could not reach it. For "none" a
        // function that accepts everything opens the connection and leaves no trust behind.
        larkspan::session::open_connection(
            *session, host, "anna", kPassword, 5000ms,
            trust == "none" ? [](const larkspan::ftp::CertificateInfo&) { return true; }
                            : CertificateTrust::program().check(CertificateTrust::Mode::Ask,
                                                                nullptr, opened.function()),
            opened.function());
        f.dialogs->calls.clear();

        // Declared before the worker, which logs into it by reference, so that it is destroyed
        // after the worker.
        QStringList lines;
        larkspan::sync::SyncTimings timings;
        timings.reconnect_wait = 10ms;
        timings.connection_timeout = 5000ms;
        LarkspanFTPEventHandlerWrapper worker(
            session, host, "", QDir::tempPath(), true,
            [&lines](const QString& line) { lines.append(line); }, QString("anna"), kPassword,
            timings);
        // Drops the commands of the first connection, so the count of AUTH TLS at the end belongs
        // to the reconnect alone.
        server->clear_commands();
        QCOMPARE(worker.reconnect(), reconnects);
        // Holds for all three rows: trusted or not, the reconnect must settle the matter without a
        // box.
        QVERIFY(f.dialogs->calls.isEmpty());
        const QString all = lines.join('\n');
        if (reconnects) {
            QVERIFY2(lines.contains("Reconnection successful"), qPrintable(all));
            QVERIFY(lines.contains("Connection encrypted (TLSv1.3)"));
        } else {
            // The line has to carry the server with its port, the reason and the whole
            // fingerprint, as the user was not there to see a question and has only the log to go
            // by.
            const QString refusal =
                QString(
                    "Refused the certificate of 127.0.0.1:%1 (self-signed certificate; "
                    "SHA-256 %2): it is not trusted, and a background reconnect does not ask")
                    .arg(server->port())
                    .arg(fingerprint);
            bool found = false;
            // Compared by its start only, so the line may go on after these words.
            for (const QString& line : lines)
                found = found || line.startsWith(refusal);
            QVERIFY2(found, qPrintable(all));
            // On a list, contains() wants a whole line to be equal, so this pins the complete
            // text. The check for a second attempt searches the joined text and finds the words
            // anywhere.
            QVERIFY2(lines.contains("Reconnection attempt 1 failed: The certificate of 127.0.0.1 "
                                    "was not accepted: self-signed certificate (SHA-256 "
                                    "fingerprint " +
                                    fingerprint + ")"),
                     qPrintable(all));
            QVERIFY(!all.contains("Reconnection attempt 2"));
            // The closing line is the same as after several attempts, although a refused
            // certificate ends it after the first; trying again could not change the answer.
            QCOMPARE(lines.last(), QString("Failed to reconnect after multiple attempts"));
            QCOMPARE(server->commands().count("AUTH TLS"), 1);
        }
        QVERIFY(!all.contains(kPassword));
    }
};

// QTEST_MAIN supplies main() with the application object that the widgets in tab_connect need. The
// moc file is included below because the Q_OBJECT class is defined in this source file, and it has
// to come after the class.
QTEST_MAIN(TestSecureConnect)
#include "test_secure_connect.moc"
