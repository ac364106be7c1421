// A folder in Cloud Files mode synced through the engine, on the Cloud Files stand-in:
// server files arrive as placeholders, and the stand-in's driver plays the program that
// opens one, so hydration runs end to end through the callbacks, the hydration job and
// the development server.

#include "syncenginefixture.h"

#include "childtestrun.h"
#include "cloudfilesenv.h"
#include "config/filesystem.h"
#include "dravikversion.h"
#include "localfaults.h"
#include "platform/cloudfiles.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

using namespace TBK;
namespace CfApi = TBK::Platform::CloudFiles;

namespace {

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

/// Puts the fixture's engine in Cloud Files mode with a started plug-in object.
QSharedPointer<Vfs> useCfApiVfs(SyncEngineFixture &f)
{
    QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WindowsCfApi).release(), [](Vfs *v) {
        v->stop();
        v->unregisterFolder();
        delete v;
    });
    if (!vfs)
        return vfs;
    VfsSetupParams params;
    params.localPath = f.localRoot();
    params.journal = &f.journal();
    params.account = f.account();
    params.remoteFolder = QStringLiteral("/");
    params.folderAlias = QStringLiteral("1");
    params.folderDisplayName = QStringLiteral("Files");
    params.appName = QStringLiteral("Dravik Derod");
    params.appVersion = QStringLiteral(DRAVIK_VERSION_STRING);
    vfs->start(params);
    SyncOptions options;
    options._vfs = vfs;
    f.resetEngine(options);
    return vfs;
}

QByteArray bigContent(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + (i * 7 + i / 13) % 26);
    return data;
}

/// Waits for the driver's hydration to end, letting this (the owning) thread run the job.
CfApi::HydrationOutcome waitForHydration(qint64 transfer)
{
    (void)QTest::qWaitFor(
        [&] { return CfApi::hydrationOutcome(transfer).state != CfApi::HydrationOutcome::Running; }, 60000);
    return CfApi::hydrationOutcome(transfer);
}

/// A started Cloud Files folder on the fixture with its root pinned as given.
#define START_CFAPI_FOLDER(f, vfs, rootPin)                                                                            \
    QVERIFY2(f.setupError().isEmpty(), qPrintable(f.setupError()));                                                    \
    auto vfs = useCfApiVfs(f);                                                                                         \
    QVERIFY(vfs);                                                                                                      \
    QVERIFY(vfs->setPinState(QString(), rootPin))

#define VERIFY_DEHYDRATED(f, vfs, rel, bytes)                                                                          \
    do {                                                                                                               \
        QVERIFY2(vfs->isDehydratedPlaceholder(f.localRoot() + rel), qPrintable(QString(rel)));                         \
        QCOMPARE(QFileInfo(f.localRoot() + rel).size(), qint64(bytes));                                                \
        QCOMPARE(readLocal(f, rel), QByteArray(bytes, '\0'));                                                          \
        QVERIFY(record(f, rel)._type == DOdadEnums::ItemTypeVirtualFile ||                                             \
            record(f, rel)._type == DOdadEnums::ItemTypeVirtualFileDownload);                                          \
    } while (false)

} // namespace

// The hydration sockets go into a folder anyone may enter, so that only the peer check
// stands between another user and them in peerOfAnotherUserIsRefused; a child run names its
// own folder or asks for the program's default one.
DRAVIK_TEST_ENVIRONMENT(if (qEnvironmentVariableIsEmpty("DRAVIK_HYDRATION_SOCKET_DIR") &&
    qEnvironmentVariableIsEmpty("DRAVIK_TEST_OWN_SOCKET_FOLDER")) {
    const QString dir = QStringLiteral("/tmp/dravik-hydration-test-%1").arg(::getpid());
    QDir().mkpath(dir);
    QFile::setPermissions(dir,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
            QFileDevice::WriteOther | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::WriteGroup |
            QFileDevice::ExeGroup);
    qputenv("DRAVIK_HYDRATION_SOCKET_DIR", dir.toUtf8());
})

class TestSyncVfsCfApi : public QObject
{
    Q_OBJECT

private slots:
    void cleanupTestCase()
    {
        if (qgetenv("DRAVIK_HYDRATION_SOCKET_DIR").contains(QByteArray::number(::getpid())))
            QDir(QString::fromUtf8(qgetenv("DRAVIK_HYDRATION_SOCKET_DIR"))).removeRecursively();
    }

    void serverTreeArrivesAsPlaceholders()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("docs/ docs/a.txt=alpha top.txt=hello");
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);

        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("top.txt"), 5);
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("docs/a.txt"), 5);
        QCOMPARE(qint64(QFileInfo(f.localRoot() + "top.txt").lastModified().toSecsSinceEpoch()),
            f.server().stat(f.user(), "top.txt")->mtime);
        const quint32 attrs = CfApi::fileAttributes(f.localRoot() + "docs/a.txt");
        QVERIFY(attrs & CfApi::AttributeSparse);
        QVERIFY(attrs & CfApi::AttributeReparsePoint);
        QCOMPARE(*vfs->pinState("top.txt"), PinState::Inherited);
        QVERIFY(QFileInfo(f.localRoot() + "docs").isDir());
        QVERIFY(vfs->pinState("docs"));
        QCOMPARE(*vfs->availability("docs", Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AllDehydrated);

        // Settled: the placeholders' zeros are never taken for changed content.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(f.server().fileContent(f.user(), "top.txt"), QByteArray("hello"));
    }

    void hydrationDeliversBlocksIntoAnIdenticalFile()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        const QByteArray content = bigContent(10000);
        f.writeFile(SyncEngineFixture::Side::Server, "big.bin", content);
        QVERIFY(f.runSync());
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("big.bin"), 10000);

        QSignalSpy begin(vfs.data(), &Vfs::beginHydrating);
        QSignalSpy done(vfs.data(), &Vfs::doneHydrating);
        const qint64 transfer = CfApi::hydrate(f.localRoot() + "big.bin");
        QVERIFY(transfer != 0);
        const auto outcome = waitForHydration(transfer);
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        QVERIFY(!outcome.errorCompleted);
        QCOMPARE(readLocal(f, "big.bin"), content);
        QVERIFY(!vfs->isDehydratedPlaceholder(f.localRoot() + "big.bin"));
        // Hydrating is no local change: the file keeps the server's time.
        QCOMPARE(qint64(QFileInfo(f.localRoot() + "big.bin").lastModified().toSecsSinceEpoch()),
            f.server().stat(f.user(), "big.bin")->mtime);

        // Whole blocks while the data comes, the tail at the end, no progress for the tail.
        QVERIFY(outcome.transfers.size() >= 2);
        qint64 expectedOffset = 0;
        for (int i = 0; i < outcome.transfers.size(); ++i) {
            QCOMPARE(outcome.transfers[i].first, expectedOffset);
            if (i + 1 < outcome.transfers.size())
                QCOMPARE(outcome.transfers[i].second % 4096, qint64(0));
            expectedOffset += outcome.transfers[i].second;
        }
        QCOMPARE(outcome.transfers.last(), qMakePair(qint64(8192), qint64(1808)));
        QCOMPARE(outcome.progress.size(), outcome.transfers.size() - 1);
        QCOMPARE(outcome.progress.first(), qMakePair(qint64(10000), qint64(0)));

        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(begin.count(), 1);
        QVERIFY(!vfs->isHydrating());
        QCOMPARE(record(f, "big.bin")._type, DOdadEnums::ItemTypeFile);
        QCOMPARE(record(f, "big.bin")._fileSize, qint64(10000));

        // The next run finds a synced file: nothing is downloaded or uploaded.
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("GET"), 0);
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(readLocal(f, "big.bin"), content);
    }

    void failedHydrationLeavesThePlaceholder_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("dropAfter");
        QTest::addColumn<bool>("changedOnServer");
        QTest::newRow("server error") << 500 << QByteArray() << qint64(-1) << false;
        QTest::newRow("not found with a body") << 404 << QByteArray("<html>gone</html>") << qint64(-1) << false;
        QTest::newRow("connection cut in the body") << 0 << QByteArray() << qint64(5000) << false;
        QTest::newRow("file of another size on the server") << 0 << QByteArray() << qint64(-1) << true;
    }
    void failedHydrationLeavesThePlaceholder()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(qint64, dropAfter);
        QFETCH(bool, changedOnServer);
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.writeFile(SyncEngineFixture::Side::Server, "f.bin", bigContent(10000));
        QVERIFY(f.runSync());
        if (changedOnServer)
            f.writeFile(SyncEngineFixture::Side::Server, "f.bin", bigContent(20));
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*f\\.bin");
        fault.status = status;
        fault.body = body;
        fault.dropAfterBytes = dropAfter;
        if (status || dropAfter >= 0)
            f.server().addFault(fault);

        QSignalSpy failure(vfs.data(), &Vfs::failureHydrating);
        const qint64 transfer = CfApi::hydrate(f.localRoot() + "f.bin");
        QVERIFY(transfer != 0);
        const auto outcome = waitForHydration(transfer);
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
        QVERIFY(outcome.errorCompleted);
        // The error completion covers the range that was asked for.
        QCOMPARE(outcome.transfers.last(), qMakePair(qint64(0), qint64(10000)));
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("f.bin"), 10000);
        QTRY_VERIFY(!vfs->isHydrating());
        QCOMPARE(record(f, "f.bin")._type, DOdadEnums::ItemTypeVirtualFile);
        QCOMPARE(failure.count(), 1);
        QCOMPARE(failure.first().at(3).toString(), QStringLiteral("f.bin"));
    }

    // A placeholder the user renames or moves stays one: the server moves its file, and
    // a program that opens it at its new place gets the server's bytes, never zeros.
    void movedPlaceholderHydratesAtItsNewPlace_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("moved"); // what the user renames, when not the file itself
        QTest::newRow("renamed") << QStringLiteral("docs/a.bin") << QStringLiteral("docs/b.bin") << QString();
        QTest::newRow("moved into another folder")
            << QStringLiteral("docs/a.bin") << QStringLiteral("other/a.bin") << QString();
        QTest::newRow("its folder renamed")
            << QStringLiteral("docs/a.bin") << QStringLiteral("renamed/a.bin") << QStringLiteral("docs");
    }
    void movedPlaceholderHydratesAtItsNewPlace()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, moved);
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        const QByteArray content = bigContent(10000);
        f.server("docs/ other/ other/x.txt=x");
        f.writeFile(SyncEngineFixture::Side::Server, from, content);
        QVERIFY(f.runSync());
        VERIFY_DEHYDRATED(f, vfs, from, 10000);

        if (moved.isEmpty())
            f.move(SyncEngineFixture::Side::Local, from, to);
        else
            f.move(SyncEngineFixture::Side::Local, moved, to.section(QLatin1Char('/'), 0, 0));
        QVERIFY2(vfs->isDehydratedPlaceholder(f.localRoot() + to), "a moved placeholder is no placeholder any more");
        f.server().clearRequestLog();
        QVERIFY2(f.runSync(), qPrintable(f.syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(f.requestCount("GET"), 0);
        QCOMPARE(f.server().fileContent(f.user(), to), content);
        QVERIFY(!f.server().stat(f.user(), from));
        VERIFY_DEHYDRATED(f, vfs, to, 10000);
        QVERIFY(!record(f, from).isValid());

        const auto outcome = waitForHydration(CfApi::hydrate(f.localRoot() + to));
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        QCOMPARE(readLocal(f, to), content);
        QTRY_VERIFY(!vfs->isHydrating());
        QCOMPARE(record(f, to)._type, DOdadEnums::ItemTypeFile);
        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(f.server().fileContent(f.user(), to), content);
    }

    void refusedRequestsComplete_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("no journal record") << "norecord";
        QTest::newRow("a synced plain file") << "plain";
        QTest::newRow("outside the folder") << "outside";
    }
    void refusedRequestsComplete()
    {
        QFETCH(QString, what);
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, what == "plain" ? PinState::AlwaysLocal : PinState::Unspecified);
        f.server("a.txt=alpha");
        QVERIFY(f.runSync());
        QString path = f.localRoot() + "a.txt";
        if (what == "norecord") {
            QVERIFY(f.journal().deleteFileRecord("a.txt"));
        } else if (what == "plain") {
            QCOMPARE(readLocal(f, "a.txt"), QByteArray("alpha"));
            QCOMPARE(record(f, "a.txt")._type, DOdadEnums::ItemTypeFile);
            QVERIFY(!vfs->isDehydratedPlaceholder(path));
        } else {
            path = QDir::cleanPath(f.localRoot() + "../a.txt");
        }
        QSignalSpy begin(vfs.data(), &Vfs::beginHydrating);
        QSignalSpy refused(vfs.data(), SIGNAL(hydrationRequestFailed(QString)));
        QVERIFY(QMetaObject::invokeMethod(
            vfs.data(), "requestHydration", Q_ARG(QString, QStringLiteral("r1")), Q_ARG(QString, path)));
        QCOMPARE(refused.count(), 1);
        QCOMPARE(refused.first().first().toString(), QStringLiteral("r1"));
        QCOMPARE(begin.count(), 0);
        QVERIFY(!vfs->isHydrating());
        if (what == "norecord") {
            // Asked by a program: its open fails and the file stays a placeholder.
            const auto outcome = waitForHydration(CfApi::hydrate(path));
            QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
            QVERIFY(outcome.errorCompleted);
            QCOMPARE(begin.count(), 0);
            QVERIFY(vfs->isDehydratedPlaceholder(path));
        } else if (what == "plain") {
            QCOMPARE(readLocal(f, "a.txt"), QByteArray("alpha"));
        }
    }

    void repairedRecordIsHydrated()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("a.txt=alpha");
        QVERIFY(f.runSync());
        auto rec = record(f, "a.txt");
        rec._type = DOdadEnums::ItemTypeFile;
        QVERIFY(f.journal().setFileRecord(rec));
        const auto outcome = waitForHydration(CfApi::hydrate(f.localRoot() + "a.txt"));
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        QCOMPARE(readLocal(f, "a.txt"), QByteArray("alpha"));
        QTRY_COMPARE(record(f, "a.txt")._type, DOdadEnums::ItemTypeFile);
    }

    void cancelRestoresThePlaceholder()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.writeFile(SyncEngineFixture::Side::Server, "slow.bin", bigContent(10000));
        QVERIFY(f.runSync());
        // The download hangs until the request is cancelled.
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*slow\\.bin");
        fault.delayMs = 8000;
        f.server().addFault(fault);

        QSignalSpy begin(vfs.data(), &Vfs::beginHydrating);
        QSignalSpy failure(vfs.data(), &Vfs::failureHydrating);
        const qint64 transfer = CfApi::hydrate(f.localRoot() + "slow.bin");
        QVERIFY(transfer != 0);
        QTRY_COMPARE(begin.count(), 1);
        QTRY_COMPARE(f.requestCount("GET"), 1);
        QVERIFY(CfApi::cancelHydration(transfer));
        const auto outcome = waitForHydration(transfer);
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
        QVERIFY(outcome.errorCompleted);
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("slow.bin"), 10000);
        QTRY_VERIFY(!vfs->isHydrating());
        QCOMPARE(failure.count(), 0);
        QVERIFY(CfApi::fileAttributes(f.localRoot() + "slow.bin") & CfApi::AttributeSparse);
    }

    void dehydrateAndPinStatesFollowTheTables()
    {
        SyncEngineFixture f;
        // Kept local first: real files that are placeholders in sync.
        START_CFAPI_FOLDER(f, vfs, PinState::AlwaysLocal);
        f.server("docs/ docs/a.txt=alpha top.txt=hello");
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "top.txt"), QByteArray("hello"));
        QCOMPARE(readLocal(f, "docs/a.txt"), QByteArray("alpha"));
        // The folder made during the run inherits its pin: its files are merely all hydrated.
        QCOMPARE(*vfs->availability("docs", Vfs::AvailabilityRecursivity::RecursiveAvailability),
            VfsItemAvailability::AllHydrated);
        QCOMPARE(*vfs->availability(QString(), Vfs::AvailabilityRecursivity::NotRecursiveAvailability),
            VfsItemAvailability::AlwaysLocal);

        // Online only: the next run drops the content and keeps the file as a placeholder.
        QVERIFY(vfs->setPinState("top.txt", PinState::OnlineOnly));
        QVERIFY(f.runSync());
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("top.txt"), 5);
        QCOMPARE(*vfs->pinState("top.txt"), PinState::OnlineOnly);
        QCOMPARE(readLocal(f, "docs/a.txt"), QByteArray("alpha"));
        QCOMPARE(f.server().fileContent(f.user(), "top.txt"), QByteArray("hello"));

        // Pinned again: the run downloads it.
        f.server().clearRequestLog();
        QVERIFY(vfs->setPinState("top.txt", PinState::AlwaysLocal));
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "top.txt"), QByteArray("hello"));
        QVERIFY(!vfs->isDehydratedPlaceholder(f.localRoot() + "top.txt"));
        QCOMPARE(record(f, "top.txt")._type, DOdadEnums::ItemTypeFile);
        QCOMPARE(f.requestCount("PUT"), 0);
    }

    void secondRequestForAPathInHydrationIsRefused()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("a.txt=alpha");
        QVERIFY(f.runSync());
        QSignalSpy ready(vfs.data(), SIGNAL(hydrationRequestReady(QString)));
        QSignalSpy failed(vfs.data(), SIGNAL(hydrationRequestFailed(QString)));
        const auto request = [&](const QString &id) {
            QMetaObject::invokeMethod(
                vfs.data(), "requestHydration", Q_ARG(QString, id), Q_ARG(QString, f.localRoot() + "a.txt"));
        };
        request(QStringLiteral("a1"));
        QCOMPARE(ready.count(), 1);
        QVERIFY(vfs->isHydrating());
        // Until the first one is finalized, the path is taken, and so is the id.
        request(QStringLiteral("a2"));
        request(QStringLiteral("a1"));
        QCOMPARE(failed.count(), 2);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("a2"));

        int status = -1;
        QMetaObject::invokeMethod(
            vfs.data(), "cancelHydration", Q_ARG(QString, QStringLiteral("a1")), Q_ARG(QString, QString()));
        QMetaObject::invokeMethod(
            vfs.data(), "finalizeHydrationJob", Q_RETURN_ARG(int, status), Q_ARG(QString, QStringLiteral("a1")));
        QCOMPARE(status, 2);
        QVERIFY(!vfs->isHydrating());
        QMetaObject::invokeMethod(
            vfs.data(), "finalizeHydrationJob", Q_RETURN_ARG(int, status), Q_ARG(QString, QStringLiteral("a1")));
        QCOMPARE(status, 1);
        // Cancelled: the file is a fresh placeholder again.
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("a.txt"), 5);
    }

    void peerOfAnotherUserIsRefused()
    {
        if (!TestSupport::runningAsRoot())
            QSKIP("needs root to run a client as another user");
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("secret.txt=top secret");
        QVERIFY(f.runSync());

        // A request whose servers listen, as the callback would make it.
        QSignalSpy ready(vfs.data(), SIGNAL(hydrationRequestReady(QString)));
        QVERIFY(QMetaObject::invokeMethod(vfs.data(), "requestHydration", Q_ARG(QString, QStringLiteral("abc")),
            Q_ARG(QString, f.localRoot() + "secret.txt")));
        QCOMPARE(ready.count(), 1);
        const QString dir = QString::fromUtf8(qgetenv("DRAVIK_HYDRATION_SOCKET_DIR"));
        // Opened to everybody, so that only the peer check is left to refuse.
        for (const auto &name : {QStringLiteral("abc"), QStringLiteral("abc.cancellation")})
            QVERIFY(::chmod(QFile::encodeName(dir + "/" + name).constData(), 0777) == 0);

        // The child runs while this thread keeps serving the sockets.
        auto child = std::async(std::launch::async,
            [] { return TestSupport::runTestFunctionAsUnprivilegedUser(QStringLiteral("foreignClient")); });
        QTRY_VERIFY_WITH_TIMEOUT(child.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 120000);
        QVERIFY2(child.get(), "the other user's client was not refused");
        // Nothing was fetched for the stranger.
        QCOMPARE(f.requestCount("GET"), 0);
        QMetaObject::invokeMethod(
            vfs.data(), "cancelHydration", Q_ARG(QString, QStringLiteral("abc")), Q_ARG(QString, QString()));
        int status = -1;
        QMetaObject::invokeMethod(
            vfs.data(), "finalizeHydrationJob", Q_RETURN_ARG(int, status), Q_ARG(QString, QStringLiteral("abc")));
        QCOMPARE(status, 2);
        QVERIFY(vfs->isDehydratedPlaceholder(f.localRoot() + "secret.txt"));
    }

    /// Runs in a child as another user: connects to the request's sockets and must be
    /// closed without a byte, and without being able to feed one.
    void foreignClient()
    {
        if (::geteuid() == 0 || qEnvironmentVariableIsEmpty("DRAVIK_HYDRATION_SOCKET_DIR"))
            QSKIP("only meaningful in the child of peerOfAnotherUserIsRefused");
        const QString dir = QString::fromUtf8(qgetenv("DRAVIK_HYDRATION_SOCKET_DIR"));
        for (const auto &name : {QStringLiteral("abc"), QStringLiteral("abc.cancellation")}) {
            QLocalSocket socket;
            socket.connectToServer(dir + "/" + name);
            QVERIFY2(socket.waitForConnected(10000), qPrintable(socket.errorString()));
            socket.write("injected");
            socket.flush();
            QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 30000);
            QCOMPARE(socket.readAll(), QByteArray());
        }
    }
    // A placeholder store that is gone or cannot be read: the placeholders, which still
    // hold no byte, never become synced files of zeros that a touch would upload.
    // A placeholder partly written (a hydration that could not finish) is not settled as
    // synced by its size and time either: it is compared with the server's file.
    void lostStoreNeverUploadsZeros_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("partlyWritten");
        QTest::newRow("missing") << false << false;
        QTest::newRow("unreadable") << true << false;
        QTest::newRow("missing, partly written") << false << true;
    }
    void lostStoreNeverUploadsZeros()
    {
        QFETCH(bool, unreadable);
        QFETCH(bool, partlyWritten);
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("top.txt=hello");
        QVERIFY(f.runSync());
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("top.txt"), 5);
        if (partlyWritten) {
            const qint64 time = FileSystem::getModTime(f.localRoot() + "top.txt");
            QFile file(f.localRoot() + "top.txt");
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("he");
            file.close();
            FileSystem::setModTime(f.localRoot() + "top.txt", time);
        }

        const QString store = TestSupport::cloudFilesStateFolder() + "/placeholders.json";
        QVERIFY(QFile::remove(store));
        if (unreadable) {
            QFile garbage(store);
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write("\x01\x02 not a store");
        }
        // What a new process finds.
        CfApi::resetForTests();
        if (unreadable)
            QVERIFY(!CfApi::storeError().isEmpty());

        f.server().clearRequestLog();
        f.runSync();
        FileSystem::setModTime(f.localRoot() + "top.txt", f.server().stat(f.user(), "top.txt")->mtime + 100);
        f.runSync();
        f.runSync();
        QCOMPARE(f.server().fileContent(f.user(), "top.txt"), QByteArray("hello"));
        if (partlyWritten) {
            // Kept aside as a conflict copy; the file holds the server's content (which the
            // touch above may have sent again).
            QCOMPARE(readLocal(f, "top.txt"), QByteArray("hello"));
            const auto copies = QDir(f.localRoot()).entryList({QStringLiteral("top*conflicted copy*")}, QDir::Files);
            QCOMPARE(copies.size(), 1);
            QCOMPARE(readLocal(f, copies.first()), QByteArray("he\0\0\0", 5));
        } else {
            QCOMPARE(f.requestCount("PUT"), 0);
            QVERIFY(record(f, "top.txt")._type == DOdadEnums::ItemTypeVirtualFile ||
                record(f, "top.txt")._type == DOdadEnums::ItemTypeVirtualFileDownload);
        }

        for (const auto &name :
            QDir(TestSupport::cloudFilesStateFolder()).entryList({"placeholders.json*"}, QDir::Files))
            QFile::remove(TestSupport::cloudFilesStateFolder() + "/" + name);
        CfApi::resetForTests();
    }

    // The user removes a placeholder in hydration and saves a file of that name, which may
    // get the freed inode: cancelling the hydration leaves that file alone.
    void cancelKeepsAFileSavedInItsPlace()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.writeFile(SyncEngineFixture::Side::Server, "slow.bin", bigContent(10000));
        QVERIFY(f.runSync());
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*slow\\.bin");
        fault.delayMs = 8000;
        f.server().addFault(fault);

        const QString path = f.localRoot() + "slow.bin";
        QSignalSpy begin(vfs.data(), &Vfs::beginHydrating);
        const qint64 transfer = CfApi::hydrate(path);
        QVERIFY(transfer != 0);
        QTRY_COMPARE(begin.count(), 1);
        QTRY_COMPARE(f.requestCount("GET"), 1);
        QVERIFY(QFile::remove(path));
        {
            QFile mine(path);
            QVERIFY(mine.open(QIODevice::WriteOnly));
            mine.write("the user's own");
        }
        QVERIFY(CfApi::cancelHydration(transfer));
        QCOMPARE(waitForHydration(transfer).state, CfApi::HydrationOutcome::Failed);
        QTRY_VERIFY(!vfs->isHydrating());
        QCOMPARE(readLocal(f, "slow.bin"), QByteArray("the user's own"));
    }

    // A block that does not reach the disk: the journal never says hydrated, and the file
    // stays a placeholder that a later run does not take for content.
    void writeFailureLeavesAPlaceholder()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.writeFile(SyncEngineFixture::Side::Server, "big.bin", bigContent(10000));
        QVERIFY(f.runSync());
        CfApi::failHydrationWritesFromForTests(8192);
        const auto outcome = waitForHydration(CfApi::hydrate(f.localRoot() + "big.bin"));
        CfApi::failHydrationWritesFromForTests(-1);
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
        QTRY_VERIFY(!vfs->isHydrating());
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("big.bin"), 10000);
        QCOMPARE(record(f, "big.bin")._type, DOdadEnums::ItemTypeVirtualFile);

        f.server().clearRequestLog();
        QVERIFY(f.runSync());
        QCOMPARE(f.requestCount("PUT"), 0);
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), bigContent(10000));
    }

    // The disk refuses the data midway and then refuses to drop what it took (an immutable
    // file, a read-only remount): the partial file stays a placeholder, a run never settles
    // it as synced, and once the disk takes writes again it is a clean placeholder that the
    // user's program hydrates whole before an edit goes up.
    void hydrationOnARefusingDiskStaysAPlaceholder()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        const QByteArray content = bigContent(100000);
        f.writeFile(SyncEngineFixture::Side::Server, "big.bin", content);
        QVERIFY(f.runSync());
        const QString path = f.localRoot() + "big.bin";
        {
            LocalFaults faults;
            faults.failFrom(FileSystem::Operation::Write, 2, EIO, QStringLiteral("big.bin"));
            const auto outcome = waitForHydration(CfApi::hydrate(path));
            QCOMPARE(outcome.state, CfApi::HydrationOutcome::Failed);
            QTRY_VERIFY(!vfs->isHydrating());
            // A block reached the disk, the rest did not, and neither did dropping it.
            QVERIFY(faults.injectedCount() >= 2);
            QVERIFY(readLocal(f, "big.bin").startsWith(content.left(4096)));
            QCOMPARE(record(f, "big.bin")._type, DOdadEnums::ItemTypeVirtualFile);

            f.server().clearRequestLog();
            f.runSync();
            f.runSync();
            QVERIFY2(vfs->isDehydratedPlaceholder(path), "the partial file is no placeholder any more");
            QCOMPARE(record(f, "big.bin")._type, DOdadEnums::ItemTypeVirtualFile);
            QCOMPARE(f.requestCount("PUT"), 0);
        }
        QVERIFY(f.runSync());
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("big.bin"), 100000);

        const auto outcome = waitForHydration(CfApi::hydrate(path));
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        QTRY_VERIFY(!vfs->isHydrating());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            file.write("appended");
        }
        FileSystem::setModTime(path, f.server().stat(f.user(), "big.bin")->mtime + 100);
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "big.bin"), content + "appended");
    }

    // Freeing up space never drops an edit that kept size, time and inode, also where the
    // journal's record has no checksum: the edit is uploaded first.
    void dehydrationKeepsAnEditWithoutAChecksumInTheRecord()
    {
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::AlwaysLocal);
        f.server("top.txt=hello");
        QVERIFY(f.runSync());
        QCOMPARE(readLocal(f, "top.txt"), QByteArray("hello"));
        auto rec = record(f, "top.txt");
        rec._checksumHeader.clear();
        QVERIFY(f.journal().setFileRecord(rec));
        const qint64 time = FileSystem::getModTime(f.localRoot() + "top.txt");
        {
            QFile file(f.localRoot() + "top.txt");
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("HELLO");
        }
        FileSystem::setModTime(f.localRoot() + "top.txt", time);

        QVERIFY(vfs->setPinState("top.txt", PinState::OnlineOnly));
        f.runSync();
        f.runSync();
        QVERIFY(f.runSync());
        QCOMPARE(f.server().fileContent(f.user(), "top.txt"), QByteArray("HELLO"));
        VERIFY_DEHYDRATED(f, vfs, QStringLiteral("top.txt"), 5);
    }

    // The request reaches the folder only after the callback stopped waiting for it: the
    // job it starts is ended, and the file can be hydrated again. The callback's wait is
    // shortened for a whole process: the case runs in a child of its own.
    void requestAnsweredTooLateEnds()
    {
        if (qEnvironmentVariableIsEmpty("DRAVIK_HYDRATION_REPLY_TIMEOUT_MS")) {
            QVERIFY(TestSupport::runTestFunctionInChild(QStringLiteral("requestAnsweredTooLateEnds"),
                {{QStringLiteral("DRAVIK_HYDRATION_REPLY_TIMEOUT_MS"), QStringLiteral("2000")}}));
            return;
        }
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("a.txt=alpha");
        QVERIFY(f.runSync());
        const qint64 late = CfApi::hydrate(f.localRoot() + "a.txt");
        QVERIFY(late != 0);
        // This thread answers nothing until the callback has given up.
        QElapsedTimer waited;
        waited.start();
        while (CfApi::hydrationOutcome(late).state == CfApi::HydrationOutcome::Running && waited.elapsed() < 60000)
            QThread::yieldCurrentThread();
        QCOMPARE(CfApi::hydrationOutcome(late).state, CfApi::HydrationOutcome::Failed);
        QTRY_VERIFY(!vfs->isHydrating());

        const auto outcome = waitForHydration(CfApi::hydrate(f.localRoot() + "a.txt"));
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        QCOMPARE(readLocal(f, "a.txt"), QByteArray("alpha"));
    }

    // The folder for the hydration sockets goes with the process that made it.
    void socketFolderIsRemovedOnExit()
    {
        QTemporaryDir runtime;
        QVERIFY(runtime.isValid());
        QVERIFY(TestSupport::runTestFunctionInChild(QStringLiteral("hydrateWithOwnSocketFolder"),
            {{QStringLiteral("XDG_RUNTIME_DIR"), runtime.path()},
                {QStringLiteral("DRAVIK_HYDRATION_SOCKET_DIR"), QString()},
                {QStringLiteral("DRAVIK_TEST_OWN_SOCKET_FOLDER"), QStringLiteral("1")}}));
        const auto left =
            QDir(runtime.path()).entryList({QStringLiteral("dravik-hydration-*")}, QDir::AllEntries | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
    }

    /// Runs in a child of socketFolderIsRemovedOnExit: one hydration with the default folder.
    void hydrateWithOwnSocketFolder()
    {
        if (qEnvironmentVariableIsEmpty("DRAVIK_TEST_OWN_SOCKET_FOLDER"))
            QSKIP("only meaningful in the child of socketFolderIsRemovedOnExit");
        SyncEngineFixture f;
        START_CFAPI_FOLDER(f, vfs, PinState::Unspecified);
        f.server("a.txt=alpha");
        QVERIFY(f.runSync());
        const auto outcome = waitForHydration(CfApi::hydrate(f.localRoot() + "a.txt"));
        QCOMPARE(outcome.state, CfApi::HydrationOutcome::Hydrated);
        const QString runtime = QString::fromUtf8(qgetenv("XDG_RUNTIME_DIR"));
        QCOMPARE(QDir(runtime).entryList({QStringLiteral("dravik-hydration-*")}, QDir::Dirs).size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSyncVfsCfApi)
#include "testsyncvfscfapi.moc"
