#pragma once

#include "vedurazerlib.h"

#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/foldermetadata.h"
#include "items/syncfileitem.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace TBK {

class TamberlyPropagator;

/// The encrypted side of one upload (or folder creation) into an encrypted folder:
/// fetches the parent's metadata, finds or makes the item's entry (random server name,
/// file key, fresh IV), encrypts a file into an owner-only temporary file with a random
/// name, stores the metadata under the folder lock and keeps the lock until its creator
/// calls unlockFolder(). The temporary file goes with this object.
class VEDURAZER_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateUploadEncrypted(TamberlyPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);
    ~PropagateUploadEncrypted() override;

    void start();
    QByteArray folderToken() const;
    bool isFolderLocked() const;
    bool isUnlockRunning() const;
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result =
                          EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success,
        bool rollback = false);
    /// Why the folder's metadata could not be read, after error(); may be empty.
    QString errorString() const { return _errorString; }
    /// The encrypted temporary file (empty for a folder or before encryption).
    QString encryptedTemporaryFile() const { return _completeFileName; }
    /// Removes the encrypted temporary file, if any.
    void removeTemporaryFile();
    /// Ends the creator's item once the folder lock is released: `finish` gets the final
    /// status and text (a failed unlock fails an item that had succeeded). False, and
    /// nothing done, when no lock is held or its release is already under way.
    bool unlockAndFinish(SyncFileItem::Status status, const QString &errorString,
        const std::function<void(SyncFileItem::Status, const QString &)> &finish);
    /// Called once the uploaded file's record is written (not yet committed). Until the
    /// unlock commits the metadata, the record keeps a local time that no file has: a kill
    /// or a failed unlock gets the metadata change rolled back (the folder's older document,
    /// without the file, or with the older key of the name that holds the new bytes), and
    /// the next run then sends the file again.
    void holdRecordUntilUnlocked();
    /// Called once the server confirmed the content (the file's last byte, the final move
    /// of its chunks; the new folder, encrypted): from then on the metadata written for it
    /// is kept whatever the end of the item, since it is the only key to those bytes.
    void setContentStored() { _contentStored = true; }
    /// How error() ends the creator's item: fatal unless the item only has to wait for
    /// the next sync.
    SyncFileItem::Status errorStatus() const { return _errorStatus; }

signals:
    void finalized(const QString &path, const QString &filename, qulonglong size);
    void error();
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private slots:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotUploadMetadataFinished(int statusCode, const QString &message);

private:
    /// The rest of the metadata step once the item's entry is known.
    void prepareEntry(FolderMetadata::EncryptedFile encryptedFile, bool found);
    /// An entry met for an item the server did not have at discovery: someone stored that
    /// name meanwhile (a conflict, never the file to replace), or the entry has no content.
    void checkEntryOfNewItem(const FolderMetadata::EncryptedFile &encryptedFile);
    /// The item's path on the server, relative to the sync root, for an encrypted name.
    QString remoteRelativePath(const QString &encryptedName) const;
    /// Unlocks after the creator's item ended with `status`: the metadata change is
    /// committed when the content is on the server, and rolled back when it is not, so
    /// that no document names a key for bytes the server does not hold.
    void releaseLock(SyncFileItem::Status status);
    /// After an answer that does not tell whether the server stored the content (a cut
    /// connection, or a 412 to the request Qt sent again): reads the end of the server's
    /// file and compares it with this upload's tag.
    void probeStoredContent();
    /// The unlock committed the metadata: the held record gets its real local time back.
    void releaseHeldRecord();
    QPointer<TamberlyPropagator> _propagator;
    QString _remoteParentPath;
    SyncFileItemPtr _item;
    QString _completeFileName;
    QString _encryptedName;
    QString _remoteParentAbsolutePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _isDirectory = false;
    QString _errorString;
    // The record's real local time and checksum while it is held; 0: none held.
    qint64 _heldModtime = 0;
    QByteArray _heldChecksum;
    bool _contentSent = false; // handed to the creator to send
    bool _contentStored = false;
    bool _releasing = false;
    // What the encrypted upload is: its size and its tag (the cipher text's last bytes).
    qint64 _encryptedSize = -1;
    QByteArray _authenticationTag;
    SyncFileItem::Status _errorStatus = SyncFileItem::FatalError;
};

} // namespace TBK
