// One running instance of the GUI program per user: a later start hands its arguments
// to the running one, whatever it finds where the instance's sockets belong.

#include "applicationtest.h"

using namespace TBK;
using namespace ApplicationTest;

class TestApplicationInstance : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        QCOMPARE(first->exitCode(), 0);
        QVERIFY2(!log.text.contains(QStringLiteral("s3cret")), "the app password reached the log");
    }

    // Every start that goes on first looks at what an update may have left behind: the
    // first instance after its start-up, a later start before it hands its arguments over.
    void everyStartLooksForALeftUpdate()
    {
        Session session;
        const QMap<QString, QString> updateServer {
            {QStringLiteral("TBK_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9/update")},
            {QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("pellaris.gui.updater.debug=true")}};
        const QString looked = QStringLiteral("Start-up: no downloaded update to install or to check");
        auto first = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush"),
                                       QStringLiteral("--logdebug")},
            updateServer);
        LogReader log {first.get(), {}};
        QVERIFY2(log.waitFor(looked), qPrintable(log.text));

        const auto second = session.run({QStringLiteral("--background")}, {}, updateServer);
        QCOMPARE(second.exitCode, 0);
        QVERIFY2(second.err.contains(looked), qPrintable(second.err));
        QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")), qPrintable(log.text));
        QCOMPARE(log.text.count(looked), 1);
        quitAndWait(session, first.get());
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
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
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
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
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
};

QTEST_MAIN(TestApplicationInstance)
#include "testapplicationinstance.moc"
