#pragma once

#include <QPointer>

#include "propagation/propagateitemjob.h"
#include "propagation/tamberlypropagator.h"

#include "syncjournaldb.h"

#include <QMap>
#include <QVector>

#include <memory>
#include <optional>

#include <sys/stat.h>

namespace TBK {

class AbstractNetworkJob;
class ComputeChecksum;
class PropagateUploadEncrypted;
class SequentialFileChecksum;

/// What every upload of one local file shares, whatever carries the bytes: the
/// checks that the file is still the one discovered, the checksums, the common
/// headers and error handling, polling and the final journal update.
class VEDURAZER_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
        QString _file; // sync-relative path of what is sent
        QString _path; // absolute local path of the bytes
        qint64 _size = 0;
    };

    PropagateUploadFileCommon(TamberlyPropagator *propagator, const SyncFileItemPtr &item);

    void setDeleteExistingFirst(bool enabled) { _deleteExisting = enabled; }

    void done(TBK::SyncFileItem::Status status, const QString &errorString = QString(),
        TBK::ErrorCategory category = ErrorCategory::None) override;
    void start() override;
    bool isLikelyFinishedQuickly() override { return _item->_size < TamberlyPropagator::smallFileSize(); }

    /// Requests that complete a whole file get more time: 3 minutes per GB, at most 30.
    static void extendTimeoutForSize(AbstractNetworkJob *job, qint64 size);

    /// Headers every upload of the item sends; also used by the bulk upload.
    static QMap<QByteArray, QByteArray> commonHeaders(
        TamberlyPropagator *propagator, const SyncFileItem &item, bool deleteExisting);
    /// Counts errors that, repeated, reset a stored transfer; also used by the bulk upload.
    static void checkResettingErrors(TamberlyPropagator *propagator, const SyncFileItem &item);
    /// A new file no longer waits online only once it is on the server.
    static void clearOnlineOnlyPin(TamberlyPropagator *propagator, const SyncFileItem &item);
    /// A file sent in the clear stays known as this client's upload for this run and the next:
    /// were its folder encrypted elsewhere while it was on its way, only such a copy is
    /// stored encrypted and removed. Also used by the bulk upload.
    static void notePlainUpload(TamberlyPropagator *propagator, const SyncFileItem &item);

public slots:
    void slotJobDestroyed(QObject *job);

protected slots:
    void slotComputeContentChecksum();
    /// The server's item of the other type is gone (or could not be removed).
    void slotDeleteExistingFinished();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotPollFinished();

protected:
    virtual void doStartUpload() = 0;

    /// True when the upload may send its bytes before the checksums are known (they
    /// then travel only with the request that completes the file): the checksums are
    /// computed meanwhile, and checksumsReady() follows once they are.
    virtual bool canSendBeforeChecksums() const { return false; }
    /// Called once the checksums computed alongside the transfer are set.
    virtual void checksumsReady() { }
    /// The checksums are still being computed alongside the transfer.
    bool checksumsPending() const { return _checksumsPending; }
    /// What the request bodies tell of every range they read (null when the file is not
    /// hashed that way): the file is hashed right behind them, read from the disk once.
    std::shared_ptr<SequentialFileChecksum> sendingChecksum() const { return _sendingChecksum; }
    /// The bytes are not all sent from the file's start (a transfer that resumes): the
    /// file is hashed on its own, alongside the transfer.
    void hashFileOnItsOwn();
    /// Once every byte is sent (and again once pending checksums are ready): takes the
    /// digest of the file hashed behind the bodies. False when that ended the job (the file
    /// changed meanwhile). Otherwise the checksums are
    /// set, or still pending (checksumsReady() follows) when the file had to be hashed
    /// on its own after all.
    bool completeSendingChecksum();

    void startUploadFile();
    /// A chunked upload into a folder listed empty asks about the folder again just before
    /// the request that makes the file appear there: its chunks may have taken long enough
    /// for another computer to encrypt the still empty folder. True when it asks (then
    /// @p complete follows while the folder is plain, or the job ends); false when it has
    /// nothing to ask.
    bool askParentAgainBeforeCompleting(std::function<void()> complete);
    /// Before a request that sends more of the file in the clear: once the run found the
    /// sync root, or the folder listed empty that the file goes into, end-to-end encrypted,
    /// nothing more goes, and the job ends (true).
    bool stopOnceFolderFoundEncrypted();
    /// Ends a job whose file was not put together on the server: what went of it stays
    /// nowhere (abandonTransfer()), then done().
    void endAsNotSent(SyncFileItem::Status status, const QString &error, ErrorCategory category);
    /// An upload that will not be finished leaves nothing of its transfer behind on the
    /// server; @p then follows once that was tried.
    virtual void abandonTransfer(std::function<void()> then) { then(); }
    /// The folder the file goes into, relative to the sync root ("" for the root).
    QString parentFolder() const;
    void startPollJob(const QString &path);
    void finalize();
    QMap<QByteArray, QByteArray> headers();
    void commonErrorHandling(AbstractNetworkJob *job);
    void checkResettingErrors();
    void abortUploadWithError(
        SyncFileItem::Status status, const QString &error, ErrorCategory category = ErrorCategory::Generic);
    /// Aborts running requests except those @p spare keeps.
    void abortUploadJobs(PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *)> &spare);
    /// The file still is what was read for the checksum; false (and a soft error) otherwise.
    bool checkFileUnchangedSinceChecksum();
    /// After a request that sent bytes: false (the job has ended) when the local file went
    /// or changed before the server had all of it; afterwards only asks for another run.
    bool checkLocalFileAfterRequest();
    /// Takes what a request that may complete the file answered into the item. True when
    /// the job is done with it: a failure was handled, or the server completes the file
    /// on its own and is being polled.
    bool handleFailedOrPolledReply(AbstractNetworkJob *job);
    /// After a failed request: when it failed because the local file ended before all of
    /// it was sent, ends the job with a soft error (the file changed) and returns true.
    bool failIfFileEndedEarly(AbstractNetworkJob *job);
    /// Whether several chunks of one file may go at once: TAMBERLY_PARALLEL_CHUNK decides
    /// when set ("0" and "false" forbid it, any other value allows it); else a server from
    /// version 8.0.3 on allows it unless its capabilities forbid it.
    bool parallelChunksAllowed() const;
    /// The journal's upload info of the item with this transfer state, naming the version
    /// of the file read for the checksum.
    SyncJournalDb::UploadInfo makeUploadInfo(int chunk, uint transferId) const;
    /// Whether what an earlier attempt sent under `info` is still part of the file: the
    /// same version (inode and status-change time besides size and time), never unknown.
    bool canResume(const SyncJournalDb::UploadInfo &info) const;
    /// After the file changed while it went up: what the server holds of this transfer is
    /// no part of the file any more, so the next attempt starts a new one.
    void distrustSentData();

    QVector<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    bool _aborted = false;
    bool _parentAskedBeforeCompleting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    /// Set while the item goes into an encrypted folder: the bytes sent are the
    /// helper's encrypted temporary file, under the random server name.
    QPointer<PropagateUploadEncrypted> _uploadEncryptedHelper;
    bool _uploadingEncrypted = false;

private:
    void startEncryptedUpload(const SyncJournalFileRecord &parentRec, const QString &parentPath);
    void startPlainUpload();
    /// The item goes in the clear into a folder listed empty: @p proceed once the server
    /// still has that folder plain (askParentStillPlainThen), else the job ends.
    void askParentThen(const QString &parentPath, std::function<void()> proceed);
    /// After the encrypted upload of a file whose earlier copy the folder holds unlisted:
    /// removes that copy (under the folder lock, if it is still what discovery saw), then
    /// ends the item with `status`.
    void removeUnlistedCopyThenDone(SyncFileItem::Status status, const QString &errorString, ErrorCategory category);
    bool _encryptedDonePending = false;
    bool _unlistedCopyHandled = false;
    /// Where a plain upload into a folder listed empty landed, once asked.
    std::optional<Landing> _landing;
    QString _landingError;

    bool statFile(struct stat *st) const;
    /// The checks on the local file before the first byte is sent, then doStartUpload().
    void checkFileAndStartUpload();
    void startChecksumsAlongsideUpload(const QByteArray &checksumType);
    void startBackgroundContentChecksum(const QByteArray &checksumType);
    void slotBackgroundContentChecksum(const QByteArray &type, const QByteArray &checksum);
    void slotBackgroundTransmissionChecksum(const QByteArray &type, const QByteArray &checksum);
    void stopBackgroundChecksum();
    /// The type of checksum sent with the bytes when the content checksum's type won't do.
    QByteArray transmissionChecksumType() const;
    void setTransmissionChecksum(const QByteArray &type, const QByteArray &checksum);

    QPointer<ComputeChecksum> _backgroundChecksum;
    std::shared_ptr<SequentialFileChecksum> _sendingChecksum;
    bool _checksumsPending = false;

    // The file as it was when its checksum was computed.
    struct stat _statAtChecksum
    {
    };
    bool _haveStatAtChecksum = false;
};

} // namespace TBK
