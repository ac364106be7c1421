// The users of an encrypted folder: adding and removing one through the engine against
// the development server, a change that stops part-way taken back, and a shared user's
// certificate that changed.

#include "syncencryptiontest.h"

using namespace TBK;

class TestSyncEncryptionUsers : public SyncEncryptionTest
{
    Q_OBJECT

public:
    /// What the user does about a shared user's certificate that changed.
    enum class ChangedCertificate {
        Accepted,
        RemovedFromForgery, // the folder's document is signed only with the changed certificate
        RemovedFromTrustedDocument, // ... by this account, listing the changed certificate
    };
    Q_ENUM(ChangedCertificate)

private slots:
    void folderUsers()
    {
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/sub/deeper/c.txt"), "c");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto rootMetadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(rootMetadata);
        const QString sub = QStringLiteral("Secret/") + serverNameOf(rootMetadata, QStringLiteral("sub"));
        const auto subMetadata = metadataOf(_f->account(), sub, QStringLiteral("Secret"));
        QVERIFY(subMetadata);
        const QString deeper = sub + QLatin1Char('/') + serverNameOf(subMetadata, QStringLiteral("deeper"));

        // bob, with keys the server signed.
        QVERIFY(_f->server().addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        auto bob = E2eeFixture::accountWithExistingKeys(_f->server(), QStringLiteral("bob"));
        QVERIFY(bob);
        QVERIFY(!storedMetadata(bob, QStringLiteral("Secret")));

        // Adding bob re-encrypts the folder and both nested folders under one lock.
        auto added = runUsersJob(UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("bob"));
        QCOMPARE(added.code, 200);
        QCOMPARE(added.locks, 1);
        QCOMPARE(added.unlocks, 1);
        QVERIFY(_f->server().e2eeLockToken(fileIdOf(QStringLiteral("Secret"))).isEmpty());
        const auto bobsView = storedMetadata(bob, QStringLiteral("Secret"));
        QVERIFY(bobsView);
        QCOMPARE(serverNameOf(bobsView, QStringLiteral("a.txt")), serverNameOf(rootMetadata, QStringLiteral("a.txt")));
        const auto bobsDeeper = storedMetadata(bob, deeper, bobsView);
        QVERIFY(bobsDeeper);
        QVERIFY(!serverNameOf(bobsDeeper, QStringLiteral("c.txt")).isEmpty());
        // The owner still reads everything.
        QVERIFY(metadataOf(_f->account(), deeper, QStringLiteral("Secret")));

        // Removing bob: a new key again for all three folders, one lock, and bob is out.
        auto removed = runUsersJob(UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser, QStringLiteral("bob"));
        QCOMPARE(removed.code, 200);
        QCOMPARE(removed.locks, 1);
        QCOMPARE(removed.unlocks, 1);
        QVERIFY(!storedMetadata(bob, QStringLiteral("Secret")));
        QVERIFY(!storedMetadata(bob, deeper, bobsView)); // his old key opens nothing new
        QVERIFY(metadataOf(_f->account(), deeper, QStringLiteral("Secret")));

        // A user whose certificate the server's key did not sign is refused before any lock.
        QVERIFY(_f->server().addUser(QStringLiteral("mallory"), QStringLiteral("pw")));
        _f->server().setE2eeCertificate(
            QStringLiteral("mallory"), E2eeFixture::selfSignedCertificate(QStringLiteral("mallory")));
        auto refused = runUsersJob(UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("mallory"));
        QVERIFY(refused.code != 200 && refused.code != -2);
        QCOMPARE(refused.locks, 0);
        const auto after = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(after);
        QVERIFY(!after->folderUsers().contains(QStringLiteral("mallory")));
    }

    void usersChangeThatStopsPartWayIsTakenBack_data()
    {
        QTest::addColumn<UpdateE2eeFolderUsersMetadataJob::Operation>("operation");
        QTest::addColumn<bool>("killed");
        // The second nested folder's metadata cannot be stored: the first one's already is.
        QTest::newRow("adding a user, a nested folder's upload fails")
            << UpdateE2eeFolderUsersMetadataJob::AddFolderUser << false;
        QTest::newRow("removing a user, a nested folder's upload fails")
            << UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser << false;
        // Every folder is written; the run is killed while the unlock is on its way.
        QTest::newRow("adding a user, killed before the unlock")
            << UpdateE2eeFolderUsersMetadataJob::AddFolderUser << true;
        QTest::newRow("removing a user, killed before the unlock")
            << UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser << true;
    }

    void usersChangeThatStopsPartWayIsTakenBack()
    {
        // A change of the folder's users rewrites the top folder and every nested folder
        // under a new key. When it stops part-way, every folder gets back what it held
        // before the lock: no folder is left under a key the others do not know, and every
        // computer reads every file.
        QFETCH(UpdateE2eeFolderUsersMetadataJob::Operation, operation);
        QFETCH(bool, killed);
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), "b");
        writeLocal(local + QStringLiteral("Secret/sub/deeper/c.txt"), "c");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto rootMetadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(rootMetadata);
        const QString sub = QStringLiteral("Secret/") + serverNameOf(rootMetadata, QStringLiteral("sub"));
        const QString deeper = sub + QLatin1Char('/') +
            serverNameOf(metadataOf(_f->account(), sub, QStringLiteral("Secret")), QStringLiteral("deeper"));
        QVERIFY(_f->server().addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        auto bob = E2eeFixture::accountWithExistingKeys(_f->server(), QStringLiteral("bob"));
        QVERIFY(bob);
        const bool removing = operation == UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser;
        if (removing)
            QCOMPARE(runUsersJob(UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("bob")).code, 200);

        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        if (killed) {
            DevServerFault hold;
            hold.verb = "DELETE";
            hold.pathPattern = QStringLiteral(".*/lock/%1").arg(id);
            hold.delayMs = 600000; // until the faults are cleared
            hold.status = 500; // the server never sees the unlock through
            _f->server().addFault(hold);
            _f->server().clearRequestLog();
            // Deleted also when a check fails, before the fixture it works on goes.
            auto job = std::make_unique<UpdateE2eeFolderUsersMetadataJob>(_f->account(), &_f->journal(),
                QStringLiteral("/"), operation, QStringLiteral("Secret"), QStringLiteral("bob"));
            job->start();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
            job.reset(); // the kill: nothing of the change goes on
            _f->server().clearFaults();
            QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);
        } else {
            // The first nested folder's upload goes through, the second one's fails.
            DevServerFault nested;
            nested.verb = "PUT";
            nested.pathPattern = QStringLiteral(".*/meta-data/(%1|%2)").arg(fileIdOf(sub)).arg(fileIdOf(deeper));
            _f->server().addFault(nested);
            nested.status = 500;
            _f->server().addFault(nested);
            const auto result = runUsersJob(operation, QStringLiteral("bob"));
            _f->server().clearFaults();
            QCOMPARE(result.code, 500);
            QCOMPARE(result.unlocks, 1);
        }
        // The next start of this computer releases a lock that a kill left.
        _f->resetEngine();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());

        // Who may read the folder is what it was before the change, in every folder.
        const auto bobsView = storedMetadata(bob, QStringLiteral("Secret"));
        QCOMPARE(bool(bobsView), removing);
        if (removing)
            QVERIFY2(storedMetadata(bob, deeper, bobsView), "bob's key no longer opens the nested folder");
        const QMap<QString, QByteArray> expected {{QStringLiteral("Secret/a.txt"), "a"},
            {QStringLiteral("Secret/sub/b.txt"), "b"}, {QStringLiteral("Secret/sub/deeper/c.txt"), "c"}};
        auto fresh = secondClient();
        QVERIFY(fresh);
        QVERIFY2(fresh->sync(), "a new computer cannot read the folder after the change stopped part-way");
        QCOMPARE(filesBelow(fresh->root()), expected);
        QCOMPARE(filesBelow(local), expected);

        // The change made again goes through.
        QCOMPARE(runUsersJob(operation, QStringLiteral("bob")).code, 200);
        QCOMPARE(bool(storedMetadata(bob, QStringLiteral("Secret"))), !removing);
        QVERIFY(fresh->sync());
        QCOMPARE(filesBelow(fresh->root()), expected);
    }

    void changedCertificateOfASharedUserBlocksTheFolder_data()
    {
        QTest::addColumn<ChangedCertificate>("how");
        QTest::newRow("the user accepts the new certificate") << ChangedCertificate::Accepted;
        QTest::newRow("the user removes bob, the document is the server's forgery")
            << ChangedCertificate::RemovedFromForgery;
        QTest::newRow("the user removes bob, the document is signed by this account")
            << ChangedCertificate::RemovedFromTrustedDocument;
    }

    void changedCertificateOfASharedUserBlocksTheFolder()
    {
        // Secret is shared with bob. The server, which signs every certificate, lists bob
        // with a key of its own: nothing is synced in the folder, and nothing encrypted for
        // that key, until the user accepts it, or takes bob out of the folder (the new key
        // is never accepted then). A document signed only by that key is the server's
        // word: it changes a.txt and adds a file, and a removal never signs it for the user.
        QFETCH(ChangedCertificate, how);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_f->server().addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        QVERIFY(E2eeFixture::accountWithExistingKeys(_f->server(), QStringLiteral("bob")));
        QCOMPARE(runUsersJob(UpdateE2eeFolderUsersMetadataJob::AddFolderUser, QStringLiteral("bob")).code, 200);

        const auto shared = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(shared);
        const QByteArray key = shared->metadataKeyForEncryption();
        auto fileEntry = [](const FolderMetadata::EncryptedFile &file) {
            return QJsonObject {{QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64())},
                {QStringLiteral("filename"), file.originalFilename},
                {QStringLiteral("mimetype"), QString::fromLatin1(file.mimetype)},
                {QStringLiteral("nonce"), QString::fromLatin1(file.initializationVector.toBase64())},
                {QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64())}};
        };
        // A file of the server's making: its content under a random name, its entry.
        auto serverFile = [this](const QString &plainName, const QByteArray &content) {
            FolderMetadata::EncryptedFile file {EncryptionHelper::generateRandom(16), "text/plain",
                EncryptionHelper::generateRandom(16), {},
                QString::fromLatin1(EncryptionHelper::generateRandomFilename()), plainName};
            QByteArray cipher;
            if (!EncryptionHelper::dataEncryption(
                    file.encryptionKey, file.initializationVector, content, cipher, file.authenticationTag) ||
                !_f->server().putFile(_f->user(), QStringLiteral("Secret/") + file.encryptedFilename, cipher))
                return FolderMetadata::EncryptedFile {};
            return file;
        };
        const bool forged = how == ChangedCertificate::RemovedFromForgery;
        QJsonObject files, folders;
        for (const auto &file : shared->files()) {
            if (file.isDirectory()) {
                folders.insert(file.encryptedFilename, file.originalFilename);
            } else if (!(forged && file.originalFilename == QLatin1String("a.txt"))) {
                files.insert(file.encryptedFilename, fileEntry(file));
            }
        }
        if (forged) {
            for (const auto &file : {serverFile(QStringLiteral("a.txt"), "a: the server's content"),
                     serverFile(QStringLiteral("planted.txt"), "planted by the server")}) {
                QVERIFY(!file.encryptedFilename.isEmpty());
                files.insert(file.encryptedFilename, fileEntry(file));
            }
        }
        QJsonArray checksums;
        for (const auto &checksum : shared->keyChecksums())
            checksums.append(QString::fromLatin1(checksum));
        const QJsonObject inner {{QStringLiteral("counter"), double(shared->newCounter())},
            {QStringLiteral("files"), files}, {QStringLiteral("folders"), folders},
            {QStringLiteral("keyChecksums"), checksums}};
        QByteArray serverKeyPem;
        const QByteArray swapped = _f->server().e2eeSignRequest(
            QStringLiteral("bob"), E2eeFixture::certificateRequest(QStringLiteral("bob"), false, &serverKeyPem));
        QVERIFY(!swapped.isEmpty());
        const QJsonDocument document = E2eeFixture::v2RootDocument(key, inner,
            {E2eeFixture::userEntry(_f->user(), _f->account()->e2e()->certificate.toPem(), key),
                E2eeFixture::userEntry(QStringLiteral("bob"), swapped, key)});
        // Signed with the server's key for bob, or by this account (as another computer of
        // the user that accepted bob's new certificate would sign it).
        const QByteArray signature = how == ChangedCertificate::RemovedFromTrustedDocument
            ? E2eeFixture::signatureOf(_f->account(), document)
            : E2eeFixture::cmsSignature(
                  swapped, serverKeyPem, FolderMetadata::prepareMetadataForSignature(document).toBase64())
                  .toBase64();
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        _f->server().setE2eeMetadata(id, document.toJson(QJsonDocument::Compact), signature);
        // The folder's etag changes too, as with any change of its contents.
        QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/0123456789abcdef0123456789abcdef"), "x"));

        QSignalSpy changed(_f->account()->e2e(), &ClientSideEncryption::userCertificateChanged);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/after.txt"), "after: not for the server's key");
        QVERIFY(!_f->runSync());
        const auto blocked = _f->item(QStringLiteral("Secret"));
        QVERIFY2(blocked && blocked->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR &&
                blocked->_errorString.contains(QLatin1String("certificate of user bob")),
            blocked ? qPrintable(blocked->_errorString) : "no item for Secret");
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toString(), QStringLiteral("bob"));
        QByteArray stored, storedSignature;
        QVERIFY(_f->server().e2eeMetadata(id, &stored, &storedSignature));
        QCOMPARE(stored, document.toJson(QJsonDocument::Compact));
        QVERIFY(serverFilesContaining("after: not for the server's key").isEmpty());
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/a.txt")), QByteArray("a"));

        // Blocked on every run until the user decides; then it syncs with that key.
        _f->journal().wipeErrorBlacklist();
        QVERIFY(!_f->runSync());
        QVERIFY(_f->server().e2eeMetadata(id, &stored));
        QCOMPARE(stored, document.toJson(QJsonDocument::Compact));
        if (how == ChangedCertificate::Accepted) {
            QString error;
            QVERIFY2(_f->account()->e2e()->acceptChangedUserCertificate(_f->account(), QStringLiteral("bob"), &error),
                qPrintable(error));
        } else {
            const auto removed = runUsersJob(UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser, QStringLiteral("bob"));
            QCOMPARE(_f->account()->e2e()->checkUserCertificate(_f->account(), QStringLiteral("bob"), swapped),
                ClientSideEncryption::UserCertificate::Changed);
            if (forged) {
                // Nothing this account signs is built on the server's document: the user's
                // a.txt stays, nothing of the server's comes in, and the folder stays as the
                // server left it, blocked; the removal says why it was refused.
                _f->journal().wipeErrorBlacklist();
                const bool synced = _f->runSync();
                QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
                QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/planted.txt")));
                QVERIFY(serverFilesContaining("after: not for the server's key").isEmpty());
                QVERIFY(!synced);
                QVERIFY2(removed.code != 200 && removed.message.contains(QLatin1String("not signed by any user")),
                    qPrintable(removed.message));
                QCOMPARE(removed.locks, 0);
                QVERIFY(_f->server().e2eeMetadata(id, &stored, &storedSignature));
                QCOMPARE(stored, document.toJson(QJsonDocument::Compact));
                QCOMPARE(storedSignature, signature);
                return;
            }
            QVERIFY2(removed.code == 200, qPrintable(removed.message));
        }
        _f->journal().wipeErrorBlacklist();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto after = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(!serverNameOf(after, QStringLiteral("after.txt")).isEmpty());
        QCOMPARE(after->folderUsers().contains(QStringLiteral("bob")), how == ChangedCertificate::Accepted);
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionUsers)
#include "testsyncencryptionusers.moc"
