#include "hydrationjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "cfapiwrapper.h"
#include "checksums.h"
#include "config/filesystem.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/foldermetadata.h"
#include "items/syncfileitem.h"
#include "propagation/encrypted/getencryptedfilejob.h"
#include "propagation/getfilejob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs_cfapi.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QMutex>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcHydration, "pellaris.sync.vfs.hydrationjob", QtInfoMsg)

namespace {

// The authentication tag that follows the cipher text of an encrypted file.
constexpr qint64 e2eTagSize = 16;

/// A folder of this user's that nobody else may enter, made once per process.
QString socketDirectory()
{
    static QMutex mutex;
    static QString directory;
    QMutexLocker lock(&mutex);
    if (!directory.isEmpty())
        return directory;
    const QByteArray configured = qgetenv("DRAVIK_HYDRATION_SOCKET_DIR");
    if (!configured.isEmpty()) {
        directory = QFile::decodeName(configured);
        return directory;
    }
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/dravik-hydration-XXXXXX"));
    // mkdtemp makes the folder with mode 0700 and a name nobody can guess.
    if (::mkdtemp(pattern.data())) {
        directory = QFile::decodeName(pattern);
        // Made by this process, so it goes when the process ends (a configured folder stays).
        static const struct Remover
        {
            QString path;
            ~Remover() { QDir(path).removeRecursively(); }
        } remover {directory};
    }
    return directory;
}

bool peerIsThisUser(QLocalSocket *socket)
{
    struct ucred cred
    {
    };
    socklen_t len = sizeof(cred);
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

} // namespace

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{ }

HydrationJob::~HydrationJob() = default;

QString HydrationJob::serverPath(const QString &name)
{
    // Request ids are hexadecimal numbers; anything else never reaches the file system.
    QString safe = name;
    for (QChar &c : safe) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char(':') && c != QLatin1Char('-'))
            c = QLatin1Char('_');
    }
    return socketDirectory() + QLatin1Char('/') + safe.replace(QLatin1Char(':'), QLatin1Char('.'));
}

void HydrationJob::setAccount(const AccountPtr &account)
{
    _account = account;
}

void HydrationJob::setRemoteSyncRootPath(const QString &path)
{
    _remoteSyncRootPath = Utility::noLeadingSlashPath(path);
}

bool HydrationJob::openServer(QLocalServer **server, const QString &name)
{
    *server = new QLocalServer(this);
    (*server)->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = serverPath(name);
    QFile::remove(path); // a socket file left by a process that ended without cleaning up
    if (!(*server)->listen(path)) {
        qCCritical(lcHydration) << "Couldn't get server to listen" << path << _localPath << _folderPath
                                << (*server)->errorString();
        if (!_isCancelled)
            emitFinished(Error);
        return false;
    }
    qCInfo(lcHydration) << "Server ready, waiting for connections" << path << _localPath << _folderPath;
    return true;
}

void HydrationJob::start()
{
    if (!openServer(&_cancellationServer, _requestId + QStringLiteral(":cancellation")))
        return;
    connect(_cancellationServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);
    if (!openServer(&_dataServer, _requestId))
        return;
    connect(_dataServer, &QLocalServer::newConnection, this, &HydrationJob::onDataServerConnection);
    // A callback that gave up before connecting never comes: the job does not wait for ever.
    auto connectTimer = new QTimer(this);
    connectTimer->setSingleShot(true);
    connect(connectTimer, &QTimer::timeout, this, [this] {
        if (_dataSocket || _hasFinished)
            return;
        qCWarning(lcHydration) << "No connection for the hydration request" << _requestId << "in time";
        _connectionTimedOut = true;
        _errorString = tr("The hydration request was not collected in time");
        emitFinished(Error);
    });
    connectTimer->start(_connectionTimeoutMs);
}

QLocalSocket *HydrationJob::nextOwnConnection(QLocalServer *server)
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        if (peerIsThisUser(socket))
            return socket;
        // Another user may neither read the content nor feed the file: not a byte either way.
        qCWarning(lcHydration) << "Refused a hydration connection from another user" << _requestId;
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void HydrationJob::onCancellationServerNewConnection()
{
    QLocalSocket *socket = nextOwnConnection(_cancellationServer);
    if (!socket || _cancellationSocket) {
        if (socket)
            socket->abort();
        return;
    }
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << _folderPath;
    _cancellationSocket = socket;
    if (_isCancelled) {
        _cancellationSocket->write("cancelled");
        _cancellationSocket->flush();
        _cancellationSocket->disconnectFromServer();
    }
}

void HydrationJob::onDataServerConnection()
{
    if (_dataSocket || _hasFinished) {
        // One data connection per request; later ones are closed unread.
        while (QLocalSocket *extra = _dataServer->nextPendingConnection()) {
            extra->abort();
            extra->deleteLater();
        }
        return;
    }
    if (_isEncryptedFile)
        handleNewConnectionForEncryptedFile();
    else
        handleNewConnection();
}

void HydrationJob::handleNewConnection()
{
    QLocalSocket *socket = nextOwnConnection(_dataServer);
    if (!socket)
        return;
    qCInfo(lcHydration) << "Got new connection starting GETFileJob" << _requestId << _folderPath;
    _dataSocket = socket;
    _job = new GETFileJob(
        _account, Utility::trailingSlashPath(_remoteSyncRootPath) + _folderPath, _dataSocket, {}, {}, 0, this);
    if (_expectedSize >= 0)
        _job->setExpectedContentLength(_expectedSize);
    // The bytes are hashed as they go by, so that the record names the content written.
    _job->setStreamedChecksumType(_account->capabilities().uploadChecksumType());
    connect(_job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    _job->start();
}

void HydrationJob::handleNewConnectionForEncryptedFile()
{
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    QLocalSocket *socket = nextOwnConnection(_dataServer);
    if (!socket)
        return;
    _dataSocket = socket;

    // The file's key is in its folder's metadata, which is fetched (and verified) first.
    const QString remoteRoot = _remoteSyncRootPath.isEmpty() ? QStringLiteral("/") : _remoteSyncRootPath;
    const QString serverPath = Utility::noLeadingSlashPath(
        Utility::trailingSlashPath(_remoteSyncRootPath) + Utility::noLeadingSlashPath(_e2eMangledName));
    const QString parentPath = serverPath.section(QLatin1Char('/'), 0, -2);
    const QString relativeParent = Utility::fullRemotePathToRemoteSyncRootRelative(parentPath, remoteRoot);
    SyncJournalFileRecord topFolder;
    if (_e2eMangledName.isEmpty() || parentPath.isEmpty() || !_journal ||
        !_journal->getRootE2eFolderRecord(relativeParent, &topFolder) || !topFolder.isValid()) {
        _errorString = tr("The encrypted folder of this file is not known");
        qCWarning(lcHydration) << _errorString << _folderPath << _e2eMangledName;
        emitFinished(Error);
        return;
    }
    _metadataHandler =
        new EncryptedFolderMetadataHandler(_account, parentPath, remoteRoot, _journal, topFolder.path(), this);
    connect(_metadataHandler, &EncryptedFolderMetadataHandler::fetchFinished, this,
        [this, serverPath](int statusCode, const QString &message) {
            if (_hasFinished || _isCancelled)
                return;
            const auto metadata = _metadataHandler->folderMetadata();
            if (statusCode != 200 || !metadata || !metadata->isValid()) {
                _errorString = message.isEmpty() ? tr("Could not read the metadata of the encrypted folder") : message;
                qCWarning(lcHydration) << _errorString << _folderPath;
                emitFinished(Error);
                return;
            }
            const QString wanted = serverPath.section(QLatin1Char('/'), -1);
            const auto files = metadata->files();
            const auto it = std::find_if(files.cbegin(), files.cend(),
                [&wanted](const FolderMetadata::EncryptedFile &f) { return f.encryptedFilename == wanted; });
            if (it == files.cend() || it->isDirectory()) {
                _errorString = tr("The encrypted folder's metadata does not list this file");
                qCWarning(lcHydration) << _errorString << _folderPath << wanted;
                emitFinished(Error);
                return;
            }
            qCInfo(lcHydration) << "Starting GETEncryptedFileJob" << _requestId << _folderPath;
            auto *job = new GETEncryptedFileJob(_account, serverPath, _dataSocket, {}, {}, 0, *it, this);
            // Hashed as the uploads and downloads hash a file's content.
            job->setPlaintextChecksumType(_account->capabilities().preferredUploadChecksumType());
            _job = job;
            if (_expectedSize >= 0)
                _job->setExpectedContentLength(_expectedSize + e2eTagSize);
            connect(_job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
            _job->start();
        });
    _metadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void HydrationJob::onGetFinished()
{
    QNetworkReply *reply = _job ? _job->reply() : nullptr;
    _errorCode = reply ? int(reply->error()) : int(QNetworkReply::UnknownNetworkError);
    _statusCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    const bool jobFailed = _job && _job->errorStatus() != SyncFileItem::NoStatus;
    const bool failed = _errorCode != 0 || (_statusCode != 200 && _statusCode != 204) || jobFailed;
    if (auto *encrypted = qobject_cast<GETEncryptedFileJob *>(_job); encrypted && !failed)
        _plaintextChecksumHeader = encrypted->plaintextChecksumHeader();
    if (failed)
        _errorString = _job ? _job->errorString() : tr("The download ended without a reply");
    if (failed && _errorString.isEmpty())
        _errorString = tr("Server replied with status %1").arg(_statusCode);
    if (_errorString.isEmpty()) {
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath;
    } else {
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode
                            << _errorString;
    }
    // An encrypted file's stream is the cipher text: its plaintext is hashed above.
    if (!failed && _job && !_isEncryptedFile && _job->streamedChecksumLength() >= 0) {
        _hydratedChecksum = makeChecksumHeader(_job->streamedChecksumType(), _job->streamedChecksum());
        _hydratedChecksumLength = _job->streamedChecksumLength();
    }
    _job = nullptr;
    if (_isCancelled) {
        _errorCode = 0;
        _statusCode = 0;
        _errorString.clear();
        return;
    }
    // A reply that is not the file (a redirect, an error page) never counts as its content.
    emitFinished(failed ? Error : Success);
}

void HydrationJob::emitFinished(Status status)
{
    if (_hasFinished)
        return;
    _hasFinished = true;
    _status = status;
    if (_cancellationSocket)
        _cancellationSocket->close();
    if (status == Success && _dataSocket && _dataSocket->state() != QLocalSocket::UnconnectedState) {
        connect(_dataSocket, &QLocalSocket::disconnected, this, [this] {
            _dataSocket->close();
            emit finished(this);
        });
        // Pending bytes are written before the connection closes.
        _dataSocket->disconnectFromServer();
        return;
    }
    if (_dataSocket)
        _dataSocket->close();
    emit finished(this);
}

void HydrationJob::cancel()
{
    _isCancelled = true;
    if (_hasFinished) {
        // Already done: the finalization still puts the placeholder back.
        _status = Cancelled;
        return;
    }
    if (_job) {
        _job->cancel();
        _job = nullptr;
    }
    if (_cancellationSocket) {
        _cancellationSocket->write("cancelled");
        _cancellationSocket->flush();
        _cancellationSocket->close();
    }
    if (_dataSocket)
        _dataSocket->close();
    emitFinished(Cancelled);
}

void HydrationJob::markFailed()
{
    if (_status == Success)
        _status = Error;
}

// The plug-in is not needed here: a cancelled placeholder is dehydrated where it stands
// rather than removed and made anew through it.
void HydrationJob::finalize(VfsCfApi * /*vfs*/)
{
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }
    const QString localFile = _localPath + _folderPath;
    if (_isCancelled) {
        // The placeholder goes back to its dehydrated state where it stands; nothing is
        // removed, so a file put at the path meanwhile (even on the same inode, which the
        // running transfer holds open) is never lost, and a failure leaves a placeholder
        // whose record still says virtual, never a missing file.
        if (CfApiWrapper::readPlaceholderInfo(localFile)) {
            const auto result =
                CfApiWrapper::dehydratePlaceholder(localFile, record._modtime, record._fileSize, record._fileId);
            if (!result)
                qCWarning(lcHydration) << "Could not dehydrate the cancelled placeholder" << localFile
                                       << result.error();
        }
        return;
    }
    record._type = _status == Success ? DOdadEnums::ItemTypeFile : DOdadEnums::ItemTypeVirtualFile;
    record._fileSize = FileSystem::getSize(localFile);
    // The record holds the checksum of what was written (or none): the one it had may be of
    // other bytes (the cipher text of an encrypted file, an older version the placeholder
    // was made for), which would make the file look edited, and it would go up again.
    if (_status == Success && _isEncryptedFile) {
        record._checksumHeader = _plaintextChecksumHeader;
    } else if (_status == Success) {
        record._checksumHeader = _hydratedChecksumLength == record._fileSize ? _hydratedChecksum : QByteArray();
    }
    const auto result = _journal->setFileRecord(record);
    if (!result)
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record._path
                               << result.error();
}

} // namespace TBK
