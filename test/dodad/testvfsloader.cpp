#include "pluginfactory.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfsoff.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

/// Mode off with the journal-backed helpers within reach.
class JournalVfs : public VfsOff
{
public:
    using Vfs::availabilityInDb;
    using Vfs::pinStateInDb;
    using Vfs::setPinStateInDb;
};

/// Points Qt's plug-in lookup at one variant of the test plug-in.
void usePluginFolder(const QString &variant)
{
    QCoreApplication::setLibraryPaths({QStringLiteral(TEST_VFS_PLUGIN_ROOT "/") + variant});
}

} // namespace

class TestVfsLoader : public QObject
{
    Q_OBJECT

private slots:
    void modeTexts_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readBack");
        QTest::newRow("off") << int(Vfs::Off) << "off" << true;
        QTest::newRow("suffix") << int(Vfs::WithSuffix) << "suffix" << true;
        QTest::newRow("cloud files") << int(Vfs::WindowsCfApi) << "wincfapi" << true;
        QTest::newRow("xattr is never read from the settings") << int(Vfs::XAttr) << "xattr" << false;
        QTest::newRow("unknown value") << 42 << "off" << true;
    }
    void modeTexts()
    {
        QFETCH(int, mode);
        QFETCH(QString, text);
        QFETCH(bool, readBack);
        QCOMPARE(Vfs::modeToString(Vfs::Mode(mode)), text);
        const auto parsed = Vfs::modeFromString(text);
        QCOMPARE(bool(parsed), readBack);
        if (readBack)
            QCOMPARE(int(*parsed), mode == 42 ? int(Vfs::Off) : mode);
    }

    void modeFromStringIsCaseSensitive()
    {
        QVERIFY(!Vfs::modeFromString(QStringLiteral("WinCfApi")));
        QVERIFY(!Vfs::modeFromString(QString()));
    }

    void pluginFileNames()
    {
        QCOMPARE(vfsPluginFileName(Vfs::WithSuffix), QStringLiteral("dravik_vedurazer_vfs_suffix"));
        QCOMPARE(vfsPluginFileName(Vfs::WindowsCfApi), QStringLiteral("dravik_vedurazer_vfs_cfapi"));
        QCOMPARE(vfsPluginFileName(Vfs::XAttr), QStringLiteral("dravik_vedurazer_vfs_xattr"));
        QVERIFY(vfsPluginFileName(Vfs::Off).isEmpty());
    }

    void offNeedsNoPlugin()
    {
        usePluginFolder(QStringLiteral("none"));
        QVERIFY(isVfsPluginAvailable(Vfs::Off));
        const auto vfs = createVfsFromPlugin(Vfs::Off);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::Off);
        QVERIFY(!vfs->parent());
    }

    void missingPlugin()
    {
        usePluginFolder(QStringLiteral("none"));
        QVERIFY(!isVfsPluginAvailable(Vfs::XAttr));
        // The real plug-ins beside the libraries are found whatever the plug-in paths say;
        // the Cloud Files one is never the best mode on its own.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Could not load plugin: not existent")));
        QVERIFY(!createVfsFromPlugin(Vfs::XAttr));
        // Only a real suffix plug-in beside the libraries could offer more than mode off.
        QCOMPARE(bestAvailableVfsMode(), isVfsPluginAvailable(Vfs::WithSuffix) ? Vfs::WithSuffix : Vfs::Off);
        const auto available = Vfs::checkAvailability(QDir::tempPath());
        QVERIFY(available);
        QVERIFY(*available);
    }

    void refusedPlugins_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("warning");
        QTest::newRow("wrong type") << "wrongtype"
                                    << "Plugin has wrong type";
        QTest::newRow("wrong version") << "wrongversion"
                                       << "Plugin has wrong version";
        QTest::newRow("wrong interface id") << "wrongiid"
                                            << "Plugin has wrong IID";
    }
    void refusedPlugins()
    {
        QFETCH(QString, variant);
        QFETCH(QString, warning);
        usePluginFolder(variant);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QVERIFY(!isVfsPluginAvailable(Vfs::XAttr));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("Could not load plugin: not existent")));
        QVERIFY(!createVfsFromPlugin(Vfs::XAttr));
    }

    void pluginWithoutFactory()
    {
        usePluginFolder(QStringLiteral("nofactory"));
        QVERIFY(isVfsPluginAvailable(Vfs::XAttr));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("does not implement PluginFactory")));
        QVERIFY(!createVfsFromPlugin(Vfs::XAttr));
    }

    void matchingPluginIsLoaded()
    {
        usePluginFolder(QStringLiteral("good"));
        QVERIFY(isVfsPluginAvailable(Vfs::XAttr));
        const auto vfs = createVfsFromPlugin(Vfs::XAttr);
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::XAttr);
        QCOMPARE(vfs->fileSuffix(), QStringLiteral(".testvfs"));
        QVERIFY(!vfs->parent());
        if (!isVfsPluginAvailable(Vfs::WithSuffix))
            QCOMPARE(bestAvailableVfsMode(), Vfs::XAttr);

        VfsSetupParams params;
        params.localPath = QStringLiteral("/folder/");
        params.remoteFolder = QStringLiteral("/remote/");
        vfs->start(params);
        QCOMPARE(vfs->params().localPath, params.localPath);
        QCOMPARE(vfs->params().remoteFolder, params.remoteFolder);
    }

    void modeOffAnswers()
    {
        VfsOff vfs;
        QCOMPARE(vfs.mode(), Vfs::Off);
        QVERIFY(vfs.fileSuffix().isEmpty());
        QVERIFY(vfs.updateMetadata(QStringLiteral("f"), 1, 2, "id"));
        const auto mark = vfs.updatePlaceholderMarkInSync(QStringLiteral("f"), "id");
        QVERIFY(!mark);
        QVERIFY(mark.error().isEmpty());
        QVERIFY(vfs.isPlaceHolderInSync(QStringLiteral("f")));
        QVERIFY(!vfs.isDehydratedPlaceholder(QStringLiteral("f")));
        QVERIFY(!vfs.statTypeVirtualFile(nullptr, nullptr));
        QVERIFY(vfs.setPinState(QStringLiteral("f"), PinState::OnlineOnly));
        QCOMPARE(*vfs.pinState(QStringLiteral("f")), PinState::AlwaysLocal);
        QCOMPARE(*vfs.availability(QStringLiteral("f"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);
    }

    void journalPinStatesAndAvailability()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_test.db")));
        const auto addFile = [&](const QByteArray &path, DOdadEnums::ItemType type) {
            SyncJournalFileRecord record;
            record._path = path;
            record._type = type;
            record._inode = qHash(path);
            record._etag = "etag";
            record._fileId = path;
            QVERIFY(journal.setFileRecord(record));
        };
        addFile("online", DOdadEnums::ItemTypeDirectory);
        addFile("online/a", DOdadEnums::ItemTypeVirtualFile);
        addFile("online/b", DOdadEnums::ItemTypeVirtualFileDownload);
        addFile("local", DOdadEnums::ItemTypeDirectory);
        addFile("local/a", DOdadEnums::ItemTypeFile);
        addFile("mixed/a", DOdadEnums::ItemTypeFile);
        addFile("mixed/b", DOdadEnums::ItemTypeVirtualFile);

        JournalVfs vfs;
        VfsSetupParams params;
        params.journal = &journal;
        vfs.start(params);

        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("online")), VfsItemAvailability::AllDehydrated);
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online"), PinState::OnlineOnly));
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("online/a")), PinState::OnlineOnly);
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("online")), VfsItemAvailability::OnlineOnly);

        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("local")), VfsItemAvailability::AlwaysLocal);
        QVERIFY(vfs.setPinStateInDb(QString(), PinState::OnlineOnly));
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("local")), VfsItemAvailability::AllHydrated);
        QCOMPARE(*vfs.availabilityInDb(QStringLiteral("mixed")), VfsItemAvailability::Mixed);

        const auto missing = vfs.availabilityInDb(QStringLiteral("nothing-here"));
        QVERIFY(!missing);
        QCOMPARE(missing.error(), Vfs::AvailabilityError::NoSuchItem);

        // Inherited only wipes: the path and everything below follow the parent again.
        QVERIFY(vfs.setPinStateInDb(QString(), PinState::AlwaysLocal));
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online"), PinState::OnlineOnly));
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online/a"), PinState::AlwaysLocal));
        QVERIFY(vfs.setPinStateInDb(QStringLiteral("online"), PinState::Inherited));
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("online")), PinState::AlwaysLocal);
        QCOMPARE(*vfs.pinStateInDb(QStringLiteral("online/a")), PinState::AlwaysLocal);
        QCOMPARE(*journal.internalPinStates().rawForPath("online/a"), PinState::Inherited);
    }
};

QTEST_GUILESS_MAIN(TestVfsLoader)
#include "testvfsloader.moc"
