/*
 * Looks up the key of one encrypted file before its download and decrypts the result afterwards.
 * The constructor works out the remote parent folder, start() fetches that folder's metadata, and
 * slotFetchMetadataJobFinished() copies the matching entry into _encryptedInfo. The lookup ends in
 * either fileMetadataFound() or failed(). decryptFile() takes the key and IV from _encryptedInfo,
 * so it has to wait for fileMetadataFound().
 */
#include "propagation/encrypted/propagatedownloadencrypted.h"

#include "config/filesystem.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptionhelper.h"
#include "propagation/propagatedownload.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QFile>
#include <QLoggingCategory>

namespace TBK {

// With this default level the qCDebug lines below stay silent until the category is enabled.
Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "pellaris.sync.propagator.download.encrypted", QtInfoMsg)

PropagateDownloadEncrypted::PropagateDownloadEncrypted(
    TamberlyPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
    , _info(_item->_file)
{
    Q_UNUSED(localParentPath);
    // An item without a server name of its own falls back on its plain path.
    const QString remoteFilename = _item->_encryptedFileName.isEmpty() ? _item->_file : _item->_encryptedFileName;
    const QString remotePath = Utility::noLeadingSlashPath(propagator->remotePath());
    const QString remoteFilenamePath = remotePath + remoteFilename;
    // A remote path "Docs/" and the name "a1/b2" give "Docs/a1". The two are joined without a
    // separator, so the remote path has to bring its trailing slash.
    _remoteParentPath = remoteFilenamePath.left(remoteFilenamePath.lastIndexOf(QLatin1Char('/')));
}

PropagateDownloadEncrypted::~PropagateDownloadEncrypted() = default;

void PropagateDownloadEncrypted::start()
{
    // The QPointer turns null when the propagator is destroyed, so it is tested before each use
    // that may come later.
    if (!_propagator) {
        emit failed();
        return;
    }
    SyncJournalFileRecord rec;
    const QString relative =
        Utility::fullRemotePathToRemoteSyncRootRelative(_remoteParentPath, _propagator->remotePath());
    // The journal is asked with a path relative to the sync root, and an invalid record counts as
    // none. The handler below needs the path of the top folder as well as that of the direct
    // parent.
    if (!_propagator->_journal->getRootE2eFolderRecord(relative, &rec) || !rec.isValid()) {
        qCWarning(lcPropagateDownloadEncrypted) << "No encrypted top folder recorded above" << relative;
        emit failed();
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        _propagator->account(), _remoteParentPath, _propagator->remotePath(), _propagator->_journal, rec.path());
    // Connected before the fetch starts, so that no answer can be missed.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateDownloadEncrypted::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void PropagateDownloadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCCritical(lcPropagateDownloadEncrypted)
            << "Failed to find encrypted metadata information of remote file" << _info.fileName() << message;
        emit failed();
        return;
    }
    qCDebug(lcPropagateDownloadEncrypted)
        << "Metadata Received reading" << _item->_instruction << _item->_encryptedFileName;
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    // A 200 answer alone is not enough: the metadata must also be present and valid before its
    // file list is used.
    if (!metadata || !metadata->isValid()) {
        emit failed();
        qCCritical(lcPropagateDownloadEncrypted)
            << "Failed to find encrypted metadata information of remote file" << _info.fileName();
        return;
    }
    // The entries are compared by bare name, so "a1/b2" is searched for as "b2".
    const QString wanted = _item->_encryptedFileName.section(QLatin1Char('/'), -1);
    const auto files = metadata->files();
    for (const auto &file : files) {
        if (file.encryptedFilename == wanted) {
            // Stored before the signal goes out, so that a receiver can read encryptedInfo() at
            // once.
            _encryptedInfo = file;
            qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
            emit fileMetadataFound();
            return;
        }
    }
    qCCritical(lcPropagateDownloadEncrypted)
        << "Failed to find matching encrypted metadata for file, starting download of remote file" << _info.fileName();
    // Without an entry there is no key or IV to decrypt with, so the lookup ends here.
    emit failed();
}

bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    if (!_propagator) {
        _errorString = tr("The sync run ended before the file could be decrypted");
        return false;
    }
    // Named from a fresh random value beside the download, never from server data.
    const QString tmpFileName = createDownloadTmpFileName(_item->_file + QLatin1String("_dec"));
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption" << tmpFileName;

    // Closing writes out anything still buffered, so that the decryption finds the complete
    // download on disk.
    tmpFile.close();
    QFile decrypted(_propagator->fullLocalPath(tmpFileName));
    // Writing through a symbolic link would put the plaintext into the link's target, so a link
    // under this name is removed first.
    if (QFileInfo(decrypted.fileName()).isSymLink())
        FileSystem::remove(decrypted.fileName());
    const bool ok = EncryptionHelper::fileDecryption(
        _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, &tmpFile, &decrypted);
    // Both are closed before any removal below, since Windows does not normally delete a file that
    // is still open.
    tmpFile.close();
    decrypted.close();
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished" << tmpFile.fileName() << decrypted.fileName();
    if (!ok) {
        // A wrong key, damaged data or a tag that does not verify: no plaintext stays.
        FileSystem::remove(decrypted.fileName());
        FileSystem::remove(tmpFile.fileName());
        _errorString = tr("The downloaded file could not be decrypted: its content or its key is damaged");
        qCWarning(lcPropagateDownloadEncrypted) << "Decryption of" << _item->_file << "failed";
        return false;
    }
    // An encrypted file that cannot be removed fails the whole call, even though the decryption
    // itself succeeded.
    if (!tmpFile.remove()) {
        qCWarning(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << tmpFile.errorString();
        _errorString = tmpFile.errorString();
        // The plaintext goes too: no record names it, so it would stay on the disk for good.
        FileSystem::remove(decrypted.fileName());
        return false;
    }
    // The caller's QFile object now stands for the plaintext file, so the caller can go on with
    // the same object. QFile expects to be closed when its name changes, which it is by now.
    tmpFile.setFileName(decrypted.fileName());
    return true;
}

} // namespace TBK
