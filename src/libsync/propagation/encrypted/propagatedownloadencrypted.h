#pragma once

#include "vedurazerlib.h"

#include "encryption/foldermetadata.h"
#include "items/syncfileitem.h"

#include <QFileInfo>
#include <QObject>
#include <QPointer>

#include <memory>

class QFile;

namespace TBK {

class EncryptedFolderMetadataHandler;
class TamberlyPropagator;

/// The encrypted side of one download: before it, finds the file's key and IV in the
/// parent folder's metadata (by the file's random server name); after it, decrypts the
/// downloaded temporary file into a fresh temporary file that takes its place. A file
/// whose authentication tag does not verify never yields plaintext.
class VEDURAZER_EXPORT PropagateDownloadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateDownloadEncrypted(TamberlyPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item,
        QObject *parent = nullptr);
    ~PropagateDownloadEncrypted() override;

    void start();
    /// Decrypts `tmpFile` (closed or open) in place; on success `tmpFile` names the
    /// plaintext temporary file and the encrypted one is gone. On failure both the
    /// encrypted and any partial plaintext file are removed and errorString() tells why.
    bool decryptFile(QFile &tmpFile);
    QString errorString() const { return _errorString; }
    const FolderMetadata::EncryptedFile &encryptedInfo() const { return _encryptedInfo; }

signals:
    void fileMetadataFound();
    void failed();

private:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);

    QPointer<TamberlyPropagator> _propagator;
    SyncFileItemPtr _item;
    QFileInfo _info;
    FolderMetadata::EncryptedFile _encryptedInfo;
    QString _errorString;
    QString _remoteParentPath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

} // namespace TBK
