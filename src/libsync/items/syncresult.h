#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>

namespace TBK {

/// The outcome of a folder's sync run as the GUI and the command-line program see it: a
/// status, the time of its last change, error texts, counters per kind of change and the
/// first item of each kind (quoted by the tray notifications).
class VEDURAZER_EXPORT SyncResult
{
    Q_GADGET
public:
    enum Status {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6, // success, but some files were ignored
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)

    SyncResult() = default;

    void reset() { *this = SyncResult(); }

    Status status() const { return _status; }
    /// Also stamps syncTime() with the current UTC time.
    void setStatus(Status status);
    QDateTime syncTime() const { return _syncTime; }
    QString statusString() const;

    QString folder() const { return _folder; }
    void setFolder(const QString &folder) { _folder = folder; }

    QStringList errorStrings() const { return _errors; }
    QString errorString() const { return _errors.isEmpty() ? QString() : _errors.first(); }
    void appendErrorString(const QString &text) { _errors.append(text); }
    void clearErrors() { _errors.clear(); }
    /// Why the run synced nothing at all: its server folder may not be synced (empty when
    /// it may).
    QString syncRootRefusal() const { return _syncRootRefusal; }
    void setSyncRootRefusal(const QString &reason) { _syncRootRefusal = reason; }

    /// Counts one finished item of a run.
    void processCompletedItem(const SyncFileItemPtr &item);

    int numNewItems() const { return _numNewItems; }
    int numRemovedItems() const { return _numRemovedItems; }
    int numUpdatedItems() const { return _numUpdatedItems; }
    int numRenamedItems() const { return _numRenamedItems; }
    int numNewConflictItems() const { return _numNewConflictItems; }
    int numOldConflictItems() const { return _numOldConflictItems; }
    void setNumOldConflictItems(int n) { _numOldConflictItems = n; }
    int numErrorItems() const { return _numErrorItems; }
    int numLockedItems() const { return _numLockedItems; }
    bool hasUnresolvedConflicts() const { return _numNewConflictItems + _numOldConflictItems > 0; }
    bool hasLockedFiles() const { return _numLockedItems > 0; }
    bool foundFilesNotSynced() const { return _foundFilesNotSynced; }
    bool folderStructureWasChanged() const { return _folderStructureWasChanged; }

    SyncFileItemPtr firstItemNew() const { return _firstItemNew; }
    SyncFileItemPtr firstItemDeleted() const { return _firstItemDeleted; }
    SyncFileItemPtr firstItemUpdated() const { return _firstItemUpdated; }
    SyncFileItemPtr firstItemRenamed() const { return _firstItemRenamed; }
    SyncFileItemPtr firstNewConflictItem() const { return _firstNewConflictItem; }
    SyncFileItemPtr firstItemError() const { return _firstItemError; }
    SyncFileItemPtr firstItemLocked() const { return _firstItemLocked; }

private:
    Status _status = Undefined;
    SyncFileItemVector _syncItems;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
    QString _syncRootRefusal;
    bool _foundFilesNotSynced = false;
    bool _folderStructureWasChanged = false;
    int _numNewItems = 0;
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0;
    int _numLockedItems = 0;
    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
    SyncFileItemPtr _firstItemLocked;
};

} // namespace TBK
