#pragma once

// Shared set-up of the tests of encrypted folders with virtual files, through the engine
// against the development server: one program per plug-in (the suffix one and Cloud
// Files), each running the tests both share with that plug-in's rows and its own tests.
// An account with keys and the encrypted folder "Secret" in each test, placeholders made
// by syncing, and the files a new computer of the same user reads.

#include "e2eefixture.h"
#include "syncenginefixture.h"

#include "cloudfilesenv.h"
#include "dravikversion.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/encryptionhelper.h"
#include "encryption/foldermetadata.h"
#include "engine/syncengine.h"
#include "platform/cloudfiles.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

// The hydration sockets go into a folder of the program's own unless a parent names one.
DRAVIK_TEST_ENVIRONMENT(if (qEnvironmentVariableIsEmpty("DRAVIK_HYDRATION_SOCKET_DIR")) {
    const QString dir = TestSupport::programFolder() + QStringLiteral("/sockets");
    QDir().mkpath(dir);
    qputenv("DRAVIK_HYDRATION_SOCKET_DIR", dir.toUtf8());
})

namespace TBK {

class SyncEncryptionVfsTest : public QObject
{
    Q_OBJECT

protected:
    static inline const QString suffix = QStringLiteral(".DravikRaroz_virtual");

    static QByteArray readLocal(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    /// The plug-in this program tries, and its name in the rows' names.
    virtual Vfs::Mode plugin() const = 0;
    QString pluginName() const
    {
        return plugin() == Vfs::WithSuffix ? QStringLiteral("suffix") : QStringLiteral("Cloud Files");
    }

    std::unique_ptr<SyncEngineFixture> _f;
    QSharedPointer<Vfs> _vfs;
    QVariantMap _capabilities;

    qint64 fileIdOf(const QString &path) { return _f->server().stat(_f->user(), path)->fileId; }

    /// Starts the fixture's engine on a plug-in of `mode` with nothing pinned local.
    bool useVfs(Vfs::Mode mode)
    {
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
        if (!EncryptionHelper::dataEncryption(key, iv, content, cipher, tag) ||
            !_f->server().putFile(_f->user(), QStringLiteral("Secret/") + serverName, cipher))
            return {};
        handler.folderMetadata()->addEncryptedFile({key, "text/plain", iv, tag, serverName, plainName});
        QSignalSpy uploaded(&handler, &EncryptedFolderMetadataHandler::uploadFinished);
        handler.uploadMetadata();
        if (!uploaded.wait(30000) || uploaded.first().first().toInt() != 200)
            return {};
        return serverName;
    }

    /// The local name of a file that may be a placeholder: with the suffix where one is there.
    QString onDisk(const QString &path) const
    {
        const QString placeholder = _f->localRoot() + path + suffix;
        return _vfs && _vfs->mode() == Vfs::WithSuffix && QFileInfo::exists(placeholder) ? path + suffix : path;
    }

    /// Hydrates the placeholder of path as the mode does (a pin and a run for the suffix
    /// mode, a program opening it for Cloud Files) and returns what the file then holds.
    QByteArray hydrated(const QString &path)
    {
        if (_vfs->mode() == Vfs::WithSuffix) {
            if (!_vfs->setPinState(path + suffix, PinState::AlwaysLocal) || !_f->runSync())
                return "<not hydrated>";
        } else if (waitForHydration(Platform::CloudFiles::hydrate(_f->localRoot() + path)).state !=
            Platform::CloudFiles::HydrationOutcome::Hydrated) {
            return "<not hydrated>";
        }
        return readLocal(_f->localRoot() + path);
    }

    /// The files a new computer of the same user gets from the server, with their content.
    QMap<QString, QByteArray> filesOfAFreshComputer()
    {
        QTemporaryDir dir;
        auto account = E2eeFixture::makeAccount(_f->server(), _f->user());
        account->setCapabilities(_capabilities);
        account->setAskUserForMnemonic(true);
        const QString mnemonic = _f->account()->e2e()->mnemonic;
        account->e2e()->setMnemonicPrompt(
            [mnemonic](const QString &, const QString &) -> std::optional<QString> { return mnemonic; });
        if (E2eeFixture::initializeKeys(account) != 0)
            return {{QStringLiteral("<no keys>"), {}}};
        const QString root = dir.path() + QStringLiteral("/");
        SyncJournalDb journal(root + QStringLiteral(".sync_fresh.db"));
        SyncEngine engine(account, root, SyncOptions(), QStringLiteral("/"), &journal);
        QSignalSpy finished(&engine, &SyncEngine::finished);
        engine.startSync();
        if ((finished.isEmpty() && !finished.wait(60000)) || !finished.first().first().toBool())
            return {{QStringLiteral("<sync failed>"), {}}};
        QMap<QString, QByteArray> files;
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!QFileInfo(path).fileName().startsWith(QLatin1String(".sync_")))
                files.insert(path.mid(root.size()), readLocal(path));
        }
        return files;
    }

    /// Syncs `content` up as files, then turns every one of them into a placeholder of `mode`.
    void placeholdersOf(Vfs::Mode mode, const QMap<QString, QByteArray> &content)
    {
        for (auto it = content.cbegin(); it != content.cend(); ++it) {
            const QString path = _f->localRoot() + it.key();
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value());
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(useVfs(Vfs::Mode(mode)));
        // The first run makes the files placeholders, the pin of the second frees them up.
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_vfs->setPinState(QString(), PinState::OnlineOnly));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(_vfs->setPinState(QString(), PinState::Unspecified));
        for (auto it = content.cbegin(); it != content.cend(); ++it) {
            const QString path = _f->localRoot() + it.key();
            QVERIFY2(mode == Vfs::WithSuffix ? QFileInfo::exists(path + suffix) && !QFileInfo::exists(path)
                                             : _vfs->isDehydratedPlaceholder(path),
                qPrintable(it.key() + QStringLiteral(" is no placeholder")));
        }
    }

    /// Runs the sync `runs` times, each with the blacklist wiped, and returns what the user
    /// was told: the runs' errors and every item's.
    QStringList runsTelling(int runs)
    {
        QStringList told;
        for (int run = 0; run < runs; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
            told += _f->syncErrors();
            for (const auto &item : _f->items()) {
                if (!item->_errorString.isEmpty())
                    told.append(item->_errorString);
            }
        }
        return told;
    }

    static Platform::CloudFiles::HydrationOutcome waitForHydration(qint64 transfer)
    {
        (void)QTest::qWaitFor(
            [&] {
                return Platform::CloudFiles::hydrationOutcome(transfer).state !=
                    Platform::CloudFiles::HydrationOutcome::Running;
            },
            60000);
        return Platform::CloudFiles::hydrationOutcome(transfer);
    }

private slots:
    void init()
    {
        _f = std::make_unique<SyncEngineFixture>();
        QVERIFY2(_f->setupError().isEmpty(), qPrintable(_f->setupError()));
        _f->server().announceEndToEndEncryption(QStringLiteral("2.0"));
        QVariantMap capabilities = _f->server().capabilities().toVariantMap();
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        _f->account()->setCapabilities(capabilities);
        _capabilities = capabilities;
        _f->account()->setProperty("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
        _f->account()->setE2eEncryptionKeysGenerationAllowed(true);
        // Keys as a first set-up made them; the making of keys is tested on its own.
        QVERIFY(E2eeFixture::takeExistingKeys(_f->server(), _f->account()));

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
        _vfs.reset();
        _f.reset();
        Platform::CloudFiles::resetForTests();
    }

    // A placeholder holds none of its file's bytes. Moved by the user into, out of or
    // within an encrypted folder, where the server cannot move its copy, it never goes up
    // as what it holds and the server's copy is never removed: the file stays readable by
    // a new computer, at one place only, and hydrates there with its real bytes.
    void placeholderMovedAcrossTheEncryptionBoundary_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("stateLost"); // the placeholder store is gone after the move
        QTest::addColumn<QString>("removedHere"); // a folder the user removes after the move
        QTest::addColumn<bool>("changedOnServer"); // another computer changes the source meanwhile
        const auto mode = plugin();
        const QString name = pluginName();
        const auto row = [&](const QString &what, const QString &from, const QString &to,
                             const QString &removedHere = QString()) {
            QTest::newRow(qPrintable(name + QStringLiteral(", ") + what))
                << int(mode) << from << to << false << removedHere << false;
        };
        row(QStringLiteral("file into an encrypted folder"), QStringLiteral("Plain/p.bin"),
            QStringLiteral("Secret/p.bin"));
        row(QStringLiteral("file out of an encrypted folder"), QStringLiteral("Secret/s.bin"),
            QStringLiteral("Plain/s.bin"));
        row(QStringLiteral("file into a nested encrypted folder"), QStringLiteral("Secret/s.bin"),
            QStringLiteral("Secret/sub/s.bin"));
        row(QStringLiteral("file renamed in an encrypted folder"), QStringLiteral("Secret/s.bin"),
            QStringLiteral("Secret/t.bin"));
        row(QStringLiteral("folder into an encrypted folder"), QStringLiteral("Plain/dir"),
            QStringLiteral("Secret/dir"));
        row(QStringLiteral("folder out of an encrypted folder"), QStringLiteral("Secret/sub"),
            QStringLiteral("Plain/sub"));
        row(QStringLiteral("file out of an encrypted folder that is then removed"), QStringLiteral("Secret/sub/x.bin"),
            QStringLiteral("Plain/x.bin"), QStringLiteral("Secret/sub"));
        QTest::newRow(qPrintable(name + QStringLiteral(", file into an encrypted folder, changed on the server")))
            << int(mode) << QStringLiteral("Plain/p.bin") << QStringLiteral("Secret/p.bin") << false << QString()
            << true;
        QTest::newRow(qPrintable(name + QStringLiteral(", folder into an encrypted folder, changed on the server")))
            << int(mode) << QStringLiteral("Plain/dir") << QStringLiteral("Secret/dir") << false << QString() << true;
        // The journal still knows the file as one never downloaded.
        if (mode == Vfs::WindowsCfApi) {
            QTest::newRow("Cloud Files, file into an encrypted folder, placeholder state lost")
                << int(Vfs::WindowsCfApi) << QStringLiteral("Plain/p.bin") << QStringLiteral("Secret/p.bin") << true
                << QString() << false;
        }
    }

    void placeholderMovedAcrossTheEncryptionBoundary()
    {
        QFETCH(int, mode);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, stateLost);
        QFETCH(QString, removedHere);
        QFETCH(bool, changedOnServer);
        QMap<QString, QByteArray> content {{QStringLiteral("Plain/p.bin"), "p: a plain file"},
            {QStringLiteral("Plain/dir/d.bin"), "d: in a plain folder"},
            {QStringLiteral("Secret/s.bin"), "s: an encrypted file"},
            {QStringLiteral("Secret/sub/x.bin"), "x: in an encrypted folder below"}};
        placeholdersOf(Vfs::Mode(mode), content);
        if (QTest::currentTestFailed())
            return;

        const QString fromOnDisk = onDisk(from);
        const QString toOnDisk = to + fromOnDisk.mid(from.size());
        QVERIFY(QDir().rename(_f->localRoot() + fromOnDisk, _f->localRoot() + toOnDisk));
        if (!removedHere.isEmpty())
            QVERIFY(QDir(_f->localRoot() + removedHere).removeRecursively());
        if (changedOnServer) {
            // Plain sources only: what another computer writes there goes up as it is.
            const QString changed = from.endsWith(QLatin1String(".bin")) ? from : from + QStringLiteral("/d.bin");
            content[changed] = "changed on another computer";
            QVERIFY(_f->server().putFile(_f->user(), changed, content[changed]));
        }
        if (stateLost) {
            QVERIFY(QFile::remove(TestSupport::cloudFilesStateFolder() + QStringLiteral("/placeholders.json")));
            Platform::CloudFiles::resetForTests();
            QVERIFY(!_vfs->isDehydratedPlaceholder(_f->localRoot() + toOnDisk));
            useVfs(Vfs::WindowsCfApi);
        }
        const QStringList told = runsTelling(3);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        const auto fresh = filesOfAFreshComputer();
        bool undone = false;
        for (auto it = content.cbegin(); it != content.cend(); ++it) {
            const bool moved = it.key() == from || it.key().startsWith(from + QLatin1Char('/'));
            const QString movedTo = moved ? to + it.key().mid(from.size()) : it.key();
            const bool atNew = QFileInfo::exists(_f->localRoot() + onDisk(movedTo));
            const bool atOld = QFileInfo::exists(_f->localRoot() + onDisk(it.key()));
            QVERIFY2(atNew != atOld || !moved,
                qPrintable(it.key() + QStringLiteral(" is at both or neither of its places on the disk")));
            const QString where = atNew ? movedTo : it.key();
            undone = undone || (moved && !atNew);
            QVERIFY2(fresh.value(where) == it.value(),
                qPrintable(QStringLiteral("a new computer reads %1 as \"%2\"")
                               .arg(where, QString::fromUtf8(fresh.value(where, "<missing>")))));
            QVERIFY2(!moved || !fresh.contains(atNew ? it.key() : movedTo),
                qPrintable(it.key() + QStringLiteral(" is at both places on the server")));
            if (!stateLost)
                QCOMPARE(hydrated(where), it.value());
        }
        if (undone) {
            QVERIFY2(told.join(QLatin1Char('\n')).contains(QLatin1String("moved back")),
                qPrintable(
                    QStringLiteral("the user was not told that the move was undone: ") + told.join(QLatin1Char('\n'))));
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
    }

    // A file synced here, then freed up ("online only"): its content is the synced one, so
    // it becomes a placeholder at once and nothing goes up. The journal keeps the checksum
    // of an encrypted file's plaintext, never the server's of its cipher text, whether the
    // file went up from here or came down in a hydration.
    void encryptedFileFreedWithoutGoingUpAgain_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("uploadedHere");
        const auto mode = plugin();
        QTest::newRow(qPrintable(pluginName() + QStringLiteral(", uploaded here"))) << int(mode) << true;
        // A Cloud Files placeholder comes down when it is opened, a suffix one when pinned.
        QTest::newRow(qPrintable(pluginName() +
            (mode == Vfs::WindowsCfApi ? QStringLiteral(", hydrated here")
                                       : QStringLiteral(", downloaded when pinned"))))
            << int(mode) << false;
    }

    void encryptedFileFreedWithoutGoingUpAgain()
    {
        QFETCH(int, mode);
        QFETCH(bool, uploadedHere);
        const QString path = QStringLiteral("Secret/e.txt");
        const QByteArray content = "e: an encrypted file";
        if (uploadedHere) {
            QFile file(_f->localRoot() + path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
            file.close();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QVERIFY(useVfs(Vfs::Mode(mode)));
        } else {
            QVERIFY(useVfs(Vfs::Mode(mode)));
            QVERIFY(!addServerFile(QStringLiteral("e.txt"), content).isEmpty());
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QCOMPARE(hydrated(path), content);
            QVERIFY(_vfs->setPinState(onDisk(path), PinState::Inherited));
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(_f->localRoot() + path), content);

        QVERIFY(_vfs->setPinState(QString(), PinState::OnlineOnly));
        _f->server().clearRequestLog();
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(_f->requestCount("PUT") == 0, "the unchanged file went up again before it was freed");
        QVERIFY2(mode == Vfs::WithSuffix
                ? QFileInfo::exists(_f->localRoot() + path + suffix) && !QFileInfo::exists(_f->localRoot() + path)
                : _vfs->isDehydratedPlaceholder(_f->localRoot() + path),
            "the file was not freed in the run after the pin");
        QVERIFY(_vfs->setPinState(QString(), PinState::Unspecified));
        QCOMPARE(hydrated(path), content);
    }

    // The old folder of a placeholder moved out of it was replaced by a link to elsewhere:
    // moving the placeholder back never goes through the link, and the server keeps it.
    void placeholderMovedBackNeverThroughALink_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow(qPrintable(pluginName())) << int(plugin());
    }

    void placeholderMovedBackNeverThroughALink()
    {
        QFETCH(int, mode);
        const QByteArray bytes = "x: in an encrypted folder below";
        placeholdersOf(Vfs::Mode(mode), {{QStringLiteral("Secret/sub/x.bin"), bytes}});
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QDir().mkpath(_f->localRoot() + QStringLiteral("Plain")));
        const QString from = onDisk(QStringLiteral("Secret/sub/x.bin"));
        const QString to = QStringLiteral("Plain/x.bin") + from.mid(QStringLiteral("Secret/sub/x.bin").size());
        QVERIFY(QDir().rename(_f->localRoot() + from, _f->localRoot() + to));
        QVERIFY(QDir(_f->localRoot() + QStringLiteral("Secret/sub")).removeRecursively());
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), _f->localRoot() + QStringLiteral("Secret/sub")));

        const QStringList told = runsTelling(3);
        QVERIFY2(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty(),
            "something was put through the link");
        QVERIFY2(QFileInfo(_f->localRoot() + to).exists(), "the placeholder is gone from where the user put it");
        QVERIFY(QFileInfo(_f->localRoot() + QStringLiteral("Secret/sub")).isSymLink());
        const auto fresh = filesOfAFreshComputer();
        QCOMPARE(fresh.value(QStringLiteral("Secret/sub/x.bin"), "<missing>"), bytes);
        QVERIFY(!fresh.contains(QStringLiteral("Plain/x.bin")));
        QVERIFY2(told.join(QLatin1Char('\n')).contains(QLatin1String("leads out of the sync folder")),
            qPrintable(QStringLiteral("the user was not told: ") + told.join(QLatin1Char('\n'))));
    }

    // Two computers at once: this one renames a placeholder while the other stores a new
    // version of the file, before this run or between its discovery and its move. The new
    // version is never lost, no file goes up as a placeholder's bytes, and every file here
    // comes down as the server has it.
    void placeholderRenamedWhileEditedElsewhere_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("duringRun");
        QTest::newRow(qPrintable(pluginName() + QStringLiteral(", edited before the run"))) << int(plugin()) << false;
        QTest::newRow(qPrintable(pluginName() + QStringLiteral(", edited after discovery"))) << int(plugin()) << true;
    }

    void placeholderRenamedWhileEditedElsewhere()
    {
        QFETCH(int, mode);
        QFETCH(bool, duringRun);
        const QByteArray before = "p: the version both computers had";
        const QByteArray edited = "p: edited on the other computer meanwhile";
        placeholdersOf(Vfs::Mode(mode), {{QStringLiteral("Plain/p.bin"), before}});
        if (QTest::currentTestFailed())
            return;
        const QString from = onDisk(QStringLiteral("Plain/p.bin"));
        QVERIFY(QDir().rename(_f->localRoot() + from,
            _f->localRoot() + QStringLiteral("Plain/q.bin") + from.mid(QStringLiteral("Plain/p.bin").size())));
        const auto edit = [this, edited] {
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Plain/p.bin"), edited));
        };
        if (duringRun) {
            auto once = std::make_shared<bool>(false);
            connect(&_f->engine(), &SyncEngine::aboutToPropagate, this, [edit, once](SyncFileItemVector &) {
                if (!std::exchange(*once, true))
                    edit();
            });
        } else {
            edit();
        }
        for (int run = 0; run < 3; ++run) {
            _f->journal().wipeErrorBlacklist();
            _f->runSync();
        }
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        const auto fresh = filesOfAFreshComputer();
        QVERIFY2(fresh.values().contains(edited),
            qPrintable(QStringLiteral("the other computer's version is lost: ") +
                QStringList(fresh.keys()).join(QLatin1String(", "))));
        for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
            QVERIFY2(it.value() == edited || it.value() == before,
                qPrintable(QStringLiteral("%1 holds \"%2\"").arg(it.key(), QString::fromUtf8(it.value()))));
            QCOMPARE(hydrated(it.key()), it.value());
        }
        QStringList here;
        QDirIterator files(_f->localRoot(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next().mid(_f->localRoot().size());
            if (!QFileInfo(path).fileName().startsWith(QLatin1String(".sync_")))
                here.append(path);
        }
        here.sort();
        QCOMPARE(here, QStringList(fresh.keys()));
    }
};

} // namespace TBK
