#pragma once

#include "account/accountfwd.h"

#include <QExplicitlySharedDataPointer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QNetworkReply;

namespace TBK {

class AccountState;
class UserInfo;

/// One connection check of one account: proxy, redirect probe, "status.php", server
/// version, maintenance, an authenticated PROPFIND, then capabilities, user
/// information and end-to-end encryption. Reports at most once, then deletes itself;
/// every job it starts is its child.
class ConnectionValidator : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Undefined,
        Connected,
        NotConfigured,
        ServerVersionMismatch,
        CredentialsNotReady,
        CredentialsWrong,
        SslError,
        StatusNotFound,
        StatusRedirect,
        ServiceUnavailable,
        MaintenanceMode,
        Timeout,
    };
    Q_ENUM(Status)

    explicit ConnectionValidator(const QExplicitlySharedDataPointer<AccountState> &accountState,
        const QStringList &previousErrors = QStringList(), QObject *parent = nullptr);
    ~ConnectionValidator() override;

    /// Every job the validator starts gives up after this long.
    static constexpr int timeoutToUseMsec = 57000;

    /// The server as the user knows it: its scheme, host and port, without user or path.
    static QString serverName(const AccountPtr &account);

signals:
    void connectionResult(TBK::ConnectionValidator::Status status, const QStringList &errors);
    /// A new set of errors the user should see (title and rich text), for the tray.
    void connectionIssue(const QString &title, const QString &message);

public slots:
    void checkServerAndAuth();
    void systemProxyLookupDone(const QNetworkProxy &proxy);
    void checkAuthentication();

protected slots:
    void slotCheckRedirectCostFreeUrl();
    void slotCheckServerAndAuth();
    void slotCheckRedirectCostFreeUrlFinished(int statusCode);
    void slotStatusFound(const QUrl &url, const QJsonObject &info);
    void slotNoStatusFound(QNetworkReply *reply);
    void slotJobTimeout(const QUrl &url);
    void slotAuthFailed(QNetworkReply *reply);
    void slotAuthSuccess();
    void slotCapabilitiesRecieved(const QJsonDocument &json);
    void slotUserFetched(TBK::UserInfo *userInfo);

private:
    bool setAndCheckServerVersion(const QString &version);
    void deliverResult(Status status);

    QStringList _previousErrors;
    QStringList _errors;
    QExplicitlySharedDataPointer<AccountState> _accountState;
    AccountPtr _account;
    bool _isCheckingServerAndAuth = false;
    bool _delivered = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::ConnectionValidator::Status)
