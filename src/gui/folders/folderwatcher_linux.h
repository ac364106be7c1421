#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

namespace TBK {

class FolderWatcher;
class FolderWatcherPrivate;

/**
 * The one thread that watches the trees of all folders of the process with one inotify
 * instance: a process has few of those (fs.inotify.max_user_instances, 128 for all the
 * user's programs together), and a thread of its own for each folder cost descriptors
 * (its event loop's wake-up, the instance and a stop descriptor) that a few hundred
 * folders did not have. So each folder, a root here, costs no descriptor.
 *
 * One watch per directory (links are not followed), added as directories appear or move
 * in and removed as they go or move out; a move inside a tree is paired by its cookie and
 * carries its watches along. Two roots may hold the same directory (two accounts syncing
 * one local folder): the kernel gives both one watch, which each root keeps under its own
 * relative path and which goes only when no root holds it any more.
 *
 * For each root it reports changed paths in batches, an overflowing event queue as
 * lostChanges plus the folder itself (to every root: an overflow loses events of all of
 * them), and a refused watch (the user's max_user_watches is used up) once as
 * watchLimitReached. A root whose folder is gone, or that cannot be watched at all, is
 * tried again after a pause; once it is back it reports lostChanges and itself.
 *
 * A directory that appears (created, or moved in from outside or from elsewhere in the
 * tree) is one event, but everything in it is new at its path: the batch carries the
 * entries the thread listed below it while adding its watches, right after the
 * directory itself, so that nobody has to walk it again. The listing leaves out hidden
 * entries, everything below a hidden directory and links (never followed), as the
 * folder's own walk does (FolderWatcher::appendSubPaths). Because a directory's watch
 * is added before it is read, an entry made while the thread lists is either in the
 * listing or reported by its own event, often both.
 *
 * Shared by the watchers that use it (acquire()); it ends with the last of them. Roots
 * come and go through a queue of commands under a mutex; everything else of the thread
 * is its own. What it reports reaches the GUI thread as queued calls, which go to the
 * watcher of a root only while that root is registered.
 */
class WatcherThread : public QThread
{
    Q_OBJECT
public:
    ~WatcherThread() override;

    /// The thread of the process, started by the first call; it ends when the last
    /// holder lets go. GUI thread only.
    static std::shared_ptr<WatcherThread> acquire();

    /// Starts watching the tree at @p path (ending with "/") for @p watcher; returns the
    /// root's id. GUI thread only.
    int addRoot(const QString &path, FolderWatcherPrivate *watcher);
    /// Stops watching the root: nothing more reaches its watcher from the moment of the call.
    void removeRoot(int id);

    /// Tests: the kernel refuses the watch once the thread holds `limit` watches, as it
    /// does when max_user_watches is used up (negative: no limit but the kernel's).
    static void setTestWatchLimit(int limit);
    /// Milliseconds between attempts to watch a folder that is gone (tests shorten it).
    static void setRetryPauseMs(int ms);

    /// The directories watched for the root right now; for tests and benchmarks.
    int watchCount(int id) const;

protected:
    void run() override;

private:
    WatcherThread();

    struct PendingMove
    {
        uint32_t cookie;
        QString rel;
        bool isDir;
    };
    struct Root
    {
        int id = 0;
        QString path; // ends with "/"
        QHash<QString, int> watchByDir; // relative directory ("" for the root) -> watch
        bool watching = false;
        bool hadFailure = false;
        bool limitReported = false;
        qint64 retryAtMs = 0;
    };
    /// What one read of events made of one root.
    struct Batch
    {
        QStringList paths;
        QSet<QString> seen;
        QVector<PendingMove> pendingMoves;
        bool rootGone = false;
        void report(const QString &path);
    };
    struct Command
    {
        bool add;
        int id;
        QString path;
    };

    void wake();
    void takeCommands();
    bool openInstance();
    void closeInstance();
    void startRoot(Root &root);
    void dropWatches(Root &root, const QString &relDir, bool wholeRoot);
    void handleEvents(const char *buffer, qint64 length);
    void handleEvent(Root &root, Batch &batch, const QString &dir, uint32_t mask, uint32_t cookie, const char *name);

    /// Watches relDir and every directory below it; appends to `listed` (when given)
    /// the absolute paths of the entries below relDir that the folder reports.
    void addWatchesBelow(Root &root, const QString &relDir, QStringList *listed);
    /// The same listing for a directory that already has its watches (moved inside the tree).
    void listBelow(Root &root, const QString &relDir, QStringList *listed);
    void walkBelow(Root &root, const QString &relDir, bool addWatches, QStringList *listed);
    bool addWatch(Root &root, const QString &relDir);
    void forgetWatch(int wd, int rootId);
    void renameWatchesBelow(Root &root, const QString &from, const QString &to);
    void publishWatchCount(const Root &root);

    // Reports to the root's watcher on the GUI thread, if it is still registered then.
    void post(int id, std::function<void(FolderWatcherPrivate &)> call);

    // Shared with the GUI thread.
    int _stopFd = -1;
    std::atomic<bool> _done {false};
    mutable QMutex _mutex;
    QVector<Command> _commands; // under _mutex
    QHash<int, int> _watchCounts; // root -> watches; under _mutex
    int _nextId = 1; // GUI thread

    // GUI thread: the watchers to report to.
    QHash<int, FolderWatcherPrivate *> _watchers;

    // The thread's own.
    int _fd = -1;
    bool _instanceFailureReported = false;
    QHash<int, Root> _roots;
    /// Every watch with the roots that hold it and the directory it is in each of them.
    QHash<int, QVector<QPair<int, QString>>> _holders;
};

class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    int watchCount() const { return _thread->watchCount(_id); }

    std::atomic<int> _ready {0};
    FolderWatcher *_parent;
    QString _path;

private:
    friend class WatcherThread;
    void changed(const QStringList &paths);
    void lostChanges();
    void ready();
    void watchLimitReached();
    void watchFailed(const QString &message);

    std::shared_ptr<WatcherThread> _thread;
    int _id = 0;
};

} // namespace TBK
