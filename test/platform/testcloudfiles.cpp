// The Cloud Files stand-in: sync roots, placeholder state and attributes, and the
// hydration driver that plays the program opening a placeholder.

#include "platform/cloudfiles.h"

#include "cloudfilesenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

using namespace TBK::Platform::CloudFiles;

namespace {

// The callbacks are plain functions, so they talk to the tests through these globals. They are
// atomic because the callbacks run on another thread than the test that reads them.
std::atomic<QThread *> fetchThread {nullptr};
std::atomic<QThread *> cancelThread {nullptr};
std::atomic<int> cancelCalls {0};
// Neither this nor sendError is atomic. A test must set them before hydrate() starts a callback
// and leave them alone until that callback has finished.
QByteArray contentToSend;
bool sendError = false;

// The ordinary provider: answers one request completely, either with contentToSend or with an
// error.
void fetchCallback(const CallbackInfo &info)
{
    fetchThread = QThread::currentThread();
    if (sendError) {
        // An error completion carries no data, but it still names the required range it answers
        // for.
        transferData(info.connectionKey, info.transferKey, StatusUnsuccessful, nullptr, info.requiredFileOffset,
            info.requiredLength);
        return;
    }
    // Two pieces, like a provider that sends whole blocks and then the tail.
    const qint64 first = qMin<qint64>(4096, contentToSend.size());
    // With 6000 bytes this sends 4096 at offset 0 and the block below sends 1904 at offset 4096.
    // Content of up to 4096 bytes goes out in one piece.
    transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData(), 0, first);
    // Called once per successful request, between the two pieces; hydrationDriver() counts exactly
    // one progress entry.
    reportProviderProgress(info.connectionKey, info.transferKey, info.fileSize, 0);
    if (contentToSend.size() > first) {
        transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData() + first, first,
            contentToSend.size() - first);
    }
}

void cancelCallback(const CallbackInfo &)
{
    // Stored before the counter goes up, so whoever sees the new count also sees the thread that
    // belongs to it.
    cancelThread = QThread::currentThread();
    ++cancelCalls;
}

std::atomic<bool> partialWritten {false};
std::atomic<bool> releasePartial {false};

// Leaves a hydration half done: one block is delivered, then the callback stays inside the request
// and returns without sending the rest.
void partialFetchCallback(const CallbackInfo &info)
{
    const QByteArray block(4096, 'p');
    transferData(info.connectionKey, info.transferKey, StatusSuccess, block.constData(), 0, block.size());
    partialWritten = true;
    // Waits at most 1000 times 10 ms, about ten seconds, so a test that fails before releasing the
    // flag does not leave this thread waiting forever. The other waiting callbacks use the same
    // limit.
    for (int i = 0; i < 1000 && !releasePartial; ++i)
        QThread::msleep(10);
}

std::atomic<bool> releaseLate {false};
std::atomic<int> lateResult {0};

// Delivers the whole file in one piece, but not before the test sets releaseLate, which gives the
// test time to swap the file underneath.
void lateFetchCallback(const CallbackInfo &info)
{
    for (int i = 0; i < 1000 && !releaseLate; ++i)
        QThread::msleep(10);
    const QByteArray data(int(info.fileSize), 'L');
    lateResult = transferData(info.connectionKey, info.transferKey, StatusSuccess, data.constData(), 0, data.size());
    // Ends the request with an error in any case. By then lateResult already holds the answer to
    // the delivery, which is what the test compares.
    transferData(info.connectionKey, info.transferKey, StatusUnsuccessful, nullptr, 0, info.fileSize);
}

// Depends on cancelCalls being zero at the start; a count left from an earlier test would end the
// wait at once.
void waitingFetchCallback(const CallbackInfo &)
{
    // Returns once the cancel callback has run, without delivering anything.
    for (int i = 0; i < 1000 && cancelCalls == 0; ++i)
        QThread::msleep(10);
}

std::atomic<int> joinCalls {0};
std::atomic<bool> joinFirstBlockWritten {false};
std::atomic<bool> releaseJoin {false};

/// The first request delivers one block, waits, then the rest; any further request for
/// the file fails, as a provider that refuses a second transfer of a file does.
void joinFetchCallback(const CallbackInfo &info)
{
    // The atomic increment gives each request its own number, so exactly one of them sees 1 even
    // if two arrive at the same time.
    if (++joinCalls > 1) {
        transferData(info.connectionKey, info.transferKey, StatusUnsuccessful, nullptr, info.requiredFileOffset,
            info.requiredLength);
        return;
    }
    // Sends a fixed 4096 bytes without checking the size, so contentToSend has to be longer than
    // that. The test's 10000 bytes leave 5904 for the second write.
    transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData(), 0, 4096);
    joinFirstBlockWritten = true;
    for (int i = 0; i < 1000 && !releaseJoin; ++i)
        QThread::msleep(10);
    transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData() + 4096, 4096,
        contentToSend.size() - 4096);
}

std::atomic<int> writeResult {0};

// No state the test expects is -1, so this value shows that the callback has not noted anything
// yet.
std::atomic<int> stateAfterFailedWrite {-1};
std::atomic<quint32> resendResult {0};

/// Delivers the first block and then the rest; after that write it notes the transfer's
/// state and sends the first block once more, as a provider that ignores the error would.
void recordingFetchCallback(const CallbackInfo &info)
{
    transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData(), 0, 4096);
    // With 10000 bytes this one write covers offsets 4096 to 9999, so a failure set to begin at
    // 8192 hits it in the middle while the first block still goes through.
    writeResult = transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData() + 4096,
        4096, contentToSend.size() - 4096);
    // Read before the resend, so the value reflects the failed write alone.
    stateAfterFailedWrite = int(hydrationOutcome(info.transferKey).state);
    // Stored last. Once the test sees a value other than zero here, writeResult and
    // stateAfterFailedWrite are set as well.
    resendResult =
        quint32(transferData(info.connectionKey, info.transferKey, StatusSuccess, contentToSend.constData(), 0, 4096));
}

// Uses lstat, so a link reports its own inode and not its target's. Zero means the path could not
// be examined.
quint64 inodeOf(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0 ? quint64(sb.st_ino) : 0;
}

// Truncates an existing file in place, so it keeps its inode. placeholderStateFollowsTheFile()
// relies on this when it writes into a moved placeholder.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(content), qint64(content.size()));
}

// Reads what is on disk and starts no hydration, so a dehydrated placeholder comes back as zeros
// of its full size. "<missing>" marks a file that cannot be opened.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Folders and files need different calls to get a handle; this hides the difference. The caller
// ends the handle with closeHandle().
Handle open(const QString &path)
{
    Handle h;
    if (QFileInfo(path).isDir())
        openFileWithOplock(path, &h);
    else
        h = createFile(path);
    return h;
}

} // namespace

// All tests share one temporary folder, registered as a sync root anew for each test and data row.
// A typical test creates a placeholder, connects callbacks, calls hydrate() and waits for the
// outcome while the provider runs on another thread.
class TestCloudFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    // Cleaned so that paths built from it have one spelling; some tests search the store's text
    // for them.
    QString root() const { return QDir::cleanPath(_root.path()); }

private slots:
    void init()
    {
        resetForTests();
        QFile::remove(TestSupport::cloudFilesStateFolder() + "/placeholders.json");
        SyncRegistration reg {QStringLiteral("Prov"), QStringLiteral("1.0"), QUuid::createUuid()};
        // The update flag lets this succeed even if a registration of the root is still there;
        // without it a second registration is refused.
        QCOMPARE(quint32(registerSyncRoot(root(), reg, SyncPolicies(), RegisterUpdate)), quint32(CfOk));
    }

    void cleanup()
    {
        unregisterSyncRoot(root());
        QDir(root()).removeRecursively();
        // removeRecursively() deletes the root itself too, while _root lives as long as the whole
        // class, so the folder has to be made again for the next test.
        QDir().mkpath(root());
    }

    void syncRootLifecycle()
    {
        SyncRegistration reg;
        QVERIFY(isSyncRootRegistered(root(), &reg));
        QCOMPARE(reg.providerName, QStringLiteral("Prov"));
        // Without the update flag a second registration is refused.
        QVERIFY(registerSyncRoot(root(), reg, SyncPolicies(), 0) != HResult(CfOk));

        ConnectionKey key = 0;
        CallbackTable callbacks {&fetchCallback, &cancelCallback};
        QCOMPARE(quint32(connectSyncRoot(root(), callbacks, nullptr, 0, &key)), quint32(CfOk));
        QVERIFY(key != 0);
        ConnectionKey second = 0;
        // One root takes one connection at a time, even with the same callbacks.
        QCOMPARE(quint32(connectSyncRoot(root(), callbacks, nullptr, 0, &second)), quint32(CfAlreadyConnected));
        QCOMPARE(quint32(disconnectSyncRoot(key)), quint32(CfOk));
        // A key ends with its first disconnect; using it again is reported as an error.
        QCOMPARE(quint32(disconnectSyncRoot(key)), quint32(CfNotConnected));

        QCOMPARE(quint32(unregisterSyncRoot(root())), quint32(CfOk));
        QVERIFY(!isSyncRootRegistered(root()));
        // Connecting depends on the registration, so the same call that worked above is refused
        // after unregistering.
        QCOMPARE(quint32(connectSyncRoot(root(), callbacks, nullptr, 0, &key)), quint32(CfNotUnderSyncRoot));
        // Placeholders need a sync root.
        QCOMPARE(quint32(createPlaceholder(root(), "a", FsMetadata {1700000000, AttributeNormal, 5}, "id", 0)),
            quint32(CfNotUnderSyncRoot));
    }

    void placeholderIsSparseFileWithAttributes()
    {
        const QString path = root() + "/a.bin";
        // The identity is binary. The explicit length of 6 keeps the embedded zero bytes, which
        // would otherwise cut it after the first character.
        QCOMPARE(quint32(createPlaceholder(root(), "a.bin", FsMetadata {1700000000, AttributeNormal, 10000},
                     QByteArray("i\0d\0\0\0", 6), CreateMarkInSync)),
            quint32(CfOk));
        QFileInfo info(path);
        QCOMPARE(info.size(), qint64(10000));
        QCOMPARE(info.lastModified().toSecsSinceEpoch(), qint64(1700000000));
        // The file shows its full size although no content has been fetched; the missing bytes
        // read as zeros.
        QCOMPARE(readAll(path), QByteArray(10000, '\0'));
        const quint32 attrs = fileAttributes(path);
        QVERIFY(attrs & AttributeSparse);
        QVERIFY(attrs & AttributeReparsePoint);
        QVERIFY(!(attrs & (AttributePinned | AttributeUnpinned)));

        struct stat sb;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &sb), 0);
        quint32 tag = 0;
        // The same attributes must come out of a bare stat buffer, without the path, so a caller
        // that has already called lstat need not look the file up again.
        QCOMPARE(fileAttributesForStat(sb, &tag), attrs);
        QCOMPARE(tag, ReparseTagCloud);

        Handle h = open(path);
        PlaceholderBasicInfo basic;
        QCOMPARE(quint32(getPlaceholderInfo(h, 160, &basic)), quint32(CfOk));
        QCOMPARE(basic.inSyncState, InSync);
        QCOMPARE(basic.fileIdentity, QByteArray("i\0d\0\0\0", 6));
        // The buffer leaves room for 2 of the 6 identity bytes, so the call reports that there is
        // more. The 160 above was large enough for all of it.
        QCOMPARE(quint32(getPlaceholderInfo(h, PlaceholderBasicInfoFixedSize + 2, &basic)), quint32(CfMoreData));
        QCOMPARE(quint32(setPinState(h, PinPinned, SetPinNone)), quint32(CfOk));
        closeHandle(h);
        QVERIFY(fileAttributes(path) & AttributePinned);

        // An existing file is never replaced by a placeholder.
        QCOMPARE(quint32(createPlaceholder(root(), "a.bin", FsMetadata {1700000000, AttributeNormal, 3}, "x", 0)),
            quint32(0x800700B7));
        // Still 10000 and not the 3 of the refused call, so the refusal came before anything was
        // written.
        QCOMPARE(QFileInfo(path).size(), qint64(10000));
    }

    void missingAndReplacedFilesAreNoPlaceholders()
    {
        QCOMPARE(fileAttributes(root() + "/nothing"), quint32(InvalidFileAttributes));
        const QString path = root() + "/b";
        QCOMPARE(quint32(createPlaceholder(root(), "b", FsMetadata {1700000000, AttributeNormal, 4}, "id", 0)),
            quint32(CfOk));
        // Someone puts another file in its place: the state stays with the old file.
        QVERIFY(QFile::remove(path));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Four bytes, the same size as the placeholder that was removed, so the size does not give
        // the new file away.
        f.write("real");
        f.close();
        QCOMPARE(fileAttributes(path), quint32(AttributeNormal));
        Handle h = open(path);
        PlaceholderBasicInfo basic;
        QCOMPARE(quint32(getPlaceholderInfo(h, 160, &basic)), quint32(CfNotACloudFile));
        closeHandle(h);
    }

    // The state is the file's own: renamed, moved or in a renamed folder, a placeholder
    // stays one (also for a new process reading the store), a second name of it does not
    // make one, and neither does a new file at its old name.
    void placeholderStateFollowsTheFile()
    {
        QDir(root()).mkpath("d");
        QCOMPARE(quint32(createPlaceholder(root() + "/d", "a", FsMetadata {1700000000, AttributeNormal, 10}, "ia", 0)),
            quint32(CfOk));
        QCOMPARE(quint32(createPlaceholder(root(), "b", FsMetadata {1700000000, AttributeNormal, 7}, "ib", 0)),
            quint32(CfOk));
        Handle dir = open(root() + "/d");
        // The folder becomes a placeholder as well, because pins are later set on it by handle
        // under its new name.
        QCOMPARE(quint32(convertToPlaceholder(dir, "id", 0)), quint32(CfOk));
        closeHandle(dir);

        // This file moves twice: into "d" under a new name, then along with the folder when "d"
        // becomes "e". A new file takes its old name in between.
        QVERIFY(QFile::rename(root() + "/b", root() + "/d/b2"));
        writeFile(root() + "/b", "new file");
        QVERIFY(QDir().rename(root() + "/d", root() + "/e"));
        // Drops what is held in memory, so the checks below rest on the store file alone.
        resetForTests();
        for (const auto &[name, identity] :
            {qMakePair(QStringLiteral("e/a"), QByteArray("ia")), qMakePair(QStringLiteral("e/b2"), QByteArray("ib"))}) {
            const QString path = root() + "/" + name;
            QVERIFY2(fileAttributes(path) & AttributeSparse, qPrintable(name));
            Handle h = open(path);
            PlaceholderBasicInfo basic;
            QCOMPARE(quint32(getPlaceholderInfo(h, 160, &basic)), quint32(CfOk));
            QCOMPARE(basic.fileIdentity, identity);
            closeHandle(h);
        }
        QCOMPARE(fileAttributes(root() + "/b"), quint32(AttributeNormal));
        QCOMPARE(readAll(root() + "/b"), QByteArray("new file"));
        Handle e = open(root() + "/e");
        // The recursive pin starts from the folder's new name and has to find the placeholder that
        // was created under the old one.
        QCOMPARE(quint32(setPinState(e, PinPinned, SetPinRecurse)), quint32(CfOk));
        closeHandle(e);
        QVERIFY(fileAttributes(root() + "/e/a") & AttributePinned);

        // A hard link shares inode, size and times with the placeholder, so the state has to
        // depend on the name too: "a2" is an ordinary file while "e/a" stays a placeholder.
        QCOMPARE(
            ::link(QFile::encodeName(root() + "/e/a").constData(), QFile::encodeName(root() + "/a2").constData()), 0);
        QCOMPARE(fileAttributes(root() + "/a2"), quint32(AttributeNormal));
        QVERIFY(fileAttributes(root() + "/e/a") & AttributeSparse);

        // Content written into a moved dehydrated placeholder makes it another file.
        QVERIFY(QFile::rename(root() + "/e/b2", root() + "/b3"));
        // Writes in place, so the inode stays, and "content" has 7 bytes just like the
        // placeholder. Inode and size together are therefore not enough to recognize a
        // placeholder.
        writeFile(root() + "/b3", "content");
        struct stat sb;
        QCOMPARE(::lstat(QFile::encodeName(root() + "/b3").constData(), &sb), 0);
        quint32 tag = 0;
        QCOMPARE(fileAttributesForStat(sb, &tag), quint32(AttributeNormal));
        QCOMPARE(fileAttributes(root() + "/b3"), quint32(AttributeNormal));
        QCOMPARE(readAll(root() + "/b3"), QByteArray("content"));

        // Connecting the root forgets the placeholders no longer in it, and only those.
        QCOMPARE(quint32(createPlaceholder(root(), "gone", FsMetadata {1700000000, AttributeNormal, 3}, "ig", 0)),
            quint32(CfOk));
        QVERIFY(QFile::remove(root() + "/gone"));
        const QString store = TestSupport::cloudFilesStateFolder() + "/placeholders.json";
        // The closing quote is part of the search text, so only a stored string that ends in this
        // name matches, not a longer name that begins the same way.
        QVERIFY(readAll(store).contains("/gone\""));
        ConnectionKey key = 0;
        // Connecting is the step that prunes the store; the removal from disk alone left the entry
        // in place, as the check above shows.
        QCOMPARE(quint32(connectSyncRoot(root(), {&fetchCallback, &cancelCallback}, nullptr, 0, &key)), quint32(CfOk));
        QCOMPARE(quint32(disconnectSyncRoot(key)), quint32(CfOk));
        QVERIFY(!readAll(store).contains("/gone\""));
        QVERIFY(readAll(store).contains("/e/a\""));
        QVERIFY(fileAttributes(root() + "/e/a") & AttributeSparse);
    }

    void convertUpdateDehydrateAndRecursivePins()
    {
        QDir(root()).mkpath("dir/sub");
        const QString file = root() + "/dir/sub/f.txt";
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello world");
        f.close();

        Handle dir = open(root() + "/dir");
        QCOMPARE(quint32(convertToPlaceholder(dir, "d", ConvertMarkInSync)), quint32(CfOk));
        Handle h = open(file);
        // Converting a file that has content keeps the content, so it becomes a placeholder that
        // is not sparse.
        QCOMPARE(quint32(convertToPlaceholder(h, "f", ConvertMarkInSync)), quint32(CfOk));
        QCOMPARE(readAll(file), QByteArray("hello world"));
        QVERIFY(!(fileAttributes(file) & AttributeSparse));

        // SetPinRecurse changes the folder and everything below it, while SetPinRecurseOnly
        // further down leaves the folder itself out. That is why the folder is still unpinned
        // after the second call.
        QCOMPARE(quint32(setPinState(dir, PinUnpinned, SetPinRecurse)), quint32(CfOk));
        QVERIFY(fileAttributes(file) & AttributeUnpinned);
        QVERIFY(fileAttributes(root() + "/dir") & AttributeUnpinned);
        QCOMPARE(quint32(setPinState(dir, PinPinned, SetPinRecurseOnly)), quint32(CfOk));
        QVERIFY(fileAttributes(file) & AttributePinned);
        QVERIFY(fileAttributes(root() + "/dir") & AttributeUnpinned);

        // The size of 11 equals the length of "hello world", so this update changes the time and
        // leaves the content valid.
        FsMetadata meta {1600000000, 0, 11};
        QCOMPARE(quint32(updatePlaceholder(h, &meta, "f2", UpdateMarkInSync)), quint32(CfOk));
        QCOMPARE(QFileInfo(file).lastModified().toSecsSinceEpoch(), qint64(1600000000));
        QCOMPARE(readAll(file), QByteArray("hello world"));

        // Null metadata with the dehydrate flag drops the content but keeps the size: the 11 bytes
        // then read as zeros and the file is sparse.
        QCOMPARE(quint32(updatePlaceholder(h, nullptr, "f2", UpdateMarkInSync | UpdateDehydrate)), quint32(CfOk));
        QCOMPARE(readAll(file), QByteArray(11, '\0'));
        QVERIFY(fileAttributes(file) & AttributeSparse);
        closeHandle(h);
        closeHandle(dir);

        // A handle that was never opened is refused.
        QCOMPARE(quint32(setPinState(Handle(), PinPinned, 0)), quint32(CfInvalidHandle));
    }

    void hydrationDriver_data()
    {
        QTest::addColumn<bool>("fail");
        QTest::newRow("delivered") << false;
        QTest::newRow("error completion") << true;
    }

    void hydrationDriver()
    {
        QFETCH(bool, fail);
        // More than one 4096-byte block, so fetchCallback() needs two transfers. The test counts
        // them below.
        contentToSend = QByteArray(6000, 'x');
        sendError = fail;
        const QString path = root() + "/h.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "h.bin", FsMetadata {1700000000, AttributeNormal, 6000}, "id", 0)),
            quint32(CfOk));
        // Zero means that no transfer was started, so real transfer ids are nonzero.
        QCOMPARE(hydrate(path), qint64(0)); // nothing connected yet
        ConnectionKey key = 0;
        QCOMPARE(quint32(connectSyncRoot(root(), CallbackTable {&fetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        fetchThread = nullptr;
        const qint64 transfer = hydrate(path);
        QVERIFY(transfer != 0);
        // Polls until the provider's thread is done. The outcome is read only after that, because
        // it still changes while the transfer is running.
        QTRY_VERIFY(hydrationOutcome(transfer).state != HydrationOutcome::Running);
        QVERIFY(fetchThread != QThread::currentThread());
        const auto outcome = hydrationOutcome(transfer);
        if (fail) {
            QCOMPARE(outcome.state, HydrationOutcome::Failed);
            // Tells an error sent by the provider from a transfer that failed in another way.
            QVERIFY(outcome.errorCompleted);
            QCOMPARE(readAll(path), QByteArray(6000, '\0'));
            QVERIFY(fileAttributes(path) & AttributeSparse);
        } else {
            QCOMPARE(outcome.state, HydrationOutcome::Hydrated);
            QCOMPARE(readAll(path), contentToSend);
            QVERIFY(!(fileAttributes(path) & AttributeSparse));
            QCOMPARE(outcome.transfers.size(), 2);
            QCOMPARE(outcome.progress.size(), 1);
            QCOMPARE(hydrate(path), qint64(0)); // hydrated: nothing to fetch
        }
        // cleanup() only unregisters the root, and that leaves connections standing, so a test
        // ends its own.
        disconnectSyncRoot(key);
    }

    void cancelRunsCallbackOnAnotherThreadAndLeavesPlaceholder()
    {
        const QString path = root() + "/c.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "c.bin", FsMetadata {1700000000, AttributeNormal, 100}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(
            quint32(connectSyncRoot(root(), CallbackTable {&waitingFetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        // Reset before hydrate(), since waitingFetchCallback() takes any count above zero as the
        // cancellation it waits for.
        cancelCalls = 0;
        cancelThread = nullptr;
        const qint64 transfer = hydrate(path);
        QVERIFY(cancelHydration(transfer));
        // Cancelling does not end the transfer on the spot. It fails once the fetch callback has
        // returned without delivering data, hence the wait.
        QTRY_COMPARE(hydrationOutcome(transfer).state, HydrationOutcome::Failed);
        QCOMPARE(cancelCalls.load(), 1);
        QVERIFY(cancelThread != QThread::currentThread());
        QVERIFY(fileAttributes(path) & AttributeSparse);
        disconnectSyncRoot(key);
    }

    void interruptedHydrationLosesItsPartialContent()
    {
        const QString path = root() + "/p.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "p.bin", FsMetadata {1700000000, AttributeNormal, 10000}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(
            quint32(connectSyncRoot(root(), CallbackTable {&partialFetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        partialWritten = false;
        releasePartial = false;
        QVERIFY(hydrate(path) != 0);
        // Makes sure the first block has been delivered before the reset; otherwise the test could
        // pass without any partial content to remove.
        QTRY_VERIFY(partialWritten);
        // A new process finds the store as the old one left it in the middle of the hydration.
        resetForTests();
        QVERIFY(fileAttributes(path) & AttributeSparse);
        // All 10000 bytes are zero again, including the 4096 that were delivered as 'p'.
        QCOMPARE(readAll(path), QByteArray(10000, '\0'));
        // Lets the fetch callback leave its loop now instead of holding its thread for the full
        // ten seconds.
        releasePartial = true;
    }

    // The user removes the placeholder in the middle of its hydration and saves a file of
    // the same name, which on ext4 may get the inode just freed: the download never
    // reaches that file.
    void fileReplacedDuringHydrationIsLeftAlone()
    {
        // The case exists only where a freed inode is handed out again at once.
        bool reused = false;
        // Up to 20 tries, because other activity on the file system may take the freed inode
        // between the removal and the next write.
        for (int i = 0; i < 20 && !reused; ++i) {
            const QString probe = root() + "/probe";
            writeFile(probe, "a");
            const quint64 before = inodeOf(probe);
            QVERIFY(QFile::remove(probe));
            writeFile(probe, "b");
            reused = inodeOf(probe) == before;
            QFile::remove(probe);
        }
        QVERIFY2(reused, "this file system does not reuse a freed inode at once");

        const QString path = root() + "/r.bin";
        // Six bytes, like the "synced" written later, so the new file can agree with the
        // placeholder in name, size and inode at once.
        QCOMPARE(quint32(createPlaceholder(root(), "r.bin", FsMetadata {1700000000, AttributeNormal, 6}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(
            quint32(connectSyncRoot(root(), CallbackTable {&lateFetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        releaseLate = false;
        // The callback stores what its delivery returned after the transfer has ended.
        constexpr int notReturnedYet = 1;
        lateResult = notReturnedYet;
        const qint64 transfer = hydrate(path);
        QVERIFY(transfer != 0);
        // The order is the point: the request is already running and waits, the file is swapped,
        // and only then may the provider deliver.
        QVERIFY(QFile::remove(path));
        writeFile(path, "synced");
        releaseLate = true;
        QTRY_VERIFY(hydrationOutcome(transfer).state != HydrationOutcome::Running);
        QCOMPARE(hydrationOutcome(transfer).state, HydrationOutcome::Failed);
        QTRY_VERIFY(lateResult != notReturnedYet);
        // The delivery itself is refused, so the provider learns that its data went nowhere.
        QCOMPARE(quint32(lateResult.load()), quint32(CfInvalidRequest));
        QCOMPARE(readAll(path), QByteArray("synced"));
        QCOMPARE(fileAttributes(path), quint32(AttributeNormal));
        disconnectSyncRoot(key);
    }

    // A second open of a file in hydration shares the running transfer; a refused one never
    // empties what the first delivered, and "hydrated" means every byte is there.
    void secondOpenJoinsTheRunningHydration()
    {
        contentToSend = QByteArray(10000, 'j');
        const QString path = root() + "/j.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "j.bin", FsMetadata {1700000000, AttributeNormal, 10000}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(
            quint32(connectSyncRoot(root(), CallbackTable {&joinFetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        joinCalls = 0;
        joinFirstBlockWritten = false;
        releaseJoin = false;
        const qint64 first = hydrate(path);
        QVERIFY(first != 0);
        QTRY_VERIFY(joinFirstBlockWritten);
        // Opened while the first request waits with one block delivered, so the file is partly
        // filled at this moment.
        const qint64 second = hydrate(path);
        QVERIFY(second != 0);
        // hydrate() may return the running transfer's id or a new one. A new one has to end before
        // the first is released, so that its refusal falls while the file is half full. A shared
        // id would still be running here, so waiting for it would fail.
        if (second != first)
            QTRY_VERIFY(hydrationOutcome(second).state != HydrationOutcome::Running);
        releaseJoin = true;
        QTRY_VERIFY(hydrationOutcome(first).state != HydrationOutcome::Running);
        QCOMPARE(hydrationOutcome(first).state, HydrationOutcome::Hydrated);
        // All 10000 bytes have to match, so a refusal that emptied the first block would show up
        // here.
        QCOMPARE(readAll(path), contentToSend);
        QVERIFY(!(fileAttributes(path) & AttributeSparse));
        disconnectSyncRoot(key);
    }

    // A block that cannot be written fails the hydration at once: the file goes back to a
    // placeholder instead of keeping a hole of zeros, and the driver reports no success.
    void writeFailureFailsTheHydration()
    {
        contentToSend = QByteArray(10000, 'w');
        const QString path = root() + "/w.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "w.bin", FsMetadata {1700000000, AttributeNormal, 10000}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(quint32(connectSyncRoot(
                     root(), CallbackTable {&recordingFetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        // The first block covers offsets 0 to 4095 and succeeds; the second write runs from 4096
        // to 9999, crosses 8192 and fails.
        failHydrationWritesFromForTests(8192);
        writeResult = 0;
        stateAfterFailedWrite = -1;
        resendResult = 0;
        const qint64 transfer = hydrate(path);
        QTRY_VERIFY(hydrationOutcome(transfer).state != HydrationOutcome::Running);
        // The transfer fails inside the provider's write, before the provider has noted it.
        QTRY_VERIFY(resendResult.load() != 0);
        // Switched off before the comparisons, because a failed comparison leaves the test at once
        // and would carry the write failure into the tests after it.
        failHydrationWritesFromForTests(-1);
        QCOMPARE(quint32(writeResult.load()), quint32(CfFail));
        // Failed at once, while the provider still runs: nothing more goes into the file.
        QCOMPARE(stateAfterFailedWrite.load(), int(HydrationOutcome::Failed));
        QCOMPARE(resendResult.load(), quint32(CfInvalidRequest));
        QCOMPARE(hydrationOutcome(transfer).state, HydrationOutcome::Failed);
        // The first block had been written successfully, so its 4096 bytes have to be taken back
        // too.
        QCOMPARE(readAll(path), QByteArray(10000, '\0'));
        QVERIFY(fileAttributes(path) & AttributeSparse);
        disconnectSyncRoot(key);
    }

    // Another object's unregistration of the root leaves this object's connection alone.
    void unregisterKeepsLiveConnections()
    {
        const QString path = root() + "/u.bin";
        QCOMPARE(quint32(createPlaceholder(root(), "u.bin", FsMetadata {1700000000, AttributeNormal, 6000}, "id", 0)),
            quint32(CfOk));
        ConnectionKey key = 0;
        QCOMPARE(quint32(connectSyncRoot(root(), CallbackTable {&fetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfOk));
        // Unregistered after connecting; the other order is refused, as syncRootLifecycle() shows.
        QCOMPARE(quint32(unregisterSyncRoot(root())), quint32(CfOk));
        contentToSend = QByteArray(6000, 'u');
        // The last row of hydrationDriver() leaves this set to true, and init() does not reset it.
        sendError = false;
        const qint64 transfer = hydrate(path);
        QVERIFY(transfer != 0);
        QTRY_VERIFY(hydrationOutcome(transfer).state != HydrationOutcome::Running);
        QCOMPARE(hydrationOutcome(transfer).state, HydrationOutcome::Hydrated);
        // The key still works although the registration it was made under is gone.
        QCOMPARE(quint32(disconnectSyncRoot(key)), quint32(CfOk));
    }

    // A store that cannot be read is kept aside and never written over; the root cannot be
    // used until then, so placeholders never pass for plain files.
    void unreadableStoreIsKeptAndStopsTheRoot_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not JSON") << "garbage";
        QTest::newRow("a link") << "link";
    }
    void unreadableStoreIsKeptAndStopsTheRoot()
    {
        QFETCH(QString, kind);
        QCOMPARE(quint32(createPlaceholder(root(), "s.bin", FsMetadata {1700000000, AttributeNormal, 10}, "id", 0)),
            quint32(CfOk));
        const QString store = TestSupport::cloudFilesStateFolder() + "/placeholders.json";
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath("target");
        if (kind == "garbage") {
            writeFile(store, "{ not a store");
        } else {
            // The link leads to a perfectly readable store. What is refused is the link itself,
            // not the content behind it.
            QVERIFY(QFile::rename(store, target));
            QVERIFY(QFile::link(target, store));
        }
        // In the garbage case there is no target, so this holds "<missing>" and the later
        // comparison still works for both rows.
        const QByteArray targetBefore = readAll(target);
        resetForTests();

        SyncRegistration reg {QStringLiteral("Prov"), QStringLiteral("1.0"), QUuid::createUuid()};
        // The same call with the same flag succeeded in init(), so the store is the one thing that
        // changed.
        QCOMPARE(quint32(registerSyncRoot(root(), reg, SyncPolicies(), RegisterUpdate)), quint32(CfMetadataCorrupt));
        ConnectionKey key = 0;
        QCOMPARE(quint32(connectSyncRoot(root(), CallbackTable {&fetchCallback, &cancelCallback}, nullptr, 0, &key)),
            quint32(CfMetadataCorrupt));
        QCOMPARE(quint32(createPlaceholder(root(), "t.bin", FsMetadata {1700000000, AttributeNormal, 10}, "id", 0)),
            quint32(CfMetadataCorrupt));
        // The refusal has to come before the file is created, or a file without a stored state
        // would be left behind.
        QVERIFY(!QFileInfo::exists(root() + "/t.bin"));
        QVERIFY2(storeError().contains(store), qPrintable(storeError()));

        // Kept aside, as it was.
        const auto aside = QDir(TestSupport::cloudFilesStateFolder())
                               .entryList({"placeholders.json.unreadable-*"}, QDir::AllEntries | QDir::System);
        // Three calls ran into the damaged store, yet it is put aside just once.
        QCOMPARE(aside.size(), 1);
        if (kind == "garbage")
            QCOMPARE(readAll(TestSupport::cloudFilesStateFolder() + "/" + aside.first()), QByteArray("{ not a store"));
        QCOMPARE(readAll(target), targetBefore);
        // init() removes only placeholders.json. Files left aside would be counted again by the
        // next row.
        for (const auto &name : aside)
            QFile::remove(TestSupport::cloudFilesStateFolder() + "/" + name);
        // Clears the failed state from memory, so cleanup() can unregister the root as usual.
        resetForTests();
    }

    void identifiersAndTexts()
    {
        // Only the prefix is compared, because the rest depends on the user who runs the test.
        QVERIFY(currentUserSid().startsWith(QStringLiteral("S-1-22-1-")));
        // A code without a text of its own falls back to its value in hexadecimal, so a report
        // still identifies the error.
        QCOMPARE(errorText(HResult(0x80041234)), QStringLiteral("Unknown error 0x80041234"));
        QVERIFY(!errorText(HResult(CfNotACloudFile)).isEmpty());
    }
};

// The QTRY checks process events while they wait, so they need the QCoreApplication created here.
QTEST_GUILESS_MAIN(TestCloudFiles)
#include "testcloudfiles.moc"
