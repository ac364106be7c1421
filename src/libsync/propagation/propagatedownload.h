#pragma once

#include "propagation/propagateitemjob.h"
#include "propagation/tamberlypropagator.h"

#include "syncjournalfilerecord.h"
#include "utility.h"
#include "validatechecksumheader.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>

#include <functional>

namespace TBK {

class PropagateDownloadEncrypted;

class GETFileJob;
class RangedDownload;
class SyncJournalDb;

/// The hidden temporary name a download of @p previous is written to, beside it.
VEDURAZER_EXPORT QString createDownloadTmpFileName(const QString &previous);
/// Whether the last component of @p path has the form createDownloadTmpFileName() gives:
/// such a file is this client's partial download, never a user's file to sync. The one
/// definition of that form is the base library's Utility::isOwnTemporaryFileName.
inline bool isDownloadTmpFileName(const QString &path)
{
    return Utility::isOwnTemporaryFileName(path);
}

/// A downloaded recall file lists files (relative to its folder) to copy aside.
VEDURAZER_EXPORT void handleRecallFile(
    const QString &recallFilePath, const QString &syncRootPath, SyncJournalDb &journal);
VEDURAZER_EXPORT QString recallCopyName(const QString &path);

/// Brings one server file to the local disk: into a hidden temporary file beside
/// the target, checked for size and checksum, then renamed over the target.
/// Also creates, hydrates and dehydrates placeholders.
class VEDURAZER_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDownloadFile() override;

    void start() override;
    qint64 committedDiskSpace() const override;
    bool isLikelyFinishedQuickly() override { return _item->_size < TamberlyPropagator::smallFileSize(); }

    void setRemoveExistingFolder(bool remove) { _removeExistingFolder = remove; }

    /// What the etag of a download's record starts with while its parts are written: the
    /// file may then have holes, and a later run never resumes from it.
    static QByteArray downloadInPartsMarker();

private slots:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void slotGetFinished();
    void slotPartsFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void finalizeDownload();
    void downloadFinished();
    void downloadRenamed(bool isConflict);
    /// Suffix mode, once the file is in place: the placeholder and its record go (typed
    /// content in it is kept aside, which makes isConflict true) and the pin state moves to
    /// the file. False when that ended the job.
    bool finishSuffixHydration(bool *isConflict);
    void updateMetadata(bool isConflict);
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    void slotDownloadProgress(qint64, qint64);
    void slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, TBK::ValidateChecksumHeader::FailureReason reason);
    void processChecksumRecalculate(
        QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage);
    void checksumValidateFailedAbortDownload(const QString &errMsg);

private:
    /// A large fresh download goes in parts (RangedDownload) unless something rules it out.
    bool canDownloadInParts() const;
    void startGetJob(const QByteArray &expectedEtagForResume);
    void startDownloadInParts(int parts);
    void partsFailed(RangedDownload *ranged, const QByteArray &partsEtag);
    /// The whole body is in the temporary file: the listed size, the conflict fields of
    /// the answer (@p field) and the transmission checksum are checked next, with the
    /// checksum computed on the way when there is one.
    void bodyReceived(const QByteArray &discoveredEtag, const std::function<QByteArray(const char *)> &field,
        const QByteArray &streamedChecksumType, const QByteArray &streamedChecksum);
    /// A check of the downloaded bytes against a checksum header, reporting to this job.
    ValidateChecksumHeader *newTransmissionValidator();
    /// Whether the local file provably still has the content the journal recorded for it:
    /// the record's checksum, or for a record without one the item's, matches.
    bool contentMatchesJournal() const;
    void startAfterIsEncryptedIsChecked();
    bool removeExistingFolder();
    void deleteTemporaryFile();
    void makeParentWritableForDownload();
    void restoreParentReadOnly();
    /// Runs @p wait (a wait for the disk, returning an error text or a null string) on
    /// the global thread pool, then @p next or @p failed on this job's thread. Several
    /// downloads' waits then overlap, and this thread goes on with other work.
    void onPoolThenHere(const std::function<QString()> &wait, const std::function<void()> &next,
        const std::function<void(const QString &)> &failed);

    qint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    QPointer<GETFileJob> _job;
    QPointer<RangedDownload> _ranged;
    QFile _tmpFile;
    bool _removeExistingFolder = false;
    bool _isEncrypted = false;
    QPointer<PropagateDownloadEncrypted> _downloadEncryptedHelper;
    ConflictRecord _conflictRecord;
    QElapsedTimer _stopwatch;
    QString _parentPath;
    bool _needParentFolderRestorePermissions = false;
    // The checksum of the whole temporary file, computed while it was written; empty when
    // there is none and the file must be read to know it.
    QByteArray _streamedChecksumType;
    QByteArray _streamedChecksum;
};

} // namespace TBK
