#pragma once

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <memory>

class QSettings;

namespace QKeychain {
class ReadPasswordJob;
}

namespace TBK {

class ConfigFile;
class ProxyAuthDialog;

/// Answers proxies that ask an account's access manager for credentials: from the
/// keychain, else from a dialog. The user name is kept in the settings file, the
/// password only in the keychain. Process-wide; GUI thread only, but re-entrant while
/// it waits for the keychain or the dialog in nested event loops.
class ProxyAuthHandler : public QObject
{
    Q_OBJECT
public:
    static ProxyAuthHandler *instance();
    ~ProxyAuthHandler() override;

    /// Tests: the dialog that asks for proxy credentials.
    ProxyAuthDialog *dialog() const;

public slots:
    void handleProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);

private slots:
    void slotSenderDestroyed(QObject *obj);

private:
    ProxyAuthHandler();

    bool getCredsFromDialog();
    bool getCredsFromKeychain();
    void storeCredsInKeychain();
    void migratePasswordFromSettings();

    QString keychainUsernameKey() const;
    QString keychainPasswordKey() const;

    QString _proxy;
    QString _username;
    QString _password;
    bool _blocked = false;
    int _waitingForDialog = 0;
    int _waitingForKeychain = 0;
    // While the answer is written to the keychain it is known already: nested requests take it.
    bool _storingCredentials = false;
    QPointer<ProxyAuthDialog> _dialog;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<QKeychain::ReadPasswordJob> _readPasswordJob;
    std::unique_ptr<ConfigFile> _configFile;
    QSet<QObject *> _gaveCredentialsTo;
};

} // namespace TBK
