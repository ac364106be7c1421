#pragma once

#include "account/accountfwd.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace TBK {

class FolderWatcherPrivate;

/**
 * Reports the local changes of one synced folder tree. The process's one inotify thread
 * (WatcherThread, shared by all folders) watches every directory of the tree and hands
 * over, with a directory that appeared, the entries it listed below it; this object, on the
 * GUI thread, takes those lists as they are (it walks only a single path reported from
 * elsewhere, see changeDetected(const QString &)), drops repeated notifications and
 * those of the sync engine's own temporary files (Utility::isOwnTemporaryFileName),
 * sorts office lock files into documents being locked and released, and proves once
 * after its start that notifications really arrive.
 *
 * It becomes unreliable (isReliable() false) when the kernel refuses a watch
 * (max_user_watches) or the thread cannot watch the folder at all: the folder then
 * reads its whole tree on every run, so nothing is missed silently.
 */
class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    /// account: the folder's account, for its file-locking capability (may be null).
    explicit FolderWatcher(const AccountPtr &account = AccountPtr(), QObject *parent = nullptr);
    ~FolderWatcher() override;

    /// Starts watching `root` (a directory path ending with "/").
    void init(const QString &root);
    /// Creates or touches `path` once the thread is ready and reports the watcher
    /// unreliable when no notification for it arrived 5 s later.
    void startNotificationTest(const QString &path);

    bool isReliable() const { return _isReliable; }
    /// Tests: true once the thread watches the tree.
    bool isReady() const;
    /// The directories the thread watches right now (tests, benchmarks).
    int watchCount() const;

    /// Every entry below `path`, depth first, without hidden entries.
    static void appendSubPaths(const QString &path, QStringList &paths);

    /// Milliseconds within which an identical set of paths, each in the state it was
    /// reported in, counts as a repeat.
    static constexpr qint64 repeatWindowMs = 1000;
    static constexpr int lockDebounceMs = 500;
    static constexpr int notificationTestTimeoutMs = 5000;

public slots:
    /// One path from outside the watcher (the engine's lock-file finding): a directory
    /// is walked for its entries.
    void changeDetected(const QString &path);
    /// A batch from the watcher thread, complete as it is: nothing is walked again.
    void changeDetected(const QStringList &paths);
    void folderAccountCapabilitiesChanged();
    void startNotificationTestWhenReady();
    void lockChangeDebouncingTimerTimedOut();
    void slotLockFileDetectedExternally(const QString &path);

signals:
    void pathChanged(const QString &path);
    void filesLockReleased(const QSet<QString> &files);
    void filesLockImposed(const QSet<QString> &files);
    void lockedFilesFound(const QSet<QString> &files);
    /// Some changes may have gone unreported: the next run must read the whole tree.
    void lostChanges();
    void becameUnreliable(const QString &message);

private:
    friend class FolderWatcherPrivate;
    void setUnreliable(const QString &message);

    AccountPtr _account;
    std::unique_ptr<FolderWatcherPrivate> _d;
    qint64 _lastPathsAtMs = 0;
    /// The last reported paths with the state each was in (existence, inode, size and
    /// times): a path that changed again is no repeat, however soon it comes.
    QHash<QString, QByteArray> _lastPaths;
    bool _isReliable = true;
    bool _unreliableReported = false;
    bool _shouldWatchForFileUnlocking = false;
    QString _testNotificationPath;
    QSet<QString> _unlockedFiles;
    QSet<QString> _lockedFiles;
    QTimer _lockChangeDebouncingTimer;
};

} // namespace TBK
