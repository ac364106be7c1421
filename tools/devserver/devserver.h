#pragma once

#include "devserverstore.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <memory>
#include <optional>

namespace TBK {

class ActivityHandler;
class GroupFoldersHandler;
class ChatHandler;
class NotificationHandler;
class SearchHandler;

struct DevServerOptions
{
    QString dataDir; // empty: a temporary folder removed at stop
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 0; // 0: an ephemeral port
    bool https = false;
    QString certFile; // PEM; with https and no certificate a self-signed one is made at start
    QString keyFile;
    QByteArray adminToken; // empty: a random token is made at start
    QString serverVersion = QStringLiteral("30.0.2.1");
    /// Request bodies held in memory (XML, JSON; not uploads), all requests together;
    /// beyond it requests are answered 503.
    qint64 memoryBodiesLimit = 256 * 1024 * 1024;
    /// Paths told apart without regard to ASCII letter case, as on a server whose storage
    /// ignores case: "A.txt" finds "a.txt", and a MOVE of an item to a name that differs in
    /// case only finds the item itself at the destination (412 with "Overwrite: F").
    /// Applies to a data folder the server makes.
    bool ignoreCase = false;
};

/// A fault the server plays instead of (or on top of) its normal answer, for the next
/// `count` requests whose verb, decoded path and (when set) Depth header match.
struct DevServerFault
{
    QByteArray verb {}; // empty matches every verb
    QString pathPattern {}; // regular expression matched against the whole decoded path; empty matches all
    int count = 1; // -1: until cleared
    int status = 0; // 0: answer normally (after the delay / drop)
    int delayMs = 0;
    qint64 dropAfterBytes = -1; // cut the connection after this many bytes of the request or reply body
    QByteArray body {}; // reply body with status; empty: a WebDAV error document
    QByteArray contentType {}; // Content-Type of a reply with `body`; empty: none
    QByteArray depth {}; // the request's Depth header ("0", "1"); empty matches every request
    bool ignoreRange = false; // answer as a server that knows no Range: the whole file, 200
    bool dropAnswer = false; // carry the request out, then close the connection instead of answering
    bool delayAfterBody = false; // the delay starts once the request's body has arrived, not before it is read
};

/// One request as the server received it.
struct DevServerRequestRecord
{
    QDateTime time;
    QByteArray method;
    QByteArray target; // request target as sent (percent-encoded, with query)
    QString path; // decoded path
    QList<QPair<QByteArray, QByteArray>> headers; // Authorization values are masked
    int status = 0; // answered status; 0 when the connection was dropped
    bool bodyReceived = false; // the whole request, body included, has arrived
};

/// Development WebDAV/OCS server. Runs on its own threads; every public function is
/// thread-safe and may be called while requests are being served.
class DevServer
{
public:
    explicit DevServer(DevServerOptions options = DevServerOptions());
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    bool start(QString *error = nullptr);
    void stop();
    bool isRunning() const;

    /// The server's base URL, ending in "/" (e.g. http://127.0.0.1:41234/).
    QUrl url() const;
    /// The WebDAV URL of a user's files, ending in "/".
    QUrl davUrl(const QString &user) const;
    quint16 port() const;
    QByteArray adminToken() const;
    /// The PEM certificate served over HTTPS (empty without HTTPS).
    QByteArray certificatePem() const;
    QString dataDir() const;

    // Users
    bool addUser(const QString &user, const QString &password, const QString &displayName = QString());
    QStringList users() const;

    // Capabilities and server identity
    /// Sets the capability at a path below "capabilities" (e.g. {"dav", "chunking"}); an
    /// undefined value removes it.
    void setCapability(const QStringList &path, const QJsonValue &value);
    QJsonObject capabilities() const;
    void setServerVersion(const QString &version);
    /// Requests whose decoded path is exactly `path` answer `status` (3xx) with `location`;
    /// status 0 removes the rule.
    void setRedirect(const QString &path, int status, const QString &location);
    /// The front page asks for no credentials, as on a server that logs in in the browser.
    void setBrowserLogin(bool on);
    void setMaintenanceMode(bool on);

    // The files of a user, changed as another client would change them. Paths are relative
    // to the user's folder; one with an empty, "." or ".." name, a NUL, a leading "/" or a
    // name longer than 255 bytes is refused (false, with a warning and `error`).
    bool putFile(const QString &user, const QString &path, const QByteArray &content, qint64 mtime = -1,
        QString *error = nullptr);
    bool mkdir(const QString &user, const QString &path);
    bool remove(const QString &user, const QString &path);
    bool move(const QString &user, const QString &from, const QString &to);
    bool setPermissions(const QString &user, const QString &path, const QByteArray &permissions);
    std::optional<DavItem> stat(const QString &user, const QString &path) const;
    /// The items directly inside the folder `path` ("" for the user's root).
    QVector<DavItem> children(const QString &user, const QString &path) const;
    QByteArray fileContent(const QString &user, const QString &path) const;
    QByteArray publicFileId(qint64 fileId) const;

    // Uploads
    /// When on, uploads that complete a file (PUT, the last chunk, the MOVE of ".file")
    /// answer 202 with a job URL in TB-JobStatus-Location; polling it reports "started"
    /// `pollsBeforeDone` times, then the outcome.
    void setAsyncUploads(bool on, int pollsBeforeDone = 0);

    // File locks
    /// Announces locks (with lock types) in the capabilities; LOCK works either way.
    void announceLocking(bool on);
    /// Locks a file of `user`'s tree as `owner` would (FileLock::Type); timeout in seconds,
    /// -1 for the default, 0 for none. False when the file is missing or locked by another.
    bool lockFile(const QString &user, const QString &path, const QString &owner, int type = FileLock::User,
        const QString &editor = QString(), qint64 timeoutSecs = -1);
    bool unlockFile(const QString &user, const QString &path);
    std::optional<FileLock> fileLock(const QString &user, const QString &path) const;

    // Login flow, app passwords and remote wipe
    /// Grants the login flow whose login URL is given (the latest pending one when empty)
    /// to `user`, as the user would on the login page.
    bool grantLoginFlow(const QString &user, const QString &loginUrl = QString());
    /// A new app password of `user`; it logs in like the password.
    QString createAppPassword(const QString &user);
    int appPasswordCount(const QString &user) const;
    /// Orders the client that logs in with `appPassword` (every client of `user` when
    /// empty) to wipe its data; returns how many app passwords got the order.
    int orderRemoteWipe(const QString &user, const QString &appPassword = QString());
    /// How many clients of `user` reported a finished wipe.
    int remoteWipesDone(const QString &user) const;

    // Account checks of the GUI: navigation apps and switches that play a server in trouble
    /// The navigation apps `GET /ocs/v2.php/core/navigation/apps` lists (objects with
    /// "id", "name", "href", "icon", "order"); answered with an ETag, and 304 for a
    /// matching If-None-Match. The default lists "files" and "activity".
    void setNavigationApps(const QJsonArray &apps);
    /// Link shares need a password: a create request without one is refused.
    void setEnforceSharePassword(bool on);
    /// How many shares were created.
    int shareCount() const;
    /// Every share as the sharing API reports it ("share_with" of a protected link and
    /// "password" hold a hash, never the password).
    QJsonArray shares() const;
    /// The tags and system tags that a PROPFIND of the file reports.
    bool setFileTags(const QString &user, const QString &path, const QStringList &tags,
        const QStringList &systemTags = QStringList());
    /// An activity of a file, listed by the activity filter of the file's id (which
    /// announces the activity app, as `activityApp` does).
    bool addFileActivity(const QString &user, const QString &path, const QString &subject);
    /// A group the sharee search finds and user shares can name.
    void addGroup(const QString &group, const QString &displayName = QString());
    /// Issues an edit-locally token for a file of `user` (the openlocaleditor check).
    void addEditLocallyToken(const QString &user, const QString &path, const QString &token);
    /// The document `GET /updates/client/` answers to the GUI's update check (any query);
    /// by default one without a version, which means "no update".
    void setUpdateInformation(const QByteArray &xml);
    QUrl updateUrl() const;
    /// Every request that logs in as a user is refused with 401, as for a wrong password.
    void setRefuseCredentials(bool on);
    /// Every request that logs in as a user answers 503 (without the maintenance flag);
    /// "status.php" and the public endpoints still answer.
    void setServiceUnavailable(bool on);
    /// `GET /ocs/v1.php/cloud/user` reports this id instead of the user's own (empty: own).
    void setReportedUserId(const QString &id);

    // User status
    /// Announces the user-status API (and emoji in messages) in the capabilities; the
    /// API answers either way.
    void announceUserStatus(bool on, bool emoji = true);
    /// The predefined statuses (objects with "id", "icon", "message", "clearAt").
    void setPredefinedUserStatuses(const QJsonArray &statuses);
    /// `user`'s status as `GET .../user_status` reports it.
    QJsonObject userStatus(const QString &user) const;
    /// Sets fields of `user`'s status ("status", "message", "icon", "clearAt", ...).
    void setUserStatus(const QString &user, const QJsonObject &fields);

    // Push notifications
    /// Announces the WebSocket endpoint in the capabilities.
    void announcePush(bool on);
    /// The WebSocket URL (empty when the endpoint could not start).
    QUrl pushUrl() const;
    /// Sends a text frame ("notify_file", "notify_activity", "notify_notification", ...) to
    /// every authenticated push connection of `user`. File changes send "notify_file" by themselves.
    void sendPush(const QString &user, const QString &message);
    int pushConnections(const QString &user) const;
    /// Takes the push endpoint down (connections dropped, new ones refused; the
    /// capabilities still announce it) or brings it back on the same port.
    bool setPushAvailable(bool on);

    // End-to-end encryption
    /// Offers the end-to-end-encryption API in this version ("2.0", or "1.2" for the
    /// legacy paths) and announces it in the capabilities; empty switches it off.
    void announceEndToEndEncryption(const QString &apiVersion);
    /// What the server stores, for tests that play a hostile server.
    QByteArray e2eeServerPublicKey() const;
    QByteArray e2eeCertificate(const QString &user) const;
    void setE2eeCertificate(const QString &user, const QByteArray &pem);
    QByteArray e2eePrivateKey(const QString &user) const;
    void setE2eePrivateKey(const QString &user, const QByteArray &wrapped);
    /// The metadata document of an encrypted folder and its signature; false when none.
    bool e2eeMetadata(qint64 fileId, QByteArray *document, QByteArray *signature = nullptr) const;
    void setE2eeMetadata(qint64 fileId, const QByteArray &document, const QByteArray &signature);
    QByteArray e2eeLockToken(qint64 fileId) const;
    /// Sets the encrypted flag of a folder whatever it holds (the API flags only an empty one).
    void setE2eeEncrypted(qint64 fileId, bool encrypted);
    /// The last certificate request `user` sent to be signed.
    QByteArray e2eeLastCertificateRequest(const QString &user) const;
    /// Signs a certificate request for `user` with the server's key, as the API does.
    QByteArray e2eeSignRequest(const QString &user, const QByteArray &csrPem) const;

    // Activities and notifications of the tray
    /// The activity app's and the notifications' store (announces the activity app).
    ActivityHandler &activityApp();
    /// The group-folders app's mount points (announces the app in the capabilities).
    GroupFoldersHandler &groupFoldersApp();
    /// The ETags and the 304 count of the notifications list.
    NotificationHandler &notificationsApp();
    /// The chat app: call participants and the replies posted to it.
    ChatHandler &chatApp();
    /// The unified search's providers and their entries.
    SearchHandler &unifiedSearch();

    // Faults and the request log
    void addFault(const DevServerFault &fault);
    /// Also lets go of the requests an injected delay holds at that moment.
    void clearFaults();
    QVector<DevServerRequestRecord> requestLog() const;
    /// Also starts counting the peak of requestsAtOnce() anew.
    void clearRequestLog();
    /// The most requests with this verb that were in progress (from their arrival until
    /// their answer was decided) at the same time since the server started or the log was
    /// last cleared. "<verb> <path>" (the path as sent, without the query) counts only the
    /// requests for that path.
    int requestsAtOnce(const QByteArray &verb) const;

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace TBK
