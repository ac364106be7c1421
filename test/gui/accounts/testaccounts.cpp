// Accounts of the GUI program: the registry with its free ids and removals, the
// accounts in the settings file, the connection state machine against the development
// server, and the remote wipe ordered through its control interface.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "accounts/networkchangewatcher.h"
#include "accounts/proxyauthdialog.h"
#include "accounts/proxyauthhandler.h"
#include "accounts/remotewipe.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "creds/webflowcredentials.h"
#include "tls/ssldialogerrorhandler.h"
#include "tls/sslerrordialog.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "devserver.h"
#include "devservercert.h"
#include "guitestfixture.h"
#include "httpsupgraderelay.h"

#include "logcapture.h"
#include "privatebus.h"
#include "rawkeychain.h"

#include <QApplication>
#include <QAuthenticator>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace TBK;

namespace {

QSslCertificate makeCertificate()
{
    QByteArray cert, key;
    QString error;
    if (!makeSelfSignedCertificate(&cert, &key, &error)) {
        qWarning() << error;
        return QSslCertificate();
    }
    return QSslCertificate(cert, QSsl::Pem);
}

QString settingsFile()
{
    return ConfigFile().configFile();
}

void writeSettings(const QString &ini)
{
    QFile f(settingsFile());
    QDir().mkpath(QFileInfo(f).absolutePath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
}

QString readSettingsText()
{
    QFile f(settingsFile());
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(f.readAll());
}

/// Stands in for the folder manager in a remote wipe: "removes" the folders it was given
/// (really, from a temporary folder) and reports each result.
struct FakeFolderMan
{
    QStringList folders;
    int wipeCalls = 0;

    void wipe(const std::function<void(bool)> &report)
    {
        ++wipeCalls;
        for (const auto &folder : qAsConst(folders)) {
            QDir dir(folder);
            report(dir.removeRecursively() && !QFileInfo::exists(folder));
        }
    }
};

} // namespace

class TestAccounts : public QObject, public GuiTest::World
{
    Q_OBJECT

    AccountPtr makeAccount(
        const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("secret"))
    {
        auto account = AccountManager::createAccount();
        account->setUrl(server->url());
        account->setCredentials(new WebFlowCredentials(user, password));
        return account;
    }

    static void waitForState(AccountState *state, AccountState::State wanted, int timeoutMs = 30000)
    {
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), wanted, timeoutMs);
    }

    int countRequests(const QByteArray &method, const QString &path, int status = -1) const
    {
        int n = 0;
        for (const auto &rec : server->requestLog()) {
            if (rec.method == method && rec.path == path && (status < 0 || rec.status == status)) {
                ++n;
            }
        }
        return n;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod"));
        qRegisterMetaType<TBK::AccountState *>();
        qRegisterMetaType<TBK::AccountState::State>();
        // A re-login opens the browser; here it only records the link.
        OpenExternal::setHandler([](const QUrl &) { return true; });
    }

    void init()
    {
        QFile::remove(settingsFile());
        GuiClock::reset();
        password = QStringLiteral("secret");
        displayName = QStringLiteral("Alice A.");
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        RemoteWipe::setFolderWipe({});
        // Deferred deletions of states, validators and jobs run before the server goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tearDown();
    }

    // ---- the registry ----

    void freeAccountIds_data()
    {
        QTest::addColumn<QStringList>("registered");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<QString>("expected");
        QTest::newRow("gap is filled") << QStringList {"0", "2"} << QString() << QStringLiteral("1");
        QTest::newRow("after the last") << QStringList {"0", "1", "2"} << QString() << QStringLiteral("3");
        QTest::newRow("free preset kept") << QStringList {"0"} << QStringLiteral("7") << QStringLiteral("7");
        QTest::newRow("taken preset replaced") << QStringList {"0", "1"} << QStringLiteral("1") << QStringLiteral("2");
    }

    void freeAccountIds()
    {
        QFETCH(QStringList, registered);
        QFETCH(QString, preset);
        QFETCH(QString, expected);
        auto *manager = AccountManager::instance();
        for (const auto &id : registered) {
            auto account = makeAccount();
            account->setProperty("id", id);
            QCOMPARE(manager->addAccount(account)->account()->id(), id);
        }
        auto account = makeAccount();
        account->setProperty("id", preset);
        QCOMPARE(manager->addAccount(account)->account()->id(), expected);
    }

    void blockedIdIsNeverHandedOut()
    {
        writeSettings(QStringLiteral("[Accounts]\nversion=2\n0\\version=2\n0\\url=http://example.invalid/\n"));
        QCOMPARE(AccountManager::instance()->restore(false), AccountManager::RestoreNewerSkipped);
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        QCOMPARE(state->account()->id(), QStringLiteral("1"));
        auto account = makeAccount();
        account->setProperty("id", QStringLiteral("0"));
        QCOMPARE(AccountManager::instance()->addAccount(account)->account()->id(), QStringLiteral("2"));
    }

    void accountFromUserId_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("found");
        QTest::newRow("8443, no port") << "https://cloud.example:8443/"
                                       << "alice@cloud.example" << true;
        QTest::newRow("8443, with port") << "https://cloud.example:8443/"
                                         << "alice@cloud.example:8443" << true;
        QTest::newRow("8443, other port") << "https://cloud.example:8443/"
                                          << "alice@cloud.example:80" << false;
        QTest::newRow("443 never suffixed") << "https://cloud.example:443/"
                                            << "alice@cloud.example:443" << false;
        QTest::newRow("443 without port") << "https://cloud.example:443/"
                                          << "alice@cloud.example" << true;
        QTest::newRow("other user") << "https://cloud.example/"
                                    << "bob@cloud.example" << false;
    }

    void accountFromUserId()
    {
        QFETCH(QString, url);
        QFETCH(QString, id);
        QFETCH(bool, found);
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(url));
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("x")));
        // Registered without its connection checks: only the lookup matters here.
        auto *state = AccountManager::instance()->addAccount(account);
        state->signOut();
        QCOMPARE(AccountManager::instance()->accountFromUserId(id).data() == state, found);
    }

    void forceLegacyImportNotifiesOnce()
    {
        auto *manager = AccountManager::instance();
        manager->setForceLegacyImport(false);
        QSignalSpy spy(manager, &AccountManager::forceLegacyImportChanged);
        manager->setForceLegacyImport(true);
        manager->setForceLegacyImport(true);
        QCOMPARE(spy.count(), 1);
        manager->setForceLegacyImport(false);
    }

    void deleteAccountRevokesAppPasswordFirst()
    {
        // The account logs in with an app password; removing the account revokes it
        // on the server, which only works while the request still carries it.
        const QString appPassword = server->createAppPassword(QStringLiteral("alice"));
        auto *manager = AccountManager::instance();
        auto *state = manager->addAccount(makeAccount(QStringLiteral("alice"), appPassword));
        waitForState(state, AccountState::Connected);
        manager->save();
        QVERIFY(readSettingsText().contains(QStringLiteral("[Accounts]")));

        QStringList order;
        QObject context; // the connections end with this test
        connect(manager, &AccountManager::accountSyncConnectionRemoved, &context,
            [&] { order << "syncConnectionRemoved"; });
        connect(manager, &AccountManager::accountRemoved, &context, [&] { order << "removed"; });
        const int before = server->appPasswordCount(QStringLiteral("alice"));
        manager->deleteAccount(state);
        QCOMPARE(order, (QStringList {"syncConnectionRemoved", "removed"}));
        QVERIFY(manager->accounts().isEmpty());
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QVERIFY(settings->childGroups().isEmpty());

        QTRY_COMPARE_WITH_TIMEOUT(countRequests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword")), 1, 20000);
        // The request is logged when it arrives, its status once the server has answered.
        QTRY_COMPARE_WITH_TIMEOUT(
            countRequests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), 200), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(server->appPasswordCount(QStringLiteral("alice")), before - 1, 20000);
    }

    void shutdownAnnouncesEachAccountInOrder()
    {
        auto *manager = AccountManager::instance();
        auto *first = manager->addAccount(makeAccount());
        auto *second = manager->addAccount(makeAccount());
        QList<QPair<QString, AccountState *>> seen;
        QObject context; // the connections end with this test
        connect(manager, &AccountManager::accountRemoved, &context, [&](AccountState *s) {
            QVERIFY(manager->accounts().isEmpty());
            seen.append({QStringLiteral("removed"), s});
        });
        connect(manager, &AccountManager::removeAccountFolders, &context, [&](AccountState *s) {
            seen.append({QStringLiteral("folders"), s});
        });
        manager->shutdown();
        const QList<QPair<QString, AccountState *>> expected {
            {"removed", first}, {"folders", first}, {"removed", second}, {"folders", second}};
        QCOMPARE(seen, expected);
    }

    // ---- the settings ----

    void restoreVersions_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("loadedIds");
        QTest::addColumn<QStringList>("deleteKeys");
        QTest::addColumn<QStringList>("ignoreKeys");
        const QString one = QStringLiteral("1\\version=1\n1\\url=http://127.0.0.1:1/\n1\\authType=webflow\n"
                                           "1\\webflow_user=alice\n");
        QTest::newRow("structure too new")
            << QStringLiteral("[Accounts]\nversion=3\n") + one << true << int(AccountManager::RestoreNewerSkipped)
            << QStringList() << QStringList {"Accounts"} << QStringList();
        QTest::newRow("one group too new")
            << QStringLiteral("[Accounts]\nversion=2\n0\\version=2\n0\\url=http://127.0.0.1:1/\n") + one << true
            << int(AccountManager::RestoreNewerSkipped) << QStringList {"1"} << QStringList()
            << QStringList {"Accounts/0"};
        QTest::newRow("empty, legacy import allowed")
            << QStringLiteral("[Accounts]\n") << true << int(AccountManager::RestoreLegacyImported) << QStringList()
            << QStringList() << QStringList();
        QTest::newRow("empty, no legacy import")
            << QStringLiteral("[Accounts]\n") << false << int(AccountManager::RestoreDone) << QStringList()
            << QStringList() << QStringList();
        QTest::newRow("version only") << QStringLiteral("[Accounts]\nversion=2\n") << true
                                      << int(AccountManager::RestoreDone) << QStringList() << QStringList()
                                      << QStringList();
        QTest::newRow("group without url skipped")
            << QStringLiteral("[Accounts]\nversion=2\n0\\version=1\n0\\dav_user=x\n") + one << true
            << int(AccountManager::RestoreDone) << QStringList {"1"} << QStringList() << QStringList();
    }

    void restoreVersions()
    {
        QFETCH(QString, ini);
        QFETCH(bool, legacy);
        QFETCH(int, result);
        QFETCH(QStringList, loadedIds);
        QFETCH(QStringList, deleteKeys);
        QFETCH(QStringList, ignoreKeys);
        writeSettings(ini);

        QStringList deleteList, ignoreList;
        AccountManager::newerVersionSettingsKeys(&deleteList, &ignoreList);
        QCOMPARE(deleteList, deleteKeys);
        QCOMPARE(ignoreList, ignoreKeys);

        QCOMPARE(int(AccountManager::instance()->restore(legacy)), result);
        QStringList ids;
        for (const auto &state : AccountManager::instance()->accounts()) {
            ids << state->account()->id();
            state->signOut(); // no connection checks against the made-up URL
        }
        QCOMPARE(ids, loadedIds);
    }

    void unreadableAccountsAreNamedAndKept_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("damaged");
        QTest::addColumn<QStringList>("loadedIds");
        QTest::addColumn<QStringList>("unreadable");
        QTest::addColumn<QString>("nextId");
        const QString good = QStringLiteral("[Accounts]\nversion=2\n0\\authType=webflow\n0\\dav_user=alice\n"
                                            "0\\url=http://127.0.0.1:1/\n0\\version=1\n0\\webflow_user=alice\n");
        QTest::newRow("cut in the middle of a line")
            << good + QStringLiteral("1\\authType=webflow\n1\\dav_user=bob\n1\\displayName=Bob B.\n1\\serverVer")
            << false << QStringList {"0"} << QStringList {"account 1 of Bob B. (bob)"} << "2";
        QTest::newRow("cut at the end of a line")
            << good + QStringLiteral("1\\authType=webflow\n1\\webflow_user=bob\n") << false << QStringList {"0"}
            << QStringList {"account 1 of bob"} << "2";
        QTest::newRow("cut before the accounts")
            << QStringLiteral("[General]\nclientVersion=3.0.0\n[Acc") << true << QStringList() << QStringList() << "0";
        QTest::newRow("whole") << good << false << QStringList {"0"} << QStringList() << "1";
    }

    void unreadableAccountsAreNamedAndKept()
    {
        QFETCH(QString, ini);
        QFETCH(bool, damaged);
        QFETCH(QStringList, loadedIds);
        QFETCH(QStringList, unreadable);
        QFETCH(QString, nextId);
        const QDir configDir = QFileInfo(settingsFile()).absoluteDir();
        for (const auto &old : configDir.entryList({QStringLiteral("*.backup_*")}, QDir::Files)) {
            QVERIFY(QFile::remove(configDir.filePath(old)));
        }
        writeSettings(ini);

        auto *manager = AccountManager::instance();
        QCOMPARE(manager->restore(true), AccountManager::RestoreDone);
        QStringList ids;
        for (const auto &state : manager->accounts()) {
            ids << state->account()->id();
            state->signOut(); // no connection checks against the made-up URL
        }
        QCOMPARE(ids, loadedIds);
        const auto problems = manager->restoreProblems();
        QCOMPARE(problems.damagedFile, damaged);
        QCOMPARE(problems.unreadableAccounts, unreadable);
        const QString text = manager->restoreProblemsText();
        if (problems.any()) {
            // A copy of the file as it was, beside it, named in what the user is told.
            QCOMPARE(QFileInfo(problems.copyOfFile).absoluteDir(), configDir);
            QFile copy(problems.copyOfFile);
            QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(problems.copyOfFile));
            QCOMPARE(QString::fromUtf8(copy.readAll()), ini);
            QVERIFY2(text.contains(problems.copyOfFile), qPrintable(text));
            for (const auto &name : unreadable) {
                QVERIFY2(text.contains(name), qPrintable(text));
            }
        } else {
            QVERIFY(text.isEmpty());
            QVERIFY(configDir.entryList({QStringLiteral("*.backup_*")}, QDir::Files).isEmpty());
        }
        // A new account never takes the id of one that could not be read.
        auto *state = manager->addAccount(makeAccount());
        state->signOut();
        QCOMPARE(state->account()->id(), nextId);
    }

    void accountRoundTripsThroughSettings()
    {
        auto *manager = AccountManager::instance();
        auto account = makeAccount();
        account->setProperty("id", QStringLiteral("4"));
        account->setProperty("davUser", QStringLiteral("alice"));
        account->setDavDisplayName(QStringLiteral("Alice A."));
        account->setServerVersion(QStringLiteral("30.0.2"));
        account->setServerColors(QColor(QStringLiteral("#123456")), QColor(QStringLiteral("#fedcba")));
        account->setSkipE2eeMetadataChecksumValidationFlag(true);
        const QSslCertificate certA = makeCertificate();
        const QSslCertificate certB = makeCertificate();
        QVERIFY(!certA.isNull() && !certB.isNull() && certA != certB);
        account->setApprovedCerts({certA, certB});
        manager->addAccount(account)->signOut();
        manager->save(false);

        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->value(QStringLiteral("version")).toInt(), 2);
        QCOMPARE(settings->value(QStringLiteral("4/authType")).toString(), QStringLiteral("webflow"));
        QCOMPARE(settings->value(QStringLiteral("4/skipE2eeMetadataChecksumValidation")).toBool(), true);
        QCOMPARE(settings->value(QStringLiteral("4/General/CaCertificates")).toByteArray(),
            certA.toPem() + '\n' + certB.toPem() + '\n');
        settings.reset();
        QVERIFY2(!readSettingsText().contains(QStringLiteral("secret")), "no password in the settings file");

        manager->shutdown();
        QCOMPARE(manager->restore(false), AccountManager::RestoreDone);
        QCOMPARE(manager->accounts().size(), 1);
        auto restored = manager->accounts().first()->account();
        manager->accounts().first()->signOut();
        QCOMPARE(restored->id(), QStringLiteral("4"));
        QCOMPARE(restored->url(), server->url());
        QCOMPARE(restored->davUser(), QStringLiteral("alice"));
        QCOMPARE(restored->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(restored->serverVersion(), QStringLiteral("30.0.2"));
        QCOMPARE(restored->headerColor(), QColor(QStringLiteral("#123456")));
        QCOMPARE(restored->headerTextColor(), QColor(QStringLiteral("#fedcba")));
        QVERIFY(restored->skipE2eeMetadataChecksumValidationFlag());
        QCOMPARE(restored->approvedCerts(), (QList<QSslCertificate> {certA, certB}));
        QCOMPARE(restored->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(restored->credentials()->user(), QStringLiteral("alice"));

        // A cleared flag removes the key.
        restored->setSkipE2eeMetadataChecksumValidationFlag(false);
        manager->saveAccount(restored.data());
        settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QVERIFY(!settings->contains(QStringLiteral("4/skipE2eeMetadataChecksumValidation")));
    }

    void saveAccountLeavesVersionAndKeychainAlone()
    {
        writeSettings(QStringLiteral("[Accounts]\nversion=1\n"));
        auto account = makeAccount();
        auto *state = AccountManager::instance()->addAccount(account);
        state->signOut();
        const QString key =
            AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice"), account->id());
        RawKeychain::remove(key);
        AccountManager::instance()->saveAccount(account.data());
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->value(QStringLiteral("version")).toInt(), 1);
        QCOMPARE(RawKeychain::read(key), QKeychain::EntryNotFound);
    }

    void httpAccountBecomesWebFlowWithMigratedKeychainEntry()
    {
        const QString url = server->url().toString();
        writeSettings(QStringLiteral("[Accounts]\nversion=2\n0\\version=1\n0\\url=%1\n0\\authType=http\n"
                                     "0\\http_user=alice\n0\\user=alice\n")
                          .arg(url));
        // Earlier versions kept the password under a key without the account id.
        const QString oldKey = AbstractCredentials::keychainKey(url, QStringLiteral("alice"), QString());
        const QString newKey = AbstractCredentials::keychainKey(url, QStringLiteral("alice"), QStringLiteral("0"));
        RawKeychain::remove(newKey);
        QVERIFY(RawKeychain::write(oldKey, "secret"));

        auto *manager = AccountManager::instance();
        QCOMPARE(manager->restore(false), AccountManager::RestoreDone);
        QCOMPARE(manager->accounts().size(), 1);
        auto *state = manager->accounts().first().data();
        auto account = state->account();
        QCOMPARE(account->credentials()->authType(), QStringLiteral("webflow"));
        QCOMPARE(account->_settingsMap.value(QStringLiteral("webflow_user")).toString(), QStringLiteral("alice"));

        // The first check reads the keychain, finds the old entry, and moves it.
        waitForState(state, AccountState::Connected);
        QCOMPARE(account->credentials()->password(), QStringLiteral("secret"));
        QByteArray moved;
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(newKey, &moved), QKeychain::NoError, 20000);
        QCOMPARE(moved, QByteArray("secret"));
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(oldKey), QKeychain::EntryNotFound, 20000);

        manager->save();
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(settings->value(QStringLiteral("0/authType")).toString(), QStringLiteral("webflow"));
        QCOMPARE(settings->value(QStringLiteral("0/webflow_user")).toString(), QStringLiteral("alice"));
        settings.reset();
        QVERIFY2(!readSettingsText().contains(QStringLiteral("secret")), "no password in the settings file");
        RawKeychain::remove(newKey);
    }

    // ---- the state machine against the server ----

    void newAccountConnects()
    {
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        QCOMPARE(state->state(), AccountState::Disconnected);
        waitForState(state, AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        QVERIFY(state->connectionErrors().isEmpty());
        // The user record reached the account.
        QCOMPARE(state->account()->davDisplayName(), QStringLiteral("Alice A."));
        QCOMPARE(countRequests("GET", QStringLiteral("/status.php")), 1);
    }

    // An account at an http:// address whose server moves every request to https on the
    // same port connects, the connection check included; a permanent move becomes the
    // account's address, a temporary one does not.
    void httpAccountFollowsItsServerToHttps_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("301") << 301 << "https";
        QTest::newRow("302") << 302 << "http";
        QTest::newRow("307") << 307 << "http";
    }

    void httpAccountFollowsItsServerToHttps()
    {
        QFETCH(int, status);
        QFETCH(QString, scheme);
        tearDown();
        DevServerOptions options;
        options.https = true;
        QString error;
        QVERIFY2(startServer(&error, options), qPrintable(error));
        HttpsUpgradeRelay relay(server->port());
        relay.setRedirectStatus(status);
        QVERIFY(relay.start());

        auto account = makeAccount();
        account->setUrl(relay.url());
        // The user trusts the server's self-signed certificate when asked.
        SslDialogErrorHandler::setDialogRunner([](SslErrorDialog *dialog) {
            dialog->trustCheckBox()->click();
            dialog->buttonBox()->button(QDialogButtonBox::Ok)->click();
            return dialog->result();
        });
        const auto restore = qScopeGuard([] { SslDialogErrorHandler::setDialogRunner({}); });
        auto *state = AccountManager::instance()->addAccount(account);
        waitForState(state, AccountState::Connected);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::Connected);
        QCOMPARE(account->url().scheme(), scheme);
        QCOMPARE(account->url().port(), int(relay.serverPort()));
        QVERIFY(relay.relayedConnections() > 0);
        QCOMPARE(account->davDisplayName(), QStringLiteral("Alice A."));
    }

    void serviceUnavailable()
    {
        server->setServiceUnavailable(true);
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        waitForState(state, AccountState::ServiceUnavailable);
        QCOMPARE(state->connectionStatus(), ConnectionValidator::ServiceUnavailable);
        QVERIFY(state->connectionErrors().isEmpty());
    }

    // A check that fails with errors tells the tray once; the same errors again do not.
    void connectionIssueIsToldOncePerNewError()
    {
        server->setServerVersion(QStringLiteral("6.0.0"));
        const auto restore = qScopeGuard([this] { server->setServerVersion(QStringLiteral("30.0.2.1")); });
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        QSignalSpy issues(state, &AccountState::connectionIssue);
        waitForState(state, AccountState::Disconnected);
        QTRY_COMPARE(issues.count(), 1);
        QCOMPARE(issues.at(0).at(0).toString(), QStringLiteral("Connection issue"));
        QVERIFY(issues.at(0).at(1).toString().contains(QStringLiteral("too old")));

        QTRY_VERIFY(!state->isConnectionCheckRunning());
        state->checkConnectivity();
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QCOMPARE(issues.count(), 1);
    }

    // A server out of reach is named, with what happens next, in plain text lines; once
    // it answers again, that is told once too.
    void unreachableServerIsNamedAndItsReturnTold()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString where = QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        auto account = makeAccount();
        account->setUrl(QUrl(where + QStringLiteral("/dav")));
        auto *state = AccountManager::instance()->addAccount(account);
        QSignalSpy issues(state, &AccountState::connectionIssue);
        waitForState(state, AccountState::NetworkError);
        QTRY_COMPARE(issues.count(), 1);
        const QString text = issues.at(0).at(1).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Could not connect to %1: ").arg(where)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nThe client tries again by itself.")), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1Char('<')), qPrintable(text));

        QSignalSpy restored(state, &AccountState::connectionRestored);
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        account->setUrl(server->url());
        state->checkConnectivity();
        waitForState(state, AccountState::Connected);
        QCOMPARE(restored.count(), 1);
        QCOMPARE(restored.at(0).at(0).toString(), QStringLiteral("Connection restored"));
        const QString back = restored.at(0).at(1).toString();
        QVERIFY2(back.contains(ConnectionValidator::serverName(account)), qPrintable(back));

        // Connected checks after it tell nothing more.
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        state->checkConnectivity();
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QCOMPARE(restored.count(), 1);
    }

    void maintenanceAndGradualReturn()
    {
        server->setMaintenanceMode(true);
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        waitForState(state, AccountState::MaintenanceMode);
        QTRY_VERIFY(!state->isConnectionCheckRunning());

        // The server answers again: the account only starts watching it.
        server->setMaintenanceMode(false);
        QSignalSpy statusSpy(state, &AccountState::stateChanged);
        state->checkConnectivity();
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        // Not long enough yet.
        GuiClock::advance(state->reconnectionDelay() / 2);
        state->checkConnectivity();
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QCOMPARE(state->state(), AccountState::MaintenanceMode);

        GuiClock::advance(state->reconnectionDelay());
        state->checkConnectivity();
        waitForState(state, AccountState::Connected);
    }

    void refusedCredentialsSignOutAndCheckForWipe()
    {
        const QString appPassword = server->createAppPassword(QStringLiteral("alice"));
        auto *state = AccountManager::instance()->addAccount(makeAccount(QStringLiteral("alice"), appPassword));
        waitForState(state, AccountState::Connected);
        // A successful request keeps the app password in the keychain, for the wipe check.
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(AbstractCredentials::keychainKey(server->url().toString(),
                                      QStringLiteral("alice_app-password"), state->account()->id())),
            QKeychain::NoError, 20000);

        server->setRefuseCredentials(true);
        state->restartConnectivityCheck();
        waitForState(state, AccountState::SignedOut);
        QTRY_COMPARE_WITH_TIMEOUT(countRequests("POST", QStringLiteral("/index.php/core/wipe/check"), 200), 1, 20000);
        // No wipe ordered: the account stays signed out, without a prompt.
        QTest::qWait(0);
        QCOMPARE(state->state(), AccountState::SignedOut);
        auto *creds = qobject_cast<WebFlowCredentials *>(state->account()->credentials());
        QVERIFY(creds && !creds->reloginDialog());
    }

    void otherUserIdAsksForCredentials()
    {
        server->setReportedUserId(QStringLiteral("mallory"));
        auto account = makeAccount();
        account->setProperty("davUser", QStringLiteral("alice")); // as the settings keep it
        auto *state = AccountManager::instance()->addAccount(account);
        auto *creds = qobject_cast<WebFlowCredentials *>(state->account()->credentials());
        QVERIFY(creds);
        QSignalSpy asked(creds, &WebFlowCredentials::askingUser);
        QTRY_VERIFY_WITH_TIMEOUT(asked.count() >= 1, 30000);
        // The check stays pending; the account is not connected for another user.
        QVERIFY(state->state() != AccountState::Connected);
        QCOMPARE(state->account()->davUser(), QStringLiteral("alice"));
    }

    void navigationAppsKeepTheirListOn304()
    {
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        QSignalSpy fetched(state, &AccountState::hasFetchedNavigationApps);
        waitForState(state, AccountState::Connected);
        // Connecting asks twice at once, neither with an ETag: both answers are read
        // before the list is checked.
        QTRY_COMPARE(countRequests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps")), 2);
        QTRY_COMPARE(fetched.count(), 2);
        QTRY_VERIFY(!state->navigationAppsEtagResponseHeader().isEmpty());
        QCOMPARE(state->appList().size(), 2);
        QVERIFY(state->findApp(QStringLiteral("activity")));
        QVERIFY(!state->findApp(QString()));
        QCOMPARE(state->findApp(QStringLiteral("files"))->url().host(), server->url().host());
        auto *firstApp = state->appList().first();

        const int before = fetched.count();
        state->fetchNavigationApps();
        QTRY_COMPARE(countRequests("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"), 304), 1);
        QTest::qWait(0);
        QCOMPARE(fetched.count(), before);
        QCOMPARE(state->appList().size(), 2);
        QCOMPARE(state->appList().first(), firstApp);
        const auto log = server->requestLog();
        QVERIFY(std::any_of(log.begin(), log.end(), [&](const DevServerRequestRecord &r) {
            for (const auto &h : r.headers) {
                if (h.first.toLower() == "if-none-match" && h.second == state->navigationAppsEtagResponseHeader()) {
                    return true;
                }
            }
            return false;
        }));

        // A changed list arrives in full.
        server->setNavigationApps(QJsonArray {QJsonObject {{"id", "chattock"}, {"name", "Chat"},
            {"href", "/index.php/apps/chattock/"}, {"icon", "/apps/chattock/img/app.svg"}}});
        state->fetchNavigationApps();
        QTRY_COMPARE(fetched.count(), before + 1);
        QCOMPARE(state->appList().size(), 1);
        QVERIFY(state->findApp(QStringLiteral("chattock")));
    }

    void navigationAppsOfAnAnswerThatIsNoList_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("page answered with 200") << 200 << QByteArray("<html><body>Welcome</body></html>") << true;
        QTest::newRow("JSON without a list") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":200}}})") << true;
        QTest::newRow("server error page") << 500 << QByteArray("<html><body>Oops</body></html>") << false;
        QTest::newRow("OCS error") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":997}}})") << false;
    }

    // An answer that carries no list empties the apps and is told like any new list; an
    // error keeps the list the account had.
    void navigationAppsOfAnAnswerThatIsNoList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, replaced);
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        QSignalSpy fetched(state, &AccountState::hasFetchedNavigationApps);
        waitForState(state, AccountState::Connected);
        const QString path = QStringLiteral("/ocs/v2.php/core/navigation/apps");
        // Connecting asks twice at once: both answers are in before the fault stands, or
        // the later one is counted as the faulty request's.
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 2, 30000);
        QCOMPARE(state->appList().size(), 2);
        fetched.clear();

        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QRegularExpression::escape(path);
        fault.status = status;
        fault.body = body;
        fault.contentType = body.startsWith('{') ? "application/json" : "text/html";
        server->addFault(fault);
        LogCapture log(QStringLiteral("pellaris.gui.account.state.debug=true"));
        state->fetchNavigationApps();
        if (replaced) {
            QTRY_COMPARE(fetched.count(), 1);
            QVERIFY(state->appList().isEmpty());
        } else {
            QTRY_COMPARE(log.count(QStringLiteral("while fetching new navigation apps")), 1);
            QCOMPARE(fetched.count(), 0);
            QCOMPARE(state->appList().size(), 2);
        }
    }

    void hangingServerGetsNoPileOfChecks()
    {
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        waitForState(state, AccountState::Connected);
        // The server stops answering: every request hangs.
        server->addFault({QByteArray(), QString(), -1, 0, 600000});
        server->clearRequestLog();
        state->restartConnectivityCheck();
        QTRY_VERIFY(state->isConnectionCheckRunning());
        for (int tick = 0; tick < 5; ++tick) {
            // The two 62-second timers tick while the server hangs.
            QMetaObject::invokeMethod(state, "slotCheckConnection");
            QMetaObject::invokeMethod(state, "slotCheckServerAvailibility");
            QTest::qWait(0);
        }
        // The check's first probe and the availability probe both ask for /index.php/204.
        // Counted by path: other requests of the account (its apps, its avatar) may still
        // be on their way when the server starts hanging.
        QTRY_COMPARE(server->requestsAtOnce("GET /index.php/204"), 2);
        QTest::qWait(200);
        // One check (its probe) and one availability probe at most, however often it ticks.
        QCOMPARE(server->requestsAtOnce("GET /index.php/204"), 2);
        QCOMPARE(server->requestsAtOnce("GET /status.php"), 0);
        server->clearFaults();
    }

    // ---- network changes ----

    // NetworkManager's settled states tell of a changed network; the states in between do
    // not, and another program on the bus cannot pass for NetworkManager.
    void networkStatesThatCount_data()
    {
        QTest::addColumn<uint>("state");
        QTest::addColumn<bool>("settled");
        QTest::newRow("unknown") << 0u << false;
        QTest::newRow("asleep") << 10u << true;
        QTest::newRow("disconnected") << 20u << true;
        QTest::newRow("disconnecting") << 30u << false;
        QTest::newRow("connecting") << 40u << false;
        QTest::newRow("connected locally") << 50u << true;
        QTest::newRow("connected to the site") << 60u << true;
        QTest::newRow("connected globally") << 70u << true;
    }
    void networkStatesThatCount()
    {
        QFETCH(uint, state);
        QFETCH(bool, settled);
        PrivateBus bus;
        QVERIFY(bus.isRunning());
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        auto networkManager = QDBusConnection::connectToBus(bus.address(), QStringLiteral("nm ") + tag);
        auto other = QDBusConnection::connectToBus(bus.address(), QStringLiteral("other ") + tag);
        auto client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client ") + tag);
        const auto disconnect = qScopeGuard([&tag] {
            for (const char *name : {"nm ", "other ", "client "})
                QDBusConnection::disconnectFromBus(QString::fromLatin1(name) + tag);
        });
        QVERIFY(networkManager.registerService(NetworkChangeWatcher::service));
        NetworkChangeWatcher watcher(client);
        QVERIFY(watcher.isWatching());
        QSignalSpy changes(&watcher, &NetworkChangeWatcher::networkChanged);
        const auto stateChanged = [](uint value) {
            auto message = QDBusMessage::createSignal(
                NetworkChangeWatcher::path, NetworkChangeWatcher::interface, QStringLiteral("StateChanged"));
            message << value;
            return message;
        };
        QVERIFY(other.send(stateChanged(60)));
        QVERIFY(networkManager.send(stateChanged(state)));
        // One sender's signals arrive in order: this one comes last.
        QVERIFY(networkManager.send(stateChanged(70)));
        QList<uint> expected {70};
        if (settled)
            expected.prepend(state);
        QTRY_COMPARE(changes.size(), expected.size());
        QList<uint> told;
        for (const auto &arguments : qAsConst(changes))
            told.append(arguments.at(0).toUInt());
        QCOMPARE(told, expected);
    }

    // Checked at once after a network change, even within the retry delay of a check that
    // has just succeeded on the old network.
    void networkChangeChecksAtOnce()
    {
        auto *state = AccountManager::instance()->addAccount(makeAccount());
        waitForState(state, AccountState::Connected);
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        AccountState::scheduleCheckConnection(state);
        QCoreApplication::sendPostedEvents(state, QEvent::MetaCall);
        QVERIFY2(!state->isConnectionCheckRunning(), "a check on the timer waits out the retry delay");
        state->scheduleCheckAfterNetworkChange();
        QCoreApplication::sendPostedEvents(state, QEvent::MetaCall);
        QVERIFY(state->isConnectionCheckRunning());
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QCOMPARE(state->state(), AccountState::Connected);
    }

    // ---- remote wipe ----

    void remoteWipe_data()
    {
        QTest::addColumn<bool>("folderStuck");
        QTest::newRow("all folders removed") << false;
        QTest::newRow("a folder cannot be removed") << true;
    }

    void remoteWipe()
    {
        QFETCH(bool, folderStuck);
        QTemporaryDir dir;
        FakeFolderMan folderMan;
        folderMan.folders = QStringList {dir.filePath(QStringLiteral("one")), dir.filePath(QStringLiteral("two"))};
        for (const auto &f : qAsConst(folderMan.folders)) {
            QVERIFY(QDir().mkpath(f + QStringLiteral("/sub")));
            QFile file(f + QStringLiteral("/sub/a.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        if (folderStuck) {
            // The first folder cannot go (a read-only parent would not stop root).
            folderMan.folders.prepend(QStringLiteral("/proc/self"));
        }
        RemoteWipe::setFolderWipe(
            [&folderMan](AccountState *, const std::function<void(bool)> &report) { folderMan.wipe(report); });

        const QString appPassword = server->createAppPassword(QStringLiteral("alice"));
        auto *manager = AccountManager::instance();
        QPointer<AccountState> state = manager->addAccount(makeAccount(QStringLiteral("alice"), appPassword));
        waitForState(state, AccountState::Connected);
        QTRY_COMPARE_WITH_TIMEOUT(RawKeychain::read(AbstractCredentials::keychainKey(server->url().toString(),
                                      QStringLiteral("alice_app-password"), state->account()->id())),
            QKeychain::NoError, 20000);
        manager->save();
        QPointer<RemoteWipe> wipe = state->remoteWipe();
        QSignalSpy removed(manager, &AccountManager::accountRemoved);

        QCOMPARE(server->orderRemoteWipe(QStringLiteral("alice"), appPassword), 1);
        state->restartConnectivityCheck();

        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 1, 30000);
        QCOMPARE(folderMan.wipeCalls, 1);
        QVERIFY(manager->accounts().isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("two"))));
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QVERIFY(settings->childGroups().isEmpty());

        if (folderStuck) {
            QTRY_VERIFY(!wipe);
            QCOMPARE(server->remoteWipesDone(QStringLiteral("alice")), 0);
            QCOMPARE(countRequests("POST", QStringLiteral("/index.php/core/wipe/success")), 0);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(server->remoteWipesDone(QStringLiteral("alice")), 1, 20000);
            QTRY_VERIFY(!wipe);
            QCOMPARE(countRequests("POST", QStringLiteral("/index.php/core/wipe/success")), 1);
        }
    }

    // ---- legacy import ----

    void legacyImport_data()
    {
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("matchesServer");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("expectedIds");
        QTest::addColumn<QString>("question");
        const QString plural = QStringLiteral("3 accounts were detected from a legacy desktop client.\nShould the "
                                              "accounts be imported?");
        const QString unread = QStringLiteral("The settings file of a legacy desktop client, %1, could not be read: ");
        const QString couldNot = QStringLiteral("Could not import accounts from legacy client configuration.\n");
        const QString tooLarge = couldNot +
            QStringLiteral("The settings file %1 was not read: it is larger than 4 MB, far more than such a file "
                           "holds.");
        const QStringList all {"0", "1", "2"};
        QTest::newRow("asked, imported") << false << "file" << true << 0 << all << plural;
        QTest::newRow("forced, not asked") << true << "file" << true << -1 << all << QString();
        QTest::newRow("skipped") << false << "file" << true << 1 << QStringList() << plural;
        // The accounts are where they are also in a file without a [General] section.
        QTest::newRow("no [General], asked") << false << "no general" << true << 0 << all << plural;
        QTest::newRow("no [General], forced") << true << "no general" << true << -1 << all << QString();
        // The user's file may be a link to where it is kept: the file it leads to is read.
        QTest::newRow("a link, asked") << false << "link" << true << 0 << all << plural;
        QTest::newRow("a link, forced") << true << "link" << true << -1 << all << QString();
        // Asked for on the command line, a file that is not read is told of.
        QTest::newRow("a folder is not read")
            << true << "folder" << true << -1 << QStringList() << unread + QStringLiteral("it is not a file");
        QTest::newRow("a folder passed over unasked") << false << "folder" << true << -1 << QStringList() << QString();
        // A file too large to be one is refused with its reason, asked for or not.
        QTest::newRow("a huge file is not read") << true << "huge" << true << -1 << QStringList() << tooLarge;
        QTest::newRow("a huge file, unasked") << false << "huge" << true << -1 << QStringList() << tooLarge;
        QTest::newRow("a link to a huge file") << false << "link to huge" << true << -1 << QStringList() << tooLarge;
        QTest::newRow("no account of the branded server") << true << "file" << false << 0 << QStringList()
                                                          << couldNot +
                QStringLiteral("None of its accounts is on https://cloud.branded.example, the server this program is "
                               "set up for.");
        QTest::newRow("damaged") << true << "damaged" << true << -1 << QStringList()
                                 << couldNot + QStringLiteral("The settings file %1 was not read: it is damaged.");
        QTest::newRow("no accounts and no keys")
            << true << "empty" << true << -1 << QStringList()
            << couldNot + QStringLiteral("The settings file %1 holds no accounts.");
    }

    void legacyImport()
    {
        QFETCH(bool, force);
        QFETCH(QString, file);
        QFETCH(bool, matchesServer);
        QFETCH(int, answer);
        QFETCH(QStringList, expectedIds);
        QFETCH(QString, question);

        writeSettings(QStringLiteral("[Accounts]\n"));
        const QString folder = QFileInfo(settingsFile()).absolutePath();
        QString legacy;
        // A packager's branding names a server: only a legacy file with an account of it is
        // imported (then with all its accounts).
        const QString shippedServer = Theme::instance()->overrideServerUrl();
        Theme::instance()->setOverrideServerUrl(QStringLiteral("https://cloud.branded.example"));
        const auto restoreServer = qScopeGuard([&] { Theme::instance()->setOverrideServerUrl(shippedServer); });
        const QString branded = Theme::instance()->overrideServerUrl();
        for (int i = 0; i < 3; ++i) {
            // A password written into an address never reaches the log.
            const QString url = (i == 1 && matchesServer)
                ? branded + QStringLiteral("/")
                : QStringLiteral("http://user%1:pw-in-address@127.0.0.1:1/s%1").arg(i);
            legacy += QStringLiteral("%1\\url=%2\n%1\\authType=http\n%1\\http_user=user%1\n"
                                     "%1\\http_password=hunter%1\n")
                          .arg(i + 5)
                          .arg(url);
        }
        QTemporaryDir elsewhere;
        const QString legacyFile = folder + QStringLiteral("/tamberly.cfg");
        const bool link = file.startsWith(QLatin1String("link"));
        const QString target = link ? elsewhere.filePath(QStringLiteral("real.cfg")) : legacyFile;
        if (file == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(legacyFile));
        } else {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (file == QLatin1String("damaged")) {
                // A line Qt's reader cannot place.
                f.write("[General]\nclientVersion=1\n[Accounts\n");
            } else if (file == QLatin1String("empty")) {
                f.write("[Other]\nx=1\n");
            } else {
                if (file != QLatin1String("no general"))
                    f.write("[General]\nclientVersion=1\n\n");
                f.write("[Accounts]\n" + legacy.toUtf8());
            }
            // Settings past what such a file ever holds.
            if (file.endsWith(QLatin1String("huge")))
                f.write("\n[Other]\n" + QByteArray("x=").repeated(3 * 1024 * 1024));
        }
        if (link) {
            QVERIFY(QFile::link(target, legacyFile));
        }
        if (question.contains(QLatin1String("%1")))
            question = question.arg(QDir::toNativeSeparators(legacyFile));

        QStringList asked;
        QList<UserPrompt::Request> requests;
        LogCapture log;
        {
            GuiTest::PromptRecorder prompts(answer);
            AccountManager::instance()->setForceLegacyImport(force);
            AccountManager::instance()->restore(true);
            for (const auto &request : prompts) {
                asked << request.text;
                requests << request;
            }
        }
        AccountManager::instance()->setForceLegacyImport(false);
        QFile::remove(legacyFile);
        QDir(legacyFile).removeRecursively();

        QStringList ids;
        for (const auto &state : AccountManager::instance()->accounts()) {
            ids << state->account()->id();
            state->signOut();
        }
        QCOMPARE(ids, expectedIds);
        QCOMPARE(AccountManager::instance()->legacyImportedAccounts(), expectedIds);
        QCOMPARE(log.count(QStringLiteral("pw-in-address")), 0);
        if (question.isEmpty()) {
            QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char('\n'))));
        } else {
            QCOMPARE(asked.size(), 1);
            QVERIFY2(asked.first().startsWith(question), qPrintable(asked.first()));
        }
        // The question offers "Import" to accept and "Skip" as the destructive choice.
        if (question.startsWith(QLatin1String("3 accounts were detected"))) {
            QCOMPARE(requests.first().buttons, (QStringList {QStringLiteral("Import"), QStringLiteral("Skip")}));
            QCOMPARE(requests.first().buttonRoles,
                (QList<UserPrompt::ButtonRole> {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Destructive}));
        }
        if (!expectedIds.isEmpty()) {
            QCOMPARE(ConfigFile::discoveredLegacyConfigPath(), QFileInfo(folder).canonicalFilePath());
            const auto account = AccountManager::instance()->accounts().first()->account();
            QCOMPARE(account->credentials()->authType(), QStringLiteral("webflow"));
            QCOMPARE(account->credentials()->user(), QStringLiteral("user5"));
            AccountManager::instance()->save(false);
            QVERIFY2(!readSettingsText().contains(QStringLiteral("hunter")), "no legacy password in the settings");
        }
    }

    // A legacy file past what a desktop client is used with: the question says before
    // anything happens what the bounds leave out, the accounts past the first are not
    // read, and what they held is kept for the box after the import.
    void legacyImportQuestionNamesWhatTheBoundsLeaveOut()
    {
        const int held = AccountManager::maxLegacyAccounts + 2;
        const int foldersEach = 5;
        const QString legacyFile = QFileInfo(settingsFile()).absolutePath() + QStringLiteral("/tamberly.cfg");
        const auto removeLegacy = qScopeGuard([&legacyFile] { QFile::remove(legacyFile); });
        {
            QString legacy = QStringLiteral("[General]\nclientVersion=1\n\n[Accounts]\n");
            for (int i = 0; i < held; ++i) {
                legacy += QStringLiteral("%1\\url=http://127.0.0.1:1/s%1\n%1\\authType=webflow\n"
                                         "%1\\webflow_user=u%1\n%1\\dav_user=u%1\n")
                              .arg(i);
                for (int f = 0; f < foldersEach; ++f)
                    legacy += QStringLiteral("%1\\Folders\\f%2\\localPath=/tmp/x%1f%2/\n").arg(i).arg(f);
            }
            QFile f(legacyFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(legacy.toUtf8());
        }
        writeSettings(QStringLiteral("[Accounts]\n"));
        GuiTest::PromptRecorder prompts(0);
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::RestoreLegacyImported);
        QCOMPARE(prompts.size(), 1);
        // Two accounts with their ten folders, and of the 250 folders of the others the 50
        // past the bound.
        QCOMPARE(prompts.first().text,
            QStringLiteral("52 accounts were detected from a legacy desktop client.\nShould the accounts be imported?"
                           "\n\nLeft out, as the file holds more than a legacy desktop client could have had (only "
                           "its first 50 accounts and, of those, 200 folders are taken): 2 accounts and 60 folders."));
        QCOMPARE(AccountManager::instance()->accounts().size(), AccountManager::maxLegacyAccounts);
        QCOMPARE(AccountManager::instance()->legacyAccountsLeftOut(), 2);
        QCOMPARE(AccountManager::instance()->legacyFoldersOfAccountsLeftOut(), 2 * foldersEach);
        for (const auto &state : AccountManager::instance()->accounts())
            state->signOut();
    }

    // Every account of the user's file, however many it holds, in the order the other
    // client numbered them ("2" before "10"), each with the names as that client wrote
    // them in UTF-8. An import asked for again adds what is not here yet, and nothing twice.
    void legacyImportTakesEveryAccountInItsOrder()
    {
        const int held = 25;
        const auto legacyAccount = [](int group) {
            return QStringLiteral("%1\\url=http://127.0.0.1:1/s%1\n%1\\authType=webflow\n%1\\webflow_user=zoë%1\n"
                                  "%1\\dav_user=zoë%1\n%1\\displayName=Zoë Ångström %1\n")
                .arg(group);
        };
        const QString legacyFile = QFileInfo(settingsFile()).absolutePath() + QStringLiteral("/tamberly.cfg");
        const auto removeLegacy = qScopeGuard([&legacyFile] { QFile::remove(legacyFile); });
        {
            QString legacy = QStringLiteral("[General]\nclientVersion=1\n\n[Accounts]\n");
            for (int i = 0; i < held; ++i)
                legacy += legacyAccount(i);
            QFile f(legacyFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(legacy.toUtf8());
        }
        const auto users = [] {
            QStringList users;
            for (const auto &state : AccountManager::instance()->accounts())
                users << state->account()->id() + QLatin1Char('=') + state->account()->davUser();
            return users;
        };
        const auto restore = [](bool force) {
            GuiTest::PromptRecorder prompts(0);
            AccountManager::instance()->setForceLegacyImport(force);
            const auto result = AccountManager::instance()->restore(true);
            AccountManager::instance()->setForceLegacyImport(false);
            for (const auto &state : AccountManager::instance()->accounts())
                state->signOut();
            return result;
        };

        writeSettings(QStringLiteral("[Accounts]\n"));
        QCOMPARE(restore(false), AccountManager::RestoreLegacyImported);
        QStringList expected;
        for (int i = 0; i < held; ++i)
            expected << QStringLiteral("%1=zoë%1").arg(i);
        QCOMPARE(users(), expected);
        const auto account = AccountManager::instance()->accounts().at(7)->account();
        QCOMPARE(account->davDisplayName(), QStringLiteral("Zoë Ångström 7"));
        QCOMPARE(account->credentials()->user(), QStringLiteral("zoë7"));
        QCOMPARE(AccountManager::instance()->legacyAccountGroup(QStringLiteral("7")), QStringLiteral("7"));

        // Here already: the twenty accounts an earlier import took ("10" sorted before "2",
        // accounts 5 to 9 left out), under the ids it gave them.
        QStringList earlier;
        for (int i = 0; i < held; ++i)
            earlier << QString::number(i);
        earlier.sort();
        earlier = earlier.mid(0, 20);
        AccountManager::instance()->shutdown();
        writeSettings(QString());
        {
            QSettings ours(settingsFile(), QSettings::IniFormat);
            ours.setValue(QStringLiteral("Accounts/version"), 2);
            for (int id = 0; id < earlier.size(); ++id) {
                ours.beginGroup(QStringLiteral("Accounts/%1").arg(id));
                ours.setValue(QStringLiteral("url"), QStringLiteral("http://127.0.0.1:1/s%1").arg(earlier.at(id)));
                ours.setValue(QStringLiteral("authType"), QStringLiteral("webflow"));
                ours.setValue(QStringLiteral("webflow_user"), QStringLiteral("zoë%1").arg(earlier.at(id)));
                ours.setValue(QStringLiteral("dav_user"), QStringLiteral("zoë%1").arg(earlier.at(id)));
                ours.setValue(QStringLiteral("version"), 1);
                ours.endGroup();
            }
        }
        // A start as any other imports nothing.
        QCOMPARE(restore(false), AccountManager::RestoreDone);
        QCOMPARE(AccountManager::instance()->accounts().size(), 20);
        AccountManager::instance()->shutdown();
        // Asked for, the import adds the five left out, under the next free ids.
        QCOMPARE(restore(true), AccountManager::RestoreLegacyImported);
        const QStringList all = users();
        QCOMPARE(all.size(), held);
        QCOMPARE(all.mid(20), (QStringList {"20=zoë5", "21=zoë6", "22=zoë7", "23=zoë8", "24=zoë9"}));
        QCOMPARE(AccountManager::instance()->legacyImportedAccounts(), (QStringList {"20", "21", "22", "23", "24"}));
        QCOMPARE(AccountManager::instance()->legacyAccountGroup(QStringLiteral("22")), QStringLiteral("7"));
        AccountManager::instance()->save(false);
        AccountManager::instance()->shutdown();
        // Once more: nothing is left to add, and the user hears why.
        GuiTest::PromptRecorder prompts(0);
        AccountManager::instance()->setForceLegacyImport(true);
        QCOMPARE(AccountManager::instance()->restore(true), AccountManager::RestoreDone);
        AccountManager::instance()->setForceLegacyImport(false);
        for (const auto &state : AccountManager::instance()->accounts())
            state->signOut();
        QCOMPARE(AccountManager::instance()->accounts().size(), held);
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().text,
            QStringLiteral("Could not import accounts from legacy client configuration.\n25 of its accounts are set "
                           "up here already."));
    }

    // ---- proxy authentication ----

    void proxyCredentialsLiveInTheKeychainOnly()
    {
        auto *handler = ProxyAuthHandler::instance();
        RawKeychain::remove(QStringLiteral("proxy.test:3128/password"));

        // Nothing stored: the dialog asks, the user name goes to the settings, the password
        // to the keychain.
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.test"), 3128);
        QAuthenticator auth;
        QTimer::singleShot(0, handler, [handler] {
            handler->dialog()->setCredentials(QStringLiteral("puser"), QStringLiteral("pp4ss"));
            handler->dialog()->accept();
        });
        handler->handleProxyAuthenticationRequired(proxy, &auth);
        QCOMPARE(auth.user(), QStringLiteral("puser"));
        QCOMPARE(auth.password(), QStringLiteral("pp4ss"));
        QByteArray stored;
        QCOMPARE(RawKeychain::read(QStringLiteral("proxy.test:3128/password"), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("pp4ss"));
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            QCOMPARE(settings.value(QStringLiteral("Proxy/Credentials/proxy.test:3128/username")).toString(),
                QStringLiteral("puser"));
        }
        QVERIFY2(!readSettingsText().contains(QStringLiteral("pp4ss")), "no proxy password in the settings file");

        // A password an older version left in the settings file moves to the keychain.
        RawKeychain::remove(QStringLiteral("proxy2.test:8080/password"));
        {
            QSettings settings(settingsFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/Credentials/proxy2.test:8080/username"), QStringLiteral("muser"));
            settings.setValue(QStringLiteral("Proxy/Credentials/proxy2.test:8080/password"), QStringLiteral("m1gr4te"));
            settings.sync();
        }
        QAuthenticator auth2;
        bool dialogShown = false;
        QTimer::singleShot(0, handler, [handler, &dialogShown] {
            dialogShown = handler->dialog()->isVisible();
            handler->dialog()->reject();
        });
        handler->handleProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy2.test"), 8080), &auth2);
        QCOMPARE(auth2.user(), QStringLiteral("muser"));
        QCOMPARE(auth2.password(), QStringLiteral("m1gr4te"));
        QVERIFY(!dialogShown);
        QCOMPARE(RawKeychain::read(QStringLiteral("proxy2.test:8080/password"), &stored), QKeychain::NoError);
        QCOMPARE(stored, QByteArray("m1gr4te"));
        QVERIFY2(!readSettingsText().contains(QStringLiteral("m1gr4te")), "the old password left the settings file");
        QTest::qWait(0);
    }
};

QTEST_MAIN(TestAccounts)
#include "testaccounts.moc"
