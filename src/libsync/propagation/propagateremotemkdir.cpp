#include "propagation/propagateremotemkdir.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/encryptfolderjob.h"
#include "propagation/encrypted/propagateuploadencrypted.h"
#include "utility.h"

#include "propagation/getfilejob.h"
#include "propagation/tamberlypropagator.h"

#include "config/filesystem.h"
#include "davnamespaces.h"
#include "networkjobs/deletejob.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/mkcoljob.h"
#include "networkjobs/propfindjob.h"
#include "syncjournaldb.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>

#include <memory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "pellaris.sync.propagator.remotemkdir", QtInfoMsg)

PropagateRemoteMkdir::PropagateRemoteMkdir(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{ }

void PropagateRemoteMkdir::endWithError(SyncFileItem::Status status, const QString &error, ErrorCategory category)
{
    if (_inActiveList) {
        removeFromActiveJobList();
        _inActiveList = false;
    }
    done(status, error, category);
}

void PropagateRemoteMkdir::start()
{
    if (propagator()->_abortRequested) {
        return;
    }
    qCDebug(lcPropagateRemoteMkdir) << _item->_file;

    addToActiveJobList();
    _inActiveList = true;

    if (!_deleteExisting) {
        slotMkdir();
        return;
    }
    auto job = new DeleteJob(propagator()->account(), propagator()->fullRemotePath(_item->_file), this);
    _job = job;
    // Only the file discovery saw goes: a version another client uploaded since, or a
    // folder it made there meanwhile, moves the ETag and makes the server refuse.
    job->setIfMatch(_item->_etag);
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotDeleteExistingFinished);
    job->start();
}

void PropagateRemoteMkdir::slotDeleteExistingFinished()
{
    auto *job = qobject_cast<DeleteJob *>(sender());
    if (!job || !job->reply()) {
        endWithError(SyncFileItem::NormalError, tr("The delete request ended without a reply"), ErrorCategory::Generic);
        return;
    }
    const int httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus == 412) {
        // The server's item changed since discovery: nothing was removed, and the next
        // run decides again with what is there now.
        _item->_httpErrorCode = httpStatus;
        _item->_requestId = job->requestId();
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        propagator()->_needsAnotherSync = true;
        endWithError(SyncFileItem::SoftError,
            tr("The file was not replaced by the folder on the server: it changed there during the sync"),
            ErrorCategory::Generic);
        return;
    }
    const auto err = job->reply()->error();
    if (err != QNetworkReply::NoError && httpStatus != 404) {
        // The file is still there: the MKCOL would be refused as for a folder that exists,
        // and the server's file recorded as the new folder. The next runs would take both
        // as synced and never make the folder nor send what the user put in it.
        _item->_httpErrorCode = httpStatus;
        _item->_requestId = job->requestId();
        const auto status = statusFromNetworkError(err, httpStatus, &propagator()->_needsAnotherSync);
        endWithError(status, job->errorString(), errorCategoryFromNetworkError(err));
        return;
    }
    // Removed, or already gone: the MKCOL tells whether the folder can be made.
    slotMkdir();
}

void PropagateRemoteMkdir::slotMkdir()
{
    if (!_item->_originalFile.isEmpty() && !_item->_renameTarget.isEmpty() &&
        _item->_renameTarget != _item->_originalFile) {
        const auto existingFile = propagator()->fullLocalPath(propagator()->adjustRenamedPath(_item->_originalFile));
        const auto targetFile = propagator()->fullLocalPath(_item->_renameTarget);
        QString renameError;
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            endWithError(SyncFileItem::NormalError, renameError, ErrorCategory::Generic);
            return;
        }
        emit propagator()->touchedFile(existingFile);
        emit propagator()->touchedFile(targetFile);
    }

    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash > 0 ? _item->_file.left(slash) : QString();
    SyncJournalFileRecord parentRec;
    if (!propagator()->_journal->getFileRecord(parentPath, &parentRec)) {
        endWithError(SyncFileItem::NormalError, QString(), ErrorCategory::Generic);
        return;
    }
    if (propagator()->account()->capabilities().clientSideEncryptionAvailable() && parentRec.isValid() &&
        parentRec.isE2eEncrypted()) {
        startEncryptedMkdir(parentRec, parentPath);
        return;
    }
    if (const QString refusal = refusalAsPlainInEncryptedTree(parentPath); !refusal.isEmpty()) {
        endWithError(SyncFileItem::NormalError, refusal, ErrorCategory::Generic);
        return;
    }
    if (_item->_parentListedEmpty) {
        // As for an upload: a plain folder name in a folder encrypted since discovery would
        // leak the name, and what goes into the new folder after it would go in the clear.
        askParentStillPlainThen(
            parentPath, [this] { return state() != Finished; }, [this] { slotStartMkcolJob(); },
            [this](SyncFileItem::Status status, const QString &error, ErrorCategory category) {
                endWithError(status, error, category);
            });
        return;
    }
    slotStartMkcolJob();
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    if (propagator()->_abortRequested) {
        return;
    }
    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    QMap<QByteArray, QByteArray> extraHeaders;
    if (_uploadEncryptedHelper)
        extraHeaders.insert(QByteArrayLiteral("e2e-token"), _uploadEncryptedHelper->folderToken());
    else if (_item->_parentListedEmpty)
        notePlainWrite(parentFolder());
    auto job = new MkColJob(propagator()->account(),
        propagator()->fullRemotePath(_encryptedRemotePath.isEmpty() ? _item->_file : _encryptedRemotePath),
        extraHeaders, this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    if (_inActiveList) {
        removeFromActiveJobList();
        _inActiveList = false;
    }
    ASSERT(_job);
    if (!_job || !_job->reply()) {
        done(SyncFileItem::NormalError, tr("The folder request ended without a reply"), ErrorCategory::Generic);
        return;
    }
    auto reply = _job->reply();
    _item->_httpErrorCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    _item->_responseTimeStamp = reply->rawHeader("Date");
    _item->_requestId = _job->requestId();
    _item->_fileId = reply->rawHeader("TB-FileId");

    // A reply without error has no error text worth a line: Qt's would read "Unknown error".
    if (reply->error() != QNetworkReply::NoError) {
        qCInfo(lcPropagateRemoteMkdir) << "MKCOL failed:" << _job->errorString();
        _item->_errorString = _job->errorString();
    }
    finalizeMkColJob(
        reply->error(), reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), _job->path());
}

void PropagateRemoteMkdir::finalizeMkColJob(
    QNetworkReply::NetworkError err, const QString &jobHttpReasonPhraseString, const QString &jobPath)
{
    if (_item->_httpErrorCode == 405) {
        // A 405 says only that something has the name, not that it is this folder: taken as
        // made whatever stands there, a file (or an item whose name differs in case only, on
        // a server that ignores case) was recorded as the folder, and removed on the server
        // when the folder went here. So it is looked at first.
        qCDebug(lcPropagateRemoteMkdir) << "Something already stands at" << jobPath;
        _item->_errorString.clear();
        checkFolderStandingThere(jobPath);
        return;
    } else if (err != QNetworkReply::NoError) {
        const auto status = statusFromNetworkError(err, _item->_httpErrorCode, &propagator()->_needsAnotherSync);
        done(status, _item->_errorString, errorCategoryFromNetworkError(err));
        return;
    } else if (_item->_httpErrorCode != 201) {
        done(SyncFileItem::NormalError,
            tr("Wrong HTTP code returned by server. Expected 201, but received \"%1 %2\".")
                .arg(_item->_httpErrorCode)
                .arg(jobHttpReasonPhraseString),
            ErrorCategory::Generic);
        return;
    }
    _item->_errorString.clear();
    readBackFolder(jobPath);
}

void PropagateRemoteMkdir::checkFolderStandingThere(const QString &jobPath)
{
    // Only a folder of exactly this name is the folder asked for. A file, or on a server that
    // ignores case an item whose name differs in case only, recorded as this folder would be
    // taken for it from then on, and removed with it when the folder goes here.
    addToActiveJobList();
    _inActiveList = true;
    auto *job = new LsColJob(propagator()->account(), jobPath);
    job->setEntryOnly();
    job->setProperties({QByteArrayLiteral("resourcetype")});
    QString expected = Utility::concatUrlPath(propagator()->account()->davUrl(), jobPath).path(QUrl::FullyDecoded);
    while (expected.endsWith(QLatin1Char('/')))
        expected.chop(1);
    auto isFolder = std::make_shared<bool>(false);
    connect(job, &LsColJob::directoryListingIterated, this,
        [expected, isFolder](const QString &entry, const QMap<QString, QString> &properties) {
            if (entry == expected)
                *isFolder = properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection"));
        });
    const auto refuse = [this, jobPath] {
        qCWarning(lcPropagateRemoteMkdir) << "No folder of that very name stands at" << jobPath;
        propagator()->_journal->schedulePathForRemoteDiscovery(_item->_file);
        done(SyncFileItem::NormalError,
            tr("The folder %1 cannot be made on the server: a file has that name there, or an item whose name "
               "differs only in case")
                .arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::Generic);
    };
    connect(job, &LsColJob::finishedWithoutError, this, [this, jobPath, isFolder, refuse] {
        removeFromActiveJobList();
        _inActiveList = false;
        if (!*isFolder) {
            refuse();
            return;
        }
        readBackFolder(jobPath);
    });
    connect(job, &LsColJob::finishedWithError, this, [this, job, refuse](QNetworkReply *reply) {
        removeFromActiveJobList();
        _inActiveList = false;
        // A server that ignores case answers for the item of the other spelling under that
        // spelling: the listing names no entry of this path, and is refused as such.
        if (!job->listingError().isEmpty()) {
            qCWarning(lcPropagateRemoteMkdir) << "The server names the item otherwise:" << job->listingError();
            refuse();
            return;
        }
        done(SyncFileItem::NormalError, reply ? reply->errorString() : QString(),
            errorCategoryFromNetworkError(reply ? reply->error() : QNetworkReply::UnknownNetworkError));
    });
    _job = job;
    job->start();
}

void PropagateRemoteMkdir::readBackFolder(const QString &jobPath)
{
    addToActiveJobList();
    _inActiveList = true;
    auto propfindJob = new PropfindJob(propagator()->account(), jobPath, this);
    propfindJob->setProperties({QByteArray(DavNamespaces::server) + ":share-types",
        QByteArray(DavNamespaces::server) + ":permissions", QByteArray(DavNamespaces::serverExtra) + ":is-mount-root",
        QByteArray(DavNamespaces::server) + ":fileid", QByteArray(DavNamespaces::server) + ":id"});
    connect(propfindJob, &PropfindJob::result, this, [this](const QVariantMap &result) {
        removeFromActiveJobList();
        _inActiveList = false;
        const auto algorithm = propagator()->account()->serverHasMountRootProperty()
            ? RemotePermissions::MountedPermissionAlgorithm::AdjustByMountRoot
            : RemotePermissions::MountedPermissionAlgorithm::LettersOnly;
        _item->_remotePerm = RemotePermissions::fromServerString(
            result.value(QStringLiteral("permissions")).toString(), algorithm, result);
        _item->_sharedByMe = !result.value(QStringLiteral("share-types")).toString().isEmpty();
        _item->_isShared = _item->_remotePerm.hasPermission(RemotePermissions::PermShared) || _item->_sharedByMe;
        _item->_lastShareStateFetched = QDateTime::currentMSecsSinceEpoch();
        if (_item->_fileId.isEmpty()) {
            _item->_fileId = result.value(QStringLiteral("id")).toByteArray();
        }
        if (_uploadEncryptedHelper) {
            encryptNewFolder(result.value(QStringLiteral("fileid")).toByteArray());
            return;
        }
        success();
    });
    connect(propfindJob, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        removeFromActiveJobList();
        _inActiveList = false;
        done(SyncFileItem::NormalError, QString(),
            errorCategoryFromNetworkError(reply ? reply->error() : QNetworkReply::UnknownNetworkError));
    });
    propfindJob->start();
}

void PropagateRemoteMkdir::startEncryptedMkdir(const SyncJournalFileRecord &parentRec, const QString &parentPath)
{
    const QString remoteParentPath =
        parentRec._e2eMangledName.isEmpty() ? parentPath : QString::fromUtf8(parentRec._e2eMangledName);
    _uploadEncryptedHelper = new PropagateUploadEncrypted(propagator(), remoteParentPath, _item, this);
    connect(_uploadEncryptedHelper.data(), &PropagateUploadEncrypted::finalized, this,
        [this](const QString &, const QString &filename, qulonglong) {
            _encryptedRemotePath = filename;
            slotStartMkcolJob();
        });
    connect(_uploadEncryptedHelper.data(), &PropagateUploadEncrypted::error, this, [this] {
        qCDebug(lcPropagateRemoteMkdir) << "Error setting up encryption.";
        const QString reason = _uploadEncryptedHelper ? _uploadEncryptedHelper->errorString() : QString();
        const QString error = tr("Failed to upload encrypted file.");
        // The helper's status and reason, as for a file: a name another computer stored meanwhile
        // is no fatal error that would stop the rest of the run, and the bare text names no cause.
        endWithError(_uploadEncryptedHelper ? _uploadEncryptedHelper->errorStatus() : SyncFileItem::FatalError,
            reason.isEmpty() ? error : error + QLatin1Char(' ') + reason, ErrorCategory::None);
    });
    _uploadEncryptedHelper->start();
}

void PropagateRemoteMkdir::encryptNewFolder(const QByteArray &numericId)
{
    // The new folder gets its own (empty) metadata, under its server name.
    _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
    auto *job = new EncryptFolderJob(propagator()->account(), propagator()->_journal,
        Utility::noLeadingSlashPath(propagator()->fullRemotePath(_encryptedRemotePath)), QString(),
        propagator()->remotePath(), numericId.isEmpty() ? numericFileId(_item->_fileId) : numericId, this);
    connect(job, &EncryptFolderJob::finished, this,
        [this, job](int status, EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus) {
            job->deleteLater();
            if (status != EncryptFolderJob::Success) {
                // A folder that is not encrypted must not stay in an encrypted one: it
                // goes again, and the unlock with failure takes its entry out of the
                // parent's metadata.
                const QString error =
                    tr("Failed to encrypt a folder %1").arg(_item->_file) + QLatin1String(": ") + job->errorString();
                auto *rollback =
                    new DeleteJob(propagator()->account(), propagator()->fullRemotePath(_encryptedRemotePath), this);
                rollback->setFolderToken(_uploadEncryptedHelper ? _uploadEncryptedHelper->folderToken() : QByteArray());
                connect(rollback, &DeleteJob::finishedSignal, this,
                    [this, error] { done(SyncFileItem::FatalError, error, ErrorCategory::Generic); });
                rollback->start();
                return;
            }
            _item->_e2eEncryptionStatus = encryptionStatus;
            _item->_e2eEncryptionStatusRemote = encryptionStatus;
            success();
        });
    job->start();
}

void PropagateRemoteMkdir::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (_encryptedDonePending)
        return;
    if (_uploadEncryptedHelper &&
        _uploadEncryptedHelper->unlockAndFinish(
            status, errorString, [this, status, category](SyncFileItem::Status finalStatus, const QString &finalError) {
                PropagateItemJob::done(
                    finalStatus, finalError, finalStatus == status ? category : ErrorCategory::Generic);
            })) {
        _encryptedDonePending = true;
        return;
    }
    PropagateItemJob::done(status, errorString, category);
}

QString PropagateRemoteMkdir::parentFolder() const
{
    const int slash = _item->_file.lastIndexOf(QLatin1Char('/'));
    return slash > 0 ? _item->_file.left(slash) : QString();
}

void PropagateRemoteMkdir::success()
{
    if (!_uploadEncryptedHelper && _item->_parentListedEmpty && !_askedAfterMkcol) {
        // Before anything goes into the new folder: the folder it was made in may have been
        // encrypted while the MKCOL was on its way, and what follows would go in the clear
        // into an encrypted tree.
        _askedAfterMkcol = true;
        addToActiveJobList();
        _inActiveList = true;
        askParentAfterPlainWrite(
            parentFolder(), [this] { return state() != Finished; },
            [this](Landing landing, const QString &error) {
                switch (landing) {
                case Landing::InPlainFolder:
                    removeFromActiveJobList();
                    _inActiveList = false;
                    success();
                    return;
                case Landing::InEncryptedFolder:
                    // No record: the folder is not synced, and what it would hold stays here.
                    endWithError(SyncFileItem::NormalError,
                        landedInEncryptedFolderText(parentFolder()) + QLatin1String("; ") +
                            tr("nothing was sent into it"),
                        ErrorCategory::Generic);
                    return;
                case Landing::Unknown:
                    endWithError(SyncFileItem::SoftError, error, ErrorCategory::Network);
                    return;
                }
            });
        return;
    }
    // The folder is on the server to stay: its entry stays in the parent's metadata too.
    if (_uploadEncryptedHelper)
        _uploadEncryptedHelper->setContentStored();
    // An empty etag: the folder's contents are listed again on the next run.
    SyncFileItem itemCopy = *_item;
    itemCopy._etag.clear();
    const auto result = propagator()->updateMetadata(itemCopy);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database: %1").arg(result.error()),
            ErrorCategory::Generic);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::FatalError, tr("The file %1 is currently in use").arg(_item->_file), ErrorCategory::Generic);
        return;
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply()) {
        _job->reply()->abort();
    }
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

} // namespace TBK
