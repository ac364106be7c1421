// The program's questions as a user meets them: the built program, started with an account
// on a private X server, asks; what it shows is read from its window report (the window's
// modality, texts, buttons and the widget that has the keyboard), and the user answers with
// the keyboard and the mouse of the X server (xdotool). Also how it ends with a window open.

#include "applicationtest.h"

#include <QRegularExpression>
#include <QWidget>

using namespace TBK;
using namespace ApplicationTest;

// Fails the test with `statement` when it is false, after the windows and the log of `program`.
#define QVERIFY_SHOWN(statement, program)                                                                              \
    do {                                                                                                               \
        if (!(statement)) {                                                                                            \
            (program).dump();                                                                                          \
            QTest::qFail(#statement, __FILE__, __LINE__);                                                              \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)

namespace {
const QString mainDialogTitle = QStringLiteral("Dravik Derod");
const QString settingsTitle = QStringLiteral("Dravik Derod Settings");
const QString user = QStringLiteral("alice");

QRect rectOf(const QJsonValue &value)
{
    const QJsonObject r = value.toObject();
    return QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
        r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
}

QString describe(const QJsonArray &windows)
{
    return QString::fromUtf8(QJsonDocument(windows).toJson(QJsonDocument::Compact));
}

// The X window that shows `title`, as the X server names it; empty while there is none.
QString xWindowTitled(const QString &title)
{
    QString ids;
    if (xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')},
            &ids) != 0)
        return {};
    return ids.split(QLatin1Char('\n')).first();
}

// The text of a window's named label; empty while there is none.
QString labelText(const QJsonObject &window, const QString &name)
{
    for (const auto &value : window.value(QStringLiteral("labels")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == name)
            return value.toObject().value(QStringLiteral("text")).toString();
    }
    return {};
}

// Where on the screen the middle of a window's entry named `name` is: a Qt Quick item of
// that name, or a button, label or menu entry of that text (mnemonics aside); a null point
// while there is none or it is disabled.
QPoint screenPointOf(const QJsonObject &window, const QString &name)
{
    const QPoint origin = rectOf(window.value(QStringLiteral("geometry"))).topLeft();
    for (const QString &list :
        {QStringLiteral("items"), QStringLiteral("buttons"), QStringLiteral("labels"), QStringLiteral("actions")}) {
        for (const auto &value : window.value(list).toArray()) {
            const QJsonObject entry = value.toObject();
            const bool named = entry.value(QStringLiteral("name")).toString() == name ||
                entry.value(QStringLiteral("text")).toString().remove(QLatin1Char('&')) == name;
            if (named && entry.value(QStringLiteral("enabled")).toBool())
                return origin + rectOf(entry.value(QStringLiteral("geometry"))).center();
        }
    }
    return {};
}

// Whether the window's named item (a check box) is checked.
bool checkedIn(const QJsonObject &window, const QString &name)
{
    for (const auto &value : window.value(QStringLiteral("items")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() == name)
            return value.toObject().value(QStringLiteral("checked")).toBool();
    }
    return false;
}

// The shown row of a window's named view whose text is `text` (the first row for an empty
// text: a folder list's row draws its folder itself); empty while there is none.
QRect shownRow(const QJsonObject &window, const QString &view, const QString &text)
{
    for (const auto &value : window.value(QStringLiteral("views")).toArray()) {
        if (value.toObject().value(QStringLiteral("name")).toString() != view)
            continue;
        for (const auto &row : value.toObject().value(QStringLiteral("shownRows")).toArray()) {
            if (row.toObject().value(QStringLiteral("text")).toString() == text)
                return rectOf(row.toObject().value(QStringLiteral("geometry")));
        }
    }
    return {};
}

const QString folderRow; // the folder list's row of the synced folder

/// A folder whose entries nobody may remove, the superuser included (immutable), for as
/// long as the object lives; `kept` tells whether the file system allowed it.
struct KeptEntries
{
    explicit KeptEntries(const QString &folder)
        : path(folder)
    {
        if (::geteuid() != 0) {
            kept = QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            return;
        }
        kept = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
    }
    ~KeptEntries()
    {
        if (::geteuid() != 0)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        else if (kept)
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
    }
    KeptEntries(const KeptEntries &) = delete;
    KeptEntries &operator=(const KeptEntries &) = delete;

    QString path;
    bool kept = false;
};

/// The built program of one test, started with alice's account on the development server
/// (her folder synced to "Sync"), as a user starts it on the test's X server; quit at the end.
class Program
{
public:
    ~Program()
    {
        if (process && process->state() == QProcess::Running) {
            const bool answered = session.run({QStringLiteral("--quit")}).exitCode == 0;
            const bool ended = GuiTest::ended(process, processTimeoutMs);
            if (!ended) {
                process->kill();
                process->waitForFinished();
            }
            // A program that outlives its quit is a fault of the program, not the test's to
            // tidy away.
            if (!(answered && ended) && !QTest::currentTestFailed())
                QTest::qFail("the program did not end on \"--quit\"", __FILE__, __LINE__);
        }
    }

    /// Sets the account up (with `setUpArguments`) and writes `settings` into the settings
    /// file; the test failed when it could not.
    void setUp(const QStringList &setUpArguments = {}, const QMap<QString, QString> &settings = {},
        bool issuedAppPassword = false)
    {
        QString error;
        if (!setUpSyncedAccount(
                server, session, &error, QString(), issuedAppPassword ? &appPassword : nullptr, setUpArguments)) {
            QTest::qFail(qPrintable(QStringLiteral("the account was not set up: ") + error), __FILE__, __LINE__);
            return;
        }
        QSettings file(session.settingsFile(), QSettings::IniFormat);
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            file.setValue(it.key(), it.value());
    }

    /// Starts the set-up program with `environment` and waits until the server's welcome
    /// file (or its placeholder) is in the folder; the test failed when it did not come.
    void run(const QMap<QString, QString> &environment = {})
    {
        launch(environment);
        const auto synced = [this] {
            return !QDir(session.syncFolder()).entryList({QStringLiteral("welcome.txt*")}, QDir::Files).isEmpty();
        };
        if (!QTest::qWaitFor(synced, 2 * processTimeoutMs))
            QTest::qFail(qPrintable(QStringLiteral("the folder did not sync: ") + log.poll()), __FILE__, __LINE__);
    }

    /// Starts the program with `environment`, reporting its windows.
    void launch(QMap<QString, QString> environment = {})
    {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DRAVIK_WINDOW_REPORT"), reportPath());
        process = session.start(
            {QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")}, environment);
        log.process = process.get();
    }

    void start(const QStringList &setUpArguments = {}, const QMap<QString, QString> &settings = {},
        const QMap<QString, QString> &environment = {})
    {
        setUp(setUpArguments, settings);
        if (!QTest::currentTestFailed())
            run(environment);
    }

    /// The settings file's value of `key` of the account's folder (of the first, when it has
    /// several); invalid when it has none.
    QVariant folderSetting(const QString &key) const
    {
        QSettings file(session.settingsFile(), QSettings::IniFormat);
        for (const char *group : {"Folders", "Multifolders", "FoldersWithPlaceholders"}) {
            file.beginGroup(QStringLiteral("Accounts/0/") + QLatin1String(group));
            const QStringList aliases = file.childGroups();
            if (!aliases.isEmpty())
                return file.value(aliases.first() + QLatin1Char('/') + key, QStringLiteral("(unset)"));
            file.endGroup();
        }
        return {};
    }

    bool hasFolder() const { return folderSetting(QStringLiteral("localPath")).isValid(); }

    QString reportPath() const { return session.home.filePath(QStringLiteral("windows.json")); }

    /// Where the file manager talks to the program.
    QString socketApiPath() const { return session.home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi")); }

    /// The server has this computer's copy of the account wiped, and a change in its folder
    /// lets the account learn of it; whether the order was taken.
    bool orderRemoteWipe()
    {
        if (server.orderRemoteWipe(user, appPassword) != 1)
            return false;
        QFile file(session.syncFolder() + QStringLiteral("/new.txt"));
        return file.open(QIODevice::WriteOnly) && file.write("new") == 3;
    }

    QJsonArray windows() const { return reportedWindows(reportPath()); }

    QJsonObject window(const QString &title) const
    {
        return windowWhere([&title](const QJsonObject &w) { return w.value(QStringLiteral("title")) == title; });
    }

    /// The window titled `title` once the report lists it (the X server may show it a
    /// moment earlier); empty when it did not come.
    QJsonObject shown(const QString &title) const
    {
        QJsonObject found;
        (void)QTest::qWaitFor([&] { return !(found = window(title)).isEmpty(); }, processTimeoutMs);
        return found;
    }

    QJsonObject windowWhere(const std::function<bool(const QJsonObject &)> &matches) const
    {
        for (const auto &value : windows()) {
            if (matches(value.toObject()))
                return value.toObject();
        }
        return {};
    }

    /// The message box whose text is `text`; empty while there is none.
    QJsonObject box(const QString &text) const
    {
        return windowWhere([&text](const QJsonObject &w) {
            return w.value(QStringLiteral("class")) == "QMessageBox" &&
                labelText(w, QStringLiteral("qt_msgbox_label")) == text;
        });
    }

    /// Whether the main window tells that everything is synced, within a while.
    bool synced() const
    {
        const auto allSynced = [this] {
            for (const auto &value : window(mainDialogTitle).value(QStringLiteral("items")).toArray()) {
                const QJsonObject item = value.toObject();
                if (item.value(QStringLiteral("name")) == "syncStatusText")
                    return item.value(QStringLiteral("text")).toString() == QLatin1String("All synced!");
            }
            return false;
        };
        return QTest::qWaitFor(allSynced, processTimeoutMs);
    }

    /// What a failure shows: the windows and the program's log.
    void dump()
    {
        // Longer than a failure message holds.
        qInfo().noquote() << describe(windows()) << '\n' << log.poll();
    }

    /// Clicks (with `button`) the middle of the entry `name` of the window that `find` gives,
    /// once it is there; again while `done` is false, as a user does whose click landed
    /// before the window took it. Whether `done` came.
    bool clickUntil(const std::function<QJsonObject()> &find, const QString &name, const std::function<bool()> &done,
        int button = 1)
    {
        for (int again = 0; again < 3; ++again) {
            QPoint point;
            if (!QTest::qWaitFor([&] { return !(point = screenPointOf(find(), name)).isNull(); }, processTimeoutMs))
                return false;
            clickAt(point, button);
            if (QTest::qWaitFor(done, 10000))
                return true;
        }
        return false;
    }

    bool clickUntil(const QString &title, const QString &name, const std::function<bool()> &done, int button = 1)
    {
        return clickUntil([this, title] { return window(title); }, name, done, button);
    }

    static void clickAt(const QPoint &point, int button = 1)
    {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(point.x()),
            QString::number(point.y()), QStringLiteral("click"), QString::number(button)});
    }

    /// The user presses `key` (an X key name) in the window titled `title`, given the
    /// keyboard first as a window manager gives it to a window that opens; whether the
    /// window went.
    static bool pressIn(const QString &title, const QString &key)
    {
        for (int again = 0; again < 3; ++again) {
            const QString id = xWindowTitled(title);
            if (id.isEmpty())
                return true;
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id, QStringLiteral("key"), key});
            if (QTest::qWaitFor([&title] { return xWindowTitled(title).isEmpty(); }, 10000))
                return true;
        }
        return false;
    }

    /// The user answers the box titled `title` with `key`; whether it went, as the program
    /// reports it (it has gone on past the box).
    bool answer(const QString &title, const QString &key) const
    {
        return pressIn(title, key) && QTest::qWaitFor([&] { return window(title).isEmpty(); }, processTimeoutMs);
    }

    /// The settings window, opened from the main window's account menu; whether it came.
    bool openSettings()
    {
        if (!QTest::qWaitFor([this] { return !xWindowTitled(mainDialogTitle).isEmpty(); }, processTimeoutMs))
            return false;
        const auto settingsShown = [this] { return !window(settingsTitle).isEmpty(); };
        for (int again = 0; again < 3 && !settingsShown(); ++again) {
            if (!clickUntil(mainDialogTitle, QStringLiteral("currentAccountButton"),
                    [this] { return !screenPointOf(window(mainDialogTitle), QStringLiteral("Settings")).isNull(); }))
                continue;
            clickUntil(mainDialogTitle, QStringLiteral("Settings"), settingsShown);
        }
        return QTest::qWaitFor([this] { return !xWindowTitled(settingsTitle).isEmpty(); }, processTimeoutMs);
    }

    /// The context menu of the settings window's folder list at its row `text` (the folder's
    /// alias, or a sub-folder's name), and a click on its entry `entry`; whether it was there.
    bool folderListMenu(const QString &text, const QString &entry)
    {
        const auto menu = [this] {
            return windowWhere([](const QJsonObject &w) { return w.value(QStringLiteral("class")) == "QMenu"; });
        };
        for (int again = 0; again < 3; ++again) {
            QRect row;
            if (!QTest::qWaitFor(
                    [&] {
                        return !(row = shownRow(window(settingsTitle), QStringLiteral("_folderList"), text)).isEmpty();
                    },
                    processTimeoutMs))
                return false;
            const QPoint origin = rectOf(window(settingsTitle).value(QStringLiteral("geometry"))).topLeft();
            clickAt(origin + QPoint(row.left() + 40, row.center().y()), 3);
            if (QTest::qWaitFor([&] { return !screenPointOf(menu(), entry).isNull(); }, 10000))
                return clickUntil(menu, entry, [&] { return menu().isEmpty(); });
            // A menu without the entry goes with Escape.
            xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
        }
        return false;
    }

    DevServer server;
    Session session;
    /// The app password the server issued, when setUp() asked for one (a remote wipe can
    /// be ordered for it).
    QString appPassword;
    std::unique_ptr<QProcess> process;
    LogReader log {nullptr, {}};
};
} // namespace

class TestApplicationQuestions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("needs an X server: run through ctest");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is missing (tools/install-deps.sh installs it)");
    }

    // ---- Questions that can remove the user's files or settings: Enter and Space keep them ----

    // The file manager's "Delete" on a conflict copy and on a folder the server never had.
    void fileManagersDeletionKeepsOnKeys()
    {
        Program program;
        program.setUp();
        if (QTest::currentTestFailed())
            return;
        // The user's ignore list keeps the folder off the server however long the questions
        // take: a new folder that is not ignored goes up with the next run, and a synced
        // folder is no longer one the menu deletes.
        QVERIFY(QDir().mkpath(program.session.configDir()));
        QFile ignored(program.session.configDir() + QStringLiteral("/sync-exclude.lst"));
        QVERIFY(ignored.open(QIODevice::WriteOnly));
        ignored.write("Drafts\n");
        ignored.close();
        program.run();
        if (QTest::currentTestFailed())
            return;
        const QString local = program.session.syncFolder();
        const QString copy = local + QStringLiteral("/welcome (conflicted copy 2026-01-01 000000).txt");
        const QString folder = local + QStringLiteral("/Drafts");
        QVERIFY(QDir().mkpath(folder));
        QFile file(copy);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("mine");
        file.close();
        QFile inside(folder + QStringLiteral("/draft.txt"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();

        QLocalSocket fileManager;
        fileManager.connectToServer(program.socketApiPath());
        QVERIFY(fileManager.waitForConnected(processTimeoutMs));
        const auto askToDelete = [&fileManager](const QString &path) {
            fileManager.write("DELETE_ITEM:" + path.toUtf8() + '\n');
            fileManager.waitForBytesWritten(processTimeoutMs);
        };
        const QString title = QStringLiteral("Confirm deletion");
        for (const QString &path : {copy, folder}) {
            for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space"), QStringLiteral("Escape")}) {
                askToDelete(path);
                QVERIFY_SHOWN(
                    QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
                // The program has gone on past the box before the item is looked at.
                QVERIFY_SHOWN(program.answer(title, key), program);
                QVERIFY2(QFileInfo::exists(path), qPrintable(key + QStringLiteral(" deleted ") + path));
            }
        }
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/draft.txt")));
        QVERIFY(!program.server.stat(user, QStringLiteral("Drafts")).has_value());
        // A click on the button deletes.
        askToDelete(copy);
        QVERIFY_SHOWN(
            program.clickUntil(title, QStringLiteral("Delete"), [&] { return !QFileInfo::exists(copy); }), program);
    }

    // The conflict dialog's "server version": the box that deletes the conflict copy.
    void conflictCopyDeletionKeepsOnKeys()
    {
        Program program;
        program.setUp();
        if (QTest::currentTestFailed())
            return;
        // This computer's own welcome file meets the server's at the first sync: a conflict.
        QVERIFY(QDir().mkpath(program.session.syncFolder()));
        QFile mine(program.session.syncFolder() + QStringLiteral("/welcome.txt"));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("this computer's welcome, longer");
        mine.close();
        program.run();
        if (QTest::currentTestFailed())
            return;
        const auto conflictCopy = [&program] {
            const QStringList copies = QDir(program.session.syncFolder())
                                           .entryList({QStringLiteral("welcome (conflicted copy *")}, QDir::Files);
            return copies.isEmpty() ? QString() : program.session.syncFolder() + QLatin1Char('/') + copies.first();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!conflictCopy().isEmpty(), 2 * processTimeoutMs);
        const QString copy = conflictCopy();

        const QString dialogTitle = QStringLiteral("Solve sync conflicts");
        const QString title = QStringLiteral("Confirm deletion");
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space")}) {
            QVERIFY_SHOWN(program.clickUntil(mainDialogTitle, QStringLiteral("resolveConflictsButton"),
                              [&] { return !program.window(dialogTitle).isEmpty(); }),
                program);
            QVERIFY_SHOWN(
                program.clickUntil(dialogTitle, QStringLiteral("allServerVersions"),
                    [&] { return checkedIn(program.window(dialogTitle), QStringLiteral("allServerVersions")); }),
                program);
            QVERIFY_SHOWN(program.clickUntil(dialogTitle, QStringLiteral("resolveButton"),
                              [&] { return !xWindowTitled(title).isEmpty(); }),
                program);
            QVERIFY_SHOWN(program.answer(title, key), program);
            QVERIFY2(QFileInfo::exists(copy), qPrintable(key + QStringLiteral(" deleted the conflict copy")));
            QTRY_VERIFY_WITH_TIMEOUT(program.window(dialogTitle).isEmpty(), processTimeoutMs);
        }
    }

    // "Remove All Files?" after every file of the folder was removed on this computer.
    void removingAllFilesKeepsOnKeys()
    {
        Program program;
        program.start({}, {{QStringLiteral("promptDeleteAllFiles"), QStringLiteral("true")}});
        if (QTest::currentTestFailed())
            return;
        const QString welcome = program.session.syncFolder() + QStringLiteral("/welcome.txt");
        const QString title = QStringLiteral("Remove All Files?");
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space")}) {
            // Removed once the run that brought it has ended, and later than the program takes
            // a change of a file it wrote itself for its own write (3 s).
            QVERIFY_SHOWN(program.synced(), program);
            QTest::qWait(3500);
            QVERIFY(QFile::remove(welcome));
            QVERIFY_SHOWN(QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
            QVERIFY_SHOWN(Program::pressIn(title, key), program);
            // Kept: the file comes back from the server, which still has it.
            QVERIFY2(QTest::qWaitFor([&] { return QFile::exists(welcome); }, processTimeoutMs),
                qPrintable(key + QStringLiteral(" removed every file")));
            QVERIFY(program.server.stat(user, QStringLiteral("welcome.txt")).has_value());
        }
    }

    // Settings a newer client wrote are deleted after asking at the start; Enter and Space
    // quit and keep them.
    void newerSettingsKeptOnKeys()
    {
        Program program;
        const QString folderGroup = QStringLiteral("Accounts/0/Multifolders/Docs/localPath");
        {
            QSettings settings(program.session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), Theme::instance()->version());
            settings.setValue(QStringLiteral("showConfigBackupWarning"), true);
            settings.setValue(QStringLiteral("Accounts/0/Multifolders/version"), 2);
            settings.setValue(folderGroup, QStringLiteral("/d/"));
        }
        const auto kept = [&] {
            return QSettings(program.session.settingsFile(), QSettings::IniFormat).contains(folderGroup);
        };
        const QString title = QStringLiteral("DravikRaroz");
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space"), QString()}) {
            program.launch();
            QVERIFY_SHOWN(QTest::qWaitFor([&] { return !program.window(title).isEmpty(); }, processTimeoutMs), program);
            if (key.isEmpty()) {
                // A click on "Continue" deletes them.
                QVERIFY_SHOWN(program.clickUntil(title, QStringLiteral("Continue"), [&] { return !kept(); }), program);
                break;
            }
            QVERIFY_SHOWN(Program::pressIn(title, key), program);
            QVERIFY(GuiTest::ended(program.process, processTimeoutMs));
            QVERIFY2(kept(), qPrintable(key + QStringLiteral(" deleted the newer client's settings")));
        }
    }

    // Removing the folder's sync connection: a window-modal question, kept on the keys.
    void folderConnectionRemovalAsksWindowModal()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const QString title = QStringLiteral("Confirm Folder Sync Connection Removal");
        const QString entry = QStringLiteral("Remove folder sync connection");
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space")}) {
            QVERIFY_SHOWN(program.folderListMenu(folderRow, entry), program);
            QVERIFY_SHOWN(QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
            const QJsonObject box = program.shown(title);
            QCOMPARE(box.value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
            QVERIFY_SHOWN(program.answer(title, key), program);
            QVERIFY2(program.hasFolder(), qPrintable(key + QStringLiteral(" removed the folder's connection")));
        }
        // A click on the button removes it.
        QVERIFY_SHOWN(program.folderListMenu(folderRow, entry), program);
        QVERIFY_SHOWN(program.clickUntil(
                          title, QStringLiteral("Remove Folder Sync Connection"), [&] { return !program.hasFolder(); }),
            program);
    }

    // Removing the account in the main window's account menu.
    void accountRemovalKeepsOnKeys()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        const QString title = QStringLiteral("Confirm Account Removal");
        const auto hasAccount = [&program] {
            QSettings file(program.session.settingsFile(), QSettings::IniFormat);
            file.beginGroup(QStringLiteral("Accounts"));
            return !file.childGroups().isEmpty();
        };
        QVERIFY(QTest::qWaitFor([&] { return !xWindowTitled(mainDialogTitle).isEmpty(); }, processTimeoutMs));
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space")}) {
            QVERIFY_SHOWN(program.clickUntil(mainDialogTitle, QStringLiteral("currentAccountButton"),
                              [&] {
                                  return !screenPointOf(
                                      program.window(mainDialogTitle), QStringLiteral("userMoreButton"))
                                              .isNull();
                              }),
                program);
            QVERIFY_SHOWN(program.clickUntil(mainDialogTitle, QStringLiteral("userMoreButton"),
                              [&] {
                                  return !screenPointOf(
                                      program.window(mainDialogTitle), QStringLiteral("Remove account"))
                                              .isNull();
                              }),
                program);
            QVERIFY_SHOWN(program.clickUntil(mainDialogTitle, QStringLiteral("Remove account"),
                              [&] { return !xWindowTitled(title).isEmpty(); }),
                program);
            QVERIFY_SHOWN(program.answer(title, key), program);
            QVERIFY2(hasAccount(), qPrintable(key + QStringLiteral(" removed the account")));
        }
    }

    // End-to-end encryption set up in the settings window: encrypting a sub-folder asks
    // window-modally, with the question as the box's text; turning encryption off on this
    // computer (which removes its encrypted files) is kept on Enter and Space, and its
    // question goes with the account when the server has it wiped meanwhile.
    void encryptionQuestions()
    {
        Program program;
        program.setUp({}, {}, true);
        if (QTest::currentTestFailed())
            return;
        program.server.announceEndToEndEncryption(QStringLiteral("2.0"));
        QVERIFY(program.server.mkdir(user, QStringLiteral("Secret")));
        program.run();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo(program.session.syncFolder() + QStringLiteral("/Secret")).isDir(), processTimeoutMs);
        QVERIFY_SHOWN(program.synced(), program);
        QVERIFY_SHOWN(program.openSettings(), program);
        const QString mnemonicTitle = QStringLiteral("End-to-end encryption mnemonic");
        QVERIFY_SHOWN(program.clickUntil(settingsTitle, QStringLiteral("Set up encryption"),
                          [&] { return !xWindowTitled(mnemonicTitle).isEmpty(); }),
            program);
        QVERIFY_SHOWN(Program::pressIn(mnemonicTitle, QStringLiteral("Return")), program);
        const auto encryptionOn = [&] {
            return !screenPointOf(program.window(settingsTitle), QStringLiteral("Disable encryption")).isNull();
        };
        QVERIFY_SHOWN(QTest::qWaitFor(encryptionOn, processTimeoutMs), program);

        // The sub-folder's "Encrypt" (its row tells its size too).
        const auto secretRow = [&] {
            for (const auto &view : program.window(settingsTitle).value(QStringLiteral("views")).toArray()) {
                for (const auto &row : view.toObject().value(QStringLiteral("shownRows")).toArray()) {
                    const QString text = row.toObject().value(QStringLiteral("text")).toString();
                    if (text.startsWith(QLatin1String("Secret")))
                        return text;
                }
            }
            return QString();
        };
        QString rowText;
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return !(rowText = secretRow()).isEmpty(); }, processTimeoutMs), program);
        QVERIFY_SHOWN(program.folderListMenu(rowText, QStringLiteral("Encrypt")), program);
        const QString question = QStringLiteral("End-to-end Encryption");
        QJsonObject box;
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return !(box = program.box(question)).isEmpty(); }, processTimeoutMs), program);
        QCOMPARE(box.value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
        QVERIFY2(labelText(box, QStringLiteral("qt_msgbox_informativelabel"))
                     .startsWith(QStringLiteral("This will encrypt your folder and all files within it.")),
            qPrintable(labelText(box, QStringLiteral("qt_msgbox_informativelabel"))));
        QVERIFY_SHOWN(program.clickUntil([&] { return program.box(question); }, QStringLiteral("Do not encrypt folder"),
                          [&] { return program.box(question).isEmpty(); }),
            program);

        // "Disable encryption".
        const QString title = QStringLiteral("Disable end-to-end encryption");
        for (const QString &key : {QStringLiteral("Return"), QStringLiteral("space")}) {
            QVERIFY_SHOWN(program.clickUntil(settingsTitle, QStringLiteral("Disable encryption"),
                              [&] { return !xWindowTitled(title).isEmpty(); }),
                program);
            // The question as the box's text, what it does below it.
            const QJsonObject disableBox = program.shown(title);
            QCOMPARE(labelText(disableBox, QStringLiteral("qt_msgbox_label")),
                QStringLiteral("Disable end-to-end encryption for alice?"));
            QVERIFY2(labelText(disableBox, QStringLiteral("qt_msgbox_informativelabel"))
                         .startsWith(QStringLiteral("Removing end-to-end encryption will remove")),
                qPrintable(labelText(disableBox, QStringLiteral("qt_msgbox_informativelabel"))));
            QVERIFY_SHOWN(program.answer(title, key), program);
            QTest::qWait(500);
            QVERIFY2(encryptionOn(), qPrintable(key + QStringLiteral(" turned end-to-end encryption off")));
        }

        // The account goes while the question is open (the server has it wiped from this
        // computer, and the account learns of it at its next look at the server): the box
        // goes with the account's page, as no answer, and the program goes on. Signed out
        // meanwhile, the settings page asks the server nothing: each refused request signs
        // the account out again (before, the folder list asked again at each, hundreds of
        // refusals a second, and the wipe check waited behind them).
        QVERIFY_SHOWN(program.clickUntil(settingsTitle, QStringLiteral("Disable encryption"),
                          [&] { return !xWindowTitled(title).isEmpty(); }),
            program);
        program.server.clearRequestLog();
        QVERIFY(program.server.orderRemoteWipe(user, program.appPassword) == 1);
        // The program's own report drops the box only once its event loop runs past the
        // question: a program that fell there never reports it gone.
        const auto running = [&program] { return program.process->state() == QProcess::Running; };
        (void)QTest::qWaitFor(
            [&] {
                return (program.server.remoteWipesDone(user) == 1 && program.window(title).isEmpty()) || !running();
            },
            2 * processTimeoutMs);
        QVERIFY_SHOWN(running(), program);
        QVERIFY_SHOWN(program.server.remoteWipesDone(user) == 1, program);
        QVERIFY_SHOWN(program.window(title).isEmpty(), program);
        int refused = 0;
        for (const auto &request : program.server.requestLog())
            refused += request.status == 401 ? 1 : 0;
        QVERIFY2(refused < 10, qPrintable(QString::number(refused)));
    }

    // ---- Boxes still open when what they act on goes ----

    // "Could not delete" (the file manager's "Delete" on a conflict copy in a folder whose
    // entries stay) is still open when the server has the account wiped from this computer,
    // which takes the folder along: OK acts on nothing that went, and the program goes on.
    void failedDeletionOutlivesItsFolder()
    {
        Program program;
        program.setUp({}, {}, true);
        if (QTest::currentTestFailed())
            return;
        program.run();
        if (QTest::currentTestFailed())
            return;
        const QString kept = program.session.syncFolder() + QStringLiteral("/Kept");
        QVERIFY(QDir().mkpath(kept));
        const QString copy = kept + QStringLiteral("/welcome (conflicted copy 2026-01-01 000000).txt");
        {
            QFile file(copy);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("mine");
        }
        const KeptEntries keptEntries(kept);
        if (!keptEntries.kept)
            QSKIP("this file system cannot keep a folder's entries from the superuser (chattr +i)");

        QLocalSocket fileManager;
        fileManager.connectToServer(program.socketApiPath());
        QVERIFY(fileManager.waitForConnected(processTimeoutMs));
        fileManager.write("DELETE_ITEM:" + copy.toUtf8() + '\n');
        QVERIFY(fileManager.waitForBytesWritten(processTimeoutMs));
        const QString failed = QStringLiteral("Could not delete");
        QVERIFY_SHOWN(program.clickUntil(QStringLiteral("Confirm deletion"), QStringLiteral("Delete"),
                          [&] { return !xWindowTitled(failed).isEmpty(); }),
            program);

        QVERIFY(program.orderRemoteWipe());
        const auto running = [&program] { return program.process->state() == QProcess::Running; };
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return !program.hasFolder() || !running(); }, 2 * processTimeoutMs), program);
        QVERIFY_SHOWN(running(), program);
        QVERIFY_SHOWN(!program.window(failed).isEmpty(), program);

        QVERIFY_SHOWN(Program::pressIn(failed, QStringLiteral("Return")), program);
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return program.window(failed).isEmpty() || !running(); }, processTimeoutMs), program);
        QVERIFY_SHOWN(running(), program);
        // The file manager's next question is answered.
        fileManager.readAll();
        fileManager.write("VERSION:\n");
        QByteArray answer;
        QVERIFY_SHOWN(QTest::qWaitFor(
                          [&] {
                              while (fileManager.canReadLine() && !answer.startsWith("VERSION:"))
                                  answer = fileManager.readLine();
                              return answer.startsWith("VERSION:") || !running();
                          },
                          processTimeoutMs),
            program);
        QVERIFY_SHOWN(running(), program);
        QVERIFY(QFileInfo::exists(copy));
    }

    // ---- Questions that block one window, opened without a nested event loop ----

    // A link to edit a file locally that fails: the box names the failure as its text and
    // blocks no window.
    void editLocallyFailureBlocksNoWindow()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        // The token of a link is 128 letters or digits: this one is refused at once.
        const auto second = program.session.run({QStringLiteral("pl://open/alice/welcome.txt?token=short")});
        QCOMPARE(second.exitCode, 0);
        const QString message = QStringLiteral("Invalid token received.");
        QJsonObject box;
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return !(box = program.box(message)).isEmpty(); }, processTimeoutMs), program);
        QCOMPARE(labelText(box, QStringLiteral("qt_msgbox_informativelabel")), QStringLiteral("Please try again."));
        QCOMPARE(box.value(QStringLiteral("modality")).toString(), QStringLiteral("none"));
        QVERIFY_SHOWN(program.clickUntil([&] { return program.box(message); }, QStringLiteral("OK"),
                          [&] { return program.box(message).isEmpty(); }),
            program);
    }

    // Pausing a folder that syncs asks first ("Sync Running"), window-modal.
    void pausingABusyFolderAsksWindowModal()
    {
        Program program;
        program.setUp();
        if (QTest::currentTestFailed())
            return;
        // A file whose download the server holds back: the folder stays busy.
        QVERIFY(program.server.putFile(user, QStringLiteral("slow.bin"), QByteArray(1024, 'x')));
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*/slow\\.bin");
        fault.delayMs = 10 * 60 * 1000;
        fault.count = -1;
        program.server.addFault(fault);
        program.run();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const QString title = QStringLiteral("Sync Running");
        QVERIFY_SHOWN(program.folderListMenu(folderRow, QStringLiteral("Pause sync")), program);
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
        const QJsonObject box = program.shown(title);
        QCOMPARE(box.value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
        QCOMPARE(labelText(box, QStringLiteral("qt_msgbox_label")),
            QStringLiteral("The syncing operation is running.<br/>Do you want to terminate it?"));
        // No: it goes on, unpaused.
        QVERIFY_SHOWN(Program::pressIn(title, QStringLiteral("Escape")), program);
        QTest::qWait(500);
        QCOMPARE(program.folderSetting(QStringLiteral("paused")).toString(), QStringLiteral("false"));
        // Yes, the default button: the sync ends and the folder pauses.
        QVERIFY_SHOWN(program.folderListMenu(folderRow, QStringLiteral("Pause sync")), program);
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
        QVERIFY_SHOWN(Program::pressIn(title, QStringLiteral("Return")), program);
        QTRY_COMPARE_WITH_TIMEOUT(
            program.folderSetting(QStringLiteral("paused")).toString(), QStringLiteral("true"), processTimeoutMs);
    }

    // Switching virtual files off asks first, window-modal.
    void disablingVirtualFilesAsksWindowModal()
    {
        Program program;
        program.start({QStringLiteral("--isvfsenabled"), QStringLiteral("1")},
            {{QStringLiteral("showExperimentalOptions"), QStringLiteral("true")}});
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(program.folderSetting(QStringLiteral("virtualFilesMode")).toString(), QStringLiteral("suffix"));
        QVERIFY_SHOWN(program.openSettings(), program);
        const QString title = QStringLiteral("Disable virtual file support?");
        const QString entry = QStringLiteral("Disable virtual file support …");
        QVERIFY_SHOWN(program.folderListMenu(folderRow, entry), program);
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, processTimeoutMs), program);
        QCOMPARE(program.shown(title).value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
        QVERIFY_SHOWN(Program::pressIn(title, QStringLiteral("Escape")), program);
        QTest::qWait(500);
        QCOMPARE(program.folderSetting(QStringLiteral("virtualFilesMode")).toString(), QStringLiteral("suffix"));
        QVERIFY_SHOWN(program.folderListMenu(folderRow, entry), program);
        QVERIFY_SHOWN(
            program.clickUntil(title, QStringLiteral("Disable support"),
                [&] { return program.folderSetting(QStringLiteral("virtualFilesMode")).toString() == "off"; }),
            program);
    }

    // "Create Remote Folder" in the folder wizard asks for the name window-modal: the wizard
    // waits for it, the program's other windows stay usable meanwhile, and the name makes
    // the folder on the server.
    void creatingARemoteFolderBlocksOnlyTheWizard()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        // The folder list's last row adds a connection.
        QRect addRow;
        QVERIFY_SHOWN(
            QTest::qWaitFor(
                [&] {
                    const QJsonObject settings = program.window(settingsTitle);
                    for (const auto &view : settings.value(QStringLiteral("views")).toArray()) {
                        const auto rows = view.toObject().value(QStringLiteral("rows")).toArray();
                        if (view.toObject().value(QStringLiteral("name")) == "_folderList" && rows.size() == 2)
                            addRow = rectOf(rows.last());
                    }
                    return !addRow.isEmpty();
                },
                processTimeoutMs),
            program);
        const QString wizardTitle = QStringLiteral("Add Folder Sync Connection");
        const QPoint settingsOrigin = rectOf(program.window(settingsTitle).value(QStringLiteral("geometry"))).topLeft();
        for (int again = 0; again < 3 && xWindowTitled(wizardTitle).isEmpty(); ++again) {
            Program::clickAt(settingsOrigin + QPoint(addRow.left() + 20, addRow.center().y()));
            (void)QTest::qWaitFor([&] { return !xWindowTitled(wizardTitle).isEmpty(); }, 10000);
        }
        QVERIFY_SHOWN(!program.shown(wizardTitle).isEmpty(), program);
        // The proposed local folder; then the server's folders.
        QVERIFY_SHOWN(
            program.clickUntil(wizardTitle, QStringLiteral("Next >"),
                [&] { return !screenPointOf(program.window(wizardTitle), QStringLiteral("Create folder")).isNull(); }),
            program);
        const QString inputTitle = QStringLiteral("Create Remote Folder");
        QVERIFY_SHOWN(program.clickUntil(wizardTitle, QStringLiteral("Create folder"),
                          [&] { return !xWindowTitled(inputTitle).isEmpty(); }),
            program);
        QCOMPARE(program.shown(inputTitle).value(QStringLiteral("modality")).toString(), QStringLiteral("window"));

        // The program's other windows stay usable meanwhile: the main window's account menu
        // opens (the wizard itself blocks the settings window it belongs to).
        QVERIFY_SHOWN(
            program.clickUntil(mainDialogTitle, QStringLiteral("currentAccountButton"),
                [&] { return !screenPointOf(program.window(mainDialogTitle), QStringLiteral("Settings")).isNull(); }),
            program);
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), xWindowTitled(mainDialogTitle),
            QStringLiteral("key"), QStringLiteral("Escape")});

        // The name, typed into the question, makes the folder on the server.
        QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), xWindowTitled(inputTitle),
                     QStringLiteral("type"), QStringLiteral("Reports")}),
            0);
        QVERIFY_SHOWN(Program::pressIn(inputTitle, QStringLiteral("Return")), program);
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return program.server.stat(user, QStringLiteral("Reports")).has_value(); },
                          processTimeoutMs),
            program);
        QVERIFY_SHOWN(Program::pressIn(wizardTitle, QStringLiteral("Escape")), program);
    }

    // Changing the update channel asks first, window-modal.
    void updateChannelAsksWindowModal()
    {
        Program program;
        program.setUp();
        if (QTest::currentTestFailed())
            return;
        program.run({{QStringLiteral("TBK_UPDATE_URL"), program.server.updateUrl().toString()}});
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const auto channel = [&program] {
            for (const auto &value : program.window(settingsTitle).value(QStringLiteral("choices")).toArray()) {
                if (value.toObject().value(QStringLiteral("name")) == "updateChannel")
                    return value.toObject();
            }
            return QJsonObject();
        };
        QVERIFY_SHOWN(
            program.clickUntil(settingsTitle, QStringLiteral("General"), [&] { return !channel().isEmpty(); }),
            program);
        const QString title = QStringLiteral("Change update channel?");
        const auto chooseBeta = [&] {
            const QPoint origin = rectOf(program.window(settingsTitle).value(QStringLiteral("geometry"))).topLeft();
            Program::clickAt(origin + rectOf(channel().value(QStringLiteral("geometry"))).center());
            // The list opens on the current entry: the next one is "beta".
            QTest::qWait(500);
            xdotool({QStringLiteral("key"), QStringLiteral("Down"), QStringLiteral("Return")});
            return QTest::qWaitFor([&] { return !xWindowTitled(title).isEmpty(); }, 10000);
        };
        QVERIFY_SHOWN(chooseBeta() || chooseBeta(), program);
        QCOMPARE(program.shown(title).value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
        QVERIFY_SHOWN(Program::pressIn(title, QStringLiteral("Escape")), program);
        QTRY_COMPARE_WITH_TIMEOUT(
            channel().value(QStringLiteral("text")).toString(), QStringLiteral("stable"), processTimeoutMs);
        QVERIFY_SHOWN(chooseBeta() || chooseBeta(), program);
        QVERIFY_SHOWN(program.clickUntil(title, QStringLiteral("Change update channel"),
                          [&] { return program.window(title).isEmpty(); }),
            program);
        QTRY_COMPARE_WITH_TIMEOUT(QSettings(program.session.settingsFile(), QSettings::IniFormat)
                                      .value(QStringLiteral("updateChannel"))
                                      .toString(),
            QStringLiteral("beta"), processTimeoutMs);
    }

    // ---- Quitting ----

    // Every road out ends the program as the tray's Exit does: an open settings window is
    // closed first and keeps the size the user gave it for the next start.
    void quitKeepsTheSettingsWindowsSize_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("--quit") << QStringLiteral("--quit");
        QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
        QTest::newRow("SIGINT") << QStringLiteral("SIGINT");
    }
    void quitKeepsTheSettingsWindowsSize()
    {
        QFETCH(QString, road);
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const QRect opened = rectOf(program.shown(settingsTitle).value(QStringLiteral("geometry")));
        const QSize size = opened.size() + QSize(60, 40);
        QCOMPARE(xdotool({QStringLiteral("windowsize"), QStringLiteral("--sync"), xWindowTitled(settingsTitle),
                     QString::number(size.width()), QString::number(size.height())}),
            0);
        QVERIFY_SHOWN(
            QTest::qWaitFor(
                [&] { return rectOf(program.window(settingsTitle).value(QStringLiteral("geometry"))).size() == size; },
                processTimeoutMs),
            program);

        if (road == QLatin1String("--quit")) {
            QCOMPARE(program.session.run({QStringLiteral("--quit")}).exitCode, 0);
        } else {
            QCOMPARE(
                ::kill(pid_t(program.process->processId()), road == QLatin1String("SIGTERM") ? SIGTERM : SIGINT), 0);
        }
        QVERIFY_SHOWN(GuiTest::endedServing(program.process.get(), processTimeoutMs), program);
        QCOMPARE(program.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process->exitCode(), 0);

        const QByteArray saved = QSettings(program.session.settingsFile(), QSettings::IniFormat)
                                     .value(QStringLiteral("Settings/geometry"))
                                     .toByteArray();
        QVERIFY2(!saved.isEmpty(), "the settings window's geometry was not saved");
        QWidget restored;
        QVERIFY(restored.restoreGeometry(saved));
        QCOMPARE(restored.size(), size);
    }

    // ---- The General page and the folder wizard ----

    // The debug archive is written once its file is chosen, without a further question.
    void debugArchiveWithoutAFurtherQuestion()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const QString dialogTitle = QStringLiteral("Create Debug Archive");
        QVERIFY_SHOWN(program.clickUntil(settingsTitle, QStringLiteral("General"),
                          [&] { return !screenPointOf(program.window(settingsTitle), dialogTitle).isNull(); }),
            program);
        QVERIFY_SHOWN(
            program.clickUntil(settingsTitle, dialogTitle, [&] { return !xWindowTitled(dialogTitle).isEmpty(); }),
            program);
        QTRY_VERIFY_WITH_TIMEOUT(
            program.window(dialogTitle).value(QStringLiteral("focus")).toObject().value(QStringLiteral("name")) ==
                "fileNameEdit",
            processTimeoutMs);
        const QString archive = program.session.home.filePath(QStringLiteral("debug.zip"));
        const QString id = xWindowTitled(dialogTitle);
        QCOMPARE(
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id, QStringLiteral("type"), archive}), 0);
        QVERIFY_SHOWN(Program::pressIn(dialogTitle, QStringLiteral("Return")), program);
        // What shows next is the archive made, no question.
        const QString done = QStringLiteral("Debug Archive Created");
        const auto question = [&] {
            return program.windowWhere([&](const QJsonObject &w) {
                return w.value(QStringLiteral("class")) == "QMessageBox" &&
                    w.value(QStringLiteral("title")) == dialogTitle;
            });
        };
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return !program.window(done).isEmpty() || !question().isEmpty(); }, processTimeoutMs),
            program);
        QVERIFY_SHOWN(question().isEmpty(), program);
        QVERIFY(QFile::exists(archive));
        QVERIFY_SHOWN(Program::pressIn(done, QStringLiteral("Return")), program);
    }

    // Tab on the General page goes the way its form lists its controls.
    void generalPageTabOrder()
    {
        Program program;
        program.start();
        if (QTest::currentTestFailed())
            return;
        QVERIFY_SHOWN(program.openSettings(), program);
        const auto focus = [&] {
            return program.window(settingsTitle)
                .value(QStringLiteral("focus"))
                .toObject()
                .value(QStringLiteral("name"))
                .toString();
        };
        QVERIFY_SHOWN(
            program.clickUntil(settingsTitle, QStringLiteral("General"),
                [&] { return !screenPointOf(program.window(settingsTitle), QStringLiteral("Legal Notice")).isNull(); }),
            program);
        const QString window = xWindowTitled(settingsTitle);
        // From wherever the keyboard is, on to the first box of the page, then once around.
        QStringList stops;
        for (int step = 0; step < 40 && stops.count(QStringLiteral("autostartCheckBox")) < 2; ++step) {
            const QString before = focus();
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"),
                QStringLiteral("Tab")});
            (void)QTest::qWaitFor([&] { return focus() != before; }, 30000);
            if (!stops.isEmpty() || focus() == QLatin1String("autostartCheckBox"))
                stops << focus();
        }
        // The form's order as far as its controls show (the monochrome icons only with
        // icons of their own, the crash reporter and "Restart" never in this build).
        const QStringList listed {QStringLiteral("autostartCheckBox"), QStringLiteral("serverNotificationsCheckBox"),
            QStringLiteral("ignoredFilesButton"), QStringLiteral("newFolderLimitCheckBox"),
            QStringLiteral("newFolderLimitSpinBox")};
        QStringList shown = stops;
        shown.removeAll(QStringLiteral("monoIconsCheckBox"));
        QVERIFY2(shown.mid(0, listed.size()) == listed, qPrintable(stops.join(QLatin1Char(','))));
    }

    // "Choose what to sync" in the account wizard: a window with room for the tree of folders.
    void choosingWhatToSyncHasRoom()
    {
        Program program;
        QString error;
        QVERIFY2(program.server.start(&error), qPrintable(error));
        const QString password = QStringLiteral("secret-pw");
        QVERIFY(program.server.addUser(user, password));
        QVERIFY(program.server.mkdir(user, QStringLiteral("Docs")));
        QVERIFY(program.server.mkdir(user, QStringLiteral("Docs/Reports")));
        // A first start: the wizard asks for the server.
        program.launch();
        const QString wizardTitle = QStringLiteral("Add Dravik Derod account");
        const auto focusIs = [&](const QString &name) {
            return program.window(wizardTitle)
                       .value(QStringLiteral("focus"))
                       .toObject()
                       .value(QStringLiteral("name")) == name;
        };
        const auto type = [&](const QString &text, const QString &key) {
            return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), xWindowTitled(wizardTitle),
                       QStringLiteral("type"), text}) == 0 &&
                xdotool({QStringLiteral("key"), key}) == 0;
        };
        QVERIFY_SHOWN(QTest::qWaitFor([&] { return focusIs(QStringLiteral("leUrl")); }, 2 * processTimeoutMs), program);
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return !xWindowTitled(wizardTitle).isEmpty(); }, processTimeoutMs), program);
        QVERIFY(type(program.server.url().toString(), QStringLiteral("Return")));
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return focusIs(QStringLiteral("leUsername")); }, processTimeoutMs), program);
        QVERIFY(type(user, QStringLiteral("Tab")));
        QVERIFY_SHOWN(
            QTest::qWaitFor([&] { return focusIs(QStringLiteral("lePassword")); }, processTimeoutMs), program);
        QVERIFY(type(password, QStringLiteral("Return")));

        const QString dialogTitle = QStringLiteral("Choose What to Sync");
        QVERIFY_SHOWN(program.clickUntil(wizardTitle, QStringLiteral("Choose what to sync"),
                          [&] { return !program.window(dialogTitle).isEmpty(); }),
            program);
        const QRect dialog = rectOf(program.window(dialogTitle).value(QStringLiteral("geometry")));
        QVERIFY2(dialog.width() >= 600 && dialog.height() >= 600,
            qPrintable(QStringLiteral("%1 x %2").arg(dialog.width()).arg(dialog.height())));
        QVERIFY_SHOWN(program.window(dialogTitle).value(QStringLiteral("cut")).toArray().isEmpty(), program);
        QVERIFY_SHOWN(Program::pressIn(dialogTitle, QStringLiteral("Escape")), program);
    }
};

QTEST_MAIN(TestApplicationQuestions)
#include "testapplicationquestions.moc"
