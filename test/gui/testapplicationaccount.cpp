// The running GUI program with an account set up from the command line: another
// instance of the same user, a tree moved into the folder, the file manager's sidebar
// and a network change.

#include "applicationtest.h"

using namespace TBK;
using namespace ApplicationTest;

class TestApplicationAccount : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        {
            // A change on the server is seen at the next poll: every five seconds, the
            // shortest the settings allow, rather than every thirty.
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("DravikRaroz/remotePollInterval"), 5000);
        }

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
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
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
        QVERIFY(GuiTest::ended(program, processTimeoutMs));
        QCOMPARE(program->exitCode(), 0);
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
            QVERIFY(GuiTest::ended(first, processTimeoutMs));
            QCOMPARE(first->exitCode(), 0);
            QCOMPARE(read(), others + line);
        }
    }

    // A folder whose definition carries a later format version this client still reads
    // (up to 5) is loaded and synced like any other.
    void folderOfALaterFormatVersionSyncs()
    {
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Accounts"));
            int folders = 0;
            for (const QString &account : settings.childGroups()) {
                for (const char *group : {"Folders", "Multifolders", "FoldersWithPlaceholders"}) {
                    const QString prefix = account + QLatin1Char('/') + QLatin1String(group);
                    settings.beginGroup(prefix);
                    const QStringList aliases = settings.childGroups();
                    settings.endGroup();
                    for (const QString &alias : aliases) {
                        settings.setValue(prefix + QLatin1Char('/') + alias + QStringLiteral("/version"), 5);
                        ++folders;
                    }
                }
            }
            QCOMPARE(folders, 1);
        }
        auto program = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        LogReader log {program.get(), {}};
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(session.syncFolder() + QStringLiteral("/welcome.txt")),
            qPrintable(log.poll()), processTimeoutMs);
        QVERIFY(!log.text.contains(QStringLiteral("is too new, ignoring")));
        quitAndWait(session, program.get());
    }

    // A remote wipe takes the folder's sidebar entry away with the folder, as a removal does.
    void remoteWipeTakesTheSidebarEntry()
    {
        DevServer server;
        Session session;
        QString error;
        QString appPassword;
        QVERIFY2(setUpSyncedAccount(server, session, &error, QString(), &appPassword), qPrintable(error));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showInExplorerNavigationPane"), true);
        }
        const QString bookmarks = bookmarksFile(session);
        QVERIFY(QDir().mkpath(QFileInfo(bookmarks).absolutePath()));
        const QByteArray others = "file:///srv/music Music\n";
        {
            QFile file(bookmarks);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(others);
        }
        const QString local = session.syncFolder();
        auto program = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/welcome.txt")), processTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(fileContent(bookmarks),
            others + QUrl::fromLocalFile(local).toEncoded() + " Dravik Derod\n", processTimeoutMs);

        // The server has the account wiped from this computer; the next request of the
        // account (a change in its folder starts one) learns of it.
        QCOMPARE(server.orderRemoteWipe(QStringLiteral("alice"), appPassword), 1);
        {
            QFile file(local + QStringLiteral("/new.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("new");
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.remoteWipesDone(QStringLiteral("alice")), 1, processTimeoutMs);
        QVERIFY(!QFileInfo::exists(local));
        QTRY_COMPARE_WITH_TIMEOUT(fileContent(bookmarks), others, processTimeoutMs);
        quitAndWait(session, program.get());
    }

    // The question before every file of a folder is removed is a window of its own:
    // window-modal (no event loop of its own holds the program), above other windows, with
    // "Remove all files" as the destructive and "Keep files" as the accepting answer. Nothing
    // is removed while it is open, and a quit still ends the program.
    void removalQuestionIsAWindowOfItsOwn()
    {
        DevServer server;
        Session session;
        QString error;
        QVERIFY2(setUpSyncedAccount(server, session, &error), qPrintable(error));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("promptDeleteAllFiles"), true);
        }
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        auto program = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        LogReader log {program.get(), {}};
        const QString welcome = session.syncFolder() + QStringLiteral("/welcome.txt");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(welcome), processTimeoutMs);
        // The user removes it later than the program's own write, which the folder's
        // watcher does not count as a change for three seconds.
        QTest::qWait(3500);

        QVERIFY(QFile::remove(welcome));
        const QString title = QStringLiteral("Remove All Files?");
        QTRY_VERIFY2_WITH_TIMEOUT(!reportedWindow(report, title).isEmpty(), qPrintable(log.poll()), processTimeoutMs);
        const QJsonObject box = reportedWindow(report, title);
        QCOMPARE(box.value(QStringLiteral("modality")).toString(), QStringLiteral("window"));
        QVERIFY(box.value(QStringLiteral("staysOnTop")).toBool());
        const QMap<QString, QString> roles {{QStringLiteral("Remove all files"), QStringLiteral("destructive")},
            {QStringLiteral("Keep files"), QStringLiteral("accept")}};
        QCOMPARE(buttonRoles(box), roles);
        QVERIFY(server.stat(QStringLiteral("alice"), QStringLiteral("welcome.txt")));

        quitAndWait(session, program.get());
        QVERIFY(server.stat(QStringLiteral("alice"), QStringLiteral("welcome.txt")));
        // The question held the folder paused while it was open, no longer: the next start
        // runs the folder (and asks again), never keeps it paused with nobody to say why.
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        const QStringList keys = settings.allKeys().filter(QRegularExpression(QStringLiteral("/paused$")));
        QCOMPARE(keys.size(), 1);
        QCOMPARE(settings.value(keys.first()).toBool(), false);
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
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
        QCOMPARE(first->exitCode(), 0);
    }
};

QTEST_MAIN(TestApplicationAccount)
#include "testapplicationaccount.moc"
