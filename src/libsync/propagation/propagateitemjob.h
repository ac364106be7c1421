#pragma once

#include "propagation/propagatorjob.h"

#include "vfs.h"

#include <functional>
#include <memory>
#include <optional>

namespace TBK {

class AbstractNetworkJob;

/// The job of one item. It enters the propagator's active list while it has
/// network work in flight and ends exactly once, through done().
class VEDURAZER_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateItemJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    JobParallelism parallelism() const override { return _parallelism; }
    bool scheduleSelfOrChild() override;

    /// Records the outcome in the item, keeps the error blacklist, reports the
    /// client status, emits the propagator's itemCompleted and this job's finished.
    virtual void done(TBK::SyncFileItem::Status status, const QString &errorString = QString(),
        TBK::ErrorCategory category = ErrorCategory::None);

    SyncFileItemPtr item() const { return _item; }

    /// The item lies below an end-to-end-encrypted folder of the journal.
    bool inEncryptedFolder();

public slots:
    void slotRestoreJobFinished(TBK::SyncFileItem::Status status);
    virtual void start() = 0;

protected:
    /// Writes the item's journal record and placeholder; when that fails the job ends
    /// (FatalError, or SoftError while another process holds the file) and false is returned.
    bool updateMetadataOrEnd(const SyncFileItem &item, Vfs::UpdateMetadataTypes updateType = Vfs::AllMetadata);

    /// Ends the job after an attempt to put the item's content aside as a case-clash
    /// copy: FileNameClash when the copy was made, SoftError with the reason (failure) when not.
    void doneAfterCaseClashConflict(const std::optional<QString> &failure);

    /// Where the journal keeps the item: below a folder renamed in this run the rename went
    /// first and took the records along to the new name; otherwise its original name.
    QString journalPath() const;

    /// For an upload or folder creation that would go to the server in the clear: when a
    /// folder above the item is end-to-end encrypted in the journal (whatever the server
    /// announces now), or discovery marked the item encrypted (its folder was listed as
    /// encrypted), the error to end the job with; the parent is then listed again by the
    /// next run. Empty when the item may go in the clear. Nothing goes in the clear into an
    /// encrypted tree.
    QString refusalAsPlainInEncryptedTree(const QString &parentPath);

    /// Where a write of this job puts the item on the server: a move's destination, any
    /// other write's own path. What the race with another computer's encryption is about.
    QString writtenPath() const;

    /// How a caller ends its job: status, error text and category.
    using EndJob = std::function<void(SyncFileItem::Status, const QString &, ErrorCategory)>;
    /// Another computer can encrypt a folder only while it is empty: an item that goes in the
    /// clear into a folder listed empty at discovery (the sync root too: an empty
    /// @p parentPath) asks the server about the folder just before it is sent (once the
    /// folder holds a write of this run and was plain after it, nothing is asked).
    /// @p proceed follows while the folder is still plain; a folder encrypted meanwhile (once
    /// it is the sync root, nothing else of the run goes in the clear either), or one that
    /// could not be asked about, ends the job through @p end. Neither is called once
    /// @p stillWanted says no (the job ended or was aborted meanwhile).
    void askParentStillPlainThen(
        const QString &parentPath, std::function<bool()> stillWanted, std::function<void()> proceed, EndJob end);

    /// Once the run found its sync root end-to-end encrypted, no move or removal goes to the
    /// server either: the job ends with the reason (true).
    bool endOnceSyncRootFoundEncrypted();

    /// Before a write into a folder listed empty goes in the clear, its path is noted in the
    /// journal (for the sync root, @p parentPath empty, as a name of the root), so that every
    /// run that finds the folder encrypted later, after a kill or a lost answer too, can
    /// still tell the user that it may lie there in the clear.
    void notePlainWrite(const QString &parentPath);

    /// Where a plain write into a folder listed empty landed.
    enum class Landing {
        InPlainFolder, ///< the folder was plain after the write landed
        InEncryptedFolder, ///< the folder was encrypted while the write was on its way
        Unknown, ///< the server could not be asked (the reason is given)
    };
    /// After a plain write into a folder listed empty landed (the sync root too: an empty
    /// @p parentPath), asks the server whether the folder is still plain: it may have been
    /// encrypted while the write was on its way, and then the item lies there in the clear.
    /// A folder found encrypted gets nothing more in the clear in this run (the sync root:
    /// nothing at all) and is listed again by the next run. @p answer is not called once
    /// @p stillWanted says no.
    void askParentAfterPlainWrite(const QString &parentPath, std::function<bool()> stillWanted,
        std::function<void(Landing, const QString &error)> answer);
    /// What the item tells of a write that landed in the clear in a folder encrypted while
    /// it was on its way (@p parentPath, the sync root when empty).
    QString landedInEncryptedFolderText(const QString &parentPath) const;

    /// Adds this job to the propagator's list of jobs with network work in flight.
    void addToActiveJobList();
    /// Removes one entry of this job from that list.
    void removeFromActiveJobList();

    std::unique_ptr<PropagateItemJob> _restoreJob;
    JobParallelism _parallelism = FullParallelism;
    SyncFileItemPtr _item;

private:
    void reportClientStatus(SyncFileItem::Status status) const;
};

} // namespace TBK
