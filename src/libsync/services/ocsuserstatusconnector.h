#pragma once

#include "services/userstatusconnector.h"

#include "account/abstractsslerrorhandler.h"

#include <QJsonDocument>
#include <QPointer>

namespace TBK {

class JsonApiJob;

/// The user status over the server's OCS API.
class VEDURAZER_EXPORT OcsUserStatusConnector : public UserStatusConnector
{
    Q_OBJECT
public:
    explicit OcsUserStatusConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchUserStatus() override;
    void fetchPredefinedStatuses() override;
    void setUserStatus(const UserStatus &userStatus) override;
    void clearMessage() override;
    UserStatus userStatus() const override;

private:
    void onUserStatusFetched(const QJsonDocument &json, int statusCode);
    void onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode);
    void onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode);
    void onUserStatusMessageSet(const QJsonDocument &json, int statusCode);
    void onMessageCleared(const QJsonDocument &json, int statusCode);

    /// A new job for @p path, or null when the account is gone.
    JsonApiJob *makeJob(const QString &path);
    void logResponse(const QString &message, const QJsonDocument &json, int statusCode);
    void startFetchUserStatusJob();
    void startFetchPredefinedStatuses();
    void setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus);
    void setUserStatusMessage(const UserStatus &userStatus);
    void setUserStatusMessagePredefined(const UserStatus &userStatus);
    void setUserStatusMessageCustom(const UserStatus &userStatus);

    // Weak: the account holds the connector, and the connector must not keep it alive.
    QWeakPointer<Account> _account;

    bool _userStatusSupported = false;
    bool _userStatusEmojisSupported = false;

    QPointer<JsonApiJob> _clearMessageJob {};
    QPointer<JsonApiJob> _setMessageJob {};
    QPointer<JsonApiJob> _setOnlineStatusJob {};
    QPointer<JsonApiJob> _getPredefinedStausesJob {};
    QPointer<JsonApiJob> _getUserStatusJob {};

    UserStatus _userStatus;
};

} // namespace TBK
