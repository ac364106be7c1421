#pragma once

// Replaces the listening end of named pipes: a local socket in one of the user's private
// folders (privatesocketfolder.h) that hands out connections of this user only.

#include "dodadlib.h"

#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

namespace TBK {
namespace Platform {

/**
 * A listening local (Unix domain) socket.
 *
 * Qt's QLocalServer closes itself and removes its socket file at the first accept that
 * fails, as every accept does while the process has no descriptor left: one flood of
 * connections would take the socket away until the program restarts. This listener
 * pauses instead and tries again `acceptRetryMs` later; the socket file stays where
 * clients look for it. GUI thread (or the thread it lives in) only.
 */
class DODAD_EXPORT LocalListener : public QObject
{
    Q_OBJECT

public:
    /// What to do with a socket file that is already at the path. Either way, anything
    /// else of this user there (an empty folder, a file, a link, which is never followed)
    /// is a leftover that only keeps the socket away, and is replaced.
    enum class Existing {
        ReplaceIfStale, ///< replace a socket of this user that nobody serves any more
        Replace, ///< replace a socket of this user (the caller holds a lock proving nobody serves it)
    };

    /// The pause after the process ran out of descriptors or memory for a new connection.
    static constexpr int acceptRetryMs = 250;

    explicit LocalListener(QObject *parent = nullptr);
    ~LocalListener() override;

    /// Listens at `path` with a socket only the user may use (mode 0600). An entry of
    /// another user, a socket the `existing` rule keeps and a folder with something in
    /// it are left alone: false, with the reason in *error.
    bool listen(const QString &path, Existing existing, QString *error = nullptr);
    /// Stops listening and removes the socket file when it is still this listener's.
    void close();
    bool isListening() const { return _fd >= 0; }
    QString path() const { return _path; }

Q_SIGNALS:
    /// A connection of this user: a non-blocking, close-on-exec descriptor that the
    /// receiver owns and must close or hand to a socket object. Connections of other
    /// users (SO_PEERCRED) are closed here, unread.
    void newConnection(qintptr descriptor);

private:
    void acceptConnections();

    int _fd = -1;
    QString _path;
    // The socket file this listener made, told apart from one that replaced it.
    quint64 _device = 0;
    quint64 _inode = 0;
    QSocketNotifier *_notifier = nullptr;
    QTimer *_retryTimer = nullptr;
    bool _paused = false;
};

} // namespace Platform
} // namespace TBK
