#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>

namespace TBK {

class FolderWatcher;

/**
 * The thread that watches one folder tree with inotify: one watch per directory
 * (links are not followed), added as directories appear or move in and removed as
 * they go or move out; a move inside the tree is paired by its cookie and carries
 * its watches along. It reports changed paths in batches, an overflowing event queue
 * as lostChanges plus the folder itself, and a refused watch (the user's
 * max_user_watches is used up) once as watchLimitReached. Only the done flag and the
 * stop descriptor are shared with the GUI thread.
 *
 * A directory that appears (created, or moved in from outside or from elsewhere in
 * the tree) is one event, but everything in it is new at its path: the batch carries
 * the entries the thread listed below it while adding its watches, right after the
 * directory itself, so that nobody has to walk it again. The listing leaves out hidden
 * entries, everything below a hidden directory and links (never followed), as the
 * folder's own walk does (FolderWatcher::appendSubPaths). Because a directory's watch
 * is added before it is read, an entry made while the thread lists is either in the
 * listing or reported by its own event, often both.
 */
class WatcherThread : public QThread
{
    Q_OBJECT
public:
    /// path: the folder, ending with "/".
    explicit WatcherThread(const QString &path);
    ~WatcherThread() override;

    /// Asks the thread to end; it wakes at once (also from the pause after an error).
    void stop();

    /// Tests: the kernel refuses the watch after `limit` watches of one thread, as it
    /// does when max_user_watches is used up (negative: no limit but the kernel's).
    static void setTestWatchLimit(int limit);
    /// Milliseconds between attempts to open a folder that is gone (tests shorten it).
    static void setRetryPauseMs(int ms);

    /// Only while the thread waits for events; for tests and benchmarks.
    int watchCount() const { return _watchCount.load(); }

signals:
    void changed(const QStringList &paths);
    void lostChanges();
    void ready();
    void watchLimitReached();
    /// The folder could not be watched at all (for example it is gone).
    void watchFailed(const QString &message);

protected:
    void run() override;

private:
    bool watchChanges();
    /// Watches relDir and every directory below it; appends to `listed` (when given)
    /// the absolute paths of the entries below relDir that the folder reports.
    void addWatchesBelow(const QString &relDir, QStringList *listed);
    /// The same listing for a directory that already has its watches (moved inside the tree).
    void listBelow(const QString &relDir, QStringList *listed);
    void walkBelow(const QString &relDir, bool addWatches, QStringList *listed);
    bool addWatch(const QString &relDir);
    void removeWatchesBelow(const QString &relDir);
    void renameWatchesBelow(const QString &from, const QString &to);
    QString absolute(const QString &rel) const;

    const QString _path; // ends with "/"
    int _stopFd = -1;
    int _fd = -1;
    std::atomic<bool> _done {false};
    std::atomic<int> _watchCount {0};
    bool _limitReported = false;
    bool _hadFailure = false;
    QHash<int, QString> _dirByWatch; // relative directory, "" for the root
    QHash<QString, int> _watchByDir;
};

class FolderWatcherPrivate : public QObject
{
    Q_OBJECT
public:
    FolderWatcherPrivate(FolderWatcher *parent, const QString &path);
    ~FolderWatcherPrivate() override;

    std::atomic<int> _ready {0};
    FolderWatcher *_parent;
    std::unique_ptr<WatcherThread> _thread;
};

} // namespace TBK
