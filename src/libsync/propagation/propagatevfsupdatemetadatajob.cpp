/*
 * Has the VFS layer mark an item's placeholder as in sync, announces the file as touched and
 * finishes at once. A failed update is only logged, and the item still ends as Success.
 */
#include "propagation/propagatevfsupdatemetadatajob.h"

#include "propagation/tamberlypropagator.h"

#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

void PropagateVfsUpdateMetadataJob::start()
{
    const auto fullFileName = propagator()->fullLocalPath(_item->_file);
    const auto result = propagator()->syncOptions()._vfs->updatePlaceholderMarkInSync(fullFileName, _item->_fileId);
    emit propagator()->touchedFile(fullFileName);
    if (!result) {
        qCWarning(lcPropagator) << "error when updating VFS metadata" << result.error();
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::None);
}

} // namespace TBK
