/*
 * Works out which status each path of a sync folder shows and announces changes while the engine
 * runs. Before propagation, the item list rebuilds the problem map and raises a syncing count on
 * every path to be worked on and on its parents; each completed item lowers its count again, and
 * the end of the run clears what is left. Queries combine exclude rules, touched paths, the
 * journal, these counts and the problem map. Because statuses are computed from this shared state
 * at the moment of emission, the state has to be updated before the signal is sent.
 */
#include "engine/syncfilestatustracker.h"

#include "engine/syncengine.h"
#include "excludedfiles.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcStatusTracker, "pellaris.sync.statustracker", QtInfoMsg)

namespace {

// The instruction, the status or a blacklist entry is each enough on its own, so an item with an
// ordinary instruction still counts as an error if it is blacklisted.
bool isErrorItem(const SyncFileItem &item)
{
    return item._instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR || item._status == SyncFileItem::FatalError ||
        item._status == SyncFileItem::NormalError || item._status == SyncFileItem::DetailError ||
        item._status == SyncFileItem::BlacklistedError || item._hasBlacklistEntry;
}

// Errors take precedence: an ignored item that also has a blacklist entry is an error, not an
// exclusion.
bool isExcludedItem(const SyncFileItem &item)
{
    return !isErrorItem(item) &&
        (item._instruction == DOdadEnums::DODAD_INSTRUCTION_IGNORE || item._status == SyncFileItem::Conflict ||
            item._status == SyncFileItem::FileIgnored || item._status == SyncFileItem::FileLocked ||
            item._status == SyncFileItem::Restoration);
}

// Decides whether an item takes part in the syncing counts. It looks at the instruction alone, so
// an item can be an error and still be counted.
bool isPropagatingItem(const SyncFileItem &item)
{
    return item._instruction != DOdadEnums::DODAD_INSTRUCTION_NONE &&
        item._instruction != DOdadEnums::DODAD_INSTRUCTION_IGNORE &&
        item._instruction != DOdadEnums::DODAD_INSTRUCTION_ERROR &&
        item._instruction != DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA;
}

// Never yields UnknownShared, which is what resolveSyncAndErrorStatus() demands of its callers.
SyncFileStatusTracker::SharedFlag sharedFlag(const RemotePermissions &permissions)
{
    return permissions.hasPermission(RemotePermissions::PermShared) ? SyncFileStatusTracker::KnownShared
                                                                    : SyncFileStatusTracker::KnownNotShared;
}

/// Whether `key` is `path` or lies below it, ignoring case; the empty path holds everything.
bool startsWithPath(const QString &key, const QString &path)
{
    return key.startsWith(path, Qt::CaseInsensitive);
}

// The character after the prefix must be a slash, so "docs/a" is below "docs" but "docs-old" is
// not. The size test comes first because at() must not be called past the end. A path is not below
// itself, except for the root.
bool isBelow(const QString &key, const QString &path)
{
    return startsWithPath(key, path) &&
        (path.isEmpty() || (key.size() > path.size() && key.at(path.size()) == QLatin1Char('/')));
}

} // namespace

SyncFileStatusTracker::SyncFileStatusTracker(SyncEngine *syncEngine)
    : _syncEngine(syncEngine)
{
    // Slots run in the order they are connected. For finished, the counts are therefore cleared
    // before the root's status is sent, which would otherwise still read as syncing.
    connect(syncEngine, &SyncEngine::aboutToPropagate, this, &SyncFileStatusTracker::slotAboutToPropagate);
    connect(syncEngine, &SyncEngine::itemCompleted, this, &SyncFileStatusTracker::slotItemCompleted);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncFinished);
    connect(syncEngine, &SyncEngine::started, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
    connect(syncEngine, &SyncEngine::finished, this, &SyncFileStatusTracker::slotSyncEngineRunningChanged);
}

SyncFileStatus::SyncFileStatusTag SyncFileStatusTracker::lookupProblem(
    const QString &pathToMatch, const ProblemsMap &problemMap)
{
    // The map is sorted without regard to case, so all keys starting with the path follow one
    // another from lower_bound() on. For "docs", the key "docs-old/x" comes before "docs/a": it
    // shares the prefix but is not below, so the search goes on, and an error at "docs/a" then
    // gives a warning. The first key without the prefix ends the search.
    for (auto it = problemMap.lower_bound(pathToMatch); it != problemMap.cend(); ++it) {
        const QString &problemPath = it->first;
        const auto severity = it->second;

        if (problemPath.compare(pathToMatch, Qt::CaseInsensitive) == 0)
            return severity;
        // Only errors reach up to parent folders; an excluded child leaves its parent's status
        // unchanged.
        if (severity == SyncFileStatus::TagError && isBelow(problemPath, pathToMatch))
            return SyncFileStatus::TagWarning;
        if (!startsWithPath(problemPath, pathToMatch))
            break;
    }
    return SyncFileStatus::TagNone;
}

// The order of the checks sets the precedence: an exclude rule beats a touched path, and a touched
// path beats counts and problems.
SyncFileStatus SyncFileStatusTracker::fileStatus(const QString &relativePath)
{
    if (relativePath.endsWith(QLatin1Char('/')))
        qCCritical(lcStatusTracker) << "Relative path ends with a slash:" << relativePath;

    // The root skips the exclude and journal lookups and is treated as known and not shared.
    if (relativePath.isEmpty())
        return resolveSyncAndErrorStatus(QString(), KnownNotShared, PathIsKnown);

    if (_syncEngine->excludedFiles().isExcluded(
            _syncEngine->localPath() + relativePath, _syncEngine->localPath(), _syncEngine->ignoreHiddenFiles())) {
        return SyncFileStatus(SyncFileStatus::TagExcluded);
    }

    if (_touchedPaths.contains(relativePath))
        return SyncFileStatus(SyncFileStatus::TagSyncing);

    SyncJournalFileRecord rec;
    // The journal supplies only the shared flag and the fact that the path is known; syncing and
    // problem states come from the resolver.
    if (_syncEngine->journal()->getFileRecord(relativePath, &rec) && rec.isValid())
        return resolveSyncAndErrorStatus(relativePath, sharedFlag(rec._remotePerm), PathIsKnown);

    // A failed read counts as a path the journal does not know.
    return resolveSyncAndErrorStatus(relativePath, KnownNotShared, PathNotKnown);
}

QString SyncFileStatusTracker::getSystemDestination(const QString &relativePath) const
{
    QString systemPath = _syncEngine->localPath() + relativePath;
    // The root's system path is the folder without its trailing slash.
    if (systemPath.endsWith(QLatin1Char('/')))
        systemPath.chop(1);
    return systemPath;
}

QString SyncFileStatusTracker::parentPath(const QString &relativePath)
{
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relativePath.left(slash);
}

void SyncFileStatusTracker::emitSyncCountStatus(const QString &relativePath, SharedFlag sharedState)
{
    // With a known shared flag the lookup of excludes, touched paths and journal is skipped.
    // Parents are passed as unknown because the item says nothing about their sharing.
    const auto status =
        sharedState == UnknownShared ? fileStatus(relativePath) : resolveSyncAndErrorStatus(relativePath, sharedState);
    emit fileStatusChanged(getSystemDestination(relativePath), status);
}

void SyncFileStatusTracker::incSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    // A path counts its syncing children plus itself; the first one turns it to syncing
    // and counts up its parent in turn, up to the root.
    if (relativePath.endsWith(QLatin1Char('/')))
        qCCritical(lcStatusTracker) << "Relative path ends with a slash:" << relativePath;
    // A missing key starts at 0, so only the first increment goes on to the parent. For "a/x" and
    // then "a/y", "a" ends at 2 while the root stays at 1.
    if (_syncCount[relativePath]++ != 0)
        return;
    emitSyncCountStatus(relativePath, sharedState);
    if (!relativePath.isEmpty())
        incSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

void SyncFileStatusTracker::decSyncCountAndEmitStatusChanged(const QString &relativePath, SharedFlag sharedState)
{
    // A count that drops below zero stays (the path reads as syncing) until the end of
    // the run clears every count.
    if (relativePath.endsWith(QLatin1Char('/')))
        qCCritical(lcStatusTracker) << "Relative path ends with a slash:" << relativePath;
    // Tests the value before the decrement, so only the step from 1 to 0 continues. With "a" at 2,
    // finishing "a/x" leaves it at 1 and syncing; finishing "a/y" releases "a" and then the root.
    if (_syncCount[relativePath]-- != 1)
        return;
    // Removed before emitting, so that the status is computed without the count.
    _syncCount.remove(relativePath);
    emitSyncCountStatus(relativePath, sharedState);
    if (!relativePath.isEmpty())
        decSyncCountAndEmitStatusChanged(parentPath(relativePath), UnknownShared);
}

void SyncFileStatusTracker::slotAboutToPropagate(SyncFileItemVector &items)
{
    if (!_syncCount.isEmpty())
        qCCritical(lcStatusTracker) << "Sync counts left over from an earlier run:" << _syncCount.size();

    ProblemsMap oldProblems;
    // The map starts empty for each run, and the old entries are kept aside to find the problems
    // that have gone.
    std::swap(_syncProblems, oldProblems);

    for (const auto &item : qAsConst(items)) {
        const QString destination = item->destination();
        qCInfo(lcStatusTracker) << "Investigating" << destination << item->_status << item->_instruction
                                << item->_direction;
        // The item's own status is sent below, so the path must not be announced again with the
        // leftover touched paths.
        _touchedPaths.remove(destination);

        if (isErrorItem(*item)) {
            _syncProblems[destination] = SyncFileStatus::TagError;
            _silentExclusions.erase(destination);
            invalidateParentPaths(destination);
        } else if (isExcludedItem(*item)) {
            _syncProblems[destination] = SyncFileStatus::TagExcluded;
            _silentExclusions.erase(destination);
        }

        const SharedFlag shared = sharedFlag(item->_remotePerm);
        if (isPropagatingItem(*item)) {
            incSyncCountAndEmitStatusChanged(destination, shared);
        } else {
            emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, shared));
        }
    }

    // Touched paths the run does not handle get their real state back.
    QSet<QString> oldTouched;
    // Swapped out first because fileStatus() reads _touchedPaths and would otherwise keep
    // answering syncing for these paths.
    std::swap(_touchedPaths, oldTouched);
    for (const auto &path : qAsConst(oldTouched))
        emit fileStatusChanged(getSystemDestination(path), fileStatus(path));

    // Problems of the last run that are gone now: their paths and parents change back.
    for (const auto &problem : _syncProblems)
        oldProblems.erase(problem.first);
    // What remains was a problem before and is none now. Keys compare without case, so an old
    // "Docs/a" is dropped when "docs/a" is still a problem. Parents are refreshed for errors only,
    // since exclusions do not show on them.
    for (const auto &oldProblem : oldProblems) {
        if (oldProblem.second == SyncFileStatus::TagError)
            invalidateParentPaths(oldProblem.first);
        emit fileStatusChanged(getSystemDestination(oldProblem.first), fileStatus(oldProblem.first));
    }
}

void SyncFileStatusTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    const QString destination = item->destination();
    qCDebug(lcStatusTracker) << "Item completed" << destination << item->_status << item->_instruction;

    // The problem map is updated before the count goes down, because the status sent when the
    // count reaches zero is read from it.
    if (isErrorItem(*item)) {
        _syncProblems[destination] = SyncFileStatus::TagError;
        invalidateParentPaths(destination);
    } else if (isExcludedItem(*item)) {
        _syncProblems[destination] = SyncFileStatus::TagExcluded;
    } else {
        _syncProblems.erase(destination);
    }
    _silentExclusions.erase(destination);

    const SharedFlag shared = sharedFlag(item->_remotePerm);
    // Counts balance only if this test gives the same answer as it did in slotAboutToPropagate();
    // slotSyncFinished() discards any remainder.
    if (isPropagatingItem(*item)) {
        decSyncCountAndEmitStatusChanged(destination, shared);
    } else {
        emit fileStatusChanged(getSystemDestination(destination), resolveSyncAndErrorStatus(destination, shared));
    }
}

void SyncFileStatusTracker::slotSyncFinished()
{
    // Clears counts an aborted run left unbalanced, too.
    QHash<QString, int> oldSyncCount;
    // Emptied before the loop, since fileStatus() would report syncing for every path still
    // counted.
    std::swap(_syncCount, oldSyncCount);
    for (auto it = oldSyncCount.cbegin(); it != oldSyncCount.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            continue;
        emit fileStatusChanged(getSystemDestination(it.key()), fileStatus(it.key()));
    }
}

void SyncFileStatusTracker::slotSyncEngineRunningChanged()
{
    emit fileStatusChanged(getSystemDestination(QString()), resolveSyncAndErrorStatus(QString(), KnownNotShared));
}

void SyncFileStatusTracker::slotPathTouched(const QString &fileName)
{
    const QString folderPath = _syncEngine->localPath();
    if (!fileName.startsWith(folderPath))
        qCCritical(lcStatusTracker) << "Touched path outside the sync folder:" << fileName << folderPath;

    // Cuts the folder prefix off to get the relative key: "/sync/a.txt" in "/sync/" becomes
    // "a.txt". The entry makes fileStatus() answer syncing until the next propagation.
    _touchedPaths.insert(fileName.mid(folderPath.size()));
    emit fileStatusChanged(fileName, SyncFileStatus(SyncFileStatus::TagSyncing));
}

void SyncFileStatusTracker::slotAddSilentlyExcluded(const QString &folderPath)
{
    _syncProblems[folderPath] = SyncFileStatus::TagExcluded;
    _silentExclusions[folderPath] = SyncFileStatus::TagExcluded;
    emit fileStatusChanged(getSystemDestination(folderPath), resolveSyncAndErrorStatus(folderPath, KnownNotShared));
}

void SyncFileStatusTracker::slotCheckAndRemoveSilentlyExcluded(const QString &folderPath)
{
    const auto it = _silentExclusions.find(folderPath);
    if (it == _silentExclusions.end())
        return;
    _silentExclusions.erase(it);
    // The problem entry stays until the next propagation rebuilds the map.
    emit fileStatusChanged(getSystemDestination(folderPath), SyncFileStatus(SyncFileStatus::TagUpToDate));
}

SyncFileStatus SyncFileStatusTracker::resolveSyncAndErrorStatus(
    const QString &relativePath, SharedFlag sharedState, PathKnownFlag isPathKnown)
{
    // The base value stands only if nothing overrides it: up to date for a known path, none for an
    // unknown one.
    SyncFileStatus status(isPathKnown == PathIsKnown ? SyncFileStatus::TagUpToDate : SyncFileStatus::TagNone);
    // Syncing hides a problem while the count is not zero; an error recorded during the run shows
    // once the count is gone.
    if (_syncCount.value(relativePath, 0) != 0) {
        status.set(SyncFileStatus::TagSyncing);
    } else {
        const auto problem = lookupProblem(relativePath, _syncProblems);
        if (problem != SyncFileStatus::TagNone)
            status.set(problem);
    }

    if (sharedState == UnknownShared)
        qCCritical(lcStatusTracker) << "The shared state of" << relativePath << "must be known here";
    if (sharedState == KnownShared)
        status.setShared(true);
    return status;
}

// Announces the parents from the root downwards, but not the path itself: "a/b/c" gives the root,
// "a" and "a/b". An empty path has no parts and emits nothing.
void SyncFileStatusTracker::invalidateParentPaths(const QString &path)
{
    const auto splitPath = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (int i = 0; i < splitPath.size(); ++i) {
        const QString parentPath = QStringList(splitPath.mid(0, i)).join(QLatin1Char('/'));
        emit fileStatusChanged(getSystemDestination(parentPath), fileStatus(parentPath));
    }
}

} // namespace TBK
