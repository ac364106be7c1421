/*
 * Carries local paths from one run to the next in two sets: those collected for the coming run and
 * those given to the run in progress. startSyncPartialDiscovery() moves the first set into the
 * second. While the run goes on, slotItemCompleted() erases handled paths from the second and adds
 * unhandled ones to the first; slotSyncFinished() then drops or merges back the rest.
 */
#include "engine/localdiscoverytracker.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcLocalDiscoveryTracker, "sync.localdiscoverytracker", QtInfoMsg)

LocalDiscoveryTracker::LocalDiscoveryTracker() = default;

LocalDiscoveryTracker::~LocalDiscoveryTracker() = default;

void LocalDiscoveryTracker::addTouchedPath(const QString &path)
{
    qCDebug(lcLocalDiscoveryTracker) << "inserted touched" << path;
    _localDiscoveryPaths.insert(path);
}

void LocalDiscoveryTracker::startSyncFullDiscovery()
{
    _localDiscoveryPaths.clear();
    _previousLocalDiscoveryPaths.clear();
    qCDebug(lcLocalDiscoveryTracker) << "full discovery";
}

void LocalDiscoveryTracker::startSyncPartialDiscovery()
{
    if (lcLocalDiscoveryTracker().isDebugEnabled()) {
        QStringList paths;
        for (const auto &path : _localDiscoveryPaths)
            paths.append(path);
        qCDebug(lcLocalDiscoveryTracker) << "partial discovery with paths: " << paths;
    }
    _previousLocalDiscoveryPaths = std::move(_localDiscoveryPaths);
    // A moved-from std::set holds unspecified content; clearing it makes the new collection start
    // empty.
    _localDiscoveryPaths.clear();
}

void LocalDiscoveryTracker::slotItemCompleted(const SyncFileItemPtr &item)
{
    // Handled items need no second look; anything else must be looked at again even if
    // nothing touches it before the next run.
    const bool handled = item->_status == SyncFileItem::Conflict || item->_status == SyncFileItem::FileIgnored ||
        item->_status == SyncFileItem::Restoration || item->_status == SyncFileItem::Success ||
        (item->_status == SyncFileItem::NoStatus &&
            (item->_instruction == DOdadEnums::DODAD_INSTRUCTION_NONE ||
                item->_instruction == DOdadEnums::DODAD_INSTRUCTION_UPDATE_METADATA));
    if (handled) {
        // Erased from the previous set only: a path touched again during the run is in
        // _localDiscoveryPaths and stays for the next one.
        if (_previousLocalDiscoveryPaths.erase(item->_file))
            qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->_file;
        if (!item->_renameTarget.isEmpty() && _previousLocalDiscoveryPaths.erase(item->_renameTarget))
            qCDebug(lcLocalDiscoveryTracker) << "wiped successful item" << item->_renameTarget;
    } else {
        // Put in the next run's set at once, so that it outlasts a successful end too.
        _localDiscoveryPaths.insert(item->_file);
        qCDebug(lcLocalDiscoveryTracker) << "inserted error item" << item->_file;
    }
}

void LocalDiscoveryTracker::slotSyncFinished(bool success)
{
    // Example: a run given a and b handles a, then fails while c was touched; the next run gets b
    // and c.
    if (success) {
        qCDebug(lcLocalDiscoveryTracker) << "sync success, forgetting last sync's local discovery path list";
    } else {
        // What the failed run was given and did not handle goes to the next run.
        _localDiscoveryPaths.insert(_previousLocalDiscoveryPaths.cbegin(), _previousLocalDiscoveryPaths.cend());
        qCDebug(lcLocalDiscoveryTracker) << "sync failed, keeping last sync's local discovery path list";
    }
    _previousLocalDiscoveryPaths.clear();
}

} // namespace TBK
