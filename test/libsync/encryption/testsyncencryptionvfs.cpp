// Encrypted folders with virtual files, through the engine against the development
// server: suffix placeholders under plain names that decrypt when pinned, and Cloud
// Files hydration that decrypts the stream and keeps the placeholder when the content
// does not verify.

#include "e2eefixture.h"
#include "syncenginefixture.h"

#include "cloudfilesenv.h"
#include "dravikversion.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/encryptionhelper.h"
#include "encryption/foldermetadata.h"
#include "platform/cloudfiles.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

using namespace TBK;
namespace CfApi = TBK::Platform::CloudFiles;

namespace {

// Takes one file through a real engine from the server to the local disk and checks that it is
// decrypted on the way. Before each test, init builds a fresh fixture, sets up keys and encrypts
// the folder Secret. The test then calls useVfs, which resets the engine with the plug-in, and
// addServerFile, which plants ciphertext and its metadata entry; the next runSync turns that entry
// into a placeholder. Content arrives either through a pin followed by another sync or through a
// direct hydration request. The tests share _f and _vfs, which cleanup drops again.
const QString suffix = QStringLiteral(".DravikRaroz_virtual");

// A file that cannot be opened reads as a marker text, so a missing file fails a comparison
// visibly and is not taken for an empty one.
QByteArray readLocal(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestSyncEncryptionVfs : public QObject
{
    Q_OBJECT

    QTemporaryDir _state;
    std::unique_ptr<SyncEngineFixture> _f;
    QSharedPointer<Vfs> _vfs;

    qint64 fileIdOf(const QString &path) { return _f->server().stat(_f->user(), path)->fileId; }

    /// Starts the fixture's engine on a plug-in of `mode` with nothing pinned local.
    bool useVfs(Vfs::Mode mode)
    {
        // The deleter stops and unregisters the plug-in before freeing it, and runs when the last
        // holder lets go, be it the test or the sync options.
        _vfs = QSharedPointer<Vfs>(createVfsFromPlugin(mode).release(), [](Vfs *v) {
            v->stop();
            v->unregisterFolder();
            delete v;
        });
        if (!_vfs)
            return false;
        VfsSetupParams params;
        params.localPath = _f->localRoot();
        params.journal = &_f->journal();
        params.account = _f->account();
        params.remoteFolder = QStringLiteral("/");
        params.folderAlias = QStringLiteral("1");
        params.folderDisplayName = QStringLiteral("Files");
        params.appName = QStringLiteral("Dravik Derod");
        params.appVersion = QStringLiteral(DRAVIK_VERSION_STRING);
        _vfs->start(params);
        SyncOptions options;
        options._vfs = _vfs;
        // The syncs in init ran without this plug-in, so the engine is reset with options that
        // carry it, once it has been started.
        _f->resetEngine(options);
        return _vfs->setPinState(QString(), PinState::Unspecified);
    }

    /// Another client's upload into Secret: the encrypted content under a random name and
    /// its entry in the folder's metadata. Returns the server name.
    QString addServerFile(const QString &plainName, const QByteArray &content)
    {
        EncryptedFolderMetadataHandler handler(
            _f->account(), QStringLiteral("Secret"), QStringLiteral("/"), &_f->journal(), QStringLiteral("Secret"));
        QSignalSpy fetched(&handler, &EncryptedFolderMetadataHandler::fetchFinished);
        handler.fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
        if (!fetched.wait(30000) || fetched.first().first().toInt() != 200)
            return {};
        const QString serverName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        const QByteArray key = EncryptionHelper::generateRandom(16), iv = EncryptionHelper::generateRandom(16);
        QByteArray cipher, tag;
        // The content goes up before the metadata, so the entry names a file that is already
        // there. A failed encryption short-circuits the upload, and the empty name returned tells
        // the caller that the file was not added.
        if (!EncryptionHelper::dataEncryption(key, iv, content, cipher, tag) ||
            !_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, cipher))
            return {};
        // The entry pairs the random name with the plain one and carries the key, IV and tag
        // needed to decrypt and verify the content.
        handler.folderMetadata()->addEncryptedFile({key, "text/plain", iv, tag, serverName, plainName});
        QSignalSpy uploaded(&handler, &EncryptedFolderMetadataHandler::uploadFinished);
        handler.uploadMetadata();
        if (!uploaded.wait(30000) || uploaded.first().first().toInt() != 200)
            return {};
        return serverName;
    }

    // If the transfer is still going after 60 seconds, the outcome comes back as Running, which
    // fails the caller's check on the state instead of blocking the run.
    static CfApi::HydrationOutcome waitForHydration(qint64 transfer)
    {
        (void)QTest::qWaitFor(
            [&] { return CfApi::hydrationOutcome(transfer).state != CfApi::HydrationOutcome::Running; }, 60000);
        return CfApi::hydrationOutcome(transfer);
    }

private slots:
    void initTestCase()
    {
        TestSupport::isolateCloudFilesState(_state.path());
        if (qEnvironmentVariableIsEmpty("DRAVIK_HYDRATION_SOCKET_DIR")) {
            const QString dir = _state.filePath(QStringLiteral("sockets"));
            QDir().mkpath(dir);
            qputenv("DRAVIK_HYDRATION_SOCKET_DIR", dir.toUtf8());
        }
    }

    void init()
    {
        _f = std::make_unique<SyncEngineFixture>();
        QVERIFY2(_f->setupError().isEmpty(), qPrintable(_f->setupError()));
        _f->server().announceEndToEndEncryption(QStringLiteral("2.0"));
        QVariantMap capabilities = _f->server().capabilities().toVariantMap();
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        // The account is given the capability directly, with the same version the server
        // announces, before the keys are set up.
        _f->account()->setCapabilities(capabilities);
        _f->account()->setProperty("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        _f->account()->setE2eEncryptionKeysGenerationAllowed(true);
        QCOMPARE(E2eeFixture::initializeKeys(_f->account()), 1);

        // The folder has to exist on the server and goes through a sync before it is encrypted,
        // because the job is given its server file id and the journal.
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

    void cleanup()
    {
        // The test's own reference to the plug-in goes first, then the fixture with its journal
        // and engine; the Cloud Files state is reset last.
        _vfs.reset();
        _f.reset();
        CfApi::resetForTests();
    }

    void suffixPlaceholdersUsePlainNamesAndDecryptWhenPinned()
    {
        QVERIFY(useVfs(Vfs::WithSuffix));
        const QString serverName = addServerFile(QStringLiteral("report.txt"), "the secret report");
        QVERIFY(!serverName.isEmpty());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QString placeholder = _f->localRoot() + QStringLiteral("Secret/report.txt") + suffix;
        QCOMPARE(readLocal(placeholder), QByteArray(" "));
        QCOMPARE(QDir(_f->localRoot() + QStringLiteral("Secret")).entryList(QDir::Files),
            QStringList {QStringLiteral("report.txt") + suffix});

        // The pin is set on the placeholder's name, suffix included, relative to the sync root.
        // The sync that follows fetches the content and replaces the placeholder with a file
        // without the suffix.
        QVERIFY(_vfs->setPinState(QStringLiteral("Secret/report.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Secret/report.txt")), QByteArray("the secret report"));
        QVERIFY(!QFile::exists(placeholder));
        QVERIFY(!QFile::exists(_f->localRoot() + QStringLiteral("Secret/") + serverName));
    }

    void cloudFilesHydrationDecrypts_data()
    {
        QTest::addColumn<bool>("tamper");
        QTest::newRow("intact") << false;
        QTest::newRow("tampered content") << true;
    }

    void cloudFilesHydrationDecrypts()
    {
        QFETCH(bool, tamper);
        QVERIFY(useVfs(Vfs::WindowsCfApi));
        QByteArray content(100 * 1000 + 7, Qt::Uninitialized);
        // The i / 13 term lengthens the repeat from 26 bytes to 169: index 0 gives 'a', 1 gives
        // 'h' and 13 gives 'o'. Data written at an offset that is wrong by a power of two
        // therefore does not match.
        for (int i = 0; i < content.size(); ++i)
            content[i] = char('a' + (i * 7 + i / 13) % 26);
        const QString serverName = addServerFile(QStringLiteral("big.txt"), content);
        QVERIFY(!serverName.isEmpty());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const QString local = _f->localRoot() + QStringLiteral("Secret/big.txt");
        QVERIFY(_vfs->isDehydratedPlaceholder(local));
        QCOMPARE(QFileInfo(local).size(), qint64(content.size()));

        // The content is altered after the sync, so the placeholder and the metadata entry still
        // describe the original.
        if (tamper) {
            // The same size, one bit changed in the middle: only the tag can tell.
            QByteArray blob = _f->server().fileContent(_f->user(), QStringLiteral("Secret/") + serverName);
            blob[blob.size() / 2] = char(blob[blob.size() / 2] ^ 0x01);
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, blob));
        }
        QSignalSpy failure(_vfs.data(), &Vfs::failureHydrating);
        const qint64 transfer = CfApi::hydrate(local);
        QVERIFY(transfer != 0);
        const auto outcome = waitForHydration(transfer);
        if (!tamper) {
            QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
            QCOMPARE(readLocal(local), content);
            QVERIFY(!_vfs->isDehydratedPlaceholder(local));
            QTRY_VERIFY(!_vfs->isHydrating());
            QCOMPARE(failure.count(), 0);
            return;
        }
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
        QVERIFY(_vfs->isDehydratedPlaceholder(local));
        // After the failure the file keeps its full size but reads as zeros, so none of the
        // decrypted bytes stay behind.
        QCOMPARE(readLocal(local), QByteArray(content.size(), '\0'));
        QTRY_VERIFY(!_vfs->isHydrating());
        QTRY_COMPARE(failure.count(), 1);
        QVERIFY2(failure.first().at(2).toString().contains(QLatin1String("decrypted")),
            qPrintable(failure.first().at(2).toString()));
        // The record must keep the virtual type, so that the journal does not count the failed
        // file as downloaded.
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Secret/big.txt"), &record));
        QCOMPARE(record._type, DOdadEnums::ItemTypeVirtualFile);
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionVfs)
#include "testsyncencryptionvfs.moc"
