/*
 * Holds the out-of-line code of a plain value type for a user's status, plus the constructor and
 * destructor of the abstract connector that reports it. Getters return copies, and setters
 * overwrite a single field without a check or a notification. The one derived value is the icon
 * URL, looked up in the theme from the online state at the time of the call.
 */
#include "services/userstatusconnector.h"

#include "config/theme.h"

namespace TBK {

UserStatus::UserStatus() = default;

UserStatus::UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
    bool messagePredefined, const Optional<ClearAt> &clearAt)
    : _id(id)
    , _message(message)
    , _icon(icon)
    , _state(state)
    , _messagePredefined(messagePredefined)
    , _clearAt(clearAt)
{ }

QString UserStatus::id() const
{
    return _id;
}

QString UserStatus::message() const
{
    return _message;
}

QString UserStatus::icon() const
{
    return _icon;
}

auto UserStatus::state() const -> OnlineStatus
{
    return _state;
}

bool UserStatus::messagePredefined() const
{
    return _messagePredefined;
}

QUrl UserStatus::stateIcon() const
{
    switch (_state) {
    case UserStatus::OnlineStatus::Away:
        return Theme::instance()->statusAwayImageSource();
    case UserStatus::OnlineStatus::DoNotDisturb:
        return Theme::instance()->statusDoNotDisturbImageSource();
    // Both states share one image, so the icon can't tell Invisible from Offline; state() can.
    case UserStatus::OnlineStatus::Invisible:
    case UserStatus::OnlineStatus::Offline:
        return Theme::instance()->statusInvisibleImageSource();
    case UserStatus::OnlineStatus::Online:
        return Theme::instance()->statusOnlineImageSource();
    }
    // Reached when _state holds a number outside the enumerators, which run from 0 to 4, for
    // example after a cast from 7.
    return Theme::instance()->statusOnlineImageSource();
}

Optional<ClearAt> UserStatus::clearAt() const
{
    return _clearAt;
}

void UserStatus::setId(const QString &id)
{
    _id = id;
}

void UserStatus::setMessage(const QString &message)
{
    _message = message;
}

void UserStatus::setState(OnlineStatus state)
{
    _state = state;
}

void UserStatus::setIcon(const QString &icon)
{
    _icon = icon;
}

void UserStatus::setMessagePredefined(bool value)
{
    _messagePredefined = value;
}

void UserStatus::setClearAt(const Optional<ClearAt> &dateTime)
{
    _clearAt = dateTime;
}

UserStatusConnector::UserStatusConnector(QObject *parent)
    : QObject(parent)
{ }

UserStatusConnector::~UserStatusConnector() = default;

} // namespace TBK
