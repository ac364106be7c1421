#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include "encryptionstatusenums.h"
#include "items/syncfileitem.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace TBK {

class EncryptedFolderMetadataHandler;
class FolderMetadata;
class SyncJournalDb;

/// Turns an empty remote folder into an encrypted one: sets its encrypted flag, marks
/// its journal record, and stores its first, empty metadata under a folder lock that
/// it releases. Ends with exactly one `finished`; its owner deletes it.
class VEDURAZER_EXPORT EncryptFolderJob : public QObject
{
    Q_OBJECT
public:
    enum Status { Success = 0, Error = 1 };
    Q_ENUM(Status)

    /// Writes the journal record of an item (the propagator's updateMetadata); true on success.
    using RecordWriter = std::function<bool(const SyncFileItem &item)>;
    /// `writeRecord` and `item` may be empty (the settings window and the socket API pass
    /// none); with both, a folder without journal record gets one written first. The
    /// propagation passes its propagator's updateMetadata (it lives in a layer above).
    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
        const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId,
        RecordWriter writeRecord = {}, SyncFileItemPtr item = {}, QObject *parent = nullptr);
    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
        const QString &pathNonEncrypted, const QString &remoteSyncRootPath, const QByteArray &fileId, QObject *parent);
    ~EncryptFolderJob() override;

    void start();
    QString errorString() const { return _errorString; }

signals:
    void finished(int status, TBK::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);

private:
    void slotEncryptionFlagSuccess(const QByteArray &fileId);
    void slotEncryptionFlagError(const QByteArray &fileId, int httpReturnCode, const QString &errorMessage);
    void slotSetupComplete();
    void slotUploadMetadataFinished(int statusCode, const QString &message);
    void finish(Status status, EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);
    QString currentPath() const;
    /// The path of the top encrypted folder of this folder's tree (this folder itself
    /// when none is above it); no value when the journal cannot tell.
    std::optional<QString> topLevelPath();

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _path;
    QString _pathNonEncrypted;
    QString _remoteSyncRootPath;
    QByteArray _fileId;
    QString _errorString;
    RecordWriter _writeRecord;
    SyncFileItemPtr _item;
    QString _relativePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    QSharedPointer<FolderMetadata> _metadata;
    bool _finished = false;
};

} // namespace TBK
