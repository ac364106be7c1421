/*
 * Tests the thin SQLite wrapper: opening and recreating a database, binding and stepping one
 * statement, transactions, and the cache of prepared statements. Tests that need a file open
 * "t.db" in a temporary directory of their own, so they share no state and may run in any order. A
 * query takes its SQL and its connection, gets its values bound, is executed, then is stepped with
 * next() before columns are read, and the checks pin down that order. Misuse that ends the whole
 * process cannot be checked in-process, so this executable starts itself again with one test
 * function selected.
 */
#include "preparedsqlquerymanager.h"
#include "sqldatabase.h"
#include "sqlquery.h"

#include <QtTest>

#include <sqlite3.h>

using namespace TBK;

namespace {
// Runs SQL on a separate, plain SQLite connection.
bool rawExec(const QString &path, const char *sql)
{
    // SQLite usually hands back a handle even when opening fails, so the failure branch closes it
    // too; closing a null handle does nothing.
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // One sqlite3_exec() call runs a whole script of statements separated by semicolons and stops
    // at the first error, so true means that each of them worked.
    const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The one integer a query yields; -1 when it yields no row.
int scalar(SqlDatabase &db, const QByteArray &sql)
{
    // A query that fails to run gives -1 as well, so a check that expects 0 cannot pass on a
    // broken database.
    SqlQuery query(sql, db);
    if (!query.exec() || !query.next().hasRow)
        return -1;
    return query.intValue(0);
}
} // namespace

// Each private slot is a test, except those ending in _data: they fill the table whose rows the
// slot of the same name reads with QFETCH, one run per row.
class TestSqlWrapper : public QObject
{
    Q_OBJECT

private slots:
    void bindingStoresTypedValues_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("sqlType");
        QTest::addColumn<QString>("text");

        // A null QString has to arrive as SQL NULL and an empty but non-null one as text, so the
        // two stay distinguishable in the database.
        QTest::newRow("null string") << QVariant(QString()) << "null"
                                     << "";
        QTest::newRow("empty string") << QVariant(QString(QLatin1String(""))) << "text"
                                      << "";
        QTest::newRow("unicode string") << QVariant(QStringLiteral("Grüße/日本")) << "text"
                                        << "Grüße/日本";
        // A byte array is bound as text, not as a blob; typeof() would report "blob" otherwise.
        QTest::newRow("byte array is text") << QVariant(QByteArray("a/b")) << "text"
                                            << "a/b";
        QTest::newRow("bool") << QVariant(true) << "integer"
                              << "1";
        QTest::newRow("int") << QVariant(-7) << "integer"
                             << "-7";
        // 4000000000 is above the signed 32-bit maximum of 2147483647, so binding it through a
        // plain int would bring it back negative.
        QTest::newRow("uint") << QVariant(4000000000u) << "integer"
                              << "4000000000";
        QTest::newRow("int64") << QVariant(qint64(-5000000000)) << "integer"
                               << "-5000000000";
        QTest::newRow("double") << QVariant(1.5) << "real"
                                << "1.5";
        // Milliseconds are written with three digits (7 becomes .007), and no time zone is
        // appended.
        QTest::newRow("date-time") << QVariant(QDateTime(QDate(2024, 5, 2), QTime(13, 45, 6, 7))) << "text"
                                   << "2024-05-02T13:45:06.007";
    }

    void bindingStoresTypedValues()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, sqlType);
        QFETCH(QString, text);

        // Declared before the database, so it is destroyed after it and the directory is not
        // removed under a live SqlDatabase object.
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        // The column has no declared type, so SQLite converts nothing on insert and typeof() shows
        // the storage class that bindValue() chose.
        QVERIFY(SqlQuery("CREATE TABLE t(v);", db).exec());

        SqlQuery insert("INSERT INTO t VALUES (?1);", db);
        // Parameters count from 1, while the result columns read below count from 0.
        insert.bindValue(1, value);
        QVERIFY(insert.exec());

        SqlQuery select("SELECT typeof(v), v FROM t;", db);
        QVERIFY(select.exec());
        const auto next = select.next();
        QVERIFY(next.succeeded && next.hasRow);
        QCOMPARE(select.stringValue(0), sqlType);
        QCOMPARE(select.stringValue(1), text);
        // NULL and an empty string both read back as empty text, so nullValue() is the way to tell
        // them apart.
        QCOMPARE(select.nullValue(1), sqlType == QLatin1String("null"));
    }

    void selectIsSteppedByTheCaller()
    {
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        QVERIFY(SqlQuery("CREATE TABLE t(v INTEGER);", db).exec());
        QVERIFY(SqlQuery("INSERT INTO t VALUES (1);", db).exec());
        SqlQuery second("INSERT INTO t VALUES (2);", db);
        QVERIFY(second.exec());
        // Counts the rows of this one statement: 1, although the table now holds two.
        QCOMPARE(second.numRowsAffected(), 1);

        // Leading blanks and a lower-case keyword must not hide that this is a SELECT; lastQuery()
        // returns the text without the blanks.
        SqlQuery select("  select v FROM t ORDER BY v;", db);
        QVERIFY(select.isSelect());
        QCOMPARE(select.lastQuery(), QByteArray("select v FROM t ORDER BY v;"));
        QVERIFY(select.exec()); // no step yet
        QVERIFY(select.next().hasRow);
        QCOMPARE(select.intValue(0), 1);
        QVERIFY(select.next().hasRow);
        QCOMPARE(select.int64Value(0), quint64(2));
        // Running out of rows is a success without a row, so a loop has to look at succeeded to
        // tell the end of the data from an error.
        auto end = select.next();
        QVERIFY(end.succeeded);
        QVERIFY(!end.hasRow);

        // A data-changing statement that yields a row is not a successful exec.
        SqlQuery returning("DELETE FROM t RETURNING v;", db);
        QVERIFY(!returning.exec());
        // There is no SQLite error to report here, so an empty error() alone does not prove that
        // exec() worked.
        QVERIFY(returning.error().isEmpty());
    }

    void blankTextPreparesNothing()
    {
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        SqlQuery query(db);
        QCOMPARE(query.prepare("SELECT 1;"), 0);
        // Blank text counts as success (0) but leaves no statement, not even the "SELECT 1;"
        // prepared before it, hence the failing exec().
        QCOMPARE(query.prepare("   \n "), 0);
        QVERIFY(!query.exec());
    }

    void failuresOfTheDatabaseStateAreReported()
    {
        // A closed connection is the database's state, not a programming error.
        SqlDatabase db;
        SqlQuery query(db);
        // Without an open connection prepare() returns a non-zero code with an error text and the
        // process goes on, unlike a statement that does not compile.
        QVERIFY(query.prepare("SELECT 1;") != 0);
        QVERIFY(!query.error().isEmpty());
        QVERIFY(!query.exec());
        QVERIFY(!db.transaction());
        QVERIFY(!db.commit());
    }

    void closeFinalizesLiveQueries()
    {
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        // One statement is prepared but never run and the other stops on a row. SQLite refuses a
        // plain close while statements are unfinalized, so errorId() must be 0 afterwards.
        SqlQuery a("CREATE TABLE t(v);", db);
        SqlQuery b("SELECT 1;", db);
        QVERIFY(b.exec());
        QVERIFY(b.next().hasRow); // left running
        db.close();
        QVERIFY(!db.isOpen());
        QCOMPARE(db.errorId(), 0);
        QVERIFY(!a.exec()); // the statement is gone with its connection
        QVERIFY(!b.exec());
    }

    void transactionsCommitTogether()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("t.db"));
        {
            // This scope ends the writing connection before the read-only one opens, so the count
            // comes from the file.
            SqlDatabase db;
            QVERIFY(db.openOrCreateReadWrite(path));
            QVERIFY(SqlQuery("CREATE TABLE t(v);", db).exec());
            QVERIFY(db.transaction());
            QVERIFY(SqlQuery("INSERT INTO t VALUES (1);", db).exec());
            // SQLite has no nested BEGIN. The failed attempt leaves the outer transaction open, so
            // the commit after it still succeeds, and a second commit finds nothing to end.
            QVERIFY(!db.transaction()); // nested BEGIN fails
            QVERIFY(db.commit());
            QVERIFY(!db.commit());
            QVERIFY(!db.error().isEmpty());
        }
        SqlDatabase db;
        QVERIFY(db.openReadOnly(path));
        QCOMPARE(scalar(db, "SELECT count(*) FROM t;"), 1);
    }

    void damagedFileIsRecreatedReadWriteOnly_data()
    {
        QTest::addColumn<bool>("pageDamage");
        // The first kind of damage shows in the file header; the second leaves the header valid,
        // so it shows up only when the pages behind it are read.
        QTest::newRow("not a database") << false;
        QTest::newRow("damaged page") << true;
    }

    void damagedFileIsRecreatedReadWriteOnly()
    {
        QFETCH(bool, pageDamage);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("t.db"));

        if (pageDamage) {
            // The page size has to be set before the first table creates the file. 300 rows and an
            // index fill enough 1024-byte pages for offset 3 * 1024, the fourth page, to lie
            // inside the data.
            QVERIFY(rawExec(path,
                "PRAGMA page_size=1024; CREATE TABLE t(v TEXT); CREATE INDEX t_v ON t(v);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300)"
                " INSERT INTO t SELECT printf('value %d', i) FROM n;"));
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Overwrite a page in the middle of the file; the header stays readable.
            QVERIFY(f.seek(3 * 1024));
            QVERIFY(f.write(QByteArray(1024, '\x5a')) == 1024);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("this is not a database, only some text that is long enough").repeated(40));
        }
        // The writing QFile was closed with its block, so this snapshot holds the damage as it is
        // on disk.
        const QByteArray damaged = [&] {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();

        {
            SqlDatabase readOnly;
            // A read-only opening must fail without touching the file; the comparison with the
            // snapshot checks that byte for byte.
            QVERIFY(!readOnly.openReadOnly(path));
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), damaged);
        f.close();

        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(path));
        // No schema entry is left: the damaged database was replaced by an empty one, not
        // repaired.
        QCOMPARE(scalar(db, "SELECT count(*) FROM sqlite_master;"), 0);
    }

    // Runs only as a child process of programmingErrorsEndTheProcess.
    void childMisusesStatements()
    {
        // The test runner calls this slot in a normal run too, where the unset variable makes it
        // skip.
        const QByteArray mode = qgetenv("DRAVIK_SQL_TEST_CHILD");
        if (mode.isEmpty())
            QSKIP("runs as a child process of programmingErrorsEndTheProcess");
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        PreparedSqlQueryManager manager;
        if (mode == "syntax") {
            SqlQuery query("SELEKT nothing;", db);
        } else if (mode == "allowed") {
            SqlQuery query(db);
            // The second argument allows the failure: prepare() returns the error code instead of
            // ending the process.
            QVERIFY(query.prepare("SELEKT nothing;", true) != 0);
            QVERIFY(!query.error().isEmpty());
        } else if (mode == "unprepared") {
            // Asks for a slot by its key alone, although no earlier call gave it any SQL.
            manager.get(PreparedSqlQueryManager::GetFileRecordQuery);
        }
    }

    void programmingErrorsEndTheProcess_data()
    {
        QTest::addColumn<QString>("mode");
        // Whether the child is expected to end abnormally; message is text that its output has to
        // contain.
        QTest::addColumn<bool>("ends");
        QTest::addColumn<QString>("message");
        QTest::newRow("statement that does not compile") << "syntax" << true << "SQLITE Prepare error";
        QTest::newRow("failure allowed") << "allowed" << false << "";
        QTest::newRow("cached statement never prepared") << "unprepared" << true << "query._stmt";
    }

    void programmingErrorsEndTheProcess()
    {
        QFETCH(QString, mode);
        QFETCH(bool, ends);
        QFETCH(QString, message);

        QProcess child;
        // Built on the inherited environment, so the child still finds its libraries and temporary
        // directory.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DRAVIK_SQL_TEST_CHILD"), mode);
        child.setProcessEnvironment(env);
        // Fatal messages go to stderr and test results to stdout; merged, both can be searched
        // below.
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("childMisusesStatements")});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        // An abort and a non-zero exit code both count. Qt Test returns its number of failures, so
        // a failed check inside the child shows up here as well.
        const bool ended = child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0;
        QVERIFY2(ended == ends, qPrintable(output));
        QVERIFY2(output.contains(message), qPrintable(output));
    }

    void preparedQueriesAreReusedAndCleaned()
    {
        QTemporaryDir dir;
        SqlDatabase db;
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        QVERIFY(SqlQuery("CREATE TABLE t(k, v);", db).exec());
        QVERIFY(SqlQuery("INSERT INTO t VALUES ('a', 1);", db).exec());

        PreparedSqlQueryManager manager;
        const QByteArray sql("SELECT v FROM t WHERE k=?1");
        {
            // The first call brings the SQL and the connection and prepares the slot. The handle
            // lives until the end of this block; letting it go resets the statement for the next
            // user.
            const auto q = manager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery, sql, db);
            QVERIFY(q);
            q->bindValue(1, QStringLiteral("a"));
            QVERIFY(q->exec() && q->next().hasRow);
            QCOMPARE(q->intValue(0), 1);
        }
        {
            // Bindings were cleared when the statement was let go.
            const auto q = manager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery);
            QVERIFY(q);
            // An unbound parameter is NULL, and k=NULL matches no row. Had the "a" bound before
            // survived, the row would be found again.
            QVERIFY(q->exec());
            const auto next = q->next();
            QVERIFY(next.succeeded && !next.hasRow);
        }

        // After a reconnect the slot prepares its statement again.
        db.close();
        QVERIFY(db.openOrCreateReadWrite(dir.filePath(QStringLiteral("t.db"))));
        // The earlier statement belonged to the closed connection, so the slot needs the SQL and
        // the database passed again.
        const auto q = manager.get(PreparedSqlQueryManager::GetKeyValueStoreQuery, sql, db);
        QVERIFY(q);
        q->bindValue(1, QStringLiteral("a"));
        QVERIFY(q->exec() && q->next().hasRow);
    }
};

QTEST_GUILESS_MAIN(TestSqlWrapper)
#include "testsqlwrapper.moc"
