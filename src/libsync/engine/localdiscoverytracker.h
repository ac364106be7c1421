#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"

#include <QObject>
#include <QString>

#include <set>

namespace TBK {

/// The local paths the next run must look at, so that it can list only those on the
/// disk (partial local discovery) instead of walking the whole folder. Paths come in
/// from the file watcher and from items a run left unsynced; they go when a run
/// handles them. The owner feeds it watcher events, connects the engine's itemCompleted
/// and finished to the slots, and at each run start reads localDiscoveryPaths() and then
/// calls startSyncPartialDiscovery() or startSyncFullDiscovery().
class VEDURAZER_EXPORT LocalDiscoveryTracker : public QObject
{
    Q_OBJECT
public:
    LocalDiscoveryTracker();
    ~LocalDiscoveryTracker() override;

    /// path is relative to the sync root.
    void addTouchedPath(const QString &path);
    const std::set<QString> &localDiscoveryPaths() const { return _localDiscoveryPaths; }

    /// A full walk finds everything: both sets are emptied.
    void startSyncFullDiscovery();
    /// The collected paths go to the run that starts now; new ones collect afresh.
    void startSyncPartialDiscovery();

public slots:
    void slotItemCompleted(const TBK::SyncFileItemPtr &item);
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    /// The paths handed to the run in progress, kept until its end decides their fate.
    std::set<QString> _previousLocalDiscoveryPaths;
};

} // namespace TBK
