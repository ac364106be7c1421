#pragma once

#include "accounts/accountstate.h"

#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace TBK {

class JsonApiJob;

/**
 * While a call dialog rings, polls the call's participants every five seconds and emits
 * `stopNotifying` when this account joined the call elsewhere, when the call was
 * abandoned (no participants), or sixty seconds after checking started. The QML type
 * "CallStateChecker"; GUI thread only.
 */
class CallStateChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(TBK::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY checkingChanged)

public:
    explicit CallStateChecker(QObject *parent = nullptr);

    QString token() const { return _token; }
    AccountState *accountState() const { return _accountState.data(); }
    bool checking() const { return _checking; }

    /// One poll of the call's participants.
    void startCallStateCheck();

    /// Opens the answer link of a call in the browser, without our credentials: only an
    /// http or https link is opened. False when it was refused or could not be opened.
    Q_INVOKABLE bool openCallLink(const QString &link) const;

signals:
    void tokenChanged();
    void accountStateChanged();
    void checkingChanged();
    void stopNotifying();

public slots:
    void setToken(const QString &token);
    void setAccountState(TBK::AccountState *accountState);
    void setChecking(bool checking);
    void slotStatusCheckTimerElapsed();
    void slotNotificationTimerElapsed();
    void slotCallStateReceived(const QJsonDocument &json, int statusCode);
    void reset();

private:
    QString _token;
    // Not owned; a dialog may outlive an account that is removed while it rings.
    QPointer<AccountState> _accountState;
    bool _checking = false;
    QTimer _statusCheckTimer; // repeating, 5000 ms
    QTimer _notificationTimer; // single shot, 60000 ms
    qint64 _checkingSinceMs = 0; // GuiClock time the ringing started
    QPointer<JsonApiJob> _stateCheckJob; // our child
};

} // namespace TBK
