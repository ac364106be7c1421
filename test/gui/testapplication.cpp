// The GUI program as a user meets it: options, a second start, settings and logs.
#include "accountsetupcommandlinemanager.h"
#include "application.h"
#include "commandlineoptions.h"
#include "config/theme.h"
#include "devserver.h"
#include "guiprocess.h"
#include "privatebus.h"
#include "qtlocalpeer.h"
#include "screenshot.h"
#include "tinyhttpserver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtEndian>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

using namespace TBK;

namespace {

constexpr int processTimeoutMs = 60000;

// One set of private folders, as one user's desktop session has.
struct Session : GuiTest::ProgramSession
{
    Session()
        : GuiTest::ProgramSession(QStringLiteral(GUI_PATH))
    { }

    QString syncFolder() const { return home.filePath(QStringLiteral("Sync")); }

    QString socketPath() const
    {
        return home.filePath(QStringLiteral("runtime/dravik_raroz/")) +
            SharedTools::QtLocalPeer::peerNameForId(Theme::instance()->appName());
    }
};

// Everything a running first instance has written to its standard output (its log
// with "--logfile -") so far.
struct LogReader
{
    QProcess *process;
    QString text;

    bool waitFor(const QString &needle)
    {
        QElapsedTimer timer;
        timer.start();
        while (!text.contains(needle)) {
            if (process->state() != QProcess::Running && process->bytesAvailable() == 0)
                return false;
            if (timer.hasExpired(processTimeoutMs))
                return false;
            process->waitForReadyRead(1000);
            text += QString::fromUtf8(process->readAllStandardOutput());
        }
        return true;
    }

    /// What the process has written so far, without waiting: for QTRY_* loops, which
    /// keep this process's own servers running.
    const QString &poll()
    {
        text += QString::fromUtf8(process->readAllStandardOutput());
        return text;
    }
};

// The text of every log file in `folder`.
QString logsIn(const QString &folder)
{
    QString text;
    const QDir dir(folder);
    for (const QString &name : dir.entryList({QStringLiteral("*_pellaris.log.*")}, QDir::Files, QDir::Name)) {
        if (name.endsWith(QLatin1String(".gz"))) {
            // A log the program rotated away (a forwarded --logexpire sets logging up anew).
            QProcess gunzip;
            gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), dir.filePath(name)});
            if (gunzip.waitForFinished(processTimeoutMs))
                text += QString::fromUtf8(gunzip.readAllStandardOutput());
            continue;
        }
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// The development server with alice and a welcome file, and `session` set up from the
// command line (as a deployment script does) to sync her files to `localPath`
// (Session::syncFolder() when empty).
bool setUpSyncedAccount(DevServer &server, const Session &session, QString *error, QString localPath = QString())
{
    if (localPath.isEmpty())
        localPath = session.syncFolder();
    if (!server.start(error))
        return false;
    if (!server.addUser(QStringLiteral("alice"), QStringLiteral("app-password")) ||
        !server.putFile(QStringLiteral("alice"), QStringLiteral("welcome.txt"), "welcome")) {
        *error = QStringLiteral("the development server took no user or file");
        return false;
    }
    const auto setup = session.run(
        {QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"), QStringLiteral("alice"),
            QStringLiteral("--apppassword"), QStringLiteral("-"), QStringLiteral("--localdirpath"), localPath},
        QByteArray("app-password\n"));
    *error = setup.err;
    return setup.exitCode == 0;
}

// What xdotool prints, with its exit code; -2 when it could not run.
int xdotool(const QStringList &arguments, QString *out = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(processTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return -2;
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitCode();
}

// An empty log file last written two hours ago: one "--logexpire 1" removes.
bool makeTwoHourOldLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    const auto twoHoursAgo = QDateTime::currentDateTime().addSecs(-2 * 3600).toSecsSinceEpoch();
    struct utimbuf times
    {
        twoHoursAgo, twoHoursAgo
    };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

QString expectedHintLine()
{
    return QStringLiteral("Try 'dravik_raroz --help' for more information");
}

// A second start hands its options to the first instance, whose log `log` reads, and
// "--quit" then ends that one.
void reachAndQuit(const Session &session, LogReader &log)
{
    const auto second = session.run({QStringLiteral("--background")});
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")), qPrintable(log.text));
    QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
    QVERIFY(log.process->waitForFinished(processTimeoutMs));
    QCOMPARE(log.process->exitCode(), 0);
}

} // namespace

class TestApplication : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void badOptionsPrintTheHintAndExit1_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown") << QStringList {QStringLiteral("--bogus")} << "Unrecognized option '--bogus'";
        QTest::newRow("log file last") << QStringList {QStringLiteral("--logfile")} << "Log file not specified";
        QTest::newRow("log file then option")
            << QStringList {QStringLiteral("--logfile"), QStringLiteral("--logdir"), QStringLiteral("x")}
            << "Log file not specified";
        QTest::newRow("server URL in capitals")
            << QStringList {QStringLiteral("--overrideserverurl"), QStringLiteral("HTTPS://example.org")}
            << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("server URL without scheme")
            << QStringList {QStringLiteral("--overrideserverurl"), QStringLiteral("example.org")}
            << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("local dir missing")
            << QStringList {QStringLiteral("--overridelocaldir")} << "Invalid URL passed to --overridelocaldir";
        QTest::newRow("user id followed by an option")
            << QStringList {QStringLiteral("--userid"), QStringLiteral("--apppassword"), QStringLiteral("x")}
            << "userid not specified";
        QTest::newRow("unknown before help")
            << QStringList {QStringLiteral("--bogus"), QStringLiteral("-h")} << "Unrecognized option '--bogus'";
        QTest::newRow("password file missing")
            << QStringList {QStringLiteral("--apppassword"), QStringLiteral("@/nonexistent/password")}
            << "apppassword file /nonexistent/password cannot be read: No such file or directory";
    }

    void badOptionsPrintTheHintAndExit1()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        Session session;
        const auto outcome = session.run(arguments);
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(outcome.err, message + QLatin1Char('\n') + expectedHintLine() + QLatin1Char('\n'));
    }

    void helpAndVersionPrintAndExit0_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--help") << QStringList {QStringLiteral("--help")}
                                << "  --help, -h                 : show this help screen.";
        QTest::newRow("-h then unknown") << QStringList {QStringLiteral("-h"), QStringLiteral("--bogus")} << "Options:";
        QTest::newRow("--version") << QStringList {QStringLiteral("--version")} << "DravikRaroz version ";
        QTest::newRow("-v") << QStringList {QStringLiteral("-v")} << "Using Qt ";
    }

    // Also on the desktop's display (run as testapplication_xserver), asked by a script
    // that reads the output through a pipe: the text, and no box that waits for a click.
    void helpAndVersionPrintAndExit0()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        Session session;
        QMap<QString, QString> display;
        if (GuiTest::drawsOnXServer())
            display.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const auto outcome = session.run(arguments, {}, display);
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(outcome.out.contains(expected), qPrintable(outcome.out));
    }

    void startsOnARealXServer()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("needs an X server: run as testapplication_xserver through ctest");
        Session session;
        // Without a server the xcb platform aborts the program.
        const auto outcome = session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")},
            {}, {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}});
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.err));
        // The program draws without OpenGL by choice: that is no warning on every start.
        QVERIFY2(!outcome.err.contains(QStringLiteral("OpenGL")), qPrintable(outcome.err));
    }

    void overrideServerUrlIsStoredAndEndsTheStart()
    {
        Session session;
        const auto outcome =
            session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://cloud.example.org/x")});
        QCOMPARE(outcome.exitCode, 0);
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("overrideServerUrl")).toString(),
            QStringLiteral("https://cloud.example.org/x"));
    }

    void versionChangeBacksUpEverySettingsFile()
    {
        Session session;
        QDir().mkpath(session.configDir());
        const QByteArray original = "[General]\nclientVersion=3.12.1stable-Linux (build 1)\nsomeKey=kept\n";
        {
            QFile file(session.settingsFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(original);
        }
        {
            QFile other(session.configDir() + QStringLiteral("/other.cfg"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("[General]\nx=1\n");
        }
        const auto outcome = session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")});
        QCOMPARE(outcome.exitCode, 0);

        const QStringList backups =
            QDir(session.configDir()).entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        QVERIFY2(
            backups.first().endsWith(QStringLiteral("_3.12.1stable-Linux (build 1)")), qPrintable(backups.first()));
        QFile backup(session.configDir() + QLatin1Char('/') + backups.first());
        QVERIFY(backup.open(QIODevice::ReadOnly));
        QCOMPARE(backup.readAll(), original);
        QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
        QCOMPARE(QDir(session.configDir()).entryList({QStringLiteral("other.cfg.backup_*")}, QDir::Files).size(), 1);
        QVERIFY2(QFile::exists(session.configDir() + QStringLiteral("/other.cfg")),
            "a settings file was moved over another");

        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("someKey")).toString(), QStringLiteral("kept"));
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), Theme::instance()->version());

        // The same version again changes nothing and backs up nothing.
        QCOMPARE(session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")}).exitCode, 0);
        QCOMPARE(QDir(session.configDir()).entryList({QStringLiteral("*.backup_*")}, QDir::Files).size(), 2);
    }

    void loggingOptionsTakeEffect()
    {
        Session session;
        QTemporaryDir logDir;
        const QString expired = logDir.filePath(QStringLiteral("20200101_0000_pellaris.log.0"));
        QVERIFY(makeTwoHourOldLog(expired));

        const auto outcome = session.run({QStringLiteral("--logdir"), logDir.path(), QStringLiteral("--logexpire"),
            QStringLiteral("1"), QStringLiteral("--logdebug"), QStringLiteral("--overrideserverurl"),
            QStringLiteral("https://a.example")});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(!QFile::exists(expired), "a log older than --logexpire stayed");
        const QStringList logs = QDir(logDir.path()).entryList({QStringLiteral("*_pellaris.log.*")}, QDir::Files);
        QCOMPARE(logs.size(), 1);
        QFile log(logDir.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(QStringLiteral("##################")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("trying to load")), "--logdebug left debug messages out");
    }

    void secondStartHandsItsArgumentsToTheFirst()
    {
        Session session;
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("LANGUAGE"), QStringLiteral("de")}});
        LogReader log {first.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("Using \"de\" translation")), qPrintable(log.text));

        // An argument with a bar arrives as one argument.
        const QString placeholder = session.home.filePath(QStringLiteral("a|b/file.txt.DravikRaroz_virtual"));
        QCOMPARE(session.run({QStringLiteral("--background"), placeholder}).exitCode, 0);
        QVERIFY2(
            log.waitFor(QStringLiteral("Can't find sync folder for \"%1\"").arg(placeholder)), qPrintable(log.text));
        QVERIFY(log.text.contains(QStringLiteral("\"--background\", \"%1\")").arg(placeholder)));
        // A relative path is the later start's own: the first one gets it whole.
        QCOMPARE(session.run({QStringLiteral("sub/rel.txt.DravikRaroz_virtual")}).exitCode, 0);
        QVERIFY2(log.waitFor(QStringLiteral("Can't find sync folder for \"%1\"")
                                 .arg(session.home.filePath(QStringLiteral("sub/rel.txt.DravikRaroz_virtual")))),
            qPrintable(log.text));

        // A start without arguments asks for the main dialog.
        QCOMPARE(session.run({}).exitCode, 0);
        QVERIFY(log.waitFor(QStringLiteral("Running for")));

        // Bad options of a later start are reported by the running instance (in its
        // language) and ignored; settings and log places stay as they are.
        QCOMPARE(session.run({QStringLiteral("--bogus")}).exitCode, 1); // the later start itself refuses it
        const QString confdir = session.home.filePath(QStringLiteral("elsewhere"));
        const QString message =
            Application::messageForArguments({QStringLiteral("/x/dravik_raroz"), QStringLiteral("--bogus")});
        QVERIFY(sendRaw(session, message));
        QVERIFY2(log.waitFor(QStringLiteral("Unbekannte Option '--bogus'")), qPrintable(log.text));
        QVERIFY(sendRaw(session,
            Application::messageForArguments({QStringLiteral("/x/dravik_raroz"), QStringLiteral("--confdir"), confdir,
                QStringLiteral("--logfile"), session.home.filePath(QStringLiteral("any.log"))})));
        QVERIFY(log.waitFor(QStringLiteral("Ignoring --logfile")));
        QVERIFY(log.text.contains(QStringLiteral("Ignoring --confdir")));
        QVERIFY(!QFile::exists(session.home.filePath(QStringLiteral("any.log"))));
        QVERIFY(sendRaw(session, QStringLiteral("MSG_PARSEOPTIONS:not json")));
        QVERIFY(log.waitFor(QStringLiteral("its arguments are unreadable")));

        // A length no message may have closes the connection, nothing more.
        {
            QLocalSocket socket;
            socket.connectToServer(session.socketPath());
            QVERIFY(socket.waitForConnected(processTimeoutMs));
            char length[4];
            qToBigEndian<quint32>(0x7fffffffu, length);
            socket.write(length, 4);
            socket.waitForBytesWritten(processTimeoutMs);
            if (socket.state() == QLocalSocket::ConnectedState)
                socket.waitForDisconnected(processTimeoutMs);
            QCOMPARE(socket.state(), QLocalSocket::UnconnectedState);
            QVERIFY(socket.readAll().isEmpty());
        }

        // The app password, read from standard input, reaches the first instance but
        // never its log.
        const auto withPassword =
            session.run({QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"),
                            QStringLiteral("-"), QStringLiteral("--serverurl"), QStringLiteral("https://127.0.0.1:9")},
                QByteArray("s3cret-app-password\n"));
        QCOMPARE(withPassword.exitCode, 0);
        // The running instance tries the set-up (nothing answers on that port) and goes on.
        QVERIFY2(log.waitFor(QStringLiteral("Attempting setup a new account alice")), qPrintable(log.text));
        QVERIFY2(log.waitFor(QStringLiteral("Could not fetch username.")), qPrintable(log.text));
        QVERIFY(log.text.contains(QStringLiteral("\"--apppassword\", \"<redacted>\"")));

        QCOMPARE(first->state(), QProcess::Running);
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        QCOMPARE(first->exitCode(), 0);
        QVERIFY2(!log.text.contains(QStringLiteral("s3cret")), "the app password reached the log");
    }

    void forwardedLogFolderIsIgnored()
    {
        // Only the running instance's own (private) log folder takes its logs: another
        // start cannot have it write, or expire files, anywhere else.
        Session session;
        const QString ownLogs = session.home.filePath(QStringLiteral("state/own-logs"));
        QTemporaryDir elsewhere;
        const QString foreign = elsewhere.filePath(QStringLiteral("20200101_0000_pellaris.log.0"));
        QVERIFY(makeTwoHourOldLog(foreign));

        auto first = session.start({QStringLiteral("--logdir"), ownLogs, QStringLiteral("--logflush")});
        QTRY_VERIFY_WITH_TIMEOUT(logsIn(ownLogs).contains(QStringLiteral("Arguments:")), processTimeoutMs);
        QCOMPARE(
            session
                .run({QStringLiteral("--logdir"), elsewhere.path(), QStringLiteral("--logexpire"), QStringLiteral("1")})
                .exitCode,
            0);
        // A later message shows that the first one was handled, wherever it logs now.
        QCOMPARE(session.run({}).exitCode, 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            QString(logsIn(ownLogs) + logsIn(elsewhere.path())).contains(QStringLiteral("Running for")),
            processTimeoutMs);
        QTRY_VERIFY2_WITH_TIMEOUT(logsIn(ownLogs).contains(QStringLiteral("Ignoring --logdir")),
            qPrintable(logsIn(ownLogs)), processTimeoutMs);
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files), QStringList {QFileInfo(foreign).fileName()});

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
    }

    void runtimeFolderNotOursStillGivesOneInstance_data()
    {
        QTest::addColumn<QString>("runtimeFolder");
        QTest::newRow("open to others") << "chmod";
        QTest::newRow("another user's, as after su") << "chown";
    }

    void runtimeFolderNotOursStillGivesOneInstance()
    {
        QFETCH(QString, runtimeFolder);
        Session session;
        const QByteArray runtime = QFile::encodeName(session.home.filePath(QStringLiteral("runtime")));
        if (runtimeFolder == QLatin1String("chmod")) {
            QCOMPARE(::chmod(runtime.constData(), 0755), 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("giving a folder to another user needs root (CI runs as root)");
            QCOMPARE(::chown(runtime.constData(), 65534, 65534), 0);
        }
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        LogReader log {first.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("Arguments:")), qPrintable(log.text));
        // The program's sockets live in a folder of its own below the cache folder.
        const QString sockets = session.home.filePath(QStringLiteral("cache/dravik_raroz"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sockets + QStringLiteral("/socketapi")), processTimeoutMs);
        QCOMPARE(QFileInfo(sockets).permissions() &
                (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup | QFileDevice::ExeGroup),
            QFileDevice::Permissions());

        reachAndQuit(session, log);
    }

    void leftoversWhereSocketsBelongAreReplaced_data()
    {
        QTest::addColumn<QString>("leftover");
        QTest::newRow("empty folders") << "folder";
        QTest::newRow("regular files") << "file";
        QTest::newRow("links") << "link";
        QTest::newRow("a folder with a file in it") << "full folder";
        QTest::newRow("another user's file") << "foreign file";
    }

    void leftoversWhereSocketsBelongAreReplaced()
    {
        // What a crash, an older version or a mistake leaves where the program's
        // sockets and its instance lock belong.
        QFETCH(QString, leftover);
        const bool foreign = leftover == QLatin1String("foreign file");
        if (foreign && ::geteuid() != 0)
            QSKIP("giving a file to another user needs root (CI runs as root)");
        Session session;
        const QString sockets = session.home.filePath(QStringLiteral("runtime/dravik_raroz"));
        QVERIFY(QDir().mkpath(sockets));
        QVERIFY(
            QFile::setPermissions(sockets, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString socketApi = sockets + QStringLiteral("/socketapi");
        const QString victim = session.home.filePath(QStringLiteral("victim.txt"));
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("the user's own");
        }
        const auto plant = [&](const QString &path) {
            if (leftover.endsWith(QLatin1String("file"))) {
                QFile file(path);
                return file.open(QIODevice::WriteOnly) && file.write("stale") == 5 &&
                    (!foreign || ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
            }
            if (leftover == QLatin1String("link"))
                return QFile::link(victim, path);
            return QDir().mkpath(path) &&
                (leftover == QLatin1String("folder") ||
                    QFile(path + QStringLiteral("/kept")).open(QIODevice::WriteOnly));
        };
        // Another user's entry and a folder that holds something are not the program's
        // to remove: only the socket API is given one; it cannot start, and the user is
        // told.
        const bool allReplaced = leftover != QLatin1String("full folder") && !foreign;
        QStringList paths {socketApi};
        if (allReplaced) {
            paths << session.socketPath() << session.socketPath() + QStringLiteral("-lockfile")
                  << sockets + QStringLiteral("/Dravik Derod:VfsShellExtensionsServer");
        }
        for (const auto &path : qAsConst(paths))
            QVERIFY2(plant(path), qPrintable(path));

        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        LogReader log {first.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("Arguments:")), qPrintable(log.text));
        const auto isSocket = [](const QString &path) {
            struct stat st
            {
            };
            return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
        };
        QTRY_VERIFY_WITH_TIMEOUT(isSocket(session.socketPath()), processTimeoutMs);
        if (allReplaced) {
            QTRY_VERIFY_WITH_TIMEOUT(isSocket(socketApi), processTimeoutMs);
            QTRY_VERIFY_WITH_TIMEOUT(
                isSocket(sockets + QStringLiteral("/Dravik Derod:VfsShellExtensionsServer")), processTimeoutMs);
        } else {
            const auto told = [&report] {
                QFile file(report);
                return file.open(QIODevice::ReadOnly) &&
                    file.readAll().contains("\"title\": \"File manager integration\"");
            };
            QTRY_VERIFY_WITH_TIMEOUT(told(), processTimeoutMs);
            QVERIFY(QFileInfo::exists(foreign ? socketApi : socketApi + QStringLiteral("/kept")));
        }
        // A link was removed, never followed.
        QFile kept(victim);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("the user's own"));

        reachAndQuit(session, log);
    }

    void folderAnotherInstanceSyncsNeverStopsThisOne()
    {
        // Two full instances of one user (their runtime folders differ, as after "su" in
        // a terminal of another session): the second leaves the folder to the first and
        // goes on answering.
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        const QString local = session.syncFolder();

        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/welcome.txt")), processTimeoutMs);

        const QString otherRuntime = session.home.filePath(QStringLiteral("runtime2"));
        QVERIFY(QDir().mkpath(otherRuntime));
        QVERIFY(QFile::setPermissions(
            otherRuntime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QMap<QString, QString> otherSession {{QStringLiteral("XDG_RUNTIME_DIR"), otherRuntime}};
        auto second = session.start(
            {QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")}, otherSession);
        LogReader log {second.get(), {}};
        QTRY_VERIFY_WITH_TIMEOUT(log.poll().contains(QStringLiteral("Another program syncs")), processTimeoutMs);
        // Its own channel still answers at once.
        auto quitSecond = session.start({QStringLiteral("--quit")}, otherSession);
        QTRY_VERIFY_WITH_TIMEOUT(quitSecond->state() == QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(quitSecond->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(second->state() == QProcess::NotRunning, processTimeoutMs);
        QCOMPARE(second->exitCode(), 0);
        // The first kept its folder and goes on syncing it.
        QVERIFY(server.putFile(QStringLiteral("alice"), QStringLiteral("later.txt"), "later"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/later.txt")), processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
        QCOMPARE(first->exitCode(), 0);
    }

    void aTreeMovedIntoTheFolderIsUploaded()
    {
        // What a user does with a folder made elsewhere: moves it, content and all, into
        // the synced folder of the running program.
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        const QString local = session.syncFolder();
        auto program = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/welcome.txt")), processTimeoutMs);

        const QString outside = session.home.filePath(QStringLiteral("made-elsewhere/"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("photos/2024/summer")));
        const QStringList files {QStringLiteral("photos/list.txt"), QStringLiteral("photos/2024/a.txt"),
            QStringLiteral("photos/2024/summer/b.txt")};
        for (const QString &rel : files) {
            QFile f(outside + rel);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(rel.toUtf8());
        }
        QVERIFY(QDir().rename(outside + QStringLiteral("photos"), local + QStringLiteral("/photos")));
        for (const QString &rel : files)
            QTRY_COMPARE_WITH_TIMEOUT(server.fileContent(QStringLiteral("alice"), rel), rel.toUtf8(), processTimeoutMs);

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(program->waitForFinished(processTimeoutMs));
        QCOMPARE(program->exitCode(), 0);
    }

    void damagedSettingsAreKeptAndNamed()
    {
        // A settings file cut short in the middle of the second account.
        Session session;
        QDir().mkpath(session.configDir());
        const QByteArray damaged = "[Accounts]\nversion=2\n"
                                   "0\\authType=webflow\n0\\dav_user=alice\n0\\url=http://127.0.0.1:9/\n"
                                   "0\\version=1\n0\\webflow_user=alice\n"
                                   "1\\authType=webflow\n1\\dav_user=bob\n1\\displayName=Bob B.\n1\\serverVer";
        {
            QFile file(session.settingsFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        auto running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        LogReader log {running.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("Told the user:")), qPrintable(log.text));
        const QString told = log.text.mid(log.text.indexOf(QStringLiteral("Told the user:")));
        QVERIFY2(told.contains(QStringLiteral("account 1 of Bob B. (bob)")), qPrintable(told));
        QVERIFY2(!told.contains(QStringLiteral("account 0")), qPrintable(told));
        const QStringList copies =
            QDir(session.configDir()).entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files);
        // The version change backs the file up too; the copy the user is told of holds it
        // as it was. Its name ends where the markup around it starts: the copies' names
        // can be prefixes of each other.
        const auto named = std::find_if(copies.cbegin(), copies.cend(),
            [&told](const QString &name) { return told.contains(QLatin1Char('/') + name + QLatin1String("</i>")); });
        QVERIFY2(named != copies.cend(), qPrintable(told));
        QFile copy(session.configDir() + QLatin1Char('/') + *named);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), damaged);
        // The readable account is there.
        QVERIFY2(log.waitFor(QStringLiteral("Account for QUrl(\"http://127.0.0.1:9/\")")), qPrintable(log.text));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(running->waitForFinished(processTimeoutMs));
    }

    void oldDataFolderGivesOnlyItsSettings()
    {
        // An earlier version kept the settings in the data folder, where the folders'
        // run logs are to this day: only the settings move, and later starts are quiet.
        Session session;
        QDir().mkpath(session.configDir());
        {
            QFile settings(session.settingsFile());
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[General]\nsomeKey=kept\n");
        }
        const QString dataDir = session.home.filePath(QStringLiteral("data/Dravik Derod"));
        QVERIFY(QDir().mkpath(dataDir));
        const auto writeFile = [](const QString &path, const QByteArray &content) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        };
        QVERIFY(writeFile(dataDir + QStringLiteral("/sync-exclude.lst"), "*.tmp\n"));
        for (int start = 0; start < 2; ++start) {
            // Every run of a folder writes its run log there.
            QVERIFY(writeFile(dataDir + QStringLiteral("/Sync_sync.log"), "run " + QByteArray::number(start)));
            const auto outcome =
                session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")});
            QCOMPARE(outcome.exitCode, 0);
            QVERIFY2(!QString(outcome.out + outcome.err).contains(QStringLiteral("Fallback move")),
                qPrintable(outcome.out + outcome.err));
            QVERIFY2(QFile::exists(dataDir + QStringLiteral("/Sync_sync.log")), "a run log was moved away");
            // Only the start that moves the settings tells of a migration.
            QCOMPARE(QString(outcome.out + outcome.err).contains(QStringLiteral("Migrating old config")), start == 0);
        }
        QVERIFY(!QFile::exists(session.configDir() + QStringLiteral("/Sync_sync.log")));
        QVERIFY(QFile::exists(session.configDir() + QStringLiteral("/sync-exclude.lst")));
        QVERIFY(!QFile::exists(dataDir + QStringLiteral("/sync-exclude.lst")));
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("someKey")).toString(), QStringLiteral("kept"));
    }

    void fileManagerLeavingWhileItsQuestionIsOpen()
    {
        // A file manager asks to delete a conflict copy and closes its connection while
        // the program's own box asks the user; the user answers afterwards, by keyboard.
        if (!GuiTest::drawsOnXServer())
            QSKIP("needs an X server: run as testapplication_xserver through ctest");
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            QSKIP("xdotool is missing (tools/install-deps.sh installs it)");
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        const QString local = session.syncFolder();
        auto running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")}});
        LogReader log {running.get(), {}};
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/welcome.txt")), processTimeoutMs);
        const QString conflict = local + QStringLiteral("/welcome (conflicted copy 2026-01-01 000000).txt");
        {
            QFile file(conflict);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("mine");
        }
        const QString socketApi = session.home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi"));

        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(socketApi);
        QVERIFY(client->waitForConnected(processTimeoutMs));
        client->write("DELETE_ITEM:" + conflict.toUtf8() + '\n');
        QVERIFY(client->waitForBytesWritten(processTimeoutMs));
        QString box;
        QTRY_VERIFY_WITH_TIMEOUT(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^Confirm deletion$")},
                                     &box) == 0 ||
                running->state() != QProcess::Running,
            processTimeoutMs);
        QVERIFY2(!box.isEmpty(), qPrintable(log.poll()));
        client.reset();
        QTRY_VERIFY_WITH_TIMEOUT(log.poll().contains(QStringLiteral("Lost connection")), processTimeoutMs);

        const QString window = box.split(QLatin1Char('\n')).first();
        QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"),
                     QStringLiteral("Escape")}),
            0);
        QTRY_VERIFY_WITH_TIMEOUT(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), QStringLiteral("^Confirm deletion$")}) != 0,
            processTimeoutMs);
        // The next file manager is served (the program went on past the box), the copy
        // is kept as the user said, and the program ends normally.
        QLocalSocket next;
        next.connectToServer(socketApi);
        QVERIFY2(next.waitForConnected(processTimeoutMs), qPrintable(log.poll()));
        next.write("VERSION\n");
        QByteArray answer;
        QTRY_VERIFY_WITH_TIMEOUT((answer += next.readAll()).contains("VERSION:"), processTimeoutMs);
        QVERIFY(QFile::exists(conflict));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(running->waitForFinished(processTimeoutMs));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
    }

    // SIGTERM (log-out, shut-down) runs the shut-down that "Quit" runs: settings saved,
    // a normal exit.
    void sigtermRunsTheNormalShutdown()
    {
        Session session;
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        LogReader log {first.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("SIGTERM and SIGINT quit the program normally")), qPrintable(log.text));
        QFile::remove(session.settingsFile());
        QCOMPARE(::kill(pid_t(first->processId()), SIGTERM), 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        QVERIFY2(log.text.contains(QStringLiteral("Saved all account settings")), qPrintable(log.text));
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QVERIFY(settings.contains(QStringLiteral("Accounts/version")));
    }

    // The shipped program names no update server: a new user's start asks nobody about new
    // versions. Every request the program sends would pass the proxy the session names.
    void noUpdateServerIsAskedByDefault()
    {
        TinyHttpServer proxy;
        QVERIFY(proxy.start());
        int connections = 0;
        connect(&proxy, &QTcpServer::newConnection, &proxy, [&connections] { ++connections; });
        QMap<QString, QString> environment {{QStringLiteral("TBK_UPDATE_URL"), QString()},
            {QStringLiteral("no_proxy"), QString()}, {QStringLiteral("NO_PROXY"), QString()}};
        for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            environment.insert(QString::fromLatin1(name), proxy.url().toString());
        Session session;
        auto first = session.start(
            {QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")}, environment);
        LogReader log {first.get(), {}};
        // The first background check is due a few seconds after start.
        const QString checked = QStringLiteral("Checking for available update");
        QTRY_VERIFY_WITH_TIMEOUT(log.poll().contains(checked) ||
                log.text.contains(QStringLiteral("No update check: there is no update server to ask")),
            processTimeoutMs);
        QVERIFY2(!log.text.contains(checked), qPrintable(log.text));
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        QVERIFY2(!log.text.contains(QStringLiteral("version check url")), qPrintable(log.text));
        QCOMPARE(connections, 0);
    }

    // With the sidebar setting on, every start puts each synced folder (here one the
    // command line set up) into the file manager's sidebar once, beside the user's own
    // bookmarks.
    void sidebarEntriesAtStart()
    {
        DevServer server;
        Session session;
        const QString local = session.home.filePath(QStringLiteral("Mes Données ü"));
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error, local), qPrintable(error));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showInExplorerNavigationPane"), true);
        }
        const QString bookmarks = session.home.filePath(QStringLiteral("config/gtk-3.0/bookmarks"));
        QVERIFY(QDir().mkpath(QFileInfo(bookmarks).absolutePath()));
        const QByteArray others = "file:///srv/music Music\nsftp://example.invalid/ Remote\n";
        {
            QFile file(bookmarks);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(others);
        }
        const auto read = [&bookmarks] {
            QFile file(bookmarks);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
        };
        const QByteArray line = QUrl::fromLocalFile(local).toEncoded() + " Dravik Derod\n";
        QVERIFY(line.contains("/Mes%20Donn%C3%A9es%20%C3%BC "));

        for (int start = 0; start < 2; ++start) {
            auto first = session.start({});
            // The later start finds the line already there: "--quit" goes out only once this
            // start is the running instance, or it would be the first instance itself.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&session] {
                    QLocalSocket socket;
                    socket.connectToServer(session.socketPath());
                    return socket.waitForConnected(1000);
                }(),
                processTimeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(read(), others + line, processTimeoutMs);
            QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
            QVERIFY(first->waitForFinished(processTimeoutMs));
            QCOMPARE(first->exitCode(), 0);
            QCOMPARE(read(), others + line);
        }
    }

    // NetworkManager tells of a changed network: the running program checks its account's
    // connection at once, not at its next periodic check a minute after it connected.
    void networkChangeChecksTheAccountAgain()
    {
        PrivateBus systemBus;
        QVERIFY(systemBus.isRunning());
        auto networkManager = QDBusConnection::connectToBus(systemBus.address(), QStringLiteral("networkmanager"));
        const auto disconnect =
            qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("networkmanager")); });
        QVERIFY(networkManager.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus.address()}});
        LogReader log {first.get(), {}};
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(session.syncFolder() + QStringLiteral("/welcome.txt")), processTimeoutMs);
        const QString checked = QStringLiteral("check connectivity");
        const int checksBefore = log.poll().count(checked);
        QVERIFY2(checksBefore > 0, qPrintable(log.text));

        // Sent again until it is heard: the program's subscription may reach the bus later.
        auto message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/NetworkManager"),
            QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("StateChanged"));
        message << 70u;
        QElapsedTimer waited;
        waited.start();
        while (log.poll().count(checked) == checksBefore && !waited.hasExpired(20000)) {
            QVERIFY(networkManager.send(message));
            QTest::qWait(500);
        }
        QVERIFY2(log.text.count(checked) > checksBefore, qPrintable(log.text));
        QVERIFY(log.text.contains(QStringLiteral("The network changed (state 70)")));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
        QCOMPARE(first->exitCode(), 0);
    }

    // A later start hands its arguments over; the running instance's log file is kept,
    // never opened again and emptied.
    void secondStartKeepsTheLogFile()
    {
        Session session;
        const QString logFile = session.home.filePath(QStringLiteral("client.log"));
        const auto readLog = [&logFile] {
            QFile file(logFile);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        const QString banner = QStringLiteral("##################");
        auto first = session.start({QStringLiteral("--logfile"), logFile, QStringLiteral("--logflush")});
        QTRY_VERIFY_WITH_TIMEOUT(readLog().contains(banner), processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--logfile"), logFile, QStringLiteral("--logdebug")}).exitCode, 0);
        // The options are applied (the banner is written again) below what was there.
        QTRY_VERIFY_WITH_TIMEOUT(readLog().count(banner) == 2, processTimeoutMs);
        QVERIFY(readLog().indexOf(QStringLiteral("Options from another start")) < readLog().lastIndexOf(banner));
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(first->waitForFinished(processTimeoutMs));
    }

    void twoStartsAtOnceGiveOneFirstInstance()
    {
        for (int round = 0; round < 20; ++round) {
            Session session;
            auto a = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
            auto b = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
            QTRY_VERIFY_WITH_TIMEOUT(
                a->state() != QProcess::Running || b->state() != QProcess::Running, processTimeoutMs);
            QProcess *second = a->state() != QProcess::Running ? a.get() : b.get();
            QProcess *first = second == a.get() ? b.get() : a.get();
            second->waitForFinished(processTimeoutMs);
            QCOMPARE(second->exitStatus(), QProcess::NormalExit);
            QVERIFY2(second->exitCode() == 0,
                qPrintable(QStringLiteral("round %1: the later start could not hand over: %2")
                               .arg(round)
                               .arg(QString::fromUtf8(second->readAllStandardError()))));
            LogReader log {first, {}};
            QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")),
                qPrintable(QStringLiteral("round %1: the running instance never heard of the other").arg(round)));
            QCOMPARE(first->state(), QProcess::Running);
            QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
            QVERIFY(first->waitForFinished(processTimeoutMs));
        }
    }

    void passwordSourcesAndRedaction()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("pw"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("from-file\nsecond line\n");
        }
        const QStringList arguments {QStringLiteral("/usr/bin/dravik_raroz"), QStringLiteral("--userid"),
            QStringLiteral("u"), QStringLiteral("--apppassword"), QLatin1Char('@') + file,
            QStringLiteral("--serverurl"), QStringLiteral("https://h.example")};
        CommandLineOptions options;
        QString error;
        QVERIFY2(CommandLineOptions::parse(arguments, CommandLineOptions::Source::CommandLine, options, &error),
            qPrintable(error));
        auto *setup = AccountSetupCommandLineManager::instance();
        QCOMPARE(setup->appPassword(), QStringLiteral("from-file"));
        QVERIFY(setup->isCommandLineParsed());
        QCOMPARE(CommandLineOptions::redacted(arguments).at(4), QStringLiteral("<redacted>"));

        // A forwarded password is taken as it is: the running instance reads no file.
        QVERIFY(CommandLineOptions::parse(arguments, CommandLineOptions::Source::ForwardedMessage, options, &error));
        QCOMPARE(setup->appPassword(), QLatin1Char('@') + file);
        AccountSetupCommandLineManager::destroy();
    }

    // A mistyped app password at the command-line set-up says what was refused and what
    // to do, and sets up nothing.
    void refusedAppPasswordIsExplained()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("the-right-one")));
        Session session;
        const auto outcome =
            session.run({QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"),
                            QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("-"),
                            QStringLiteral("--localdirpath"), session.home.filePath(QStringLiteral("Sync"))},
                QByteArray("mistyped\n"));
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(outcome.err.contains(QStringLiteral("The server refused the user id or the app password.")),
            qPrintable(outcome.err));
        QVERIFY2(!outcome.err.contains(QLatin1String("forbidden")), qPrintable(outcome.err));
        const QSettings settings(session.configDir() + QStringLiteral("/dravik-raroz.cfg"), QSettings::IniFormat);
        const QStringList keys = settings.allKeys();
        QVERIFY2(keys.filter(QRegularExpression(QStringLiteral("^Accounts/[^/]+/url$"))).isEmpty(),
            qPrintable(keys.join(QLatin1Char(' '))));
    }

    void forwardedArgumentsKeepEveryCharacter_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("bar") << QStringList {QStringLiteral("/p"), QStringLiteral("a|b"), QStringLiteral("|")};
        QTest::newRow("empty and quotes") << QStringList {QStringLiteral("/p"), QString(), QStringLiteral("\"]\\")};
        QTest::newRow("non-ASCII") << QStringList {QStringLiteral("/p"), QStringLiteral("Grüße/你好")};
    }

    void forwardedArgumentsKeepEveryCharacter()
    {
        QFETCH(QStringList, arguments);
        const QString message = Application::messageForArguments(arguments);
        QVERIFY(message.startsWith(QStringLiteral("MSG_PARSEOPTIONS:")));
        const QJsonArray decoded = QJsonDocument::fromJson(message.mid(17).toUtf8()).array();
        QStringList back;
        for (const auto &v : decoded)
            back.append(v.toString());
        QCOMPARE(back, arguments);
    }

    void showMainDialogSoonAfterStartIsADoubleStart_data()
    {
        QTest::addColumn<qint64>("uptimeMs");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("at once") << qint64(0) << true;
        QTest::newRow("just before ten seconds") << Application::showMainDialogGraceMs - 1 << true;
        QTest::newRow("at ten seconds") << Application::showMainDialogGraceMs << false;
        QTest::newRow("a minute later") << qint64(60000) << false;
    }

    void showMainDialogSoonAfterStartIsADoubleStart()
    {
        QFETCH(qint64, uptimeMs);
        QFETCH(bool, ignored);
        QCOMPARE(Application::isDoubleStartMessage(uptimeMs), ignored);
    }

private:
    // A message as a later start sends it, straight onto the first instance's socket.
    static bool sendRaw(const Session &session, const QString &message)
    {
        QLocalSocket socket;
        socket.connectToServer(session.socketPath());
        if (!socket.waitForConnected(processTimeoutMs))
            return false;
        const QByteArray payload = message.toUtf8();
        char length[4];
        qToBigEndian<quint32>(quint32(payload.size()), length);
        socket.write(length, 4);
        socket.write(payload);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(processTimeoutMs)) { }
        while (socket.bytesAvailable() < 3 && socket.waitForReadyRead(processTimeoutMs)) { }
        return socket.read(3) == "ack";
    }
};

QTEST_MAIN(TestApplication)
#include "testapplication.moc"
