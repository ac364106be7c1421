#include "creds/httpcredentials.h"

#include "account/account.h"
#include "asserts.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/httpcredentialsaccessmanager.h"
#include "networkjobs/abstractnetworkjob.h"

#include "utility.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <qt5keychain/keychain.h>

#include <functional>
#include <memory>
#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcHttpCredentials, "pellaris.sync.credentials.http", QtInfoMsg)

namespace {
const QString userC = QStringLiteral("user");
const QString clientCertBundleC = QStringLiteral("clientCertPkcs12");
const QString clientCertificatePEMC = QStringLiteral("_clientCertificatePEM");
const QString clientKeyPEMC = QStringLiteral("_clientKeyPEM");
const QString clientCertPasswordC = QStringLiteral("_clientCertPassword");
// Followed by the slot number, 0 to 9: one CA certificate each.
const QString clientCaCertificatePEMC = QStringLiteral("_clientCaCertificatePEM");
QString clientCaCertificateSlot(int slot)
{
    return clientCaCertificatePEMC + QString::number(slot);
}
// Where the password came from: "password" for the user's own login password, "app"
// for an app password; absent in accounts the login flow made before it was recorded.
const QString loginC = QStringLiteral("login");
const QString loginPasswordC = QStringLiteral("password");
const QString loginAppPasswordC = QStringLiteral("app");
const char authenticationFailedC[] = "tamberly-authentication-failed";
const char needRetryC[] = "tamberly-need-retry";

// The jobs belong to nobody and delete themselves once done: a secret being
// stored is not lost when the credentials are replaced meanwhile.
void prepareKeychainJob(QKeychain::Job *job, const QString &key)
{
    job->setAutoDelete(true);
    // The settings object serves only QtKeychain's own fallback, off but for deletions.
    job->setSettings(ConfigFile::settingsWithGroup(Theme::instance()->appName(), job).release());
    job->setInsecureFallback(false);
    job->setKey(key);
}
// Whether the keyring's default collection, where the entries are written, is locked.
// Asked over the Secret Service's D-Bus interface, with a bound on the wait: a keyring
// that does not answer, or a keychain of another kind, counts as not locked.
void askWhetherKeyringLocked(QObject *context, std::function<void(bool locked)> answer)
{
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    constexpr int keyringAnswerTimeoutMs = 10000;
    auto *watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, keyringAnswerTimeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [answer = std::move(answer)](QDBusPendingCallWatcher *finished) {
            finished->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *finished;
            answer(!reply.isError() && reply.value().variant().toBool());
        });
}

// Failures are only logged: the credentials in memory stay usable.
void logWriteFailure(QKeychain::Job *job, const char *failureText)
{
    QObject::connect(job, &QKeychain::Job::finished, job, [failureText](QKeychain::Job *finished) {
        if (finished->error() != QKeychain::NoError) {
            qCWarning(lcHttpCredentials) << failureText << finished->error() << finished->errorString();
        }
    });
}
} // namespace

HttpCredentials::HttpCredentials() = default;

HttpCredentials::HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : _user(user)
    , _password(password)
    , _ready(true)
    , _clientCertBundle(clientCertBundle)
    , _clientCertPassword(clientCertPassword)
{
    if (!unpackClientCertBundle()) {
        ASSERT(false, "pkcs12 client cert bundle passed to HttpCredentials must be valid");
    }
}

void HttpCredentials::setAccount(Account *account)
{
    AbstractCredentials::setAccount(account);
    if (_user.isEmpty()) {
        fetchUser();
    }
}

QString HttpCredentials::authType() const
{
    return QStringLiteral("http");
}

QString HttpCredentials::user() const
{
    return _user;
}

QString HttpCredentials::password() const
{
    return _password;
}

HttpCredentialsAccessManager *HttpCredentials::makeAccessManager() const
{
    return new HttpCredentialsAccessManager(this);
}

QNetworkAccessManager *HttpCredentials::createQNAM() const
{
    auto qnam = makeAccessManager();
    connect(qnam, &QNetworkAccessManager::authenticationRequired, const_cast<HttpCredentials *>(this),
        &HttpCredentials::slotAuthentication);
    return qnam;
}

bool HttpCredentials::ready() const
{
    return _ready;
}

QString HttpCredentials::fetchUser()
{
    _user = _account ? _account->credentialSetting(userC).toString() : QString();
    return _user;
}

bool HttpCredentials::isAccountOrigin(const QUrl &url) const
{
    if (!_account) {
        return false;
    }
    return Utility::isAccountOrigin(_account->url(), url);
}

bool HttpCredentials::holdsAppPassword() const
{
    // Basic credentials always hold what the user typed (the sign-in page, the password
    // dialog), even where that was an app password the user made by hand: the program
    // never obtained it, so it neither copies nor revokes it.
    if (!_account || authType() == QLatin1String("http")) {
        return false;
    }
    return _account->credentialSetting(loginC).toString() != loginPasswordC;
}

void HttpCredentials::setHoldsAppPassword(bool appPassword)
{
    if (_account) {
        _account->setCredentialSetting(loginC, appPassword ? loginAppPasswordC : loginPasswordC);
    }
}

QString HttpCredentials::entryKey(const QString &suffix, bool migrating) const
{
    if (!_account) {
        return QString();
    }
    return keychainKey(_account->url().toString(), _user + suffix, migrating ? QString() : _account->id());
}

void HttpCredentials::startRead(const QString &suffix, bool migrating, void (HttpCredentials::*slot)(QKeychain::Job *))
{
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    prepareKeychainJob(job, entryKey(suffix, migrating));
    connect(job, &QKeychain::Job::finished, this, slot);
    job->start();
}

QKeychain::Job *HttpCredentials::startWrite(const QString &suffix, const QByteArray &data, const char *failureText)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    prepareKeychainJob(job, entryKey(suffix, false));
    job->setBinaryData(data);
    logWriteFailure(job, failureText);
    job->start();
    return job;
}

QKeychain::Job *HttpCredentials::startTextWrite(const QString &suffix, const QString &text, const char *failureText)
{
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    prepareKeychainJob(job, entryKey(suffix, false));
    job->setTextData(text);
    logWriteFailure(job, failureText);
    job->start();
    return job;
}

void HttpCredentials::startDelete(const QString &key)
{
    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    prepareKeychainJob(job, key);
    // On: a copy QtKeychain's fallback once wrote into the settings is removed as well.
    job->setInsecureFallback(true);
    job->start();
}

void HttpCredentials::fetchFromKeychain()
{
    _wasFetched = true;
    fetchUser();

    if (_ready) {
        emit fetched();
        return;
    }
    _keychainMigration = false;
    fetchFromKeychainHelper();
}

void HttpCredentials::fetchFromKeychainHelper()
{
    _clientCertBundle = _account->credentialSetting(clientCertBundleC).toByteArray();
    if (!_clientCertBundle.isEmpty()) {
        // The bundle's password was always stored under the current naming.
        startRead(clientCertPasswordC, false, &HttpCredentials::slotReadClientCertPasswordJobDone);
        return;
    }
    startRead(clientCertificatePEMC, _keychainMigration, &HttpCredentials::slotReadClientCertPEMJobDone);
}

void HttpCredentials::slotReadClientCertPasswordJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError) {
        _clientCertPassword = readJob->binaryData();
    } else {
        qCWarning(lcHttpCredentials) << "Could not retrieve client cert password from keychain" << job->errorString();
    }

    if (!unpackClientCertBundle()) {
        qCWarning(lcHttpCredentials) << "Could not unpack client cert bundle";
    }
    _clientCertBundle.clear();
    _clientCertPassword.clear();
    // The next persist moves what the bundle held into the keychain, and the bundle out of
    // the settings.

    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadClientCertPEMJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QList<QSslCertificate> sslCertificateList = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!sslCertificateList.isEmpty()) {
            _clientSslCertificate = sslCertificateList.first();
        }
    }

    startRead(clientKeyPEMC, _keychainMigration, &HttpCredentials::slotReadClientKeyPEMJobDone);
}

void HttpCredentials::slotReadClientKeyPEMJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
        const QByteArray clientKeyPEM = readJob->binaryData();
        for (const auto algorithm : {QSsl::Rsa, QSsl::Dsa, QSsl::Ec}) {
            _clientSslKey = QSslKey(clientKeyPEM, algorithm);
            if (!_clientSslKey.isNull()) {
                break;
            }
        }
        if (_clientSslKey.isNull()) {
            qCWarning(lcHttpCredentials) << "Could not load SSL key into Qt!";
        }
    }

    // The CA certificates serve only with a client certificate, and are kept only with one.
    _clientCaCertificates.clear();
    if (_clientSslCertificate.isNull() || _clientSslKey.isNull()) {
        slotReadPasswordFromKeychain();
        return;
    }
    readNextClientCaCertificate();
}

void HttpCredentials::readNextClientCaCertificate()
{
    if (_clientCaCertificates.size() >= maxClientCaCertificates) {
        qCWarning(lcHttpCredentials) << "Maximum client CA cert count exceeded while reading, ignoring after"
                                     << maxClientCaCertificates;
        slotReadPasswordFromKeychain();
        return;
    }
    startRead(clientCaCertificateSlot(_clientCaCertificates.size()), _keychainMigration,
        &HttpCredentials::slotReadClientCaCertPEMJobDone);
}

void HttpCredentials::slotReadClientCaCertPEMJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    if (readJob && readJob->error() == QKeychain::NoError) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(readJob->binaryData(), QSsl::Pem);
        if (!certificates.isEmpty()) {
            _clientCaCertificates.append(certificates.first());
            readNextClientCaCertificate();
            return;
        }
    }
    // The first empty slot ends the list; one that holds no certificate ends it too
    // (it is never read again and again).
    if (!(job->error() == QKeychain::EntryNotFound && !_clientCaCertificates.isEmpty())) {
        qCWarning(lcHttpCredentials) << "Unable to read client CA cert slot" << _clientCaCertificates.size()
                                     << job->errorString();
    }
    slotReadPasswordFromKeychain();
}

void HttpCredentials::slotReadPasswordFromKeychain()
{
    startRead(QString(), _keychainMigration, &HttpCredentials::slotReadJobDone);
}

bool HttpCredentials::keychainUnavailableRetryLater(QKeychain::Job *job)
{
    Q_UNUSED(job)
    return false;
}

void HttpCredentials::slotReadJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    Q_ASSERT(readJob);
    const QKeychain::Error error = job->error();

    if (!_keychainMigration && error == QKeychain::EntryNotFound) {
        qCWarning(lcHttpCredentials) << "Could not find keychain entries, attempting to read from legacy locations";
        _keychainMigration = true;
        fetchFromKeychainHelper();
        return;
    }

    _password = readJob->textData();
    if (_user.isEmpty()) {
        qCWarning(lcHttpCredentials) << "Strange: User is empty!";
    }

    if (!_password.isEmpty() && error == QKeychain::NoError) {
        _fetchErrorString.clear();
        _ready = true;
        _passwordInKeychain = true;
    } else {
        _fetchErrorString = error != QKeychain::EntryNotFound ? job->errorString() : QString();
        _password.clear();
        _ready = false;
        _passwordInKeychain = false;
        if (error == QKeychain::EntryNotFound) {
            // A locked keyring reads as one without the entry: only a keyring that is
            // open may be taken at its word, or the user is asked to log in for nothing.
            askWhetherKeyringLocked(this, [this](bool locked) {
                if (locked) {
                    qCWarning(lcHttpCredentials) << "The keyring is locked: the password cannot be read";
                    _fetchErrorString = tr("The keyring is locked");
                }
                emit fetched();
            });
            return;
        }
    }
    emit fetched();

    if (_keychainMigration && _ready) {
        persist();
        deleteOldKeychainEntries();
        qCInfo(lcHttpCredentials) << "Migrated old keychain entries";
    }
}

void HttpCredentials::deleteOldKeychainEntries()
{
    for (const QString &suffix : {QString(), clientKeyPEMC, clientCertificatePEMC}) {
        startDelete(entryKey(suffix, true));
    }
    for (int slot = 0; slot < _clientCaCertificates.size(); ++slot) {
        startDelete(entryKey(clientCaCertificateSlot(slot), true));
    }
}

bool HttpCredentials::unpackClientCertBundle()
{
    if (_clientCertBundle.isEmpty()) {
        return true;
    }
    // The bundle's CA certificates are kept with its certificate, as the browser login's
    // are: the set-up checked the server with them.
    return unpackClientCertBundle(
        _clientCertBundle, _clientCertPassword, &_clientSslKey, &_clientSslCertificate, &_clientCaCertificates);
}

bool HttpCredentials::unpackClientCertBundle(const QByteArray &bundle, const QByteArray &password, QSslKey *key,
    QSslCertificate *certificate, QList<QSslCertificate> *caCertificates)
{
    QByteArray data = bundle;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return QSslCertificate::importPkcs12(&buffer, key, certificate, caCertificates, password);
}

bool HttpCredentials::stillValid(QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::AuthenticationRequiredError) {
        return false;
    }
    return !(
        reply->error() == QNetworkReply::OperationCanceledError && reply->property(authenticationFailedC).toBool());
}

void HttpCredentials::slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator)
    if (!_ready) {
        return;
    }
    // The password we sent was refused: answering the challenge again would only repeat it.
    qCWarning(lcHttpCredentials) << "Stop request: Authentication failed for " << Utility::redactedUrl(reply->url());
    reply->setProperty(authenticationFailedC, true);
}

bool HttpCredentials::retryIfNeeded(AbstractNetworkJob *job)
{
    auto reply = job->reply();
    if (!reply || !reply->property(needRetryC).toBool()) {
        return false;
    }
    job->retry();
    return true;
}

void HttpCredentials::persist()
{
    if (_user.isEmpty()) {
        return;
    }

    _account->setCredentialSetting(userC, _user);
    if (authType() == QLatin1String("http")) {
        // Kept with the account: it signs in through the login flow's credentials after
        // the next start, which must still know the password for the user's own.
        setHoldsAppPassword(false);
    }
    emit _account->wantsAccountSaved(_account);

    // A PKCS#12 bundle (given by the set-up, or read from the settings where earlier
    // versions kept it) was unpacked when it came: only what it held goes on, to the
    // keychain like every other client certificate. The settings file never holds key
    // material, however the key is wrapped.
    _clientCertBundle.clear();
    _clientCertPassword.clear();

    // The writes go out together rather than one after another: credentials
    // replaced right after persisting must not leave the password unwritten.
    if (!_clientSslCertificate.isNull()) {
        auto *certificateWrite = startWrite(
            clientCertificatePEMC, _clientSslCertificate.toPem(), "Could not write client cert to credentials");
        QKeychain::Job *keyWrite = nullptr;
        if (!_clientSslKey.isNull()) {
            keyWrite = startWrite(clientKeyPEMC, _clientSslKey.toPem(), "Could not write client key to credentials");
            if (_clientCaCertificates.size() > maxClientCaCertificates) {
                qCWarning(lcHttpCredentials)
                    << "Maximum client CA cert count exceeded while writing slot" << maxClientCaCertificates
                    << "cutting off after" << maxClientCaCertificates << "certs";
            }
            const int kept = qMin(int(_clientCaCertificates.size()), maxClientCaCertificates);
            for (int slot = 0; slot < kept; ++slot) {
                startWrite(clientCaCertificateSlot(slot), _clientCaCertificates.at(slot).toPem(),
                    "Error while writing client CA cert");
            }
            // Reading stops at the first empty slot: one left from a longer list must go.
            if (kept < maxClientCaCertificates) {
                startDelete(entryKey(clientCaCertificateSlot(kept), false));
            }
        }
        if (keyWrite && !_account->credentialSetting(clientCertBundleC).isNull()) {
            dropBundleFromSettingsOnceKept(certificateWrite, keyWrite);
        }
    }

    slotWritePasswordToKeychain();
}

void HttpCredentials::dropBundleFromSettingsOnceKept(QKeychain::Job *certificateWrite, QKeychain::Job *keyWrite)
{
    // The bundle of an earlier version leaves the settings only once the keychain holds
    // its certificate and key: a keychain that refuses them (locked, absent) leaves it
    // where it was, and the next persist tries again.
    auto written = std::make_shared<int>(0);
    const QPointer<Account> account(_account);
    const QString user = _user;
    for (auto *job : {certificateWrite, keyWrite}) {
        connect(job, &QKeychain::Job::finished, this, [this, written, account, user](QKeychain::Job *finished) {
            if (finished->error() != QKeychain::NoError) {
                // Told once per persist, whichever of the two writes failed first.
                if (std::exchange(*written, -1) >= 0 && account && account == _account && user == _user) {
                    emit clientCertificateNotKept(finished->errorString());
                }
                return;
            }
            if (*written < 0 || ++*written < 2 || !account || account != _account || user != _user) {
                return;
            }
            qCInfo(lcHttpCredentials) << "The client certificate is in the keychain: its bundle leaves the settings";
            _account->setCredentialSetting(clientCertBundleC, QVariant());
            startDelete(entryKey(clientCertPasswordC, false));
            emit _account->wantsAccountSaved(_account);
        });
    }
}

void HttpCredentials::slotWritePasswordToKeychain()
{
    // Credentials whose password has not been read (or was refused) hold none:
    // persisting them, as saving every account does, must not wipe the stored
    // one. A refused password leaves the keychain through invalidateToken.
    if (_password.isEmpty()) {
        qCInfo(lcHttpCredentials) << "No password held, the stored one is left as it is";
        return;
    }
    auto *job = startTextWrite(QString(), _password, "Error while writing password");
    const QString written = _password;
    connect(job, &QKeychain::Job::finished, this, [this, written](QKeychain::Job *finished) {
        if (written != _password) {
            return; // replaced meanwhile: its own write decides
        }
        if (finished->error() == QKeychain::NoError) {
            _passwordInKeychain = true;
        } else if (!_passwordInKeychain) {
            emit passwordNotKept(finished->errorString());
        }
    });
}

void HttpCredentials::invalidateToken()
{
    if (!_password.isEmpty()) {
        _previousPassword = _password;
    }
    _password.clear();
    _ready = false;
    _passwordInKeychain = false;

    fetchUser();

    const QString key = entryKey(QString(), false);
    if (key.isEmpty()) {
        qCWarning(lcHttpCredentials) << "InvalidateToken: User is empty, bailing out!";
        return;
    }

    _account->clearCookieJar();
    startDelete(key);

    // We may be inside the access manager's own authentication handling: let
    // it return before its cached credentials are dropped.
    QTimer::singleShot(0, _account, &Account::clearQNAMCache);
}

void HttpCredentials::forgetSensitiveData()
{
    invalidateToken();
    _previousPassword.clear();
}

void HttpCredentials::forgetForGood()
{
    forgetSensitiveData();
    if (!_account || _user.isEmpty()) {
        return;
    }
    for (const QString &suffix : {clientCertificatePEMC, clientKeyPEMC, clientCertPasswordC}) {
        startDelete(entryKey(suffix, false));
    }
    for (int slot = 0; slot < maxClientCaCertificates; ++slot) {
        startDelete(entryKey(clientCaCertificateSlot(slot), false));
    }
    _account->deleteAppPassword();
}

} // namespace TBK
