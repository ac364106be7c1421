// An account whose keyring is locked or absent: the program says so and waits for the
// keyring, instead of asking the user to log in again at every start (each login made one
// more app password it could not keep); an app password the keyring would not take is
// revoked on the server again.
//
// The whole test runs on a session bus of its own on which no keyring runs.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"
#include "folders/folderman.h"
#include "settings/accountsettings.h"

#include "account/account.h"
#include "config/configfile.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "logcapture.h"
#include "loginflowfixture.h"
#include "networkjobs/jsonapijob.h"
#include "privatebus.h"
#include "ui_accountsettings.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TBK;

namespace {
const QString alice = QStringLiteral("alice");
} // namespace

class TestKeyringUnavailable : public QObject, public GuiTest::World
{
    Q_OBJECT

    QList<QUrl> _opened;

    int requests(const QByteArray &method, const QString &path, int status = -1) const
    {
        return LoginFlowFixture::requests(*server, method, path, status);
    }

    AccountState *restoredAccount(AbstractCredentials *credentials)
    {
        return LoginFlowFixture::restoredAccount(*server, alice, credentials);
    }

private slots:
    void initTestCase()
    {
        LoginFlowFixture::setUp(&_opened);
        user = alice;
        password = QStringLiteral("secret");
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
    }

    void init()
    {
        _opened.clear();
        QFile::remove(ConfigFile().configFile());
    }

    void cleanup() { AccountManager::instance()->shutdown(); }

    void aStartWithoutAKeyringSaysSoAndAsksForNoLogin()
    {
        FolderMan folderMan;
        const int appPasswords = server->appPasswordCount(alice);
        auto *creds = new WebFlowCredentials;
        auto *state = restoredAccount(creds);
        QSignalSpy issues(state, &AccountState::connectionIssue);

        QTRY_VERIFY_WITH_TIMEOUT(!state->keychainError().isEmpty(), 30000);
        QCOMPARE(state->state(), AccountState::Disconnected);
        QCOMPARE(issues.size(), 1);
        QCOMPARE(issues.first().at(0).toString(), QStringLiteral("Keyring unavailable"));
        QVERIFY2(issues.first().at(1).toString().contains(QStringLiteral("unlock it")),
            qPrintable(issues.first().at(1).toString()));
        QCOMPARE(state->connectionErrors().size(), 1);

        // The account page tells the same.
        AccountSettings page(state);
        page.slotAccountStateChanged();
        QVERIFY2(page.form().connectLabel->text().contains(QStringLiteral("keyring")),
            qPrintable(page.form().connectLabel->text()));

        // The next check asks the keyring again, and tells nothing new.
        state->checkConnectivity();
        QTRY_VERIFY(!state->isConnectionCheckRunning());
        QTRY_COMPARE(state->state(), AccountState::Disconnected);
        QCOMPARE(issues.size(), 1);

        // A request refused meanwhile (sent without a password, or with one given up) signs
        // nobody out: the account still waits for the keyring.
        auto *refused = new JsonApiJob(state->account(), QStringLiteral("ocs/v1.php/cloud/user"));
        QSignalSpy answered(refused, &JsonApiJob::jsonReceived);
        refused->start();
        QVERIFY(answered.wait(30000));
        QCOMPARE(answered.first().at(1).toInt(), 401);
        QCoreApplication::processEvents();
        QCOMPARE(state->state(), AccountState::Disconnected);
        QCOMPARE(issues.size(), 1);

        // No login was offered: no dialog, no login flow, no new app password.
        QVERIFY(!creds->reloginDialog());
        QCOMPARE(requests("POST", QStringLiteral("/index.php/login/v2")), 0);
        QVERIFY(_opened.isEmpty());
        QCOMPARE(server->appPasswordCount(alice), appPasswords);
    }

    void anAppPasswordTheKeyringWouldNotTakeIsRevoked()
    {
        // The account waits for the keyring; the user logs in all the same (as the account
        // asks when the server names another user), and the new app password cannot be
        // stored.
        auto *creds = new WebFlowCredentials;
        auto *state = restoredAccount(creds);
        QTRY_VERIFY_WITH_TIMEOUT(!state->keychainError().isEmpty(), 30000);
        const int before = server->appPasswordCount(alice);
        LoginFlowFixture::logIn(*server, creds, alice, _opened);

        QTRY_COMPARE_WITH_TIMEOUT(requests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), 200), 1, 30000);
        QCOMPARE(server->appPasswordCount(alice), before);
        QTRY_VERIFY(!state->keychainError().isEmpty());
        QTRY_COMPARE(state->state(), AccountState::Disconnected);
        QVERIFY(!creds->ready());
        QVERIFY(creds->password().isEmpty());
        QVERIFY(!creds->reloginDialog());
    }

    // A client certificate that the keyring would not take is kept nowhere else: the
    // settings file holds nothing of its bundle.
    void aCertificateTheKeyringWouldNotTakeStaysOutOfTheSettings()
    {
        QTemporaryDir dir;
        const auto openssl = [&dir](const QStringList &arguments) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(60000) && process.exitCode() == 0;
        };
        QVERIFY(openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=alice"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
            QStringLiteral("-out"), QStringLiteral("cert.pem")}));
        QVERIFY(openssl({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"),
            QStringLiteral("cert.pem"), QStringLiteral("-inkey"), QStringLiteral("key.pem"), QStringLiteral("-out"),
            QStringLiteral("client.p12"), QStringLiteral("-passout"), QStringLiteral("pass:s3cret")}));
        QFile bundleFile(dir.filePath(QStringLiteral("client.p12")));
        QVERIFY(bundleFile.open(QIODevice::ReadOnly));
        const QByteArray bundle = bundleFile.readAll();

        LogCapture logs;
        auto account = AccountManager::createAccount();
        account->setUrl(server->url());
        account->setCredentials(new HttpCredentialsGui(alice, QStringLiteral("secret"), bundle, "s3cret"));
        AccountManager::instance()->addAccount(account);
        AccountManager::instance()->save(true);
        QTRY_VERIFY_WITH_TIMEOUT(logs.count(QStringLiteral("Could not write client key to credentials")) > 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(logs.count(QStringLiteral("Could not write client cert to credentials")) > 0, 30000);
        AccountManager::instance()->save(true);

        QFile settingsFile(ConfigFile().configFile());
        QVERIFY(settingsFile.open(QIODevice::ReadOnly));
        const QByteArray text = settingsFile.readAll();
        for (const char *material : {"clientCertPkcs12", "PRIVATE KEY", "BEGIN CERTIFICATE"})
            QVERIFY2(!text.contains(material), text.constData());
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        for (const QString &key : settings.allKeys())
            QVERIFY2(settings.value(key).toByteArray() != bundle, qPrintable(key));
    }

    // A certificate a legacy import took over from another client's settings is nowhere but
    // in memory until the keychain holds it (the settings file never takes it): a keychain
    // that refuses it is told, naming the account, rather than found out at the next start.
    void aLegacyCertificateTheKeyringWouldNotTakeIsTold()
    {
        QTemporaryDir dir;
        const auto openssl = [&dir](const QStringList &arguments) {
            QProcess process;
            process.setWorkingDirectory(dir.path());
            process.start(QStringLiteral("openssl"), arguments);
            return process.waitForFinished(60000) && process.exitCode() == 0;
        };
        QVERIFY(openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
            QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=alice"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
            QStringLiteral("-out"), QStringLiteral("cert.pem")}));
        // Without a password: the only kind an import can open.
        QVERIFY(openssl({QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"),
            QStringLiteral("cert.pem"), QStringLiteral("-inkey"), QStringLiteral("key.pem"), QStringLiteral("-out"),
            QStringLiteral("client.p12"), QStringLiteral("-passout"), QStringLiteral("pass:")}));
        QFile bundleFile(dir.filePath(QStringLiteral("client.p12")));
        QVERIFY(bundleFile.open(QIODevice::ReadOnly));
        const QByteArray bundle = bundleFile.readAll();

        const QString legacy = QFileInfo(ConfigFile().configFile()).absolutePath() + QStringLiteral("/tamberly.cfg");
        const auto removeLegacy = qScopeGuard([&legacy] { QFile::remove(legacy); });
        {
            QSettings settings(legacy, QSettings::IniFormat);
            settings.setValue(QStringLiteral("clientVersion"), QStringLiteral("2.7.0"));
            settings.beginGroup(QStringLiteral("Accounts/0"));
            settings.setValue(QStringLiteral("url"), server->url().toString());
            settings.setValue(QStringLiteral("authType"), QStringLiteral("webflow"));
            settings.setValue(QStringLiteral("webflow_user"), alice);
            settings.setValue(QStringLiteral("webflow_clientCertPkcs12"), bundle);
            settings.endGroup();
            settings.sync();
            QCOMPARE(settings.status(), QSettings::NoError);
        }

        GuiTest::PromptRecorder prompts;
        AccountManager::instance()->setForceLegacyImport(true);
        const auto result = AccountManager::instance()->restore(true);
        AccountManager::instance()->setForceLegacyImport(false);
        QCOMPARE(result, AccountManager::RestoreLegacyImported);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        const QString name = AccountManager::instance()->accounts().first()->account()->prettyName();
        const auto told = [&prompts] {
            for (const auto &request : prompts) {
                if (request.title == QLatin1String("Legacy import") &&
                    request.text.contains(QLatin1String("could not be stored in the keychain")))
                    return request.text;
            }
            return QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!told().isEmpty(), 30000);
        QVERIFY2(told().startsWith(QStringLiteral("The client certificate of %1 ").arg(name)), qPrintable(told()));

        AccountManager::instance()->save(true);
        QFile settingsFile(ConfigFile().configFile());
        QVERIFY(settingsFile.open(QIODevice::ReadOnly));
        const QByteArray text = settingsFile.readAll();
        QVERIFY2(text.contains("webflow_user") && !text.contains("clientCertPkcs12"), text.constData());
    }
};

// The program's keychain finds no keyring on the private bus.
DRAVIK_PRIVATE_BUS_TEST_MAIN(TestKeyringUnavailable)
#include "testkeyringunavailable.moc"
