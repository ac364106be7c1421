// A folder that another computer encrypts while this one uploads into it, synced through
// the engine against the development server: the file never stays in the clear on the
// server, the plain copy that lands there is mended (also when its removal fails, is
// killed or loses its answer, and when someone changes it meanwhile), and the user's file
// is never lost.

#include "syncencryptiontest.h"

#include "sqldatabase.h"
#include "sqlquery.h"

using namespace TBK;

class TestSyncEncryptionUpload : public SyncEncryptionTest
{
    Q_OBJECT

public:
    /// When the second computer encrypts the folder the first one uploads into.
    enum class EncryptedWhen {
        BeforeTheRun, // before the first computer's run, the folder's ETag unchanged by it
        AfterDiscovery, // after its discovery, before the upload
        WhileHeld, // while the server holds its upload: the file lands in the clear
    };
    Q_ENUM(EncryptedWhen)
    /// What happens to the removal of the plain copy that a folder encrypted elsewhere holds.
    enum class PlainRemoval {
        Works,
        FailsOnce, // the first attempt is answered with an error
        FailsThenChanged, // ... and someone changes the plain copy before the retry
        Killed, // the run is killed while the removal is on its way, the folder locked
        AnswerLost, // the server removes it, but the connection closes before its answer
        ChangedBefore, // someone changes the plain copy before the run that mends it
        ChangedWhileMending, // ... during that run, after its discovery
        // The encrypted upload that mends the plain copy:
        PutKilledStoredAfter, // the run is killed while the server holds it; it is stored after
        PutKilledNeverStored, // ... and the server never stores it
        PutAnswerLost, // the server stores it, but the connection closes before its answer
        PutAnswerLostThenChanged, // ... and someone changes the plain copy before the next run
    };
    Q_ENUM(PlainRemoval)
    /// What the user does to the local file before the run that mends the plain copy.
    enum class LocalChange { Kept, Removed, Renamed };
    Q_ENUM(LocalChange)

private:
    /// The plain copies to remove that the journal's files hold: what a process killed now
    /// leaves behind (only committed writes), read from a copy of the files.
    QStringList committedUnlistedCopies()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("journal.db"));
        const QString journal = _f->journal().databaseFilePath();
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            if (QFile::exists(journal + suffix) && !QFile::copy(journal + suffix, copy + suffix))
                return {QStringLiteral("<the journal cannot be copied>")};
        }
        SqlDatabase db;
        if (!db.openOrCreateReadWrite(copy))
            return {QStringLiteral("<the journal cannot be read>")};
        SqlQuery query("SELECT path FROM unlistedcopies;", db);
        QStringList paths;
        for (auto row = query.next(); row.hasRow; row = query.next())
            paths << query.stringValue(0);
        return paths;
    }

private slots:
    void folderEncryptedElsewhereDuringAnUpload_data()
    {
        QTest::addColumn<EncryptedWhen>("when");
        QTest::addColumn<PlainRemoval>("plainRemoval");
        QTest::addColumn<LocalChange>("localChange");
        // The second computer encrypts the folder before the first one's run: the folder's
        // ETag stays, so only the listing of its parent says it is encrypted now...
        QTest::newRow("encrypted before the run, the folder's ETag unchanged")
            << EncryptedWhen::BeforeTheRun << PlainRemoval::Works << LocalChange::Kept;
        // ... or before the first one sends its file...
        QTest::newRow("encrypted after discovery, before the upload")
            << EncryptedWhen::AfterDiscovery << PlainRemoval::Works << LocalChange::Kept;
        // ... or while the server holds the first computer's upload: it lands in the clear.
        QTest::newRow("encrypted while the upload is held")
            << EncryptedWhen::WhileHeld << PlainRemoval::Works << LocalChange::Kept;
        // ... and the first removal of that plain copy fails: a later run removes it.
        QTest::newRow("encrypted while the upload is held, plain copy's removal fails once")
            << EncryptedWhen::WhileHeld << PlainRemoval::FailsOnce << LocalChange::Kept;
        QTest::newRow("plain copy's removal fails, then the plain copy is changed on the server")
            << EncryptedWhen::WhileHeld << PlainRemoval::FailsThenChanged << LocalChange::Kept;
        QTest::newRow("killed while the plain copy's removal is on its way")
            << EncryptedWhen::WhileHeld << PlainRemoval::Killed << LocalChange::Kept;
        QTest::newRow("plain copy removed, the answer lost")
            << EncryptedWhen::WhileHeld << PlainRemoval::AnswerLost << LocalChange::Kept;
        QTest::newRow("plain copy changed by someone else while it is mended")
            << EncryptedWhen::WhileHeld << PlainRemoval::ChangedWhileMending << LocalChange::Kept;
        // The encrypted upload that mends the plain copy reaches the server, but the run never
        // learns it: the change is kept, and the plain copy must go all the same...
        QTest::newRow("killed while the encrypted PUT is held, stored after")
            << EncryptedWhen::WhileHeld << PlainRemoval::PutKilledStoredAfter << LocalChange::Kept;
        QTest::newRow("answer dropped after the server stored it")
            << EncryptedWhen::WhileHeld << PlainRemoval::PutAnswerLost << LocalChange::Kept;
        // ... but only the version this client uploaded...
        QTest::newRow("answer dropped after the server stored it, then the plain copy is changed")
            << EncryptedWhen::WhileHeld << PlainRemoval::PutAnswerLostThenChanged << LocalChange::Kept;
        // ... and never while it is all the server has of the file.
        QTest::newRow("killed while the encrypted PUT is held, never stored")
            << EncryptedWhen::WhileHeld << PlainRemoval::PutKilledNeverStored << LocalChange::Kept;
        // The user removes or renames the file before the run that mends the plain copy.
        QTest::newRow("file removed before the plain copy is mended")
            << EncryptedWhen::WhileHeld << PlainRemoval::Works << LocalChange::Removed;
        QTest::newRow("file renamed before the plain copy is mended")
            << EncryptedWhen::WhileHeld << PlainRemoval::Works << LocalChange::Renamed;
        QTest::newRow("file removed, and the plain copy changed by someone else")
            << EncryptedWhen::WhileHeld << PlainRemoval::ChangedBefore << LocalChange::Removed;
    }

    void folderEncryptedElsewhereDuringAnUpload()
    {
        // Later is plain and synced on both computers. The user saves Later/x.txt on the
        // first one; the second encrypts the (still empty) folder meanwhile. The file never
        // stays in the clear on the server, the user's copy is never removed, and it ends
        // up encrypted, readable on the second computer.
        QFETCH(EncryptedWhen, when);
        QFETCH(PlainRemoval, plainRemoval);
        QFETCH(LocalChange, localChange);
        const QString local = _f->localRoot();
        auto second = laterSyncedOnBothComputers();
        QVERIFY2(second, qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        const QByteArray text = "x: saved on the first computer while the second one encrypted the folder";
        const QByteArray deep = "deep: saved in a new folder inside the folder encrypted elsewhere";
        writeLocal(local + QStringLiteral("Later/x.txt"), text);
        // A new folder, made in the clear into the folder encrypted after discovery, would leak
        // its name and take its files along in the clear.
        const bool withNewFolder = when == EncryptedWhen::BeforeTheRun || when == EncryptedWhen::AfterDiscovery;
        if (withNewFolder)
            writeLocal(local + QStringLiteral("Later/sub/deep.txt"), deep);
        bool encrypted = false;
        QSignalSpy finished(&_f->engine(), &SyncEngine::finished);
        QMetaObject::Connection hook;
        QString raceOutcome; // what the run told of x.txt
        const auto told = connect(&_f->engine(), &SyncEngine::itemCompleted, this, [&](const SyncFileItemPtr &item) {
            if (item->_file == QLatin1String("Later/x.txt"))
                raceOutcome = QStringLiteral("%1: %2").arg(int(item->_status)).arg(item->_errorString);
        });
        if (when == EncryptedWhen::WhileHeld) {
            const DevServerFault hold = holdUploadOfX();
            _f->engine().startSync();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
            encrypted = encryptFolder(QStringLiteral("Later"), second.get());
            _f->server().clearFaults();
        } else if (when == EncryptedWhen::AfterDiscovery) {
            // Discovery saw the folder plain and empty; the upload has not started yet.
            hook = connect(&_f->engine(), &SyncEngine::aboutToPropagate, this,
                [&](SyncFileItemVector &) { encrypted = encryptFolder(QStringLiteral("Later"), second.get()); });
            _f->engine().startSync();
        } else {
            const QByteArray etag = _f->server().stat(_f->user(), QStringLiteral("Later"))->etag;
            encrypted = encryptFolder(QStringLiteral("Later"), second.get());
            QCOMPARE(_f->server().stat(_f->user(), QStringLiteral("Later"))->etag, etag);
            _f->engine().startSync();
        }
        QVERIFY(finished.wait(stepMs));
        disconnect(hook);
        disconnect(told);
        QVERIFY2(encrypted, "the second computer could not encrypt the folder");
        // Landed in the clear in a folder encrypted while it was on its way: not "synced".
        if (when == EncryptedWhen::WhileHeld) {
            QVERIFY2(raceOutcome ==
                    QStringLiteral("%1: The folder Later was end-to-end encrypted on the server while "
                                   "Later/x.txt was on its way: Later/x.txt is stored there in the clear")
                        .arg(int(SyncFileItem::SoftError)),
                qPrintable(raceOutcome));
        }
        if (when != EncryptedWhen::WhileHeld) {
            QVERIFY2(serverFilesContaining(text).isEmpty(), "x.txt went up in the clear");
            QVERIFY2(serverFilesContaining(deep).isEmpty(), "deep.txt went up in the clear");
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Later/sub")));
        }

        const QString name = localChange == LocalChange::Renamed ? QStringLiteral("y.txt") : QStringLiteral("x.txt");
        if (localChange == LocalChange::Removed)
            QVERIFY(QFile::remove(local + QStringLiteral("Later/x.txt")));
        else if (localChange == LocalChange::Renamed)
            QVERIFY(QFile::rename(local + QStringLiteral("Later/x.txt"), local + QStringLiteral("Later/y.txt")));

        // The next run stores the file encrypted and removes the plain copy (or tries to).
        DevServerFault removal;
        removal.verb = "DELETE";
        removal.pathPattern = QStringLiteral(".*/Later/x\\.txt");
        removal.status = plainRemoval == PlainRemoval::Killed ? 500 : 503;
        if (plainRemoval == PlainRemoval::Killed)
            removal.delayMs = 600000; // until the faults are cleared: the server never removes it
        const QByteArray changed = "x: the plain copy, changed by someone else meanwhile";
        auto change = [&] { return _f->server().putFile(_f->user(), QStringLiteral("Later/x.txt"), changed); };
        bool changedThere = false;
        DevServerFault put;
        put.verb = "PUT";
        put.pathPattern = QStringLiteral(".*/remote.php/dav/files/alice/Later/[0-9a-f]{32}");
        const auto storedEncrypted = [&] {
            const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
            const auto children = _f->server().children(_f->user(), QStringLiteral("Later"));
            return std::any_of(children.cbegin(), children.cend(), [&](const DavItem &child) {
                return !child.isDir && child.size > 0 &&
                    name.match(child.path.mid(child.path.lastIndexOf(QLatin1Char('/')) + 1)).hasMatch();
            });
        };
        QStringList reported; // what the runs from here on said of their items
        if (plainRemoval == PlainRemoval::PutKilledStoredAfter || plainRemoval == PlainRemoval::PutKilledNeverStored) {
            put.delayMs = 600000; // until the faults are cleared
            if (plainRemoval == PlainRemoval::PutKilledNeverStored)
                put.status = 500; // the server never carries the held request out
            _f->server().addFault(put);
            _f->server().clearRequestLog();
            _f->engine().startSync();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(put), 60000);
            _f->resetEngine(); // the kill: nothing of the run goes on
            _f->server().clearFaults();
            if (plainRemoval == PlainRemoval::PutKilledStoredAfter) {
                const QStringList committed = committedUnlistedCopies();
                QVERIFY2(committed.contains(QStringLiteral("Later/x.txt")),
                    qPrintable(QStringLiteral("the plain copy's removal was not committed before the encrypted upload "
                                              "went out; committed: ") +
                        committed.join(QLatin1Char(','))));
                QTRY_VERIFY_WITH_TIMEOUT(storedEncrypted(), 60000);
            }
            QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);
            QVERIFY(_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
        } else if (plainRemoval == PlainRemoval::PutAnswerLost ||
            plainRemoval == PlainRemoval::PutAnswerLostThenChanged) {
            put.dropAnswer = true;
            _f->server().addFault(put);
            QVERIFY(!_f->runSync());
            _f->server().clearFaults();
            QVERIFY(storedEncrypted());
            QVERIFY(_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
            if (plainRemoval == PlainRemoval::PutAnswerLostThenChanged)
                QVERIFY(change());
        } else if (plainRemoval == PlainRemoval::Killed) {
            _f->server().addFault(removal);
            _f->server().clearRequestLog();
            _f->engine().startSync();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(removal), stepMs);
            _f->resetEngine(); // the kill: nothing of the run goes on
            _f->server().clearFaults();
        } else if (plainRemoval == PlainRemoval::AnswerLost) {
            removal.status = 0;
            removal.dropAnswer = true;
            _f->server().addFault(removal);
            QVERIFY(!_f->runSync());
            _f->server().clearFaults();
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
            for (const auto &item : _f->items())
                reported << item->_errorString;
        } else if (plainRemoval == PlainRemoval::FailsOnce || plainRemoval == PlainRemoval::FailsThenChanged) {
            _f->server().addFault(removal);
            QVERIFY(!_f->runSync());
            QVERIFY(_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
            if (plainRemoval == PlainRemoval::FailsThenChanged)
                QVERIFY(change());
        } else if (plainRemoval == PlainRemoval::ChangedBefore) {
            QVERIFY(change());
        } else if (plainRemoval == PlainRemoval::ChangedWhileMending) {
            hook = connect(&_f->engine(), &SyncEngine::aboutToPropagate, this,
                [&](SyncFileItemVector &) { changedThere = change(); });
        }

        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
            disconnect(hook);
            for (const auto &item : _f->items())
                reported << item->_errorString;
        }
        const bool theirs = plainRemoval == PlainRemoval::FailsThenChanged ||
            plainRemoval == PlainRemoval::ChangedBefore || plainRemoval == PlainRemoval::ChangedWhileMending ||
            plainRemoval == PlainRemoval::PutAnswerLostThenChanged;
        QVERIFY(plainRemoval != PlainRemoval::ChangedWhileMending || changedThere);
        if (localChange == LocalChange::Removed)
            QVERIFY(!QFile::exists(local + QStringLiteral("Later/x.txt")));
        else
            QCOMPARE(readLocal(local + QStringLiteral("Later/") + name), text);
        QVERIFY2(serverFilesContaining(text).isEmpty(), "the file stayed on the server in the clear");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->journal().unlistedCopiesIn(QStringLiteral("Later")).isEmpty(), "a removal is still pending");
        const int encryptedFiles = localChange == LocalChange::Removed ? 0 : 1;
        const int folders = withNewFolder ? 1 : 0;
        if (theirs) {
            // Someone else's version is theirs: kept, and the user is told so at once.
            QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Later/x.txt")), changed);
            QVERIFY2(!reported.filter(QStringLiteral("was changed or removed since")).isEmpty() &&
                    !reported.filter(QStringLiteral("a changed copy is someone else's to keep")).isEmpty(),
                qPrintable(reported.join(QLatin1Char('\n'))));
            QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Later")).size(), encryptedFiles + 1);
        } else {
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
            // Gone, it is never said to be kept.
            QVERIFY2(reported.filter(QStringLiteral("kept")).isEmpty(), qPrintable(reported.join(QLatin1Char('\n'))));
            // Only what the metadata maps is left of it on the server.
            QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Later")).size(), encryptedFiles + folders);
        }
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Later"), QStringLiteral("Later"));
        QVERIFY(metadata);
        QCOMPARE(serverNameOf(metadata, name).isEmpty(), localChange == LocalChange::Removed);
        QVERIFY(second->sync());
        if (localChange == LocalChange::Removed)
            QVERIFY(!QFile::exists(second->root() + QStringLiteral("Later/x.txt")));
        else
            QCOMPARE(readLocal(second->root() + QStringLiteral("Later/") + name), text);
        if (withNewFolder) {
            QVERIFY2(serverFilesContaining(deep).isEmpty(), "deep.txt reached the server in the clear");
            QCOMPARE(readLocal(second->root() + QStringLiteral("Later/sub/deep.txt")), deep);
        }
    }

    // A run killed while the server held its plain upload into a folder that another computer
    // encrypted meanwhile leaves no record of the file. With the account's keys, every run
    // names the copy the server stores there in the clear, and the local file waits (sent up
    // encrypted beside it, it would be taken for the only version); once the copy is gone, the
    // file goes up encrypted.
    void aPlainCopyAKilledRunLeftIsNamedUntilItIsGone()
    {
        const QString local = _f->localRoot();
        auto second = laterSyncedOnBothComputers();
        QVERIFY2(second, qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        const QByteArray text = "x: sent in the clear by a run that was killed while the server held it";
        writeLocal(local + QStringLiteral("Later/x.txt"), text);
        const DevServerFault hold = holdUploadOfX();
        _f->server().clearRequestLog();
        _f->engine().startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
        _f->resetEngine(); // the kill: nothing of the run goes on
        QVERIFY2(encryptFolder(QStringLiteral("Later"), second.get()), "the second computer could not encrypt");
        _f->server().clearFaults();
        QTRY_VERIFY_WITH_TIMEOUT(_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")), stepMs);

        for (int run = 0; run < 2; ++run) {
            QVERIFY(!_f->runSync());
            QStringList told;
            for (const auto &item : _f->items()) {
                if (item->_file == QLatin1String("Later/x.txt"))
                    told << item->_errorString;
            }
            QVERIFY2(told.size() == 1 &&
                    told.first().startsWith(QLatin1String("Later/x.txt was sent in the clear while Later was being "
                                                          "end-to-end encrypted on the server, and it is stored "
                                                          "there unencrypted")),
                qPrintable(told.join(QLatin1Char('\n'))));
            QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Later")).size(), 1);
        }

        QVERIFY(_f->server().remove(_f->user(), QStringLiteral("Later/x.txt")));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(serverFilesContaining(text).isEmpty(), "the file went up in the clear");
        QCOMPARE(readLocal(local + QStringLiteral("Later/x.txt")), text);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Later/x.txt")), text);
        QVERIFY(_f->journal().notes(SyncJournalDb::NoteKind::PlainWriteBelowRoot).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionUpload)
#include "testsyncencryptionupload.moc"
