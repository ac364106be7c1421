#include "locallistener.h"

#include "privatesocketfolder.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace TBK {
namespace Platform {

Q_LOGGING_CATEGORY(lcLocalListener, "pellaris.platform.locallistener", QtInfoMsg)

namespace {

QString localListenerErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool localListenerAddress(const QByteArray &path, sockaddr_un *address)
{
    *address = sockaddr_un {};
    address->sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path.constData(), size_t(path.size()));
    return true;
}

// Whether a server answers at `path`: a connection that is taken or waits in the
// backlog. Never blocks.
bool localListenerServed(const sockaddr_un &address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return true; // cannot tell: the socket is left alone
    }
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS;
    ::close(probe);
    return live;
}

} // namespace

LocalListener::LocalListener(QObject *parent)
    : QObject(parent)
{ }

LocalListener::~LocalListener()
{
    close();
}

bool LocalListener::listen(const QString &path, Existing existing, QString *error)
{
    QString ignored;
    QString &reason = error ? *error : ignored;
    close();
    const QByteArray encoded = QFile::encodeName(path);
    sockaddr_un address;
    if (!localListenerAddress(encoded, &address)) {
        reason = QStringLiteral("%1: the path does not fit a local socket").arg(path);
        return false;
    }

    struct stat st
    {
    };
    if (::lstat(encoded.constData(), &st) == 0) {
        if (st.st_uid != ::geteuid()) {
            reason = QStringLiteral("%1 belongs to another user").arg(path);
            return false;
        }
        if (S_ISSOCK(st.st_mode) && existing == Existing::ReplaceIfStale && localListenerServed(address)) {
            reason = QStringLiteral("%1 is in use").arg(path);
            return false;
        }
        // A stale socket, or a leftover of this user (a crash, an older version, a
        // mistake) that would keep the socket away for good. unlink and rmdir act on
        // the entry itself, never on what a link points to; a folder that holds
        // anything is not ours to empty.
        const int removed = S_ISDIR(st.st_mode) ? ::rmdir(encoded.constData()) : ::unlink(encoded.constData());
        if (removed != 0 && errno != ENOENT) {
            reason =
                QStringLiteral("%1 is in the way and cannot be removed: %2").arg(path, localListenerErrnoText(errno));
            return false;
        }
        if (!S_ISSOCK(st.st_mode)) {
            qCWarning(lcLocalListener) << "Removed a leftover that was no socket at" << path;
        }
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        reason = QStringLiteral("%1: %2").arg(path, localListenerErrnoText(errno));
        return false;
    }
    // The socket is made under a name of its own beside `path` and takes its place only
    // once it listens: a client that finds the file (the file manager, a second start,
    // the stale check of another listener) is never refused by a socket that is not
    // listening yet, which on a busy disk can last seconds between bind and listen.
    QByteArray made;
    for (int attempt = 0; attempt < 8 && made.isEmpty(); ++attempt) {
        const int slash = encoded.lastIndexOf('/');
        const QByteArray candidate = encoded.left(slash + 1) + '.' + encoded.mid(slash + 1) + '.' +
            QByteArray::number(QRandomGenerator::global()->generate(), 16);
        sockaddr_un madeAddress;
        if (!localListenerAddress(candidate, &madeAddress)) {
            // No room for a longer name: the socket is made where it is looked for.
            made = encoded;
            madeAddress = address;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&madeAddress), sizeof(madeAddress)) == 0) {
            made = madeAddress.sun_path;
        } else if (errno != EADDRINUSE || made == encoded) {
            reason = QStringLiteral("%1: %2").arg(path, localListenerErrnoText(errno));
            ::close(fd);
            return false;
        }
    }
    const auto fail = [&](int error) {
        reason = QStringLiteral("%1: %2").arg(path, localListenerErrnoText(error));
        ::close(fd);
        ::unlink(made.constData());
        return false;
    };
    if (made.isEmpty()) {
        return fail(EADDRINUSE);
    }
    if (::chmod(made.constData(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        return fail(errno);
    }
    if (made != encoded) {
        // A socket another listener put at `path` meanwhile stays (link never replaces);
        // one the caller may replace is, in one step.
        if (::link(made.constData(), encoded.constData()) != 0) {
            const int error = errno;
            if (error == EEXIST && existing == Existing::ReplaceIfStale) {
                reason = QStringLiteral("%1 is in use").arg(path);
                ::close(fd);
                ::unlink(made.constData());
                return false;
            }
            if (::rename(made.constData(), encoded.constData()) != 0) {
                return fail(errno);
            }
        } else {
            ::unlink(made.constData());
        }
    }
    if (::lstat(encoded.constData(), &st) != 0) {
        return fail(errno);
    }
    _fd = fd;
    _path = path;
    _device = quint64(st.st_dev);
    _inode = quint64(st.st_ino);
    _notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &LocalListener::acceptConnections);
    _retryTimer = new QTimer(this);
    _retryTimer->setSingleShot(true);
    _retryTimer->setInterval(acceptRetryMs);
    connect(_retryTimer, &QTimer::timeout, this, [this] {
        if (_notifier) {
            _notifier->setEnabled(true);
            acceptConnections();
        }
    });
    return true;
}

void LocalListener::close()
{
    if (_fd < 0) {
        return;
    }
    delete _notifier;
    _notifier = nullptr;
    delete _retryTimer;
    _retryTimer = nullptr;
    ::close(_fd);
    _fd = -1;
    // Only the file this listener made: a later server's socket at the same path stays.
    const QByteArray encoded = QFile::encodeName(_path);
    struct stat st
    {
    };
    if (::lstat(encoded.constData(), &st) == 0 && quint64(st.st_dev) == _device && quint64(st.st_ino) == _inode) {
        ::unlink(encoded.constData());
    }
    _path.clear();
    _paused = false;
}

void LocalListener::acceptConnections()
{
    while (_fd >= 0) {
        const int connection = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            // Out of descriptors or memory, or anything else: the socket stays, and
            // the connections waiting in its backlog are taken once there is room.
            if (!_paused) {
                qCWarning(lcLocalListener)
                    << "Cannot take a connection at" << _path << ":" << localListenerErrnoText(error)
                    << "- trying again every" << acceptRetryMs << "ms";
            }
            _paused = true;
            _notifier->setEnabled(false);
            _retryTimer->start();
            return;
        }
        if (_paused) {
            qCInfo(lcLocalListener) << "Taking connections at" << _path << "again";
            _paused = false;
        }
        if (!socketPeerIsThisUser(connection)) {
            qCWarning(lcLocalListener) << "Refused a connection from another user at" << _path;
            ::close(connection);
            continue;
        }
        QPointer<LocalListener> self(this);
        emit newConnection(connection);
        if (!self) {
            return;
        }
    }
}

} // namespace Platform
} // namespace TBK
