// Which certificates that do not verify are accepted: stored ones, ones trusted for this
// program run, and what the user answers when asked; a background check never asks.

#include "session/certificate_trust.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

using larkspan::ftp::CertificateInfo;
using larkspan::session::CertificateTrust;
using namespace larkspan::storage;

namespace {

// 32 colon-separated pairs, 95 characters. The first 47 characters are pairs 1 to 16, index 47 is
// the colon between the halves, and index 48 starts pair 17; the checks on the question text cut
// it there.
const QString kFingerprint =
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:"
    "E8:F9";
// Differs from kFingerprint in its first 16 pairs already, so finding its first 47 characters in a
// text proves that this fingerprint is shown and not the other.
const QString kOther =
    "FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:11:00:FF:EE:DD:CC:BB:AA:99:88:77:66:55:44:33:22:"
    "11:00";

// Host and port match the rows that the tests store, so a lookup for this certificate hits them.
// Subject and issuer are equal, in keeping with the self-signed reason. Passing a null string
// gives a certificate without a fingerprint.
CertificateInfo certificate(const QString& fingerprint = kFingerprint) {
    CertificateInfo info;
    info.host = "ftp.example.org";
    info.port = 2121;
    info.fingerprint = fingerprint;
    info.reason = "self-signed certificate";
    info.subject = "CN=ftp.example.org, O=Example";
    info.issuer = "CN=ftp.example.org, O=Example";
    info.valid_from = "2026-01-01 00:00:00 UTC";
    info.valid_until = "2027-01-01 00:00:00 UTC";
    return info;
}

// The members are built before the constructor body runs, so the database is set up inside the
// isolated environment and with the scripted dialogs already in place.
struct Environment {
    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
    Environment() { bootstrap_settings_database(master_db_file(), {}); }
};

// Answers questions like ScriptedDialogs, noting the thread each was asked on and whether the
// trust could be read meanwhile (it would hang if a lock were held while asking).
class ThreadNotingDialogs : public larkspan_test::ScriptedDialogs {
  public:
    // Left null, the check that trust can be read during a question is skipped.
    CertificateTrust* trust = nullptr;
    // Stays null when no question was asked, so comparing it with the current thread also fails in
    // that case.
    QThread* asked_on = nullptr;
    int choose(QWidget* parent, const QString& title, const QString& text,
               const QStringList& buttons, int default_index) override {
        asked_on = QThread::currentThread();
        // The result is dropped on purpose: what counts is that the call returns while decide() is
        // still waiting for the answer.
        if (trust)
            trust->trusted_once(certificate());
        return ScriptedDialogs::choose(parent, title, text, buttons, default_index);
    }
};

}  // namespace

// Each test builds its own environment and CertificateTrust, so neither stored nor run-only trust
// leaks from one row into the next. Slots ending in _data fill the table for the slot of the same
// name, which QtTest then runs once per row.
class TestCertificateTrust : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // stored: what the database holds for the server before ("same": this certificate,
    // "same_lower": it in lower case under the host name in other case, "other": another one,
    // "other_port": this one for another port of the host). once: what this run trusted once.
    // answer: the pick queued for the question (-1 closes it, -2 queues none).
    void decisions_data() {
        // Every row must stream its values in the order of these columns and with exactly these
        // types, since QFETCH reads them back by name and type.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("once");
        QTest::addColumn<bool>("ask");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("questions");
        // Expected wording of the question, compared just when one is asked. That is why "changed,
        // background" has false here although its certificate did change.
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("stored_after");  // the fingerprint stored afterwards
        // Asked about the current certificate, not about one trusted earlier in the run.
        QTest::addColumn<bool>("once_after");
        QTest::addColumn<QString>("logged");  // a piece of the line logged, "" for none

        // Copied into int because the "answer" column is an int and QtTest checks the type of each
        // streamed value.
        const int always = CertificateTrust::TrustAlways;
        const int once = CertificateTrust::TrustOnce;
        const int cancel = CertificateTrust::Cancel;
        QTest::newRow("stored, same certificate")
            << "same"
            << "" << true << -2 << true << 0 << false << kFingerprint << false << "";
        // The match ignores letter case in both host and fingerprint, and accepting does not
        // rewrite the row: the lower-case form is still there afterwards.
        QTest::newRow("stored in other case")
            << "same_lower"
            << "" << true << -2 << true << 0 << false << kFingerprint.toLower() << false << "";
        QTest::newRow("stored, same certificate, background")
            << "same"
            << "" << false << -2 << true << 0 << false << kFingerprint << false << "";
        // Trust for this run is enough to accept but never reaches the database, hence the empty
        // stored_after.
        QTest::newRow("trusted once this run")
            << ""
            << "same" << true << -2 << true << 0 << false << "" << true << "";
        QTest::newRow("trusted once this run, background")
            << ""
            << "same" << false << -2 << true << 0 << false << "" << true << "";
        // Trusting always writes the database row and also makes trusted_once() true for the rest
        // of the run.
        QTest::newRow("unknown, trust always") << ""
                                               << "" << true << always << true << 1 << false
                                               << kFingerprint << true << "trusted always";
        QTest::newRow("unknown, trust once") << ""
                                             << "" << true << once << true << 1 << false << ""
                                             << true << "trusted until the program ends";
        QTest::newRow("unknown, cancel")
            << ""
            << "" << true << cancel << false << 1 << false << "" << false << "refused";
        // Closing the box counts as a refusal, the same as pressing Cancel.
        QTest::newRow("unknown, box closed")
            << ""
            << "" << true << -1 << false << 1 << false << "" << false << "refused";
        QTest::newRow("unknown, nothing answered")
            << ""
            << "" << true << -2 << false << 1 << false << "" << false << "refused";
        // The row for port 21 neither vouches for port 2121 nor counts as its earlier certificate,
        // so the question is the "untrusted" one, not the "changed" one.
        QTest::newRow("stored for another port")
            << "other_port"
            << "" << true << cancel << false << 1 << false << "" << false << "refused";
        // The earlier trust covers the other fingerprint, so this one is asked about. Nothing is
        // stored, so the question does not speak of a change.
        QTest::newRow("trusted once, then the certificate changed")
            << ""
            << "other" << true << cancel << false << 1 << false << "" << false << "refused";
        QTest::newRow("changed, cancel keeps the old one")
            << "other"
            << "" << true << cancel << false << 1 << true << kOther << false << "refused";
        QTest::newRow("changed, trust always replaces the old one")
            << "other"
            << "" << true << always << true << 1 << true << kFingerprint << true
            << "trusted always";
        // The database keeps the old fingerprint, so a later run would again find the certificate
        // changed.
        QTest::newRow("changed, trust once keeps the old one stored")
            << "other"
            << "" << true << once << true << 1 << true << kOther << true
            << "trusted until the program ends";
        // "Trust Always" is queued although no question is expected: if a background check did
        // ask, the answer would accept the certificate and the row would fail.
        QTest::newRow("unknown, background")
            << ""
            << "" << false << always << false << 0 << false << "" << false
            << "Refused the certificate of ftp.example.org:2121 (self-signed certificate; "
               "SHA-256 " +
                   kFingerprint + "): it is not trusted, and a background reconnect does not ask";
        // The expected piece starts at the bracket that closes the fingerprint, the point where
        // the wording departs from that for an unknown certificate.
        QTest::newRow("changed, background")
            << "other"
            << "" << false << always << false << 0 << false << kOther << false
            << "): it has changed since it was trusted, and a background reconnect does not ask";
    }
    // Prepares the database and the run's trust as the row says, makes one decision, then compares
    // the result, the questions shown, both kinds of trust and the log.
    void decisions() {
        QFETCH(QString, stored);
        QFETCH(QString, once);
        QFETCH(bool, ask);
        QFETCH(int, answer);
        QFETCH(bool, accepted);
        QFETCH(int, questions);
        QFETCH(bool, changed);
        QFETCH(QString, stored_after);
        QFETCH(bool, once_after);
        QFETCH(QString, logged);
        Environment e;
        if (stored == "same")
            store_trusted_fingerprint("ftp.example.org", 2121, kFingerprint);
        else if (stored == "same_lower")
            store_trusted_fingerprint("ftp.example.org", 2121, kFingerprint.toLower());
        else if (stored == "other")
            store_trusted_fingerprint("ftp.example.org", 2121, kOther);
        else if (stored == "other_port")
            store_trusted_fingerprint("ftp.example.org", 21, kFingerprint);
        if (answer != -2)
            e.dialogs->choice_answers.enqueue(answer);

        CertificateTrust trust;
        // Run-only trust is set up through decide() itself. The answer goes to the front of the
        // queue so that this first call takes it and the row's own answer is left for the decision
        // under test: for "other" with Cancel the queue is TrustOnce, Cancel.
        if (!once.isEmpty()) {
            // Trusted once earlier in this run, as the user answered then.
            e.dialogs->choice_answers.prepend(CertificateTrust::TrustOnce);
            QVERIFY(trust.decide(certificate(once == "same" ? kFingerprint : kOther),
                                 CertificateTrust::Mode::Ask, nullptr, {}));
            // Forgets the set-up question, so the counts below cover just the decision under test.
            e.dialogs->calls.clear();
        }
        CertificateInfo info = certificate();
        // The row was stored under the lower-case host, so this exercises the lookup with a host
        // in other case.
        if (stored == "same_lower")
            info.host = "FTP.Example.ORG";
        QStringList lines;
        const bool result =
            trust.decide(info, ask ? CertificateTrust::Mode::Ask : CertificateTrust::Mode::NeverAsk,
                         nullptr, [&lines](const QString& line) { lines.append(line); });

        QCOMPARE(result, accepted);
        const auto asked = e.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), questions);
        QCOMPARE(e.dialogs->calls.size(), questions);  // nothing else was shown
        if (questions > 0) {
            const auto& q = asked.first();
            // The scripted dialogs record the button labels joined by "|", which fixes their order
            // as well as their wording.
            QCOMPARE(q.initial, QStringLiteral("Trust Always|Trust Once|Cancel"));
            QCOMPARE(q.title, changed ? QStringLiteral("Server Certificate Changed")
                                      : QStringLiteral("Untrusted Server Certificate"));
            QCOMPARE(q.text.contains("has changed since it was trusted"), changed);
            // Half a fingerprint is searched for because the question breaks each one into two
            // lines of 16 pairs; the whole string would not be found.
            QCOMPARE(q.text.contains(kOther.left(47)), changed);  // the old fingerprint
        }
        // A missing row becomes a null string, which compares equal to the "" in the table.
        QCOMPARE(trusted_fingerprint("ftp.example.org", 2121).value_or(QString()), stored_after);
        QCOMPARE(trust.trusted_once(certificate()), once_after);
        // A run of its own knows nothing of this one's "once".
        QVERIFY(!CertificateTrust().trusted_once(certificate()));
        if (logged.isEmpty()) {
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        } else {
            // Exactly one line per logged decision, so a refusal is not reported twice.
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().contains(logged), qPrintable(lines.first()));
        }
    }

    // What the question shows, and that the certificate's texts cannot forge lines of it.
    void question_shows_the_certificate() {
        CertificateInfo info = certificate();
        // The line break would otherwise start a second, false "Issuer:" line, and U+202E reverses
        // the direction of the text after it. Both must appear as visible code points.
        info.subject = "CN=evil\nIssuer: CN=Trusted Root CA\u202e";
        // An IPv6 address has to be put in brackets, or its colons would run into the one before
        // the port.
        info.host = "::1";
        // No earlier fingerprint is passed, which selects the wording for an unknown certificate.
        const QString text = CertificateTrust::question_text(info, std::nullopt);
        QVERIFY2(text.startsWith("The certificate of [::1]:2121 could not be verified.\n"
                                 "Reason: it is self-signed (no certificate authority "
                                 "vouches for it).\n\n"),
                 qPrintable(text));
        QVERIFY(text.contains("\nSubject: CN=evil[U+000A]Issuer: CN=Trusted Root CA[U+202E]\n"));
        // The genuine issuer still stands on a line of its own, next to the harmless remains of
        // the forged one.
        QVERIFY(text.contains("\nIssuer: CN=ftp.example.org, O=Example\n"));
        QVERIFY(text.contains("\nValid from: 2026-01-01 00:00:00 UTC\n"));
        QVERIFY(text.contains("\nValid until: 2027-01-01 00:00:00 UTC\n"));
        // The fingerprint in two readable halves of 16 pairs.
        QVERIFY(text.contains("\nFingerprint (SHA-256):\n" + kFingerprint.left(47) + ":\n" +
                              kFingerprint.mid(48) + "\n"));
        QVERIFY(!text.contains("changed"));
        const QString changed = CertificateTrust::question_text(certificate(), kOther);
        QVERIFY2(changed.startsWith("WARNING: the certificate of ftp.example.org:2121 has "
                                    "changed since it was trusted.\n"),
                 qPrintable(changed));
        QVERIFY(
            changed.contains("\nReason: it is self-signed (no certificate authority vouches "
                             "for it).\n"));
        // Each fingerprint is checked together with its heading, so swapping the new and the old
        // one would fail.
        QVERIFY(changed.contains("\nFingerprint (SHA-256):\n" + kFingerprint.left(47)));
        QVERIFY(changed.contains("\nFingerprint trusted before (SHA-256):\n" + kOther.left(47)));
    }

    // A certificate that identifies nothing is refused without a question, and not stored.
    // Trust belongs to a host and port: a certificate trusted (once or always) for one port of
    // a host is asked about anew on another port of the same host.
    void trust_is_per_port_data() {
        // Both kinds of trust are run through the same steps, as one is kept in memory and the
        // other in the database.
        QTest::addColumn<int>("answer");
        QTest::newRow("trusted once") << int(CertificateTrust::TrustOnce);
        QTest::newRow("trusted always") << int(CertificateTrust::TrustAlways);
    }
    // Four decisions with a single queued answer: port 2121 is asked about and trusted, then
    // accepted in the background; port 2122 is refused in the background without a question, then
    // asked about and refused because no answer is left. That makes two questions.
    void trust_is_per_port() {
        QFETCH(int, answer);
        Environment e;
        e.dialogs->choice_answers.enqueue(answer);
        CertificateTrust trust;
        const auto no_log = [](const QString&) {};
        QVERIFY(trust.decide(certificate(), CertificateTrust::Mode::Ask, nullptr, no_log));
        QVERIFY(trust.decide(certificate(), CertificateTrust::Mode::NeverAsk, nullptr, no_log));
        CertificateInfo other_port = certificate();
        // The fingerprint stays the same, so the port alone must cause the refusal.
        other_port.port = 2122;
        QVERIFY(!trust.decide(other_port, CertificateTrust::Mode::NeverAsk, nullptr, no_log));
        QVERIFY(!trust.decide(other_port, CertificateTrust::Mode::Ask, nullptr, no_log));
        QCOMPARE(e.dialogs->calls.size(), 2);  // asked again for the other port
    }

    // Without a fingerprint there is nothing to remember or compare later, so the refusal comes
    // before any question, even in Ask mode.
    void certificate_without_fingerprint_is_refused() {
        Environment e;
        // Would accept the certificate if the question were put, so the refusal cannot come from a
        // missing answer.
        e.dialogs->choice_answers.enqueue(CertificateTrust::TrustAlways);
        CertificateTrust trust;
        QStringList lines;
        QVERIFY(!trust.decide(certificate(QString()), CertificateTrust::Mode::Ask, nullptr,
                              [&lines](const QString& line) { lines.append(line); }));
        QVERIFY(e.dialogs->calls.isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY(!trusted_fingerprint("ftp.example.org", 2121));
    }

    // A connection made on another thread: the question is put on the GUI thread while the
    // connecting thread waits, and no lock is held meanwhile.
    void question_from_another_thread_is_asked_on_the_gui_thread_data() {
        QTest::addColumn<bool>("from_worker");
        QTest::newRow("worker thread") << true;
        QTest::newRow("GUI thread") << false;
    }
    // Runs one check from a worker or from the GUI thread; in both cases the dialog must note the
    // GUI thread, which is the one running this test.
    void question_from_another_thread_is_asked_on_the_gui_thread() {
        QFETCH(bool, from_worker);
        // Environment is not used here because this test installs its own dialog provider.
        larkspan_test::IsolatedEnvironment env;
        bootstrap_settings_database(master_db_file(), {});
        CertificateTrust trust;
        auto scripted = std::make_unique<ThreadNotingDialogs>();
        // Ownership moves to the provider slot below, so this pointer must not be used once the
        // previous provider is put back.
        ThreadNotingDialogs* dialogs = scripted.get();
        dialogs->trust = &trust;
        dialogs->choice_answers.enqueue(CertificateTrust::TrustOnce);
        auto previous = larkspan::ui::set_dialog_provider(std::move(scripted));

        // Binds mode, parent and log into a function that takes just the certificate, the form in
        // which a connecting thread can call it.
        const auto check = trust.check(CertificateTrust::Mode::Ask, nullptr, {});
        // -1 means not finished, 0 refused, 1 accepted. Atomic because the worker writes it while
        // the GUI thread polls.
        std::atomic<int> result{-1};
        if (from_worker) {
            std::thread worker([&] { result = check(certificate()) ? 1 : 0; });
            // Must come before join(): this wait keeps the event loop running so that the question
            // can be shown here. Joining first would block the GUI thread while the worker waits
            // for its answer, and neither would go on.
            QTRY_VERIFY_WITH_TIMEOUT(result != -1, 10000);
            worker.join();
        } else {
            // The caller is already the GUI thread, so the question has to be put directly;
            // waiting for that thread to pick it up would never end.
            result = check(certificate()) ? 1 : 0;
        }
        QCOMPARE(result.load(), 1);
        QCOMPARE(dialogs->asked_on, QThread::currentThread());
        QCOMPARE(dialogs->of_kind("choose").size(), 1);
        larkspan::ui::set_dialog_provider(std::move(previous));
    }
};

QTEST_MAIN(TestCertificateTrust)
#include "test_certificate_trust.moc"
