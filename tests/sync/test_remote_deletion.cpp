// Which remote files the mirror may delete: a table of paths as listings build them.

#include "sync/remote_deletion.h"

#include <QtTest>

using larkspan::sync::judge_remote_deletion;
using larkspan::sync::RemoteDeletion;

// Lets QVariant carry the enum, as the `expected` column and its QFETCH need.
Q_DECLARE_METATYPE(RemoteDeletion)

class TestRemoteDeletion : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Each row gives the remote folder, a path relative to it, the known links, whether a local
    // copy exists, and the verdict.
    void judged_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<bool>("local");
        QTest::addColumn<RemoteDeletion>("expected");
        const QStringList none;
        // One link at the top and one inside "sub", which is itself a real folder: "sub/x.txt" may
        // go, "sub/loop/a.txt" may not.
        const QStringList links{QStringLiteral("link"), QStringLiteral("sub/loop")};
        // clang-format off
        QTest::newRow("a file of the folder") << "/pub/mir" << "x.txt" << none << false << RemoteDeletion::Allowed;
        QTest::newRow("below a real folder") << "/pub/mir" << "sub/x.txt" << links << false << RemoteDeletion::Allowed;
        QTest::newRow("the local folder has it") << "/pub/mir" << "sub/x.txt" << none << true << RemoteDeletion::HasLocalCopy;
        QTest::newRow("relative folder") << "mir" << "x.txt" << none << false << RemoteDeletion::Allowed;
        // An empty folder stands for the folder the login lands in.
        QTest::newRow("login folder") << "" << "x.txt" << none << false << RemoteDeletion::Allowed;
        QTest::newRow("server root") << "/" << "x.txt" << none << false << RemoteDeletion::Allowed;
        QTest::newRow("folder with a slash at its end") << "/pub/mir/" << "x.txt" << none << false << RemoteDeletion::Allowed;
        QTest::newRow("up and out") << "/pub/mir" << "../keep.txt" << none << false << RemoteDeletion::Outside;
        // Being outside outranks the local copy: the verdict stays Outside although `local` is
        // true.
        QTest::newRow("up and out, local has that name") << "/pub/mir" << "../keep.txt" << none << true << RemoteDeletion::Outside;
        // Resolves to /pub/other/o.txt: the first ".." leaves "sub", the second leaves "mir".
        QTest::newRow("down, up and out") << "/pub/mir" << "sub/../../other/o.txt" << none << false << RemoteDeletion::Outside;
        // Resolves to /pub/mir/x.txt, inside the folder, but a ".." part is enough for Outside.
        QTest::newRow("any climb, even one that stays inside") << "/pub/mir" << "sub/../x.txt" << none << false << RemoteDeletion::Outside;
        QTest::newRow("out of the login folder") << "" << "../x.txt" << none << false << RemoteDeletion::Outside;
        QTest::newRow("absolute path") << "/pub/mir" << "/etc/hostname" << none << false << RemoteDeletion::Outside;
        // Resolves to /pub/mirror/x.txt, which begins with the text "/pub/mir"; a plain prefix
        // comparison would take it for inside.
        QTest::newRow("sibling folder of the same prefix") << "/pub/mir" << "../mirror/x.txt" << none << false << RemoteDeletion::Outside;
        QTest::newRow("the folder itself") << "/pub/mir" << "." << none << false << RemoteDeletion::BadName;
        QTest::newRow("empty") << "/pub/mir" << "" << none << false << RemoteDeletion::BadName;
        QTest::newRow("empty part") << "/pub/mir" << "sub//x.txt" << none << false << RemoteDeletion::BadName;
        QTest::newRow("dot part") << "/pub/mir" << "./x.txt" << none << false << RemoteDeletion::BadName;
        QTest::newRow("carriage return") << "/pub/mir" << "bad\rname" << none << false << RemoteDeletion::BadName;
        // A line feed ends an FTP command, so the rest of this name could be read as a command of
        // its own.
        QTest::newRow("line feed") << "/pub/mir" << "x\nDELE y" << none << false << RemoteDeletion::BadName;
        // The length 3 is given because the string would otherwise end at the NUL.
        QTest::newRow("NUL") << "/pub/mir" << QString::fromUtf16(u"a\u0000b", 3) << none << false << RemoteDeletion::BadName;
        QTest::newRow("below a link") << "/pub/mir" << "link/o.txt" << links << false << RemoteDeletion::ThroughLink;
        QTest::newRow("deep below a link") << "/pub/mir" << "link/a/b/o.txt" << links << false << RemoteDeletion::ThroughLink;
        QTest::newRow("below a link in a folder") << "/pub/mir" << "sub/loop/a.txt" << links << false << RemoteDeletion::ThroughLink;
        // The link counts like what lies below it.
        QTest::newRow("the link itself") << "/pub/mir" << "link" << links << false << RemoteDeletion::ThroughLink;
        // "linked" only shares its first letters with "link": links match whole path parts.
        QTest::newRow("a name that starts like a link") << "/pub/mir" << "linked/x.txt" << links << false << RemoteDeletion::Allowed;
        // clang-format on
    }
    void judged() {
        QFETCH(QString, folder);
        QFETCH(QString, relative);
        QFETCH(QStringList, links);
        QFETCH(bool, local);
        QFETCH(RemoteDeletion, expected);
        const QSet<QString> link_set(links.begin(), links.end());
        // Compared as integers, so a failure prints the numbers of both verdicts.
        QCOMPARE(static_cast<int>(judge_remote_deletion(folder, relative, link_set, local)),
                 static_cast<int>(expected));
    }
};

// No widgets are used, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(TestRemoteDeletion)

#include "test_remote_deletion.moc"
