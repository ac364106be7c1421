/*
 * Keeps the dialog's working copy of a user status and passes it between QML and the user's
 * connector. Choosing a user index looks up the connector through the installed provider, connects
 * its signals and starts two fetches, whose replies fill the copy and the predefined list. Edits
 * to message, emoji and clear time change only the copy, while setUserStatus, clearUserStatus and
 * a changed online state go to the connector. Its answers come back as `finished` or as an error
 * text. The rest turns clear times into readable text.
 */
#include "userstatus/userstatusselectormodel.h"

#include "base/guiclock.h"
#include "config/theme.h"

#include <QLoggingCategory>

#include <cmath>
#include <limits>

namespace TBK {

Q_LOGGING_CATEGORY(lcUserStatusDialogModel, "pellaris.gui.userstatusdialogmodel", QtInfoMsg)

namespace {
// A function-local static is created on first use, so a provider can be installed at any time,
// even during another file's static initialisation. It starts out empty.
UserStatusSelectorModel::ConnectorProvider &installedProvider()
{
    static UserStatusSelectorModel::ConnectorProvider provider;
    return provider;
}

// The tray's user list answers (UserModel::userStatusConnector, installed with that list):
// the index is a row of that list, not a place in the account manager's.
QSharedPointer<UserStatusConnector> connectorFor(int userIndex)
{
    // Calling an empty std::function throws, so it is tested first and a missing provider gives a
    // null connector.
    return installedProvider() ? installedProvider()(userIndex) : QSharedPointer<UserStatusConnector>();
}

// Turns a menu choice into the clear time that is stored. Periods are in seconds, so four hours is
// 4 * 3600 = 14400, while "day" and "week" name the period whose end counts. An empty Optional
// means the status is never cleared.
Optional<ClearAt> clearAtOfStage(UserStatusSelectorModel::ClearStageType stage)
{
    ClearAt clearAt;
    switch (stage) {
    case UserStatusSelectorModel::ClearStageType::DontClear:
        return {};
    case UserStatusSelectorModel::ClearStageType::HalfHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 1800;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::OneHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 3600;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::FourHour:
        clearAt._type = ClearAtType::Period;
        clearAt._period = 14400;
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::Today:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = QStringLiteral("day");
        return clearAt;
    case UserStatusSelectorModel::ClearStageType::Week:
        clearAt._type = ClearAtType::EndOf;
        clearAt._endof = QStringLiteral("week");
        return clearAt;
    }
    // Reached only by a value outside the enum, which is treated like DontClear.
    return {};
}

// Looks the text up on each call, so it follows the translator installed at that moment.
QString stageText(UserStatusSelectorModel::ClearStageType stage)
{
    switch (stage) {
    case UserStatusSelectorModel::ClearStageType::DontClear:
        return UserStatusSelectorModel::tr("Don't clear");
    case UserStatusSelectorModel::ClearStageType::HalfHour:
        return UserStatusSelectorModel::tr("30 minutes");
    case UserStatusSelectorModel::ClearStageType::OneHour:
        return UserStatusSelectorModel::tr("1 hour");
    case UserStatusSelectorModel::ClearStageType::FourHour:
        return UserStatusSelectorModel::tr("4 hours");
    case UserStatusSelectorModel::ClearStageType::Today:
        return UserStatusSelectorModel::tr("Today");
    case UserStatusSelectorModel::ClearStageType::Week:
        return UserStatusSelectorModel::tr("This week");
    }
    return {};
}
} // namespace

void UserStatusSelectorModel::setConnectorProvider(ConnectorProvider provider)
{
    // Affects later setUserIndex calls only; a model that is already bound keeps its connector.
    installedProvider() = std::move(provider);
}

// The emoji set here stays until a fetched status brings an icon of its own or the user picks one.
// The order of _clearStages is the order in which clearStageTypes lists the choices.
UserStatusSelectorModel::UserStatusSelectorModel(QObject *parent)
    : QObject(parent)
    , _userStatus(QString(), QString(), QStringLiteral("😀"), UserStatus::OnlineStatus::Online, false)
    , _clearStages {ClearStageType::DontClear, ClearStageType::HalfHour, ClearStageType::OneHour,
          ClearStageType::FourHour, ClearStageType::Today, ClearStageType::Week}
{
    qRegisterMetaType<ClearStageType>("TBK::UserStatusSelectorModel::ClearStageType");
}

UserStatusSelectorModel::~UserStatusSelectorModel()
{
    unbind();
}

// Disconnects before dropping the reference: it may be the last one, and a connector must not
// reach this model while it is being destroyed.
void UserStatusSelectorModel::unbind()
{
    for (const auto &connection : qAsConst(_connections))
        disconnect(connection);
    _connections.clear();
    _userStatusConnector.reset();
}

void UserStatusSelectorModel::setUserIndex(int userIndex)
{
    // A negative index leaves the present binding and _userIndex untouched.
    if (userIndex < 0) {
        qCWarning(lcUserStatusDialogModel) << "Invalid user index:" << userIndex;
        return;
    }
    // There is no check for an unchanged index, so setting the same one again reconnects and
    // fetches anew.
    if (_userStatusConnector)
        unbind();

    _userIndex = userIndex;
    emit userIndexChanged();

    qCDebug(lcUserStatusDialogModel) << "Loading user status connector for user with index:" << _userIndex;
    _userStatusConnector = connectorFor(_userIndex);
    // The new index is already stored and announced here. Without a connector the model can still
    // be edited, but the methods that would send return early.
    if (!_userStatusConnector) {
        qCWarning(lcUserStatusDialogModel) << "No user status connector set";
        return;
    }
    const auto *connector = _userStatusConnector.data();
    // The handles are kept so that unbind can cut exactly these connections.
    _connections = {
        connect(
            connector, &UserStatusConnector::userStatusFetched, this, &UserStatusSelectorModel::receiveFetchedStatus),
        connect(connector, &UserStatusConnector::predefinedStatusesFetched, this,
            &UserStatusSelectorModel::receivePredefinedStatuses),
        connect(connector, &UserStatusConnector::error, this, &UserStatusSelectorModel::onError),
        connect(connector, &UserStatusConnector::userStatusSet, this, &UserStatusSelectorModel::reportFinished),
        connect(connector, &UserStatusConnector::messageCleared, this, &UserStatusSelectorModel::reportFinished),
    };
    // The connector may go away with its account while the dialog is open.
    const QSharedPointer<UserStatusConnector> keep = _userStatusConnector;
    keep->fetchUserStatus();
    // The first fetch may emit before it returns, and a handler may then choose another user. The
    // second request is made only if this connector is still the bound one.
    if (_userStatusConnector == keep)
        keep->fetchPredefinedStatuses();
}

void UserStatusSelectorModel::receiveFetchedStatus(const UserStatus &status)
{
    // Fields are copied one by one so that an empty icon can leave the current emoji in place.
    _userStatus.setState(status.state());
    _userStatus.setMessage(status.message());
    _userStatus.setMessagePredefined(status.messagePredefined());
    _userStatus.setId(status.id());
    _userStatus.setClearAt(status.clearAt());
    if (!status.icon().isEmpty())
        _userStatus.setIcon(status.icon());
    emit userStatusChanged();
    // The clear time's text has its own notify signal, so userStatusChanged alone would not
    // refresh it.
    emit clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::receivePredefinedStatuses(const QVector<UserStatus> &statuses)
{
    _predefinedStatuses = statuses;
    emit predefinedStatusesChanged();
}

// Serves both a confirmed set and a confirmed clear, so the dialog gets the same signal for
// either.
void UserStatusSelectorModel::reportFinished()
{
    emit finished();
}

// A later error replaces the earlier text. The message stays until the next error or until
// setUserStatus or clearUserStatus empties it.
void UserStatusSelectorModel::onError(UserStatusConnector::Error error)
{
    qCWarning(lcUserStatusDialogModel) << "Error:" << error;
    switch (error) {
    case UserStatusConnector::Error::CouldNotFetchUserStatus:
        _errorMessage = tr("Could not fetch status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses:
        _errorMessage = tr("Could not fetch predefined statuses. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::UserStatusNotSupported:
        _errorMessage = tr("Status feature is not supported. You will not be able to set your status.");
        break;
    case UserStatusConnector::Error::EmojisNotSupported:
        _errorMessage = tr("Emojis are not supported. Some status functionality may not work.");
        break;
    case UserStatusConnector::Error::CouldNotSetUserStatus:
        _errorMessage = tr("Could not set status. Make sure you are connected to the server.");
        break;
    case UserStatusConnector::Error::CouldNotClearMessage:
        _errorMessage = tr("Could not clear status message. Make sure you are connected to the server.");
        break;
    }
    emit errorMessageChanged();
}

QString UserStatusSelectorModel::userStatusMessage() const
{
    return _userStatus.message();
}

void UserStatusSelectorModel::setUserStatusMessage(const QString &message)
{
    _userStatus.setMessage(message);
    // Text the user typed no longer counts as one of the server's predefined messages; the same
    // holds for a chosen emoji.
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

QString UserStatusSelectorModel::userStatusEmoji() const
{
    return _userStatus.icon();
}

void UserStatusSelectorModel::setUserStatusEmoji(const QString &emoji)
{
    _userStatus.setIcon(emoji);
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

UserStatus::OnlineStatus UserStatusSelectorModel::onlineStatus() const
{
    return _userStatus.state();
}

void UserStatusSelectorModel::setOnlineStatus(UserStatus::OnlineStatus status)
{
    // Writing the current state again causes neither a request nor a signal.
    if (!_userStatusConnector || status == _userStatus.state())
        return;
    _userStatus.setState(status);
    // Unlike message and emoji edits, a new online state is sent at once.
    _userStatusConnector->setUserStatus(_userStatus);
    emit userStatusChanged();
}

void UserStatusSelectorModel::setUserStatus()
{
    if (!_userStatusConnector)
        return;
    // The old error is emptied before the request, because a connector that fails at once would
    // otherwise have its new message wiped.
    _errorMessage.clear();
    emit errorMessageChanged();
    _userStatusConnector->setUserStatus(_userStatus);
}

void UserStatusSelectorModel::clearUserStatus()
{
    if (!_userStatusConnector)
        return;
    _errorMessage.clear();
    emit errorMessageChanged();
    // Only the request is made here; the local copy keeps its message.
    _userStatusConnector->clearMessage();
}

void UserStatusSelectorModel::setClearAt(ClearStageType clearStageType)
{
    // Changes the local copy only; the clear time goes out with the next status that is sent.
    _userStatus.setClearAt(clearAtOfStage(clearStageType));
    emit clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::setPredefinedStatus(const UserStatus &predefinedStatus)
{
    // Takes over everything but the online state, which stays as the user has it. Nothing is sent
    // yet.
    _userStatus.setMessagePredefined(true);
    _userStatus.setId(predefinedStatus.id());
    _userStatus.setMessage(predefinedStatus.message());
    _userStatus.setIcon(predefinedStatus.icon());
    _userStatus.setClearAt(predefinedStatus.clearAt());
    emit userStatusChanged();
    emit clearAtDisplayStringChanged();
}

QVariantList UserStatusSelectorModel::clearStageTypes() const
{
    QVariantList stages;
    for (const auto stage : _clearStages) {
        // Each entry carries the text to show and the enum value, which QML can hand back to
        // setClearAt.
        stages.append(QVariantMap {
            {QStringLiteral("display"), stageText(stage)},
            {QStringLiteral("clearStageType"), QVariant::fromValue(stage)},
        });
    }
    return stages;
}

QString UserStatusSelectorModel::clearAtDisplayString() const
{
    return clearAtText(_userStatus.clearAt());
}

// Gives the same text for any status, such as one from the predefined list, without touching the
// edited copy.
QString UserStatusSelectorModel::clearAtReadable(const UserStatus &status) const
{
    return clearAtText(status.clearAt());
}

// A period is already a duration, whereas a timestamp is first turned into the seconds left from
// now. A timestamp 5400 seconds ahead therefore reads "2 hours", and one in the past "Less than a
// minute".
QString UserStatusSelectorModel::clearAtText(const Optional<ClearAt> &clearAt) const
{
    if (!clearAt)
        return tr("Don't clear");
    switch (clearAt->_type) {
    case ClearAtType::Period:
        return durationText(clearAt->_period);
    case ClearAtType::EndOf:
        return clearAt->_endof == QLatin1String("day") ? tr("Today") : tr("This week");
    case ClearAtType::Timestamp: {
        const qint64 now = GuiClock::currentDateTimeUtc().toSecsSinceEpoch();
        // A far-away or long-past time stays on its side of zero instead of wrapping.
        const qint64 difference = qBound<qint64>(
            std::numeric_limits<int>::min(), qint64(clearAt->_timestamp) - now, std::numeric_limits<int>::max());
        // The cast cannot overflow after the bound. A time 3,000,000,000 seconds ahead is capped
        // at 2147483647, which reads as 24856 days.
        return durationText(int(difference));
    }
    }
    // Reached only by a type that none of the cases handles.
    return tr("Don't clear");
}

// Picks the largest unit that fits and rounds up, so the text never promises less time than is
// left: 60 seconds is "1 minute", 61 is "2 minutes". Zero and negative values fall under the first
// case.
QString UserStatusSelectorModel::durationText(int seconds)
{
    if (seconds < 60)
        return tr("Less than a minute");
    // The default format prints a whole double without decimals and turns to an exponent only from
    // 1000000 on; an int of seconds gives at most 24856 days.
    const auto number = [](double count) { return QString::number(count); };
    if (seconds < 3600) {
        const double minutes = std::ceil(seconds / 60.0);
        return minutes == 1 ? tr("1 minute") : tr("%1 minutes").arg(number(minutes));
    }
    if (seconds < 86400) {
        // 3600 seconds gives exactly 1 and the singular text; 5400 gives 1.5 and so "2 hours".
        const double hours = std::ceil(seconds / 60.0 / 60.0);
        return hours == 1 ? tr("1 hour") : tr("%1 hours").arg(number(hours));
    }
    // 90000 seconds is a little over one day and reads "2 days".
    const double days = std::ceil(seconds / 60.0 / 60.0 / 24.0);
    return days == 1 ? tr("1 day") : tr("%1 days").arg(number(days));
}

// This and the three icons below are CONSTANT properties without a notify signal, so QML bindings
// do not follow a later change of the theme's image.
QUrl UserStatusSelectorModel::onlineIcon() const
{
    return Theme::instance()->statusOnlineImageSource();
}

QUrl UserStatusSelectorModel::awayIcon() const
{
    return Theme::instance()->statusAwayImageSource();
}

QUrl UserStatusSelectorModel::dndIcon() const
{
    return Theme::instance()->statusDoNotDisturbImageSource();
}

QUrl UserStatusSelectorModel::invisibleIcon() const
{
    return Theme::instance()->statusInvisibleImageSource();
}

} // namespace TBK
