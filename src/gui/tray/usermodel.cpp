/*
 * Keeps the tray's users in a flat list that follows the account manager and remembers which of
 * them is current. The first call of instance() creates the model, fills it from the existing
 * accounts and registers it with the folders, the status selector and the apps menu. After that,
 * an added account comes in through buildUserList and addUser, and a removed one leaves through
 * removeUserOfAccount. The current user is held twice, as a row number here and as a flag on the
 * User, and the methods that change one take care of the other. Ids passed to the methods are row
 * numbers, so they are valid only until the list changes.
 */
#include "usermodel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "activity.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "folders/folder.h"
#include "services/userstatusconnector.h"
#include "socketapi/guiutility.h"
#include "user.h"
#include "userappsmodel.h"
#include "userstatus/userstatusselectormodel.h"
#include "utility.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// A guarded pointer: it turns null if the model is destroyed, which the account source installed
// in instance() checks for before using it.
QPointer<UserModel> userModelInstance;
}

namespace {
// Asks in the activity list of the folder's account whether a folder grown past the size
// limit goes on syncing.
void userModelAskAboutSizeLimit(Folder *folder, const QString &folderPath)
{
    ConfigFile cfg;
    Activity activity;
    activity.type = Activity::NotificationType;
    activity.dateTime = QDateTime::currentDateTime();
    activity.subject = Folder::tr("The folder %1 has surpassed the set folder size limit of %2MB.")
                           .arg(folderPath, QString::number(cfg.newBigFolderSizeLimit().second));
    activity.message = Folder::tr("Would you like to stop syncing this folder?");
    activity.accountName = folder->accountState()->account()->displayName();
    activity.folderAlias = folder->alias();
    activity.file = folder->cleanPath() + QLatin1Char('/') + Utility::trailingSlashPath(folderPath);
    // Derived from the path, so asking twice about the same folder gives the same id rather than
    // two unrelated ones.
    activity.id = qHash(activity.file);

    ActivityLink keep;
    keep.label = Folder::tr("Keep syncing");
    keep.verb = ActivityVerbs::whitelistFolder;
    activity.links.append(keep);
    // With the setting on, the question carries only the link to keep syncing; otherwise both
    // choices are offered and stopping is the primary one.
    if (!cfg.stopSyncingExistingFoldersOverLimit()) {
        ActivityLink stop;
        stop.label = Folder::tr("Stop syncing");
        stop.verb = ActivityVerbs::blacklistFolder;
        stop.primary = true;
        activity.links.append(stop);
    }

    auto *user = UserModel::instance()->findUserForAccount(folder->accountState());
    if (!user) {
        // Only the tray's users show activities; the notice above still told the user.
        qCWarning(lcActivity) << "No tray user for the account of" << folder->alias() << "to ask about" << folderPath;
        return;
    }
    user->slotAddNotification(folder, activity);
}
} // namespace

UserModel *UserModel::instance()
{
    if (!userModelInstance) {
        // Assigned before anything below runs, so that code reached from buildUserList which asks
        // for instance() gets this object instead of creating a second one.
        userModelInstance = new UserModel; // lives until the process ends
        Folder::setSizeLimitQuestion(&userModelAskAboutSizeLimit);
        auto *manager = AccountManager::instance();
        if (!manager->accounts().isEmpty())
            userModelInstance->buildUserList();
        // The signal leads to a pass over the whole account list; addUser skips accounts that
        // already have a user, so only the new one gets a row.
        connect(manager, &AccountManager::accountAdded, userModelInstance.data(), &UserModel::buildUserList);
        connect(manager, &AccountManager::accountRemoved, userModelInstance.data(), &UserModel::removeUserOfAccount);
        // The status selector asks this list for the connector of the user at its row.
        UserStatusSelectorModel::setConnectorProvider(
            [](int userIndex) { return UserModel::instance()->userStatusConnector(userIndex); });
        // Once this source is set, UserAppsModel no longer falls back to the first account: a null
        // result leaves the apps menu empty.
        UserAppsModel::setCurrentAccountSource([]() -> AccountState * {
            const User *user = userModelInstance ? userModelInstance->currentUser() : nullptr;
            return user ? user->account().data() : nullptr;
        });
        // The apps menu follows the current user.
        connect(userModelInstance.data(), &UserModel::currentUserChanged, userModelInstance.data(),
            [] { UserAppsModel::instance()->buildAppList(); });
    }
    return userModelInstance;
}

UserModel::UserModel()
    : QAbstractListModel(nullptr)
{ }

UserModel::~UserModel()
{
    // Deletes the users still in the list. One that was removed earlier is no longer in it and
    // goes through its own deleteLater, so nothing is deleted twice.
    qDeleteAll(_users);
}

int UserModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : _users.size();
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
    const int row = index.row();
    if (!validId(row))
        return QVariant();
    const User *user = _users.at(row);
    switch (role) {
    case NameRole:
        return user->name();
    case ServerRole:
        return user->server(true);
    case ServerHasUserStatusRole:
        return user->serverHasUserStatus();
    case StatusIconRole:
        return user->statusIcon();
    case StatusEmojiRole:
        return user->statusEmoji();
    case StatusMessageRole:
        return user->statusMessage();
    case DesktopNotificationsAllowedRole:
        return user->isDesktopNotificationsAllowed();
    case AvatarRole:
        return user->avatarUrl();
    case IsCurrentUserRole:
        return user->isCurrentUser();
    case IsConnectedRole:
        return user->isConnected();
    // The id is the row itself, not a lasting key: when row 0 is removed, the user that had id 1
    // answers with id 0.
    case IdRole:
        return row;
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> UserModel::roleNames() const
{
    return {
        {NameRole, "name"},
        {ServerRole, "server"},
        {ServerHasUserStatusRole, "serverHasUserStatus"},
        {StatusIconRole, "statusIcon"},
        {StatusEmojiRole, "statusEmoji"},
        {StatusMessageRole, "statusMessage"},
        {DesktopNotificationsAllowedRole, "desktopNotificationsAllowed"},
        {AvatarRole, "avatar"},
        {IsCurrentUserRole, "isCurrentUser"},
        {IsConnectedRole, "isConnected"},
        {IdRole, "id"},
    };
}

User *UserModel::userAt(int row) const
{
    return validId(row) ? _users.at(row) : nullptr;
}

User *UserModel::currentUser() const
{
    // With no current user the id is -1, which userAt turns into null, so callers have to check
    // the result.
    return userAt(_currentUserId);
}

ActivityListModel *UserModel::currentActivityModel() const
{
    const User *user = currentUser();
    return user ? user->getActivityModel() : nullptr;
}

User *UserModel::findUserForAccount(AccountState *account) const
{
    const int id = findUserIdForAccount(account);
    return id >= 0 ? _users.at(id) : nullptr;
}

// Matches by the account's id, not by pointer, so a different state object for the same account
// still finds its user. Returns -1 for a null state, a state without an account or an unknown
// account.
int UserModel::findUserIdForAccount(AccountState *account) const
{
    if (!account || !account->account())
        return -1;
    const QString id = account->account()->id();
    for (int i = 0; i < _users.size(); ++i) {
        const AccountStatePtr state = _users.at(i)->account();
        if (state && state->account() && state->account()->id() == id)
            return i;
    }
    return -1;
}

void UserModel::buildUserList()
{
    for (const auto &state : AccountManager::instance()->accounts())
        addUser(state, false);
    // Runs once, on the first build that yields a user. If the program starts without accounts,
    // _init stays true until one is added; later builds leave the user's choice of current account
    // alone.
    if (_init && !_users.isEmpty()) {
        _users.first()->setCurrentUser(true);
        _init = false;
    }
}

void UserModel::connectRowSignals(User *user)
{
    // The row is the user's position when the signal arrives: rows move on removals.
    const auto rowChanged = [this, user](const QVector<int> &roles) {
        const int row = _users.indexOf(user);
        // A removed user lives on until its deferred deletion runs. indexOf then gives -1, and a
        // late signal from it is dropped instead of being reported for an invalid row.
        if (row >= 0)
            emit dataChanged(index(row, 0), index(row, 0), roles);
    };
    connect(user, &User::avatarChanged, this, [rowChanged] { rowChanged({AvatarRole}); });
    connect(user, &User::statusChanged, this, [rowChanged] {
        rowChanged({StatusIconRole, StatusEmojiRole, StatusMessageRole});
    });
    connect(user, &User::desktopNotificationsAllowedChanged, this,
        [rowChanged] { rowChanged({DesktopNotificationsAllowedRole}); });
    connect(user, &User::accountStateChanged, this, [rowChanged] { rowChanged({IsConnectedRole}); });
}

void UserModel::addUser(AccountStatePtr account, bool isCurrent)
{
    if (!account)
        return;
    // One user per account: buildUserList offers the known accounts again on each call, and this
    // check is what keeps them from getting a second row.
    for (const auto *user : qAsConst(_users)) {
        if (user->account() && user->account()->account() == account->account())
            return;
    }
    const int row = _users.size();
    beginInsertRows(QModelIndex(), row, row);
    auto *user = new User(account, isCurrent); // owned by this model (the list)
    connectRowSignals(user);
    _users.append(user);
    // The first user becomes current even when not asked for, since the id is still -1. This has
    // to follow the append, because setCurrentUserId ignores an id that is not yet in the list.
    if (isCurrent || _currentUserId < 0)
        setCurrentUserId(_users.size() - 1);
    endInsertRows();
    user->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
    // Sent even if the current user stayed the same, so a second account added in the background
    // also makes the apps menu rebuild.
    emit currentUserChanged();
}

void UserModel::setCurrentUserId(int id)
{
    // A negative id means that there is no current user; listeners then get null from
    // currentUser().
    if (id < 0) {
        if (id == _currentUserId)
            return;
        _currentUserId = id;
        emit currentUserChanged();
        return;
    }
    if (id >= _users.size())
        return;
    // Row number and flag can disagree. If id 1 is already stored but user 1 lacks the flag, the
    // flag is moved there and the change is still announced; if both already match, no signal is
    // sent.
    bool flagSet = false;
    if (!_users.at(id)->isCurrentUser()) {
        for (auto *user : qAsConst(_users))
            user->setCurrentUser(false);
        _users.at(id)->setCurrentUser(true);
        flagSet = true;
    }
    if (id != _currentUserId) {
        _currentUserId = id;
        emit currentUserChanged();
    } else if (flagSet) {
        emit currentUserChanged();
    }
}

void UserModel::removeUserOfAccount(AccountState *account)
{
    int row = -1;
    for (int i = 0; i < _users.size(); ++i) {
        // Compares the state pointer itself, unlike findUserIdForAccount, so only the very state
        // that was removed matches.
        if (_users.at(i)->account().data() == account) {
            row = i;
            break;
        }
    }
    if (row < 0)
        return;

    User *removed = _users.at(row);
    beginRemoveRows(QModelIndex(), row, row);
    _users.removeAt(row);
    endRemoveRows();

    const int remaining = _users.size();
    int newId = _currentUserId;
    // Example with four users: if row 2 is current and row 0 goes, the current user slides to row
    // 1. If row 2 itself goes, the id stays 2 and now means the user that moved up. If row 3 is
    // current and goes, three remain, so the id becomes 2, the new last row.
    if (remaining > 1) {
        if (row < _currentUserId)
            newId = _currentUserId - 1;
        else if (row == _currentUserId && _currentUserId >= remaining)
            newId = remaining - 1;
    } else {
        // With one user left this gives 0, with none left -1.
        newId = remaining - 1;
    }
    for (auto *user : qAsConst(_users))
        user->setCurrentUser(false);
    if (validId(newId))
        _users.at(newId)->setCurrentUser(true);
    // The id alone is not enough: when the current row 2 is removed and another user moves up into
    // it, the number is unchanged but the user is not.
    const bool currentChanged = newId != _currentUserId || row == _currentUserId;
    // Stored before the signal, because listeners such as the apps menu call currentUser() while
    // handling it.
    _currentUserId = newId;
    // The window lets go of the removed user and its activity list here, before they go.
    if (currentChanged)
        emit currentUserChanged();
    removed->setCurrentUser(false);
    // Deferred to the event loop, so that code further up the call stack which still holds the
    // pointer can finish first.
    removed->deleteLater();
}

QString UserModel::currentUserServer() const
{
    const User *user = currentUser();
    return user ? user->server(true) : QString();
}

bool UserModel::isUserConnected(int id) const
{
    return validId(id) && _users.at(id)->isConnected();
}

QSharedPointer<UserStatusConnector> UserModel::userStatusConnector(int id) const
{
    if (!validId(id))
        return {};
    const AccountStatePtr state = _users.at(id)->account();
    // An unknown row, a missing state or a missing account all give an empty pointer, which
    // callers must test for.
    return state && state->account() ? state->account()->userStatusConnector() : QSharedPointer<UserStatusConnector>();
}

void UserModel::fetchCurrentActivityModel()
{
    if (auto *user = currentUser())
        user->slotRefresh();
}

void UserModel::openCurrentAccountLocalFolder()
{
    const User *user = currentUser();
    // Does nothing when there is no current user or that user has no folder.
    if (const Folder *folder = user ? user->getFolder() : nullptr)
        OpenExternal::openLocalFile(folder->path());
}

void UserModel::openCurrentAccountChirrow()
{
    const User *user = currentUser();
    if (!user || !user->account())
        return;
    // The same app id that UserAppsModel leaves out of its list, so this slot is the way to open
    // that app.
    if (const AccountApp *app = user->account()->findApp(QStringLiteral("chattock")))
        Utility::openBrowser(app->url());
    else
        qCWarning(lcActivity) << "The Chirrow app is not enabled on" << user->server(true);
}

void UserModel::openCurrentAccountServer()
{
    const User *user = currentUser();
    if (!user)
        return;
    QString server = user->server(false);
    // Without a scheme, QUrl would parse a bare host name as a relative path, so https is put in
    // front; an explicit http is kept.
    if (!server.startsWith(QLatin1String("http://")) && !server.startsWith(QLatin1String("https://")))
        server.prepend(QLatin1String("https://"));
    OpenExternal::openUrl(QUrl(server));
}

void UserModel::openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath)
{
    if (auto *user = currentUser())
        user->openFolderLocallyOrInBrowser(fullRemotePath);
}

void UserModel::login(int id)
{
    if (!validId(id))
        return;
    const AccountStatePtr state = _users.at(id)->account();
    if (!state)
        return;
    // Done before signIn, so that the new attempt does not start with the earlier rejections.
    state->account()->resetRejectedCertificates();
    state->signIn();
}

void UserModel::logout(int id)
{
    if (!validId(id))
        return;
    if (const AccountStatePtr state = _users.at(id)->account())
        state->signOut();
}

void UserModel::removeAccount(int id)
{
    if (!validId(id))
        return;
    const AccountStatePtr state = _users.at(id)->account();
    if (!state)
        return;
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Confirm Account Removal");
    // The name is escaped because the text is shown as rich text, where characters such as < in it
    // would be read as markup.
    request.text = tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
                      "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
                       .arg(state->account()->prettyName().toHtmlEscaped());
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Remove connection"), tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Yes, UserPrompt::ButtonRole::No};
    // An index into the buttons above, where 0 is removal and 1 is Cancel; pressing Escape
    // therefore keeps the account.
    request.escapeButton = 1;
    // Gone with the connection: the app password (revoked on the server) and each folder's
    // sync journal.
    request.deletingButton = 0;
    // The account may go while the box is open: it is looked up again once answered.
    const QPointer<AccountState> account(state.data());
    // The answer arrives in this callback, after removeAccount may have returned. The guarded
    // pointer does not keep the account alive, and the lookup also covers a state object that
    // still exists although its user has already left the list.
    UserPrompt::open(request, this, [this, account](const QVariant &answer) {
        if (!UserPrompt::clicked(answer, 0) || !account || findUserIdForAccount(account) < 0)
            return;
        // Not signed out first: the app password's revocation needs it to authenticate.
        auto *manager = AccountManager::instance();
        manager->deleteAccount(account); // its user leaves the list through accountRemoved
        manager->save(true);
    });
}

} // namespace TBK
