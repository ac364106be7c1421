// A legacy desktop client's settings at the GUI program's first start: its accounts and
// folders imported, what the user is told, and what of its keys stays behind.

#include "applicationtest.h"

#include "accounts/accountmanager.h"
#include "syncjournaldb.h"

#include <sys/inotify.h>

using namespace TBK;
using namespace ApplicationTest;

namespace {
// The text of the "Legacy import" box in the window report @p report; empty while none shows.
QString legacyImportBoxText(const QString &report)
{
    return reportedLabel(reportedWindow(report, QStringLiteral("Legacy import")), QStringLiteral("qt_msgbox_label"))
        .value(QStringLiteral("text"))
        .toString();
}
// Every time the program of `session` writes its settings file, from now on.
class SettingsWrites
{
public:
    explicit SettingsWrites(const Session &session)
        : _watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (_watch >= 0 && QDir().mkpath(session.configDir()) &&
            ::inotify_add_watch(
                _watch, QFile::encodeName(session.configDir()).constData(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0)
            _watching = true;
    }
    ~SettingsWrites()
    {
        if (_watch >= 0)
            ::close(_watch);
    }
    SettingsWrites(const SettingsWrites &) = delete;
    SettingsWrites &operator=(const SettingsWrites &) = delete;

    bool watching() const { return _watching; }

    int count()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        ssize_t n;
        while ((n = ::read(_watch, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0 && qstrcmp(event->name, "dravik-raroz.cfg") == 0)
                    ++_count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return _count;
    }

private:
    int _watch;
    bool _watching = false;
    int _count = 0;
};
// A legacy settings file of @p held accounts on @p server ("alice<n>", shown as "Alice <n>"),
// each with @p foldersEach folders "a<n>f<f>" in @p home, as another client wrote it.
QByteArray legacyFileOfAccounts(const DevServer &server, const QTemporaryDir &home, int held, int foldersEach)
{
    QByteArray legacy = "[General]\nclientVersion=2.7.0\n\n[Accounts]\n";
    for (int i = 0; i < held; ++i) {
        legacy += QStringLiteral("%1\\url=%2\n%1\\authType=webflow\n%1\\webflow_user=alice%1\n"
                                 "%1\\dav_user=alice%1\n%1\\displayName=Alice %1\n")
                      .arg(i)
                      .arg(server.url().toString())
                      .toUtf8();
        for (int f = 0; f < foldersEach; ++f) {
            const QString alias = QStringLiteral("a%1f%2").arg(i).arg(f);
            legacy += QStringLiteral("%1\\Folders\\%2\\localPath=%3/\n%1\\Folders\\%2\\targetPath=/%2\n"
                                     "%1\\Folders\\%2\\journalPath=.sync_%2.db\n")
                          .arg(i)
                          .arg(alias, home.filePath(alias))
                          .toUtf8();
        }
    }
    return legacy;
}
// An account of another client's settings under @p group of "Accounts" in @p legacy,
// with a folder in @p home for each of @p aliases.
void writeLegacyAccount(QSettings &legacy, const QString &group, const QString &user, const QString &displayName,
    const QStringList &aliases, const QTemporaryDir &home)
{
    legacy.beginGroup(QStringLiteral("Accounts/") + group);
    legacy.setValue(QStringLiteral("url"), QString(QStringLiteral("http://127.0.0.1:9/") + user));
    legacy.setValue(QStringLiteral("authType"), QStringLiteral("webflow"));
    legacy.setValue(QStringLiteral("webflow_user"), user);
    legacy.setValue(QStringLiteral("dav_user"), user);
    legacy.setValue(QStringLiteral("displayName"), displayName);
    for (const QString &alias : aliases) {
        const QString local = home.filePath(alias);
        QVERIFY(QDir().mkpath(local));
        legacy.setValue(QStringLiteral("Folders/%1/localPath").arg(alias), QString(local + QLatin1Char('/')));
        legacy.setValue(QStringLiteral("Folders/%1/targetPath").arg(alias), QString(QLatin1Char('/') + alias));
        legacy.setValue(QStringLiteral("Folders/%1/journalPath").arg(alias), QStringLiteral(".sync_%1.db").arg(alias));
    }
    legacy.endGroup();
}
} // namespace

class TestApplicationLegacy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void legacyImportIsTold_data()
    {
        QTest::addColumn<QString>("legacyFile"); // what the user's legacy settings file is
        QTest::newRow("another client's settings") << "settings";
        // Accounts are read where they are, also from a file without a [General] section.
        QTest::newRow("no [General]") << "no general";
        // The user keeps the file elsewhere and links to it: the file is read.
        QTest::newRow("a link to the settings") << "link";
        QTest::newRow("nothing to import") << "none";
        // Refused for its size: the start says so and why, it does not start afresh unasked.
        QTest::newRow("too large") << "huge";
    }

    // Accounts and folders taken over from another desktop client are told in a box that
    // keeps nothing waiting, with each account's name as the other client wrote it (as
    // text, whatever it holds); a start with nothing to take over says so in its log. The
    // log also names the virtual-file plug-ins this program found.
    void legacyImportIsTold()
    {
        QFETCH(QString, legacyFile);
        Session session;
        const QString legacyPath = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        const QString writtenPath = legacyFile == QLatin1String("link")
            ? session.home.filePath(QStringLiteral("kept/tamberly.cfg"))
            : legacyPath;
        if (legacyFile != QLatin1String("none")) {
            QVERIFY(QDir().mkpath(QFileInfo(legacyPath).absolutePath()));
            QVERIFY(QDir().mkpath(QFileInfo(writtenPath).absolutePath()));
            QSettings legacy(writtenPath, QSettings::IniFormat);
            if (legacyFile != QLatin1String("no general"))
                legacy.setValue(QStringLiteral("clientVersion"), QStringLiteral("2.7.0"));
            // Markup and a line break in a name: shown as they are, on the account's line.
            writeLegacyAccount(legacy, QStringLiteral("0"), QStringLiteral("alice"),
                QStringLiteral("<b>Alice</b>\n- mallory"), {QStringLiteral("Docs"), QStringLiteral("Music")},
                session.home);
            writeLegacyAccount(legacy, QStringLiteral("1"), QStringLiteral("carol"), QString(), {}, session.home);
            if (legacyFile == QLatin1String("huge"))
                legacy.setValue(QStringLiteral("Other/x"), QString(5 * 1024 * 1024, QLatin1Char('x')));
            legacy.sync();
            QCOMPARE(legacy.status(), QSettings::NoError);
        }
        if (writtenPath != legacyPath)
            QVERIFY(QFile::link(writtenPath, legacyPath));
        if (legacyFile == QLatin1String("no general")) {
            QFile file(legacyPath);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("[General]"), "the file holds a [General] section");
        }

        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        QStringList arguments {QStringLiteral("--logfile"), QStringLiteral("-"), QStringLiteral("--logflush")};
        // Asked for on the command line, the import asks no question first.
        if (legacyFile != QLatin1String("huge"))
            arguments.prepend(QStringLiteral("--forcelegacyconfigimport"));
        auto running = session.start(arguments, {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        LogReader log {running.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("VFS suffix plugin is available")), qPrintable(log.text));
        QVERIFY2(log.text.contains(QStringLiteral("VFS windows plugin is available")), qPrintable(log.text));
        const auto box = [&report] { return reportedWindow(report, QStringLiteral("Legacy import")); };
        if (legacyFile == QLatin1String("none")) {
            const QString told = QStringLiteral("Migration result AccountManager::AccountsRestoreResult: "
                                                "RestoreLegacyImported");
            QVERIFY2(log.waitFor(told), qPrintable(log.text));
            QVERIFY2(log.waitFor(QStringLiteral("Folders migrated: 0")), qPrintable(log.text));
            QVERIFY2(log.waitFor(QStringLiteral(
                         "No accounts were migrated, prompting user to set up accounts and folders from scratch.")),
                qPrintable(log.text));
            // The start goes on to the account wizard, and no box about an import shows.
            QTRY_VERIFY_WITH_TIMEOUT(QFile(report).exists(), processTimeoutMs);
            QVERIFY(box().isEmpty());
        } else if (legacyFile == QLatin1String("huge")) {
            QTRY_VERIFY2_WITH_TIMEOUT(!legacyImportBoxText(report).isEmpty(), qPrintable(log.poll()), processTimeoutMs);
            QCOMPARE(legacyImportBoxText(report),
                QStringLiteral("Could not import accounts from legacy client configuration.\nThe settings file %1 "
                               "was not read: it is larger than 4 MB, far more than such a file holds.")
                    .arg(legacyPath));
            running->kill();
            QVERIFY(GuiTest::ended(running, processTimeoutMs));
            return;
        } else {
            QTRY_VERIFY2_WITH_TIMEOUT(!box().isEmpty(), qPrintable(log.poll()), processTimeoutMs);
            const QJsonObject text = reportedLabel(box(), QStringLiteral("qt_msgbox_label"));
            QCOMPARE(text.value(QStringLiteral("text")).toString(),
                QStringLiteral("Imported 2 accounts and 2 folders from a legacy desktop client.\n"
                               "- <b>Alice</b> - mallory\n- carol"));
            QVERIFY2(!text.value(QStringLiteral("richText")).toBool(), "a name's markup is drawn");
            // Nothing waits for it: the program went on to its tray and the accounts.
            QVERIFY2(
                log.waitFor(QStringLiteral("Account for QUrl(\"http://127.0.0.1:9/carol\")")), qPrintable(log.text));
            QVERIFY(!log.text.contains(QStringLiteral("No accounts were migrated")));
        }

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
        QCOMPARE(running->exitCode(), 0);
    }

    // Each imported account keeps its own folders, however the other client numbered its
    // accounts: one it removed leaves a gap, and "10" sorts before "2", while the accounts
    // here are numbered afresh from 0.
    void legacyFoldersStayWithTheirAccount()
    {
        Session session;
        const QString legacyFile = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        QVERIFY(QDir().mkpath(QFileInfo(legacyFile).absolutePath()));
        // Group in the legacy file -> user, and the folder that user syncs.
        const QList<QPair<QString, QString>> accounts {{QStringLiteral("1"), QStringLiteral("alice")},
            {QStringLiteral("2"), QStringLiteral("bob")}, {QStringLiteral("10"), QStringLiteral("carol")}};
        {
            QSettings legacy(legacyFile, QSettings::IniFormat);
            legacy.setValue(QStringLiteral("clientVersion"), QStringLiteral("2.7.0"));
            for (const auto &account : accounts) {
                writeLegacyAccount(legacy, account.first, account.second, QString(),
                    {account.second + QStringLiteral("-files")}, session.home);
            }
            legacy.sync();
            QCOMPARE(legacy.status(), QSettings::NoError);
        }

        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        auto running = session.start({QStringLiteral("--forcelegacyconfigimport"), QStringLiteral("--logfile"),
                                         QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        LogReader log {running.get(), {}};
        QTRY_VERIFY2_WITH_TIMEOUT(!legacyImportBoxText(report).isEmpty(), qPrintable(log.poll()), processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));

        // Each account's folders, as the program saved them: "user: local folders".
        QSettings saved(session.settingsFile(), QSettings::IniFormat);
        saved.beginGroup(QStringLiteral("Accounts"));
        QStringList foldersOf;
        for (const auto &id : saved.childGroups()) {
            saved.beginGroup(id);
            QStringList folders;
            for (const auto &group : {QStringLiteral("Folders"), QStringLiteral("Multifolders")}) {
                saved.beginGroup(group);
                for (const auto &alias : saved.childGroups())
                    folders << QFileInfo(QDir::cleanPath(saved.value(alias + QStringLiteral("/localPath")).toString()))
                                   .fileName();
                saved.endGroup();
            }
            foldersOf << saved.value(QStringLiteral("dav_user")).toString() + QStringLiteral(": ") +
                    folders.join(QLatin1Char(' '));
            saved.endGroup();
        }
        foldersOf.sort();
        QStringList expected;
        for (const auto &account : accounts)
            expected << account.second + QStringLiteral(": ") + account.second + QStringLiteral("-files");
        expected.sort();
        QCOMPARE(foldersOf, expected);
    }

    void legacyImportKeepsNoKeyMaterial_data()
    {
        QTest::addColumn<QString>("authType");
        QTest::addColumn<bool>("bundlePassword");
        QTest::addColumn<bool>("keyInClear");
        QTest::newRow("bundle opened by the other program's keychain") << "webflow" << true << false;
        QTest::newRow("basic-auth bundle and a key in clear") << "http" << true << true;
        QTest::newRow("bundle without a password") << "webflow" << false << false;
    }

    // Another client's settings may hold an account's client certificate as a PKCS#12
    // bundle, whose password that client kept in its own keychain, and a password may be
    // written into the server's address. None of it reaches our settings file: a bundle
    // that opens without a password goes to our keychain, any other is dropped and the box
    // after the import says the certificate is to be set up again; the address loses the
    // password; the log says why without the secret.
    void legacyImportKeepsNoKeyMaterial()
    {
        QFETCH(QString, authType);
        QFETCH(bool, bundlePassword);
        QFETCH(bool, keyInClear);
        Session session;
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        QVERIFY2(!openssl.isEmpty(), "openssl makes the test certificate");
        const auto run = [&](const QStringList &args) {
            QProcess process;
            process.setWorkingDirectory(session.home.path());
            process.start(openssl, args);
            return process.waitForFinished(processTimeoutMs) && process.exitCode() == 0;
        };
        QVERIFY(run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
            QStringLiteral("-out"), QStringLiteral("cert.pem"), QStringLiteral("-subj"), QStringLiteral("/CN=alice"),
            QStringLiteral("-days"), QStringLiteral("2")}));
        QVERIFY(run(
            {QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"), QStringLiteral("key.pem"),
                QStringLiteral("-in"), QStringLiteral("cert.pem"), QStringLiteral("-out"), QStringLiteral("bundle.p12"),
                QStringLiteral("-passout"), bundlePassword ? QStringLiteral("pass:b-pass") : QStringLiteral("pass:")}));
        const auto read = [&session](const char *name) {
            QFile file(session.home.filePath(QString::fromLatin1(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray bundle = read("bundle.p12");
        QVERIFY(!bundle.isEmpty());

        // A server of its own per run: the keychain is the session's.
        const QString url = QStringLiteral("http://127.0.0.1:9/certs-%1/").arg(QCoreApplication::applicationPid());

        const QString legacyFile = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        QVERIFY(QDir().mkpath(QFileInfo(legacyFile).absolutePath()));
        {
            QSettings legacy(legacyFile, QSettings::IniFormat);
            legacy.setValue(QStringLiteral("clientVersion"), QStringLiteral("2.7.0"));
            legacy.beginGroup(QStringLiteral("Accounts/0"));
            // A password written into the address is a secret too.
            legacy.setValue(
                QStringLiteral("url"), QString(url).replace(QLatin1String("://"), QLatin1String("://alice:b-pass@")));
            legacy.setValue(QStringLiteral("authType"), authType);
            legacy.setValue(authType + QStringLiteral("_user"), QStringLiteral("alice"));
            legacy.setValue(QStringLiteral("dav_user"), QStringLiteral("alice"));
            legacy.setValue(QStringLiteral("displayName"), QStringLiteral("Alice"));
            legacy.setValue(authType + QStringLiteral("_clientCertPkcs12"), bundle);
            legacy.setValue(authType + QStringLiteral("_clientCertPassword"), QStringLiteral("b-pass"));
            if (keyInClear)
                legacy.setValue(authType + QStringLiteral("_clientKeyPEM"), QString::fromLatin1(read("key.pem")));
            legacy.endGroup();
            legacy.sync();
            QCOMPARE(legacy.status(), QSettings::NoError);
        }

        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        auto running = session.start({QStringLiteral("--forcelegacyconfigimport"), QStringLiteral("--logfile"),
                                         QStringLiteral("-"), QStringLiteral("--logflush")},
            {{QStringLiteral("DRAVIK_WINDOW_REPORT"), report}});
        LogReader log {running.get(), {}};
        const auto boxText = [&report] { return legacyImportBoxText(report); };
        QTRY_VERIFY2_WITH_TIMEOUT(!boxText().isEmpty(), qPrintable(log.poll()), processTimeoutMs);
        const QString shown = boxText();
        // A bundle that does not open is dropped, and the log says why; one that opens is in
        // the keychain as soon as the credentials read it, not only at the next save (the
        // credentials say so once both of its writes succeeded).
        const bool logged =
            log.waitFor(bundlePassword ? QStringLiteral("the bundle's password is in the other program's keychain")
                                       : QStringLiteral("The client certificate is in the keychain"));

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
        QCOMPARE(running->exitCode(), 0);
        log.poll();
        QVERIFY2(!log.text.contains(QLatin1String("b-pass")) && !log.text.contains(QLatin1String("PRIVATE KEY")),
            "a secret reached the log");

        // The account was saved, and nothing of its certificate's secrets with it.
        QSettings ours(session.settingsFile(), QSettings::IniFormat);
        QCOMPARE(ours.value(QStringLiteral("Accounts/0/url")).toString(), url);
        for (const QString &key : ours.allKeys()) {
            QVERIFY2(!key.contains(QLatin1String("Pkcs12"), Qt::CaseInsensitive) &&
                    !key.contains(QLatin1String("Password"), Qt::CaseInsensitive) &&
                    !key.contains(QLatin1String("KeyPEM"), Qt::CaseInsensitive),
                qPrintable(key));
        }
        QFile file(session.settingsFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY2(!written.contains("PRIVATE KEY") && !written.contains("b-pass"), written.constData());

        const QString told = QStringLiteral(
            "Imported 1 account and 0 folders from a legacy desktop client.\n- Alice\n\nThe client certificate of "
            "these accounts could not be imported; remove each and add it again to configure its certificate:\n"
            "- Alice");
        QCOMPARE(shown, bundlePassword ? told : told.left(told.indexOf(QLatin1String("\n\n"))));
        QVERIFY2(logged, qPrintable(log.text));
    }

    // The user's legacy settings file with twenty-five accounts, each with its folders: every
    // one is imported, in the order the other client numbered them ("2" before "10"), each
    // with its own folders, and the box names them all; the file is written once for the
    // import, not once for every folder; and the accounts, which all need a login, ask one
    // at a time: the next Login window and browser only when the one before has ended. An
    // import asked for again adds what an earlier one left out.
    void legacyFileOfTwentyFiveAccountsIsImportedWhole()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const int held = 25;
        const int foldersEach = 2;
        for (int i = 0; i < held; ++i)
            QVERIFY(server.addUser(QStringLiteral("alice%1").arg(i), QStringLiteral("pw")));
        Session session;
        const QString legacyFile = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        {
            QVERIFY(QDir().mkpath(QFileInfo(legacyFile).absolutePath()));
            const QByteArray legacy = legacyFileOfAccounts(server, session.home, held, foldersEach);
            QFile file(legacyFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(legacy), qint64(legacy.size()));
        }
        // The login flow polls at its usual interval: a shorter one is a key of the program's
        // own settings group, and a key there stops the search for a legacy file.
        QVERIFY(QDir().mkpath(session.configDir()));
        SettingsWrites settingsWrites(session);
        QVERIFY(settingsWrites.watching());

        const QString report = session.home.filePath(QStringLiteral("windows.json"));
        const QString opened = session.home.filePath(QStringLiteral("opened.txt"));
        const QMap<QString, QString> environment {
            {QStringLiteral("DRAVIK_WINDOW_REPORT"), report}, {QStringLiteral("DRAVIK_OPEN_EXTERNAL_RECORD"), opened}};
        const QStringList arguments {QStringLiteral("--forcelegacyconfigimport"), QStringLiteral("--logfile"),
            QStringLiteral("-"), QStringLiteral("--logflush")};
        auto running = session.start(arguments, environment);
        LogReader log {running.get(), {}};
        // The Login windows shown, and the most seen at once.
        int mostLogins = 0;
        const auto logins = [&] {
            int n = 0;
            for (const auto &window : reportedWindows(report))
                n += window.toObject().value(QStringLiteral("title")).toString() == QLatin1String("Login") ? 1 : 0;
            mostLogins = std::max(mostLogins, n);
            return n;
        };
        const auto browserLogins = [&opened] { return openedLinks(opened); };
        const auto told = [&report] { return legacyImportBoxText(report); };
        const auto namesOf = [](int from, int to) {
            QString names;
            for (int i = from; i < to; ++i)
                names += QStringLiteral("\n- Alice %1").arg(i);
            return names;
        };

        QTRY_VERIFY2_WITH_TIMEOUT((logins(), !told().isEmpty()), qPrintable(log.poll().right(3000)), processTimeoutMs);
        QCOMPARE(told(),
            QStringLiteral("Imported %1 accounts and %2 folders from a legacy desktop client.")
                    .arg(held)
                    .arg(held * foldersEach) +
                namesOf(0, held));
        // Far fewer writes than folders.
        QVERIFY2(settingsWrites.count() < foldersEach * held / 2, qPrintable(QString::number(settingsWrites.count())));

        // One Login window and one browser login.
        QTRY_VERIFY_WITH_TIMEOUT((logins(), browserLogins().size() == 1), processTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(logins(), 1, processTimeoutMs);
        // The user logs in: that window goes, the next comes.
        QVERIFY(server.grantLoginFlow(QStringLiteral("alice0"), browserLogins().first()));
        QTRY_VERIFY2_WITH_TIMEOUT(
            (logins(), browserLogins().size() == 2), qPrintable(log.poll().right(3000)), processTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(logins(), 1, processTimeoutMs);
        QVERIFY2(mostLogins == 1, qPrintable(QStringLiteral("%1 Login windows at once").arg(mostLogins)));
        QCOMPARE(browserLogins().size(), 2);

        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));

        // Each account as the program saved it, "id user: folders", in the order of the ids.
        const auto saved = [&session] {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Accounts"));
            QStringList ids = settings.childGroups();
            std::sort(ids.begin(), ids.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
            QStringList accounts;
            for (const auto &id : qAsConst(ids)) {
                settings.beginGroup(id);
                QStringList folders;
                for (const auto &group : {QStringLiteral("Folders"), QStringLiteral("Multifolders")}) {
                    settings.beginGroup(group);
                    for (const auto &alias : settings.childGroups())
                        folders << alias;
                    settings.endGroup();
                }
                folders.sort();
                accounts << id + QLatin1Char(' ') + settings.value(QStringLiteral("dav_user")).toString() +
                        QStringLiteral(": ") + folders.join(QLatin1Char(' '));
                settings.endGroup();
            }
            return accounts;
        };
        QStringList expected;
        for (int i = 0; i < held; ++i)
            expected << QStringLiteral("%1 alice%1: a%1f0 a%1f1").arg(i);
        QCOMPARE(saved(), expected);

        // As an earlier import left them: without the accounts 5 to 9.
        {
            QSettings settings(session.settingsFile(), QSettings::IniFormat);
            for (int i = 5; i < 10; ++i)
                settings.remove(QStringLiteral("Accounts/%1").arg(i));
        }
        running = session.start(arguments, environment);
        log = LogReader {running.get(), {}};
        QTRY_VERIFY2_WITH_TIMEOUT(!told().isEmpty(), qPrintable(log.poll().right(3000)), processTimeoutMs);
        const QString secondImport =
            QStringLiteral("Imported 5 accounts and 10 folders from a legacy desktop client.") + namesOf(5, 10);
        QVERIFY2(told() == secondImport, qPrintable(told()));
        // The accounts still to sign in ask again, one at a time.
        QTRY_VERIFY2_WITH_TIMEOUT(logins() == 1, qPrintable(log.poll().right(3000)), processTimeoutMs);
        QCOMPARE(session.run({QStringLiteral("--quit")}).exitCode, 0);
        QVERIFY(GuiTest::ended(running, processTimeoutMs));
        QCOMPARE(saved(), expected);
    }

    // A quit from a later start ends a first one in the middle of a loaded start (25
    // accounts and 50 folders coming in from a legacy file), while its log goes on; the
    // accounts are saved at the end in one write of the settings, not one for each.
    void quitEndsALoadedStart()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const int held = 25;
        for (int i = 0; i < held; ++i)
            QVERIFY(server.addUser(QStringLiteral("alice%1").arg(i), QStringLiteral("pw")));
        Session session;
        const QString legacyFile = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        QVERIFY(QDir().mkpath(QFileInfo(legacyFile).absolutePath()));
        {
            QFile file(legacyFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(legacyFileOfAccounts(server, session.home, held, 2)) > 0);
        }
        QVERIFY(QDir().mkpath(session.configDir()));
        auto running = session.start({QStringLiteral("--forcelegacyconfigimport"), QStringLiteral("--logfile"),
            QStringLiteral("-"), QStringLiteral("--logflush")});
        LogReader log {running.get(), {}};
        QVERIFY2(log.waitFor(QStringLiteral("Migrate: restoreFromLegacySettings")), qPrintable(log.text));
        SettingsWrites settingsWrites(session);
        QVERIFY(settingsWrites.watching());
        const auto quit = session.run({QStringLiteral("--quit")});
        QVERIFY2(quit.exitCode == 0, qPrintable(quit.err));
        QVERIFY2(GuiTest::ended(running, processTimeoutMs), qPrintable(log.poll().right(3000)));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
        QVERIFY2(settingsWrites.count() < held, qPrintable(QString::number(settingsWrites.count())));
    }

    // What an import could not take is named after it: a file of folders it could not
    // read, and what the bounds left out.
    void legacyImportTextNamesWhatWasNotTaken()
    {
        QCOMPARE(Application::legacyImportText({QStringLiteral("alice")}, 1, {}, {}, {},
                     {QStringLiteral("/home/bob/.config/Tamberly/other.cfg: it is damaged")}, 3, 7),
            QStringLiteral("Imported 1 account and 1 folder from a legacy desktop client.\n- alice\n\n"
                           "These settings files of the legacy desktop client could not be read, and their folders "
                           "were not imported:\n- /home/bob/.config/Tamberly/other.cfg: it is damaged\n\n"
                           "Left out, as the file holds more than a legacy desktop client could have had (only its "
                           "first 50 accounts and, of those, 200 folders are taken): 3 accounts and 7 folders."));
    }

    // The issue's file: 75 accounts with two folders each, under the usual limit of 1024
    // open files. The import takes what it may, saves it before setting up a folder, and
    // the start comes up; the next start imports nothing again and sets the same folders
    // up. (Before, every start set up 150 folders, ran out of descriptors and aborted,
    // having saved nothing, and the next one imported and aborted again.)
    void importUnderTheUsualLimitIsSavedAndNotRepeated()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        Session session;
        const QString legacyFile = session.home.filePath(QStringLiteral("data/Tamberly/tamberly.cfg"));
        QVERIFY(QDir().mkpath(QFileInfo(legacyFile).absolutePath()));
        const int held = 75;
        {
            QFile file(legacyFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write(legacyFileOfAccounts(server, session.home, held, 2)) > 0);
            // One folder the legacy client kept a subfolder of off this machine.
            QVERIFY(file.write("0\\Folders\\a0f0\\blackList=/kept away\n") > 0);
        }
        for (int i = 0; i < held; ++i) {
            for (int f = 0; f < 2; ++f)
                QVERIFY(QDir().mkpath(session.home.filePath(QStringLiteral("a%1f%2").arg(i).arg(f))));
        }
        const QString logFile = session.home.filePath(QStringLiteral("program.log"));
        const auto log = [&logFile] { return QString::fromUtf8(fileContent(logFile)); };
        const auto startLimited = [&](const QStringList &arguments) {
            auto process = std::make_unique<QProcess>();
            process->setProcessEnvironment(session.environment());
            process->setWorkingDirectory(session.home.path());
            process->start(QStandardPaths::findExecutable(QStringLiteral("prlimit")),
                QStringList {QStringLiteral("--nofile=1024:1024"), QStringLiteral("--"), QStringLiteral(GUI_PATH)} +
                    arguments + QStringList {QStringLiteral("--logfile"), logFile, QStringLiteral("--logflush")});
            process->waitForStarted(processTimeoutMs);
            return process;
        };
        const int taken = AccountManager::maxLegacyAccounts;
        const auto setUp = [&log] { return log().count(QStringLiteral("Adding folder to Folder Map")); };
        auto program = startLimited({QStringLiteral("--forcelegacyconfigimport")});
        QVERIFY2(
            waitWhileProgressing([&] { return setUp() == 2 * taken; }, setUp, *program), qPrintable(log().right(3000)));
        quitAndWait(session, program.get());
        QFile::remove(logFile);

        // The list the legacy client kept went into its folder's journal.
        {
            SyncJournalDb journal(session.home.filePath(QStringLiteral("a0f0/.sync_a0f0.db")));
            bool ok = false;
            QCOMPARE(journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
                QStringList {QStringLiteral("kept away/")});
            QVERIFY(ok);
        }

        // A start as any other: nothing is imported again, the folders are the same.
        program = startLimited({});
        QVERIFY2(
            waitWhileProgressing([&] { return setUp() == 2 * taken; }, setUp, *program), qPrintable(log().right(3000)));
        QVERIFY2(!log().contains(QStringLiteral("Migrate: restoreFromLegacySettings")), "imported again");
        quitAndWait(session, program.get());
        QSettings saved(session.settingsFile(), QSettings::IniFormat);
        saved.beginGroup(QStringLiteral("Accounts"));
        QCOMPARE(saved.childGroups().size(), taken);
    }

    void legacyImportTextCounts_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("folders");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("notRead"); // accounts that name no server
        QTest::addColumn<QStringList>("notImported"); // folders a folder here already holds
        QTest::newRow("one account, three folders")
            << QStringList {QStringLiteral("alice")} << 3
            << QStringLiteral("Imported 1 account and 3 folders from a legacy desktop client.\n- alice")
            << QStringList() << QStringList();
        QTest::newRow("two accounts, one folder")
            << QStringList {QStringLiteral("alice"), QStringLiteral("bob")} << 1
            << QStringLiteral("Imported 2 accounts and 1 folder from a legacy desktop client.\n- alice\n- bob")
            << QStringList() << QStringList();
        QTest::newRow("no folder") << QStringList {QStringLiteral("alice")} << 0
                                   << QStringLiteral("Imported 1 account and 0 folders from a legacy desktop "
                                                     "client.\n- alice")
                                   << QStringList() << QStringList();
        QTest::newRow("a name far too long")
            << QStringList {QString(300, QLatin1Char('x'))} << 1
            << QStringLiteral("Imported 1 account and 1 folder from a legacy desktop client.\n- ") +
                QString(99, QLatin1Char('x')) + QChar(0x2026)
            << QStringList() << QStringList();
        // An emoji is two UTF-16 units: it is kept whole or not at all.
        QTest::newRow("a long name cut beside an emoji")
            << QStringList {QString(98, QLatin1Char('x')) + QString::fromUtf8("\xF0\x9F\x98\x80") +
                   QString(10, QLatin1Char('y'))}
            << 1
            << QStringLiteral("Imported 1 account and 1 folder from a legacy desktop client.\n- ") +
                QString(98, QLatin1Char('x')) + QChar(0x2026)
            << QStringList() << QStringList();
        QStringList many;
        QString listed;
        for (int i = 0; i < 35; ++i) {
            many << QStringLiteral("user%1").arg(i);
            if (i < 30)
                listed += QStringLiteral("\n- user%1").arg(i);
        }
        QTest::newRow("more accounts than a box holds")
            << many << 0
            << QStringLiteral("Imported 35 accounts and 0 folders from a legacy desktop client.") + listed +
                QStringLiteral("\n- \u2026 and 5 more")
            << QStringList() << QStringList();
        QTest::newRow("accounts and folders not imported")
            << QStringList {QStringLiteral("alice")} << 1
            << QStringLiteral("Imported 1 account and 1 folder from a legacy desktop client.\n- alice\n\n"
                              "These accounts of the legacy desktop client name no server and were not imported:\n"
                              "- account 5 of bob\n\n"
                              "These folders of the legacy desktop client were not imported, as a folder synced "
                              "here already is, holds or lies inside them:\n- /home/bob/Sync")
            << QStringList {QStringLiteral("account 5 of bob")} << QStringList {QStringLiteral("/home/bob/Sync")};
    }

    void legacyImportTextCounts()
    {
        QFETCH(QStringList, names);
        QFETCH(int, folders);
        QFETCH(QString, expected);
        QFETCH(QStringList, notRead);
        QFETCH(QStringList, notImported);
        QCOMPARE(Application::legacyImportText(names, folders, {}, notRead, notImported), expected);
    }
};

QTEST_MAIN(TestApplicationLegacy)
#include "testapplicationlegacy.moc"
