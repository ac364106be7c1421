// Encrypted folders synced end to end through the engine against the development server:
// uploads appear only under random names with cipher text, a fresh client with the
// mnemonic reads them back, tampering fails a download without touching the local copy,
// deletions reach the server and the metadata, older formats are migrated, and chunked
// uploads, file drops and hostile metadata are handled.

#include "privatetemporaryfolder.h"
#include "syncencryptiontest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace TBK;

class TestSyncEncryption : public SyncEncryptionTest
{
    Q_OBJECT

private slots:
    void uploadDownloadTamperDelete()
    {
        // The encrypted temporaries go into the program's own temporary folder.
        const QStringList temporaries = TestSupport::privateTemporaryEntries();
        const QString local = _f->localRoot();
        const QByteArray textA = "plain text of a, never on the server";
        const QByteArray textB = QByteArray(300000, 'b') + "end";
        writeLocal(local + QStringLiteral("Secret/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.bin"), textB);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        // No encrypted temporary is left behind.
        QCOMPARE(TestSupport::privateTemporaryEntries(), temporaries);

        // On the server only random names with cipher text (plaintext + 16-byte tag).
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(metadata);
        const QString nameA = serverNameOf(metadata, QStringLiteral("a.txt"));
        const QString nameSub = serverNameOf(metadata, QStringLiteral("sub"));
        const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
        QVERIFY(hex.match(nameA).hasMatch());
        QVERIFY(hex.match(nameSub).hasMatch());
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret/a.txt")));
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret/sub")));
        const QByteArray cipherA = _f->server().fileContent(_f->user(), QStringLiteral("Secret/") + nameA);
        QCOMPARE(cipherA.size(), textA.size() + 16);
        QVERIFY(!cipherA.contains("plain text"));
        const auto subMetadata =
            metadataOf(_f->account(), QStringLiteral("Secret/") + nameSub, QStringLiteral("Secret"));
        QVERIFY(subMetadata);
        const QString nameB = serverNameOf(subMetadata, QStringLiteral("b.bin"));
        QVERIFY(hex.match(nameB).hasMatch());
        const QString serverB = QStringLiteral("Secret/") + nameSub + QLatin1Char('/') + nameB;
        QCOMPARE(_f->server().fileContent(_f->user(), serverB).size(), textB.size() + 16);
        // Nothing else is in the folder: its size is that of the two cipher texts.
        QCOMPARE(
            _f->server().stat(_f->user(), QStringLiteral("Secret"))->size, qint64(textA.size() + textB.size() + 32));
        // Locks were released.
        QVERIFY(_f->server().e2eeLockToken(fileIdOf(QStringLiteral("Secret"))).isEmpty());
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());

        // The file's content was sent after a locked metadata write, then the folder unlocked.
        int lockAt = -1, metaAt = -1, putAt = -1, unlockAt = -1;
        const auto log = _f->requests();
        for (int i = 0; i < log.size(); ++i) {
            const auto &r = log.at(i);
            if (lockAt < 0 && r.path.contains(QLatin1String("/lock/")) && r.method == "POST")
                lockAt = i;
            if (lockAt >= 0 && metaAt < 0 && r.path.contains(QLatin1String("/meta-data/")) && r.method != "GET")
                metaAt = i;
            if (metaAt >= 0 && putAt < 0 && r.method == "PUT" && r.path.endsWith(nameA))
                putAt = i;
            if (putAt >= 0 && unlockAt < 0 && r.path.contains(QLatin1String("/lock/")) && r.method == "DELETE")
                unlockAt = i;
        }
        QVERIFY2(lockAt >= 0 && metaAt > lockAt && putAt > metaAt && unlockAt > putAt,
            qPrintable(QStringLiteral("%1 %2 %3 %4").arg(lockAt).arg(metaAt).arg(putAt).arg(unlockAt)));

        // A reader that follows only the format (Python's cryptography and openssl)
        // decrypts the uploaded file from the server's bytes and the metadata.
        {
            QTemporaryDir dir;
            QByteArray document, signature;
            QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Secret")), &document, &signature));
            auto write = [&](const char *name, const QByteArray &data) {
                QFile f(dir.filePath(QString::fromLatin1(name)));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(data);
            };
            write("doc.json", document);
            write("sig.b64", signature);
            write("key.pem", _f->account()->e2e()->privateKey);
            write("file.enc", cipherA);
            write("file.plain", textA);
            QProcess python;
            python.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(E2EE_INDEPENDENT_CHECK), dir.filePath(QStringLiteral("doc.json")),
                    dir.filePath(QStringLiteral("sig.b64")), dir.filePath(QStringLiteral("key.pem")), _f->user(), nameA,
                    dir.filePath(QStringLiteral("file.enc")), dir.filePath(QStringLiteral("file.plain"))});
            QVERIFY(python.waitForFinished(60000));
            const QByteArray out = python.readAllStandardOutput() + python.readAllStandardError();
            QVERIFY2(python.exitCode() == 0 && out.trimmed() == "ok", out.constData());
        }

        // A fresh client (new keychain, keys restored with the mnemonic) gets the plaintext.
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.bin")), textB);
        QVERIFY(!QFile::exists(second->root() + QStringLiteral("Secret/") + nameA));

        // A file changed on the server by someone without the key fails its download and
        // leaves the local copy as it was.
        QByteArray tampered = cipherA;
        tampered[3] = char(tampered.at(3) ^ 0x55);
        QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/") + nameA, tampered));
        QVERIFY(!second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/a.txt")), textA);
        const auto leftovers = QDir(second->root() + QStringLiteral("Secret"))
                                   .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(leftovers, QStringList {QStringLiteral("a.txt")});

        // The server's bytes put back: both clients agree again.
        QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/") + nameA, cipherA));
        QVERIFY(second->sync());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Secret/a.txt")), textA);

        // Deleting a file and a nested folder reaches the server and the metadata.
        QVERIFY(QFile::remove(local + QStringLiteral("Secret/a.txt")));
        QVERIFY(QDir(local + QStringLiteral("Secret/sub")).removeRecursively());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret/") + nameA));
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret/") + nameSub));
        const auto after = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(after);
        QVERIFY(after->files().isEmpty());
        QVERIFY(_f->server().e2eeLockToken(fileIdOf(QStringLiteral("Secret"))).isEmpty());
        SyncJournalFileRecord rec;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/sub/b.bin"), &rec));
        QVERIFY(!rec.isValid());
    }

    void deleteEncryptedTopFolder()
    {
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/d/c.txt"), "c");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(QDir(local + QStringLiteral("Secret")).removeRecursively());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret")));
        SyncJournalFileRecord rec;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret"), &rec));
        QVERIFY(!rec.isValid());
    }

    void legacyTreeMigrates_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("legacy 1.2") << 0;
    }

    void legacyTreeMigrates()
    {
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "legacy a");
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), "legacy b");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QByteArray document;
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Secret")), &document));
        const auto versionOf = [](const QByteArray &doc) {
            return QJsonDocument::fromJson(doc).object().value(QStringLiteral("version")).toVariant().toString();
        };
        QVERIFY(versionOf(document) != QLatin1String("2.0"));

        // The server moves to version 2: the next runs migrate the tree.
        switchApiVersion(QStringLiteral("2.0"));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        for (int i = 0; i < 3 && _f->engine().isAnotherSyncNeeded(); ++i)
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Secret")), &document));
        QCOMPARE(versionOf(document), QStringLiteral("2.0"));
        // The nested folder went with it, under the same lock.
        const auto migrated = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(migrated);
        const QString sub = QStringLiteral("Secret/") + serverNameOf(migrated, QStringLiteral("sub"));
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(sub), &document));
        QCOMPARE(versionOf(document), QStringLiteral("2.0"));

        // A fresh client with the mnemonic reads the migrated tree.
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/a.txt")), QByteArray("legacy a"));
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.txt")), QByteArray("legacy b"));
    }

    void legacyFolderTakesChanges_data()
    {
        QTest::addColumn<int>("unused");
        QTest::newRow("legacy 1.2") << 0;
    }

    void legacyFolderTakesChanges()
    {
        // While the server speaks an API below 2.0, changes update the legacy document in
        // place (token in the query, no signature) and another client reads them.
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "first");
        writeLocal(local + QStringLiteral("Secret/gone.txt"), "to be removed");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        writeLocal(local + QStringLiteral("Secret/a.txt"), "the second");
        writeLocal(local + QStringLiteral("Secret/b.txt"), "new");
        QVERIFY(QFile::remove(local + QStringLiteral("Secret/gone.txt")));
        _f->server().clearRequestLog();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        int legacyUpdates = 0;
        for (const auto &r : _f->requests()) {
            if (r.method == "PUT" && r.path.contains(QLatin1String("/api/v1/meta-data/")) &&
                r.target.contains("e2e-token="))
                ++legacyUpdates;
        }
        QVERIFY(legacyUpdates >= 2);
        QByteArray document, signature;
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Secret")), &document, &signature));
        QVERIFY(signature.isEmpty());
        QVERIFY(QJsonDocument::fromJson(document).object().value(QStringLiteral("version")).toString() !=
            QLatin1String("2.0"));

        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/a.txt")), QByteArray("the second"));
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/b.txt")), QByteArray("new"));
        QVERIFY(!QFile::exists(second->root() + QStringLiteral("Secret/gone.txt")));
    }

    // Bytes that do not match the server's checksum make the client ask the server to
    // compute it again: by the name the server knows the file by. The server's answer
    // then vouches for what arrived.
    void checksumRecalculationAsksForTheServersName()
    {
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "the content");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QString serverName = serverNameOf(
            metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret")), QStringLiteral("a.txt"));
        QVERIFY(!serverName.isEmpty());
        const QString serverPath = QStringLiteral("Secret/") + serverName;
        const auto before = _f->server().stat(_f->user(), serverPath);
        QVERIFY(before);

        // The same bytes stored again under a checksum they do not have: a new etag.
        QNetworkRequest request(_f->server().davUrl(_f->user()).resolved(QUrl(serverPath)));
        request.setRawHeader("TB-Checksum", "SHA1:0000000000000000000000000000000000000000");
        request.setRawHeader("X-TB-Mtime", QByteArray::number(before->mtime));
        request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        QNetworkAccessManager nam;
        QNetworkReply *put = nam.put(request, _f->server().fileContent(_f->user(), serverPath));
        QSignalSpy putDone(put, &QNetworkReply::finished);
        QVERIFY(putDone.wait(stepMs));
        QCOMPARE(put->error(), QNetworkReply::NoError);
        put->deleteLater();

        _f->server().clearRequestLog();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QStringList patched;
        for (const auto &r : _f->requests()) {
            if (r.method == "PATCH")
                patched << r.path;
        }
        QCOMPARE(patched.size(), 1);
        QVERIFY2(patched.first().endsWith(QLatin1Char('/') + serverPath), qPrintable(patched.first()));
        QCOMPARE(readLocal(local + QStringLiteral("Secret/a.txt")), QByteArray("the content"));
    }

    void chunkedUploadVersionOne()
    {
        // Without the newer chunking, a large file goes in numbered chunks: each under
        // the random name, never the plain one.
        SyncOptions options;
        options._initialChunkSize = 64 * 1024;
        _f->resetEngine(options);
        QByteArray content(200 * 1024 + 3, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 7919) >> 3);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/big.bin"), content);
        _f->server().clearRequestLog();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const QString name = serverNameOf(metadata, QStringLiteral("big.bin"));
        QVERIFY(!name.isEmpty());
        int chunks = 0;
        for (const auto &r : _f->requests()) {
            QVERIFY2(!r.path.contains(QLatin1String("big.bin")), qPrintable(r.path));
            if (r.method == "PUT" && r.path.contains(QStringLiteral("Secret/%1-chunking-").arg(name)))
                ++chunks;
        }
        QCOMPARE(chunks, 4); // 200 KiB + 3 + the tag in 64 KiB chunks
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Secret/") + name).size(), content.size() + 16);
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QVERIFY(readLocal(second->root() + QStringLiteral("Secret/big.bin")) == content);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error"); // how the item's error begins; empty: not checked
        // Folder creation whose encryption flag is refused: the new folder is rolled back.
        QTest::newRow("nested folder not encrypted")
            << QByteArray("PUT") << QStringLiteral(".*/encrypted/.*") << QStringLiteral("Secret/new/") << QString();
        // Folder creation whose entry the parent's metadata does not take: no folder is made.
        QTest::newRow("folder's entry refused")
            << QByteArray("PUT") << QStringLiteral(".*/meta-data/.*") << QStringLiteral("Secret/other/")
            << QStringLiteral("Failed to upload encrypted file.");
        // A content upload that fails: its metadata entry is rolled back with the unlock.
        QTest::newRow("content upload fails")
            << QByteArray("PUT") << QStringLiteral(".*/remote.php/dav/files/alice/Secret/[0-9a-f]{32}")
            << QStringLiteral("Secret/f.txt") << QString();
        // The unlock after a good upload fails: the item is an error, not a success.
        QTest::newRow("unlock fails") << QByteArray("DELETE") << QStringLiteral(".*/lock/.*")
                                      << QStringLiteral("Secret/g.txt") << QString();
    }

    void failures()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(QString, error);
        const QString local = _f->localRoot();
        if (path.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(local + path));
        else
            writeLocal(local + path, "content");
        DevServerFault fault;
        fault.verb = verb;
        fault.pathPattern = pattern;
        fault.status = 500;
        fault.count = 1;
        _f->server().addFault(fault);
        QVERIFY(!_f->runSync());
        _f->server().clearFaults();
        const QString name = QFileInfo(path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path).fileName();
        if (!error.isEmpty()) {
            const auto item = _f->item(path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path);
            QVERIFY(item);
            QVERIFY2(item->_errorString.startsWith(error), qPrintable(item->_errorString));
        }
        if (verb == "DELETE") {
            // The upload itself went through; only the unlock failed. The server keeps the
            // lock, and so does the journal, for the next run to release (with rollback: the
            // document is not read here meanwhile, or it would be remembered as seen).
            QVERIFY(!_f->server().e2eeLockToken(fileIdOf(QStringLiteral("Secret"))).isEmpty());
            QCOMPARE(_f->journal().e2EeLockedFolders().size(), 1);
        } else {
            const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
            QVERIFY(metadata);
            const QString serverName = serverNameOf(metadata, name);
            // Nothing half-made stays on the server, and the metadata change is rolled back
            // with the unlock: no entry names what the server does not hold.
            QVERIFY2(serverName.isEmpty(), "the metadata lists an item the server did not get");
        }
        // The next run (once the error's wait is over) completes the work.
        _f->journal().wipeErrorBlacklist();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto after = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(after);
        QVERIFY(!serverNameOf(after, name).isEmpty());
        const auto item = _f->server().stat(_f->user(), QStringLiteral("Secret/") + serverNameOf(after, name));
        QVERIFY(item);
        if (item->isDir)
            QVERIFY(metadataOf(
                _f->account(), QStringLiteral("Secret/") + serverNameOf(after, name), QStringLiteral("Secret")));
        if (verb != "DELETE")
            QVERIFY(_f->server().e2eeLockToken(fileIdOf(QStringLiteral("Secret"))).isEmpty());
    }

    void hostileNamesInMetadata_data()
    {
        QTest::addColumn<QStringList>("plainNames");
        QTest::newRow("parent") << QStringList {QStringLiteral("..")};
        QTest::newRow("path") << QStringList {QStringLiteral("../outside.txt")};
        QTest::newRow("nested path") << QStringList {QStringLiteral("x/y.txt")};
        QTest::newRow("duplicate") << QStringList {QStringLiteral("same.txt"), QStringLiteral("same.txt")};
    }

    void hostileNamesInMetadata()
    {
        QFETCH(QStringList, plainNames);
        EncryptedFolderMetadataHandler handler(
            _f->account(), QStringLiteral("Secret"), QStringLiteral("/"), nullptr, QStringLiteral("Secret"));
        QSignalSpy fetched(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        QVERIFY(fetched.wait(stepMs));
        QCOMPARE(fetched.first().first().toInt(), 200);
        // The document is written by hand, signed by the account, so that every entry
        // (two of the same name too) reaches discovery as the server hands it out.
        QStringList serverNames;
        QList<QByteArray> contents;
        QJsonObject files;
        for (const auto &plain : qAsConst(plainNames)) {
            const QString serverName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
            const QByteArray key = EncryptionHelper::generateRandom(16);
            const QByteArray iv = EncryptionHelper::generateRandom(16);
            const QByteArray content = "hostile " + QByteArray::number(serverNames.size());
            QByteArray cipher, tag;
            QVERIFY(EncryptionHelper::dataEncryption(key, iv, content, cipher, tag));
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, cipher));
            files.insert(serverName,
                QJsonObject {{QStringLiteral("key"), QString::fromLatin1(key.toBase64())},
                    {QStringLiteral("filename"), plain}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
                    {QStringLiteral("nonce"), QString::fromLatin1(iv.toBase64())},
                    {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())}});
            serverNames << serverName;
            contents << content;
        }
        const auto metadata = handler.folderMetadata();
        const QByteArray metadataKey = metadata->metadataKeyForEncryption();
        const QJsonObject inner {{QStringLiteral("counter"), double(metadata->newCounter())},
            {QStringLiteral("files"), files}, {QStringLiteral("folders"), QJsonObject()}};
        const QJsonDocument document = E2eeFixture::v2RootDocument(metadataKey, inner,
            {E2eeFixture::userEntry(_f->user(), _f->account()->e2e()->certificate.toPem(), metadataKey)});
        _f->server().setE2eeMetadata(fileIdOf(QStringLiteral("Secret")), document.toJson(QJsonDocument::Compact),
            E2eeFixture::signatureOf(_f->account(), document));

        _f->runSync();
        const auto outside = QDir(_f->localRoot() + QStringLiteral("..")).entryList(QDir::Files);
        QVERIFY(!outside.contains(QStringLiteral("outside.txt")));
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("outside.txt")));
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/x")));
        // At most one file of a name, never a file under its random server name.
        const auto local =
            QDir(_f->localRoot() + QStringLiteral("Secret")).entryList(QDir::Files | QDir::NoDotAndDotDot);
        QVERIFY(local.size() <= 1);
        for (const auto &serverName : qAsConst(serverNames))
            QVERIFY(!local.contains(serverName));
        if (plainNames.size() > 1) {
            // One of the two is kept, and it stays: the other never replaces it.
            QCOMPARE(local, QStringList {plainNames.first()});
            const QByteArray kept = readLocal(_f->localRoot() + QStringLiteral("Secret/") + plainNames.first());
            QVERIFY2(contents.contains(kept), kept.constData());
            _f->server().clearRequestLog();
            _f->runSync();
            int downloads = 0;
            for (const auto &r : _f->requests())
                downloads += r.method == "GET" && r.path.contains(QLatin1String("/remote.php/dav/files/"));
            QCOMPARE(downloads, 0);
            QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/") + plainNames.first()), kept);
        }
    }

    void chunkedUpload()
    {
        _f->enableChunking();
        _f->account()->setCapabilities(capabilities());
        SyncOptions options;
        options._targetChunkUploadDuration = 0; // fixed chunks of 10 MB
        _f->resetEngine(options);
        QByteArray content(12 * 1000 * 1000, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 7919) >> 3);
        writeLocal(_f->localRoot() + QStringLiteral("Secret/big.bin"), content);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        int moves = 0;
        for (const auto &r : _f->requests()) {
            if (r.method == "MOVE" && r.path.endsWith(QLatin1String(".file")))
                ++moves;
        }
        QCOMPARE(moves, 1);
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const QString name = serverNameOf(metadata, QStringLiteral("big.bin"));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Secret/") + name).size(), content.size() + 16);
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QVERIFY(readLocal(second->root() + QStringLiteral("Secret/big.bin")) == content);
    }

    void everyUploadHasItsOwnKeyAndADropTakesNoName()
    {
        const QString local = _f->localRoot() + QStringLiteral("Secret/a.txt");
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        writeLocal(local, "first version");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto first = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const auto firstEntry = entryOf(first, QStringLiteral("a.txt"));
        const QString serverName = firstEntry.encryptedFilename;
        QVERIFY(!serverName.isEmpty());
        QByteArray document, signature;
        QVERIFY(_f->server().e2eeMetadata(id, &document, &signature));
        QCOMPARE(independentCheck(document, signature, serverName,
                     _f->server().fileContent(_f->user(), QStringLiteral("Secret/") + serverName), "first version"),
            QByteArray("ok"));

        // The server drops an entry under the same name, with a key of its choosing: it is
        // added beside the file, never in its place.
        const QByteArray serverKey = EncryptionHelper::generateRandom(16);
        QVERIFY(!dropFile(QStringLiteral("a.txt"), "from the server", serverKey).isEmpty());
        const QString dropped = _f->localRoot() + QStringLiteral("Secret/a (dropped file).txt");
        for (int i = 0; i < 3 && !QFile::exists(dropped); ++i)
            _f->runSync();
        QCOMPARE(readLocal(local), QByteArray("first version"));
        QCOMPARE(readLocal(dropped), QByteArray("from the server"));
        const auto merged = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(merged && !merged->isFileDropPresent());
        QCOMPARE(entryOf(merged, QStringLiteral("a.txt")).encryptedFilename, serverName);
        QCOMPARE(entryOf(merged, QStringLiteral("a.txt")).encryptionKey, firstEntry.encryptionKey);

        // The next version gets a key of its own: neither the first one nor the server's.
        writeLocal(local, "the second version");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto second = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const auto secondEntry = entryOf(second, QStringLiteral("a.txt"));
        QCOMPARE(secondEntry.encryptionKey.size(), 16);
        QVERIFY(secondEntry.encryptionKey != firstEntry.encryptionKey);
        QVERIFY(secondEntry.encryptionKey != serverKey);
        QVERIFY(_f->server().e2eeMetadata(id, &document, &signature));
        QCOMPARE(independentCheck(document, signature, secondEntry.encryptedFilename,
                     _f->server().fileContent(_f->user(), QStringLiteral("Secret/") + secondEntry.encryptedFilename),
                     "the second version"),
            QByteArray("ok"));
    }

    void legacyDocumentOfANestedFolderInASignedTreeIsRefused()
    {
        // A client that synced Secret, signed in version 2; another computer adds a nested
        // folder; the server hands out an unsigned legacy document of its making for it.
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        writeLocal(second->root() + QStringLiteral("Secret/fresh/legit.txt"), "legit");
        QVERIFY(second->sync());
        const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const QString fresh = QStringLiteral("Secret/") + serverNameOf(root, QStringLiteral("fresh"));
        QVERIFY(fresh != QLatin1String("Secret/"));

        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QByteArray fileKey = EncryptionHelper::generateRandom(16), iv = EncryptionHelper::generateRandom(16);
        QByteArray cipher, tag;
        QVERIFY(EncryptionHelper::dataEncryption(fileKey, iv, "EVIL legacy injection", cipher, tag));
        const QString injected = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        QVERIFY(_f->server().putFile(_f->user(), fresh + QLatin1Char('/') + injected, cipher));
        const QJsonObject fields {{QStringLiteral("key"), QString::fromLatin1(fileKey.toBase64())},
            {QStringLiteral("filename"), QStringLiteral("injected.txt")},
            {QStringLiteral("mimetype"), QStringLiteral("text/plain")}};
        const QJsonObject files {{injected,
            QJsonObject {{QStringLiteral("encrypted"),
                             QString::fromLatin1(EncryptionHelper::encryptStringSymmetric(
                                 key, QJsonDocument(fields).toJson(QJsonDocument::Compact)))},
                {QStringLiteral("initializationVector"), QString::fromLatin1(iv.toBase64())},
                {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())}}}};
        const QByteArray keyText =
            EncryptionHelper::encryptStringAsymmetric(_f->account()->e2e()->publicKey, key.toBase64().toBase64())
                .toBase64();
        const QJsonObject legacy {{QStringLiteral("metadata"),
                                      QJsonObject {{QStringLiteral("version"), 1},
                                          {QStringLiteral("metadataKey"), QString::fromLatin1(keyText)}}},
            {QStringLiteral("files"), files}};
        _f->server().setE2eeMetadata(fileIdOf(fresh), QJsonDocument(legacy).toJson(QJsonDocument::Compact), {});

        for (int run = 0; run < 2; ++run)
            _f->runSync();
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/fresh/injected.txt")));
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/fresh/") + injected));
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
    }

    void fileDropJoinsTheFolder()
    {
        // Someone drops a file into the folder: its content under a random name, its
        // entry in the metadata's filedrop part, for alice only.
        const QByteArray plain = "dropped by a guest";
        const QByteArray fileKey = EncryptionHelper::generateRandom(16),
                         fileNonce = EncryptionHelper::generateRandom(16);
        QByteArray cipher, fileTag;
        QVERIFY(EncryptionHelper::dataEncryption(fileKey, fileNonce, plain, cipher, fileTag));
        const QString serverName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        QVERIFY(_f->server().putFile(
            _f->user(), QStringLiteral("Secret/") + serverName, cipher)); // the tag ends the cipher text
        const QJsonObject entry {{QStringLiteral("key"), QString::fromLatin1(fileKey.toBase64())},
            {QStringLiteral("filename"), QStringLiteral("dropped.txt")},
            {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
            {QStringLiteral("nonce"), QString::fromLatin1(fileNonce.toBase64())},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(fileTag.toBase64())}};
        const QByteArray dropKey = EncryptionHelper::generateRandom(16),
                         dropNonce = EncryptionHelper::generateRandom(16);
        QByteArray dropTag;
        const QByteArray dropCipher = EncryptionHelper::gzipThenEncryptData(
            dropKey, QJsonDocument(entry).toJson(QJsonDocument::Compact), dropNonce, dropTag);
        const QJsonObject record {{QStringLiteral("ciphertext"), QString::fromLatin1(dropCipher.toBase64())},
            {QStringLiteral("nonce"), QString::fromLatin1(dropNonce.toBase64())},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(dropTag.toBase64())},
            {QStringLiteral("users"),
                QJsonArray {QJsonObject {{QStringLiteral("userId"), _f->user()},
                    {QStringLiteral("encryptedFiledropKey"),
                        QString::fromLatin1(
                            EncryptionHelper::encryptStringAsymmetric(_f->account()->e2e()->publicKey, dropKey)
                                .toBase64())}}}}};
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QByteArray document, signature;
        QVERIFY(_f->server().e2eeMetadata(id, &document, &signature));
        QJsonObject outer = QJsonDocument::fromJson(document).object();
        outer.insert(QStringLiteral("filedrop"), QJsonObject {{serverName, record}});
        _f->server().setE2eeMetadata(id, QJsonDocument(outer).toJson(), signature);

        // One run moves the entry into the file list, the next downloads the file.
        _f->runSync();
        for (int i = 0; i < 3 && !QFile::exists(_f->localRoot() + QStringLiteral("Secret/dropped.txt")); ++i)
            _f->runSync();
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/dropped.txt")), plain);
        const auto metadata = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(metadata);
        QVERIFY(!metadata->isFileDropPresent());
        QCOMPARE(serverNameOf(metadata, QStringLiteral("dropped.txt")), serverName);
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryption)
#include "testsyncencryption.moc"
