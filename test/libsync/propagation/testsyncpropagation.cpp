// Whole sync runs (engine, discovery and propagator) against the development server:
// what reaches the local folder, the server and the journal.

#include "childtestrun.h"
#include "localfaults.h"
#include "syncenginefixture.h"

#include "propagation/propagatedownload.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace TBK;

namespace {

QByteArray readLocal(SyncEngineFixture &f, const QString &rel)
{
    QFile file(f.localRoot() + rel);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool hasRecord(SyncEngineFixture &f, const QString &rel)
{
    SyncJournalFileRecord rec;
    return f.journal().getFileRecord(rel, &rec) && rec.isValid();
}

int countRequests(SyncEngineFixture &f, const QByteArray &method, const QString &pathPart)
{
    int n = 0;
    for (const auto &r : f.requests()) {
        if (r.method == method && r.path.contains(pathPart)) {
            ++n;
        }
    }
    return n;
}

} // namespace

class TestSyncPropagation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TamberlyPropagator::installAsDefault(); }

    void testServerTreeIntoEmptyFolder()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server("Docs/ Docs/a.txt=alpha Docs/Sub/ Docs/Sub/b.txt=beta top.txt=top empty.txt=");

        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "Docs/a.txt"), QByteArray("alpha"));
        QCOMPARE(readLocal(f, "Docs/Sub/b.txt"), QByteArray("beta"));
        QCOMPARE(readLocal(f, "top.txt"), QByteArray("top"));
        QCOMPARE(readLocal(f, "empty.txt"), QByteArray());
        for (const auto path : {"Docs", "Docs/a.txt", "Docs/Sub", "Docs/Sub/b.txt", "top.txt", "empty.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(path), &rec));
            QVERIFY2(rec.isValid(), path);
            QCOMPARE(rec._etag, f.server().stat(f.user(), QString::fromLatin1(path))->etag);
        }

        // A second run finds nothing to do.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        QVERIFY(f.propagatedItems().isEmpty() ||
            std::all_of(f.propagatedItems().cbegin(), f.propagatedItems().cend(), [](const SyncFileItemPtr &i) {
                return i->_instruction == DOdadEnums::DODAD_INSTRUCTION_NONE ||
                    i->_instruction == DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA;
            }));
    }

    void testServerChangesApplyLocally()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("keep.txt=k gone.txt=g Old/ Old/in.txt=i Moved/ Moved/m.txt=m");
        f.server("-gone.txt -Old Moved>Renamed New/ New/n.txt=n");

        QVERIFY(f.runSync());
        QVERIFY(!QFileInfo::exists(f.localRoot() + "gone.txt"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Old"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "Moved"));
        QCOMPARE(readLocal(f, "Renamed/m.txt"), QByteArray("m"));
        QCOMPARE(readLocal(f, "New/n.txt"), QByteArray("n"));
        QCOMPARE(readLocal(f, "keep.txt"), QByteArray("k"));
        QVERIFY(!hasRecord(f, "gone.txt"));
        QVERIFY(!hasRecord(f, "Old/in.txt"));
        QVERIFY(hasRecord(f, "Renamed/m.txt"));
        QVERIFY(!hasRecord(f, "Moved/m.txt"));
        QVERIFY(hasRecord(f, "New/n.txt"));
        // The renamed folder's content was moved, not downloaded again.
        QCOMPARE(countRequests(f, "GET", "m.txt"), 0);
    }

    void testLocalDeletionsReachTheServer()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=a Dir/ Dir/b.txt=b stay.txt=s");
        f.local("-a.txt -Dir");

        QVERIFY(f.runSync());
        QVERIFY(!f.server().stat(f.user(), "a.txt"));
        QVERIFY(!f.server().stat(f.user(), "Dir"));
        QVERIFY(f.server().stat(f.user(), "stay.txt"));
        QVERIFY(!hasRecord(f, "a.txt"));
        QVERIFY(!hasRecord(f, "Dir/b.txt"));
    }

    // A folder removed on one side while the other side changed something deep inside:
    // the change survives on both sides, whatever else goes.
    void testRemovedFolderKeepsDeepChanges()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("D/ D/S/ D/S/x.txt=x D/y.txt=y E/ E/S/ E/S/z.txt=z");
        f.local("-D +E/S/z_conflict-20200101-000000.txt=mine");
        f.server("+D/S/x.txt=changed_on_server -E");

        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "D/S/x.txt"), QByteArray("changed_on_server"));
        QCOMPARE(f.server().fileContent(f.user(), "D/S/x.txt"), QByteArray("changed_on_server"));
        QVERIFY(!f.server().stat(f.user(), "D/y.txt"));
        QCOMPARE(readLocal(f, "E/S/z_conflict-20200101-000000.txt"), QByteArray("mine"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "E/S/z.txt"));
    }

    // An exclude list that allows deletion ("]") lets a folder removed on the server take
    // the local files it matches. A list in a folder below the root may come from whoever
    // shares that folder: it cannot, and the user's file that was never uploaded stays.
    // The root's own list, which the folder's settings edit, still can.
    void testFolderListsAllowDeletionOnlyAtTheRoot_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("kept");
        QTest::newRow("shared folder's own list") << QStringLiteral("S/.sync-exclude.lst") << true;
        QTest::newRow("the root's own list") << QStringLiteral(".sync-exclude.lst") << false;
    }

    void testFolderListsAllowDeletionOnlyAtTheRoot()
    {
        QFETCH(QString, list);
        QFETCH(bool, kept);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        // A list of the user's own at the root, as there always is one in use: lists
        // below are looked for only while some list is in force.
        f.syncedTree(QStringLiteral("S/ S/a.txt=a .sync-exclude.lst=*.never"));
        f.server(QStringLiteral("+") + list + QStringLiteral("=]*.local"));
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, list), QByteArray("]*.local"));
        QVERIFY(f.runSync());

        f.local(QStringLiteral("+S/notes.local=mine"));
        QVERIFY(f.runSync());
        QVERIFY(!f.server().stat(f.user(), QStringLiteral("S/notes.local")));

        // Files that appeared just before a run are never removed by it (they may be
        // the user's work since discovery): this one is older by then.
        QTest::qWait(2500);
        f.server(QStringLiteral("-S"));
        f.runSync();
        QCOMPARE(readLocal(f, QStringLiteral("S/notes.local")), kept ? QByteArray("mine") : QByteArray("<missing>"));
    }

    void testInterruptedDownloadResumes()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        const QByteArray content(400 * 1000, 'z');
        f.writeFile(SyncEngineFixture::Side::Server, "big.bin", content);
        f.server().addFault({"GET", ".*big\\.bin", 1, 0, 0, 150 * 1000, {}});

        f.runSync();
        QVERIFY(!QFileInfo::exists(f.localRoot() + "big.bin"));
        const auto cut = f.journal().getDownloadInfo("big.bin");
        QVERIFY(cut._valid);
        const qint64 kept = QFileInfo(f.localRoot() + cut._tmpfile).size();
        QVERIFY(kept > 0);

        // The cut is an error with its ignore time, as for an upload: a run while it lasts
        // leaves the file alone, and its part with it.
        f.server().clearRequestLog();
        f.runSync();
        QCOMPARE(f.journal().getDownloadInfo("big.bin")._tmpfile, cut._tmpfile);
        QCOMPARE(QFileInfo(f.localRoot() + cut._tmpfile).size(), kept);
        for (const auto &r : f.requests()) {
            QVERIFY2(r.method != "GET", "nothing is fetched while the error's ignore time lasts");
        }

        // Once it is over (a retry need not wait for it here), the next run resumes.
        f.journal().wipeErrorBlacklistEntry("big.bin");
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "big.bin"), content);
        bool ranged = false;
        for (const auto &r : f.requests()) {
            for (const auto &h : r.headers) {
                ranged |= r.method == "GET" && h.first.toLower() == "range" && h.second.startsWith("bytes=") &&
                    h.second != "bytes=0-";
            }
        }
        QVERIFY2(ranged, "the second run resumes with a Range request");
    }

    void testDownloadErrors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::newRow("checksum mismatch") << "checksum" << int(SyncFileItem::SoftError);
        QTest::newRow("checksum mismatch, server recalculates") << "recalculated" << int(SyncFileItem::Success);
        QTest::newRow("404") << "404" << int(SyncFileItem::SoftError);
        QTest::newRow("423") << "423" << int(SyncFileItem::FileLocked);
        QTest::newRow("416") << "416" << int(SyncFileItem::SoftError);
    }

    void testDownloadErrors()
    {
        QFETCH(QString, kind);
        QFETCH(int, status);

        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("f.txt=old");
        f.server("+f.txt=new_content");
        if (kind == "checksum" || kind == "recalculated") {
            // Stored with a checksum the content does not have.
            const auto stat = f.server().stat(f.user(), "f.txt");
            QVERIFY(stat);
            QVERIFY(setChecksum(f, "f.txt", "SHA1:0000000000000000000000000000000000000000"));
            if (kind == "checksum") {
                // The server does not vouch for what it sent.
                f.server().addFault({"PATCH", ".*f\\.txt", 1, 500, 0, -1, {}});
            }
        } else if (kind == "416") {
            // A stale partial download recorded for the current etag, longer than the file.
            const auto stat = f.server().stat(f.user(), "f.txt");
            QFile t(f.localRoot() + ".f.txt.~abc");
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write(QByteArray(5000, 'x'));
            t.close();
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = ".f.txt.~abc";
            info._etag = stat->etag;
            info._valid = true;
            f.journal().setDownloadInfo("f.txt", info);
        } else {
            f.server().addFault({"GET", ".*f\\.txt", 1, kind.toInt(), 0, -1, {}});
        }

        f.runSync();
        const auto item = f.item("f.txt");
        QVERIFY(item);
        QCOMPARE(int(item->_status), status);
        if (kind == "recalculated") {
            // The server recomputed its checksum and now vouches for the content received.
            QCOMPARE(readLocal(f, "f.txt"), QByteArray("new_content"));
            return;
        }
        QCOMPARE(readLocal(f, "f.txt"), QByteArray("old"));
        if (kind != "423") {
            QVERIFY(!f.journal().getDownloadInfo("f.txt")._valid);
            QCOMPARE(QDir(f.localRoot()).entryList({".f.txt.~*"}, QDir::Files | QDir::Hidden).size(), 0);
        }
    }

    // A new etag over the same content: the bytes are fetched and compared, and the local
    // file, which holds them already, stays as it is (not replaced) with the new version
    // recorded. A server whose checksum no longer describes its content (its storage was
    // changed behind its back) lists the same as an etag-only change: the local file is
    // never recorded as that version while it holds other bytes.
    void testEtagOnlyChange_data()
    {
        QTest::addColumn<QByteArray>("serverContent");
        QTest::newRow("same content") << QByteArray("unchanged");
        QTest::newRow("other content, stale checksum") << QByteArray("CHANGED!!");
    }
    void testEtagOnlyChange()
    {
        QFETCH(QByteArray, serverContent);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("same.txt=unchanged");
        const auto inode = [&f] {
            struct stat st
            {
            };
            return ::stat(QFile::encodeName(f.localRoot() + QStringLiteral("same.txt")).constData(), &st) == 0
                ? st.st_ino
                : ino_t(0);
        };
        const ino_t inodeBefore = inode();
        // Written again with the same size and time, listed with the checksum of the old content.
        const auto before = f.server().stat(f.user(), "same.txt");
        QVERIFY(setChecksum(f, "same.txt",
            "SHA1:" + QCryptographicHash::hash("unchanged", QCryptographicHash::Sha1).toHex(), serverContent,
            before->mtime));
        const auto after = f.server().stat(f.user(), "same.txt");
        QVERIFY(before->etag != after->etag);

        f.server().clearRequestLog();
        f.runSync();
        QCOMPARE(f.requestCount("GET"), 1);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("same.txt"), &rec));
        if (serverContent == "unchanged") {
            QCOMPARE(rec._etag, after->etag);
            QCOMPARE(inode(), inodeBefore);
        }
        QVERIFY2(rec._etag != after->etag || readLocal(f, "same.txt") == serverContent,
            "the server's new version was recorded over other bytes");
    }

    // The user's side of a conflict is kept as a copy whatever its name: a name near the
    // file system's limit of 255 bytes (multi-byte characters too) makes room for the
    // marker by a shorter base, keeping the extension; a second conflict in the same
    // second gets a name of its own. Either way the run settles.
    void testConflictLeavesACopy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("conflicts");
        QTest::addColumn<bool>("uploaded"); // the server takes conflict copies
        QTest::newRow("short name") << "c.txt" << 1 << false;
        QTest::newRow("second conflict in the same second") << "c.txt" << 2 << false;
        QTest::newRow("name near the limit") << QString(246, QLatin1Char('n')) + ".txt" << 1 << false;
        QTest::newRow("name near the limit, copy uploaded") << QString(246, QLatin1Char('n')) + ".txt" << 2 << true;
        QTest::newRow("two-byte characters") << QString(123, QChar(0x00e9)) + ".txt" << 1 << false;
        QTest::newRow("four-byte characters")
            << QString::fromUtf8("\xf0\x9f\x98\x80").repeated(62) + ".md" << 1 << false;
    }

    void testConflictLeavesACopy()
    {
        QFETCH(QString, name);
        QFETCH(int, conflicts);
        QFETCH(bool, uploaded);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        if (uploaded) {
            f.server().setCapability({QStringLiteral("uploadConflictFiles")}, true);
            f.refreshCapabilities();
        }
        f.syncedTree(name + "=base");
        const QString extension = name.mid(name.lastIndexOf(QLatin1Char('.')));
        const qint64 sameSecond = SyncEngineFixture::baseMtime() + 100;
        for (int round = 1; round <= conflicts; ++round) {
            const QByteArray mine = "local change " + QByteArray::number(round);
            f.writeFile(SyncEngineFixture::Side::Local, name, mine, sameSecond);
            f.writeFile(SyncEngineFixture::Side::Server, name, "remote change " + QByteArray::number(round));

            f.runSync();
            QCOMPARE(readLocal(f, name), "remote change " + QByteArray::number(round));
            QStringList copies;
            for (const QString &entry : QDir(f.localRoot()).entryList(QDir::Files)) {
                if (Utility::isConflictFile(entry))
                    copies << entry;
            }
            QCOMPARE(copies.size(), round);
            bool kept = false;
            for (const QString &copy : copies) {
                QVERIFY2(copy.toUtf8().size() <= 255, qPrintable(copy));
                QVERIFY2(copy.endsWith(extension), qPrintable(copy));
                QVERIFY2(f.journal().conflictRecord(copy.toUtf8()).isValid(), qPrintable(copy));
                kept = kept || readLocal(f, copy) == mine;
                if (uploaded)
                    QCOMPARE(f.server().fileContent(f.user(), copy), readLocal(f, copy));
            }
            QVERIFY2(kept, "the user's version is kept in a conflict copy");
        }
        QVERIFY2(f.runSync(), "the run after the conflicts succeeds");
        QVERIFY2(f.runSync(), "and so does the next");
    }

    // A local sub-folder nobody may read is left alone with its error; the rest of the
    // folder still syncs, in this run and the next.
    void testUnreadableSubfolderDoesNotStopTheRest()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("ok/ ok/a.txt=a locked/ locked/b.txt=b");
        f.local("+ok/new.txt=from_here");
        f.server("+srv.txt=from_the_server");
        const QString locked = f.localRoot() + "locked";
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        const TestSupport::RestoreOwnerPermissions restore {locked};

        for (int run = 0; run < 2; ++run) {
            QVERIFY2(!f.runSync(), "a run that left a folder out is no success");
            QCOMPARE(readLocal(f, "srv.txt"), QByteArray("from_the_server"));
            QCOMPARE(f.server().fileContent(f.user(), "ok/new.txt"), QByteArray("from_here"));
            const auto item = f.item("locked");
            QVERIFY(item);
            QVERIFY2(
                item->_errorString.contains("permission denied", Qt::CaseInsensitive), qPrintable(item->_errorString));
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            for (const auto &error : f.syncErrors()) {
                QVERIFY2(!error.contains("canceled", Qt::CaseInsensitive), qPrintable(error));
            }
            // Nothing below it was decided: it stays on the server and in the journal.
            QCOMPARE(f.server().fileContent(f.user(), "locked/b.txt"), QByteArray("b"));
            QVERIFY(hasRecord(f, "locked/b.txt"));
            f.local("+ok/later.txt=later");
        }
        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "ok/later.txt"), QByteArray("later"));
    }

    // What runs stopped by a kill leave of their hidden temporary files (a download opened
    // before its record was written, a copy on its way across devices, typed placeholder
    // text on its way to its new name) goes with the next run. A temporary file a download
    // of the run goes on with stays, and so does everything that only looks like one.
    void leftoverTemporaryFilesAreRemoved_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a download's") << createDownloadTmpFileName(QStringLiteral("a.txt")) << "file" << true;
        QTest::newRow("in a folder") << createDownloadTmpFileName(QStringLiteral("d/moved.bin")) << "file" << true;
        QTest::newRow("typed placeholder text")
            << createDownloadTmpFileName(QStringLiteral("top (from placeholder 2024-01-01 101010).txt")) << "file"
            << true;
        QTest::newRow("shortest form") << ".a.~0"
                                       << "file" << true;
        QTest::newRow("named by a download the run resumes") << ".big.bin.~3f2a"
                                                             << "resumed" << false;
        QTest::newRow("leading zero") << ".a.~03f2a"
                                      << "file" << false;
        QTest::newRow("capital letters") << ".a.~3F2A"
                                         << "file" << false;
        QTest::newRow("not hidden") << "a.txt.~3f2a"
                                    << "file" << false;
        QTest::newRow("a symbolic link") << ".a.~3f2a"
                                         << "link" << false;
        QTest::newRow("a folder") << ".a.~3f2a"
                                  << "folder" << false;
        QTest::newRow("held open by a program") << ".a.~3f2a"
                                                << "open" << false;
        QTest::newRow("a synced file of that name") << ".a.~3f2a"
                                                    << "synced" << false;
    }
    void leftoverTemporaryFilesAreRemoved()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree(QStringLiteral("a.txt=1 d/ d/b.txt=2") + (kind == "synced" ? " " + name + "=mine" : QString()));
        const QString path = f.localRoot() + name;
        const QByteArray partial("partial content");
        QTemporaryDir outside;
        const QString target = outside.path() + QStringLiteral("/target");
        QFile held(path);
        if (kind == "file" || kind == "open") {
            f.writeFile(SyncEngineFixture::Side::Local, name, partial);
        } else if (kind == "link") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(partial);
            file.close();
            QVERIFY(QFile::link(target, path));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        }
        if (kind == "open")
            QVERIFY(held.open(QIODevice::ReadOnly));
        const QByteArray bigContent(20000, 'b');
        if (kind == "resumed") {
            // The first bytes of the server's file, as a download stopped in the middle left them.
            f.writeFile(SyncEngineFixture::Side::Server, QStringLiteral("big.bin"), bigContent);
            f.writeFile(SyncEngineFixture::Side::Local, name, bigContent.left(5000));
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = name;
            info._etag = f.server().stat(f.user(), QStringLiteral("big.bin"))->etag;
            info._valid = true;
            f.journal().setDownloadInfo(QStringLiteral("big.bin"), info);
        }

        QVERIFY(f.runSync());

        for (const auto &item : f.propagatedItems()) {
            QVERIFY2(item->_file != name || item->_direction != SyncFileItem::Up || kind == "folder" ||
                    !isDownloadTmpFileName(name),
                qPrintable(item->_file));
        }
        if (kind == "resumed") {
            // The download went on from where it stopped: its temporary file became the file.
            QCOMPARE(QFileInfo(f.localRoot() + QStringLiteral("big.bin")).size(), qint64(bigContent.size()));
            bool ranged = false;
            for (const auto &request : f.requests()) {
                for (const auto &header : request.headers)
                    ranged |= request.method == "GET" && header.first.toLower() == "range" &&
                        header.second.startsWith("bytes=5000-");
            }
            QVERIFY2(ranged, "the download did not go on from its temporary file");
            return;
        }
        const QFileInfo after(path);
        QCOMPARE(after.exists() || after.isSymLink(), !removed);
        if (kind == "link") {
            QVERIFY(after.isSymLink());
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), partial);
        } else if (kind == "file" && !removed) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), partial);
        }
    }

    // The server moved an item into a place that is on another file system here (a mount
    // point inside the folder): every rename fails as across devices. The move is made by
    // copying and removing, the journal follows it, and the next run has nothing to do. A
    // copy that fails leaves the originals and their records, and says why.
    void testMoveAcrossDevicesConverges_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("copyFails");
        QTest::newRow("file into another folder") << "A/doc.txt"
                                                  << "B/doc.txt" << false;
        QTest::newRow("folder into another folder") << "A"
                                                    << "B/A" << false;
        QTest::newRow("file, copy fails") << "A/doc.txt"
                                          << "B/doc.txt" << true;
        QTest::newRow("folder, copy fails") << "A"
                                            << "B/A" << true;
    }

    void testMoveAcrossDevicesConverges()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, copyFails);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("A/ A/doc.txt=words A/sub/ A/sub/deep.txt=deep B/ keep.txt=k");
        f.server(from + ">" + to);
        const auto fileOf = [&](const QString &base, const QString &rel) {
            return from == "A" ? base + "/" + rel : base;
        };
        const qint64 mtime = FileSystem::getModTime(f.localRoot() + fileOf(from, "doc.txt"));

        LocalFaults faults;
        faults.failFrom(FileSystem::Operation::Rename, 1, EXDEV, f.localRoot() + from);
        if (copyFails) {
            faults.failNth(FileSystem::Operation::Write, 1, ENOSPC, f.localRoot() + "B/");
            QVERIFY(!f.runSync());
            QVERIFY(faults.injectedCount() >= 2);
            const auto item = f.item(from);
            QVERIFY(item);
            QVERIFY2(item->_errorString.contains("cross-device"), qPrintable(item->_errorString));
            QCOMPARE(readLocal(f, fileOf(from, "doc.txt")), QByteArray("words"));
            QVERIFY(!QFileInfo::exists(f.localRoot() + to));
            QVERIFY(hasRecord(f, fileOf(from, "doc.txt")));
            faults.reset();
            faults.failFrom(FileSystem::Operation::Rename, 1, EXDEV, f.localRoot() + from);
        }
        QVERIFY(f.runSync());
        QVERIFY(faults.injectedCount() >= 1);
        QCOMPARE(readLocal(f, fileOf(to, "doc.txt")), QByteArray("words"));
        QCOMPARE(FileSystem::getModTime(f.localRoot() + fileOf(to, "doc.txt")), mtime);
        QVERIFY(!QFileInfo::exists(f.localRoot() + from));
        QVERIFY(hasRecord(f, fileOf(to, "doc.txt")));
        QVERIFY(!hasRecord(f, fileOf(from, "doc.txt")));
        if (from == "A") {
            QCOMPARE(readLocal(f, "B/A/sub/deep.txt"), QByteArray("deep"));
            QVERIFY(hasRecord(f, "B/A/sub/deep.txt"));
        }
        const auto tmp = QDir(QFileInfo(f.localRoot() + fileOf(to, "doc.txt")).absolutePath())
                             .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const auto &name : tmp) {
            QVERIFY2(!name.contains(".~"), qPrintable(name));
        }

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        for (const QByteArray method : {"PUT", "GET", "DELETE", "MOVE", "MKCOL"}) {
            QCOMPARE(f.requestCount(method), 0);
        }
        QCOMPARE(readLocal(f, fileOf(to, "doc.txt")), QByteArray("words"));
        QCOMPARE(f.server().fileContent(f.user(), fileOf(to, "doc.txt")), QByteArray("words"));
    }

    // The server moved an item and the move fails here (a failing disk): the folder it left
    // keeps no ETag from this run, whatever depth it is at, so that the next run lists it
    // again and retries the move rather than trusting a record of an item the server no
    // longer has there.
    void testFailedMoveFromTheServerLeavesItsSourceListedAgain_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("sourceFolder");
        QTest::addColumn<QString>("moved"); // a file of the moved item, as found after the move
        QTest::newRow("file into another folder") << "A/doc.txt"
                                                  << "B/doc.txt"
                                                  << "A"
                                                  << "B/doc.txt";
        QTest::newRow("file from one folder lower") << "A/sub/deep.txt"
                                                    << "B/deep.txt"
                                                    << "A/sub"
                                                    << "B/deep.txt";
        QTest::newRow("folder into another folder") << "A/sub"
                                                    << "B/sub"
                                                    << "A"
                                                    << "B/sub/deep.txt";
    }

    void testFailedMoveFromTheServerLeavesItsSourceListedAgain()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, sourceFolder);
        QFETCH(QString, moved);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("A/ A/doc.txt=words A/sub/ A/sub/deep.txt=deep B/ keep.txt=k");
        f.server(from + ">" + to);

        {
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation::Rename, 1, EIO, f.localRoot() + from);
            QVERIFY(!f.runSync());
            QVERIFY(faults.injectedCount() >= 1);
        }
        QVERIFY(QFileInfo::exists(f.localRoot() + from));
        for (QString folder = sourceFolder; !folder.isEmpty(); folder = folder.section(QLatin1Char('/'), 0, -2)) {
            SyncJournalFileRecord record;
            QVERIFY(f.journal().getFileRecord(folder, &record) && record.isValid());
            QVERIFY2(record._etag != f.server().stat(f.user(), folder)->etag,
                qPrintable(folder + " took the server's ETag although the move out of it failed here"));
        }

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QVERIFY(!QFileInfo::exists(f.localRoot() + from));
        QCOMPARE(readLocal(f, moved), f.server().fileContent(f.user(), moved));
        QVERIFY(hasRecord(f, moved));
        QVERIFY(!hasRecord(f, from));
        QCOMPARE(f.requestCount("GET"), 0);
    }

    // What stands where a download's part goes (the name an earlier run recorded): a link
    // is removed and never written through; anything else that is not a file fails that
    // file alone, at once (a pipe never blocks the run).
    void testWhatStandsWhereThePartGoes_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<bool>("downloaded");
        QTest::newRow("link to a file outside, as large as the download") << "link" << true;
        QTest::newRow("dangling link") << "dangling" << true;
        QTest::newRow("dangling link that cannot be removed") << "kept dangling" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("pipe") << "pipe" << false;
    }

    void testWhatStandsWhereThePartGoes()
    {
        QFETCH(QString, planted);
        QFETCH(bool, downloaded);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        f.server("f.txt=from_the_server other.txt=other");

        const QString part = f.localRoot() + ".f.txt.~abc";
        if (planted == "link") {
            QFile precious(outside.path() + "/precious");
            QVERIFY(precious.open(QIODevice::WriteOnly));
            precious.write("precious_bytes!"); // the size of the server's file
            precious.close();
            QVERIFY(precious.setPermissions(QFile::ReadOwner));
            QVERIFY(QFile::link(precious.fileName(), part));
        } else if (planted.endsWith("dangling")) {
            QVERIFY(QFile::link(outside.path() + "/none", part));
        } else if (planted == "folder") {
            QVERIFY(QDir().mkpath(part));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(part).constData(), 0600), 0);
        }
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = ".f.txt.~abc";
        info._etag = f.server().stat(f.user(), "f.txt")->etag;
        info._valid = true;
        f.journal().setDownloadInfo("f.txt", info);

        auto faults = std::make_unique<LocalFaults>();
        if (planted == "kept dangling") {
            faults->failNth(FileSystem::Operation::Remove, 1, EACCES, ".f.txt.~abc");
        }
        f.runSync();
        faults.reset();
        QCOMPARE(readLocal(f, "other.txt"), QByteArray("other"));
        QCOMPARE(readLocal(f, "f.txt"), downloaded ? QByteArray("from_the_server") : QByteArray("<missing>"));
        const auto item = f.item("f.txt");
        QVERIFY(item);
        QCOMPARE(item->_status, downloaded ? SyncFileItem::Success : SyncFileItem::NormalError);
        const QStringList outsideFiles = QDir(outside.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
        if (planted == "link") {
            QCOMPARE(outsideFiles, QStringList {"precious"});
            QFile precious(outside.path() + "/precious");
            QVERIFY(precious.open(QIODevice::ReadOnly));
            QCOMPARE(precious.readAll(), QByteArray("precious_bytes!"));
            // Not even its mode was changed through the link.
            QCOMPARE(precious.permissions() & QFile::WriteOwner, QFile::Permissions());
        } else {
            QVERIFY2(outsideFiles.isEmpty(), "nothing is created through a link");
        }
        if (!downloaded) {
            const QFileInfo left(part);
            QVERIFY2(left.isSymLink() || (left.exists() && !left.isFile()), "what stood there is left alone");
            // The next run downloads it.
            f.runSync();
            QCOMPARE(readLocal(f, "f.txt"), QByteArray("from_the_server"));
        }
    }

    // Items only reported keep the reason discovery gave: a local name that is not valid
    // UTF-8 says so, never that it would lead out of the folder.
    void testInvalidLocalNameKeepsItsReason()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("d/ d/a.txt=a");
        const QByteArray bad = QFile::encodeName(f.localRoot() + "d/") + QByteArray("bad\xff\xfename.txt");
        const int fd = ::open(bad.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "x", 1), ssize_t(1));
        ::close(fd);

        f.runSync();
        bool found = false;
        for (const auto &item : f.items()) {
            if (item->_file.startsWith("d/bad")) {
                found = true;
                QCOMPARE(item->_errorString, QStringLiteral("Filename encoding is not valid"));
            }
        }
        QVERIFY(found);
        for (const auto &error : f.syncErrors()) {
            QVERIFY2(!error.contains("leads out"), qPrintable(error));
        }
        ::unlink(bad.constData());
    }

private:
    static bool setChecksum(SyncEngineFixture &f, const QString &path, const QByteArray &checksum,
        const QByteArray &content = QByteArray("new_content"), qint64 mtime = -1)
    {
        QNetworkRequest req(f.server().davUrl(f.user()).resolved(QUrl(path)));
        req.setRawHeader("TB-Checksum", checksum);
        if (mtime > 0) {
            req.setRawHeader("X-TB-Mtime", QByteArray::number(mtime));
        }
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        QNetworkAccessManager nam;
        auto reply = nam.put(req, content);
        QSignalSpy spy(reply, &QNetworkReply::finished);
        spy.wait(30000);
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }
};

QTEST_GUILESS_MAIN(TestSyncPropagation)
#include "testsyncpropagation.moc"
