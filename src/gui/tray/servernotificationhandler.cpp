#include "tray/servernotificationhandler.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "networkjobs/jsonapijob.h"
#include "utility.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcServerNotification, "pellaris.gui.servernotification", QtInfoMsg)

const QString ServerNotificationHandler::notificationsPath =
    QStringLiteral("ocs/v2.php/apps/notifications/api/v2/notifications");

namespace {
const char accountStateProperty[] = "tb_account_state";

// A call rings for two minutes at most; older call notifications are missed calls.
constexpr qint64 callRingingSecs = 120;

QString stringOf(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}
} // namespace

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{ }

ServerNotificationHandler::~ServerNotificationHandler()
{
    _done = true; // the job goes with us: that is no fetch ending without a reply
}

bool ServerNotificationHandler::startFetchNotifications()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials() ||
        !account->credentials()->ready()) {
        deleteLater();
        return false;
    }
    // Capabilities not read yet count as offering notifications.
    if (account->capabilities().isValid() && !account->capabilities().notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return false;
    }

    _notificationJob = new JsonApiJob(account, notificationsPath, this);
    connect(_notificationJob.data(), &JsonApiJob::jsonReceived, this,
        &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob.data(), &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    // Kept for whoever inspects the job; the replies are read against the guarded pointer,
    // which notices an account removed meanwhile.
    _notificationJob->setProperty(accountStateProperty, QVariant::fromValue<AccountState *>(_accountState.data()));
    // A job that goes away without a reply still ends the fetch: the owner counts on
    // jobFinished to allow the next one.
    connect(_notificationJob.data(), &QObject::destroyed, this, [this] {
        if (_done)
            return;
        qCWarning(lcServerNotification) << "Notifications failed without a reply";
        _done = true;
        deleteLater();
        emit jobFinished();
    });
    const QByteArray etag = _accountState->notificationsEtagResponseHeader();
    if (!etag.isEmpty())
        _notificationJob->addRawHeader(QByteArrayLiteral("If-None-Match"), etag);
    _notificationJob->start();
    return true;
}

void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode != 200)
        return; // a 304 keeps the ETag of the list we hold
    // An ETag is an opaque, short token; anything else is not worth keeping or sending back.
    if (value.size() > 256 || value.contains('\r') || value.contains('\n'))
        return;
    qCInfo(lcServerNotification) << "New Notification ETag Response Header received " << value;
    if (_accountState)
        _accountState->setNotificationsEtagResponseHeader(value);
}

void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode != 200) {
        if (statusCode == 304)
            qCInfo(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        else
            qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        _done = true;
        deleteLater();
        emit jobFinished();
        return;
    }

    const QJsonArray notifies =
        json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    const QUrl accountUrl = account ? account->url() : QUrl();

    ActivityList list;
    ActivityList callList;
    for (const auto &element : notifies) {
        const QJsonObject json = element.toObject();
        Activity a = Activity::fromServerJson(json, account);
        a.type = Activity::NotificationType;
        a.id = json.value(QStringLiteral("notification_id")).toVariant().toLongLong();

        if (json.contains(QStringLiteral("subjectRichParameters"))) {
            const QJsonObject parameters = json.value(QStringLiteral("subjectRichParameters")).toObject();
            for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
                const QJsonObject p = it.value().toObject();
                RichSubjectParameter parameter;
                parameter.type = stringOf(p, "type");
                parameter.id = stringOf(p, "id");
                parameter.name = stringOf(p, "name");
                a.subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
            }
        }

        if (json.contains(QStringLiteral("shouldNotify"))) {
            const QJsonValue shouldNotify = json.value(QStringLiteral("shouldNotify"));
            a.notifyUser = shouldNotify.isBool() ? shouldNotify.toBool() : true;
        }

        if (a.objectType == QLatin1String("chat") || a.objectType == QLatin1String("call") ||
            a.objectType == QLatin1String("room")) {
            const QStringList parts = stringOf(json, "object_id").split(QLatin1Char('/'));

            ActivityLink replyAction;
            replyAction.label = tr("Reply");
            replyAction.verb = ActivityVerbs::reply;
            replyAction.primary = true;

            a.chirrowNotificationData.conversationToken = parts.first();
            if (a.objectType == QLatin1String("chat") && parts.size() >= 2) {
                a.chirrowNotificationData.messageId = parts.last();
            } else {
                qCInfo(lcServerNotification)
                    << "Replying directly to Chirrow conversation" << a.chirrowNotificationData.conversationToken
                    << "will not be possible because the notification doesn't contain "
                       "the message ID.";
            }

            if (a.subjectRichParameters.contains(QStringLiteral("user"))) {
                if (a.objectType == QLatin1String("call"))
                    replyAction.primary = false;
                const auto user = a.subjectRichParameters.value(QStringLiteral("user")).value<RichSubjectParameter>();
                // The id is one path segment; an id that cannot be one gets no avatar.
                const QUrl userUrl = Utility::concatUrlPathSegment(
                    Utility::concatUrlPath(accountUrl, QStringLiteral("index.php/avatar")), user.id);
                a.chirrowNotificationData.userAvatar = userUrl.isEmpty()
                    ? QString()
                    : Utility::concatUrlPathSegment(userUrl, QStringLiteral("128")).toString(QUrl::FullyEncoded);
            }

            // An invalid date, or one in the future, counts as ringing.
            if (a.objectType == QLatin1String("call") &&
                a.dateTime.secsTo(QDateTime::currentDateTime()) < callRingingSecs) {
                callList.append(a);
            }

            if (replyAction.primary)
                a.links.prepend(replyAction);
            else
                a.links.append(replyAction);
        }

        // The link, made absolute on the account's server when it is a path; one that
        // names its own host keeps its own scheme and port.
        a.link = resolveServerLink(accountUrl, stringOf(json, "link"));
        list.append(a);
    }
    _done = true;
    emit newNotificationList(list);
    emit newIncomingCallsList(callList);
    emit jobFinished();
    deleteLater();
}

} // namespace TBK
