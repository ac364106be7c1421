// Uploads, remote moves and folder creation through whole sync runs against the
// development server.

#include "childtestrun.h"
#include "logcapture.h"
#include "secondsyncclient.h"
#include "syncenginefixture.h"

#include "engine/syncengine.h"
#include "items/progressdispatcher.h"
#include "items/syncoptions.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <sys/inotify.h>
#include <unistd.h>

using namespace TBK;

namespace {

bool hasRecord(SyncEngineFixture &f, const QString &rel)
{
    SyncJournalFileRecord rec;
    return f.journal().getFileRecord(rel, &rec) && rec.isValid();
}

QByteArray header(const DevServerRequestRecord &r, const QByteArray &name)
{
    for (const auto &h : r.headers) {
        if (h.first.toLower() == name.toLower()) {
            return h.second;
        }
    }
    return {};
}

QVector<DevServerRequestRecord> requestsOf(SyncEngineFixture &f, const QByteArray &method, const QString &pathPart = {})
{
    QVector<DevServerRequestRecord> result;
    for (const auto &r : f.requests()) {
        if (r.method == method && (pathPart.isEmpty() || r.path.contains(pathPart))) {
            result.append(r);
        }
    }
    return result;
}

// Chunking version 2 with a fixed chunk size of 10 MB.
void useFixedSizeChunking(SyncEngineFixture &f)
{
    f.enableChunking();
    SyncOptions options;
    options._targetChunkUploadDuration = 0;
    f.resetEngine(options);
}

// Counts the opens of one file, to tell what a run reads.
class OpenCounter
{
public:
    explicit OpenCounter(const QString &path)
        : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (_fd >= 0)
            _watch = ::inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenCounter()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    OpenCounter(const OpenCounter &) = delete;
    OpenCounter &operator=(const OpenCounter &) = delete;

    bool isValid() const { return _fd >= 0 && _watch >= 0; }

    /// The opens since the last call.
    int take()
    {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(_fd, buffer, sizeof buffer)) > 0) {
            for (const char *p = buffer; p < buffer + length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->mask & IN_OPEN)
                    ++opens;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int _fd = -1;
    int _watch = -1;
};

QByteArray pattern(qint64 size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[int(i)] = char(seed + (i * 7) % 61);
    }
    return data;
}

// Runs `action` once discovery has decided and before anything is carried out.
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
        if (QFileInfo(path).fileName().startsWith(QLatin1String(".sync_"))) {
            continue;
        }
        QFile file(path);
        files.insert(path.mid(root.size()), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return files;
}

void writeWithTime(const QString &path, const QByteArray &content, qint64 mtime)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();
    QVERIFY(FileSystem::setModTime(path, mtime));
}

// Rewrites the first bytes of a file as an editor would, keeping its size and its
// modification time: in place, or by saving a new file that is renamed over it.
void changeHeadKeepingSizeAndTime(const QString &path, const QByteArray &head, bool byRename)
{
    const qint64 mtime = FileSystem::getModTime(path);
    if (!byRename) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(head), qint64(head.size()));
        file.close();
        QVERIFY(FileSystem::setModTime(path, mtime));
        return;
    }
    QFile old(path);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QByteArray content = old.readAll();
    old.close();
    content.replace(0, head.size(), head);
    const QString saved = path + QStringLiteral(".saving");
    writeWithTime(saved, content, mtime);
    QString error;
    QVERIFY2(FileSystem::uncheckedRenameReplace(saved, path, &error), qPrintable(error));
}

// big.bin was completed on the server by one request, under `expected`, and the journal
// records that checksum.
void checkCompletedOnceWith(SyncEngineFixture &f, const QByteArray &expected)
{
    const auto moves = requestsOf(f, "MOVE", ".file");
    QCOMPARE(moves.size(), 1);
    QCOMPARE(header(moves.first(), "TB-Checksum"), expected);
    SyncJournalFileRecord rec;
    QVERIFY(f.journal().getFileRecord(QStringLiteral("big.bin"), &rec) && rec.isValid());
    QCOMPARE(rec._checksumHeader, expected);
}

} // namespace

class TestSyncUpload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { TamberlyPropagator::installAsDefault(); }

    void testNewAndChangedFilesUpload()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("changed.txt=old");
        f.local("+changed.txt=new_content new.txt=fresh Dir/ Dir/inner.txt=inside");

        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "changed.txt"), QByteArray("new_content"));
        QCOMPARE(f.server().fileContent(f.user(), "new.txt"), QByteArray("fresh"));
        QCOMPARE(f.server().fileContent(f.user(), "Dir/inner.txt"), QByteArray("inside"));
        QVERIFY(f.server().stat(f.user(), "Dir")->isDir);

        const auto puts = requestsOf(f, "PUT");
        QVERIFY(puts.size() >= 3);
        for (const auto &put : puts) {
            QVERIFY2(!header(put, "X-TB-Mtime").isEmpty(), qPrintable(put.path));
            QVERIFY2(!header(put, "TB-Checksum").isEmpty(), qPrintable(put.path));
        }
        const auto changedPut = requestsOf(f, "PUT", "changed.txt");
        QCOMPARE(changedPut.size(), 1);
        QVERIFY2(!header(changedPut.first(), "If-Match").isEmpty(), "a changed file only replaces what was seen");
        QCOMPARE(requestsOf(f, "MKCOL", "Dir").size(), 1);

        // The server keeps the local times, and the journal matches the server.
        QCOMPARE(f.server().stat(f.user(), "new.txt")->mtime, FileSystem::getModTime(f.localRoot() + "new.txt"));
        for (const auto path : {"changed.txt", "new.txt", "Dir", "Dir/inner.txt"}) {
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(path), &rec));
            QVERIFY2(rec.isValid(), path);
            if (!rec.isDirectory()) {
                QCOMPARE(rec._etag, f.server().stat(f.user(), QString::fromLatin1(path))->etag);
                QVERIFY(!rec._checksumHeader.isEmpty());
            }
        }
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(requestsOf(f, "PUT").size(), 0);
    }

    void testLocalRenamesBecomeMoves()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("a.txt=a Folder/ Folder/f.txt=f Other/");
        f.local("a.txt>Other/a2.txt Folder>Renamed");

        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "Other/a2.txt"), QByteArray("a"));
        QCOMPARE(f.server().fileContent(f.user(), "Renamed/f.txt"), QByteArray("f"));
        QVERIFY(!f.server().stat(f.user(), "a.txt"));
        QVERIFY(!f.server().stat(f.user(), "Folder"));
        QCOMPARE(requestsOf(f, "MOVE").size(), 2);
        QCOMPARE(requestsOf(f, "PUT").size(), 0);
        QVERIFY(hasRecord(f, "Other/a2.txt"));
        QVERIFY(hasRecord(f, "Renamed/f.txt"));
        QVERIFY(!hasRecord(f, "a.txt"));
        QVERIFY(!hasRecord(f, "Folder/f.txt"));
    }

    void testFailedMoveKeepsTheLocalName()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("m.txt=m");
        f.local("m.txt>moved.txt");
        f.server().addFault({"MOVE", ".*", 1, 500, 0, -1, {}});

        f.runSync();
        // The user's rename stays; the journal still knows the old name, so the next run retries.
        QVERIFY(QFileInfo::exists(f.localRoot() + "moved.txt"));
        QVERIFY(!QFileInfo::exists(f.localRoot() + "m.txt"));
        QVERIFY(hasRecord(f, "m.txt"));
        f.journal().wipeErrorBlacklistEntry("m.txt"); // its ignore time has passed
        f.journal().wipeErrorBlacklistEntry("moved.txt");

        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "moved.txt"), QByteArray("m"));
        QVERIFY(!f.server().stat(f.user(), "m.txt"));
    }

    void testChunkedVersion2Resumes()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        const QByteArray content = pattern(25 * 1000 * 1000, 'a');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        // The run is interrupted at the second chunk (every attempt: Qt may send a PUT
        // again by itself when the server answers before it has read the body).
        f.server().addFault({"PUT", ".*/00002", -1, 503, 0, -1, {}});

        f.runSync();
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        QCOMPARE(requestsOf(f, "MKCOL", "uploads").size(), 1);
        f.server().clearFaults();
        const auto cut = f.journal().getUploadInfo("big.bin");
        QVERIFY(cut._valid);

        // A run while the error's ignore time lasts leaves the file alone, and what went up
        // with it: the record and the chunks on the server stay for the resume.
        f.server().clearRequestLog();
        f.runSync();
        QCOMPARE(requestsOf(f, "PUT").size(), 0);
        QCOMPARE(requestsOf(f, "DELETE").size(), 0);
        QCOMPARE(f.journal().getUploadInfo("big.bin")._transferid, cut._transferid);
        f.journal().wipeErrorBlacklistEntry("big.bin"); // its ignore time has passed

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        // The chunk already on the server was not sent again.
        QCOMPARE(requestsOf(f, "PUT", "/00001").size(), 0);
        QVERIFY(requestsOf(f, "PUT", "/00002").size() == 1);
        // The bytes sent before were not read again: the file was hashed on its own.
        const auto moves = requestsOf(f, "MOVE", ".file");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(header(moves.first(), "TB-Checksum"),
            "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        QVERIFY(!f.journal().getUploadInfo("big.bin")._valid);
    }

    // After the first chunk, chunks go several at once where the server allows it, and the
    // MOVE that completes the file comes only once every chunk has landed.
    void testChunksGoInParallel_data()
    {
        QTest::addColumn<QByteArray>("parallelSetting");
        QTest::addColumn<bool>("parallel");
        QTest::newRow("server allows it") << QByteArray() << true;
        QTest::newRow("switched off") << QByteArray("0") << false;
    }

    void testChunksGoInParallel()
    {
        QFETCH(QByteArray, parallelSetting);
        QFETCH(bool, parallel);
        // The switch is read from the environment: that case runs in a child that sets it.
        if (qgetenv("TAMBERLY_PARALLEL_CHUNK") != parallelSetting) {
            QVERIFY(TestSupport::runCurrentCaseInChild(
                {{QStringLiteral("TAMBERLY_PARALLEL_CHUNK"), QString::fromLatin1(parallelSetting)}}));
            return;
        }
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        const QByteArray content = pattern(45 * 1000 * 1000, 'p');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        // Chunk 2 is answered late: the chunks after it go meanwhile, when they may.
        f.server().addFault({"PUT", ".*/00002", 1, 0, 2000, -1, {}});
        f.server().clearRequestLog();

        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        if (parallel) {
            QVERIFY2(f.server().requestsAtOnce("PUT") >= 2, "chunks went at once");
        } else {
            QCOMPARE(f.server().requestsAtOnce("PUT"), 1);
        }
        // The MOVE follows the answers of all five chunks.
        int chunksAnswered = 0;
        bool moveSeen = false;
        for (const auto &r : f.requests()) {
            if (r.method == "PUT" && r.path.contains(QLatin1String("/uploads/"))) {
                QVERIFY2(!moveSeen, "a chunk after the MOVE");
                chunksAnswered += r.status == 201 ? 1 : 0;
            } else if (r.method == "MOVE") {
                moveSeen = true;
                QCOMPARE(chunksAnswered, 5);
            }
        }
        QVERIFY(moveSeen);
        QVERIFY(!f.journal().getUploadInfo("big.bin")._valid);
    }

    // A chunk that fails while others run stops the upload before any MOVE; the next run
    // resumes after the chunks the server has and completes the file.
    void testFailedChunkAmongParallelOnes()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        const QByteArray content = pattern(45 * 1000 * 1000, 'q');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        f.server().addFault({"PUT", ".*/00003", -1, 503, 0, -1, {}});

        QVERIFY(!f.runSync());
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        QCOMPARE(requestsOf(f, "MOVE").size(), 0);
        QVERIFY(f.journal().getUploadInfo("big.bin")._valid);
        f.server().clearFaults();
        f.journal().wipeErrorBlacklistEntry("big.bin");

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        QCOMPARE(requestsOf(f, "PUT", "/00001").size(), 0);
        QCOMPARE(requestsOf(f, "MOVE").size(), 1);
        QVERIFY(!f.journal().getUploadInfo("big.bin")._valid);
    }

    // A chunked upload reads the file once: it is hashed right behind the chunks as they
    // read it, whichever stack writes the bodies, and the file that the first chunk shows
    // to fit in one chunk goes as that one chunk, replacing the first. The server gets
    // the file's checksum with the request that completes it, and the journal records it.
    void testChunkedUploadReadsTheFileOnce_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("firstChunk");
        QTest::newRow("large body: libcurl") << 20 * 1000 * 1000 << 1000 * 1000;
        QTest::newRow("small body: Qt") << 6 * 1000 * 1000 << 300 * 1000;
    }

    void testChunkedUploadReadsTheFileOnce()
    {
        QFETCH(int, size);
        QFETCH(int, firstChunk);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableChunking();
        SyncOptions options;
        options._initialChunkSize = firstChunk;
        // At the first chunk's rate the whole file takes less than this, however busy the
        // machine: it goes as one chunk.
        options._targetChunkUploadDuration = 600 * 1000;
        f.resetEngine(options);
        const QByteArray content = pattern(size, 'h');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        const QByteArray expected = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();

        LogCapture log;
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        QCOMPARE(log.count(QStringLiteral("checksum of")), 0); // no pass of its own over the file
        QCOMPARE(requestsOf(f, "PUT", "/00001").size(), 2);
        QCOMPARE(requestsOf(f, "PUT", "uploads").size(), 2);
        checkCompletedOnceWith(f, expected);
    }

    // A run cut while the whole file goes as one chunk leaves the first chunk on the
    // server, and the next run resumes after it.
    void testCutWhileSentAsOneChunkResumes()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableChunking();
        SyncOptions options;
        options._initialChunkSize = 1000 * 1000;
        options._targetChunkUploadDuration = 600 * 1000;
        f.resetEngine(options);
        const QByteArray content = pattern(20 * 1000 * 1000, 'r');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        // Every request to chunk 1 with more than 2 MB of body is cut: the first chunk
        // goes through, the whole file does not.
        f.server().addFault({"PUT", ".*/00001", -1, 0, 0, 2 * 1000 * 1000, {}});

        QVERIFY(!f.runSync());
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        QVERIFY(requestsOf(f, "PUT", "/00001").size() >= 2);
        f.server().clearFaults();
        f.journal().wipeErrorBlacklistEntry("big.bin");

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
        QCOMPARE(requestsOf(f, "PUT", "/00001").size(), 0);
        QVERIFY(!requestsOf(f, "PUT", "/00002").isEmpty());
        const auto moves = requestsOf(f, "MOVE", ".file");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(header(moves.first(), "TB-Checksum"),
            "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
    }

    // The checksum of a chunked upload is computed while the chunks go out; it reaches
    // the server with the request that completes the file, and the journal knows it
    // before that request is sent (never the checksum of the version it replaces).
    void testChunkedVersion2ChecksumComesWithTheMove_data()
    {
        QTest::addColumn<int>("moveStatus");
        QTest::newRow("completed") << 0;
        QTest::newRow("completion fails") << 500;
    }

    void testChunkedVersion2ChecksumComesWithTheMove()
    {
        QFETCH(int, moveStatus);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        f.syncedTree("big.bin=old");
        const QByteArray content = pattern(25 * 1000 * 1000, 'c');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        const QByteArray expected = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        if (moveStatus) {
            f.server().addFault({"MOVE", ".*\\.file", -1, moveStatus, 0, -1, {}});
        }
        f.server().clearRequestLog();

        const bool ok = f.runSync();
        QCOMPARE(requestsOf(f, "PUT", "uploads").size(), 3);
        for (const auto &put : requestsOf(f, "PUT", "uploads")) {
            QVERIFY(header(put, "TB-Checksum").isEmpty());
        }
        const auto moves = requestsOf(f, "MOVE", ".file");
        QVERIFY(!moves.isEmpty());
        QCOMPARE(header(moves.last(), "TB-Checksum"), expected);
        if (moveStatus) {
            QVERIFY(!ok);
            QCOMPARE(f.server().fileContent(f.user(), "big.bin"), QByteArray("old"));
            QCOMPARE(f.journal().getUploadInfo("big.bin")._contentChecksum, expected);
        } else {
            QVERIFY(ok);
            QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content);
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QStringLiteral("big.bin"), &rec));
            QCOMPARE(rec._checksumHeader, expected);
            QVERIFY(!f.journal().getUploadInfo("big.bin")._valid);
        }
    }

    // A file rewritten (same size and time) while its chunks go out and its checksum is
    // computed is neither completed on the server nor recorded as synced.
    void testChunkedFileChangedDuringUploadIsNotRecorded()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        const QByteArray content = pattern(25 * 1000 * 1000, 'd');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        const QString path = f.localRoot() + "big.bin";
        const qint64 mtime = FileSystem::getModTime(path);
        bool changed = false;
        QObject::connect(
            &f.engine(), &SyncEngine::transmissionProgress, &f.engine(), [&](const ProgressInfo &progress) {
                if (changed || progress.completedSize() <= 0) {
                    return;
                }
                changed = true;
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite));
                file.seek(20 * 1000 * 1000);
                file.write(QByteArray(1000, 'X'));
                file.close();
                FileSystem::setModTime(path, mtime);
            });

        QVERIFY(!f.runSync());
        QVERIFY(changed);
        QCOMPARE(f.item("big.bin")->_status, SyncFileItem::SoftError);
        QVERIFY(!hasRecord(f, "big.bin"));
        // Found before the server was asked to complete a file torn by the change.
        QVERIFY(requestsOf(f, "MOVE", ".file").isEmpty());
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        QVERIFY(f.engine().isAnotherSyncNeeded() != NotNeeded);
    }

    // A file changed while its chunks go up, or between two attempts, without a change of
    // size or time (an edit in place, a save by rename in the same second): no later
    // attempt resumes from the chunks sent before, which belong to the old version. The
    // server ends with the file as it is, never with the old head under the new checksum.
    void testChangedFileIsNotResumed_data()
    {
        QTest::addColumn<bool>("byRename");
        QTest::addColumn<bool>("betweenAttempts");
        QTest::newRow("edited in place while sent") << false << false;
        QTest::newRow("saved by rename while sent") << true << false;
        QTest::newRow("edited in place between attempts") << false << true;
        QTest::newRow("saved by rename between attempts") << true << true;
    }

    void testChangedFileIsNotResumed()
    {
        QFETCH(bool, byRename);
        QFETCH(bool, betweenAttempts);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        useFixedSizeChunking(f);
        QByteArray content = pattern(25 * 1000 * 1000, 'e');
        f.writeFile(SyncEngineFixture::Side::Local, "big.bin", content);
        const QString path = f.localRoot() + "big.bin";
        const QByteArray head(1000, 'N');
        bool changed = false;
        if (betweenAttempts) {
            // The first attempt ends after its first chunk, as a cut or a kill would end it.
            f.server().addFault({"PUT", ".*/00002", -1, 503, 0, -1, {}});
        } else {
            QObject::connect(
                &f.engine(), &SyncEngine::transmissionProgress, &f.engine(), [&](const ProgressInfo &progress) {
                    if (changed || progress.completedSize() <= 0)
                        return;
                    changed = true;
                    changeHeadKeepingSizeAndTime(path, head, byRename);
                });
        }

        QVERIFY(!f.runSync());
        QVERIFY(!f.server().stat(f.user(), "big.bin"));
        if (betweenAttempts) {
            f.server().clearFaults();
            changeHeadKeepingSizeAndTime(path, head, byRename);
            changed = true;
        }
        QVERIFY(changed);
        content.replace(0, head.size(), head);
        f.journal().wipeErrorBlacklistEntry("big.bin");

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(
            QCryptographicHash::hash(f.server().fileContent(f.user(), "big.bin"), QCryptographicHash::Sha1).toHex(),
            QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        QCOMPARE(requestsOf(f, "PUT", "/00001").size(), 1); // sent again, not resumed
        const QByteArray expected = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        checkCompletedOnceWith(f, expected);
    }

    // The server completed an upload, and the run ended (killed) before the journal
    // recorded it; then the file was changed without a change of size or time. The next run
    // takes the server's copy for the local file only while the file is still the version
    // that went up; otherwise it sends the file as it is now.
    void testUnrecordedUploadThenChangedIsSentAgain_data()
    {
        QTest::addColumn<int>("change"); // 0: none, 1: edited in place, 2: saved by rename
        QTest::newRow("unchanged") << 0;
        QTest::newRow("edited in place") << 1;
        QTest::newRow("saved by rename") << 2;
    }

    void testUnrecordedUploadThenChangedIsSentAgain()
    {
        QFETCH(int, change);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        QByteArray content = pattern(100 * 1000, 'u');
        f.writeFile(SyncEngineFixture::Side::Local, "f.bin", content);
        QVERIFY(f.runSync());
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("f.bin"), &rec) && rec.isValid());
        // The journal as the kill left it: the upload's record, no record of the file.
        SyncJournalDb::UploadInfo info;
        info._valid = true;
        info._transferid = 7;
        info._size = content.size();
        info._modtime = rec._modtime;
        info._contentChecksum = rec._checksumHeader;
        QVERIFY(FileSystem::getInodeAndChangeTime(f.localRoot() + "f.bin", &info._inode, &info._ctime));
        f.journal().setUploadInfo(QStringLiteral("f.bin"), info);
        QVERIFY(f.journal().deleteFileRecord(QStringLiteral("f.bin")));

        const QByteArray head(1000, 'N');
        if (change) {
            changeHeadKeepingSizeAndTime(f.localRoot() + "f.bin", head, change == 2);
            content.replace(0, head.size(), head);
        }
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("PUT"), change ? 1 : 0);
        QVERIFY2(f.server().fileContent(f.user(), "f.bin") == content, "the file as it is now is on the server");
        QVERIFY(f.journal().getFileRecord(QStringLiteral("f.bin"), &rec) && rec.isValid());
        const QByteArray expected = "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        QCOMPARE(rec._checksumHeader, expected);
        QVERIFY2(
            f.server().stat(f.user(), "f.bin")->checksums.contains(expected), "the server's checksum is the content's");
    }

    void testChunkedVersion1WithoutTheCapability()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        const QByteArray content = pattern(25 * 1000 * 1000, 'k');
        f.writeFile(SyncEngineFixture::Side::Local, "v1.bin", content);

        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "v1.bin"), content);
        const auto puts = requestsOf(f, "PUT", "v1.bin-chunking-");
        QCOMPARE(puts.size(), 3);
        for (const auto &put : puts) {
            QCOMPARE(header(put, "TB-Chunked"), QByteArray("1"));
        }
        QCOMPARE(requestsOf(f, "MKCOL", "uploads").size(), 0);
    }

    void testBulkUpload()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableBulkUpload();
        f.resetEngine();
        f.syncedTree("locked.txt=old");
        for (int i = 0; i < 250; ++i) {
            f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("many/f%1.txt").arg(i), QByteArray::number(i));
        }
        f.writeFile(SyncEngineFixture::Side::Local, "locked.txt", "changed_locally");
        // One part fails: another user holds the file.
        QVERIFY(f.server().lockFile(f.user(), "locked.txt", "bob"));

        f.runSync();
        const auto posts = requestsOf(f, "POST", "bulk");
        QCOMPARE(posts.size(), 3);
        for (int i = 0; i < 250; ++i) {
            QCOMPARE(f.server().fileContent(f.user(), QStringLiteral("many/f%1.txt").arg(i)), QByteArray::number(i));
        }
        // Every item handed over ended; the failed one is not reported as done.
        for (const auto &item : f.propagatedItems()) {
            QVERIFY2(item->_status != SyncFileItem::NoStatus, qPrintable(item->_file));
        }
        QVERIFY(f.item("locked.txt")->_status != SyncFileItem::Success);
        QCOMPARE(f.server().fileContent(f.user(), "locked.txt"), QByteArray("old"));

        // The next run sends it on its own.
        QVERIFY(f.server().unlockFile(f.user(), "locked.txt"));
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "locked.txt"), QByteArray("changed_locally"));
        QCOMPARE(requestsOf(f, "PUT", "locked.txt").size(), 1);
        QCOMPARE(requestsOf(f, "POST", "bulk").size(), 0);
    }

    // Files kept back for one bulk request that all fail at once (two names that differ only
    // in case are refused), after the other items of the folder ended at once too (one of
    // them still waiting out an earlier error): the run ends, with the error, instead of
    // waiting for a bulk request of nothing.
    void testBulkUploadRefusedAtOnceEndsTheRun()
    {
        // A server that ignores case: two new names that differ only in case are refused at once.
        DevServerOptions options;
        options.ignoreCase = true;
        SyncEngineFixture f(options);
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableBulkUpload();
        f.resetEngine();
        f.server("s.txt=server");
        f.server().addFault({"GET", ".*/s\\.txt", -1, 500, 0, -1, {}});
        QVERIFY(!f.runSync());
        f.server().clearFaults();
        // Between and after the two, items whose jobs end as soon as they start.
        f.local("A.txt=upper a.txt=lower");
        f.writeFile(SyncEngineFixture::Side::Local, "a (conflicted copy 2020-01-01 000000).txt", "c");
        QSignalSpy finished(&f.engine(), &SyncEngine::finished);

        f.runSync();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(f.item("s.txt")->_status, SyncFileItem::BlacklistedError);
        QCOMPARE(f.item("A.txt")->_status, SyncFileItem::NormalError);
        QCOMPARE(f.item("a.txt")->_status, SyncFileItem::NormalError);
    }

    // Several bulk requests go out at once, each counting as one transfer, and never more
    // than the transfer limit; every file ends up on the server and in the journal.
    void testBulkUploadsInFlight_data()
    {
        QTest::addColumn<int>("parallelNetworkJobs");
        QTest::addColumn<int>("limit");
        QTest::newRow("default") << SyncOptions()._parallelNetworkJobs << 3;
        QTest::newRow("two network jobs") << 2 << 1;
    }

    void testBulkUploadsInFlight()
    {
        QFETCH(int, parallelNetworkJobs);
        QFETCH(int, limit);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.enableBulkUpload();
        SyncOptions options;
        options._parallelNetworkJobs = parallelNetworkJobs;
        f.resetEngine(options);
        constexpr int files = 450;
        for (int i = 0; i < files; ++i) {
            f.writeFile(
                SyncEngineFixture::Side::Local, QStringLiteral("d%1/f%2.txt").arg(i % 7).arg(i), QByteArray::number(i));
        }
        // Slow answers, so that requests sent together are seen together.
        f.server().addFault({"POST", ".*/bulk", -1, 0, 200, -1, {}});
        f.server().clearRequestLog();

        QVERIFY(f.runSync());
        QCOMPARE(requestsOf(f, "POST", "bulk").size(), 5);
        QVERIFY2(
            f.server().requestsAtOnce("POST") <= limit, qPrintable(QString::number(f.server().requestsAtOnce("POST"))));
        if (limit > 1) {
            QVERIFY(f.server().requestsAtOnce("POST") > 1);
        }
        for (int i = 0; i < files; ++i) {
            const QString path = QStringLiteral("d%1/f%2.txt").arg(i % 7).arg(i);
            QCOMPARE(f.server().fileContent(f.user(), path), QByteArray::number(i));
            SyncJournalFileRecord record;
            QVERIFY(f.journal().getFileRecord(path, &record) && record.isValid());
            QCOMPARE(record._etag, f.server().stat(f.user(), path)->etag);
        }
        for (const auto &item : f.propagatedItems()) {
            QVERIFY2(item->_status == SyncFileItem::Success, qPrintable(item->_file));
        }
    }

    void testAsynchronousUploadCompletesThroughPolling()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.server().setAsyncUploads(true, 0);
        f.local("async.txt=later");

        QVERIFY(f.runSync(90000));
        QCOMPARE(f.server().fileContent(f.user(), "async.txt"), QByteArray("later"));
        QVERIFY(requestsOf(f, "GET", "jobs").size() >= 1);
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("async.txt"), &rec));
        QCOMPARE(rec._etag, f.server().stat(f.user(), "async.txt")->etag);
        QVERIFY(f.journal().getPollInfos().isEmpty());
    }

    // Two computers create the same new name between one's discovery and its upload: the
    // later upload is conditional on the name being free, the server refuses it, and the
    // next runs keep both contents (the later one's as a conflict copy) instead of one
    // computer's file replacing the other's everywhere.
    void testConcurrentCreationKeepsBoth_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("single upload") << "single";
        QTest::newRow("chunked upload") << "chunked";
        QTest::newRow("bulk upload") << "bulk";
        QTest::newRow("folder replaced by a file") << "typeChange";
    }

    void testConcurrentCreationKeepsBoth()
    {
        QFETCH(QString, way);
        SyncEngineFixture a;
        QVERIFY2(a.setupError().isEmpty(), qPrintable(a.setupError()));
        SyncOptions options;
        QByteArray mine = "written on A";
        QByteArray theirs = "written on B";
        if (way == "chunked") {
            a.enableChunking();
            options._targetChunkUploadDuration = 0;
            options._initialChunkSize = 100 * 1000;
            mine = pattern(250 * 1000, 'a');
            theirs = pattern(250 * 1000, 'b');
        } else if (way == "bulk") {
            a.enableBulkUpload();
        }
        a.resetEngine(options);
        SecondSyncClient b(a, options);
        const QString name = way == "typeChange" ? QStringLiteral("x") : QStringLiteral("same.txt");
        if (way == "typeChange") {
            a.syncedTree("x/ x/in.txt=i");
            QVERIFY(b.runSync());
            QVERIFY(QFileInfo(b.root + "x/in.txt").isFile());
            a.local("-x");
            QVERIFY(QDir(b.root + "x").removeRecursively());
        }
        a.writeFile(SyncEngineFixture::Side::Local, name, mine);
        writeWithTime(b.root + name, theirs, SyncEngineFixture::baseMtime() + 5000);

        // B's whole run falls between A's discovery and A's upload.
        bool bSynced = false;
        whilePropagating(a, [&] { bSynced = b.runSyncDuringAnotherRun(); });
        a.runSync();
        QVERIFY(bSynced);
        QCOMPARE(a.server().fileContent(a.user(), name), theirs);

        for (int round = 0; round < 2; ++round) {
            a.runSync();
            b.runSync();
        }
        QCOMPARE(a.server().fileContent(a.user(), name), theirs);
        const auto filesA = filesBelow(a.localRoot());
        const auto filesB = filesBelow(b.root);
        QCOMPARE(filesA.value(name), theirs);
        QCOMPARE(filesB.value(name), theirs);
        QStringList copies;
        for (auto it = filesA.cbegin(); it != filesA.cend(); ++it) {
            if (Utility::isConflictFile(it.key()) && it.value() == mine) {
                copies.append(it.key());
            }
        }
        QVERIFY2(copies.size() == 1,
            qPrintable(
                "A keeps its own version as one conflict copy; files: " + QStringList(filesA.keys()).join(", ")));
    }

    // A folder replaced by a file: the folder goes on the server, then the file's only
    // request is sent. Many at once, so that the order that hung (the file's checksum
    // ready before the finished removal was deleted) comes up among them.
    void testFoldersReplacedByFilesEnd()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        constexpr int count = 16;
        QString tree;
        for (int i = 0; i < count; ++i) {
            tree += QStringLiteral("d%1/ d%1/in.txt=i ").arg(i);
        }
        f.syncedTree(tree);
        for (int i = 0; i < count; ++i) {
            f.local(QStringLiteral("-d%1").arg(i));
            f.writeFile(SyncEngineFixture::Side::Local, QStringLiteral("d%1").arg(i), "file " + QByteArray::number(i));
        }

        QVERIFY(f.runSync());
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("d%1").arg(i);
            const auto st = f.server().stat(f.user(), name);
            QVERIFY2(st && !st->isDir, qPrintable(name));
            QCOMPARE(f.server().fileContent(f.user(), name), "file " + QByteArray::number(i));
            QVERIFY(!f.server().stat(f.user(), name + "/in.txt"));
        }
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("PUT") + f.requestCount("DELETE"), 0);
    }

    // A folder replaced by a file on this computer while another computer put a file into
    // that folder: the folder is removed only as discovery saw it, so the other file stays.
    void testFolderReplacedByFileKeepsAFileAddedMeanwhile()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("x/ x/in.txt=i");
        f.local("-x");
        f.writeFile(SyncEngineFixture::Side::Local, "x", "now a file");
        whilePropagating(f, [&f] { f.writeFile(SyncEngineFixture::Side::Server, "x/theirs.txt", "added elsewhere"); });

        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "x/theirs.txt"), QByteArray("added elsewhere"));
        f.runSync();
        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "x/theirs.txt"), QByteArray("added elsewhere"));
        const auto files = filesBelow(f.localRoot());
        QVERIFY2(files.values().contains("now a file"), qPrintable(QStringList(files.keys()).join(", ")));
    }

    // A file that shrinks while its bytes go out ends its upload at once as changed (the
    // next run sends it as it is then), instead of a request waiting for bytes that never come.
    void testFileShrinkingWhileSentFailsAtOnce()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        SyncOptions options;
        options._initialChunkSize = 1000LL * 1000 * 1000; // one request for the whole file
        f.resetEngine(options);
        f.writeFile(SyncEngineFixture::Side::Local, "shrinks.bin", pattern(48 * 1000 * 1000, 's'));
        const QString path = f.localRoot() + "shrinks.bin";
        bool shrunk = false;
        QObject::connect(
            &f.engine(), &SyncEngine::transmissionProgress, &f.engine(), [&](const ProgressInfo &progress) {
                if (shrunk || progress.completedSize() <= 0) {
                    return;
                }
                shrunk = true;
                QFile file(path);
                QVERIFY(file.resize(1000));
                // An old time: the next run finds the file settled and sends it.
                QVERIFY(FileSystem::setModTime(path, SyncEngineFixture::baseMtime() + 7000));
            });

        QSignalSpy finished(&f.engine(), &SyncEngine::finished);
        f.engine().startSync();
        QVERIFY2(finished.wait(60000), "the run ended without waiting for the request's time-out");
        QVERIFY(shrunk);
        const auto item = f.item("shrinks.bin");
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QVERIFY2(item->_errorString.contains("changed"), qPrintable(item->_errorString));
        QVERIFY(f.engine().isAnotherSyncNeeded() != NotNeeded);
        QVERIFY(!hasRecord(f, "shrinks.bin"));

        // The next run sends what the file is now.
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "shrinks.bin"), pattern(1000, 's'));
    }

    // After a first upload the next run takes the permissions the listing gives into the
    // records without settling every file again: it reports nothing to do.
    void testSecondRunAfterUploadHasNothingToSettle()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.local("a.txt=1 d/b.txt=2");
        QVERIFY(f.runSync());
        QVERIFY(f.runSync());
        for (const char *name : {"a.txt", "d/b.txt"}) {
            QVERIFY2(f.expect(name) == "-" || f.expect(name).startsWith("NONE"), qPrintable(f.expect(name)));
            SyncJournalFileRecord rec;
            QVERIFY(f.journal().getFileRecord(QString::fromLatin1(name), &rec) && rec.isValid());
            QVERIFY(!rec._remotePerm.isNull());
            QVERIFY(rec._remotePerm.hasPermission(RemotePermissions::PermWrite));
        }
        QVERIFY(f.runSync());
        QVERIFY(f.expect("a.txt") == "-" || f.expect("a.txt").startsWith("NONE"));
    }

    // A file whose time lies ahead (set so by a program, or by a clock that was ahead) stays
    // newer than every record made of it. Once its content was read and found the record's,
    // later runs leave it unread; an edit in place that keeps its size and time still goes up.
    void testFileWithTimeAheadIsReadOnce()
    {
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        const QString path = f.localRoot() + "ahead.bin";
        QByteArray content = pattern(100 * 1000, 'f');
        f.writeFile(
            SyncEngineFixture::Side::Local, "ahead.bin", content, QDateTime::currentSecsSinceEpoch() + 24 * 3600);
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "ahead.bin"), content);
        // The next run starts more than a second after the file's last change.
        quint64 inode = 0;
        qint64 changeTime = 0;
        QVERIFY(FileSystem::getInodeAndChangeTime(path, &inode, &changeTime));
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > changeTime / 1000000000 + 1, 30000);

        OpenCounter opens(path);
        QVERIFY(opens.isValid());
        QVERIFY(f.runSync());
        QVERIFY(opens.take() <= 1);
        for (int run = 0; run < 2; ++run) {
            QVERIFY(f.runSync());
            QCOMPARE(opens.take(), 0);
        }

        changeHeadKeepingSizeAndTime(path, "EDITED", false);
        content.replace(0, 6, "EDITED");
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "ahead.bin"), content);
    }

    void testUploadFailures_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        QTest::newRow("412") << 412 << int(SyncFileItem::SoftError);
        QTest::newRow("423") << 423 << int(SyncFileItem::FileLocked);
        QTest::newRow("507") << 507 << int(SyncFileItem::DetailError);
    }

    void testUploadFailures()
    {
        QFETCH(int, code);
        QFETCH(int, status);
        SyncEngineFixture f;
        QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));
        f.syncedTree("u.txt=old");
        f.local("+u.txt=new");
        f.server().addFault({"PUT", ".*u\\.txt", 1, code, 0, -1, {}});

        f.runSync();
        const auto item = f.item("u.txt");
        QVERIFY(item);
        QCOMPARE(int(item->_status), status);
        QCOMPARE(f.server().fileContent(f.user(), "u.txt"), QByteArray("old"));
        SyncJournalFileRecord rec;
        QVERIFY(f.journal().getFileRecord(QStringLiteral("u.txt"), &rec));
        QVERIFY(rec._etag == f.server().stat(f.user(), "u.txt")->etag);
        if (code == 507) {
            QCOMPARE(f.journal().errorBlacklistEntry("u.txt")._errorCategory,
                SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage);
        }
        if (code == 423 || code == 412) {
            QVERIFY(f.engine().isAnotherSyncNeeded() != NotNeeded);
        }
    }
};

QTEST_GUILESS_MAIN(TestSyncUpload)
#include "testsyncupload.moc"
