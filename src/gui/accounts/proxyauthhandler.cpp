#include "accounts/proxyauthhandler.h"

#include "accounts/proxyauthdialog.h"

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QSettings>
#include <qt5keychain/keychain.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcProxy, "pellaris.gui.credentials.proxy", QtInfoMsg)

ProxyAuthHandler *ProxyAuthHandler::instance()
{
    static ProxyAuthHandler handler;
    return &handler;
}

ProxyAuthHandler::ProxyAuthHandler()
{
    _dialog = new ProxyAuthDialog();
    _configFile = std::make_unique<ConfigFile>();
    _settings = std::make_unique<QSettings>(_configFile->configFile(), QSettings::IniFormat);
    _settings->beginGroup(QStringLiteral("Proxy"));
    _settings->beginGroup(QStringLiteral("Credentials"));
}

ProxyAuthHandler::~ProxyAuthHandler()
{
    delete _dialog;
}

ProxyAuthDialog *ProxyAuthHandler::dialog() const
{
    return _dialog.data();
}

QString ProxyAuthHandler::keychainUsernameKey() const
{
    return QStringLiteral("%1/username").arg(_proxy);
}

QString ProxyAuthHandler::keychainPasswordKey() const
{
    return QStringLiteral("%1/password").arg(_proxy);
}

void ProxyAuthHandler::handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!_dialog || !authenticator) {
        return;
    }

    const QString key = proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());

    if (key != _proxy) {
        _proxy = key;
        _username.clear();
        _password.clear();
        _blocked = false;
        _gaveCredentialsTo.clear();

        // Proxies set up by hand in the network settings bring their own credentials.
        const int proxyType = _configFile->proxyType();
        if (proxyType == QNetworkProxy::Socks5Proxy || proxyType == QNetworkProxy::HttpProxy) {
            _blocked = true;
        }
    }
    if (_blocked) {
        return;
    }

    QPointer<QObject> sendingQnam;
    if (auto *account = qobject_cast<Account *>(sender())) {
        sendingQnam = account->sharedNetworkAccessManager().data();
    }
    if (!sendingQnam) {
        qCWarning(lcProxy) << "Could not get the sending QNAM for" << sender();
    }

    qCInfo(lcProxy) << "Proxy auth required for" << key << proxy.type();

    // A refused answer (the authenticator carries it) or a second request of the same
    // manager means the stored credentials are wrong.
    bool invalidated = false;
    if (!_waitingForDialog && !_waitingForKeychain &&
        (!authenticator->user().isEmpty() || (sendingQnam && _gaveCredentialsTo.contains(sendingQnam)))) {
        qCInfo(lcProxy) << "invalidating old creds" << key;
        _username.clear();
        _password.clear();
        invalidated = true;
        _gaveCredentialsTo.clear();
    }

    if ((_username.isEmpty() || _waitingForKeychain) && !_storingCredentials) {
        if (invalidated || !getCredsFromKeychain()) {
            if (getCredsFromDialog()) {
                storeCredsInKeychain();
            } else {
                // Cancelled: this proxy gets no answer until its key changes.
                _blocked = true;
                return;
            }
        }
    }

    qCInfo(lcProxy) << "got creds for" << _proxy;
    authenticator->setUser(_username);
    authenticator->setPassword(_password);
    if (sendingQnam) {
        _gaveCredentialsTo.insert(sendingQnam);
        connect(sendingQnam, &QObject::destroyed, this, &ProxyAuthHandler::slotSenderDestroyed, Qt::UniqueConnection);
    }
}

void ProxyAuthHandler::slotSenderDestroyed(QObject *obj)
{
    _gaveCredentialsTo.remove(obj);
}

bool ProxyAuthHandler::getCredsFromDialog()
{
    // A nested request during the dialog waits for the same dialog and takes its answer.
    if (!_waitingForDialog) {
        _dialog->reset();
        _dialog->setProxyAddress(_proxy);
        _dialog->open();
    }

    // Re-entrancy: socket notifiers are excluded, so no network reply (and so almost no
    // further proxy request) is handled while the user types; timers and UI events run.
    if (_dialog) {
        ++_waitingForDialog;
        QEventLoop loop;
        connect(_dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        connect(_dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
        if (_dialog->isVisible()) {
            loop.exec(QEventLoop::ExcludeSocketNotifiers);
        }
        --_waitingForDialog;
    }

    if (!_dialog || _dialog->result() != QDialog::Accepted) {
        return false;
    }
    qCInfo(lcProxy) << "got creds for" << _proxy << "from dialog";
    _username = _dialog->username();
    _password = _dialog->password();
    return true;
}

bool ProxyAuthHandler::getCredsFromKeychain()
{
    if (_waitingForDialog) {
        return false;
    }
    // A password an older version kept in the settings file moves to the keychain.
    migratePasswordFromSettings();

    if (!_waitingForKeychain) {
        _username = _settings->value(keychainUsernameKey()).toString();
        if (_username.isEmpty()) {
            return false;
        }
        _readPasswordJob = std::make_unique<QKeychain::ReadPasswordJob>(Theme::instance()->appName());
        _readPasswordJob->setSettings(_settings.get());
        _readPasswordJob->setInsecureFallback(false);
        _readPasswordJob->setKey(keychainPasswordKey());
        _readPasswordJob->setAutoDelete(false);
        _readPasswordJob->start();
    } else if (!_readPasswordJob || _readPasswordJob->property("tbk_finished").toBool()) {
        // A write is in progress, not a read: nothing to wait for.
        return false;
    }

    // Re-entrancy: the keychain answers through D-Bus, so everything is processed here,
    // including further proxy requests, which wait for this same job.
    auto *job = _readPasswordJob.get();
    if (!job->property("tbk_finished").toBool()) {
        ++_waitingForKeychain;
        QEventLoop loop;
        connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        connect(job, &QKeychain::Job::finished, job, [job] { job->setProperty("tbk_finished", true); });
        loop.exec();
        --_waitingForKeychain;
    }

    if (job->error() == QKeychain::NoError) {
        qCInfo(lcProxy) << "got creds for" << _proxy << "from keychain";
        _password = job->textData();
        return true;
    }
    _username.clear();
    if (job->error() != QKeychain::EntryNotFound) {
        qCWarning(lcProxy) << "ReadPasswordJob failed with" << job->errorString();
    }
    return false;
}

void ProxyAuthHandler::storeCredsInKeychain()
{
    if (_waitingForKeychain) {
        return;
    }
    qCInfo(lcProxy) << "storing" << _proxy;
    _settings->setValue(keychainUsernameKey(), _username);

    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(keychainPasswordKey());
    job->setTextData(_password);
    job->setAutoDelete(false);
    job->start();

    // Re-entrancy: everything is processed while the keychain writes; a proxy request
    // arriving meanwhile is answered with the credentials being stored.
    ++_waitingForKeychain;
    _storingCredentials = true;
    QEventLoop loop;
    connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    loop.exec();
    _storingCredentials = false;
    --_waitingForKeychain;

    job->deleteLater();
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcProxy) << "WritePasswordJob failed with" << job->errorString();
    }
}

void ProxyAuthHandler::migratePasswordFromSettings()
{
    const QString oldKey = keychainPasswordKey();
    if (!_settings->contains(oldKey)) {
        return;
    }
    const QString password = _settings->value(oldKey).toString();
    // The file never keeps it again, whatever the keychain says.
    _settings->remove(oldKey);
    _settings->sync();
    if (password.isEmpty()) {
        return;
    }
    qCInfo(lcProxy) << "moving the stored proxy password of" << _proxy << "to the keychain";
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName(), this);
    job->setSettings(_settings.get());
    job->setInsecureFallback(false);
    job->setKey(oldKey);
    job->setTextData(password);
    job->setAutoDelete(false);
    job->start();
    ++_waitingForKeychain;
    QEventLoop loop;
    connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    loop.exec();
    --_waitingForKeychain;
    job->deleteLater();
    if (job->error() != QKeychain::NoError) {
        qCWarning(lcProxy) << "Could not move the proxy password to the keychain:" << job->errorString();
    }
}

} // namespace TBK
