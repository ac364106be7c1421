/*
 * Turns an existing remote folder into an encrypted one. It sets the encryption flag on the
 * server, marks the folder in the journal, builds metadata from an empty document and passes it to
 * EncryptedFolderMetadataHandler, which locks the folder, uploads and unlocks. Each step begins in
 * the slot that answers the one before it, so start() sets everything going, and the end is
 * announced through finish(). Problems with reading or writing the folder's own journal record are
 * only logged, whereas an unknown top folder stops the job.
 */
#include "encryption/encryptfolderjob.h"

#include "account/account.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/foldermetadata.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcEncryptFolderJob, "pellaris.sync.propagator.encryptfolder", QtInfoMsg)

namespace TBK {

// Without a record writer and an item, a folder missing from the journal is only logged and the
// job goes on.
EncryptFolderJob::EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
    const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId, QObject *parent)
    : EncryptFolderJob(account, journal, path, pathNonEncrypted, remoteSyncRootPath, fileId, nullptr, {}, parent)
{ }

EncryptFolderJob::EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
    const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId,
    RecordWriter writeRecord, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _path(path)
    , _pathNonEncrypted(pathNonEncrypted)
    , _remoteSyncRootPath(remoteSyncRootPath)
    , _fileId(fileId)
    , _writeRecord(std::move(writeRecord))
    , _item(std::move(item))
{
    _relativePath = Utility::fullRemotePathToRemoteSyncRootRelative(currentPath(), _remoteSyncRootPath);
    // The handler wants the path from the remote root, so the sync root is put back in front: root
    // "/Docs" and relative path "Secret" give "Docs/Secret".
    const QString fullRemotePath =
        Utility::trailingSlashPath(Utility::noLeadingSlashPath(_remoteSyncRootPath)) + _relativePath;
    // A failed journal lookup may pass as an empty string here, because this job never lets the
    // handler fetch and hands it finished metadata instead. The lookup that counts is repeated in
    // slotEncryptionFlagSuccess.
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        _account, fullRemotePath, _remoteSyncRootPath, _journal, topLevelPath().value_or(QString()));
}

EncryptFolderJob::~EncryptFolderJob() = default;

QString EncryptFolderJob::currentPath() const
{
    return _pathNonEncrypted.isEmpty() ? _path : _pathNonEncrypted;
}

std::optional<QString> EncryptFolderJob::topLevelPath()
{
    SyncJournalFileRecord rec;
    // Only a missing journal or a failed query gives nullopt. A query that finds no encrypted
    // folder is a valid answer: "A/B" yields "A" when A is the encrypted root, and "A/B" itself
    // when there is none.
    if (!_journal || !_journal->getRootE2eFolderRecord(_relativePath, &rec)) {
        return std::nullopt;
    }
    // No encrypted folder above: this folder becomes the root of its tree.
    return rec.isValid() && rec.isE2eEncrypted() ? rec.path() : _relativePath;
}

void EncryptFolderJob::start()
{
    // The server flag comes first and the rest waits for its success, so a refusal leaves the
    // journal and the metadata untouched.
    auto *job = new SetEncryptionFlagApiJob(_account, _fileId, SetEncryptionFlagApiJob::Set, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, &EncryptFolderJob::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &EncryptFolderJob::slotEncryptionFlagError);
    job->start();
}

void EncryptFolderJob::finish(Status status, EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus)
{
    // Two handler signals lead to the same slot, and this guard lets finished go out only once
    // whichever of them arrives.
    if (_finished) {
        return;
    }
    _finished = true;
    emit finished(status, encryptionStatus);
}

void EncryptFolderJob::slotEncryptionFlagError(
    const QByteArray &fileId, int httpReturnCode, const QString &errorMessage)
{
    qCDebug(lcEncryptFolderJob) << "Error on the encryption flag of" << fileId << "HTTP code:" << httpReturnCode;
    _errorString = errorMessage;
    finish(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
}

void EncryptFolderJob::slotEncryptionFlagSuccess(const QByteArray &fileId)
{
    SyncJournalFileRecord rec;
    if (_journal && !_journal->getFileRecord(currentPath(), &rec)) {
        qCWarning(lcEncryptFolderJob) << "could not get file from local DB" << currentPath();
    }
    if (!rec.isValid() && _writeRecord && _item) {
        qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << fileId
                                      << "going to create it now...";
        // The record is read back after writing, because the update below needs the journal's own
        // version of it.
        if (_writeRecord(*_item) && _journal && !_journal->getFileRecord(currentPath(), &rec)) {
            qCWarning(lcEncryptFolderJob) << "could not get file from local DB" << currentPath();
        }
    } else if (!rec.isValid()) {
        qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << fileId;
    }
    // A valid record can only have been filled through _journal, which is why the pointer is not
    // tested again here.
    if (rec.isValid() && !rec.isE2eEncrypted()) {
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        const auto result = _journal->setFileRecord(rec);
        if (!result) {
            qCWarning(lcEncryptFolderJob)
                << "Error when setting the file record to the database" << rec.path() << result.error();
        }
    }
    const auto topLevel = topLevelPath();
    if (!topLevel) {
        // Where the folder stands in its encrypted tree is unknown: no metadata is made.
        qCWarning(lcEncryptFolderJob) << "could not find the top encrypted folder of" << _relativePath;
        finish(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
        return;
    }
    const QString rootPath = RootEncryptedFolderInfo::createRootPath(_relativePath, *topLevel);
    // The empty document and signature say that there is nothing to decrypt. The object is built
    // asynchronously, so the job continues in slotSetupComplete.
    _metadata = QSharedPointer<FolderMetadata>::create(
        _account, _remoteSyncRootPath, QByteArray(), RootEncryptedFolderInfo(rootPath), QByteArray());
    connect(_metadata.data(), &FolderMetadata::setupComplete, this, &EncryptFolderJob::slotSetupComplete);
}

void EncryptFolderJob::slotSetupComplete()
{
    const QByteArray encrypted = _metadata->isValid() ? _metadata->encryptedMetadata() : QByteArray();
    // The handler has not been asked to lock yet, so ending here needs no unlock request.
    if (encrypted.isEmpty()) {
        _errorString = tr("Could not generate the metadata for encryption, Unlocking the folder.\n"
                          "This can be an issue with your OpenSSL libraries.");
        finish(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
        return;
    }
    // This has to come before uploadMetadata: lockFolder needs both valid metadata and the folder
    // id, and no fetch supplies them in this job.
    _encryptedFolderMetadataHandler->setPrefetchedMetadataAndId(_metadata, _fileId);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &EncryptFolderJob::slotUploadMetadataFinished);
    // A lock refused by the server is announced through fetchFinished and not uploadFinished, so
    // without this connection the job would never end in that case.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &EncryptFolderJob::slotUploadMetadataFinished);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
}

void EncryptFolderJob::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    // Anything but 200 is a failure, including the -1 used when no request was made. With
    // DoNotKeepLock the handler has already tried to release its own lock by the time
    // uploadFinished arrives.
    if (statusCode != 200) {
        qCDebug(lcEncryptFolderJob) << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId()
                                    << "with error" << message;
        qCDebug(lcEncryptFolderJob) << "Unlocking the folder.";
        _errorString = message;
        finish(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
        return;
    }
    // The status comes from the metadata that was uploaded, whereas the journal record was given
    // the general Encrypted value earlier.
    finish(Success, _metadata->encryptedMetadataEncryptionStatus());
}

} // namespace TBK
