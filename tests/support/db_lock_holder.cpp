/*
 * Runs a Python child that executes the given BEGIN and prints a line once it succeeds, which
 * start() waits for; release() ends the child, and the transaction with it.
 */
#include "support/db_lock_holder.h"

namespace larkspan_test {

namespace {

const char* const kHolder = R"py(
import sqlite3, sys, time
path, begin, hold_ms = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = sqlite3.connect(path, isolation_level=None, timeout=10)
c.execute(begin)
print("locked", flush=True)
if hold_ms < 0:
    sys.stdin.read()
else:
    time.sleep(hold_ms / 1000.0)
c.execute("ROLLBACK")
c.close()
)py";

}  // namespace

DbLockHolder::~DbLockHolder() {
    release();
}

bool DbLockHolder::start(const QString& db_file, const QString& begin, int hold_ms) {
    const QString python = qEnvironmentVariable("LARKSPAN_PYTHON", QStringLiteral("python3"));
    child_.start(python, {QStringLiteral("-c"), QString::fromLatin1(kHolder), db_file, begin,
                          QString::number(hold_ms)});
    if (!child_.waitForStarted(20000))
        return false;
    while (!child_.canReadLine()) {
        // Also fails when the child exits early, as when BEGIN raises after sqlite3's own 10 s
        // timeout, shorter than this wait.
        if (!child_.waitForReadyRead(20000))
            return false;
    }
    return child_.readLine().trimmed() == "locked";
}

void DbLockHolder::release() {
    if (child_.state() == QProcess::NotRunning)
        return;
    // End of input wakes a child started with a negative hold_ms; one sleeping 30000 ms ignores it
    // and is killed after 20000.
    child_.closeWriteChannel();
    if (!child_.waitForFinished(20000)) {
        child_.kill();
        child_.waitForFinished(5000);
    }
}

}  // namespace larkspan_test
