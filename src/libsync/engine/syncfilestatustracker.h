#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
#include "syncfilestatus.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>

namespace TBK {

class SyncEngine;

/// The sync status of every path of one sync folder, as the shell integration and the
/// virtual-file layer show it. Derived from the engine's signals, the journal and the
/// exclude rules; every change goes out through fileStatusChanged().
///
/// Invariants: relative paths never end with '/', the sync root is the empty path.
/// _syncProblems and _silentExclusions compare keys case-insensitively; _touchedPaths and
/// _syncCount compare exactly. _syncCount is non-empty only while a run propagates.
class VEDURAZER_EXPORT SyncFileStatusTracker : public QObject
{
    Q_OBJECT
public:
    /// Connects itself to the engine's run signals; lives as long as the engine.
    explicit SyncFileStatusTracker(SyncEngine *syncEngine);

    SyncFileStatus fileStatus(const QString &relativePath);

    enum SharedFlag {
        UnknownShared = 0,
        KnownNotShared = 1,
        KnownShared = 2,
    };
    enum PathKnownFlag {
        PathNotKnown = 0,
        PathIsKnown = 1,
    };

public slots:
    void slotPathTouched(const QString &fileName);
    void slotAddSilentlyExcluded(const QString &folderPath);
    void slotCheckAndRemoveSilentlyExcluded(const QString &folderPath);

signals:
    void fileStatusChanged(const QString &systemFileName, TBK::SyncFileStatus fileStatus);

private slots:
    void slotAboutToPropagate(TBK::SyncFileItemVector &items);
    void slotItemCompleted(const TBK::SyncFileItemPtr &item);
    void slotSyncFinished();
    void slotSyncEngineRunningChanged();

private:
    struct PathComparator
    {
        bool operator()(const QString &lhs, const QString &rhs) const
        {
            return lhs.compare(rhs, Qt::CaseInsensitive) < 0;
        }
    };
    using ProblemsMap = std::map<QString, SyncFileStatus::SyncFileStatusTag, PathComparator>;

    static SyncFileStatus::SyncFileStatusTag lookupProblem(const QString &pathToMatch, const ProblemsMap &problemMap);
    SyncFileStatus resolveSyncAndErrorStatus(
        const QString &relativePath, SharedFlag sharedState, PathKnownFlag isPathKnown = PathIsKnown);
    void invalidateParentPaths(const QString &path);
    QString getSystemDestination(const QString &relativePath) const;
    /// The text before the last '/', the root for a top-level path.
    static QString parentPath(const QString &relativePath);
    /// Emits a counted path's status: looked up when its shared state is unknown.
    void emitSyncCountStatus(const QString &relativePath, SharedFlag sharedState);
    void incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);
    void decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState);

    SyncEngine *_syncEngine;
    ProblemsMap _syncProblems;
    ProblemsMap _silentExclusions;
    QSet<QString> _touchedPaths;
    QHash<QString, int> _syncCount;
};

} // namespace TBK
