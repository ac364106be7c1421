/*
 * Polls a set of locked paths on a repeating timer: a pass tests each path, signals the ones found
 * free and drops them from the set only afterwards, so a path stays watched until a pass finds it
 * unlocked.
 */
#include "folders/lockwatcher.h"

#include "filesystembase.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcLockWatcher, "pellaris.gui.lockwatcher", QtInfoMsg)

LockWatcher::LockWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(checkIntervalMs);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::checkFiles()
{
    QSet<QString> unlocked;
    // A copy: a receiver of fileUnlocked may add paths.
    const QSet<QString> watched = _watchedPaths;
    for (const QString &path : watched) {
        if (!FileSystem::isFileLocked(path)) {
            qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
            emit fileUnlocked(path);
            unlocked.insert(path);
        }
    }
    // Subtracting the reported paths, instead of storing a new set, keeps new paths that a
    // receiver added during the loop.
    _watchedPaths.subtract(unlocked);
}

} // namespace TBK
