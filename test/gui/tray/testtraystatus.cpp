// The tray's sync status: the summary in the window's header row, the "Resolve
// conflicts" state of the activity list, and the resolve-conflicts dialog settling real
// conflicts that a sync against the development server left behind.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/trayimagesource.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/filesystem.h"
#include "config/theme.h"
#include "devserver.h"
#include "dialogs/caseclashfilenamedialog.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "dialogs/invalidfilenamedialog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "guitestfixture.h"
#include "items/progressdispatcher.h"
#include "propagation/tamberlypropagator.h"
#include "quicktestmain.h"
#include "screenshot.h"
#include "testcredentials.h"
#include "tray/activitylistmodel.h"
#include "tray/syncconflictsmodel.h"
#include "tray/syncstatussummary.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/usermodel.h"
#include "utility.h"

#include "ui_caseclashfilenamedialog.h"
#include "ui_conflictdialog.h"
#include "ui_invalidfilenamedialog.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
// The one account name these tests use: the credentials, the DAV user and the calls on the
// server's files go by it, so a file uploaded by the client is looked up under the same name.
const QString user = QStringLiteral("alice");
// The two versions differ in text and in length, 20 bytes here against 25 for the local one, so a
// test can tell them apart by content and by the size a row shows.
const QByteArray serverVersion("the server's version");
const QByteArray localVersion("the local version, longer");

// Shared by the tests that load QML. useTrayEngine() empties it and connects the collector; those
// tests end by checking that it is still empty, with the collected text as the failure message.
QStringList qmlWarnings;

// A file that cannot be opened reads as "<missing>" rather than as empty, so a comparison that
// fails tells a lost file from an empty one.
QByteArray content(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Replaces the whole file, as WriteOnly truncates. The checks inside end just this helper: a
// failure marks the test as failed, but the caller goes on to its next statement. The directory
// must exist already.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
    // Closing flushes the data first. A write still buffered when the time is set would reach the
    // disk afterwards and move the modification time back to now.
    f.close();
    // Older than now, so that the next change is seen whatever the clock's resolution.
    QVERIFY(f.open(QIODevice::ReadWrite));
    // QFile sets a file time on an open file, hence the second open, and ReadWrite keeps the
    // contents just written. Tests that care about the age of a file set the time again after this
    // call.
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
}

// Turns the icon words of the data tables into the theme's URLs. There is no check of the word:
// "offline", and a misspelt word too, ends at the last line and gives the offline icon.
QUrl iconUrl(const QString &name)
{
    const auto *theme = Theme::instance();
    if (name == QLatin1String("ok"))
        return theme->syncStatusOk();
    if (name == QLatin1String("error"))
        return theme->syncStatusError();
    if (name == QLatin1String("running"))
        return theme->syncStatusRunning();
    if (name == QLatin1String("pause"))
        return theme->syncStatusPause();
    if (name == QLatin1String("warning"))
        return theme->syncStatusWarning();
    return theme->folderOffline();
}

// Builds a result from a word of the data tables. "Problem!" gives the status Problem with one old
// conflict item, "Problem" the same status with none.
SyncResult result(const QString &word)
{
    SyncResult r;
    QString status = word;
    // The mark has to go before the lookup below, since "Success!" is no name of the enum and
    // would come out as Undefined.
    if (status.endsWith(QLatin1Char('!'))) {
        status.chop(1);
        r.setNumOldConflictItems(1);
    }
    bool ok = false;
    // Looks the status up by the name of its enumerator, so a new status can be used in the tables
    // without a change here. An unknown word sets ok to false and becomes Undefined, which the
    // summary shows as "Preparing sync".
    const int value = QMetaEnum::fromType<SyncResult::Status>().keyToValue(status.toLatin1().constData(), &ok);
    r.setStatus(ok ? SyncResult::Status(value) : SyncResult::Undefined);
    return r;
}

// summaryProgress() builds a fresh item for each call on the progress info, so the calls about one
// file agree through the same name and size, not through a shared object.
SyncFileItem newFile(const QString &name, qint64 size)
{
    SyncFileItem item;
    item._file = name;
    item._size = size;
    item._instruction = DOdadEnums::DODAD_INSTRUCTION_NEW;
    item._type = DOdadEnums::ItemTypeFile;
    return item;
}

// An account of its own, connected; nothing listens at its address, so whatever it
// asks the server on the way fails without an answer.
AccountStatePtr connectedAccountState()
{
    // The account is not registered with the account manager here. The returned pointer is what
    // the tests hold on to and what they use to switch between connected and disconnected.
    auto account = Account::create();
    account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1/")));
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
    AccountStatePtr state(new AccountState(account));
    // Set by hand: with no server to answer, a connection attempt could not bring the account to
    // this state.
    state->setState(AccountState::Connected);
    return state;
}

// By the visual tree: the controls' items need not be QObject children of each other.
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    // Breadth first: children go to the end of the queue, so of two items with one name the one
    // nearer to the root is found. The root itself counts, and so do hidden items, unlike in
    // visibleTextShowing().
    QList<QQuickItem *> items {root};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        if (item->objectName() == name)
            return item;
        items << item->childItems();
    }
    return nullptr;
}

// Starts at the window's content item and needs a live window, so the tests verify the window
// before they search it.
QQuickItem *findItem(QQuickWindow *window, const QString &name)
{
    return findItem(window->contentItem(), name);
}

// Accepts the outcome of findItem() directly: a null item fails the check here instead of
// crashing. The failure ends this helper, not the test that called it.
void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    // The mouse event wants a position in the window, while an item knows its own coordinates. An
    // item of 40 by 20 whose corner is at (100, 50) in the scene is clicked at (120, 60).
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
}

// The tray's QML runs in an engine below @p parentEngine; its warnings are collected.
void useTrayEngine(Systray *tray, QQmlApplicationEngine &parentEngine)
{
    // The parent engine is handed over first, because the collector goes on the engine the tray
    // then reports as its own, not on the parent. The parent must outlive the windows loaded from
    // it, so the tests declare it before them.
    tray->setTrayEngine(&parentEngine);
    QObject::connect(tray->trayEngine(), &QQmlEngine::warnings, [](const QList<QQmlError> &warnings) {
        for (const auto &warning : warnings)
            qmlWarnings << warning.toString();
    });
    // Drops what earlier tests collected. The window is created after this call, so warnings from
    // loading it are kept.
    qmlWarnings.clear();
}

// The visible text item below @p root that shows @p text (as a part of it).
QQuickItem *visibleTextShowing(QQuickItem *root, const QString &text)
{
    // Searches breadth first, so a control that has a text of its own is found before the label
    // inside it. Null means not there yet, which lets callers repeat the search in a QTRY macro
    // until the row appears.
    QList<QQuickItem *> items {root};
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        // Skipping here leaves out the item's children as well: a text inside a hidden or fully
        // transparent parent is not on screen, whatever its own flags say.
        if (!item->isVisible() || item->opacity() <= 0)
            continue;
        const QVariant shown = item->property("text");
        // Items without a text property give an invalid variant and fail the type check. A text
        // squeezed to no width is not accepted either, since the user could not see or click it.
        if (shown.type() == QVariant::String && shown.toString().contains(text) && item->width() > 0)
            return item;
        items << item->childItems();
    }
    return nullptr;
}

// The one dialog of this kind the program shows, once it shows.
template<typename Dialog> Dialog *shownDialog()
{
    // Goes through the program's top-level widgets, so the test needs no pointer from the code
    // that opened the dialog.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // A closed dialog may stay among the widgets until it is deleted. Asking for visibility
        // makes it count as gone at once, which the tests use to wait for a dialog to close.
        if (auto *dialog = qobject_cast<Dialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// The user replaces the proposed name with their own, on the keyboard.
void typeName(QLineEdit *edit, const QString &name)
{
    // Key events do nothing on a disabled field, so typing waits, for up to 30 seconds, until the
    // dialog lets the user edit the name.
    QTRY_VERIFY_WITH_TIMEOUT(edit->isEnabled(), 30000);
    edit->setFocus();
    edit->selectAll();
    // Clears the selected proposal first. The comparison at the end then shows whether the field
    // took the keys as typed, so that a wrong name is not carried on into the rest of the test.
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, name);
    QCOMPARE(edit->text(), name);
}

// Waits until the button can be used, as a click on a disabled button is ignored and the test
// would then hang on a dialog that stays open.
void clickOk(QDialogButtonBox *buttons)
{
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    QVERIFY(ok);
    QTRY_VERIFY_WITH_TIMEOUT(ok->isEnabled(), 30000);
    QTest::mouseClick(ok, Qt::LeftButton);
}
} // namespace

// Tests the tray from the summary object up to real windows. The plain tests feed the summary or a
// model by hand; the others build a server, an account and a synced folder with setUpFolder(), run
// syncs, and look at what the tray shows and what is left on disk. cleanup() takes that world down
// after each test function or data row, so none may count on files or accounts of an earlier one.
class TestTrayStatus : public QObject, public World
{
    Q_OBJECT

    PromptRecorder prompts;

    // Order matters: the account needs the running server, and the folder needs the connected
    // account. Tests that must prepare the server before the folder is added, such as the one with
    // an encrypted folder, do these steps themselves.
    void setUpFolder()
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        registerAccount()->setState(AccountState::Connected);
        QVERIFY(addFolder());
        // Without a ready watcher, a local write made right after the setup could go unnoticed by
        // the next run.
        QTRY_VERIFY_WITH_TIMEOUT(folder->watcher()->isReady(), 30000);
    }

    // Passes once a run is over, not once it succeeded: the test with the refused folder calls it
    // for runs that end in an error. Where a local write must have gone up, the tests use
    // runFolderUntil() with a condition instead.
    void syncOnce() { QVERIFY(runFolderOnce(*folderMan, folder)); }

    /// The tray window, loaded into a tray engine below @p parentEngine and shown; null
    /// when it does not show.
    QPointer<QQuickWindow> showTrayWindow(QQmlApplicationEngine &parentEngine)
    {
        // The engine is set before create(), which loads the window into it. The caller hides the
        // window again through a scope guard; being declared after the engine, the guard runs
        // before the engine is destroyed, also when a check ends the test early.
        auto *tray = Systray::instance();
        useTrayEngine(tray, parentEngine);
        tray->create();
        QPointer<QQuickWindow> window = tray->trayWindow();
        if (!window)
            return nullptr;
        tray->showWindow();
        // A window that exists but is not exposed in time also gives null, so callers need a
        // single check before they click in it.
        return QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    // The local folder as the tests use it: they append "/" and a relative name to get the path of
    // a file.
    QString root() const { return folder->cleanPath(); }

    /// The resolve-conflicts dialog for @p conflicts as "Resolve conflicts" opens it, once
    /// shown; null when none shows.
    QPointer<QQuickWindow> openResolveConflictsDialog(
        QQmlApplicationEngine &parentEngine, const ActivityList &conflicts)
    {
        auto *tray = Systray::instance();
        useTrayEngine(tray, parentEngine);
        // The spy must be there before the call, because the signal is expected while
        // createResolveConflictsDialog() runs: the count is read right after it, without waiting.
        // Two dialogs fail the check just as none does.
        QSignalSpy created(tray, &Systray::resolveConflictsDialogCreated);
        tray->createResolveConflictsDialog(conflicts);
        if (created.count() != 1)
            return nullptr;
        // The window arrives as the signal's argument. The guarded pointer turns null when the
        // window is deleted, which is how dialogResolvesConflicts() notices that the dialog is
        // gone.
        QPointer<QQuickWindow> dialog = created.first().first().value<QQuickWindow *>();
        if (!dialog || !QTest::qWaitForWindowExposed(dialog))
            return nullptr;
        return dialog;
    }

    /// The activity list of the account, once its user is the tray's current one; null
    /// when the account gets no user.
    ActivityListModel *currentActivities()
    {
        // The user for the account may turn up some time after the account is registered. A
        // negative id stands for no user, so the wait ends at the first id of zero or more, or
        // after 30 seconds with null.
        auto *users = UserModel::instance();
        if (!QTest::qWaitFor([&] { return users->findUserIdForAccount(accountState.data()) >= 0; }, 30000))
            return nullptr;
        // The account's user has to be made the current one first, since the model returned next
        // is that of whichever user is current. Tests call this before they cause changes, so that
        // the rows land in the model they read.
        users->setCurrentUserId(users->findUserIdForAccount(accountState.data()));
        return users->currentActivityModel();
    }

    /// Real conflicts through the engine: each name (a path below the folder) changed on
    /// the server and here between two runs. The conflict entries, as the activity list
    /// holds them.
    ActivityList makeConflicts(const QStringList &names)
    {
        // Both sides need a common starting point, so a base version is written here and synced
        // before the two changes. For "Home/file001.txt" the directory "Home" is created first, as
        // writeFile() does not do it.
        for (const auto &name : names) {
            QDir(root()).mkpath(QFileInfo(name).path());
            writeFile(root() + QLatin1Char('/') + name, "base");
        }
        syncOnce();
        for (const auto &name : names) {
            // The server's change and the local one both happen between two runs, so the next run
            // finds a file changed on both sides. A failed upload returns an empty list, which the
            // callers notice by its size.
            if (!server->putFile(user, name, serverVersion))
                return {};
            writeFile(root() + QLatin1Char('/') + name, localVersion);
        }
        // Searches the whole tree, so conflicts in subfolders are found too. The sorted relative
        // paths give the entries below a fixed order and with it fixed ids, whatever order the
        // file system lists them in.
        const auto conflictFiles = [this] {
            QStringList files;
            QDirIterator it(root(), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (Utility::isConflictFile(path))
                    files << QDir(root()).relativeFilePath(path);
            }
            files.sort();
            return files;
        };
        // One run may start before the local writes are noticed, so runs are repeated until there
        // are at least as many conflict copies as names.
        if (!runFolderUntil(*folderMan, folder, [&] { return conflictFiles().size() >= names.size(); }))
            return {};
        // From here on no further run is to change the files: the tests compare the folder's
        // contents before and after a choice, and a run in between would mix its own changes in.
        folderMan->setSyncEnabled(false);
        ActivityList conflicts;
        for (const auto &entry : conflictFiles()) {
            Activity activity;
            activity.type = Activity::SyncFileItemType;
            // Ids count from 1 in the order of the sorted paths: two conflicts get 1 and 2. The
            // file of an entry is the path of the conflict copy, not that of the plain file beside
            // it.
            activity.id = conflicts.size() + 1;
            activity.itemStatus = SyncFileItem::Conflict;
            activity.folderAlias = folder->alias();
            activity.file = entry;
            activity.accountName = accountState->account()->displayName();
            conflicts.append(activity);
        }
        return conflicts;
    }

    /// The folder's files and their contents, as "name=content", sorted.
    QStringList folderState() const
    {
        // Lists the top level of the folder alone and leaves hidden files out, so it suits tests
        // whose files lie directly in the folder.
        QStringList state;
        for (const auto &entry : QDir(root()).entryList(QDir::Files, QDir::Name)) {
            // The full name of a conflict copy is not known when the data tables are written, so a
            // fixed label takes its place. Two copies then show as two entries with the same
            // label, told apart by content.
            const QString name = Utility::isConflictFile(entry) ? QStringLiteral("<conflict copy>") : entry;
            state << name + QLatin1Char('=') + QString::fromUtf8(content(root() + QLatin1Char('/') + entry));
        }
        // The directory listing was sorted by the real names. With the label in place the order
        // changes: "<conflict copy>=…" comes before "a.txt=…", and the expected lists are written
        // in that order.
        state.sort();
        return state;
    }

private Q_SLOTS:
    void initTestCase()
    {
        TamberlyGui::registerQmlTypes();
        // The spy in openResolveConflictsDialog() stores the signal's window pointer in a variant,
        // which needs the type to be known to Qt's meta-type system.
        qRegisterMetaType<QQuickWindow *>();
        TamberlyPropagator::installAsDefault();
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
    }

    // Qt Test calls this after each test function and after each row of a data-driven one, also
    // when a check failed.
    void cleanup()
    {
        tearDown();
        // Back to "yes" as the answer, since the row that refuses the deletion sets "no" and later
        // tests would inherit it.
        prompts.answer(0);
    }

    void cleanupTestCase() { AccountManager::instance()->shutdown(); }

    // ---- The summary ----

    void summaryHeadline_data()
    {
        // "<folder>:<status>[!][~<file>]" ("!": unresolved conflicts; "~": a file of the
        // folder still being written), "offline", "online"
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("syncing");

        const QString synced = QStringLiteral("All synced!");
        const QString errors = QStringLiteral("Some files couldn't be synced!");
        // Conflicts are no failure: both versions were kept.
        const QString conflicts = QStringLiteral("Sync conflicts to resolve");
        const QString seeErrors = QStringLiteral("See below for errors");
        // The "(s)" is the text as written in the source: without a translation loaded, Qt fills
        // in the number and leaves the rest. countsOfOneReadAsEnglish() covers the wording with
        // the catalogue.
        const QString bothKept =
            QStringLiteral("Both versions of 1 file(s) were kept. Choose which to keep with \"Resolve conflicts\".");
        // With no steps, this row pins down what a connected account shows before any folder has
        // reported.
        QTest::newRow("no folder state yet") << QStringList() << synced << QString() << "ok" << false;
        QTest::newRow("success") << QStringList {"A:Success"} << synced << QString() << "ok" << false;
        QTest::newRow("error") << QStringList {"A:Error"} << errors << seeErrors << "error" << false;
        QTest::newRow("setup error") << QStringList {"A:SetupError"} << errors << seeErrors << "error" << false;
        QTest::newRow("problem with conflicts")
            << QStringList {"A:Problem!"} << conflicts << bothKept << "warning" << false;
        QTest::newRow("success with conflicts")
            << QStringList {"A:Success!"} << conflicts << bothKept << "warning" << false;
        // The status Problem alone decides nothing: with an old conflict item it is the warning
        // from the rows above, without one it reads as synced.
        QTest::newRow("problem without conflicts is a success")
            << QStringList {"A:Problem"} << synced << QString() << "ok" << false;
        QTest::newRow("undefined") << QStringList {"A:Undefined"} << "Preparing sync" << QString() << "running" << true;
        QTest::newRow("preparing") << QStringList {"A:SyncPrepare"} << "Preparing sync" << QString() << "running"
                                   << true;
        QTest::newRow("not yet started") << QStringList {"A:NotYetStarted"} << "Preparing sync" << QString()
                                         << "running" << true;
        QTest::newRow("running") << QStringList {"A:SyncRunning"} << "Preparing sync" << QString() << "running" << true;
        QTest::newRow("paused") << QStringList {"A:Paused"} << "Sync paused" << QString() << "pause" << false;
        QTest::newRow("abort requested") << QStringList {"A:SyncAbortRequested"} << "Sync paused" << QString()
                                         << "pause" << false;
        // The state is kept per folder: a good result from B says nothing about A, whose error
        // stays in the headline.
        QTest::newRow("another folder's success leaves the error")
            << QStringList {"A:Error", "B:Success"} << errors << seeErrors << "error" << false;
        QTest::newRow("another folder's success leaves the warning")
            << QStringList {"A:Success!", "B:Success"} << conflicts << bothKept << "warning" << false;
        // After the first two steps the error of A still shows. The third step is A's own success
        // and clears it; the last one checks that another result from B does not bring it back.
        QTest::newRow("the failed folder's own success clears it")
            << QStringList {"A:Error", "B:Success", "A:Success", "B:Success"} << synced << QString() << "ok" << false;
        QTest::newRow("offline") << QStringList {"offline"} << "Offline" << QString() << "offline" << false;
        QTest::newRow("offline folder change")
            << QStringList {"offline", "A:Success"} << "Offline" << QString() << "offline" << false;
        QTest::newRow("reconnecting shows all synced despite an error")
            << QStringList {"A:Error", "offline", "online"} << synced << QString() << "ok" << false;
        QTest::newRow("running after paused")
            << QStringList {"A:Paused", "A:SyncRunning"} << "Preparing sync" << QString() << "running" << true;
        // A file that could not go up because it is still being written is not synced.
        const QString waiting = QStringLiteral("Waiting for 1 file(s) to be written");
        const QString notUpYet = QStringLiteral("Not on the server yet: video.bin");
        // The detail line gives the file's name without its directory: "Films/video.bin" shows as
        // "video.bin". The icon is the one for running although syncing is false, as no run is
        // going on while the file is awaited.
        QTest::newRow("a file being written")
            << QStringList {"A:Success~Films/video.bin"} << waiting << notUpYet << "running" << false;
        QTest::newRow("another folder's success leaves the wait")
            << QStringList {"A:Success~video.bin", "B:Success"} << waiting << notUpYet << "running" << false;
        QTest::newRow("the file gone up ends the wait")
            << QStringList {"A:Success~video.bin", "A:Success"} << synced << QString() << "ok" << false;
        QTest::newRow("an error shows over the wait")
            << QStringList {"A:Success~video.bin", "B:Error"} << errors << seeErrors << "error" << false;
        // The error covers the wait without ending it: A has reported nothing new, so its file is
        // still remembered and shows again after B's success.
        QTest::newRow("the wait shows once the error is gone")
            << QStringList {"A:Success~video.bin", "B:Error", "B:Success"} << waiting << notUpYet << "running" << false;
        // The waiting files of both folders are counted together, 1 + 1 = 2, and listed in one
        // line.
        QTest::newRow("files of two folders")
            << QStringList {"A:Success~a.bin", "B:Success~b.bin"}
            << QStringLiteral("Waiting for 2 file(s) to be written")
            << QStringLiteral("Not on the server yet: a.bin, b.bin") << "running" << false;
    }

    void summaryHeadline()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        QFETCH(QString, icon);
        QFETCH(bool, syncing);

        AccountStatePtr state = connectedAccountState();
        SyncStatusSummary summary;
        // Binding the account comes before the steps: "offline" and "online" change the account's
        // state alone, and the summary has to learn of them from the account it is bound to.
        summary.setAccountState(state);
        for (const auto &step : steps) {
            if (step == QLatin1String("offline")) {
                state->setState(AccountState::Disconnected);
            } else if (step == QLatin1String("online")) {
                state->setState(AccountState::Connected);
            } else {
                // "A:Success~Films/video.bin" splits into the folder "A", the word "Success" and
                // the file "Films/video.bin". Without a "~" the list of files is empty, and that
                // is what ends an earlier wait of the same folder.
                const auto parts = step.split(QLatin1Char(':'));
                const auto statusAndFile = parts.at(1).split(QLatin1Char('~'));
                summary.applySyncResult(parts.at(0), result(statusAndFile.at(0)), statusAndFile.mid(1));
            }
        }
        QCOMPARE(summary.syncStatusString(), headline);
        QCOMPARE(summary.syncStatusDetailString(), detail);
        QCOMPARE(summary.syncIcon(), iconUrl(icon));
        QCOMPARE(summary.syncing(), syncing);
        // Outside a run no file count may be left over from progress shown earlier. Rows that are
        // syncing are not checked for a count here.
        if (!syncing)
            QCOMPARE(summary.totalFiles(), 0);
    }

    void summaryProgress_data()
    {
        QTest::addColumn<QList<qint64>>("sizes"); // files of the run
        QTest::addColumn<int>("done"); // the first `done` files are complete
        QTest::addColumn<QList<qint64>>("running"); // bytes done of the files after them
        QTest::addColumn<QString>("headline");
        QTest::addColumn<qint64>("completedBytes");
        QTest::addColumn<qint64>("totalBytes");
        QTest::addColumn<double>("progress");

        // (150 bytes + 1 file) of (600 bytes + 3 files): 25 %.
        QTest::newRow("second of three") << QList<qint64> {100, 200, 300} << 1 << QList<qint64> {50}
                                         << "Syncing file 2 of 3" << qint64(150) << qint64(600) << 0.25;
        // (0 + 0) of (0 + 2): nothing done, and no byte figures to show.
        QTest::newRow("empty files leave the detail line")
            << QList<qint64> {0, 0} << 0 << QList<qint64> {0} << "Syncing file 1 of 2" << qint64(0) << qint64(0) << 0.0;
        // Two running files beyond a total of one: the current file counts as the total,
        // (10 bytes + 0 files) of (10 bytes + 2 files): 83 %.
        QTest::newRow("current file beyond the total") << QList<qint64> {10} << 0 << QList<qint64> {5, 5}
                                                       << "Syncing file 2 of 2" << qint64(10) << qint64(10) << 0.83;
        // (1000 + 1) of (1000 + 1): 100 %.
        QTest::newRow("all done") << QList<qint64> {1000} << 1 << QList<qint64>() << "Syncing file 1 of 1"
                                  << qint64(1000) << qint64(1000) << 1.0;
    }

    void summaryProgress()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(int, done);
        QFETCH(QList<qint64>, running);
        QFETCH(QString, headline);
        QFETCH(qint64, completedBytes);
        QFETCH(qint64, totalBytes);
        QFETCH(double, progress);

        ProgressInfo info;
        // The totals of the run are built up first, from sizes alone. Then the first files are
        // marked complete, and the ones after them get their partial bytes, so the info looks like
        // one taken in the middle of a run.
        for (int i = 0; i < sizes.size(); ++i)
            info.adjustTotalsForFile(newFile(QStringLiteral("f%1").arg(i), sizes.at(i)));
        for (int i = 0; i < done; ++i)
            info.setProgressComplete(newFile(QStringLiteral("f%1").arg(i), sizes.at(i)));
        for (int i = 0; i < running.size(); ++i) {
            const int index = done + i;
            // A running file beyond the announced ones has no size in the table and takes its own
            // bytes as its size. With sizes {10} and running {5, 5}, f0 is 5 of 10 bytes along and
            // f1 is 5 of 5, which gives the 10 bytes done of that row.
            const qint64 size = index < sizes.size() ? sizes.at(index) : running.at(i);
            info.setProgressItem(newFile(QStringLiteral("f%1").arg(index), size), running.at(i));
        }

        AccountStatePtr state = connectedAccountState();
        SyncStatusSummary summary;
        summary.setAccountState(state);
        summary.applySyncResult(QStringLiteral("A"), result(QStringLiteral("SyncRunning")));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Preparing sync"));
        // Created after the run has been announced, so signals from entering the running state are
        // not counted below.
        QSignalSpy progressChanged(&summary, &SyncStatusSummary::syncProgressChanged);

        summary.applyProgressInfo(info);
        QCOMPARE(summary.syncStatusString(), headline);
        // The progress is given to two decimals: 151 of 603 is 0.2504 and is expected as 0.25, 10
        // of 12 is 0.8333 and is expected as 0.83. An unrounded value would fail this comparison.
        QCOMPARE(summary.syncProgress(), progress);
        // The finished run changes nothing: the progress stood at 1.0 before, so no signal is
        // sent. The other rows move it away from 1.0 once, even the one that goes to 0.0.
        QCOMPARE(progressChanged.count(), progress == 1.0 ? 0 : 1);
        QVERIFY(summary.syncing());
        // With no bytes in total there is nothing to put into "x of y", so the detail line must be
        // empty instead of showing zeros.
        if (totalBytes == 0) {
            QCOMPARE(summary.syncStatusDetailString(), QString());
        } else {
            const QString expected =
                QStringLiteral("%1 of %2")
                    .arg(Utility::octetsToString(completedBytes), Utility::octetsToString(totalBytes));
            // Compares the start alone: whatever the summary adds after the byte figures is not
            // fixed by this test.
            QVERIFY2(
                summary.syncStatusDetailString().startsWith(expected), qPrintable(summary.syncStatusDetailString()));
        }
        // A later state change of the running folder names the run without its numbers.
        summary.applySyncResult(QStringLiteral("A"), result(QStringLiteral("SyncRunning")));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Syncing"));
    }

    void summaryFollowsTheBoundAccountsFolders()
    {
        setUpFolder();
        writeFile(root() + QStringLiteral("/a.txt"), "a");
        // The summary is bound before the run, and the test passes it no result by hand: whatever
        // it shows has come from the folder itself.
        SyncStatusSummary summary;
        summary.setAccountState(accountState);
        QSignalSpy running(&summary, &SyncStatusSummary::syncingChanged);
        syncOnce();
        // By the end of the run the summary no longer shows it as syncing, so the recorded signals
        // are the evidence that it did in between.
        QVERIFY2(!running.isEmpty(), "the run showed as syncing");
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->syncStatusOk());
        QVERIFY(!summary.syncing());

        // A folder of another account does not move it.
        AccountStatePtr otherState = connectedAccountState();
        SyncStatusSummary otherSummary;
        otherSummary.setAccountState(otherState);
        // Watches for a signal rather than for the final text, because a summary that followed the
        // wrong folder could be back at "All synced!" by the time the run is over.
        QSignalSpy otherRunning(&otherSummary, &SyncStatusSummary::syncingChanged);
        writeFile(root() + QStringLiteral("/b.txt"), "b");
        syncOnce();
        QVERIFY(otherRunning.isEmpty());
    }

    // The shipped English catalogue reads a count of one as one: "1 file", not "1 file(s)".
    void countsOfOneReadAsEnglish()
    {
        QTranslator english;
        QVERIFY(english.load(QStringLiteral("client_en"), QStringLiteral(DRAVIK_GUI_CATALOGUE_DIR)));
        QVERIFY(QCoreApplication::installTranslator(&english));
        // A check that fails returns from the test early, and the guard still removes the
        // translator. Left installed, it would turn the "1 file(s)" that other tests expect into
        // "1 file".
        const auto remove = qScopeGuard([&english] { QCoreApplication::removeTranslator(&english); });

        SyncStatusSummary summary;
        summary.setAccountState(connectedAccountState());
        summary.applySyncResult(QStringLiteral("A"), result(QStringLiteral("Problem!")));
        QCOMPARE(summary.syncStatusDetailString(),
            QStringLiteral("Both versions of 1 file were kept. Choose which to keep with \"Resolve conflicts\"."));
        // The argument is in milliseconds: 60,000 reads as one minute, 120,000 as two, which takes
        // the singular and the plural form of the catalogue.
        QCOMPARE(Utility::durationToDescriptiveString1(60 * 1000), QStringLiteral("1 minute"));
        QCOMPARE(Utility::durationToDescriptiveString1(2 * 60 * 1000), QStringLiteral("2 minutes"));
    }

    // Once the last account is gone, the summary invites the user to add one instead of
    // keeping that account's last state.
    void summaryInvitesToAddAnAccountWhenNoneIsLeft()
    {
        AccountStatePtr state = connectedAccountState();
        SyncStatusSummary summary;
        summary.setAccountState(state);
        // Leaves a state behind that differs from the one for no account, so the change of the
        // headline further down is sure to come from load().
        summary.applySyncResult(QStringLiteral("A"), result(QStringLiteral("Paused")));
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Sync paused"));

        // The provider is set for the class, not for this summary, so other summaries would see it
        // too. The guard below resets it even if a check fails.
        SyncStatusSummary::setCurrentAccountProvider([] { return AccountStatePtr(); });
        const auto noProvider = qScopeGuard([] { SyncStatusSummary::setCurrentAccountProvider({}); });
        summary.load();
        QCOMPARE(summary.syncStatusString(), QStringLiteral("No account yet"));
        QCOMPARE(summary.syncStatusDetailString(), QStringLiteral("Add an account to start syncing."));
        QVERIFY(!summary.syncing());
        // The removed account's last changes no longer reach it.
        state->setState(AccountState::Disconnected);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("No account yet"));
    }

    // A run that leaves a file to the run that follows at once does not say that all is
    // synced.
    void summaryWaitsForTheFollowUpRun()
    {
        setUpFolder();
        SyncStatusSummary summary;
        summary.setAccountState(accountState);
        // What the summary says as each run ends, and whether it shows a run going on.
        QStringList saidWhenDone;
        QList<bool> syncingWhenDone;
        // Reads the summary at the moment a state change is announced. After syncOnce() returns,
        // the follow-up run may already have replaced what the summary said at the end of the
        // first one.
        connect(folderMan.get(), &FolderMan::folderSyncStateChange, &summary, [&](const Folder *changed) {
            const auto status = folder->syncResult().status();
            // Keeps just the ends of runs of this folder: Success and Problem are results, while
            // the states on the way there are passed over.
            if (changed == folder && (status == SyncResult::Success || status == SyncResult::Problem)) {
                saidWhenDone << summary.syncStatusString();
                syncingWhenDone << summary.syncing();
            }
        });
        const QString path = root() + QStringLiteral("/fresh.txt");
        writeFile(path, "fresh");
        // Ahead of the clock, so too new to send in the first run however quickly it comes.
        QVERIFY(FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() + 9));
        syncOnce();
        // Makes sure the run really left the file behind; had it gone up, the checks below would
        // prove nothing about waiting.
        QVERIFY(!server->stat(user, QStringLiteral("fresh.txt")));
        QVERIFY(!saidWhenDone.isEmpty());
        // The first entry belongs to the run that skipped the file. Later entries may rightly say
        // that everything is synced, so they are not looked at.
        QVERIFY2(saidWhenDone.first() != QStringLiteral("All synced!"), qPrintable(saidWhenDone.join(',')));
        QVERIFY(syncingWhenDone.first());
    }

    // A file a run could not send because it is still being written is listed by its
    // folder until it has gone up, or is gone; the summary says so meanwhile.
    void filesBeingWrittenAreListedUntilTheyGoUp()
    {
        setUpFolder();
        SyncStatusSummary summary;
        summary.setAccountState(accountState);
        // One reading of the clock serves for both files and for the later step back by 60
        // seconds, so the test does not depend on how long its own steps take.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString fresh = root() + QStringLiteral("/fresh.txt");
        const QString draft = root() + QStringLiteral("/draft.txt");
        for (const auto &path : {fresh, draft}) {
            writeFile(path, "fresh");
            // Ahead of the clock: too new to send however quickly the run comes.
            QVERIFY(FileSystem::setModTime(path, now + 9));
        }
        // The result each run finished with: the run that follows one leaving files behind
        // may have begun by the time it is read, and the folder's own result with it.
        QSignalSpy finished(folder, &Folder::syncFinished);
        syncOnce();
        QVERIFY(!finished.isEmpty());
        // The list is in the order of the names: draft.txt comes first although fresh.txt was
        // written first.
        QCOMPARE(folder->filesBeingWritten(), (QStringList {QStringLiteral("draft.txt"), QStringLiteral("fresh.txt")}));
        QVERIFY(!server->stat(user, QStringLiteral("fresh.txt")));
        // The result is handed over by hand, taken from the first finished signal and joined with
        // the folder's list, so the headline is checked for exactly that run.
        summary.applySyncResult(
            folder->alias(), finished.first().first().value<SyncResult>(), folder->filesBeingWritten());
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Waiting for 2 file(s) to be written"));

        // One is written out, the other removed by the program that wrote it.
        QVERIFY(FileSystem::setModTime(fresh, now - 60));
        QVERIFY(QFile::remove(draft));
        // Emptied so that the results read below are from runs after the two files changed.
        finished.clear();
        syncOnce();
        QVERIFY(!finished.isEmpty());
        QCOMPARE(server->fileContent(user, QStringLiteral("fresh.txt")), QByteArray("fresh"));
        // Both ways out of the list are covered by this one check: fresh.txt has gone up, and
        // draft.txt no longer exists.
        QCOMPARE(folder->filesBeingWritten(), QStringList());
        // Takes the last result this time, the newest one, where the first check needed the
        // oldest.
        summary.applySyncResult(
            folder->alias(), finished.last().first().value<SyncResult>(), folder->filesBeingWritten());
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
    }

    // ---- The activity list ----

    // Each synced change gets one row of its own: one row per change, however many runs
    // follow it, and a second save of the same file is a second row.
    void eachSyncedChangeIsARowOfItsOwn()
    {
        setUpFolder();
        ActivityListModel *model = currentActivities();
        QVERIFY(model);
        // Counts rows whose message is exactly this text, so a duplicate row shows as 2 and a
        // missing one as 0.
        const auto rowsSaying = [model](const QString &message) {
            int count = 0;
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->data(model->index(row), ActivityListModel::MessageRole).toString() == message)
                    ++count;
            }
            return count;
        };
        const QString path = root() + QStringLiteral("/notes.txt");
        const auto writeLocally = [&path](const QByteArray &content) {
            writeFile(path, content);
            // Old enough to be sent in the run that finds it.
            return FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - 10);
        };
        // A run that starts before the file watcher has told of a local write finds nothing:
        // the folder runs until the write has gone up.
        const auto syncUntilUploaded = [&](const QByteArray &content) {
            // The condition compares the content on the server, not the mere presence of the file,
            // since from the second save on a file of that name is already there.
            return runFolderUntil(
                *folderMan, folder, [&] { return server->fileContent(user, QStringLiteral("notes.txt")) == content; });
        };
        QVERIFY(writeLocally("one"));
        QVERIFY(syncUntilUploaded("one"));
        QCOMPARE(rowsSaying(QStringLiteral("You created notes.txt")), 1);
        const int rowsAfterTheChange = model->rowCount();
        // Two more runs with nothing to do: the number of rows must stay as it was, which would
        // fail if a run listed known changes again.
        syncOnce();
        syncOnce();
        QCOMPARE(model->rowCount(), rowsAfterTheChange);

        QVERIFY(writeLocally("two, longer"));
        QVERIFY(syncUntilUploaded("two, longer"));
        QCOMPARE(rowsSaying(QStringLiteral("You changed notes.txt")), 1);

        QVERIFY(server->putFile(user, QStringLiteral("notes.txt"), "three, from elsewhere"));
        syncOnce();
        QCOMPARE(content(path), QByteArray("three, from elsewhere"));
        // An update of a file known before, brought down from the server, is not news.
        QCOMPARE(rowsSaying(QStringLiteral("Synced notes.txt")), 0);

        QVERIFY(writeLocally("four, saved again"));
        QVERIFY(syncUntilUploaded("four, saved again"));
        // Two rows by now: one from the save of "two, longer" and one from this save. The change
        // that came from the server in between added none.
        QCOMPARE(rowsSaying(QStringLiteral("You changed notes.txt")), 2);
    }

    // A folder sync whose server folder is end-to-end encrypted: every run refuses it. The
    // header says that a folder cannot be synced and why, not that some files could not; the
    // activity list keeps one row for the folder however many runs refuse it.
    void aRefusedFolderHasAHeadlineOfItsOwnAndOneRow()
    {
        // Does not use setUpFolder(): the directory on the server has to exist and be marked as
        // encrypted before the folder that syncs it is added.
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        registerAccount()->setState(AccountState::Connected);
        QVERIFY(server->mkdir(user, QStringLiteral("Box")));
        server->setE2eeEncrypted(server->stat(user, QStringLiteral("Box"))->fileId, true);
        QVERIFY(addFolder(QStringLiteral("/Box")));
        ActivityListModel *model = currentActivities();
        QVERIFY(model);
        SyncStatusSummary summary;
        summary.setAccountState(accountState);
        const QString reason = QStringLiteral(
            "The server folder \"/Box\" is end-to-end encrypted: it cannot be synced as a folder of its own.");
        const auto rowsTellingIt = [model, &reason] {
            int count = 0;
            for (int row = 0; row < model->rowCount(); ++row) {
                const auto a = model->index(row).data(ActivityListModel::ActivityRole).value<Activity>();
                // Compares the beginning of the subject, so the row may go on after the reason and
                // still counts.
                if (a.subject.startsWith(reason))
                    ++count;
            }
            return count;
        };
        // Three refusals in a row: the count is checked after each run, so a second row would be
        // caught in the run that adds it.
        for (int run = 0; run < 3; ++run) {
            syncOnce();
            QCOMPARE(folder->syncResult().status(), SyncResult::Error);
            QCOMPARE(rowsTellingIt(), 1);
        }
        QCOMPARE(summary.syncStatusString(), QStringLiteral("A folder cannot be synced"));
        QCOMPARE(summary.syncStatusDetailString(), reason);
        QCOMPARE(summary.syncIcon(), iconUrl(QStringLiteral("error")));
    }

    // Rows of files that are gone from disk still say where they were: two files of one
    // name deleted in two folders are two rows with their folders, and a rename names
    // both names.
    void deletedAndRenamedRowsNameTheirFolder()
    {
        setUpFolder();
        ActivityListModel *model = currentActivities();
        QVERIFY(model);
        for (const auto &name : {QStringLiteral("Home/file010.txt"), QStringLiteral("Work/file010.txt"),
                 QStringLiteral("Home/file011.txt")}) {
            QVERIFY(QDir(root()).mkpath(QFileInfo(name).path()));
            // The content is the file's own path, so no two of the files are alike even where
            // their names are.
            writeFile(root() + QLatin1Char('/') + name, name.toUtf8());
        }
        QVERIFY(runFolderUntil(
            *folderMan, folder, [&] { return server->stat(user, QStringLiteral("Home/file011.txt")).has_value(); }));

        QVERIFY(QFile::remove(root() + QStringLiteral("/Home/file010.txt")));
        QVERIFY(QFile::remove(root() + QStringLiteral("/Work/file010.txt")));
        QVERIFY(
            QFile::rename(root() + QStringLiteral("/Home/file011.txt"), root() + QStringLiteral("/Home/file012.txt")));
        // Runs until the rename and both deletions have arrived on the server. Local changes may
        // reach the folder's runs at different times, so one run is not taken to be enough.
        QVERIFY(runFolderUntil(*folderMan, folder, [&] {
            return server->stat(user, QStringLiteral("Home/file012.txt")).has_value() &&
                !server->stat(user, QStringLiteral("Work/file010.txt")).has_value() &&
                !server->stat(user, QStringLiteral("Home/file010.txt")).has_value();
        }));

        QStringList rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QString message = model->data(model->index(row), ActivityListModel::MessageRole).toString();
            // The rows for the creation of the files are still in the list and are left out here.
            // What is kept pairs the message with the place shown, such as "You deleted
            // file010.txt | Home".
            if (message.startsWith(QLatin1String("You deleted")) || message.startsWith(QLatin1String("You renamed")))
                rows << message + QStringLiteral(" | ") +
                        model->data(model->index(row), ActivityListModel::DisplayLocationRole).toString();
        }
        rows.sort();
        QCOMPARE(rows,
            (QStringList {QStringLiteral("You deleted file010.txt | Home"),
                QStringLiteral("You deleted file010.txt | Work"),
                QStringLiteral("You renamed file011.txt to file012.txt | Home")}));
    }

    // ---- "Resolve conflicts" ----

    void resolveConflictsIsOfferedOnlyWhileAConflictIsListed()
    {
        ActivityListModel model;
        QSignalSpy changed(&model, &ActivityListModel::hasSyncConflictsChanged);
        ActivityList conflicts;
        for (int i = 1; i <= 2; ++i) {
            Activity a;
            a.type = Activity::SyncFileItemType;
            a.id = i;
            a.itemStatus = SyncFileItem::Conflict;
            a.file = QStringLiteral("c%1.txt").arg(i);
            conflicts << a;
            model.addSyncFileItemToActivityList(a);
        }
        QVERIFY(model.hasSyncConflicts());
        QCOMPARE(model.allConflicts().size(), 2);
        // One conflict is left after this, so the offer must stay. It goes with the removal of the
        // second.
        model.removeActivityFromActivityList(conflicts.at(0));
        QVERIFY(model.hasSyncConflicts());
        model.removeActivityFromActivityList(conflicts.at(1));
        QVERIFY2(!model.hasSyncConflicts(), "the button goes with the last conflict");
        // Two changes for four operations: the first conflict added and the last one removed.
        // Adding the second and removing the first leave the answer as it was and must send
        // nothing.
        QCOMPARE(changed.count(), 2);
        QVERIFY(model.allConflicts().isEmpty());

        model.addSyncFileItemToActivityList(conflicts.at(0));
        QVERIFY(model.hasSyncConflicts());
        model.slotRemoveAccount();
        QVERIFY2(!model.hasSyncConflicts(), "an emptied list has no conflicts");
    }

    // ---- The conflicts model ----

    void conflictsModelTicks()
    {
        ActivityList conflicts;
        for (int i = 1; i <= 3; ++i) {
            Activity a;
            a.type = Activity::SyncFileItemType;
            a.id = i;
            // No folder goes by this alias, so the rows exist and can be ticked but have no files
            // behind them. That keeps this test on the ticks and needs no server.
            a.folderAlias = QStringLiteral("gone");
            conflicts << a;
        }
        SyncConflictsModel model;
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setConflictActivities(conflicts);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(reset.count(), 1);
        // Rows of a folder that is gone are empty.
        QCOMPARE(
            model.index(0).data(int(SyncConflictsModel::SyncConflictRoles::ExistingFileName)).toString(), QString());
        // Copied entry by entry: a plain assignment would share the list's data, and comparing a
        // list with its own shared copy would not test the comparison of the entries.
        ActivityList copy;
        for (const auto &a : conflicts)
            copy << a;
        model.setConflictActivities(copy);
        QCOMPARE(reset.count(), 1); // an equal list causes no reset

        QSignalSpy allLocal(&model, &SyncConflictsModel::allConflictingSelectedChanged);
        const int localRole = int(SyncConflictsModel::SyncConflictRoles::ConflictSelected);
        // The answer is checked before each tick: with none, one or two of three rows ticked it
        // must be false. The third tick makes it true, hence the single signal below.
        for (int row = 0; row < 3; ++row) {
            QVERIFY(!model.allConflictingSelected());
            QVERIFY(model.setData(model.index(row), true, localRole));
        }
        QVERIFY(model.allConflictingSelected());
        QCOMPARE(allLocal.count(), 1);
        QVERIFY(model.setData(model.index(1), false, localRole));
        QVERIFY(!model.allConflictingSelected());
        QCOMPARE(allLocal.count(), 2);
        // Just the ticks can be edited; for a role that shows data setData() must refuse and
        // return false.
        QVERIFY(!model.setData(model.index(1), true, int(SyncConflictsModel::SyncConflictRoles::ExistingFileName)));

        model.selectAllExisting(true);
        QVERIFY(model.allExistingsSelected());
        for (int row = 0; row < 3; ++row)
            QVERIFY(model.index(row).data(int(SyncConflictsModel::SyncConflictRoles::ExistingSelected)).toBool());
        // Empty rows are left alone, ticked or not.
        model.applySolution();
        // With both versions ticked or one of them, a row without files must lead to no question
        // and no error message.
        QVERIFY(prompts.isEmpty());
    }

    void conflictsModelRowsShowBothVersionsAsTheyWere()
    {
        setUpFolder();
        const auto conflicts = makeConflicts({QStringLiteral("notes.txt")});
        QCOMPARE(conflicts.size(), 1);
        // A name from elsewhere that would climb out of the folder gives an empty row.
        Activity outside = conflicts.first();
        // The id differs from the 1 of the real conflict, so the two entries are not the same one
        // to the model.
        outside.id = 99;
        outside.file =
            QStringLiteral("../") + QFileInfo(dir->path()).fileName() + QStringLiteral("/x (conflicted copy).txt");
        SyncConflictsModel model;
        model.setConflictActivities({conflicts.first(), outside});
        QCOMPARE(model.rowCount(), 2);
        const auto role = [&model](int row, SyncConflictsModel::SyncConflictRoles r) {
            return model.index(row).data(int(r));
        };
        using R = SyncConflictsModel::SyncConflictRoles;
        QCOMPARE(role(0, R::ExistingFileName).toString(), QStringLiteral("notes.txt"));
        // After the conflict the plain name holds the server's version, 20 bytes, and the conflict
        // copy the local one, 25 bytes. Mixed-up versions would show here as swapped sizes.
        QCOMPARE(role(0, R::ExistingSize).toString(),
            QLocale().formattedDataSize(serverVersion.size(), 2, QLocale::DataSizeIecFormat));
        QCOMPARE(role(0, R::ConflictSize).toString(),
            QLocale().formattedDataSize(localVersion.size(), 2, QLocale::DataSizeIecFormat));
        QCOMPARE(role(0, R::ExistingPreviewUrl).toUrl(),
            QUrl(TrayImageSource::fileIconUrl(root() + QStringLiteral("/notes.txt"))));
        QVERIFY(!role(0, R::ConflictDate).toString().isEmpty());
        // The pair holds the path of the existing file first and of the conflict copy second. The
        // row of the refused path gives a pair of empty strings, so no path outside the folder is
        // passed on.
        QCOMPARE(model.filePaths(0).first, root() + QStringLiteral("/notes.txt"));
        QCOMPARE(model.filePaths(1), (QPair<QString, QString>()));
        QCOMPARE(role(1, R::ExistingFileName).toString(), QString());

        // A version that changed after the rows were built is not replaced on a choice
        // made about the old one.
        QVERIFY(model.setData(model.index(0), true, int(R::ConflictSelected)));
        // The edit comes after setConflictActivities() built the rows and makes the file grow from
        // 20 to 37 bytes, so the version on disk is no longer the one the user chose about.
        QFile base(root() + QStringLiteral("/notes.txt"));
        QVERIFY(base.open(QIODevice::Append));
        base.write(" and a newer edit");
        base.close();
        // Fetched before the solution is applied, so the check below does not depend on the row
        // still being there afterwards.
        const QString conflictCopy = model.filePaths(0).second;
        model.applySolution();
        QCOMPARE(content(root() + QStringLiteral("/notes.txt")), serverVersion + " and a newer edit");
        QCOMPARE(content(conflictCopy), localVersion);
        // The user is told once, and both files are still there as checked above: the edited one
        // with its edit, the copy untouched.
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().title, QStringLiteral("Conflict not resolved"));
    }

    // ---- The dialog ----

    // ---- File problems from the activity list ----

    void activityRowOpensItsFileProblemDialog_data()
    {
        QTest::addColumn<QString>("problem");
        QTest::newRow("conflict") << QStringLiteral("conflict");
        QTest::newRow("case clash") << QStringLiteral("case clash");
        QTest::newRow("name the server refuses") << QStringLiteral("invalid name");
    }

    // A sync leaves the problem in the tray's activity list; the user clicks its row,
    // the dialog for that file opens, and what the user chooses there happens on disk.
    void activityRowOpensItsFileProblemDialog()
    {
        QFETCH(QString, problem);
        // Where the file system does not meet this condition, two names that differ in case do not
        // clash, and there would be no problem row to click.
        if (problem == QLatin1String("case clash") && !Utility::fsCasePreserving())
            QSKIP("a case clash needs a case-preserving file system (testtraystatus_fileproblems)");
        setUpFolder();
        ActivityListModel *model = currentActivities();
        QVERIFY(model);

        QString shown; // what the row shows of the file
        if (problem == QLatin1String("conflict")) {
            // The conflict copy gets its entry in the run that follows the conflict's.
            writeFile(root() + QStringLiteral("/plan.txt"), "base");
            syncOnce();
            QVERIFY(server->putFile(user, QStringLiteral("plan.txt"), serverVersion));
            writeFile(root() + QStringLiteral("/plan.txt"), localVersion);
            syncOnce();
            QTRY_VERIFY_WITH_TIMEOUT(model->hasSyncConflicts(), 60000);
            // Turned off first, then waited for: in the other order a new run could begin between
            // the wait and the switch. The dialog needs the files to hold still.
            folderMan->setSyncEnabled(false);
            QTRY_VERIFY_WITH_TIMEOUT(!folderMan->isAnySyncRunning(), 60000);
            const auto copies = QDir(root()).entryList({QStringLiteral("plan (conflicted copy*")}, QDir::Files);
            QCOMPARE(copies.size(), 1);
            shown = copies.first();
        } else if (problem == QLatin1String("case clash")) {
            QVERIFY(server->putFile(user, QStringLiteral("notes.txt"), "lower"));
            QVERIFY(server->putFile(user, QStringLiteral("Notes.txt"), "upper"));
            syncOnce();
            folderMan->setSyncEnabled(false);
            // Which of the two names stays and which is reported is left open, so the search text
            // drops the first letter and matches "notes.txt" as well as "Notes.txt".
            shown = QStringLiteral("otes.txt");
        } else {
            // The server refuses the name when the file is uploaded.
            DevServerFault refused;
            refused.verb = "PUT";
            // Matches the one name alone, so that an upload under the name the user types later is
            // not refused.
            refused.pathPattern = QStringLiteral(".*/refused\\.txt");
            refused.count = -1;
            refused.status = 400;
            refused.contentType = "application/xml; charset=utf-8";
            refused.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:error xmlns:d=\"DAV:\" "
                           "xmlns:s=\"http://sabredav.org/ns\"><s:exception>Dravik\\DAV\\Exception\\InvalidPath"
                           "</s:exception><s:message>Refused name</s:message></d:error>";
            server->addFault(refused);
            writeFile(root() + QStringLiteral("/refused.txt"), "Require all denied");
            syncOnce();
            folderMan->setSyncEnabled(false);
            shown = QStringLiteral("refused.txt");
        }

        QQmlApplicationEngine parentEngine;
        QPointer<QQuickWindow> window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const auto hide = qScopeGuard([] { Systray::instance()->hideWindow(); });
        QQuickItem *list = findItem(window, QStringLiteral("activityList"));
        QVERIFY(list);
        QQuickItem *row = nullptr;
        // For the failure message only: it lists the texts the row search could have met, so that
        // a changed wording can be read from the test's output.
        const auto rowTexts = [list] {
            QStringList texts;
            QList<QQuickItem *> items {list};
            while (!items.isEmpty()) {
                QQuickItem *item = items.takeFirst();
                if (item->isVisible() && item->property("text").type() == QVariant::String)
                    texts << item->property("text").toString();
                items << item->childItems();
            }
            return texts.join(QStringLiteral(" | "));
        };
        // The assignment inside the condition is meant: the search is repeated until it finds a
        // row, and the item found is kept for the click.
        QTRY_VERIFY2_WITH_TIMEOUT(
            (row = visibleTextShowing(list, shown)), qPrintable(shown + QStringLiteral(" in ") + rowTexts()), 30000);
        click(window, row);

        if (problem == QLatin1String("conflict")) {
            ConflictDialog *dialog = nullptr;
            QTRY_VERIFY(dialog = shownDialog<ConflictDialog>());
            // The server's version lies under the plain name and the local one in the conflict
            // copy, which is why the row shows the name of the copy.
            QCOMPARE(dialog->solver()->remoteVersionFilename(), root() + QStringLiteral("/plan.txt"));
            QCOMPARE(dialog->solver()->localVersionFilename(), root() + QLatin1Char('/') + shown);
            // Keep the local version.
            QCheckBox *local = dialog->form().localVersionRadio;
            // Clicks near the left edge, where the box itself is drawn. The widget may be wider
            // than its box and label, and a click in the empty part to the right would not tick
            // it.
            QTest::mouseClick(local, Qt::LeftButton, Qt::NoModifier, QPoint(local->height() / 2, local->height() / 2));
            QVERIFY(dialog->form().localVersionRadio->isChecked());
            clickOk(dialog->form().buttonBox);
            QTRY_VERIFY(!shownDialog<ConflictDialog>());
            // One file is left: the local content has moved to the plain name and the conflict
            // copy is gone.
            QCOMPARE(folderState(), QStringList {QStringLiteral("plan.txt=") + QString::fromUtf8(localVersion)});
        } else if (problem == QLatin1String("case clash")) {
            CaseClashFilenameDialog *dialog = nullptr;
            QTRY_VERIFY(dialog = shownDialog<CaseClashFilenameDialog>());
            // The two names are compared as a set, as either of them may be the one on disk.
            const QStringList names {
                dialog->form().localVersionFilename->text(), dialog->form().remoteVersionFilename->text()};
            QVERIFY2(names.contains(QStringLiteral("notes.txt")) && names.contains(QStringLiteral("Notes.txt")),
                qPrintable(names.join(QLatin1Char(' '))));
            typeName(dialog->form().filenameLineEdit, QStringLiteral("Notes 2.txt"));
            clickOk(dialog->form().buttonBox);
            QTRY_VERIFY_WITH_TIMEOUT(!shownDialog<CaseClashFilenameDialog>(), 30000);
            // The next sync brings the renamed file as it is, and nothing is tagged.
            folderMan->setSyncEnabled(true);
            // Syncing was turned off for the dialog and has to be on for this run. It is turned
            // off again before the files are counted.
            syncOnce();
            folderMan->setSyncEnabled(false);
            const QStringList files = QDir(root()).entryList(QDir::Files, QDir::Name);
            QCOMPARE(files.size(), 2);
            QVERIFY2(files.contains(QStringLiteral("Notes 2.txt")), qPrintable(files.join(QLatin1Char(' '))));
        } else {
            InvalidFilenameDialog *dialog = nullptr;
            QTRY_VERIFY(dialog = shownDialog<InvalidFilenameDialog>());
            QVERIFY2(dialog->form().descriptionLabel->text().contains(QStringLiteral("refused.txt")),
                qPrintable(dialog->form().descriptionLabel->text()));
            typeName(dialog->form().filenameLineEdit, QStringLiteral("accepted.txt"));
            clickOk(dialog->form().buttonBox);
            QTRY_VERIFY_WITH_TIMEOUT(!shownDialog<InvalidFilenameDialog>(), 30000);
            // Syncing is still off, so what is compared here is the renaming the dialog did on
            // disk, not the effect of a later run.
            QCOMPARE(folderState(), QStringList {QStringLiteral("accepted.txt=Require all denied")});
            QVERIFY(!QFileInfo::exists(root() + QStringLiteral("/refused.txt")));
        }
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // A name the server lists as refused is left out like a name of the ignore list, but
    // not by the user's choice: it gets a row of its own saying which file and why, where
    // the files of the ignore list share one summary row. Its status stays that of an
    // ignored item, so its row offers no renaming.
    void aNameTheServerRefusesIsARowOfItsOwn()
    {
        // The ignore list of the user lies outside the test's folder, so the guard below removes
        // it again. It is written before the folder is set up, so that it is in place for the
        // folder's first run.
        const QString userList = ConfigFile().excludeFile(ConfigFile::UserScope);
        QVERIFY(QDir().mkpath(QFileInfo(userList).absolutePath()));
        writeFile(userList, "*~\n");
        const auto dropUserList = qScopeGuard([&] { QFile::remove(userList); });
        setUpFolder();
        ActivityListModel *model = currentActivities();
        QVERIFY(model);
        writeFile(root() + QStringLiteral("/.htaccess"), "Require all denied");
        writeFile(root() + QStringLiteral("/notes.txt~"), "backup");
        syncOnce();

        const auto rows = [model] {
            QStringList rows;
            for (int row = 0; row < model->rowCount(); ++row) {
                const auto a = model->index(row).data(ActivityListModel::ActivityRole).value<Activity>();
                // File, reason and status in one line, such as "notes.txt~: … (n)", so that one
                // comparison covers the three and a failure prints the whole list.
                rows << QStringLiteral("%1: %2 (%3)").arg(a.file, a.subject).arg(int(a.itemStatus));
            }
            return rows;
        };
        const QString refused = QStringLiteral(".htaccess: The filename is blacklisted on the server. (%1)")
                                    .arg(int(SyncFileItem::FileIgnored));
        QTRY_VERIFY2_WITH_TIMEOUT(rows().contains(refused), qPrintable(rows().join(QLatin1Char('\n'))), 30000);
        // Both rows carry the status of an ignored file; what differs is the reason, the server's
        // list for one and the ignore list for the other.
        QVERIFY2(rows().contains(QStringLiteral(
                     "notes.txt~: Files from the ignore list as well as symbolic links are not synced. (%1)")
                                     .arg(int(SyncFileItem::FileIgnored))),
            qPrintable(rows().join(QLatin1Char('\n'))));
    }

    // The server refuses an upload for lack of space: the tray lists it with "Retry all
    // uploads". Once the server has room again, the user clicks it and the file goes up at
    // once, where the refusal would otherwise hold it back for a while.
    void retryAllUploadsSendsTheRefusedFileAgain()
    {
        setUpFolder();
        ActivityListModel *model = currentActivities();
        QVERIFY(model);
        DevServerFault full;
        full.verb = "PUT";
        full.pathPattern = QStringLiteral(".*/report\\.txt");
        full.count = -1;
        // HTTP 507 is "Insufficient Storage", the answer of a WebDAV server without room for the
        // upload.
        full.status = 507;
        server->addFault(full);
        const QString path = root() + QStringLiteral("/report.txt");
        writeFile(path, "quarterly figures");
        QVERIFY(FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - 10));
        const QString refused = QStringLiteral("There is insufficient space available on the server for some uploads.");
        // Searches by the action text and not by the message of a single file, since the row
        // speaks for the refused uploads together.
        const auto listed = [model, &refused] {
            for (int row = 0; row < model->rowCount(); ++row) {
                if (model->index(row).data(ActivityListModel::ActionTextRole).toString() == refused)
                    return true;
            }
            return false;
        };
        QVERIFY(runFolderUntil(*folderMan, folder, listed));
        QVERIFY2(listed(), "the refusal should be listed");
        // This entry is what would hold the file back in the next runs. It is checked here so that
        // its absence after the click means something.
        QVERIFY(folder->journalDb().errorBlacklistEntry(QStringLiteral("report.txt")).isValid());
        QVERIFY(!server->stat(user, QStringLiteral("report.txt")));
        // The server accepts uploads again from here on, before the window is even shown: what
        // keeps the file from going up now is the entry on the client's side.
        server->clearFaults();

        QQmlApplicationEngine parentEngine;
        QPointer<QQuickWindow> window = showTrayWindow(parentEngine);
        QVERIFY(window);
        const auto hide = qScopeGuard([] { Systray::instance()->hideWindow(); });
        QQuickItem *list = findItem(window, QStringLiteral("activityList"));
        QVERIFY(list);
        QQuickItem *retry = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(retry = visibleTextShowing(list, QStringLiteral("Retry all uploads")), 30000);
        // The search goes breadth first and so meets the button before the label inside it. This
        // check makes sure that the click goes to the button.
        QVERIFY(retry->inherits("QQuickAbstractButton"));
        click(window, retry);
        // The refusal no longer holds the file back, and a run sends it.
        QVERIFY(!folder->journalDb().errorBlacklistEntry(QStringLiteral("report.txt")).isValid());
        // The test starts no run itself: the upload has to come from a run that follows the click.
        QTRY_COMPARE_WITH_TIMEOUT(
            server->fileContent(user, QStringLiteral("report.txt")), QByteArray("quarterly figures"), 60000);
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void dialogResolvesConflicts_data()
    {
        QTest::addColumn<QStringList>("clicks"); // object names; "row<n>:<local|server>" ticks one version
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("promptAnswer"); // 0: yes, 1: no
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("questions");

        const QString local = QString::fromUtf8(localVersion);
        const QString remote = QString::fromUtf8(serverVersion);
        const QStringList untouched {QStringLiteral("<conflict copy>=") + local,
            QStringLiteral("<conflict copy>=") + local, QStringLiteral("a.txt=") + remote,
            QStringLiteral("b.txt=") + remote};
        // Ticking both versions keeps both: the server's stays under the plain name and the local
        // copy gets a numbered name, "a_1.txt" for "a.txt". Nothing is deleted, so nothing is
        // asked.
        QTest::newRow("keep both") << QStringList {"allLocalVersions", "allServerVersions"} << "resolveButton" << 0
                                   << QStringList {QStringLiteral("a.txt=") + remote,
                                          QStringLiteral("a_1.txt=") + local, QStringLiteral("b.txt=") + remote,
                                          QStringLiteral("b_1.txt=") + local}
                                   << 0;
        QTest::newRow("keep local, ticked row by row")
            << QStringList {"row0:local", "row1:local"} << "resolveButton" << 0
            << QStringList {QStringLiteral("a.txt=") + local, QStringLiteral("b.txt=") + local} << 0;
        // Keeping just the server's version deletes the local copy, so there is one question per
        // file, two in total.
        QTest::newRow("keep the server's, confirmed")
            << QStringList {"allServerVersions"} << "resolveButton" << 0
            << QStringList {QStringLiteral("a.txt=") + remote, QStringLiteral("b.txt=") + remote} << 2;
        // A "no" to the first question does not stop the second: both are asked, and both
        // conflicts stay.
        QTest::newRow("keep the server's, refused")
            << QStringList {"allServerVersions"} << "resolveButton" << 1 << untouched << 2;
        QTest::newRow("a row without a tick is left alone")
            << QStringList {"row0:local"} << "resolveButton" << 0
            << QStringList {QStringLiteral("<conflict copy>=") + local, QStringLiteral("a.txt=") + local,
                   QStringLiteral("b.txt=") + remote}
            << 0;
        QTest::newRow("nothing ticked") << QStringList() << "resolveButton" << 0 << untouched << 0;
        // The ticks are set as for keeping both, so the unchanged folder shows that a tick alone
        // does nothing until it is confirmed.
        QTest::newRow("cancel") << QStringList {"allLocalVersions", "allServerVersions"} << "cancelButton" << 0
                                << untouched << 0;
    }

    void dialogResolvesConflicts()
    {
        QFETCH(QStringList, clicks);
        QFETCH(QString, button);
        QFETCH(int, promptAnswer);
        QFETCH(QStringList, after);
        QFETCH(int, questions);
        // Set before the dialog opens, because the questions are answered as they come up.
        prompts.answer(promptAnswer);

        setUpFolder();
        // Through the activity list, as the tray hands them over.
        ActivityListModel activities(accountState.data(), nullptr);
        for (const auto &conflict : makeConflicts({QStringLiteral("a.txt"), QStringLiteral("b.txt")}))
            activities.addSyncFileItemToActivityList(conflict);
        QCOMPARE(activities.allConflicts().size(), 2);

        QQmlApplicationEngine parentEngine;
        const QPointer<QQuickWindow> dialog = openResolveConflictsDialog(parentEngine, activities.allConflicts());
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Solve sync conflicts"));
        QVERIFY(dialog->minimumWidth() >= 600 && dialog->minimumHeight() >= 800);
        auto *list = findItem(dialog, QStringLiteral("conflictList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 2);
        QCOMPARE(findItem(dialog, QStringLiteral("conflictsHeading"))->property("text").toString(),
            QStringLiteral("2 files in conflict"));

        QList<QQuickItem *> rows;
        // The view's content item can hold other items besides the rows. Those without a
        // "localVersion" inside are not rows and are left out.
        for (auto *child : list->property("contentItem").value<QQuickItem *>()->childItems()) {
            if (findItem(child, QStringLiteral("localVersion")))
                rows << child;
        }
        // The order of child items need not be the order on screen, so the rows are sorted by
        // height: "row0" is the one at the top, here a.txt.
        std::sort(rows.begin(), rows.end(), [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        QCOMPARE(rows.size(), 2);
        for (const auto &name : clicks) {
            if (name.startsWith(QLatin1String("row"))) {
                // "row1:local" gives the digit at position 3, so the names in the table can
                // address rows 0 to 9, as far as there are rows.
                auto *row = rows.at(name.mid(3, 1).toInt());
                auto *version = findItem(row,
                    name.endsWith(QLatin1String("local")) ? QStringLiteral("localVersion")
                                                          : QStringLiteral("serverVersion"));
                QVERIFY(version);
                // Searched in two steps: the check box has the same name in both versions, so it
                // must be looked up within the version that is meant.
                click(dialog, findItem(version, QStringLiteral("versionCheckBox")));
            } else {
                click(dialog, findItem(dialog, name));
            }
        }
        const QStringList before = folderState();
        click(dialog, findItem(dialog, button));
        // The guarded pointer turns null when the window is deleted, so this waits for the dialog
        // to be really gone and not just hidden.
        QTRY_VERIFY(!dialog);
        // One question after the other, each asked once the one before is answered.
        QTRY_COMPARE(prompts.size(), questions);
        QTRY_COMPARE(folderState(), after);
        for (const auto &prompt : qAsConst(prompts))
            QCOMPARE(prompt.title, QStringLiteral("Confirm deletion"));
        // A second look at the cancelled dialog, this time against the state read just before the
        // click instead of the one from the table.
        if (button == QLatin1String("cancelButton"))
            QCOMPARE(folderState(), before);
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    // Two files of one name in different folders: each row says which folder holds its
    // file, so the user knows which of the two a choice is about.
    void dialogShowsTheFolderOfEachConflict()
    {
        setUpFolder();
        ActivityListModel activities(accountState.data(), nullptr);
        const auto conflicts = makeConflicts({QStringLiteral("Home/file001.txt"), QStringLiteral("Work/file001.txt")});
        QCOMPARE(conflicts.size(), 2);
        for (const auto &conflict : conflicts)
            activities.addSyncFileItemToActivityList(conflict);

        QQmlApplicationEngine parentEngine;
        const QPointer<QQuickWindow> dialog = openResolveConflictsDialog(parentEngine, activities.allConflicts());
        QVERIFY(dialog);
        // This test makes no choice, so the dialog is still open at its end. The guard closes it
        // also after a failed check, and does nothing if the window is already gone.
        const auto close = qScopeGuard([&dialog] {
            if (dialog)
                Systray::instance()->destroyDialog(dialog);
        });
        auto *list = findItem(dialog, QStringLiteral("conflictList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 2);

        // What each row shows: the file's name and, beside it, its folder.
        QStringList shown;
        for (auto *row : list->property("contentItem").value<QQuickItem *>()->childItems()) {
            auto *name = findItem(row, QStringLiteral("conflictFileName"));
            auto *folderLabel = findItem(row, QStringLiteral("conflictFolder"));
            // Children of the list that are not conflict rows lack these two labels and are passed
            // over. The comparison below still fails if a row is missing.
            if (!name || !folderLabel)
                continue;
            QVERIFY2(folderLabel->isVisible() && folderLabel->width() > 0, "the folder is not shown");
            // The name must end where the folder begins or before it: a name at 10 that is 90 wide
            // needs the folder at 100 or further right.
            QVERIFY2(name->x() + name->width() <= folderLabel->x(), "the folder is drawn over the name");
            shown << name->property("text").toString() + QLatin1Char(' ') + folderLabel->property("text").toString();
        }
        shown.sort();
        // The folder is shown as a full path in the platform's own notation, so the expected text
        // converts the separators too.
        QCOMPARE(shown,
            (QStringList {QStringLiteral("file001.txt ") + QDir::toNativeSeparators(root() + QStringLiteral("/Home")),
                QStringLiteral("file001.txt ") + QDir::toNativeSeparators(root() + QStringLiteral("/Work"))}));

        // The picture is an extra for runs that draw on an X server. Elsewhere the checks above
        // are the whole test.
        if (GuiTest::drawsOnXServer()) {
            // The file icons arrive before the picture is taken.
            QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(dialog), 0, 30000);
            QVERIFY(GuiTest::saveScreenshot(dialog, QStringLiteral("resolve-conflicts-dialog")));
        }
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }
};

DRAVIK_QUICK_TEST_MAIN(TestTrayStatus)

#include "testtraystatus.moc"
