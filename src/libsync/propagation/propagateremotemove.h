#pragma once

#include "propagation/propagateitemjob.h"

#include <QPointer>

#include <functional>

namespace TBK {

class MoveJob;
class PropfindJob;
class SyncJournalDb;

/// Renames or moves a file or folder on the server after the user did it
/// locally, then moves its journal record along.
class VEDURAZER_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMove(TamberlyPropagator *propagator, const SyncFileItemPtr &item);

    void start() override;
    void abort(TBK::PropagatorJob::AbortType abortType) override;
    JobParallelism parallelism() const override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

    /// Rewrites the selective-sync entries below a moved folder.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from, const QString &to);
    /// The hidden name a change of case goes through on a server that ignores case: "."
    /// and the new name, then ".~", eight hexadecimal digits of `tag` and "~". Every
    /// client leaves such a name alone. A long new name gives way (its base shortened by
    /// whole characters, its extension kept) so that the hidden name fits 255 bytes.
    static QString intermediateName(const QString &newName, quint32 tag);
    /// The new name the hidden name `intermediate` was made for, given `oldName`, which
    /// differs from it in case only; empty when it was made for no such name. Where the
    /// new name was shortened, its cut part takes the letters of `oldName`.
    static QString intendedName(const QString &intermediate, const QString &oldName);
    /// After a record below a moved folder was written under its new path: gives it back
    /// the inode it had. False when the journal could not be written.
    static bool keepRecordedInode(SyncJournalDb *journal, const QString &path, quint64 inode);

private slots:
    void slotMoveJobFinished();
    void finalize();

private:
    /// Sends one MOVE that never replaces what stands at the destination (both paths
    /// relative to the WebDAV root); `then` runs when it has finished.
    /// `ifMatch`: the source's ETag as discovery saw it, for a move from the user's source.
    void startMove(
        const QString &source, const QString &destination, const QByteArray &ifMatch, std::function<void()> then);
    /// Reads the outcome of the MOVE just finished into the item; false with the status
    /// and text to report when it did not move the item.
    bool moveSucceeded(QString *error, SyncFileItem::Status *status);
    void checkCaseOnlyDestination(const QString &refusal);
    /// The folder the item is moved into, relative to the sync root ("" for the root).
    QString destinationFolder() const;
    void renameThroughTemporaryName();

    QPointer<MoveJob> _job;
    QPointer<PropfindJob> _propfindJob;
    QString _remoteSource; // relative to the WebDAV root
    QString _remoteDestination;
    // Moved in the clear into a folder encrypted meanwhile, or one that could not be asked
    // about after the move: what the item reports, though it moved.
    QString _landingError;
    ErrorCategory _landingCategory = ErrorCategory::None;
};

} // namespace TBK
