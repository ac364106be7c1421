#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace TBK {

class AccountState;
class JsonApiJob;

/// Keeps an account's user data fresh: the OCS user record (checked to be the
/// account's own user), display name, quota and optionally the avatar. Refreshes
/// every 30 s while active and the account can be asked.
class UserInfo : public QObject
{
    Q_OBJECT
public:
    explicit UserInfo(AccountState *accountState, bool allowDisconnectedAccountState, bool fetchAvatarImage,
        QObject *parent = nullptr);

    void setActive(bool active);
    bool isActive() const { return _active; }

    qint64 lastQuotaTotalBytes() const { return _lastQuotaTotalBytes; }
    qint64 lastQuotaUsedBytes() const { return _lastQuotaUsedBytes; }

    static constexpr int defaultIntervalMs = 30000;
    static constexpr int failIntervalMs = 5000;
    static constexpr int timeoutMs = 20000;

signals:
    void quotaUpdated(qint64 total, qint64 used);
    void fetchedLastInfo(TBK::UserInfo *userInfo);

public slots:
    void slotFetchInfo();

private slots:
    void slotUpdateLastInfo(const QJsonDocument &json);
    void slotAccountStateChanged();
    void slotRequestFailed();
    void slotAvatarImage(const QImage &img);

private:
    bool canGetInfo() const;

    QPointer<AccountState> _accountState;
    bool _allowDisconnectedAccountState;
    bool _fetchAvatarImage;
    qint64 _lastQuotaTotalBytes = 0;
    qint64 _lastQuotaUsedBytes = 0;
    QTimer _jobRestartTimer;
    QDateTime _lastInfoReceived;
    bool _active = false;
    QPointer<JsonApiJob> _job;
};

} // namespace TBK
