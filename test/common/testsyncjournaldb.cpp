/*
 * Tests the SQLite journal in which a file sync client keeps its file records, error blacklist,
 * transfer resume data, conflicts, pin states and smaller stores. Most tests write through one
 * SyncJournalDb and read back through it, through a second journal object made after the first has
 * closed, or through a raw connection that looks at the schema. By default the journal locks its
 * file exclusively, so it has to be closed before anything else opens the same file. Settings read
 * once per process are tested in a child process. Several tests remove the file or make SQLite
 * roll back, and check that lost writes are reported.
 */
#include "childtestrun.h"
#include "journaltestsupport.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QtConcurrent>
#include <QtTest>

#include <sqlite3.h>

using namespace TBK;
using namespace JournalTest;

namespace {

// Names as they stand in the database, odd spelling included, in table order. Both a new and an
// upgraded journal are compared with this list, so a new column has to end up at the same position
// on both ways.
const QStringList allMetadataColumns = QStringLiteral(
    "phash pathlen path inode uid gid mode modtime type md5 fileid remotePerm filesize ignoredChildrenRemote "
    "contentChecksum contentChecksumTypeId e2eMangledName isE2eEncrypted isShared lastShareStateFetchedTimestmap "
    "sharedByMe lock lockType lockOwnerDisplayName lockOwnerId lockOwnerEditor lockTime lockTimeout writtenAt "
    "changeTime")
                                           .split(QLatin1Char(' '));

// Keeps the order in which the journal reports the records, so the callers check the sorting too.
// A failed call adds a marker, which keeps it from looking like an empty folder.
QStringList listed(SyncJournalDb &db, const QByteArray &path, bool subtree)
{
    QStringList paths;
    const auto collect = [&paths](const SyncJournalFileRecord &rec) { paths.append(rec.path()); };
    const bool ok = subtree ? db.getFilesBelowPath(path, collect) : db.listFilesInPath(path, collect);
    if (!ok)
        paths.append(QStringLiteral("<failed>"));
    return paths;
}

// Tells three outcomes apart: the call failed, the call worked but there is no such record, or the
// record's etag. A missing path is not a failure of getFileRecord().
QByteArray etagOf(SyncJournalDb &db, const QByteArray &path)
{
    SyncJournalFileRecord rec;
    if (!db.getFileRecord(path, &rec))
        return "<failed>";
    return rec.isValid() ? rec._etag : QByteArray("<none>");
}

} // namespace

// The temporary directory is shared by all tests of the run; the journal file and the journal
// object are renewed for each test function and each data row.
class TestSyncJournalDb : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Named after the running test function, so the data rows of one function share a name and
    // init() has to clear away what the previous row left.
    QString _path;
    // Held by pointer so that a test can destroy the journal halfway, which commits and closes it,
    // and then make another on the same file.
    std::unique_ptr<SyncJournalDb> _db;

    // Each etag is built from the path ("etag-a/x" for "a/x"), so a later check can tell which
    // record a value came from. A failing QVERIFY leaves this helper, not the test that called it.
    void insertTree(const QList<QPair<QByteArray, DOdadEnums::ItemType>> &items)
    {
        for (const auto &item : items)
            QVERIFY(_db->setFileRecord(makeRecord(item.first, item.second, "etag-" + item.first)).isValid());
    }

private slots:
    void init()
    {
        QVERIFY(_dir.isValid());
        _path = _dir.filePath(QStringLiteral(".sync_%1.db").arg(QTest::currentTestFunction()));
        // SQLite finds its side files by name, so a leftover write-ahead log or rollback journal
        // must not end up next to a new database.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(_path + QLatin1String(suffix));
        // Constructing the journal does not create or open the file; the first use does. Tests can
        // therefore still put an old, damaged or foreign database at this path.
        _db = std::make_unique<SyncJournalDb>(_path);
    }

    // Closes the connection before the next init() removes the files.
    void cleanup() { _db.reset(); }

    // ---- Records and hashes

    void pathHashMatchesCheckValues_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<qint64>("hash");
        // The hash is the primary key of the metadata table, so its values live on in existing
        // journals: if the function gave other results, their records would no longer be found.
        // SQLite integers are signed, hence the negative numbers.
        QTest::newRow("empty") << QByteArray() << Q_INT64_C(-8235331962034358849);
        QTest::newRow("abc") << QByteArray("abc") << Q_INT64_C(-7155887566424083901);
    }

    void pathHashMatchesCheckValues()
    {
        QFETCH(QByteArray, path);
        QFETCH(qint64, hash);
        QCOMPARE(SyncJournalDb::getPHash(path), hash);
    }

    void recordHelpers()
    {
        // A default record has no path, is invalid and is of no file type at all, so none of the
        // three type questions may answer yes.
        SyncJournalFileRecord rec;
        QVERIFY(!rec.isValid());
        QCOMPARE(rec._type, DOdadEnums::ItemTypeSkip);
        QVERIFY(!rec.isFile() && !rec.isDirectory() && !rec.isVirtualFile());

        auto a = makeRecord("a");
        auto b = a;
        // Equality leaves out lock, sharing and mangled name, so records differing only in these
        // still compare equal, while another checksum makes them differ. Tests that care about the
        // ignored fields have to compare them one by one.
        b._lockInfo._locked = true;
        b._lockInfo._lockOwnerId = QStringLiteral("someone");
        b._isShared = true;
        b._sharedByMe = true;
        b._e2eMangledName = "mangled";
        QVERIFY(a == b);
        b._checksumHeader = "SHA1:00";
        QVERIFY(a != b);

        ConflictRecord conflict;
        QVERIFY(!conflict.isValid());
        // -1 stands for no known time; a lookup that finds no conflict record returns the same
        // value.
        QCOMPARE(conflict.baseModtime, qint64(-1));
    }

    void numericFileId_data()
    {
        QTest::addColumn<QByteArray>("fileId");
        QTest::addColumn<QByteArray>("numeric");
        // The numeric part ends at the first character that is not a digit and keeps its leading
        // zeros: "00042ocabc" gives "00042", not "42".
        QTest::newRow("digits then instance") << QByteArray("00042ocabc") << QByteArray("00042");
        QTest::newRow("only digits") << QByteArray("123") << QByteArray("123");
        // Without a leading digit the result is empty; digits further on are not searched for.
        QTest::newRow("starts with a letter") << QByteArray("oc123") << QByteArray();
    }

    void numericFileId()
    {
        QFETCH(QByteArray, fileId);
        QFETCH(QByteArray, numeric);
        SyncJournalFileRecord rec;
        rec._fileId = fileId;
        QCOMPARE(rec.numericFileId(), numeric);
    }

    void blacklistRecordValidity_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("lastTryTime");
        QTest::addColumn<bool>("valid");
        // An entry needs a file, a non-zero time of the last try, and an etag or a modification
        // time. Each invalid row below breaks exactly one of these conditions.
        QTest::newRow("complete") << "a" << QByteArray("e") << qint64(0) << qint64(1) << true;
        QTest::newRow("modtime instead of etag") << "a" << QByteArray() << qint64(5) << qint64(1) << true;
        QTest::newRow("never tried") << "a" << QByteArray("e") << qint64(0) << qint64(0) << false;
        QTest::newRow("neither etag nor modtime") << "a" << QByteArray() << qint64(0) << qint64(1) << false;
        QTest::newRow("no file") << "" << QByteArray("e") << qint64(0) << qint64(1) << false;
    }

    void blacklistRecordValidity()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, etag);
        QFETCH(qint64, modtime);
        QFETCH(qint64, lastTryTime);
        QFETCH(bool, valid);
        SyncJournalErrorBlacklistRecord rec;
        rec._file = file;
        rec._lastTryEtag = etag;
        rec._lastTryModtime = modtime;
        rec._lastTryTime = lastTryTime;
        QCOMPARE(rec.isValid(), valid);
    }

    // ---- File name and migration

    void journalNameDependsOnAccountAndRemotePath()
    {
        // A second local folder, to show that the name does not depend on where the journal lies.
        QTemporaryDir other;
        const QUrl url(QStringLiteral("https://cloud.example.com/remote.php"));
        const QString name =
            SyncJournalDb::makeDbName(_dir.path(), url, QStringLiteral("/Docs"), QStringLiteral("ann"));

        const QByteArray digest = QCryptographicHash::hash(
            QStringLiteral("ann@https://cloud.example.com/remote.php:/Docs").toUtf8(), QCryptographicHash::Md5);
        QCOMPARE(name, QStringLiteral(".sync_%1.db").arg(QString::fromLatin1(digest.left(6).toHex())));
        QCOMPARE(SyncJournalDb::makeDbName(other.path(), url, QStringLiteral("/Docs"), QStringLiteral("ann")), name);
        // Changing the user, the remote path or the server alone must already give another name,
        // or two sync setups in one folder would share a journal.
        QVERIFY(SyncJournalDb::makeDbName(_dir.path(), url, QStringLiteral("/Docs"), QStringLiteral("bob")) != name);
        QVERIFY(SyncJournalDb::makeDbName(_dir.path(), url, QStringLiteral("/Other"), QStringLiteral("ann")) != name);
        QVERIFY(SyncJournalDb::makeDbName(_dir.path(), QUrl(QStringLiteral("https://other.example.com")),
                    QStringLiteral("/Docs"), QStringLiteral("ann")) != name);
        // The probe file is gone again.
        QVERIFY(!QFile::exists(_dir.filePath(name)));
    }

    void migrationRenamesTheOldJournal_data()
    {
        QTest::addColumn<bool>("withSideFiles");
        QTest::newRow("with side files") << true;
        QTest::newRow("main file only") << false;
    }

    void migrationRenamesTheOldJournal()
    {
        QFETCH(bool, withSideFiles);
        QTemporaryDir folder;
        // The migration gets the folder with its trailing slash, and the file names are appended
        // directly.
        const QString local = folder.path() + QLatin1Char('/');
        const QString oldName = local + QStringLiteral(".dodad_journal.db");
        const QString newName = local + QStringLiteral(".sync_0123456789ab.db");
        {
            // Closed at the end of this block, so the record is committed to the main file before
            // anything is renamed.
            SyncJournalDb old(oldName);
            QVERIFY(old.setFileRecord(makeRecord("kept")).isValid());
        }
        QVERIFY(QFile::exists(oldName));
        // SQLite normally removes both side files on a clean close, so the test creates them
        // itself, or makes sure that they are gone, to get a fixed starting point.
        for (const char *suffix : {"-wal", "-shm"}) {
            QFile side(oldName + QLatin1String(suffix));
            if (withSideFiles)
                QVERIFY(side.open(QIODevice::WriteOnly) || side.exists());
            else
                side.remove();
        }
        // A journal made under the new name before the migration is replaced.
        QFile stale(newName);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        // The result is true only if the side files could be moved too. The main file is moved in
        // both cases, as the checks below show: the old name is gone and the record "kept" is
        // readable under the new one.
        QCOMPARE(SyncJournalDb::maybeMigrateDb(local, newName), withSideFiles);
        QVERIFY(!QFile::exists(oldName));

        SyncJournalDb migrated(newName);
        SyncJournalFileRecord rec;
        QVERIFY(migrated.getFileRecord(QByteArray("kept"), &rec));
        QVERIFY(rec.isValid());

        QVERIFY(SyncJournalDb::maybeMigrateDb(local, newName)); // nothing left to migrate
    }

    // ---- Connection, schema and upgrades

    // Runs only as a child process of openingAppliesPragmas, and checks there what
    // SQLite reported for the settings the parent expects.
    void childOpensJournal()
    {
        // The variable carries the journal path set by the parent test. In a normal run it is
        // unset, and the slot skips itself.
        const QByteArray path = qgetenv("DRAVIK_JOURNAL_TEST_CHILD");
        if (path.isEmpty())
            QSKIP("runs as a child process of openingAppliesPragmas");

        // Static because a message handler is a plain function pointer: the lambda can capture
        // nothing and reaches only static storage.
        static QStringList messages;
        // Lets the informational lines of this logging category through; the settings that SQLite
        // reported are read from them.
        QLoggingCategory::setFilterRules(QStringLiteral("pellaris.sync.database.info=true"));
        const auto previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) { messages.append(message); });
        SyncJournalDb db(QString::fromLocal8Bit(path));
        const bool opened = db.open();
        // Restored before the first check, so that failure messages of the child are printed
        // instead of being collected in the list.
        qInstallMessageHandler(previous);
        QVERIFY(opened);
        // The settings must also leave a journal that can be written to.
        QVERIFY(db.setFileRecord(makeRecord("a")).isValid());

        const QString log = messages.join(QLatin1Char('\n'));
        // The parent joins the expected lines with '|', which none of them contains.
        const auto expected = QString::fromLocal8Bit(qgetenv("DRAVIK_JOURNAL_TEST_EXPECT")).split(QLatin1Char('|'));
        for (const auto &line : expected)
            QVERIFY2(log.contains(line), qPrintable(line + QLatin1String(" missing in:\n") + log));
    }

    void openingAppliesPragmas_data()
    {
        // The first two columns are the environment variable and its value; the other three are
        // what SQLite must report after opening.
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QString>("lockingMode");
        QTest::addColumn<QString>("synchronous");

        QTest::newRow("defaults") << ""
                                  << ""
                                  << "wal"
                                  << "exclusive"
                                  << "NORMAL";
        // The synchronous level follows the journal mode. In WAL mode NORMAL is enough to keep the
        // file consistent after a power loss; a rollback journal needs FULL.
        QTest::newRow("rollback journal") << "TAMBERLY_SQLITE_JOURNAL_MODE"
                                          << "DELETE"
                                          << "delete"
                                          << "exclusive"
                                          << "FULL";
        // The spelling of the value does not matter: "wal" must also bring the NORMAL level and
        // not be taken for some other mode.
        QTest::newRow("wal in lower case") << "TAMBERLY_SQLITE_JOURNAL_MODE"
                                           << "wal"
                                           << "wal"
                                           << "exclusive"
                                           << "NORMAL";
        QTest::newRow("normal locking") << "TAMBERLY_SQLITE_LOCKING_MODE"
                                        << "NORMAL"
                                        << "wal"
                                        << "normal"
                                        << "NORMAL";
        QTest::newRow("temp store") << "TAMBERLY_SQLITE_TEMP_STORE"
                                    << "MEMORY"
                                    << "wal"
                                    << "exclusive"
                                    << "NORMAL";
        QTest::newRow("statement smuggled into the value is ignored") << "TAMBERLY_SQLITE_JOURNAL_MODE"
                                                                      << "DELETE; DROP TABLE metadata"
                                                                      << "wal"
                                                                      << "exclusive"
                                                                      << "NORMAL";
    }

    void openingAppliesPragmas()
    {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, journalMode);
        QFETCH(QString, lockingMode);
        QFETCH(QString, synchronous);

        // The variables are read once per process, so each case runs in a process of its own.
        QMap<QString, QString> env;
        // All three are reset first, so that settings in the environment of whoever runs the tests
        // cannot change the outcome of a row.
        for (const char *name :
            {"TAMBERLY_SQLITE_JOURNAL_MODE", "TAMBERLY_SQLITE_LOCKING_MODE", "TAMBERLY_SQLITE_TEMP_STORE"})
            env.insert(QLatin1String(name), QString()); // empty counts as not set
        if (!variable.isEmpty())
            env.insert(variable, value);
        env.insert(QStringLiteral("DRAVIK_JOURNAL_TEST_CHILD"), _path);
        // These have to match the log lines word for word, including the quotes around the values;
        // a change to the log format needs a change here.
        QStringList expected = {QStringLiteral("sqlite3 journal_mode= \"%1\"").arg(journalMode),
            QStringLiteral("sqlite3 locking_mode= \"%1\"").arg(lockingMode),
            QStringLiteral("sqlite3 synchronous= \"%1\"").arg(synchronous)};
        // The temp store is looked for only in the row that sets it; the other rows say nothing
        // about it.
        if (variable == QLatin1String("TAMBERLY_SQLITE_TEMP_STORE"))
            expected.append(QStringLiteral("sqlite3 with temp_store = \"MEMORY\""));
        env.insert(QStringLiteral("DRAVIK_JOURNAL_TEST_EXPECT"), expected.join(QLatin1Char('|')));
        QVERIFY(TestSupport::runTestFunctionInChild(QStringLiteral("childOpensJournal"), env));

        // The file holds what the journal mode says: a WAL file header marks version 2.
        QFile file(_path);
        // The child has ended by now, so its exclusive lock is gone and the file is complete.
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(20);
        // Byte 18 of a SQLite header is the file format write version: 1 for a rollback journal, 2
        // for WAL. It confirms on disk what the log claims.
        QCOMPARE(int(header.at(18)), journalMode == QLatin1String("wal") ? 2 : 1);
    }

    // The files the bulk endpoint refused are kept for the next runs, also those of a
    // program that opens the journal anew for each run.
    void bulkUploadBlacklistOutlivesTheConnection()
    {
        _db->addBulkUploadBlacklistEntry(QStringLiteral("a.txt"));
        _db->addBulkUploadBlacklistEntry(QStringLiteral("dir/b.txt"));
        // Added a second time on purpose: the list is a set, and the single removal below is
        // enough to drop the name.
        _db->addBulkUploadBlacklistEntry(QStringLiteral("a.txt"));
        // The second journal reads the same file, so the first has to give up its lock before.
        _db->close();
        SyncJournalDb reopened(_path);
        QCOMPARE(reopened.bulkUploadBlacklist(), QSet<QString>({"a.txt", "dir/b.txt"}));
        reopened.removeBulkUploadBlacklistEntry(QStringLiteral("a.txt"));
        QCOMPARE(reopened.bulkUploadBlacklist(), QSet<QString>({"dir/b.txt"}));
    }

    void newJournalHasTheFullSchema()
    {
        // Opening alone creates all tables and indexes; no record has to be written for that.
        QVERIFY(_db->open());
        _db->close();

        RawDb raw(_path);
        QStringList tables = raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
        QStringList expectedTables =
            QStringLiteral("async_poll blacklist bulkuploadblacklist caseconflicts checksumtype conflicts "
                           "datafingerprint downloadinfo e2EeLeftShares e2EeLockedFolders e2EeLockedUploads flags "
                           "key_value_store metadata notes plainuploads selectivesync unlistedcopies uploadinfo "
                           "version")
                .split(QLatin1Char(' '));
        // QStringList::sort() is case sensitive, like SQLite's default collation, so both lists
        // are in the same order for these ASCII names.
        expectedTables.sort();
        QCOMPARE(tables, expectedTables);

        QCOMPARE(raw.rows("SELECT name FROM pragma_table_info('metadata')"), allMetadataColumns);
        QCOMPARE(raw.rows("SELECT name FROM pragma_table_info('blacklist')"),
            QStringLiteral("path lastTryEtag lastTryModtime retrycount errorstring lastTryTime ignoreDuration "
                           "renameTarget errorCategory requestId")
                .split(QLatin1Char(' ')));
        // Checked by name and not as a full list: these are the columns that the old form of the
        // table in the upgrade test lacks.
        const QStringList uploadColumns = raw.rows("SELECT name FROM pragma_table_info('uploadinfo')");
        for (const char *column : {"contentChecksum", "inode", "ctime"})
            QVERIFY2(uploadColumns.contains(QLatin1String(column)), column);
        QVERIFY(raw.rows("SELECT name FROM pragma_table_info('conflicts')").contains(QStringLiteral("basePath")));

        // Indexes that SQLite makes by itself for primary keys and unique columns have no SQL
        // text, so the condition leaves the named ones.
        QCOMPARE(raw.rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            QStringLiteral("blacklist_index caseconflicts_basePath metadata_e2e_id metadata_fileid metadata_inode "
                           "metadata_parent metadata_path")
                .split(QLatin1Char(' ')));
        // The index is built on an expression. SQLite has no parent_hash() of its own, so a
        // connection has to register it before it can write to this table; this raw one only reads
        // the schema.
        QCOMPARE(raw.rows("SELECT sql FROM sqlite_master WHERE name='metadata_parent'"),
            QStringList(QStringLiteral("CREATE INDEX metadata_parent ON metadata(parent_hash(path))")));
        // The raw helper joins the columns of a row with '|'. The same version row is expected
        // after an upgrade, so both places change together when the version does.
        QCOMPARE(raw.rows("SELECT major, minor, patch, custom FROM version"),
            QStringList(QStringLiteral("3|13|0|20240502")));
    }

    void upgradeOfAnOlderJournal_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("hasLastTryTime");
        QTest::addColumn<bool>("forcesDiscovery");
        QTest::addColumn<QString>("storedVersion");

        // The versions differ in one consequence: journals of 2.2.4 and 1.8.0 must have their
        // folders discovered again, while one of 1.8.2 keeps its etags.
        QTest::newRow("2.2.4") << "2|2|4|1" << false << true << "3|13|0|20240502";
        QTest::newRow("1.8.0") << "1|8|0|1" << false << true << "3|13|0|20240502";
        QTest::newRow("1.8.2") << "1|8|2|1" << false << false << "3|13|0|20240502";
        // Major, minor and patch equal the current ones and only the last number differs; that is
        // no upgrade, and the stored row stays as it was.
        QTest::newRow("same version, other build") << "3|13|0|7" << false << false << "3|13|0|7";
        // Here the blacklist already has one of the later columns, so the upgrade must look at
        // each column separately instead of adding them as one block.
        QTest::newRow("blacklist with lastTryTime") << "3|0|0|1" << true << false << "3|13|0|20240502";
    }

    void upgradeOfAnOlderJournal()
    {
        QFETCH(QString, version);
        QFETCH(bool, hasLastTryTime);
        QFETCH(bool, forcesDiscovery);
        QFETCH(QString, storedVersion);

        {
            // Builds the old journal by hand at the path that the journal object opens further
            // down; the block closes the raw connection first.
            RawDb raw(_path);
            // The old table ends with md5, the column that holds the etag. File id, permissions,
            // size and all later columns have to be added by the upgrade.
            QVERIFY(raw.exec("CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode "
                             "INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 "
                             "VARCHAR(32),PRIMARY KEY(phash));"));
            QVERIFY(raw.exec(QByteArray("CREATE TABLE blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],"
                                        "lastTryModtime INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],") +
                (hasLastTryTime ? "lastTryTime INTEGER(8)," : "") + "PRIMARY KEY(path));"));
            QVERIFY(raw.exec("CREATE TABLE uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,"
                             "errorcount INTEGER,size INTEGER(8),modtime INTEGER(8),PRIMARY KEY(path));"));
            QVERIFY(raw.exec("CREATE TABLE conflicts(path TEXT PRIMARY KEY,baseFileId TEXT,baseEtag TEXT,"
                             "baseModtime INTEGER);"));
            QVERIFY(raw.exec("CREATE TABLE version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom "
                             "VARCHAR(256));"));
            const auto v = version.split(QLatin1Char('|'));
            QVERIFY(raw.exec(
                QStringLiteral("INSERT INTO version VALUES (%1, %2, %3, '%4');").arg(v[0], v[1], v[2], v[3]).toUtf8()));
            // The rows need the real path hash, or a lookup by path would miss them. The second
            // value is the path length (3 for "dir", 8 for "dir/file"); type 2 is the directory
            // and 0 the file.
            QVERIFY(raw.exec(QStringLiteral("INSERT INTO metadata VALUES (%1, 3, 'dir', 11, 0, 0, 0, 1000, 2, "
                                            "'etag-dir'), (%2, 8, 'dir/file', 12, 0, 0, 0, 1000, 0, 'etag-file');")
                                 .arg(SyncJournalDb::getPHash("dir"))
                                 .arg(SyncJournalDb::getPHash("dir/file"))
                                 .toUtf8()));
            QVERIFY(raw.exec("INSERT INTO blacklist (path, lastTryEtag, retrycount) VALUES ('dir/file', 'e', 2);"));
            QVERIFY(raw.exec("INSERT INTO uploadinfo VALUES ('dir/file', 2, 77, 0, 30000000, 1000);"));
        }

        QVERIFY(_db->open());
        // Forced discovery overwrites the etags of directories with "_invalid_", so the folder no
        // longer looks unchanged. The etag of the file stays even then.
        QCOMPARE(etagOf(*_db, "dir"), forcesDiscovery ? QByteArray("_invalid_") : QByteArray("etag-dir"));
        QCOMPARE(etagOf(*_db, "dir/file"), QByteArray("etag-file"));
        SyncJournalFileRecord rec;
        // Reads through another index and through the added columns: the old row has no file id,
        // and it must come back empty rather than make the lookup fail.
        QVERIFY(_db->getFileRecordByInode(12, &rec));
        QCOMPARE(rec._path, QByteArray("dir/file"));
        QVERIFY(rec._fileId.isEmpty());
        QCOMPARE(_db->errorBlacklistEntry(QStringLiteral("dir/file"))._retryCount, 2);
        // An upload record of the old form stays readable, but names no version of the file
        // (so no resume trusts it).
        const auto upload = _db->getUploadInfo(QStringLiteral("dir/file"));
        QVERIFY(upload._valid);
        QCOMPARE(upload._transferid, 77u);
        QCOMPARE(upload._size, qint64(30000000));
        QCOMPARE(upload._inode, quint64(0));
        QCOMPARE(upload._ctime, qint64(0));
        _db->close();

        // Looks at the raw file after the journal has closed, since columns in the wrong order
        // would not show through the journal's own methods.
        RawDb raw(_path);
        QCOMPARE(raw.rows("SELECT major, minor, patch, custom FROM version"), QStringList(storedVersion));
        QCOMPARE(raw.rows("SELECT name FROM pragma_table_info('metadata')"), allMetadataColumns);
        const QStringList blacklistColumns = raw.rows("SELECT name FROM pragma_table_info('blacklist')");
        // Also a journal that already had lastTryTime gets ignoreDuration: its blacklist lookup needs it.
        QCOMPARE(blacklistColumns,
            QStringList({"path", "lastTryEtag", "lastTryModtime", "retrycount", "errorstring", "lastTryTime",
                "ignoreDuration", "renameTarget", "errorCategory", "requestId"}));
        const QStringList uploadColumns = raw.rows("SELECT name FROM pragma_table_info('uploadinfo')");
        for (const char *column : {"contentChecksum", "inode", "ctime"})
            QVERIFY2(uploadColumns.contains(QLatin1String(column)), column);
        QVERIFY(raw.rows("SELECT name FROM pragma_table_info('conflicts')").contains(QStringLiteral("basePath")));
        // The same 20 tables that a new journal has: the five old ones and those that the upgrade
        // created.
        QCOMPARE(raw.rows("SELECT count(*) FROM sqlite_master WHERE type='table'"), QStringList(QStringLiteral("20")));
    }

    void damagedJournalIsRecreated()
    {
        {
            // The block closes the file, so the garbage is on disk before the journal opens it.
            QFile file(_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("garbage, not a journal ").repeated(100));
        }
        QVERIFY(_db->open());
        QVERIFY(_db->setFileRecord(makeRecord("new")).isValid());
        _db->close();

        RawDb raw(_path);
        // The damaged file was replaced, not repaired: nothing is in it except what was written
        // after opening, and it has a complete schema again.
        QCOMPARE(raw.rows("SELECT path FROM metadata"), QStringList(QStringLiteral("new")));
        QCOMPARE(raw.rows("SELECT major FROM version"), QStringList(QStringLiteral("3")));
    }

    void journalWithForeignSchemaFailsWithoutEndingTheProcess()
    {
        _db->close();
        QFile::remove(_path);
        {
            // A "metadata" that cannot be upgraded: a view whose table is gone.
            RawDb raw(_path);
            // The view occupies the name of the metadata table, and any query on it fails because
            // the table behind it was dropped. The file itself is a healthy database, so it does
            // not count as damaged.
            QVERIFY(raw.exec("CREATE TABLE t(x); CREATE VIEW metadata AS SELECT x FROM t; DROP TABLE t;"));
        }
        SyncJournalDb db(_path);
        QVERIFY(!db.open());
        // Every later operation fails the same way instead of using half-prepared statements.
        SyncJournalFileRecord rec;
        // The call itself returns false; a true with an invalid record would mean that the path is
        // simply not in the journal.
        QVERIFY(!db.getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!db.errorBlacklistEntry(QStringLiteral("a")).isValid());
        QVERIFY(!db.deleteFileRecord(QStringLiteral("a")));
        // A schema that cannot be used is no reason to throw the file away, unlike the unreadable
        // file in the test before.
        QVERIFY(QFile::exists(_path));
    }

    // A journal file removed (or moved away, or replaced) between runs is noticed when the
    // next run opens the journal, by the next write, and by the next read; nothing of the
    // old file is read after that, and the journal is recreated.
    void deletedJournalFileIsRecreatedOnTheNextOperation_data()
    {
        // The first column says what happens to the file while the connection is open; the second
        // says which call has to notice it.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("noticedBy");
        QTest::newRow("deleted, next run") << "deleted"
                                           << "open";
        QTest::newRow("moved away, next run") << "moved"
                                              << "open";
        QTest::newRow("replaced, next run") << "replaced"
                                            << "open";
        QTest::newRow("deleted, next write") << "deleted"
                                             << "write";
        QTest::newRow("deleted, the next read") << "deleted"
                                                << "read";
    }
    void deletedJournalFileIsRecreatedOnTheNextOperation()
    {
        QFETCH(QString, how);
        QFETCH(QString, noticedBy);
        // The header is "TYPE:value". The journal stores the type as a number from its
        // checksumtype table, which matters in the last part of this test.
        auto withChecksum = [](const QByteArray &path, const QByteArray &header) {
            auto rec = makeRecord(path);
            rec._checksumHeader = header;
            return rec;
        };
        QVERIFY(_db->setFileRecord(withChecksum("a", "SHA1:aaa")).isValid());
        SyncJournalFileRecord rec;
        // A read that succeeds just before the file goes away: the connection is in use and knows
        // the file, so only a fresh look at the path can reveal the loss.
        QVERIFY(_db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(rec.isValid());
        // On Unix an open file stays usable after it is renamed or deleted, so SQLite itself would
        // carry on without an error. That is why the journal has to check the path.
        if (how == QLatin1String("moved")) {
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::rename(_path + QLatin1String(suffix), _path + QLatin1String(suffix) + QStringLiteral(".moved"));
        } else {
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(_path + QLatin1String(suffix));
        }
        if (how == QLatin1String("replaced")) {
            // Now a file exists at the path again, but another one. Asking whether the path exists
            // is not enough; it has to be the file that was opened.
            RawDb raw(_path);
            QVERIFY(raw.exec("CREATE TABLE x(y);"));
        }

        if (noticedBy == QLatin1String("open")) {
            // Calling open() on a connection that is already open must check the file and
            // reconnect, not just report that it is open.
            QVERIFY(_db->open());
        } else if (noticedBy == QLatin1String("write")) {
            // The write that notices the loss fails and closes the connection. It is not repeated
            // silently, so the caller learns that earlier writes are gone.
            QVERIFY2(!_db->setFileRecord(makeRecord("b")).isValid(), "a write to a deleted journal counted as saved");
            QVERIFY(!_db->isOpen());
        } else {
            // Right after a read that found the file: no read answers from a journal that is gone.
            QVERIFY2(!_db->getFileRecord(QByteArray("a"), &rec), "a read answered from a deleted journal");
            QVERIFY(!_db->isOpen());
        }
        // The next call opens the journal again by itself. It succeeds and finds no record,
        // because the new file starts empty.
        QVERIFY(_db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(QFile::exists(_path));

        // The new file numbers its checksum types afresh; the ids of the old one must not be reused.
        QVERIFY(_db->setFileRecord(withChecksum("m", "MD5:mmm")).isValid());
        QVERIFY(_db->setFileRecord(withChecksum("s", "SHA1:sss")).isValid());
        QVERIFY(_db->getFileRecord(QByteArray("s"), &rec));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:sss"));
        // This method turns the type name into an id on its own way, so it is checked separately.
        QVERIFY(_db->updateFileRecordChecksum(QStringLiteral("m"), "ccc", "SHA1"));
        QVERIFY(_db->getFileRecord(QByteArray("m"), &rec));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:ccc"));
    }

    // SQLite rolls a transaction back by itself after some errors (an I/O error, a full
    // disk, a trigger raising ROLLBACK stands in for them here): the writes it held are
    // reported lost at the next commit, once, and later writes go into a new transaction.
    void transactionEndedBySqliteIsReportedAtCommit_data()
    {
        // Chooses which of the two committing methods has to report the loss.
        QTest::addColumn<bool>("startNewTransaction");
        // Chooses how the failing statement is reached: by an ordinary write, or by one whose
        // failure also closes the connection.
        QTest::addColumn<bool>("throughFailureRoutine");
        QTest::newRow("commit") << false << false;
        QTest::newRow("commit and start a new transaction") << true << false;
        // A statement that goes through the failure routine closes the connection;
        // the loss must survive the reconnection.
        QTest::newRow("connection closed after the failure") << false << true;
    }
    void transactionEndedBySqliteIsReportedAtCommit()
    {
        QFETCH(bool, startNewTransaction);
        QFETCH(bool, throughFailureRoutine);
        // Both records are stored before the triggers exist; with them in place "boom" could not
        // be written.
        QVERIFY(_db->setFileRecord(makeRecord("before")).isValid());
        QVERIFY(_db->setFileRecord(makeRecord("boom")).isValid());
        _db->close();
        {
            RawDb raw(_path);
            // RAISE(ROLLBACK) ends the whole transaction, not just the statement. There is one
            // trigger for inserting and one for updating, so the failure happens whichever of the
            // two the journal uses for "boom".
            QVERIFY(raw.exec("CREATE TRIGGER failInsert BEFORE INSERT ON metadata WHEN NEW.path = 'boom' "
                             "BEGIN SELECT RAISE(ROLLBACK, 'injected failure'); END;"));
            QVERIFY(raw.exec("CREATE TRIGGER failUpdate BEFORE UPDATE ON metadata WHEN OLD.path = 'boom' "
                             "BEGIN SELECT RAISE(ROLLBACK, 'injected failure'); END;"));
        }

        // Opens the transaction that then holds "a" and "b".
        QVERIFY(_db->commitIfNeededAndStartNewTransaction(QStringLiteral("discovery finished")));
        QVERIFY(_db->setFileRecord(makeRecord("a")).isValid());
        QVERIFY(_db->setFileRecord(makeRecord("b")).isValid());
        if (throughFailureRoutine) {
            // This method returns nothing, so the closed connection is the sign that its update
            // failed.
            _db->avoidRenamesOnNextSync(QByteArray("boom"));
            QVERIFY(!_db->isOpen());
        } else {
            QVERIFY(!_db->setFileRecord(makeRecord("boom")).isValid());
        }
        // Goes into a new transaction, after SQLite has already dropped "a" and "b".
        QVERIFY(_db->setFileRecord(makeRecord("c")).isValid());
        // Has to return false although "c" itself is fine: the caller believes that everything
        // since the last commit is being saved, and two of the three writes are not.
        const bool committed = startNewTransaction
            ? _db->commitIfNeededAndStartNewTransaction(QStringLiteral("propagation"))
            : _db->commit(QStringLiteral("propagation"), false);
        QVERIFY2(!committed, "writes SQLite rolled back were reported as saved");
        // Reported once: what came after is saved.
        QVERIFY(_db->setFileRecord(makeRecord("d")).isValid());
        QVERIFY(_db->commit(QStringLiteral("end"), false));
        _db.reset();

        // "before" and "boom" were committed earlier and survive, "a" and "b" are lost, and "c"
        // and "d" came after the rollback.
        SyncJournalDb reopened(_path);
        QCOMPARE(listed(reopened, "", true),
            QStringList({QStringLiteral("before"), QStringLiteral("boom"), QStringLiteral("c"), QStringLiteral("d")}));
    }

    // The file checks are cheap (no path look-up per operation), yet a journal file
    // deleted or replaced under an open transaction never lets its writes count as saved.
    void journalFileGoneUnderATransaction_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("deleted") << "deleted";
        QTest::newRow("replaced by another file") << "replaced";
        QTest::newRow("moved away") << "moved";
    }
    void journalFileGoneUnderATransaction()
    {
        QFETCH(QString, how);
        // Keeps a transaction open, so the writes below are not committed one by one.
        QVERIFY(_db->commitIfNeededAndStartNewTransaction(QStringLiteral("start")));
        QVERIFY(_db->setFileRecord(makeRecord("a")).isValid());
        if (how == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(_path));
        } else if (how == QLatin1String("replaced")) {
            const QString other = _path + QStringLiteral(".other");
            {
                RawDb raw(other);
                QVERIFY(raw.exec("CREATE TABLE x(y);"));
            }
            // The C function replaces an existing target in one step. QFile::rename() refuses to
            // overwrite, and removing the file first would repeat the "deleted" row.
            QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(_path).constData()), 0);
        } else {
            QVERIFY(QFile::rename(_path, _path + QStringLiteral(".moved")));
        }
        // The result is left unchecked: the write may or may not notice the loss. What counts is
        // that the commit reports it.
        _db->setFileRecord(makeRecord("b"));
        QVERIFY2(!_db->commit(QStringLiteral("end"), false), "writes to a file that is gone were reported as saved");
        // Closed, so the next use starts again with whatever is at the path.
        QVERIFY(!_db->isOpen());
    }

    void transactionsAreCommittedOnClose()
    {
        // A commit without an open transaction is a success; reporting it as a failure would
        // suggest lost data.
        QVERIFY(_db->commit(QStringLiteral("nothing open"))); // nothing to lose
        _db->commitIfNeededAndStartNewTransaction(QStringLiteral("discovery finished"));
        QVERIFY(_db->setFileRecord(makeRecord("a")).isValid());
        // Commits "a" and starts a second transaction at once; "b" goes into that one and is
        // committed only by the destructor.
        _db->commitIfNeededAndStartNewTransaction(QStringLiteral("again"));
        QVERIFY(_db->setFileRecord(makeRecord("b")).isValid());
        _db.reset();

        SyncJournalDb reopened(_path);
        QCOMPARE(listed(reopened, "", true), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    }

    void usableFromSeveralThreads()
    {
        // 4 threads with 200 paths each make 800 records. The paths differ ("t0/f0", "t1/f0"), so
        // no thread overwrites another's and a smaller total means that a write was lost.
        constexpr int threads = 4;
        constexpr int perThread = 200;
        QVector<QFuture<void>> futures;
        for (int t = 0; t < threads; ++t) {
            // All threads use the one journal object and its single connection, so the journal
            // itself has to keep their calls apart; the test adds no lock.
            futures.append(QtConcurrent::run([this, t] {
                for (int i = 0; i < perThread; ++i) {
                    const QByteArray path = "t" + QByteArray::number(t) + "/f" + QByteArray::number(i);
                    // Results are not checked inside the workers; the totals after they have
                    // finished reveal a failed write.
                    _db->setFileRecord(makeRecord(path));
                    SyncJournalFileRecord rec;
                    _db->getFileRecord(path, &rec);
                    _db->internalPinStates().setForPath(path, PinState::OnlineOnly);
                }
            }));
        }
        // All workers have to finish before the counting, and before the test ends and the journal
        // they use is destroyed.
        for (auto &f : futures)
            f.waitForFinished();

        int count = 0;
        // An empty path means the whole tree.
        QVERIFY(_db->getFilesBelowPath(QByteArray(), [&count](const SyncJournalFileRecord &) { ++count; }));
        QCOMPARE(count, threads * perThread);
        // Each path also got one pin state, so the same total is expected from the other table.
        QCOMPARE(_db->internalPinStates().rawList()->size(), threads * perThread);
    }

    // ---- File records

    void recordRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("plain") << QByteArray("dir/file.txt");
        QTest::newRow("unicode") << QStringLiteral("Grüße/日本.txt").toUtf8();
        // Quotes and a semicolon in a path must be stored as plain data; this works because values
        // are bound instead of being pasted into the SQL text.
        QTest::newRow("quotes and SQL") << QByteArray("a'b\"; DROP TABLE metadata;--");
    }

    void recordRoundTrip()
    {
        QFETCH(QByteArray, path);
        auto rec = makeRecord(path, DOdadEnums::ItemTypeVirtualFile, "\"etag\"");
        // The top bit is set, so SQLite keeps this as a negative number, and it has to come back
        // as the same unsigned value.
        rec._inode = Q_UINT64_C(0xfedcba9876543210);
        // A negative time and a size beyond 32 bits: neither may be cut off or taken for "not
        // set".
        rec._modtime = -5;
        rec._fileSize = Q_INT64_C(5000000000);
        rec._ignoredChildrenRemote = true;
        rec._checksumHeader = "SHA1:da39a3ee";
        rec._e2eMangledName = "mangled/" + path;
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        rec._lockInfo._locked = true;
        rec._lockInfo._lockOwnerDisplayName = QStringLiteral("Änne");
        rec._lockInfo._lockOwnerId = QStringLiteral("anne");
        rec._lockInfo._lockOwnerType = 2;
        rec._lockInfo._lockOwnerEditor = QStringLiteral("office");
        rec._lockInfo._lockTime = 100;
        rec._lockInfo._lockTimeout = 200;
        rec._isShared = true;
        rec._lastShareStateFetchedTimestamp = 300;
        rec._sharedByMe = true;
        rec._writtenAt = 400;
        rec._changeTime = 1700000000123456789;
        QVERIFY(_db->setFileRecord(rec).isValid());

        // Equality skips lock, sharing and mangled name, so every field it leaves out is compared
        // on its own. The callback below uses the same checks.
        const auto checkAll = [&](const SyncJournalFileRecord &got) {
            QVERIFY(got == rec);
            QCOMPARE(got._remotePerm, rec._remotePerm);
            QCOMPARE(got._e2eMangledName, rec._e2eMangledName);
            QCOMPARE(got._e2eEncryptionStatus, rec._e2eEncryptionStatus);
            QCOMPARE(got._lockInfo._locked, true);
            QCOMPARE(got._lockInfo._lockOwnerDisplayName, rec._lockInfo._lockOwnerDisplayName);
            QCOMPARE(got._lockInfo._lockOwnerId, rec._lockInfo._lockOwnerId);
            QCOMPARE(got._lockInfo._lockOwnerType, rec._lockInfo._lockOwnerType);
            QCOMPARE(got._lockInfo._lockOwnerEditor, rec._lockInfo._lockOwnerEditor);
            QCOMPARE(got._lockInfo._lockTime, rec._lockInfo._lockTime);
            QCOMPARE(got._lockInfo._lockTimeout, rec._lockInfo._lockTimeout);
            QCOMPARE(got._isShared, true);
            QCOMPARE(got._lastShareStateFetchedTimestamp, rec._lastShareStateFetchedTimestamp);
            QCOMPARE(got._sharedByMe, true);
            QCOMPARE(got._writtenAt, rec._writtenAt);
            QCOMPARE(got._changeTime, rec._changeTime);
        };

        SyncJournalFileRecord got;
        QVERIFY(_db->getFileRecord(path, &got));
        checkAll(got);
        // Emptied before each lookup; otherwise a lookup that fills in nothing would pass with the
        // values of the previous one.
        got = {};
        QVERIFY(_db->getFileRecordByInode(rec._inode, &got));
        checkAll(got);
        got = {};
        QVERIFY(_db->getFileRecordByE2eMangledName(rec.e2eMangledName(), &got));
        checkAll(got);
        // Counted, because the checks run inside the callback and would also pass if it were never
        // called.
        int calls = 0;
        QVERIFY(_db->getFileRecordsByFileId(rec._fileId, [&](const SyncJournalFileRecord &r) {
            ++calls;
            checkAll(r);
        }));
        QCOMPARE(calls, 1);

        // Checksum types are numbered from 1 as they first appear. One record with a SHA1 checksum
        // makes one type, so number 2 is unknown and gives an empty name.
        QCOMPARE(_db->getChecksumType(1), QByteArray("SHA1"));
        QVERIFY(_db->getChecksumType(2).isEmpty());

        // Survives a reconnect, and the tables around it are intact.
        _db->close();
        // No open() in between: the lookup reconnects by itself after close().
        got = {};
        QVERIFY(_db->getFileRecord(path, &got));
        checkAll(got);

        // A record made anew (without a time of its own) takes the start of the run.
        _db->setRunStartTime(1234);
        QVERIFY(_db->setFileRecord(makeRecord(path + "-new")).isValid());
        got = {};
        QVERIFY(_db->getFileRecord(path + "-new", &got));
        QCOMPARE(got._writtenAt, qint64(1234));
    }

    void lookupsOfMissingRecords()
    {
        // Filled with values beforehand, to show what a lookup without a match does to the record
        // passed in: the call succeeds, and the record becomes invalid.
        SyncJournalFileRecord rec = makeRecord("left over");
        QVERIFY(_db->getFileRecord(QByteArray(), &rec));
        QVERIFY(!rec.isValid());
        QCOMPARE(rec._etag, QByteArray("etag")); // only the path is cleared

        QVERIFY(_db->setFileRecord(makeRecord("a")).isValid());
        rec = makeRecord("left over");
        QVERIFY(_db->getFileRecord(QByteArray("b"), &rec));
        QVERIFY(!rec.isValid());
        // An inode of 0 means that none is known, so it must not match records that have none
        // either.
        QVERIFY(_db->getFileRecordByInode(0, &rec));
        QVERIFY(!rec.isValid());
        // An empty file id is a successful lookup without matches; the callback fails the test if
        // any record is reported.
        QVERIFY(_db->getFileRecordsByFileId(QByteArray(), [](const SyncJournalFileRecord &) { QFAIL("no call"); }));
    }

    void subtreeListingAndDeletion()
    {
        // The names sit on both sides of the slash in ASCII: '-' and '.' come just before '/',
        // letters after it. They would slip into the subtree of "a" if only the beginning of the
        // name were compared.
        insertTree({{"a", DOdadEnums::ItemTypeDirectory}, {"a/x", DOdadEnums::ItemTypeDirectory},
            {"a/x/y", DOdadEnums::ItemTypeFile}, {"a/y", DOdadEnums::ItemTypeFile}, {"a.b", DOdadEnums::ItemTypeFile},
            {"a-b", DOdadEnums::ItemTypeFile}, {"ab", DOdadEnums::ItemTypeDirectory},
            {"ab/c", DOdadEnums::ItemTypeFile}, {"a.txt", DOdadEnums::ItemTypeFile}});

        QCOMPARE(listed(*_db, "a", true), QStringList({"a/x", "a/x/y", "a/y"}));
        // Sorted as if each path ended with a slash: "a.txt/" comes before "a/", and "a/" before
        // "a/x/". So a folder stands directly before its contents. Plain sorting would put "a"
        // first and "a-b" between it and "a/x".
        QCOMPARE(
            listed(*_db, "", true), QStringList({"a-b", "a.b", "a.txt", "a", "a/x", "a/x/y", "a/y", "ab", "ab/c"}));
        // Direct children only: "a/x/y" is missing, and so is the folder itself.
        QCOMPARE(listed(*_db, "a", false), QStringList({"a/x", "a/y"}));
        QCOMPARE(listed(*_db, "", false), QStringList({"a-b", "a.b", "a.txt", "a", "ab"}));
        // Listing below a file is no error; the result is just empty.
        QCOMPARE(listed(*_db, "a/x/y", false), QStringList());

        // The second argument takes everything below the folder along. Without it, as for "ab"
        // next, only the one record goes and "ab/c" stays without a parent.
        QVERIFY(_db->deleteFileRecord(QStringLiteral("a"), true));
        QCOMPARE(listed(*_db, "", true), QStringList({"a-b", "a.b", "a.txt", "ab", "ab/c"}));
        QVERIFY(_db->deleteFileRecord(QStringLiteral("ab")));
        QCOMPARE(listed(*_db, "", true), QStringList({"a-b", "a.b", "a.txt", "ab/c"}));
    }

    // The records below a moved folder follow it whole: what they knew of the files (inode,
    // change time, when they were written, checksum) is still true, since nobody looked.
    void recordsBelowAMovedFolderFollowIt()
    {
        // "b/y" already exists at the target, and "ab/c" shares the first letter with the moved
        // folder without lying in it.
        insertTree({{"a", DOdadEnums::ItemTypeDirectory}, {"a/x", DOdadEnums::ItemTypeDirectory},
            {"a/y", DOdadEnums::ItemTypeFile}, {"ab/c", DOdadEnums::ItemTypeFile}, {"b/y", DOdadEnums::ItemTypeFile}});
        auto file = makeRecord("a/x/f", DOdadEnums::ItemTypeFile, "etag-f");
        file._inode = 77;
        file._changeTime = 1234567890123LL;
        file._writtenAt = 1700000000;
        file._checksumHeader = "SHA1:abcd";
        // The mangled name starts with the folder's path as well, so the move has to rewrite this
        // prefix too: "a/0123abcd" becomes "b/0123abcd".
        file._e2eMangledName = "a/0123abcd";
        QVERIFY(_db->setFileRecord(file).isValid());

        QStringList moved;
        QVERIFY(_db->moveFileRecordsBelow(QStringLiteral("a"), QStringLiteral("b"), &moved));
        // Lists the new paths, not the old ones, and includes "b/y", which replaced a record.
        QCOMPARE(moved, QStringList({"b/x", "b/x/f", "b/y"}));
        // The folder's own record and a sibling whose name only begins alike stay.
        QCOMPARE(listed(*_db, "", true), QStringList({"a", "ab/c", "b/x", "b/x/f", "b/y"}));
        SyncJournalFileRecord rec;
        // Records are keyed by the hash of their path, so finding this one by its new path shows
        // that the key was moved along with the text.
        QVERIFY(_db->getFileRecord(QStringLiteral("b/x/f"), &rec) && rec.isValid());
        QCOMPARE(rec._inode, quint64(77));
        QCOMPARE(rec._changeTime, 1234567890123LL);
        QCOMPARE(rec._writtenAt, qint64(1700000000));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:abcd"));
        QCOMPARE(rec._etag, QByteArray("etag-f"));
        QCOMPARE(rec._e2eMangledName, QByteArray("b/0123abcd"));
        // The record that stood at a new path (b/y) is replaced by the moved one.
        QVERIFY(_db->getFileRecord(QStringLiteral("b/y"), &rec) && rec.isValid());
        // The etag still carries the old path, which proves that this is the record from "a/y" and
        // not the one that stood here before.
        QCOMPARE(rec._etag, QByteArray("etag-a/y"));
    }

    void mangledNamesCountAsBelowTheirFolder()
    {
        auto rec = makeRecord("enc/real-name");
        rec._e2eMangledName = "enc/0123abcd";
        QVERIFY(_db->setFileRecord(rec).isValid());
        QVERIFY(_db->setFileRecord(makeRecord("other/file")).isValid());
        // The plain and the mangled path both lie below "enc", yet the record is reported once.
        QCOMPARE(listed(*_db, "enc", true), QStringList({"enc/real-name"}));
    }

    void etagStorageFilter()
    {
        insertTree({{"a", DOdadEnums::ItemTypeDirectory}, {"a/b", DOdadEnums::ItemTypeDirectory},
            {"a/b/c", DOdadEnums::ItemTypeDirectory}, {"a/b/f", DOdadEnums::ItemTypeFile}});

        // The trailing slash is accepted. The folder itself and its ancestors lose their etag, so
        // the next discovery can get down to it; what lies below is left alone.
        _db->schedulePathForRemoteDiscovery(QByteArray("a/b/"));
        QCOMPARE(etagOf(*_db, "a"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(*_db, "a/b"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(*_db, "a/b/c"), QByteArray("etag-a/b/c"));
        QCOMPARE(etagOf(*_db, "a/b/f"), QByteArray("etag-a/b/f"));

        // For the rest of the run, the scheduled directory and its ancestors keep the invalid etag.
        QVERIFY(_db->setFileRecord(makeRecord("a", DOdadEnums::ItemTypeDirectory, "new")).isValid());
        QVERIFY(_db->setFileRecord(makeRecord("a/b/c", DOdadEnums::ItemTypeDirectory, "new")).isValid());
        QCOMPARE(etagOf(*_db, "a"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(*_db, "a/b/c"), QByteArray("new"));

        // Clearing the filter changes no record; "a" gets a real etag again only through the write
        // that follows.
        _db->clearEtagStorageFilter();
        QVERIFY(_db->setFileRecord(makeRecord("a", DOdadEnums::ItemTypeDirectory, "new")).isValid());
        QCOMPARE(etagOf(*_db, "a"), QByteArray("new"));
    }

    void avoidRenamesAndForcedDiscovery()
    {
        insertTree({{"a", DOdadEnums::ItemTypeDirectory}, {"a/f", DOdadEnums::ItemTypeFile},
            {"b", DOdadEnums::ItemTypeDirectory}, {"ab", DOdadEnums::ItemTypeFile}});

        // File id and inode are what would identify a moved file, so both are emptied below "a".
        // The etags of files stay, and those of the folders become invalid, so the folders are
        // looked at again.
        _db->avoidRenamesOnNextSync(QStringLiteral("a"));
        SyncJournalFileRecord rec;
        QVERIFY(_db->getFileRecord(QByteArray("a/f"), &rec));
        QVERIFY(rec._fileId.isEmpty());
        QCOMPARE(rec._inode, quint64(0));
        QCOMPARE(rec._etag, QByteArray("etag-a/f"));
        QCOMPARE(etagOf(*_db, "a"), QByteArray("_invalid_"));
        // "ab" only begins like the folder and keeps its file id.
        QVERIFY(_db->getFileRecord(QByteArray("ab"), &rec));
        QCOMPARE(rec._fileId, QByteArray("id:ab"));
        QCOMPARE(etagOf(*_db, "b"), QByteArray("etag-b"));

        // Does for every directory what the call before did for one; files keep their etags.
        _db->forceRemoteDiscoveryNextSync();
        QCOMPARE(etagOf(*_db, "b"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(*_db, "ab"), QByteArray("etag-ab"));
    }

    void partialUpdates()
    {
        auto rec = makeRecord("f");
        rec._checksumHeader = "MD5:aa";
        QVERIFY(_db->setFileRecord(rec).isValid());

        // Replaces type and value together: "MD5:aa" becomes "SHA1:bb".
        QVERIFY(_db->updateFileRecordChecksum(QStringLiteral("f"), "bb", "SHA1"));
        SyncJournalFileLockInfo lock;
        lock._locked = true;
        lock._lockOwnerId = QStringLiteral("bob");
        // The three numbers are modification time, size and inode in this order; the distinct
        // values would reveal a mix-up.
        QVERIFY(_db->updateLocalMetadata(QStringLiteral("f"), 77, 88, 99, lock));
        // Updating a record that does not exist changes no row and still counts as success.
        QVERIFY(_db->updateFileRecordChecksum(QStringLiteral("missing"), "cc", "SHA1"));

        SyncJournalFileRecord got;
        QVERIFY(_db->getFileRecord(QByteArray("f"), &got));
        QCOMPARE(got._checksumHeader, QByteArray("SHA1:bb"));
        QCOMPARE(got._modtime, qint64(77));
        QCOMPARE(got._fileSize, qint64(88));
        QCOMPARE(got._inode, quint64(99));
        QVERIFY(got._lockInfo._locked);
        QCOMPARE(got._lockInfo._lockOwnerId, QStringLiteral("bob"));
        // Fields that the partial updates do not name keep their values.
        QCOMPARE(got._etag, rec._etag);

        // Empties the table; the connection stays usable, and the lookup then succeeds without a
        // match.
        _db->clearFileTable();
        QVERIFY(_db->getFileRecord(QByteArray("f"), &got));
        QVERIFY(!got.isValid());
    }

    void hydrationState_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("hydrated");
        QTest::addColumn<bool>("dehydrated");
        // Both flags can be true at once when a tree holds files of both kinds, and both stay
        // false when it holds only directories.
        QTest::newRow("whole tree") << QByteArray() << true << true;
        QTest::newRow("only directories") << QByteArray("dirs") << false << false;
        QTest::newRow("hydrated only") << QByteArray("local") << true << false;
        QTest::newRow("dehydrated only") << QByteArray("online") << false << true;
        // The path may be a file, which then answers for itself.
        QTest::newRow("a file itself") << QByteArray("online/v") << false << true;
    }

    void hydrationState()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, hydrated);
        QFETCH(bool, dehydrated);
        // Files waiting for a change count by what they are now: one marked for dehydration still
        // has its content and is hydrated; one marked for download is still dehydrated.
        insertTree({{"dirs", DOdadEnums::ItemTypeDirectory}, {"dirs/sub", DOdadEnums::ItemTypeDirectory},
            {"local", DOdadEnums::ItemTypeDirectory}, {"local/f", DOdadEnums::ItemTypeFile},
            {"local/g", DOdadEnums::ItemTypeVirtualFileDehydration}, {"online", DOdadEnums::ItemTypeDirectory},
            {"online/v", DOdadEnums::ItemTypeVirtualFile}, {"online/w", DOdadEnums::ItemTypeVirtualFileDownload}});
        const auto result = _db->hasHydratedOrDehydratedFiles(path);
        // An invalid result would mean a database failure, which is something else than two false
        // flags.
        QVERIFY(result.isValid());
        QCOMPARE(result->hasHydrated, hydrated);
        QCOMPARE(result->hasDehydrated, dehydrated);
    }

    void markingVirtualFilesForDownload()
    {
        // "a" is a virtual file and has entries below it at the same time, to show that the call
        // changes what is below the path and not the path itself.
        insertTree({{"a", DOdadEnums::ItemTypeVirtualFile}, {"a/f", DOdadEnums::ItemTypeVirtualFile},
            {"a/d", DOdadEnums::ItemTypeDirectory}, {"b", DOdadEnums::ItemTypeVirtualFile}});
        _db->markVirtualFileForDownloadRecursively("a");
        SyncJournalFileRecord rec;
        QVERIFY(_db->getFileRecord(QByteArray("a"), &rec));
        QCOMPARE(rec._type, DOdadEnums::ItemTypeVirtualFile);
        QVERIFY(_db->getFileRecord(QByteArray("a/f"), &rec));
        QCOMPARE(rec._type, DOdadEnums::ItemTypeVirtualFileDownload);
        QVERIFY(_db->getFileRecord(QByteArray("b"), &rec));
        QCOMPARE(rec._type, DOdadEnums::ItemTypeVirtualFile);
        // The etag of the folder becomes invalid, so that the next run goes into it and meets the
        // files marked for download.
        QCOMPARE(etagOf(*_db, "a/d"), QByteArray("_invalid_"));
    }

    void encryptedFolders()
    {
        using S = EncryptionStatusEnums::JournalDbEncryptionStatus;
        // An encrypted folder on an older status holds a folder and a file on a newer one, so the
        // lookups below have to tell the levels apart.
        auto enc = makeRecord("enc", DOdadEnums::ItemTypeDirectory);
        enc._e2eEncryptionStatus = S::Encrypted;
        auto sub = makeRecord("enc/sub", DOdadEnums::ItemTypeDirectory);
        sub._e2eEncryptionStatus = S::EncryptedMigratedV2_0;
        sub._e2eMangledName = "enc/9f8e";
        auto file = makeRecord("enc/sub/file");
        file._e2eEncryptionStatus = S::EncryptedMigratedV2_0;
        file._e2eMangledName = "enc/9f8e/7d6c";
        QVERIFY(_db->setFileRecord(enc).isValid());
        QVERIFY(_db->setFileRecord(sub).isValid());
        QVERIFY(_db->setFileRecord(file).isValid());
        QVERIFY(_db->setFileRecord(makeRecord("plain", DOdadEnums::ItemTypeDirectory)).isValid());

        SyncJournalFileRecord rec;
        // The leading slash is accepted, and the answer is the record of the first path component.
        QVERIFY(_db->getRootE2eFolderRecord(QStringLiteral("/enc/sub/file"), &rec));
        QCOMPARE(rec._path, QByteArray("enc"));
        // Neither the root nor an empty path has a first component, so here the call returns
        // false.
        QVERIFY(!_db->getRootE2eFolderRecord(QStringLiteral("/"), &rec));
        QVERIFY(!_db->getRootE2eFolderRecord(QString(), &rec));

        // Finds the nearest encrypted folder above the path, which is "enc/sub" and neither the
        // topmost one nor the file itself.
        QVERIFY(_db->findEncryptedAncestorForRecord(QStringLiteral("enc/sub/file"), &rec));
        QCOMPARE(rec._path, QByteArray("enc/sub"));
        // No encrypted ancestor is still a success; callers have to ask the record, not the return
        // value.
        QVERIFY(_db->findEncryptedAncestorForRecord(QStringLiteral("plain/x"), &rec));
        QVERIFY(!rec.isE2eEncrypted());

        // The encrypted folders whose status is older than the one asked for.
        const QPair<int, QStringList> listings[] = {{static_cast<int>(S::NotEncrypted), {}},
            {static_cast<int>(S::Encrypted), {}}, {static_cast<int>(S::EncryptedMigratedV1_2Invalid), {"enc"}},
            {static_cast<int>(S::EncryptedMigratedV2_0), {"enc"}},
            {static_cast<int>(S::EncryptedMigratedV2_0) + 1, {"enc", "enc/sub"}}};
        for (const auto &listing : listings) {
            QStringList folders;
            QVERIFY(_db->listAllE2eeFoldersWithEncryptionStatusLessThan(
                listing.first, [&](const SyncJournalFileRecord &r) { folders.append(r.path()); }));
            QCOMPARE(folders, listing.second);
        }
    }

    // ---- Error blacklist, conflicts, case clashes

    void errorBlacklist()
    {
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("dir/File.txt");
        entry._retryCount = 3;
        entry._errorString = QStringLiteral("Server replied 507");
        entry._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        entry._lastTryModtime = 123;
        entry._lastTryEtag = "etag";
        entry._lastTryTime = 456;
        entry._ignoreDuration = 789;
        entry._renameTarget = QStringLiteral("dir/renamed.txt");
        entry._requestId = "request-1";
        _db->setErrorBlacklistEntry(entry);
        auto normal = entry;
        normal._file = QStringLiteral("other");
        normal._errorCategory = SyncJournalErrorBlacklistRecord::Normal;
        _db->setErrorBlacklistEntry(normal);
        // An entry without a time of a last try is stored and counted, but does not count as
        // valid.
        auto untried = normal;
        untried._file = QStringLiteral("untried");
        untried._lastTryTime = 0;
        _db->setErrorBlacklistEntry(untried);

        const auto got = _db->errorBlacklistEntry(entry._file);
        QVERIFY(got.isValid());
        QCOMPARE(got._retryCount, 3);
        QCOMPARE(got._errorString, entry._errorString);
        QCOMPARE(got._errorCategory, entry._errorCategory);
        QCOMPARE(got._lastTryModtime, qint64(123));
        QCOMPARE(got._lastTryEtag, QByteArray("etag"));
        QCOMPARE(got._lastTryTime, qint64(456));
        QCOMPARE(got._ignoreDuration, qint64(789));
        QCOMPARE(got._renameTarget, entry._renameTarget);
        QCOMPARE(got._requestId, QByteArray("request-1"));
        QVERIFY(!_db->errorBlacklistEntry(QStringLiteral("untried")).isValid());
        // The row was found and its file name filled in, so the missing time alone makes it
        // invalid.
        QCOMPARE(_db->errorBlacklistEntry(QStringLiteral("untried"))._file, QStringLiteral("untried"));
        // The lookup ignores case exactly where the file system treats "File.txt" and "file.txt"
        // as the same file.
        QCOMPARE(_db->errorBlacklistEntry(QStringLiteral("dir/file.txt")).isValid(), Utility::fsCasePreserving());
        QCOMPARE(_db->errorBlackListEntryCount(), 3);

        // Removes the entries of one category; the two of the normal category stay.
        _db->wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        QVERIFY(!_db->errorBlacklistEntry(entry._file).isValid());
        QCOMPARE(_db->errorBlackListEntryCount(), 2);

        // The argument is the set of files to keep. First both are kept, then "untried" is missing
        // from the set and is removed.
        QVERIFY(_db->deleteStaleErrorBlacklistEntries({QStringLiteral("other"), QStringLiteral("untried")}));
        QCOMPARE(_db->errorBlackListEntryCount(), 2);
        QVERIFY(_db->deleteStaleErrorBlacklistEntries({QStringLiteral("other")}));
        QCOMPARE(_db->errorBlackListEntryCount(), 1);

        // Put back, so that the wipe of a single entry has something to remove.
        _db->setErrorBlacklistEntry(untried);
        _db->wipeErrorBlacklistEntry(QStringLiteral("untried"));
        QCOMPARE(_db->errorBlackListEntryCount(), 1);
        // Returns the number of removed entries: the remaining one, then none.
        QCOMPARE(_db->wipeErrorBlacklist(), 1);
        QCOMPARE(_db->wipeErrorBlacklist(), 0);
    }

    void wipeOnAnUnopenableJournalFails()
    {
        // SQLite creates a missing file but not a missing folder, so this journal can never be
        // opened.
        SyncJournalDb broken(_dir.filePath(QStringLiteral("missing-folder/.sync_x.db")));
        // -1 reports the failure; 0 would mean that there was nothing to wipe.
        QCOMPARE(broken.wipeErrorBlacklist(), -1);
        QCOMPARE(broken.errorBlackListEntryCount(), 0);
        // Set to true first, so the check below proves that the call cleared it. The flag is how a
        // caller tells a failure from an empty list.
        bool ok = true;
        QVERIFY(broken.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(!broken.setFileRecord(makeRecord("a")).isValid());
        QVERIFY(!broken.internalPinStates().rawForPath("a").isValid());
    }

    void conflictRecords()
    {
        // makeRecord() gives this record the file id "id:doc.txt", the same id that the conflict
        // names as its base.
        QVERIFY(_db->setFileRecord(makeRecord("doc.txt")).isValid());
        ConflictRecord conflict;
        conflict.path = "doc (conflicted copy 2024-05-02 134506).txt";
        conflict.baseFileId = "id:doc.txt";
        conflict.baseModtime = 1234;
        conflict.baseEtag = "etag-base";
        conflict.basePath = "doc.txt";
        _db->setConflictRecord(conflict);

        const auto got = _db->conflictRecord(conflict.path);
        QVERIFY(got.isValid());
        QCOMPARE(got.baseFileId, conflict.baseFileId);
        QCOMPARE(got.baseModtime, qint64(1234));
        QCOMPARE(got.baseEtag, conflict.baseEtag);
        QCOMPARE(got.basePath, conflict.basePath);
        QCOMPARE(_db->conflictRecordPaths(), QByteArrayList({conflict.path}));

        const auto none = _db->conflictRecord("nothing");
        // A path without a record gives an invalid one with the default time, not an error.
        QVERIFY(!none.isValid());
        QCOMPARE(none.baseModtime, qint64(-1));

        QCOMPARE(_db->conflictFileBaseName(conflict.path), QByteArray("doc.txt"));
        // The base file's record moved on: the file id still finds it.
        QVERIFY(_db->deleteFileRecord(QStringLiteral("doc.txt")));
        auto moved = makeRecord("moved/doc.txt");
        moved._fileId = "id:doc.txt";
        QVERIFY(_db->setFileRecord(moved).isValid());
        // The record with the base file id wins over the stored base path, which still says
        // "doc.txt".
        QCOMPARE(_db->conflictFileBaseName(conflict.path), QByteArray("moved/doc.txt"));
        // Without a matching record the name pattern is used; without a pattern nothing is known.
        QCOMPARE(_db->conflictFileBaseName("a_conflict-20240502-134506.txt"), QByteArray("a.txt"));
        QCOMPARE(_db->conflictFileBaseName("plain.txt"), QByteArray());

        _db->deleteConflictRecord(conflict.path);
        QVERIFY(_db->conflictRecordPaths().isEmpty());
    }

    void caseClashRecords()
    {
        ConflictRecord first;
        first.path = "Readme (case clash from 2024-05-02 134506).md";
        first.baseFileId = "id1";
        first.baseModtime = 10;
        first.baseEtag = "e1";
        first.basePath = "README.md";
        // Same base path as the first record, but another clash file and another file id.
        auto second = first;
        second.path = "Readme (case clash from 2024-05-03 100000).md";
        second.baseFileId = "id2";

        _db->setCaseConflictRecord(first);
        QCOMPARE(_db->caseConflictRecordByPath(QString::fromUtf8(first.path)).baseFileId, QByteArray("id1"));
        // The base path is unique: a second clash of the same file replaces the first record.
        QVERIFY(QMetaObject::invokeMethod(_db.get(), "setCaseConflictRecord", Q_ARG(TBK::ConflictRecord, second)));
        QCOMPARE(_db->caseClashConflictRecordPaths(), QByteArrayList({second.path}));
        const auto byBase = _db->caseConflictRecordByBasePath(QStringLiteral("README.md"));
        QCOMPARE(byBase.path, second.path);
        QCOMPARE(byBase.baseModtime, qint64(10));
        QCOMPARE(byBase.basePath, QByteArray("README.md"));
        // The first clash can no longer be found by its own path either, so its row was replaced
        // and not merely hidden.
        QVERIFY(!_db->caseConflictRecordByPath(QString::fromUtf8(first.path)).isValid());

        _db->deleteCaseClashConflictByPathRecord(QString::fromUtf8(second.path));
        QVERIFY(_db->caseClashConflictRecordPaths().isEmpty());
    }

    // ---- Side tables

    void selectiveSyncLists()
    {
        // Entries are stored with a trailing slash: "a" becomes "a/", and "b/c/" stays as it is.
        // The search in these lists relies on that form.
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("a"), QStringLiteral("b/c/")});
        _db->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, {QStringLiteral("w")});
        _db.reset(); // the open transaction is committed on close

        SyncJournalDb db(_path);
        bool ok = false;
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList({"a/", "b/c/"}));
        QVERIFY(ok);
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({"w/"}));

        // An empty list removes the entries of this type only, as the white list below shows.
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
        // Reset, so the following check cannot pass on the value that an earlier call left.
        ok = false;
        QVERIFY(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok).isEmpty());
        QVERIFY(ok);
        QCOMPARE(db.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList({"w/"}));
    }

    void findPathInSelectiveSyncList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        // An entry covers a path if the path with a slash added starts with the entry. "a/x/"
        // starts with "a/" and matches; "ab/" does not, and neither does "b/" for the longer entry
        // "b/c/".
        const QStringList list({"a/", "b/c/"});
        QTest::newRow("entry") << list << "a" << true;
        QTest::newRow("below entry") << list << "a/x" << true;
        QTest::newRow("nested entry") << list << "b/c" << true;
        QTest::newRow("below nested entry") << list << "b/c/d" << true;
        QTest::newRow("name prefix only") << list << "ab" << false;
        QTest::newRow("parent of entry") << list << "b" << false;
        // The entry for the root covers every path, although no path here starts with a slash.
        QTest::newRow("root entry") << QStringList({"/"}) << "anything/at/all" << true;
        QTest::newRow("empty list") << QStringList() << "a" << false;
    }

    void findPathInSelectiveSyncList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        QCOMPARE(SyncJournalDb::findPathInSelectiveSyncList(list, path), found);
    }

    void downloadResumeData()
    {
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral(".f.~1234");
        info._etag = "etag";
        info._errorCount = 2;
        // The flag decides what storing means: a valid info is written, an invalid one deletes the
        // row of that file.
        info._valid = true;
        _db->setDownloadInfo(QStringLiteral("f"), info);
        _db->setDownloadInfo(QStringLiteral("g"), info);
        QVERIFY(_db->getDownloadInfo(QStringLiteral("f")) == info);
        QVERIFY(!_db->getDownloadInfo(QStringLiteral("missing"))._valid);
        QCOMPARE(_db->downloadInfoCount(), 2);

        // Deleting a row that does not exist leaves the others alone.
        _db->setDownloadInfo(QStringLiteral("missing"), SyncJournalDb::DownloadInfo());
        QCOMPARE(_db->downloadInfoCount(), 2);

        // As with the blacklist, the argument names the files to keep.
        QVERIFY(_db->getAndDeleteStaleDownloadInfos({QStringLiteral("f"), QStringLiteral("g")}).isEmpty());
        // The removed rows are handed back, because their temporary file names are needed to
        // delete the partial downloads from disk.
        const auto stale = _db->getAndDeleteStaleDownloadInfos({QStringLiteral("f")});
        QCOMPARE(stale.size(), 1);
        QCOMPARE(stale.first()._tmpfile, info._tmpfile);
        QCOMPARE(_db->downloadInfoCount(), 1);

        _db->setDownloadInfo(QStringLiteral("f"), SyncJournalDb::DownloadInfo());
        QCOMPARE(_db->downloadInfoCount(), 0);
    }

    void uploadResumeData()
    {
        SyncJournalDb::UploadInfo info;
        info._chunk = 3;
        // Transfer ids are unsigned, and this one is above the largest signed 32-bit number; size,
        // inode and change time below need 64 bits.
        info._transferid = 4000000000u;
        info._size = Q_INT64_C(5000000000);
        info._modtime = 1714650000;
        info._errorCount = 1;
        info._valid = true;
        info._contentChecksum = "SHA1:abc";
        info._inode = Q_UINT64_C(9000000000);
        info._ctime = Q_INT64_C(1714650000123456789);
        _db->setUploadInfo(QStringLiteral("f"), info);
        auto other = info;
        other._transferid = 17;
        _db->setUploadInfo(QStringLiteral("g"), other);
        QVERIFY(_db->getUploadInfo(QStringLiteral("f")) == info);

        // Returns the transfer ids of the removed rows. "g" has an id of its own, 17, so the
        // result shows which upload was dropped.
        QCOMPARE(_db->deleteStaleUploadInfos({QStringLiteral("f")}), QVector<uint>({17u}));
        QVERIFY(!_db->getUploadInfo(QStringLiteral("g"))._valid);
        // As for downloads, storing an invalid info deletes the row.
        _db->setUploadInfo(QStringLiteral("f"), SyncJournalDb::UploadInfo());
        QVERIFY(!_db->getUploadInfo(QStringLiteral("f"))._valid);
    }

    void pollInfos()
    {
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("f");
        info._url = QStringLiteral("/poll/1");
        info._modtime = 5;
        info._fileSize = 6;
        _db->setPollInfo(info);
        info._url = QStringLiteral("/poll/2");
        // The same file with another URL: the entry is added and does not replace the first, and
        // both come back in the order they were stored.
        _db->setPollInfo(info);
        const auto infos = _db->getPollInfos();
        QCOMPARE(infos.size(), 2);
        QCOMPARE(infos.at(1)._url, QStringLiteral("/poll/2"));
        QCOMPARE(infos.at(1)._fileSize, qint64(6));

        // Storing an info without a URL removes all entries of its file.
        info._url.clear();
        _db->setPollInfo(info);
        QVERIFY(_db->getPollInfos().isEmpty());
    }

    void smallStores()
    {
        // 2 to the power of 40 does not fit into 32 bits, so the value must be stored and read at
        // full width.
        _db->keyValueStoreSet(QStringLiteral("n"), qint64(1) << 40);
        _db->keyValueStoreSet(QStringLiteral("word"), QStringLiteral("hello"));
        QCOMPARE(_db->keyValueStoreGetInt(QStringLiteral("n"), 0), qint64(1) << 40);
        // The key exists but holds text, which SQLite reads as the number 0. The default of 9 is
        // used only when the key is missing.
        QCOMPARE(_db->keyValueStoreGetInt(QStringLiteral("word"), 9), qint64(0));
        QCOMPARE(_db->keyValueStoreGetInt(QStringLiteral("missing"), 9), qint64(9));
        _db->keyValueStoreDelete(QStringLiteral("n"));
        QCOMPARE(_db->keyValueStoreGetInt(QStringLiteral("n"), 9), qint64(9));

        QVERIFY(_db->dataFingerprint().isEmpty());
        _db->setDataFingerprint("fp1");
        // There is a single fingerprint, so a second one replaces the first.
        _db->setDataFingerprint("fp2");
        QCOMPARE(_db->dataFingerprint(), QByteArray("fp2"));

        QVERIFY(_db->e2EeLockedFolder("unknown").isEmpty());
        _db->setE2EeLockedFolder("folder1", "token1");
        _db->setE2EeLockedFolder("folder2", "token2");
        QCOMPARE(_db->e2EeLockedFolder("folder1"), QByteArray("token1"));
        _db->deleteE2EeLockedFolder("folder1");
        // The pairs hold the folder and its token; the deleted folder is gone, and the other one
        // stays.
        QCOMPARE(_db->e2EeLockedFolders(), (QList<QPair<QByteArray, QByteArray>> {{"folder2", "token2"}}));
    }

    void unlistedCopiesAreListedByTheirOwnFolder()
    {
        // A folder's copies are its own entries only: not those of its sub-folders, nor of
        // a folder whose name merely starts the same.
        const auto copy = [](const char *path, const char *etag) {
            return UnlistedCopyRecord {QString::fromUtf8(path), etag, QStringLiteral("file")};
        };
        // "Later2" and "Later_" begin like "Later" but are other folders, and "Later/sub" lies one
        // level deeper. None of them may show up in its list.
        for (const auto &record : {copy("Later/x.txt", "e1"), copy("Later/sub/y.txt", "e2"), copy("Later2/z.txt", "e3"),
                 copy("Later_/w.txt", "e4"), copy("top.txt", "e5")})
            _db->setUnlistedCopy(record);
        _db->setUnlistedCopy(copy("Later/x.txt", "e6")); // a later version replaces the first
        const auto paths = [this](const QString &folder) {
            QStringList result;
            // Path and etag are joined, so one comparison shows both which copies are listed and
            // which version was kept.
            for (const auto &record : _db->unlistedCopiesIn(folder))
                result << record.path + QLatin1Char('@') + QString::fromUtf8(record.etag);
            // The journal's own order is not part of this test.
            result.sort();
            return result;
        };
        QCOMPARE(paths(QStringLiteral("Later")), QStringList {QStringLiteral("Later/x.txt@e6")});
        QCOMPARE(paths(QStringLiteral("Later/sub")), QStringList {QStringLiteral("Later/sub/y.txt@e2")});
        // An empty folder name stands for the root and lists only the entry without any slash in
        // its path.
        QCOMPARE(paths(QString()), QStringList {QStringLiteral("top.txt@e5")});
        _db->deleteUnlistedCopy(QStringLiteral("Later/x.txt"));
        QVERIFY(paths(QStringLiteral("Later")).isEmpty());
        QCOMPARE(paths(QStringLiteral("Later2")), QStringList {QStringLiteral("Later2/z.txt@e3")});
    }

    void plainUploadsCountInTheirRunAndTheNext()
    {
        // Only the version uploaded (its ETag) counts, in the run that sent it and the next
        // one that counts (its discovery completed), across a restart; then it is forgotten.
        const QString x = QStringLiteral("Later/x.txt");
        _db->startSyncRun();
        // Noted in the first run. That run counts once, the restart follows, and only the second
        // counted run makes the note expire.
        _db->setPlainUpload(x, "e1");
        QVERIFY(_db->isRecentPlainUpload(x, "e1"));
        QVERIFY(!_db->isRecentPlainUpload(x, "e2"));
        // An unknown etag must not match, since it would let any version pass as the uploaded one.
        QVERIFY(!_db->isRecentPlainUpload(x, QByteArray()));
        QVERIFY(!_db->isRecentPlainUpload(QStringLiteral("Later/y.txt"), "e1"));
        _db->countSyncRun();
        QVERIFY(_db->isRecentPlainUpload(x, "e1"));
        _db.reset();
        // The counting has to be stored in the journal, or the restart would make the note look
        // fresh or outdated.
        _db = std::make_unique<SyncJournalDb>(_path);
        _db->startSyncRun(); // a run that ends before its discovery does not count
        QVERIFY(_db->isRecentPlainUpload(x, "e1"));
        _db->startSyncRun();
        QVERIFY(_db->isRecentPlainUpload(x, "e1"));
        // The second run that counts since the upload, so the note is no longer recent.
        _db->countSyncRun();
        QVERIFY(!_db->isRecentPlainUpload(x, "e1"));
        // Noted again in a run (a mending that failed), it counts for the next one as well.
        _db->startSyncRun();
        // Storing the same file and etag again starts the counting anew from the current run.
        _db->setPlainUpload(x, "e1");
        _db->countSyncRun();
        _db->startSyncRun();
        QVERIFY(_db->isRecentPlainUpload(x, "e1"));
    }

    void notesAreKeptPerKindAcrossARestart()
    {
        // Each kind is a set of its own, read back sorted, after a restart too.
        using Note = SyncJournalDb::NoteKind;
        // Stored in reverse order and one name twice, so reading them back shows the sorting and
        // that a repeated note is kept once.
        _db->setNote(Note::PlainWriteIntoRoot, QStringLiteral("b.txt"));
        _db->setNote(Note::PlainWriteIntoRoot, QStringLiteral("a.txt"));
        _db->setNote(Note::PlainWriteIntoRoot, QStringLiteral("a.txt"));
        // The same name under another kind is a separate note; deleting one of the two further
        // down leaves the other.
        _db->setNote(Note::EncryptedRootEntry, QStringLiteral("a.txt"));
        _db->setNote(Note::UnfinishedTransfer, QStringLiteral("4711"));
        _db.reset();
        _db = std::make_unique<SyncJournalDb>(_path);
        QCOMPARE(_db->notes(Note::PlainWriteIntoRoot), QStringList({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        QCOMPARE(_db->notes(Note::EncryptedRootEntry), QStringList {QStringLiteral("a.txt")});
        _db->deleteNote(Note::PlainWriteIntoRoot, QStringLiteral("a.txt"));
        QCOMPARE(_db->notes(Note::PlainWriteIntoRoot), QStringList {QStringLiteral("b.txt")});
        QCOMPARE(_db->notes(Note::EncryptedRootEntry), QStringList {QStringLiteral("a.txt")});
        _db->deleteNotes(Note::EncryptedRootEntry);
        QVERIFY(_db->notes(Note::EncryptedRootEntry).isEmpty());
        QCOMPARE(_db->notes(Note::UnfinishedTransfer), QStringList {QStringLiteral("4711")});
    }

    void keyValueDeleteOnAClosedJournal()
    {
        _db->keyValueStoreDelete(QStringLiteral("k")); // never opened: only a warning
        _db->walCheckpoint();
        _db->clearFileTable();
        // Unlike the reads and writes in the other tests, these three calls do not open the
        // journal when it is closed.
        QVERIFY(!_db->isOpen());
    }

    // ---- Pin states

    void pinStates_data()
    {
        QTest::addColumn<QStringList>("rows"); // "path=state"
        QTest::addColumn<QByteArray>("path");
        // The state stored for exactly this path, then the one that applies to it through its
        // ancestors, then the one that covers the path together with everything below it.
        QTest::addColumn<int>("raw");
        QTest::addColumn<int>("effective");
        QTest::addColumn<int>("recursive");

        const auto I = int(PinState::Inherited);
        const auto L = int(PinState::AlwaysLocal);
        const auto O = int(PinState::OnlineOnly);
        // Each entry is a path, '=' and the number of a state: 0 is inherited, 1 always local, 2
        // online only. Nothing before the '=' means the root.
        const QStringList mixed({"=2", "a/b=1"});
        // Without any row a path counts as always local.
        QTest::newRow("nothing stored") << QStringList() << QByteArray("a") << I << L << L;
        // "a" has no row and takes online only from the root. Below it "a/b" is always local, so
        // there is no common state, and the recursive answer is inherited, which here means mixed.
        QTest::newRow("root default") << mixed << QByteArray("a") << I << O << I;
        QTest::newRow("deeper state") << mixed << QByteArray("a/b/c") << I << L << L;
        QTest::newRow("own state") << mixed << QByteArray("a/b") << L << L << L;
        QTest::newRow("name prefix is no ancestor") << mixed << QByteArray("ab") << I << O << O;
        // A stored row that says inherited is skipped on the way up, and the search goes on to the
        // root.
        QTest::newRow("inherited row is ignored") << QStringList({"=2", "a=0"}) << QByteArray("a/x") << I << O << O;
        QTest::newRow("whole tree mixed") << mixed << QByteArray() << O << O << I;
    }

    void pinStates()
    {
        QFETCH(QStringList, rows);
        QFETCH(QByteArray, path);
        QFETCH(int, raw);
        QFETCH(int, effective);
        QFETCH(int, recursive);

        auto pins = _db->internalPinStates();
        for (const auto &row : rows) {
            const auto parts = row.split(QLatin1Char('='));
            pins.setForPath(parts[0].toUtf8(), static_cast<PinState>(parts[1].toInt()));
        }
        // The answers are wrapped and would be invalid if the database failed. A path without a
        // row is no failure: it gives inherited.
        QCOMPARE(int(*pins.rawForPath(path)), raw);
        QCOMPARE(int(*pins.effectiveForPath(path)), effective);
        QCOMPARE(int(*pins.effectiveForPathRecursive(path)), recursive);
    }

    void pinStateWipeAndCleanUp()
    {
        auto pins = _db->internalPinStates();
        // Five rows: the root, three in the tree of "a", and a neighbour that merely begins alike.
        for (const char *path : {"", "a", "a/x", "a/x/y", "ab"})
            pins.setForPath(path, PinState::OnlineOnly);

        pins.wipeForPathAndBelow("a");
        // Three of the five rows are gone. The list is sorted by path, so the root comes first and
        // "ab" second.
        auto list = pins.rawList();
        QVERIFY(list.isValid());
        QCOMPARE(list->size(), 2);
        QCOMPARE(list->at(1).first, QByteArray("ab"));

        QVERIFY(_db->setFileRecord(makeRecord("kept")).isValid());
        pins.setForPath("kept", PinState::AlwaysLocal);
        // Drops pin states whose path has no file record. "ab" has none and goes; the root never
        // has one either but keeps its row, since it holds the default for the whole tree.
        _db->deleteStaleFlagsEntries();
        list = pins.rawList();
        QCOMPARE(list->size(), 2); // the root row and the one with a record
        QCOMPARE(*pins.rawForPath("kept"), PinState::AlwaysLocal);
        QCOMPARE(*pins.rawForPath(""), PinState::OnlineOnly);

        // Wiping from the root down removes every row, the root's own included.
        pins.wipeForPathAndBelow("");
        QVERIFY(pins.rawList()->isEmpty());
    }
};

// Provides a main() without a GUI. It accepts the name of a test function as an argument, which
// the child runs above rely on to start a single slot.
QTEST_GUILESS_MAIN(TestSyncJournalDb)
#include "testsyncjournaldb.moc"
