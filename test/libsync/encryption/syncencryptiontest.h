#pragma once

// Shared set-up of the tests of encrypted folders synced end to end through the engine
// against the development server: an account with keys and the folder "Secret", synced
// and encrypted as the settings window would, in each test; another computer of the same
// user; and readers of what the server stores.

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

class SyncEncryptionTest : public QObject
{
    Q_OBJECT

protected:
    /// How long one step (a sync, a job, a request reaching the server) may take on a
    /// loaded machine.
    static constexpr int stepMs = 120000;

    static QByteArray readLocal(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    static void writeLocal(const QString &path, const QByteArray &content)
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
        TBK::AccountPtr account;
        std::unique_ptr<TBK::SyncJournalDb> journal;
        std::unique_ptr<TBK::SyncEngine> engine;
        QString root() const { return dir.path() + QStringLiteral("/"); }
        bool sync()
        {
            QSignalSpy finished(engine.get(), &TBK::SyncEngine::finished);
            engine->startSync();
            if (finished.isEmpty() && !finished.wait(stepMs))
                return false;
            return finished.first().first().toBool();
        }
        /// A run of this computer while the other one is in the middle of its own (from one of
        /// its signals): the process keeps runs exclusive, two computers do not.
        bool syncDuringAnotherRun()
        {
            const bool wasRunning = TBK::SyncEngine::s_anySyncRunning;
            TBK::SyncEngine::s_anySyncRunning = false;
            const bool result = sync();
            TBK::SyncEngine::s_anySyncRunning = wasRunning;
            return result;
        }
    };

    /// Every file below a synced folder with its content, the journal left out.
    static QMap<QString, QByteArray> filesBelow(const QString &root)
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

    std::unique_ptr<SyncEngineFixture> _f;

    qint64 fileIdOf(const QString &path) { return _f->server().stat(_f->user(), path)->fileId; }

    /// The decrypted metadata of a server folder (by server path), or null.
    QSharedPointer<TBK::FolderMetadata> metadataOf(
        const TBK::AccountPtr &account, const QString &serverPath, const QString &top)
    {
        TBK::EncryptedFolderMetadataHandler handler(account, serverPath, QStringLiteral("/"), nullptr, top);
        QSignalSpy spy(&handler, &TBK::EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(TBK::EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        if (!spy.wait(stepMs) || spy.first().first().toInt() != 200)
            return {};
        return handler.folderMetadata();
    }

    /// What `account` reads of the metadata stored for a server folder, straight from the
    /// server's store (bob has no WebDAV access to alice's folder here); null when refused.
    QSharedPointer<TBK::FolderMetadata> storedMetadata(
        const TBK::AccountPtr &account, const QString &serverPath, const QSharedPointer<TBK::FolderMetadata> &root = {})
    {
        QByteArray document, signature;
        if (!_f->server().e2eeMetadata(fileIdOf(serverPath), &document, &signature))
            return {};
        const QJsonObject data {{QStringLiteral("meta-data"), QString::fromUtf8(document)}};
        const QByteArray reply =
            QJsonDocument(QJsonObject {{QStringLiteral("ocs"), QJsonObject {{QStringLiteral("data"), data}}}})
                .toJson(QJsonDocument::Compact);
        TBK::RootEncryptedFolderInfo info = TBK::RootEncryptedFolderInfo::makeDefault();
        if (root) {
            info = TBK::RootEncryptedFolderInfo(QStringLiteral("Secret"), root->metadataKeyForEncryption(),
                root->metadataKeyForDecryption(), root->keyChecksums());
            info.userCertificates = root->verifiedUserCertificates();
        }
        auto metadata = QSharedPointer<TBK::FolderMetadata>::create(account, QString(), reply, info, signature);
        QSignalSpy spy(metadata.data(), &TBK::FolderMetadata::setupComplete);
        if (!spy.wait(stepMs) || !metadata->isValid())
            return {};
        return metadata;
    }

    QString serverNameOf(const QSharedPointer<TBK::FolderMetadata> &metadata, const QString &plain)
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
    UsersJobResult runUsersJob(TBK::UpdateE2eeFolderUsersMetadataJob::Operation operation, const QString &user)
    {
        const int before = _f->requests().size();
        auto *job = new TBK::UpdateE2eeFolderUsersMetadataJob(
            _f->account(), &_f->journal(), QStringLiteral("/"), operation, QStringLiteral("Secret"), user);
        QSignalSpy finished(job, &TBK::UpdateE2eeFolderUsersMetadataJob::finished);
        job->start();
        UsersJobResult result;
        if (finished.isEmpty() && !finished.wait(stepMs)) {
            // Stopped here, before the fixture it works on goes.
            delete job;
            return result;
        }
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
        client->journal = std::make_unique<TBK::SyncJournalDb>(client->root() + QStringLiteral(".sync_second.db"));
        client->engine = std::make_unique<TBK::SyncEngine>(
            client->account, client->root(), TBK::SyncOptions(), QStringLiteral("/"), client->journal.get());
        return client;
    }

    TBK::FolderMetadata::EncryptedFile entryOf(
        const QSharedPointer<TBK::FolderMetadata> &metadata, const QString &plain)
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
        const QByteArray fileNonce = TBK::EncryptionHelper::generateRandom(16);
        QByteArray cipher, fileTag;
        if (!TBK::EncryptionHelper::dataEncryption(fileKey, fileNonce, content, cipher, fileTag))
            return {};
        const QString serverName = QString::fromLatin1(TBK::EncryptionHelper::generateRandomFilename());
        if (!_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, cipher))
            return {};
        const QJsonObject entry {{QStringLiteral("key"), QString::fromLatin1(fileKey.toBase64())},
            {QStringLiteral("filename"), plainName}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
            {QStringLiteral("nonce"), QString::fromLatin1(fileNonce.toBase64())},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(fileTag.toBase64())}};
        const QByteArray dropKey = TBK::EncryptionHelper::generateRandom(16),
                         dropNonce = TBK::EncryptionHelper::generateRandom(16);
        QByteArray dropTag;
        const QByteArray dropCipher = TBK::EncryptionHelper::gzipThenEncryptData(
            dropKey, QJsonDocument(entry).toJson(QJsonDocument::Compact), dropNonce, dropTag);
        const QJsonObject record {{QStringLiteral("ciphertext"), QString::fromLatin1(dropCipher.toBase64())},
            {QStringLiteral("nonce"), QString::fromLatin1(dropNonce.toBase64())},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(dropTag.toBase64())},
            {QStringLiteral("users"),
                QJsonArray {QJsonObject {{QStringLiteral("userId"), _f->user()},
                    {QStringLiteral("encryptedFiledropKey"),
                        QString::fromLatin1(
                            TBK::EncryptionHelper::encryptStringAsymmetric(_f->account()->e2e()->publicKey, dropKey)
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

    /// Marks a folder of alice's encrypted, as the settings window would (of the second
    /// computer when given); false on failure.
    bool encryptFolder(const QString &path, SecondClient *on = nullptr)
    {
        TBK::EncryptFolderJob job(on ? on->account : _f->account(), on ? on->journal.get() : &_f->journal(), path, path,
            QStringLiteral("/"), QByteArray::number(fileIdOf(path)));
        QSignalSpy encrypted(&job, &TBK::EncryptFolderJob::finished);
        job.start();
        return encrypted.wait(stepMs) && encrypted.first().first().toInt() == int(TBK::EncryptFolderJob::Success);
    }

    /// The plain folder Later, made on the server and synced on both computers: the second
    /// computer's client, or none when that failed.
    std::unique_ptr<SecondClient> laterSyncedOnBothComputers()
    {
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Later"));
        if (!_f->runSync())
            return {};
        auto second = secondClient();
        if (!second || !second->sync())
            return {};
        return second;
    }

    /// Holds the uploads of Later/x.txt at the server until the faults are cleared.
    TBK::DevServerFault holdUploadOfX()
    {
        TBK::DevServerFault hold;
        hold.verb = "PUT";
        hold.pathPattern = QStringLiteral(".*/Later/x\\.txt");
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        return hold;
    }

    /// Whether a request that `fault` matches reached the server (since the log was cleared).
    bool arrived(const TBK::DevServerFault &fault)
    {
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(fault.pathPattern));
        for (const auto &request : _f->requests()) {
            if (request.method == fault.verb && pattern.match(request.path).hasMatch())
                return true;
        }
        return false;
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
        // Keys as a first set-up made them; the making of keys is tested on its own.
        QVERIFY(E2eeFixture::takeExistingKeys(_f->server(), _f->account()));

        // An empty folder, synced, then encrypted as the settings window would.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Secret"));
        QVERIFY(_f->runSync());
        TBK::EncryptFolderJob job(_f->account(), &_f->journal(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(fileIdOf(QStringLiteral("Secret"))));
        QSignalSpy encrypted(&job, &TBK::EncryptFolderJob::finished);
        job.start();
        QVERIFY(encrypted.wait(stepMs));
        QCOMPARE(encrypted.first().first().toInt(), int(TBK::EncryptFolderJob::Success));
        QVERIFY(_f->runSync());
    }

    void cleanup() { _f.reset(); }
};
