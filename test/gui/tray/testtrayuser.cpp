// The tray's users against the development server: the user model's current user as
// accounts come and go, the refresh of notifications by polling or push, notification
// actions and desktop notices, sync results of a real sync run as activity entries, and
// the folder menu's group folders.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activityhandler.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "chathandler.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "devserver.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "groupfoldershandler.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "propagation/tamberlypropagator.h"
#include "services/pushnotifications.h"
#include "testcredentials.h"
#include "tray/activitylistmodel.h"
#include "tray/fileproblemdialogs.h"
#include "tray/tamberlygui.h"
#include "tray/user.h"
#include "tray/usermodel.h"
#include "userstatus/userstatusselectormodel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace TBK;

namespace {
// Login names on the development server. Data left there under a name outlasts a single test, so
// tests that count what a user has must choose the name with that in mind.
const QString alice = QStringLiteral("alice");
const QString bob = QStringLiteral("bob");
const QString carol = QStringLiteral("carol");
// A marker planted in the links and the object id of the notifications in desktopNotices(), then
// searched for in the notice titles. It has to be a text that no expected title contains.
const QString secret = QStringLiteral("s3cr3t-t0ken");

// Written a while ago, as a user's file is: a file still being written is left for a
// later run.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A failed check returns from this helper only: the test is marked as failed, but the function
    // that called it runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    QVERIFY(file.flush()); // or closing would write, and stamp the file anew
    // The time is set while the file is still open, because setFileTime() fails on a closed file.
    QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
}

// The message of each row in the order of the model, for searching with contains() and for
// printing the joined list when a check fails.
QStringList messages(const ActivityListModel &model)
{
    QStringList result;
    for (int i = 0; i < model.rowCount(); ++i)
        result << model.index(i).data(ActivityListModel::MessageRole).toString();
    return result;
}

// A conflict entry made by hand, without a sync run or a file on disk. The id is hashed from the
// file name, so the same name gives the same id within a run and two names differ, barring a
// collision.
Activity conflictEntry(const QString &folderAlias, const QString &file)
{
    Activity a;
    a.type = Activity::SyncFileItemType;
    a.itemStatus = SyncFileItem::Conflict;
    a.folderAlias = folderAlias;
    a.file = file;
    a.subject = file;
    a.id = qHash(file);
    return a;
}
} // namespace

// Qt Test runs each private slot as a test, once per row where a _data() slot goes with it. Two
// kinds of accounts are used. Those added to the account manager get their User from the UserModel
// and must be waited for until they connect. Those from connectedAccount() are connected at once
// and are mostly paired with a User built on the stack, apart from the tray's own list.
class TestTrayUser : public QObject, public GuiTest::World
{
    Q_OBJECT

    QList<AccountStatePtr> standalone; // accounts outside the account manager

    // The account takes the server's capabilities as they are at this moment. A test that changes
    // what the server announces therefore has to do so before it calls this, or set the
    // capabilities again afterwards.
    AccountPtr makeAccount(const QString &user, const QJsonArray &pushTypes = QJsonArray())
    {
        auto account = Account::create();
        account->setUrl(server->url());
        account->setDavUser(user);
        account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
        QJsonObject capabilities = server->capabilities();
        // Without push types the account has just what the server announces. With them, the entry
        // is replaced by one that lists exactly these types and points to the server's push
        // address, so a test can leave a type out.
        if (!pushTypes.isEmpty()) {
            capabilities.insert(QStringLiteral("notify_push"),
                QJsonObject {{QStringLiteral("type"), pushTypes},
                    {QStringLiteral("endpoints"),
                        QJsonObject {{QStringLiteral("websocket"), server->pushUrl().toString()}}}});
        }
        account->setCapabilities(capabilities.toVariantMap());
        account->setServerVersion(DevServerOptions().serverVersion);
        return account;
    }

    // An account of its own, connected, that the account manager does not know.
    AccountStatePtr connectedAccount(const QString &user, const QJsonArray &pushTypes = QJsonArray())
    {
        const AccountPtr account = makeAccount(user, pushTypes);
        // The list only grows until cleanupTestCase(), so the ids run 100, 101, 102 and so on, and
        // no two standalone accounts share one.
        account->setProperty("id", QString::number(standalone.size() + 100));
        AccountStatePtr state(new AccountState(account));
        // The state is set by hand instead of being reached through a connection check, so callers
        // can go on at once without the wait that managed accounts need.
        state->setState(AccountState::Connected);
        // Held here until cleanupTestCase(), so the state outlives the test function and the User
        // built on it there.
        standalone.append(state);
        return state;
    }

    // Adds a folder whose alias is also the name of its local directory inside the shared
    // temporary directory; each test function uses aliases of its own. Returns null if the
    // directory cannot be made, which is why callers check the result before using it.
    Folder *addFolder(AccountState *state, const QString &alias, const QString &remotePath = QStringLiteral("/"))
    {
        const QString path = dir->path() + QLatin1Char('/') + alias;
        if (!QDir().mkpath(path))
            return nullptr;
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::prepareLocalPath(path);
        definition.targetPath = remotePath;
        return folderMan->addFolder(state, definition);
    }

    // Runs a folder once and waits for every follow-up run it set off.
    void runOnce(Folder *folder)
    {
        // The spy has to exist before the folder is scheduled, or the end of a quick run could go
        // unseen.
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        QVERIFY(finished.wait(60000));
        // Goes on while something runs or is queued, one finished run per pass. The bound of ten
        // keeps a folder that reschedules itself over and over from holding the test forever.
        for (int i = 0; i < 10 && (folderMan->isAnySyncRunning() || !folderMan->scheduleQueue().isEmpty()); ++i) {
            QSignalSpy next(folder, &Folder::syncFinished);
            QVERIFY(next.wait(60000));
        }
    }

    void removeAllManagedAccounts()
    {
        auto *manager = AccountManager::instance();
        for (const auto &state : manager->accounts())
            manager->deleteAccountKeepingAppPassword(state.data());
    }

    // Waits for the user's notification fetch (if any) to end.
    static void settleFetch(User &user) { QTRY_VERIFY_WITH_TIMEOUT(!user.isNotificationFetchRunning(), 30000); }

    // How many requests for the group folder list the server has had, and answered.
    QPair<int, int> groupFolderRequestsAnswered() const
    {
        // The first number counts the requests, the second those with a status other than 0, the
        // log's mark for one not answered yet. Three requests of which one is still open give 3
        // and 2.
        QPair<int, int> n;
        for (const auto &r : server->requestLog()) {
            if (r.path == QLatin1String("/index.php/apps/groupfolders/folders")) {
                ++n.first;
                n.second += r.status != 0;
            }
        }
        return n;
    }

    // Every request for the list answered, and the answers taken in: the user's start asks
    // too, and an answer may come after a later request's.
    bool groupFolderAnswersSettle()
    {
        // Equal numbers also hold when nothing new has been asked. A caller that has just set off
        // a request must first wait for the first number to rise, or this returns before the
        // request has reached the server.
        const bool settled = QTest::qWaitFor(
            [this] {
                const auto n = groupFolderRequestsAnswered();
                return n.first == n.second;
            },
            30000);
        // The server logs an answer before the client has dealt with it, so the event loop runs a
        // little longer to let the reply handlers finish.
        QTest::qWait(200);
        return settled;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TamberlyPropagator::installAsDefault();
        TamberlyGui::registerQmlTypes();
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error)); // alice
        for (const auto &user : {bob, carol})
            QVERIFY(server->addUser(user, QStringLiteral("pw")));
        server->activityApp();
        // Set before the first account is made, because makeAccount() copies the capabilities at
        // the time of its call.
        server->setCapability({QStringLiteral("notifications"), QStringLiteral("ocs-endpoints")},
            QJsonArray {QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete")});
        dir = std::make_unique<QTemporaryDir>();
        // Folders can be added without a run starting. The two tests that need real runs,
        // syncRunsBecomeActivities() and folderOverTheSizeLimitAsksInTheList(), switch syncing on
        // and off again themselves.
        startFolderMan().setSyncEnabled(false);
        UserModel::instance(); // from here on it follows the account manager
    }

    // Runs after each test function and each data row, also after a failed one. It puts back what
    // outlives a test function: the clock, the handler for opened links, the server's faults, the
    // configuration, the folders and the managed accounts.
    void cleanup()
    {
        GuiClock::reset();
        // The handler set in groupFolderOpensLocallyOnlyInsideTheSyncedFolder() writes to a local
        // list by reference. That list is gone when the function returns, so the handler must not
        // stay in place.
        OpenExternal::setHandler({});
        // Needed above all after groupFolders(), whose fault has no end of its own and would fail
        // the group folder requests of later tests.
        server->clearFaults();
        ConfigFile cfg;
        cfg.setNotifyExistingFoldersOverLimit(false);
        cfg.setStopSyncingExistingFoldersOverLimit(false);
        cfg.setNewBigFolderSizeLimit(false, 500);
        // values() gives a list of its own, so the folders can be removed from the manager's map
        // while the loop runs over the copy.
        const auto folders = folderMan->map().values();
        for (auto *folder : folders)
            folderMan->removeFolder(folder);
        // Comes after the folders, which were added with the account states deleted here. It also
        // empties the user model, which follows the account manager; the next test may count on
        // starting with no rows.
        removeAllManagedAccounts();
    }

    void cleanupTestCase()
    {
        // The folder manager goes before the standalone account states, since its folders were
        // added with them, and the fixture's own tearDown() comes last.
        folderMan.reset();
        standalone.clear();
        tearDown();
    }

    // ---- The user model ----

    void currentUserAfterRemoval_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("expectedId");
        QTest::addColumn<int>("expectedUser"); // index of the user as added; -1: none

        // No row follows the removed one, so the id falls back from 2 to 1, which is Bob's row.
        QTest::newRow("current and last row") << 3 << 2 << 2 << 1 << 1;
        // The id stays 1, yet the user is another one: Carol moves up from row 2 into row 1.
        QTest::newRow("current, not last: the next one moves in") << 3 << 1 << 1 << 1 << 2;
        // Carol stays current, but Alice's removal shifts her from row 2 to row 1, so the id has
        // to follow her.
        QTest::newRow("earlier row: the id moves down") << 3 << 2 << 0 << 1 << 2;
        QTest::newRow("later row: nothing changes") << 3 << 0 << 2 << 0 << 0;
        // The id is 0 before and after, while the user changes from Alice to Bob. A model that
        // compared ids alone would not report this.
        QTest::newRow("two users, the current first") << 2 << 0 << 0 << 0 << 1;
        QTest::newRow("two users, the other first") << 2 << 1 << 0 << 0 << 1;
        QTest::newRow("the only user") << 1 << 0 << 0 << -1 << -1;
    }

    // Adds the users in a fixed order, makes one current and removes one. The User pointers
    // collected while adding serve to tell afterwards which user is current, whatever row that
    // user has by then.
    void currentUserAfterRemoval()
    {
        QFETCH(int, count);
        QFETCH(int, current);
        QFETCH(int, removed);
        QFETCH(int, expectedId);
        QFETCH(int, expectedUser);

        auto *model = UserModel::instance();
        // Relies on cleanup(): a row left over from an earlier test would shift every index below.
        QCOMPARE(model->rowCount(), 0);
        const QStringList names {alice, bob, carol};
        QList<AccountState *> states;
        QList<User *> users;
        for (int i = 0; i < count; ++i) {
            states << AccountManager::instance()->addAccount(makeAccount(names.at(i)));
            users << model->userAt(i);
            QVERIFY(users.last());
        }
        // The first user added is current, whatever it was added as.
        QCOMPARE(model->currentUserId(), 0);
        QVERIFY(users.first()->isCurrentUser());
        model->setCurrentUserId(current);
        QCOMPARE(model->currentUser(), users.at(current));

        // Made after the current user was set, so it sees just the changes that the removal
        // causes.
        QSignalSpy changed(model, &UserModel::currentUserChanged);
        AccountManager::instance()->deleteAccountKeepingAppPassword(states.at(removed));
        QCOMPARE(model->rowCount(), count - 1);
        QCOMPARE(model->currentUserId(), expectedId);
        // The list still holds the pointer to the removed user. The data rows never expect the
        // removed user, so the pointer taken here is that of a user who is still there.
        User *expected = expectedUser >= 0 ? users.at(expectedUser) : nullptr;
        QCOMPARE(model->currentUser(), expected);
        QCOMPARE(model->currentActivityModel(), expected ? expected->getActivityModel() : nullptr);
        if (expected) {
            QVERIFY(expected->isCurrentUser());
            // Exactly one user may call itself current, so the flag is checked on the others as
            // well.
            for (int i = 0; i < model->rowCount(); ++i)
                QCOMPARE(model->userAt(i)->isCurrentUser(), model->userAt(i) == expected);
        }
        // Silence is expected only if both the row and the user stay the same, as when a later row
        // goes. With 3 users, current 2 and removed 0, the user is the same but the id drops to 1,
        // so a signal must come.
        QCOMPARE(changed.isEmpty(), expectedId == current && expectedUser == current);

        // A later user's change is reported for the row it has now.
        if (model->rowCount() > 0) {
            User *last = model->userAt(model->rowCount() - 1);
            QSignalSpy dataChanged(model, &QAbstractItemModel::dataChanged);
            // After the first of three users has gone, Carol is in row 1. A row remembered from
            // the time she was added would be reported as 2 and point past the end.
            emit last->statusChanged();
            QCOMPARE(dataChanged.count(), 1);
            QCOMPARE(dataChanged.first().at(0).toModelIndex().row(), model->rowCount() - 1);
            const auto roles = dataChanged.first().at(2).value<QVector<int>>();
            QCOMPARE(roles,
                (QVector<int> {UserModel::StatusIconRole, UserModel::StatusEmojiRole, UserModel::StatusMessageRole}));
        }
    }

    // The status selector shows the status of the user at its row of the tray's list, which
    // need not be the account at that place in the account manager.
    void statusSelectorTakesTheUserOfTheTraysRow()
    {
        // Announced before the accounts are made, because they copy the server's capabilities.
        server->announceUserStatus(true);
        // cleanup() does not withdraw this announcement. The guard does so on every way out,
        // including the early return of a failed check.
        const auto announced = qScopeGuard([this] { server->announceUserStatus(false); });
        for (const auto &user : {alice, bob}) {
            // The messages differ by user, so the text the selector shows tells whose status it
            // has read.
            server->setUserStatus(user,
                QJsonObject {{"status", "online"}, {"message", QStringLiteral("%1 is in").arg(user)},
                    {"icon", QJsonValue()}, {"messageId", QJsonValue()}, {"messageIsPredefined", false},
                    {"clearAt", QJsonValue()}});
        }
        auto *model = UserModel::instance();
        // Alice's account is the tray's first row and not the account manager's; Bob's is
        // the account manager's first and the tray's second.
        const AccountStatePtr aliceState = connectedAccount(alice);
        // Put into the model directly, past the account manager. The removal of managed accounts
        // in cleanup() would not reach this row, so the guard below takes it out; it is destroyed
        // before the state it refers to.
        model->addUser(aliceState);
        // Her row goes as a removed account's goes.
        const auto removeAlice =
            qScopeGuard([&] { emit AccountManager::instance()->accountRemoved(aliceState.data()); });
        AccountManager::instance()->addAccount(makeAccount(bob));
        QCOMPARE(model->rowCount(), 2);
        QVERIFY(model->userStatusConnector(0));

        UserStatusSelectorModel selector;
        QSignalSpy changed(&selector, &UserStatusSelectorModel::userStatusChanged);
        // A selector that took 0 as a place in the account manager would show Bob's message here.
        selector.setUserIndex(0);
        QTRY_COMPARE_WITH_TIMEOUT(selector.userStatusMessage(), QStringLiteral("alice is in"), 30000);
    }

    void removingAnAccountAsksFirst()
    {
        auto *model = UserModel::instance();
        AccountManager::instance()->addAccount(makeAccount(alice));
        QCOMPARE(model->rowCount(), 1);
        GuiTest::PromptRecorder asked;
        // The answering function reads this variable by reference, so changing it between the
        // calls changes the reply. The value is the index of the button pressed: 1 cancels, 0 is
        // "Remove connection".
        int answer = 1; // "Cancel"
        asked.answerWith([&](const UserPrompt::Request &request) {
            // A prompt with other buttons gets -1, which is the index of no button, so it is not
            // taken for a yes to the removal.
            if (request.buttons.size() != 2 || request.buttons.first() != QStringLiteral("Remove connection"))
                return QVariant(-1);
            return QVariant(answer);
        });
        model->removeAccount(0);
        QCOMPARE(asked.size(), 1);
        // After "Cancel" both the tray's row and the account itself must still be there.
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);

        answer = 0;
        model->removeAccount(0);
        QCOMPARE(asked.size(), 2);
        // Waited for, since the removal may end after removeAccount() has returned.
        QTRY_COMPARE(model->rowCount(), 0);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QCOMPARE(model->currentUserId(), -1);
        QVERIFY(!model->currentUser());
        model->removeAccount(0); // out of range: nothing is asked
        QCOMPARE(asked.size(), 2);
    }

    // ---- Refreshing notifications ----

    void notificationsAreFetchedAtMostEvery15Seconds_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("fetches");
        // Real time passes too, between the two calls: under a millisecond without events
        // in between, which this margin leaves room for.
        QTest::newRow("14 s") << qint64(14000) << false;
        // The limit itself counts as due: at exactly 15000 ms the second call already goes on to
        // fetch.
        QTest::newRow("15 s") << qint64(15000) << true;
        QTest::newRow("a minute") << qint64(60000) << true;
    }

    void notificationsAreFetchedAtMostEvery15Seconds()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, fetches);
        User user(connectedAccount(alice));
        // The first refresh starts a fetch and sets the time from which the second one is
        // measured.
        user.slotRefresh();
        QVERIFY(user.isNotificationFetchRunning());

        // No event runs in between: the first fetch is still on its way, so a fetch that
        // is due shows as a dropped second fetch.
        GuiClock::advance(elapsedMs);
        // The messages counted below are debug output, so this rule switches their category on
        // before the second refresh.
        LogCapture log(QStringLiteral("pellaris.gui.activity.debug=true"));
        user.slotRefresh();
        // Each row yields exactly one of the two messages. A refresh that comes too early stops at
        // the time check; one that is due passes it and stops at the fetch still running. The
        // texts are matched literally, so rewording them in the code means changing them here.
        QCOMPARE(log.count(QStringLiteral("Do not check as last check is only secs ago")), fetches ? 0 : 1);
        QCOMPARE(log.count(QStringLiteral("Notification fetch is already running.")), fetches ? 1 : 0);
        // Lets the request end while the user is still alive, since the User is destroyed when the
        // function returns.
        settleFetch(user);
    }

    void pushReplacesPollingAndPollingComesBack()
    {
        server->announcePush(true);
        const AccountStatePtr state = connectedAccount(
            alice, {QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications")});
        // Kept short so that the way back to push at the end of the test does not take long.
        state->account()->setPushNotificationsReconnectInterval(50);
        User user(state);
        // Polling until the push connection is ready.
        user.setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
        // If the connection is ready this early, there is no polling left to observe, so the timer
        // is checked only when it is not.
        if (!user.checkPushNotificationsAreReady()) {
            QVERIFY(user.isRefreshTimerActive());
            QCOMPARE(user.refreshTimerIntervalMs(), 60000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(state->account()->pushNotifications()->isReady(), 30000);
        QVERIFY(!user.isRefreshTimerActive());
        QVERIFY(user.checkPushNotificationsAreReady());

        // A push for this account fetches the notifications; one for another does not.
        emit state->account()->pushNotifications()->notificationsChanged(state->account().data());
        // The signal was emitted by hand and the fetch starts within the emit, so no waiting is
        // needed. That makes the opposite check for the other account meaningful right after its
        // own emit.
        QVERIFY(user.isNotificationFetchRunning());
        // The first fetch has to end here, or the check for the other account would still see it
        // running.
        settleFetch(user);
        const AccountStatePtr other = connectedAccount(bob);
        emit state->account()->pushNotifications()->notificationsChanged(other->account().data());
        QVERIFY(!user.isNotificationFetchRunning());

        // The push connection drops: polling again, with the configured interval.
        QSignalSpy disabled(state->account().data(), &Account::pushNotificationsDisabled);
        QVERIFY(server->setPushAvailable(false));
        QVERIFY(disabled.wait(30000));
        QVERIFY(user.isRefreshTimerActive());
        QCOMPARE(user.refreshTimerIntervalMs(), 60000);

        // And back to push once it is ready again.
        QVERIFY(server->setPushAvailable(true));
        QTRY_VERIFY_WITH_TIMEOUT(!user.isRefreshTimerActive(), 30000);
        QVERIFY(state->account()->pushNotifications()->isReady());
        server->announcePush(false);
    }

    void pushNeedsActivitiesAndNotifications_data()
    {
        QTest::addColumn<QStringList>("types");
        // Both rows include the files type, so each lacks just one of the two types that are
        // needed.
        QTest::newRow("activities only") << QStringList {QStringLiteral("files"), QStringLiteral("activities")};
        QTest::newRow("notifications only") << QStringList {QStringLiteral("files"), QStringLiteral("notifications")};
    }

    void pushNeedsActivitiesAndNotifications()
    {
        QFETCH(QStringList, types);
        server->announcePush(true);
        const AccountStatePtr state = connectedAccount(alice, QJsonArray::fromStringList(types));
        User user(state);
        // Waits until the connection is ready, so that the missing type, and not a pending
        // connection, is what keeps the polling going.
        QTRY_VERIFY_WITH_TIMEOUT(state->account()->pushNotifications()->isReady(), 30000);
        user.setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
        QVERIFY(!user.checkPushNotificationsAreReady());
        QVERIFY(user.isRefreshTimerActive());
        server->announcePush(false);
    }

    // ---- Notification actions and desktop notices ----

    void dismissal_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("answered 200") << true << true;
        QTest::newRow("answered 404") << false << false;
    }

    void dismissal()
    {
        QFETCH(bool, onServer);
        QFETCH(bool, removed);
        const AccountPtr account = makeAccount(alice);
        AccountState *state = AccountManager::instance()->addAccount(account);
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 60000);
        User *user = UserModel::instance()->findUserForAccount(state);
        QVERIFY(user);
        // A fetch begun on connecting could still add rows and would show as running, which would
        // upset the row count and the checks below.
        settleFetch(*user);

        ActivityListModel *model = user->getActivityModel();
        // A notification put on the server gets a real id, which the server can delete. The fixed
        // number stands for one it does not know and answers with 404.
        const qint64 id = onServer ? server->activityApp().addNotification(
                                         alice, QJsonObject {{QStringLiteral("subject"), QStringLiteral("Dismiss me")}})
                                   : 987654;
        Activity notification;
        notification.type = Activity::NotificationType;
        notification.id = id;
        notification.subject = QStringLiteral("Dismiss me");
        notification.accountName = account->displayName();
        // Added to the list by hand and not fetched, so the row is there in both cases, even when
        // the server has no such notification.
        model->addNotificationToActivityList(notification);
        const int rows = model->rowCount();

        LogCapture log;
        // Relies on the entry just added standing in the last row.
        model->slotTriggerDismiss(rows - 1);
        // The request is counted as soon as the dismissal is triggered, before the event loop
        // runs.
        QCOMPARE(user->runningNotificationRequests(), 1);
        // A refresh while the request runs is dropped.
        user->slotRefreshNotifications();
        QVERIFY(!user->isNotificationFetchRunning());
        QTRY_COMPARE_WITH_TIMEOUT(user->runningNotificationRequests(), 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Notification Request to Server")) > 0, 30000);
        // A 404 leaves the entry in the list; the row goes only when the server confirms the
        // deletion.
        QCOMPARE(model->rowCount(), removed ? rows - 1 : rows);
        // The failed request ended once: the counter is back at zero, and refreshes run.
        QCoreApplication::processEvents();
        QCOMPARE(user->runningNotificationRequests(), 0);
        user->slotRefreshNotifications();
        // A fetch can start again only because the counter is back at zero; with one request still
        // counted, this refresh would be dropped like the one above.
        QVERIFY(user->isNotificationFetchRunning());
        settleFetch(*user);
    }

    void desktopNotices_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("titles");
        // Two notifications are the most that are announced one by one here; the next row shows
        // that a third one turns them into a single notice with the count.
        QTest::newRow("two: one notice each") << 2 << QStringList {QStringLiteral("Note 0"), QStringLiteral("Note 1")};
        QTest::newRow("three: one grouped notice") << 3 << QStringList {QStringLiteral("3 notifications")};
    }

    void desktopNotices()
    {
        QFETCH(int, count);
        QFETCH(QStringList, titles);
        // Each row has a user of its own, because notifications stay on the server from one row to
        // the next. With the same user, the second row would find 2 + 3 = 5 instead of 3.
        const QString user = count == 2 ? bob : carol;
        for (int i = 0; i < count; ++i) {
            server->activityApp().addNotification(user,
                QJsonObject {{QStringLiteral("app"), QStringLiteral("admin_notifications")},
                    {QStringLiteral("subject"), QStringLiteral("Note %1").arg(i)},
                    {QStringLiteral("message"), QStringLiteral("Open the link")},
                    {QStringLiteral("link"), QString(QStringLiteral("https://example.org/share?token=") + secret)},
                    {QStringLiteral("object_type"), QStringLiteral("remote_share")},
                    {QStringLiteral("object_id"), secret},
                    {QStringLiteral("actions"),
                        QJsonArray {QJsonObject {{QStringLiteral("label"), QStringLiteral("View")},
                            {QStringLiteral("link"), QString(QStringLiteral("/ocs/v2.php/x?token=") + secret)},
                            {QStringLiteral("type"), QStringLiteral("WEB")}, {QStringLiteral("primary"), true}}}}});
        }
        User trayUser(connectedAccount(user));
        // Desktop notices pass through this signal, with the title as its first argument and the
        // message as its second.
        QSignalSpy notices(Logger::instance(), &Logger::guiLog);
        trayUser.slotRefreshNotifications();
        QVERIFY(trayUser.isNotificationFetchRunning());
        settleFetch(trayUser);

        QStringList shown;
        // The const view keeps the loop from detaching the spy's list.
        for (const auto &notice : qAsConst(notices)) {
            shown << notice.at(0).toString();
            // One account: no message; and nothing the notification carries beyond its text.
            QCOMPARE(notice.at(1).toString(), QString());
            QVERIFY2(!notice.at(0).toString().contains(secret), qPrintable(notice.at(0).toString()));
        }
        // The order in which the notices come is not part of the check; the expected titles are
        // already in sorted order.
        shown.sort();
        QCOMPARE(shown, titles);
        // Grouping concerns the desktop notice only: the list still has one row for each
        // notification.
        QCOMPARE(trayUser.getActivityModel()->rowCount(), count);

        // Shown once within the hour: the whole list again raises nothing.
        notices.clear();
        // With the stored ETag the server could answer that nothing has changed. Clearing it makes
        // the whole list come again, so the silence checked below is that of notifications seen
        // before, not of an empty answer.
        trayUser.account()->setNotificationsEtagResponseHeader(QByteArray());
        trayUser.slotRefreshNotifications();
        QVERIFY(trayUser.isNotificationFetchRunning());
        settleFetch(trayUser);
        QVERIFY2(notices.isEmpty(), qPrintable(notices.value(0).value(0).toString()));
    }

    // Follows a reply from the list to the server and back: the signal carries the row, the
    // conversation and the message answered, the server records what it was sent, and the row then
    // shows the text as sent.
    void chatReplyFromTheListReachesTheServer()
    {
        AccountState *state = AccountManager::instance()->addAccount(makeAccount(alice));
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 60000);
        User *user = UserModel::instance()->findUserForAccount(state);
        QVERIFY(user);
        Activity chat;
        chat.type = Activity::NotificationType;
        chat.id = 4711;
        chat.objectType = QStringLiteral("chat");
        chat.subject = QStringLiteral("Bob wrote");
        chat.accountName = state->account()->displayName();
        chat.chirrowNotificationData.conversationToken = QStringLiteral("room1");
        chat.chirrowNotificationData.messageId = QStringLiteral("17");
        user->getActivityModel()->addNotificationToActivityList(chat);
        const int row = user->getActivityModel()->rowCount() - 1;

        // The spaces, the ampersand and the question mark are characters that would be cut or
        // changed if the text were sent without proper encoding.
        const QString text = QStringLiteral("On my way & see you at 5?");
        emit user->sendReplyMessage(row, QStringLiteral("room1"), text, QStringLiteral("17"));
        QTRY_COMPARE_WITH_TIMEOUT(server->chatApp().replies().size(), 1, 30000);
        const auto posted = server->chatApp().replies().first();
        QCOMPARE(posted.message, text);
        QCOMPARE(posted.replyTo, QStringLiteral("17"));
        // The text belongs in the body of the request. It must not show up in the target, neither
        // percent-encoded nor as a parameter.
        QVERIFY2(!posted.target.contains("On%20my%20way") && !posted.target.contains("message="), posted.target);
        QTRY_COMPARE_WITH_TIMEOUT(
            user->getActivityModel()->index(row).data(ActivityListModel::ChirrowNotificationMessageSentRole).toString(),
            text, 30000);
    }

    // ---- Sync activities ----

    void syncRunsBecomeActivities()
    {
        // The list shows entries of the accounts the account manager knows.
        AccountState *state = AccountManager::instance()->addAccount(makeAccount(alice));
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 60000);
        User &user = *UserModel::instance()->findUserForAccount(state);
        folderMan->setSyncEnabled(true);
        Folder *folder = addFolder(state, QStringLiteral("Run"), QStringLiteral("/Run"));
        QVERIFY(folder);
        QVERIFY(server->mkdir(alice, QStringLiteral("Run")));
        // One new file on each side, so the first run has something to upload and something to
        // download. The folder's path ends with a slash, so file names are simply appended.
        writeFile(folder->path() + QStringLiteral("notes.txt"), "mine");
        QVERIFY(server->putFile(alice, QStringLiteral("Run/shared.txt"), "from the server"));
        runOnce(folder);

        ActivityListModel *model = user.getActivityModel();
        // The wording depends on the direction: the uploaded file is reported as created by the
        // user, the downloaded one as synced.
        QVERIFY2(messages(*model).contains(QStringLiteral("You created notes.txt")),
            qPrintable(messages(*model).join(QLatin1Char('|'))));
        QVERIFY(messages(*model).contains(QStringLiteral("Synced shared.txt")));
        QVERIFY(!model->hasSyncConflicts());
        // A change from the server to a file known before is not news.
        QVERIFY(server->putFile(alice, QStringLiteral("Run/shared.txt"), "updated on the server"));
        // Counted after the first run, so an entry for the mere update of a known file would show
        // as a further row.
        const int rows = model->rowCount();
        runOnce(folder);
        QCOMPARE(model->rowCount(), rows);

        // Both sides change the same file: the local copy is kept as a conflict copy,
        // which gets an entry offering to resolve it. Nothing is deleted.
        writeFile(folder->path() + QStringLiteral("shared.txt"), "changed here");
        QVERIFY(server->putFile(alice, QStringLiteral("Run/shared.txt"), "changed there as well"));
        runOnce(folder);
        runOnce(folder);
        // Looks the row up anew on each call, because rows can move as entries come in; -1 means
        // that there is no conflict entry.
        const auto conflictRow = [model]() {
            for (int i = 0; i < model->rowCount(); ++i) {
                const auto a = model->index(i).data(ActivityListModel::ActivityRole).value<Activity>();
                if (a.itemStatus == SyncFileItem::Conflict)
                    return i;
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(conflictRow() >= 0, 30000);
        const auto conflict = model->index(conflictRow()).data(ActivityListModel::ActivityRole).value<Activity>();
        // The entry names the copy and not shared.txt, so the path built from it below leads to
        // the kept local version.
        QVERIFY2(conflict.file.contains(QStringLiteral("conflicted copy")), qPrintable(conflict.file));
        QCOMPARE(conflict.links.size(), 1);
        QCOMPARE(conflict.links.first().label, QStringLiteral("Resolve conflict"));
        QCOMPARE(conflict.links.first().verb, QByteArray("FIX_CONFLICT_LOCALLY"));
        QVERIFY(model->hasSyncConflicts());
        QFile kept(folder->path() + conflict.file);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // The local text survives in the copy while the server keeps its own version, so neither
        // side's change is lost.
        QCOMPARE(kept.readAll(), QByteArray("changed here"));
        QCOMPARE(server->fileContent(alice, QStringLiteral("Run/shared.txt")), QByteArray("changed there as well"));

        folderMan->setSyncEnabled(false);
    }

    void folderOverTheSizeLimitAsksInTheList_data()
    {
        QTest::addColumn<bool>("stopSyncing"); // the setting that stops such a folder at once
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<bool>("synced");
        const QString keep = QStringLiteral("Keep syncing");
        const QString stop = QStringLiteral("Stop syncing");
        // As long as the folder goes on syncing, both choices are offered. Once it has been
        // stopped at once, there is nothing left to stop, so the last row offers only to keep it.
        QTest::newRow("still syncing, kept") << false << keep << QStringList {keep, stop} << true;
        QTest::newRow("still syncing, stopped") << false << stop << QStringList {keep, stop} << false;
        QTest::newRow("stopped at once, kept") << true << keep << QStringList {keep} << true;
    }

    void folderOverTheSizeLimitAsksInTheList()
    {
        QFETCH(bool, stopSyncing);
        QFETCH(QString, answer);
        QFETCH(QStringList, offered);
        QFETCH(bool, synced);
        AccountState *state = AccountManager::instance()->addAccount(makeAccount(alice));
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 60000);
        User &user = *UserModel::instance()->findUserForAccount(state);
        ActivityListModel *model = user.getActivityModel();
        // Server files outlast cleanup(), so each row gets a folder named after its tag. The tag
        // "still syncing, kept" becomes "Limitstillsyncing,kept".
        const QString name = QStringLiteral("Limit%1").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
        folderMan->setSyncEnabled(true);
        Folder *folder = addFolder(state, name, QLatin1Char('/') + name);
        QVERIFY(folder);
        QVERIFY(server->mkdir(alice, name));
        QVERIFY(server->mkdir(alice, name + QStringLiteral("/Big")));
        QVERIFY(server->putFile(alice, name + QStringLiteral("/Big/small.txt"), "small"));
        // This run happens with the limit switched off, so Big is an existing, synced folder
        // before it grows. The settings used below concern such folders and not new ones.
        runOnce(folder);
        QVERIFY(QFile::exists(folder->path() + QStringLiteral("Big/small.txt")));

        // The folder grows past the limit on the server.
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(true, 1);
        cfg.setNotifyExistingFoldersOverLimit(true);
        cfg.setStopSyncingExistingFoldersOverLimit(stopSyncing);
        // 2,000,000 bytes are over 1 MB whether a megabyte is counted as 1,000,000 or as 1,048,576
        // bytes.
        const QByteArray large(2 * 1000 * 1000, 'x');
        QVERIFY(server->putFile(alice, name + QStringLiteral("/Big/large.bin"), large));
        folderMan->scheduleFolder(folder);
        // Recognises the question by its type and by words from its subject, and returns -1 when
        // it is not in the list, which later shows that answering has removed it.
        const auto questionRow = [model] {
            for (int i = 0; i < model->rowCount(); ++i) {
                const auto a = model->index(i).data(ActivityListModel::ActivityRole).value<Activity>();
                if (a.type == Activity::NotificationType && a.subject.contains(QStringLiteral("size limit")))
                    return i;
            }
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(questionRow() >= 0, 60000);
        // The question can appear before the runs have ended. Waiting for them makes the files and
        // rows checked below final.
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(), 60000);
        const auto question = model->index(questionRow()).data(ActivityListModel::ActivityRole).value<Activity>();
        QCOMPARE(question.subject, QStringLiteral("The folder Big has surpassed the set folder size limit of 1MB."));
        QCOMPARE(question.message, QStringLiteral("Would you like to stop syncing this folder?"));
        QCOMPARE(question.folderAlias, name);
        QStringList labels;
        for (const auto &link : question.links)
            labels << link.label;
        QCOMPARE(labels, offered);
        // Without the stop setting the large file has been downloaded even though the question is
        // still open; with it, the download is held back until the user answers.
        QCOMPARE(QFile::exists(folder->path() + QStringLiteral("Big/large.bin")), !stopSyncing);

        // The answer takes effect on a run of its own.
        QSignalSpy finished(folder, &Folder::syncFinished);
        // The labels were collected in the order of the links, so the position of the answer is
        // also the index of the action: "Stop syncing" is 1 in the list of two.
        model->slotTriggerAction(questionRow(), labels.indexOf(answer));
        // The question goes as soon as it is answered, before the run that the answer sets off.
        QCOMPARE(questionRow(), -1);
        QVERIFY(finished.wait(60000));
        QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning() && folderMan->scheduleQueue().isEmpty(), 60000);
        // A file added after the answer shows that the decision lasts beyond the run that carried
        // it out.
        QVERIFY(server->putFile(alice, name + QStringLiteral("/Big/later.txt"), "later"));
        runOnce(folder);

        bool ok = false;
        // The flag tells a list that could not be read from one that is empty. Entries are folder
        // paths relative to the sync root and end with a slash.
        const auto blocked = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        QVERIFY(ok);
        QCOMPARE(blocked.contains(QStringLiteral("Big/")), !synced);
        QCOMPARE(QFile::exists(folder->path() + QStringLiteral("Big/later.txt")), synced);
        QFile local(folder->path() + QStringLiteral("Big/large.bin"));
        // Opening and comparing in one condition makes a missing or incomplete file count as not
        // synced. In the row that stops a syncing folder, the file had been downloaded and must be
        // gone from the disk again.
        QCOMPARE(local.open(QIODevice::ReadOnly) && local.readAll() == large, synced);
        // Stopping a folder's sync never removes it from the server.
        QCOMPARE(server->fileContent(alice, name + QStringLiteral("/Big/large.bin")), large);
        QCOMPARE(server->fileContent(alice, name + QStringLiteral("/Big/small.txt")), QByteArray("small"));

        folderMan->setSyncEnabled(false);
    }

    void itemErrorsExpireAfterTenMinutes()
    {
        const AccountStatePtr state = connectedAccount(alice);
        User user(state);
        // The error below is reported under this alias, so the user has a folder of that name
        // first.
        QVERIFY(addFolder(state.data(), QStringLiteral("Expiry")));
        ActivityListModel *model = user.getActivityModel();
        user.slotAddErrorToGui(QStringLiteral("Expiry"), SyncFileItem::NormalError, QStringLiteral("Disk full"),
            QStringLiteral("big.iso"), ErrorCategory::Generic);
        QCOMPARE(model->rowCount(), 1);
        // The timer is started by the first entry that can expire; the last check shows that it
        // stops when none is left.
        QVERIFY(user.isExpiredActivitiesTimerActive());

        // One second short of the lifetime. The slot is called directly, so the test need not wait
        // for the timer.
        GuiClock::advance(User::syncErrorLifetimeMs - 1000);
        user.slotCheckExpiredActivities();
        QCOMPARE(model->rowCount(), 1);
        // The two steps add up to the full lifetime, at which the entry is due to go.
        GuiClock::advance(1000);
        user.slotCheckExpiredActivities();
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(!user.isExpiredActivitiesTimerActive());
    }

    void conflictEntriesOpenTheConflictDialog_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("opens");
        QTest::newRow("a conflict copy") << QStringLiteral("a (conflicted copy 2026-01-01 000000).txt") << true;
        QTest::newRow("a name that climbs out") << QStringLiteral("../outside (conflicted copy).txt") << false;
    }

    void conflictEntriesOpenTheConflictDialog()
    {
        QFETCH(QString, file);
        QFETCH(bool, opens);
        const AccountStatePtr state = connectedAccount(alice);
        User user(state);
        Folder *folder = addFolder(state.data(), QStringLiteral("Dialog"));
        QVERIFY(folder);
        writeFile(folder->path() + QStringLiteral("a.txt"), "theirs");
        writeFile(folder->path() + QStringLiteral("a (conflicted copy 2026-01-01 000000).txt"), "mine");
        // The name that climbs out of the folder leads to this file. As it exists, the dialog
        // stays closed because of the path and not because the file is missing.
        writeFile(dir->path() + QStringLiteral("/outside (conflicted copy).txt"), "not synced");
        const Activity entry = conflictEntry(QStringLiteral("Dialog"), file);
        user.getActivityModel()->addErrorToActivityList(entry, ActivityListModel::ErrorType::SyncError);
        // The dialogs object is a child of the User and is looked up that way. It opens the dialog
        // during the emit below, so the result can be checked at once.
        auto *dialogs = user.findChild<FileProblemDialogs *>();
        QVERIFY(dialogs);
        emit user.getActivityModel()->fileProblemDialogRequested(entry);
        QCOMPARE(dialogs->conflictDialog() != nullptr, opens);
        if (opens) {
            // The conflict copy is the local version, and the file under the plain name is the
            // remote one. Canonical paths are compared so that a temporary directory reached
            // through a symbolic link does not make equal files look different.
            QCOMPARE(dialogs->conflictDialog()->solver()->localVersionFilename(),
                QFileInfo(folder->path() + file).canonicalFilePath());
            QCOMPARE(dialogs->conflictDialog()->solver()->remoteVersionFilename(),
                QFileInfo(folder->path() + QStringLiteral("a.txt")).canonicalFilePath());
            // Closes the dialog before the user and the folder behind it go away.
            dialogs->conflictDialog()->reject();
        }
    }

    void hasSyncConflictsGoesWithTheLastConflict()
    {
        ActivityListModel model(nullptr);
        QSignalSpy changed(&model, &ActivityListModel::hasSyncConflictsChanged);
        const Activity first = conflictEntry(QStringLiteral("F"), QStringLiteral("a (conflicted copy).txt"));
        const Activity second = conflictEntry(QStringLiteral("F"), QStringLiteral("b (conflicted copy).txt"));
        model.addErrorToActivityList(first, ActivityListModel::ErrorType::SyncError);
        model.addErrorToActivityList(second, ActivityListModel::ErrorType::SyncError);
        QVERIFY(model.hasSyncConflicts());
        // The signal marks the step between no conflict and some, so the second conflict adds no
        // further one. Likewise, only the removal of the last conflict brings the count to 2.
        QCOMPARE(changed.count(), 1);
        model.removeActivityFromActivityList(first);
        QVERIFY(model.hasSyncConflicts());
        model.removeActivityFromActivityList(second);
        QVERIFY(!model.hasSyncConflicts());
        QCOMPARE(changed.count(), 2);
    }

    void conflictsOfAFolderComeOnlyFromItsOwnUser()
    {
        const AccountStatePtr mine = connectedAccount(alice);
        const AccountStatePtr others = connectedAccount(bob);
        User owner(mine);
        User stranger(others);
        QVERIFY(addFolder(mine.data(), QStringLiteral("Owned")));
        const QString conflictFile = QStringLiteral("a (conflicted copy 2026-01-01 000000).txt");
        // No such file is written to the folder: the names reported below come from the owner's
        // list alone.
        owner.getActivityModel()->addErrorToActivityList(
            conflictEntry(QStringLiteral("Owned"), conflictFile), ActivityListModel::ErrorType::SyncError);

        // The dispatcher is shared by the whole process, so both users hear of the finished run.
        // The count of 1 below shows that the one without the folder stays silent.
        QSignalSpy conflicts(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts);
        ProgressInfo done;
        done.setStatus(ProgressInfo::Completed);
        ProgressDispatcher::instance()->setProgressInfo(QStringLiteral("Owned"), done);
        QCOMPARE(conflicts.count(), 1);
        QCOMPARE(conflicts.first().at(0).toString(), QStringLiteral("Owned"));
        QCOMPARE(conflicts.first().at(1).toStringList(), QStringList {conflictFile});

        // The last conflict gone, the owner reports an empty list.
        owner.getActivityModel()->removeActivityFromActivityList(0);
        ProgressDispatcher::instance()->setProgressInfo(QStringLiteral("Owned"), done);
        QCOMPARE(conflicts.count(), 2);
        // The empty list is still sent, so that listeners learn that earlier conflicts are gone.
        QCOMPARE(conflicts.last().at(1).toStringList(), QStringList());
    }

    // ---- The folder menu ----

    void groupFolders()
    {
        auto &app = server->groupFoldersApp();
        // The server's group folders are shared by the tests, so entries from an earlier one are
        // cleared first.
        app.clear();
        // The four mount points cover a leading slash, a nested path without one, a folder Alice
        // is not a member of and a path made of slashes only. The menu is to show the first two.
        const int team = app.addGroupFolder(QStringLiteral("/Team"), {alice});
        app.addGroupFolder(QStringLiteral("Projects/Alpha"), {alice, bob});
        app.addGroupFolder(QStringLiteral("/Board"), {bob});
        app.addGroupFolder(QStringLiteral("///"), {alice});

        const AccountStatePtr state = connectedAccount(alice);
        state->account()->setCapabilities(server->capabilities().toVariantMap());
        User user(state);
        Folder *folder = addFolder(state.data(), QStringLiteral("Menu"), QStringLiteral("/Team"));
        QVERIFY(folder);
        emit state->account()->capabilitiesChanged();

        // Turns each menu entry into one text of name, parent path, full path and kind, so that
        // the whole menu, its order included, is checked with one comparison.
        const auto entries = [&user] {
            QStringList result;
            for (const auto &v : user.groupFolders()) {
                const auto info = v.value<TrayFolderInfo>();
                result << QStringLiteral("%1|%2|%3|%4")
                              .arg(info.name, info.parentPath, info.fullPath)
                              .arg(info.isGroupFolder() ? QStringLiteral("group") : QStringLiteral("local"));
            }
            return result;
        };
        // The parent is expected without a leading slash: a folder at /tmp/x/Menu/ splits into
        // tmp, x and Menu, and dropping the last leaves "tmp/x".
        QStringList parts = folder->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        parts.removeLast();
        // The local folder comes first, then the group folders. The full path keeps the form the
        // server gave, with or without a leading slash, while name and parent are split from it.
        const QStringList expected {QStringLiteral("%1|%2|%3|local")
                                        .arg(folder->shortGuiLocalPath(), parts.join(QLatin1Char('/')), folder->path()),
            QStringLiteral("Team||/Team|group"), QStringLiteral("Alpha|Projects|Projects/Alpha|group")};
        QTRY_COMPARE_WITH_TIMEOUT(entries(), expected, 30000);
        QVERIFY(groupFolderAnswersSettle());

        // The same list again changes nothing; a renamed folder does.
        QSignalSpy changed(&user, &User::groupFoldersChanged);
        // Read before asking again: the numbers are already equal here, so only a rise shows that
        // the new request has gone out.
        const int asked = groupFolderRequestsAnswered().first;
        emit state->account()->capabilitiesChanged();
        QTRY_VERIFY_WITH_TIMEOUT(groupFolderRequestsAnswered().first > asked, 30000);
        QVERIFY(groupFolderAnswersSettle());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(entries(), expected);
        QVERIFY(app.setMountPoint(team, QStringLiteral("/Team2")));
        emit state->account()->capabilitiesChanged();
        QTRY_VERIFY_WITH_TIMEOUT(entries().contains(QStringLiteral("Team2||/Team2|group")), 30000);
        // One signal in all: the repeated list gave none, the new name gave one.
        QCOMPARE(changed.count(), 1);

        // A failed request empties the menu. Every request fails from here: whichever is
        // the newest when the answers come, the list is gone.
        DevServerFault fault;
        fault.pathPattern = QStringLiteral("/index.php/apps/groupfolders/folders");
        fault.status = 500;
        fault.count = -1;
        server->addFault(fault);
        emit state->account()->capabilitiesChanged();
        QTRY_VERIFY_WITH_TIMEOUT(user.groupFolders().isEmpty(), 30000);
        // Becoming empty is a change too, and it is reported once.
        QCOMPARE(changed.count(), 2);
    }

    void groupFoldersKeepTheNewestAnswer()
    {
        auto &app = server->groupFoldersApp();
        app.clear();
        const int team = app.addGroupFolder(QStringLiteral("/Team"), {alice});
        const AccountStatePtr state = connectedAccount(alice);
        state->account()->setCapabilities(server->capabilities().toVariantMap());
        User user(state);
        emit state->account()->capabilitiesChanged();
        QTRY_COMPARE_WITH_TIMEOUT(user.groupFolders().size(), 1, 30000);
        // The user's start asks too: all of it answered and taken in first.
        QVERIFY(groupFolderAnswersSettle());

        // The first of two requests fails, and its answer comes after the second's: the
        // menu shows the second.
        DevServerFault fault;
        fault.pathPattern = QStringLiteral("/index.php/apps/groupfolders/folders");
        fault.status = 500;
        fault.delayMs = 1000;
        server->addFault(fault);
        // The base for the counts below: the first request brings the total to one more, the
        // second to two more.
        const int settled = groupFolderRequestsAnswered().first;
        QSignalSpy changed(&user, &User::groupFoldersChanged);
        emit state->account()->capabilitiesChanged();
        // The delayed failure has to meet the first request. Waiting until the server has it also
        // fixes the order in which the two are asked.
        QTRY_COMPARE_WITH_TIMEOUT(groupFolderRequestsAnswered().first, settled + 1, 30000);
        // Without the new name the second answer would equal the list already shown, and there
        // would be no signal to wait for.
        QVERIFY(app.setMountPoint(team, QStringLiteral("/Team2")));
        emit state->account()->capabilitiesChanged();
        QVERIFY(changed.wait(30000));
        QCOMPARE(user.groupFolders().first().value<TrayFolderInfo>().fullPath, QStringLiteral("/Team2"));
        // The late failure arrives and changes nothing.
        QTRY_COMPARE_WITH_TIMEOUT(groupFolderRequestsAnswered().second, settled + 2, 30000);
        QTest::qWait(200);
        // No third request was made, so the list below really is what the late failure left in
        // place and not the result of asking once more.
        QCOMPARE(groupFolderRequestsAnswered().first, settled + 2);
        QCOMPARE(user.groupFolders().size(), 1);
        QCOMPARE(user.groupFolders().first().value<TrayFolderInfo>().fullPath, QStringLiteral("/Team2"));
    }

    void groupFolderOpensLocallyOnlyInsideTheSyncedFolder_data()
    {
        QTest::addColumn<QString>("remotePath");
        QTest::addColumn<bool>("local");
        QTest::newRow("synced") << QStringLiteral("/Team/Sub") << true;
        QTest::newRow("outside the synced folder") << QStringLiteral("/Elsewhere/Sub") << false;
        // The text starts with "/Team", but it names a sibling of the synced folder, so comparing
        // prefixes alone would not do.
        QTest::newRow("a prefix that is not a component") << QStringLiteral("/TeamSub") << false;
        // Resolved, this would be /Team/Sub, which is synced. A path with ".." in it is to go to
        // the browser all the same.
        QTest::newRow("climbing out") << QStringLiteral("/Team/../Team/Sub") << false;
    }

    void groupFolderOpensLocallyOnlyInsideTheSyncedFolder()
    {
        QFETCH(QString, remotePath);
        QFETCH(bool, local);
        const AccountStatePtr state = connectedAccount(alice);
        User user(state);
        Folder *folder = addFolder(state.data(), QStringLiteral("Open"), QStringLiteral("/Team"));
        QVERIFY(folder);
        // The journal's path is relative to the synced remote folder, so /Team/Sub is recorded as
        // "Sub". Record and directory exist in all rows, which leaves the remote path as the only
        // difference between them.
        SyncJournalFileRecord record;
        record._path = "Sub";
        record._type = DOdadEnums::ItemTypeDirectory;
        record._etag = "e";
        record._fileId = "1";
        record._modtime = 1;
        QVERIFY(folder->journalDb().setFileRecord(record));
        QVERIFY(QDir().mkpath(folder->path() + QStringLiteral("Sub")));

        QList<QUrl> opened;
        // Collects the address instead of opening it and reports success.
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        user.openFolderLocallyOrInBrowser(remotePath);
        // Exactly one address is opened, the local directory or the web page, not one after the
        // other.
        QCOMPARE(opened.size(), 1);
        if (local) {
            QCOMPARE(opened.first(), QUrl::fromLocalFile(folder->path() + QStringLiteral("Sub")));
        } else {
            QCOMPARE(opened.first().path(), server->url().path() + QStringLiteral("index.php/apps/files/"));
            // Decoded before comparing, so the path must reach the web page unchanged, ".."
            // included.
            QCOMPARE(QUrlQuery(opened.first()).queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded), remotePath);
        }
    }
};

int main(int argc, char **argv)
{
    // Set before the application object exists, because Qt picks its platform plugin while
    // constructing it. The tests can then run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Closing the conflict dialog could otherwise close the last window and ask the application to
    // quit in the middle of the tests.
    app.setQuitOnLastWindowClosed(false);
    TestTrayUser test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testtrayuser.moc"
