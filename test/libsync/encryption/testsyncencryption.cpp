// Encrypted folders synced end to end through the engine against the development server:
// uploads appear only under random names with cipher text, a fresh client with the
// mnemonic reads them back, tampering fails a download without touching the local copy,
// and deletions reach the server and the metadata.

#include "e2eefixture.h"
#include "syncenginefixture.h"

#include "encryption/clientsideencryptionjobs.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/encryptionhelper.h"
#include "encryption/foldermetadata.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "engine/syncengine.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace TBK;

namespace {

QByteArray readLocal(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeLocal(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    // Older than the minimum age of an upload.
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
}

/// Another machine of the same user: its own folder, journal and keychain entries.
struct SecondClient
{
    QTemporaryDir dir;
    AccountPtr account;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<SyncEngine> engine;
    QString root() const { return dir.path() + QStringLiteral("/"); }
    bool sync()
    {
        QSignalSpy finished(engine.get(), &SyncEngine::finished);
        engine->startSync();
        if (finished.isEmpty() && !finished.wait(60000))
            return false;
        return finished.first().first().toBool();
    }
    /// A run of this computer while the other one is in the middle of its own (from one of
    /// its signals): the process keeps runs exclusive, two computers do not.
    bool syncDuringAnotherRun()
    {
        const bool wasRunning = SyncEngine::s_anySyncRunning;
        SyncEngine::s_anySyncRunning = false;
        const bool result = sync();
        SyncEngine::s_anySyncRunning = wasRunning;
        return result;
    }
};

/// Every file below a synced folder with its content, the journal left out.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).fileName().startsWith(QLatin1String(".sync_")))
            files.insert(path.mid(root.size()), readLocal(path));
    }
    return files;
}

} // namespace

class TestSyncEncryption : public QObject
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
        ChangedBefore, // someone changes the plain copy before the run that mends it
        ChangedWhileMending, // ... during that run, after its discovery
    };
    Q_ENUM(PlainRemoval)
    /// What the user does to the local file before the run that mends the plain copy.
    enum class LocalChange { Kept, Removed, Renamed };
    Q_ENUM(LocalChange)
    /// What the user does about a shared user's certificate that changed.
    enum class ChangedCertificate {
        Accepted,
        RemovedFromForgery, // the folder's document is signed only with the changed certificate
        RemovedFromTrustedDocument, // ... by this account, listing the changed certificate
    };
    Q_ENUM(ChangedCertificate)
    /// How the content upload of a file fails once its new key is stored in the metadata.
    enum class ContentUpload {
        Status500,
        Status507,
        Cut, // the connection closes part-way through every request body
        ChangedElsewhere, // another computer stored the file after discovery: 412
        AnswerLost, // stored, but the answer is lost: Qt sends again and gets 412
        AnswerLostCheckFails, // as AnswerLost, and the read-back of the tag gets a 503
        AnswerLostWholeFile, // as AnswerLost, and the server ignores the read-back's range
        NewNameElsewhere, // another computer stored a new file of the same name
    };
    Q_ENUM(ContentUpload)

private:
    std::unique_ptr<SyncEngineFixture> _f;

    qint64 fileIdOf(const QString &path) { return _f->server().stat(_f->user(), path)->fileId; }

    /// The decrypted metadata of a server folder (by server path), or null.
    QSharedPointer<FolderMetadata> metadataOf(const AccountPtr &account, const QString &serverPath, const QString &top)
    {
        EncryptedFolderMetadataHandler handler(account, serverPath, QStringLiteral("/"), nullptr, top);
        QSignalSpy spy(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        if (!spy.wait(30000) || spy.first().first().toInt() != 200)
            return {};
        return handler.folderMetadata();
    }

    /// What `account` reads of the metadata stored for a server folder, straight from the
    /// server's store (bob has no WebDAV access to alice's folder here); null when refused.
    QSharedPointer<FolderMetadata> storedMetadata(
        const AccountPtr &account, const QString &serverPath, const QSharedPointer<FolderMetadata> &root = {})
    {
        QByteArray document, signature;
        if (!_f->server().e2eeMetadata(fileIdOf(serverPath), &document, &signature))
            return {};
        const QJsonObject data {{QStringLiteral("meta-data"), QString::fromUtf8(document)}};
        const QByteArray reply =
            QJsonDocument(QJsonObject {{QStringLiteral("ocs"), QJsonObject {{QStringLiteral("data"), data}}}})
                .toJson(QJsonDocument::Compact);
        RootEncryptedFolderInfo info = RootEncryptedFolderInfo::makeDefault();
        if (root) {
            info = RootEncryptedFolderInfo(QStringLiteral("Secret"), root->metadataKeyForEncryption(),
                root->metadataKeyForDecryption(), root->keyChecksums());
            info.userCertificates = root->verifiedUserCertificates();
        }
        auto metadata = QSharedPointer<FolderMetadata>::create(account, QString(), reply, info, signature);
        QSignalSpy spy(metadata.data(), &FolderMetadata::setupComplete);
        if (!spy.wait(20000) || !metadata->isValid())
            return {};
        return metadata;
    }

    QString serverNameOf(const QSharedPointer<FolderMetadata> &metadata, const QString &plain)
    {
        if (!metadata)
            return {};
        for (const auto &file : metadata->files()) {
            if (file.originalFilename == plain)
                return file.encryptedFilename;
        }
        return {};
    }

    /// The server's capabilities with the encryption entry it announces.
    QString _apiVersion = QStringLiteral("2.0");
    QVariantMap capabilities()
    {
        auto map = _f->server().capabilities().toVariantMap();
        map.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), _apiVersion}});
        return map;
    }

    void switchApiVersion(const QString &version)
    {
        _apiVersion = version;
        _f->server().announceEndToEndEncryption(version);
        _f->account()->setCapabilities(capabilities());
    }

    struct UsersJobResult
    {
        int code = -2;
        QString message;
        int locks = 0;
        int unlocks = 0;
    };
    UsersJobResult runUsersJob(UpdateE2eeFolderUsersMetadataJob::Operation operation, const QString &user)
    {
        const int before = _f->requests().size();
        auto *job = new UpdateE2eeFolderUsersMetadataJob(
            _f->account(), &_f->journal(), QStringLiteral("/"), operation, QStringLiteral("Secret"), user);
        QSignalSpy finished(job, &UpdateE2eeFolderUsersMetadataJob::finished);
        job->start();
        UsersJobResult result;
        if (finished.isEmpty() && !finished.wait(60000))
            return result;
        result.code = finished.first().at(0).toInt();
        result.message = finished.first().at(1).toString();
        const auto log = _f->requests();
        for (int i = before; i < log.size(); ++i) {
            if (log.at(i).path.contains(QLatin1String("/lock/")))
                (log.at(i).method == "POST" ? result.locks : result.unlocks)++;
        }
        return result;
    }

    std::unique_ptr<SecondClient> secondClient()
    {
        auto client = std::make_unique<SecondClient>();
        client->account = E2eeFixture::makeAccount(_f->server(), _f->user());
        client->account->setCapabilities(capabilities());
        client->account->setAskUserForMnemonic(true);
        const QString mnemonic = _f->account()->e2e()->mnemonic;
        client->account->e2e()->setMnemonicPrompt(
            [mnemonic](const QString &, const QString &) -> std::optional<QString> { return mnemonic; });
        if (E2eeFixture::initializeKeys(client->account) != 0)
            return {};
        client->journal = std::make_unique<SyncJournalDb>(client->root() + QStringLiteral(".sync_second.db"));
        client->engine = std::make_unique<SyncEngine>(
            client->account, client->root(), SyncOptions(), QStringLiteral("/"), client->journal.get());
        return client;
    }

    FolderMetadata::EncryptedFile entryOf(const QSharedPointer<FolderMetadata> &metadata, const QString &plain)
    {
        if (metadata) {
            for (const auto &file : metadata->files()) {
                if (file.originalFilename == plain)
                    return file;
            }
        }
        return {};
    }

    /// What the independent reader says of a stored document and one file in it ("ok").
    QByteArray independentCheck(const QByteArray &document, const QByteArray &signature, const QString &serverName,
        const QByteArray &encrypted, const QByteArray &plain)
    {
        QTemporaryDir dir;
        auto write = [&](const char *name, const QByteArray &data) {
            QFile f(dir.filePath(QString::fromLatin1(name)));
            return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
        };
        if (!write("doc.json", document) || !write("sig.b64", signature) ||
            !write("key.pem", _f->account()->e2e()->privateKey) || !write("file.enc", encrypted) ||
            !write("file.plain", plain))
            return "could not write the inputs";
        QProcess python;
        python.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral(E2EE_INDEPENDENT_CHECK), dir.filePath(QStringLiteral("doc.json")),
                dir.filePath(QStringLiteral("sig.b64")), dir.filePath(QStringLiteral("key.pem")), _f->user(),
                serverName, dir.filePath(QStringLiteral("file.enc")), dir.filePath(QStringLiteral("file.plain"))});
        if (!python.waitForFinished(60000))
            return "the check did not end";
        return QByteArray(python.readAllStandardOutput() + python.readAllStandardError()).trimmed();
    }

    /// Puts a file into Secret the way a filedrop share does: its content under a random
    /// name, its entry in the unsigned filedrop part for this user. Returns the server name.
    QString dropFile(const QString &plainName, const QByteArray &content, const QByteArray &fileKey)
    {
        const QByteArray fileNonce = EncryptionHelper::generateRandom(16);
        QByteArray cipher, fileTag;
        if (!EncryptionHelper::dataEncryption(fileKey, fileNonce, content, cipher, fileTag))
            return {};
        const QString serverName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        if (!_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, cipher))
            return {};
        const QJsonObject entry {{QStringLiteral("key"), QString::fromLatin1(fileKey.toBase64())},
            {QStringLiteral("filename"), plainName}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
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
        if (!_f->server().e2eeMetadata(id, &document, &signature))
            return {};
        QJsonObject outer = QJsonDocument::fromJson(document).object();
        QJsonObject filedrop = outer.value(QStringLiteral("filedrop")).toObject();
        filedrop.insert(serverName, record);
        outer.insert(QStringLiteral("filedrop"), filedrop);
        _f->server().setE2eeMetadata(id, QJsonDocument(outer).toJson(), signature);
        return serverName;
    }

private slots:
    void init()
    {
        _f = std::make_unique<SyncEngineFixture>();
        QVERIFY2(_f->setupError().isEmpty(), qPrintable(_f->setupError()));
        _apiVersion = QString::fromLatin1(QTest::currentDataTag()).startsWith(QLatin1String("legacy"))
            ? QStringLiteral("1.2")
            : QStringLiteral("2.0");
        _f->server().announceEndToEndEncryption(_apiVersion);
        _f->account()->setCapabilities(capabilities());
        _f->account()->setProperty("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        _f->account()->setE2eEncryptionKeysGenerationAllowed(true);
        QCOMPARE(E2eeFixture::initializeKeys(_f->account()), 1);

        // An empty folder, synced, then encrypted as the settings window would.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Secret"));
        QVERIFY(_f->runSync());
        EncryptFolderJob job(_f->account(), &_f->journal(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(fileIdOf(QStringLiteral("Secret"))));
        QSignalSpy encrypted(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(encrypted.wait(30000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        QVERIFY(_f->runSync());
    }

    void cleanup() { _f.reset(); }

    void uploadDownloadTamperDelete()
    {
        // The encrypted temporaries go into a folder of this test alone.
        QTemporaryDir tmp;
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        const QString local = _f->localRoot();
        const QByteArray textA = "plain text of a, never on the server";
        const QByteArray textB = QByteArray(300000, 'b') + "end";
        writeLocal(local + QStringLiteral("Secret/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.bin"), textB);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        // No encrypted temporary is left behind.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        if (oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", oldTmp);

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
        auto bob = E2eeFixture::accountWithKeys(_f->server(), QStringLiteral("bob"));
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
        auto bob = E2eeFixture::accountWithKeys(_f->server(), QStringLiteral("bob"));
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
            auto *job = new UpdateE2eeFolderUsersMetadataJob(_f->account(), &_f->journal(), QStringLiteral("/"),
                operation, QStringLiteral("Secret"), QStringLiteral("bob"));
            job->start();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), 60000);
            delete job; // the kill: nothing of the change goes on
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
        // Folder creation whose encryption flag is refused: the new folder is rolled back.
        QTest::newRow("nested folder not encrypted")
            << QByteArray("PUT") << QStringLiteral(".*/encrypted/.*") << QStringLiteral("Secret/new/");
        // A content upload that fails: its metadata entry is rolled back with the unlock.
        QTest::newRow("content upload fails")
            << QByteArray("PUT") << QStringLiteral(".*/remote.php/dav/files/alice/Secret/[0-9a-f]{32}")
            << QStringLiteral("Secret/f.txt");
        // The unlock after a good upload fails: the item is an error, not a success.
        QTest::newRow("unlock fails") << QByteArray("DELETE") << QStringLiteral(".*/lock/.*")
                                      << QStringLiteral("Secret/g.txt");
    }

    void failures()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, pattern);
        QFETCH(QString, path);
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
        QVERIFY(fetched.wait(30000));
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
        QVERIFY(cleared.wait(20000));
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

    void movedFolderTakesWhatWasSeenAlong()
    {
        // A second version raises the folder's counter above a new folder's.
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        // Moved on the server (by another client, say): the local folder follows.
        QVERIFY(_f->server().move(_f->user(), QStringLiteral("Secret"), QStringLiteral("Moved")));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Moved/a.txt")), QByteArray("a"));
        QVERIFY(_f->account()->e2e()->isMetadataRemembered(_f->account(), QStringLiteral("Moved"), QByteArray()));

        // A folder made anew at the old place and encrypted starts a history of its own.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Secret"));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        EncryptFolderJob job(_f->account(), &_f->journal(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(fileIdOf(QStringLiteral("Secret"))));
        QSignalSpy encrypted(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(encrypted.wait(30000));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        writeLocal(_f->localRoot() + QStringLiteral("Secret/b.txt"), "b");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(!serverNameOf(
            metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret")), QStringLiteral("b.txt"))
                     .isEmpty());
    }

    /// Every file the server keeps (content, versions, trash, database) that contains `text`.
    QStringList serverFilesContaining(const QByteArray &text)
    {
        QStringList found;
        QDirIterator it(
            _f->server().dataDir(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
                found.append(path);
        }
        return found;
    }

    void renamedEncryptedFolderStaysEncrypted_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("top folder") << QStringLiteral("Secret") << QStringLiteral("Moved");
        QTest::newRow("nested folder") << QStringLiteral("Secret/sub") << QStringLiteral("Secret/renamed");
        QTest::newRow("nested folder into another")
            << QStringLiteral("Secret/sub") << QStringLiteral("Secret/other/sub");
    }

    void renamedEncryptedFolderStaysEncrypted()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text that stays on this computer";
        const QByteArray textB = "b: plain text one level down";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/deeper/b.txt"), textB);
        writeLocal(local + QStringLiteral("Secret/other/keep.txt"), "keep");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);

        QVERIFY(QDir().rename(local + from, local + to));
        const QString newA =
            to + (from == QLatin1String("Secret") ? QStringLiteral("/sub/a.txt") : QStringLiteral("/a.txt"));
        const QString newB = to +
            (from == QLatin1String("Secret") ? QStringLiteral("/sub/deeper/b.txt") : QStringLiteral("/deeper/b.txt"));

        // A first run whose creations and moves all fail leaves the server's encrypted copy.
        DevServerFault fault;
        fault.pathPattern = QStringLiteral(".*");
        fault.status = 503;
        fault.count = -1;
        for (const QByteArray &verb : {QByteArray("MKCOL"), QByteArray("MOVE"), QByteArray("PUT")}) {
            fault.verb = verb;
            _f->server().addFault(fault);
        }
        _f->runSync();
        _f->server().clearFaults();
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        QCOMPARE(readLocal(local + newA), textA);
        QCOMPARE(readLocal(local + newB), textB);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/deeper/b.txt")), textB);

        // Then two runs that go through.
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        QCOMPARE(readLocal(local + newA), textA);
        QCOMPARE(readLocal(local + newB), textB);
        const QString keep = from == QLatin1String("Secret") ? to + QStringLiteral("/other/keep.txt")
                                                             : QStringLiteral("Secret/other/keep.txt");
        QCOMPARE(readLocal(local + keep), QByteArray("keep"));
        // The top folder keeps its identity (and so its keys) where it was moved.
        const QString top = to.section(QLatin1Char('/'), 0, 0);
        QCOMPARE(fileIdOf(top), secretId);
        if (top != QLatin1String("Secret"))
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret")));
        QVERIFY(_f->server().e2eeLockToken(secretId).isEmpty());

        // Another computer reads the files at their new place, from cipher text.
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + newA), textA);
        QCOMPARE(readLocal(second->root() + newB), textB);
        QVERIFY(!QFile::exists(second->root() + from));
        if (from == QLatin1String("Secret")) {
            SyncJournalFileRecord moved, child;
            QVERIFY(_f->journal().getFileRecord(to, &moved) && moved.isValid() && moved.isE2eEncrypted());
            QVERIFY(_f->journal().getFileRecord(to + QStringLiteral("/sub"), &child) && child.isValid());
            QVERIFY2(
                child._e2eMangledName.startsWith((to + QLatin1Char('/')).toUtf8()), child._e2eMangledName.constData());
        }

        // The tree goes on syncing at its new place: a change goes up encrypted.
        const QByteArray changedA = "a, changed after the move, still only here in the clear";
        writeLocal(local + newA, changedA);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(serverFilesContaining(changedA).isEmpty(), "the changed a.txt reached the server in the clear");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + newA), changedA);
    }

    void encryptedFolderThatCannotBeMovedStaysOnBothSides()
    {
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text that stays on this computer";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        // The server allows no rename of the folder.
        QVERIFY(_f->server().setPermissions(_f->user(), QStringLiteral("Secret"), "DCK"));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));

        QVERIFY(QDir().rename(local + QStringLiteral("Secret"), local + QStringLiteral("Moved")));
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            const bool ok = _f->runSync();
            QVERIFY2(!ok ||
                    (_f->item(QStringLiteral("Moved")) &&
                        _f->item(QStringLiteral("Moved"))->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR),
                "expected the move to be refused with an error");
            QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved")));
            QCOMPARE(fileIdOf(QStringLiteral("Secret")), secretId);
            QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/a.txt")), textA);
        }
        QVERIFY2(_f->item(QStringLiteral("Moved")) &&
                _f->item(QStringLiteral("Moved"))->_errorString.contains(QLatin1String("could not be moved")),
            "expected an error on the moved folder");
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);
    }

    void fileMovedOutOfAnEncryptedFolder()
    {
        const QString local = _f->localRoot();
        const QByteArray textA = "a: moved out of the encrypted folder by the user";
        const QByteArray textB = "b: stays in the encrypted folder";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), textB);
        writeLocal(local + QStringLiteral("Plain/x.txt"), "x");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QVERIFY(QFile::rename(local + QStringLiteral("Secret/sub/a.txt"), local + QStringLiteral("Plain/a.txt")));
        for (int run = 0; run < 2; ++run)
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        // What the user put into a plain folder is a plain file there; nothing else is.
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/a.txt")), textA);
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        QCOMPARE(readLocal(local + QStringLiteral("Plain/a.txt")), textA);
        QCOMPARE(readLocal(local + QStringLiteral("Secret/sub/b.txt")), textB);
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Plain/a.txt"), &record) && record.isValid());
        QVERIFY(record._e2eMangledName.isEmpty());
        const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        const auto sub = metadataOf(_f->account(),
            QStringLiteral("Secret/") + serverNameOf(root, QStringLiteral("sub")), QStringLiteral("Secret"));
        QVERIFY(sub);
        QVERIFY(serverNameOf(sub, QStringLiteral("a.txt")).isEmpty());
        QVERIFY(!serverNameOf(sub, QStringLiteral("b.txt")).isEmpty());

        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.txt")), textB);
        QVERIFY(!QFile::exists(second->root() + QStringLiteral("Secret/sub/a.txt")));

        // It goes on syncing as the plain file it now is.
        writeLocal(local + QStringLiteral("Plain/a.txt"), "changed in the plain folder");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/a.txt")),
            QByteArray("changed in the plain folder"));
    }

    void folderMovedOutOfAnEncryptedFolder()
    {
        // A nested encrypted folder moved by the user into a plain folder becomes a plain
        // folder there, with everything below it; the encrypted original goes. It goes on
        // syncing, on both computers.
        const QString local = _f->localRoot();
        const QByteArray textA = "a: in the folder moved out";
        const QByteArray textB = "b: one level further down in the folder moved out";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/deeper/b.txt"), textB);
        writeLocal(local + QStringLiteral("Secret/stays.txt"), "stays");
        writeLocal(local + QStringLiteral("Plain/x.txt"), "x");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QVERIFY(QDir().rename(local + QStringLiteral("Secret/sub"), local + QStringLiteral("Plain/sub")));
        for (int run = 0; run < 2; ++run)
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/a.txt")), textA);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/deeper/b.txt")), textB);
        for (const QString &path : {QStringLiteral("Plain/sub"), QStringLiteral("Plain/sub/deeper")}) {
            SyncJournalFileRecord record;
            QVERIFY(_f->journal().getFileRecord(path, &record) && record.isValid());
            QVERIFY2(!record.isE2eEncrypted(), qPrintable(path));
        }
        const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(root);
        QVERIFY2(serverNameOf(root, QStringLiteral("sub")).isEmpty(), "the encrypted original is still listed");
        QVERIFY(!serverNameOf(root, QStringLiteral("stays.txt")).isEmpty());
        QCOMPARE(readLocal(local + QStringLiteral("Plain/sub/deeper/b.txt")), textB);

        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/sub/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/sub/deeper/b.txt")), textB);
        QVERIFY(!QFileInfo::exists(second->root() + QStringLiteral("Secret/sub")));

        writeLocal(local + QStringLiteral("Plain/sub/deeper/b.txt"), "changed in the plain folder");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/deeper/b.txt")),
            QByteArray("changed in the plain folder"));
    }

    /// Marks a folder of alice's encrypted, as the settings window would (of the second
    /// computer when given); false on failure.
    bool encryptFolder(const QString &path, SecondClient *on = nullptr)
    {
        EncryptFolderJob job(on ? on->account : _f->account(), on ? on->journal.get() : &_f->journal(), path, path,
            QStringLiteral("/"), QByteArray::number(fileIdOf(path)));
        QSignalSpy encrypted(&job, &EncryptFolderJob::finished);
        job.start();
        return encrypted.wait(30000) && encrypted.first().first().toInt() == int(EncryptFolderJob::Success);
    }

    /// Whether a request that `fault` matches reached the server (since the log was cleared).
    bool arrived(const DevServerFault &fault)
    {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(fault.pathPattern));
        for (const auto &request : _f->requests()) {
            if (request.method == fault.verb && pattern.match(request.path).hasMatch())
                return true;
        }
        return false;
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
        QTest::newRow("plain copy changed by someone else while it is mended")
            << EncryptedWhen::WhileHeld << PlainRemoval::ChangedWhileMending << LocalChange::Kept;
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
        const QByteArray deep = "deep: saved in a new folder inside the folder encrypted before the run";
        writeLocal(local + QStringLiteral("Later/x.txt"), text);
        if (when == EncryptedWhen::BeforeTheRun)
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
            QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), 60000);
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
        QVERIFY(finished.wait(60000));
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
        if (plainRemoval == PlainRemoval::Killed) {
            _f->server().addFault(removal);
            _f->server().clearRequestLog();
            _f->engine().startSync();
            QTRY_VERIFY_WITH_TIMEOUT(arrived(removal), 60000);
            _f->resetEngine(); // the kill: nothing of the run goes on
            _f->server().clearFaults();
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

        QStringList reported;
        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
            disconnect(hook);
            for (const auto &item : _f->items())
                reported << item->_errorString;
        }
        const bool theirs = plainRemoval == PlainRemoval::FailsThenChanged ||
            plainRemoval == PlainRemoval::ChangedBefore || plainRemoval == PlainRemoval::ChangedWhileMending;
        QVERIFY(plainRemoval != PlainRemoval::ChangedWhileMending || changedThere);
        if (localChange == LocalChange::Removed)
            QVERIFY(!QFile::exists(local + QStringLiteral("Later/x.txt")));
        else
            QCOMPARE(readLocal(local + QStringLiteral("Later/") + name), text);
        QVERIFY2(serverFilesContaining(text).isEmpty(), "the file stayed on the server in the clear");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->journal().unlistedCopiesIn(QStringLiteral("Later")).isEmpty(), "a removal is still pending");
        const int encryptedFiles = localChange == LocalChange::Removed ? 0 : 1;
        const int folders = when == EncryptedWhen::BeforeTheRun ? 1 : 0;
        if (theirs) {
            // Someone else's version is theirs: kept, and the user is told so at once.
            QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Later/x.txt")), changed);
            QVERIFY2(!reported.filter(QStringLiteral("changed or removed by someone else")).isEmpty() &&
                    !reported.filter(QStringLiteral("is kept")).isEmpty(),
                qPrintable(reported.join(QLatin1Char('\n'))));
            QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Later")).size(), encryptedFiles + 1);
        } else {
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Later/x.txt")));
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
        if (when == EncryptedWhen::BeforeTheRun) {
            QVERIFY2(serverFilesContaining(deep).isEmpty(), "deep.txt reached the server in the clear");
            QCOMPARE(readLocal(second->root() + QStringLiteral("Later/sub/deep.txt")), deep);
        }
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

    void encryptedFolderRenamedToATakenName_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("a plain folder on the server not synced yet") << QStringLiteral("on the server");
        QTest::newRow("made there while the move waited") << QStringLiteral("while the move waited");
        QTest::newRow("a plain folder synced before, removed here") << QStringLiteral("synced before");
        QTest::newRow("another encrypted folder synced before, removed here") << QStringLiteral("encrypted");
    }

    void encryptedFolderRenamedToATakenName()
    {
        // The user renames Secret to Moved where the server has another Moved: its contents
        // never go up in the clear nor into another folder, and both folders stay on the
        // server as they were.
        QFETCH(QString, how);
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text of a renamed encrypted folder";
        const QByteArray textB = "b: one level down in the renamed encrypted folder";
        writeLocal(local + QStringLiteral("Secret/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), textB);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());

        auto makePlainMoved = [&] {
            QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Moved")));
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Moved/theirs.txt"), "theirs"));
        };
        if (how == QLatin1String("on the server")) {
            makePlainMoved();
        } else if (how == QLatin1String("synced before")) {
            makePlainMoved();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QVERIFY(QDir(local + QStringLiteral("Moved")).removeRecursively());
        } else if (how == QLatin1String("encrypted")) {
            QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Moved")));
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QVERIFY(encryptFolder(QStringLiteral("Moved")));
            writeLocal(local + QStringLiteral("Moved/theirs.txt"), "theirs");
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QVERIFY(QDir(local + QStringLiteral("Moved")).removeRecursively());
        }
        QVERIFY(QDir().rename(local + QStringLiteral("Secret"), local + QStringLiteral("Moved")));
        if (how == QLatin1String("while the move waited")) {
            DevServerFault fault;
            fault.verb = "MOVE";
            fault.pathPattern = QStringLiteral(".*");
            fault.status = 412;
            fault.count = 1;
            _f->server().addFault(fault);
            _f->runSync();
            _f->server().clearFaults();
            makePlainMoved();
        }
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
            QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
            QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        }
        if (how == QLatin1String("encrypted")) {
            const auto other = metadataOf(_f->account(), QStringLiteral("Moved"), QStringLiteral("Moved"));
            QVERIFY(other);
            QVERIFY(!serverNameOf(other, QStringLiteral("theirs.txt")).isEmpty());
            QVERIFY(serverNameOf(other, QStringLiteral("a.txt")).isEmpty());
            QVERIFY(serverNameOf(other, QStringLiteral("sub")).isEmpty());
        } else {
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved/a.txt")));
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved/sub")));
            QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Moved/theirs.txt")), QByteArray("theirs"));
        }
        QCOMPARE(fileIdOf(QStringLiteral("Secret")), secretId);
        QCOMPARE(readLocal(local + QStringLiteral("Moved/a.txt")), textA);
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/b.txt")), textB);
        QVERIFY(!QFile::exists(local + QStringLiteral("Moved/theirs.txt")));
        const auto refused = _f->item(QStringLiteral("Moved"));
        QVERIFY2(refused && refused->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR &&
                refused->_errorString.contains(QLatin1String("cannot take the name")),
            "expected an error for the renamed folder");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.txt")), textB);

        // Given a free name, the folder is moved on the server, still encrypted.
        QVERIFY(QDir().rename(local + QStringLiteral("Moved"), local + QStringLiteral("Renamed")));
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        QCOMPARE(fileIdOf(QStringLiteral("Renamed")), secretId);
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Renamed/sub/b.txt")), textB);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Renamed/a.txt")), textA);
    }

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
            QVERIFY(fetched.wait(30000));
            QCOMPARE(fetched.first().first().toInt(), 200);
            crashed.folderMetadata()->addEncryptedFile({EncryptionHelper::generateRandom(16), "text/plain",
                EncryptionHelper::generateRandom(16), EncryptionHelper::generateRandom(16),
                QString::fromLatin1(EncryptionHelper::generateRandomFilename()), QStringLiteral("never.txt")});
            QSignalSpy uploaded(&crashed, &EncryptedFolderMetadataHandler::uploadFinished);
            crashed.uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
            QVERIFY(uploaded.wait(30000));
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
            QVERIFY(E2eeFixture::accountWithKeys(_f->server(), QStringLiteral("bob")));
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
        QTRY_VERIFY_WITH_TIMEOUT(heldRequests() >= (answerLost ? 2 : 1), 60000);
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

    void failedContentUploadLeavesEveryFileReadable_data()
    {
        QTest::addColumn<ContentUpload>("how");
        QTest::newRow("500") << ContentUpload::Status500;
        QTest::newRow("507, quota full") << ContentUpload::Status507;
        QTest::newRow("connection cut") << ContentUpload::Cut;
        QTest::newRow("changed on another computer after discovery, 412") << ContentUpload::ChangedElsewhere;
        // The mirror case: the server holds the new bytes, so the new key must stay.
        QTest::newRow("stored, the answer lost") << ContentUpload::AnswerLost;
        // A read-back that cannot tell is no proof that the server lacks the new bytes.
        QTest::newRow("stored, the answer lost, the read-back fails") << ContentUpload::AnswerLostCheckFails;
        QTest::newRow("stored, the answer lost, the read-back's range ignored") << ContentUpload::AnswerLostWholeFile;
        QTest::newRow("a new name saved on two computers at once") << ContentUpload::NewNameElsewhere;
    }

    void failedContentUploadLeavesEveryFileReadable()
    {
        // The metadata with the file's new key is stored under the folder's lock before the
        // content goes up. When the content does not reach the server, the lock is released
        // with rollback: no document names a key for bytes the server does not hold. A new
        // computer reads every file at once, the other computer goes on syncing, and this
        // one brings its version up at the next sync.
        QFETCH(ContentUpload, how);
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/b.txt"), "b: before");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto other = secondClient();
        QVERIFY(other);
        QVERIFY(other->sync());
        QCOMPARE(readLocal(other->root() + QStringLiteral("Secret/b.txt")), QByteArray("b: before"));

        const bool newName = how == ContentUpload::NewNameElsewhere;
        const QString name = newName ? QStringLiteral("Secret/n.txt") : QStringLiteral("Secret/b.txt");
        const QByteArray mine = newName ? "n: from this computer" : "b: from this computer";
        const QByteArray theirs = newName ? "n: from the other computer" : "b: from the other computer";
        writeLocal(local + name, mine);
        DevServerFault fault;
        fault.verb = "PUT";
        fault.pathPattern = QStringLiteral(".*/remote.php/dav/files/alice/Secret/[0-9a-f]{32}");
        fault.count = -1;
        switch (how) {
        case ContentUpload::Status500:
            fault.status = 500;
            break;
        case ContentUpload::Status507:
            fault.status = 507;
            break;
        case ContentUpload::Cut:
            fault.dropAfterBytes = 10;
            break;
        case ContentUpload::AnswerLost:
        case ContentUpload::AnswerLostCheckFails:
        case ContentUpload::AnswerLostWholeFile: {
            fault.dropAnswer = true;
            fault.count = 1;
            if (how == ContentUpload::AnswerLost)
                break;
            DevServerFault check;
            check.verb = "GET";
            check.pathPattern = fault.pathPattern;
            check.count = 1;
            if (how == ContentUpload::AnswerLostCheckFails)
                check.status = 503;
            else
                check.ignoreRange = true;
            _f->server().addFault(check);
            break;
        }
        case ContentUpload::ChangedElsewhere:
        case ContentUpload::NewNameElsewhere: {
            // The other computer's whole run falls between this one's discovery and upload.
            auto once = std::make_shared<bool>(false);
            connect(&_f->engine(), &SyncEngine::aboutToPropagate, this, [&, once](SyncFileItemVector &) {
                if (std::exchange(*once, true))
                    return;
                writeLocal(other->root() + name, theirs);
                QVERIFY(other->syncDuringAnotherRun());
            });
            break;
        }
        }
        if (fault.status || fault.dropAfterBytes >= 0 || fault.dropAnswer)
            _f->server().addFault(fault);
        _f->runSync();
        _f->server().clearFaults();
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QVERIFY(_f->server().e2eeLockToken(id).isEmpty());
        QVERIFY(_f->journal().e2EeLockedFolders().isEmpty());

        // What the server holds now: the version it got, readable by a new computer.
        QByteArray onServer = "b: before";
        if (how == ContentUpload::ChangedElsewhere || newName)
            onServer = theirs;
        else if (how == ContentUpload::AnswerLost || how == ContentUpload::AnswerLostCheckFails ||
            how == ContentUpload::AnswerLostWholeFile)
            onServer = mine;
        {
            auto fresh = secondClient();
            QVERIFY(fresh);
            QVERIFY2(fresh->sync(), "a new computer cannot read the folder after the failed upload");
            QCOMPARE(readLocal(fresh->root() + name), onServer);
            QCOMPARE(readLocal(fresh->root() + QStringLiteral("Secret/a.txt")), QByteArray("a"));
        }
        QVERIFY2(other->sync(), "the other computer is stuck after the failed upload");
        QCOMPARE(readLocal(other->root() + name), onServer);

        // This computer's next runs bring its version up (beside theirs, as a conflict copy).
        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto mineHere = filesBelow(local);
        QVERIFY2(mineHere.values().contains(mine), "this computer's version is lost");
        for (const auto &path : mineHere.keys()) {
            if (Utility::isConflictFile(path))
                mineHere.remove(path); // conflict copies stay on the computer that made them
        }
        auto fresh = secondClient();
        QVERIFY(fresh);
        QVERIFY(fresh->sync());
        QCOMPARE(filesBelow(fresh->root()), mineHere);
        QVERIFY(other->sync());
        QCOMPARE(filesBelow(other->root()), mineHere);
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

    void topFolderRenamedOnAnotherComputerIsFollowed()
    {
        // Another computer renames the encrypted top folder, which holds a nested one: this
        // computer follows, and edits go on crossing between the two.
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), "b");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QVERIFY(QDir().rename(second->root() + QStringLiteral("Secret"), second->root() + QStringLiteral("Moved")));
        QVERIFY(second->sync());
        QVERIFY(_f->server().stat(_f->user(), QStringLiteral("Moved")));

        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/b.txt")), QByteArray("b"));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/a.txt")), QByteArray("a"));
        QVERIFY(!QFile::exists(local + QStringLiteral("Secret")));
        SyncJournalFileRecord nested;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Moved/sub"), &nested) && nested.isValid());
        QVERIFY2(nested._e2eMangledName.startsWith("Moved/"), nested._e2eMangledName.constData());

        writeLocal(local + QStringLiteral("Moved/sub/b.txt"), "b, changed here");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Moved/sub/b.txt")), QByteArray("b, changed here"));
        writeLocal(second->root() + QStringLiteral("Moved/sub/c.txt"), "c, from there");
        QVERIFY(second->sync());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/c.txt")), QByteArray("c, from there"));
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
        QVERIFY(E2eeFixture::accountWithKeys(_f->server(), QStringLiteral("bob")));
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
