/*
 * Wraps the cloud files calls for sync roots, placeholders and pin states, and serves the
 * platform's fetch and cancel callbacks. A fetch arrives on a callback thread and is handed to the
 * owning VfsCfApi object by queued calls; the content comes back over a local socket and goes on
 * to the platform in blocks. Callback threads reach the owner through the set of live contexts, so
 * an object must be registered before its root is connected and unregistered before it dies. The
 * placeholder functions take paths and close the handles they open before they return.
 */
#include "cfapiwrapper.h"

#include "config/theme.h"
#include "filesystembase.h"
#include "hydrationjob.h"
#include "shellextensions.h"
#include "utility.h"
#include "vfs_cfapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcCfApiWrapper, "pellaris.sync.vfs.cfapi.wrapper", QtInfoMsg)

namespace CfApi = Platform::CloudFiles;

namespace {

// A sync root has its own subkey below this one, named by syncRootId().
const QString syncRootManagerKey =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

// Data goes to the platform in multiples of this size, apart from the transfer that completes the
// file.
constexpr int blockSize = 4096;
constexpr int socketConnectTimeoutMs = 30000;
// Bounds on every wait of a callback thread: a hydration that never completes fails the
// program's open instead of blocking it for ever.
constexpr int defaultHydrationReplyTimeoutMs = 60000;
// Started anew whenever data arrives, so it bounds the silence and not the length of a download.
constexpr int transferIdleTimeoutMs = 120000;
constexpr int finalizeTimeoutMs = 60000;

/// DRAVIK_HYDRATION_REPLY_TIMEOUT_MS shortens the wait for tests of a late answer.
int hydrationReplyTimeoutMs()
{
    bool ok = false;
    const int configured = qEnvironmentVariableIntValue("DRAVIK_HYDRATION_REPLY_TIMEOUT_MS", &ok);
    // Unset, non-numeric, zero and negative values fall back to 60000; a setting of 250 gives 250.
    return ok && configured > 0 ? configured : defaultHydrationReplyTimeoutMs;
}

QString errorText(CfApi::HResult code)
{
    return CfApi::errorText(code);
}

CfApi::PinState cfPinStateFromPinState(PinState state)
{
    switch (state) {
    case PinState::Inherited:
        return CfApi::PinInherit;
    case PinState::AlwaysLocal:
        return CfApi::PinPinned;
    case PinState::OnlineOnly:
        return CfApi::PinUnpinned;
    case PinState::Unspecified:
        return CfApi::PinUnspecified;
    case PinState::Excluded:
        return CfApi::PinExcluded;
    }
    // Reached for a value that none of the cases names.
    return CfApi::PinExcluded;
}

PinState pinStateFromCfPinState(int state)
{
    switch (state) {
    case CfApi::PinPinned:
        return PinState::AlwaysLocal;
    case CfApi::PinUnpinned:
        return PinState::OnlineOnly;
    case CfApi::PinUnspecified:
        return PinState::Unspecified;
    case CfApi::PinExcluded:
        return PinState::Excluded;
    // PinInherit arrives here as well, together with values this code doesn't know, so the five
    // states above survive a round trip through both functions.
    default:
        return PinState::Inherited;
    }
}

/// The file id as UTF-16 with its terminating NUL, as every placeholder carries it.
QByteArray identityBlob(const QByteArray &fileId)
{
    const QString text = QString::fromUtf8(fileId);
    // Two bytes per UTF-16 unit, and two more for the NUL: the id ab12 gives 4 * 2 + 2 = 10 bytes.
    // This constructor copies, so the blob doesn't depend on the local string.
    QByteArray blob(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    blob.append('\0').append('\0');
    return blob;
}

QString syncRootId(
    const QString &providerName, const QString &sid, const QString &accountDisplayName, const QString &folderAlias)
{
    // One call with four arguments fills the places in a single pass, so a percent sign inside a
    // name isn't expanded again. Provider P, SID S, account A and alias 1 give P!S!A!1.
    return QStringLiteral("%1!%2!%3!%4").arg(providerName, sid, accountDisplayName, folderAlias);
}

// Writes the values that make Explorer show the folder as a sync root. Without a SID it returns
// false before touching the registry, because the SID is part of the key name.
bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias,
    const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName,
    const QString &syncRootPath)
{
    const QString sid = CfApiWrapper::retrieveWindowsSid();
    if (sid.isEmpty()) {
        qCWarning(lcCfApiWrapper)
            << "Failed to set Registry keys for shell integration, as windowsSid is empty. Progress bar will not work.";
        return false;
    }
    const QString key =
        syncRootManagerKey + QLatin1Char('\\') + syncRootId(providerName, sid, accountDisplayName, folderAlias);
    // Below this key the user's SID is the name of a value and the folder path its data;
    // deleteSyncRootRegistryKey() finds the root again by that pair.
    const QString userKey = key + QStringLiteral("\\UserSyncRoots\\");

    struct Entry
    {
        QString key;
        QString name;
        quint32 type;
        QVariant value;
    };
    const QString flagsName = QStringLiteral("Flags");
    const QString displayNameName = QStringLiteral("DisplayNameResource");
    const QString iconName = QStringLiteral("IconResource");
    const QString customStateName = QStringLiteral("CustomStateHandler");
    const QString thumbnailName = QStringLiteral("ThumbnailProvider");
    const QString namespaceName = QStringLiteral("NamespaceCLSID");
    // Points to the first icon in the program's own executable.
    const QString icon = QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral(",0");
    const QVector<Entry> entries {
        Entry {key, flagsName, REG_DWORD, QVariant(Theme::instance()->enforceVirtualFilesSyncFolder() ? 2 : 34)},
        Entry {key, displayNameName, REG_EXPAND_SZ, QVariant(displayName)},
        Entry {key, iconName, REG_EXPAND_SZ, QVariant(icon)},
        Entry {userKey, sid, REG_SZ, QVariant(syncRootPath)},
        Entry {key, customStateName, REG_SZ, QVariant(cfapi::customStateHandlerClsid())},
        Entry {key, thumbnailName, REG_SZ, QVariant(cfapi::thumbnailHandlerClsid())},
        Entry {key, namespaceName, REG_SZ, QVariant(navigationPaneClsid)},
    };
    for (const auto &entry : entries) {
        if (!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, entry.key, entry.name, entry.type, entry.value)) {
            qCWarning(lcCfApiWrapper)
                << "Failed to set Registry keys for shell integration. Progress bar will not work.";
            // Takes back the values written before the failing one, so that no half-filled entry
            // stays behind.
            Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, key);
            return false;
        }
    }
    qCInfo(lcCfApiWrapper) << "Successfully set Registry keys for shell integration at:" << key
                           << ". Progress bar will work.";
    return true;
}

// Finds the subkeys to delete by walking the manager key, since the folder alias that completes a
// key name isn't known here. A missing manager key counts as success: there is nothing to delete.
bool deleteSyncRootRegistryKey(
    const QString &syncRootPath, const QString &providerName, const QString &accountDisplayName)
{
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return true;
    const QString sid = CfApiWrapper::retrieveWindowsSid();
    if (sid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Failed to delete Registry key for shell integration on path" << syncRootPath
                                  << ". Because windowsSid is empty.";
        return false;
    }
    const QString prefix = QStringLiteral("%1!%2!%3").arg(providerName, sid, accountDisplayName);
    bool result = true;
    QStringList toDelete;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &name) {
        if (!name.startsWith(prefix))
            return;
        const QString userKey = syncRootManagerKey + QLatin1Char('\\') + name + QStringLiteral("\\UserSyncRoots\\");
        // The name prefix also fits the account's other folders; the stored path picks the one
        // that is meant.
        if (Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, userKey, sid).toString() == syncRootPath)
            toDelete.append(name);
    });
    // Deleted after the walk, so the walk never sees a key vanish under it.
    for (const auto &name : qAsConst(toDelete))
        result = Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootManagerKey + QLatin1Char('\\') + name);
    return result;
}

void closeCfHandle(CfApi::Handle &handle)
{
    CfApi::closeHandle(handle);
}

// Gives an empty FileHandle a deleter to point to.
void noCloseHandle(CfApi::Handle &) { }

// Fits the make_unique allocation in readPlaceholderInfo(), which hands the object over with
// release().
void freePlaceholderInfo(CfApi::PlaceholderBasicInfo *info)
{
    delete info;
}

void noFreePlaceholderInfo(CfApi::PlaceholderBasicInfo *) { }

// ---- data transfer (callback threads) ----

// The virtual-file objects alive now. A callback thread touches its context only while it
// holds the lock and finds it here, so a folder that goes away mid-request is never reached.
QMutex liveContextsMutex;
QSet<const VfsCfApi *> liveContexts;

// Returns false without calling f when the object is gone. The lock is held while f runs, which
// makes unregisterContext() wait and so keeps the object alive. f must therefore be short, and
// must not call withLiveVfs() again, because the mutex isn't recursive.
template<class F> bool withLiveVfs(VfsCfApi *vfs, F f)
{
    QMutexLocker lock(&liveContextsMutex);
    if (!liveContexts.contains(vfs))
        return false;
    f();
    return true;
}

/// False when the data did not reach the file: the hydration has failed then.
bool cfApiSendTransferInfo(CfApi::ConnectionKey key, qint64 transferKey, quint32 status, const char *buffer,
    qint64 offset, qint64 length, qint64 total)
{
    const auto result = CfApi::transferData(key, transferKey, status, buffer, offset, length);
    if (result != CfApi::CfOk) {
        qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey, 16) << ":" << result
                                   << errorText(result);
        return false;
    }
    // The transfer that reaches the end of the file needs no progress report.
    if (offset + length == total)
        return true;
    // A failed report is logged and nothing more: the data itself has been accepted, so the result
    // stays true.
    const auto progress = CfApi::reportProviderProgress(key, transferKey, total, offset);
    if (progress != CfApi::CfOk) {
        qCCritical(lcCfApiWrapper) << "Couldn't report provider progress" << QString::number(transferKey, 16) << ":"
                                   << progress << errorText(progress);
    }
    return true;
}

/// Runs fn on the object's thread and waits for its result within timeoutMs; nothing when
/// the object is gone or does not answer in time. The shared state lets this thread stop
/// waiting without leaving the queued call anything dangling.
Optional<int> runOnOwner(VfsCfApi *vfs, std::function<int(VfsCfApi *)> fn, int timeoutMs)
{
    // Owned jointly by the waiting thread and the queued lambda. After a timeout the lambda can
    // still write its result here, and whichever lets go last frees it.
    struct Call
    {
        QSemaphore done;
        int result = 0;
    };
    auto call = QSharedPointer<Call>::create();
    bool invoked = false;
    // With the object as context, a call still queued when it goes away is dropped.
    withLiveVfs(vfs, [&] {
        // Queued, so the lock is held for the posting and not while fn runs. This must not be
        // called on the owner's thread: the wait would block the event loop that has to run fn,
        // and end in the timeout.
        invoked = QMetaObject::invokeMethod(
            vfs,
            [vfs, fn, call] {
                call->result = fn(vfs);
                call->done.release();
            },
            Qt::QueuedConnection);
    });
    // The lambda stores the result before it releases the semaphore, so the result is read after a
    // successful acquire and not otherwise.
    if (!invoked || !call->done.tryAcquire(1, timeoutMs))
        return {};
    return call->result;
}

/// Ends a request the callback no longer waits for: cancelled and finalized on the owner
/// thread, after anything already queued for it, so that no job is left holding the path.
void abandonHydrationRequest(VfsCfApi *vfs, const QString &requestId, const QString &path)
{
    withLiveVfs(vfs, [&] {
        QMetaObject::invokeMethod(
            vfs,
            [vfs, requestId, path] {
                // Both steps sit in one queued call, which fixes their order: cancel first, then
                // finalize.
                vfs->cancelHydration(requestId, path);
                vfs->finalizeHydrationJob(requestId);
            },
            Qt::QueuedConnection);
    });
}

/// Whether the other end of a local socket runs as this user.
bool peerIsThisUser(QLocalSocket &socket)
{
    struct ucred cred
    {
    };
    socklen_t len = sizeof(cred);
    // Asks the kernel for the user id of the process at the other end; a query that fails counts
    // as another user.
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

// Blocks for up to 30 seconds. True means that the socket is connected and its peer runs under the
// same user id; the two failures are told apart in the log alone.
bool connectSocket(QLocalSocket &socket, const QString &name)
{
    socket.connectToServer(HydrationJob::serverPath(name), QIODevice::ReadWrite);
    if (!socket.waitForConnected(socketConnectTimeoutMs)) {
        qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << name << socket.error() << socket.errorString();
        return false;
    }
    if (!peerIsThisUser(socket)) {
        qCWarning(lcCfApiWrapper) << "Couldn't connect the socket" << name << "served by another user";
        // Drops the connection at once, before anything is read from it.
        socket.abort();
        return false;
    }
    return true;
}

// Serves one fetch and blocks the callback thread until it is settled. It asks the owner for a
// hydration and waits for the reply, connects the data and cancellation sockets, passes blocks on
// while they arrive, checks the job's status, sends the last block and finalizes the job. A return
// without sendTransferError() happens in one case: the content is complete and the job was
// finalized with Success.
void cfApiFetchDataCallback(const CfApi::CallbackInfo &info)
{
    qCDebug(lcCfApiWrapper) << "Fetch data callback called. File size:" << info.fileSize;
    auto vfs = static_cast<VfsCfApi *>(info.callbackContext);
    const QString path = info.volumeDosName + info.normalizedPath;
    // The transfer key in hexadecimal names the request in the signals, in both sockets and in the
    // cancel callback: key 255 becomes ff.
    const QString requestId = QString::number(info.transferKey, 16);

    // Fails the range the platform asked for, so the program waiting on the file gets an error
    // instead of hanging.
    const auto sendTransferError = [&] {
        cfApiSendTransferInfo(info.connectionKey, info.transferKey, CfApi::StatusUnsuccessful, nullptr,
            info.requiredFileOffset, info.requiredLength, info.fileSize);
    };

    bool hydrationRequestResult = false;
    {
        QEventLoop loop;
        bool invoked = false;
        // Connected before the request goes out, so that a quick answer is not missed.
        withLiveVfs(vfs, [&] {
            // The loop is the context object and lives on this thread, so the lambda runs here
            // during exec() although the owner emits the signal elsewhere. That is why the
            // captured locals need no lock.
            QObject::connect(vfs, &VfsCfApi::hydrationRequestReady, &loop, [&](const QString &id) {
                if (id == requestId) {
                    hydrationRequestResult = true;
                    loop.quit();
                }
            });
            QObject::connect(vfs, &VfsCfApi::hydrationRequestFailed, &loop, [&](const QString &id) {
                if (id == requestId) {
                    hydrationRequestResult = false;
                    loop.quit();
                }
            });
            invoked = QMetaObject::invokeMethod(
                vfs, "requestHydration", Qt::QueuedConnection, Q_ARG(QString, requestId), Q_ARG(QString, path));
        });
        if (!invoked) {
            qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << path << requestId;
            withLiveVfs(vfs, [&] { QObject::disconnect(vfs, nullptr, &loop, nullptr); });
            sendTransferError();
            return;
        }
        // A timeout leaves the result false and so takes the same way out as a refusal.
        QTimer::singleShot(hydrationReplyTimeoutMs(), &loop, [&] {
            qCWarning(lcCfApiWrapper) << "No reply to the hydration request" << requestId << "in time";
            loop.quit();
        });
        loop.exec();
        // Looked up again under the lock, since the owner may have gone away while the loop was
        // running.
        withLiveVfs(vfs, [&] { QObject::disconnect(vfs, nullptr, &loop, nullptr); });
    }
    qCInfo(lcCfApiWrapper) << "VFS replied for hydration of" << path << requestId
                           << "status was:" << hydrationRequestResult;
    if (!hydrationRequestResult) {
        // A request answered after this wait ended would start a job nobody serves.
        abandonHydrationRequest(vfs, requestId, path);
        sendTransferError();
        return;
    }

    QLocalSocket dataSocket;
    // Carries a sign and no content: once bytes arrive here, the request counts as cancelled.
    QLocalSocket cancellationSocket;
    if (!connectSocket(dataSocket, requestId) ||
        !connectSocket(cancellationSocket, requestId + QStringLiteral(":cancellation"))) {
        // The job is ended and finalized all the same, so that it does not hold the path.
        abandonHydrationRequest(vfs, requestId, path);
        sendTransferError();
        return;
    }

    bool cancelled = false;
    bool failed = false;
    qint64 dataOffset = 0;
    // Bytes received but not yet handed over; the first of them belongs at file offset dataOffset.
    QByteArray protrudingData;

    const auto transfer = [&](const QByteArray &received) {
        // An empty read is a wake-up whose bytes an earlier read took, not the end: ending would fail a good hydration.
        if (received.isEmpty() || failed)
            return;
        // Bytes held back earlier come first, which keeps the stream in file order.
        QByteArray data = protrudingData + received;
        protrudingData.clear();
        if (dataOffset + data.size() > info.fileSize) {
            // More than the file holds: the content is not the file's.
            qCWarning(lcCfApiWrapper) << "Received more data than the file size for request" << requestId;
            failed = true;
            return;
        }
        // Rounds down to whole blocks. If a file of 10000 bytes arrives at once, 10000 - 1808 =
        // 8192 bytes go out and 1808 stay. For a file of 8192 bytes the next check lowers 8192 to
        // 4096, so its final block stays behind too.
        qint64 sendLength = data.size() - data.size() % blockSize;
        // The transfer that completes the file is held back until the job has succeeded.
        if (dataOffset + sendLength == info.fileSize)
            sendLength -= blockSize;
        // Less than one block, or nothing but the file's final block: keep it all until more
        // arrives or the job is done.
        if (sendLength <= 0) {
            protrudingData = data;
            return;
        }
        protrudingData = data.mid(int(sendLength));
        if (!cfApiSendTransferInfo(info.connectionKey, info.transferKey, CfApi::StatusSuccess, data.constData(),
                dataOffset, sendLength, info.fileSize)) {
            failed = true;
            return;
        }
        // Advances by the bytes sent and not by those received, so dataOffset remains a multiple
        // of 4096 and below the file size.
        dataOffset += sendLength;
    };

    {
        QEventLoop loop;
        QTimer idle;
        idle.setSingleShot(true);
        idle.setInterval(transferIdleTimeoutMs);
        QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
            qCWarning(lcCfApiWrapper) << "Hydration of" << requestId << "stalled";
            failed = true;
            loop.quit();
        });
        // Sets the flag without leaving the loop. The loop still ends with the finished signal or
        // the idle timeout, and data that arrives meanwhile is left unread.
        QObject::connect(&cancellationSocket, &QLocalSocket::readyRead, &loop, [&] { cancelled = true; });
        QObject::connect(&dataSocket, &QLocalSocket::readyRead, &loop, [&] {
            // Comes before the test for cancellation, so arriving data pushes the idle timeout
            // back for a cancelled request too.
            idle.start();
            if (cancelled) {
                qCDebug(lcCfApiWrapper) << "Don't transfer data because request" << requestId << "was cancelled";
                return;
            }
            transfer(dataSocket.readAll());
        });
        // An owner that is already gone can't emit the finished signal; the wait is skipped then
        // and the request fails.
        const bool alive = withLiveVfs(vfs, [&] {
            QObject::connect(vfs, &VfsCfApi::hydrationRequestFinished, &loop, [&](const QString &id) {
                qCDebug(lcCfApiWrapper) << "Hydration finished for request" << id;
                if (id == requestId)
                    loop.quit();
            });
        });
        idle.start();
        if (alive)
            loop.exec();
        else
            failed = true;
        withLiveVfs(vfs, [&] { QObject::disconnect(vfs, nullptr, &loop, nullptr); });
    }

    // Bytes still on their way when the job finished belong to the file as well.
    if (!cancelled && !failed) {
        // Takes what is buffered, then waits up to 5 seconds for each further arrival while the
        // socket stays connected, and reads once more for bytes that came along with the
        // disconnect. Empty reads do no harm, as transfer() ignores them.
        transfer(dataSocket.readAll());
        while (dataSocket.state() == QLocalSocket::ConnectedState && dataSocket.waitForReadyRead(5000))
            transfer(dataSocket.readAll());
        transfer(dataSocket.readAll());
    }
    // Catches a cancellation whose bytes arrived too late for the loop to run the lambda above.
    if (!cancelled && cancellationSocket.bytesAvailable() > 0)
        cancelled = true;
    // For the file of 10000 bytes, 8192 sent and 1808 held back add up to 10000. An empty file is
    // complete with 0 + 0 = 0.
    bool complete = !cancelled && !failed && dataOffset + protrudingData.size() == info.fileSize;

    // The block that completes the file goes out only once the job has succeeded, and the
    // journal says hydrated only once that block is on the disk.
    if (complete) {
        const auto status = runOnOwner(
            vfs, [requestId](VfsCfApi *owner) { return owner->hydrationJobStatus(requestId); }, finalizeTimeoutMs);
        // An empty status, from an owner that is gone or slow to answer, counts as a job that did
        // not succeed.
        complete = status && *status == int(HydrationJob::Success);
        // Nothing is held back here when the file has size 0; a longer file has its last bytes
        // still waiting.
        if (complete && !protrudingData.isEmpty()) {
            qCDebug(lcCfApiWrapper) << "Send remaining protruding data. Size:" << protrudingData.size();
            complete = cfApiSendTransferInfo(info.connectionKey, info.transferKey, CfApi::StatusSuccess,
                protrudingData.constData(), dataOffset, protrudingData.size(), info.fileSize);
        }
    }
    if (!cancelled && !complete) {
        qCWarning(lcCfApiWrapper) << "Hydration of" << path << "did not complete:" << dataOffset << "of"
                                  << info.fileSize << "bytes written";
        // Posted ahead of the finalize call below, so failHydrationJob() runs first on the owner's
        // thread.
        withLiveVfs(vfs, [&] {
            QMetaObject::invokeMethod(vfs, "failHydrationJob", Qt::QueuedConnection, Q_ARG(QString, requestId));
        });
    }

    // Runs for cancelled and failed transfers as well, since the job has to be finalized whatever
    // became of the data.
    const auto finalizeResult = runOnOwner(
        vfs, [requestId](VfsCfApi *owner) { return owner->finalizeHydrationJob(requestId); }, finalizeTimeoutMs);
    if (!finalizeResult)
        qCCritical(lcCfApiWrapper) << "Failed to finalize hydration job for" << path << requestId << "in time";

    if (complete && finalizeResult && *finalizeResult == int(HydrationJob::Success))
        return;
    // Also reached when the whole content went out but the job was not finalized with Success in
    // time.
    sendTransferError();
}

// Posts the cancellation to the owner and returns without waiting. The request id is built the
// same way as in the fetch callback, so both name the same request.
void cfApiCancelFetchData(const CfApi::CallbackInfo &info)
{
    auto vfs = static_cast<VfsCfApi *>(info.callbackContext);
    const QString path = info.volumeDosName + info.normalizedPath;
    qCInfo(lcCfApiWrapper) << "Cancel fetch data of" << path;
    const QString requestId = QString::number(info.transferKey, 16);
    bool invoked = false;
    withLiveVfs(vfs, [&] {
        invoked = QMetaObject::invokeMethod(
            vfs, "cancelHydration", Qt::QueuedConnection, Q_ARG(QString, requestId), Q_ARG(QString, path));
    });
    if (!invoked)
        qCCritical(lcCfApiWrapper) << "Failed to cancel hydration for" << path << requestId;
}

} // namespace

namespace CfApiWrapper {

// Has to come before connectSyncRoot() for the same object: a fetch whose context isn't in the set
// is answered with an error.
void registerContext(const VfsCfApi *vfs)
{
    QMutexLocker lock(&liveContextsMutex);
    liveContexts.insert(vfs);
}

// Waits while a callback is inside withLiveVfs(). Once this returns, callbacks no longer find the
// object, so the call belongs ahead of the object's destruction.
void unregisterContext(const VfsCfApi *vfs)
{
    QMutexLocker lock(&liveContextsMutex);
    liveContexts.remove(vfs);
}

// The value lives in its own allocation and starts as 0; connectSyncRoot() lets the platform fill
// it through get().
ConnectionKey::ConnectionKey()
    : _data(std::make_unique<Platform::CloudFiles::ConnectionKey>(0))
{ }

FileHandle::FileHandle()
    : _deleter(&noCloseHandle)
{ }

FileHandle::FileHandle(const CfApi::Handle &handle, Deleter deleter)
    : _handle(handle)
    , _deleter(deleter)
{ }

FileHandle::FileHandle(FileHandle &&other) noexcept
    : _handle(other._handle)
    , _deleter(other._deleter)
{
    // Leaves the source empty, so that its destructor doesn't close a handle that now belongs to
    // this object.
    other._handle = CfApi::Handle();
    other._deleter = &noCloseHandle;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    // Without this test a self-assignment would close the handle and then lose it.
    if (this != &other) {
        // The handle held so far is closed before it is overwritten, or it would leak.
        if (_handle)
            _deleter(_handle);
        _handle = other._handle;
        _deleter = other._deleter;
        other._handle = CfApi::Handle();
        other._deleter = &noCloseHandle;
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (_handle)
        _deleter(_handle);
}

// Owns the info block the way FileHandle owns its handle: a move empties the source, and the
// deleter runs for a non-null pointer alone.
PlaceHolderInfo::PlaceHolderInfo()
    : _data(nullptr)
    , _deleter(&noFreePlaceholderInfo)
{ }

PlaceHolderInfo::PlaceHolderInfo(CfApi::PlaceholderBasicInfo *data, Deleter deleter)
    : _data(data)
    , _deleter(deleter)
{ }

PlaceHolderInfo::PlaceHolderInfo(PlaceHolderInfo &&other) noexcept
    : _data(other._data)
    , _deleter(other._deleter)
{
    other._data = nullptr;
    other._deleter = &noFreePlaceholderInfo;
}

PlaceHolderInfo &PlaceHolderInfo::operator=(PlaceHolderInfo &&other) noexcept
{
    if (this != &other) {
        if (_data)
            _deleter(_data);
        _data = other._data;
        _deleter = other._deleter;
        other._data = nullptr;
        other._deleter = &noFreePlaceholderInfo;
    }
    return *this;
}

PlaceHolderInfo::~PlaceHolderInfo()
{
    if (_data)
        _deleter(_data);
}

// Empty means that no placeholder info could be read, as opposed to a placeholder that reports
// Inherited.
Optional<PinState> PlaceHolderInfo::pinState() const
{
    if (!_data)
        return {};
    return pinStateFromCfPinState(_data->pinState);
}

QString retrieveWindowsSid()
{
    return CfApi::currentUserSid();
}

Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
    const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
    const QString &accountDisplayName)
{
    // A failure here costs the shell integration and nothing else, so it is logged and the
    // registration goes on.
    if (!createSyncRootRegistryKeys(
            providerName, folderAlias, navigationPaneClsid, displayName, accountDisplayName, path)) {
        qCWarning(lcCfApiWrapper) << "Failed to create the registry key for path:" << path;
    }
    CfApi::SyncRegistration registration;
    registration.providerName = providerName;
    registration.providerVersion = providerVersion;
    registration.providerId = QUuid::createUuid();
    CfApi::SyncPolicies policies;
    policies.hydration = 2; // full
    policies.population = 3; // always full
    policies.inSync = 0x80000000; // preserve in-sync for the sync engine
    policies.hardLink = 0;
    const auto result = CfApi::registerSyncRoot(path, registration, policies, CfApi::RegisterUpdate);
    // A corrupt metadata store is reported with its own text instead of the general one for the
    // code.
    if (result == CfApi::HResult(CfApi::CfMetadataCorrupt))
        return CfApi::storeError();
    if (result != CfApi::CfOk)
        return errorText(result);
    return {};
}

Result<void, QString> unregisterSyncRoot(
    const QString &path, const QString &providerName, const QString &accountDisplayName)
{
    // A key that can't be deleted doesn't stop the sync root itself from being unregistered.
    if (!deleteSyncRootRegistryKey(path, providerName, accountDisplayName))
        qCWarning(lcCfApiWrapper) << "Failed to delete the registry key for path:" << path;
    const auto result = CfApi::unregisterSyncRoot(path);
    if (result != CfApi::CfOk)
        return errorText(result);
    return {};
}

Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context)
{
    ConnectionKey key;
    CfApi::CallbackTable callbacks;
    callbacks.fetchData = &cfApiFetchDataCallback;
    callbacks.cancelFetchData = &cfApiCancelFetchData;
    // The context comes back as callbackContext in the callbacks, which cast it to VfsCfApi, so
    // the pointer passed here must have exactly that type.
    const auto result = CfApi::connectSyncRoot(path, callbacks, context, 6, key.get());
    if (result == CfApi::HResult(CfApi::CfMetadataCorrupt))
        return CfApi::storeError();
    if (result != CfApi::CfOk)
        return errorText(result);
    return {std::move(key)};
}

Result<void, QString> disconnectSyncRoot(ConnectionKey &&key)
{
    // A key that tests false is answered with the not-connected error, without a call to the
    // platform and without reading through get().
    if (!key)
        return errorText(CfApi::HResult(CfApi::CfNotConnected));
    const auto result = CfApi::disconnectSyncRoot(*key.get());
    if (result != CfApi::CfOk)
        return errorText(result);
    return {};
}

bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName)
{
    const QString sid = retrieveWindowsSid();
    if (sid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Could not retrieve Windows Sid.";
        return false;
    }
    // The closing exclamation mark ends the account name, so account bob doesn't match an entry of
    // account bobby.
    const QString prefix = QStringLiteral("%1!%2!%3!").arg(providerName, sid, accountDisplayName);
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return false;
    bool found = false;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &name) {
        if (name.startsWith(prefix))
            found = true;
    });
    return found;
}

// Picks the way to open by the kind of path: directories through openFileWithOplock(), regular
// files through createFile(). An empty path, a missing one, a symbolic link or a special file
// gives an empty handle. The caller owns the result, and it closes itself.
FileHandle handleForPath(const QString &path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. With or without a target, links get
    // past this test and end at the empty return below.
    if (!info.exists() && !info.isSymLink())
        return {};
    if (info.isDir() && !info.isSymLink()) {
        CfApi::Handle handle;
        const auto result = CfApi::openFileWithOplock(path, &handle);
        if (result != CfApi::CfOk) {
            qCWarning(lcCfApiWrapper) << "Could not open handle for " << path << " result: " << errorText(result);
            return {};
        }
        return {handle, &closeCfHandle};
    }
    if (info.isFile() && !info.isSymLink()) {
        CfApi::Handle handle = CfApi::createFile(path);
        if (!handle) {
            qCCritical(lcCfApiWrapper) << "Could not CreateFile for longpath:" << path << "with error:" << errno;
            return {};
        }
        return {handle, &closeCfHandle};
    }
    return {};
}

PlaceHolderInfo readPlaceholderInfo(const QString &path)
{
    constexpr int bufferSize = 160;
    const auto handle = handleForPath(path);
    auto info = std::make_unique<CfApi::PlaceholderBasicInfo>();
    const auto result = CfApi::getPlaceholderInfo(handle.get(), bufferSize, info.get());
    // An empty result says that no info could be read, not why: an ordinary file and a failed call
    // look the same to the caller.
    if (result != CfApi::CfOk)
        return {};
    // release() passes the ownership on to the returned object, whose deleter frees the block.
    return {info.release(), &freePlaceholderInfo};
}

// Appends a hint to the message when a path segment begins with '#'. For /a/#b/c the segment #b
// matches; /a/b#c has no '#' straight after a slash and returns the message unchanged.
QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &message)
{
    const QString normalised = QDir::fromNativeSeparators(path);
    if (!normalised.contains(QStringLiteral("/#")))
        return message;
    const auto segments = normalised.split(QLatin1Char('/'));
    for (const auto &segment : segments) {
        if (segment.startsWith(QLatin1Char('#'))) {
            qCInfo(lcCfApiWrapper).noquote() << "Failed to create/update a placeholder for path "
                                             << "\"" << normalised << "\""
                                             << " that has a leading '#'.";
            return message + QStringLiteral(": ") +
                QCoreApplication::translate(
                    "CfApiWrapper", "Paths beginning with '#' character are not supported in VFS mode.");
        }
    }
    return message;
}

Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    // Zero and negative times are turned down before anything on the disk is touched.
    if (modtime <= 0) {
        return QStringLiteral("Could not update metadata due to invalid modification time for %1: %2")
            .arg(path)
            .arg(modtime);
    }
    const QFileInfo fileInfo(path);
    const QString directory = QDir::toNativeSeparators(fileInfo.absolutePath());
    CfApi::FsMetadata metadata;
    metadata.modificationTime = modtime;
    metadata.attributes = CfApi::AttributeNormal;
    metadata.fileSize = size;
    quint32 flags = CfApi::CreateMarkInSync;
    // A directory that is already at this path is described as one, with size 0 whatever size the
    // caller passed.
    if (fileInfo.isDir() && !fileInfo.isSymLink()) {
        flags |= CfApi::CreateDisableOnDemandPopulation;
        metadata.attributes = CfApi::AttributeDirectory;
        metadata.fileSize = 0;
    }
    qCDebug(lcCfApiWrapper) << "CfCreatePlaceholders" << path << modtime;
    const auto result = CfApi::createPlaceholder(directory, fileInfo.fileName(), metadata, identityBlob(fileId), flags);
    if (result != CfApi::CfOk) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholder info for" << path << ":" << errorText(result);
        return QStringLiteral("Couldn't create placeholder info");
    }
    // The pin state comes last because it is set on the placeholder just created. An unpinned
    // parent makes the new item OnlineOnly; another state, or a parent without info, gives
    // Inherited.
    const auto parentInfo = readPlaceholderInfo(directory);
    const auto state =
        parentInfo && parentInfo->pinState == CfApi::PinUnpinned ? PinState::OnlineOnly : PinState::Inherited;
    if (!setPinState(path, state, NoRecurse))
        return QStringLiteral("Couldn't set the default inherit pin state");
    return {};
}

Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath)
{
    Q_UNUSED(modtime)
    Q_UNUSED(size)
    CfApi::HResult result;
    {
        // The inner scope closes this handle before setPinState() opens its own for the same path.
        const auto handle = handleForPath(path);
        result = CfApi::convertToPlaceholder(handle.get(), identityBlob(fileId), CfApi::ConvertMarkInSync);
    }
    if (result != CfApi::CfOk) {
        const auto message =
            createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't convert to placeholder"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << errorText(result);
        return message;
    }
    const auto replacedInfo = readPlaceholderInfo(replacesPath);
    // The file takes over the pin state of the one it replaces, or inherits when nothing can be
    // read for that path.
    const auto state = replacedInfo ? pinStateFromCfPinState(replacedInfo->pinState) : PinState::Inherited;
    return setPinState(path, state, NoRecurse);
}

namespace {
enum CfApiUpdateMetadataType {
    MarkInSyncOnly = 0,
    AllMetadata = 1,
};

// Does the work for the full update and for the one that just marks the file in sync. The pin
// state is read before the update and written back after it. With a replacesPath it is read from
// there, so a file that takes another's place gets that one's state.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderState(const QString &path, qint64 modtime,
    qint64 size, const QByteArray &fileId, const QString &replacesPath, CfApiUpdateMetadataType updateType)
{
    // MarkInSyncOnly comes with a modtime of 0 and is exempt, since its metadata is not passed on.
    if (updateType == AllMetadata && modtime <= 0) {
        return {QStringLiteral("Could not update metadata due to invalid modification time for %1: %2")
                    .arg(path)
                    .arg(modtime)};
    }
    const auto info = readPlaceholderInfo(replacesPath.isEmpty() ? path : replacesPath);
    if (!info)
        return {QStringLiteral("Can't update non existing placeholder info")};
    const auto previousPinState = pinStateFromCfPinState(info->pinState);
    qCInfo(lcCfApiWrapper) << "updatePlaceholderState" << path << modtime;
    CfApi::FsMetadata metadata;
    metadata.modificationTime = modtime;
    metadata.fileSize = size;
    CfApi::HResult result;
    {
        const auto handle = handleForPath(path);
        // The null pointer keeps time and size out of the update; identity and in-sync mark are
        // written in both modes.
        result = CfApi::updatePlaceholder(handle.get(), updateType == AllMetadata ? &metadata : nullptr,
            identityBlob(fileId), CfApi::UpdateMarkInSync);
    }
    if (result != CfApi::CfOk) {
        const auto message =
            createErrorMessageForPlaceholderUpdateAndCreate(path, QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << errorText(result) << replacesPath;
        return message;
    }
    if (!setPinState(path, previousPinState, NoRecurse))
        return {QStringLiteral("Couldn't restore pin state")};
    return Vfs::ConvertToPlaceholderResult::Ok;
}
} // namespace

Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath)
{
    return updatePlaceholderState(path, modtime, size, fileId, replacesPath, AllMetadata);
}

Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
    const QString &path, const QByteArray &fileId, const QString &replacesPath)
{
    return updatePlaceholderState(path, 0, 0, fileId, replacesPath, MarkInSyncOnly);
}

// Gives up the local content and keeps the placeholder. A file that is a placeholder already is
// updated with the dehydrate flag; another is converted and dehydrated in one call. Both ways mark
// it in sync and store the file id as its identity.
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    Q_UNUSED(size)
    if (modtime <= 0) {
        return {QStringLiteral("Could not update metadata due to invalid modification time for %1: %2")
                    .arg(path)
                    .arg(modtime)};
    }
    // Read before the handle below is opened; it picks the platform call and, on failure, the
    // wording of the error.
    const bool isPlaceholder = bool(readPlaceholderInfo(path));
    CfApi::HResult result;
    {
        const auto handle = handleForPath(path);
        result = isPlaceholder ? CfApi::updatePlaceholder(handle.get(), nullptr, identityBlob(fileId),
                                     CfApi::UpdateMarkInSync | CfApi::UpdateDehydrate)
                               : CfApi::convertToPlaceholder(handle.get(), identityBlob(fileId),
                                     CfApi::ConvertMarkInSync | CfApi::ConvertDehydrate);
    }
    if (result != CfApi::CfOk) {
        const auto message = createErrorMessageForPlaceholderUpdateAndCreate(path,
            isPlaceholder ? QStringLiteral("Couldn't update placeholder info")
                          : QStringLiteral("Couldn't convert to placeholder"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << errorText(result);
        return message;
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(
    const QString &path, PinState state, SetPinRecurseMode mode)
{
    // Stays in place for a mode that is neither NoRecurse nor Recurse.
    quint32 flags = CfApi::SetPinRecurseOnly;
    if (mode == NoRecurse)
        flags = CfApi::SetPinNone;
    else if (mode == Recurse)
        flags = CfApi::SetPinRecurse;
    CfApi::HResult result;
    {
        const auto handle = handleForPath(path);
        result = CfApi::setPinState(handle.get(), cfPinStateFromPinState(state), flags);
    }
    if (result != CfApi::CfOk) {
        qCWarning(lcCfApiWrapper) << "Couldn't set pin state" << state << "for" << path << "with recurse mode"
                                  << int(mode) << ":" << errorText(result);
        return {QStringLiteral("Couldn't set pin state")};
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

bool isPlaceHolderInSync(const QString &path)
{
    const auto info = readPlaceholderInfo(path);
    // A path without placeholder info counts as in sync, so false means that a placeholder was
    // found and is out of sync.
    if (!info)
        return true;
    return info->inSyncState == CfApi::InSync;
}

bool isSparseFile(const QString &path)
{
    const quint32 attributes = CfApi::fileAttributes(path);
    // Unreadable attributes have every bit set; a path that is not there is no placeholder.
    if (attributes == CfApi::InvalidFileAttributes)
        return false;
    // The masked bits convert to bool, so the result is true when the sparse attribute is set,
    // whatever the other attributes are.
    return attributes & CfApi::AttributeSparse;
}

} // namespace CfApiWrapper
} // namespace TBK
