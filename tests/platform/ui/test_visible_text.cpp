/*
 * Runs strings through larkspan::visible_text and compares each result exactly with the expected
 * text. The data slot fills a table of named rows, and Qt Test runs the test slot once per row,
 * which fetches both columns by name. Ordinary text has to come back unchanged, control and
 * invisible characters as a bracketed code point such as [U+000D], and half of a surrogate pair as
 * U+FFFD.
 */
#include "platform/ui/console.h"

#include <QtTest>

// What a name or a server's text looks like wherever the program shows it: nothing in it can
// break a line, hide a character or reorder what is read, and everything else stays as it is.
class TestVisibleText : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void shown_as_codes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain text") << "index.html"
                                    << "index.html";
        QTest::newRow("letters and signs beyond ASCII")
            << QString::fromUtf8("café € ü 日本 \U0001F600")
            << QString::fromUtf8("café € ü 日本 \U0001F600");
        // These spaces take up room, so they pass through. U+200A is the direct neighbour of the
        // zero-width U+200B replaced further down, so the boundary runs between the two.
        QTest::newRow("spaces with width") << QString::fromUtf8("a\u00A0b\u200Ac\u202Fd")
                                           << QString::fromUtf8("a\u00A0b\u200Ac\u202Fd");
        QTest::newRow("line feed and carriage return")
            << "530 no\r\n2026-01-01 00:00:00 - forged"
            << "530 no[U+000D][U+000A]2026-01-01 00:00:00 - forged";
        // Only the escape character itself is replaced; the "[2J" after it is ordinary text and
        // stays.
        QTest::newRow("escape and delete") << "a\x1b[2Jb\x7f"
                                           << "a[U+001B][2Jb[U+007F]";
        QTest::newRow("next line (C1)")
            << QString(QStringLiteral("530 no") + QChar(0x85) + "forged") << "530 no[U+0085]forged";
        QTest::newRow("control sequence introducer (C1)") << QString(QChar(0x9b)) << "[U+009B]";
        QTest::newRow("line separator") << QString::fromUtf8("530 no\u2028 2026-01-01 - forged")
                                        << "530 no[U+2028] 2026-01-01 - forged";
        QTest::newRow("paragraph separator") << QString::fromUtf8("a\u2029b") << "a[U+2029]b";
        QTest::newRow("zero-width space") << QString::fromUtf8("pay\u200Bpal") << "pay[U+200B]pal";
        QTest::newRow("zero-width non-joiner and joiner")
            << QString::fromUtf8("a\u200Cb\u200Dc") << "a[U+200C]b[U+200D]c";
        QTest::newRow("word joiner") << QString::fromUtf8("a\u2060b") << "a[U+2060]b";
        // Built from its code: decoding UTF-8 drops a leading one.
        QTest::newRow("byte order mark")
            << QString(QChar(0xFEFF) + QStringLiteral("index.html") + QChar(0xFEFF))
            << "[U+FEFF]index.html[U+FEFF]";
        // U+061C lies far from the other two marks, so a check limited to the U+20xx range would
        // miss it.
        QTest::newRow("direction marks")
            << QString::fromUtf8("a\u200Eb\u200Fc\u061Cd") << "a[U+200E]b[U+200F]c[U+061C]d";
        QTest::newRow("right-to-left override")
            << QString::fromUtf8("invoice_\u202Etxt.exe") << "invoice_[U+202E]txt.exe";
        QTest::newRow("embeddings and isolates")
            << QString::fromUtf8("\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069")
            << "[U+202A][U+202B][U+202C][U+202D][U+2066][U+2067][U+2068][U+2069]";
        QTest::newRow("byte that is not UTF-8 (lone surrogate)")
            << QString(QStringLiteral("dir") + QChar(0xDC80)) << QString::fromUtf8("dir\uFFFD");
        // U+D83D is the first half of the emoji in the second row. Here nothing follows it, so
        // looking for its partner must stop at the end of the string.
        QTest::newRow("high surrogate at the end")
            << QString(QStringLiteral("a") + QChar(0xD83D)) << QString::fromUtf8("a\uFFFD");
    }
    void shown_as_codes() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(larkspan::visible_text(text), shown);
    }
};

QTEST_GUILESS_MAIN(TestVisibleText)
#include "test_visible_text.moc"
