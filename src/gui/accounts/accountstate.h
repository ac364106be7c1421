#pragma once

#include "account/accountfwd.h"
#include "accounts/connectionvalidator.h"

#include <QByteArray>
#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

class QSettings;

namespace TBK {

class AbstractCredentials;
class AccountApp;
class AccountState;
class RemoteWipe;
class SimpleNetworkJob;

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;
using AccountAppList = QList<AccountApp *>;

/// The GUI's connection state of one account: runs connection checks on a timer with
/// a back-off after failures, probes a server that is down, comes back gradually after
/// maintenance and drives the credentials when they are missing or rejected. The
/// rest of the GUI treats an account as usable only while it is Connected.
///
/// Held through AccountStatePtr (intrusive, atomic count); destroyed with the last
/// reference. GUI thread only.
class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
    Q_PROPERTY(TBK::AccountPtr account MEMBER _account)
    Q_PROPERTY(int state READ stateAsInt NOTIFY stateChanged)

public:
    enum State {
        SignedOut,
        Disconnected,
        Connected,
        ServiceUnavailable,
        RedirectDetected,
        MaintenanceMode,
        NetworkError,
        ConfigurationError,
        AskingCredentials,
    };
    Q_ENUM(State)

    explicit AccountState(const AccountPtr &account);
    ~AccountState() override;

    /// The state of an account read from the settings.
    static AccountState *createRestored(const AccountPtr &account);

    AccountPtr account() const { return _account; }
    State state() const { return _state; }
    bool isSignedOut() const { return _state == SignedOut; }
    bool isConnected() const { return _state == Connected; }
    ConnectionValidator::Status connectionStatus() const { return _connectionStatus; }
    ConnectionValidator::Status lastValidatorStatus() const { return _lastValidatorStatus; }
    QStringList connectionErrors() const { return _connectionErrors; }
    /// Why the keychain could not give the account's password (locked, absent); empty
    /// while it can. The account then waits for the keychain instead of asking the user
    /// to log in again, which would only make one more app password it cannot keep.
    QString keychainError() const { return _keychainError; }
    bool isDesktopNotificationsAllowed() const { return _isDesktopNotificationsAllowed; }
    static QString stateString(State state);

    QByteArray notificationsEtagResponseHeader() const { return _notificationsEtagResponseHeader; }
    void setNotificationsEtagResponseHeader(const QByteArray &value);
    QByteArray navigationAppsEtagResponseHeader() const { return _navigationAppsEtagResponseHeader; }

    /// A successful ETag request of any folder of the account counts as a check.
    void tagLastSuccessfulETagRequest(const QDateTime &tp);
    QDateTime lastSuccessfulETagRequest() const { return _timeOfLastETagCheck; }

    /// A new settings object positioned in the account's group; the caller owns it.
    std::unique_ptr<QSettings> settings();

    virtual void setState(State state);
    void handleInvalidCredentials();

    void signIn();
    void signOut();
    void trySignIn();
    void restartConnectivityCheck();
    static void scheduleCheckConnection(AccountState *accountState);
    /// The computer's network changed: checks the connection on the next event-loop turn,
    /// without waiting out the retry delay, which the old network's failures set.
    void scheduleCheckAfterNetworkChange();

    /// Milliseconds a server that came back is watched before the account turns Connected.
    int reconnectionDelay() const { return _maintenanceToConnectedDelay; }
    int retryCount() const { return _retryCount; }
    bool isConnectionCheckRunning() const { return !_connectionValidator.isNull(); }
    RemoteWipe *remoteWipe() const;

    // Navigation apps
    AccountAppList appList() const;
    AccountApp *findApp(const QString &appId) const;
    void fetchNavigationApps();

signals:
    void stateChanged(TBK::AccountState::State state);
    void isConnectedChanged();
    void hasFetchedNavigationApps();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    /// A connection check failed with errors other than the last check's; for the tray.
    void connectionIssue(const QString &title, const QString &message);
    /// The account connected again after a connectionIssue; for the tray.
    void connectionRestored(const QString &title, const QString &message);

public slots:
    virtual void checkConnectivity();

protected slots:
    void slotConnectionValidatorResult(TBK::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(TBK::AbstractCredentials *credentials);
    void slotCredentialsAsked(TBK::AbstractCredentials *credentials);
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotOcsError(int statusCode, const QString &message);
    void slotCheckConnection();
    void slotCheckServerAvailibility();
    void slotPushNotificationsReady();
    void slotServerUserStatusChanged();

private:
    int stateAsInt() const { return _state; }
    void countRetry();
    void waitForKeychain(const QString &error);
    void tellConnectionIssue(const QString &title, const QString &message);
    void clearApps();

    AccountPtr _account;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    ConnectionValidator::Status _lastValidatorStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    QString _keychainError;
    bool _waitingForNewCredentials = false;
    // A connectionIssue was told and no connectionRestored since.
    bool _connectionIssueTold = false;
    QDateTime _timeOfLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    // Monotonic ms (GuiClock) when the server first answered again after being down; -1 while not running.
    qint64 _maintenanceOverSinceMs = -1;
    int _maintenanceToConnectedDelay;
    // Lives on past this state: it still reports the wipe after the account is gone.
    QPointer<RemoteWipe> _remoteWipe;
    AccountAppList _apps;
    bool _isDesktopNotificationsAllowed = true;
    int _retryCount = 0;
    // Monotonic ms (GuiClock) of the last failed check or last success; -1 while never set.
    qint64 _retryClockMs = -1;
    QTimer _checkConnectionTimer;
    QTimer _checkServerAvailibilityTimer;
    // The availability probe in flight: a server that hangs gets one probe, not one per tick.
    QPointer<SimpleNetworkJob> _availabilityProbe;
};

/// One web application the server offers its user (files, activity, chat ...).
class AccountApp : public QObject
{
    Q_OBJECT
public:
    AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent = nullptr);

    QString name() const { return _name; }
    QUrl url() const { return _url; }
    QString id() const { return _id; }
    QUrl iconUrl() const { return _iconUrl; }

private:
    QString _name;
    QUrl _url;
    QString _id;
    QUrl _iconUrl;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::AccountState *)
Q_DECLARE_METATYPE(TBK::AccountStatePtr)
