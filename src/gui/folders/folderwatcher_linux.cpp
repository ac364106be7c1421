/*
 * Keeps inotify watches on whole folder trees and turns the kernel's events into batches of
 * changed paths. The GUI thread only queues commands and writes to an eventfd; run() takes them,
 * starts or drops roots and polls the eventfd together with the inotify descriptor. What one read
 * brings is collected by handleEvents in one batch per root, and post() carries the result back as
 * a queued call. Two tables must agree at all times: watchByDir in a root maps directory to watch,
 * _holders maps the watch back to roots and directories, so whoever changes one changes the other.
 */
#include "folders/folderwatcher_linux.h"

#include "folders/folderwatcher.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <vector>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace {
// Atomic because the static setters may be called while the watcher thread reads these two values.
std::atomic<int> testWatchLimit {-1};
std::atomic<int> retryPauseMs {2000};

// IN_CLOSE_WRITE tells of a written file when it is closed, not at each write. IN_ONLYDIR and
// IN_DONT_FOLLOW make the kernel refuse a path that has become a file or a link by the time the
// watch is added.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Enough for several hundred events of long names per read.
constexpr size_t bufferSize = 64 * 1024;

// The root is the empty string, so a name in it stays "a" while one below becomes "a/b". No
// relative path starts with a slash, which absoluteIn relies on.
QString joinRel(const QString &dir, const QString &name)
{
    return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

// The slash is part of the comparison so that "ab" does not count as below "a". An empty dir is
// the root and holds everything.
bool isBelow(const QString &path, const QString &dir)
{
    return dir.isEmpty() || path == dir || path.startsWith(dir + QLatin1Char('/'));
}

// A steady clock, so that setting the system time neither stretches nor cuts the pause before a
// retry.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Plain joining works because addRoot makes every root path end with "/".
QString absoluteIn(const QString &rootPath, const QString &rel)
{
    return rel.isEmpty() ? rootPath : rootPath + rel;
}
} // namespace

// Keeps the order of first mention. A file created and then written within one read has two events
// but is reported once.
void WatcherThread::Batch::report(const QString &path)
{
    if (!seen.contains(path)) {
        seen.insert(path);
        paths.append(path);
    }
}

WatcherThread::WatcherThread()
{
    // Non-blocking, so that reading it in run() cannot hang the thread when the counter is already
    // zero.
    _stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WatcherThread::~WatcherThread()
{
    // Set before the wake-up, or the loop could go round once more and sleep again. The descriptor
    // may be closed only after wait(), since run() polls it until it returns.
    _done = true;
    wake();
    wait();
    if (_stopFd >= 0) {
        ::close(_stopFd);
    }
}

std::shared_ptr<WatcherThread> WatcherThread::acquire()
{
    // A weak pointer, so that this static does not keep the thread alive by itself. A call after
    // the last holder has let go starts a new thread.
    static std::weak_ptr<WatcherThread> current;
    if (auto thread = current.lock()) {
        return thread;
    }
    std::shared_ptr<WatcherThread> thread(new WatcherThread);
    current = thread;
    thread->start();
    return thread;
}

void WatcherThread::setTestWatchLimit(int limit)
{
    testWatchLimit = limit;
}

void WatcherThread::setRetryPauseMs(int ms)
{
    retryPauseMs = ms;
}

// The counter stays readable until it is read, so a wake-up sent while the thread is busy ends its
// next poll at once. Several of them before that count as one.
void WatcherThread::wake()
{
    if (_stopFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(_stopFd, &one, sizeof(one));
    }
}

int WatcherThread::addRoot(const QString &path, FolderWatcherPrivate *watcher)
{
    // Ids count up and are not handed out again after a removal, so a late report for an old root
    // cannot reach a newer one.
    const int id = _nextId++;
    // Entered before the command is queued, so that the first report already finds its watcher.
    _watchers.insert(id, watcher);
    {
        QMutexLocker locker(&_mutex);
        _commands.append({true, id, path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/')});
    }
    wake();
    return id;
}

// Takes the watcher out first: reports already queued for this id then find nobody. The kernel's
// watches go later, when the thread takes the command.
void WatcherThread::removeRoot(int id)
{
    _watchers.remove(id);
    {
        QMutexLocker locker(&_mutex);
        _commands.append({false, id, QString()});
        _watchCounts.remove(id);
    }
    wake();
}

int WatcherThread::watchCount(int id) const
{
    QMutexLocker locker(&_mutex);
    return _watchCounts.value(id);
}

void WatcherThread::publishWatchCount(const Root &root)
{
    QMutexLocker locker(&_mutex);
    // A root removed meanwhile is not brought back.
    const auto it = _watchCounts.find(root.id);
    if (it != _watchCounts.end()) {
        *it = root.watchByDir.size();
    }
}

// Queued on this object, which lives in the thread that created it and not in run(). So _watchers
// is read only there and needs no lock.
void WatcherThread::post(int id, std::function<void(FolderWatcherPrivate &)> call)
{
    QMetaObject::invokeMethod(
        this,
        [this, id, call = std::move(call)] {
            // The root's watcher, if it is still there: one removed since is told nothing.
            if (auto *watcher = _watchers.value(id)) {
                call(*watcher);
            }
        },
        Qt::QueuedConnection);
}

// Swaps the queue out under the mutex and works on it afterwards, so that the GUI thread does not
// wait while a large tree is walked.
void WatcherThread::takeCommands()
{
    QVector<Command> commands;
    {
        QMutexLocker locker(&_mutex);
        commands.swap(_commands);
        // Under the same lock as the swap: a removal that comes later finds the count and takes it
        // out for good. Inserted after unlocking, the count could come back for a root already
        // removed.
        for (const auto &command : qAsConst(commands)) {
            if (command.add) {
                _watchCounts.insert(command.id, 0);
            }
        }
    }
    for (const auto &command : qAsConst(commands)) {
        if (command.add) {
            Root root;
            root.id = command.id;
            root.path = command.path;
            // The stored root is changed by reference; watches added to the local copy would be
            // lost.
            auto &added = *_roots.insert(root.id, root);
            // Without an instance the root only waits in _roots, and openInstance starts it with
            // the others.
            if (_fd >= 0) {
                startRoot(added);
            }
        } else {
            const auto it = _roots.find(command.id);
            if (it != _roots.end()) {
                dropWatches(*it, QString(), true);
                _roots.erase(it);
            }
            // Needed although removeRoot did it already: if the add and the removal were taken
            // together, the loop above has put the count back.
            QMutexLocker locker(&_mutex);
            _watchCounts.remove(command.id);
        }
    }
}

bool WatcherThread::openInstance()
{
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        // The user's instances (fs.inotify.max_user_instances) are used up by other
        // programs, or descriptors are: tried again after the pause.
        const QString message =
            QStringLiteral("inotify could not be started: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        // Logged for the first of a row of failures only, while each attempt still tells every
        // root, so one added in the meantime hears of it too.
        if (!_instanceFailureReported) {
            qCWarning(lcFolderWatcher) << message;
        }
        _instanceFailureReported = true;
        for (auto &root : _roots) {
            post(root.id, [message](FolderWatcherPrivate &watcher) { watcher.watchFailed(message); });
        }
        return false;
    }
    _instanceFailureReported = false;
    for (auto &root : _roots) {
        startRoot(root);
    }
    return true;
}

void WatcherThread::closeInstance()
{
    if (_fd < 0) {
        return;
    }
    ::close(_fd);
    _fd = -1;
    // Closing the descriptor has ended all its watches in the kernel, so the tables are just
    // emptied, without removing watches one by one.
    _holders.clear();
    for (auto &root : _roots) {
        root.watchByDir.clear();
        // Whatever happens until it is watched again goes unreported.
        root.hadFailure = root.hadFailure || root.watching;
        root.watching = false;
        root.retryAtMs = 0;
        publishWatchCount(root);
    }
}

void WatcherThread::startRoot(Root &root)
{
    // Starts from nothing, since a root tried again may be a new directory at the old path.
    dropWatches(root, QString(), true);
    addWatchesBelow(root, QString(), nullptr);
    publishWatchCount(root);
    // Only the watch of the folder itself decides. A refused directory further down leaves the
    // root watched, with that part missing.
    if (!root.watchByDir.contains(QString())) {
        qCWarning(lcFolderWatcher) << "Failed to watch" << root.path;
        const QString message = QStringLiteral("The folder %1 cannot be watched.").arg(root.path);
        post(root.id, [message](FolderWatcherPrivate &watcher) { watcher.watchFailed(message); });
        root.watching = false;
        root.hadFailure = true;
        root.retryAtMs = nowMs() + retryPauseMs.load();
        return;
    }
    root.watching = true;
    post(root.id, [](FolderWatcherPrivate &watcher) { watcher.ready(); });
    // A root that starts well the first time skips this. After a failure the whole folder is
    // reported, as nobody knows which paths changed.
    if (root.hadFailure) {
        // Whatever happened while the folder could not be watched went unreported.
        root.hadFailure = false;
        const QString path = root.path;
        post(root.id, [path](FolderWatcherPrivate &watcher) {
            watcher.lostChanges();
            watcher.changed({path});
        });
    }
}

// Each round takes commands, retries what is due, sleeps until an event, a wake-up or the next
// retry, and handles one read. Failures of the instance close it here, and a later round opens it
// again.
void WatcherThread::run()
{
    std::vector<char> buffer(bufferSize);
    qint64 instanceRetryAtMs = 0;
    while (!_done) {
        takeCommands();
        const qint64 now = nowMs();
        int timeout = -1;
        // Keeps the shortest wait: with retries due in 1500 and 400 ms, poll gets 400. A time
        // already past gives 0, and without any retry the -1 waits without end.
        const auto waitAtMost = [&timeout, now](qint64 until) {
            const int ms = int(std::max<qint64>(0, until - now));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        if (_fd < 0 && !_roots.isEmpty()) {
            // A successful openInstance has started every root already. Those that failed in it
            // have a new retry time, so the loop below normally only adds their wait.
            if (now >= instanceRetryAtMs && !openInstance()) {
                instanceRetryAtMs = now + retryPauseMs.load();
            }
            if (_fd < 0) {
                waitAtMost(instanceRetryAtMs);
            }
        }
        if (_fd >= 0) {
            for (auto &root : _roots) {
                // Starting a root walks its whole tree, so a stop is noticed between two roots as
                // well.
                if (_done) {
                    break;
                }
                if (!root.watching && root.retryAtMs <= now) {
                    startRoot(root);
                }
                if (!root.watching) {
                    waitAtMost(root.retryAtMs);
                }
            }
        }
        if (_done) {
            break;
        }

        // A negative descriptor is passed over by poll.
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0) {
            // An interrupting signal is no failure; the next round works out the timeout afresh.
            if (errno != EINTR) {
                qCWarning(lcFolderWatcher) << "poll failed:" << strerror(errno);
                closeInstance();
                instanceRetryAtMs = nowMs() + retryPauseMs.load();
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            // Sets the counter back to zero, otherwise every following poll would return at once.
            [[maybe_unused]] const auto read = ::read(_stopFd, &count, sizeof(count));
        }
        if (_done) {
            qCDebug(lcFolderWatcher) << "Received stop event, aborting folder watcher thread";
            break;
        }
        // Error flags go on to the read as well, whose failure then closes the instance.
        if (_fd < 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
            continue;
        }
        // The kernel hands out whole events only, so the buffer never ends in the middle of one.
        const ssize_t len = ::read(_fd, buffer.data(), buffer.size());
        if (len <= 0) {
            if (len < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            qCWarning(lcFolderWatcher) << "inotify read failed:" << strerror(errno);
            closeInstance();
            instanceRetryAtMs = nowMs() + retryPauseMs.load();
            continue;
        }
        handleEvents(buffer.data(), len);
    }
    closeInstance();
}

// Works in two steps: all events of the read are sorted into batches first, then each root's batch
// is completed and posted. Only at the end is it known which moves found their other half.
void WatcherThread::handleEvents(const char *buffer, qint64 length)
{
    QHash<int, Batch> batches;
    bool overflow = false;
    for (qint64 offset = 0; offset < length;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
        // The length of the name includes its padding, so this lands exactly on the next event.
        offset += qint64(sizeof(inotify_event) + event->len);

        // Tested first because this event belongs to no watch and so to no root.
        if (event->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
        }
        if (event->mask & IN_IGNORED) {
            // The kernel dropped the watch (its directory is gone): nobody holds it now.
            const auto holders = _holders.take(event->wd);
            for (const auto &holder : holders) {
                const auto root = _roots.find(holder.first);
                // The path may have a newer watch by now. If "a" was deleted and made again, going
                // from watch 5 to 9, the late event for 5 must leave the entry with 9 alone.
                if (root != _roots.end() && root->watchByDir.value(holder.second, -1) == event->wd) {
                    root->watchByDir.remove(holder.second);
                    publishWatchCount(*root);
                }
            }
            continue;
        }
        // Looked up for each event: an earlier one of this read may have moved watches.
        const auto holders = _holders.value(event->wd);
        for (const auto &holder : holders) {
            const auto root = _roots.find(holder.first);
            if (root == _roots.end() || !root->watching) {
                continue;
            }
            handleEvent(*root, batches[root->id], holder.second, event->mask, event->cookie,
                event->len > 0 ? event->name : nullptr);
        }
    }

    for (auto &root : _roots) {
        // After an overflow every root is gone through, even one without events, since the lost
        // ones could have been anyone's.
        if (!overflow && !batches.contains(root.id)) {
            continue;
        }
        Batch &batch = batches[root.id];
        // Moves whose other half did not come: they left the tree.
        for (const auto &move : qAsConst(batch.pendingMoves)) {
            // A move whose halves fell into two reads ends here too. Its second half then finds no
            // partner and is treated as moved in from outside, which gives the directory new
            // watches.
            if (move.isDir) {
                dropWatches(root, move.rel, false);
            }
        }
        if (overflow && root.watching) {
            qCDebug(lcFolderWatcher) << "The buffer for changes overflowed! Triggering a generic change";
            // Directories made while events were lost have no watch yet.
            addWatchesBelow(root, QString(), nullptr);
            post(root.id, [](FolderWatcherPrivate &watcher) { watcher.lostChanges(); });
            // Put in front of the single paths, so the folder as a whole comes first.
            batch.paths.prepend(root.path);
        }
        if (batch.rootGone) {
            // The folder itself went: watched again once it is back.
            dropWatches(root, QString(), true);
            root.watching = false;
            root.hadFailure = true;
            root.retryAtMs = nowMs() + retryPauseMs.load();
        }
        publishWatchCount(root);
        // Can be empty, for example when the read held only attribute changes of folders.
        if (!batch.paths.isEmpty()) {
            post(root.id, [paths = batch.paths](FolderWatcherPrivate &watcher) { watcher.changed(paths); });
        }
    }
}

void WatcherThread::handleEvent(
    Root &root, Batch &batch, const QString &dir, uint32_t mask, uint32_t cookie, const char *name)
{
    // For a directory inside the tree the watch on its parent reports the same removal or move by
    // name. Only the root has no watched parent, so only there does this event count.
    if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (dir.isEmpty()) {
            batch.report(root.path);
            batch.rootGone = true;
        }
        return;
    }
    // An event without a name is about the watched directory itself, such as a change of its
    // attributes.
    if (!name || !*name) {
        return;
    }
    const QString rel = joinRel(dir, QFile::decodeName(name));
    const bool isDir = mask & IN_ISDIR;

    if (mask & IN_MOVED_FROM) {
        // Only noted for now: the watches below stay until the matching IN_MOVED_TO comes or the
        // batch ends without it.
        batch.pendingMoves.append({cookie, rel, isDir});
        batch.report(absoluteIn(root.path, rel));
        return;
    }
    if (mask & IN_MOVED_TO) {
        const auto from = std::find_if(batch.pendingMoves.begin(), batch.pendingMoves.end(),
            [&](const PendingMove &m) { return m.cookie == cookie; });
        // Everything in a directory moved here is new at this path.
        QStringList listed;
        if (from != batch.pendingMoves.end()) {
            if (from->isDir) {
                // Watches follow the directory and not its path, so the kernel needs no call; only
                // the paths in the tables change.
                renameWatchesBelow(root, from->rel, rel);
                listBelow(root, rel, &listed);
            }
            // Taken out, or the end of the batch would drop the watches as if the directory had
            // left the tree.
            batch.pendingMoves.erase(from);
        } else if (isDir) {
            // Moved in from outside the tree: it needs its watches too.
            addWatchesBelow(root, rel, &listed);
        }
        batch.report(absoluteIn(root.path, rel));
        for (const QString &path : qAsConst(listed)) {
            batch.report(path);
        }
        return;
    }
    if (isDir && (mask & IN_ATTRIB)) {
        // Attribute and time changes of folders are not changes to sync.
        qCDebug(lcFolderWatcher) << "Skipping syncing of" << absoluteIn(root.path, rel);
        return;
    }
    // A directory made with content in one go (mkdir -p, an unpacked archive) is one
    // event; what was in it before its watch came is in the listing.
    QStringList listed;
    if (isDir && (mask & IN_CREATE)) {
        addWatchesBelow(root, rel, &listed);
    }
    // Deletions come here too. The watch of a deleted directory needs no step of its own, as
    // IN_IGNORED clears it from the tables.
    batch.report(absoluteIn(root.path, rel));
    for (const QString &path : qAsConst(listed)) {
        batch.report(path);
    }
}

// Returns true when relDir is watched afterwards, whether by a new watch or by one that was there,
// and leaves both tables in step.
bool WatcherThread::addWatch(Root &root, const QString &relDir)
{
    const int limit = testWatchLimit.load();
    int wd = -1;
    int error = 0;
    // Counts the watches of all roots together. With a limit of 3 and three held, a fourth
    // directory is refused, but one that this root watches already passes, as it needs no new
    // watch.
    if (limit >= 0 && _holders.size() >= limit && !root.watchByDir.contains(relDir)) {
        error = ENOSPC;
    } else {
        wd = ::inotify_add_watch(_fd, QFile::encodeName(absoluteIn(root.path, relDir)).constData(), watchMask);
        // Kept at once, before another call can overwrite it; it means something only when wd is
        // negative.
        error = errno;
    }
    if (wd < 0) {
        if (error == ENOSPC) {
            if (!root.limitReported) {
                root.limitReported = true;
                qCWarning(lcFolderWatcher) << "The kernel refused a watch for" << absoluteIn(root.path, relDir)
                                           << ": the inotify watch limit (fs.inotify.max_user_watches) is reached";
                post(root.id, [](FolderWatcherPrivate &watcher) { watcher.watchLimitReached(); });
            }
        } else if (error != ENOENT && error != ENOTDIR) {
            // A directory that vanished or was replaced by a file or link before its watch came is
            // an ordinary race and is not logged.
            qCWarning(lcFolderWatcher) << "Could not watch" << absoluteIn(root.path, relDir) << ":" << strerror(error);
        }
        return false;
    }
    // Another directory at this path before (replaced since): its watch is not this one's.
    const int before = root.watchByDir.value(relDir, -1);
    if (before >= 0 && before != wd) {
        forgetWatch(before, root.id);
    }
    // Watching a directory again (for example after an overflow, or from a second root)
    // gives its old descriptor.
    auto &holders = _holders[wd];
    bool held = false;
    for (auto &holder : holders) {
        if (holder.first == root.id) {
            // The same directory under another path of this root: the old path goes, so that
            // within one root a watch stands for one directory only.
            if (holder.second != relDir) {
                root.watchByDir.remove(holder.second);
                holder.second = relDir;
            }
            held = true;
        }
    }
    if (!held) {
        holders.append({root.id, relDir});
    }
    root.watchByDir.insert(relDir, wd);
    return true;
}

// Gives up one root's share of a watch; the kernel's watch ends with the last holder. The entry in
// watchByDir is left to the caller.
void WatcherThread::forgetWatch(int wd, int rootId)
{
    const auto it = _holders.find(wd);
    if (it == _holders.end()) {
        return;
    }
    it->erase(std::remove_if(it->begin(), it->end(), [rootId](const auto &holder) { return holder.first == rootId; }),
        it->end());
    if (it->isEmpty()) {
        _holders.erase(it);
        ::inotify_rm_watch(_fd, wd);
    }
}

void WatcherThread::dropWatches(Root &root, const QString &relDir, bool wholeRoot)
{
    // A copy of the keys, because take() changes the hash during the loop.
    const auto dirs = root.watchByDir.keys();
    for (const QString &dir : dirs) {
        // An empty relDir alone drops nothing; clearing the whole root has to be asked for with
        // wholeRoot.
        if (wholeRoot || (!relDir.isEmpty() && isBelow(dir, relDir))) {
            forgetWatch(root.watchByDir.take(dir), root.id);
        }
    }
}

void WatcherThread::renameWatchesBelow(Root &root, const QString &from, const QString &to)
{
    const auto dirs = root.watchByDir.keys();
    for (const QString &dir : dirs) {
        if (!isBelow(dir, from)) {
            continue;
        }
        const int wd = root.watchByDir.take(dir);
        // The rest keeps its slash: moving "a" to "b/c" turns "a/x" into "b/c/x", and "a" itself,
        // with nothing left over, into "b/c".
        const QString moved = to + dir.mid(from.size());
        root.watchByDir.insert(moved, wd);
        for (auto &holder : _holders[wd]) {
            // Another root holding the same watch has its own path for it, which this move does
            // not touch.
            if (holder.first == root.id) {
                holder.second = moved;
            }
        }
    }
}

void WatcherThread::addWatchesBelow(Root &root, const QString &relDir, QStringList *listed)
{
    walkBelow(root, relDir, true, listed);
}

void WatcherThread::listBelow(Root &root, const QString &relDir, QStringList *listed)
{
    walkBelow(root, relDir, false, listed);
}

// Goes through the tree from a list of open directories, each handing its two flags down to its
// children. relDir itself is not put in the listing; callers report it themselves.
void WatcherThread::walkBelow(Root &root, const QString &relDir, bool addWatches, QStringList *listed)
{
    struct PendingDir
    {
        QString rel;
        bool watch; // false below a directory the kernel refused to watch
        bool list; // false below a hidden directory
    };
    // Iterative, so that a deep tree cannot exhaust the stack.
    QVector<PendingDir> pending {{relDir, addWatches, listed != nullptr}};
    // Also ends early on a stop, so that the destructor does not wait for a large tree.
    while (!pending.isEmpty() && !_done) {
        const PendingDir dir = pending.takeLast();
        const bool watched = dir.watch && addWatch(root, dir.rel);
        // A directory the kernel would not watch is still listed: what is in it is
        // new all the same.
        if (!watched && !dir.list) {
            continue;
        }
        // Never through a link: a directory replaced by one after its event (or after
        // the kernel refused to watch it for being one) is not read.
        const QString absolute = absoluteIn(root.path, dir.rel);
        const int fd = ::open(QFile::encodeName(absolute).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only
            // after a failure is it still ours to close.
            if (fd >= 0) {
                ::close(fd);
            }
            continue;
        }
        while (dirent *entry = ::readdir(d)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            bool isDir = entry->d_type == DT_DIR;
            bool isLink = entry->d_type == DT_LNK;
            // Some file systems do not give the type while listing. If the lookup fails too, the
            // entry is listed but not entered.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st
                {
                };
                if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    isDir = S_ISDIR(st.st_mode);
                    isLink = S_ISLNK(st.st_mode);
                }
            }
            const QString child = joinRel(dir.rel, QFile::decodeName(entry->d_name));
            // Hidden directories are left out of the listing but still watched: for ".cache" list
            // is false while watched stays true, so later changes in it are reported.
            const bool list = dir.list && entry->d_name[0] != '.' && !isLink;
            if (list) {
                // Only reached with a listing to fill: without one the first directory has list
                // false, and its children inherit that.
                listed->append(absoluteIn(root.path, child));
            }
            if (isDir && (watched || list)) {
                pending.append({child, watched, list});
            }
        }
        ::closedir(d);
    }
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _path(path)
    , _thread(WatcherThread::acquire())
{
    // Registers last, when the other members are set. Reports arrive as queued calls, so none
    // comes in during construction.
    _id = _thread->addRoot(path, this);
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Has to come before the members go: from here on no queued report is passed to this object,
    // and the thread is released only afterwards.
    _thread->removeRoot(_id);
}

void FolderWatcherPrivate::changed(const QStringList &paths)
{
    _parent->changeDetected(paths);
}

void FolderWatcherPrivate::lostChanges()
{
    emit _parent->lostChanges();
}

// Follows every successful start, so it can come again after a folder was lost and found.
void FolderWatcherPrivate::ready()
{
    _ready = 1;
}

void FolderWatcherPrivate::watchLimitReached()
{
    _parent->setUnreliable(FolderWatcher::tr("The system limit of watched folders is reached "
                                             "(fs.inotify.max_user_watches), so changes in %1 cannot all be "
                                             "tracked. Raise it, for example with \"sudo sysctl "
                                             "fs.inotify.max_user_watches=524288\".")
                               .arg(QDir::toNativeSeparators(_path)));
}

void FolderWatcherPrivate::watchFailed(const QString &message)
{
    _parent->setUnreliable(message);
}

} // namespace TBK
