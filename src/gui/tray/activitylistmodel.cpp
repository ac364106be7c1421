/*
 * Fills and trims the tray's row list and keeps the records beside it in step. A fetch runs from
 * startFetchJob through activitiesReceived to ingestActivities, which moves the cursor
 * _currentItem that the next request sends as `since`. Rows enter through addEntriesToActivityList
 * and leave through removeActivityFromActivityList, or together in slotRemoveAccount; these tell
 * the views and recompute the conflict flag. _currentlyFetching and _doneFetching decide whether a
 * view may ask for another page. The time since the connection was lost is kept too, so that a
 * short outage lists no network errors.
 */
#include "activitylistmodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "networkjobs/jsonapijob.h"
#include "systray.h"

#include <QLoggingCategory>

#include <algorithm>

// The threshold is info: the qCDebug lines about added entries stay silent until logging rules
// enable them, while the qCInfo lines about fetches and removals are written by default.
Q_LOGGING_CATEGORY(lcActivity, "pellaris.gui.activity", QtInfoMsg)

namespace TBK {

namespace {
// The entry that is this very event (its time and texts too), else the first one the
// activity equals (type, id and account): repeats of an error share an id, and each
// of them goes at its own time.
int activityListIndexOfEvent(const ActivityList &list, const Activity &activity)
{
    // The exact match gets a full pass of its own before the looser one. With two errors of the
    // same id at 10:00 and 10:05, asking for the 10:05 one finds the second row, where indexOf
    // alone would give the first. The result is -1 if neither pass matches.
    for (int i = 0; i < list.size(); ++i) {
        const Activity &listed = list.at(i);
        if (listed == activity && listed.dateTime == activity.dateTime && listed.expiresAtMs == activity.expiresAtMs &&
            listed.subject == activity.subject && listed.message == activity.message && listed.file == activity.file)
            return i;
    }
    return list.indexOf(activity);
}
} // namespace

ActivityListModel::ActivityListModel(QObject *parent)
    : ActivityListModel(nullptr, parent)
{ }

ActivityListModel::ActivityListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    // "now" and "5m" are true only when they are written: the views read them again
    // every minute.
    _pointInTimeRefresh.setParent(this);
    // The timer is a member as well as a child: it is destroyed before the QObject base and takes
    // itself off the child list, so it is not deleted twice.
    _pointInTimeRefresh.setObjectName(QStringLiteral("pointInTimeRefresh"));
    _pointInTimeRefresh.setInterval(pointInTimeRefreshMs);
    connect(&_pointInTimeRefresh, &QTimer::timeout, this, &ActivityListModel::refreshPointsInTime);
    if (_accountState)
        connect(_accountState.data(), &AccountState::stateChanged, this, &ActivityListModel::accountStateChanged);
}

ActivityListModel::~ActivityListModel() = default;

AccountState *ActivityListModel::accountState() const
{
    // Held through a QPointer, so this turns null by itself once the account state is destroyed;
    // callers have to check it.
    return _accountState;
}

// Returns copies in row order, collected anew on each call, so the result does not follow later
// changes of the list.
ActivityList ActivityListModel::allConflicts() const
{
    ActivityList conflicts;
    for (const auto &entry : _entries) {
        if (entry.itemStatus == SyncFileItem::Conflict)
            conflicts.append(entry);
    }
    return conflicts;
}

// The condition for really sending a request. Unlike canFetchMore it asks for the server's
// activity capability and ignores whether the tray is open, so a refresh can also run while the
// tray is closed.
bool ActivityListModel::activityFetchPossible() const
{
    return _accountState && _accountState->isConnected() && _accountState->account() &&
        _accountState->account()->capabilities().hasActivities();
}

// Views call this whenever they near the end of the rows, so it has to turn false during a fetch
// and after the last page; otherwise they would go on asking.
bool ActivityListModel::canFetchMore(const QModelIndex &) const
{
    return _accountState && _accountState->isConnected() && Systray::instance()->isOpen() && !_doneFetching &&
        !_currentlyFetching;
}

void ActivityListModel::fetchMore(const QModelIndex &)
{
    if (activityFetchPossible())
        startFetchJob();
}

void ActivityListModel::startFetchJob()
{
    // Only one job runs at a time: a second one would carry the same cursor and bring the same
    // page.
    if (!_accountState || !_accountState->isConnected() || _currentlyFetching)
        return;
    const AccountPtr account = _accountState->account();
    auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"), this);
    connect(job, &JsonApiJob::jsonReceived, this, &ActivityListModel::activitiesReceived);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("previews"), QStringLiteral("true"));
    // The cursor is the id of the activity taken over last, or 0 for a fetch from the start.
    query.addQueryItem(QStringLiteral("since"), QString::number(_currentItem));
    query.addQueryItem(QStringLiteral("limit"), QStringLiteral("50"));
    job->addQueryParams(query);
    // Set before the job starts, so the placeholder is in place and further requests are held off
    // by the time a reply can arrive.
    setAndRefreshCurrentlyFetching(true);
    qCInfo(lcActivity) << "Start fetching activities for " << account->displayName();
    job->start();
}

void ActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    // A missing key or an unusable document gives an empty array here, so a reply without data
    // ends the paging just like a real last page.
    const QJsonArray activities =
        json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    if (!_accountState)
        return;
    if (activities.isEmpty())
        setDoneFetching(true);
    // The placeholder goes before the page's rows come in. The fetch counts as running
    // until the page is taken over: a view that asks for more while the rows change must
    // not ask for the same page again with the old cursor.
    if (_currentlyFetching && !_entries.isEmpty() &&
        _entries.first().objectType == QLatin1String("dummy_fetching_activity"))
        removeActivityFromActivityList(_fetchingPlaceholder);
    ingestActivities(activities);
    _currentlyFetching = false;
    // Sent last, with the list and the flags already settled, so a receiver may query the model or
    // start another fetch.
    emit activityJobStatusCode(statusCode);
}

// Takes over the activities of a page that are not known yet, up to the count or age limit, and
// adds them as one block of rows.
void ActivityListModel::ingestActivities(const QJsonArray &activities)
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    const QDateTime ageLimit = GuiClock::currentDateTimeUtc().addDays(-maxActivitiesDays);
    ActivityList taken;
    for (const auto &value : activities) {
        const Activity activity = Activity::fromServerJson(value.toObject(), account);
        // After a refresh the first page comes again while its rows are still listed; the ids seen
        // so far keep them from appearing twice.
        if (_seenActivityIds.contains(activity.id))
            continue;
        taken.append(activity);
        _seenActivityIds.insert(activity.id);
        _currentItem = activity.id;
        // The activity that reaches a limit is still kept, and the rest of the page is dropped.
        // With 99 ids known, the next new one makes 100, is listed and ends the loop. An activity
        // without a valid time does not count as too old.
        if (_seenActivityIds.size() >= maxActivities ||
            (_hideOldActivities && activity.dateTime.isValid() && activity.dateTime < ageLimit)) {
            _moreActivitiesEntryPending = true;
            setDoneFetching(true);
            break;
        }
    }
    // A page without news leaves the rows alone.
    if (taken.isEmpty())
        return;
    addEntriesToActivityList(taken);
    // Comes after the page's rows, because entries are appended and this one is meant to follow
    // them.
    appendMoreActivitiesAvailableEntry();
    _fetchedActivities.append(taken);
}

void ActivityListModel::appendMoreActivitiesAvailableEntry()
{
    // One such entry at most: a refresh that reaches the limit again adds none.
    const bool listed = std::any_of(_entries.cbegin(), _entries.cend(),
        [](const Activity &a) { return a.type == Activity::DummyMoreActivitiesAvailableType; });
    if (!_moreActivitiesEntryPending || _entries.isEmpty() || listed)
        return;
    Activity entry;
    entry.type = Activity::DummyMoreActivitiesAvailableType;
    entry.accountName = _accountState && _accountState->account() ? _accountState->account()->displayName() : QString();
    entry.id = -1;
    entry.objectType = QStringLiteral("activity_fetch_more_activities");
    entry.subject = tr("For more activities please open the Activity app.");
    entry.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
    if (_accountState) {
        if (auto *app = _accountState->findApp(QStringLiteral("activity")))
            entry.link = app->url();
    }
    addEntriesToActivityList({entry});
}

// Changes the flag together with the placeholder row. Calling it with the current value does
// nothing.
void ActivityListModel::setAndRefreshCurrentlyFetching(bool value)
{
    if (_currentlyFetching == value)
        return;
    _currentlyFetching = value;
    insertOrRemoveDummyFetchingActivity();
}

void ActivityListModel::insertOrRemoveDummyFetchingActivity()
{
    // The placeholder is added only to an empty list, and later rows are appended behind it. That
    // is why it can be found by looking at the first row alone, and why later pages load without
    // one.
    if (_currentlyFetching && _entries.isEmpty()) {
        _fetchingPlaceholder = Activity();
        _fetchingPlaceholder.type = Activity::DummyFetchingActivityType;
        _fetchingPlaceholder.accountName =
            _accountState && _accountState->account() ? _accountState->account()->displayName() : QString();
        _fetchingPlaceholder.id = -2;
        _fetchingPlaceholder.objectType = QStringLiteral("dummy_fetching_activity");
        _fetchingPlaceholder.subject = tr("Fetching activities …");
        _fetchingPlaceholder.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
        _fetchingPlaceholder.icon = QStringLiteral("qrc:///client/theme/colored/change-bordered.svg");
        addEntriesToActivityList({_fetchingPlaceholder});
    } else if (!_entries.isEmpty() && _entries.first().objectType == QLatin1String("dummy_fetching_activity")) {
        // The member still holds the same times and texts as the row, so the removal finds exactly
        // that entry.
        removeActivityFromActivityList(_fetchingPlaceholder);
    }
}

// Starts again from the newest activity but keeps the rows and the seen ids, so only activities
// not listed yet are added.
void ActivityListModel::slotRefreshActivity()
{
    _doneFetching = false;
    _currentItem = 0;
    _moreActivitiesEntryPending = false;
    // If no request can be sent, fetching is marked as done, which keeps canFetchMore false until
    // the next refresh.
    if (activityFetchPossible())
        startFetchJob();
    else
        _doneFetching = true;
}

void ActivityListModel::slotRefreshActivityInitial()
{
    // Does nothing once activities have been taken over or while a fetch runs, so it may be called
    // repeatedly, for instance each time a view opens.
    if (_fetchedActivities.isEmpty() && !_currentlyFetching)
        slotRefreshActivity();
}

void ActivityListModel::slotRemoveAccount()
{
    // Views learn of the vanished rows through a reset.
    beginResetModel();
    _entries.clear();
    _fetchedActivities.clear();
    _seenActivityIds.clear();
    _currentlyFetching = false;
    endResetModel();
    // Runs after the reset has ended, so whoever handles hasSyncConflictsChanged meets a
    // consistent, empty model.
    updateHasSyncConflicts();
    _doneFetching = false;
    _currentItem = 0;
    _moreActivitiesEntryPending = false;
}

void ActivityListModel::addEntriesToActivityList(const ActivityList &list)
{
    // An empty list must stop here: the row range below would end before it begins.
    if (list.isEmpty())
        return;
    const int first = _entries.size();
    // Both ends of the range are inclusive: two entries added to three rows are announced as rows
    // 3 to 4.
    beginInsertRows(QModelIndex(), first, first + list.size() - 1);
    _entries.append(list);
    endInsertRows();
    updateHasSyncConflicts();
    if (!_pointInTimeRefresh.isActive())
        _pointInTimeRefresh.start();
}

void ActivityListModel::refreshPointsInTime()
{
    // The timer stops itself on its first tick without rows; addEntriesToActivityList starts it
    // again with the next ones.
    if (_entries.isEmpty()) {
        _pointInTimeRefresh.stop();
        return;
    }
    // Names only the time role, so views need not read the other data of each row again.
    emit dataChanged(index(0), index(_entries.size() - 1), {PointInTimeRole});
}

void ActivityListModel::updateHasSyncConflicts()
{
    const bool conflicts = std::any_of(
        _entries.cbegin(), _entries.cend(), [](const Activity &a) { return a.itemStatus == SyncFileItem::Conflict; });
    // Signals only a real change, so it can be called after every insertion or removal.
    if (conflicts != _hasSyncConflicts) {
        _hasSyncConflicts = conflicts;
        emit hasSyncConflictsChanged();
    }
}

void ActivityListModel::addSyncFileItemToActivityList(const Activity &activity)
{
    // Every synced item is news of its own: a file saved again is a second row.
    qCDebug(lcActivity) << "Successfully added to the activity list: " << activity.subject;
    addEntriesToActivityList({activity});
}

void ActivityListModel::addNotificationToActivityList(const Activity &activity)
{
    qCDebug(lcActivity) << "Notification successfully added to the notification list: " << activity.subject;
    addEntriesToActivityList({activity});
    // The signal goes out once per matching link: an entry with a reply and a web link emits it
    // twice.
    for (const auto &link : activity.links) {
        if (link.verb == "POST" || link.verb == ActivityVerbs::reply || link.verb == ActivityVerbs::web)
            emit interactiveActivityReceived();
    }
}

void ActivityListModel::addErrorToActivityList(const Activity &activity, ErrorType type)
{
    // Network errors count only after more than three minutes offline, and not at all while no
    // outage is being timed. Offline since 1,000,000 ms, an error at 1,180,000 is dropped and one
    // at 1,180,001 is listed. Sync errors are not held back.
    if (type == ErrorType::NetworkError &&
        (_disconnectedSinceMs < 0 || GuiClock::monotonicMs() - _disconnectedSinceMs <= networkErrorDelayMs))
        return;
    qCDebug(lcActivity) << "Error successfully added to the notification list: " << type << activity.message
                        << activity.subject << activity.resultStatus << activity.itemStatus;
    Activity entry = activity;
    if (type == ErrorType::NetworkError)
        entry.subject = tr("Network error occurred: client will retry syncing.");
    // Never merged with an earlier row: each run that meets an error says so, with its time.
    addEntriesToActivityList({entry});
    // Newest first, unlike the rows, which are appended.
    _errorActivities.prepend(entry);
}

void ActivityListModel::addIgnoredFileToList(const Activity &newActivity)
{
    qCInfo(lcActivity) << "First checking for duplicates then add file to the notification list of ignored files: "
                       << newActivity.file;
    // The first ignored file lends its data to the summary row, with only the subject replaced.
    // Reporting a.tmp, b.tmp and a.tmp again gives one row and two records.
    if (_ignoredFileActivities.isEmpty()) {
        _ignoredFilesEntry = newActivity;
        _ignoredFilesEntry.subject = tr("Files from the ignore list as well as symbolic links are not synced.");
        addEntriesToActivityList({_ignoredFilesEntry});
        _ignoredFileActivities.append(newActivity);
        return;
    }
    // One summary row stands for every ignored file of the model's lifetime; the others
    // are only recorded, so that each counts once.
    for (const auto &recorded : qAsConst(_ignoredFileActivities)) {
        if (recorded.file == newActivity.file)
            return;
    }
    _ignoredFileActivities.append(newActivity);
}

void ActivityListModel::removeActivityFromActivityList(int row)
{
    if (!validRow(row))
        return;
    // The copy is needed: a reference into _entries would dangle once the row is removed, and the
    // other overload still reads the activity after that.
    removeActivityFromActivityList(Activity(_entries.at(row)));
}

void ActivityListModel::removeActivityFromActivityList(const Activity &activity)
{
    qCInfo(lcActivity) << "Activity/Notification/Error successfully dismissed: " << activity.subject;
    qCInfo(lcActivity) << "Trying to remove Activity/Notification/Error from view... ";
    const int row = activityListIndexOfEvent(_entries, activity);
    if (row >= 0) {
        qCInfo(lcActivity) << "Activity/Notification/Error successfully removed from the list.";
        qCInfo(lcActivity) << "Updating Activity/Notification/Error view.";
        beginRemoveRows(QModelIndex(), row, row);
        _entries.removeAt(row);
        endRemoveRows();
        // The last conflict gone takes the "Resolve conflicts" button with it.
        updateHasSyncConflicts();
    }
    // Done even if no row was found, so an error record does not outlive its dismissal. Other
    // types are not looked up among the errors.
    if (activity.type == Activity::SyncResultType || activity.type == Activity::SyncFileItemType) {
        const int errorRow = activityListIndexOfEvent(_errorActivities, activity);
        if (errorRow >= 0)
            _errorActivities.removeAt(errorRow);
    }
}

// Drops chat and call rows that are absent from the given list, compared by type, id and account;
// other rows stay.
void ActivityListModel::checkAndRemoveSeenActivities(const ActivityList &newActivities)
{
    // Collected first and removed afterwards, because a removal changes _entries and would upset a
    // loop running over it.
    ActivityList gone;
    for (const auto &entry : qAsConst(_entries)) {
        if ((entry.objectType == QLatin1String("chat") || entry.objectType == QLatin1String("call")) &&
            !newActivities.contains(entry))
            gone.append(entry);
    }
    for (const auto &entry : qAsConst(gone))
        removeActivityFromActivityList(entry);
}

void ActivityListModel::setAccountState(AccountState *state)
{
    if (_accountState == state)
        return;
    _accountState = state;
    emit accountStateChanged();
    if (state) {
        connect(state, &AccountState::stateChanged, this, &ActivityListModel::accountStateHasChanged);
        // Assumes offline at first, so the first signal that reports a connection counts as a
        // change.
        _wasConnected = false;
    }
}

void ActivityListModel::accountStateHasChanged()
{
    // Only a switch between connected and not connected passes. Further signals during an outage
    // therefore do not restart its clock, and the delay for network errors runs from the moment
    // the connection was lost.
    if (!_accountState || _accountState->isConnected() == _wasConnected)
        return;
    _wasConnected = _accountState->isConnected();
    _disconnectedSinceMs = _wasConnected ? -1 : GuiClock::monotonicMs();
}

void ActivityListModel::setReplyMessageSent(int activityIndex, const QString &message)
{
    if (!validRow(activityIndex)) {
        qCWarning(lcActivity) << "Couldn't trigger action on activity at index" << activityIndex
                              << "/ final list size:" << rowCount();
        return;
    }
    // Changes the row in place; the signal below names only the role of the sent message, as
    // nothing else in the row differs.
    _entries[activityIndex].chirrowNotificationData.messageSent = message;
    emit dataChanged(index(activityIndex), index(activityIndex), {ChirrowNotificationMessageSentRole});
}

void ActivityListModel::setCurrentItem(qint64 currentItem)
{
    // Takes effect with the next request; the rows and a running fetch are not touched.
    _currentItem = currentItem;
}

} // namespace TBK
