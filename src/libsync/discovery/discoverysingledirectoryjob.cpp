#include "discovery/discoverysingledirectoryjob.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "checksums.h"
#include "davnamespaces.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/foldermetadata.h"
#include "networkjobs/lscoljob.h"
#include "utility.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace TBK {

Q_LOGGING_CATEGORY(lcDiscoveryRemote, "pellaris.sync.discovery", QtInfoMsg)

namespace {

// A name from the server becomes a local path only when it is exactly one ordinary
// path segment.
QString nameProblem(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("empty name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("reserved name");
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("name contains a path separator");
    if (name.contains(QChar(0)))
        return QStringLiteral("name contains a NUL character");
    return QString();
}

QByteArray serverProperty(const char *name)
{
    return QByteArray(DavNamespaces::server) + ':' + name;
}

QByteArray serverExtraProperty(const char *name)
{
    return QByteArray(DavNamespaces::serverExtra) + ':' + name;
}

bool isXmlContentType(const QString &contentType)
{
    return contentType.contains(QLatin1String("application/xml; charset=utf-8")) ||
        contentType.contains(QLatin1String("application/xml; charset=\"utf-8\"")) ||
        contentType.contains(QLatin1String("text/xml; charset=utf-8")) ||
        contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));
}

qint64 parseUnsigned64(const QString &value)
{
    bool ok = false;
    const auto v = value.toULongLong(&ok);
    return ok ? static_cast<qint64>(v) : 0;
}

} // namespace

DiscoverySingleDirectoryJob::DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path,
    const QString &remoteRootFolderPath, const QSet<QString> &topLevelE2eeFolderPaths, QObject *parent)
    : QObject(parent)
    , _subPath(remoteRootFolderPath + path)
    , _remoteRootFolderPath(remoteRootFolderPath)
    , _account(account)
    , _topLevelE2eeFolderPaths(topLevelE2eeFolderPaths)
{ }

DiscoverySingleDirectoryJob::~DiscoverySingleDirectoryJob()
{
    if (_lsColJob && _lsColJob->reply())
        _lsColJob->reply()->abort();
}

QList<QByteArray> DiscoverySingleDirectoryJob::discoveryProperties(const AccountPtr &account, bool isRootPath)
{
    QList<QByteArray> props {
        "resourcetype",
        "getlastmodified",
        "getcontentlength",
        "getetag",
        serverProperty("size"),
        serverProperty("id"),
        serverProperty("fileid"),
        serverProperty("downloadURL"),
        serverProperty("dDC"),
        serverProperty("permissions"),
        serverProperty("checksums"),
    };
    if (isRootPath)
        props << serverProperty("data-fingerprint");
    if (account->serverVersionInt() >= 0x0A0000)
        props << serverProperty("share-types");
    // Every folder's flag is read whatever the capabilities say: a server that does not
    // announce the encryption API (or that did not when they were read, as for the later runs
    // of a process that started before the first folder was encrypted) may still have
    // encrypted a folder, and one taken for plain would get its files in the clear.
    props << serverExtraProperty("is-encrypted");
    if (account->capabilities().filesLockAvailable()) {
        props << serverExtraProperty("lock") << serverExtraProperty("lock-owner-displayname")
              << serverExtraProperty("lock-owner") << serverExtraProperty("lock-owner-type")
              << serverExtraProperty("lock-owner-editor") << serverExtraProperty("lock-time")
              << serverExtraProperty("lock-timeout");
    }
    props << serverExtraProperty("is-mount-root");
    return props;
}

void DiscoverySingleDirectoryJob::start()
{
    auto job = new LsColJob(_account, _subPath);
    job->setProperties(discoveryProperties(_account, _isRootPath));

    QString expected = Utility::concatUrlPath(_account->davUrl(), _subPath).path(QUrl::FullyDecoded);
    while (expected.endsWith(QLatin1Char('/')))
        expected.chop(1);
    _expectedDirPath = expected;

    connect(job, &LsColJob::directoryListingIterated, this, &DiscoverySingleDirectoryJob::directoryListingIteratedSlot);
    connect(job, &LsColJob::finishedWithError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot);
    connect(job, &LsColJob::finishedWithoutError, this, &DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot);
    _lsColJob = job;
    job->start();
}

void DiscoverySingleDirectoryJob::abort()
{
    if (_lsColJob && _lsColJob->reply())
        _lsColJob->reply()->abort();
}

void DiscoverySingleDirectoryJob::propertyMapToRemoteInfo(
    const QMap<QString, QString> &map, RemotePermissions::MountedPermissionAlgorithm algorithm, RemoteInfo &result)
{
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        const QString &property = it.key();
        const QString &value = it.value();
        if (property == QLatin1String("resourcetype")) {
            result.isDirectory = value.contains(QLatin1String("collection"));
        } else if (property == QLatin1String("getlastmodified")) {
            const auto date = QDateTime::fromString(value, Qt::RFC2822Date);
            const qint64 secs = date.isValid() ? date.toSecsSinceEpoch() : 0;
            result.modtime = secs > 0 ? secs : 0;
        } else if (property == QLatin1String("getcontentlength")) {
            // 64-bit: files beyond 2 GiB must never read as empty.
            bool ok = false;
            const qint64 size = value.toLongLong(&ok);
            result.size = ok && size >= 0 ? size : 0;
        } else if (property == QLatin1String("getetag")) {
            result.etag = Utility::normalizeEtag(value.toUtf8());
        } else if (property == QLatin1String("id")) {
            result.fileId = value.toUtf8();
        } else if (property == QLatin1String("downloadURL")) {
            result.directDownloadUrl = value;
        } else if (property == QLatin1String("dDC")) {
            result.directDownloadCookies = value;
        } else if (property == QLatin1String("permissions")) {
            result.remotePerm = RemotePermissions::fromServerString(value, algorithm, map);
        } else if (property == QLatin1String("checksums")) {
            result.checksumHeader = findBestChecksum(value.toUtf8());
        } else if (property == QLatin1String("share-types") && !value.isEmpty()) {
            if (!result.remotePerm.isNull()) {
                result.remotePerm.setPermission(RemotePermissions::PermShared);
                result.sharedByMe = true;
            } else {
                qCWarning(lcDiscoveryRemote) << "Server returned a share type, but no permissions?";
            }
        } else if (property == QLatin1String("is-encrypted")) {
            result.isE2eEncrypted = value == QLatin1String("1");
        } else if (property == QLatin1String("lock")) {
            result.locked = value == QLatin1String("1") ? SyncFileItem::LockedItem : SyncFileItem::UnlockedItem;
        } else if (property == QLatin1String("lock-owner-displayname")) {
            result.lockOwnerDisplayName = value;
        } else if (property == QLatin1String("lock-owner")) {
            result.lockOwnerId = value;
        } else if (property == QLatin1String("lock-owner-editor")) {
            result.lockEditorApp = value;
        } else if (property == QLatin1String("lock-owner-type")) {
            result.lockOwnerType = static_cast<SyncFileItem::LockOwnerType>(parseUnsigned64(value));
        } else if (property == QLatin1String("lock-time")) {
            result.lockTime = parseUnsigned64(value);
        } else if (property == QLatin1String("lock-timeout")) {
            result.lockTimeout = parseUnsigned64(value);
        }
    }
    if (result.isDirectory && map.contains(QStringLiteral("size"))) {
        // Folder sizes are 64-bit as well: a folder beyond 2 GiB is ordinary.
        bool ok = false;
        const qint64 size = map.value(QStringLiteral("size")).toLongLong(&ok);
        result.sizeOfFolder = ok && size >= 0 ? size : 0;
    }
}

void DiscoverySingleDirectoryJob::directoryListingIteratedSlot(const QString &path, const QMap<QString, QString> &map)
{
    const auto algorithm = _account->serverHasMountRootProperty()
        ? RemotePermissions::MountedPermissionAlgorithm::AdjustByMountRoot
        : RemotePermissions::MountedPermissionAlgorithm::LettersOnly;

    // The entry's path relative to the listed folder.
    QString relative;
    bool inside = false;
    if (path == _expectedDirPath) {
        inside = true;
    } else if (path.startsWith(_expectedDirPath + QLatin1Char('/'))) {
        inside = true;
        relative = path.mid(_expectedDirPath.size() + 1);
    }

    if (!_ignoredFirst && inside && relative.isEmpty()) {
        // The folder itself.
        _ignoredFirst = true;
        if (map.contains(QStringLiteral("permissions"))) {
            const auto perm =
                RemotePermissions::fromServerString(map.value(QStringLiteral("permissions")), algorithm, map);
            // Names for the map: its values hold direct-download cookies and lock owners' names.
            qCInfo(lcDiscoveryRemote) << path << map.value(QStringLiteral("permissions")) << map.keys();
            emit firstDirectoryPermissions(perm);
        }
        if (map.contains(QStringLiteral("data-fingerprint"))) {
            _dataFingerprint = map.value(QStringLiteral("data-fingerprint")).toUtf8();
            if (_dataFingerprint.isEmpty())
                _dataFingerprint = "[empty]";
        }
        if (map.contains(QStringLiteral("fileid")))
            _localFileId = map.value(QStringLiteral("fileid")).toUtf8();
        if (map.contains(QStringLiteral("id")))
            _fileId = map.value(QStringLiteral("id")).toUtf8();
        if (map.value(QStringLiteral("is-encrypted")) == QLatin1String("1"))
            _currentEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
        _listedAsFolder = map.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection"));
    } else {
        _ignoredFirst = true;
        const QString problem = inside ? nameProblem(relative) : QStringLiteral("entry outside the listed folder");
        if (!problem.isEmpty()) {
            qCWarning(lcDiscoveryRemote) << "Refusing server entry" << path << "in" << _subPath << ":" << problem;
            // An entry that resolves to the folder itself came from a "." or ".." segment.
            _refusedNames.append({relative.isEmpty() ? QStringLiteral("..") : relative, problem});
        } else {
            RemoteInfo result;
            result.name = relative;
            result.size = -1;
            // The flag counts whatever the capabilities say (they may have been read before the
            // server announced its encryption API): a folder the server calls encrypted is
            // left alone without the API, never taken for a plain one that gets files in the
            // clear.
            propertyMapToRemoteInfo(map, algorithm, result);
            if (result.isDirectory)
                result.size = 0;
            // Names for the map: its values hold direct-download cookies and lock owners' names.
            qCInfo(lcDiscoveryRemote) << path << map.value(QStringLiteral("permissions"))
                                      << result.remotePerm.toString() << map.keys();
            _results.append(std::move(result));
        }
    }

    if (map.contains(QStringLiteral("getetag")) && _firstEtag.isEmpty())
        _firstEtag = Utility::normalizeEtag(map.value(QStringLiteral("getetag")).toUtf8());
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithoutErrorSlot()
{
    if (!_ignoredFirst) {
        finish(HttpError {0,
            QCoreApplication::translate(
                "TBK::DiscoverySingleDirectoryJob", "Server error: PROPFIND reply is not XML formatted!")});
        return;
    }
    if (_expectEncrypted && _currentEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted &&
        _account->capabilities().clientSideEncryptionAvailable()) {
        // Listed in the clear, its random names would be taken for plain ones and the
        // plain local files for removed ones.
        qCWarning(lcDiscoveryRemote) << "The server lists the encrypted folder" << _subPath << "as not encrypted";
        finish(HttpError {0,
            QCoreApplication::translate("TBK::DiscoverySingleDirectoryJob",
                "The server lists the end-to-end encrypted folder \"%1\" as not encrypted")
                .arg(_subPath)});
        return;
    }
    const QByteArray dateHeader = _lsColJob ? _lsColJob->responseTimestamp() : QByteArray();
    emit etag(_firstEtag, QDateTime::fromString(QString::fromUtf8(dateHeader), Qt::RFC2822Date));

    // A sync root that is encrypted (or no folder) is never synced: the engine refuses it
    // from this listing, and its metadata is nothing to read.
    const bool refusedRoot = _isRootPath &&
        (!_listedAsFolder || _currentEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
    if (!refusedRoot && _currentEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted &&
        _account->capabilities().clientSideEncryptionAvailable() && !_account->e2e()->privateKey.isEmpty()) {
        fetchE2eMetadata();
        return;
    }
    finish(std::move(_results));
}

void DiscoverySingleDirectoryJob::fetchE2eMetadata()
{
    // The top encrypted folder of this tree, relative to the sync root ("/" for itself).
    const QString full = Utility::noTrailingSlashPath(_subPath);
    QString topLevel = QStringLiteral("/");
    for (const QString &top : qAsConst(_topLevelE2eeFolderPaths)) {
        const QString t = Utility::noTrailingSlashPath(top);
        if (full != t && full.startsWith(t + QLatin1Char('/'))) {
            topLevel = Utility::fullRemotePathToRemoteSyncRootRelative(t, _remoteRootFolderPath);
            break;
        }
    }
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(full, _remoteRootFolderPath);
    _metadataHandler = new EncryptedFolderMetadataHandler(
        _account, full, _remoteRootFolderPath, nullptr, topLevel == QLatin1String("/") ? relative : topLevel, this);
    connect(_metadataHandler, &EncryptedFolderMetadataHandler::fetchFinished, this,
        &DiscoverySingleDirectoryJob::e2eMetadataFetched);
    _metadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void DiscoverySingleDirectoryJob::e2eMetadataFetched(int statusCode, const QString &message)
{
    const auto metadata = _metadataHandler ? _metadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    if (statusCode != 200 || !metadata || !metadata->isValid()) {
        qCWarning(lcDiscoveryRemote) << "Could not read the encrypted metadata of" << _subPath << statusCode << message;
        const QString changedUser = _metadataHandler ? _metadataHandler->changedCertificateUserId() : QString();
        if (!changedUser.isEmpty()) {
            _blockedReason = QCoreApplication::translate("TBK::DiscoverySingleDirectoryJob",
                "The certificate of user %1 in the end-to-end encrypted folder \"%2\" is not the one this client "
                "knew for them: the server may have replaced it. Nothing in the folder is synced, and nothing is "
                "encrypted for it, until the new certificate is accepted.")
                                 .arg(changedUser, Utility::noLeadingSlashPath(_subPath));
            finish(HttpError {0, _blockedReason});
            return;
        }
        finish(HttpError {statusCode > 0 ? statusCode : 0,
            QCoreApplication::translate("TBK::DiscoverySingleDirectoryJob", "Encrypted metadata setup error!")});
        return;
    }
    _isFileDropDetected = metadata->isFileDropPresent();
    _encryptedMetadataNeedUpdate = metadata->encryptedMetadataNeedUpdate();
    _currentEncryptionStatus = metadata->existingMetadataEncryptionStatus();
    if (_currentEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted)
        _currentEncryptionStatus =
            EncryptionStatusEnums::ItemEncryptionStatus::Encrypted; // a folder without metadata yet
    _requiredEncryptionStatus = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
        _account->capabilities().clientSideEncryptionVersion());

    const auto files = metadata->files();
    const QString listed = Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(_subPath));
    QVector<RemoteInfo> results;
    QSet<QString> plainNames;
    for (auto &result : _results) {
        const auto it = std::find_if(files.cbegin(), files.cend(),
            [&](const FolderMetadata::EncryptedFile &f) { return f.encryptedFilename == result.name; });
        if (it == files.cend()) {
            // Only names the metadata maps are synced: anything else in an encrypted
            // folder is an unfinished upload or not ours to read.
            qCWarning(lcDiscoveryRemote) << "Server entry" << result.name << "in the encrypted folder" << _subPath
                                         << "has no metadata entry; left alone";
            _unmappedEntries.append(result);
            continue;
        }
        const QString plain = it->originalFilename;
        const QString problem = nameProblem(plain);
        if (!problem.isEmpty() || plainNames.contains(plain)) {
            qCWarning(lcDiscoveryRemote) << "Refusing the decrypted name of" << result.name << "in" << _subPath << ":"
                                         << (problem.isEmpty() ? QStringLiteral("duplicate name") : problem);
            _refusedNames.append({plain, problem.isEmpty() ? QStringLiteral("duplicate name") : problem});
            continue;
        }
        plainNames.insert(plain);
        result.isE2eEncrypted = true;
        result.e2eMangledName = listed + QLatin1Char('/') + result.name;
        // The server's checksum is that of the cipher text: taken for the file's, it would
        // make the unchanged plaintext look edited (and go up again before it may be freed).
        result.checksumHeader.clear();
        result.name = plain;
        results.append(std::move(result));
    }
    finish(std::move(results));
}

void DiscoverySingleDirectoryJob::lsJobFinishedWithErrorSlot(QNetworkReply *reply)
{
    const QString contentType = reply ? reply->header(QNetworkRequest::ContentTypeHeader).toString() : QString();
    const int httpCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    QString message = reply ? reply->errorString() : QString();
    qCWarning(lcDiscoveryRemote) << "LSCOL job error" << message << httpCode
                                 << (reply ? reply->error() : QNetworkReply::UnknownNetworkError);
    if (!reply || (reply->error() == QNetworkReply::NoError && !isXmlContentType(contentType))) {
        message = QCoreApplication::translate(
            "TBK::DiscoverySingleDirectoryJob", "Server error: PROPFIND reply is not XML formatted!");
    } else if (_lsColJob && !_lsColJob->listingOtherSpelling().isEmpty()) {
        // Asked for in other letters than the server's, the folder is found and its items
        // named by the server's: it is synced by the server's name only.
        const QString folder = Utility::noTrailingSlashPath(_subPath);
        message = QCoreApplication::translate("TBK::DiscoverySingleDirectoryJob",
            "The server spells the folder \"%1\" as \"%2\"; it does not tell apart names that differ only in case, "
            "and the folder is synced by the server's spelling only")
                      .arg(folder, _lsColJob->listingOtherSpelling().right(folder.size()));
    } else if (_lsColJob && (!_lsColJob->listingError().isEmpty() || _lsColJob->replyTooLarge())) {
        // A listing refused while it arrived (beyond a bound, malformed): the reply only
        // knows it was cancelled.
        message = QCoreApplication::translate("TBK::DiscoverySingleDirectoryJob", "Server error: %1")
                      .arg(_lsColJob->errorString());
    } else if (reply->error() == QNetworkReply::NoError) {
        // A 207 whose body could not be parsed or that pointed outside the folder.
        message = QCoreApplication::translate(
            "TBK::DiscoverySingleDirectoryJob", "Server error: PROPFIND reply could not be read");
    }
    finish(HttpError {httpCode, message});
}

void DiscoverySingleDirectoryJob::finish(const HttpResult<QVector<RemoteInfo>> &result)
{
    if (_finished)
        return;
    _finished = true;
    emit finished(result);
    deleteLater();
}

} // namespace TBK
