// A folder whose encryption the server or another computer states otherwise than this one
// knew it, synced through the engine against the development server: missing metadata,
// a folder listed as not encrypted, a folder encrypted elsewhere during an upload, and
// local files that meet a folder encrypted meanwhile.

#include "syncencryptiontest.h"

#include "sqldatabase.h"
#include "sqlquery.h"

using namespace TBK;

class TestSyncEncryptionFlag : public SyncEncryptionTest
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
        for (const QString suffix : {QString(), QStringLiteral("-wal")}) {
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
    void missingMetadataOfAKnownFolderDeletesNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("404") << 404
                             << QByteArray(R"({"ocs":{"meta":{"status":"failure","statuscode":404},"data":[]}})");
        QTest::newRow("empty answer") << 200 << QByteArray(" ");
        QTest::newRow("empty document") << 0 << QByteArray();
    }

    void missingMetadataOfAKnownFolderDeletesNothing()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const QString local = _f->localRoot() + QStringLiteral("Secret/keep.txt");
        writeLocal(local, "keep me");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QByteArray document, signature;
        QVERIFY(_f->server().e2eeMetadata(id, &document, &signature));
        if (status) {
            DevServerFault fault;
            fault.verb = "GET";
            fault.pathPattern = QStringLiteral(".*/meta-data/%1").arg(id);
            fault.status = status;
            fault.count = -1;
            fault.body = body;
            _f->server().addFault(fault);
        } else {
            _f->server().setE2eeMetadata(id, QByteArray(), QByteArray());
        }
        QVERIFY(!_f->runSync());
        QCOMPARE(readLocal(local), QByteArray("keep me"));
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/keep.txt"), &record) && record.isValid());

        // Once the server answers again, the folder syncs as before.
        _f->server().clearFaults();
        _f->server().setE2eeMetadata(id, document, signature);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local), QByteArray("keep me"));
        QVERIFY(!serverNameOf(
            metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret")), QStringLiteral("keep.txt"))
                     .isEmpty());
    }

    void folderListedAsNotEncryptedKeepsItsFiles_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("top folder") << QStringLiteral("Secret");
        QTest::newRow("nested folder") << QStringLiteral("Secret/sub");
        // A record from before folders inside an encrypted one were marked: only its
        // parent is known as encrypted.
        QTest::newRow("nested folder, record not marked") << QStringLiteral("Secret/sub");
    }

    void folderListedAsNotEncryptedKeepsItsFiles()
    {
        QFETCH(QString, folder);
        const QString local = _f->localRoot() + folder + QStringLiteral("/keep.txt");
        writeLocal(local, "keep me");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QString serverPath = QStringLiteral("Secret");
        if (folder != serverPath) {
            const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
            serverPath += QLatin1Char('/') + serverNameOf(root, QStringLiteral("sub"));
        }
        if (QByteArray(QTest::currentDataTag()).endsWith("not marked")) {
            SyncJournalFileRecord sub;
            QVERIFY(_f->journal().getFileRecord(folder, &sub) && sub.isValid() && sub.isE2eEncrypted());
            sub._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
            QVERIFY(_f->journal().setFileRecord(sub));
        }
        // The server drops the folder's encryption flag (and its metadata with it).
        auto *clear = new SetEncryptionFlagApiJob(
            _f->account(), QByteArray::number(fileIdOf(serverPath)), SetEncryptionFlagApiJob::Clear);
        QSignalSpy cleared(clear, &SetEncryptionFlagApiJob::success);
        clear->start();
        QVERIFY(cleared.wait(stepMs));
        // A stray entry changes the folder's etag, so that discovery lists it again.
        QVERIFY(
            _f->server().putFile(_f->user(), serverPath + QStringLiteral("/0123456789abcdef0123456789abcdef"), "x"));
        QVERIFY(!_f->runSync() ||
            (_f->item(folder) && _f->item(folder)->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR));
        const QString message =
            _f->syncErrors().join(QLatin1Char('\n')) + (_f->item(folder) ? _f->item(folder)->_errorString : QString());
        QVERIFY2(message.contains(QLatin1String("not encrypted")), qPrintable(message));
        QCOMPARE(readLocal(local), QByteArray("keep me"));
        QCOMPARE(QDir(_f->localRoot() + folder).entryList(QDir::Files | QDir::NoDotAndDotDot),
            QStringList {QStringLiteral("keep.txt")});
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(folder + QStringLiteral("/keep.txt"), &record) && record.isValid());

        // Nor do later runs, with a new local file in it: nothing goes up in the clear.
        writeLocal(_f->localRoot() + folder + QStringLiteral("/fresh.txt"), "fresh");
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QCOMPARE(readLocal(local), QByteArray("keep me"));
        QCOMPARE(QDir(_f->localRoot() + folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList {QStringLiteral("fresh.txt"), QStringLiteral("keep.txt")}));
        QVERIFY(!_f->server().stat(_f->user(), serverPath + QStringLiteral("/fresh.txt")));
        QVERIFY(!_f->server().stat(_f->user(), serverPath + QStringLiteral("/keep.txt")));
    }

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
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Later"));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());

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
        if (when == EncryptedWhen::WhileHeld) {
            DevServerFault hold;
            hold.verb = "PUT";
            hold.pathPattern = QStringLiteral(".*/Later/x\\.txt");
            hold.delayMs = 600000; // until the faults are cleared
            _f->server().addFault(hold);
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
        QVERIFY2(encrypted, "the second computer could not encrypt the folder");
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

    void plainCopyMetByAnotherComputersFile_data()
    {
        QTest::addColumn<bool>("mendingRolledBack");
        QTest::addColumn<bool>("copyChanged");
        QTest::addColumn<bool>("theirsIsAFolder");
        // The first computer's plain copy landed in a folder the second one encrypted; before
        // the run that mends it, the second computer saves its own file of that name there.
        // The folder now lists a file of that name, but not the first computer's version...
        QTest::newRow("before the plain copy is mended") << false << false << false;
        // ... also after a mending upload that failed and was rolled back, which left the
        // plain copy's removal recorded...
        QTest::newRow("after a mending upload that was rolled back") << true << false << false;
        // ... or with the plain copy changed by someone else meanwhile as well: theirs, kept.
        QTest::newRow("the plain copy changed meanwhile") << false << true << false;
        // ... or a folder, not a file, of that name that the second computer made there.
        QTest::newRow("a folder of that name made elsewhere") << false << false << true;
        QTest::newRow("a folder of that name made elsewhere after a rolled-back mending") << true << false << true;
    }

    void plainCopyMetByAnotherComputersFile()
    {
        // Neither version is lost: the first computer's, only on the server in the clear and
        // here, meets the second one's as an item both created (kept here as a conflict copy
        // where they differ), and the plain copy goes.
        QFETCH(bool, mendingRolledBack);
        QFETCH(bool, copyChanged);
        QFETCH(bool, theirsIsAFolder);
        const QString local = _f->localRoot();
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Later"));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        const QByteArray mine = "x: saved on the first computer while the second one encrypted the folder";
        writeLocal(local + QStringLiteral("Later/x.txt"), mine);
        DevServerFault hold;
        hold.verb = "PUT";
        hold.pathPattern = QStringLiteral(".*/Later/x\\.txt");
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        QSignalSpy finished(&_f->engine(), &SyncEngine::finished);
        _f->engine().startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), 60000);
        QVERIFY(encryptFolder(QStringLiteral("Later"), second.get()));
        _f->server().clearFaults();
        QVERIFY(finished.wait(60000));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Later/x.txt")), mine);
        if (mendingRolledBack) {
            DevServerFault put;
            put.verb = "PUT";
            put.pathPattern = QStringLiteral(".*/remote.php/dav/files/alice/Later/[0-9a-f]{32}");
            put.status = 500;
            _f->server().addFault(put);
            QVERIFY(!_f->runSync());
            _f->server().clearFaults();
            QCOMPARE(_f->journal().unlistedCopiesIn(QStringLiteral("Later")).size(), 1);
        }
        const QByteArray changed = "x: the plain copy, changed by someone else meanwhile";
        if (copyChanged)
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Later/x.txt"), changed));
        const QByteArray theirs = "x: saved on the second computer";
        const QString theirName = theirsIsAFolder ? QStringLiteral("x.txt/inner.txt") : QStringLiteral("x.txt");
        writeLocal(second->root() + QStringLiteral("Later/") + theirName, theirs);
        QVERIFY(second->sync());

        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        // Conflict copies stay with the computer that made them.
        const auto files = filesBelow(local + QStringLiteral("Later/"));
        QVERIFY2(files.values().contains(mine) && files.values().contains(theirs),
            qPrintable(QStringLiteral("this computer does not hold both versions: ") +
                files.keys().join(QLatin1String(", "))));
        QCOMPARE(files.value(theirName), theirs);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Later/") + theirName), theirs);
        QVERIFY2(serverFilesContaining(mine).isEmpty(), "the first computer's version stayed in the clear");
        QVERIFY2(_f->journal().unlistedCopiesIn(QStringLiteral("Later")).isEmpty(), "a removal is still pending");
        if (copyChanged)
            QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Later/x.txt")), changed);
    }

    void serverFlagsAFolderThatHoldsFiles_data()
    {
        QTest::addColumn<bool>("uploadedInTheLastRun");
        // Only an empty folder can be encrypted: a flag on a folder that holds files comes
        // from a hostile or broken server, and nothing in the folder changes for it.
        QTest::newRow("files synced before the last run") << false;
        // A file this computer uploaded in the last run may have landed while another
        // computer encrypted the folder: that one alone is stored encrypted.
        QTest::newRow("one file uploaded in the last run") << true;
    }

    void serverFlagsAFolderThatHoldsFiles()
    {
        QFETCH(bool, uploadedInTheLastRun);
        const QString local = _f->localRoot();
        const QByteArray mine = "mine: uploaded by the first computer long ago";
        const QByteArray theirs = "theirs: uploaded by the second computer";
        const QByteArray inner = "inner: one level down";
        const QByteArray fresh = "fresh: uploaded by the first computer in the last run";
        writeLocal(local + QStringLiteral("Shared/mine.txt"), mine);
        writeLocal(local + QStringLiteral("Shared/sub/inner.txt"), inner);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        writeLocal(second->root() + QStringLiteral("Shared/theirs.txt"), theirs);
        QVERIFY(second->sync());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Shared/theirs.txt")), theirs);
        if (uploadedInTheLastRun)
            writeLocal(local + QStringLiteral("Shared/fresh.txt"), fresh);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto before = _f->server().children(_f->user(), QStringLiteral("Shared"));

        _f->server().setE2eeEncrypted(fileIdOf(QStringLiteral("Shared")), true);
        // A change inside makes the folder's ETag move, so that it is listed again.
        QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Shared/sub/other.txt"), "other"));
        QStringList reported;
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
            for (const auto &item : _f->items())
                reported << item->_errorString;
        }

        // The plain files stay on both sides, as they were.
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Shared/mine.txt")), mine);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Shared/theirs.txt")), theirs);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Shared/sub/inner.txt")), inner);
        QCOMPARE(readLocal(local + QStringLiteral("Shared/mine.txt")), mine);
        QCOMPARE(readLocal(local + QStringLiteral("Shared/theirs.txt")), theirs);
        QCOMPARE(readLocal(local + QStringLiteral("Shared/sub/inner.txt")), inner);
        QVERIFY2(!reported.filter(QStringLiteral("end-to-end encrypted")).isEmpty(),
            qPrintable(reported.join(QLatin1Char('\n'))));
        const auto after = _f->server().children(_f->user(), QStringLiteral("Shared"));
        if (!uploadedInTheLastRun) {
            QCOMPARE(after.size(), before.size());
            return;
        }
        // The fresh file went up encrypted, and its plain copy is gone.
        QCOMPARE(readLocal(local + QStringLiteral("Shared/fresh.txt")), fresh);
        QVERIFY2(serverFilesContaining(fresh).isEmpty(), "fresh.txt stayed on the server in the clear");
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Shared/fresh.txt")));
        QCOMPARE(after.size(), before.size());
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Shared"), QStringLiteral("Shared"));
        QVERIFY(metadata);
        QVERIFY(!serverNameOf(metadata, QStringLiteral("fresh.txt")).isEmpty());
        QVERIFY(serverNameOf(metadata, QStringLiteral("mine.txt")).isEmpty());
    }

    void localFilesMeetAnEncryptedFolderTheyDidNotKnow_data()
    {
        QTest::addColumn<bool>("syncedWhilePlain");
        QTest::newRow("first sync of another computer") << false;
        QTest::newRow("folder synced there while it was plain") << true;
    }

    void localFilesMeetAnEncryptedFolderTheyDidNotKnow()
    {
        // Another computer's folder already holds files, at every depth, where the server
        // has an encrypted folder its journal does not know as one: they go up encrypted,
        // and the server's files come down decrypted.
        QFETCH(bool, syncedWhilePlain);
        const QString local = _f->localRoot();
        const QString folder = syncedWhilePlain ? QStringLiteral("Later") : QStringLiteral("Secret");
        std::unique_ptr<SecondClient> second;
        if (syncedWhilePlain) {
            _f->mkdir(SyncEngineFixture::Side::Server, folder);
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            second = secondClient();
            QVERIFY(second);
            QVERIFY(second->sync());
            QVERIFY(QFileInfo(second->root() + folder).isDir());
            QVERIFY(encryptFolder(folder));
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        const QByteArray textA = "a: written on the first computer";
        const QByteArray textB = "b: written on the first computer, one level down";
        writeLocal(local + folder + QStringLiteral("/a.txt"), textA);
        writeLocal(local + folder + QStringLiteral("/sub/b.txt"), textB);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        if (!second) {
            second = secondClient();
            QVERIFY(second);
        }

        const QByteArray mine = "mine: only on the second computer, never in the clear on the server";
        const QByteArray deep = "deep: only on the second computer, in the nested folder";
        const QByteArray clash = "a: the second computer's own version of a.txt";
        writeLocal(second->root() + folder + QStringLiteral("/mine.txt"), mine);
        writeLocal(second->root() + folder + QStringLiteral("/sub/deep.txt"), deep);
        writeLocal(second->root() + folder + QStringLiteral("/a.txt"), clash);
        bool synced = true;
        for (int run = 0; run < 2; ++run)
            synced = second->sync() && synced;

        for (const QByteArray &text : {mine, deep, clash})
            QVERIFY2(serverFilesContaining(text).isEmpty(), text.constData());
        QVERIFY(synced);
        QVERIFY(!_f->server().stat(_f->user(), folder + QStringLiteral("/mine.txt")));
        QVERIFY(!_f->server().stat(_f->user(), folder + QStringLiteral("/sub")));
        QCOMPARE(readLocal(second->root() + folder + QStringLiteral("/sub/b.txt")), textB);
        QCOMPARE(readLocal(second->root() + folder + QStringLiteral("/sub/deep.txt")), deep);
        QCOMPARE(readLocal(second->root() + folder + QStringLiteral("/mine.txt")), mine);
        // Of the two a.txt, the server's is taken and the local one is kept beside it.
        QCOMPARE(readLocal(second->root() + folder + QStringLiteral("/a.txt")), textA);
        bool clashKept = false;
        for (const auto &name : QDir(second->root() + folder).entryList(QDir::Files))
            clashKept = clashKept || readLocal(second->root() + folder + QLatin1Char('/') + name) == clash;
        QVERIFY2(clashKept, "the second computer's own a.txt was not kept");

        // The first computer reads what the second one added, from cipher text.
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + folder + QStringLiteral("/mine.txt")), mine);
        QCOMPARE(readLocal(local + folder + QStringLiteral("/sub/deep.txt")), deep);
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionFlag)
#include "testsyncencryptionflag.moc"
