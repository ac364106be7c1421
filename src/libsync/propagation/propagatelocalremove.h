#pragma once

#include "propagation/propagateitemjob.h"

class QFileInfo;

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
    /// Whether the entry at `info` is what the journal records for `relative`.
    bool matchesJournal(const QFileInfo &info, const QString &relative) const;
    /// The first path below the item (or the item itself) changed since discovery; empty when none.
    QString changedSinceDiscovery(const QString &absolute) const;
    bool removeKeepingConflictCopies(const QString &folder, const QStringList &keep);

    QString _removeErrors;
    bool _useTrash = false;
};

} // namespace TBK
