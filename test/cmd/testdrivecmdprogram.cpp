// End to end: the real dravik_drivecmd program as a user runs it against the development
// server, both as processes on loopback: its command line, names the local file system
// cannot hold, an unreadable folder, a second client on the same folder, the password
// prompt, the desktop program's proxy and https.

#include "drivecmdtest.h"
#include "httpsupgraderelay.h"

#include <cstdio>
#include <poll.h>
#include <pty.h>

using namespace DriveCmdTest;

class TestDriveCmdProgram : public StepTest
{
    Q_OBJECT

private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("netrc");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("text");

        const QString pw = password;
        QTest::newRow("help") << QStringList {"--help"} << QString() << QByteArray() << 0 << "Usage: dravik_drivecmd";
        // A command line that cannot sync ends with exit code 1: a scheduled job must
        // not look successful.
        QTest::newRow("no arguments") << QStringList() << QString() << QByteArray() << 1
                                      << "dravik_drivecmd: missing <source_dir> and <server_url>\n"
                                         "Usage: dravik_drivecmd [OPTION] <source_dir> <server_url>\n";
        QTest::newRow("unknown option") << QStringList {"--frobnicate", "%L", "%U"} << QString() << QByteArray() << 1
                                        << "dravik_drivecmd: unknown option '--frobnicate'\nUsage: ";
        QTest::newRow("option without its value") << QStringList {"-u", "%L", "%U"} << QString() << QByteArray() << 1
                                                  << "dravik_drivecmd: option '-u' needs a value";
        QTest::newRow("proxy not used for this computer")
            << QStringList {"--non-interactive", "-u", "alice", "-p", pw, "--httpproxy", "http://127.0.0.1:9", "%L",
                   "%U"}
            << QString() << QByteArray() << 0 << "Note: the proxy http://127.0.0.1:9 is not used";
        QTest::newRow("version") << QStringList {"--version"} << QString() << QByteArray() << 0 << " version ";
        QTest::newRow("missing source folder")
            << QStringList {"%T/nope", "%U"} << QString() << QByteArray() << 1 << "does not exist";
        QTest::newRow("URL naming a WebDAV path")
            << QStringList {"--non-interactive", "-u", "alice", "-p", pw, "%L", "%U/remote.php/dav/files/alice"}
            << QString() << QByteArray() << 1 << "Please specify only the base URL";
        QTest::newRow("source is a file") << QStringList {"%T/home/.profile", "%U"} << QString() << QByteArray() << 1
                                          << "/home/.profile' is not a folder.";
        QTest::newRow("missing exclude list") << QStringList {"--exclude", "%T/nope.lst", "%L", "%U"} << QString()
                                              << QByteArray() << 1 << "Exclude list file";
        QTest::newRow("wrong password") << QStringList {"--logdebug", "--non-interactive", "-u", "alice", "-p", "wrong",
                                               "%L", "%U"}
                                        << QString() << QByteArray() << 1 << "refused the user name or password";
        QTest::newRow("wrong password in the URL")
            << QStringList {"--non-interactive", "%L", "http://alice:wrong@%H"} << QString() << QByteArray() << 1
            << "refused the user name or password";
        QTest::newRow("non-interactive without password")
            << QStringList {"--non-interactive", "-u", "alice", "%L", "%U"} << QString() << QByteArray() << 1
            << "--non-interactive";
        QTest::newRow("prompt without input")
            << QStringList {"-u", "alice", "%L", "%U"} << QString() << QByteArray() << 1 << "No password was entered";
        QTest::newRow("netrc credentials") << QStringList {"--logdebug", "--non-interactive", "-n", "%L", "%U"}
                                           << "machine 127.0.0.1 login alice password " + pw << QByteArray() << 0 << "";
        QTest::newRow("netrc others can read") << QStringList {"--non-interactive", "-n", "%L", "%U"}
                                               << "machine 127.0.0.1 login alice password " + pw + " # readable"
                                               << QByteArray() << 0 << "other users can read";
        QTest::newRow("netrc with Windows line ends") << QStringList {"--non-interactive", "-n", "%L", "%U"}
                                                      << "machine 127.0.0.1\r\nlogin alice\r\npassword " + pw + "\r\n"
                                                      << QByteArray() << 0 << "";
        // A netrc file that parses has the last word, also when it names another host only:
        // the user is told that what the command line gave is not used, and why.
        QTest::newRow("netrc without the host empties the command line")
            << QStringList {"--non-interactive", "-n", "-u", "alice", "-p", pw, "%L", "%U"}
            << "machine elsewhere login bob password x" << QByteArray() << 1
            << "/home/.netrc alone, and it has no user name "
               "and password for 127.0.0.1: those given with --user, --password or in the URL are not used.\n"
               "No user name given";
        QTest::newRow("netrc without the host, both asked")
            << QStringList {"-n", "-u", "nobody", "-p", "wrong", "%L", "%U"} << "machine elsewhere login bob password x"
            << ("alice\n" + pw.toUtf8() + "\n") << 0
            << "it has no user name and password for 127.0.0.1: those given with --user, --password or in the URL "
               "are not used.\nPlease enter username: ";
        QTest::newRow("netrc without a password, the URL's not used")
            << QStringList {"--non-interactive", "-n", "%L", "http://alice:%P@%H"} << "machine 127.0.0.1 login alice"
            << QByteArray() << 1
            << "it has no password for 127.0.0.1: the one given with --password or in the URL is not used.\n"
               "No password given";
        // A netrc file that gives nothing is named, with the reason, and the user is not
        // sent back to -n.
        QTest::newRow("netrc missing") << QStringList {"--non-interactive", "-n", "%L", "%U"} << QString()
                                       << QByteArray() << 1
                                       << "/home/.netrc was not read (No such file or directory), so -n gives no "
                                          "user name or password.\nNo user name given, and --non-interactive forbids "
                                          "asking for it. Give the user and the password with an entry for 127.0.0.1 "
                                          "in ";
        QTest::newRow("netrc cut short") << QStringList {"--non-interactive", "-n", "%L", "%U"}
                                         << "machine 127.0.0.1 login" << QByteArray() << 1
                                         << "/home/.netrc was not read (\"login\" at its end has no value)";
        QTest::newRow("netrc with a wrong password")
            << QStringList {"--non-interactive", "-n", "%L", "%U"} << "machine 127.0.0.1 login alice password nope"
            << QByteArray() << 1 << "refused the user name or password";
        QTest::newRow("password from the prompt")
            << QStringList {"--logdebug", "-u", "alice", "%L", "%U"} << QString() << (pw.toUtf8() + "\n") << 0
            << "Password for account with username alice: ";
        QTest::newRow("user and password from the prompt")
            << QStringList {"%L", "%U"} << QString() << ("alice\n" + pw.toUtf8() + "\n") << 0
            << "Please enter username: ";
        QTest::newRow("credentials in the URL")
            << QStringList {"--logdebug", "--non-interactive", "%L", "http://alice:%P@%H"} << QString() << QByteArray()
            << 0 << "";
    }

    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, netrc);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, text);

        QVERIFY(QDir().mkpath(local(QStringLiteral("A"))));
        QVERIFY(writeLocal(tmp(QStringLiteral("home/.profile")), "# a file"));
        if (!netrc.isEmpty()) {
            QFile f(tmp(QStringLiteral("home/.netrc")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(netrc.toUtf8());
            f.setPermissions(netrc.endsWith(QLatin1String("# readable"))
                    ? f.permissions() | QFileDevice::ReadOther
                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        }
        QStringList expanded = expand(args, QStringLiteral("A"));
        for (QString &a : expanded)
            a.replace(QLatin1String("%H"), _server->url().authority());
        const RunResult result = run(expanded, input);
        QVERIFY2(result.exitCode == exitCode,
            qPrintable(QStringLiteral("exit code %1, output:\n%2")
                           .arg(result.exitCode)
                           .arg(QString::fromUtf8(result.output.right(4000)))));
        QVERIFY2(result.output.contains(text.toUtf8()), result.output.right(4000).constData());
        QVERIFY2(!result.output.contains(password.toUtf8()), "the password appeared in the output");
    }

    // On an ext4 (or btrfs, ...) folder Windows' name rules do not apply: these names
    // reach the server and come back identical. On a FAT folder (the platform layer
    // is told so) they are reported, each by name, and the run ends with exit code 1.
    void fileNamesFollowTheLocalFileSystem()
    {
        const QStringList names {QStringLiteral("aux.c"), QStringLiteral("con.h"), QStringLiteral("meeting 10:30.txt"),
            QStringLiteral("ends-with-dot.")};
        for (const QString &name : names)
            QVERIFY(writeLocal(local(QStringLiteral("A")) + QLatin1Char('/') + name, "content of " + name.toUtf8()));
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/plain.txt"), "plain"));

        const auto expectRun = [this](const QString &client, int exitCode, const QProcessEnvironment &env) {
            QDir().mkpath(local(client));
            const RunResult r = run(syncArguments(client, {}, false), QByteArray(), env);
            if (r.exitCode != exitCode)
                qWarning().noquote() << QString::fromUtf8(r.output.right(6000));
            return r.exitCode == exitCode ? r : RunResult();
        };
        QCOMPARE(expectRun(QStringLiteral("A"), 0, {}).exitCode, 0);
        const Tree server = userFiles(treeOf(QStringLiteral("server")));
        for (const QString &name : names)
            QVERIFY2(server.value(name) == "content of " + name.toUtf8(), qPrintable(name));
        QCOMPARE(expectRun(QStringLiteral("B"), 0, {}).exitCode, 0);
        QCOMPARE(userFiles(treeOf(QStringLiteral("B"))), userFiles(treeOf(QStringLiteral("A"))));

        QProcessEnvironment fat;
        fat.insert(QStringLiteral("DRAVIK_TEST_FILESYSTEM_TYPE"), QStringLiteral("FAT32"));
        for (int pass = 0; pass < 2; ++pass) {
            // Reported again on every run, never left out in silence.
            const RunResult c = expectRun(QStringLiteral("C"), 1, fat);
            QCOMPARE(c.exitCode, 1);
            for (const QString &name : names)
                QVERIFY2(c.output.contains(name.toUtf8() + ": not synced: "), c.output.right(3000).constData());
            const Tree tree = userFiles(treeOf(QStringLiteral("C")));
            QCOMPARE(tree.keys(), QStringList {QStringLiteral("plain.txt")});
        }
    }

    // A folder the program may not read is left out of the run, and with it whatever the
    // server has for it: the run ends with exit code 1 and names the folder, on every run,
    // while the rest of the folder still syncs, folder removals of both computers included.
    void unreadableFolderFailsTheRun()
    {
        DRAVIK_RUN_UNPRIVILEGED(); // permissions do not stop root
        runSteps({"A mkdir locked", "A put locked/mine.txt m", "A put ok.txt o", "A mkdir D", "A put D/x.txt x",
            "A mkdir E", "A put E/y.txt y", "sync A", "same A", "sync B", "B rm D", "sync B", "A rm E",
            "server put locked/theirs.txt t", "A put new.txt n"});
        const QString locked = local(QStringLiteral("A")) + QStringLiteral("/locked");
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        const TestSupport::RestoreOwnerPermissions restore {locked};
        for (int pass = 0; pass < 2; ++pass) {
            const RunResult r = run(syncArguments(QStringLiteral("A"), {}, false));
            QVERIFY2(r.exitCode == 1, r.output.right(4000).constData());
            QVERIFY2(r.output.contains("locked: Directory not accessible on client, permission denied"),
                r.output.right(4000).constData());
            runSteps({"has server new.txt n", "has server locked/mine.txt m", "has server locked/theirs.txt t",
                "no A D", "no server E"});
        }
    }

    // A second client on a folder that is syncing says so at once and stops (exit code
    // 1); a client killed with SIGKILL never keeps the next run out.
    void secondClientOnAFolderStopsAtOnce()
    {
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/a.txt"), "a"));
        // The first run holds the lock while it waits at the password prompt (its input
        // stays open and empty) until it is killed.
        QProcess first;
        first.setProcessEnvironment(environment());
        first.setStandardOutputFile(QProcess::nullDevice());
        first.setStandardErrorFile(QProcess::nullDevice());
        first.start(QStringLiteral(DRIVECMD_PATH),
            {QStringLiteral("-u"), QStringLiteral("alice"), local(QStringLiteral("A")), _server->url().toString()});
        QVERIFY(first.waitForStarted());
        const QString lockFile = local(QStringLiteral("A")) + QStringLiteral("/.sync_folder.db-lock");
        const QByteArray pid = QByteArray::number(first.processId());
        // The process id is written once the lock is held.
        QVERIFY2(QTest::qWaitFor(
                     [&]() {
                         QFile f(lockFile);
                         return first.state() != QProcess::Running ||
                             (f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == pid);
                     },
                     120000),
            "the first run never held the folder's lock");
        QCOMPARE(first.state(), QProcess::Running);

        const RunResult second = run(syncArguments(QStringLiteral("A"), {}, false));
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.output.contains("Another sync of the folder " + QFile::encodeName(local(QStringLiteral("A"))) +
                     "/ is running (process " + pid + ")"),
            second.output.constData());
        QCOMPARE(first.state(), QProcess::Running);

        first.kill();
        first.waitForFinished();
        QVERIFY(QFile::exists(lockFile));
        const RunResult third = run(syncArguments(QStringLiteral("A"), {}, false));
        QVERIFY2(third.exitCode == 0, third.output.right(4000).constData());
        QCOMPARE(userFiles(treeOf(QStringLiteral("server"))).value(QStringLiteral("a.txt")), QByteArray("a"));
    }

    void promptDoesNotEchoThePassword()
    {
        // A real terminal: the program switches echo off while the password is typed.
        QVERIFY(QDir().mkpath(local(QStringLiteral("A"))));
        const QByteArray program = QByteArrayLiteral(DRIVECMD_PATH);
        const QByteArray folder = QFile::encodeName(local(QStringLiteral("A")));
        const QByteArray url = _server->url().toString().toUtf8();
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        QVERIFY(pid >= 0);
        if (pid == 0) {
            execl(program.constData(), "dravik_drivecmd", "-s", "-u", "alice", folder.constData(), url.constData(),
                static_cast<char *>(nullptr));
            _exit(127);
        }
        QByteArray output;
        const auto readUntil = [&](const QByteArray &wanted, int timeoutMs) {
            QElapsedTimer timer;
            timer.start();
            while (!output.contains(wanted) && timer.elapsed() < timeoutMs) {
                pollfd p {master, POLLIN, 0};
                if (poll(&p, 1, 200) > 0) {
                    char buffer[4096];
                    const ssize_t n = read(master, buffer, sizeof buffer);
                    if (n <= 0)
                        return;
                    output.append(buffer, int(n));
                }
            }
        };
        readUntil("Password for account with username alice: ", 30000);
        QVERIFY2(output.contains("Password for account with username alice: "), output.constData());
        const QByteArray typed = password.toUtf8() + '\n';
        QCOMPARE(write(master, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
        readUntil("<never>", 60000); // until the program ends and the terminal closes
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        close(master);
        QVERIFY2(!output.contains(password.toUtf8()), output.constData());
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // Without --httpproxy the client goes through the proxy the desktop program saved in
    // its settings file; one given with --httpproxy wins. The server's name is one only a
    // proxy could reach (and Qt never sends a loopback address through a proxy).
    void proxyOfTheDesktopProgram_data()
    {
        QTest::addColumn<bool>("given");
        QTest::newRow("the saved proxy") << false;
        QTest::newRow("--httpproxy wins") << true;
    }

    void proxyOfTheDesktopProgram()
    {
        QFETCH(bool, given);
        TinyHttpServer saved;
        TinyHttpServer option;
        QVERIFY(saved.start());
        QVERIFY(option.start());
        const auto refuse = [](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 502;
            response.reason = "Bad Gateway";
            return response;
        };
        saved.setHandler(refuse);
        option.setHandler(refuse);
        const QString configHome = tmp(QStringLiteral("home/config"));
        QVERIFY(QDir().mkpath(configHome + QStringLiteral("/Dravik Derod")));
        {
            QFile settings(configHome + QStringLiteral("/Dravik Derod/dravik-raroz.cfg"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[Proxy]\ntype=3\nhost=127.0.0.1\nport=" + QByteArray::number(saved.serverPort()) + '\n');
        }
        QStringList args {QStringLiteral("--non-interactive"), QStringLiteral("-u"), QStringLiteral("alice"),
            QStringLiteral("-p"), password};
        if (given)
            args << QStringLiteral("--httpproxy") << QStringLiteral("http://127.0.0.1:%1").arg(option.serverPort());
        QDir().mkpath(local(QStringLiteral("A")));
        args << local(QStringLiteral("A")) << QStringLiteral("http://cloud.example.invalid/");

        QProcess process;
        auto env = environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(DRIVECMD_PATH), args);
        // The proxies answer from this event loop.
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
        const QByteArray output = process.readAll();
        QVERIFY2(process.exitCode() == 1, output.constData());
        const TinyHttpServer &used = given ? option : saved;
        const TinyHttpServer &unused = given ? saved : option;
        QVERIFY2(!used.requests().isEmpty(), output.constData());
        QVERIFY2(used.requests().first().target.startsWith("http://cloud.example.invalid/"),
            used.requests().first().target.constData());
        QVERIFY(unused.requests().isEmpty());
    }

    // Every request names the command-line client, also once the desktop program's
    // settings were read (for their proxy) and whether or not --httpproxy is given.
    void userAgentNamesTheCommandLineClient_data()
    {
        QTest::addColumn<bool>("proxyGiven");
        QTest::newRow("the desktop program's settings read") << false;
        QTest::newRow("--httpproxy given") << true;
    }

    void userAgentNamesTheCommandLineClient()
    {
        QFETCH(bool, proxyGiven);
        const QString configHome = tmp(QStringLiteral("home/config"));
        QVERIFY(QDir().mkpath(configHome + QStringLiteral("/Dravik Derod")));
        {
            QFile settings(configHome + QStringLiteral("/Dravik Derod/dravik-raroz.cfg"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write("[General]\ntimeout=300\n");
        }
        QVERIFY(_client->put(QStringLiteral("a.txt"), "x", _mtime));
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/b.txt"), "y"));
        QStringList extra;
        if (proxyGiven) // a loopback server is reached directly all the same
            extra << QStringLiteral("--httpproxy") << QStringLiteral("http://127.0.0.1:9");
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        _client->clearLog();
        const RunResult result = run(syncArguments(QStringLiteral("A"), extra, false), QByteArray(), env);
        QVERIFY2(result.exitCode == 0, result.output.constData());
        const QJsonArray log = _client->log();
        int checked = 0;
        for (const auto &entry : log) {
            if (entry.toObject().value(QStringLiteral("path")).toString().startsWith(QLatin1String("/_devserver/")))
                continue; // this test's own requests
            const QJsonObject headers = entry.toObject().value(QStringLiteral("headers")).toObject();
            for (auto it = headers.begin(); it != headers.end(); ++it) {
                if (it.key().compare(QLatin1String("user-agent"), Qt::CaseInsensitive) != 0)
                    continue;
                ++checked;
                QVERIFY2(it.value().toString().contains(QLatin1String("(dravik_drivecmd, ")),
                    qPrintable(entry.toObject().value(QStringLiteral("path")).toString() + QStringLiteral(": ") +
                        it.value().toString()));
            }
        }
        // The status check, the capabilities, the user, listings, a download and an upload.
        QVERIFY2(checked >= 6, qPrintable(QString::number(checked)));
    }

    // An account at an http:// address follows its own server to https on the same
    // port: a permanent move is taken for the whole run, a temporary one is followed by
    // every request. Both ways the files go up and down, a rename and a chunked upload
    // too: every Destination the server gets names the https address the request came
    // to, as a WebDAV server that checks it asks.
    void httpAddressFollowsItsServerToHttps_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("301 Moved Permanently") << 301;
        QTest::newRow("302 Found") << 302;
        QTest::newRow("307 Temporary Redirect") << 307;
    }

    void httpAddressFollowsItsServerToHttps()
    {
        QFETCH(int, status);
        _server.reset();
        QVERIFY(startServer({QStringLiteral("--https")}));
        QVERIFY(_client->put(QStringLiteral("down.txt"), "from the server", _mtime));
        HttpsUpgradeRelay relay(quint16(_server->url().port()));
        relay.setRedirectStatus(status);
        QVERIFY(relay.start());
        QVERIFY(writeLocal(local(QStringLiteral("A")) + QStringLiteral("/up.txt"), "from here"));

        // Chunks of 1 MB, so that a file of 3 MB goes up in chunks.
        QVERIFY(_client->setCapability(QStringLiteral("dav/chunking"), QStringLiteral("1.0")));
        auto env = environment();
        for (const char *name : {"TAMBERLY_CHUNK_SIZE", "TAMBERLY_MIN_CHUNK_SIZE", "TAMBERLY_MAX_CHUNK_SIZE"})
            env.insert(QLatin1String(name), QStringLiteral("1000000"));
        QByteArray output;
        const auto run = [&] {
            QProcess process;
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral(DRIVECMD_PATH),
                {QStringLiteral("--trust"), QStringLiteral("--non-interactive"), QStringLiteral("-u"),
                    QStringLiteral("alice"), QStringLiteral("-p"), password, local(QStringLiteral("A")),
                    relay.url().toString()});
            // The relay answers from this event loop.
            QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
            output = process.readAll();
            QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output.constData());
        };
        run();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(relay.relayedConnections() > 0);
        const Tree localTree = readLocalTree(local(QStringLiteral("A")));
        QCOMPARE(localTree.value(QStringLiteral("down.txt")), QByteArray("from the server"));
        bool ok = false;
        QCOMPARE(_client->tree(&ok).value(QStringLiteral("up.txt")), QByteArray("from here"));
        QVERIFY(ok);
        if (status == 301) {
            // Only the status check went out unencrypted; the user is told of the new address.
            QCOMPARE(relay.plainRequests().size(), 1);
            const QByteArray note =
                "moved to " + relay.url(QStringLiteral("https")).toString(QUrl::RemovePath).toUtf8() + " for good";
            QVERIFY2(output.contains(note), output.right(3000).constData());
        } else {
            QVERIFY(relay.plainRequests().size() > 1);
        }

        const QString folder = local(QStringLiteral("A"));
        QVERIFY(QFile::rename(folder + QStringLiteral("/up.txt"), folder + QStringLiteral("/renamed.txt")));
        QByteArray big(3000000, '\0');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7 % 251);
        QVERIFY(writeLocal(folder + QStringLiteral("/big.bin"), big));
        _client->clearLog();
        run();
        if (QTest::currentTestFailed())
            return;
        const Tree serverTree = _client->tree(&ok);
        QVERIFY(ok);
        QCOMPARE(serverTree.value(QStringLiteral("renamed.txt")), QByteArray("from here"));
        QVERIFY(!serverTree.contains(QStringLiteral("up.txt")));
        QVERIFY(serverTree.value(QStringLiteral("big.bin")) == big);
        QSet<QString> verbsWithDestination;
        for (const auto &value : _client->log()) {
            const QJsonObject entry = value.toObject();
            QByteArray host;
            QByteArray destination;
            const QJsonObject headers = entry.value(QStringLiteral("headers")).toObject();
            for (auto it = headers.begin(); it != headers.end(); ++it) {
                if (it.key().compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0)
                    host = it.value().toString().toUtf8();
                else if (it.key().compare(QLatin1String("Destination"), Qt::CaseInsensitive) == 0)
                    destination = it.value().toString().toUtf8();
            }
            if (destination.isEmpty())
                continue;
            const QString method = entry.value(QStringLiteral("method")).toString();
            verbsWithDestination.insert(method);
            // What the server gets names the scheme, host and port the request came to.
            const QUrl requested = QUrl::fromEncoded("https://" + host + '/');
            const QUrl named = requested.resolved(QUrl::fromEncoded(destination));
            QVERIFY2(named.scheme() == requested.scheme() && named.authority() == requested.authority(),
                qPrintable(method + QLatin1Char(' ') + QString::fromUtf8(destination) + QStringLiteral(" to ") +
                    QString::fromUtf8(host)));
        }
        // The rename, the chunked upload's folder and chunks, and their assembly.
        for (const char *verb : {"MOVE", "MKCOL", "PUT"})
            QVERIFY2(verbsWithDestination.contains(QLatin1String(verb)), verb);
    }

    void https()
    {
        _server.reset();
        QVERIFY(startServer({QStringLiteral("--https")}));
        QVERIFY(_server->url().scheme() == QLatin1String("https"));
        runSteps({"server put a.txt x", "sync! A", "output certificate is not trusted", "no A a.txt", "sync A --trust",
            "has A a.txt x", "same A"});
    }
};

QTEST_GUILESS_MAIN(TestDriveCmdProgram)
#include "testdrivecmdprogram.moc"
