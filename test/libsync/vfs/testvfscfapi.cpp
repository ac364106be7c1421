// The Cloud Files plug-in as a folder gets it: loaded by the base library's loader under
// its deliverable name and driven through the virtual-file interface, on the Cloud Files
// and registry stand-ins.

#include "account/account.h"
#include "cloudfilesenv.h"
#include "dodadfilestat.h"
#include "dravikversion.h"
#include "items/syncfileitem.h"
#include "platform/cloudfiles.h"
#include "platform/registry.h"
#include "pluginfactory.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include "plainhttpcredentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <sys/stat.h>

using namespace TBK;
namespace CfApi = TBK::Platform::CloudFiles;

namespace {

// Seconds since the epoch, given to every item that names no other time. It must not be 0, since
// createPlaceholder refuses an item with that time, as the "bad.txt" check shows.
constexpr qint64 mtime = 1700000000;
const QString srm = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

/// A started Cloud Files Vfs on a temporary folder with its own journal and account.
struct CfFolder
{
    // Members are destroyed in reverse order, so the folder on disk goes last, after the journal
    // whose database lies in it. For the same reason vfs stands below journal: params hands it the
    // bare journal pointer, which must outlive it.
    QTemporaryDir dir;
    QString root;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<Vfs> vfs;
    AccountPtr account;

    // Prepares everything but does not start, so a test chooses when registration happens. Two
    // folders that differ only in alias share the account name and the application name, and get
    // separate sync root keys.
    explicit CfFolder(const QString &alias = QStringLiteral("1"))
    {
        // The trailing slash matters: tests append relative names directly, as in root + "a.txt",
        // and the registered path is compared with this exact string. Being a subfolder, the root
        // leaves room for the journal beside it, outside the synchronised tree.
        root = dir.path() + QStringLiteral("/root/");
        QDir().mkpath(root);
        journal.reset(new SyncJournalDb(dir.path() + QStringLiteral("/.sync_test.db")));
        account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        account->setCredentials(new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        params.localPath = root;
        params.journal = journal.get();
        params.account = account;
        params.folderAlias = alias;
        params.folderDisplayName = QStringLiteral("Files");
        params.navigationClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        params.appName = QStringLiteral("Dravik Derod");
        params.appVersion = QStringLiteral(DRAVIK_VERSION_STRING);
        params.remoteFolder = QStringLiteral("/");
    }
    // Also runs when a failed check returns early from a test, so no registration is carried into
    // the next one. Stopping comes before unregistering. A test that has done both itself resets
    // vfs first, which makes this a no-op.
    ~CfFolder()
    {
        if (vfs) {
            vfs->stop();
            vfs->unregisterFolder();
        }
    }
    // Kept for the folder's whole life so that start() can be repeated with the same values, and
    // so that syncRootKey() builds its name from what the plug-in was given.
    VfsSetupParams params;
    void start() { vfs->start(params); }
    // Rebuilds the key independently of the plug-in, joining the parts with '!'. With the default
    // alias the last component reads "Dravik Derod!<sid>!<account display name>!1".
    QString syncRootKey() const
    {
        return srm + QLatin1Char('\\') + params.appName + QLatin1Char('!') + CfApi::currentUserSid() +
            QLatin1Char('!') + account->displayName() + QLatin1Char('!') + params.folderAlias;
    }
    // Creates parent folders as needed and replaces earlier content. A failed QVERIFY here returns
    // from this helper only: the failure is recorded, but the calling test carries on.
    void write(const QString &rel, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(root + rel).absolutePath());
        QFile f(root + rel);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // The marker text keeps a file that cannot be opened apart from one that is merely empty.
    QByteArray read(const QString &rel) const
    {
        QFile f(root + rel);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    /// Classifies an entry the way the local listing does.
    bool stat(const QString &rel, DOdadEnums::ItemType *type, unsigned *missing)
    {
        // lstat looks at the entry itself and does not follow a symbolic link. If there is no
        // entry, the function returns false and leaves both outputs untouched.
        struct stat sb;
        if (::lstat(QFile::encodeName(root + rel).constData(), &sb) != 0)
            return false;
        dodad_file_stat_s st;
        st.path = QFileInfo(rel).fileName().toUtf8();
        // A preset, so that the type is defined even when the plug-in declines to classify the
        // entry. Type and metadata flag are copied out in that case too, because the plain file
        // check needs the flag together with a false result.
        st.type = DOdadEnums::ItemTypeSkip;
        const bool classified = vfs->statTypeVirtualFile(&st, &sb);
        *type = st.type;
        *missing = st.isMetadataMissing;
        return classified;
    }
};

// Builds a minimal virtual file item whose path is relative to the folder root. The file id is the
// same for every item, so tests must tell items apart by path.
SyncFileItem fileItem(const QString &file, qint64 size, qint64 time = mtime)
{
    SyncFileItem item;
    item._file = file;
    item._type = DOdadEnums::ItemTypeVirtualFile;
    item._size = size;
    item._modtime = time;
    item._fileId = "00000042oc";
    return item;
}

// Keeps the order in which the registry reports the names, which the comparisons rely on. A key
// that cannot be opened gives an empty list, the same as a key without values.
QStringList valueNames(HKEY root, const QString &key)
{
    HKEY k;
    QStringList names;
    if (Platform::Registry::openKey(root, key, &k) == 0)
        Platform::Registry::valueNames(k, &names);
    return names;
}

// A function and not a constant, because applicationDirPath() needs the application object, which
// does not exist yet when globals are initialised.
QString libraryBeside()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/DravikExplorerHandlers.dll");
}

} // namespace

// Each test builds its own CfFolder, starts it and compares what the interface reports with the
// files and registry entries left behind. Qt Test runs the private slots in declaration order,
// with cleanup() after each function and each data row. The shell extension test expects no AppID
// key at its start, so tests before it must leave none.
class TestVfsCfApi : public QObject
{
    Q_OBJECT

private slots:
    // The presence of this file changes what start() writes to the registry, so it must not
    // survive into another test, even when the one that created it failed.
    void cleanup() { QFile::remove(libraryBeside()); }

    void loadedByDeliverableName()
    {
        // The bare name, without the platform's library prefix or ending; on Linux the file is
        // "lib" + name + ".so".
        QCOMPARE(vfsPluginFileName(Vfs::WindowsCfApi), QStringLiteral("dravik_vedurazer_vfs_cfapi"));
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
        // The stand-in cannot hydrate files that ordinary programs open: never picked on its own.
        QVERIFY(bestAvailableVfsMode() != Vfs::WindowsCfApi);
        const auto vfs = createVfsFromPlugin(Vfs::WindowsCfApi);
        QVERIFY(vfs);
        // Callers hold the object in a unique_ptr. A QObject parent would delete it as well.
        QVERIFY(!vfs->parent());
        QCOMPARE(vfs->mode(), Vfs::WindowsCfApi);
        // Placeholders carry the real file name: "a.txt" is created as "a.txt", with nothing
        // appended.
        QVERIFY(vfs->fileSuffix().isEmpty());
        QVERIFY(vfs->socketApiPinStateActionsShown());
        QVERIFY(!vfs->isHydrating());

        QPluginLoader loader(
            QCoreApplication::applicationDirPath() + QStringLiteral("/libdravik_vedurazer_vfs_cfapi.so"));
        // When the library is not beside the test program, the bare name lets QPluginLoader search
        // the library paths and add prefix and ending itself.
        if (!QFileInfo::exists(loader.fileName()))
            loader.setFileName(QStringLiteral("dravik_vedurazer_vfs_cfapi"));
        // Qt reads this without loading the library. IID and class name stand at the top level,
        // while the plug-in's own JSON is nested under "MetaData".
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral(TBK_PluginFactory_iid));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("CfApiVfsPluginFactory"));
        const QJsonObject own = meta.value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(own.value(QStringLiteral("type")).toString(), QStringLiteral("vfs"));
        // A plug-in of another version is refused by the loader (see the loader's tests).
        QCOMPARE(own.value(QStringLiteral("version")).toString(), QStringLiteral(DRAVIK_VERSION_STRING));
    }

    void registrationWritesAndRemovesExactlyItsValues()
    {
        CfFolder f;
        QVERIFY(f.vfs);
        f.start();
        const QString key = f.syncRootKey();
        // Comparing whole lists makes an extra, missing or reordered value fail, not just a wrong
        // one.
        QCOMPARE(valueNames(HKEY_LOCAL_MACHINE, key),
            QStringList({"Flags", "DisplayNameResource", "IconResource", "CustomStateHandler", "ThumbnailProvider",
                "NamespaceCLSID"}));
        QCOMPARE(valueNames(HKEY_LOCAL_MACHINE, key + "\\UserSyncRoots"), QStringList {CfApi::currentUserSid()});
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, "Flags").toInt(), 34);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, "DisplayNameResource").toString(),
            QStringLiteral("Files"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, "NamespaceCLSID").toString(),
            f.params.navigationClsid);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key + "\\UserSyncRoots\\", CfApi::currentUserSid())
                     .toString(),
            f.root);
        CfApi::SyncRegistration reg;
        QVERIFY(CfApi::isSyncRootRegistered(f.root, &reg));
        // Copied out because the next query overwrites reg.
        const QUuid firstId = reg.providerId;

        // Starting again updates the registration with a new provider id.
        f.vfs->stop();
        f.start();
        QVERIFY(CfApi::isSyncRootRegistered(f.root, &reg));
        QVERIFY(reg.providerId != firstId);

        // A second folder of the same account keeps its key when the first one goes.
        CfFolder other(QStringLiteral("2"));
        other.start();
        f.vfs->stop();
        f.vfs->unregisterFolder();
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, key));
        QVERIFY(!CfApi::isSyncRootRegistered(f.root));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, other.syncRootKey()));
        // The folder is already stopped and unregistered; without the reset the destructor would
        // do both again.
        f.vfs.reset();
    }

    void shellExtensionRegistrationIsIdempotent()
    {
        const QString appIdKey = QStringLiteral("Software\\Classes\\AppID");
        const QString clsidKey = QStringLiteral("Software\\Classes\\CLSID");
        {
            // Without the library beside the program nothing is written, and the folder still starts.
            CfFolder f;
            f.start();
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
            QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, f.syncRootKey()));
        }
        // An empty file is enough here, since registration needs only its presence and path. The
        // first folder has been destroyed by now, so it cannot affect the counts below.
        QFile lib(libraryBeside());
        QVERIFY(lib.open(QIODevice::WriteOnly));
        lib.close();
        // Every key and value below the classes, as text.
        std::function<void(const QString &, QStringList *)> dump = [&](const QString &key, QStringList *out) {
            // One line per value, in the form key=name:data, for example
            // "...\InprocServer32=ThreadingModel:Apartment". A key without values adds no line of
            // its own.
            for (const auto &value : valueNames(HKEY_CURRENT_USER, key))
                *out << key + "=" + value + ":" +
                        Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, value).toString();
            QStringList subKeys;
            // Names are collected first, so the walk over this key has ended before the recursion
            // opens the keys below it.
            Utility::registryWalkSubKeys(HKEY_CURRENT_USER, key, [&](HKEY, const QString &n) { subKeys << n; });
            for (const auto &sub : subKeys)
                dump(key + "\\" + sub, out);
        };
        const auto snapshot = [&] {
            QStringList out;
            dump(QStringLiteral("Software\\Classes"), &out);
            return out;
        };
        CfFolder f;
        f.start();
        const QStringList once = snapshot();
        // Counts the values of the whole tree, application id and both class ids together. A value
        // added to or dropped from the registration changes this number.
        QCOMPARE(once.size(), 10);
        QStringList clsids;
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, clsidKey, [&](HKEY, const QString &n) { clsids << n; });
        QCOMPARE(clsids.size(), 2);
        for (const auto &clsid : clsids) {
            const QString server = clsidKey + "\\" + clsid + "\\InprocServer32";
            QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, server, "ThreadingModel").toString(),
                QStringLiteral("Apartment"));
            // An empty value name addresses the key's default value, which holds the path of the
            // library to load.
            QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, server, QString()).toString(),
                QDir::toNativeSeparators(libraryBeside()));
        }
        f.vfs->stop();
        f.start();
        // Content and order must both match, so a second start may neither add entries nor
        // generate fresh ids.
        QCOMPARE(snapshot(), once);
        QStringList appIds;
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, appIdKey, [&](HKEY, const QString &n) { appIds << n; });
        QCOMPARE(appIds.size(), 1);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, appIdKey + "\\" + appIds.first(), "DllSurrogate"),
            QVariant(QString()));

        f.vfs->stop();
        f.vfs->unregisterFolder();
        f.vfs.reset();
        // Gathers what remains under both parents into one list, so that a failure message names
        // the leftover keys. The parent keys themselves may stay.
        QStringList left;
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, appIdKey, [&](HKEY, const QString &n) { left << n; });
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, clsidKey, [&](HKEY, const QString &n) { left << n; });
        QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    }

    void placeholdersAndTheirClassification()
    {
        CfFolder f;
        f.start();
        QVERIFY(f.vfs->createPlaceholder(fileItem("a.txt", 10000)));
        // The placeholder reports the full remote size although none of its content has been
        // fetched.
        QCOMPARE(QFileInfo(f.root + "a.txt").size(), qint64(10000));
        QCOMPARE(QFileInfo(f.root + "a.txt").lastModified().toSecsSinceEpoch(), mtime);
        QVERIFY(f.vfs->isDehydratedPlaceholder(f.root + "a.txt"));
        QVERIFY(f.vfs->isPlaceHolderInSync(f.root + "a.txt"));
        QCOMPARE(*f.vfs->pinState("a.txt"), PinState::Inherited);
        // A path that is not there is no dehydrated placeholder, and a plain file has no pin state.
        QVERIFY(!f.vfs->isDehydratedPlaceholder(f.root + "missing.txt"));
        f.write("plain.txt", "data");
        QVERIFY(!f.vfs->pinState("plain.txt"));
        QVERIFY(!f.vfs->createPlaceholder(fileItem("bad.txt", 1, 0)));

        DOdadEnums::ItemType type;
        // Neither of the values checked for, so a call that leaves it unset is noticed.
        unsigned missing = 9;
        QVERIFY(f.stat("a.txt", &type, &missing));
        QCOMPARE(type, DOdadEnums::ItemTypeVirtualFile);
        QCOMPARE(missing, 0u);
        // Only the pin changes. The file still has no content, and that combination turns the type
        // into a pending download.
        QVERIFY(f.vfs->setPinState("a.txt", PinState::AlwaysLocal));
        QVERIFY(f.stat("a.txt", &type, &missing));
        QCOMPARE(type, DOdadEnums::ItemTypeVirtualFileDownload);
        // An ordinary file is left unclassified, yet the flag reports that it lacks placeholder
        // metadata.
        QVERIFY(!f.stat("plain.txt", &type, &missing));
        QCOMPARE(missing, 1u);

        // A hydrated placeholder pinned online-only is to be dehydrated; a sparse one stays virtual.
        SyncFileItem plainItem = fileItem("plain.txt", 4);
        QVERIFY(f.vfs->convertToPlaceholder(f.root + "plain.txt", plainItem, QString(), Vfs::AllMetadata));
        QVERIFY(f.vfs->setPinState("plain.txt", PinState::OnlineOnly));
        QVERIFY(f.stat("plain.txt", &type, &missing));
        QCOMPARE(type, DOdadEnums::ItemTypeVirtualFileDehydration);
        // Moves from always local to online-only. With no content to drop, the type goes from
        // pending download back to a plain virtual file, not to dehydration.
        QVERIFY(f.vfs->setPinState("a.txt", PinState::OnlineOnly));
        QVERIFY(f.stat("a.txt", &type, &missing));
        QCOMPARE(type, DOdadEnums::ItemTypeVirtualFile);

        // Dehydration drops the content and keeps the size.
        QVERIFY(f.vfs->dehydratePlaceholder(plainItem));
        // The length is still 4 and reading yields four zero bytes in place of "data"; the read
        // does not bring the content back.
        QCOMPARE(f.read("plain.txt"), QByteArray(4, '\0'));
        QVERIFY(f.vfs->isDehydratedPlaceholder(f.root + "plain.txt"));
        QCOMPARE(
            f.vfs->dehydratePlaceholder(fileItem("gone.txt", 4)).error(), QStringLiteral("Couldn't update metadata"));

        // A shortcut never becomes a placeholder.
        f.write("link.lnk", "shortcut");
        // The call still reports success: the outer result holds a value and that value is Ok.
        // Callers therefore need no special case for shortcuts, and the content stays as it was.
        const auto lnk =
            f.vfs->convertToPlaceholder(f.root + "link.lnk", fileItem("link.lnk", 8), QString(), Vfs::AllMetadata);
        QVERIFY(lnk);
        QCOMPARE(*lnk, Vfs::ConvertToPlaceholderResult::Ok);
        QCOMPARE(f.read("link.lnk"), QByteArray("shortcut"));
    }

    void convertTakesOverReplacedPinStateAndUpdatesByFlags()
    {
        CfFolder f;
        f.start();
        QVERIFY(f.vfs->createPlaceholder(fileItem("old.txt", 3)));
        QVERIFY(f.vfs->setPinState("old.txt", PinState::AlwaysLocal));
        f.write("new.txt", "new");
        // The third argument names the file being replaced. "new.txt" was never pinned itself, so
        // the always local state read back next can only come from "old.txt".
        QVERIFY(f.vfs->convertToPlaceholder(
            f.root + "new.txt", fileItem("new.txt", 3), f.root + "old.txt", Vfs::AllMetadata));
        QCOMPARE(*f.vfs->pinState("new.txt"), PinState::AlwaysLocal);

        // Database-only updates just mark in sync; file metadata rewrites the times.
        QVERIFY(f.vfs->convertToPlaceholder(
            f.root + "new.txt", fileItem("new.txt", 3, mtime + 100), QString(), Vfs::DatabaseMetadata));
        // The conversion above was given mtime + 100, that is 1700000100, but with the database
        // flag alone the file's own time must not move to it.
        QVERIFY(QFileInfo(f.root + "new.txt").lastModified().toSecsSinceEpoch() != mtime + 100);
        QVERIFY(f.vfs->convertToPlaceholder(
            f.root + "new.txt", fileItem("new.txt", 3, mtime + 100), QString(), Vfs::FileMetadata));
        // The same item with the file flag does set the time, and leaves content and pin state
        // alone even though no replaced file is named.
        QCOMPARE(QFileInfo(f.root + "new.txt").lastModified().toSecsSinceEpoch(), mtime + 100);
        QCOMPARE(f.read("new.txt"), QByteArray("new"));
        QCOMPARE(*f.vfs->pinState("new.txt"), PinState::AlwaysLocal);

        // A '#' segment gets its hint.
        QDir().mkpath(f.root + "#notes");
        // Only the folder was created, not "x" in it, so the update has nothing to work on and
        // must return an error.
        const auto hash = f.vfs->updateMetadata(f.root + "#notes/x", mtime, 1, "id");
        QVERIFY(!hash);
    }

    // Each row lists comma-separated steps that availability() carries out in order, so "d" must
    // come before anything inside it. Expected results are stored as int to leave -1 free for the
    // error case.
    void availability_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("recursivity");
        QTest::addColumn<int>("expected"); // -1: NoSuchItem
        QTest::newRow("missing") << "" << 0 << -1;
        // The folder exists, but holds no file from which a state could be derived, so it gives
        // the same error as a missing one.
        QTest::newRow("empty dir") << "d" << 0 << -1;
        QTest::newRow("dehydrated") << "d,d/v" << 0 << int(VfsItemAvailability::AllDehydrated);
        QTest::newRow("hydrated") << "d,d/h" << 0 << int(VfsItemAvailability::AllHydrated);
        QTest::newRow("mixed") << "d,d/v,d/h" << 0 << int(VfsItemAvailability::Mixed);
        // Same tree as the "dehydrated" row. Pinning the folder online-only is what lifts the
        // answer from AllDehydrated to OnlineOnly.
        QTest::newRow("online only") << "d,d/v,pin:OnlineOnly" << 0 << int(VfsItemAvailability::OnlineOnly);
        // Without recursion the folder's own pin state decides. The one file inside is dehydrated,
        // but an unspecified pin promises nothing about the content, hence Mixed.
        QTest::newRow("not recursive, unspecified") << "d,d/v,pin:Unspecified" << 1 << int(VfsItemAvailability::Mixed);
        QTest::newRow("not recursive, always local")
            << "d,d/h,pin:AlwaysLocal" << 1 << int(VfsItemAvailability::AlwaysLocal);
    }
    void availability()
    {
        QFETCH(QString, setup);
        QFETCH(int, recursivity);
        QFETCH(int, expected);
        CfFolder f;
        f.start();
        // Empty parts are skipped, so the empty setup of the "missing" row runs no step and "d" is
        // never created.
        for (const auto &step : setup.split(',', Qt::SkipEmptyParts)) {
            if (step == "d") {
                QDir().mkpath(f.root + "d");
                // The folder is made a placeholder as well, before files are added or a pin is set
                // on it.
                QVERIFY(f.vfs->convertToPlaceholder(f.root + "d", fileItem("d", 0), QString(), Vfs::AllMetadata));
            } else if (step == "d/v") {
                QVERIFY(f.vfs->createPlaceholder(fileItem("d/v", 10)));
            } else if (step == "d/h") {
                f.write("d/h", "hydrated");
                QVERIFY(f.vfs->convertToPlaceholder(f.root + "d/h", fileItem("d/h", 8), QString(), Vfs::AllMetadata));
            } else if (step == "pin:OnlineOnly") {
                QVERIFY(f.vfs->setPinState("d", PinState::OnlineOnly));
            } else if (step == "pin:Unspecified") {
                QVERIFY(f.vfs->setPinState("d", PinState::Unspecified));
            } else if (step == "pin:AlwaysLocal") {
                QVERIFY(f.vfs->setPinState("d", PinState::AlwaysLocal));
            }
        }
        const auto result = f.vfs->availability("d", Vfs::AvailabilityRecursivity(recursivity));
        // A negative expectation means the call must fail, and with this particular error; only
        // otherwise is the result dereferenced.
        if (expected < 0) {
            QVERIFY(!result);
            QCOMPARE(result.error(), Vfs::AvailabilityError::NoSuchItem);
        } else {
            QVERIFY(result);
            QCOMPARE(int(*result), expected);
        }
    }
};

// Creates a QCoreApplication without a GUI, so no display is needed, and the application directory
// is known before the first test asks for it.
QTEST_GUILESS_MAIN(TestVfsCfApi)
#include "testvfscfapi.moc"
