#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// A placeholder file of the suffix mode that holds more than the one space the client
/// wrote: the user typed into it. Its content moves to a conflict copy under the plain
/// name, which the next run uploads; the placeholder is made again then. Nothing of it
/// is ever deleted or replaced.
class VEDURAZER_EXPORT PropagateFilledPlaceholderJob : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateFilledPlaceholderJob(TamberlyPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    { }
    void start() override;

    /// Moves the placeholder file (relative to the folder) to a conflict copy under its
    /// plain name and records the conflict; keptAs gets the copy's relative name.
    static bool keepContent(
        TamberlyPropagator *propagator, const QString &placeholderFile, QString *keptAs, QString *error);
};

} // namespace TBK
