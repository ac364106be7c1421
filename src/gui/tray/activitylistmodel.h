#pragma once

#include "activity.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSet>
#include <QTimer>

namespace TBK {

class AccountState;
class Folder;

/**
 * The activity list of one account: server activities fetched page by page, server
 * notifications, messages about sync runs and synced items, errors, a summary of
 * ignored files and two placeholders. Rows stay in insertion order; the sorted proxy
 * orders them for the views. QML addresses a row by its index in this model (the
 * `activityIndex` role), also when it shows the proxy.
 *
 * Requests to the server that an action asks for are not sent here: the model emits
 * `sendNotificationRequest` and the account's tray object sends it. GUI thread only.
 */
class ActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(quint32 maxActionButtons READ maxActionButtons CONSTANT)
    Q_PROPERTY(TBK::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool hasSyncConflicts READ hasSyncConflicts NOTIFY hasSyncConflictsChanged)
    Q_PROPERTY(TBK::ActivityList allConflicts READ allConflicts NOTIFY allConflictsChanged)

public:
    enum DataRole {
        DarkIconRole = Qt::UserRole + 1,
        LightIconRole,
        AccountRole,
        ObjectTypeRole,
        ObjectIdRole,
        ObjectNameRole,
        ActionsLinksRole,
        ActionsLinksContextMenuRole,
        ActionsLinksForActionButtonsRole,
        ActionTextRole,
        ActionTextColorRole,
        ActionRole,
        MessageRole,
        DisplayPathRole,
        PathRole,
        OpenablePathRole,
        DisplayLocationRole,
        LinkRole,
        PointInTimeRole,
        AccountConnectedRole,
        DisplayActions,
        ShowFileDetailsRole,
        ShareableRole,
        DismissableRole,
        IsCurrentUserFileActivityRole,
        ThumbnailRole,
        ChirrowNotificationConversationTokenRole,
        ChirrowNotificationMessageIdRole,
        ChirrowNotificationMessageSentRole,
        ChirrowNotificationUserAvatarRole,
        ActivityIndexRole,
        ActivityRole,
    };
    Q_ENUM(DataRole)

    enum class ErrorType { SyncError, NetworkError };
    Q_ENUM(ErrorType)

    /// The entry's menu lists its links from this position on.
    static constexpr quint32 maxActionButtonsCount = 3;
    /// The links at the first this many positions show as buttons: the last of them is
    /// also the first entry of the menu, which no view of the tray shows.
    static constexpr int actionButtonLinkPositions = 4;
    /// Activities taken over at most, and the age beyond which fetching stops.
    static constexpr int maxActivities = 100;
    static constexpr int maxActivitiesDays = 30;
    /// How long an account must be offline before network errors are listed.
    static constexpr qint64 networkErrorDelayMs = 180000;
    /// How often the rows' "time ago" texts are brought up to date while rows exist.
    static constexpr int pointInTimeRefreshMs = 60000;

    explicit ActivityListModel(QObject *parent = nullptr);
    ActivityListModel(AccountState *accountState, QObject *parent);
    ~ActivityListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    bool canFetchMore(const QModelIndex &parent) const override;

    quint32 maxActionButtons() const { return maxActionButtonsCount; }
    AccountState *accountState() const;
    bool hasSyncConflicts() const { return _hasSyncConflicts; }
    ActivityList allConflicts() const;
    ActivityList errorEntries() const { return _errorActivities; }
    qint64 currentItem() const { return _currentItem; }
    bool isDoneFetching() const { return _doneFetching; }
    bool isCurrentlyFetching() const { return _currentlyFetching; }

    /// The links of an entry shown as buttons, and their positions in its `links`.
    static QList<int> actionButtonPositions(const Activity &activity);
    /// The local file an entry names, resolved inside its synced folder; empty when the
    /// name leaves the folder, is not synced or is end-to-end encrypted.
    QString localPath(const Activity &activity) const;

public Q_SLOTS:
    void fetchMore(const QModelIndex &parent) override;
    void slotRefreshActivity();
    void slotRefreshActivityInitial();
    void slotRemoveAccount();

    void slotTriggerDefaultAction(int activityIndex);
    /// The action at `actionIndex` of the entry's `links`.
    void slotTriggerAction(int activityIndex, int actionIndex);
    /// The action of the entry's button at `buttonIndex` of `linksForActionButtons`.
    void slotTriggerActionButton(int activityIndex, int buttonIndex);
    void slotTriggerDismiss(int activityIndex);
    /// Opens the entry's own synced file; one that could run as a program is shown in its
    /// folder instead.
    void slotOpenActivityFile(int activityIndex);

    void addNotificationToActivityList(const TBK::Activity &activity);
    void addErrorToActivityList(const TBK::Activity &activity, TBK::ActivityListModel::ErrorType type);
    void addIgnoredFileToList(const TBK::Activity &newActivity);
    void addSyncFileItemToActivityList(const TBK::Activity &activity);
    void removeActivityFromActivityList(int row);
    void removeActivityFromActivityList(const TBK::Activity &activity);
    void checkAndRemoveSeenActivities(const TBK::ActivityList &newActivities);

    void setAccountState(TBK::AccountState *state);
    void setReplyMessageSent(int activityIndex, const QString &message);
    void setCurrentItem(qint64 currentItem);

Q_SIGNALS:
    void accountStateChanged();
    void hasSyncConflictsChanged();
    void allConflictsChanged();
    void activityJobStatusCode(int statusCode);
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void interactiveActivityReceived();
    /// A sync-item entry about a conflict, a case clash or a name the server or this
    /// system refuses was opened: the dialog that solves it is wanted.
    void fileProblemDialogRequested(const TBK::Activity &activity);

protected Q_SLOTS:
    void activitiesReceived(const QJsonDocument &json, int statusCode);
    void setAndRefreshCurrentlyFetching(bool value);
    void setDoneFetching(bool value) { _doneFetching = value; }
    void setHideOldActivities(bool value) { _hideOldActivities = value; }
    void setDisplayActions(bool value) { _displayActions = value; }
    virtual void startFetchJob();

private Q_SLOTS:
    void addEntriesToActivityList(const TBK::ActivityList &list);
    void accountStateHasChanged();
    void ingestActivities(const QJsonArray &activities);
    void appendMoreActivitiesAvailableEntry();
    void insertOrRemoveDummyFetchingActivity();

private:
    bool activityFetchPossible() const;
    AccountState *entryAccountState(const Activity &activity) const;
    Folder *entryFolder(const Activity &activity) const;
    QString displayPath(const Activity &activity, AccountState *state) const;
    QString localPathFor(const Activity &activity, AccountState *state) const;
    bool validRow(int row) const { return row >= 0 && row < _entries.size(); }
    void updateHasSyncConflicts();
    void refreshPointsInTime();

    QPointer<AccountState> _accountState;
    ActivityList _entries;
    ActivityList _fetchedActivities;
    QSet<qint64> _seenActivityIds;
    qint64 _currentItem = 0;
    bool _moreActivitiesEntryPending = false;
    ActivityList _ignoredFileActivities;
    ActivityList _errorActivities;
    Activity _ignoredFilesEntry;
    Activity _fetchingPlaceholder;
    bool _displayActions = true;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
    bool _hasSyncConflicts = false;
    bool _wasConnected = false;
    qint64 _disconnectedSinceMs = -1; // GuiClock time the account went offline; -1 while connected
    QTimer _pointInTimeRefresh; // runs while there are rows
};

} // namespace TBK
