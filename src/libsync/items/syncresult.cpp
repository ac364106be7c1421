/*
 * Accumulates the outcome of a sync run. Each finished item passes through processCompletedItem(),
 * which updates flags, counters, error texts and the first item of a kind; these add up until
 * reset() assigns a fresh object. The status is kept apart: counting items never changes it, so it
 * has to be set through setStatus().
 */
#include "items/syncresult.h"

#include "items/progressdispatcher.h"

#include <QCoreApplication>

namespace TBK {

void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet started");
    case SyncPrepare:
        return QStringLiteral("Preparing to sync");
    case SyncRunning:
        return QStringLiteral("Sync running");
    case SyncAbortRequested:
        return QStringLiteral("Sync request cancelled");
    case Success:
        return QStringLiteral("Success");
    case Problem:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("Setup error");
    case Paused:
        return QStringLiteral("Sync paused");
    }
    return QString();
}

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    using namespace DOdadEnums;
    // Stands before the early returns below, so errors and conflicts can raise this flag too.
    if (Progress::isWarningKind(item->_status)) {
        _foundFilesNotSynced = true;
    }
    // Looks at neither status nor direction, so uploaded and failed directory changes count as
    // well.
    if (item->isDirectory() &&
        (item->_instruction == DODAD_INSTRUCTION_NEW || item->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE ||
            item->_instruction == DODAD_INSTRUCTION_REMOVE || item->_instruction == DODAD_INSTRUCTION_RENAME)) {
        _folderStructureWasChanged = true;
    }
    // Does not return: a locked item can also be counted below by its instruction.
    if (item->_status == SyncFileItem::FileLocked) {
        ++_numLockedItems;
        if (!_firstItemLocked)
            _firstItemLocked = item;
    }

    auto setFirst = [&item](SyncFileItemPtr &first) {
        if (!first)
            first = item;
    };

    switch (item->_status) {
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // The two-argument arg() replaces both markers in one pass, so a "%2" inside a file name
        // stays as it is.
        _errors.append(QCoreApplication::translate("TBK::SyncResult", "%1: %2").arg(item->_file, item->_errorString));
        ++_numErrorItems;
        setFirst(_firstItemError);
        return;
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
        // Only a conflict found in this run carries the conflict instruction; the same statuses
        // with another instruction count as old, and no first item is kept for them.
        if (item->_instruction == DODAD_INSTRUCTION_CONFLICT) {
            ++_numNewConflictItems;
            setFirst(_firstNewConflictItem);
        } else {
            ++_numOldConflictItems;
        }
        return;
    default:
        break;
    }

    // From here on only changes brought to the local tree without an error text count. An upload
    // with DODAD_INSTRUCTION_NEW, for example, leaves _numNewItems unchanged.
    if (item->_status == SyncFileItem::SoftError || item->_status == SyncFileItem::FileIgnored ||
        !item->_errorString.isEmpty() || item->_direction != SyncFileItem::Down) {
        if (item->_instruction == DODAD_INSTRUCTION_IGNORE)
            _foundFilesNotSynced = true;
        return;
    }

    switch (item->_instruction) {
    case DODAD_INSTRUCTION_REMOVE:
        ++_numRemovedItems;
        setFirst(_firstItemDeleted);
        break;
    case DODAD_INSTRUCTION_RENAME:
        ++_numRenamedItems;
        setFirst(_firstItemRenamed);
        break;
    case DODAD_INSTRUCTION_NEW:
    // A type change puts a different kind of item at the path, so it counts as new rather than
    // updated.
    case DODAD_INSTRUCTION_TYPE_CHANGE:
        ++_numNewItems;
        setFirst(_firstItemNew);
        break;
    case DODAD_INSTRUCTION_SYNC:
        ++_numUpdatedItems;
        setFirst(_firstItemUpdated);
        break;
    default:
        break;
    }
}

} // namespace TBK
