#include "folders/folderwatcher.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "base/guiclock.h"
#include "config/filesystem.h"
#include "filesystembase.h"
#include "folders/folderwatcher_linux.h"
#include "utility.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>

#include <sys/stat.h>

namespace TBK {

namespace {
/// What a path is right now, as far as a change to it shows: gone, or its inode, size
/// and modification and change times (the change time moves with every write).
QByteArray pathState(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray("-");
    return QByteArray::number(qulonglong(st.st_ino)) + ' ' + QByteArray::number(qlonglong(st.st_size)) + ' ' +
        QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' + QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) +
        ' ' + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.' +
        QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
}
} // namespace

Q_LOGGING_CATEGORY(lcFolderWatcher, "pellaris.gui.folderwatcher", QtInfoMsg)

FolderWatcher::FolderWatcher(const AccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    _lockChangeDebouncingTimer.setSingleShot(true);
    _lockChangeDebouncingTimer.setInterval(lockDebounceMs);
    connect(&_lockChangeDebouncingTimer, &QTimer::timeout, this, &FolderWatcher::lockChangeDebouncingTimerTimedOut,
        Qt::UniqueConnection);
    if (_account) {
        connect(_account.data(), &Account::capabilitiesChanged, this, &FolderWatcher::folderAccountCapabilitiesChanged);
        folderAccountCapabilitiesChanged();
    }
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &root)
{
    _d = std::make_unique<FolderWatcherPrivate>(this, root);
    _lastPathsAtMs = GuiClock::monotonicMs();
}

bool FolderWatcher::isReady() const
{
    return _d && _d->_ready.load() != 0;
}

int FolderWatcher::watchCount() const
{
    return _d ? _d->watchCount() : 0;
}

void FolderWatcher::setUnreliable(const QString &message)
{
    _isReliable = false;
    if (_unreliableReported) {
        return;
    }
    _unreliableReported = true;
    emit lostChanges();
    emit becameUnreliable(message);
}

void FolderWatcher::folderAccountCapabilitiesChanged()
{
    _shouldWatchForFileUnlocking = _account && _account->capabilities().filesLockAvailable();
}

void FolderWatcher::appendSubPaths(const QString &path, QStringList &paths)
{
    // Hidden entries are not listed, links are not followed into.
    QDirIterator it(
        path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString sub = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isHidden()) {
            continue;
        }
        // An entry below a hidden folder is hidden too.
        const QString rel = sub.mid(path.size());
        if (rel.contains(QLatin1String("/."))) {
            continue;
        }
        paths.append(sub);
    }
}

void FolderWatcher::changeDetected(const QString &path)
{
    QStringList paths {path};
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        appendSubPaths(path, paths);
    }
    changeDetected(paths);
}

void FolderWatcher::slotLockFileDetectedExternally(const QString &path)
{
    qCInfo(lcFolderWatcher) << "Lock file detected externally, probably a newly-uploaded office file: " << path;
    changeDetected(path);
}

void FolderWatcher::changeDetected(const QStringList &pathsIn)
{
    // The engine's own temporary files (a download being written) are no local change:
    // reacting to them would schedule the folder again for every file a run brings down.
    QStringList paths;
    for (const QString &path : pathsIn) {
        if (!Utility::isOwnTemporaryFileName(path))
            paths.append(path);
    }
    // A list is taken as complete: the watcher thread puts the entries of a directory
    // that appeared right after it, from the listing it made while adding its watches.
    if (paths.isEmpty())
        return;

    QHash<QString, QByteArray> pathSet;
    for (const QString &path : qAsConst(paths))
        pathSet.insert(path, pathState(path));
    const qint64 now = GuiClock::monotonicMs();
    // An office lock file that comes and goes within the window is two events with the
    // same name: dropping the second would leave the document locked on the server.
    const bool hasLockFile = std::any_of(paths.cbegin(), paths.cend(),
        [](const QString &p) { return !FileSystem::filePathLockFilePatternMatch(p).isEmpty(); });
    if (pathSet == _lastPaths && now - _lastPathsAtMs < repeatWindowMs && !hasLockFile) {
        return;
    }
    _lastPaths = pathSet;
    _lastPathsAtMs = now;

    QStringList changed;
    QSet<QString> changedSet;
    for (const QString &path : qAsConst(paths)) {
        if (!_testNotificationPath.isEmpty() && Utility::fileNamesEqual(path, _testNotificationPath)) {
            _testNotificationPath.clear();
        }

        const QString pattern = FileSystem::filePathLockFilePatternMatch(path);
        if (!pattern.isEmpty()) {
            const auto info = FileSystem::lockFileTargetFilePath(path, pattern);
            if (!info.path.isEmpty()) {
                if (_shouldWatchForFileUnlocking &&
                    info.type == static_cast<int>(FileSystem::FileLockingInfo::Type::Unlocked)) {
                    _lockedFiles.remove(info.path);
                    _unlockedFiles.insert(info.path);
                }
                if (info.type == static_cast<int>(FileSystem::FileLockingInfo::Type::Locked)) {
                    _unlockedFiles.remove(info.path);
                    _lockedFiles.insert(info.path);
                }
            }
        }
        if (!path.isEmpty() && !changedSet.contains(path)) {
            changedSet.insert(path);
            changed.append(path);
        }
    }

    if (!_unlockedFiles.isEmpty() || !_lockedFiles.isEmpty()) {
        qCDebug(lcFolderWatcher) << "Unlocked files:" << _unlockedFiles << "Locked files:" << _lockedFiles;
        _lockChangeDebouncingTimer.start();
    }

    if (changed.isEmpty()) {
        return;
    }
    qCInfo(lcFolderWatcher) << "Detected changes in paths:" << changed.size()
                            << (changed.size() <= 20 ? changed : changed.mid(0, 20));
    for (const QString &path : qAsConst(changed)) {
        emit pathChanged(path);
    }
}

void FolderWatcher::lockChangeDebouncingTimerTimedOut()
{
    if (!_unlockedFiles.isEmpty()) {
        const auto released = _unlockedFiles;
        _unlockedFiles.clear();
        emit filesLockReleased(released);
    }
    if (!_lockedFiles.isEmpty()) {
        const auto locked = _lockedFiles;
        _lockedFiles.clear();
        emit filesLockImposed(locked);
        emit lockedFilesFound(locked);
    }
}

void FolderWatcher::startNotificationTest(const QString &path)
{
    _testNotificationPath = path;
    startNotificationTestWhenReady();
}

void FolderWatcher::startNotificationTestWhenReady()
{
    if (!_d) {
        return;
    }
    if (!_d->_ready.load()) {
        QTimer::singleShot(1000, this, &FolderWatcher::startNotificationTestWhenReady);
        return;
    }
    const QString path = _testNotificationPath;
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo info(path);
    if (info.exists() && !info.isSymLink() && info.isFile()) {
        const auto mtime = FileSystem::getModTime(path);
        qCDebug(lcFolderWatcher) << "setModTime" << path << mtime + 1;
        FileSystem::setModTime(path, mtime + 1);
    } else if (!info.exists() && !info.isSymLink()) {
        QFile f(path);
        // A file only: never follows a link someone put at this name.
        if (f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::NewOnly)) {
            f.close();
        }
    }
    FileSystem::setFileHidden(path, true);

    QTimer::singleShot(notificationTestTimeoutMs, this, [this, path] {
        if (_testNotificationPath == path && !path.isEmpty()) {
            setUnreliable(tr("The watcher did not receive a test notification."));
        }
        _testNotificationPath.clear();
    });
}

} // namespace TBK
