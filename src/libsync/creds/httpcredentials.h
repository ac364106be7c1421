#pragma once

#include "account/abstractcredentials.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslKey>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace TBK {

class HttpCredentialsAccessManager;

/// HTTP basic authentication with user name and password (or app password),
/// optionally with a TLS client certificate. The user name lives in the account's
/// settings; every secret, the client certificate with its key (also one given as a
/// PKCS#12 bundle) and CA certificates included, in the keychain.
class VEDURAZER_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    HttpCredentials();
    HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle = QByteArray(),
        const QByteArray &clientCertPassword = QByteArray());

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
    bool retryIfNeeded(AbstractNetworkJob *job) override;
    virtual bool sslIsTrusted() { return false; }

    /// Reads the user name from the account's settings.
    QString fetchUser();

    QString previousPassword() const { return _previousPassword; }
    /// Why the last keychain read failed, when the keychain itself failed (locked,
    /// absent, refused); empty after a read that worked or found no entry.
    QString fetchErrorString() const { return _fetchErrorString; }

    /// Whether the keychain holds the password these credentials use: read from there,
    /// or written there since it was given. False for a password given (or typed) and not
    /// stored yet.
    bool passwordInKeychain() const { return _passwordInKeychain; }
    /// For a password that someone else stored in the keychain under these credentials'
    /// key and read back.
    void setPasswordInKeychain() { _passwordInKeychain = true; }

    /// Whether @p url has the account's scheme, host and port, or is that server
    /// moved to TLS (Utility::isAccountOrigin): credentials go nowhere else.
    bool isAccountOrigin(const QUrl &url) const;

    /// Whether the password is an app password the server issued for this program (a
    /// login flow, or one given as such to the command-line set-up) rather than the
    /// user's own login password: only an app password is kept for the remote-wipe
    /// check and revoked on the server when the account is removed.
    bool holdsAppPassword() const;

    /// For an account removed for good: `forgetSensitiveData`, and every other entry
    /// these credentials and their account keep in the keychain (the client
    /// certificate, its key, CA certificates and password, the app-password copy).
    /// Sign-out keeps those.
    void forgetForGood();

    /// The CA certificates that came with the client certificate (a private server's
    /// CA): trusted, besides the system's, by every request that carries the client
    /// certificate. At most `maxClientCaCertificates` are kept in the keychain.
    QList<QSslCertificate> clientCaCertificates() const { return _clientCaCertificates; }
    static constexpr int maxClientCaCertificates = 10;

    /// Opens a PKCS#12 bundle with @p password, as the credentials do with one given to
    /// them or found in the settings: false when the password does not open it.
    static bool unpackClientCertBundle(const QByteArray &bundle, const QByteArray &password, QSslKey *key,
        QSslCertificate *certificate, QList<QSslCertificate> *caCertificates);

protected:
    /// The access manager createQNAM() hands out, before it is wired to these credentials:
    /// a program's own credentials may decorate its requests further.
    virtual HttpCredentialsAccessManager *makeAccessManager() const;

    /// Records where the password came from, with the account's settings (see
    /// `holdsAppPassword`).
    void setHoldsAppPassword(bool appPassword);

    void fetchFromKeychainHelper();
    bool keychainUnavailableRetryLater(QKeychain::Job *job);
    void deleteOldKeychainEntries();
    bool unpackClientCertBundle();

    QString _user;
    QString _password;
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientCaCertificates;
    bool _keychainMigration = false;
    bool _passwordInKeychain = false;

signals:
    /// A password that is nowhere but in memory could not be written to the keychain:
    /// it is lost when the program ends.
    void passwordNotKept(const QString &errorString);
    /// The keychain did not take the certificate or key of a bundle read from the settings:
    /// the bundle stays where it was read, and the next persist tries again.
    void clientCertificateNotKept(const QString &errorString);

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotReadClientCertPasswordJobDone(QKeychain::Job *job);
    void slotReadClientCertPEMJobDone(QKeychain::Job *job);
    void slotReadClientKeyPEMJobDone(QKeychain::Job *job);
    void slotReadClientCaCertPEMJobDone(QKeychain::Job *job);
    void slotReadPasswordFromKeychain();
    void slotReadJobDone(QKeychain::Job *job);
    void slotWritePasswordToKeychain();

private:
    /// Reads the next CA certificate slot, or goes on to the password after the last.
    void readNextClientCaCertificate();
    QString entryKey(const QString &suffix, bool migrating) const;
    void startRead(const QString &suffix, bool migrating, void (HttpCredentials::*slot)(QKeychain::Job *));
    QKeychain::Job *startWrite(const QString &suffix, const QByteArray &data, const char *failureText);
    /// Once both writes have put a bundle's certificate and key into the keychain, the
    /// bundle an earlier version kept in the settings goes.
    void dropBundleFromSettingsOnceKept(QKeychain::Job *certificateWrite, QKeychain::Job *keyWrite);
    QKeychain::Job *startTextWrite(const QString &suffix, const QString &text, const char *failureText);
    void startDelete(const QString &key);
};

} // namespace TBK
