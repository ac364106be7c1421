// The GUI program as a user meets it at start: options, settings, logs, the update check
// and the shut-down. A legacy client's settings are testapplicationlegacy's.

#include "applicationtest.h"

#include "base/wizardcommon.h"

#include <QLabel>

using namespace TBK;
using namespace ApplicationTest;

// Drives the GUI program from outside and judges it by exit code, output, log and the files it
// leaves; one test calls the option parser in this process instead. Each test that starts the
// program builds its own Session, so no settings pass from one to the next. Short starts go
// through run(), which hands back the finished outcome; --overrideserverurl often serves there, as
// it is a start that ends by itself. Long ones go through start(), with the log on standard
// output, where a LogReader waits for the line that proves a state is reached before the test
// acts. Most of those are ended by a second start with --quit.
class TestApplication : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the arguments and only the first line of the expected error output; the test
    // adds the hint line that follows it.
    void badOptionsPrintTheHintAndExit1_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown") << QStringList {QStringLiteral("--bogus")} << "Unrecognized option '--bogus'";
        QTest::newRow("log file last") << QStringList {QStringLiteral("--logfile")} << "Log file not specified";
        // An argument that looks like an option is not taken as the value of the one before it:
        // --logfile followed by --logdir counts as a missing file name, not as a log file called
        // "--logdir".
        QTest::newRow("log file then option")
            << QStringList {QStringLiteral("--logfile"), QStringLiteral("--logdir"), QStringLiteral("x")}
            << "Log file not specified";
        // The scheme is judged as typed, so one in capitals is refused just like a missing one.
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
        // Arguments are handled from left to right and the first bad one ends the parsing, so the
        // -h behind it prints no help. The row "-h then unknown" of the help test is the mirror
        // case.
        QTest::newRow("unknown before help")
            << QStringList {QStringLiteral("--bogus"), QStringLiteral("-h")} << "Unrecognized option '--bogus'";
        // The leading @ marks a file to read the password from. It is not part of the path, so the
        // message names the path without it, followed by the reason the file could not be opened.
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
        // The error output is compared whole: for --bogus it is the message, a line end, the hint
        // line and a line end. A stray warning from the start would fail the row.
        QCOMPARE(outcome.err, message + QLatin1Char('\n') + expectedHintLine() + QLatin1Char('\n'));
    }

    // The expected texts are fragments looked up with contains(). Those for the version stop
    // before the number, so a new release or another Qt does not break them.
    void helpAndVersionPrintAndExit0_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--help") << QStringList {QStringLiteral("--help")}
                                << "  --help, -h                 : show this help screen.";
        // Help wins here because -h comes first; the unknown option after it must neither be
        // reported nor change the exit code.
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
        // Without an X server the map stays empty and the session's own platform setting applies.
        // With one, the program is told to use it, which is the case where a message box could
        // appear.
        if (GuiTest::drawsOnXServer())
            display.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const auto outcome = session.run(arguments, {}, display);
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(outcome.out.contains(expected), qPrintable(outcome.out));
    }

    // Nothing to quit: the start says so and ends at once, without waiting for a tray. The
    // shipped program (no update server) says nothing else.
    void quitWithoutARunningInstanceSaysSo()
    {
        Session session;
        // The empty update URL takes away any update server the session may name. The error output
        // is compared whole below, so a single further line would fail the test.
        const auto outcome =
            session.run({QStringLiteral("--quit")}, {}, {{QStringLiteral("TBK_UPDATE_URL"), QString()}});
        QCOMPARE(outcome.exitCode, 0);
        QCOMPARE(outcome.err, QStringLiteral("No instance of Dravik Derod is running.\n"));
        // A mention of the system tray would mean that the start went on to a full start-up
        // instead of ending after the message.
        QVERIFY2(!outcome.out.contains(QStringLiteral("System tray")), qPrintable(outcome.out));
    }

    // Where there is no display at all (a text console, a package's removal script), help,
    // version and a quit still print and end; a quit still ends the instance that runs.
    void plainOutputWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("instanceRuns");
        QTest::addColumn<QString>("expected"); // in the standard output and error
        QTest::newRow("--help") << QStringList {QStringLiteral("--help")} << false << "  -q --quit ";
        QTest::newRow("--version") << QStringList {QStringLiteral("--version")} << false << "DravikRaroz version ";
        QTest::newRow("--quit, none runs")
            << QStringList {QStringLiteral("--quit")} << false << "No instance of Dravik Derod is running.";
        // The only row that needs an instance beforehand. For it the test also checks that this
        // instance ends, and ends normally.
        QTest::newRow("-q, one runs") << QStringList {QStringLiteral("-q")} << true << "";
    }

    void plainOutputWithoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, instanceRuns);
        QFETCH(QString, expected);
        Session session;
        // Stays null in the rows without a running instance; the block at the end uses that to
        // decide whether there is a first process to check.
        std::unique_ptr<QProcess> running;
        if (instanceRuns) {
            // The log goes to standard output and is flushed, so that LogReader sees lines while
            // the program is still running.
            running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")});
            LogReader log {running.get(), {}};
            // It logs once it holds the instance lock, and answers a later start after that.
            QVERIFY2(log.waitFor(QStringLiteral("Arguments:")), qPrintable(log.text));
            // This start hands its options to the first instance and ends. Its exit code 0 and the
            // log line checked next prove together that the first instance answers, so the -q
            // below cannot come too early.
            QVERIFY2(session.run({QStringLiteral("--background")}).exitCode == 0, "the first instance did not answer");
            QVERIFY2(log.waitFor(QStringLiteral("Options from another start of the program")), qPrintable(log.text));
        }
        // The process is set up by hand because the display variables must be absent altogether,
        // not merely set to another value, for the program to find no display.
        QProcessEnvironment env = session.environment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        QProcess process;
        process.setProcessEnvironment(env);
        // Help and version go to standard output, while "No instance ..." goes to standard error.
        // Merging both lets one contains() serve all rows.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(GUI_PATH), arguments);
        QVERIFY(GuiTest::endedServing(&process, processTimeoutMs));
        const QString output = QString::fromUtf8(process.readAll());
        // QProcess gives a meaningful exit code only after a normal exit, so a crash has to be
        // ruled out first.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(expected), qPrintable(output));
        // The -q start succeeding is not enough: the instance it addressed must have ended too, by
        // its normal way out and not by a crash.
        if (running) {
            QVERIFY(GuiTest::ended(running, processTimeoutMs));
            QCOMPARE(running->exitStatus(), QProcess::NormalExit);
            QCOMPARE(running->exitCode(), 0);
        }
    }

    // A start that ends by itself with exit code 0 is enough here: it can only get that far if the
    // xcb platform came up.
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

    // The option stores the URL, path included, and the program ends with 0 instead of staying in
    // the tray. The file is read only after that, so the value seen is what reached the disk.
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
        // The version differs from that of the program under test, which triggers the backup, and
        // it returns in the backup's name. someKey stands for a user's setting that has to
        // survive.
        const QByteArray original = "[General]\nclientVersion=3.12.1stable-Linux (build 1)\nsomeKey=kept\n";
        {
            QFile file(session.settingsFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(original);
        }
        {
            // A second settings file in the same folder shows that the backup covers the folder's
            // .cfg files and not just the main one.
            QFile other(session.configDir() + QStringLiteral("/other.cfg"));
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("[General]\nx=1\n");
        }
        const auto outcome = session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")});
        QCOMPARE(outcome.exitCode, 0);

        const QStringList backups =
            QDir(session.configDir()).entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files);
        QCOMPARE(backups.size(), 1);
        // The name ends with the version that wrote the file, not the one that makes the backup,
        // so it ends with "_3.12.1stable-Linux (build 1)", space and brackets included.
        QVERIFY2(
            backups.first().endsWith(QStringLiteral("_3.12.1stable-Linux (build 1)")), qPrintable(backups.first()));
        QFile backup(session.configDir() + QLatin1Char('/') + backups.first());
        QVERIFY(backup.open(QIODevice::ReadOnly));
        // Equal byte for byte, so the copy was taken before the program wrote its own version into
        // the file.
        QCOMPARE(backup.readAll(), original);
        // The mask keeps only the read bits of group and others. A backup with mode 0600 leaves
        // nothing, as expected; one with 0644 would leave both bits and fail.
        QCOMPARE(QFileInfo(backup).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
        QCOMPARE(QDir(session.configDir()).entryList({QStringLiteral("other.cfg.backup_*")}, QDir::Files).size(), 1);
        QVERIFY2(QFile::exists(session.configDir() + QStringLiteral("/other.cfg")),
            "a settings file was moved over another");

        // The live file is still in place after the backup: the old key is kept, and only the
        // version has moved on to the running program's.
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("someKey")).toString(), QStringLiteral("kept"));
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), Theme::instance()->version());

        // The same version again changes nothing and backs up nothing.
        QCOMPARE(session.run({QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")}).exitCode, 0);
        // Two is the sum from the first start, one backup for each of the two files. A third would
        // mean that an unchanged version still triggers a backup.
        QCOMPARE(QDir(session.configDir()).entryList({QStringLiteral("*.backup_*")}, QDir::Files).size(), 2);
    }

    // The first start after a newer client backs the settings up; the folder groups that
    // client wrote stay, as nothing is deleted without the user's "Continue" (the question
    // is off by default). The starts after it have nothing to migrate: no backup more.
    void newerFolderGroupIsBackedUpOnceAndKept()
    {
        Session session;
        QVERIFY(QDir().mkpath(session.configDir()));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            // A version far above the program's own makes this start look like a step back from a
            // newer client.
            settings.setValue(QStringLiteral("clientVersion"), QStringLiteral("99.0.0"));
            settings.setValue(QStringLiteral("Accounts/0/Multifolders/version"), 2);
            settings.setValue(QStringLiteral("Accounts/0/Multifolders/Docs/localPath"), QStringLiteral("/d/"));
        }
        const QStringList override {QStringLiteral("--overrideserverurl"), QStringLiteral("https://a.example")};
        // Lists the folder anew at each call, so the same lambda gives the count after each start.
        const auto backups = [&] {
            return QDir(session.configDir()).entryList({QStringLiteral("dravik-raroz.cfg.backup_*")}, QDir::Files);
        };
        QCOMPARE(session.run(override).exitCode, 0);
        QCOMPARE(backups().size(), 1);
        // Backup names tell the second; a later second would tell a second backup apart.
        QTest::qWait(1100);
        // Two starts, not one: the first shows that the backup has settled the matter, the second
        // that this start left nothing behind which triggers another.
        QCOMPARE(session.run(override).exitCode, 0);
        QCOMPARE(session.run(override).exitCode, 0);
        QVERIFY2(backups().size() == 1, qPrintable(backups().join(QLatin1Char(' '))));
        QSettings settings(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(
            settings.value(QStringLiteral("Accounts/0/Multifolders/Docs/localPath")).toString(), QStringLiteral("/d/"));
        QCOMPARE(settings.value(QStringLiteral("clientVersion")).toString(), Theme::instance()->version());
    }

    void loggingOptionsTakeEffect()
    {
        Session session;
        QTemporaryDir logDir;
        // Two hours of age against a limit of 1 puts this file past --logexpire, so the start must
        // delete it.
        const QString expired = logDir.filePath(QStringLiteral("20200101_0000_pellaris.log.0"));
        QVERIFY(makeTwoHourOldLog(expired));

        const auto outcome = session.run({QStringLiteral("--logdir"), logDir.path(), QStringLiteral("--logexpire"),
            QStringLiteral("1"), QStringLiteral("--logdebug"), QStringLiteral("--overrideserverurl"),
            QStringLiteral("https://a.example")});
        QCOMPARE(outcome.exitCode, 0);
        QVERIFY2(!QFile::exists(expired), "a log older than --logexpire stayed");
        const QStringList logs = QDir(logDir.path()).entryList({QStringLiteral("*_pellaris.log.*")}, QDir::Files);
        // Exactly one log may match: the one this start wrote. Had the expired file stayed, it
        // would match the pattern too, which is why its removal is checked first.
        QCOMPARE(logs.size(), 1);
        QFile log(logDir.filePath(logs.first()));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(QStringLiteral("##################")), qPrintable(text));
        // This text belongs to a debug message, so it shows that --logdebug reached the logging
        // before the start ended.
        QVERIFY2(text.contains(QStringLiteral("trying to load")), "--logdebug left debug messages out");
    }

    void damagedSettingsAreKeptAndNamed()
    {
        // A settings file cut short in the middle of the second account.
        Session session;
        QDir().mkpath(session.configDir());
        // Account 0 is complete. Account 1 breaks off inside a key name and has no url, but its
        // display name and user were already written, so the message can still say whose account
        // is lost.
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
        // Looks only at the log from the message on; earlier lines may mention account 0 for other
        // reasons and would spoil the check below.
        const QString told = log.text.mid(log.text.indexOf(QStringLiteral("Told the user:")));
        // The name is put together from what survived in the file: displayName gives "Bob B." and
        // dav_user gives "bob".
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
        // The copy holds the cut-off bytes as they were, so nothing was lost when the program went
        // on to write the settings anew.
        QCOMPARE(copy.readAll(), damaged);
        // The readable account is there.
        QVERIFY2(log.waitFor(QStringLiteral("Account for QUrl(\"http://127.0.0.1:9/\")")), qPrintable(log.text));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
    }

    // A login as another user than the account's is refused in the Login window, in the
    // look the account wizard gives an error.
    void loginWindowShowsARefusedLoginAsAnError()
    {
        // The account belongs to alice. Both users exist on the server, so bob's login itself
        // succeeds and only the comparison with the account can refuse it.
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(server.addUser(QStringLiteral("alice"), QStringLiteral("pw")));
        QVERIFY(server.addUser(QStringLiteral("bob"), QStringLiteral("pw")));
        Session session;
        // An account whose app password is not in the keychain: it asks for a login at once,
        // and the login flow polls as often as it may.
        QVERIFY(QDir().mkpath(session.configDir()));
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Accounts/version"), 2);
            settings.setValue(QStringLiteral("Accounts/0/version"), 1);
            settings.setValue(QStringLiteral("Accounts/0/url"), server.url().toString());
            settings.setValue(QStringLiteral("Accounts/0/authType"), QStringLiteral("webflow"));
            settings.setValue(QStringLiteral("Accounts/0/webflow_user"), QStringLiteral("alice"));
            settings.setValue(QStringLiteral("Accounts/0/dav_user"), QStringLiteral("alice"));
            settings.setValue(QStringLiteral("DravikRaroz/remotePollInterval"), 5000);
        }
        // The program writes what its windows show to the first file and the links it opens to the
        // second. That is how a test in another process can look at labels and follow the login.
        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        const QString opened = session.home.filePath(QStringLiteral("opened.txt"));
        auto running = session.start({QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report},
                {QStringLiteral("DRAVIK_OPEN_EXTERNAL_RECORD"), opened}});
        LogReader log {running.get(), {}};
        // Both conditions are needed before going on: the window has to be up, and the link has to
        // be recorded, as the grant below is made through that link. Only the end of the log is
        // printed on failure.
        QTRY_VERIFY2_WITH_TIMEOUT(
            !reportedWindow(report, QStringLiteral("Login")).isEmpty() && openedLinks(opened).size() == 1,
            qPrintable(log.poll().right(3000)), processTimeoutMs);
        QVERIFY(server.grantLoginFlow(QStringLiteral("bob"), openedLinks(opened).first()));
        // Reads the report again at each call, because the program updates it while the test
        // waits. The result is empty as long as the window or its error label is not reported.
        const auto shown = [&report] {
            return reportedLabel(reportedWindow(report, QStringLiteral("Login")), QStringLiteral("errorLabel"));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!shown().isEmpty(), qPrintable(log.poll().right(3000)), processTimeoutMs);
        QCOMPARE(shown().value(QStringLiteral("text")).toString(),
            QStringLiteral("You logged in as \"bob\", but this account belongs to \"alice\". Log in as \"alice\" to go "
                           "on."));
        // The expected style comes from the same helper the wizard uses, not from a fixed string,
        // so a restyled wizard does not break the test but a Login window that differs does.
        QLabel wizardError;
        WizardCommon::initErrorLabel(&wizardError);
        QCOMPARE(shown().value(QStringLiteral("styleSheet")).toString(), wizardError.styleSheet());

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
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
        // Returns true only if the file opened and took all bytes. The file is closed when the
        // lambda returns, so the program started next finds the full content.
        const auto writeFile = [](const QString &path, const QByteArray &content) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        };
        QVERIFY(writeFile(dataDir + QStringLiteral("/sync-exclude.lst"), "*.tmp\n"));
        // Start 0 finds the old exclude list and moves it. Start 1 finds only the run log, which
        // must not count as something to migrate.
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
        // The exclude list was moved and not copied, so it exists in the new folder only, while
        // the run log never arrived there.
        QVERIFY(!QFile::exists(session.configDir() + QStringLiteral("/Sync_sync.log")));
        QVERIFY(QFile::exists(session.configDir() + QStringLiteral("/sync-exclude.lst")));
        QVERIFY(!QFile::exists(dataDir + QStringLiteral("/sync-exclude.lst")));
        // The settings file already in the new folder was not replaced by the migration.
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
        // The arrival of the server's file shows that the account is connected and has synced, so
        // the folder is known to the program before the conflict copy is made.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("/welcome.txt")), processTimeoutMs);
        const QString conflict = local + QStringLiteral("/welcome (conflicted copy 2026-01-01 000000).txt");
        {
            QFile file(conflict);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("mine");
        }
        const QString socketApi = session.home.filePath(QStringLiteral("runtime/dravik_raroz/socketapi"));

        // Held by pointer so that the test can close the connection at a chosen moment, by
        // destroying the socket while the box is still open.
        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(socketApi);
        QVERIFY(client->waitForConnected(processTimeoutMs));
        // A request on this socket is one line: the command, a colon and the path. The line end
        // completes it.
        client->write("DELETE_ITEM:" + conflict.toUtf8() + '\n');
        QVERIFY(client->waitForBytesWritten(processTimeoutMs));
        QString box;
        // xdotool returns 0 once a visible window has this title. The wait also stops if the
        // program ends, so a crash shows at once through the empty box below and not after the
        // full timeout.
        QTRY_VERIFY_WITH_TIMEOUT(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^Confirm deletion$")},
                                     &box) == 0 ||
                running->state() != QProcess::Running,
            processTimeoutMs);
        QVERIFY2(!box.isEmpty(), qPrintable(log.poll()));
        client.reset();
        // The program must notice the lost connection while its box is still open. Answering the
        // box before that line would not test the case.
        QTRY_VERIFY_WITH_TIMEOUT(log.poll().contains(QStringLiteral("Lost connection")), processTimeoutMs);

        // xdotool prints one window id per line; the first is enough to address the box.
        const QString window = box.split(QLatin1Char('\n')).first();
        // The --sync makes xdotool wait until the window has the focus. Without it the key could
        // go to another window. Escape answers the question with no.
        QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window, QStringLiteral("key"),
                     QStringLiteral("Escape")}),
            0);
        // The search fails with a non-zero code once no such window is left, which is how the test
        // knows the answer was taken.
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
        // The reply may arrive in pieces, so each try adds what has come in and searches the sum.
        QTRY_VERIFY_WITH_TIMEOUT((answer += next.readAll()).contains("VERSION:"), processTimeoutMs);
        QVERIFY(QFile::exists(conflict));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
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
        // Waits until the handler is in place. A signal sent before that would end the process by
        // the system's default action, and the checks below would fail without cause.
        QVERIFY2(log.waitFor(QStringLiteral("SIGTERM and SIGINT quit the program normally")), qPrintable(log.text));
        // With the file gone, whatever is found in it later was written by the shut-down and not
        // by the start.
        QFile::remove(session.settingsFile());
        QCOMPARE(::kill(pid_t(first->processId()), SIGTERM), 0);
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
        // Takes in what was written between the last wait and the end of the process; the line
        // about the saved accounts is among it.
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        // A process killed by the signal itself is reported as CrashExit, so NormalExit proves
        // that the program left by its own shut-down.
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
        // Counts connections and not requests, so any attempt shows, whatever was to be sent. The
        // count rises while the waits below run this process's event loop.
        connect(&proxy, &QTcpServer::newConnection, &proxy, [&connections] { ++connections; });
        // The exceptions to the proxy are emptied in both spellings, so no host is reached past
        // the counting server. The loop below sets the proxy variables in both spellings as well.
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
        // Waits for either outcome, so a check that does take place fails at once in the next line
        // and not by timeout.
        QTRY_VERIFY_WITH_TIMEOUT(log.poll().contains(checked) ||
                log.text.contains(QStringLiteral("No update check: there is no update server to ask")),
            processTimeoutMs);
        QVERIFY2(!log.text.contains(checked), qPrintable(log.text));
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(first, processTimeoutMs));
        log.text += QString::fromUtf8(first->readAllStandardOutput());
        QVERIFY2(!log.text.contains(QStringLiteral("version check url")), qPrintable(log.text));
        QCOMPARE(connections, 0);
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
        // The password argument sits at index 4: the program is 0, --userid 1, its value 2 and
        // --apppassword 3. The redaction check below relies on that position.
        const QStringList arguments {QStringLiteral("/usr/bin/dravik_raroz"), QStringLiteral("--userid"),
            QStringLiteral("u"), QStringLiteral("--apppassword"), QLatin1Char('@') + file,
            QStringLiteral("--serverurl"), QStringLiteral("https://h.example")};
        CommandLineOptions options;
        QString error;
        QVERIFY2(CommandLineOptions::parse(arguments, CommandLineOptions::Source::CommandLine, options, &error),
            qPrintable(error));
        auto *setup = AccountSetupCommandLineManager::instance();
        // Only the first line of the file is the password, without its line end; "second line" is
        // ignored.
        QCOMPARE(setup->appPassword(), QStringLiteral("from-file"));
        QVERIFY(setup->isCommandLineParsed());
        QCOMPARE(CommandLineOptions::redacted(arguments).at(4), QStringLiteral("<redacted>"));

        // A forwarded password is taken as it is: the running instance reads no file.
        QVERIFY(CommandLineOptions::parse(arguments, CommandLineOptions::Source::ForwardedMessage, options, &error));
        // The same arguments, parsed as a forwarded message, give the text itself, @ and path, in
        // place of the file's content.
        QCOMPARE(setup->appPassword(), QLatin1Char('@') + file);
        // The parsed values live in an instance shared by this whole process. Destroying it keeps
        // them from reaching whatever uses it next.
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
        // The "-" in place of a password makes the program read it from standard input, which is
        // the byte array passed along with the arguments.
        const auto outcome =
            session.run({QStringLiteral("--serverurl"), server.url().toString(), QStringLiteral("--userid"),
                            QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("-"),
                            QStringLiteral("--localdirpath"), session.home.filePath(QStringLiteral("Sync"))},
                QByteArray("mistyped\n"));
        QCOMPARE(outcome.exitCode, 1);
        QVERIFY2(outcome.err.contains(QStringLiteral("The server refused the user id or the app password.")),
            qPrintable(outcome.err));
        // The server's raw wording must not show through next to the explanation.
        QVERIFY2(!outcome.err.contains(QLatin1String("forbidden")), qPrintable(outcome.err));
        const QSettings settings(session.configDir() + QStringLiteral("/dravik-raroz.cfg"), QSettings::IniFormat);
        const QStringList keys = settings.allKeys();
        // Matches the url key of an account with any id, such as Accounts/0/url, but not
        // Accounts/version, which may exist without an account. No match means that no account was
        // stored.
        QVERIFY2(keys.filter(QRegularExpression(QStringLiteral("^Accounts/[^/]+/url$"))).isEmpty(),
            qPrintable(keys.join(QLatin1Char(' '))));
    }
};

// Creates the application object before the tests run. The QLabel made in the Login window test
// needs it, as a widget cannot exist without a QApplication.
QTEST_MAIN(TestApplication)
#include "testapplication.moc"
