// The propagator and its jobs, run directly on hand-made items against the
// development server and a temporary folder with a journal.

#include "propagatorfixture.h"

#include "propagation/errorblacklist.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagateitemjob.h"
#include "propagation/propagatorcompositejob.h"

#include "config/filesystem.h"

#include <QPointer>

using namespace TBK;
using namespace DOdadEnums;

class TestPropagator : public QObject
{
    Q_OBJECT

private slots:
    void testDownloadTreeIntoEmptyFolder()
    {
        PropagatorFixture f;
        QVERIFY(f.server.mkdir("alice", "A"));
        QVERIFY(f.server.putFile("alice", "A/a.txt", "content of a", 1600000000));
        QVERIFY(f.server.putFile("alice", "b.txt", "bee", 1600000001));
        QVERIFY(f.server.putFile("alice", "empty.txt", "", 1600000002));

        const auto status = f.run({f.downloadItem("A"), f.downloadItem("A/a.txt"), f.downloadItem("b.txt"),
            f.downloadItem("empty.txt")});
        QCOMPARE(status, SyncFileItem::Success);
        QCOMPARE(f.localContent("A/a.txt"), QByteArray("content of a"));
        QCOMPARE(f.localContent("b.txt"), QByteArray("bee"));
        QVERIFY(QFileInfo::exists(f.localPath("empty.txt")));
        QCOMPARE(FileSystem::getModTime(f.localPath("A/a.txt")), 1600000000);

        for (const auto path : {"A", "A/a.txt", "b.txt", "empty.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(QString::fromLatin1(path), &rec));
            QVERIFY2(rec.isValid(), path);
            QCOMPARE(rec._etag, f.server.stat("alice", path)->etag);
        }
        // No temporary file and no resume record is left behind.
        QCOMPARE(QDir(f.localPath("A")).entryList(QDir::Files | QDir::Hidden).size(), 1);
        QVERIFY(!f.journal->getDownloadInfo("A/a.txt")._valid);
        QCOMPARE(f.completed.size(), 4);
    }

    void testDownloadResumesWithRange()
    {
        PropagatorFixture f;
        const QByteArray content(300 * 1000, 'r');
        QVERIFY(f.server.putFile("alice", "big.bin", content, 1600000000));
        // The first GET is cut after 100 kB of its body.
        f.server.addFault({"GET", ".*big\\.bin", 1, 0, 0, 100 * 1000, {}});

        auto status = f.run({f.downloadItem("big.bin")});
        QVERIFY(status != SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.localPath("big.bin")));
        const auto info = f.journal->getDownloadInfo("big.bin");
        QVERIFY(info._valid);
        const qint64 partial = QFileInfo(f.localPath(info._tmpfile)).size();
        QVERIFY2(partial > 0 && partial < content.size(), qPrintable(QString::number(partial)));

        f.server.clearRequestLog();
        status = f.run({f.downloadItem("big.bin")});
        QCOMPARE(status, SyncFileItem::Success);
        QCOMPARE(f.localContent("big.bin"), content);
        QVERIFY(!QFileInfo::exists(f.localPath(info._tmpfile)));
        bool sawRange = false;
        for (const auto &r : f.server.requestLog()) {
            for (const auto &h : r.headers) {
                if (h.first.toLower() == "range" && h.second == "bytes=" + QByteArray::number(partial) + "-") {
                    sawRange = true;
                }
            }
        }
        QVERIFY2(sawRange, "the second run asks for the rest of the file only");
    }

    void testDownloadFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");

        QTest::newRow("checksum mismatch") << "checksum" << int(SyncFileItem::SoftError) << "";
        QTest::newRow("404") << "404" << int(SyncFileItem::SoftError) << "File was deleted from server";
        QTest::newRow("423") << "423" << int(SyncFileItem::FileLocked) << "";
        QTest::newRow("416 on resume") << "416" << int(SyncFileItem::SoftError) << "";
    }

    void testDownloadFailures()
    {
        QFETCH(QString, fault);
        QFETCH(int, expectedStatus);
        QFETCH(QString, expectedError);

        PropagatorFixture f;
        QVERIFY(f.writeLocal("f.txt", "the user's own copy"));
        QVERIFY(f.server.putFile("alice", "f.txt", "server version", 1600000000));
        auto item = f.downloadItem("f.txt", DODAD_INSTRUCTION_SYNC);
        item->_previousSize = QFileInfo(f.localPath("f.txt")).size();
        item->_previousModtime = FileSystem::getModTime(f.localPath("f.txt"));

        if (fault == "checksum") {
            // The server vouches for a checksum its content does not have.
            item->_checksumHeader.clear();
            QNetworkRequest req;
            auto reply = uploadWithChecksum(f, "f.txt", "server version", "SHA1:0000000000000000000000000000000000000000");
            QVERIFY(reply);
            auto stat = f.server.stat("alice", "f.txt");
            item->_etag = stat->etag;
        } else if (fault == "404" || fault == "423") {
            f.server.addFault({"GET", ".*f\\.txt", 1, fault.toInt(), 0, -1, {}});
        } else if (fault == "416") {
            // A stale partial download longer than the server's file.
            const QString tmp = createDownloadTmpFileName("f.txt");
            QFile t(f.localPath(tmp));
            QVERIFY(t.open(QIODevice::WriteOnly));
            t.write(QByteArray(1000, 'x'));
            t.close();
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = tmp;
            info._etag = item->_etag;
            info._valid = true;
            f.journal->setDownloadInfo("f.txt", info);
        }

        f.run({item});
        const auto done = f.completedItem("f.txt");
        QVERIFY(done);
        QCOMPARE(int(done->_status), expectedStatus);
        if (!expectedError.isEmpty()) {
            QCOMPARE(done->_errorString, expectedError);
        }
        // The user's file is untouched, and nothing half-downloaded is left to trust.
        QCOMPARE(f.localContent("f.txt"), QByteArray("the user's own copy"));
        if (fault != "423") {
            QVERIFY(!f.journal->getDownloadInfo("f.txt")._valid);
            const auto hidden = QDir(f.localDir).entryList({".f.txt.~*"}, QDir::Files | QDir::Hidden);
            QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(',')));
        }
    }

    void testConflictKeepsBothVersions()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("doc.txt", "local edit"));
        QVERIFY(f.server.putFile("alice", "doc.txt", "remote edit", 1600000000));
        auto item = f.downloadItem("doc.txt", DODAD_INSTRUCTION_CONFLICT);
        item->_previousSize = 10;
        item->_previousModtime = FileSystem::getModTime(f.localPath("doc.txt"));

        QCOMPARE(f.run({item}), SyncFileItem::Success);
        QCOMPARE(f.completedItem("doc.txt")->_status, SyncFileItem::Conflict);
        QCOMPARE(f.localContent("doc.txt"), QByteArray("remote edit"));
        const auto copies = QDir(f.localDir).entryList({"doc (conflicted copy*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localContent(copies.first()), QByteArray("local edit"));
        QVERIFY(f.journal->conflictRecord(copies.first().toUtf8()).isValid());
    }

    void testConflictWithEqualContentMakesNoCopy()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("same.txt", "same"));
        QVERIFY(f.server.putFile("alice", "same.txt", "same", 1600000000));
        auto item = f.downloadItem("same.txt", DODAD_INSTRUCTION_CONFLICT);
        item->_previousSize = 4;
        item->_previousModtime = FileSystem::getModTime(f.localPath("same.txt"));

        QCOMPARE(f.run({item}), SyncFileItem::Success);
        QCOMPARE(f.completedItem("same.txt")->_status, SyncFileItem::Success);
        QCOMPARE(QDir(f.localDir).entryList({"same (conflicted copy*"}, QDir::Files).size(), 0);
    }

    void testRemoteDelete()
    {
        PropagatorFixture f;
        QVERIFY(f.server.putFile("alice", "gone.txt", "x"));
        QVERIFY(f.server.mkdir("alice", "D"));
        QVERIFY(f.server.putFile("alice", "D/inner.txt", "y"));
        f.recordInJournal("gone.txt");
        f.recordInJournal("D", ItemTypeDirectory);
        f.recordInJournal("D/inner.txt");
        f.recordInJournal("missing.txt"); // already gone on the server: 404 counts as done

        QCOMPARE(f.run({f.plainItem("gone.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up),
                     f.plainItem("D", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory),
                     f.plainItem("missing.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up)}),
            SyncFileItem::Success);
        QVERIFY(!f.server.stat("alice", "gone.txt"));
        QVERIFY(!f.server.stat("alice", "D"));
        QVERIFY(!f.hasRecord("gone.txt"));
        QVERIFY(!f.hasRecord("D"));
        QVERIFY(!f.hasRecord("D/inner.txt"));
        QVERIFY(!f.hasRecord("missing.txt"));
    }

    void testRemoteDeleteLocked()
    {
        PropagatorFixture f;
        QVERIFY(f.server.putFile("alice", "locked.txt", "x"));
        f.recordInJournal("locked.txt");
        f.server.addFault({"DELETE", ".*locked\\.txt", 1, 423, 0, -1, {}});
        f.run({f.plainItem("locked.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up)});
        QCOMPARE(f.completedItem("locked.txt")->_status, SyncFileItem::FileLocked);
        QVERIFY(f.propagator->_needsAnotherSync);
        QVERIFY(f.hasRecord("locked.txt"));
    }

    void testLocalOperations()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("old/file.txt", "moved along"));
        QVERIFY(f.writeLocal("trash.txt", "bye"));
        QVERIFY(f.writeLocal("Tree/a/b.txt", "deep"));
        f.recordInJournal("old", ItemTypeDirectory);
        f.recordInJournal("old/file.txt");
        f.recordInJournal("trash.txt");
        f.recordInJournal("Tree", ItemTypeDirectory);
        f.recordInJournal("Tree/a", ItemTypeDirectory);
        f.recordInJournal("Tree/a/b.txt");

        auto rename = f.plainItem("old", DODAD_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeDirectory);
        rename->_renameTarget = "new";
        auto mkdir = f.plainItem("made", DODAD_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        mkdir->_modtime = 1600000000;
        QCOMPARE(f.run({rename, mkdir, f.plainItem("trash.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down),
                     f.plainItem("Tree", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory)}),
            SyncFileItem::Success);

        QCOMPARE(f.localContent("new/file.txt"), QByteArray("moved along"));
        QVERIFY(!QFileInfo::exists(f.localPath("old")));
        QVERIFY(f.hasRecord("new/file.txt"));
        QVERIFY(!f.hasRecord("old/file.txt"));
        QVERIFY(QFileInfo(f.localPath("made")).isDir());
        QVERIFY(f.hasRecord("made"));
        QVERIFY(!QFileInfo::exists(f.localPath("trash.txt")));
        QVERIFY(!f.hasRecord("trash.txt"));
        QVERIFY(!QFileInfo::exists(f.localPath("Tree")));
        QVERIFY(!f.hasRecord("Tree/a/b.txt"));
    }

    void testFolderInTheWayOfADownload()
    {
        // A non-empty folder standing where a file arrives is moved aside, never deleted.
        PropagatorFixture f;
        QVERIFY(f.writeLocal("thing/keep.txt", "precious"));
        QVERIFY(f.server.putFile("alice", "thing", "now a file", 1600000000));
        auto item = f.downloadItem("thing", DODAD_INSTRUCTION_TYPE_CHANGE);
        f.run({item});
        QCOMPARE(f.localContent("thing"), QByteArray("now a file"));
        const auto copies = QDir(f.localDir).entryList({"thing (conflicted copy*"}, QDir::Dirs);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localContent(copies.first() + "/keep.txt"), QByteArray("precious"));
    }

    void testDirectoryOrdering_data()
    {
        QTest::addColumn<bool>("contentsFail");
        QTest::newRow("removals last") << false;
        QTest::newRow("removals skipped after an error") << true;
    }

    void testDirectoryOrdering()
    {
        QFETCH(bool, contentsFail);
        PropagatorFixture f;
        QVERIFY(f.writeLocal("Old/x.txt", "x"));
        f.recordInJournal("Old", ItemTypeDirectory);
        f.recordInJournal("Old/x.txt");
        QVERIFY(f.server.putFile("alice", "a.txt", "a", 1600000000));
        QVERIFY(f.server.putFile("alice", "z.txt", "z", 1600000000));
        if (contentsFail) {
            f.server.addFault({"GET", ".*z\\.txt", 1, 500, 0, -1, {}});
        }

        const auto status = f.run({f.downloadItem("a.txt"),
            f.plainItem("Old", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
            f.plainItem("Old/x.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down), f.downloadItem("z.txt")});

        if (contentsFail) {
            QCOMPARE(status, SyncFileItem::NormalError);
            QVERIFY(QFileInfo::exists(f.localPath("Old/x.txt")));
            QVERIFY(!f.completedItem("Old"));
        } else {
            QCOMPARE(status, SyncFileItem::Success);
            QVERIFY(!QFileInfo::exists(f.localPath("Old")));
            // The removal of the folder covers its contents and comes after everything else.
            QCOMPARE(f.completed.size(), 3);
            QCOMPARE(f.completed.last()->_file, QString("Old"));
        }
    }

    void testBlacklistIgnoreTimes_data()
    {
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<qint64>>("durations");
        QTest::addColumn<int>("category");

        QTest::newRow("hard error grows five-fold")
            << 500 << int(SyncFileItem::NormalError)
            << QList<qint64>{25, 125, 625, 3125, 15625, 78125, 86400, 86400} << 0;
        QTest::newRow("403 at most an hour")
            << 403 << int(SyncFileItem::NormalError) << QList<qint64>{25, 125, 625, 3125, 3600, 3600} << 0;
        QTest::newRow("413 the maximum at once") << 413 << int(SyncFileItem::NormalError) << QList<qint64>{86400, 86400} << 0;
        QTest::newRow("507 is a storage error") << 507 << int(SyncFileItem::DetailError) << QList<qint64>{25, 125} << 1;
        QTest::newRow("soft error only counts") << 412 << int(SyncFileItem::SoftError) << QList<qint64>{0, 0} << 0;
    }

    void testBlacklistIgnoreTimes()
    {
        QFETCH(int, httpCode);
        QFETCH(int, status);
        QFETCH(QList<qint64>, durations);
        QFETCH(int, category);

        SyncFileItem item;
        item._file = "f";
        item._httpErrorCode = httpCode;
        item._status = SyncFileItem::Status(status);
        SyncJournalErrorBlacklistRecord previous;
        for (int i = 0; i < durations.size(); ++i) {
            const auto entry = createBlacklistEntry(previous, item);
            QCOMPARE(entry._ignoreDuration, durations.at(i));
            QCOMPARE(entry._retryCount, i + 1);
            QCOMPARE(int(entry._errorCategory), category);
            previous = entry;
        }
    }

    void testBlacklistUpdate()
    {
        QTemporaryDir dir;
        SyncJournalDb journal(dir.filePath(".sync_b.db"));
        QVERIFY(journal.open());

        SyncFileItem item;
        item._file = "f";
        item._etag = "e";
        item._modtime = 1;
        item._httpErrorCode = 412;
        item._status = SyncFileItem::SoftError;
        blacklistUpdate(&journal, item);
        QCOMPARE(item._status, SyncFileItem::SoftError);
        QCOMPARE(journal.errorBlacklistEntry("f")._retryCount, 1);
        // The same soft error again escalates.
        blacklistUpdate(&journal, item);
        QCOMPARE(item._status, SyncFileItem::NormalError);

        // A hard error of an item that was already listed is shown as blacklisted.
        item._status = SyncFileItem::NormalError;
        item._httpErrorCode = 500;
        item._hasBlacklistEntry = true;
        blacklistUpdate(&journal, item);
        QCOMPARE(item._status, SyncFileItem::BlacklistedError);

        // A local failure without a code leaves no row.
        item._status = SyncFileItem::SoftError;
        item._httpErrorCode = 0;
        blacklistUpdate(&journal, item);
        QVERIFY(!journal.errorBlacklistEntry("f").isValid());
    }

private:
    static bool uploadWithChecksum(PropagatorFixture &f, const QString &path, const QByteArray &content,
        const QByteArray &checksum)
    {
        QNetworkRequest req(Utility::concatUrlPath(f.server.davUrl("alice"), path));
        req.setRawHeader("TB-Checksum", checksum);
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        QNetworkAccessManager nam;
        auto reply = nam.put(req, content);
        QSignalSpy spy(reply, &QNetworkReply::finished);
        spy.wait(10000);
        const bool ok = reply->error() == QNetworkReply::NoError;
        reply->deleteLater();
        return ok;
    }
};

QTEST_GUILESS_MAIN(TestPropagator)
#include "testpropagator.moc"
