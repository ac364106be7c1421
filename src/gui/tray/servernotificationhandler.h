#pragma once

#include "tray/activity.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>

namespace TBK {

class AccountState;
class JsonApiJob;

/**
 * Fetches the server notifications of one account once: a GET of the notifications app
 * with the account's last ETag, so that an unchanged list costs a 304 and nothing more.
 * Every notification becomes an `Activity` of type `NotificationType`; the calls of the
 * chat app that are still ringing (under two minutes old) are also handed out on their own.
 *
 * Calling order: construct (no parent), connect the signals, call
 * `startFetchNotifications` once. The handler deletes itself whatever happens; it never
 * fetches twice. A refused start emits nothing; a started fetch always ends with
 * `jobFinished` (after the two lists when the server sent a new one). GUI thread only.
 */
class ServerNotificationHandler : public QObject
{
    Q_OBJECT
public:
    /// The notifications endpoint, relative to the account's server URL.
    static const QString notificationsPath;

    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);
    ~ServerNotificationHandler() override;

    /// True when a request went out; false (and deletion scheduled) when the account is
    /// not connected, has no ready credentials or its server has no notifications app.
    bool startFetchNotifications();

signals:
    /// Every notification of a new reply, in reply order.
    void newNotificationList(TBK::ActivityList list);
    /// The call notifications of that reply that are under two minutes old.
    void newIncomingCallsList(TBK::ActivityList list);
    /// The fetch is over, with or without lists.
    void jobFinished();

public slots:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    // Not owned. Guarded: an account removed while the fetch runs must not be written to.
    QPointer<AccountState> _accountState;
    QPointer<JsonApiJob> _notificationJob; // our child
    bool _done = false; // jobFinished was emitted, or the handler is going away
};

} // namespace TBK
