#pragma once

#include "account/accountfwd.h"
#include "base/trayimagesource.h"
#include "items/syncfileitem.h"
#include "items/syncresult.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariantMap>

class QMimeType;

namespace TBK {

/// One action offered with an activity entry: a request to the server (verb "GET",
/// "PUT", "POST", "DELETE") or one the client carries out itself ("WEB", "REPLY",
/// "FIX_CONFLICT_LOCALLY", "WHITELIST_FOLDER", "BLACKLIST_FOLDER", "RETRY_ALL_UPLOADS").
class ActivityLink
{
    Q_GADGET
    Q_PROPERTY(QString imageSource MEMBER imageSource)
    Q_PROPERTY(QString imageSourceHovered MEMBER imageSourceHovered)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(QString link MEMBER link)
    Q_PROPERTY(QByteArray verb MEMBER verb)
    Q_PROPERTY(bool primary MEMBER primary)

public:
    static ActivityLink fromJson(const QJsonObject &json);

    QString imageSource;
    QString imageSourceHovered;
    QString label;
    QString link;
    QByteArray verb;
    bool primary = false;
};

/// A preview of a document an activity names: an image on the server, or the icon of
/// the document's file type.
class PreviewData
{
    Q_GADGET
    Q_PROPERTY(QString source MEMBER source)
    Q_PROPERTY(QString link MEMBER link)
    Q_PROPERTY(QString mimeType MEMBER mimeType)
    Q_PROPERTY(qint64 fileId MEMBER fileId)
    Q_PROPERTY(QString view MEMBER view)
    Q_PROPERTY(bool isMimeTypeIcon MEMBER isMimeTypeIcon)
    Q_PROPERTY(QString filename MEMBER filename)

public:
    QString source;
    QString link;
    QString mimeType;
    qint64 fileId = 0;
    QString view;
    bool isMimeTypeIcon = false;
    QString filename;
};

/// One parameter of a rich subject, by its placeholder name.
class RichSubjectParameter
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(QUrl link MEMBER link)

public:
    QString type;
    QString id;
    QString name;
    QString path;
    QUrl link;
};

/// The chat data of a chat notification.
class ChirrowNotificationData
{
    Q_GADGET
    Q_PROPERTY(QString conversationToken MEMBER conversationToken)
    Q_PROPERTY(QString messageId MEMBER messageId)
    Q_PROPERTY(QString messageSent MEMBER messageSent)
    Q_PROPERTY(QString userAvatar MEMBER userAvatar)

public:
    QString conversationToken;
    QString messageId;
    QString messageSent; // a reply the user sent from the tray; empty until then
    /// The caller's avatar on the account's server.
    QString userAvatar;

    /// The avatar as QML draws it: through the tray's image provider, which asks only
    /// the account's own server and follows no redirect. QML's own loader would follow
    /// one to another host or to a local file. Empty without an avatar.
    QString userAvatarImageSource() const
    {
        return userAvatar.isEmpty() ? QString() : TrayImageSource::url({userAvatar});
    }

    bool operator==(const ChirrowNotificationData &other) const
    {
        return conversationToken == other.conversationToken && messageId == other.messageId &&
            messageSent == other.messageSent && userAvatar == other.userAvatar;
    }
    bool operator!=(const ChirrowNotificationData &other) const { return !(*this == other); }
};

/**
 * One entry of the tray's activity list: a server activity, a server notification, a
 * message about a sync run or one synced item, or one of the list's placeholders.
 * A value type; two entries are the same entry when type, id and account agree.
 */
class Activity
{
    Q_GADGET
    Q_PROPERTY(TBK::Activity::Type type MEMBER type)
    Q_PROPERTY(TBK::ChirrowNotificationData chirrowNotificationData MEMBER chirrowNotificationData)
    Q_PROPERTY(QVariantMap subjectRichParameters MEMBER subjectRichParameters)

public:
    using RichSubjectParameter = TBK::RichSubjectParameter;

    enum Type {
        DummyFetchingActivityType = 0,
        NotificationType = 1,
        SyncResultType = 2,
        SyncFileItemType = 3,
        ActivityType = 4,
        DummyMoreActivitiesAvailableType = 5,
    };
    Q_ENUM(Type)

    /// One element of the activity app's reply.
    static Activity fromServerJson(const QJsonObject &json, const AccountPtr &account);

    /// A rich subject longer than this (as sent, or once filled in), or with more
    /// parameters, is the server's malice or fault: it is left out, and the entry shows
    /// the plain subject.
    static constexpr int maxRichSubjectLength = 8192;
    static constexpr int maxRichSubjectParameters = 128;

    Type type = ActivityType;
    qint64 id = 0; // -1: the more-activities entry, -2: the fetching placeholder
    QString serverType;
    qint64 objectId = 0;
    ChirrowNotificationData chirrowNotificationData;
    QString objectType;
    QString objectName;
    QString subject;
    QString richSubject;
    QVariantMap subjectRichParameters; // values hold RichSubjectParameter
    QString displaySubject;
    QString message;
    QString folderAlias;
    QString file; // server path, folder-relative path or, for big-folder questions, absolute path
    QString renameTarget;
    bool hasMultipleObjects = false;
    QUrl link;
    QDateTime dateTime;
    qint64 expiresAtMs = -1;
    QString accountName;
    QString icon;
    bool isCurrentUserFileActivity = false;
    QList<PreviewData> previews;
    SyncFileItem::Status itemStatus = SyncFileItem::NoStatus;
    SyncResult::Status resultStatus = SyncResult::Undefined;
    QList<ActivityLink> links;
    bool notifyUser = true;
};

bool operator==(const Activity &lhs, const Activity &rhs);
inline bool operator!=(const Activity &lhs, const Activity &rhs)
{
    return !(lhs == rhs);
}

using ActivityList = QList<Activity>;

/// A link of the server made absolute: a server-relative path gets the account's
/// scheme, host and port; an unparsable link gives an empty URL.
QUrl resolveServerLink(const QUrl &accountUrl, const QString &link);

/// The server path of the file-type icon of a MIME type.
QString mimeTypeIconPath(const QMimeType &mimeType);

namespace ActivityVerbs {
// The verbs of actions the client carries out itself.
inline const QByteArray web = QByteArrayLiteral("WEB");
inline const QByteArray reply = QByteArrayLiteral("REPLY");
inline const QByteArray fixConflictLocally = QByteArrayLiteral("FIX_CONFLICT_LOCALLY");
inline const QByteArray whitelistFolder = QByteArrayLiteral("WHITELIST_FOLDER");
inline const QByteArray blacklistFolder = QByteArrayLiteral("BLACKLIST_FOLDER");
/// Retries the uploads of the entry's folder: clears its error blacklist and syncs it.
inline const QByteArray retryAllUploads = QByteArrayLiteral("RETRY_ALL_UPLOADS");
} // namespace ActivityVerbs

} // namespace TBK

Q_DECLARE_METATYPE(TBK::Activity)
Q_DECLARE_METATYPE(TBK::ActivityList)
Q_DECLARE_METATYPE(TBK::ActivityLink)
Q_DECLARE_METATYPE(TBK::PreviewData)
Q_DECLARE_METATYPE(TBK::RichSubjectParameter)
Q_DECLARE_METATYPE(TBK::ChirrowNotificationData)
