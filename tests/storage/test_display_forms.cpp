/*
 * Checks that the text forms of logins and quick connects can be split back into the parts they
 * were built from. Each parser test parses a row of text, compares the parts, then rebuilds the
 * text from them, so builder and parser must agree on the separators. Malformed text must give an
 * empty optional, not partial parts. The other tests pin the length of the password mask and a few
 * fixed label texts.
 */
#include "storage/display_forms.h"

#include <QtTest>

using namespace larkspan::storage;

// Qt Test runs each private slot as a test and first calls the slot of the same name plus _data to
// fill its rows, so the two must be renamed together.
class TestDisplayForms : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void parse_login_key_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("host");
        QTest::newRow("plain") << "anna@@srv" << true << "anna"
                               << "srv";
        QTest::newRow("single @ in user") << "a@b@@srv" << true << "a@b"
                                          << "srv";
        QTest::newRow("three pieces") << "a@@b@@srv" << false << ""
                                      << "";
        QTest::newRow("no separator") << "anna@srv" << false << ""
                                      << "";
        QTest::newRow("empty fields") << "@@" << true << ""
                                      << "";
        // Cutting at the last @@ would give "a@" and "srv"; this row fixes the cut at the first
        // one.
        QTest::newRow("triple @ splits left first") << "a@@@srv" << true << "a"
                                                    << "@srv";
        QTest::newRow("empty text") << "" << false << ""
                                    << "";
    }
    void parse_login_key() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // Qualified because the slot of the same name hides the library function inside this
        // class.
        const auto key = larkspan::storage::parse_login_key(text);
        QCOMPARE(key.has_value(), valid);
        if (!valid)
            return;
        QTEST(key->username, "username");
        QTEST(key->host, "host");
        QCOMPARE(login_key(key->username, key->host), text);
    }

    void parse_quick_connect_label_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("fields");  // user, host, local, remote
        // The connection part is cut at its last @, so "a@b@srv" gives user "a@b" and host "srv".
        QTest::newRow("user with @")
            << "a@b@srv | C:/data | /site" << true << QStringList{"a@b", "srv", "C:/data", "/site"};
        QTest::newRow("four pieces") << "a@srv | C:/x | y | /site" << false << QStringList{};
        QTest::newRow("two pieces") << "a@srv | /site" << false << QStringList{};
        QTest::newRow("no @ in connection") << "srv | /l | /r" << false << QStringList{};
        QTest::newRow("empty user and host")
            << "@ | /l | /r" << true << QStringList{"", "", "/l", "/r"};
        QTest::newRow("pipes without spaces stay in paths")
            << "u@h | /a|b | /r|s" << true << QStringList{"u", "h", "/a|b", "/r|s"};
    }
    void parse_quick_connect_label() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QStringList, fields);
        const auto label = larkspan::storage::parse_quick_connect_label(text);
        QCOMPARE(label.has_value(), valid);
        if (!valid)
            return;
        // The extra parentheses stop the preprocessor from reading the commas inside the braces as
        // macro argument separators.
        QCOMPARE(
            (QStringList{label->username, label->host, label->local_folder, label->remote_folder}),
            fields);
        // The indexes are in range because rows with an empty list have already returned.
        QCOMPARE(quick_connect_label(fields[0], fields[1], fields[2], fields[3]), text);
    }

    void password_mask_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("mask");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("ascii") << "secret"
                               << "******";
        QTest::newRow("latin-1") << QString::fromUtf8("pässwörd") << "********";
        // The emoji takes two UTF-16 units, so the QString has size 4, yet the mask must have
        // three stars.
        QTest::newRow("outside the BMP") << QString::fromUtf8("a\U0001F600b") << "***";
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << "*";
    }
    void password_mask() {
        QFETCH(QString, password);
        QFETCH(QString, mask);
        QCOMPARE(larkspan::storage::password_mask(password), mask);
    }

    void connection_label_and_sentinels() {
        QCOMPARE(connection_label("anna", "srv"), QStringLiteral("anna@srv"));
        QCOMPARE(kFolderNone, QStringLiteral("1 - None"));
        QCOMPARE(kFolderAdd, QStringLiteral("2 - Add Folder"));
    }
};

QTEST_GUILESS_MAIN(TestDisplayForms)
#include "test_display_forms.moc"
