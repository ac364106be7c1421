// Attacks on a whole sync run (engine, discovery and propagator against the development
// server): a hostile server, a user writing while the run works, a run killed half-way.
// Each case checks that no file of the user is lost or corrupted.

#include "secondsyncclient.h"
#include "syncenginefixture.h"

#include "config/filesystem.h"
#include "devserver.h"
#include "localfaults.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <algorithm>

using namespace TBK;

namespace {

QByteArray readLocal(SyncEngineFixture &f, const QString &rel)
{
    QFile file(f.localRoot() + rel);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs `action` once discovery has decided and before anything is carried out: what a
// user (or another program) does while the run is working.
void whilePropagating(SyncEngineFixture &f, std::function<void()> action)
{
    auto once = std::make_shared<bool>(false);
    QObject::connect(&f.engine(), &SyncEngine::aboutToPropagate, &f.engine(), [once, action](SyncFileItemVector &) {
        if (*once)
            return;
        *once = true;
        action();
    });
}

// Every file below root with its content, the client's own files left out.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1String(".sync_")))
            continue;
        QFile file(path);
        files.insert(path.mid(root.size()), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return files;
}

// Every file on the server below folder with its content.
QMap<QString, QByteArray> serverFilesBelow(SyncEngineFixture &f, const QString &folder = QString())
{
    QMap<QString, QByteArray> files;
    for (const auto &item : f.server().children(f.user(), folder)) {
        if (item.isDir)
            files.insert(serverFilesBelow(f, item.path));
        else
            files.insert(item.path, f.server().fileContent(f.user(), item.path));
    }
    return files;
}

// Writes a file of another computer's folder, parents included, with a time of its own.
void writeIn(const QString &root, const QString &rel, const QByteArray &content)
{
    static qint64 mtime = SyncEngineFixture::baseMtime() + 100000;
    const QString path = root + rel;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    QVERIFY(FileSystem::setModTime(path, ++mtime));
}

QByteArray requestHeader(const DevServerRequestRecord &r, const QByteArray &name)
{
    for (const auto &h : r.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

// Both computers and the server agree (conflict copies stay where they were made), and
// each content named is there.
void checkSettledWithBoth(SyncEngineFixture &a, SecondSyncClient &b, const QList<QByteArray> &contents)
{
    const auto withoutConflictCopies = [](QMap<QString, QByteArray> files) {
        for (auto it = files.begin(); it != files.end();) {
            const auto parts = it.key().split(QLatin1Char('/'));
            const bool copy = std::any_of(
                parts.cbegin(), parts.cend(), [](const QString &part) { return Utility::isConflictFile(part); });
            it = copy ? files.erase(it) : std::next(it);
        }
        return files;
    };
    const auto allA = filesBelow(a.localRoot());
    const auto allB = filesBelow(b.root);
    const auto filesA = withoutConflictCopies(allA);
    const auto filesB = withoutConflictCopies(allB);
    QVERIFY2(filesA == filesB,
        qPrintable("both computers hold the same files: " + QStringList(filesA.keys()).join(", ") + " / " +
            QStringList(filesB.keys()).join(", ")));
    for (auto it = filesA.cbegin(); it != filesA.cend(); ++it) {
        QVERIFY2(a.server().fileContent(a.user(), it.key()) == it.value(), qPrintable("on the server: " + it.key()));
    }
    const auto values = allA.values() + allB.values();
    for (const auto &content : contents) {
        QVERIFY2(values.contains(content),
            qPrintable(
                "\"" + QString::fromUtf8(content) + "\" survives; files: " + QStringList(allA.keys()).join(", ")));
    }
}

} // namespace

class TestSyncSafety : public QObject
{
    Q_OBJECT

private slots:
    // The server removed a file, and the user edits it after discovery decided to remove it:
    // with a time of its own, or in place with the same size and the old time set back.
    void testFileEditedBeforeLocalRemove_data()
    {
        QTest::addColumn<QByteArray>("edit");
        QTest::addColumn<bool>("oldTimeSetBack");
        QTest::newRow("other size and time") << QByteArray("edited by the user") << false;
        QTest::newRow("same size, old time set back") << QByteArray("BASE") << true;
    }

    void testFileEditedBeforeLocalRemove()
    {
        QFETCH(QByteArray, edit);
        QFETCH(bool, oldTimeSetBack);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=base Dir/ Dir/keep.txt=k");
        f.server("-a.txt");
        whilePropagating(f, [&f, edit, oldTimeSetBack] {
            f.writeFile(SyncEngineFixture::Side::Local, "a.txt", edit,
                oldTimeSetBack ? SyncEngineFixture::baseMtime() : qint64(-1));
        });

        f.runSync();
        QCOMPARE(readLocal(f, "a.txt"), edit);
        // The next run sees the edit and keeps it.
        f.runSync();
        QCOMPARE(readLocal(f, "a.txt"), edit);
    }

    // The server turned a file into a folder, and the user edits the file after discovery
    // decided to replace it.
    void testFileEditedBeforeServerTypeChange()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("x=base");
        f.server("-x x/ x/in.txt=i");
        whilePropagating(f, [&f] { f.writeFile(SyncEngineFixture::Side::Local, "x", "edited by the user"); });

        f.runSync();
        QCOMPARE(readLocal(f, "x"), QByteArray("edited by the user"));
        f.runSync();
        const auto entries = QDir(f.localRoot()).entryList({"x*"}, QDir::Files);
        bool found = false;
        for (const auto &e : entries)
            found |= readLocal(f, e) == "edited by the user";
        QVERIFY2(found, qPrintable("the edit survives the next run; files: " + entries.join(',')));
    }

    // The server removed a folder, and the user saves a new file in it after discovery.
    void testFileAddedBeforeLocalFolderRemove()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/Sub/ Dir/Sub/b.txt=b other.txt=o");
        f.server("-Dir");
        whilePropagating(f, [&f] {
            f.writeFile(SyncEngineFixture::Side::Local, "Dir/Sub/new.txt", "new work");
            f.writeFile(SyncEngineFixture::Side::Local, "Dir/a.txt", "changed work");
        });

        f.runSync();
        QCOMPARE(readLocal(f, "Dir/Sub/new.txt"), QByteArray("new work"));
        QCOMPARE(readLocal(f, "Dir/a.txt"), QByteArray("changed work"));
        f.runSync();
        QCOMPARE(readLocal(f, "Dir/Sub/new.txt"), QByteArray("new work"));
        QCOMPARE(readLocal(f, "Dir/a.txt"), QByteArray("changed work"));
    }

    // Unchanged, the same folder still goes.
    void testUnchangedFolderRemoved()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/Sub/ Dir/Sub/b.txt=b other.txt=o");
        f.server("-Dir -other.txt");

        QVERIFY(f.runSync());
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Dir"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "other.txt"));
    }

    // The server removed a folder in which the user had already added and changed files:
    // discovery sees them, and they stay.
    void testServerRemovesFolderWithLocalWork()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/b.txt=b");
        f.server("-Dir");
        f.local("Dir/new.txt=new +Dir/a.txt=changed");

        f.runSync();
        QCOMPARE(readLocal(f, "Dir/new.txt"), QByteArray("new"));
        QCOMPARE(readLocal(f, "Dir/a.txt"), QByteArray("changed"));
    }

    // The server changed a file, and the user edits it while it downloads: with a time of
    // its own, or in place with the same size by a program that sets the old time back.
    void testFileEditedWhileDownloading_data()
    {
        QTest::addColumn<QByteArray>("edit");
        QTest::addColumn<bool>("oldTimeSetBack");
        QTest::newRow("other size and time") << QByteArray("edited by the user!") << false;
        QTest::newRow("same size, old time set back") << QByteArray("BASE") << true;
    }

    void testFileEditedWhileDownloading()
    {
        QFETCH(QByteArray, edit);
        QFETCH(bool, oldTimeSetBack);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=base");
        f.server("+a.txt=server_version");
        whilePropagating(f, [&f, edit, oldTimeSetBack] {
            f.writeFile(SyncEngineFixture::Side::Local, "a.txt", edit,
                oldTimeSetBack ? SyncEngineFixture::baseMtime() : qint64(-1));
        });

        const auto userEditSurvives = [&f, edit] {
            const auto copies = QDir(f.localRoot()).entryList({"a (conflicted copy*"}, QDir::Files);
            return readLocal(f, "a.txt") == edit || (copies.size() == 1 && readLocal(f, copies.first()) == edit);
        };
        f.runSync();
        QVERIFY2(userEditSurvives(), "the user's edit survives as the file or as a conflict copy");
        // The next run sees the edit and keeps both versions.
        f.runSync();
        QVERIFY2(userEditSurvives(), "the user's edit survives the next run");
        QCOMPARE(f.server().fileContent(f.user(), "a.txt"), QByteArray("server_version"));
    }

    // A folder nothing reported a local change in is not listed; a server edit of a file in
    // it still comes down, although something (a mode set) moved the file's change time
    // since its record was made.
    void testServerEditInFolderNotListedLocally()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=base other.txt=o");
        QVERIFY(QFile::setPermissions(f.localRoot() + "Dir/a.txt", QFile::ReadOwner | QFile::WriteOwner));
        f.server("+Dir/a.txt=server_version");
        f.engine().setLocalDiscoveryOptions(LocalDiscoveryStyle::DatabaseAndFilesystem, {QStringLiteral("other.txt")});

        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "Dir/a.txt"), QByteArray("server_version"));
    }

    // A file the user creates where a new server file is about to land.
    void testFileCreatedWhileNewFileDownloads()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server("n.txt=from_the_server");
        whilePropagating(f, [&f] { f.writeFile(SyncEngineFixture::Side::Local, "n.txt", "the user's own"); });

        f.runSync();
        const bool kept = readLocal(f, "n.txt") == "the user's own";
        const auto copies = QDir(f.localRoot()).entryList({"n (conflicted copy*"}, QDir::Files);
        const bool copied = copies.size() == 1 && readLocal(f, copies.first()) == "the user's own";
        QVERIFY2(kept || copied, "the user's file survives as the file or as a conflict copy");
    }

    // A synced folder replaced by a link to a folder outside: nothing outside is written or removed.
    void testSymlinkWhereAFolderWas()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QFile precious(outside.path() + "/a.txt");
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("precious");
        precious.close();

        f.syncedTree("Dir/ Dir/a.txt=a");
        QVERIFY(QDir(f.localRoot() + "Dir").removeRecursively());
        QVERIFY(QFile::link(outside.path(), f.localRoot() + "Dir"));
        f.server("-Dir/a.txt Dir/new.txt=new");

        f.runSync();
        f.runSync();
        QCOMPARE(
            QDir(outside.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList {"a.txt"});
        QFile check(outside.path() + "/a.txt");
        QVERIFY(check.open(QIODevice::ReadOnly));
        QCOMPARE(check.readAll(), QByteArray("precious"));
    }

    // A folder the user replaced by a file of the same name while the server added to it.
    void testLocalFolderReplacedByFile()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a");
        f.local("-Dir Dir=now_a_file");
        f.server("Dir/b.txt=b");

        f.runSync();
        f.runSync();
        const bool kept = readLocal(f, "Dir") == "now_a_file";
        const auto copies = QDir(f.localRoot()).entryList({"Dir (conflicted copy*"}, QDir::Files);
        const bool copied = copies.size() == 1 && readLocal(f, copies.first()) == "now_a_file";
        QVERIFY2(kept || copied || f.server().fileContent(f.user(), "Dir") == "now_a_file",
            "the user's file survives somewhere");
    }

    // The server turns a file the user changed into a folder.
    void testServerTypeChangeOverLocalEdit()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("x=base");
        f.local("+x=local_edit");
        f.server("-x x/ x/in.txt=i");

        f.runSync();
        f.runSync();
        const auto entries = QDir(f.localRoot()).entryList({"x*"}, QDir::Files);
        bool found = false;
        for (const auto &e : entries)
            found |= readLocal(f, e) == "local_edit";
        QVERIFY2(found, qPrintable("the local edit survives; files: " + entries.join(',')));
    }

    // A run killed after the download's rename, before the journal learnt of it: the next
    // engine on the same journal neither loses the file nor makes a needless conflict copy.
    void testKilledAfterDownloadRename()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=base");
        f.server("+a.txt=server_version");
        // What the killed run left: the new content in place, the journal as before.
        f.writeFile(SyncEngineFixture::Side::Local, "a.txt", "server_version");
        f.resetEngine();

        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "a.txt"), QByteArray("server_version"));
        QCOMPARE(f.server().fileContent(f.user(), "a.txt"), QByteArray("server_version"));
        QCOMPARE(QDir(f.localRoot()).entryList({"a (conflicted copy*"}, QDir::Files).size(), 0);
    }

    // A hostile or failing server: a sub-folder's listing refused, or a listing cut off in
    // its body. Neither may read as "the folder is empty now".
    void testBrokenSubfolderListing_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("dropAfter");
        QTest::newRow("404") << 404 << qint64(-1);
        QTest::newRow("403") << 403 << qint64(-1);
        QTest::newRow("503") << 503 << qint64(-1);
        QTest::newRow("cut in the body") << 0 << qint64(200);
        QTest::newRow("207 without XML") << 207 << qint64(-1);
    }

    void testBrokenSubfolderListing()
    {
        QFETCH(int, status);
        QFETCH(qint64, dropAfter);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/b.txt=b");
        f.local("+Dir/b.txt=local_edit");
        f.server("Dir/c.txt=c"); // the folder's etag changes, so it is listed
        DevServerFault fault {"PROPFIND", ".*/Dir/?", -1, status, 0, dropAfter, {}};
        if (status == 207)
            fault.body = "not xml at all";
        f.server().addFault(fault);

        f.runSync();
        QCOMPARE(readLocal(f, "Dir/a.txt"), QByteArray("a"));
        QCOMPARE(readLocal(f, "Dir/b.txt"), QByteArray("local_edit"));
        QVERIFY(f.server().stat(f.user(), "Dir/a.txt"));
        QCOMPARE(f.server().fileContent(f.user(), "Dir/b.txt"), QByteArray("b"));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("Dir/a.txt"), &rec) && rec.isValid());
    }

    // The server renamed a folder, and the user makes a folder of the new name before the
    // rename is carried out: the user's folder is not replaced.
    void testServerRenameOntoNewLocalFolder()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Moved/ Moved/m.txt=m");
        f.server("Moved>Renamed");
        whilePropagating(f, [&f] { f.writeFile(SyncEngineFixture::Side::Local, "Renamed/mine.txt", "mine"); });

        f.runSync();
        f.runSync();
        QCOMPARE(readLocal(f, "Renamed/mine.txt"), QByteArray("mine"));
    }

    // The user renames an item, and another client puts an item under the new name after
    // discovery: the move must not replace it. A change of letter case only is no
    // exception: on a server and a file system that tell the names apart, they are two items.
    void testLocalRenameOntoNewServerItem_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("theirs"); // what the other client does on the server
        QTest::addColumn<QString>("theirPath");
        QTest::newRow("file") << "a.txt=mine"
                              << "a.txt"
                              << "b.txt"
                              << "b.txt=theirs"
                              << "b.txt";
        QTest::newRow("folder") << "A/ A/x.txt=mine"
                                << "A"
                                << "B"
                                << "B/other.txt=theirs"
                                << "B/other.txt";
        QTest::newRow("file, case only") << "a.txt=mine"
                                         << "a.txt"
                                         << "A.txt"
                                         << "A.txt=theirs"
                                         << "A.txt";
        QTest::newRow("file renamed onto it, case only") << "a.txt=mine b.txt=theirs"
                                                         << "a.txt"
                                                         << "A.txt"
                                                         << "b.txt>A.txt"
                                                         << "A.txt";
        QTest::newRow("folder, case only") << "d/ d/x.txt=mine"
                                           << "d"
                                           << "D"
                                           << "D/other.txt=theirs"
                                           << "D/other.txt";
        QTest::newRow("folder renamed onto it, case only") << "d/ d/x.txt=mine e/ e/other.txt=theirs"
                                                           << "d"
                                                           << "D"
                                                           << "e>D"
                                                           << "D/other.txt";
    }

    void testLocalRenameOntoNewServerItem()
    {
        QFETCH(QString, tree);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, theirs);
        QFETCH(QString, theirPath);

        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(tree);
        f.move(SyncEngineFixture::Side::Local, from, to);
        whilePropagating(f, [&f, theirs] { f.server(theirs); });
        f.server().clearRequestLog();

        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), theirPath), QByteArray("theirs"));
        for (const auto &r : f.requests()) {
            if (r.method == "MOVE")
                QCOMPARE(requestHeader(r, "Overwrite"), QByteArray("F"));
        }
        f.runSync();
        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), theirPath), QByteArray("theirs"));
        // The user's content is still somewhere, on the server or at least here.
        bool found = false;
        QDirIterator it(f.localRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found |= !path.contains(QLatin1String(".sync_")) && readLocal(f, path.mid(f.localRoot().size())) == "mine";
        }
        QVERIFY2(found, "the user's renamed content survives");
    }

    // A server that ignores case answers a change of case only with 412 ("Overwrite: F"
    // finds the item itself at the new name): the rename still reaches the server, under
    // the new spelling, and nothing is removed on the way.
    void testCaseOnlyRenameOnServerIgnoringCase_data()
    {
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("inside"); // a file that must come along
        QTest::newRow("file") << "a.txt=mine other.txt=o"
                              << "a.txt"
                              << "A.txt"
                              << "A.txt";
        QTest::newRow("folder") << "d/ d/x.txt=mine d/sub/ d/sub/y.txt=y"
                                << "d"
                                << "D"
                                << "D/x.txt";
        // The hidden name the rename goes through is shortened to fit 255 bytes.
        const QString longName = QString(246, 'a') + ".txt";
        const QString newLongName = "A" + longName.mid(1);
        QTest::newRow("file of 250 bytes") << longName + "=mine other.txt=o" << longName << newLongName << newLongName;
    }

    // A folder made here while the server gets an item of that name (its MKCOL is refused
    // as for a name that is taken): the server's folder of exactly that name is this folder;
    // a file or a folder whose name differs in case only, on a server that ignores case, is
    // never taken for it, and the error says why. Taken for it, the file went on the server
    // when the folder was removed here.
    void testFolderMadeWhereTheNameIsTaken_data()
    {
        QTest::addColumn<QString>("madeThere");
        QTest::addColumn<bool>("isFolder");
        QTest::newRow("a folder of that name") << QStringLiteral("Sub") << true;
        QTest::newRow("a file of the name in another case") << QStringLiteral("sub") << false;
        QTest::newRow("a folder of the name in another case") << QStringLiteral("sub") << true;
    }

    void testFolderMadeWhereTheNameIsTaken()
    {
        QFETCH(QString, madeThere);
        QFETCH(bool, isFolder);
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture f(options);
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("other.txt=o");
        f.writeFile(SyncEngineFixture::Side::Local, "Sub/x.txt", "mine");
        // Made there after this run's discovery.
        const auto hook = connect(&f.engine(), &SyncEngine::aboutToPropagate, this, [&](SyncFileItemVector &) {
            QVERIFY(
                isFolder ? f.server().mkdir(f.user(), madeThere) : f.server().putFile(f.user(), madeThere, "theirs"));
        });
        f.runSync();
        disconnect(hook);
        SyncJournalFileRecord record;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("Sub"), &record));
        if (madeThere == QLatin1String("Sub")) {
            QVERIFY(record.isValid() && record.isDirectory());
            QCOMPARE(record._fileId, f.server().publicFileId(f.server().stat(f.user(), "Sub")->fileId));
            QVERIFY(f.runSync());
            QCOMPARE(f.server().fileContent(f.user(), "Sub/x.txt"), QByteArray("mine"));
            return;
        }
        QVERIFY2(!record.isValid(), "the server's item was recorded as the folder");
        const auto item = f.item(QStringLiteral("Sub"));
        QVERIFY(item);
        QVERIFY2(item->_errorString.contains(QLatin1String("differs only in case")), qPrintable(item->_errorString));
        QVERIFY(QDir(f.localRoot() + "Sub").removeRecursively());
        f.runSync();
        f.runSync();
        if (isFolder) {
            QVERIFY(f.server().stat(f.user(), "sub") && f.server().stat(f.user(), "sub")->isDir);
            QVERIFY(QFileInfo(f.localRoot() + "sub").isDir());
            return;
        }
        QCOMPARE(f.server().fileContent(f.user(), "sub"), QByteArray("theirs"));
        QCOMPARE(readLocal(f, "sub"), QByteArray("theirs"));
    }

    void testCaseOnlyRenameOnServerIgnoringCase()
    {
        QFETCH(QString, tree);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, inside);
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture f(options);
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(tree);
        const auto before = f.server().stat(f.user(), from);
        QVERIFY(before);
        f.move(SyncEngineFixture::Side::Local, from, to);
        f.server().clearRequestLog();

        QVERIFY(f.runSync());
        const auto after = f.server().stat(f.user(), to);
        QVERIFY(after);
        QCOMPARE(after->path, to);
        QCOMPARE(after->fileId, before->fileId);
        QCOMPARE(f.server().fileContent(f.user(), inside), QByteArray("mine"));
        QVERIFY2(f.requestCount("DELETE") == 0, "nothing is removed on the server");
        for (const auto &r : f.requests()) {
            if (r.method == "MOVE")
                QCOMPARE(requestHeader(r, "Overwrite"), QByteArray("F"));
        }
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(to, &rec) && rec.isValid());
        QVERIFY(f.journal().getFileRecord(from, &rec) && !rec.isValid());

        // Settled: the next run changes nothing.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("MOVE"), 0);
        QCOMPARE(f.server().stat(f.user(), to)->path, to);
        QCOMPARE(readLocal(f, inside), QByteArray("mine"));
    }

    // The user replaces a file by a folder, or renames it, and another computer edits the
    // file (or puts a folder of that name in its place) between this run's discovery and
    // its removal or move of the file: the removal and the move are conditional on the
    // version discovery saw, so the server refuses them, and the next runs keep both
    // computers' work.
    void testFileReplacedByFolderWhileChangedElsewhere_data()
    {
        QTest::addColumn<QString>("mine"); // this computer's change
        QTest::addColumn<bool>("theirFolder");
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QByteArray>("conditional"); // the request that must carry If-Match
        QTest::addColumn<QByteArray>("kept"); // this computer's content that must survive
        QTest::newRow("file edited elsewhere")
            << "-f f/child.txt=mine" << false << "TYPE_CHANGE Up" << QByteArray("DELETE") << QByteArray("mine");
        QTest::newRow("folder made elsewhere")
            << "-f f/child.txt=mine" << true << "TYPE_CHANGE Up" << QByteArray("DELETE") << QByteArray("mine");
        QTest::newRow("renamed, file edited elsewhere")
            << "f>g" << false << "RENAME Up" << QByteArray("MOVE") << QByteArray("base");
        QTest::newRow("renamed, folder made elsewhere")
            << "f>g" << true << "RENAME Up" << QByteArray("MOVE") << QByteArray("base");
    }

    void testFileReplacedByFolderWhileChangedElsewhere()
    {
        QFETCH(QString, mine);
        QFETCH(bool, theirFolder);
        QFETCH(QString, instruction);
        QFETCH(QByteArray, conditional);
        QFETCH(QByteArray, kept);
        SyncEngineFixture a;
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.syncedTree("f=base other.txt=o");
        SecondSyncClient b(a);
        QVERIFY(b.runSync());
        QCOMPARE(filesBelow(b.root).value("f"), QByteArray("base"));
        a.local(mine);
        const QByteArray theirs = theirFolder ? "their new folder's file" : "their edit";
        if (theirFolder) {
            QVERIFY(QFile::remove(b.root + "f"));
            writeIn(b.root, "f/theirs.txt", theirs);
        } else {
            writeIn(b.root, "f", theirs);
        }

        bool bSynced = false;
        qint64 theirId = 0;
        whilePropagating(a, [&] {
            bSynced = b.runSyncDuringAnotherRun();
            theirId = a.server().stat(a.user(), "f")->fileId;
        });
        a.server().clearRequestLog();
        a.runSync();
        QVERIFY(bSynced);
        QCOMPARE(a.expect("f"), instruction);
        // What B put there is still there.
        const auto atF = a.server().stat(a.user(), "f");
        QVERIFY2(atF, "the other computer's item stays at its name on the server");
        QCOMPARE(atF->fileId, theirId);
        if (!theirFolder)
            QCOMPARE(a.server().fileContent(a.user(), "f"), theirs);
        bool sent = false;
        for (const auto &r : a.requests()) {
            if (r.method == conditional && r.path.endsWith("/f")) {
                sent = true;
                QVERIFY2(!requestHeader(r, "If-Match").isEmpty(), "the request on the file is conditional");
            }
        }
        QVERIFY2(sent, "the run sent its request on the file");

        for (int round = 0; round < 3; ++round) {
            a.runSync();
            b.runSync();
        }
        checkSettledWithBoth(a, b, {kept, theirs});
    }

    // The mirror for a folder: the user renames a folder while another computer adds a file
    // in it, or puts a file or a new folder in its place, between this run's discovery and
    // its move. The move is conditional on the folder's version discovery saw, and the next
    // run moves only the recorded folder (its file id): both computers' work stays.
    void testFolderRenamedWhileChangedElsewhere_data()
    {
        QTest::addColumn<QString>("theirs"); // what the other computer writes after removing "d", if it does
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("onServer"); // written on the server itself (a new folder of its own id)
        QTest::newRow("file added in it elsewhere") << "d/theirs.txt" << false << false;
        QTest::newRow("file put in its place elsewhere") << "d" << true << false;
        QTest::newRow("new folder put in its place on the server") << "d/theirs.txt" << true << true;
    }

    void testFolderRenamedWhileChangedElsewhere()
    {
        QFETCH(QString, theirs);
        QFETCH(bool, removed);
        QFETCH(bool, onServer);
        SyncEngineFixture a;
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.syncedTree("d/ d/x.txt=mine other.txt=o");
        SecondSyncClient b(a);
        QVERIFY(b.runSync());
        a.local("d>e");
        if (removed && !onServer)
            QVERIFY(QDir(b.root + "d").removeRecursively());
        if (!onServer)
            writeIn(b.root, theirs, "their file");

        bool bSynced = false;
        whilePropagating(a, [&] {
            if (onServer) {
                a.server().remove(a.user(), "d");
                a.server().mkdir(a.user(), "d");
                a.server().putFile(a.user(), theirs, "their file", SyncEngineFixture::baseMtime() + 5000);
            }
            bSynced = b.runSyncDuringAnotherRun();
        });
        a.server().clearRequestLog();
        a.runSync();
        QVERIFY(bSynced);
        QCOMPARE(a.expect("d"), QStringLiteral("RENAME Up"));
        bool sent = false;
        for (const auto &r : a.requests()) {
            if (r.method == "MOVE" && r.path.endsWith("/d")) {
                sent = true;
                QVERIFY2(!requestHeader(r, "If-Match").isEmpty(), "the move of the folder is conditional");
                QCOMPARE(r.status, 412);
            }
        }
        QVERIFY2(sent, "the run sent the move of the folder");

        for (int round = 0; round < 3; ++round) {
            a.runSync();
            b.runSync();
        }
        checkSettledWithBoth(a, b, {"mine", "their file"});
    }

    // One computer replaces a folder by a file after the other added or edited a file below
    // it, at any depth: the runs succeed and settle and nothing of either is lost. Where
    // this computer replaced the folder, the folder comes back with the other's change and
    // the file stays as a conflict copy; where the server did, its file comes and this
    // computer's folder stays as a conflict copy.
    void testFolderReplacedByFileAfterChangeBelow_data()
    {
        QTest::addColumn<QString>("below"); // the path below D the other computer writes
        QTest::addColumn<bool>("replacedHere"); // this computer replaces D, else the server has
        QTest::newRow("added one level down") << "D/new.txt" << true;
        QTest::newRow("added two levels down") << "D/E/new.txt" << true;
        QTest::newRow("edited two levels down") << "D/E/e.txt" << true;
        QTest::newRow("added three levels down") << "D/E/F/new.txt" << true;
        QTest::newRow("replaced on the server, added here one level down") << "D/new.txt" << false;
        QTest::newRow("replaced on the server, added here two levels down") << "D/E/new.txt" << false;
        QTest::newRow("replaced on the server, edited here two levels down") << "D/E/e.txt" << false;
        QTest::newRow("replaced on the server, added here three levels down") << "D/E/F/new.txt" << false;
    }

    void testFolderReplacedByFileAfterChangeBelow()
    {
        QFETCH(QString, below);
        QFETCH(bool, replacedHere);
        SyncEngineFixture a;
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.syncedTree("D/ D/d.txt=d D/E/ D/E/e.txt=e D/E/F/ D/E/F/f.txt=f other.txt=o");
        SecondSyncClient b(a);
        QVERIFY(b.runSync());
        const QString changer = replacedHere ? b.root : a.localRoot();
        const QString replacer = replacedHere ? a.localRoot() : b.root;
        writeIn(changer, below, "the change below");
        if (replacedHere)
            QVERIFY(b.runSync());
        QVERIFY(QDir(replacer + "D").removeRecursively());
        writeIn(replacer, "D", "the file");
        if (!replacedHere)
            QVERIFY(b.runSync());

        // No run of A fails: an upload into the folder the server no longer has could not land.
        for (int round = 0; round < 3; ++round) {
            QVERIFY2(a.runSync(), qPrintable(a.syncErrors().join('\n')));
            QVERIFY(b.runSync());
        }
        checkSettledWithBoth(a, b, {"the file", "the change below"});
        if (replacedHere)
            QCOMPARE(readLocal(a, below), QByteArray("the change below"));
        else
            QCOMPARE(readLocal(a, "D"), QByteArray("the file"));
    }

    // Folder removals and type changes wait until everything else is done; when the run
    // ends before them (aborted), the folder above them must not be taken as synced: the
    // next runs see the server's change again and carry it out.
    // Also when that folder was renamed meanwhile: the move is carried out and recorded,
    // but the ETag it brings back already covers the server's change.
    void testDeferredServerChangeAfterFailedRun_data()
    {
        QTest::addColumn<QString>("change"); // on the server, below the folder D
        QTest::addColumn<QString>("here"); // besides an edit outside D
        QTest::addColumn<bool>("becomesFile");
        QTest::addColumn<QString>("folder"); // D's name after the runs
        QTest::newRow("folder removed") << "-D/sub" << QString() << false << "D";
        QTest::newRow("folder replaced by a file") << "-D/sub D/sub=theirs" << QString() << true << "D";
        QTest::newRow("folder removed, D renamed here") << "-D/sub" << QStringLiteral("D>E") << false << "E";
        QTest::newRow("folder removed, D's case changed here") << "-D/sub" << QStringLiteral("D>d") << false << "d";
        QTest::newRow("folder replaced by a file, D renamed here")
            << "-D/sub D/sub=theirs" << QStringLiteral("D>E") << true << "E";
        QTest::newRow("folder removed, D renamed on the server") << "D>E -E/sub" << QString() << false << "E";
        QTest::newRow("folder replaced by a file, D renamed on the server")
            << "D>E -E/sub E/sub=theirs" << QString() << true << "E";
    }

    void testDeferredServerChangeAfterFailedRun()
    {
        QFETCH(QString, change);
        QFETCH(QString, here);
        QFETCH(bool, becomesFile);
        QFETCH(QString, folder);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("D/ D/sub/ D/sub/x.txt=x D/d.txt=d other.txt=o");
        f.server(change);
        f.local("+other.txt=edited " + here); // outside D: everything in D goes well
        // The last item before the deferred ones ends the run.
        QObject::connect(
            &f.engine(), &SyncEngine::itemCompleted, &f.engine(), [&f](const SyncFileItemPtr &item, ErrorCategory) {
                if (item->_file == QLatin1String("other.txt"))
                    f.engine().abort();
            });

        QVERIFY(!f.runSync());
        QVERIFY2(QFileInfo(f.localRoot() + folder + "/sub").isDir(), "the aborted run left the folder alone");
        f.journal().deleteStaleErrorBlacklistEntries({});
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(f.server().fileContent(f.user(), "other.txt"), QByteArray("edited"));
        QCOMPARE(f.server().fileContent(f.user(), folder + "/d.txt"), QByteArray("d"));
        if (becomesFile)
            QCOMPARE(readLocal(f, folder + "/sub"), QByteArray("theirs"));
        else
            QVERIFY2(!QFileInfo::exists(f.localRoot() + folder + "/sub"), "the folder the server removed is gone here");
    }

    // Files of one size and second swapped in a folder that then moves (here or on the
    // server), and the uploads of the swap fail: the journal's records follow the folder,
    // each still describing its own file, so the next runs upload the swap and lose
    // nothing.
    void testSwappedFilesInMovedFolder_data()
    {
        QTest::addColumn<QString>("localMove");
        QTest::addColumn<QString>("serverMove");
        QTest::newRow("moved here") << "P>Q"
                                    << "";
        QTest::newRow("moved on the server") << ""
                                             << "P>Q";
    }

    void testSwappedFilesInMovedFolder()
    {
        QFETCH(QString, localMove);
        QFETCH(QString, serverMove);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("P/ P/a.txt=AAAA P/b.txt=BBBB other.txt=o");
        f.local("P/a.txt>P/t.txt P/b.txt>P/a.txt P/t.txt>P/b.txt");
        if (!localMove.isEmpty())
            f.local(localMove);
        if (!serverMove.isEmpty())
            f.server(serverMove);
        DevServerFault fault;
        fault.verb = "PUT";
        fault.pathPattern = ".*/Q/.*";
        fault.count = -1;
        fault.status = 500;
        f.server().addFault(fault);

        f.runSync();
        f.server().clearFaults();
        f.journal().deleteStaleErrorBlacklistEntries({});
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, "Q/a.txt"), QByteArray("BBBB"));
        QCOMPARE(readLocal(f, "Q/b.txt"), QByteArray("AAAA"));
        QCOMPARE(f.server().fileContent(f.user(), "Q/a.txt"), QByteArray("BBBB"));
        QCOMPARE(f.server().fileContent(f.user(), "Q/b.txt"), QByteArray("AAAA"));
    }

    // The user changes an item's type after another computer removed it on the server:
    // there is nothing left to replace, so the new item is simply made there, the old
    // one's records go, and the runs settle instead of failing again and again.
    void testTypeChangeOfItemRemovedOnServer_data()
    {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("folder replaced by a file") << true;
        QTest::newRow("file replaced by a folder") << false;
    }

    void testTypeChangeOfItemRemovedOnServer()
    {
        QFETCH(bool, toFile);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(toFile ? "D/ D/a.txt=a D/sub/ D/sub/b.txt=b other.txt=o" : "D=old other.txt=o");
        f.server("-D");
        f.local("-D");
        const QString mine = toFile ? "D" : "D/child.txt";
        f.writeFile(SyncEngineFixture::Side::Local, mine, "mine");

        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(f.server().fileContent(f.user(), mine), QByteArray("mine"));
        QCOMPARE(readLocal(f, mine), QByteArray("mine"));
        for (const char *gone : {"D/a.txt", "D/sub", "D/sub/b.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(gone), &rec));
            QVERIFY2(!rec.isValid(), gone);
        }
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("D"), &rec) && rec.isValid());
        QCOMPARE(rec.isDirectory(), !toFile);

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("PUT") + f.requestCount("DELETE") + f.requestCount("MKCOL"), 0);
    }

    // The server replaces a folder by a file while the folder here holds a conflict copy: the
    // folder goes aside under a conflict name, with the files in it. Their records go with
    // it, or a file the user later moves back to its old place (the file x gone meanwhile)
    // looks like the synced one the server removed, and is removed here too: its only copy.
    void testFolderSetAsideKeepsNoRecordsBelowIt()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("x/ x/a=1 x/d=keep other.txt=o");
        writeIn(f.localRoot(), "x/b (conflicted copy 2020-01-01 000000).txt", "mine");
        f.server("-x x=file");
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, "x"), QByteArray("file"));
        const QStringList aside = QDir(f.localRoot()).entryList({"x (conflicted copy*"}, QDir::Dirs);
        QCOMPARE(aside.size(), 1);
        for (const char *gone : {"x/a", "x/d"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(gone), &rec));
            QVERIFY2(!rec.isValid(), gone);
        }

        // The file x goes on both sides, and the user takes the file back to where it was.
        f.server("-x");
        f.local("-x");
        QVERIFY(QDir(f.localRoot()).mkdir("x"));
        QVERIFY(QDir(f.localRoot()).rename(aside.first() + "/d", "x/d"));
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, "x/d"), QByteArray("keep"));
        QCOMPARE(f.server().fileContent(f.user(), "x/d"), QByteArray("keep"));
    }

    // The user replaces a file by a folder holding a new file, and the server fails to
    // remove the file. The folder cannot be made where the file still is: the journal must
    // not take the server's file for the folder, or the computers never agree again (the
    // new file never goes up, other computers keep the file).
    void testFileReplacedByFolderWhenRemovalFails_data()
    {
        QTest::addColumn<QString>("here");
        QTest::addColumn<QString>("folder"); // the new folder
        QTest::newRow("in place") << "-f f/child.txt=mine"
                                  << "f";
        QTest::newRow("in a folder renamed here") << "-D/f D/f/child.txt=mine D>E"
                                                  << "E/f";
    }

    void testFileReplacedByFolderWhenRemovalFails()
    {
        QFETCH(QString, here);
        QFETCH(QString, folder);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("f=base D/ D/f=base D/d.txt=d other.txt=o");
        f.local(here);
        f.server().addFault({"DELETE", ".*/f", 1, 500, 0, -1, {}});

        f.runSync();
        const auto st = f.server().stat(f.user(), folder);
        QVERIFY2(st && !st->isDir, "the file stays on the server");
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(folder, &rec));
        QVERIFY2(!rec.isValid() || !rec.isDirectory(), "the server's file is not recorded as the folder");

        f.journal().deleteStaleErrorBlacklistEntries({});
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(f.server().fileContent(f.user(), folder + "/child.txt"), QByteArray("mine"));
        QCOMPARE(readLocal(f, folder + "/child.txt"), QByteArray("mine"));
    }

    // The user removes a file and renames another onto its name: the move replaces the
    // removed file on the server, nothing stays behind, and the run does not get stuck.
    void testLocalRenameOntoRemovedFile()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=old b.txt=newer");
        f.remove(SyncEngineFixture::Side::Local, "a.txt");
        f.move(SyncEngineFixture::Side::Local, "b.txt", "a.txt");

        QVERIFY(f.runSync());
        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "a.txt"), QByteArray("newer"));
        QVERIFY(!f.server().stat(f.user(), "b.txt"));
        QVERIFY2(f.syncErrors().isEmpty(), qPrintable(f.syncErrors().join('\n')));
    }

    // A run stopped in the middle of its downloads and conflicts, then a fresh engine on the
    // same journal (what a kill leaves, less the process): every file ends right, the user's
    // changes included, and no partial content stands under a user's name.
    void testAbortedRunThenFreshEngine()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        QString synced;
        QString changes;
        for (int i = 0; i < 12; ++i) {
            synced += QStringLiteral("f%1.txt=base%1 ").arg(i);
            changes += QStringLiteral("+f%1.txt=server_version_%1 ").arg(i);
        }
        f.syncedTree(synced.trimmed());
        f.server(changes.trimmed() + " big.bin=" + QString(300 * 1000, QLatin1Char('b')));
        f.local("+f3.txt=local_edit_3");
        f.server().addFault({"GET", ".*", -1, 0, 30, -1, {}}); // every download takes a while

        int completed = 0;
        QObject::connect(
            &f.engine(), &SyncEngine::itemCompleted, &f.engine(), [&](const SyncFileItemPtr &, ErrorCategory) {
                if (++completed == 3)
                    f.engine().abort();
            });
        f.runSync();
        QVERIFY(completed >= 3);

        f.server().clearFaults();
        f.resetEngine();
        f.runSync();
        f.runSync();
        for (int i = 0; i < 12; ++i) {
            if (i == 3)
                continue;
            QCOMPARE(
                readLocal(f, QStringLiteral("f%1.txt").arg(i)), QStringLiteral("server_version_%1").arg(i).toUtf8());
        }
        QCOMPARE(readLocal(f, "big.bin"), QByteArray(300 * 1000, 'b'));
        const auto copies = QDir(f.localRoot()).entryList({"f3 (conflicted copy*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(readLocal(f, copies.first()), QByteArray("local_edit_3"));
        QCOMPARE(readLocal(f, "f3.txt"), QByteArray("server_version_3"));
        QCOMPARE(QDir(f.localRoot()).entryList({"*.~*"}, QDir::Files | QDir::Hidden), QStringList());
    }

    // The user moves a synced folder to another disk and leaves a link in its place while a
    // run works: a removal decided for the folder's file never follows the link.
    void testFolderSwappedForLinkBeforeRemove()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        f.syncedTree("Dir/ Dir/a.txt=a Dir/b.txt=b");
        f.server("-Dir/a.txt");
        const QString moved = elsewhere.path() + "/Dir";
        whilePropagating(f, [&] {
            QVERIFY(QDir().rename(f.localRoot() + "Dir", moved));
            QVERIFY(QFile::link(moved, f.localRoot() + "Dir"));
        });

        f.runSync();
        QFile kept(moved + "/a.txt");
        QVERIFY2(kept.open(QIODevice::ReadOnly), "the file behind the link is still there");
        QCOMPARE(kept.readAll(), QByteArray("a"));
    }

    // Files excluded without a word (desktop.ini) do not keep a folder the server removed.
    void testSilentlyExcludedFileGoesWithItsFolder()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a");
        f.local("Dir/desktop.ini=x");
        f.server("-Dir");
        // Such files are made well before the run: wait until this one's last change is
        // older than the margin the removal allows.
        const QFileInfo ini(f.localRoot() + "Dir/desktop.ini");
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo(ini).metadataChangeTime().toMSecsSinceEpoch() < QDateTime::currentMSecsSinceEpoch() - 2100, 5000);

        QVERIFY(f.runSync());
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Dir"));
    }

    // The user removed a file or folder, and another client changes it on the server after
    // discovery: the removal must not take the version nobody has seen. It stays on the
    // server, the run asks for another, and that run brings it down.
    void testLocalRemoveOfItemChangedOnServer_data()
    {
        QTest::addColumn<QString>("synced");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QString>("changed");
        QTest::newRow("file replaced") << "a.txt=base other.txt=o"
                                       << "a.txt"
                                       << "a.txt";
        QTest::newRow("file added in the folder") << "Dir/ Dir/a.txt=a Dir/Sub/ Dir/Sub/b.txt=b"
                                                  << "Dir"
                                                  << "Dir/Sub/new.txt";
    }

    void testLocalRemoveOfItemChangedOnServer()
    {
        QFETCH(QString, synced);
        QFETCH(QString, removed);
        QFETCH(QString, changed);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(synced);
        f.local("-" + removed);
        const QByteArray content("another client's version");
        whilePropagating(f, [&] { f.writeFile(SyncEngineFixture::Side::Server, changed, content); });

        f.runSync();
        QCOMPARE(f.expect(removed), QStringLiteral("REMOVE Up"));
        QCOMPARE(f.item(removed)->_status, SyncFileItem::SoftError);
        QCOMPARE(f.server().fileContent(f.user(), changed), content);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(removed, &rec) && rec.isValid());
        QVERIFY(f.engine().isAnotherSyncNeeded() != NotNeeded);

        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, changed), content);
        QCOMPARE(f.server().fileContent(f.user(), changed), content);
        QVERIFY2(f.checkNothingLost().isEmpty(), qPrintable(f.checkNothingLost()));
    }

    // The run's own change below a folder it then removes (a file moved out first) also
    // moves the folder's ETag: the removal may wait for the next run, which completes it.
    void testFileMovedOutOfRemovedFolder()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/b.txt=b");
        f.local("Dir/a.txt>a.txt -Dir");

        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "a.txt"), QByteArray("a"));
        if (f.server().stat(f.user(), "Dir")) {
            QVERIFY(f.engine().isAnotherSyncNeeded() != NotNeeded);
            QVERIFY(f.runSync());
        }
        QVERIFY(!f.server().stat(f.user(), "Dir"));
        QCOMPARE(f.server().fileContent(f.user(), "a.txt"), QByteArray("a"));
        QCOMPARE(readLocal(f, "a.txt"), QByteArray("a"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Dir"));
    }

    // One side removed a subfolder while its parent was renamed (here or there): the
    // rename goes first and takes the journal's records along, so the removal must look
    // for them under the new name. Otherwise the folder stays here, or its record does,
    // claiming it on the server, and the two sides never meet again.
    void testSubfolderRemovedBelowRenamedFolder_data()
    {
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::newRow("renamed here") << "Dir>Moved"
                                      << "-Dir/sub";
        QTest::newRow("renamed on the server") << ""
                                               << "-Dir/sub Dir>Moved";
        QTest::newRow("removed here, renamed on the server") << "-Dir/sub"
                                                             << "Dir>Moved";
    }

    void testSubfolderRemovedBelowRenamedFolder()
    {
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Dir/ Dir/a.txt=a Dir/sub/ Dir/sub/b.txt=b Dir/sub/c.txt=c");
        f.local(localOps);
        f.server(serverOps);

        QVERIFY(f.runSync());
        QVERIFY2(f.checkNothingLost().isEmpty(), qPrintable(f.checkNothingLost()));
        QCOMPARE(readLocal(f, "Moved/a.txt"), QByteArray("a"));
        QCOMPARE(f.server().fileContent(f.user(), "Moved/a.txt"), QByteArray("a"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Moved/sub"));
        QVERIFY(!f.server().stat(f.user(), "Moved/sub"));
        for (const char *gone : {"Moved/sub", "Moved/sub/b.txt", "Dir/sub", "Dir/sub/b.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(gone), &rec));
            QVERIFY2(!rec.isValid(), gone);
        }

        // Settled: the next run changes nothing on either side.
        QVERIFY(f.runSync());
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Moved/sub"));
        QVERIFY(!f.server().stat(f.user(), "Moved/sub"));
        QCOMPARE(readLocal(f, "Moved/a.txt"), QByteArray("a"));
    }

    // On a server that ignores case, the user changes a folder's name in case only and
    // changes something in it, while another computer moves the folder: the folder follows
    // the move here with everything recorded below it, so that the change made here reaches
    // the server and the other computer in the next run (and nothing stays on the server that
    // this computer lost track of).
    void testCaseRenamedFolderFollowsServerMove_data()
    {
        QTest::addColumn<QString>("localOps"); // on A, in the folder renamed in case
        QTest::addColumn<QStringList>("gone"); // on the server and both computers afterwards
        QTest::addColumn<QString>("edited"); // the path A's edit ends at, if any
        QTest::newRow("subfolder removed") << "-dir/sub" << QStringList {"Moved/sub", "Moved/sub/b.txt"} << "";
        QTest::newRow("file removed") << "-dir/sub/b.txt" << QStringList {"Moved/sub/b.txt"} << "";
        QTest::newRow("file edited") << "dir/sub/b.txt=edited" << QStringList() << "Moved/sub/b.txt";
    }

    void testCaseRenamedFolderFollowsServerMove()
    {
        QFETCH(QString, localOps);
        QFETCH(QStringList, gone);
        QFETCH(QString, edited);
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture a(options);
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.syncedTree("Dir/ Dir/a.txt=a Dir/sub/ Dir/sub/b.txt=b other.txt=o");
        SecondSyncClient b(a);
        QVERIFY(b.runSync());
        QVERIFY(QDir(b.root).rename("Dir", "Moved"));
        QVERIFY(b.runSync());
        QVERIFY(a.server().stat(a.user(), "Moved/sub/b.txt"));
        a.local("Dir>dir " + localOps);

        for (int round = 0; round < 3; ++round) {
            QVERIFY2(a.runSync(), qPrintable(a.syncErrors().join('\n')));
            QVERIFY(b.runSync());
        }
        checkSettledWithBoth(a, b, {"a"});
        QCOMPARE(readLocal(a, "Moved/a.txt"), QByteArray("a"));
        for (const auto &path : qAsConst(gone)) {
            QVERIFY2(!a.server().stat(a.user(), path), qPrintable(path));
            QVERIFY2(!QFileInfo::exists(b.root + path), qPrintable(path));
            QVERIFY2(!QFileInfo::exists(a.localRoot() + path), qPrintable(path));
        }
        if (!edited.isEmpty()) {
            QCOMPARE(a.server().fileContent(a.user(), edited), QByteArray("edited"));
        }
    }

    void testIgnoredFileIsNotMovedToFollowACaseChange_data()
    {
        QTest::addColumn<QString>("serverChange");
        QTest::addColumn<QString>("localChange");
        QTest::addColumn<QString>("localName"); // where the left-out file stays
        // A file synced before hidden files were left out, on a server that ignores case.
        // Another computer changes its name in case only with an edit (a removal and a new
        // file) while it is edited here...
        QTest::newRow("a new file at a name differing in case, edited here") << "rm .a.txt; put .A.txt"
                                                                             << "edit .a.txt"
                                                                             << ".a.txt";
        // ... or the server moves it while its name changes in case here...
        QTest::newRow("moved on the server, its case changed here") << "mv .a.txt .b.txt"
                                                                    << "mv .a.txt .A.txt"
                                                                    << ".A.txt";
        // ... or gets a new version while its name changes in case here.
        QTest::newRow("changed on the server, its case changed here") << "put .a.txt"
                                                                      << "mv .a.txt .A.txt"
                                                                      << ".A.txt";
    }

    // Left out, the file stays where it is, untouched on both sides: never moved to follow
    // the server, and its change of case never sent.
    void testIgnoredFileIsNotMovedToFollowACaseChange()
    {
        QFETCH(QString, serverChange);
        QFETCH(QString, localChange);
        QFETCH(QString, localName);
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture f(options);
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(".a.txt=base other.txt=o");
        f.engine().setIgnoreHiddenFiles(true);
        for (const QString &step : serverChange.split(QStringLiteral("; "))) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.at(0) == QLatin1String("rm"))
                QVERIFY(f.server().remove(f.user(), words.at(1)));
            else if (words.at(0) == QLatin1String("put"))
                QVERIFY(f.server().putFile(f.user(), words.at(1), "theirs"));
            else
                QVERIFY(f.server().move(f.user(), words.at(1), words.at(2)));
        }
        const QStringList words = localChange.split(QLatin1Char(' '));
        if (words.at(0) == QLatin1String("edit"))
            f.writeFile(SyncEngineFixture::Side::Local, words.at(1), "edited here");
        else
            QVERIFY(QFile::rename(f.localRoot() + words.at(1), f.localRoot() + words.at(2)));
        const auto serverNames = [&] {
            QStringList names;
            for (const auto &child : f.server().children(f.user(), QString()))
                names << child.path;
            names.sort();
            return names;
        };
        const QStringList serverBefore = serverNames();
        f.runSync();
        f.runSync();
        QCOMPARE(readLocal(f, localName), words.at(0) == QLatin1String("edit") ? QByteArray("edited here") : "base");
        QStringList localNames = QDir(f.localRoot()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        localNames = localNames.filter(QRegularExpression(QStringLiteral("^[^.]|^\\.[abAB]\\.txt$")));
        QCOMPARE(localNames, (QStringList {localName, QStringLiteral("other.txt")}));
        QCOMPARE(serverNames(), serverBefore);
    }

    // One side moves an item into a folder the other side removed. Removed folders are
    // walked one by one in the order of their names, after everything else: the move is
    // found when the moved item's own removal is already decided (c is walked before d) or
    // still waits (z, after d). Either way the folder comes back with the moved item in it,
    // on both sides, and nothing is removed over it.
    void testMoveIntoFolderRemovedOnOtherSide_data()
    {
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<QString>("kept"); // where the moved content ends on both sides
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("moved on the server, walked first") << "-d"
                                                           << "c>d/c"
                                                           << "d/c/k" << QByteArray("keep-c");
        QTest::newRow("moved on the server, walked last") << "-d"
                                                          << "z>d/z"
                                                          << "d/z/k" << QByteArray("keep-z");
        QTest::newRow("moved here, walked first") << "c>d/c"
                                                  << "-d"
                                                  << "d/c/k" << QByteArray("keep-c");
        QTest::newRow("moved here, walked last") << "z>d/z"
                                                 << "-d"
                                                 << "d/z/k" << QByteArray("keep-z");
        QTest::newRow("file moved on the server out of a folder removed there") << "-d"
                                                                                << "q/k>d/k -q"
                                                                                << "d/k" << QByteArray("keep-q");
        QTest::newRow("file moved here out of a folder removed here") << "q/k>d/k -q"
                                                                      << "-d"
                                                                      << "d/k" << QByteArray("keep-q");
    }

    void testMoveIntoFolderRemovedOnOtherSide()
    {
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        QFETCH(QString, kept);
        QFETCH(QByteArray, content);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a=1 c/ c/k=keep-c d/ d/f=333 q/ q/k=keep-q z/ z/k=keep-z");
        f.local(localOps);
        f.server(serverOps);

        f.runSync();
        QVERIFY2(serverFilesBelow(f).values().contains(content), "the moved content stays on the server");
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, kept), content);
        QCOMPARE(f.server().fileContent(f.user(), kept), content);
        QCOMPARE(filesBelow(f.localRoot()), serverFilesBelow(f));
    }

    // One side moves an item out of a folder, puts another item at its old name and moves
    // the folder: the moved item's record goes to its new name, and the new item at the old
    // name (under the folder's new name) is another one, new on the other side. It comes
    // over and both sides settle with both items; a folder whose listing it was left out of
    // is not taken as synced.
    void testNewItemAtOldNameOfMovedItem_data()
    {
        QTest::addColumn<QString>("localOps");
        QTest::addColumn<QString>("serverOps");
        QTest::addColumn<QString>("moved"); // where the moved item's file ends
        QTest::addColumn<QString>("added"); // where the new item's file ends
        QTest::newRow("folder, on the server") << ""
                                               << "d/s>t d/s/n=new d>e"
                                               << "t/k"
                                               << "e/s/n";
        QTest::newRow("file, on the server") << ""
                                             << "d/s/k>u d/s/k=new d>e"
                                             << "u"
                                             << "e/s/k";
        QTest::newRow("folder, here") << "d/s>t d/s/n=new d>e"
                                      << ""
                                      << "t/k"
                                      << "e/s/n";
        QTest::newRow("file, here") << "d/s/k>u d/s/k=new d>e"
                                    << ""
                                    << "u"
                                    << "e/s/k";
    }

    void testNewItemAtOldNameOfMovedItem()
    {
        QFETCH(QString, localOps);
        QFETCH(QString, serverOps);
        QFETCH(QString, moved);
        QFETCH(QString, added);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("d/ d/s/ d/s/k=old other.txt=o");
        f.local(localOps);
        f.server(serverOps);

        for (int round = 0; round < 3; ++round)
            f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, moved), QByteArray("old"));
        QCOMPARE(readLocal(f, added), QByteArray("new"));
        QCOMPARE(filesBelow(f.localRoot()), serverFilesBelow(f));
    }

    // The server moves a folder to a name where this computer has a file of its own: the
    // contents follow one by one, and the old folder stays here for the conflict copy in
    // it. When the server moves the folder back (its ETag unchanged), the contents come
    // back here too: the folder that stayed is not taken as the server's any more.
    void testFolderKeptForConflictCopyComesBack()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("d/ d/x=keep other.txt=o");
        writeIn(f.localRoot(), "d/y (conflicted copy 2020-01-01 000000).txt", "mine");
        f.local("e=local");
        f.server("d>e");
        f.runSync();
        QCOMPARE(readLocal(f, "e/x"), QByteArray("keep"));
        QCOMPARE(readLocal(f, "d/y (conflicted copy 2020-01-01 000000).txt"), QByteArray("mine"));

        f.server("e>d");
        f.runSync();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, "d/x"), QByteArray("keep"));
        QCOMPARE(f.server().fileContent(f.user(), "d/x"), QByteArray("keep"));
    }

    // Another computer added a file in a subfolder, and this computer renamed the folder
    // above (the subfolder moves with it) in the run where the new file could not be
    // fetched. The subfolder's record must not take the server's new version then: this
    // computer never had the file, so when the user later removes or replaces the folder,
    // the file another computer added stays on the server and comes back here.
    void testFileNeverFetchedBelowRenamedFolder_data()
    {
        QTest::addColumn<QString>("rename");
        QTest::addColumn<QString>("thenHere");
        QTest::addColumn<QString>("newSub"); // the subfolder after the rename
        QTest::newRow("renamed, then removed") << "Docs>Papers"
                                               << "-Papers"
                                               << "Papers/sub";
        QTest::newRow("renamed with the subfolder, then removed") << "Docs>Papers Papers/sub>Papers/sub2"
                                                                  << "-Papers"
                                                                  << "Papers/sub2";
        QTest::newRow("case changed, then replaced by a file") << "Docs>docs"
                                                               << "-docs +docs=mine"
                                                               << "docs/sub";
    }

    void testFileNeverFetchedBelowRenamedFolder()
    {
        QFETCH(QString, rename);
        QFETCH(QString, thenHere);
        QFETCH(QString, newSub);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("Docs/ Docs/sub/ Docs/sub/c.md=c other.txt=o");
        f.server("+Docs/sub/a.txt=theirs");
        f.local(rename);
        f.server().addFault({"GET", ".*/a.txt", -1, 500, 0, -1, {}}); // the new file cannot be fetched

        f.runSync();
        QVERIFY2(f.server().stat(f.user(), newSub + "/c.md"), "the folder moved on the server");
        QVERIFY(!QFileInfo::exists(f.localRoot() + newSub + "/a.txt"));
        f.server().clearFaults();

        f.local(thenHere);
        for (int round = 0; round < 3; ++round) {
            f.runSync();
            QCOMPARE(f.server().fileContent(f.user(), newSub + "/a.txt"), QByteArray("theirs"));
            f.journal().deleteStaleErrorBlacklistEntries({});
        }
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        const QMap<QString, QByteArray> here = filesBelow(f.localRoot());
        QVERIFY2(here.values().contains("theirs"), qPrintable(QStringList(here.keys()).join(", ")));
    }

    // The server moved a folder and renamed a file in it, and another file took the file's
    // old name here before the local rename ran: the server's new file at that name came
    // down first (one job at a time, as on a loaded machine), or a program saved a new
    // version through a new file. Both have the size and time of the renamed file. The
    // rename must not move that file: recorded under the new name as the server's, it
    // would later be sent over the renamed file.
    void testServerRenameWhoseSourceWasReplacedFirst_data()
    {
        QTest::addColumn<bool>("byTheServersNewFile");
        QTest::newRow("the server's new file at the old name came down first") << true;
        QTest::newRow("a program saved a new file at the old name") << false;
    }

    void testServerRenameWhoseSourceWasReplacedFirst()
    {
        QFETCH(bool, byTheServersNewFile);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        SyncOptions oneJobAtATime;
        oneJobAtATime._parallelNetworkJobs = 1;
        f.resetEngine(oneJobAtATime);
        f.syncedTree("keep.txt=k sub/ sub/b.txt=version-1!");
        f.server("sub>moved moved/b.txt>moved/c.md");
        const qint64 sameTime = SyncEngineFixture::baseMtime();
        if (byTheServersNewFile) {
            f.writeFile(SyncEngineFixture::Side::Server, "moved/b.txt", "version-2!", sameTime);
        } else {
            whilePropagating(f, [&f, sameTime] {
                const QString path = f.localRoot() + "sub/b.txt";
                const QString saved = path + ".new";
                QFile file(saved);
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write("version-2!");
                file.close();
                QVERIFY(FileSystem::setModTime(saved, sameTime));
                QVERIFY(QFile::remove(path) && QFile::rename(saved, path));
            });
        }

        for (int round = 0; round < 3; ++round) {
            f.runSync();
            f.journal().deleteStaleErrorBlacklistEntries({});
        }
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join('\n')));
        QCOMPARE(readLocal(f, "moved/c.md"), QByteArray("version-1!"));
        QCOMPARE(readLocal(f, "moved/b.txt"), QByteArray("version-2!"));
        QCOMPARE(f.server().fileContent(f.user(), "moved/c.md"), QByteArray("version-1!"));
        QCOMPARE(f.server().fileContent(f.user(), "moved/b.txt"), QByteArray("version-2!"));
    }

    // A folder removal or type change waits until everything else of the run is done, and
    // does not go when a move out of the folder did not happen: it leaves inside what is
    // nowhere else. Here the other computer moved a subfolder out and removed the folder (or
    // put a file in its place) while this one saved a new file in the subfolder, or this
    // computer did so while the other edited a file in the subfolder; the move fails once,
    // or never runs because the folder it goes to cannot be made.
    void testFolderRemovalWaitsForFailedMoveOutOfIt_data()
    {
        QTest::addColumn<QString>("mine");
        QTest::addColumn<QString>("theirs");
        QTest::addColumn<QString>("failing"); // a local operation, or a verb of the server
        QTest::addColumn<QByteArray>("kept");
        QTest::newRow("moved out there, the local rename fails") << "D/sub/new.txt=new-here"
                                                                 << "D/sub>sub2 -D"
                                                                 << "rename" << QByteArray("new-here");
        QTest::newRow("moved out there, the folder replaced by a file, the local rename fails")
            << "D/sub/new.txt=new-here"
            << "D/sub>sub2 -D D=a-file"
            << "rename" << QByteArray("new-here");
        QTest::newRow("moved into a new folder there, making that folder fails") << "D/sub/new.txt=new-here"
                                                                                 << "X/ D/sub>X/sub -D"
                                                                                 << "mkdir" << QByteArray("new-here");
        QTest::newRow("moved out here, the server's move fails") << "D/sub>sub2 -D"
                                                                 << "+D/sub/a.txt=their-edit"
                                                                 << "MOVE" << QByteArray("their-edit");
        QTest::newRow("moved into a new folder here, making that folder on the server fails")
            << "X/ D/sub>X/sub -D"
            << "+D/sub/a.txt=their-edit"
            << "MKCOL" << QByteArray("their-edit");
        // A move whose new name comes before the folder's in the run's order.
        QTest::newRow("moved into a new folder named before it there, making that folder fails")
            << "D/sub/new.txt=new-here"
            << "A/ D/sub>A/sub -D"
            << "mkdir" << QByteArray("new-here");
        QTest::newRow("moved into a new folder named before it here, making that folder on the server fails")
            << "A/ D/sub>A/sub -D"
            << "+D/sub/a.txt=their-edit"
            << "MKCOL" << QByteArray("their-edit");
    }

    void testFolderRemovalWaitsForFailedMoveOutOfIt()
    {
        QFETCH(QString, mine);
        QFETCH(QString, theirs);
        QFETCH(QString, failing);
        QFETCH(QByteArray, kept);
        SyncEngineFixture a;
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        a.syncedTree("D/ D/sub/ D/sub/a.txt=a D/b.txt=b other.txt=o");
        SecondSyncClient b(a);
        QVERIFY(b.runSync());
        const auto onB = [&b](const QString &ops) {
            for (const QString &op : ops.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (op.startsWith(QLatin1Char('-'))) {
                    QVERIFY(QDir(b.root + op.mid(1)).removeRecursively());
                } else if (op.endsWith(QLatin1Char('/'))) {
                    QVERIFY(QDir().mkpath(b.root + op));
                } else if (op.contains(QLatin1Char('>'))) {
                    QVERIFY(QDir().rename(
                        b.root + op.section(QLatin1Char('>'), 0, 0), b.root + op.section(QLatin1Char('>'), 1)));
                } else {
                    writeIn(b.root, op.section(QLatin1Char('='), 0, 0).mid(op.startsWith(QLatin1Char('+')) ? 1 : 0),
                        op.section(QLatin1Char('='), 1).toUtf8());
                }
            }
        };
        onB(theirs);
        // A removal after a move out of the folder may take the next run.
        QVERIFY(b.runSync() || b.runSync());
        a.local(mine);
        // A file the user saved a while ago (not in the second of the run).
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(a.localRoot() + "D/sub").metadataChangeTime().toMSecsSinceEpoch() <
                QDateTime::currentMSecsSinceEpoch() - 2100,
            5000);
        {
            LocalFaults faults;
            if (failing == QLatin1String("rename")) {
                faults.failNth(FileSystem::Operation::Rename, 1, EIO);
            } else if (failing == QLatin1String("mkdir")) {
                // The new folder is the first of the other computer's steps.
                faults.failNth(FileSystem::Operation::MakeDirectory, 1, EIO,
                    QStringLiteral("/root/") + theirs.section(QLatin1Char('/'), 0, 0));
            } else {
                DevServerFault fault;
                fault.verb = failing.toLatin1();
                fault.count = 1;
                fault.status = 500;
                a.server().addFault(fault);
            }
            QVERIFY(!a.runSync());
        }
        a.server().clearFaults();

        for (int round = 0; round < 3; ++round) {
            a.journal().deleteStaleErrorBlacklistEntries({});
            a.runSync();
            b.runSync();
        }
        checkSettledWithBoth(a, b, {kept});
        const auto d = a.server().stat(a.user(), "D");
        QVERIFY2(!d || !d->isDir, "the folder went in the end");
    }
};

QTEST_GUILESS_MAIN(TestSyncSafety)
#include "testsyncsafety.moc"
