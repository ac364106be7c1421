/*
 * Turns the verdict discovery left on an item into a final status and ends the job at once,
 * touching neither disk nor server.
 */
#include "propagation/propagateignorejob.h"

#include "propagation/tamberlypropagator.h"

#include "asserts.h"
#include "syncjournaldb.h"

namespace TBK {

using namespace DOdadEnums;

void PropagateIgnoreJob::start()
{
    SyncFileItem::Status status = _item->_status;
    if (status == SyncFileItem::NoStatus) {
        if (_item->_instruction == DODAD_INSTRUCTION_ERROR) {
            status = SyncFileItem::NormalError;
        } else {
            status = SyncFileItem::FileIgnored;
            ASSERT(_item->_instruction == DODAD_INSTRUCTION_IGNORE);
        }
    } else if (status == SyncFileItem::FileNameClash) {
        // With a valid record the item is reported under the base path stored there; otherwise
        // _file stays as it is.
        const auto conflictRecord = propagator()->_journal->caseConflictRecordByPath(_item->_file);
        if (conflictRecord.isValid()) {
            _item->_file = QString::fromUtf8(conflictRecord.basePath);
        }
    }
    done(status, _item->_errorString, ErrorCategory::None);
}

} // namespace TBK
