/*
 * Reads and changes the user's status over the OCS user status API. Each public operation builds a
 * job through makeJob, and the matching handler checks the status code, updates the cached
 * _userStatus where needed and emits the result. The free functions above the class methods
 * translate between JSON and the status types, including the different ways to say when a message
 * expires. Setting a status can take two requests, one for the online state and one for the
 * message. After the message is set, the status is fetched again, so the cache follows what the
 * server reports.
 */
#include "services/ocsuserstatusconnector.h"

#include "account/account.h"
#include "networkjobs/jsonapijob.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcOcsUserStatusConnector, "pellaris.gui.ocsuserstatusconnector", QtInfoMsg)

namespace {

// baseUrl has to stay above userStatusBaseUrl: globals of one source file are initialised in order
// of definition, and the second is built from the first.
const QString baseUrl = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");
const QString userStatusBaseUrl = baseUrl + QStringLiteral("/user_status");

UserStatus::OnlineStatus stringToUserOnlineStatus(const QString &status)
{
    // The server's spelling varies in case: "DND" is do not disturb too.
    static const QHash<QString, UserStatus::OnlineStatus> preDefinedStatus {
        {QStringLiteral("online"), UserStatus::OnlineStatus::Online},
        {QStringLiteral("dnd"), UserStatus::OnlineStatus::DoNotDisturb},
        {QStringLiteral("away"), UserStatus::OnlineStatus::Away},
        {QStringLiteral("offline"), UserStatus::OnlineStatus::Offline},
        {QStringLiteral("invisible"), UserStatus::OnlineStatus::Invisible},
    };
    // An unknown or empty text counts as online.
    return preDefinedStatus.value(status.toLower(), UserStatus::OnlineStatus::Online);
}

QString onlineStatusToString(UserStatus::OnlineStatus status)
{
    switch (status) {
    case UserStatus::OnlineStatus::Online:
        return QStringLiteral("online");
    case UserStatus::OnlineStatus::DoNotDisturb:
        return QStringLiteral("dnd");
    case UserStatus::OnlineStatus::Away:
        return QStringLiteral("away");
    case UserStatus::OnlineStatus::Offline:
        return QStringLiteral("offline");
    case UserStatus::OnlineStatus::Invisible:
        return QStringLiteral("invisible");
    }
    // Reached only by a value outside the enumerators; it falls back to the same state as
    // stringToUserOnlineStatus.
    return QStringLiteral("online");
}

// For the user's own status, where clearAt is a plain point in time. The predefined statuses use
// an object instead, which jsonToClearAt reads. A missing or null value gives an empty optional,
// meaning no expiry.
Optional<ClearAt> jsonExtractClearAt(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt {};
    if (jsonObject.contains(QStringLiteral("clearAt")) && !jsonObject.value(QStringLiteral("clearAt")).isNull()) {
        ClearAt clearAtValue;
        clearAtValue._type = ClearAtType::Timestamp;
        // Goes through QVariant to get 64 bits, since QJsonValue::toInt() would return its default
        // for a number beyond the int range.
        clearAtValue._timestamp = quint64(jsonObject.value(QStringLiteral("clearAt")).toVariant().toLongLong());
        clearAt = clearAtValue;
    }
    return clearAt;
}

UserStatus jsonExtractUserStatus(const QJsonObject &json)
{
    const auto clearAt = jsonExtractClearAt(json);

    // Text is trimmed, so a message made only of white space becomes empty. The predefined flag is
    // true only for a real JSON boolean; a string falls back to false.
    const UserStatus userStatus(json.value(QStringLiteral("messageId")).toString(),
        json.value(QStringLiteral("message")).toString().trimmed(),
        json.value(QStringLiteral("icon")).toString().trimmed(),
        stringToUserOnlineStatus(json.value(QStringLiteral("status")).toString()),
        json.value(QStringLiteral("messageIsPredefined")).toBool(false), clearAt);

    return userStatus;
}

// Reads the user's own status from a whole reply. The overload below that takes an object reads
// one entry of the predefined list, which has other keys and other defaults.
UserStatus jsonToUserStatus(const QJsonDocument &json)
{
    const QJsonObject defaultValues {
        {QStringLiteral("icon"), QString()},
        {QStringLiteral("message"), QString()},
        {QStringLiteral("status"), QStringLiteral("online")},
        {QStringLiteral("messageIsPredefined"), QStringLiteral("false")},
        {QStringLiteral("statusIsUserDefined"), QStringLiteral("false")},
    };
    const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    // Without a data object the result is online, with no message, no icon and no expiry.
    return jsonExtractUserStatus(data.isObject() ? data.toObject() : defaultValues);
}

// The end of a day or week is expressed as the first second of the next one, in local time and as
// seconds since the epoch.
quint64 clearAtEndOfToTimestamp(const ClearAt &clearAt)
{
    Q_ASSERT(clearAt._type == ClearAtType::EndOf);

    if (clearAt._endof == QLatin1String("day")) {
        return quint64(QDate::currentDate().addDays(1).startOfDay().toSecsSinceEpoch());
    } else if (clearAt._endof == QLatin1String("week")) {
        // Weeks end on Sunday, which Qt numbers 7. On a Wednesday (3) days is 4, and 4 + 1 = 5
        // days ahead is Monday at its start. On a Sunday days is 0, so the result is the next day.
        const auto days = Qt::Sunday - QDate::currentDate().dayOfWeek();
        return quint64(QDate::currentDate().addDays(days + 1).startOfDay().toSecsSinceEpoch());
    }
    qCWarning(lcOcsUserStatusConnector) << "Can not handle clear at endof day type" << clearAt._endof;
    // An unknown unit yields the current time.
    return quint64(QDateTime::currentDateTime().toSecsSinceEpoch());
}

quint64 clearAtPeriodToTimestamp(const ClearAt &clearAt)
{
    // The period is in seconds: 1800 gives a time half an hour from now. It is worked out when the
    // request is built, not when the status was chosen.
    return quint64(QDateTime::currentDateTime().addSecs(clearAt._period).toSecsSinceEpoch());
}

// Reduces the three forms of expiry to one absolute time, the form in which clearAtToJson sends
// it.
quint64 clearAtToTimestamp(const ClearAt &clearAt)
{
    switch (clearAt._type) {
    case ClearAtType::Period:
        return clearAtPeriodToTimestamp(clearAt);
    case ClearAtType::EndOf:
        return clearAtEndOfToTimestamp(clearAt);
    case ClearAtType::Timestamp:
        return clearAt._timestamp;
    }
    return 0;
}

// Written in full: a time after 2038 must not wrap into the past.
QJsonValue clearAtToJson(const Optional<ClearAt> &clearAt)
{
    if (clearAt) {
        return QJsonValue(qint64(clearAtToTimestamp(*clearAt)));
    }
    // A default QJsonValue is null, so the key is still sent, with null standing for no expiry.
    return QJsonValue();
}

// Reads the relative expiry of a predefined status: a period in seconds or the end of a day or
// week. Anything but an object gives an empty optional. The type defaults to period with a time of
// 0, and end-of defaults to day.
Optional<ClearAt> jsonToClearAt(const QJsonObject &jsonObject)
{
    Optional<ClearAt> clearAt;

    if (jsonObject.value(QStringLiteral("clearAt")).isObject()) {
        const auto clearAtObject = jsonObject.value(QStringLiteral("clearAt")).toObject();
        ClearAt clearAtValue;
        const auto type = clearAtObject.value(QStringLiteral("type")).toString(QStringLiteral("period"));
        if (type == QLatin1String("period")) {
            const auto time = clearAtObject.value(QStringLiteral("time")).toInt(0);
            clearAtValue._type = ClearAtType::Period;
            clearAtValue._period = time;
        } else if (type == QLatin1String("end-of")) {
            const auto time = clearAtObject.value(QStringLiteral("time")).toString(QStringLiteral("day"));
            clearAtValue._type = ClearAtType::EndOf;
            clearAtValue._endof = time;
        } else {
            qCWarning(lcOcsUserStatusConnector) << "Can not handle clear type value" << type;
        }
        clearAt = clearAtValue;
    }

    return clearAt;
}

// Converts one predefined entry. Its online state is fixed to Online and its predefined flag to
// true, as neither is read from the JSON. The id matters most later, because
// setUserStatusMessagePredefined sends it in place of the text.
UserStatus jsonToUserStatus(const QJsonObject &jsonObject)
{
    const auto clearAt = jsonToClearAt(jsonObject);

    UserStatus userStatus(jsonObject.value(QStringLiteral("id")).toString(QStringLiteral("no-id")),
        jsonObject.value(QStringLiteral("message")).toString(QStringLiteral("No message")),
        jsonObject.value(QStringLiteral("icon")).toString(QStringLiteral("no-icon")), UserStatus::OnlineStatus::Online,
        true, clearAt);

    return userStatus;
}

QVector<UserStatus> jsonToPredefinedStatuses(const QJsonArray &jsonDataArray)
{
    QVector<UserStatus> statuses;
    for (const auto &jsonEntry : jsonDataArray) {
        // Entries that are not objects are left out without spoiling the rest of the list.
        if (jsonEntry.isObject()) {
            statuses.append(jsonToUserStatus(jsonEntry.toObject()));
        }
    }
    return statuses;
}

} // namespace

OcsUserStatusConnector::OcsUserStatusConnector(AccountPtr account, QObject *parent)
    : UserStatusConnector(parent)
    , _account(account)
{
    Q_ASSERT(account);
    // Both capabilities are read once here; the methods below check these copies and do not ask
    // the account again.
    _userStatusSupported = account->capabilities().userStatus();
    _userStatusEmojisSupported = account->capabilities().userStatusSupportsEmoji();
}

// The connector holds the account only weakly, so the account may be gone by now. Callers must
// check for null, and they then return without emitting a signal.
JsonApiJob *OcsUserStatusConnector::makeJob(const QString &path)
{
    const auto account = _account.toStrongRef();
    if (!account) {
        qCDebug(lcOcsUserStatusConnector) << "The account is gone; nothing sent to" << path;
        return nullptr;
    }
    // Without parent: a job may hold the last reference to the account, whose
    // end takes this connector with it while the job is being deleted.
    return new JsonApiJob(account, path);
}

void OcsUserStatusConnector::fetchUserStatus()
{
    qCDebug(lcOcsUserStatusConnector) << "Try to fetch user status";

    if (!_userStatusSupported) {
        qCDebug(lcOcsUserStatusConnector) << "User status not supported";
        emit error(Error::UserStatusNotSupported);
        return;
    }

    startFetchUserStatusJob();
}

void OcsUserStatusConnector::startFetchUserStatusJob()
{
    // Keeps a single fetch running at a time. A caller that arrives meanwhile gets its result
    // through the signals of the running one.
    if (_getUserStatusJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get user status job is already running.";
        return;
    }

    _getUserStatusJob = makeJob(userStatusBaseUrl);
    if (!_getUserStatusJob) {
        return;
    }
    connect(_getUserStatusJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusFetched);
    _getUserStatusJob->start();
}

void OcsUserStatusConnector::onUserStatusFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("user status fetched"), json, statusCode);

    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot fetch UserStatus finished with status code" << statusCode;
        emit error(Error::CouldNotFetchUserStatus);
        return;
    }

    // Remembered before the cache is overwritten, because serverUserStatusChanged is meant only
    // for a change of the online state, not of the message.
    const auto oldOnlineState = _userStatus.state();
    _userStatus = jsonToUserStatus(json);

    // Emitted on every successful fetch, with the cache already updated.
    emit userStatusFetched(_userStatus);

    if (oldOnlineState != _userStatus.state()) {
        emit serverUserStatusChanged();
    }
}

void OcsUserStatusConnector::startFetchPredefinedStatuses()
{
    // The same guard as for the user status, but with its own job, so both fetches can run side by
    // side.
    if (_getPredefinedStausesJob) {
        qCDebug(lcOcsUserStatusConnector) << "Get predefined statuses job is already running";
        return;
    }

    _getPredefinedStausesJob = makeJob(baseUrl + QStringLiteral("/predefined_statuses"));
    if (!_getPredefinedStausesJob) {
        return;
    }
    connect(_getPredefinedStausesJob, &JsonApiJob::jsonReceived, this,
        &OcsUserStatusConnector::onPredefinedStatusesFetched);
    _getPredefinedStausesJob->start();
}

void OcsUserStatusConnector::fetchPredefinedStatuses()
{
    if (!_userStatusSupported) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    startFetchPredefinedStatuses();
}

void OcsUserStatusConnector::onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("predefined statuses"), json, statusCode);

    if (statusCode != 200) {
        qCInfo(lcOcsUserStatusConnector) << "Slot predefined user statuses finished with status code" << statusCode;
        emit error(Error::CouldNotFetchPredefinedUserStatuses);
        return;
    }
    const auto jsonData = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    // A reply without a list ends here with no signal, whereas an empty list is passed on as an
    // empty result.
    if (!jsonData.isArray()) {
        return;
    }
    const auto statuses = jsonToPredefinedStatuses(jsonData.toArray());
    emit predefinedStatusesFetched(statuses);
}

void OcsUserStatusConnector::logResponse(const QString &message, const QJsonDocument &json, int statusCode)
{
    qCDebug(lcOcsUserStatusConnector) << "Response from:" << message << "Status:" << statusCode << "Json:" << json;
}

// Sends only the online state; the message has its own request. Calls come through setUserStatus,
// which has already checked support and running jobs.
void OcsUserStatusConnector::setUserStatusOnlineStatus(UserStatus::OnlineStatus onlineStatus)
{
    _setOnlineStatusJob = makeJob(userStatusBaseUrl + QStringLiteral("/status"));
    if (!_setOnlineStatusJob) {
        return;
    }
    _setOnlineStatusJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    dataObject.insert(QStringLiteral("statusType"), onlineStatusToString(onlineStatus));
    _setOnlineStatusJob->setBody(QJsonDocument(dataObject));
    connect(_setOnlineStatusJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusOnlineStatusSet);
    _setOnlineStatusJob->start();
}

void OcsUserStatusConnector::setUserStatusMessagePredefined(const UserStatus &userStatus)
{
    Q_ASSERT(userStatus.messagePredefined());
    // Q_ASSERT vanishes in release builds, so the condition is tested again to keep a custom
    // message away from this endpoint.
    if (!userStatus.messagePredefined()) {
        return;
    }

    _setMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message/predefined"));
    if (!_setMessageJob) {
        return;
    }
    _setMessageJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    // Only the id and the expiry are sent; text and icon are not part of this request.
    dataObject.insert(QStringLiteral("messageId"), userStatus.id());
    dataObject.insert(QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()));
    _setMessageJob->setBody(QJsonDocument(dataObject));
    connect(_setMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

void OcsUserStatusConnector::setUserStatusMessageCustom(const UserStatus &userStatus)
{
    Q_ASSERT(!userStatus.messagePredefined());
    if (userStatus.messagePredefined()) {
        return;
    }

    // A custom message always carries the icon field, so without emoji support the whole message
    // is refused before any request is made.
    if (!_userStatusEmojisSupported) {
        emit error(Error::EmojisNotSupported);
        return;
    }
    _setMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message/custom"));
    if (!_setMessageJob) {
        return;
    }
    _setMessageJob->setVerb(JsonApiJob::Verb::Put);
    QJsonObject dataObject;
    dataObject.insert(QStringLiteral("statusIcon"), userStatus.icon());
    dataObject.insert(QStringLiteral("message"), userStatus.message());
    dataObject.insert(QStringLiteral("clearAt"), clearAtToJson(userStatus.clearAt()));
    _setMessageJob->setBody(QJsonDocument(dataObject));
    connect(_setMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusMessageSet);
    _setMessageJob->start();
}

// Chooses the endpoint by the predefined flag, which also guarantees the condition that each of
// the two methods asserts.
void OcsUserStatusConnector::setUserStatusMessage(const UserStatus &userStatus)
{
    if (userStatus.messagePredefined()) {
        setUserStatusMessagePredefined(userStatus);
        return;
    }
    setUserStatusMessageCustom(userStatus);
}

// Sends the online state only if it differs from the cached one, and the message in any case. When
// both are sent, the two requests run independently: each success emits userStatusSet and each
// failure emits error, so a listener may hear two results for one call.
void OcsUserStatusConnector::setUserStatus(const UserStatus &userStatus)
{
    if (!_userStatusSupported) {
        emit error(Error::UserStatusNotSupported);
        return;
    }

    // A call made while either request is running is dropped, not queued, and no signal tells the
    // caller.
    if (_setOnlineStatusJob || _setMessageJob) {
        qCDebug(lcOcsUserStatusConnector) << "Set online status job or set message job are already running.";
        return;
    }

    if (userStatus.state() != _userStatus.state()) {
        setUserStatusOnlineStatus(userStatus.state());
    }
    setUserStatusMessage(userStatus);
}

void OcsUserStatusConnector::onUserStatusOnlineStatusSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Online status set"), json, statusCode);

    if (statusCode != 200) {
        emit error(Error::CouldNotSetUserStatus);
        return;
    }

    const auto oldOnlineState = _userStatus.state();
    // Takes the state from the server's answer rather than the requested value, and changes
    // nothing else in the cache, so the message survives.
    _userStatus.setState(jsonToUserStatus(json).state());

    emit userStatusSet();

    if (oldOnlineState != _userStatus.state()) {
        emit serverUserStatusChanged();
    }
}

void OcsUserStatusConnector::onUserStatusMessageSet(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message set"), json, statusCode);

    // On failure the cache keeps the old status and no new fetch is started.
    if (statusCode != 200) {
        emit error(Error::CouldNotSetUserStatus);
        return;
    }

    // The reply is not the whole status: fetch it anew.
    fetchUserStatus();

    // The fetch above has only been started, so userStatus() may still return the old message at
    // this point. The new one arrives with userStatusFetched.
    emit userStatusSet();
}

// Removes the message on the server. The cached copy is cleared only in onMessageCleared, after a
// successful answer.
void OcsUserStatusConnector::clearMessage()
{
    _clearMessageJob = makeJob(userStatusBaseUrl + QStringLiteral("/message"));
    if (!_clearMessageJob) {
        return;
    }
    _clearMessageJob->setVerb(JsonApiJob::Verb::Delete);
    connect(_clearMessageJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onMessageCleared);
    _clearMessageJob->start();
}

UserStatus OcsUserStatusConnector::userStatus() const
{
    return _userStatus;
}

void OcsUserStatusConnector::onMessageCleared(const QJsonDocument &json, int statusCode)
{
    logResponse(QStringLiteral("Message cleared"), json, statusCode);

    if (statusCode != 200) {
        emit error(Error::CouldNotClearMessage);
        return;
    }

    // Only the message was deleted, so the online state is carried over while message, icon and
    // expiry go back to their defaults.
    const auto onlineState = _userStatus.state();
    _userStatus = {};
    _userStatus.setState(onlineState);
    emit messageCleared();
}

} // namespace TBK
