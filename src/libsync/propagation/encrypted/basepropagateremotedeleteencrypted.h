#pragma once

#include "vedurazerlib.h"

#include "encryption/encryptedfoldermetadatahandler.h"
#include "items/syncfileitem.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <memory>

namespace TBK {

class FolderMetadata;
class TamberlyPropagator;

/// What deleting an item of an encrypted tree needs besides a DELETE: the parent's
/// metadata without the item, the folder lock token on the request, the unlock after.
/// Ends with exactly one `finished`.
class VEDURAZER_EXPORT BasePropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    BasePropagateRemoteDeleteEncrypted(TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    ~BasePropagateRemoteDeleteEncrypted() override;

    virtual void start() = 0;
    int networkError() const { return _networkError; }
    QString errorString() const { return _errorString; }

signals:
    void finished(bool success);

protected:
    void fetchMetadataForPath(const QString &path);
    QSharedPointer<FolderMetadata> folderMetadata() const;
    QByteArray folderToken() const;
    void uploadMetadata(EncryptedFolderMetadataHandler::UploadMode uploadMode);
    void deleteRemoteItem(const QString &filename);
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result);
    void taskFailed();
    void recordFirstNetworkError(int error);
    void recordFirstErrorText(const QString &text);
    static QString wrongHttpCodeText(int status, const QString &reason);

protected slots:
    virtual void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode);
    virtual void slotFetchMetadataJobFinished(int statusCode, const QString &message) = 0;
    virtual void slotUpdateMetadataJobFinished(int statusCode, const QString &message) = 0;
    void slotDeleteRemoteItemFinished();

protected:
    QPointer<TamberlyPropagator> _propagator;
    SyncFileItemPtr _item;
    bool _isTaskFailed = false;
    int _networkError = QNetworkReply::NoError;
    QString _errorString;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _finishedEmitted = false;
    void emitFinished(bool success);
};

/// Deletes one file or folder inside an encrypted folder (an item with a random server name).
class VEDURAZER_EXPORT PropagateRemoteDeleteEncrypted : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    void start() override;

protected:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;
};

/// Deletes the top folder of an encrypted tree: its direct children first (one DELETE
/// each under the folder lock), then its encrypted flag, then the folder.
class VEDURAZER_EXPORT PropagateRemoteDeleteEncryptedRootFolder : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncryptedRootFolder(TamberlyPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    void start() override;

protected:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;

private:
    void deleteNestedRemoteItems();
    void deleteNestedRemoteItem(const QString &mangledName);
    void slotDeleteNestedRemoteItemFinished();
    void dropEncryptionFlagThenDelete();

    QMap<QString, SyncJournalFileRecord> _nestedItems; // by random server path
};

} // namespace TBK
