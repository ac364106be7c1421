// A folder in suffix mode synced through the engine: placeholders for server files,
// hydration on request, dehydration, pin states in the journal, and the switch of a
// synced folder to and from virtual files.

#include "syncenginefixture.h"

#include "localfaults.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace TBK;

namespace {

const QString suffix = QStringLiteral(".DravikRaroz_virtual");

QByteArray readLocal(SyncEngineFixture &f, const QString &rel)
{
    QFile file(f.localRoot() + rel);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

SyncJournalFileRecord record(SyncEngineFixture &f, const QString &rel)
{
    SyncJournalFileRecord rec;
    f.journal().getFileRecord(rel, &rec);
    return rec;
}

/// Puts the fixture's engine in suffix mode with a started plug-in object.
QSharedPointer<Vfs> useSuffixVfs(SyncEngineFixture &f)
{
    QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WithSuffix).release());
    if (!vfs)
        return vfs;
    VfsSetupParams params;
    params.localPath = f.localRoot();
    params.journal = &f.journal();
    params.account = f.account();
    params.remoteFolder = QStringLiteral("/");
    vfs->start(params);
    SyncOptions options;
    options._vfs = vfs;
    f.resetEngine(options);
    return vfs;
}

/// The names in the folder root holding exactly content.
QStringList localFilesWith(SyncEngineFixture &f, const QByteArray &content)
{
    QStringList found;
    const auto names = QDir(f.localRoot()).entryList(QDir::Files | QDir::Hidden);
    for (const auto &name : names) {
        if (readLocal(f, name) == content)
            found.append(name);
    }
    return found;
}

} // namespace

/// The placeholder of `rel` as the client writes it: one space, the server's time.
#define VERIFY_PLACEHOLDER(f, rel)                                                                                     \
    do {                                                                                                               \
        QCOMPARE(readLocal(f, QString(rel) + suffix), QByteArray(" "));                                                \
        QCOMPARE(qint64(FileSystem::getModTime(f.localRoot() + rel + suffix)), f.server().stat(f.user(), rel)->mtime); \
        QVERIFY2(!QFileInfo::exists(f.localRoot() + rel), "the hydrated file is gone");                                \
        QCOMPARE(record(f, QString(rel) + suffix)._type, DOdadEnums::ItemTypeVirtualFile);                             \
        QVERIFY(!record(f, rel).isValid());                                                                            \
    } while (false)

class TestSyncVfsSuffix : public QObject
{
    Q_OBJECT

private slots:
    void serverFilesArriveAsPlaceholders()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        // What a folder does when virtual files are switched on: nothing is pinned local.
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("docs/ docs/a.txt=alpha top.txt=hello");
        QVERIFY(f.runSync());

        VERIFY_PLACEHOLDER(f, "top.txt");
        VERIFY_PLACEHOLDER(f, "docs/a.txt");
        QCOMPARE(f.requestCount("GET"), 0);
        QVERIFY(QFileInfo(f.localRoot() + QStringLiteral("docs")).isDir());

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        VERIFY_PLACEHOLDER(f, "top.txt");
        QCOMPARE(*vfs->availability(QStringLiteral("docs"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AllDehydrated);

        // Hydrated on request, then freed up again; the pin follows the name on the disk.
        QVERIFY(vfs->setPinState(QStringLiteral("docs/a.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, QStringLiteral("docs/a.txt")), QByteArray("alpha"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("docs/a.txt") + suffix));
        QCOMPARE(*f.journal().internalPinStates().rawForPath("docs/a.txt"), PinState::AlwaysLocal);
        // The folder itself is not pinned, so its files are merely all hydrated.
        QCOMPARE(*vfs->availability(QStringLiteral("docs"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AllHydrated);

        QVERIFY(vfs->setPinState(QStringLiteral("docs/a.txt"), PinState::OnlineOnly));
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "docs/a.txt");
        QCOMPARE(*f.journal().internalPinStates().rawForPath(QString(QStringLiteral("docs/a.txt") + suffix).toUtf8()),
            PinState::OnlineOnly);
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("docs/a.txt")), QByteArray("alpha"));
    }

    // A file new here whose name a server that ignores case has in another case only,
    // beside that file's placeholder: the placeholder holds the name (under another name on
    // the disk), so the new file is kept as the conflict copy of the server's file, which
    // stays as it is here and there.
    void newFileBesideThePlaceholderOfItsCaseTwinIsKeptAside()
    {
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture f(options);
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("a.txt=theirs other.txt=o");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "a.txt");
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("A.txt"), "mine");
        f.runSync();
        f.runSync();
        VERIFY_PLACEHOLDER(f, "a.txt");
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("a.txt")), QByteArray("theirs"));
        const QStringList mine = localFilesWith(f, "mine");
        QCOMPARE(mine.size(), 1);
        QVERIFY2(mine.first().startsWith(QLatin1String("a (conflicted copy")), qPrintable(mine.first()));
    }

    // A placeholder the user renames or moves: the server moves its file, and asking for
    // the content at the new place brings the server's bytes. One renamed without its
    // suffix is no file of one byte to upload: its byte never replaces the server's content.
    void movedPlaceholderHydratesAtItsNewPlace_data()
    {
        QTest::addColumn<QString>("from"); // without the suffix
        QTest::addColumn<QString>("moved"); // what the user renames, when not the placeholder
        QTest::addColumn<QString>("to"); // its new name on the disk
        QTest::newRow("renamed") << QStringLiteral("docs/a.bin") << QString() << QStringLiteral("docs/b.bin") + suffix;
        QTest::newRow("moved into another folder")
            << QStringLiteral("docs/a.bin") << QString() << QStringLiteral("other/a.bin") + suffix;
        QTest::newRow("its folder renamed")
            << QStringLiteral("docs/a.bin") << QStringLiteral("docs") << QStringLiteral("renamed/a.bin") + suffix;
        QTest::newRow("renamed without its suffix")
            << QStringLiteral("docs/a.bin") << QString() << QStringLiteral("docs/b.bin");
    }
    void movedPlaceholderHydratesAtItsNewPlace()
    {
        QFETCH(QString, from);
        QFETCH(QString, moved);
        QFETCH(QString, to);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("docs/ docs/a.bin=the-server-content other/ other/x.txt=x");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, from);

        if (moved.isEmpty())
            f.move(SyncEngineFixture::Side::Local, from + suffix, to);
        else
            f.move(SyncEngineFixture::Side::Local, moved, to.section(QLatin1Char('/'), 0, 0));
        f.server().clearRequestLog();
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(f.requestCount("PUT"), 0);
        const QString plain = to.endsWith(suffix) ? to.chopped(suffix.size()) : to;
        QCOMPARE(f.server().fileContent(f.user(), plain), QByteArray("the-server-content"));
        QVERIFY(!f.server().stat(f.user(), from));
        VERIFY_PLACEHOLDER(f, plain);

        QVERIFY(vfs->setPinState(plain + suffix, PinState::AlwaysLocal));
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, plain), QByteArray("the-server-content"));
        QCOMPARE(record(f, plain)._type, DOdadEnums::ItemTypeFile);
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(f.server().fileContent(f.user(), plain), QByteArray("the-server-content"));
    }

    void dehydrateAndHydrateOnRequest()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        // The whole folder is kept local first, so the starting point is real files.
        QVERIFY(vfs->setPinState(QString(), PinState::AlwaysLocal));
        f.server("docs/ docs/a.txt=alpha top.txt=hello");
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, QStringLiteral("top.txt")), QByteArray("hello"));
        QCOMPARE(readLocal(f, QStringLiteral("docs/a.txt")), QByteArray("alpha"));

        // Free up space: the file becomes a placeholder, its pin state follows its name.
        QVERIFY(vfs->setPinState(QStringLiteral("top.txt"), PinState::OnlineOnly));
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");
        QCOMPARE(readLocal(f, QStringLiteral("docs/a.txt")), QByteArray("alpha"));
        QCOMPARE(*f.journal().internalPinStates().rawForPath(QString(QStringLiteral("top.txt") + suffix).toUtf8()),
            PinState::OnlineOnly);
        QCOMPARE(*f.journal().internalPinStates().rawForPath("top.txt"), PinState::Inherited);
        QVERIFY(f.server().stat(f.user(), QStringLiteral("top.txt")));

        // The pin states live in the journal: a new engine and plug-in object see them.
        auto again = useSuffixVfs(f);
        QCOMPARE(*again->pinState(QStringLiteral("top.txt") + suffix), PinState::OnlineOnly);
        QCOMPARE(*again->pinState(QStringLiteral("docs/a.txt")), PinState::AlwaysLocal);
        QCOMPARE(*again->availability(QStringLiteral("docs"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);

        // Asking for the content: the placeholder is replaced by the downloaded file.
        f.server().clearRequestLog();
        QVERIFY(again->setPinState(QStringLiteral("top.txt") + suffix, PinState::AlwaysLocal));
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 1);
        QCOMPARE(readLocal(f, QStringLiteral("top.txt")), QByteArray("hello"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("top.txt") + suffix));
        QCOMPARE(record(f, QStringLiteral("top.txt"))._type, DOdadEnums::ItemTypeFile);
        QVERIFY(!record(f, QStringLiteral("top.txt") + suffix).isValid());
        QCOMPARE(*f.journal().internalPinStates().rawForPath("top.txt"), PinState::AlwaysLocal);
        QCOMPARE(*f.journal().internalPinStates().rawForPath(QString(QStringLiteral("top.txt") + suffix).toUtf8()),
            PinState::Inherited);

        // Settled: a further run transfers nothing.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        QCOMPARE(f.requestCount("PUT"), 0);
    }

    void switchFolderToVirtualFilesAndBack()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server("a.txt=alpha dir/ dir/b.txt=beta dir/c.txt=gamma");
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, QStringLiteral("dir/b.txt")), QByteArray("beta"));

        // On: the synced files stay as they are until the user frees them up.
        auto vfs = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WithSuffix).release());
        QVERIFY(vfs);
        SyncEngine::switchToVirtualFiles(f.localRoot(), f.journal(), *vfs);
        vfs = useSuffixVfs(f);
        QCOMPARE(readLocal(f, QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(record(f, QStringLiteral("a.txt"))._type, DOdadEnums::ItemTypeFile);
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        QCOMPARE(readLocal(f, QStringLiteral("dir/b.txt")), QByteArray("beta"));

        QVERIFY(vfs->setPinState(QString(), PinState::OnlineOnly));
        QVERIFY(vfs->setPinState(QStringLiteral("dir/c.txt"), PinState::AlwaysLocal));
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "a.txt");
        VERIFY_PLACEHOLDER(f, "dir/b.txt");
        QCOMPARE(readLocal(f, QStringLiteral("dir/c.txt")), QByteArray("gamma"));

        // Off: placeholders and their records go; the kept file stays as it is.
        SyncEngine::wipeVirtualFiles(f.localRoot(), f.journal(), *vfs);
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("a.txt") + suffix));
        QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("dir/b.txt") + suffix));
        QVERIFY(!record(f, QStringLiteral("a.txt") + suffix).isValid());
        QVERIFY(!record(f, QStringLiteral("dir/b.txt") + suffix).isValid());
        QCOMPARE(readLocal(f, QStringLiteral("dir/c.txt")), QByteArray("gamma"));
        QVERIFY(record(f, QStringLiteral("dir/c.txt")).isValid());

        // The next run, without virtual files, brings every file back in full.
        f.resetEngine(SyncOptions());
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, QStringLiteral("a.txt")), QByteArray("alpha"));
        QCOMPARE(readLocal(f, QStringLiteral("dir/b.txt")), QByteArray("beta"));
        QCOMPARE(readLocal(f, QStringLiteral("dir/c.txt")), QByteArray("gamma"));
        QCOMPARE(record(f, QStringLiteral("a.txt"))._type, DOdadEnums::ItemTypeFile);
        const auto leftovers = QDir(f.localRoot()).entryList({QStringLiteral("*") + suffix}, QDir::Files) +
            QDir(f.localRoot() + QStringLiteral("dir")).entryList({QStringLiteral("*") + suffix}, QDir::Files);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(QLatin1Char(' '))));
        QVERIFY(f.server().stat(f.user(), QStringLiteral("a.txt")));
        QCOMPARE(f.requestCount("DELETE"), 0);
    }

    // The user saves a real file of the placeholder's name while the placeholder hydrates:
    // the user's file is never replaced by the download.
    void fileCreatedWhileHydrating()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("top.txt=from_the_server");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");

        QVERIFY(vfs->setPinState(QStringLiteral("top.txt") + suffix, PinState::AlwaysLocal));
        bool written = false;
        QObject::connect(&f.engine(), &SyncEngine::aboutToPropagate, &f.engine(), [&](SyncFileItemVector &) {
            if (!written)
                f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("top.txt"), "the user's own");
            written = true;
        });
        f.runSync();
        QVERIFY(written);
        // The next run sees both names and still keeps the user's file.
        f.runSync();
        const auto names = QDir(f.localRoot()).entryList({QStringLiteral("top*")}, QDir::Files);
        bool found = false;
        for (const auto &name : names)
            found |= readLocal(f, name) == "the user's own";
        QVERIFY2(found, qPrintable(QStringLiteral("the user's file survives; files: ") + names.join(QLatin1Char(','))));
    }
    // Whatever the user typed into a placeholder is theirs: it is kept under a plain name
    // and uploaded, whether the file is left alone, asked for, or removed on the server.
    void textTypedIntoAPlaceholderIsKept_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("left alone") << "nothing" << QByteArray("my notes");
        QTest::newRow("one typed byte, left alone") << "nothing" << QByteArray("x");
        QTest::newRow("asked for") << "hydrate" << QByteArray("my notes");
        QTest::newRow("removed on the server") << "serverRemove" << QByteArray("my notes");
    }
    void textTypedIntoAPlaceholderIsKept()
    {
        QFETCH(QString, then);
        QFETCH(QByteArray, typed);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("top.txt=from_the_server");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");

        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("top.txt") + suffix, typed);
        if (then == "hydrate")
            QVERIFY(vfs->setPinState(QStringLiteral("top.txt") + suffix, PinState::AlwaysLocal));
        else if (then == "serverRemove")
            f.server().remove(f.user(), QStringLiteral("top.txt"));
        f.runSync();
        f.runSync();
        QVERIFY(f.runSync());

        const auto kept = localFilesWith(f, typed);
        QVERIFY2(
            kept.size() == 1, qPrintable(QStringLiteral("the typed text is kept once; found in: ") + kept.join(',')));
        QVERIFY2(kept.first().startsWith(QStringLiteral("top (from placeholder")) &&
                kept.first().endsWith(QStringLiteral(".txt")) && !kept.first().endsWith(suffix),
            qPrintable(kept.first()));
        QCOMPARE(f.server().fileContent(f.user(), kept.first()), typed);
        if (then == "serverRemove") {
            QVERIFY(!QFileInfo::exists(f.localRoot() + QStringLiteral("top.txt") + suffix));
        } else {
            QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("top.txt")), QByteArray("from_the_server"));
        }
        if (then == "hydrate")
            QCOMPARE(readLocal(f, QStringLiteral("top.txt")), QByteArray("from_the_server"));
    }

    // A file of the user's that only looks like a placeholder (one space, the suffix) and
    // that the journal does not know as one is never removed.
    void ownFileWithThePlaceholderNameIsKept_data()
    {
        QTest::addColumn<bool>("syncedBeforeSwitch");
        QTest::newRow("new file") << false;
        QTest::newRow("synced before virtual files were switched on") << true;
    }
    void ownFileWithThePlaceholderNameIsKept()
    {
        QFETCH(bool, syncedBeforeSwitch);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        const QString name = QStringLiteral("mine") + suffix;
        QSharedPointer<Vfs> vfs;
        if (syncedBeforeSwitch) {
            f.writeFile(SyncEngineFixture::Side::Local, name, " ");
            QVERIFY(f.runSync());
            QCOMPARE(f.server().fileContent(f.user(), name), QByteArray(" "));
            auto plugin = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WithSuffix).release());
            QVERIFY(plugin);
            SyncEngine::switchToVirtualFiles(f.localRoot(), f.journal(), *plugin);
            vfs = useSuffixVfs(f);
        } else {
            vfs = useSuffixVfs(f);
            QVERIFY(vfs);
            f.writeFile(SyncEngineFixture::Side::Local, name, " ");
        }
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.runSync();
        f.runSync();
        QCOMPARE(readLocal(f, name), QByteArray(" "));
        QCOMPARE(f.requestCount("DELETE"), 0);
    }

    // A file with the placeholder suffix synced while virtual files were off: once they are
    // on, its content is kept under a plain name and uploaded, and the server's copy under
    // the suffixed name stays, reported as ignored (as the README says).
    void suffixedFileSyncedBeforeVirtualFilesIsKeptUnderAPlainName()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        const QString name = QStringLiteral("notes.txt") + suffix;
        f.writeFile(SyncEngineFixture::Side::Local, name, "my notes");
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), name), QByteArray("my notes"));
        auto plugin = QSharedPointer<Vfs>(createVfsFromPlugin(Vfs::WithSuffix).release());
        QVERIFY(plugin);
        SyncEngine::switchToVirtualFiles(f.localRoot(), f.journal(), *plugin);
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.runSync();
        f.runSync();
        f.runSync();

        const auto kept = localFilesWith(f, "my notes");
        QVERIFY2(kept.size() == 1 && kept.first().startsWith(QStringLiteral("notes (from placeholder")) &&
                kept.first().endsWith(QStringLiteral(").txt")),
            qPrintable(kept.join(QLatin1Char(','))));
        QCOMPARE(f.server().fileContent(f.user(), kept.first()), QByteArray("my notes"));
        QCOMPARE(f.server().fileContent(f.user(), name), QByteArray("my notes"));
        QCOMPARE(f.requestCount("DELETE"), 0);
        const auto ignored = f.item(name);
        QVERIFY(ignored);
        QCOMPARE(ignored->_instruction, DOdadEnums::DODAD_INSTRUCTION_IGNORE);
        QCOMPARE(ignored->_errorString, QStringLiteral("File has extension reserved for virtual files."));
    }

    // Freeing up space compares the content, not only size, time and inode: an edit in place
    // that kept all three goes to the server before the content is dropped, also where the
    // journal's record has no checksum (an older journal's). Without one, the server's
    // checksum tells; without any, the file is uploaded first, which records one.
    void dehydrationUploadsAnEditThatKeptSizeAndTime_data()
    {
        QTest::addColumn<bool>("uploadedByTheClient"); // the server then keeps its checksum
        QTest::addColumn<bool>("recordKeepsItsChecksum");
        QTest::addColumn<bool>("edited");
        QTest::addColumn<int>("uploads");
        QTest::newRow("edited, record with a checksum") << false << true << true << 1;
        QTest::newRow("edited, record without a checksum") << false << false << true << 1;
        QTest::newRow("edited, record without, server's checksum") << true << false << true << 1;
        QTest::newRow("unchanged, record without, server's checksum") << true << false << false << 0;
        QTest::newRow("unchanged, no checksum anywhere") << false << false << false << 1;
    }
    void dehydrationUploadsAnEditThatKeptSizeAndTime()
    {
        QFETCH(bool, uploadedByTheClient);
        QFETCH(bool, recordKeepsItsChecksum);
        QFETCH(bool, edited);
        QFETCH(int, uploads);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::AlwaysLocal));
        const QString name = QStringLiteral("top.txt");
        f.writeFile(
            uploadedByTheClient ? SyncEngineFixture::Side::Local : SyncEngineFixture::Side::Server, name, "hello");
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, name), QByteArray("hello"));
        QVERIFY(!record(f, name)._checksumHeader.isEmpty());
        if (!recordKeepsItsChecksum) {
            auto rec = record(f, name);
            rec._checksumHeader.clear();
            QVERIFY(f.journal().setFileRecord(rec));
        }

        const qint64 time = FileSystem::getModTime(f.localRoot() + name);
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(f.localRoot() + name, &inode));
        if (edited)
            f.writeFile(SyncEngineFixture::Side::Local, name, "HELLO", time);
        QCOMPARE(qint64(FileSystem::getModTime(f.localRoot() + name)), time);
        quint64 inodeAfter = 0;
        QVERIFY(FileSystem::getInode(f.localRoot() + name, &inodeAfter));
        QCOMPARE(inodeAfter, inode);
        QVERIFY(vfs->setPinState(name, PinState::OnlineOnly));
        f.server().clearRequestLog();
        f.runSync();
        f.runSync();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), name), edited ? QByteArray("HELLO") : QByteArray("hello"));
        QCOMPARE(f.requestCount("PUT"), uploads);
        // Freed up once the server has the content.
        QCOMPARE(readLocal(f, name + suffix), QByteArray(" "));
        QVERIFY(!QFileInfo::exists(f.localRoot() + name));
    }

    // A hydration stopped after its file took the plain name and before the placeholder
    // went (a kill there, or a placeholder that could not be removed): the next run finds
    // the file complete, removes the placeholder and settles, instead of downloading it
    // again and failing for good. A file of the user's in that place is kept aside.
    void hydrationStoppedBeforeThePlaceholderWentSettles_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("killed after the rename") << "killed";
        QTest::newRow("placeholder could not be removed") << "removalFails";
        QTest::newRow("user's file with the server's size and time") << "usersFile";
    }
    void hydrationStoppedBeforeThePlaceholderWentSettles()
    {
        QFETCH(QString, how);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        const QByteArray content("from_the_server");
        f.server("top.txt=from_the_server");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");
        const QString placeholder = QStringLiteral("top.txt") + suffix;
        const qint64 serverTime = f.server().stat(f.user(), QStringLiteral("top.txt"))->mtime;

        QVERIFY(vfs->setPinState(placeholder, PinState::AlwaysLocal));
        if (how == "removalFails") {
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation::Remove, 1, EACCES, placeholder);
            f.runSync();
            QVERIFY2(faults.injectedCount() >= 1, "the placeholder was never removed");
            QCOMPARE(readLocal(f, QStringLiteral("top.txt")), content);
            QVERIFY(QFileInfo::exists(f.localRoot() + placeholder));
        } else {
            // What the rename leaves: the whole file under the plain name, with the server's time.
            f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("top.txt"),
                how == "killed" ? content : QByteArray("the user's text"), serverTime);
        }

        f.server().clearRequestLog();
        const bool settled = f.runSync();
        f.runSync();
        QVERIFY2(settled, qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, QStringLiteral("top.txt")), content);
        QVERIFY2(!QFileInfo::exists(f.localRoot() + placeholder), "the placeholder stayed");
        QCOMPARE(record(f, QStringLiteral("top.txt"))._type, DOdadEnums::ItemTypeFile);
        QVERIFY(!record(f, placeholder).isValid());
        QCOMPARE(*f.journal().internalPinStates().rawForPath("top.txt"), PinState::AlwaysLocal);
        QVERIFY(!f.journal().errorBlacklistEntry(QStringLiteral("top.txt")).isValid());
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("top.txt")), content);
        QCOMPARE(f.requestCount("DELETE"), 0);
        if (how == "usersFile") {
            const auto kept = localFilesWith(f, "the user's text");
            QVERIFY2(kept.size() == 1 && kept.first().contains(QStringLiteral("conflicted copy")),
                qPrintable(kept.join(QLatin1Char(','))));
        } else {
            QCOMPARE(localFilesWith(f, content), QStringList {QStringLiteral("top.txt")});
        }
    }

    // Such a stopped hydration meets a server that has made the file a folder meanwhile: the
    // folder arrives, and the file under the plain name, whose content nothing checked, is
    // kept as a conflict copy.
    void hydrationStoppedBeforeAServerFolderTookTheName_data()
    {
        QTest::addColumn<QByteArray>("localContent");
        QTest::newRow("the server's old content") << QByteArray("from_the_server");
        QTest::newRow("the user's text") << QByteArray("the user's text");
    }
    void hydrationStoppedBeforeAServerFolderTookTheName()
    {
        QFETCH(QByteArray, localContent);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("top.txt=from_the_server");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");
        const qint64 serverTime = f.server().stat(f.user(), QStringLiteral("top.txt"))->mtime;
        f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("top.txt"), localContent, serverTime);
        f.remove(SyncEngineFixture::Side::Server, QStringLiteral("top.txt"));
        f.mkdir(SyncEngineFixture::Side::Server, QStringLiteral("top.txt"));
        f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("top.txt/inner.txt"), "inner");

        f.runSync();
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(QFileInfo(f.localRoot() + QStringLiteral("top.txt")).isDir());
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("top.txt/inner.txt")), QByteArray("inner"));
        QVERIFY(QFileInfo::exists(f.localRoot() + QStringLiteral("top.txt/inner.txt") + suffix));
        const auto kept = localFilesWith(f, localContent);
        QVERIFY2(kept.size() == 1 && kept.first().contains(QStringLiteral("conflicted copy")),
            qPrintable(kept.join(QLatin1Char(','))));
    }

    // Keeping typed text aside and making the placeholder again is stopped in the middle,
    // as a kill would stop it: the name the journal knows is never missing, so the next
    // run reads no removal, the server's file survives and the typed text is uploaded.
    void typedTextSurvivesAnInterruptedKeep_data()
    {
        QTest::addColumn<bool>("alwaysLocal");
        QTest::newRow("always local") << true;
        QTest::newRow("unpinned") << false;
    }
    void typedTextSurvivesAnInterruptedKeep()
    {
        QFETCH(bool, alwaysLocal);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        auto vfs = useSuffixVfs(f);
        QVERIFY(vfs);
        QVERIFY(vfs->setPinState(QString(), PinState::Unspecified));
        f.server("top.txt=from_the_server");
        QVERIFY(f.runSync());
        VERIFY_PLACEHOLDER(f, "top.txt");

        const QByteArray typed("my notes");
        const QString placeholder = QStringLiteral("top.txt") + suffix;
        f.writeFile(SyncEngineFixture::Side::Local, placeholder, typed);
        if (alwaysLocal)
            QVERIFY(vfs->setPinState(placeholder, PinState::AlwaysLocal));
        {
            // The placeholder is not written again: the run stops there.
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation::Write, 1, EIO, placeholder);
            f.runSync();
            QVERIFY2(faults.injectedCount() >= 1, "the placeholder was never written again");
        }
        // Checked at the end, after what the next runs made of it.
        const bool nameKept =
            QFileInfo::exists(f.localRoot() + placeholder) || QFileInfo::exists(f.localRoot() + "top.txt");

        f.runSync();
        f.runSync();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("DELETE"), 0);
        QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("top.txt")), QByteArray("from_the_server"));
        const auto kept = localFilesWith(f, typed);
        QVERIFY2(
            kept.size() == 1, qPrintable(QStringLiteral("the typed text is kept once; found in: ") + kept.join(',')));
        QVERIFY2(kept.first().startsWith(QStringLiteral("top (from placeholder")), qPrintable(kept.first()));
        QCOMPARE(f.server().fileContent(f.user(), kept.first()), typed);
        if (alwaysLocal) {
            QCOMPARE(readLocal(f, QStringLiteral("top.txt")), QByteArray("from_the_server"));
        } else {
            VERIFY_PLACEHOLDER(f, "top.txt");
        }
        QVERIFY2(nameKept, "neither the placeholder nor the file was on the disk after the interrupted run");
    }
};

QTEST_GUILESS_MAIN(TestSyncVfsSuffix)
#include "testsyncvfssuffix.moc"
