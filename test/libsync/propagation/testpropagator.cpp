// The propagator and its jobs, run directly on hand-made items against the
// development server and a temporary folder with a journal.

#include "propagatorfixture.h"

#include "propagation/errorblacklist.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagateitemjob.h"
#include "propagation/propagatorcompositejob.h"

#include "computechecksum.h"
#include "config/filesystem.h"
#include "localfaults.h"
#include "propagation/bandwidthmanager.h"
#include "propagation/bulkpropagatorjob.h"
#include "propagation/cleanuppollsjob.h"
#include "propagation/foldersyncbatcher.h"
#include "propagation/getfilejob.h"
#include "propagation/polljob.h"
#include "propagation/propagatedirectory.h"
#include "propagation/propagateuploadfileng.h"
#include "propagation/rangeddownload.h"
#include "propagation/uploaddevice.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <cerrno>

#include <QPointer>
#include <QSemaphore>
#include <QThreadPool>

#include <sqlite3.h>

using namespace TBK;
using namespace DOdadEnums;

namespace {
// A job that runs until the test ends it with a status.
class HeldJob : public PropagatorJob
{
public:
    using PropagatorJob::PropagatorJob;
    // Answers true once, when it starts, and false afterwards, so a parent goes on to its next
    // child and a loop over scheduleSelfOrChild comes to an end.
    bool scheduleSelfOrChild() override
    {
        if (_state != NotYetStarted)
            return false;
        _state = Running;
        return true;
    }
    void end(SyncFileItem::Status status) { finishJob(status); }
};
} // namespace

// Most tests hand items to the fixture and look at the folder, journal, server and item status
// afterwards. Those about one job, a group of jobs or the bandwidth build a propagator of their
// own without starting it, and then drive the job or the timers by hand.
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

        const auto status = f.run(
            {f.downloadItem("A"), f.downloadItem("A/a.txt"), f.downloadItem("b.txt"), f.downloadItem("empty.txt")});
        QCOMPARE(status, SyncFileItem::Success);
        QCOMPARE(f.localContent("A/a.txt"), QByteArray("content of a"));
        QCOMPARE(f.localContent("b.txt"), QByteArray("bee"));
        // The content of a missing file also reads as empty, so the empty file needs this check of
        // its own.
        QVERIFY(QFileInfo::exists(f.localPath("empty.txt")));
        QCOMPARE(FileSystem::getModTime(f.localPath("A/a.txt")), 1600000000);

        for (const auto path : {"A", "A/a.txt", "b.txt", "empty.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(QString::fromLatin1(path), &rec));
            QVERIFY2(rec.isValid(), path);
            // The ETag in the record must be the server's present one; a different ETag would make
            // the file look changed on the server at the next sync.
            QCOMPARE(rec._etag, f.server.stat("alice", path)->etag);
        }
        // No temporary file and no resume record is left behind.
        QCOMPARE(QDir(f.localPath("A")).entryList(QDir::Files | QDir::Hidden).size(), 1);
        QVERIFY(!f.journal->getDownloadInfo("A/a.txt")._valid);
        // One completion for each item, the folder included.
        QCOMPARE(f.completed.size(), 4);
    }

    // Numbers in the faults of these tests are, in order: how many requests are hit, the status (0
    // keeps the real answer), a delay, and the body length after which the connection is cut (-1
    // for no cut).
    void testDownloadResumesWithRange()
    {
        PropagatorFixture f;
        const QByteArray content(300 * 1000, 'r');
        QVERIFY(f.server.putFile("alice", "big.bin", content, 1600000000));
        // The first GET is cut after 100 kB of its body.
        f.server.addFault({"GET", ".*big\\.bin", 1, 0, 0, 100 * 1000, {}});

        auto status = f.run({f.downloadItem("big.bin")});
        QVERIFY(status != SyncFileItem::Success);
        // A cut like any other failed reply: an error with its ignore time (the part is kept).
        QVERIFY(f.completedItem("big.bin"));
        QCOMPARE(f.completedItem("big.bin")->_status, SyncFileItem::NormalError);
        QVERIFY(!QFileInfo::exists(f.localPath("big.bin")));
        const auto info = f.journal->getDownloadInfo("big.bin");
        QVERIFY(info._valid);
        // The kept size is read from disk and not taken as 100000, because the client need not
        // have written everything the server sent before the cut.
        const qint64 partial = QFileInfo(f.localPath(info._tmpfile)).size();
        QVERIFY2(partial > 0 && partial < content.size(), qPrintable(QString::number(partial)));

        // Without this the search below would also look at the requests of the first run.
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

    // A large file comes in parts written at their offsets: the parts cover the file
    // exactly, the whole file is checked against the server's checksum before it takes its
    // name, and a server that ignores Range sends it whole in the first answer.
    void testDownloadInParts_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("expectSuccess");
        QTest::addColumn<int>("expectedGets");

        QTest::newRow("ranges honoured") << "plain" << true << RangedDownload::partsFor(partsContent().size());
        // One request is enough here: it still asks for a range, and its answer turns out to be
        // the whole file.
        QTest::newRow("ranges ignored") << "ignores range" << true << 1;
        QTest::newRow("checksum of the whole file wrong")
            << "wrong checksum" << false << RangedDownload::partsFor(partsContent().size());
    }

    void testDownloadInParts()
    {
        QFETCH(QString, server);
        QFETCH(bool, expectSuccess);
        QFETCH(int, expectedGets);
        // A file below the limit would come in one plain GET, and the rows would pass or fail for
        // the wrong reason.
        QVERIFY2(RangedDownload::partsFor(partsContent().size()) > 1, "the test file is large enough for parts");

        PropagatorFixture f;
        const QByteArray content = partsContent();
        const QByteArray sha1 = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        // The file goes up by a PUT with a checksum header, because putFile gives the server no
        // checksum to send along with the download.
        QVERIFY(uploadWithChecksum(f, "big.bin", content,
            server == "wrong checksum" ? "SHA1:0000000000000000000000000000000000000000" : sha1));
        if (server == "ignores range") {
            // The count of -1 keeps the fault in force for every GET of the run, so a retry would
            // not suddenly get its range.
            DevServerFault fault {"GET", ".*big\\.bin", -1, 0, 0, -1, {}, {}, {}};
            fault.ignoreRange = true;
            f.server.addFault(fault);
        }
        f.server.clearRequestLog();

        const auto status = f.run({f.downloadItem("big.bin")});
        // The ranges asked for cover the file once, without a gap.
        QList<QPair<qint64, qint64>> ranges;
        for (const auto &r : f.server.requestLog()) {
            if (r.method != "GET") {
                continue;
            }
            for (const auto &h : r.headers) {
                if (h.first.compare("range", Qt::CaseInsensitive) == 0) {
                    // For "bytes=0-99" the cut leaves "0-99", which gives the pair 0 and 99. A
                    // range with an open end would give 0 as its second number and fail the
                    // coverage check.
                    const auto bounds = h.second.mid(6).split('-');
                    ranges.append({bounds.value(0).toLongLong(), bounds.value(1).toLongLong()});
                }
            }
        }
        // Requests are counted by their Range header, so a GET without one would be missing from
        // the list and show up here.
        QCOMPARE(ranges.size(), expectedGets);
        // The parts run side by side and may reach the server in any order; the check for gaps
        // needs them by offset.
        std::sort(ranges.begin(), ranges.end());
        if (server != "ignores range") {
            qint64 next = 0;
            // Each range must start one past the end of the one before: 0-99 has to be followed by
            // 100. The last step must land exactly on the file's size.
            for (const auto &range : qAsConst(ranges)) {
                QCOMPARE(range.first, next);
                next = range.second + 1;
            }
            QCOMPARE(next, qint64(content.size()));
        }
        // Neither a good nor a refused file leaves a resume record. After a wrong checksum there
        // is no telling which part was bad, so nothing may be reused.
        QVERIFY(!f.journal->getDownloadInfo("big.bin")._valid);
        QCOMPARE(QDir(f.localDir).entryList({".big.bin.~*"}, QDir::Files | QDir::Hidden).size(), 0);
        if (!expectSuccess) {
            QCOMPARE(status, SyncFileItem::SoftError);
            QVERIFY2(!QFileInfo::exists(f.localPath("big.bin")), "a file that fails its checksum never takes the name");
            return;
        }
        QCOMPARE(status, SyncFileItem::Success);
        QVERIFY(f.localContent("big.bin") == content);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("big.bin"), &rec) && rec.isValid());
        // The checksum the server vouched for goes into the journal together with its type prefix.
        QCOMPARE(rec._checksumHeader, sha1);
    }

    // A download in parts cut in the middle keeps the file's whole start (never what lies
    // beyond a gap), and the next run resumes from there.
    void testDownloadInPartsCutAndResumed()
    {
        PropagatorFixture f;
        const QByteArray content = partsContent();
        QVERIFY(f.server.putFile("alice", "big.bin", content, 1600000000));
        // The first part's answer is cut 3 MB into its body.
        f.server.addFault({"GET", ".*big\\.bin", 1, 0, 0, 3 * 1000 * 1000, {}, {}, {}});

        QVERIFY(f.run({f.downloadItem("big.bin")}) != SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.localPath("big.bin")));
        const auto info = f.journal->getDownloadInfo("big.bin");
        QVERIFY(info._valid);
        // The record has the plain ETag again, without the marker used while parts are written,
        // and that is what lets the next run resume.
        QCOMPARE(info._etag, f.server.stat("alice", "big.bin")->etag);
        const qint64 kept = QFileInfo(f.localPath(info._tmpfile)).size();
        // Later parts may have arrived in full, but they lie beyond the gap. What is kept ends
        // where the first part's answer was cut, at 3000000 bytes or before.
        QVERIFY2(kept > 0 && kept <= 3 * 1000 * 1000, qPrintable(QString::number(kept)));
        QFile part(f.localPath(info._tmpfile));
        QVERIFY(part.open(QIODevice::ReadOnly));
        QVERIFY2(part.readAll() == content.left(int(kept)), "what is kept is the file's start");
        part.close();

        f.server.clearRequestLog();
        QCOMPARE(f.run({f.downloadItem("big.bin")}), SyncFileItem::Success);
        QVERIFY(f.localContent("big.bin") == content);
        QVERIFY(!QFileInfo::exists(f.localPath(info._tmpfile)));
        bool resumed = false;
        for (const auto &r : f.server.requestLog()) {
            for (const auto &h : r.headers) {
                // The flag stays true once a request matched; the other requests of the run may
                // ask for anything.
                resumed = resumed ||
                    (h.first.compare("range", Qt::CaseInsensitive) == 0 &&
                        h.second == "bytes=" + QByteArray::number(kept) + "-");
            }
        }
        QVERIFY2(resumed, "the second run asks for the rest of the file only");
    }

    // A run that ended while parts were being written leaves a record that names the file
    // (so it is removed) but never lets a later run resume from its holes.
    void testDownloadInPartsNeverResumesFromHoles()
    {
        PropagatorFixture f;
        const QByteArray content = partsContent();
        QVERIFY(f.server.putFile("alice", "big.bin", content, 1600000000));
        auto item = f.downloadItem("big.bin");
        // A part written at its offset, nothing before it: the start is a hole of zeros.
        const QByteArray holey = QByteArray(content.size() / 2, '\0') + content.mid(content.size() / 2, 1000);
        // With the marker in front, the stored ETag no longer equals the item's, so the part
        // cannot be taken for a usable start. The name is still recorded, which lets the run find
        // and remove it.
        const QString tmp =
            leavePartOnDisk(f, "big.bin", PropagateDownloadFile::downloadInPartsMarker() + item->_etag, holey);
        QVERIFY(!tmp.isEmpty());

        f.server.clearRequestLog();
        QCOMPARE(f.run({item}), SyncFileItem::Success);
        QVERIFY(f.localContent("big.bin") == content);
        QVERIFY(!QFileInfo::exists(f.localPath(tmp)));
        for (const auto &r : f.server.requestLog()) {
            for (const auto &h : r.headers) {
                // The new download comes in parts and sends ranges of its own. The one that must
                // not appear is the open range that starts where the holey file ends.
                QVERIFY2(h.first.compare("range", Qt::CaseInsensitive) != 0 ||
                        h.second != "bytes=" + QByteArray::number(holey.size()) + "-",
                    "nothing is resumed from a file with holes");
            }
        }
    }

    // Renames into one folder that come while its sync waits for the thread pool are made
    // durable by one sync, and each of them hears of it; a rename after that sync began
    // gets one of its own.
    void testFolderSyncsAreBatched()
    {
        QTemporaryDir dir;
        FolderSyncBatcher batcher;
        QObject context;
        QStringList answered;
        // The returned function notes its name on success and the error text on failure, so a
        // failed sync shows up as a strange entry in the list and does not go missing.
        const auto answer = [&answered](const QString &name) {
            return [&answered, name](const QString &error) { answered.append(error.isEmpty() ? name : error); };
        };

        // Every pool thread waits: no sync can start before they are let go.
        auto *pool = QThreadPool::globalInstance();
        // One blocking task for each thread the pool may have; with one fewer, a sync could start
        // at once and the batching would depend on timing.
        const int threads = pool->maxThreadCount();
        QSemaphore started;
        QSemaphore release;
        for (int i = 0; i < threads; ++i) {
            pool->start([&started, &release] {
                started.release();
                release.acquire();
            });
        }
        // Waits until the tasks really hold their threads. Being queued is not enough, since a
        // sync might otherwise run in between.
        QVERIFY(started.tryAcquire(threads, 30000));
        for (const auto name : {"a", "b", "c", "d", "e"}) {
            batcher.syncParentFolder(dir.filePath(QLatin1String(name)), &context, answer(QLatin1String(name)));
        }
        // Another folder is a sync of its own.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        batcher.syncParentFolder(dir.filePath(QStringLiteral("sub/f")), &context, answer(QStringLiteral("sub/f")));
        release.release(threads);
        QTRY_COMPARE(answered.size(), 6);
        // Six requests, two syncs: one for the five names in the folder and one for the subfolder.
        QCOMPARE(batcher.syncCount(), 2);
        std::sort(answered.begin(), answered.end());
        QCOMPARE(answered, QStringList({"a", "b", "c", "d", "e", "sub/f"}));

        batcher.syncParentFolder(dir.filePath(QStringLiteral("g")), &context, answer(QStringLiteral("g")));
        QTRY_COMPARE(answered.size(), 7);
        // The earlier syncs were over when g was asked for, so they cannot cover it and the count
        // goes up by one.
        QCOMPARE(batcher.syncCount(), 3);

        // Nobody is told once its context is gone.
        auto gone = std::make_unique<QObject>();
        bool told = false;
        batcher.syncParentFolder(
            dir.filePath(QStringLiteral("h")), gone.get(), [&told](const QString &) { told = true; });
        // The context goes away before the event loop runs again, so an answer to h can find no
        // one to deliver to.
        gone.reset();
        // A later request with a living context gives the answer to h time to arrive, had one been
        // sent. Without it the check of the flag would come too early to mean anything.
        batcher.syncParentFolder(dir.filePath(QStringLiteral("i")), &context, answer(QStringLiteral("i")));
        QTRY_COMPARE(answered.size(), 8);
        QVERIFY(!told);
    }

    // A resumed download is checked as a whole: the part left by the first run counts,
    // as it is on disk now, and the journal records the content's checksum in its own type.
    void testResumedDownloadChecksum_data()
    {
        QTest::addColumn<QByteArray>("serverChecksum");
        QTest::addColumn<bool>("damagePartOnDisk");
        QTest::addColumn<bool>("expectSuccess");

        QByteArray content = resumeContent();
        const QByteArray sha1 = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        const QByteArray md5 = "MD5:" + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        QTest::newRow("right") << sha1 << false << true;
        // The download is checked by MD5, but the record must still end up with SHA1, so the
        // content is hashed in both types.
        QTest::newRow("right, of another type than the journal's") << md5 << false << true;
        QTest::newRow("wrong") << QByteArray("SHA1:0000000000000000000000000000000000000000") << false << false;
        // The server's checksum is right in this row. The damage is in the bytes of the first run,
        // so a check of just the newly received bytes would miss it.
        QTest::newRow("part on disk damaged since") << sha1 << true << false;
    }

    void testResumedDownloadChecksum()
    {
        QFETCH(QByteArray, serverChecksum);
        QFETCH(bool, damagePartOnDisk);
        QFETCH(bool, expectSuccess);

        PropagatorFixture f;
        const QByteArray content = resumeContent();
        QVERIFY(uploadWithChecksum(f, "big.bin", content, serverChecksum));
        // Cuts the first GET after 100000 of its bytes, which leaves a part to resume.
        f.server.addFault({"GET", ".*big\\.bin", 1, 0, 0, 100 * 1000, {}});
        QVERIFY(f.run({f.downloadItem("big.bin")}) != SyncFileItem::Success);
        const auto info = f.journal->getDownloadInfo("big.bin");
        QVERIFY(info._valid);
        const QString partPath = f.localPath(info._tmpfile);
        QVERIFY(QFileInfo(partPath).size() > 0);
        if (damagePartOnDisk) {
            QFile part(partPath);
            QVERIFY(part.open(QIODevice::ReadWrite));
            // Opening for reading and writing does not shorten the file, so just the first byte
            // changes, from '0' to 'X'. The size and with it the resume offset stay the same.
            QVERIFY(part.write("X") == 1);
        }
        // The cut's own error is not this test's: a second failure in a row would be escalated.
        f.journal->wipeErrorBlacklistEntry("big.bin");

        const auto status = f.run({f.downloadItem("big.bin")});
        // The part goes away in the failing rows too. If it stayed, each later run would resume
        // from the same bad bytes and fail again.
        QVERIFY(!QFileInfo::exists(partPath));
        QVERIFY(!f.journal->getDownloadInfo("big.bin")._valid);
        if (!expectSuccess) {
            QCOMPARE(status, SyncFileItem::SoftError);
            QVERIFY2(!QFileInfo::exists(f.localPath("big.bin")), "a body that fails its checksum never takes the name");
            return;
        }
        QCOMPARE(status, SyncFileItem::Success);
        QCOMPARE(f.localContent("big.bin"), content);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("big.bin"), &rec) && rec.isValid());
        QCOMPARE(rec._checksumHeader, "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
    }

    // A part on disk as long as the file (an earlier run ended between the body and its
    // check) is checked against the listed checksum before it takes the file's name.
    void testCompletePartOnDiskIsChecked_data()
    {
        QTest::addColumn<QByteArray>("partOnDisk");
        QTest::addColumn<bool>("expectSuccess");

        QTest::newRow("intact") << QByteArray("server words") << true;
        // The length is the same as that of the good part, so nothing but the checksum can tell
        // them apart.
        QTest::newRow("damaged") << QByteArray("server wordX") << false;
    }

    void testCompletePartOnDiskIsChecked()
    {
        QFETCH(QByteArray, partOnDisk);
        QFETCH(bool, expectSuccess);

        PropagatorFixture f;
        const QByteArray content("server words");
        QVERIFY(f.server.putFile("alice", "f.txt", content, 1600000000));
        auto item = f.downloadItem("f.txt");
        // downloadItem does not fill in a checksum, so the listed one is set by hand; it is what
        // the part on disk is measured against.
        item->_checksumHeader = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        QCOMPARE(partOnDisk.size(), content.size());
        // The record carries the item's own ETag, which makes the part count as a valid start of
        // the present version.
        const QString partPath = f.localPath(leavePartOnDisk(f, "f.txt", item->_etag, partOnDisk));

        const auto status = f.run({item});
        QVERIFY(!QFileInfo::exists(partPath));
        QVERIFY(!f.journal->getDownloadInfo("f.txt")._valid);
        if (expectSuccess) {
            QCOMPARE(status, SyncFileItem::Success);
            QCOMPARE(f.localContent("f.txt"), content);
        } else {
            QCOMPARE(status, SyncFileItem::SoftError);
            QVERIFY(!QFileInfo::exists(f.localPath("f.txt")));
        }
    }

    void testDownloadFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("expectedError");

        QTest::newRow("checksum mismatch") << "checksum" << int(SyncFileItem::SoftError) << "";
        QTest::newRow("404") << "404" << int(SyncFileItem::SoftError) << "File was deleted from server";
        QTest::newRow("423") << "423" << int(SyncFileItem::FileLocked) << "";
        // The leftover part has 1000 bytes and the server's file 14, so the range asked for begins
        // past the file's end.
        QTest::newRow("416 on resume") << "416" << int(SyncFileItem::SoftError) << "";
        QTest::newRow("503, server in maintenance") << "maintenance" << int(SyncFileItem::FatalError) << "";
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
        // Size and time describe the local file as it is now. If they did not match, the download
        // could stop because the file looks changed, before it reached the fault under test.
        item->_previousSize = QFileInfo(f.localPath("f.txt")).size();
        item->_previousModtime = FileSystem::getModTime(f.localPath("f.txt"));

        if (fault == "checksum") {
            // The server vouches for a checksum its content does not have.
            item->_checksumHeader.clear();
            QNetworkRequest req;
            auto reply =
                uploadWithChecksum(f, "f.txt", "server version", "SHA1:0000000000000000000000000000000000000000");
            QVERIFY(reply);
            auto stat = f.server.stat("alice", "f.txt");
            item->_etag = stat->etag;
        } else if (fault == "404" || fault == "423") {
            // One GET is answered with the status that the row's name spells out, 404 or 423.
            f.server.addFault({"GET", ".*f\\.txt", 1, fault.toInt(), 0, -1, {}});
        } else if (fault == "maintenance") {
            // The whole server is away, not one file: the run stops.
            DevServerFault maintenance;
            maintenance.verb = "GET";
            maintenance.pathPattern = QStringLiteral(".*f\\.txt");
            maintenance.status = 503;
            maintenance.body = R"(<d:error xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns">)"
                               R"(<s:exception>Sabre\DAV\Exception\ServiceUnavailable</s:exception>)"
                               "<s:message>System in maintenance mode.</s:message></d:error>";
            maintenance.contentType = "application/xml";
            f.server.addFault(maintenance);
        } else if (fault == "416") {
            // A stale partial download longer than the server's file.
            QVERIFY(!leavePartOnDisk(f, "f.txt", item->_etag, QByteArray(1000, 'x')).isEmpty());
        }

        // The status of the whole run is not looked at; the rows describe how the single item
        // ends.
        f.run({item});
        const auto done = f.completedItem("f.txt");
        QVERIFY(done);
        QCOMPARE(int(done->_status), expectedStatus);
        if (!expectedError.isEmpty()) {
            QCOMPARE(done->_errorString, expectedError);
        }
        // The user's file is untouched, and nothing half-downloaded is left to trust.
        QCOMPARE(f.localContent("f.txt"), QByteArray("the user's own copy"));
        // For a locked file the test leaves open whether a resume record stays, since the server's
        // version did not turn out to be wrong.
        if (fault != "423") {
            QVERIFY(!f.journal->getDownloadInfo("f.txt")._valid);
            const auto hidden = QDir(f.localDir).entryList({".f.txt.~*"}, QDir::Files | QDir::Hidden);
            QVERIFY2(hidden.isEmpty(), qPrintable(hidden.join(',')));
        }
    }

    // The folder's record is read before every download, on an account without encryption
    // too: a journal that cannot answer fails the item.
    void testDownloadWithAnUnreadableFolderRecord()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("dir/other.txt", "x"));
        QVERIFY(f.server.mkdir("alice", "dir"));
        QVERIFY(f.server.putFile("alice", "dir/f.txt", "server version", 1600000000));
        // Only the folder's record has a checksum type, whose name then cannot be read.
        QVERIFY(recordWithChecksum(f, "dir", ItemTypeDirectory));
        QVERIFY(alterJournal(f, unreadableChecksumTypes()));
        // Makes sure that the account has no client-side encryption, because the point is that the
        // folder's record is read even then.
        QVERIFY(!f.account->capabilities().clientSideEncryptionAvailable());

        f.run({f.downloadItem("dir/f.txt")});
        const auto done = f.completedItem("dir/f.txt");
        QVERIFY(done);
        QCOMPARE(done->_status, SyncFileItem::NormalError);
        // The message names the folder whose record could not be read, not the file that was to be
        // downloaded.
        QCOMPARE(done->_errorString, QStringLiteral("could not get file dir from local DB"));
        QVERIFY(!QFileInfo::exists(f.localPath("dir/f.txt")));
    }

    void testConflictKeepsBothVersions()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("doc.txt", "local edit"));
        QVERIFY(f.server.putFile("alice", "doc.txt", "remote edit", 1600000000));
        auto item = f.downloadItem("doc.txt", DODAD_INSTRUCTION_CONFLICT);
        // Ten bytes is the length of "local edit". Size and time have to match the disk, so that
        // the file counts as unchanged since discovery looked at it.
        item->_previousSize = 10;
        item->_previousModtime = FileSystem::getModTime(f.localPath("doc.txt"));

        QCOMPARE(f.run({item}), SyncFileItem::Success);
        // The item reports the conflict while the run counts as a success, because both versions
        // were kept.
        QCOMPARE(f.completedItem("doc.txt")->_status, SyncFileItem::Conflict);
        QCOMPARE(f.localContent("doc.txt"), QByteArray("remote edit"));
        const auto copies = QDir(f.localDir).entryList({"doc (conflicted copy*"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localContent(copies.first()), QByteArray("local edit"));
        // The copy is also entered in the journal under its own name, so it can be recognised as a
        // conflict copy later.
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
        // With the same bytes on both sides there is nothing to keep apart, so the item ends as a
        // plain success although its instruction was a conflict.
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

        // D/inner.txt has no item of its own. Its record must go with the folder's, which the
        // checks below look for.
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
        // The deletion is still to be done: the file's record stays in the journal and the run
        // asks for another sync to try again.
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
        // The file inside the renamed folder gets no item. It moves on disk with the folder, and
        // the journal has to move its record along.
        rename->_renameTarget = "new";
        auto mkdir = f.plainItem("made", DODAD_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        mkdir->_modtime = 1600000000;
        // One run mixes a rename, a new folder and two removals. Tree is listed without its
        // contents, so its removal has to clear the nested files and their records by itself.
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

    // The records below a folder renamed on the server follow it; when the journal fails
    // on the way, the rename ends with the status and text of the step that failed.
    void testFolderRenameWithAFailingJournal_data()
    {
        QTest::addColumn<QByteArray>("fault"); // SQL run on the journal from a connection of its own
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error"); // an expression the whole text matches
        // Reading the name of a record's checksum type fails: only the records below
        // the folder have one.
        QTest::newRow("listing the records") << unreadableChecksumTypes() << int(SyncFileItem::FatalError)
                                             << "Failed to propagate directory rename in hierarchy";
        // The trigger refuses to delete one single record, that of the file under its old path, so
        // every other step of the rename goes through.
        QTest::newRow("removing a record")
            << QByteArray("CREATE TRIGGER kept BEFORE DELETE ON metadata WHEN old.path = 'old/file.txt'"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
            << int(SyncFileItem::NormalError) << "Could not delete file record old/file\\.txt from local DB";
        // The pattern 'new/%' matches the file below the folder but not the folder's own path
        // "new", so it is the write of the moved child that fails.
        QTest::newRow("writing a record")
            << QByteArray("CREATE TRIGGER refused BEFORE INSERT ON metadata WHEN new.path LIKE 'new/%'"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END;")
            << int(SyncFileItem::FatalError) << "Error updating metadata: .*refused.*";
    }

    void testFolderRenameWithAFailingJournal()
    {
        QFETCH(QByteArray, fault);
        QFETCH(int, status);
        QFETCH(QString, error);

        PropagatorFixture f;
        QVERIFY(f.writeLocal("old/file.txt", "moved along"));
        f.recordInJournal("old", ItemTypeDirectory);
        // The child is the one record with a checksum. The folder's record stays readable, so the
        // first fault strikes when the children are listed and not before.
        QVERIFY(recordWithChecksum(f, "old/file.txt", ItemTypeFile));
        QVERIFY(alterJournal(f, fault));

        auto rename = f.plainItem("old", DODAD_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeDirectory);
        rename->_renameTarget = "new";
        // The rename is the sole item of the run, so its status must be the run's status as well.
        QCOMPARE(int(f.run({rename})), status);
        QCOMPARE(int(rename->_status), status);
        // The pattern is anchored at both ends, so extra text around the expected message fails
        // the check.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(error)).match(rename->_errorString).hasMatch(),
            qPrintable(rename->_errorString));
        // The rename on disk came before the journal step that failed, and it is not taken back:
        // the file is found under its new path.
        QCOMPARE(f.localContent("new/file.txt"), QByteArray("moved along"));
    }

    // A group of jobs reports the last error any of them ended with, whatever came before.
    void testCompositeReportsTheLastError_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // in the order the jobs end
        QTest::addColumn<int>("reported");
        using S = SyncFileItem;
        QTest::newRow("soft, then normal")
            << QList<int> {S::SoftError, S::Success, S::NormalError} << int(S::NormalError);
        QTest::newRow("normal, then soft")
            << QList<int> {S::NormalError, S::SoftError, S::Success} << int(S::SoftError);
        // Shows that the errors have no ranking: the later blacklisted error replaces the fatal
        // one. The conflict at the end is no error and changes nothing.
        QTest::newRow("fatal, then blacklisted")
            << QList<int> {S::FatalError, S::BlacklistedError, S::Conflict} << int(S::BlacklistedError);
        // A conflict and a file name clash do not count as errors here, so the group still reports
        // success.
        QTest::newRow("no error") << QList<int> {S::Success, S::Conflict, S::FileNameClash} << int(S::Success);
    }

    void testCompositeReportsTheLastError()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(int, reported);

        PropagatorFixture f;
        TamberlyPropagator propagator(f.account, f.localDir, "/", f.journal.get(), f.bulkBlacklist);
        auto *composite = new PropagatorCompositeJob(&propagator);
        QVector<QPointer<HeldJob>> jobs;
        for (int i = 0; i < statuses.size(); ++i) {
            jobs.append(new HeldJob(&propagator));
            composite->appendJob(jobs.last());
        }
        QSignalSpy finished(composite, &PropagatorJob::finished);
        // Each call starts at most one more job, so the loop runs until every held job is running
        // and none is left to start.
        while (composite->scheduleSelfOrChild()) { }
        QCOMPARE(composite->runningJobs().size(), statuses.size());
        // The jobs end in the order of the list, which is what makes "the last error" a fixed
        // thing in each row.
        for (int i = 0; i < statuses.size(); ++i)
            jobs.at(i)->end(SyncFileItem::Status(statuses.at(i)));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(int(finished.first().first().value<SyncFileItem::Status>()), reported);
        // This composite has no parent job that would delete it, so the test does.
        delete composite;
    }

    void testFolderInTheWayOfADownload()
    {
        // A non-empty folder standing where a file arrives is moved aside, never deleted.
        PropagatorFixture f;
        QVERIFY(f.writeLocal("thing/keep.txt", "precious"));
        QVERIFY(f.server.putFile("alice", "thing", "now a file", 1600000000));
        // The server now has a file where the local side has a folder of the same name, hence the
        // change of type.
        auto item = f.downloadItem("thing", DODAD_INSTRUCTION_TYPE_CHANGE);
        f.run({item});
        QCOMPARE(f.localContent("thing"), QByteArray("now a file"));
        // The thing moved aside is a folder, so the listing looks for directories; the file inside
        // must have come along untouched.
        const auto copies = QDir(f.localDir).entryList({"thing (conflicted copy*"}, QDir::Dirs);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localContent(copies.first() + "/keep.txt"), QByteArray("precious"));
    }

    void testDirectoryOrdering_data()
    {
        QTest::addColumn<bool>("contentsFail");
        QTest::newRow("removals last") << false;
        QTest::newRow("removals still run after an item's error") << true;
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
            // The single failing GET is answered with 500, an error of one item, so the run goes
            // on after it.
            f.server.addFault({"GET", ".*z\\.txt", 1, 500, 0, -1, {}});
        }

        const auto status = f.run({f.downloadItem("a.txt"),
            f.plainItem("Old", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory),
            f.plainItem("Old/x.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down), f.downloadItem("z.txt")});

        // One item's error is the run's status, but stops nothing else.
        QCOMPARE(status, contentsFail ? SyncFileItem::NormalError : SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(f.localPath("Old")));
        // The removal of the folder covers its contents and comes after everything else.
        QCOMPARE(f.completed.size(), 3);
        // Old stands second in the list handed in, so its place at the end comes from the
        // propagator, which holds folder removals back.
        QCOMPARE(f.completed.last()->_file, QString("Old"));
    }

    void testBlacklistIgnoreTimes_data()
    {
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QList<qint64>>("durations");
        QTest::addColumn<int>("category");

        // Each duration in seconds is five times the one before: 25, 125, 625 and so on up to
        // 78125. The next step would be 390625 and is held at 86400, one day.
        QTest::newRow("hard error grows five-fold")
            << 500 << int(SyncFileItem::NormalError) << QList<qint64> {25, 125, 625, 3125, 15625, 78125, 86400, 86400}
            << 0;
        // The growth is the same as above, but 3125 times five is 15625, which is over the limit
        // of 3600 for this status.
        QTest::newRow("403 at most an hour")
            << 403 << int(SyncFileItem::NormalError) << QList<qint64> {25, 125, 625, 3125, 3600, 3600} << 0;
        QTest::newRow("413 the maximum at once")
            << 413 << int(SyncFileItem::NormalError) << QList<qint64> {86400, 86400} << 0;
        QTest::newRow("507 is a storage error")
            << 507 << int(SyncFileItem::DetailError) << QList<qint64> {25, 125} << 1;
        // The duration stays 0, so the item is tried again at the next sync, while the retry count
        // still grows and lets blacklistUpdate notice a repeat.
        QTest::newRow("soft error only counts") << 412 << int(SyncFileItem::SoftError) << QList<qint64> {0, 0} << 0;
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
            // Each entry becomes the input of the next round, as if the same item failed again and
            // again. The first round starts from an empty record.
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
        // The first soft error left an entry with a count of one. Finding that entry raises the
        // item to a normal error, which is a status the user gets to see.
        QCOMPARE(item._status, SyncFileItem::NormalError);

        // A hard error of an item that was already listed is shown as blacklisted.
        item._status = SyncFileItem::NormalError;
        item._httpErrorCode = 500;
        // The flag says that the item had an entry before this run. Together with the hard error
        // it turns the status into the blacklisted one.
        item._hasBlacklistEntry = true;
        blacklistUpdate(&journal, item);
        QCOMPARE(item._status, SyncFileItem::BlacklistedError);

        // A local failure without a code leaves no row.
        item._status = SyncFileItem::SoftError;
        item._httpErrorCode = 0;
        blacklistUpdate(&journal, item);
        // The calls above did leave an entry, so this check shows that an old row is removed as
        // well, not just that no new one is written.
        QVERIFY(!journal.errorBlacklistEntry("f").isValid());
    }

    // Each local step of propagation failing once: the item ends with an error, the
    // user's files and the journal stay as they were, and the next run does the work.
    void testNothingLostUnderLocalFaults_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("firstFailing");

        QTest::newRow("download rename") << "download" << int(FileSystem::Operation::Rename) << EACCES << 1;
        // The count in the last column says which call of that kind is the first to fail; the
        // calls before it work as usual.
        QTest::newRow("download write") << "download" << int(FileSystem::Operation::Write) << ENOSPC << 1;
        // The body is written in one piece; what follows is its sync to disk before the rename.
        QTest::newRow("download sync to disk") << "download" << int(FileSystem::Operation::Write) << EIO << 2;
        // A rename across file systems is refused with EXDEV. Here it hits the move of the user's
        // file to its conflict name, so the download must not overwrite that file.
        QTest::newRow("conflict copy rename") << "conflict" << int(FileSystem::Operation::Rename) << EXDEV << 1;
        QTest::newRow("local removal") << "remove" << int(FileSystem::Operation::Remove) << EIO << 1;
        QTest::newRow("folder removal") << "removeFolder" << int(FileSystem::Operation::Remove) << EACCES << 1;
        QTest::newRow("folder creation") << "mkdir" << int(FileSystem::Operation::MakeDirectory) << ENOSPC << 1;
        QTest::newRow("local rename") << "rename" << int(FileSystem::Operation::Rename) << EIO << 1;
    }

    void testNothingLostUnderLocalFaults()
    {
        QFETCH(QString, scenario);
        QFETCH(int, operation);
        QFETCH(int, error);
        QFETCH(int, firstFailing);

        PropagatorFixture f;
        // Items are built anew for each run, because a run writes its result into them, and size
        // and time must describe the file as it is at that moment.
        const auto makeItems = [&]() -> SyncFileItemVector {
            if (scenario == "download" || scenario == "conflict") {
                auto item = f.downloadItem(
                    "doc.txt", scenario == "conflict" ? DODAD_INSTRUCTION_CONFLICT : DODAD_INSTRUCTION_SYNC);
                item->_previousSize = QFileInfo(f.localPath("doc.txt")).size();
                item->_previousModtime = FileSystem::getModTime(f.localPath("doc.txt"));
                return {item};
            }
            if (scenario == "remove") {
                return {f.plainItem("doc.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down)};
            }
            if (scenario == "removeFolder") {
                return {f.plainItem("Dir", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory)};
            }
            if (scenario == "rename") {
                auto item = f.plainItem("doc.txt", DODAD_INSTRUCTION_RENAME, SyncFileItem::Down);
                item->_renameTarget = "renamed.txt";
                return {item};
            }
            auto item = f.plainItem("NewDir", DODAD_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
            item->_modtime = 1600000000;
            return {item};
        };

        QVERIFY(f.writeLocal("doc.txt", "the user's words"));
        QVERIFY(f.writeLocal("Dir/inner.txt", "inner"));
        f.recordInJournal("doc.txt");
        f.recordInJournal("Dir", ItemTypeDirectory);
        f.recordInJournal("Dir/inner.txt");
        QVERIFY(f.server.putFile("alice", "doc.txt", "server words", 1600000000));

        {
            // The faults last until the end of this block, so the checks after it and the second
            // run find a file system that works again.
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation(operation), firstFailing, error);
            const auto status = f.run(makeItems());
            QVERIFY(status != SyncFileItem::Success);
            // Shows that an injected fault was really hit. Without it a scenario that fails for
            // some other reason would pass.
            QVERIFY(faults.injectedCount() > 0);
        }
        QVERIFY(!f.completed.isEmpty());
        QVERIFY(f.completed.first()->_status != SyncFileItem::Success);
        QVERIFY(!f.completed.first()->_errorString.isEmpty());

        // Nothing of the user's was lost, and the journal still describes the old state.
        QCOMPARE(f.localContent("doc.txt"), QByteArray("the user's words"));
        QCOMPARE(f.localContent("Dir/inner.txt"), QByteArray("inner"));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("doc.txt"), &rec));
        // "old" is the ETag that recordInJournal wrote, so the record must not have been replaced
        // by one for the server's version.
        QCOMPARE(rec._etag, QByteArray("old"));
        QVERIFY(f.hasRecord("Dir/inner.txt"));
        QVERIFY(!f.hasRecord("NewDir"));
        QVERIFY(!f.hasRecord("renamed.txt"));

        // The next run completes the work.
        QCOMPARE(f.run(makeItems()), SyncFileItem::Success);
        if (scenario == "download") {
            QCOMPARE(f.localContent("doc.txt"), QByteArray("server words"));
        } else if (scenario == "conflict") {
            QCOMPARE(f.localContent("doc.txt"), QByteArray("server words"));
            const auto copies = QDir(f.localDir).entryList({"doc (conflicted copy*"}, QDir::Files);
            QCOMPARE(copies.size(), 1);
            // Exactly one copy with the user's words shows that the failed first attempt did not
            // leave a second one.
            QCOMPARE(f.localContent(copies.first()), QByteArray("the user's words"));
        } else if (scenario == "remove") {
            QVERIFY(!QFileInfo::exists(f.localPath("doc.txt")));
            QVERIFY(!f.hasRecord("doc.txt"));
        } else if (scenario == "removeFolder") {
            QVERIFY(!QFileInfo::exists(f.localPath("Dir")));
            QVERIFY(!f.hasRecord("Dir/inner.txt"));
        } else if (scenario == "rename") {
            QCOMPARE(f.localContent("renamed.txt"), QByteArray("the user's words"));
            QVERIFY(f.hasRecord("renamed.txt"));
        } else {
            QVERIFY(QFileInfo(f.localPath("NewDir")).isDir());
            QVERIFY(f.hasRecord("NewDir"));
        }
    }

    // Every item job ends exactly once: one finished, one itemCompleted, out of the
    // active list, and deleted (deferred) by the composite that ran it.
    void testItemJobContract_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("fails");
        for (const auto kind : {"download", "localRemove", "localMkdir", "localRename", "remoteDelete", "remoteMove",
                 "remoteMkdir", "ignore", "upload", "uploadChunked"}) {
            QTest::newRow(kind) << QString::fromLatin1(kind) << false;
            QTest::newRow(qPrintable(QString::fromLatin1(kind) + " failing")) << QString::fromLatin1(kind) << true;
        }
        // This kind has no failing row, as the test sets up no fault for it.
        QTest::newRow("vfsMetadata") << "vfsMetadata" << false;
    }

    void testItemJobContract()
    {
        QFETCH(QString, kind);
        QFETCH(bool, fails);

        PropagatorFixture f;
        QVERIFY(f.server.putFile("alice", "s.txt", "server", 1600000000));
        QVERIFY(f.server.putFile("alice", "r.txt", "remote", 1600000000));
        QVERIFY(f.writeLocal("l.txt", "local"));
        f.recordInJournal("l.txt");
        f.recordInJournal("r.txt");

        LocalFaults faults;
        SyncFileItemPtr item;
        if (kind == "download") {
            item = f.downloadItem("s.txt");
            if (fails) {
                f.server.addFault({"GET", ".*", 1, 500, 0, -1, {}});
            }
        } else if (kind == "localRemove") {
            item = f.plainItem("l.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down);
            if (fails) {
                faults.failFrom(FileSystem::Operation::Remove, 1, EACCES);
            }
        } else if (kind == "localMkdir") {
            item = f.plainItem("nd", DODAD_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
            if (fails) {
                faults.failFrom(FileSystem::Operation::MakeDirectory, 1, EACCES);
            }
        } else if (kind == "localRename") {
            // The failing row renames a file that does not exist, so no injected fault is needed;
            // the remote move below does the same on the server.
            item = f.plainItem(fails ? "absent.txt" : "l.txt", DODAD_INSTRUCTION_RENAME, SyncFileItem::Down);
            item->_renameTarget = "l2.txt";
        } else if (kind == "remoteDelete") {
            item = f.plainItem("r.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up);
            if (fails) {
                f.server.addFault({"DELETE", ".*", 1, 500, 0, -1, {}});
            }
        } else if (kind == "remoteMove") {
            item = f.plainItem(fails ? "absent.txt" : "r.txt", DODAD_INSTRUCTION_RENAME, SyncFileItem::Up);
            item->_renameTarget = "r2.txt";
        } else if (kind == "remoteMkdir") {
            // A folder cannot be made on the server while its parent is missing, which provides
            // the failure without a fault.
            item = f.plainItem(
                fails ? "missing/parent" : "newdir", DODAD_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        } else if (kind == "upload" || kind == "uploadChunked") {
            QVERIFY(f.writeLocal("up.txt", QByteArray(1000, 'u')));
            FileSystem::setModTime(f.localPath("up.txt"), 1600000000);
            item = f.plainItem("up.txt", DODAD_INSTRUCTION_NEW, SyncFileItem::Up);
            item->_size = 1000;
            item->_modtime = 1600000000;
            if (kind == "uploadChunked") {
                // The account takes over the server's changed capabilities on the next line;
                // without that the propagator would not choose a chunked upload.
                f.server.setCapability({"dav", "chunking"}, "1.0");
                f.account->setCapabilities(f.server.capabilities().toVariantMap());
            }
            if (fails) {
                f.server.addFault({"PUT", ".*", 1, 500, 0, -1, {}});
            }
        } else if (kind == "ignore") {
            // Neither instruction touches a file: one reports an error and the other an ignored
            // item, and both still have to go through the full end of a job.
            item = f.plainItem("i.txt", fails ? DODAD_INSTRUCTION_ERROR : DODAD_INSTRUCTION_IGNORE, SyncFileItem::None);
        } else {
            item = f.plainItem("l.txt", DODAD_INSTRUCTION_UPDATE_VFS_METADATA, SyncFileItem::None);
        }

        QSet<QString> blacklist;
        TamberlyPropagator propagator(f.account, f.localDir, "/", f.journal.get(), blacklist);
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        if (kind == "uploadChunked") {
            // A file of 1000 bytes does not fit one chunk of 300, so the upload really has to be
            // split.
            options._initialChunkSize = 300;
            options._targetChunkUploadDuration = 0;
        }
        propagator.setSyncOptions(options);
        QSignalSpy completed(&propagator, &TamberlyPropagator::itemCompleted);

        auto *composite = new PropagatorCompositeJob(&propagator);
        QPointer<PropagateItemJob> job = propagator.createJob(item);
        QVERIFY(job);
        if (kind == "uploadChunked") {
            // A changed rule for choosing the upload job would otherwise turn this row quietly
            // into a second plain upload.
            QVERIFY(qobject_cast<PropagateUploadFileNG *>(job.data()));
        }
        composite->appendJob(job);
        QSignalSpy jobFinished(job.data(), &PropagatorJob::finished);
        QSignalSpy compositeFinished(composite, &PropagatorJob::finished);
        QVERIFY(composite->scheduleSelfOrChild());
        // Some jobs finish inside the scheduling call itself. The signal has then already come,
        // and waiting for another would run into the timeout.
        if (compositeFinished.isEmpty()) {
            QVERIFY(compositeFinished.wait(30000));
        }

        QCOMPARE(jobFinished.size(), 1);
        QCOMPARE(completed.size(), 1);
        // The signal and the item have to tell the same story, since some listeners look at one
        // and some at the other.
        QCOMPARE(jobFinished.first().first().value<SyncFileItem::Status>(), item->_status);
        // An ignored item ends with a status that is not Success but is no failure either, so both
        // count as good here.
        QCOMPARE(fails, item->_status != SyncFileItem::Success && item->_status != SyncFileItem::FileIgnored);
        QVERIFY(propagator._activeJobList.isEmpty());
        QTRY_VERIFY(job.isNull());
        // Nothing arrives late.
        QTest::qWait(50);
        QCOMPARE(completed.size(), 1);
        delete composite;
    }

    void testAbsoluteBandwidthLimits_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("members");
        QTest::addColumn<qint64>("quota");
        // The limit is shared in whole bytes and the rest is dropped: 100000 over 3 gives 33333
        // each, and 7 over 2 gives 3.
        QTest::newRow("100000 over 3") << 100000 << 3 << qint64(33333);
        QTest::newRow("100000 over 1") << 100000 << 1 << qint64(100000);
        QTest::newRow("7 over 2") << 7 << 2 << qint64(3);
    }

    void testAbsoluteBandwidthLimits()
    {
        QFETCH(int, limit);
        QFETCH(int, members);
        QFETCH(qint64, quota);

        PropagatorFixture f;
        QSet<QString> blacklist;
        TamberlyPropagator propagator(f.account, f.localDir, "/", f.journal.get(), blacklist);
        propagator._downloadLimit = limit;
        propagator._uploadLimit = limit;
        auto &bwm = propagator._bandwidthManager;
        // The timers' handlers are called by hand, so no test has to wait for them. This one makes
        // the manager take up the limits set above.
        bwm.switchingTimerExpired();

        QVERIFY(f.writeLocal("up.bin", QByteArray(1000, 'u')));
        std::vector<std::unique_ptr<GETFileJob>> jobs;
        std::vector<std::unique_ptr<UploadDevice>> devices;
        QBuffer sink;
        for (int i = 0; i < members; ++i) {
            // These jobs are never started, so they do not delete themselves; the vector owns them
            // until the test ends.
            jobs.emplace_back(new GETFileJob(f.account, "x", &sink, {}, {}, 0));
            bwm.registerDownloadJob(jobs.back().get());
            devices.emplace_back(new UploadDevice(f.localPath("up.bin"), 0, 1000, &bwm));
            // Under an absolute limit every member may move data within its quota, so nobody is
            // choked. The relative limits in the next test work differently.
            QVERIFY(devices.back()->isBandwidthLimited());
            QVERIFY(!devices.back()->isChoked());
        }
        bwm.absoluteLimitTimerExpired();
        for (int i = 0; i < members; ++i) {
            QCOMPARE(jobs[i]->bandwidthQuota(), quota);
            QCOMPARE(devices[i]->bandwidthQuota(), quota);
        }
        // A limited device reads no more than its quota.
        QVERIFY(devices[0]->open(QIODevice::ReadOnly));
        char buffer[2000];
        // The device covers 1000 bytes, so a quota of 33333 or 100000 reads all 1000 of them,
        // while a quota of 3 stops the read after three bytes.
        const qint64 expectedRead = qMin<qint64>(quota, 1000);
        QCOMPARE(devices[0]->read(buffer, sizeof buffer), expectedRead);
    }

    void testRelativeBandwidthLimits_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("delayMsec");
        QTest::addColumn<qint64>("downloadQuota");
        QTest::addColumn<qint64>("uploadQuota");
        // 1,000,000 bytes measured with two members.
        QTest::newRow("75%") << -75 << 3333 << qint64(364761) << qint64(375001);
        // A limit of 5 percent is raised to 10: 100000 bytes over two members gives 50000, plus
        // one.
        QTest::newRow("5% counts as 10%") << -5 << 38000 << qint64(39761) << qint64(50001);
        QTest::newRow("95% counts as 90%") << -95 << 2444 << qint64(439761) << qint64(450001);
    }

    void testRelativeBandwidthLimits()
    {
        QFETCH(int, limit);
        QFETCH(int, delayMsec);
        QFETCH(qint64, downloadQuota);
        QFETCH(qint64, uploadQuota);

        PropagatorFixture f;
        QSet<QString> blacklist;
        TamberlyPropagator propagator(f.account, f.localDir, "/", f.journal.get(), blacklist);
        propagator._downloadLimit = limit;
        propagator._uploadLimit = limit;
        auto &bwm = propagator._bandwidthManager;
        bwm.switchingTimerExpired();

        QBuffer first;
        QBuffer second;
        first.setData(QByteArray(1000 * 1000, 'd'));
        QVERIFY(first.open(QIODevice::ReadWrite));
        QVERIFY(second.open(QIODevice::ReadWrite));
        GETFileJob measured(f.account, "a", &first, {}, {}, 0);
        GETFileJob other(f.account, "b", &second, {}, {}, 0);
        bwm.registerDownloadJob(&measured);
        bwm.registerDownloadJob(&other);
        // With a relative limit everybody waits until a measuring phase begins, unlike with an
        // absolute one.
        QVERIFY(measured.isChoked() && other.isChoked());

        QVERIFY(f.writeLocal("up.bin", QByteArray(10, 'u')));
        UploadDevice measuredDevice(f.localPath("up.bin"), 0, 2000 * 1000, &bwm);
        UploadDevice otherDevice(f.localPath("up.bin"), 0, 2000 * 1000, &bwm);

        // A measuring phase: the first member runs alone at full speed.
        bwm.relativeDownloadDelayTimerExpired();
        bwm.relativeUploadDelayTimerExpired();
        QVERIFY(!measured.isChoked() && other.isChoked());
        QVERIFY(!measuredDevice.isChoked() && otherDevice.isChoked());
        // No data flows in this test. Moving the position of the device stands for a download of
        // 1000000 bytes, and the two counters below do the same for the upload.
        first.seek(1000 * 1000);
        measuredDevice._read = 1000 * 1000;
        measuredDevice._readWithProgress = 1000 * 1000;

        // Its end hands everyone a share of what the measured member moved.
        bwm.relativeDownloadMeasuringTimerExpired();
        bwm.relativeUploadMeasuringTimerExpired();
        QCOMPARE(measured.bandwidthQuota(), downloadQuota);
        QCOMPARE(other.bandwidthQuota(), downloadQuota);
        // The member that had to wait is let go as well, now within its quota.
        QVERIFY(!other.isChoked());
        QCOMPARE(measuredDevice.bandwidthQuota(), uploadQuota);
        QCOMPARE(otherDevice.bandwidthQuota(), uploadQuota);
        QCOMPARE(bwm.relativeDownloadDelayMsec(), delayMsec);

        // The next phase measures the other member (round robin).
        bwm.relativeDownloadDelayTimerExpired();
        // The roles have changed places, so over time no member is measured more than the others.
        QVERIFY(measured.isChoked() && !other.isChoked());
    }

    void testPendingPollsAreFinishedBeforeASync()
    {
        PropagatorFixture f;
        // Makes the server answer a PUT with 202 and the address of a job to ask later, in place
        // of the finished result.
        f.server.setAsyncUploads(true, 0);
        // An upload answered 202 whose outcome a previous run did not learn.
        QNetworkRequest req(Utility::concatUrlPath(f.server.davUrl("alice"), "polled.txt"));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        req.setRawHeader("X-TB-Mtime", "1600000000");
        QNetworkAccessManager nam;
        auto reply = nam.put(req, QByteArray("polled content"));
        QSignalSpy replied(reply, &QNetworkReply::finished);
        QVERIFY(replied.wait(30000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 202);
        const QByteArray location = reply->rawHeader("TB-JobStatus-Location");
        QVERIFY(!location.isEmpty());
        reply->deleteLater();
        QVERIFY(f.writeLocal("polled.txt", "polled content"));
        SyncJournalDb::PollInfo info;
        info._file = "polled.txt";
        info._url = QString::fromUtf8(location);
        info._modtime = 1600000000;
        // The size is the length of "polled content", and the time is the one sent with the PUT,
        // so the poll record describes the upload made above.
        info._fileSize = 14;
        f.journal->setPollInfo(info);

        auto job = new CleanupPollsJob(f.account, f.journal.get(), f.localDir, QSharedPointer<Vfs>(new VfsOff));
        QSignalSpy finished(job, &CleanupPollsJob::finished);
        job->start();
        QVERIFY(finished.wait(30000));
        // The poll record must be gone once its outcome is known, or every later sync would ask
        // for it again.
        QVERIFY(f.journal->getPollInfos().isEmpty());
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("polled.txt"), &rec));
        QVERIFY(rec.isValid());
        // The file now has a record with the server's ETag, so the next discovery does not take it
        // for a new file.
        QCOMPARE(rec._etag, f.server.stat("alice", "polled.txt")->etag);
    }

    // Names and links that would lead a change out of the sync folder are refused.
    void testPathsLeadingOutAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("download to ..") << "dotdot";
        QTest::newRow("removal through a linked folder") << "linkedRemove";
        QTest::newRow("download through a linked folder") << "linkedDownload";
    }

    void testPathsLeadingOutAreRefused()
    {
        QFETCH(QString, kind);
        PropagatorFixture f;
        QTemporaryDir outside;
        QFile victim(outside.filePath("victim.txt"));
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("outside");
        victim.close();
        QVERIFY(f.server.mkdir("alice", "linked"));
        QVERIFY(f.server.putFile("alice", "linked/victim.txt", "from the server", 1600000000));
        // The link lies inside the sync folder and points to the folder outside, so the path
        // "linked/victim.txt" looks harmless by its text alone.
        QVERIFY(QFile::link(outside.path(), f.localPath("linked")));

        SyncFileItemPtr item;
        if (kind == "dotdot") {
            item = f.downloadItem("linked/victim.txt");
            // The item is built from a file that exists on the server, so the download could
            // succeed; just the local name climbs out. Both temporary folders lie side by side, so
            // the path does reach the victim.
            item->_file = "../" + QFileInfo(outside.path()).fileName() + "/victim.txt";
        } else if (kind == "linkedRemove") {
            item = f.plainItem("linked/victim.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down);
        } else {
            item = f.downloadItem("linked/victim.txt", DODAD_INSTRUCTION_SYNC);
        }
        f.run({item});
        // The refused item must still be reported; the lines after it read its status and look at
        // the file outside.
        QVERIFY(f.completedItem(item->_file));
        QCOMPARE(f.completedItem(item->_file)->_status, SyncFileItem::NormalError);
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("outside"));
    }

    // An item discovery only reports (a server entry whose name cannot be used) keeps the
    // reason it was given; it is never said to lead out of the folder.
    void testReportedItemsKeepTheirReason()
    {
        PropagatorFixture f;
        // A name of "." would fail the check of paths if that check ran on it. The instruction is
        // to ignore the item, so its own status has to come through.
        auto item = f.plainItem("sub/.", DODAD_INSTRUCTION_IGNORE, SyncFileItem::None);
        item->_status = SyncFileItem::FileNameInvalid;
        item->_errorString = QStringLiteral("The server listed an entry whose name cannot be used as a file name");
        f.run({item});
        const auto done = f.completedItem("sub/.");
        QVERIFY(done);
        QCOMPARE(done->_status, SyncFileItem::FileNameInvalid);
        QCOMPARE(done->_errorString, item->_errorString);
    }

    void testRemovedFolderWithServerChangesIsKept()
    {
        PropagatorFixture f;
        QVERIFY(f.server.mkdir("alice", "D"));
        QVERIFY(f.server.putFile("alice", "D/old.txt", "old", 1600000000));
        QVERIFY(f.server.putFile("alice", "D/new.txt", "new on the server", 1600000001));
        // D/new.txt gets no record: it appeared on the server after the last sync, while the user
        // removed the folder on this side.
        f.recordInJournal("D", ItemTypeDirectory);
        f.recordInJournal("D/old.txt");

        auto folder = f.plainItem("D", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory);
        folder->_modtime = 1600000000;
        // The folder is to be deleted on the server while a new file inside it is to come down.
        // The download wins, so the folder itself has to stay.
        f.run({folder, f.plainItem("D/old.txt", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Up),
            f.downloadItem("D/new.txt")});

        // The server's new content survives: the folder comes back locally with it.
        QVERIFY(f.server.stat("alice", "D"));
        QCOMPARE(f.localContent("D/new.txt"), QByteArray("new on the server"));
        // What the user did remove and the server did not change is still deleted, so just the new
        // content is spared.
        QVERIFY(!f.server.stat("alice", "D/old.txt"));
        QVERIFY(f.propagator->_needsAnotherSync);
    }

    void testFolderRemovalKeepsConflictCopies()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("D/sub/a.txt", "a"));
        QVERIFY(f.writeLocal("D/sub/a (conflicted copy 2020-01-01 000000).txt", "the only copy"));
        QVERIFY(f.writeLocal("D/b.txt", "b"));
        f.recordInJournal("D", ItemTypeDirectory);
        f.recordInJournal("D/sub", ItemTypeDirectory);
        f.recordInJournal("D/sub/a.txt");
        f.recordInJournal("D/b.txt");

        // The removal counts as a success although the folder stays behind for the sake of the
        // copy.
        QCOMPARE(f.run({f.plainItem("D", DODAD_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory)}),
            SyncFileItem::Success);
        // The copy has no journal record and may exist nowhere else, so deleting it along with the
        // folder would lose the user's words.
        QCOMPARE(f.localContent("D/sub/a (conflicted copy 2020-01-01 000000).txt"), QByteArray("the only copy"));
        QVERIFY(!QFileInfo::exists(f.localPath("D/sub/a.txt")));
        QVERIFY(!QFileInfo::exists(f.localPath("D/b.txt")));
        QVERIFY(!f.hasRecord("D/b.txt"));
    }

    // A poll answered 503 or with garbage is asked again later, a bounded number of times.
    void testPollRetriesWithGrowingDelay_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("503 twice") << 2 << QByteArray() << true;
        QTest::newRow("garbage twice") << 2 << QByteArray("not json") << true;
        // A hundred failures are more than the job ever asks, so this row ends by the limit on
        // retries and not by an answer.
        QTest::newRow("503 for ever") << 100 << QByteArray() << false;
    }

    void testPollRetriesWithGrowingDelay()
    {
        QFETCH(int, failures);
        QFETCH(QByteArray, body);
        QFETCH(bool, succeeds);
        PropagatorFixture f;
        // The delay between two polls grows from this base. The value is static and so shared by
        // all poll jobs, which is why it is set back to 5000 at the end.
        PollJob::retryBaseMsec = 5;
        f.server.setAsyncUploads(true, 0);
        QNetworkRequest req(Utility::concatUrlPath(f.server.davUrl("alice"), "p.txt"));
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        QNetworkAccessManager nam;
        auto reply = nam.put(req, QByteArray("polled"));
        QSignalSpy replied(reply, &QNetworkReply::finished);
        QVERIFY(replied.wait(30000));
        const QString location = QString::fromUtf8(reply->rawHeader("TB-JobStatus-Location"));
        reply->deleteLater();
        QVERIFY(!location.isEmpty());
        // A row without a body gets status 503; one with a body gets 200, so the text itself has
        // to be recognised as unusable.
        f.server.addFault({"GET", ".*jobs.*", failures, body.isEmpty() ? 503 : 200, 0, -1, body});
        f.server.clearRequestLog();

        auto item = f.plainItem("p.txt", DODAD_INSTRUCTION_NEW, SyncFileItem::Up);
        auto job = new PollJob(f.account, location, item, f.journal.get(), f.localDir);
        QSignalSpy finished(job, &PollJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(item->_status == SyncFileItem::Success, succeeds);
        int polls = 0;
        for (const auto &r : f.server.requestLog()) {
            polls += r.method == "GET" ? 1 : 0;
        }
        // Two failures and the good answer make three polls. When no good answer comes, the first
        // poll is followed by maxRetries more and then the job gives up.
        QCOMPARE(polls, succeeds ? failures + 1 : PollJob::maxRetries + 1);
        PollJob::retryBaseMsec = 5000;
        delete job;
    }

    void testRecallStaysInItsFolder()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("a/mine.txt", "mine"));
        QVERIFY(f.writeLocal("ab/secret.txt", "secret"));
        f.recordInJournal("a/mine.txt");
        f.recordInJournal("ab/secret.txt");
        // The list names a neighbour, a file in another folder and an absolute path. The other
        // folder is called "ab", so a check that merely compares the start of the text with "a"
        // would let it through.
        QVERIFY(f.writeLocal("a/.sys.admin#recall#", "mine.txt\n../ab/secret.txt\n/etc/passwd"));
        handleRecallFile(f.localPath("a/.sys.admin#recall#"), f.localDir, *f.journal);
        // The recalled file is copied under a name built from its own and that of the recall file;
        // exactly one such copy must appear next to it.
        QCOMPARE(QDir(f.localPath("a")).entryList({"mine_.sys.admin#recall#-*"}, QDir::Files).size(), 1);
        QCOMPARE(QDir(f.localPath("ab")).entryList({"*recall*"}, QDir::Files).size(), 0);
    }

    // A file changed while its bytes were on the way is not recorded as uploaded.
    void testFileChangedDuringUploadIsNotRecorded()
    {
        PropagatorFixture f;
        QVERIFY(f.writeLocal("up.txt", QByteArray(20000, 'a')));
        // The time is set to a known value, so the later change can restore it exactly.
        FileSystem::setModTime(f.localPath("up.txt"), 1600000000);
        auto item = f.plainItem("up.txt", DODAD_INSTRUCTION_NEW, SyncFileItem::Up);
        item->_size = 20000;
        item->_modtime = 1600000000;
        // The answer comes late: the user writes meanwhile, keeping size and time.
        f.server.addFault({"PUT", ".*up\\.txt", 1, 0, 300, -1, {}});
        bool changed = false;
        f.run({item}, [&](TamberlyPropagator &p) {
            QObject::connect(&p, &TamberlyPropagator::progress, &p, [&](const SyncFileItem &i, qint64 bytes) {
                // Progress with bytes above zero means that the body is already on its way. The
                // flag makes the change happen once, though the signal may come again.
                if (!changed && i._file == "up.txt" && bytes > 0) {
                    changed = true;
                    QFile file(f.localPath("up.txt"));
                    QVERIFY(file.open(QIODevice::ReadWrite));
                    file.write(QByteArray(20000, 'b'));
                    file.close();
                    // Content is the one thing that differs now: 20000 bytes of 'b' in place of
                    // 'a', with the old size and time.
                    FileSystem::setModTime(f.localPath("up.txt"), 1600000000);
                }
            });
        });
        // If no progress had been reported the file would be unchanged, and the checks below would
        // be about an ordinary upload.
        QVERIFY(changed);
        QCOMPARE(f.completedItem("up.txt")->_status, SyncFileItem::SoftError);
        // A record would claim that the server holds what is on disk now, and the user's newer
        // content would not be sent.
        QVERIFY(!f.hasRecord("up.txt"));
        QVERIFY(f.propagator->_needsAnotherSync);
    }

    // Files of a bulk upload that an abort finds waiting are left alone: not failed, not sent,
    // and not kept from the next run's bulk upload.
    void testBulkUploadLeavesWaitingFilesAloneOnAbort_data()
    {
        QTest::addColumn<bool>("beforeChecksums");
        QTest::newRow("aborted before their checksums") << true;
        QTest::newRow("aborted while their checksums are computed") << false;
    }

    void testBulkUploadLeavesWaitingFilesAloneOnAbort()
    {
        QFETCH(bool, beforeChecksums);
        PropagatorFixture f;
        TamberlyPropagator propagator(f.account, f.localDir, "/", f.journal.get(), f.bulkBlacklist);
        SyncOptions options;
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        propagator.setSyncOptions(options);
        std::deque<SyncFileItemPtr> items;
        for (const QString name : {"a.txt", "b.txt"}) {
            QVERIFY(f.writeLocal(name, "content"));
            FileSystem::setModTime(f.localPath(name), 1600000000);
            auto item = f.plainItem(name, DODAD_INSTRUCTION_NEW, SyncFileItem::Up);
            // Seven is the length of "content"; size and time match the disk, so the files do not
            // fail for having changed.
            item->_size = 7;
            item->_modtime = 1600000000;
            items.push_back(item);
        }
        QStringList completed;
        connect(&propagator, &TamberlyPropagator::itemCompleted, this,
            [&completed](const SyncFileItemPtr &item, ErrorCategory) { completed.append(item->_file); });
        auto *job = new BulkPropagatorJob(&propagator, items);

        // In the first row the abort is in place before the job starts. In the second it comes
        // right after scheduling, while the checksums are still being worked on.
        propagator._abortRequested = beforeChecksums;
        QVERIFY(job->scheduleSelfOrChild());
        propagator._abortRequested = true;
        // Each checksum's object goes once its result has been handled.
        QTRY_VERIFY_WITH_TIMEOUT(job->findChildren<ComputeChecksum *>().isEmpty(), 30000);

        // Files that were waiting must not be reported at all; a completion here would mean that
        // they were given a result although nothing was tried.
        QVERIFY2(completed.isEmpty(), qPrintable(completed.join(QLatin1Char(','))));
        QVERIFY(!propagator.isInBulkUploadBlackList(QStringLiteral("a.txt")));
        QVERIFY(!propagator.isInBulkUploadBlackList(QStringLiteral("b.txt")));
        // No POST may appear in the log, which is how it shows that the batch was never sent.
        for (const auto &r : f.server.requestLog()) {
            QVERIFY2(r.method != "POST", qPrintable(r.path));
        }
    }

private:
    // SQL after which reading the name of a record's checksum type fails: only records
    // with a checksum are unreadable.
    static QByteArray unreadableChecksumTypes()
    {
        // The table is replaced by a view that passes each name through json(). A name such as
        // SHA1 is not valid JSON, so SQLite raises an error as soon as such a name is read, while
        // a record without a checksum type never reads one.
        return "CREATE TABLE checksumtype_kept AS SELECT * FROM checksumtype; DROP TABLE checksumtype;"
               "CREATE VIEW checksumtype AS SELECT id, json(name) AS name FROM checksumtype_kept;";
    }

    static bool recordWithChecksum(PropagatorFixture &f, const QByteArray &path, ItemType type)
    {
        SyncJournalFileRecord record;
        record._path = path;
        record._type = type;
        record._etag = "etag";
        record._fileId = "id-" + path;
        record._modtime = 1000;
        // The checksum is what sets this record apart from those of recordInJournal, which have
        // none and stay readable under the fault above.
        record._checksumHeader = "SHA1:0123456789abcdef0123456789abcdef01234567";
        return bool(f.journal->setFileRecord(record));
    }

    // Runs the SQL on the journal's file from a connection of its own: the journal opens
    // again, with the change in its file, when a job needs it.
    static bool alterJournal(PropagatorFixture &f, const QByteArray &sql)
    {
        // The journal lets go of its file first, so that the second connection does not run into a
        // lock or change the tables under open statements.
        f.journal->close();
        sqlite3 *db = nullptr;
        if (sqlite3_open(QFile::encodeName(f.journal->databaseFilePath()).constData(), &db) != SQLITE_OK) {
            // SQLite usually hands out a connection even when opening failed, and it has to be
            // closed then too.
            sqlite3_close(db);
            return false;
        }
        const int altered = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return altered == SQLITE_OK;
    }

    // What an earlier run leaves of a download: the hidden part and its resume record.
    // Returns the part's name, empty when it could not be written.
    static QString leavePartOnDisk(
        PropagatorFixture &f, const QString &path, const QByteArray &etag, const QByteArray &content)
    {
        const QString tmp = createDownloadTmpFileName(path);
        QFile part(f.localPath(tmp));
        if (!part.open(QIODevice::WriteOnly) || part.write(content) != content.size()) {
            return QString();
        }
        // Closing writes out what is still buffered, so the part has its full length on disk
        // before the record points to it.
        part.close();
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmp;
        info._etag = etag;
        info._valid = true;
        // The ETag decides what a run makes of the part: the item's own one lets it resume, and
        // one with the marker in front does not.
        f.journal->setDownloadInfo(path, info);
        return tmp;
    }

    // Large enough to be downloaded in parts; no two mebibytes alike.
    static QByteArray partsContent()
    {
        // The data is built once for the whole program and then shared, since several tests and a
        // data function ask for these many megabytes.
        static const QByteArray content = [] {
            QByteArray data(int(RangedDownload::minimumSize() + (8 << 20)), Qt::Uninitialized);
            quint32 x = 12345;
            for (int i = 0; i < data.size(); ++i) {
                // The product wraps at 32 bits on purpose. The top byte is used because the low
                // bits of such a generator repeat quickly; the lowest just alternates between 0
                // and 1.
                x = x * 1103515245 + 12345;
                data[i] = char(x >> 24);
            }
            return data;
        }();
        return content;
    }

    static QByteArray resumeContent()
    {
        QByteArray content;
        // The text is "0 1 2 3 " and so on until it reaches 300000 bytes. A piece lost or repeated
        // at the join of a resume would shift the numbers, and every call returns the same bytes.
        for (int i = 0; content.size() < 300 * 1000; ++i) {
            content += QByteArray::number(i) + ' ';
        }
        return content;
    }

    static bool uploadWithChecksum(
        PropagatorFixture &f, const QString &path, const QByteArray &content, const QByteArray &checksum)
    {
        // The request goes to the server directly and not through the account, so the login has to
        // be added by hand.
        QNetworkRequest req(Utility::concatUrlPath(f.server.davUrl("alice"), path));
        // The server keeps the header as given, even if it does not fit the content, and the tests
        // for wrong checksums rely on that.
        req.setRawHeader("TB-Checksum", checksum);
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

QTEST_GUILESS_MAIN(TestPropagator)
#include "testpropagator.moc"
