#include "storage/password.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/db_lock_holder.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <sqlite3.h>

using namespace larkspan::storage;

namespace {

QStringList columns_of(const QString& file, const QString& table) {
    Db db(file);
    QStringList names;
    for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", {table})) {
        names.append(row[0].toString());
    }
    return names;
}

// Sorted by name, so the expected lists must be alphabetical whatever order the tables were
// created in.
QStringList tables_of(const QString& file) {
    Db db(file);
    QStringList names;
    for (const auto& row :
         db.query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        names.append(row[0].toString());
    }
    return names;
}

// Creates missing parent folders and replaces old content. QVERIFY expands to a plain return, so
// the helper must return void, and a failure leaves only this helper, not the calling test. The
// bytes are flushed when f is destroyed on return.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray read_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Backups go to the current directory, not next to the database, so the counts in these tests rely
// on starting in a directory without earlier backups.
QStringList backups_in_work_dir() {
    return QDir(".").entryList({"ftp_backup_*.db"}, QDir::Files);
}

}  // namespace

class TestSettingsDb : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // What start-up finds at the database path, and whether it must be put aside.
    void bootstrap_data() {
        QTest::addColumn<QString>("existing");
        QTest::addColumn<bool>("backed_up");
        QTest::addColumn<int>("kept_credentials");
        QTest::newRow("first start, no folder") << "none" << false << 0;
        QTest::newRow("zero-length file") << "empty" << true << 0;
        QTest::newRow("database of another program") << "foreign" << true << 0;
        QTest::newRow("not a database") << "garbage" << true << 0;
        QTest::newRow("damaged database") << "corrupt" << true << 0;
        QTest::newRow("damaged table, readable schema") << "damaged_table" << true << 0;
        QTest::newRow("only credentials") << "only_credentials" << false << 2;
        QTest::newRow("complete database") << "complete" << false << 1;
    }
    void bootstrap() {
        QFETCH(QString, existing);
        QFETCH(bool, backed_up);
        QFETCH(int, kept_credentials);
        larkspan_test::IsolatedEnvironment env;
        const QString file = master_db_file();
        QByteArray original;
        if (existing == "empty") {
            write_file(file, {});
        } else if (existing == "foreign") {
            QDir().mkpath(database_folder());
            Db(file).exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
        } else if (existing == "garbage") {
            write_file(file, QByteArray(4096, 'z'));
        } else if (existing == "corrupt") {
            QDir().mkpath(database_folder());
            {
                Db db(file);
                db.exec(
                    "CREATE TABLE credentials (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                    "username TEXT NOT NULL, password TEXT NOT NULL)");
            }
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QByteArray bytes = f.readAll();
            // Destroy the schema page but keep the header, so the engine reports damage.
            for (int i = 100; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(0xA5);
            f.seek(0);
            f.write(bytes);
        } else if (existing == "damaged_table") {
            QDir().mkpath(database_folder());
            {
                Db db(file);
                db.exec(
                    "CREATE TABLE credentials (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                    "username TEXT NOT NULL, password TEXT NOT NULL)");
                db.execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                           {"srv", "anna", "p"});
            }
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() >= 8192);
            // The schema on the first page stays readable; the table's own page is destroyed.
            f.seek(4096);
            f.write(QByteArray(4096, static_cast<char>(0xA5)));
        } else if (existing == "only_credentials" || existing == "complete") {
            QDir().mkpath(database_folder());
            Db db(file);
            db.exec(
                "CREATE TABLE credentials (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                "username TEXT NOT NULL, password TEXT NOT NULL)");
            for (int i = 0; i < kept_credentials; ++i) {
                db.execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                           {QString("h%1").arg(i), "u", "p"});
            }
            if (existing == "complete") {
                db.exec(
                    "CREATE TABLE folders (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                    "remote_path TEXT NOT NULL, local_path TEXT NOT NULL)");
                db.exec(
                    "CREATE TABLE quick_connects (id INTEGER PRIMARY KEY, host TEXT NOT NULL, "
                    "username TEXT NOT NULL, password TEXT NOT NULL, local_folder TEXT NOT NULL, "
                    "remote_folder TEXT NOT NULL)");
            }
        }
        if (QFile::exists(file)) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            original = f.readAll();
        }

        QStringList log;
        bootstrap_settings_database(file, [&](const QString& line) { log.append(line); });

        const QStringList backups = backups_in_work_dir();
        if (backed_up) {
            QCOMPARE(backups.size(), 1);
            QVERIFY(QRegularExpression("^ftp_backup_\\d{14}\\.db$").match(backups[0]).hasMatch());
            QCOMPARE(log, QStringList{"Created backup: " + backups[0]});
            QFile b(backups[0]);
            QVERIFY(b.open(QIODevice::ReadOnly));
            QCOMPARE(b.readAll(), original);  // put aside unchanged, nothing lost
            QCOMPARE(b.permissions() & 0x0077, QFileDevice::Permissions());  // private
        } else {
            QVERIFY(backups.isEmpty());
            QVERIFY(log.isEmpty());
        }
        // The database and its folder are this user's alone.
        QCOMPARE(QFileInfo(file).permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFileInfo(QFileInfo(file).path()).permissions() & 0x0077,
                 QFileDevice::Permissions());
        QCOMPARE(tables_of(file), (QStringList{"credentials", "folders", "quick_connects",
                                               "server_encryption", "trusted_certificates"}));
        QCOMPARE(columns_of(file, "trusted_certificates"),
                 (QStringList{"host", "port", "fingerprint"}));
        // Files of older versions (no names yet) gain the name of logins and quick connects.
        QCOMPARE(columns_of(file, "credentials"),
                 (QStringList{"id", "host", "username", "password", "name"}));
        QCOMPARE(columns_of(file, "folders"),
                 (QStringList{"id", "name", "remote_path", "local_path"}));
        QCOMPARE(columns_of(file, "quick_connects"),
                 (QStringList{"id", "host", "username", "password", "local_folder", "remote_folder",
                              "name"}));
        QCOMPARE(static_cast<int>(all_credentials().size()), kept_credentials);
        for (const Credential& kept : all_credentials())
            QCOMPARE(kept.name, QStringLiteral(""));  // empty: shown as before
        QVERIFY(all_folders().empty());
        QVERIFY(all_quick_connects().empty());
    }

    // Another program holding the database at start (a second copy of this program, a backup
    // tool, the sqlite3 shell) holds a good file: it is waited for and tried again, and when it
    // stays locked start-up says so and leaves the file exactly as it was.
    void locked_database_is_waited_for_never_replaced_data() {
        QTest::addColumn<QString>("begin");
        QTest::addColumn<int>("hold_ms");       // -1: until the end of the test
        QTest::addColumn<int>("lock_wait_ms");  // how long start-up keeps trying
        QTest::addColumn<bool>("opens");
        QTest::newRow("exclusive lock released during the wait")
            << "BEGIN EXCLUSIVE" << 1000 << 60000 << true;
        QTest::newRow("exclusive lock held beyond the wait")
            << "BEGIN EXCLUSIVE" << -1 << 500 << false;
        QTest::newRow("write lock held beyond the wait") << "BEGIN IMMEDIATE" << -1 << 500 << true;
    }
    void locked_database_is_waited_for_never_replaced() {
        QFETCH(QString, begin);
        QFETCH(int, hold_ms);
        QFETCH(int, lock_wait_ms);
        QFETCH(bool, opens);
        larkspan_test::IsolatedEnvironment env;
        const QString file = master_db_file();
        bootstrap_settings_database(file, {});
        add_credential("srv", "anna", "secret");
        add_quick_connect("srv", "anna", "secret", "/home/anna/site", "/pub/site");
        store_trusted_fingerprint("srv", 990, "AB:CD");
        remember_spoke_tls("srv", 21);
        const QByteArray before = read_bytes(file);

        larkspan_test::DbLockHolder holder;
        QVERIFY(holder.start(file, begin, hold_ms));
        BootstrapTimings timings;
        timings.busy_timeout_ms = 100;
        timings.lock_wait = std::chrono::milliseconds(lock_wait_ms);
        QStringList log;
        const auto log_line = [&](const QString& line) { log.append(line); };
        if (opens) {
            bootstrap_settings_database(file, log_line, timings);
        } else {
            try {
                bootstrap_settings_database(file, log_line, timings);
                QFAIL("start-up went on with a locked database");
            } catch (const DatabaseInUseError& e) {
                QVERIFY2(QString::fromUtf8(e.what()).startsWith(
                             "The settings database is in use by another program: " + file),
                         e.what());
            }
        }
        QCOMPARE(read_bytes(file), before);  // untouched, byte for byte
        QVERIFY(backups_in_work_dir().isEmpty());
        QVERIFY(log.isEmpty());
        holder.release();
        QCOMPARE(read_bytes(file), before);
        QCOMPARE(static_cast<int>(all_credentials().size()), 1);
        QCOMPARE(static_cast<int>(all_quick_connects().size()), 1);
        QCOMPARE(trusted_fingerprint("srv", 990), std::optional<QString>("AB:CD"));
        QVERIFY(server_encryption("srv", 21).spoke_tls);
    }

    void two_backups_in_one_second_do_not_overwrite_each_other() {
        larkspan_test::IsolatedEnvironment env;
        QStringList log;
        for (int i = 0; i < 2; ++i) {
            // The first pass leaves a good database at this path, so it is overwritten with
            // garbage again to force a second backup.
            write_file(master_db_file(), QByteArray("garbage ") + QByteArray::number(i));
            bootstrap_settings_database(master_db_file(), [&](const QString& l) { log.append(l); });
        }
        // Both passes normally fall within the same second. If the second backup took the name of
        // the first, only one file would remain.
        QCOMPARE(backups_in_work_dir().size(), 2);
        QCOMPARE(log.size(), 2);
    }

    void unusable_database_folder_is_an_orderly_error() {
        larkspan_test::IsolatedEnvironment env;
        // A file where the folder must go.
        write_file(env.data_home() + "/Korvane", "not a folder");
        QVERIFY_EXCEPTION_THROWN(bootstrap_settings_database(master_db_file(), {}), BootstrapError);
    }

    // The same host and user may be stored twice. Lookups then return the oldest row, here "first"
    // and not "second".
    void records_keep_insertion_order_and_first_match_wins() {
        larkspan_test::IsolatedEnvironment env;
        bootstrap_settings_database(master_db_file(), {});
        add_credential("srv", "anna", "first");
        add_credential("srv", "anna", "second");
        add_credential("other", "bob", "");
        const auto stored = stored_password("srv", "anna");
        QVERIFY(stored.has_value());
        // Passwords are stored protected, so the lookup returns marked text that the caller has to
        // unprotect.
        QVERIFY(stored->startsWith(kProtectedMarker));
        QCOMPARE(unprotect_password(*stored), QStringLiteral("first"));
        QCOMPARE(unprotect_password(*stored_password("other", "bob")), QString());
        QVERIFY(!stored_password("srv", "ANNA").has_value());  // exact match only

        {
            // Rows are written directly with SQL, and the block ends this connection before the
            // lookup functions read them.
            Db db(master_db_file());
            db.execute("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)",
                       {"web", "/r1", "/l1"});
            db.execute("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)",
                       {"web", "/r2", "/l2"});
        }
        QCOMPARE(static_cast<int>(all_folders().size()), 2);
        QCOMPARE(folder_by_name("web")->remote_path, QStringLiteral("/r1"));

        // No value is ever spliced into SQL.
        add_credential("x'); DROP TABLE credentials; --", "u", "p");
        // The new record is last because rows come back in insertion order. Had the quote in the
        // host ended an SQL string, the text would not have come back whole.
        QCOMPARE(all_credentials().back().host, QStringLiteral("x'); DROP TABLE credentials; --"));
    }

    // A save of a login meets the saved ones with its host and user name: the one with the same
    // password, and the first with another (an unreadable one counts as another).
    void same_logins_data() {
        QTest::addColumn<QStringList>("saved");  // "user|password" on host srv, in id order
        QTest::addColumn<QString>("password");   // the login saved again as anna@srv
        QTest::addColumn<int>("identical");      // position in `saved`, -1: none
        QTest::addColumn<int>("other");
        QTest::newRow("nothing saved") << QStringList{} << "pw" << -1 << -1;
        QTest::newRow("another user only") << QStringList{"bob|pw"} << "pw" << -1 << -1;
        QTest::newRow("the same") << QStringList{"anna|pw"} << "pw" << 0 << -1;
        QTest::newRow("another password") << QStringList{"anna|old"} << "pw" << -1 << 0;
        QTest::newRow("both, the same second")
            << QStringList{"anna|old", "anna|pw"} << "pw" << 1 << 0;
        QTest::newRow("case counts") << QStringList{"anna|PW"} << "pw" << -1 << 0;
        QTest::newRow("unreadable") << QStringList{"anna|<broken>"} << "pw" << -1 << 0;
    }
    void same_logins() {
        QFETCH(QStringList, saved);
        QFETCH(QString, password);
        QFETCH(int, identical);
        QFETCH(int, other);
        larkspan_test::IsolatedEnvironment env;
        bootstrap_settings_database(master_db_file(), {});
        std::vector<qint64> ids;
        for (const QString& entry : saved) {
            const QStringList parts = entry.split('|');
            if (parts[1] == "<broken>") {
                Db db(master_db_file());
                db.execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                           {"srv", parts[0], kProtectedMarker + "AAAA"});
                ids.push_back(db.last_insert_id());
            } else {
                ids.push_back(add_credential("srv", parts[0], parts[1]));
            }
        }
        const SameLogins same = larkspan::storage::same_logins("srv", "anna", password);
        QCOMPARE(same.identical ? same.identical->id : 0,
                 identical < 0 ? 0 : ids[static_cast<size_t>(identical)]);
        QCOMPARE(same.other_password ? same.other_password->id : 0,
                 other < 0 ? 0 : ids[static_cast<size_t>(other)]);
    }

    // Logins and quick connects are read back by id with their names and, where asked, their
    // own password in clear; an id that is gone reads as nothing.
    void records_by_id_with_names() {
        larkspan_test::IsolatedEnvironment env;
        bootstrap_settings_database(master_db_file(), {});
        const qint64 first = add_credential("srv", "anna", "one", "Staging");
        const qint64 second = add_credential("srv", "anna", "two");
        QCOMPARE(credential_in_clear(second)->password, QStringLiteral("two"));
        QCOMPARE(credential_in_clear(first)->password, QStringLiteral("one"));
        QCOMPARE(credential_by_id(first)->name, QStringLiteral("Staging"));
        QVERIFY(credential_by_id(first)->password.startsWith(kProtectedMarker));
        QCOMPARE(credential_by_id(second)->name, QStringLiteral(""));
        update_credential(second, "srv", "anna", "three", "Live");
        QCOMPARE(credential_in_clear(second)->name, QStringLiteral("Live"));
        QCOMPARE(credential_in_clear(second)->password, QStringLiteral("three"));

        const qint64 quick = add_quick_connect("srv", "anna", "own", "/l", "/r", "Site");
        QCOMPARE(quick_connect_in_clear(quick)->password, QStringLiteral("own"));
        QCOMPARE(quick_connect_in_clear(quick)->name, QStringLiteral("Site"));
        update_quick_connect(quick, "srv", "anna", "own2", "/l", "/r", QString());
        QCOMPARE(quick_connect_in_clear(quick)->name, QStringLiteral(""));
        QCOMPARE(quick_connect_in_clear(quick)->password, QStringLiteral("own2"));
        delete_quick_connects({quick});
        delete_credentials({first});
        QVERIFY(!quick_connect_in_clear(quick));
        QVERIFY(!credential_by_id(first));
    }

    // One fingerprint per host and port; storing again replaces it.
    void trusted_certificates_are_kept_per_host_and_port() {
        larkspan_test::IsolatedEnvironment env;
        bootstrap_settings_database(master_db_file(), {});
        QVERIFY(!trusted_fingerprint("srv", 21));
        store_trusted_fingerprint("srv", 21, "AA:01");
        store_trusted_fingerprint("srv", 990, "BB:02");
        store_trusted_fingerprint("srv", 21, "CC:03");  // the certificate changed
        // With value_or a missing entry shows up as a failed comparison instead of a read from an
        // empty optional.
        QCOMPARE(trusted_fingerprint("srv", 21).value_or(""), QStringLiteral("CC:03"));
        QCOMPARE(trusted_fingerprint("srv", 990).value_or(""), QStringLiteral("BB:02"));
        QVERIFY(!trusted_fingerprint("other", 21));
        // Three stores leave two rows: port 21 was replaced, AA:01 by CC:03, and port 990 has its
        // own.
        QCOMPARE(Db(master_db_file()).query("SELECT COUNT(*) FROM trusted_certificates")[0][0],
                 QVariant(2));

        const QString hostile = "x', 1, 'F'); DROP TABLE trusted_certificates; --";
        // Covers a host with SQL inside it and the highest possible port number in one call.
        store_trusted_fingerprint(hostile, 65535, "DD:04");
        QCOMPARE(trusted_fingerprint(hostile, 65535).value_or(""), QStringLiteral("DD:04"));
        QCOMPARE(trusted_fingerprint("srv", 21).value_or(""), QStringLiteral("CC:03"));

        // A database of an earlier version gets the table at the next start, keeping its rows.
        Db(master_db_file()).exec("DROP TABLE trusted_certificates");
        add_credential("srv", "anna", "pw");
        bootstrap_settings_database(master_db_file(), {});
        // The fingerprint went with the dropped table. That the lookup finds nothing, instead of
        // failing, shows the table exists again.
        QVERIFY(!trusted_fingerprint("srv", 21));
        QCOMPARE(static_cast<int>(all_credentials().size()), 1);
    }

    // Stored texts come back as they were written, whatever characters they hold.
    void texts_come_back_as_written_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("beyond ASCII") << QString::fromUtf8("caf\u00e9 \u65e5 \U0001F600");
        QTest::newRow("byte order mark first") << QChar(0xfeff) + QStringLiteral("a.txt");
        QTest::newRow("two byte order marks first")
            << QString(QChar(0xfeff)) + QChar(0xfeff) + QStringLiteral("a");
        QTest::newRow("byte order mark inside") << "a" + QString(QChar(0xfeff)) + "b";
        QTest::newRow("line separator and zero-width space")
            << QString::fromUtf8("a\u2028b\u200Bc");
    }
    void texts_come_back_as_written() {
        QFETCH(QString, text);
        larkspan_test::IsolatedEnvironment env;
        Db db(env.root() + "/texts.db");
        db.exec("CREATE TABLE t (v TEXT NOT NULL)");
        db.execute("INSERT INTO t (v) VALUES (?)", {text});
        const auto rows = db.query("SELECT v FROM t");
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0][0].toString(), text);
    }

    void database_errors_keep_their_codes() {
        larkspan_test::IsolatedEnvironment env;
        write_file(env.root() + "/garbage.db", QByteArray(4096, 'q'));
        try {
            Db db(env.root() + "/garbage.db");
            // SQLite reads the file header only on first use, so opening garbage can succeed and
            // the error appear here; both steps are therefore inside the try.
            db.query("SELECT 1 FROM sqlite_master");
            QFAIL("expected DbError");
        } catch (const DbError& e) {
            // The SQLite result code must come through unchanged, and is_corrupt must count a file
            // that is no database as corrupt.
            QCOMPARE(e.code(), SQLITE_NOTADB);
            QVERIFY(e.is_corrupt());
        }
    }
};

// Supplies main with a QCoreApplication, so no display is needed. The moc file is included after
// it because a Q_OBJECT class defined in a source file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(TestSettingsDb)
#include "test_settings_db.moc"
