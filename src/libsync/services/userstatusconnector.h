/*
 * Defines the data and the interface for reading and changing a user's status. A UserStatus
 * carries the online state, message, icon and an optional ClearAt; a UserStatusConnector subclass
 * exchanges it with the server. The request methods return nothing, so callers connect to the
 * signals first and take the result or an Error from there. userStatus() returns its value
 * directly.
 */
#pragma once

#include "vedurazerlib.h"

#include "result.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVector>

namespace TBK {

enum class ClearAtType {
    Period,
    EndOf,
    Timestamp,
};

/// When a status message clears itself; which field applies depends on the type.
struct VEDURAZER_EXPORT ClearAt
{
    // A default-constructed ClearAt is a Period of 0 seconds, so the type has to be set together
    // with the field it selects.
    ClearAtType _type = ClearAtType::Period;

    quint64 _timestamp = 0; // seconds since the Unix epoch
    int _period = 0; // seconds from now
    QString _endof; // "day" or "week"
};

/// The user's online state and optional status message.
class VEDURAZER_EXPORT UserStatus
{
    Q_GADGET

    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString message MEMBER _message)
    Q_PROPERTY(QString icon MEMBER _icon)
    Q_PROPERTY(OnlineStatus state MEMBER _state)

public:
    // The enumerators count up from Online = 0 to Invisible = 4; inserting one in between shifts
    // the numbers after it.
    enum class OnlineStatus : quint8 {
        Online,
        DoNotDisturb,
        Away,
        Offline,
        Invisible,
    };
    Q_ENUM(OnlineStatus);

    UserStatus();
    UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
        bool messagePredefined, const Optional<ClearAt> &clearAt = {});

    QString id() const;
    QString message() const;
    QString icon() const;
    OnlineStatus state() const;
    Optional<ClearAt> clearAt() const;
    bool messagePredefined() const;

    void setId(const QString &id);
    void setMessage(const QString &message);
    void setState(OnlineStatus state);
    void setIcon(const QString &icon);
    void setMessagePredefined(bool value);
    void setClearAt(const Optional<ClearAt> &dateTime);

    QUrl stateIcon() const;

private:
    QString _id;
    QString _message;
    QString _icon;
    OnlineStatus _state = OnlineStatus::Online;
    bool _messagePredefined = false;
    // Empty when no clearing time was given, which is also the constructor's default.
    Optional<ClearAt> _clearAt;
};

/// Reads and sets the user's status on the server.
class VEDURAZER_EXPORT UserStatusConnector : public QObject
{
    Q_OBJECT

public:
    enum class Error {
        CouldNotFetchUserStatus,
        CouldNotFetchPredefinedUserStatuses,
        UserStatusNotSupported,
        EmojisNotSupported,
        CouldNotSetUserStatus,
        CouldNotClearMessage,
    };
    Q_ENUM(Error)

    explicit UserStatusConnector(QObject *parent = nullptr);
    ~UserStatusConnector() override;

    virtual void fetchUserStatus() = 0;
    virtual void fetchPredefinedStatuses() = 0;
    virtual void setUserStatus(const UserStatus &userStatus) = 0;
    virtual void clearMessage() = 0;
    /// The last known status.
    virtual UserStatus userStatus() const = 0;

signals:
    // Argument types carry their namespace because moc records them as text, and string-based
    // connections compare that text.
    void userStatusFetched(const TBK::UserStatus &userStatus);
    void predefinedStatusesFetched(const QVector<TBK::UserStatus> &statuses);
    void userStatusSet();
    void serverUserStatusChanged();
    void messageCleared();
    void error(TBK::UserStatusConnector::Error error);
};

} // namespace TBK

// Lets the type travel in a QVariant; the macro has to stand outside the namespace.
Q_DECLARE_METATYPE(TBK::UserStatus)
Q_DECLARE_METATYPE(TBK::UserStatusConnector::Error)
