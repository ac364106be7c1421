#pragma once

#include "base/userprompt.h"
#include "platform/locallistener.h"
#include "socketapi/socketapijob.h"
#include "socketapi/socketapijobv2.h"
#include "socketapi/socketlistener.h"
#include "syncfilestatus.h"
#include "syncjournalfilerecord.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>

#include <functional>

class QLocalSocket;

namespace TBK {

class ConflictDialog;
class DirectEditor;
class Folder;
class FolderMan;

/**
 * The GUI program's local server for file-manager integrations. Clients exchange UTF-8
 * text lines: they ask for the sync state of files and for context-menu entries and send
 * the commands the user picked; the server announces synced folders and pushes state
 * changes of files in directories a client has shown.
 *
 * The socket lives in the user's private socket folder and is 0600; every connection's
 * peer must run as this user (SO_PEERCRED) before a byte of it is read. A line longer
 * than `maxLineLength` ends the connection; at most `maxConnections` clients are served
 * at once (a newcomer takes the place of the one idle the longest), together they buffer
 * at most `maxBufferedBytes` and hold at most `maxQueuedOutputBytes` of unread answers
 * (the client holding the most is dropped beyond either). A client must send its first
 * line, and end every line it begins, within the time-out (`setTimeoutMs`), or it is
 * dropped: connections that say nothing cannot keep the file manager out. A client that
 * has spoken may stay quiet as long as it likes, to hear of its folders, until its place
 * is needed. Answers never wait for a client (see SocketListener). Commands that act on
 * files act only on paths whose canonical form lies inside a synced folder, and those
 * that open a window only for an existing item; a modal one opens at a time. GUI thread
 * only.
 *
 * A client's lines are handled from the event loop, one after the other, never inside
 * the socket's own signal: a command may show a modal box, during which the client can
 * go and its socket be deleted. The command still holds its listener, whose replies are
 * then dropped; the client's further lines wait until the box is closed. One turn of the
 * loop handles at most `maxLinesPerTurn` lines of a client, for at most `maxTurnMs`;
 * the rest wait for a later turn, so that no client holds the GUI. Lines a client sent
 * before it closed are handled the same way; its record and socket stay until they are,
 * and their replies are dropped. A client that has closed is gone: it holds no place
 * among `maxConnections` from the moment the kernel says so (before its socket has read
 * all it sent), so a client that stays is never given up for it. At most
 * `maxClosedClients` such clients wait for their lines; beyond that the one heard from
 * the longest ago is given up with the rest of its lines.
 */
class SocketApi : public QObject
{
    Q_OBJECT
public:
    /// A line longer than this (a GET_MENU_ITEMS of many paths stays well below) drops the client.
    static constexpr qint64 maxLineLength = 4 * 1024 * 1024;
    /// Clients served at once; a further connection takes the place of the one idle
    /// the longest (or is closed at once while every client is being served).
    static constexpr int maxConnections = 64;
    /// Clients that closed and whose lines still wait to be handled, beside those served.
    static constexpr int maxClosedClients = 2 * maxConnections;
    /// Lines of one client handled in one turn of the event loop, and the time such a
    /// turn may take, before the other clients and the rest of the GUI get theirs.
    static constexpr int maxLinesPerTurn = 64;
    static constexpr qint64 maxTurnMs = 20;
    /// What all clients together may have sent and not yet had handled.
    static constexpr qint64 maxBufferedBytes = 16 * 1024 * 1024;
    /// What a client's socket reads ahead of the line being handled; a client that sends
    /// more waits in the kernel until its lines are handled.
    static constexpr qint64 readAheadBytes = 64 * 1024;
    /// What all clients together may have been answered and not yet have read.
    static constexpr qint64 maxQueuedOutputBytes = 16 * 1024 * 1024;

    /// Serves the folders of `folderMan` (those it holds now and those it loads later)
    /// as long as both live; the program makes one beside its folder manager.
    explicit SocketApi(FolderMan *folderMan, QObject *parent = nullptr);
    ~SocketApi() override;

    /// The socket path; empty when the server could not start.
    QString socketPath() const { return _socketPath; }
    bool isListening() const { return _localServer.isListening(); }
    /// Clients connected now (not those that closed and whose last lines are handled).
    int connectionCount() const;
    /// Why the server could not start; empty while it listens.
    QString startError() const { return _startError; }
    /// Tests: a shorter time-out for a client's first line and for ending a line.
    void setTimeoutMs(int ms) { _timeoutMs = ms; }

    /// What a socket-API command knows of a local path: its folder, the path inside the
    /// folder and on the server. `folder` is null for a path outside every synced folder.
    struct FileData
    {
        static FileData resolve(const QString &localFile);
        /// Like resolve, but only for an existing path whose canonical form (links
        /// resolved) lies inside a synced folder by whole path components; otherwise
        /// `folder` is null.
        static FileData resolveExisting(const QString &localFile);
        SyncJournalFileRecord journalRecord() const;
        FileData parent() const;

        Folder *folder = nullptr;
        QString localPath;
        QString relativePath;
        QString serverRelativePath;
        /// Why resolveExisting left `folder` null, for the log: "does not exist",
        /// "is outside every synced folder", ...
        QString whyNot;
    };

    static DirectEditor *directEditorForFile(const QString &localFile);

    void broadcastToListeners(const QString &message);

    /// Shows a modal dialog and returns its result. Tests answer RESOLVE_CONFLICT's
    /// conflict dialog through this; an empty function restores `exec`.
    using ConflictDialogRunner = std::function<int(ConflictDialog &)>;
    static void setConflictDialogRunner(ConflictDialogRunner runner);

signals:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);

public slots:
    void slotUpdateFolderView(TBK::Folder *f);
    void slotUnregisterPath(const QString &alias);
    void slotRegisterPath(const QString &alias);
    void broadcastStatusPushMessage(const QString &systemPath, TBK::SyncFileStatus fileStatus);

private slots:
    void serveFolder(TBK::Folder *folder);
    void stopServingFolder(TBK::Folder *folder);
    void registerPathIfReady(TBK::Folder *folder);
    void followCanSync(TBK::Folder *folder);
    void slotNewConnection(qintptr descriptor);
    void onLostConnection();
    void slotSocketDestroyed(QObject *obj);
    void slotReadSocket();
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    // The commands, found by name when a line arrives: "command_" + the upper-cased
    // command, with the parameter types spelled as below (SocketListener*, not the
    // namespaced name), which the dispatcher's lookup text uses.
    Q_INVOKABLE void command_VERSION(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    Q_INVOKABLE void command_ACTIVITY(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_SHARE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MANAGE_PUBLIC_LINKS(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_PUBLIC_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_SECUREFILEDROP_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *listener);
    Q_INVOKABLE void command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *listener);
    Q_INVOKABLE void command_LEAVESHARE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_DELETE_ITEM(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_MOVE_ITEM(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_LOCK_FILE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_UNLOCK_FILE(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_COPYASPATH(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPEN(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_OPENNEWWINDOW(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_EDIT(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_ENCRYPT(const QString &localFile, SocketListener *listener);
    Q_INVOKABLE void command_V2_LIST_ACCOUNTS(const QSharedPointer<SocketApiJobV2> &job) const;
    Q_INVOKABLE void command_V2_UPLOAD_FILES_FROM(const QSharedPointer<SocketApiJobV2> &job);

    /// Handles the client's complete lines, from the event loop; see the class comment.
    void scheduleLines(const QSharedPointer<SocketListener> &listener);
    void handleLines(const QSharedPointer<SocketListener> &listener);
    void processLine(const QSharedPointer<SocketListener> &listener, const QByteArray &raw);
    /// Takes what the client's socket holds into its line buffer; false when the client
    /// was dropped for a line too long.
    bool receive(SocketListener &listener, QLocalSocket *socket);
    /// A client that closed has had all its lines handled: its record and socket go.
    void forgetClosedClient(QLocalSocket *socket);
    void dropClient(QLocalSocket *socket, const char *reason);
    /// Gives up the connection idle the longest to make room; false when every client
    /// is being served right now. A client that has closed is not one of them.
    bool dropLongestIdleClient();
    /// The clients still connected (`stillConnected`) or those that have closed.
    int countClients(bool stillConnected) const;
    /// Gives up the closed clients heard from the longest ago while more than
    /// `maxClosedClients` wait for their lines.
    void enforceClosedClientBound();
    /// The time-out of a client's line ran out: drops it unless the wait is ours.
    void lineTimedOut(QLocalSocket *socket);
    /// Drops the clients holding the most unhandled bytes until all hold no more than
    /// `maxBufferedBytes`.
    void enforceBufferBound();
    /// The commands that show a modal window (a question, a dialog, a result box), or
    /// that ask the server for a link that may end in a box or another program's window,
    /// take one turn at a time: a file manager's flood never stacks boxes one inside the
    /// other. Takes the turn, or says no (and logs for `command`) while another is taken.
    bool takeWindowTurn(const char *command);
    void endWindowTurn() { _windowShown = false; }
    /// Shows the box of `request` and ends the turn once it closed.
    void tellThenEndWindowTurn(const UserPrompt::Request &request);
    /// MOVE_ITEM once the user chose `answer` for the item at `sourcePath` of `folder`.
    void moveItemTo(const QString &localFile, const QString &sourcePath, const QPointer<Folder> &folder, bool isDir,
        const QString &answer);
    /// Why `fileData` cannot be shared, as the word of a SHARE reply; empty when it can.
    static QString shareRefusal(const FileData &fileData);
    void processShareRequest(const QString &localFile, SocketListener *listener);
    /// Tells the user that `fileData` cannot be shared while its account is not connected.
    void tellNotConnected(const FileData &fileData);
    void fetchPrivateLinkUrlHelper(const QString &localFile, void (SocketApi::*targetFun)(const QString &));
    void copyPublicLink(const QString &localFile, bool secureFileDrop);
    void setPinState(const QString &filesArg, int pinState);
    void setFileLock(const QString &localFile, int lockStatus) const;
    void openLocalItem(const QString &localFile);
    void sendSingleItemMenuEntries(const FileData &fileData, SocketListener *listener);
    void sendAvailabilityMenuEntries(Folder *folder, const QStringList &files, SocketListener *listener);

    QSet<QString> registeredFolderAliases;
    QMap<QIODevice *, QSharedPointer<SocketListener>> _listeners;
    Platform::LocalListener _localServer;
    // When the last connection was refused for the bound, so that a flood logs once.
    bool _refusingConnections = false;
    QString _socketPath;
    QString _startError;
    bool _windowShown = false;
    const QSharedPointer<SocketOutputBound> _output = QSharedPointer<SocketOutputBound>::create(maxQueuedOutputBytes);
    quint64 _heardCount = 0;
    /// When the user was last told that an account (by id) cannot share, not connected.
    QHash<QString, qint64> _notConnectedToldMs;
    int _timeoutMs = 30000;
};

/// The native form of a local path, as clients get it.
QString socketApiNativePath(const QString &path);

} // namespace TBK

Q_DECLARE_METATYPE(TBK::SocketListener *)
Q_DECLARE_METATYPE(QSharedPointer<TBK::SocketApiJob>)
Q_DECLARE_METATYPE(QSharedPointer<TBK::SocketApiJobV2>)
