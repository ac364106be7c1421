#pragma once

#include "services/userstatusconnector.h"

#include <QObject>
#include <QSharedPointer>
#include <QUrl>
#include <QVariantList>
#include <QVector>

#include <functional>
#include <vector>

namespace TBK {

/**
 * What the user-status dialog shows and edits: the bound user's status as fetched, an
 * edited copy the dialog changes, and the server's predefined statuses. Nothing is sent
 * until the dialog asks; `finished` tells it that the server confirmed a change.
 *
 * The connector is shared with its account, never owned. GUI thread only.
 */
class UserStatusSelectorModel : public QObject
{
    Q_OBJECT

    Q_PROPERTY(int userIndex READ userIndex WRITE setUserIndex NOTIFY userIndexChanged)
    Q_PROPERTY(QString userStatusMessage READ userStatusMessage WRITE setUserStatusMessage NOTIFY userStatusChanged)
    Q_PROPERTY(QString userStatusEmoji READ userStatusEmoji WRITE setUserStatusEmoji NOTIFY userStatusChanged)
    Q_PROPERTY(
        TBK::UserStatus::OnlineStatus onlineStatus READ onlineStatus WRITE setOnlineStatus NOTIFY userStatusChanged)
    Q_PROPERTY(QVector<TBK::UserStatus> predefinedStatuses READ predefinedStatuses NOTIFY predefinedStatusesChanged)
    Q_PROPERTY(QVariantList clearStageTypes READ clearStageTypes CONSTANT)
    Q_PROPERTY(QString clearAtDisplayString READ clearAtDisplayString NOTIFY clearAtDisplayStringChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(QUrl onlineIcon READ onlineIcon CONSTANT)
    Q_PROPERTY(QUrl awayIcon READ awayIcon CONSTANT)
    Q_PROPERTY(QUrl dndIcon READ dndIcon CONSTANT)
    Q_PROPERTY(QUrl invisibleIcon READ invisibleIcon CONSTANT)

public:
    enum class ClearStageType {
        DontClear,
        HalfHour,
        OneHour,
        FourHour,
        Today,
        Week,
    };
    Q_ENUM(ClearStageType)

    /// Finds the connector of the user at an index of the tray's user list; null when
    /// there is no such user or the account has no connector.
    using ConnectorProvider = std::function<QSharedPointer<UserStatusConnector>(int userIndex)>;
    /// Installs where `setUserIndex` looks: the tray's user list installs itself when it is
    /// made; a test may install its own. Without one, no user has a connector.
    static void setConnectorProvider(ConnectorProvider provider);

    explicit UserStatusSelectorModel(QObject *parent = nullptr);
    ~UserStatusSelectorModel() override;

    int userIndex() const { return _userIndex; }
    QString userStatusMessage() const;
    void setUserStatusMessage(const QString &message);
    QString userStatusEmoji() const;
    void setUserStatusEmoji(const QString &emoji);
    UserStatus::OnlineStatus onlineStatus() const;
    void setOnlineStatus(UserStatus::OnlineStatus status);
    QVector<UserStatus> predefinedStatuses() const { return _predefinedStatuses; }
    QVariantList clearStageTypes() const;
    QString clearAtDisplayString() const;
    QString errorMessage() const { return _errorMessage; }
    QUrl onlineIcon() const;
    QUrl awayIcon() const;
    QUrl dndIcon() const;
    QUrl invisibleIcon() const;

    Q_INVOKABLE QString clearAtReadable(const TBK::UserStatus &status) const;

    /// The text of a duration in seconds ("1 minute", "%1 hours", ...).
    static QString durationText(int seconds);

signals:
    void userIndexChanged();
    void errorMessageChanged();
    void userStatusChanged();
    void clearAtDisplayStringChanged();
    void predefinedStatusesChanged();
    void finished();

public slots:
    void setUserIndex(int userIndex);
    void setUserStatus();
    void clearUserStatus();
    void setClearAt(TBK::UserStatusSelectorModel::ClearStageType clearStageType);
    void setPredefinedStatus(const TBK::UserStatus &predefinedStatus);

private:
    void receiveFetchedStatus(const TBK::UserStatus &status);
    void receivePredefinedStatuses(const QVector<TBK::UserStatus> &statuses);
    void onError(TBK::UserStatusConnector::Error error);
    void reportFinished();
    QString clearAtText(const Optional<ClearAt> &clearAt) const;
    void unbind();

    int _userIndex = -1;
    QSharedPointer<UserStatusConnector> _userStatusConnector;
    QVector<UserStatus> _predefinedStatuses;
    UserStatus _userStatus;
    QString _errorMessage;
    std::vector<ClearStageType> _clearStages;
    QVector<QMetaObject::Connection> _connections;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::UserStatusSelectorModel::ClearStageType)
