#pragma once

#include "devserverexchange.h"
#include "devserverstore.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QPair>
#include <QStringList>

#include <QUrl>
#include <QVector>
#include <functional>

namespace TBK {

/// The sharing API (list, create, change and delete user, group, link and e-mail shares;
/// the sharee search), file tags, file previews and the token check of edit-locally links.
/// A share made is noted as an activity of the file, through the activity sink.
/// Thread-safe; the server owns one.
class ShareHandler
{
public:
    explicit ShareHandler(DevServerStore &store)
        : _store(store)
    { }

    static bool matchesShares(const DevServerRequest &request);
    static bool matchesPreview(const DevServerRequest &request);
    static bool matchesOpenLocalEditor(const DevServerRequest &request);
    static bool matchesSharees(const DevServerRequest &request);

    /// GET lists, POST creates; PUT and DELETE on "shares/<id>" change and remove a share.
    DevServerReply shares(const DevServerRequest &request, const QUrl &baseUrl);
    DevServerReply sharees(const DevServerRequest &request);

    /// Who can be found by the sharee search: user id and display name.
    void setUserDirectory(std::function<QVector<QPair<QString, QString>>()> users);
    void addGroup(const QString &group, const QString &displayName);
    /// The tags and system tags a file's PROPFIND reports.
    void setFileTags(qint64 fileId, const QStringList &tags, const QStringList &systemTags);
    QPair<QStringList, QStringList> fileTags(qint64 fileId) const;
    /// Where the activities of shares go: user, path from the user's root, file id, subject.
    using ActivitySink = std::function<void(const QString &, const QString &, qint64, const QString &)>;
    void setActivitySink(ActivitySink sink);
    /// Every share, as the API reports it (passwords as "set" or not, never their text).
    QJsonArray allShares(const QUrl &baseUrl) const;
    DevServerReply preview(const DevServerRequest &request);
    /// 200 for a token issued for the user and path, 403 otherwise.
    DevServerReply openLocalEditor(const DevServerRequest &request);
    void addEditLocallyToken(const QString &user, const QString &path, const QString &token);

    /// The preview image the server makes for a file id and size (PNG).
    static QByteArray previewImage(qint64 fileId, int width, int height);

    /// Whether link shares need a password (a create without one is refused).
    void setEnforcePassword(bool on);
    int shareCount() const;

private:
    struct Share
    {
        int id = 0;
        QString owner;
        QString path; // with a leading "/"
        int shareType = 3;
        QString shareWith; // user, group or e-mail address; empty for links
        QString shareWithDisplayName;
        QString label;
        QString name;
        QString token;
        QString note;
        QByteArray passwordHash; // empty: no password
        QDate expiration;
        bool hideDownload = false;
        bool isDir = false;
        qint64 fileId = 0;
        int permissions = 1;
    };
    QJsonObject toJson(const Share &share, const QUrl &baseUrl) const;
    DevServerReply changeShare(const DevServerRequest &request, Share &share, bool v2, const QUrl &baseUrl);
    QString displayName(const QString &user) const;

    DevServerStore &_store;
    mutable QMutex _mutex;
    QVector<Share> _shares;
    QVector<QStringList> _editTokens; // user, path with leading "/", token
    int _nextId = 1;
    bool _enforcePassword = false;
    std::function<QVector<QPair<QString, QString>>()> _users;
    QVector<QPair<QString, QString>> _groups;
    QHash<qint64, QPair<QStringList, QStringList>> _tags;
    ActivitySink _activitySink;
};

} // namespace TBK
