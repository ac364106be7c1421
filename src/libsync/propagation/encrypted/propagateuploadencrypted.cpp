#include "propagation/encrypted/propagateuploadencrypted.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "encryption/encryptionhelper.h"
#include "encryption/foldermetadata.h"
#include "networkjobs/propfindjob.h"
#include "propagation/encrypted/storedcontentprobe.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QTemporaryFile>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "pellaris.sync.propagator.upload.encrypted", QtInfoMsg)

PropagateUploadEncrypted::PropagateUploadEncrypted(
    TamberlyPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _remoteParentPath(Utility::noLeadingSlashPath(remoteParentPath))
    , _item(std::move(item))
{
    _remoteParentAbsolutePath = Utility::noTrailingSlashPath(
        Utility::trailingSlashPath(Utility::noLeadingSlashPath(propagator->remotePath())) + _remoteParentPath);
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    removeTemporaryFile();
}

void PropagateUploadEncrypted::removeTemporaryFile()
{
    if (!_isDirectory && !_completeFileName.isEmpty()) {
        QFile::remove(_completeFileName);
        _completeFileName.clear();
    }
}

QByteArray PropagateUploadEncrypted::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

bool PropagateUploadEncrypted::isFolderLocked() const
{
    return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked();
}

bool PropagateUploadEncrypted::isUnlockRunning() const
{
    return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isUnlockRunning();
}

void PropagateUploadEncrypted::start()
{
    SyncJournalFileRecord rec;
    const QString relative =
        Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentAbsolutePath, _propagator->remotePath());
    if (!_propagator->_journal->getRootE2eFolderRecord(relative, &rec) || !rec.isValid()) {
        qCWarning(lcPropagateUploadEncrypted) << "No encrypted top folder recorded above" << relative;
        emit error();
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _remoteParentAbsolutePath, _propagator->remotePath(), _propagator->_journal, rec.path());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateUploadEncrypted::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void PropagateUploadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcPropagateUploadEncrypted) << "Metadata Received, Preparing it for the new file." << message;
    if (statusCode != 200) {
        _errorString = message;
        emit error();
        return;
    }
    if (!_propagator) {
        emit error();
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcPropagateUploadEncrypted)
            << "There was an error encrypting the file, aborting upload. Invalid metadata.";
        emit error();
        return;
    }

    const QFileInfo info(_propagator->fullLocalPath(_item->_file));
    const QString fileName = info.fileName();
    FolderMetadata::EncryptedFile encryptedFile;
    bool found = false;
    const auto files = metadata->files();
    for (const auto &file : files) {
        if (file.originalFilename == fileName) {
            encryptedFile = file;
            found = true;
        }
    }
    // A server-supplied entry is reused only when its name is one we would make.
    if (found && !FolderMetadata::isValidEncryptedName(encryptedFile.encryptedFilename)) {
        qCWarning(lcPropagateUploadEncrypted) << "Metadata entry of" << fileName << "has an unusable server name";
        emit error();
        return;
    }
    if (found && _item->_instruction == DOdadEnums::DODAD_INSTRUCTION_NEW) {
        checkEntryOfNewItem(encryptedFile);
        return;
    }
    prepareEntry(encryptedFile, found);
}

void PropagateUploadEncrypted::checkEntryOfNewItem(const FolderMetadata::EncryptedFile &encryptedFile)
{
    // Two computers saving one new name at once: the entry of the one that came first is
    // never taken over (its server name would get our key and our bytes, or our key with
    // its bytes). The next sync sees both files and treats them as a conflict.
    auto *job = new PropfindJob(
        _propagator->account(), _propagator->fullRemotePath(remoteRelativePath(encryptedFile.encryptedFilename)), this);
    job->setProperties({QByteArrayLiteral("getetag")});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &) {
        qCWarning(lcPropagateUploadEncrypted) << _item->_file << "was stored on the server meanwhile";
        if (_propagator)
            _propagator->_needsAnotherSync = true;
        _errorStatus = SyncFileItem::SoftError;
        _errorString = tr("A file or folder of the same name was stored on the server meanwhile; the next sync "
                          "compares the two.");
        emit error();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        if (status == 404) {
            // An entry whose content the server never got: replaced, under a new name.
            prepareEntry({}, false);
            return;
        }
        _errorString = reply ? reply->errorString() : QString();
        emit error();
    });
    job->start();
}

QString PropagateUploadEncrypted::remoteRelativePath(const QString &encryptedName) const
{
    return _remoteParentPath.isEmpty() ? encryptedName : Utility::trailingSlashPath(_remoteParentPath) + encryptedName;
}

void PropagateUploadEncrypted::prepareEntry(FolderMetadata::EncryptedFile encryptedFile, bool found)
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!_propagator || !metadata || !metadata->isValid()) {
        emit error();
        return;
    }
    const QFileInfo info(_propagator->fullLocalPath(_item->_file));
    const QString fileName = info.fileName();
    if (!found) {
        encryptedFile.encryptionKey = EncryptionHelper::generateRandom(16);
        encryptedFile.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        encryptedFile.originalFilename = fileName;
        QByteArray mimetype = QMimeDatabase().mimeTypeForFile(info).name().toLocal8Bit();
        if (mimetype == "inode/directory")
            mimetype = "httpd/unix-directory";
        encryptedFile.mimetype = mimetype;
    }
    // Every upload of a file gets a fresh key: an entry the server could have written
    // (filedrop entries are not signed) never decides what the next version is
    // encrypted with, and no key ever encrypts two versions.
    if (!info.isDir())
        encryptedFile.encryptionKey = EncryptionHelper::generateRandom(16);
    encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);
    if ((!info.isDir() && encryptedFile.encryptionKey.isEmpty()) || encryptedFile.initializationVector.isEmpty()) {
        qCWarning(lcPropagateUploadEncrypted) << "Could not make a key for" << fileName << "; aborting upload.";
        emit error();
        return;
    }
    _encryptedName = encryptedFile.encryptedFilename;

    _item->_encryptedFileName = Utility::trailingSlashPath(_remoteParentPath) + encryptedFile.encryptedFilename;
    if (_remoteParentPath.isEmpty())
        _item->_encryptedFileName = encryptedFile.encryptedFilename;
    _item->_e2eEncryptionStatusRemote = metadata->existingMetadataEncryptionStatus();
    _item->_e2eEncryptionServerCapability = EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
        _propagator->account()->capabilities().clientSideEncryptionVersion());
    if (_item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted)
        _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;

    qCDebug(lcPropagateUploadEncrypted) << "Creating the encrypted file.";
    _isDirectory = info.isDir();
    if (!_isDirectory) {
        // Owner-only, named from a fresh random value, removed when this object goes.
        QTemporaryFile output(QDir::tempPath() + QLatin1String("/dravik-e2ee-XXXXXX"));
        output.setAutoRemove(false);
        if (!output.open()) {
            qCWarning(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
            emit error();
            return;
        }
        _completeFileName = output.fileName();
        output.close();
        QFile input(info.absoluteFilePath());
        QFile out(_completeFileName);
        QByteArray tag;
        if (!EncryptionHelper::fileEncryption(
                encryptedFile.encryptionKey, encryptedFile.initializationVector, &input, &out, tag)) {
            qCWarning(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
            removeTemporaryFile();
            emit error();
            return;
        }
        encryptedFile.authenticationTag = tag;
        _authenticationTag = tag;
        _encryptedSize = QFileInfo(_completeFileName).size();
    } else {
        _completeFileName = encryptedFile.encryptedFilename;
    }

    qCDebug(lcPropagateUploadEncrypted) << "Creating the metadata for the encrypted file.";
    if (found)
        metadata->removeEncryptedFile(encryptedFile);
    metadata->addEncryptedFile(encryptedFile);
    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &PropagateUploadEncrypted::slotUploadMetadataFinished);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateUploadEncrypted::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCWarning(lcPropagateUploadEncrypted) << "Update metadata error for folder"
                                              << _encryptedFolderMetadataHandler->folderId() << "with error" << message;
        emit error();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Uploading of the metadata success, Encrypting the file";
    const QString remoteName = Utility::trailingSlashPath(_remoteParentPath) + _encryptedName;
    if (_isDirectory) {
        // No local path: "./" and the name would point at an unrelated file in the working directory.
        emit finalized(QString(), _remoteParentPath.isEmpty() ? _encryptedName : remoteName, 0);
        return;
    }
    const QFileInfo outputInfo(_completeFileName);
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actual uploader will take over";
    // Noted with the lock before the first byte goes: a run killed from here on leaves a lock
    // whose change must stay if the server holds this content, and go if it does not.
    if (_propagator) {
        auto *journal = _propagator->_journal;
        E2eeLockedUploadRecord upload;
        upload.path = _propagator->fullRemotePath(remoteRelativePath(_encryptedName));
        upload.size = _encryptedSize;
        upload.tag = _authenticationTag;
        journal->setE2EeLockedUpload(_encryptedFolderMetadataHandler->folderId(), upload);
        if (!_item->_unlistedCopyPath.isEmpty()) {
            // The copy the folder holds unlisted goes once this content is kept, whichever
            // way that is learnt: the success answer, a read-back after a lost answer, or the
            // release of the lock at the next start. A later run removes it then, under the
            // folder's lock, on condition of its ETag, and only while the folder's metadata
            // lists the file: after a rollback the copy is still all the server has of it.
            journal->setUnlistedCopy(
                UnlistedCopyRecord {_item->_unlistedCopyPath, _item->_unlistedCopyEtag, _item->_file});
            // Listed again even when the folder's ETag stays.
            journal->schedulePathForRemoteDiscovery(QFileInfo(_item->_file).path());
        }
        journal->commit(QStringLiteral("Encrypted upload under way"));
    }
    _contentSent = true;
    emit finalized(
        outputInfo.absoluteFilePath(), _remoteParentPath.isEmpty() ? _encryptedName : remoteName, outputInfo.size());
}

bool PropagateUploadEncrypted::unlockAndFinish(SyncFileItem::Status status, const QString &errorString,
    const std::function<void(SyncFileItem::Status, const QString &)> &finish)
{
    if (!isFolderLocked() || isUnlockRunning() || _releasing)
        return false;
    _releasing = true;
    connect(this, &PropagateUploadEncrypted::folderUnlocked, this,
        [this, status, errorString, finish](const QByteArray &folderId, int httpStatus) {
            if (httpStatus == 200)
                releaseHeldRecord();
            if (status == SyncFileItem::Success && httpStatus != 200) {
                qCWarning(lcPropagateUploadEncrypted) << "Unlock of" << folderId << "failed with" << httpStatus;
                _item->_httpErrorCode = httpStatus;
                // The lock the server kept is released at the next start with rollback: the
                // folder's document from before this upload comes back. The record stays held
                // (see holdRecordUntilUnlocked()), so that the next run sends the file again:
                // never taken for changed or removed on the server, whichever document it finds.
                finish(SyncFileItem::NormalError,
                    tr("Failed to unlock encrypted folder: %1 was stored, but the server did not release the folder's "
                       "lock (%2). The next sync releases the lock and sends it again.")
                        .arg(QDir::toNativeSeparators(_item->_file),
                            httpStatus > 0 ? tr("HTTP %1").arg(httpStatus) : tr("no answer")));
                return;
            }
            finish(status, errorString);
        });
    releaseLock(status);
    return true;
}

void PropagateUploadEncrypted::releaseLock(SyncFileItem::Status status)
{
    using Result = EncryptedFolderMetadataHandler::UnlockFolderWithResult;
    if (status == SyncFileItem::Success) {
        unlockFolder(Result::Success);
        return;
    }
    if (_contentStored) {
        unlockFolder(Result::Failure);
        return;
    }
    // An update keeps its server name: committed without the new bytes, the document would
    // give the old bytes the new key, and nobody could read the file any more.
    const int httpStatus = _item->_httpErrorCode;
    if (!_isDirectory && _contentSent && (httpStatus == 0 || httpStatus == 412)) {
        probeStoredContent();
        return;
    }
    unlockFolder(Result::Failure, true);
}

void PropagateUploadEncrypted::probeStoredContent()
{
    using Result = EncryptedFolderMetadataHandler::UnlockFolderWithResult;
    if (!_propagator) {
        unlockFolder(Result::Failure, true);
        return;
    }
    // A server that does not hold this upload, or cannot tell, gets the change rolled back.
    auto *probe = new StoredContentProbe(_propagator->account(),
        _propagator->fullRemotePath(remoteRelativePath(_encryptedName)), _encryptedSize, _authenticationTag, this);
    connect(probe, &StoredContentProbe::finished, this, [this](bool stored) {
        if (stored)
            _contentStored = true;
        unlockFolder(Result::Failure, !stored);
    });
    probe->start();
}

void PropagateUploadEncrypted::holdRecordUntilUnlocked()
{
    SyncJournalFileRecord record;
    if (!_propagator || !_propagator->_journal->getFileRecord(_item->destination(), &record) || !record.isValid() ||
        record._modtime <= 0)
        return;
    _heldModtime = record._modtime;
    _heldChecksum = record._checksumHeader;
    // A local file never has this time, and without a checksum no content settles it as
    // unchanged: the file counts as changed here, and goes up again.
    record._modtime = 0;
    record._checksumHeader.clear();
    if (!_propagator->_journal->setFileRecord(record))
        qCWarning(lcPropagateUploadEncrypted) << "Could not hold the record of" << _item->destination();
}

void PropagateUploadEncrypted::releaseHeldRecord()
{
    SyncJournalFileRecord record;
    const qint64 modtime = std::exchange(_heldModtime, 0);
    if (modtime <= 0 || !_propagator || !_propagator->_journal->getFileRecord(_item->destination(), &record) ||
        !record.isValid() || record._modtime != 0)
        return;
    record._modtime = modtime;
    record._checksumHeader = std::exchange(_heldChecksum, QByteArray());
    if (!_propagator->_journal->setFileRecord(record))
        qCWarning(lcPropagateUploadEncrypted) << "Could not release the record of" << _item->destination();
}

void PropagateUploadEncrypted::unlockFolder(
    EncryptedFolderMetadataHandler::UnlockFolderWithResult result, bool rollback)
{
    if (!_encryptedFolderMetadataHandler) {
        emit folderUnlocked(QByteArray(), 0);
        return;
    }
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &PropagateUploadEncrypted::folderUnlocked, Qt::UniqueConnection);
    _encryptedFolderMetadataHandler->unlockFolder(result, rollback);
}

} // namespace TBK
