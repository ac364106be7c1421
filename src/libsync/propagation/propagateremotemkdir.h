#pragma once

#include "propagation/propagateitemjob.h"

#include <QPointer>

namespace TBK {

class AbstractNetworkJob;
class PropagateUploadEncrypted;

/// Creates a folder on the server for a folder that is new locally, reads back
/// its id and permissions and writes its journal record.
class VEDURAZER_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMkdir(TamberlyPropagator *propagator, const SyncFileItemPtr &item);

    void start() override;
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return true; }

    /// The file at the folder's server path is deleted first, as long as it is still the
    /// version discovery saw (the item's ETag).
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

private slots:
    void slotDeleteExistingFinished();
    void slotMkdir();
    void slotStartMkcolJob();
    void slotMkcolJobFinished();
    void success();

private:
    void finalizeMkColJob(
        QNetworkReply::NetworkError err, const QString &jobHttpReasonPhraseString, const QString &jobPath);
    /// The MKCOL was refused because something stands at the name: goes on as for a made
    /// folder only when that is a folder of exactly this name.
    void checkFolderStandingThere(const QString &jobPath);
    /// Reads the made folder's id and permissions, then records it.
    void readBackFolder(const QString &jobPath);
    void endWithError(SyncFileItem::Status status, const QString &error, ErrorCategory category);
    /// The folder the new one goes into, relative to the sync root ("" for the root).
    QString parentFolder() const;

    QPointer<AbstractNetworkJob> _job;
    bool _deleteExisting = false;
    bool _inActiveList = false;
    /// A folder made in the clear in a folder listed empty: asked about once it is made.
    bool _askedAfterMkcol = false;

    // A folder inside an encrypted folder: created under its random name while the
    // parent is locked, then made an encrypted folder of its own.
    void done(TBK::SyncFileItem::Status status, const QString &errorString = QString(),
        TBK::ErrorCategory category = ErrorCategory::None) override;
    void startEncryptedMkdir(const SyncJournalFileRecord &parentRec, const QString &parentPath);
    void encryptNewFolder(const QByteArray &numericId);
    QPointer<PropagateUploadEncrypted> _uploadEncryptedHelper;
    QString _encryptedRemotePath; // relative to the sync root
    bool _encryptedDonePending = false;
};

} // namespace TBK
