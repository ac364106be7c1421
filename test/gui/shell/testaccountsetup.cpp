// Setting an account and its folder up from the command line: the program as a
// deployment script runs it against the development server, and the set-up job against
// a loopback server that redirects the authenticated request.
#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/davredirect.h"
#include "accountsetupfromcommandlinejob.h"
#include "config/theme.h"
#include "creds/webflowcredentials.h"
#include "devserver.h"
#include "encryption/clientsideencryption.h"
#include "folders/folderman.h"
#include "guiprocess.h"
#include "guitestfixture.h"
#include "privatebus.h"
#include "rawkeychain.h"
#include "screenshot.h"
#include "testcredentials.h"
#include "testkeyring.h"
#include "tinyhttpserver.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace TBK;

namespace {

constexpr int processTimeoutMs = 120000;
const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("app-password-1");

// One user's desktop session: private configuration, data and runtime folders; the
// keychain of the test's D-Bus session.
struct Session : GuiTest::ProgramSession
{
    Session()
        : GuiTest::ProgramSession(QStringLiteral(GUI_PATH))
    { }

    /// The command line that sets alice's account up against @p serverUrl with its folder
    /// at @p local; the app password comes on standard input.
    static QStringList setUpArguments(const QString &serverUrl, const QString &local)
    {
        return {QStringLiteral("--serverurl"), serverUrl, QStringLiteral("--userid"), user,
            QStringLiteral("--apppassword"), QStringLiteral("-"), QStringLiteral("--localdirpath"), local};
    }

    /// The account groups the settings file holds now.
    QStringList accountsInSettings() const
    {
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        return settings.childGroups();
    }

    /// Started with @p extra added to the session's environment, and through @p wrapper (a
    /// command that runs the program as its last arguments) when one is given.
    std::unique_ptr<QProcess> start(
        const QStringList &arguments, const QProcessEnvironment &extra = {}, const QStringList &wrapper = {}) const
    {
        auto env = environment();
        env.insert(extra);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(home.path());
        if (wrapper.isEmpty())
            process->start(QStringLiteral(GUI_PATH), arguments);
        else
            process->start(wrapper.first(), wrapper.mid(1) + QStringList {QStringLiteral(GUI_PATH)} + arguments);
        process->waitForStarted(processTimeoutMs);
        return process;
    }

    Outcome run(const QStringList &arguments, const QByteArray &input, const QProcessEnvironment &extra = {},
        const QStringList &wrapper = {}) const
    {
        return finish(start(arguments, extra, wrapper), input);
    }

    static Outcome finish(std::unique_ptr<QProcess> process, const QByteArray &input)
    {
        process->write(input);
        process->closeWriteChannel();
        Outcome outcome;
        if (!GuiTest::endedServing(process.get(), processTimeoutMs) || process->exitStatus() != QProcess::NormalExit) {
            process->kill();
            process->waitForFinished();
            outcome.err = QString::fromUtf8(process->readAllStandardError());
            return outcome;
        }
        outcome.exitCode = process->exitCode();
        outcome.out = QString::fromUtf8(process->readAllStandardOutput());
        outcome.err = QString::fromUtf8(process->readAllStandardError());
        return outcome;
    }
};

QByteArray multistatus(const QByteArray &href)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + href +
        "</d:href><d:propstat><d:prop><d:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</d:getlastmodified>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

} // namespace

class TestAccountSetup : public QObject, public GuiTest::World
{
    Q_OBJECT

    /// A server of the test's own, which announces end-to-end encryption, with alice's
    /// folders Vault/Sub (Vault encrypted), Box/Sub (plain) and the file Note.txt.
    static void startWithFolders(DevServer &own)
    {
        QString error;
        QVERIFY2(own.start(&error), qPrintable(error));
        QVERIFY(own.addUser(::user, ::password));
        own.announceEndToEndEncryption(QStringLiteral("2.0"));
        QVERIFY(own.mkdir(::user, QStringLiteral("Vault")) && own.mkdir(::user, QStringLiteral("Vault/Sub")));
        own.setE2eeEncrypted(own.stat(::user, QStringLiteral("Vault"))->fileId, true);
        QVERIFY(own.mkdir(::user, QStringLiteral("Box")) && own.mkdir(::user, QStringLiteral("Box/Sub")));
        QVERIFY(own.putFile(::user, QStringLiteral("Note.txt"), "a note"));
    }

    /// The set-up of alice's account on @p own with the folder Sync of @p session and the
    /// server folder @p remote.
    static Session::Outcome setUpAt(const Session &session, const DevServer &own, const QString &remote)
    {
        return session.run(
            Session::setUpArguments(own.url().toString(), session.home.filePath(QStringLiteral("Sync"))) +
                QStringList {QStringLiteral("--remotedirpath"), remote},
            ::password.toUtf8() + '\n');
    }

    /// Whether the running program of @p session tells @p fileManager (connected here to
    /// its socket) that each of @p files is synced: its folder's run has recorded them.
    static bool toldSynced(const Session &session, QLocalSocket &fileManager, const QStringList &files)
    {
        const QString socketPath = session.home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi"));
        const bool connected = QTest::qWaitFor(
            [&] {
                if (fileManager.state() == QLocalSocket::UnconnectedState)
                    fileManager.connectToServer(socketPath);
                return fileManager.waitForConnected(1000);
            },
            processTimeoutMs);
        if (!connected)
            return false;
        QByteArray answer;
        for (const QString &file : files) {
            const bool synced = QTest::qWaitFor(
                [&] {
                    fileManager.write("RETRIEVE_FILE_STATUS:" + file.toUtf8() + '\n');
                    fileManager.waitForReadyRead(1000);
                    answer += fileManager.readAll();
                    return answer.contains("STATUS:OK:" + file.toUtf8());
                },
                processTimeoutMs);
            if (!synced)
                return false;
        }
        return true;
    }

    /// The text the tray window's error box shows in the window report at @p report; empty
    /// while it shows none.
    static QString shownError(const QString &report)
    {
        QFile json(report);
        if (!json.open(QIODevice::ReadOnly))
            return QString();
        const QJsonArray windows = QJsonDocument::fromJson(json.readAll()).array();
        for (const QJsonValue window : windows) {
            const QJsonArray items = window[QStringLiteral("items")].toArray();
            for (const QJsonValue item : items) {
                if (item[QStringLiteral("name")].toString() == QLatin1String("errorDialogText"))
                    return item[QStringLiteral("text")].toString();
            }
        }
        return QString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The test runs on a bus of its own: the programs it starts store their passwords in
        // this keyring, not in the run's shared one, which a loaded run keeps busy past the
        // program's wait for an answer.
        _keyring = std::make_unique<Keyring>();
        QVERIFY2(_keyring->ready(), "no keyring on the test's bus (gnome-keyring-daemon)");
        World::password = ::password;
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server->putFile(user, QStringLiteral("Docs/welcome.txt"), "welcome"));
    }

    void setsUpAccountAndFolderThenTheNextStartSyncsIt()
    {
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const QString serverUrl = server->url().toString();
        const auto setup = session.run(Session::setUpArguments(serverUrl, local), password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        QVERIFY2(setup.out.contains(QStringLiteral("setup from command line success")), qPrintable(setup.out));

        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        const QStringList ids = settings.childGroups();
        QCOMPARE(ids.size(), 1);
        settings.beginGroup(ids.first());
        QCOMPARE(settings.value(QStringLiteral("dav_user")).toString(), user);
        QCOMPARE(QUrl(settings.value(QStringLiteral("url")).toString()).port(), server->url().port());
        settings.beginGroup(QStringLiteral("Folders"));
        QCOMPARE(settings.childGroups().size(), 1);
        settings.beginGroup(settings.childGroups().first());
        QCOMPARE(settings.value(QStringLiteral("localPath")).toString(), local);
        QCOMPARE(settings.value(QStringLiteral("targetPath")).toString(), QStringLiteral("/"));
        // The set-up itself syncs nothing: the program ends right after it.
        QVERIFY(!QFile::exists(local + QStringLiteral("/Docs/welcome.txt")));
        // The app password lives in the keychain, never in the settings.
        QFile raw(session.settingsFile());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        QVERIFY(!raw.readAll().contains(password.toUtf8()));

        auto running = session.start({});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/Docs/welcome.txt")), processTimeoutMs);
        QFile synced(local + QStringLiteral("/Docs/welcome.txt"));
        QVERIFY(synced.open(QIODevice::ReadOnly));
        QCOMPARE(synced.readAll(), QByteArray("welcome"));
        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
        QCOMPARE(running->exitCode(), 0);
    }

    void refusedLockFromTheFileManagerIsToldInTheTrayWindow()
    {
        // A file manager asks the running program to lock a synced file; the server
        // refuses, and the tray window shows why (read from the program's window report).
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup =
            session.run(Session::setUpArguments(server->url().toString(), local), password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("DRAVIK_WINDOW_REPORT"), report);
        auto running = session.start({}, extra);
        const QString file = local + QStringLiteral("/Docs/welcome.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(file), processTimeoutMs);

        DevServerFault refuse;
        refuse.verb = "LOCK";
        refuse.pathPattern = QStringLiteral(".*/Docs/welcome\\.txt");
        refuse.status = 403;
        server->addFault(refuse);
        QLocalSocket fileManager;
        QVERIFY(toldSynced(session, fileManager, {file}));
        fileManager.write("LOCK_FILE:" + file.toUtf8() + '\n');
        QVERIFY(fileManager.waitForBytesWritten(processTimeoutMs));

        QTRY_VERIFY_WITH_TIMEOUT(!shownError(report).isEmpty(), processTimeoutMs);
        QVERIFY2(shownError(report).startsWith(QStringLiteral("Lock operation on Docs/welcome.txt failed with error ")),
            qPrintable(shownError(report)));
        server->clearFaults();

        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
    }

    // An office program opens documents of the synced folder (its lock file appears beside
    // each): the program locks each on the server, and unlocks it when the lock file goes.
    // A lock another user holds, and an unlock the server fails, are told in the tray
    // window, each naming its own document.
    void refusedOfficeLocksAreToldInTheTrayWindow()
    {
        DevServer own;
        QString error;
        QVERIFY2(own.start(&error), qPrintable(error));
        QVERIFY(own.addUser(::user, ::password));
        QVERIFY(own.addUser(QStringLiteral("bob"), QStringLiteral("bob-password"), QStringLiteral("Bob Builder")));
        own.announceLocking(true);
        QVERIFY(own.mkdir(::user, QStringLiteral("Docs")));
        QVERIFY(own.putFile(::user, QStringLiteral("Docs/held.odt"), "held"));
        QVERIFY(own.putFile(::user, QStringLiteral("Docs/mine.odt"), "mine"));
        // Locked by alice's office program on this computer before: the journal records it.
        QVERIFY(own.lockFile(::user, QStringLiteral("Docs/mine.odt"), ::user, FileLock::Token));

        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup =
            session.run(Session::setUpArguments(own.url().toString(), local), ::password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("DRAVIK_WINDOW_REPORT"), report);
        auto running = session.start({}, extra);
        const QString held = local + QStringLiteral("/Docs/held.odt");
        const QString mine = local + QStringLiteral("/Docs/mine.odt");
        QLocalSocket fileManager;
        QVERIFY(toldSynced(session, fileManager, {held, mine}));

        // Bob opened the document meanwhile: the server refuses alice's lock.
        QVERIFY(own.lockFile(::user, QStringLiteral("Docs/held.odt"), QStringLiteral("bob")));
        const auto createLockFile = [&local](const QString &document) {
            QFile lockFile(local + QStringLiteral("/Docs/.~lock.") + document + QLatin1Char('#'));
            return lockFile.open(QIODevice::WriteOnly) && lockFile.write("office") == 6;
        };
        QVERIFY(createLockFile(QStringLiteral("held.odt")));
        const QString refused = QStringLiteral("File Docs/held.odt is already locked by Bob Builder.");
        QTRY_COMPARE_WITH_TIMEOUT(shownError(report), refused, processTimeoutMs);
        QCOMPARE(own.fileLock(::user, QStringLiteral("Docs/held.odt"))->owner, QStringLiteral("bob"));

        // Alice closes her document: the unlock fails on the server, and the window tells
        // it for that document.
        DevServerFault fail;
        fail.verb = "UNLOCK";
        fail.pathPattern = QStringLiteral(".*/Docs/mine\\.odt");
        fail.status = 500;
        own.addFault(fail);
        QVERIFY(createLockFile(QStringLiteral("mine.odt")));
        QVERIFY(QFile::remove(local + QStringLiteral("/Docs/.~lock.mine.odt#")));
        const QString unlockFailed = QStringLiteral("Unlock operation on Docs/mine.odt failed with error ");
        QTRY_VERIFY2_WITH_TIMEOUT(
            shownError(report).startsWith(unlockFailed), qPrintable(shownError(report)), processTimeoutMs);
        QVERIFY(own.fileLock(::user, QStringLiteral("Docs/mine.odt")));

        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
    }

    // A program this one opens (the browser for a file's link) gets the user's environment:
    // not what this program set for itself (its way of drawing, its web engine's flags),
    // and the user's own value where this program replaced it.
    void openedProgramsGetTheUsersEnvironment()
    {
        if (qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
            QSKIP("the test's own environment names QT_XCB_GL_INTEGRATION");
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup =
            session.run(Session::setUpArguments(server->url().toString(), local), password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        // The desktop's opener, first on the session's path, writes down what it was given.
        const QString bin = session.home.filePath(QStringLiteral("bin"));
        const QString record = session.home.filePath(QStringLiteral("opened.env"));
        QVERIFY(QDir().mkpath(bin));
        {
            QFile opener(bin + QStringLiteral("/xdg-open"));
            QVERIFY(opener.open(QIODevice::WriteOnly));
            opener.write("#!/bin/sh\nenv > '" + QFile::encodeName(record) + ".part'\necho \"OPENED=$1\" >> '" +
                QFile::encodeName(record) + ".part'\nmv '" + QFile::encodeName(record) + ".part' '" +
                QFile::encodeName(record) + "'\n");
            QVERIFY(opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        extra.insert(QStringLiteral("DRAVIK_USERS_OWN"), QStringLiteral("kept"));
        extra.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), QStringLiteral("--users-own-flag"));
        auto running = session.start({}, extra);
        const QString file = local + QStringLiteral("/Docs/welcome.txt");
        QLocalSocket fileManager;
        QVERIFY(toldSynced(session, fileManager, {file}));
        fileManager.write("OPEN_PRIVATE_LINK:" + file.toUtf8() + '\n');
        QVERIFY(fileManager.waitForBytesWritten(processTimeoutMs));

        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), processTimeoutMs);
        QFile written(record);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QStringList given = QString::fromLocal8Bit(written.readAll()).split(QLatin1Char('\n'));
        QVERIFY2(
            given.filter(QRegularExpression(QStringLiteral("^OPENED=") +
                             QRegularExpression::escape(server->url().toString(QUrl::StripTrailingSlash))))
                    .size() == 1,
            qPrintable(given.join(QLatin1Char('\n'))));
        QVERIFY(given.contains(QStringLiteral("DRAVIK_USERS_OWN=kept")));
        QVERIFY2(given.contains(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS=--users-own-flag")),
            qPrintable(given.join(QLatin1Char('\n'))));
        QVERIFY2(given.filter(QRegularExpression(QStringLiteral("^QT_XCB_GL_INTEGRATION="))).isEmpty(),
            qPrintable(given.join(QLatin1Char('\n'))));

        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
    }

    // An OpenGL driver takes more resident memory than the rest of the program (a software
    // rasteriser with its code generator some 90 MB on a machine without a graphics card),
    // and stays loaded once a context exists: the program's own windows draw without one.
    void theShownWindowDrawsWithoutAnOpenGLDriver()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("needs an X server: run as testaccountsetup_xserver through ctest");
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup =
            session.run(Session::setUpArguments(server->url().toString(), local), password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));

        // On the X display without a tray host, the program shows its main window by itself.
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        extra.insert(QStringLiteral("DRAVIK_WINDOW_REPORT"), report);
        auto running = session.start({}, extra);
        const auto mainWindowShown = [&report] {
            QFile file(report);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const auto windows = QJsonDocument::fromJson(file.readAll()).array();
            return std::any_of(windows.begin(), windows.end(), [](const QJsonValue &window) {
                return window[QStringLiteral("title")].toString() == QLatin1String("Dravik Derod") &&
                    window[QStringLiteral("exposed")].toBool();
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(mainWindowShown(), processTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/Docs/welcome.txt")), processTimeoutMs);

        QFile maps(QStringLiteral("/proc/%1/maps").arg(running->processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromLatin1(maps.readAll());
        const QRegularExpression driver(QStringLiteral("\\S*(_dri\\.so|libLLVM|libgallium)\\S*"));
        const auto found = driver.match(mapped);
        QVERIFY2(!found.hasMatch(), qPrintable(found.captured()));

        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
    }

    void refusedSetupsExit1WithTheirReason_data()
    {
        QTest::addColumn<QString>("givenPassword");
        QTest::addColumn<bool>("nonEmptyFolder");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << QStringLiteral("wrong") << false
                                        << QStringLiteral(
                                               "Could not fetch username. The server refused the user id or the app "
                                               "password.");
        QTest::newRow("folder in use") << password << true << QStringLiteral("already exists and is non-empty!");
    }
    void refusedSetupsExit1WithTheirReason()
    {
        QFETCH(QString, givenPassword);
        QFETCH(bool, nonEmptyFolder);
        QFETCH(QString, message);
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        if (nonEmptyFolder) {
            QVERIFY(QDir().mkpath(local));
            QFile mine(local + QStringLiteral("/mine.txt"));
            QVERIFY(mine.open(QIODevice::WriteOnly));
        }
        const auto setup =
            session.run(Session::setUpArguments(server->url().toString(), local), givenPassword.toUtf8() + '\n');
        QCOMPARE(setup.exitCode, 1);
        QVERIFY2(setup.err.contains(message), qPrintable(setup.err));
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QVERIFY2(settings.childGroups().isEmpty(), "a refused set-up stores no account");
        if (nonEmptyFolder)
            QCOMPARE(QDir(local).entryList(QDir::Files), QStringList {QStringLiteral("mine.txt")});
    }

    void settingsThatCannotBeWrittenEndTheSetupWithExit1()
    {
        // A config folder that takes no more bytes (a full disk): the process may write
        // no byte to any file, as a file-size limit of 0 makes it.
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const QStringList noFileBytes = {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("ulimit -f 0; trap '' XFSZ; exec \"$@\""), QStringLiteral("sh")};
        const auto setup = session.run(Session::setUpArguments(server->url().toString(), local),
            password.toUtf8() + '\n', QProcessEnvironment(), noFileBytes);
        QVERIFY2(setup.exitCode == 1, qPrintable(setup.err + setup.out));
        QVERIFY2(!setup.out.contains(QStringLiteral("success")), qPrintable(setup.out));
        QVERIFY2(setup.err.contains(QStringLiteral("The settings could not be written to")), qPrintable(setup.err));
        QVERIFY2(setup.err.contains(session.settingsFile()), qPrintable(setup.err));
        QVERIFY(session.accountsInSettings().isEmpty());

        // The next start, with the disk free again, finds no half-made account.
        const auto again =
            session.run(Session::setUpArguments(server->url().toString(), local), password.toUtf8() + '\n');
        QVERIFY2(again.exitCode == 0, qPrintable(again.err + again.out));
        QCOMPARE(session.accountsInSettings().size(), 1);
    }

    void aKeyringThatDoesNotAnswerEndsTheSetupWithoutAnAccount_data()
    {
        QTest::addColumn<bool>("silentKeyring");
        QTest::addColumn<QString>("message");
        // A keyring that waits on an unlock prompt no one answers, and no keyring at all.
        QTest::newRow("locked") << true << QStringLiteral("The keychain did not answer within 20 seconds.");
        QTest::newRow("absent") << false << QStringLiteral("The app password could not be stored in the keychain");
    }
    void aKeyringThatDoesNotAnswerEndsTheSetupWithoutAnAccount()
    {
        QFETCH(bool, silentKeyring);
        QFETCH(QString, message);
        PrivateBus bus;
        QVERIFY(bus.isRunning());
        std::unique_ptr<SilentService> keyring;
        if (silentKeyring) {
            keyring = std::make_unique<SilentService>(bus.address(), QStringLiteral("org.freedesktop.secrets"));
            QVERIFY(keyring->isRegistered());
        }
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        QProcessEnvironment onThatBus;
        onThatBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        auto process = session.start(Session::setUpArguments(server->url().toString(), local), onThatBus);
        QVERIFY(process->waitForStarted());
        process->write(password.toUtf8() + '\n');
        process->closeWriteChannel();
        if (keyring) {
            // While the keyring keeps the program waiting, the settings know no account.
            QTRY_VERIFY_WITH_TIMEOUT(keyring->calls() > 0, processTimeoutMs);
            QVERIFY(session.accountsInSettings().isEmpty());
        }
        const auto setup = Session::finish(std::move(process), {});
        QVERIFY2(setup.exitCode == 1, qPrintable(setup.err + setup.out));
        QVERIFY2(setup.err.contains(message), qPrintable(setup.err));
        QVERIFY2(setup.err.contains(QStringLiteral("unlock it")), qPrintable(setup.err));
        QVERIFY(session.accountsInSettings().isEmpty());
        // No folder was added: nothing of a journal in the new folder.
        QCOMPARE(QDir(local).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // The folder wizard offers no server folder at or below an end-to-end encrypted one: the
    // set-up refuses such a folder too (and a file), says which and why, and keeps nothing.
    void remoteFolderThatCannotBeSyncedIsRefused_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("reason");
        QTest::newRow("an encrypted folder")
            << QStringLiteral("/Vault") << QStringLiteral("The server folder \"/Vault\" is end-to-end encrypted");
        QTest::newRow("a folder inside one")
            << QStringLiteral("Vault/Sub/")
            << QStringLiteral(
                   "The server folder \"/Vault/Sub\" lies inside the end-to-end encrypted folder \"/Vault\"");
        QTest::newRow("a file") << QStringLiteral("/Note.txt")
                                << QStringLiteral("The server has a file at \"/Note.txt\", not a folder.");
    }
    void remoteFolderThatCannotBeSyncedIsRefused()
    {
        QFETCH(QString, remote);
        QFETCH(QString, reason);
        DevServer own;
        startWithFolders(own);
        if (QTest::currentTestFailed())
            return;
        Session session;
        const auto setup = setUpAt(session, own, remote);
        QVERIFY2(setup.exitCode == 1, qPrintable(setup.err + setup.out));
        QVERIFY2(setup.err.contains(reason), qPrintable(setup.err));
        QVERIFY2(setup.err.contains(QStringLiteral("Choose another server folder with --remotedirpath")),
            qPrintable(setup.err));
        QVERIFY(session.accountsInSettings().isEmpty());
    }

    // A folder sync whose server folder was encrypted (itself, or a folder above it) after it
    // was set up: each start loads it from the settings, and each run refuses it. Nothing
    // of the user's goes up, the run ends in an error and the log says which folder and why.
    void aFolderEncryptedSinceItsSetUpIsRefusedAtEachRun_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("reason");
        QTest::newRow("the folder itself")
            << QStringLiteral("/Box") << QStringLiteral("The server folder \"/Box\" is end-to-end encrypted");
        QTest::newRow("a folder above it")
            << QStringLiteral("/Box/Sub")
            << QStringLiteral("The server folder \"/Box/Sub\" lies inside the end-to-end encrypted folder \"/Box\"");
    }
    void aFolderEncryptedSinceItsSetUpIsRefusedAtEachRun()
    {
        QFETCH(QString, remote);
        QFETCH(QString, reason);
        DevServer own;
        startWithFolders(own);
        if (QTest::currentTestFailed())
            return;
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup = setUpAt(session, own, remote);
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        // The user's file waits for the first run; another computer encrypts Box meanwhile.
        QFile mine(local + QStringLiteral("/mine.txt"));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        mine.write("mine: never to go up in the clear");
        mine.close();
        own.setE2eeEncrypted(own.stat(user, QStringLiteral("Box"))->fileId, true);
        own.clearRequestLog();

        auto running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        QString log;
        const QString finished = QStringLiteral("Sync finished for folder");
        QTRY_VERIFY2_WITH_TIMEOUT((log += QString::fromUtf8(running->readAllStandardOutput())).contains(finished),
            qPrintable(log.right(3000)), processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
        log += QString::fromUtf8(running->readAllStandardOutput());

        // Listings only: nothing sent, fetched, moved or removed.
        for (const auto &request : own.requestLog()) {
            QVERIFY2(request.method == "PROPFIND" || !request.path.contains(QLatin1String("/remote.php/dav/files/")),
                qPrintable(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path));
        }
        QVERIFY(own.children(user, QStringLiteral("Box")).size() == 1);
        QVERIFY(own.children(user, QStringLiteral("Box/Sub")).isEmpty());
        QVERIFY(QFile::exists(local + QStringLiteral("/mine.txt")));
        // The folder's state, and what the user reads of it.
        const QRegularExpression state(QStringLiteral("Sync state changed for folder .*: +\"([^\"]*)\""));
        QStringList states;
        for (auto it = state.globalMatch(log); it.hasNext();)
            states << it.next().captured(1);
        QVERIFY2(states.contains(QStringLiteral("Error")), qPrintable(states.join(QLatin1String(", "))));
        QVERIFY2(states.filter(QStringLiteral("Success")).isEmpty(), qPrintable(states.join(QLatin1String(", "))));
        // The log quotes the text: its quotation marks come escaped.
        const QString told =
            QString(reason).replace(QLatin1Char('"'), QStringLiteral("\\\"")) + QStringLiteral(": it cannot be synced");
        QVERIFY2(log.contains(told), qPrintable(log.right(3000)));
        QVERIFY2(
            log.contains(QStringLiteral("Choose another server folder for this sync")), qPrintable(log.right(3000)));
    }

    // The user's road with the account's keys: the program syncs Box, plain and empty on
    // the server, and another computer encrypts Box while the server holds this one's upload
    // of a file and its making of a new folder. Both land in the clear: nothing goes into the
    // new folder, and the folder's error names what lies in Box unencrypted, at that run and
    // at the runs after, which refuse the folder.
    void whatLandsInTheClearWhileTheFolderIsEncryptedIsNamed()
    {
        DevServer own;
        startWithFolders(own);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(own.children(::user, QStringLiteral("Box/Sub")).isEmpty());
        QVERIFY(own.remove(::user, QStringLiteral("Box/Sub")));
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Sync"));
        const auto setup = setUpAt(session, own, QStringLiteral("/Box"));
        QVERIFY2(setup.exitCode == 0, qPrintable(setup.err + setup.out));
        // The account's keys, in the keychain the program reads them from, as the settings
        // window's encryption panel leaves them.
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings.childGroups().size(), 1);
        const QString id = settings.childGroups().first();
        auto keys = Account::create();
        keys->setUrl(QUrl(settings.value(id + QStringLiteral("/url")).toString()));
        keys->setDavUser(::user);
        keys->setCredentials(new TestCredentials(::user, ::password));
        keys->setProperty("id", id);
        keys->setCapabilities({{QStringLiteral("end-to-end-encryption"),
            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
        keys->setE2eEncryptionKeysGenerationAllowed(true);
        // Keychain entries carry the name of the program that reads them.
        const QString testName = QCoreApplication::applicationName();
        QCoreApplication::setApplicationName(Theme::instance()->appNameGUI());
        const auto nameBack = qScopeGuard([&testName] { QCoreApplication::setApplicationName(testName); });
        QSignalSpy keysMade(keys->e2e(), &ClientSideEncryption::initializationFinished);
        keys->e2e()->initialize(keys);
        QVERIFY(keysMade.wait(processTimeoutMs));

        QVERIFY(!keys->e2e()->privateKey.isEmpty());
        // Written one after another: once the last is there, all are.
        const QString mnemonicKey =
            AbstractCredentials::keychainKey(keys->url().toString(), ::user + QStringLiteral("_e2e-mnemonic"), id);
        QTRY_VERIFY_WITH_TIMEOUT(RawKeychain::read(mnemonicKey) == QKeychain::NoError, processTimeoutMs);

        const QByteArray marker = "mine: in a folder made while Box was encrypted";
        for (const auto &[path, content] : {std::pair {QStringLiteral("/a.txt"), QByteArray("mine: a, on its way")},
                 std::pair {QStringLiteral("/d/x.txt"), marker}}) {
            QVERIFY(QDir().mkpath(QFileInfo(local + path).path()));
            QFile file(local + path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            // Older than the minimum age of an upload.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
        }
        for (const auto &[verb, pattern] : {std::pair {QByteArray("PUT"), QStringLiteral(".*/alice/Box/a\\.txt")},
                 std::pair {QByteArray("MKCOL"), QStringLiteral(".*/alice/Box/d/?")}}) {
            DevServerFault hold;
            hold.verb = verb;
            hold.pathPattern = pattern;
            hold.delayMs = 600000; // until the faults are cleared
            own.addFault(hold);
        }
        const auto held = [&own] {
            int arrived = 0;
            for (const auto &request : own.requestLog()) {
                if ((request.method == "PUT" && request.path.endsWith(QLatin1String("/Box/a.txt"))) ||
                    (request.method == "MKCOL" && request.path.contains(QLatin1String("/Box/d"))))
                    ++arrived;
            }
            return arrived == 2;
        };

        auto running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        // Whatever fails below, the held requests go on and the program ends with the test.
        const auto stop = qScopeGuard([&own, &running] {
            own.clearFaults();
            if (running->state() != QProcess::NotRunning) {
                running->kill();
                GuiTest::ended(running, processTimeoutMs);
            }
        });
        QString log;
        const auto readLog = [&] { return log += QString::fromUtf8(running->readAllStandardOutput()); };
        QTRY_VERIFY2_WITH_TIMEOUT((readLog(), held()), qPrintable(log.right(3000)), processTimeoutMs);
        QVERIFY2(log.contains(QStringLiteral("Mnemonic key fetched from keychain")), "the program has no keys");
        // Another computer encrypts Box: only an empty folder can be.
        QVERIFY(own.children(::user, QStringLiteral("Box")).isEmpty());
        own.setE2eeEncrypted(own.stat(::user, QStringLiteral("Box"))->fileId, true);
        own.clearFaults();

        // The log quotes the folder's error: its quotation marks come escaped.
        const QString named = QStringLiteral("stored there unencrypted: \\\"a.txt\\\", \\\"d\\\"");
        const QString refused = QStringLiteral("The server folder \\\"/Box\\\" is end-to-end encrypted");
        QTRY_VERIFY2_WITH_TIMEOUT(
            (readLog(), log.contains(refused) && log.count(named) >= 2), qPrintable(log.right(3000)), processTimeoutMs);
        QVERIFY2(
            log.contains(QStringLiteral("was end-to-end encrypted during this sync")), qPrintable(log.right(3000)));
        QCOMPARE(session.run({QStringLiteral("--quit")}, {}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));

        // In Box: the file and the empty folder the user was told of, and nothing else.
        QStringList names;
        for (const auto &item : own.children(::user, QStringLiteral("Box")))
            names << item.path;
        names.sort();
        QCOMPARE(names, QStringList({QStringLiteral("Box/a.txt"), QStringLiteral("Box/d")}));
        QVERIFY(own.children(::user, QStringLiteral("Box/d")).isEmpty());
        QDirIterator stored(own.dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (stored.hasNext()) {
            QFile file(stored.next());
            QVERIFY2(!file.open(QIODevice::ReadOnly) || !file.readAll().contains(marker), qPrintable(file.fileName()));
        }
        QVERIFY(QFile::exists(local + QStringLiteral("/d/x.txt")));
    }

    void untrustedCertificateWithoutADisplayIsRefusedWithItsFingerprint()
    {
        DevServerOptions options;
        options.https = true;
        DevServer https(options);
        QString error;
        QVERIFY2(https.start(&error), qPrintable(error));
        QVERIFY(https.addUser(user, password));
        const QSslCertificate certificate(https.certificatePem(), QSsl::Pem);
        QVERIFY(!certificate.isNull());
        const QString fingerprint =
            Utility::formatFingerprint(certificate.digest(QCryptographicHash::Sha256).toHex(), true);

        Session session; // offscreen: no one would see a certificate dialog
        const auto setup =
            session.run({QStringLiteral("--serverurl"), https.url().toString(), QStringLiteral("--userid"), user,
                            QStringLiteral("--apppassword"), QStringLiteral("-"), QStringLiteral("--localdirpath"),
                            session.home.filePath(QStringLiteral("Sync"))},
                password.toUtf8() + '\n');
        QVERIFY2(setup.exitCode == 1, qPrintable(setup.err + setup.out));
        QVERIFY2(setup.err.contains(QStringLiteral("certificate is not trusted")), qPrintable(setup.err));
        QVERIFY2(setup.err.contains(fingerprint), qPrintable(setup.err + QStringLiteral(" lacks ") + fingerprint));
        QVERIFY(session.accountsInSettings().isEmpty());
    }

    void aFolderInsideASyncedFolderIsRefusedBeforeAnyRequest()
    {
        // Two synced folders over the same files would fight over them.
        QTemporaryDir tmp;
        FolderMan folderMan;
        TinyHttpServer tiny;
        QVERIFY(tiny.start());
        auto existing = AccountManager::createAccount();
        existing->setCredentials(new WebFlowCredentials(QStringLiteral("bob"), QStringLiteral("pw")));
        existing->setUrl(tiny.url());
        auto *state = AccountManager::instance()->addAccount(existing);
        FolderDefinition definition;
        definition.localPath = tmp.filePath(QStringLiteral("outer"));
        definition.targetPath = QStringLiteral("/");
        definition.alias = QStringLiteral("0");
        QVERIFY(QDir().mkpath(definition.localPath));
        QVERIFY(folderMan.addFolder(state, definition));

        auto *job = new AccountSetupFromCommandLineJob(
            QStringLiteral("pw"), user, tiny.url(), tmp.filePath(QStringLiteral("outer/inner")), false, QString());
        job->setMode(AccountSetupFromCommandLineJob::Mode::KeepRunning);
        QSignalSpy finished(job, &AccountSetupFromCommandLineJob::finished);
        job->handleAccountSetupFromCommandLine();
        QCOMPARE(finished.size(), 1);
        QVERIFY(finished.first().at(0).toBool());
        QVERIFY2(finished.first().at(1).toString().contains(QStringLiteral("cannot be synced")),
            qPrintable(finished.first().at(1).toString()));
        QVERIFY(tiny.requests().isEmpty());
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);

        folderMan.unloadAndDeleteAllFolders();
        AccountManager::instance()->deleteAccountKeepingAppPassword(state);
    }

    void redirectTargetsGiveTheBaseUrl_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("base");
        const QString dav = QStringLiteral("/remote.php/dav/files/alice/");
        QTest::newRow("sub path") << QStringLiteral("https://h.example/cloud/remote.php/dav/files/alice/")
                                  << QStringLiteral("https://h.example/cloud");
        QTest::newRow("root") << QStringLiteral("https://h.example/remote.php/dav/files/alice/")
                              << QStringLiteral("https://h.example");
        QTest::newRow("without last slash") << QStringLiteral("https://h.example/c/remote.php/dav/files/alice")
                                            << QStringLiteral("https://h.example/c");
        QTest::newRow("other user") << QStringLiteral("https://h.example/c/remote.php/dav/files/bob/") << QString();
        QTest::newRow("user as a suffix")
            << QStringLiteral("https://h.example/c/remote.php/dav/files/malice/") << QString();
        QTest::newRow("login page") << QStringLiteral("https://h.example/login") << QString();
    }
    void redirectTargetsGiveTheBaseUrl()
    {
        QFETCH(QString, target);
        QFETCH(QString, base);
        const QUrl result = baseUrlOfDavRedirect(QUrl(target), QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(result.toString(), base);
    }

    void authenticatedRedirectIsFollowedOnlyOnTheSameServer_data()
    {
        QTest::addColumn<QString>("redirectHost");
        QTest::addColumn<QString>("redirectPath");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("DAV path below a base path")
            << QStringLiteral("127.0.0.1") << QStringLiteral("/cloud/remote.php/dav/files/alice/") << true;
        QTest::newRow("somewhere else") << QStringLiteral("127.0.0.1") << QStringLiteral("/login") << false;
        QTest::newRow("another host") << QStringLiteral("localhost")
                                      << QStringLiteral("/cloud/remote.php/dav/files/alice/") << false;
    }
    void authenticatedRedirectIsFollowedOnlyOnTheSameServer()
    {
        QFETCH(QString, redirectHost);
        QFETCH(QString, redirectPath);
        QFETCH(bool, succeeds);

        TinyHttpServer tiny;
        QVERIFY(tiny.start());
        const QUrl tinyUrl = tiny.url();
        tiny.setHandler([&](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response response;
            if (request.target.startsWith("/ocs/v1.php/cloud/user")) {
                response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
                response.body = R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"alice","display-name":"Alice"}}})";
            } else if (request.verb == "PROPFIND" && request.target == "/remote.php/dav/files/alice/") {
                QUrl target = tinyUrl;
                target.setHost(redirectHost);
                target.setPath(redirectPath);
                response.status = 301;
                response.reason = "Moved Permanently";
                response.headers.append(qMakePair(QByteArray("Location"), target.toEncoded()));
            } else if (request.verb == "PROPFIND" && request.target == "/cloud/remote.php/dav/files/alice/") {
                response.status = 207;
                response.reason = "Multi-Status";
                response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/xml")));
                response.body = multistatus(request.target);
            } else {
                response.status = 404;
            }
            return response;
        });

        auto *job =
            new AccountSetupFromCommandLineJob(QStringLiteral("pw"), user, tinyUrl, QString(), false, QString());
        job->setMode(AccountSetupFromCommandLineJob::Mode::KeepRunning);
        QSignalSpy finished(job, &AccountSetupFromCommandLineJob::finished);
        job->handleAccountSetupFromCommandLine();
        QVERIFY(finished.wait(processTimeoutMs));
        const bool failed = finished.first().at(0).toBool();
        const QString status = finished.first().at(1).toString();
        QVERIFY2(failed != succeeds, qPrintable(status));

        auto *accounts = AccountManager::instance();
        if (succeeds) {
            QCOMPARE(accounts->accounts().size(), 1);
            QCOMPARE(accounts->accounts().first()->account()->url().path(), QStringLiteral("/cloud"));
            accounts->deleteAccountKeepingAppPassword(accounts->accounts().first().data());
        } else {
            QVERIFY2(status.contains(QStringLiteral("was redirected to")), qPrintable(status));
            QVERIFY(accounts->accounts().isEmpty());
            // The credentials went to the host the user named, and nowhere else.
            for (const auto &request : tiny.requests())
                QVERIFY(request.target != "/cloud/remote.php/dav/files/alice/");
        }
    }

private:
    std::unique_ptr<Keyring> _keyring;
};

QTEST_MAIN(TestAccountSetup)
#include "testaccountsetup.moc"
