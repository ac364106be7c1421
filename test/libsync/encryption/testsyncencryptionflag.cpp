// A folder whose encryption the server or another computer states otherwise than this one
// knew it, synced through the engine against the development server: missing metadata,
// a folder listed as not encrypted, a plain copy met by another computer's file, and
// local files that meet a folder encrypted meanwhile. (A folder encrypted elsewhere
// during an upload: testsyncencryptionupload.)

#include "syncencryptiontest.h"

using namespace TBK;

class TestSyncEncryptionFlag : public SyncEncryptionTest
{
    Q_OBJECT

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
        auto second = laterSyncedOnBothComputers();
        QVERIFY2(second, qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QByteArray mine = "x: saved on the first computer while the second one encrypted the folder";
        writeLocal(local + QStringLiteral("Later/x.txt"), mine);
        const DevServerFault hold = holdUploadOfX();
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
