// The suffix plug-in as a folder gets it: loaded by the base library's loader under its
// deliverable name, then driven through the virtual-file interface only.

#include "config/filesystem.h"
#include "dodadfilestat.h"
#include "dravikversion.h"
#include "items/syncfileitem.h"
#include "pluginfactory.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

namespace {

// Expected value written out by hand and compared with fileSuffix() in the first test, so a
// changed suffix in the plug-in fails there instead of silently changing every name built below.
const QString suffix = QStringLiteral(".DravikRaroz_virtual");
// Default time for both files on disk and sync items. A file from write() therefore matches an
// item from fileItem() in time unless a test shifts one of them, as with mtime - 50.
constexpr qint64 mtime = 1700000000;

/// A started suffix Vfs on a temporary folder with its own journal.
struct SuffixFolder
{
    // Members are destroyed in reverse order: the Vfs first, then the journal it was given as a
    // raw pointer, then the folder holding the journal's database. Keep this order when adding
    // members.
    QTemporaryDir dir;
    QString root;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<Vfs> vfs;

    // Leaves the Vfs created but not started, so a test can put records into the journal first.
    // The plug-in may fail to load, which is why the tests check f.vfs before they use it.
    SuffixFolder()
    {
        // The trailing slash matters: the helpers and tests build paths by plain concatenation,
        // root + rel. The journal's database is put beside this folder, so it is not among the
        // synced files.
        root = dir.path() + QStringLiteral("/root/");
        QDir().mkpath(root);
        journal.reset(new SyncJournalDb(dir.path() + QStringLiteral("/.sync_test.db")));
        vfs = createVfsFromPlugin(Vfs::WithSuffix);
    }

    void start()
    {
        VfsSetupParams params;
        params.localPath = root;
        // Lends the journal; the fixture keeps ownership and must outlive the started Vfs.
        params.journal = journal.get();
        vfs->start(params);
    }

    // Creates missing parent folders and replaces existing content. It returns void because
    // QVERIFY contains a plain return statement.
    void write(const QString &rel, const QByteArray &content, qint64 time = mtime)
    {
        QDir().mkpath(QFileInfo(root + rel).absolutePath());
        QFile f(root + rel);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        // Set after close(), since buffered content written out at closing would give the file the
        // current time again.
        FileSystem::setModTime(root + rel, time);
    }

    QByteArray read(const QString &rel) const
    {
        QFile f(root + rel);
        // The marker text keeps a missing file apart from an empty one, which reads as an empty
        // array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Stores a journal entry without creating anything on disk. Inode and file id are derived from
    // the path, so records for different paths do not share one fixed identity.
    void addRecord(const QString &path, DOdadEnums::ItemType type)
    {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = type;
        rec._inode = qHash(path);
        rec._etag = "etag";
        rec._fileId = path.toUtf8();
        rec._modtime = mtime;
        QVERIFY(journal->setFileRecord(rec));
    }

    bool hasRecord(const QString &path)
    {
        SyncJournalFileRecord rec;
        // Asks for both a successful query and a valid record, so a lookup that succeeds but finds
        // nothing counts as no record.
        return journal->getFileRecord(path, &rec) && rec.isValid();
    }
};

// Describes a virtual file as the sync engine would hand it over. Size and time are those of the
// real content, not of the one-byte placeholder that ends up on disk.
SyncFileItem fileItem(const QString &file, qint64 size, qint64 time = mtime)
{
    SyncFileItem item;
    item._file = file;
    item._type = DOdadEnums::ItemTypeVirtualFile;
    item._size = size;
    item._modtime = time;
    return item;
}

} // namespace

// Tests that touch files each build their own SuffixFolder, so no journal, pin state or file
// passes from one to the next. A slot ending in _data supplies the rows for the slot of the same
// name, which runs once per row.
class TestVfsSuffix : public QObject
{
    Q_OBJECT

private slots:
    void loadedByDeliverableName()
    {
        QCOMPARE(vfsPluginFileName(Vfs::WithSuffix), QStringLiteral("dravik_vedurazer_vfs_suffix"));
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);

        const auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        // Without a QObject parent the returned unique_ptr is the sole owner, so the object is not
        // deleted twice.
        QVERIFY(!vfs->parent());
        QCOMPARE(vfs->mode(), Vfs::WithSuffix);
        QCOMPARE(vfs->fileSuffix(), suffix);
        QVERIFY(vfs->socketApiPinStateActionsShown());
        QVERIFY(!vfs->isHydrating());
        // The lookup compares the normalized signature as text and gives -1 when nothing matches.
        // The argument type must be spelled with its namespace, as a string-based connection would
        // spell it.
        QVERIFY(vfs->metaObject()->indexOfSlot("fileStatusChanged(QString,TBK::SyncFileStatus)") >= 0);
    }

    void metadataNamesFactoryAndVersion()
    {
        // The file next to the libraries, as the loader finds it.
        QPluginLoader loader(QStringLiteral("dravik_vedurazer_vfs_suffix"));
        // Prefers the library in the test program's own folder. If there is none, the loader keeps
        // the bare name and searches Qt's plug-in paths.
        const QString beside =
            QCoreApplication::applicationDirPath() + QStringLiteral("/libdravik_vedurazer_vfs_suffix.so");
        if (QFileInfo::exists(beside))
            loader.setFileName(beside);
        // Reads the JSON embedded in the library without loading its code. The interface id and
        // class name sit at the top level, the plug-in's own keys one level down under "MetaData".
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral(TBK_PluginFactory_iid));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("SuffixVfsPluginFactory"));
        const QJsonObject own = meta.value(QStringLiteral("MetaData")).toObject();
        QCOMPARE(own.value(QStringLiteral("type")).toString(), QStringLiteral("vfs"));
        QCOMPARE(own.value(QStringLiteral("version")).toString(), QStringLiteral(DRAVIK_VERSION_STRING));

        // One root object per plug-in file, and it is the factory.
        QObject *root = loader.instance();
        QVERIFY(root);
        QCOMPARE(loader.instance(), root);
        auto factory = qobject_cast<PluginFactory *>(root);
        QVERIFY(factory);
        // The generated qt_metacast() compares class names as text, so the template base must be
        // given exactly as the factory's declaration spells it.
        QVERIFY(root->qt_metacast("DefaultPluginFactory<VfsSuffix>"));
        QObject parent;
        auto created = factory->create(&parent);
        // Unlike createVfsFromPlugin(), which returns an object without a parent, the factory
        // hands the given parent on.
        QCOMPARE(created->parent(), &parent);
        QCOMPARE(created->mode(), Vfs::WithSuffix);
    }

    // The item in the test has 5 bytes and the time mtime. An existing file may be replaced if it
    // is a placeholder already or if its size and time equal the item's; otherwise it must
    // survive.
    void createPlaceholder_data()
    {
        QTest::addColumn<QByteArray>("existing"); // "" for no file
        QTest::addColumn<qint64>("existingTime");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("no file yet") << QByteArray() << mtime << true << QByteArray(" ");
        QTest::newRow("an old placeholder") << QByteArray(" ") << mtime - 50 << true << QByteArray(" ");
        // Same size and time as the old placeholder in the row above, so the byte itself has to
        // decide: a space marks a placeholder, an "x" is user data.
        QTest::newRow("one byte the user typed") << QByteArray("x") << mtime - 50 << false << QByteArray("x");
        // "hello" has 5 bytes and carries mtime, exactly what the item says, so it counts as the
        // synced content and is reduced to the single space.
        QTest::newRow("a file with the item's size and time")
            << QByteArray("hello") << mtime << true << QByteArray(" ");
        QTest::newRow("another, larger file")
            << QByteArray("someone's data") << mtime - 50 << false << QByteArray("someone's data");
    }
    void createPlaceholder()
    {
        QFETCH(QByteArray, existing);
        QFETCH(qint64, existingTime);
        QFETCH(bool, ok);
        QFETCH(QByteArray, after);

        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();
        const QString name = QStringLiteral("dir/a.txt") + suffix;
        // Needed for the row without a file, where write() is not called and would not create the
        // folder.
        QDir().mkpath(f.root + QStringLiteral("dir"));
        if (!existing.isEmpty())
            f.write(name, existing, existingTime);

        const auto result = f.vfs->createPlaceholder(fileItem(name, 5));
        QCOMPARE(bool(result), ok);
        if (!ok) {
            QCOMPARE(result.error(),
                QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist"));
        }
        QCOMPARE(f.read(name), after);
        if (ok) {
            // The old placeholder was written with mtime - 50, so this shows that replacing it
            // also brings the time up to the item's.
            QCOMPARE(qint64(FileSystem::getModTime(f.root + name)), mtime);
            QVERIFY(f.vfs->isDehydratedPlaceholder(f.root + name));
        }
    }

    void createPlaceholderRefusals()
    {
        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();

        // Zero and a negative time take the same refusal, so the valid range starts above zero.
        for (const qint64 time : {qint64(0), qint64(-5)}) {
            const auto r = f.vfs->createPlaceholder(fileItem(QStringLiteral("a") + suffix, 1, time));
            QVERIFY(!r);
            QCOMPARE(r.error(), QStringLiteral("Error updating metadata due to invalid modification time"));
        }

        // Has to be announced before the call that logs it. It is also a check, because Qt Test
        // fails the test if the announced message does not arrive.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("vfs file isn't ending with suffix")));
        const auto noSuffix = f.vfs->createPlaceholder(fileItem(QStringLiteral("a.txt"), 1));
        QVERIFY(!noSuffix);
        QCOMPARE(noSuffix.error(), QStringLiteral("vfs file isn't ending with suffix"));
        QVERIFY(!QFileInfo::exists(f.root + QStringLiteral("a.txt")));

        // A name that climbs out of the folder never becomes a file.
        const auto outside = f.vfs->createPlaceholder(fileItem(QStringLiteral("../escape") + suffix, 1));
        QVERIFY(!outside);
        // The root is dir/root/, so "../escape" would land directly in the temporary folder; that
        // is the place to look.
        QVERIFY(!QFileInfo::exists(f.dir.path() + QStringLiteral("/escape") + suffix));

        // A link with the placeholder's name is not written through.
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("precious"));
        {
            // The inner scope closes the file, so its content is on disk before the link is tried.
            QFile t(target);
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write("precious data");
        }
        QVERIFY(QFile::link(target, f.root + QStringLiteral("link") + suffix));
        // The item's size of 13 equals the length of "precious data", so the size gives no reason
        // for the refusal.
        QVERIFY(!f.vfs->createPlaceholder(fileItem(QStringLiteral("link") + suffix, 13)));
        QFile t(target);
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), QByteArray("precious data"));
    }

    // A dehydrated placeholder needs all three: the suffix, a size of exactly one byte, and that
    // byte being a space. Each false row breaks one of them.
    void isDehydratedPlaceholder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("expected");
        QTest::newRow("one byte with the suffix") << QString(QStringLiteral("a") + suffix) << QByteArray(" ") << true;
        QTest::newRow("empty with the suffix") << QString(QStringLiteral("b") + suffix) << QByteArray() << false;
        QTest::newRow("two bytes with the suffix")
            << QString(QStringLiteral("c") + suffix) << QByteArray("ab") << false;
        QTest::newRow("one typed byte with the suffix")
            << QString(QStringLiteral("e") + suffix) << QByteArray("x") << false;
        QTest::newRow("one byte without the suffix") << QStringLiteral("d.txt") << QByteArray(" ") << false;
    }
    void isDehydratedPlaceholder()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, expected);
        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();
        f.write(name, content);
        QCOMPARE(f.vfs->isDehydratedPlaceholder(f.root + name), expected);
        // A path with the right suffix but no file behind it is not a placeholder either.
        QVERIFY(!f.vfs->isDehydratedPlaceholder(f.root + QStringLiteral("missing") + suffix));
    }

    // Pins are passed as int so that -1 can stand for "not set", which PinState has no value for.
    // No row sets both a stored and a parent pin.
    void dehydrateMovesFileAndPinState_data()
    {
        QTest::addColumn<int>("storedPin"); // -1: none
        QTest::addColumn<int>("parentPin"); // -1: none
        QTest::addColumn<int>("placeholderPin");
        // Expected pin of the old name afterwards, used in rows without a parent pin. With nothing
        // stored on the file or its folder, the effective state is AlwaysLocal.
        QTest::addColumn<int>("filePin");

        QTest::newRow("online-only pin moves to the placeholder")
            << int(PinState::OnlineOnly) << -1 << int(PinState::OnlineOnly) << int(PinState::AlwaysLocal);
        // Always-local contradicts a file whose content has just been dropped, so the pin is not
        // carried over to the placeholder.
        QTest::newRow("always-local pin ends unspecified")
            << int(PinState::AlwaysLocal) << -1 << int(PinState::Unspecified) << int(PinState::AlwaysLocal);
        QTest::newRow("no pin, always-local parent: unspecified")
            << -1 << int(PinState::AlwaysLocal) << int(PinState::Unspecified) << int(PinState::AlwaysLocal);
        // The folder's pin already suits a placeholder, so both the new and the old name simply
        // resolve to OnlineOnly through "dir".
        QTest::newRow("no pin, online-only parent: inherited")
            << -1 << int(PinState::OnlineOnly) << int(PinState::OnlineOnly) << int(PinState::OnlineOnly);
    }
    void dehydrateMovesFileAndPinState()
    {
        QFETCH(int, storedPin);
        QFETCH(int, parentPin);
        QFETCH(int, placeholderPin);
        QFETCH(int, filePin);

        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();
        f.write(QStringLiteral("dir/a.txt"), "content");
        if (parentPin >= 0)
            f.vfs->setPinState(QStringLiteral("dir"), PinState(parentPin));
        if (storedPin >= 0)
            f.vfs->setPinState(QStringLiteral("dir/a.txt"), PinState(storedPin));

        // Size 7 and the default time match the "content" written above, so the item describes the
        // file as it is on disk.
        SyncFileItem item = fileItem(QStringLiteral("dir/a.txt"), 7);
        item._type = DOdadEnums::ItemTypeVirtualFileDehydration;
        // The placeholder's name comes from the item's rename target; _file names the full file
        // that is to disappear.
        item._renameTarget = QStringLiteral("dir/a.txt") + suffix;
        QVERIFY(f.vfs->dehydratePlaceholder(item));

        QVERIFY(!QFileInfo::exists(f.root + QStringLiteral("dir/a.txt")));
        QCOMPARE(f.read(item._renameTarget), QByteArray(" "));
        QCOMPARE(qint64(FileSystem::getModTime(f.root + item._renameTarget)), mtime);
        QCOMPARE(int(*f.vfs->pinState(item._renameTarget)), placeholderPin);
        // Nothing is stored for the old name any more: it inherits from its folder.
        QCOMPARE(*f.journal->internalPinStates().rawForPath("dir/a.txt"), PinState::Inherited);
        QCOMPARE(int(*f.vfs->pinState(QStringLiteral("dir/a.txt"))), parentPin >= 0 ? parentPin : filePin);
    }

    void dehydrateKeepsAnotherFileWithThePlaceholderName()
    {
        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();
        f.write(QStringLiteral("a.txt"), "content");
        // Neither a one-byte placeholder nor a match for the item, as its size and time both
        // differ, so dehydration has to stop before it touches either file.
        f.write(QStringLiteral("a.txt") + suffix, "a user's own file", mtime - 10);
        SyncFileItem item = fileItem(QStringLiteral("a.txt"), 7);
        item._renameTarget = QStringLiteral("a.txt") + suffix;
        QVERIFY(!f.vfs->dehydratePlaceholder(item));
        // Neither file is lost.
        QCOMPARE(f.read(QStringLiteral("a.txt")), QByteArray("content"));
        QCOMPARE(f.read(item._renameTarget), QByteArray("a user's own file"));
    }

    void startRemovesStaleSuffixRecords()
    {
        SuffixFolder f;
        QVERIFY(f.vfs);
        // Records go in before start(), because that is where the clean-up happens. A suffixed
        // name recorded as an ordinary file is stale; the one in "dir" shows that subfolders are
        // covered too.
        f.addRecord(QStringLiteral("real") + suffix, DOdadEnums::ItemTypeFile);
        f.addRecord(QStringLiteral("dir/real") + suffix, DOdadEnums::ItemTypeFile);
        f.addRecord(QStringLiteral("virtual") + suffix, DOdadEnums::ItemTypeVirtualFile);
        // A placeholder marked for download still has its suffixed name, so its record has to
        // survive start() just like that of a plain virtual file.
        f.addRecord(QStringLiteral("download") + suffix, DOdadEnums::ItemTypeVirtualFileDownload);
        f.addRecord(QStringLiteral("plain.txt"), DOdadEnums::ItemTypeFile);
        f.start();

        QVERIFY(!f.hasRecord(QStringLiteral("real") + suffix));
        QVERIFY(!f.hasRecord(QStringLiteral("dir/real") + suffix));
        QVERIFY(f.hasRecord(QStringLiteral("virtual") + suffix));
        QVERIFY(f.hasRecord(QStringLiteral("download") + suffix));
        QVERIFY(f.hasRecord(QStringLiteral("plain.txt")));
    }

    void smallOperations()
    {
        SuffixFolder f;
        QVERIFY(f.vfs);
        f.start();
        // Starts 100 seconds off, so the later comparison with mtime can succeed only if
        // updateMetadata() really set the time.
        f.write(QStringLiteral("a.txt"), "abc", mtime - 100);

        QVERIFY(f.vfs->updateMetadata(f.root + QStringLiteral("a.txt"), mtime, 3, "id"));
        QCOMPARE(qint64(FileSystem::getModTime(f.root + QStringLiteral("a.txt"))), mtime);
        const auto badTime = f.vfs->updateMetadata(f.root + QStringLiteral("a.txt"), 0, 3, "id");
        QVERIFY(!badTime);
        QCOMPARE(badTime.error(), QStringLiteral("Error updating metadata due to invalid modification time"));

        const auto mark = f.vfs->updatePlaceholderMarkInSync(f.root + QStringLiteral("a.txt"), "id");
        QVERIFY(!mark);
        // The result is an error with an empty text, so a caller has to test the result itself and
        // not its message.
        QVERIFY(mark.error().isEmpty());
        QVERIFY(f.vfs->isPlaceHolderInSync(f.root + QStringLiteral("a.txt")));
        QVERIFY(!f.vfs->needsMetadataUpdate(fileItem(QStringLiteral("a.txt"), 3)));
        // In this mode a file with content has no placeholder form, so conversion reports Ok and
        // leaves the content as it was.
        const auto converted =
            f.vfs->convertToPlaceholder(f.root + QStringLiteral("a.txt"), SyncFileItem(), QString(), Vfs::AllMetadata);
        QVERIFY(converted);
        QCOMPARE(*converted, Vfs::ConvertToPlaceholderResult::Ok);
        QCOMPARE(f.read(QStringLiteral("a.txt")), QByteArray("abc"));

        dodad_file_stat_s placeholder;
        // No such file exists on disk: the suffix in the path alone turns the entry's type into a
        // virtual file. The entry without it keeps its type and the call returns false.
        placeholder.path = QStringLiteral("x.pdf%1").arg(suffix).toUtf8();
        placeholder.type = DOdadEnums::ItemTypeFile;
        QVERIFY(f.vfs->statTypeVirtualFile(&placeholder, nullptr));
        QCOMPARE(placeholder.type, DOdadEnums::ItemTypeVirtualFile);
        dodad_file_stat_s plain;
        plain.path = "x.pdf";
        plain.type = DOdadEnums::ItemTypeFile;
        QVERIFY(!f.vfs->statTypeVirtualFile(&plain, nullptr));
        QCOMPARE(plain.type, DOdadEnums::ItemTypeFile);
    }

    void pinStatesAndAvailabilityLiveInTheJournal()
    {
        SuffixFolder f;
        QVERIFY(f.vfs);
        // Availability is worked out from the records below a folder together with its pin, so
        // each folder gets a child that fits: a virtual file under "online", a real one under
        // "local".
        f.addRecord(QStringLiteral("online"), DOdadEnums::ItemTypeDirectory);
        f.addRecord(QStringLiteral("online/a") + suffix, DOdadEnums::ItemTypeVirtualFile);
        f.addRecord(QStringLiteral("local"), DOdadEnums::ItemTypeDirectory);
        f.addRecord(QStringLiteral("local/b"), DOdadEnums::ItemTypeFile);
        f.start();

        QVERIFY(f.vfs->setPinState(QStringLiteral("online"), PinState::OnlineOnly));
        QVERIFY(f.vfs->setPinState(QStringLiteral("local"), PinState::AlwaysLocal));
        QCOMPARE(*f.journal->internalPinStates().rawForPath("online"), PinState::OnlineOnly);
        // Nothing was set for the child; it takes the folder's state, also under its suffixed
        // name.
        QCOMPARE(*f.vfs->pinState(QStringLiteral("online/a") + suffix), PinState::OnlineOnly);
        QCOMPARE(*f.vfs->availability(QStringLiteral("online"), Vfs::AvailabilityRecursivity::NotRecursiveAvailability),
            VfsItemAvailability::OnlineOnly);
        QCOMPARE(*f.vfs->availability(QStringLiteral("local"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);
        QCOMPARE(
            f.vfs->availability(QStringLiteral("nothing"), Vfs::AvailabilityRecursivity::RecursiveAvailability).error(),
            Vfs::AvailabilityError::NoSuchItem);

        // A fresh object on the same journal sees the same states.
        auto again = createVfsFromPlugin(Vfs::WithSuffix);
        VfsSetupParams params;
        params.localPath = f.root;
        params.journal = f.journal.get();
        // The first Vfs is still running here, so both share one journal. Being declared after f,
        // this one is destroyed before the journal.
        again->start(params);
        QCOMPARE(*again->pinState(QStringLiteral("online")), PinState::OnlineOnly);
        QCOMPARE(*again->pinState(QStringLiteral("local/b")), PinState::AlwaysLocal);
    }
};

// Provides a QCoreApplication without a GUI, which applicationDirPath() needs in the metadata
// test.
QTEST_GUILESS_MAIN(TestVfsSuffix)
#include "testvfssuffix.moc"
