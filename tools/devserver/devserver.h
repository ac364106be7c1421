#pragma once

#include "devserverstore.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVector>

#include <memory>
#include <optional>

namespace TBK {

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
};

/// A fault the server plays instead of (or on top of) its normal answer, for the next
/// `count` requests whose verb and decoded path match.
struct DevServerFault
{
    QByteArray verb; // empty matches every verb
    QString pathPattern; // regular expression matched against the whole decoded path; empty matches all
    int count = 1; // -1: until cleared
    int status = 0; // 0: answer normally (after the delay / drop)
    int delayMs = 0;
    qint64 dropAfterBytes = -1; // cut the connection after this many bytes of the request or reply body
    QByteArray body; // reply body with status; empty: a WebDAV error document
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
    void setMaintenanceMode(bool on);

    // The files of a user, changed as another client would change them
    bool putFile(const QString &user, const QString &path, const QByteArray &content, qint64 mtime = -1,
        QString *error = nullptr);
    bool mkdir(const QString &user, const QString &path);
    bool remove(const QString &user, const QString &path);
    bool move(const QString &user, const QString &from, const QString &to);
    bool setPermissions(const QString &user, const QString &path, const QByteArray &permissions);
    std::optional<DavItem> stat(const QString &user, const QString &path) const;
    QByteArray fileContent(const QString &user, const QString &path) const;
    QByteArray publicFileId(qint64 fileId) const;

    // Faults and the request log
    void addFault(const DevServerFault &fault);
    void clearFaults();
    QVector<DevServerRequestRecord> requestLog() const;
    void clearRequestLog();

    class Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace TBK
