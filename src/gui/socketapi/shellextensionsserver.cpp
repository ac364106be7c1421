/*
 * Answers thumbnail and custom-state requests that shell extensions send over a local socket, one
 * request per connection. slotNewConnection registers the socket, readRequest gathers bytes until
 * they form JSON, and handleRequest picks the handler. Thumbnails are fetched from the server;
 * share states come from the sync journal, refreshed by a directory listing when they are old.
 * Replies go through sendReply, which also closes the connection. Handlers may finish long after
 * the client has left, so they hold guarded socket pointers and look folders up again by alias.
 */
#include "socketapi/shellextensionsserver.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "davnamespaces.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/simplenetworkjob.h"
#include "platform/privatesocketfolder.h"
#include "remotepermissions.h"
#include "socketapi/shellextensionutils.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcShellExtServer, "pellaris.gui.shellextensions.server", QtInfoMsg)

namespace Protocol = VfsShellExtensions::Protocol;

namespace {
// Names the dynamic property that ties each socket to its timer; it is set in slotNewConnection
// and read by timerOf.
const char timerProperty[] = "dravik_shellext_timer";

// The folder whose local folder holds `path`, by whole path components and with
// letter case, and the path inside it.
Folder *folderHolding(const QString &path, QString *relativePath)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan || path.isEmpty()) {
        return nullptr;
    }
    for (auto *folder : folderMan->map()) {
        // The added slash makes the comparison stop at a component border: "/home/u/Sync/" does
        // not match "/home/u/Sync2/a.txt". The size check below also excludes the folder's own
        // root, so the relative path is never empty.
        const QString prefix = folder->cleanPath() + QLatin1Char('/');
        if (path.startsWith(prefix, Qt::CaseSensitive) && path.size() > prefix.size()) {
            if (relativePath) {
                *relativePath = path.mid(prefix.size());
            }
            return folder;
        }
    }
    return nullptr;
}

QTimer *timerOf(QLocalSocket *socket)
{
    // Null if the property was never set, which finishConnection allows for.
    return socket->property(timerProperty).value<QTimer *>();
}
} // namespace

// On either failure the object still exists but does not listen, and _serverPath keeps its initial
// value. The path is set only once listening works.
ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{
    QString error;
    const QString folder = Platform::privateSocketFolder(QStringLiteral("dravik_raroz"), &error);
    if (folder.isEmpty()) {
        qCWarning(lcShellExtServer) << "No private socket folder, not serving shell extensions:" << error;
        return;
    }
    const QString name = folder + QLatin1Char('/') + VfsShellExtensions::localServerName();
    if (!localServer.listen(name, Platform::LocalListener::Existing::ReplaceIfStale, &error)) {
        qCWarning(lcShellExtServer) << "Shell extensions server not started:" << error;
        return;
    }
    _serverPath = name;
    connect(&localServer, &Platform::LocalListener::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

ShellExtensionsServer::~ShellExtensionsServer()
{
    // Dropped first so that nothing can be answered during shutdown. Listening then stops before
    // the sockets are deleted, so no new one can join them.
    waitingSockets.clear();
    localServer.close();
    const auto sockets = findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (auto *socket : sockets) {
        // Without this, deleting a socket would call back into readRequest or the bookkeeping of a
        // server that is being destroyed.
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }
}

void ShellExtensionsServer::slotNewConnection(qintptr descriptor)
{
    // Until a socket has taken it over, the descriptor belongs to this method, so both early exits
    // have to close it or it would leak.
    if (_connections >= maxConnections) {
        qCWarning(lcShellExtServer) << "Already" << maxConnections << "clients; a connection refused";
        ::close(int(descriptor));
        return;
    }
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qCWarning(lcShellExtServer) << "Could not take a connection:" << socket->errorString();
        ::close(int(descriptor));
        delete socket;
        return;
    }
    ++_connections;
    // One timer per connection: first the time to send a request, later the time to
    // take the reply. It never runs while the request waits for the server.
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    socket->setProperty(timerProperty, QVariant::fromValue(timer));
    // May fire twice for one client. The first time, the request is incomplete: the entry is
    // removed and an empty reply sent, which restarts the timer. If the reply is not taken either,
    // the entry is gone and the second firing aborts the connection.
    connect(timer, &QTimer::timeout, this, [this, socket] {
        if (_pendingRequests.contains(socket)) {
            qCWarning(lcShellExtServer) << "No complete request in time, dropping the client";
            _pendingRequests.remove(socket);
            replyEmptyAndClose(socket);
        } else {
            qCWarning(lcShellExtServer) << "Reply not taken in time, dropping the client";
            socket->abort();
        }
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is already destroyed here, so its pointer serves only as a key. Counting down at
    // this point, not on disconnect, means that clients still taking their reply count towards
    // maxConnections.
    connect(socket, &QObject::destroyed, this, [this, socket] {
        _pendingRequests.remove(socket);
        --_connections;
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
    // An entry means that the request is still incomplete; readRequest and the timeout handler
    // both decide by it.
    _pendingRequests.insert(socket, QByteArray());
    timer->start(_timeoutMs);
    // Data may have arrived before readyRead was connected, and no further signal has to follow
    // for it.
    if (socket->bytesAvailable() > 0) {
        readRequest(socket);
    }
}

void ShellExtensionsServer::readRequest(QLocalSocket *socket)
{
    auto it = _pendingRequests.find(socket);
    if (it == _pendingRequests.end()) {
        socket->readAll(); // one request per connection; more is ignored
        return;
    }
    // Reads at most one byte beyond the limit. With the limit already buffered, read(1) is enough
    // to show that the request is too large, without storing the rest.
    it->append(socket->read(maxRequestSize + 1 - it->size()));
    // A copy, because the entry is removed below while the data is still needed.
    const QByteArray data = *it;
    if (data.size() > maxRequestSize) {
        qCWarning(lcShellExtServer) << "Request too large, dropping the client";
        _pendingRequests.remove(socket);
        replyEmptyAndClose(socket);
        return;
    }
    QJsonParseError error;
    const auto json = QJsonDocument::fromJson(data, &error);
    // With 100 bytes buffered, an error at offset 95 waits for more, while one at offset 40 does
    // not. A hopeless request falls through with a null document, so handleRequest receives an
    // empty map.
    if (error.error != QJsonParseError::NoError) {
        // A request that has only begun to arrive fails near its end; one that fails
        // earlier, or does not start as an object, never becomes valid.
        const bool mayStillComplete =
            data.trimmed().startsWith('{') && error.offset >= data.size() - 8 && data.size() < maxRequestSize;
        if (mayStillComplete) {
            return;
        }
    }
    // From here on, further input is discarded, and the timer must stop because a server lookup
    // may outlast the time allowed for sending a request.
    _pendingRequests.remove(socket);
    timerOf(socket)->stop();
    handleRequest(socket, json.object().toVariantMap());
}

void ShellExtensionsServer::handleRequest(QLocalSocket *socket, const QVariantMap &message)
{
    if (!Protocol::validateProtocolVersion(message)) {
        replyEmptyAndClose(socket);
        return;
    }
    // If a message holds both keys, only the thumbnail request is served.
    if (message.contains(Protocol::thumbnailProviderRequestKey)) {
        readThumbnailRequest(socket, message);
    } else if (message.contains(Protocol::customStateProviderRequestKey)) {
        readCustomStateRequest(socket, message);
    } else {
        qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message.keys();
        replyEmptyAndClose(socket);
    }
}

void ShellExtensionsServer::readThumbnailRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const QVariantMap request = message.value(Protocol::thumbnailProviderRequestKey).toMap();
    const QString path = QDir::fromNativeSeparators(request.value(Protocol::filePathKey).toString());
    const QVariantMap size = request.value(Protocol::fileSizeKey).toMap();
    if (path.isEmpty() || size.isEmpty()) {
        replyEmptyAndClose(socket);
        return;
    }
    auto *folder = folderHolding(path, nullptr);
    if (!folder) {
        replyEmptyAndClose(socket);
        return;
    }
    // A missing or non-numeric dimension becomes 0, which serveThumbnailRequest rejects.
    const int height = size.value(QStringLiteral("height")).toInt();
    const int width = size.value(QStringLiteral("width")).toInt();
    serveThumbnailRequest(socket, {path, QSize(width, height), folder->alias()});
}

void ShellExtensionsServer::serveThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestParams &params)
{
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folder(params.folderAlias) : nullptr;
    if (params.path.isEmpty() || params.size.width() < 1 || params.size.height() < 1 || !folder ||
        !folder->accountState()) {
        replyEmptyAndClose(socket);
        return;
    }
    // Links resolved: a link that leads out of the folder names nothing of it.
    QString relativePath;
    // Empty for a file that does not exist; folderHolding then returns null and the request is
    // refused. A link into a different sync folder is refused too, because the folder found must
    // be the same one.
    const QString canonical = QFileInfo(params.path).canonicalFilePath();
    if (folderHolding(canonical, &relativePath) != folder) {
        replyEmptyAndClose(socket);
        return;
    }
    SyncJournalFileRecord record;
    // Only files the journal knows have a file id, which the preview request needs.
    if (!folder->journalDb().getFileRecord(relativePath, &record) || !record.isValid()) {
        replyEmptyAndClose(socket);
        return;
    }
    const AccountPtr account = folder->accountState()->account();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("fileId"), QString::fromUtf8(record._fileId));
    query.addQueryItem(QStringLiteral("x"), QString::number(params.size.width()));
    query.addQueryItem(QStringLiteral("y"), QString::number(params.size.height()));
    const QUrl url = Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/core/preview"), query);
    auto *job = new SimpleNetworkJob(account);
    // The client may disconnect, and its socket be deleted, while the preview is loading; the
    // guard is then null and the result is dropped.
    const QPointer<QLocalSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        if (!guard) {
            return;
        }
        const QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // The type check keeps an HTML or JSON body that came with a success status from being
        // passed on as a thumbnail.
        if (reply->error() != QNetworkReply::NoError || !type.startsWith("image/")) {
            replyEmptyAndClose(guard);
            return;
        }
        // One byte above the limit tells an oversized image from one that just fits, without
        // reading all of it.
        const QByteArray image = reply->read(maxThumbnailSize + 1);
        if (image.size() > maxThumbnailSize) {
            replyEmptyAndClose(guard);
            return;
        }
        sendReply(guard, {{Protocol::thumbnailDataKey, QString::fromLatin1(image.toBase64())}});
    });
    job->startRequest("GET", url);
}

void ShellExtensionsServer::readCustomStateRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const QVariantMap request = message.value(Protocol::customStateProviderRequestKey).toMap();
    const QString path = QDir::fromNativeSeparators(request.value(Protocol::filePathKey).toString());
    auto *folder = path.isEmpty() ? nullptr : folderHolding(path, nullptr);
    if (!folder) {
        replyEmptyAndClose(socket);
        return;
    }
    processCustomStateRequest(socket, {path, folder->alias()});
}

// Replies at once from the journal if the stored share state is recent or a listing of the same
// directory is running. Otherwise the socket waits for a new listing of the parent directory,
// which refreshes the file and its siblings together.
void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan && !info.folderAlias.isEmpty() ? folderMan->folder(info.folderAlias) : nullptr;
    QString relativePath;
    if (info.path.isEmpty() || !folder || folderHolding(info.path, &relativePath) != folder) {
        replyEmptyAndClose(socket);
        return;
    }
    SyncJournalFileRecord record;
    if (!folder->journalDb().getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relativePath;
        replyEmptyAndClose(socket);
        return;
    }
    if (QDateTime::currentMSecsSinceEpoch() - record._lastShareStateFetchedTimestamp < shareStateMaxAgeMs) {
        qCInfo(lcShellExtServer) << record.path() << " record._lastShareStateFetchedTimestamp has less than "
                                 << shareStateMaxAgeMs
                                 << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from "
                                    "SyncJournal.";
        sendReply(socket, customStateDataFromRecord(record));
        return;
    }
    const QString listingPath = listingPathForFile(folder, relativePath);
    // Includes the alias because two sync folders can map to the same remote directory but have
    // separate journals.
    const QString key = info.folderAlias + QLatin1Char('\n') + listingPath;
    // This client gets the stored state, possibly an old one, instead of joining the wait; the
    // running listing updates the journal for later requests.
    if (listingPathsInProgress.contains(key)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << listingPath;
        sendReply(socket, customStateDataFromRecord(record));
        return;
    }
    // Queued before the job starts, so that each of its outcomes finds the socket.
    waitingSockets[key].append({socket, relativePath});

    const AccountPtr account = folder->accountState()->account();
    auto *job = new LsColJob(account, listingPath == QLatin1String("/") ? listingPath : QLatin1Char('/') + listingPath);
    job->setProperties({QByteArray(DavNamespaces::server) + ":share-types",
        QByteArray(DavNamespaces::server) + ":permissions", QByteArray(DavNamespaces::serverExtra) + ":is-mount-root"});
    const QString alias = info.folderAlias;
    const QString davRoot = account->davPathRoot();
    // Journal paths are relative to the folder: a listed entry belongs to it only below
    // the folder's remote path, which is cut after checking it is there.
    QString remotePrefix = Utility::noLeadingSlashPath(folder->remotePathTrailingSlash());
    if (remotePrefix == QLatin1String("/")) {
        remotePrefix.clear();
    }
    // Runs for each listed entry. For remote folder "/Photos" and listing "Photos/2024", the name
    // davRoot + "/Photos/2024/a.jpg" becomes "Photos/2024/a.jpg" and then "2024/a.jpg", the key in
    // the journal. The alias is captured instead of the folder, which may be removed while the job
    // runs.
    connect(job, &LsColJob::directoryListingIterated, this,
        [this, alias, listingPath, key, davRoot, remotePrefix](
            const QString &name, const QMap<QString, QString> &properties) {
            auto *fm = FolderMan::instance();
            auto *f = fm ? fm->folder(alias) : nullptr;
            if (!f) {
                qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
                return;
            }
            QString path = name;
            if (!path.startsWith(davRoot)) {
                return;
            }
            path = path.mid(davRoot.size());
            while (path.startsWith(QLatin1Char('/'))) {
                path.remove(0, 1);
            }
            if (path.endsWith(QLatin1Char('/'))) {
                path.chop(1);
            }
            // The listing also contains the directory itself, which is not one of its children.
            if (path.isEmpty() || path == listingPath) {
                return;
            }
            if (!remotePrefix.isEmpty()) {
                if (!path.startsWith(remotePrefix)) {
                    return;
                }
                path = path.mid(remotePrefix.size());
            }
            SyncJournalFileRecord entry;
            // Entries on the server that were never synced have no record, and none is created for
            // them here.
            if (path.isEmpty() || !f->journalDb().getFileRecord(path, &entry) || !entry.isValid()) {
                return;
            }
            const bool serverSaysShared = properties.contains(QStringLiteral("permissions")) &&
                RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")),
                    RemotePermissions::MountedPermissionAlgorithm::LettersOnly, QMap<QString, QString>())
                    .hasPermission(RemotePermissions::PermShared);
            const bool sharedByMe = !properties.value(QStringLiteral("share-types")).isEmpty();
            // The permission letter also covers items others shared with this user, while
            // share-types lists only the user's own shares. An item received from someone else
            // thus gets _isShared true and _sharedByMe false.
            entry._isShared = serverSaysShared || sharedByMe;
            entry._sharedByMe = sharedByMe;
            // Stamped on every sibling too, so requests for other files in this directory are
            // answered from the journal until shareStateMaxAgeMs has passed.
            entry._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            if (!f->journalDb().setFileRecord(entry)) {
                qCWarning(lcShellExtServer) << "Could not set file record for path: " << entry.path();
                // Only the requests of this listing are answered now, from the journal.
                answerWaiters(key, alias);
                emit directoryListingIterationFinished(alias);
            }
        });
    // The waiting clients receive what the journal holds. Entries that were not updated keep their
    // old timestamp, so a later request for them tries the listing again.
    connect(job, &LsColJob::finishedWithError, this, [this, key, alias](QNetworkReply *reply) {
        listingPathsInProgress.removeAll(key);
        qCWarning(lcShellExtServer) << "LSCOL job error" << reply->errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                    << reply->error();
        answerWaiters(key, alias);
        emit directoryListingIterationFinished(alias);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, key, alias] {
        // Removed before the answers go out, so that a new request for this directory can start
        // its own listing.
        listingPathsInProgress.removeAll(key);
        answerWaiters(key, alias);
        emit directoryListingIterationFinished(alias);
    });
    listingPathsInProgress.append(key);
    job->start();
}

void ShellExtensionsServer::answerWaiters(const QString &listingKey, const QString &folderAlias)
{
    // take empties the list, so no socket is answered twice when a failed journal write has
    // already answered the waiters before the job ends.
    const QVector<Waiter> waiters = waitingSockets.take(listingKey);
    auto *folderMan = FolderMan::instance();
    auto *folder = folderMan ? folderMan->folder(folderAlias) : nullptr;
    for (const auto &waiter : waiters) {
        // The client disconnected while the listing ran.
        if (!waiter.socket) {
            continue;
        }
        SyncJournalFileRecord record;
        // Read again after the listing, because the record fetched when the request came in holds
        // the old share state.
        if (folder && folder->journalDb().getFileRecord(waiter.relativePath, &record) && record.isValid()) {
            qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << waiter.socket.data()
                                     << " and record: " << record.path();
            sendReply(waiter.socket, customStateDataFromRecord(record));
        } else {
            qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << waiter.relativePath;
            replyEmptyAndClose(waiter.socket);
        }
    }
}

// Sends 0 for locked and 1 for shared: a file that is both gives [0, 1]. One that is neither gives
// an empty list under the same keys, which differs from the empty reply used for failures.
QVariantMap ShellExtensionsServer::customStateDataFromRecord(const SyncJournalFileRecord &record)
{
    QVariantList states;
    if (record._lockInfo._locked) {
        states.append(0);
    }
    if (record._isShared) {
        states.append(1);
    }
    return {{Protocol::customStateDataKey, QVariantMap {{Protocol::customStateStatesKey, states}}}};
}

// Returns the remote parent directory without a leading slash, except for the root. Remote folder
// "/Photos/" with "2024/a.jpg" gives "Photos/2024"; remote root "/" with "a.txt" has a single part
// and gives "/".
QString ShellExtensionsServer::listingPathForFile(const Folder *folder, const QString &relativePath)
{
    const QString joined = folder->remotePathTrailingSlash() + relativePath;
    const QStringList parts = joined.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        return QStringLiteral("/");
    }
    return parts.mid(0, parts.size() - 1).join(QLatin1Char('/'));
}

// Ends the connection as well, so it may be called only once per request.
void ShellExtensionsServer::sendReply(QLocalSocket *socket, const QVariantMap &message)
{
    if (!socket) {
        return;
    }
    socket->write(Protocol::buildMessage(message));
    finishConnection(socket);
}

// Still sends a message built from an empty map, so the client receives an answer and not just a
// closed connection.
void ShellExtensionsServer::replyEmptyAndClose(QLocalSocket *socket)
{
    sendReply(socket, QVariantMap());
}

void ShellExtensionsServer::finishConnection(QLocalSocket *socket)
{
    // The reply is flushed in the background; a client that does not take it within
    // the time-out is dropped.
    if (auto *timer = timerOf(socket)) {
        timer->start(_timeoutMs);
    }
    // Closes only after the buffered bytes are written; abort would discard them. The disconnected
    // signal then leads to the socket's deletion, and its timer goes with it as a child.
    socket->disconnectFromServer();
}

} // namespace TBK
