#include "app/instance_lock.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The environment variable that makes this test program a running copy of the program: it
// claims the lock file named by it, says "holding" and keeps the lock until its input closes.
const char* const kChildVariable = "LARKSPAN_INSTANCE_CHILD";

int run_child() {
    larkspan::InstanceLock lock(qEnvironmentVariable(kChildVariable));
    if (!lock.claim())
        return 2;
    std::cout << "holding" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

class TestInstanceLock : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // A second copy started while one runs is told so and does not start; a copy that ended,
    // even killed without a chance to clean up, does not keep the next one from starting.
    void second_copy_is_told_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("starts");
        QTest::newRow("no other copy") << "none" << true;
        QTest::newRow("another copy is running") << "running" << false;
        QTest::newRow("another copy running for a day") << "running long" << false;
        QTest::newRow("the other copy quit") << "quit" << true;
        QTest::newRow("the other copy was killed (kill -9)") << "killed" << true;
    }
    void second_copy_is_told() {
        QFETCH(QString, first);
        QFETCH(bool, starts);
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        const QString lock_file = larkspan::InstanceLock::default_file();
        QVERIFY(lock_file.startsWith(env.data_home()));

        QProcess copy;
        if (first != "none") {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(kChildVariable, lock_file);
            copy.setProcessEnvironment(environment);
            copy.start(QCoreApplication::applicationFilePath(), QStringList{});
            QVERIFY(copy.waitForStarted(20000));
            while (!copy.canReadLine())
                QVERIFY2(copy.waitForReadyRead(20000), copy.readAllStandardError().constData());
            QCOMPARE(copy.readLine().trimmed(), QByteArray("holding"));
        }
        if (first == "running long") {
            QFile lock(lock_file);
            QVERIFY(lock.open(QIODevice::ReadWrite));
            QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addDays(-1),
                                     QFileDevice::FileModificationTime));
        } else if (first == "quit") {
            copy.closeWriteChannel();
            QVERIFY(copy.waitForFinished(20000));
            QCOMPARE(copy.exitCode(), 0);
        } else if (first == "killed") {
            copy.kill();  // SIGKILL: the lock file stays behind
            QVERIFY(copy.waitForFinished(20000));
            QVERIFY(QFile::exists(lock_file));
        }

        larkspan::InstanceLock second(lock_file);
        QCOMPARE(second.claim(), starts);
        if (starts) {
            QVERIFY(dialogs->calls.isEmpty());
        } else {
            QCOMPARE(dialogs->calls.size(), 1);
            QCOMPARE(dialogs->calls[0].kind, QStringLiteral("information"));
            QCOMPARE(dialogs->calls[0].title, QStringLiteral("Korvane:Larkspan"));
            QVERIFY2(dialogs->calls[0].text.startsWith("Korvane:Larkspan is already running."),
                     qPrintable(dialogs->calls[0].text));
            // Once the running copy ends, the next start goes ahead.
            copy.closeWriteChannel();
            QVERIFY(copy.waitForFinished(20000));
            larkspan::InstanceLock third(lock_file);
            QVERIFY(third.claim());
        }
    }
};

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        QCoreApplication app(argc, argv);
        return run_child();
    }
    QApplication app(argc, argv);
    TestInstanceLock test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_instance_lock.moc"
