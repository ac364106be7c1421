// An account whose app password is in a keyring that is locked (a desktop login that
// did not unlock it): the program says that the keyring is locked and waits, instead of
// reading the locked entry as a missing one and asking the user to log in again; and a
// login whose app password the locked keyring would not take is not asked for again.
//
// The test runs a keyring of its own (the Secret Service of gnome-keyring) on a session
// bus of its own, and locks it over the Secret Service's D-Bus interface: no other test
// sees either. Nothing on that bus can show an unlock prompt, as when the user
// dismisses it.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "creds/webflowcredentials.h"
#include "folders/folderman.h"

#include "account/account.h"
#include "config/configfile.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "loginflowfixture.h"
#include "privatebus.h"
#include "rawkeychain.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace TBK;

namespace {
const QString alice = QStringLiteral("alice");
const QString secretsService = QStringLiteral("org.freedesktop.secrets");
const QString defaultCollection = QStringLiteral("/org/freedesktop/secrets/aliases/default");

QDBusMessage callSecrets(
    const QString &path, const QString &interface, const QString &method, const QVariantList &arguments)
{
    auto call = QDBusMessage::createMethodCall(secretsService, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 30000);
}

/// The default collection's state; false also when the keyring does not answer.
bool keyringLocked(bool *answered = nullptr)
{
    const QDBusMessage reply = callSecrets(defaultCollection, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"), {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (answered)
        *answered = reply.type() == QDBusMessage::ReplyMessage;
    return reply.type() == QDBusMessage::ReplyMessage &&
        reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
}
} // namespace

class TestKeyringLocked : public QObject, public GuiTest::World
{
    Q_OBJECT

    QTemporaryDir _keyringHome {QStringLiteral("/tmp/dravik-keyring-XXXXXX")};
    QProcess _keyring;
    QList<QUrl> _opened;

    int requests(const QByteArray &method, const QString &path, int status = -1) const
    {
        return LoginFlowFixture::requests(*server, method, path, status);
    }

    AccountState *restoredAccount(WebFlowCredentials *credentials)
    {
        return LoginFlowFixture::restoredAccount(*server, alice, credentials);
    }

    void lockKeyring()
    {
        const QDBusMessage reply = callSecrets(QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
            {QVariant::fromValue(QList<QDBusObjectPath> {QDBusObjectPath(defaultCollection)})});
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        QVERIFY(keyringLocked());
    }

    /// Two more connection checks, each to its end: each reads the keyring again.
    void checkTwiceMore(AccountState *state)
    {
        auto *creds = state->account()->credentials();
        for (int check = 0; check < 2; ++check) {
            QSignalSpy fetched(creds, &AbstractCredentials::fetched);
            state->checkConnectivity();
            QVERIFY(fetched.wait(30000));
            QTRY_VERIFY_WITH_TIMEOUT(!state->isConnectionCheckRunning(), 30000);
            QCOMPARE(state->state(), AccountState::Disconnected);
        }
    }

private slots:
    void initTestCase()
    {
        // A fresh login keyring, unlocked by the password the daemon reads on its input.
        QVERIFY(_keyringHome.isValid());
        QVERIFY(QDir(_keyringHome.path()).mkpath(QStringLiteral("runtime")));
        QFile::setPermissions(_keyringHome.filePath(QStringLiteral("runtime")),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("HOME"), _keyringHome.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), _keyringHome.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _keyringHome.filePath(QStringLiteral("runtime")));
        _keyring.setProcessEnvironment(env);
        _keyring.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _keyring.start(QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        QVERIFY2(_keyring.waitForStarted(30000), "gnome-keyring-daemon is needed");
        _keyring.write("dravik-test");
        _keyring.closeWriteChannel();
        bool answered = false;
        QTRY_VERIFY_WITH_TIMEOUT((keyringLocked(&answered), answered), 30000);
        QVERIFY(!keyringLocked());

        LoginFlowFixture::setUp(&_opened);
        user = alice;
        password = QStringLiteral("secret");
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        OpenExternal::setHandler({});
        tearDown();
        _keyring.kill();
        _keyring.waitForFinished(30000);
    }

    void init()
    {
        _opened.clear();
        QFile::remove(ConfigFile().configFile());
    }

    void cleanup() { AccountManager::instance()->shutdown(); }

    void aLockedKeyringSaysSoAndAsksForNoLogin()
    {
        FolderMan folderMan;
        // The app password is in the keyring: with the keyring open, the account connects.
        {
            auto *creds = new WebFlowCredentials(alice, password);
            auto *state = restoredAccount(creds);
            creds->persist();
            QTRY_VERIFY_WITH_TIMEOUT(creds->passwordInKeychain(), 30000);
            state->checkConnectivity();
            QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 30000);
            const QString key =
                AbstractCredentials::keychainKey(server->url().toString(), alice, state->account()->id());
            QByteArray stored;
            QCOMPARE(RawKeychain::read(key, &stored), QKeychain::NoError);
            QCOMPARE(stored, password.toUtf8());
            AccountManager::instance()->shutdown();
        }

        // The keyring is locked (a desktop login that does not unlock it); the program
        // starts again.
        lockKeyring();
        const int appPasswords = server->appPasswordCount(alice);
        auto *creds = new WebFlowCredentials;
        QSignalSpy asking(creds, &WebFlowCredentials::askingUser);
        auto *state = restoredAccount(creds);
        QSignalSpy issues(state, &AccountState::connectionIssue);

        QTRY_VERIFY_WITH_TIMEOUT(!state->keychainError().isEmpty() || asking.size() > 0, 30000);
        QVERIFY2(asking.isEmpty(), "a locked keyring was taken for a missing password: the login was asked for");
        QVERIFY2(state->keychainError().contains(QStringLiteral("locked")), qPrintable(state->keychainError()));
        QCOMPARE(state->state(), AccountState::Disconnected);
        QCOMPARE(issues.size(), 1);
        QVERIFY2(issues.first().at(1).toString().contains(QStringLiteral("The keyring is locked")),
            qPrintable(issues.first().at(1).toString()));

        // The next checks ask the keyring again and keep waiting.
        checkTwiceMore(state);
        QVERIFY(asking.isEmpty());
        QVERIFY(!creds->reloginDialog());
        QCOMPARE(requests("POST", QStringLiteral("/index.php/login/v2")), 0);
        QVERIFY(_opened.isEmpty());
        QCOMPARE(server->appPasswordCount(alice), appPasswords);
    }

    void aLoginTheLockedKeyringCannotKeepIsNotAskedForAgain()
    {
        if (!keyringLocked())
            lockKeyring();
        // The account waits for the keyring; the user logs in all the same, and the new
        // app password cannot be stored: it is revoked, and the account waits again.
        auto *creds = new WebFlowCredentials;
        QSignalSpy asking(creds, &WebFlowCredentials::askingUser);
        auto *state = restoredAccount(creds);
        QTRY_VERIFY_WITH_TIMEOUT(!state->keychainError().isEmpty() || asking.size() > 0, 30000);
        QVERIFY(asking.isEmpty());
        const int before = server->appPasswordCount(alice);
        LoginFlowFixture::logIn(*server, creds, alice, _opened);
        QTRY_COMPARE_WITH_TIMEOUT(requests("DELETE", QStringLiteral("/ocs/v2.php/core/apppassword"), 200), 1, 30000);
        QCOMPARE(server->appPasswordCount(alice), before);
        QTRY_VERIFY_WITH_TIMEOUT(!state->keychainError().isEmpty(), 30000);
        QTRY_COMPARE(state->state(), AccountState::Disconnected);

        // The checks that follow find the keyring still locked: no login window again.
        checkTwiceMore(state);
        QCOMPARE(asking.size(), 1); // the login the user began
        QVERIFY(!creds->reloginDialog());
        QVERIFY2(state->keychainError().contains(QStringLiteral("locked")), qPrintable(state->keychainError()));
        QCOMPARE(state->state(), AccountState::Disconnected);
        QCOMPARE(server->appPasswordCount(alice), before);
    }
};

// The program's keychain finds the keyring this test starts on the private bus.
DRAVIK_PRIVATE_BUS_TEST_MAIN(TestKeyringLocked)
#include "testkeyringlocked.moc"
