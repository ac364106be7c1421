// The GUI controller: the tray's summary of accounts and folders, the QML module it
// registers and the windows it opens. Runs on a real X server (the private Xvfb its test
// command starts), where the tray icon really exists.
#include "accounts/accountmanager.h"
#include "base/openexternal.h"
#include "base/qmlmodule.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "screenshot.h"
#include "settings/generalsettings.h"
#include "testcredentials.h"
#include "tray/desktopnotifications.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/usermodel.h"
#include "ui_generalsettings.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

using AccountList = QList<TamberlyGui::AccountSummary>;
using FolderList = QList<FolderMan::FolderTrayState>;
// QTest::addColumn and QFETCH look a column's type up in Qt's metatype system, so both list types
// are declared to it before the table below uses them.
Q_DECLARE_METATYPE(AccountList)
Q_DECLARE_METATYPE(FolderList)

namespace {

// The initializer is positional and its last two values are both bool, so swapping those fields in
// AccountSummary would still compile and quietly turn connected accounts into signed-out ones.
TamberlyGui::AccountSummary connected(const QString &name)
{
    return {name, false, true};
}
TamberlyGui::AccountSummary disconnected(const QString &name)
{
    return {name, false, false};
}
// Being signed out also means not being connected: the last flag stays false, as in
// disconnected(), and only the middle one tells the two apart.
TamberlyGui::AccountSummary signedOut(const QString &name)
{
    return {name, true, false};
}
// The leading false means not paused, so the status and the conflicts flag alone decide what such
// a folder adds to the summary.
FolderMan::FolderTrayState folder(SyncResult::Status status, bool conflicts = false)
{
    return {false, status, conflicts};
}
// The status is Success on purpose: a row that expects the Paused icon can then get it only from
// the paused flag.
FolderMan::FolderTrayState pausedFolder()
{
    return {true, SyncResult::Success, false};
}

// Every QML warning fails the test that caused it.
QStringList qmlWarnings;

} // namespace

// Qt Test runs the slots in the order they are declared, on one object and in one process. They
// share singletons such as AccountManager, FolderMan, Systray and the OpenExternal handler, so a
// test that adds accounts or sets a handler has to undo it for the tests after it.
class TestTamberlyGui : public QObject
{
    Q_OBJECT

    GuiTest::World world;

private Q_SLOTS:
    // Runs once before the other slots, and a failure here keeps them from running. The folder
    // manager must be started before a test adds folders, and the QML types registered before a
    // test imports the module.
    void initTestCase()
    {
        QVERIFY2(GuiTest::drawsOnXServer(), "the tray icon needs an X server");
        world.startFolderMan();
        TamberlyGui::registerQmlTypes();
    }

    // The rows fix which state wins when several apply: a disconnected account over a successful
    // folder, a paused or running folder over a successful one, and a failed folder over a running
    // one.
    void trayStatusSumsUpAccountsAndFolders_data()
    {
        QTest::addColumn<AccountList>("accounts");
        QTest::addColumn<FolderList>("folders");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<int>("iconStatus");
        QTest::addColumn<QString>("toolTip");

        // Fills the icon column of the offline rows, where the test doesn't compare it.
        const int none = SyncResult::Undefined;
        QTest::newRow("no account") << AccountList() << FolderList() << true << none
                                    << "No account yet. Add an account to start syncing.";
        // Only B is named, and the successful folder leaves no trace in the text: the missing
        // connection is reported first.
        QTest::newRow("one of three disconnected")
            << AccountList {connected("A"), disconnected("B"), connected("C")}
            << FolderList {folder(SyncResult::Success)} << true << none << "Disconnected from B";
        // The names keep the order of the account list with the connected ones left out: B, A, C
        // gives "B, C".
        QTest::newRow("two disconnected, in order")
            << AccountList {disconnected("B"), connected("A"), disconnected("C")} << FolderList() << true << none
            << "Disconnected from B, C";
        QTest::newRow("all signed out") << AccountList {signedOut("A"), signedOut("B")} << FolderList() << true << none
                                        << "Disconnected from A, B";
        QTest::newRow("no folder") << AccountList {connected("A")} << FolderList() << false << int(SyncResult::Problem)
                                   << "There are no sync folders configured.";
        // With all folders paused the icon is the same as with one of two paused; only the tooltip
        // differs between this row and the next.
        QTest::newRow("every folder paused")
            << AccountList {connected("A")} << FolderList {pausedFolder(), pausedFolder()} << false
            << int(SyncResult::Paused) << "Account synchronization is disabled";
        QTest::newRow("one of two paused")
            << AccountList {connected("A")} << FolderList {pausedFolder(), folder(SyncResult::Success)} << false
            << int(SyncResult::Paused) << "Sync is paused.";
        // A folder whose status is Problem but whose conflicts flag is false still counts as
        // synced. The next row is the reverse: the status is Success, yet the flag alone turns the
        // icon to Problem.
        QTest::newRow("synced") << AccountList {connected("A")}
                                << FolderList {folder(SyncResult::Success), folder(SyncResult::Problem)} << false
                                << int(SyncResult::Success) << "Last sync was successful.";
        QTest::newRow("synced with conflicts")
            << AccountList {connected("A")} << FolderList {folder(SyncResult::Success, true)} << false
            << int(SyncResult::Problem) << "Sync finished with unresolved conflicts.";
        QTest::newRow("one running") << AccountList {connected("A")}
                                     << FolderList {folder(SyncResult::Success), folder(SyncResult::SyncRunning)}
                                     << false << int(SyncResult::SyncRunning) << "Sync is running.";
        // The running folder comes first in the list, so the error has to win by its weight and
        // not by its position.
        QTest::newRow("one failed") << AccountList {connected("A")}
                                    << FolderList {folder(SyncResult::SyncRunning), folder(SyncResult::Error)} << false
                                    << int(SyncResult::Error) << "The last sync failed. The tray window shows why.";
        QTest::newRow("setup error") << AccountList {connected("A")} << FolderList {folder(SyncResult::SetupError)}
                                     << false << int(SyncResult::SetupError) << "Setup error.";
        // Two folders that haven't run give the Problem icon, while the single one in the next row
        // gives NotYetStarted; the text is the same for both.
        QTest::newRow("nothing run yet") << AccountList {connected("A")}
                                         << FolderList {folder(SyncResult::NotYetStarted),
                                                folder(SyncResult::Undefined)}
                                         << false << int(SyncResult::Problem) << "Waiting to start syncing.";
        QTest::newRow("one folder never run")
            << AccountList {connected("A")} << FolderList {folder(SyncResult::Undefined)} << false
            << int(SyncResult::NotYetStarted) << "Waiting to start syncing.";
    }
    // computeTrayStatus works on the two lists alone, so no controller, account or real folder is
    // needed for a row.
    void trayStatusSumsUpAccountsAndFolders()
    {
        QFETCH(AccountList, accounts);
        QFETCH(FolderList, folders);
        QFETCH(bool, offline);
        QFETCH(int, iconStatus);
        QFETCH(QString, toolTip);
        const auto status = TamberlyGui::computeTrayStatus(accounts, folders);
        QCOMPARE(status.offline, offline);
        // Offline rows carry only a placeholder status, so comparing it would test nothing.
        if (!offline)
            QCOMPARE(int(status.iconStatus), iconStatus);
        QCOMPARE(status.toolTip, toolTip);
    }

    // Needs an empty account list, since each expected text is the one for no account. It follows
    // the summary from the controller to the tray icon and on to a QML label.
    void trayIconShowsTheSummaryAndQmlSeesIt()
    {
        TamberlyGui gui;
        auto *tray = Systray::instance();
        qInfo() << "system tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
        QVERIFY(tray->isVisible());
        QVERIFY(!tray->icon().isNull());
        // Called directly so that the checks below don't depend on some account or folder event to
        // trigger the update.
        gui.slotComputeOverallSyncStatus();
        // The icon's own tooltip puts the program's name in front, while toolTipText() holds the
        // bare summary.
        QCOMPARE(tray->toolTip(), QStringLiteral("Dravik Derod: No account yet. Add an account to start syncing."));
        QCOMPARE(tray->toolTipText(), QStringLiteral("No account yet. Add an account to start syncing."));
        // QIcon has no equality operator. Copies share a cache key, but icons built separately
        // don't, so this holds only while the theme hands out the same icon on each call.
        QCOMPARE(tray->icon().cacheKey(), Theme::instance()->folderOfflineIcon(true).cacheKey());

        // The QML files see the program through the module: no warning while it loads
        // and renders.
        QQuickView view;
        // Connected before setSource(), because loading can already emit warnings.
        QObject::connect(view.engine(), &QQmlEngine::warnings, [](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                qmlWarnings << warning.toString();
        });
        qmlWarnings.clear();
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setSource(QUrl(QStringLiteral("qrc:/shell/TrayStatusPreview.qml")));
        // A qrc source loads synchronously, so the view is Ready or in error by now and needs no
        // waiting.
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // findChild() matches the objectName, so the label in the QML file must keep the object
        // name "toolTip".
        auto *label = view.rootObject()->findChild<QQuickItem *>(QStringLiteral("toolTip"));
        QVERIFY(label);
        QCOMPARE(label->property("text").toString(),
            QStringLiteral("Dravik Derod: No account yet. Add an account to start syncing."));
        QCOMPARE(view.rootObject()->property("appName").toString(), Theme::instance()->appNameGUI());

        QVERIFY(GuiTest::saveScreenshot(&view, QStringLiteral("tray-status")));
        // Checked last so that warnings from loading, showing and rendering all count.
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // setData() compiles the source at once, so naming an uncreatable type is an error before
    // create() is ever called.
    void uncreatableTypesSayWhy()
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick 2.15\nimport com.pellaris.dravikraroz 1.0\nQAbstractItemModel {}\n", QUrl("inline.qml"));
        QVERIFY(component.isError());
        QVERIFY2(component.errorString().contains(QStringLiteral("QAbstractItemModel")),
            qPrintable(component.errorString()));
    }

    // Names with an empty reason are only looked up; for the others the test also tries to create
    // the type and looks for the reason in the error.
    void everyTypeOfTheModuleIsRegistered_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("uncreatableReason"); // empty: creatable or a singleton
        for (const char *name : {"SyncStatusSummary", "EmojiModel", "UserStatusSelectorModel", "ActivityListModel",
                 "FileActivityListModel", "SortedActivityListModel", "WheelHandler", "CallStateChecker",
                 "DateFieldBackend", "FileDetails", "ShareModel", "ShareeModel", "SortedShareModel",
                 "SyncConflictsModel", "UserModel", "UserAppsModel", "Theme", "Systray"}) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString();
        }
        QTest::newRow("QAbstractItemModel") << "QAbstractItemModel"
                                            << "QAbstractItemModel";
        QTest::newRow("Activity") << "Activity"
                                  << "Activity";
        QTest::newRow("ChirrowNotificationData") << "ChirrowNotificationData"
                                                 << "ChirrowNotificationData";
        QTest::newRow("UnifiedSearchResultsListModel") << "UnifiedSearchResultsListModel"
                                                       << "UnifiedSearchResultsListModel";
        // Here the reason differs from the type's name, so the error must carry the text given at
        // registration.
        QTest::newRow("UserStatus") << "UserStatus"
                                    << "Access to Status enum";
        QTest::newRow("Sharee") << "Sharee"
                                << "Access to Type enum";
    }
    void everyTypeOfTheModuleIsRegistered()
    {
        QFETCH(QString, name);
        QFETCH(QString, uncreatableReason);
        // qmlTypeId() returns a negative number for an unknown type, and 0 is a valid id, hence
        // the comparison with >= 0.
        QVERIFY2(qmlTypeId(qmlModuleUri, 1, 0, name.toUtf8().constData()) >= 0, qPrintable(name));
        if (uncreatableReason.isEmpty())
            return;
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(
            QStringLiteral("import QtQuick 2.15\nimport com.pellaris.dravikraroz 1.0\n%1 {}\n").arg(name).toUtf8(),
            QUrl(QStringLiteral("inline.qml")));
        QVERIFY(component.isError());
        QVERIFY2(component.errorString().contains(uncreatableReason), qPrintable(component.errorString()));
    }

    // Both factories raise the same counter, so it reads 1 after two calls for the settings and 2
    // once the log window is made as well.
    void windowsAreSingleInstances()
    {
        TamberlyGui gui;
        int made = 0;
        gui.setSettingsDialogFactory([&made] {
            ++made;
            return new QWidget;
        });
        gui.setLogBrowserFactory([&made] {
            ++made;
            return new QWidget;
        });
        gui.slotShowSettings();
        gui.slotShowSettings();
        QCOMPARE(made, 1);
        // A QPointer turns null when its widget is destroyed, which is how the end of the test
        // sees that shutdown deleted the windows.
        QPointer<QWidget> settings = gui.settingsDialog();
        QVERIFY(settings && settings->isVisible());

        gui.slotToggleLogBrowser();
        QPointer<QWidget> log = gui.logBrowser();
        QVERIFY(log && log->isVisible());
        gui.slotToggleLogBrowser();
        QVERIFY2(log && !log->isVisible(), "toggled off, the log window is hidden and kept");
        QCOMPARE(made, 2);

        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        gui.slotShutdown();
        // QTRY_VERIFY keeps the event loop running while it waits, so a deletion deferred to a
        // later event is noticed too.
        QTRY_VERIFY(!settings);
        QTRY_VERIFY(!log);
    }

    // The raiser reports whether a wizard is already open, and the runner starts one. On the first
    // Trigger the raiser returns false and the runner sets wizardOpen; on the second it returns
    // true and the count stays at 1.
    void trayClickWithoutAccountStartsTheWizard()
    {
        // Holds only while the tests that ran before leave no account behind.
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        TamberlyGui gui;
        int wizards = 0;
        bool wizardOpen = false;
        gui.setWizardRunner([&] {
            ++wizards;
            wizardOpen = true;
        });
        gui.setWizardRaiser([&] { return wizardOpen; });
        // Neither a context click nor a double click may start the wizard, even with no account
        // set up.
        gui.slotTrayClicked(QSystemTrayIcon::Context);
        gui.slotTrayClicked(QSystemTrayIcon::DoubleClick);
        QCOMPARE(wizards, 0);
        gui.slotTrayClicked(QSystemTrayIcon::Trigger);
        QCOMPARE(wizards, 1);
        // Open already: a click raises it rather than starting a second one.
        gui.slotTrayClicked(QSystemTrayIcon::Trigger);
        QCOMPARE(wizards, 1);
    }

    // A double click on the tray opens the local folder of the account the tray window
    // shows, whichever account came first.
    void doubleClickOpensTheShownAccountsFolder()
    {
        // Declared before the cleanup guard and so destroyed after it: the accounts are gone
        // before their folders are removed from disk.
        QTemporaryDir dir;
        const auto add = [&dir](const QString &user) {
            auto account = Account::create();
            account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
            account->setDavUser(user);
            account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
            auto *state = AccountManager::instance()->addAccount(account);
            return std::make_pair(state, GuiTest::addSyncFolder(*FolderMan::instance(), state, dir.filePath(user)));
        };
        const auto [alice, aliceFolder] = add(QStringLiteral("alice"));
        const auto [bob, bobFolder] = add(QStringLiteral("bob"));
        // A lambda can't capture structured bindings before C++20, so the guard below goes through
        // this array.
        AccountState *accounts[] = {alice, bob};
        // A failed QVERIFY or QCOMPARE returns from the function at once; the guard still removes
        // the accounts and the handler then.
        const auto removeAccounts = qScopeGuard([&accounts] {
            for (auto *account : accounts)
                AccountManager::instance()->deleteAccount(account);
            OpenExternal::setHandler({});
        });
        QVERIFY(aliceFolder && bobFolder);
        QList<QUrl> opened;
        // Records the URL and reports success, so no file manager is started.
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        TamberlyGui gui;
        auto *users = UserModel::instance();
        // Waits until the model knows both accounts, because the lookups by account below depend
        // on it.
        QTRY_COMPARE(users->numUsers(), 2);

        const QUrl aliceUrl = QUrl::fromLocalFile(aliceFolder->path());
        const QUrl bobUrl = QUrl::fromLocalFile(bobFolder->path());
        // Bob was added second, so always opening the first account's folder would fail here;
        // switching to alice afterwards rules out always opening the last.
        users->setCurrentUserId(users->findUserIdForAccount(bob));
        gui.slotTrayClicked(QSystemTrayIcon::DoubleClick);
        QCOMPARE(opened, QList<QUrl>() << bobUrl);
        users->setCurrentUserId(users->findUserIdForAccount(alice));
        gui.slotTrayClicked(QSystemTrayIcon::DoubleClick);
        // The whole list is compared, so each double click must open exactly one URL.
        QCOMPARE(opened, QList<QUrl>() << bobUrl << aliceUrl);
    }

    // The update balloon tells of the version; a click on it opens nothing, whatever page the
    // update server named.
    void clickingTheUpdateBalloonOpensNothing()
    {
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        TamberlyGui gui;
        auto *tray = Systray::instance();
        // No notification service on this bus: each message ends up as the icon's balloon.
        QSignalSpy toBalloon(tray->notifications(), &DesktopNotifications::sentToFallback);
        const QUrl page(QStringLiteral("https://example.org/release"));
        gui.slotShowTrayUpdateMessage(QStringLiteral("Update Check"), QStringLiteral("3.14 is available"), page);
        QTRY_COMPARE(toBalloon.count(), 1);
        // Emitted by hand in place of a user's click on the balloon.
        emit tray->messageClicked();
        // Lets queued reactions to the click run before the list is checked.
        QCoreApplication::processEvents();
        OpenExternal::setHandler({});
        QVERIFY(opened.isEmpty());
    }

    // The shipped build names no documentation page: Help opens nothing, and neither the
    // tray's menu nor the General page offers it.
    void noHelpPageIsOfferedWithoutOne()
    {
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        TamberlyGui gui;
        gui.slotHelp();
        // A folder name that matches nothing must not open anything either.
        gui.slotFolderOpenAction(QStringLiteral("no such folder"));
        // Cleared before the checks, since a failing one returns at once and would leave a handler
        // that refers to the local list.
        OpenExternal::setHandler({});
        QVERIFY(Theme::instance()->helpUrl().isEmpty());
        QCOMPARE(opened, QList<QUrl>());
        QMenu *menu = Systray::instance()->contextMenu();
        QVERIFY(menu);
        for (const auto *action : menu->actions())
            QVERIFY2(action->text() != QStringLiteral("Help"), "a Help entry without a page");
        GeneralSettings page;
        // A child of a hidden window is never visible, so without showing the page the button
        // check below would pass whatever the page does.
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(!page.form().usageDocumentationButton->isVisible());
    }
};

// A main of its own is needed to set the environment before the application exists and to change
// how it quits.
int main(int argc, char **argv)
{
    // Selects Qt Quick's software renderer, so the QML view draws without OpenGL; it must be set
    // before the first Quick window is created.
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    // The tests open and close windows, and by default closing the last one would make the
    // application quit in the middle of the run.
    app.setQuitOnLastWindowClosed(false);
    TestTamberlyGui test;
    // QTEST_MAIN would record the source path used to find test data; a hand-written main has to
    // do it itself.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testtamberlygui.moc"
