#include "folders/folderwatcher_linux.h"

#include "folders/folderwatcher.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>
#include <QVector>

#include <algorithm>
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
std::atomic<int> testWatchLimit {-1};
std::atomic<int> retryPauseMs {2000};

constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Enough for several hundred events of long names per read.
constexpr size_t bufferSize = 64 * 1024;

QString joinRel(const QString &dir, const QString &name)
{
    return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

bool isBelow(const QString &path, const QString &dir)
{
    return dir.isEmpty() || path == dir || path.startsWith(dir + QLatin1Char('/'));
}
} // namespace

WatcherThread::WatcherThread(const QString &path)
    : _path(path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/'))
{
    _stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WatcherThread::~WatcherThread()
{
    stop();
    wait();
    if (_stopFd >= 0) {
        ::close(_stopFd);
    }
}

void WatcherThread::setTestWatchLimit(int limit)
{
    testWatchLimit = limit;
}

void WatcherThread::setRetryPauseMs(int ms)
{
    retryPauseMs = ms;
}

void WatcherThread::stop()
{
    _done = true;
    if (_stopFd >= 0) {
        const uint64_t one = 1;
        // The descriptor stays readable from now on: every later poll returns at once.
        [[maybe_unused]] const auto written = ::write(_stopFd, &one, sizeof(one));
    }
}

QString WatcherThread::absolute(const QString &rel) const
{
    return rel.isEmpty() ? _path : _path + rel;
}

void WatcherThread::run()
{
    while (!_done) {
        if (watchChanges() || _done) {
            continue;
        }
        // The folder could not be watched (gone, not yet mounted): try again after a
        // pause that a stop interrupts.
        pollfd p {_stopFd, POLLIN, 0};
        ::poll(&p, 1, retryPauseMs.load());
    }
}

bool WatcherThread::addWatch(const QString &relDir)
{
    const int limit = testWatchLimit.load();
    int wd = -1;
    int error = 0;
    if (limit >= 0 && _watchByDir.size() >= limit && !_watchByDir.contains(relDir)) {
        error = ENOSPC;
    } else {
        wd = ::inotify_add_watch(_fd, QFile::encodeName(absolute(relDir)).constData(), watchMask);
        error = errno;
    }
    if (wd < 0) {
        if (error == ENOSPC) {
            if (!_limitReported) {
                _limitReported = true;
                qCWarning(lcFolderWatcher) << "The kernel refused a watch for" << absolute(relDir)
                                           << ": the inotify watch limit (fs.inotify.max_user_watches) is reached";
                emit watchLimitReached();
            }
        } else if (error != ENOENT && error != ENOTDIR) {
            qCWarning(lcFolderWatcher) << "Could not watch" << absolute(relDir) << ":" << strerror(error);
        }
        return false;
    }
    // Watching a directory again (for example after an overflow) gives its old descriptor.
    const auto old = _dirByWatch.constFind(wd);
    if (old != _dirByWatch.constEnd() && *old != relDir) {
        _watchByDir.remove(*old);
    }
    _dirByWatch.insert(wd, relDir);
    _watchByDir.insert(relDir, wd);
    _watchCount = _watchByDir.size();
    return true;
}

void WatcherThread::addWatchesBelow(const QString &relDir, QStringList *listed)
{
    walkBelow(relDir, true, listed);
}

void WatcherThread::listBelow(const QString &relDir, QStringList *listed)
{
    walkBelow(relDir, false, listed);
}

void WatcherThread::walkBelow(const QString &relDir, bool addWatches, QStringList *listed)
{
    struct PendingDir
    {
        QString rel;
        bool watch; // false below a directory the kernel refused to watch
        bool list; // false below a hidden directory
    };
    // Iterative, so that a deep tree cannot exhaust the stack.
    QVector<PendingDir> pending {{relDir, addWatches, listed != nullptr}};
    while (!pending.isEmpty() && !_done) {
        const PendingDir dir = pending.takeLast();
        const bool watched = dir.watch && addWatch(dir.rel);
        // A directory the kernel would not watch is still listed: what is in it is
        // new all the same.
        if (!watched && !dir.list) {
            continue;
        }
        // Never through a link: a directory replaced by one after its event (or after
        // the kernel refused to watch it for being one) is not read.
        const int fd =
            ::open(QFile::encodeName(absolute(dir.rel)).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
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
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st
                {
                };
                const QByteArray full = QFile::encodeName(absolute(dir.rel)) + '/' + entry->d_name;
                if (::lstat(full.constData(), &st) == 0) {
                    isDir = S_ISDIR(st.st_mode);
                    isLink = S_ISLNK(st.st_mode);
                }
            }
            const QString child = joinRel(dir.rel, QFile::decodeName(entry->d_name));
            const bool list = dir.list && entry->d_name[0] != '.' && !isLink;
            if (list) {
                listed->append(absolute(child));
            }
            if (isDir && (watched || list)) {
                pending.append({child, watched, list});
            }
        }
        ::closedir(d);
    }
}

void WatcherThread::removeWatchesBelow(const QString &relDir)
{
    const auto dirs = _watchByDir.keys();
    for (const QString &dir : dirs) {
        if (!relDir.isEmpty() && isBelow(dir, relDir)) {
            const int wd = _watchByDir.take(dir);
            _dirByWatch.remove(wd);
            ::inotify_rm_watch(_fd, wd);
        }
    }
    _watchCount = _watchByDir.size();
}

void WatcherThread::renameWatchesBelow(const QString &from, const QString &to)
{
    const auto dirs = _watchByDir.keys();
    for (const QString &dir : dirs) {
        if (isBelow(dir, from)) {
            const int wd = _watchByDir.take(dir);
            const QString moved = to + dir.mid(from.size());
            _watchByDir.insert(moved, wd);
            _dirByWatch.insert(wd, moved);
        }
    }
}

bool WatcherThread::watchChanges()
{
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        const QString message =
            QStringLiteral("inotify could not be started: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        qCWarning(lcFolderWatcher) << message;
        emit watchFailed(message);
        return false;
    }
    _dirByWatch.clear();
    _watchByDir.clear();
    addWatchesBelow(QString(), nullptr);
    if (!_watchByDir.contains(QString())) {
        qCWarning(lcFolderWatcher) << "Failed to watch" << _path;
        emit watchFailed(QStringLiteral("The folder %1 cannot be watched.").arg(_path));
        ::close(_fd);
        _fd = -1;
        _watchCount = 0;
        _hadFailure = true;
        return false;
    }
    emit ready();
    if (_hadFailure) {
        // Whatever happened while the folder could not be watched went unreported.
        _hadFailure = false;
        emit lostChanges();
        emit changed({_path});
    }

    bool rootGone = false;
    std::vector<char> buffer(bufferSize);
    while (!_done && !rootGone) {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            qCWarning(lcFolderWatcher) << "poll failed:" << strerror(errno);
            break;
        }
        if (_done || (fds[1].revents & POLLIN)) {
            qCDebug(lcFolderWatcher) << "Received stop event, aborting folder watcher thread";
            break;
        }
        const ssize_t len = ::read(_fd, buffer.data(), buffer.size());
        if (len <= 0) {
            if (len < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            qCWarning(lcFolderWatcher) << "inotify read failed:" << strerror(errno);
            break;
        }

        QStringList paths;
        QSet<QString> seen;
        auto report = [&](const QString &path) {
            if (!seen.contains(path)) {
                seen.insert(path);
                paths.append(path);
            }
        };
        // A move out of a directory waiting for its other half in this batch.
        struct PendingMove
        {
            uint32_t cookie;
            QString rel;
            bool isDir;
        };
        QVector<PendingMove> pendingMoves;
        bool overflow = false;

        for (ssize_t offset = 0; offset < len;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);

            if (event->mask & IN_Q_OVERFLOW) {
                overflow = true;
                continue;
            }
            const auto dirIt = _dirByWatch.constFind(event->wd);
            if (dirIt == _dirByWatch.constEnd()) {
                continue;
            }
            const QString dir = *dirIt;
            if (event->mask & IN_IGNORED) {
                _watchByDir.remove(dir);
                _dirByWatch.remove(event->wd);
                _watchCount = _watchByDir.size();
                continue;
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (dir.isEmpty()) {
                    // The folder itself went: watch it again once it is back.
                    report(_path);
                    rootGone = true;
                }
                continue;
            }
            if (event->len == 0) {
                continue;
            }
            const QString rel = joinRel(dir, QFile::decodeName(event->name));
            const bool isDir = event->mask & IN_ISDIR;

            if (event->mask & IN_MOVED_FROM) {
                pendingMoves.append({event->cookie, rel, isDir});
                report(absolute(rel));
                continue;
            }
            if (event->mask & IN_MOVED_TO) {
                const auto from = std::find_if(pendingMoves.begin(), pendingMoves.end(),
                    [&](const PendingMove &m) { return m.cookie == event->cookie; });
                // Everything in a directory moved here is new at this path.
                QStringList listed;
                if (from != pendingMoves.end()) {
                    if (from->isDir) {
                        renameWatchesBelow(from->rel, rel);
                        listBelow(rel, &listed);
                    }
                    pendingMoves.erase(from);
                } else if (isDir) {
                    // Moved in from outside the tree: it needs its watches too.
                    addWatchesBelow(rel, &listed);
                }
                report(absolute(rel));
                for (const QString &path : qAsConst(listed)) {
                    report(path);
                }
                continue;
            }
            if (isDir && (event->mask & IN_ATTRIB)) {
                // Attribute and time changes of folders are not changes to sync.
                qCDebug(lcFolderWatcher) << "Skipping syncing of" << absolute(rel);
                continue;
            }
            // A directory made with content in one go (mkdir -p, an unpacked archive)
            // is one event; what was in it before its watch came is in the listing.
            QStringList listed;
            if (isDir && (event->mask & IN_CREATE)) {
                addWatchesBelow(rel, &listed);
            }
            report(absolute(rel));
            for (const QString &path : qAsConst(listed)) {
                report(path);
            }
        }
        // Moves whose other half did not come: they left the tree.
        for (const auto &move : pendingMoves) {
            if (move.isDir) {
                removeWatchesBelow(move.rel);
            }
        }

        if (overflow) {
            qCDebug(lcFolderWatcher) << "The buffer for changes overflowed! Triggering a generic change";
            // Directories made while events were lost have no watch yet.
            addWatchesBelow(QString(), nullptr);
            emit lostChanges();
            paths.prepend(_path);
        }
        if (!paths.isEmpty()) {
            emit changed(paths);
        }
    }

    ::close(_fd);
    _fd = -1;
    _dirByWatch.clear();
    _watchByDir.clear();
    _watchCount = 0;
    _hadFailure = !_done;
    return _done.load();
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _thread(std::make_unique<WatcherThread>(path))
{
    connect(_thread.get(), &WatcherThread::changed, _parent,
        qOverload<const QStringList &>(&FolderWatcher::changeDetected));
    connect(_thread.get(), &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges);
    connect(_thread.get(), &WatcherThread::ready, this, [this] { _ready = 1; });
    connect(_thread.get(), &WatcherThread::watchLimitReached, _parent, [this, path] {
        _parent->setUnreliable(FolderWatcher::tr("The system limit of watched folders is reached "
                                                 "(fs.inotify.max_user_watches), so changes in %1 cannot all be "
                                                 "tracked. Raise it, for example with \"sudo sysctl "
                                                 "fs.inotify.max_user_watches=524288\".")
                                   .arg(QDir::toNativeSeparators(path)));
    });
    connect(_thread.get(), &WatcherThread::watchFailed, _parent,
        [this](const QString &message) { _parent->setUnreliable(message); });
    _thread->start();
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    _thread->stop();
    _thread->wait();
}

} // namespace TBK
