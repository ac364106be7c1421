#pragma once

#include "propagation/propagateitemjob.h"

namespace TBK {

/// Deletes a local file or folder that was removed on the server, then forgets
/// it in the journal. Honours the move-to-trash option.
class VEDURAZER_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRemove(TamberlyPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;

private:
    bool removeRecursively(const QString &path);
    bool removeKeepingConflictCopies(const QString &folder, const QStringList &keep);

    QString _removeErrors;
    bool _useTrash = false;
};

} // namespace TBK
