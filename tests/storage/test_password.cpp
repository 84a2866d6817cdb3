/*
 * Checks how passwords are turned into stored text and back, and how the key file behind this is
 * guarded. Most tests first call protect_password in a fresh environment, which creates the key
 * file, then change the key, its folder or the stored text and see whether unprotect_password
 * still returns the password or throws PasswordError. The key file is the state shared by both
 * calls, so a stored value stays readable only while its key stays in place. Loose read
 * permissions are repaired, while a key that others could write, a pipe or a link is refused.
 */
#include "storage/password.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>

using namespace larkspan::storage;

class TestPassword : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void round_trip_data() {
        QTest::addColumn<QString>("clear");
        QTest::newRow("plain") << "secret";
        QTest::newRow("empty") << "";
        QTest::newRow("non-latin") << QString::fromUtf8("pässwörd ключ 密码");
        // Clear text that already begins with the marker must be protected like any other, not
        // taken for a stored value.
        QTest::newRow("looks like the marker") << (kProtectedMarker + "abc");
        QTest::newRow("long") << QString(5000, QLatin1Char('x'));
    }
    void round_trip() {
        QFETCH(QString, clear);
        larkspan_test::IsolatedEnvironment env;
        const QString stored = protect_password(clear);
        QVERIFY(stored.startsWith(kProtectedMarker));
        // Every string contains the empty one, and a very short password could turn up in the
        // encoded text by chance, so only longer ones are searched for.
        if (clear.size() > 3)
            QVERIFY(!stored.contains(clear));
        QCOMPARE(unprotect_password(stored), clear);
        // A fresh nonce every time: the same password never gives the same stored text.
        QVERIFY(protect_password(clear) != stored);
    }

    // Text without the marker is taken as a clear password and returned as it is.
    void clear_password_of_older_database_reads_back_unchanged() {
        larkspan_test::IsolatedEnvironment env;
        QCOMPARE(unprotect_password("hunter2"), QStringLiteral("hunter2"));
        QCOMPARE(unprotect_password(""), QString());
        // Reading clear passwords needs no key and creates none.
        QVERIFY(!QFile::exists(password_key_file()));
    }

    void key_file_is_private_to_the_user() {
        larkspan_test::IsolatedEnvironment env;
        // Called only for its side effect: the first protected password creates the key file.
        protect_password("x");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(password_key_file()).constData(), &st), 0);
        // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    void key_file_of_the_wrong_kind_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("readable by others") << "0644";
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("symbolic link") << "link";
    }
    void key_file_of_the_wrong_kind() {
        QFETCH(QString, kind);
        larkspan_test::IsolatedEnvironment env;
        // Made while the key is still good, so a later failure can only come from what is done to
        // the key file.
        const QString stored = protect_password("pw");
        const QByteArray key = QFile::encodeName(password_key_file());
        if (kind == "0644") {
            QCOMPARE(::chmod(key.constData(), 0644), 0);
            QCOMPARE(unprotect_password(stored), QStringLiteral("pw"));
            struct stat st {};
            QCOMPARE(::stat(key.constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, 0600u);  // made private again
            return;
        }
        // The real key is moved, not deleted, so the link row points at a valid key and must be
        // refused for being a link, not for its contents.
        QVERIFY(QFile::rename(password_key_file(), env.root() + "/moved.key"));
        if (kind == "fifo") {
            // Opening a pipe for reading normally blocks until a writer appears, which is the hang
            // this row guards against.
            QCOMPARE(::mkfifo(key.constData(), 0600), 0);
        } else {
            QVERIFY(QFile::link(env.root() + "/moved.key", password_key_file()));
        }
        // Refused at once: neither a hang on the pipe nor a key read through a link.
        QVERIFY_EXCEPTION_THROWN(unprotect_password(stored), PasswordError);
        // Saving fails here as well: a pipe or link is not replaced by a new key, unlike a regular
        // key file that others could write.
        QVERIFY_EXCEPTION_THROWN(protect_password("pw"), PasswordError);
    }

    // A key that others could write may be one they chose: refused, the stored value stays
    // unreadable, and a password saved anew gets a new key while the old file is kept aside.
    void key_writable_by_others_is_refused_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("world-writable") << 0666;
        QTest::newRow("group-writable") << 0620;
    }
    void key_writable_by_others_is_refused() {
        QFETCH(int, mode);
        larkspan_test::IsolatedEnvironment env;
        const QString stored = protect_password("pw");
        const QByteArray key = QFile::encodeName(password_key_file());
        QFile f(password_key_file());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Kept to prove at the end that the file put aside still holds the old key.
        const QByteArray bytes = f.readAll();
        f.close();
        QCOMPARE(::chmod(key.constData(), static_cast<mode_t>(mode)), 0);
        // Written out instead of using the exception macro because the message is checked too.
        try {
            unprotect_password(stored);
            QFAIL("expected PasswordError");
        } catch (const PasswordError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains("could be changed by other users"),
                     e.what());
        }
        struct stat st {};
        QCOMPARE(::stat(key.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), mode);  // reading changes nothing
        // Saving, unlike reading, moves the refused key aside and creates a new one. The value in
        // stored belongs to the old key, so it stays unreadable afterwards.
        const QString again = protect_password("pw2");
        QCOMPARE(unprotect_password(again), QStringLiteral("pw2"));
        QVERIFY_EXCEPTION_THROWN(unprotect_password(stored), PasswordError);
        const QStringList aside = QDir(QFileInfo(password_key_file()).path())
                                      .entryList({"password.key.untrusted-*"}, QDir::Files);
        // Exactly one file: the calls after the replacement find a good key and put nothing more
        // aside.
        QCOMPARE(aside.size(), 1);
        QFile kept(QFileInfo(password_key_file()).path() + "/" + aside[0]);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);
    }

    // A key that others could read is made private and kept, and the user is told once that
    // the saved passwords may have been read; a key only this user could read says nothing.
    void key_readable_by_others_is_told_once_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("notices");
        QTest::newRow("0644") << 0644 << 1;
        QTest::newRow("0640") << 0640 << 1;
        QTest::newRow("0600") << 0600 << 0;
    }
    void key_readable_by_others_is_told_once() {
        QFETCH(int, mode);
        QFETCH(int, notices);
        larkspan_test::IsolatedEnvironment env;
        QStringList told;
        set_password_notice([&told](const QString& text) { told << text; });
        const QString stored = protect_password("pw");
        const QByteArray key = QFile::encodeName(password_key_file());
        QCOMPARE(::chmod(key.constData(), static_cast<mode_t>(mode)), 0);
        QCOMPARE(unprotect_password(stored), QStringLiteral("pw"));
        // The first read has already set the mode to 0600, so this one must add no second notice.
        QCOMPARE(unprotect_password(stored), QStringLiteral("pw"));
        // The callback holds a reference to told, so it is removed before that list goes out of
        // scope.
        set_password_notice({});
        QCOMPARE(told.size(), notices);
        if (notices > 0) {
            QVERIFY2(told.first().contains("the saved passwords may have been read"),
                     qPrintable(told.first()));
            QVERIFY(!told.first().contains("pw\""));
        }
        struct stat st {};
        QCOMPARE(::stat(key.constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    // Reading the key also makes its folder private again.
    void key_folder_is_made_private_when_read() {
        larkspan_test::IsolatedEnvironment env;
        const QString stored = protect_password("pw");
        const QByteArray folder = QFile::encodeName(QFileInfo(password_key_file()).path());
        QCOMPARE(::chmod(folder.constData(), 0755), 0);
        QCOMPARE(unprotect_password(stored), QStringLiteral("pw"));
        struct stat st {};
        QCOMPARE(::stat(folder.constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
    }

    void unreadable_protected_values_are_errors_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("tampered ciphertext") << "tampered";
        QTest::newRow("not base64") << "garbage";
        QTest::newRow("too short") << "short";
        QTest::newRow("key of another user") << "other_key";
        QTest::newRow("key missing") << "no_key";
    }
    // Each case damages either the stored text or the key, and each must end in PasswordError,
    // never in a wrong password.
    void unreadable_protected_values_are_errors() {
        QFETCH(QString, case_name);
        larkspan_test::IsolatedEnvironment env;
        QString stored = protect_password("secret-value");
        if (case_name == "tampered") {
            QByteArray raw = QByteArray::fromBase64(stored.mid(kProtectedMarker.size()).toLatin1());
            // Flipping the lowest bit of the last byte, for example 0x41 to 0x40, keeps the length
            // and the base64 form valid, so only a check of the content itself can notice it. The
            // cast is needed because ^ yields an int.
            raw[raw.size() - 1] = static_cast<char>(raw[raw.size() - 1] ^ 1);
            stored = kProtectedMarker + QString::fromLatin1(raw.toBase64());
        } else if (case_name == "garbage") {
            stored = kProtectedMarker + "!!not base64!!";
        } else if (case_name == "short") {
            // Four base64 characters decode to just three bytes.
            stored = kProtectedMarker + "AAAA";
        } else if (case_name == "other_key") {
            QVERIFY(QFile::remove(password_key_file()));
            // Leaves a valid key file in place that is not the one stored was made with.
            protect_password("creates a new key");
        } else if (case_name == "no_key") {
            QVERIFY(QFile::remove(password_key_file()));
        }
        try {
            unprotect_password(stored);
            QFAIL("expected PasswordError");
        } catch (const PasswordError& e) {
            // The error text may be shown or logged, so it must not carry the password.
            QVERIFY(!QString::fromUtf8(e.what()).contains("secret-value"));
        }
    }

    void damaged_key_file_is_reported() {
        larkspan_test::IsolatedEnvironment env;
        const QString stored = protect_password("pw");
        QFile key(password_key_file());
        QVERIFY(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
        key.write("short");
        // Closing flushes the five bytes, so the calls below see the damaged file.
        key.close();
        QVERIFY_EXCEPTION_THROWN(unprotect_password(stored), PasswordError);
        // A damaged key is reported on saving too and not silently replaced, which would make the
        // passwords saved under it unreadable for good.
        QVERIFY_EXCEPTION_THROWN(protect_password("pw"), PasswordError);
    }
};

QTEST_GUILESS_MAIN(TestPassword)
#include "test_password.moc"
