// The lock of an encrypted folder through the engine against the development server: a
// lock left over, an unlock that fails or never comes because the run was killed. (A
// content upload that fails once the file's new key is in the metadata:
// testsyncencryptioncontent.)

#include "syncencryptiontest.h"

using namespace TBK;

class TestSyncEncryptionLocks : public SyncEncryptionTest
{
    Q_OBJECT

private slots:
    void leftoverLockDoesNotLockTheFolderOut()
    {
        // A run locks Secret, writes a new document and is killed before its unlock: the
        // lock stays in the journal and on the server. The next run releases it with
        // rollback; the document from before comes back, and the folder goes on syncing.
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QByteArray before;
        QVERIFY(_f->server().e2eeMetadata(id, &before));
        {
            EncryptedFolderMetadataHandler crashed(
                _f->account(), QStringLiteral("Secret"), QStringLiteral("/"), &_f->journal(), QStringLiteral("Secret"));
            QSignalSpy fetched(&crashed, &EncryptedFolderMetadataHandler::fetchFinished);
            crashed.fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
            QVERIFY(fetched.wait(stepMs));
            QCOMPARE(fetched.first().first().toInt(), 200);
            crashed.folderMetadata()->addEncryptedFile({EncryptionHelper::generateRandom(16), "text/plain",
                EncryptionHelper::generateRandom(16), EncryptionHelper::generateRandom(16),
                QString::fromLatin1(EncryptionHelper::generateRandomFilename()), QStringLiteral("never.txt")});
            QSignalSpy uploaded(&crashed, &EncryptedFolderMetadataHandler::uploadFinished);
            crashed.uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
            QVERIFY(uploaded.wait(stepMs));
            QCOMPARE(uploaded.first().first().toInt(), 200);
        }
        QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);
        QVERIFY(!_f->server().e2eeLockToken(id).isEmpty());

        writeLocal(_f->localRoot() + QStringLiteral("Secret/b.txt"), "b, written after the crash");
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(metadata);
        QVERIFY(serverNameOf(metadata, QStringLiteral("never.txt")).isEmpty());
        QVERIFY(!serverNameOf(metadata, QStringLiteral("b.txt")).isEmpty());
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/b.txt")), QByteArray("b, written after the crash"));
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
    }

    void failedUnlockIsRetried_data()
    {
        QTest::addColumn<bool>("usersJob");
        QTest::addColumn<bool>("update");
        QTest::newRow("after an upload") << false << false;
        // The rollback puts back the older key of a server name that holds the new bytes.
        QTest::newRow("after an update") << false << true;
        QTest::newRow("after adding a user") << true << false;
    }

    void failedUnlockIsRetried()
    {
        // The unlock after the document was stored fails once, while the server keeps the
        // lock. Its token stays in the journal, and the next run releases the lock: the
        // folder is not locked out for any computer, and no file is lost.
        QFETCH(bool, usersJob);
        QFETCH(bool, update);
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        if (update)
            writeLocal(local + QStringLiteral("Secret/b.txt"), "b: before");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        DevServerFault fault;
        fault.verb = "DELETE";
        fault.pathPattern = QStringLiteral(".*/lock/%1").arg(id);
        fault.status = 500;
        _f->server().addFault(fault);
        const QByteArray text = "b: uploaded before the unlock failed";
        if (usersJob) {
            QVERIFY(_f->server().addUser(QStringLiteral("bob"), QStringLiteral("pw")));
            QVERIFY(E2eeFixture::accountWithExistingKeys(_f->server(), QStringLiteral("bob")));
            const auto result = runUsersJob(UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("bob"));
            QCOMPARE(result.code, 500);
            QVERIFY2(result.message.contains(QLatin1String("was stored on the server")) &&
                    result.message.contains(QLatin1String("did not release the folder's lock")),
                qPrintable(result.message));
        } else {
            writeLocal(local + QStringLiteral("Secret/b.txt"), text);
            QVERIFY(!_f->runSync());
            const auto item = _f->item(QStringLiteral("Secret/b.txt"));
            QVERIFY2(item && item->_errorString.contains(QLatin1String("did not release the folder's lock")),
                item ? qPrintable(item->_errorString) : "no item for b.txt");
        }
        _f->server().clearFaults();
        QVERIFY2(!_f->server().e2eeLockToken(id).isEmpty(), "the fault did not keep the lock on the server");
        QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);

        // The next run (here: of another engine, as after a restart) releases the lock.
        _f->resetEngine();
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        auto second = secondClient();
        QVERIFY(second);
        writeLocal(second->root() + QStringLiteral("Secret/c.txt"), "c: from the second computer");
        QVERIFY(second->sync());
        QVERIFY(second->sync());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Secret/c.txt")), QByteArray("c: from the second computer"));
        QCOMPARE(readLocal(local + QStringLiteral("Secret/a.txt")), QByteArray("a"));
        if (!usersJob) {
            QCOMPARE(readLocal(local + QStringLiteral("Secret/b.txt")), text);
            QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/b.txt")), text);
        }
    }

    void killedBeforeTheUnlockKeepsTheFile_data()
    {
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("answerLost");
        QTest::newRow("new file") << false << false;
        // The document that comes back has the older key of the name that holds the new bytes.
        QTest::newRow("update") << true << false;
        // The server stored the content, but its answer was lost, and the run was killed while
        // it sent the file again or asked whether it was stored: no record was written.
        QTest::newRow("new file, killed before the answer") << false << true;
        QTest::newRow("update, killed before the answer") << true << true;
    }

    void killedBeforeTheUnlockKeepsTheFile()
    {
        // A run uploads b.txt into Secret and is killed while its unlock is on the way: the
        // journal records the upload, the server keeps the lock. The next start releases the
        // lock with rollback, and the document from before the upload comes back (without
        // b.txt, or with its older version): the user's file goes up again, it is never taken
        // for removed on the server, and every computer reads it.
        QFETCH(bool, update);
        QFETCH(bool, answerLost);
        const QString local = _f->localRoot();
        if (update) {
            writeLocal(local + QStringLiteral("Secret/b.txt"), "b: before");
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        DevServerFault hold;
        hold.delayMs = 600000; // until the faults are cleared
        hold.status = 500; // the server never carries the held request out
        hold.count = -1;
        if (answerLost) {
            DevServerFault lost;
            lost.verb = "PUT";
            lost.pathPattern = QStringLiteral(".*/remote.php/dav/files/alice/Secret/[0-9a-f]{32}");
            lost.dropAnswer = true;
            _f->server().addFault(lost);
            hold.pathPattern = lost.pathPattern; // whatever comes next for the file
        } else {
            hold.verb = "DELETE";
            hold.pathPattern = QStringLiteral(".*/lock/%1").arg(id);
        }
        _f->server().addFault(hold);
        const QByteArray text = "b: uploaded just before the kill";
        writeLocal(local + QStringLiteral("Secret/b.txt"), text);
        _f->server().clearRequestLog();
        _f->engine().startSync();
        const QRegularExpression held(QRegularExpression::anchoredPattern(hold.pathPattern));
        const auto heldRequests = [&] {
            const auto log = _f->requests();
            return std::count_if(log.cbegin(), log.cend(), [&](const auto &request) {
                return (hold.verb.isEmpty() || request.method == hold.verb) && held.match(request.path).hasMatch();
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(heldRequests() >= (answerLost ? 2 : 1), stepMs);
        _f->resetEngine(); // the kill: nothing of the run goes on
        _f->server().clearFaults();
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/b.txt"), &record));
        QCOMPARE(record.isValid(), update || !answerLost);
        QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);

        // The next run leaves a file that every computer reads.
        _f->runSync();
        {
            auto fresh = secondClient();
            QVERIFY(fresh);
            QVERIFY2(fresh->sync(), "a new computer cannot read the folder after the run that followed the kill");
            const QByteArray there = readLocal(fresh->root() + QStringLiteral("Secret/b.txt"));
            QVERIFY2(there == text || (update && there == "b: before"), there.constData());
        }
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Secret/b.txt")), text);
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const QString serverName = serverNameOf(metadata, QStringLiteral("b.txt"));
        QVERIFY(!serverName.isEmpty());
        // Only the copy the metadata maps is left of it on the server.
        QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Secret")).size(), 1);
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/b.txt")), text);
        // Once an unlock committed the upload, the record is the file's again: nothing more
        // goes up.
        SyncJournalFileRecord settled;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/b.txt"), &settled) && settled.isValid());
        QCOMPARE(settled._modtime, QFileInfo(local + QStringLiteral("Secret/b.txt")).lastModified().toSecsSinceEpoch());
        QVERIFY(!settled._checksumHeader.isEmpty());
        _f->server().clearRequestLog();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(_f->requestCount("PUT"), 0);
    }

    void lockWithANotedUploadSaysWhy()
    {
        // A run is killed while the unlock after its upload is on the way: the lock and the
        // noted upload stay. The next start cannot release the lock (the server fails the
        // unlock), so an upload into the folder cannot lock it: the user reads why.
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        DevServerFault hold;
        hold.verb = "DELETE";
        hold.pathPattern = QStringLiteral(".*/lock/%1").arg(id);
        hold.delayMs = 600000; // until the faults are cleared
        hold.status = 500;
        hold.count = -1;
        _f->server().addFault(hold);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/b.txt"), "b");
        _f->server().clearRequestLog();
        _f->engine().startSync();
        QTRY_VERIFY_WITH_TIMEOUT(_f->requestCount("DELETE") >= 1, 60000);
        _f->resetEngine(); // the kill
        _f->server().clearFaults();
        QVERIFY(_f->journal().e2EeLockedUpload(QByteArray::number(id)).isValid());

        DevServerFault refuse = hold;
        refuse.delayMs = 0;
        _f->server().addFault(refuse);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/c.txt"), "c");
        QVERIFY(!_f->runSync());
        // The first upload into the folder meets the lock; the run stops there.
        QStringList errors;
        for (const QString &name : {QStringLiteral("Secret/b.txt"), QStringLiteral("Secret/c.txt")}) {
            if (const auto item = _f->item(name))
                errors << item->_errorString;
        }
        const QString reason = QStringLiteral(
            "Error locking folder. The folder's earlier lock is released at the start of the next sync.");
        QVERIFY2(std::any_of(errors.cbegin(), errors.cend(), [&](const QString &e) { return e.contains(reason); }),
            qPrintable(errors.join(QLatin1Char('\n'))));

        // Once the server lets the lock go, everything goes up.
        _f->server().clearFaults();
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/c.txt")), QByteArray("c"));
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/b.txt")), QByteArray("b"));
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionLocks)
#include "testsyncencryptionlocks.moc"
