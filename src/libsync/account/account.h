#pragma once

#include "vedurazerlib.h"

#include "account/abstractsslerrorhandler.h"
#include "account/capabilities.h"
#include "account/clientstatusreportingcommon.h"
#include "items/syncfileitem.h"

#include <QHash>
#include <QVector>

#include <QAuthenticator>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QWeakPointer>

#include <memory>
#include <optional>

class QHttpMultiPart;
class QIODevice;
class QJsonDocument;

namespace TBK {

class AbstractCredentials;
class ClientSideEncryption;
class ClientStatusReporting;
class SimpleNetworkJob;
class PushNotifications;
class SyncJournalDb;
class UserStatusConnector;

/// One user's connection to one server. Exists only as an AccountPtr; every
/// network job holds one, so an account outlives its jobs' callers.
class VEDURAZER_EXPORT Account : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString davUser MEMBER _davUser)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString prettyName READ prettyName NOTIFY prettyNameChanged)
    Q_PROPERTY(QUrl url MEMBER _url)
    Q_PROPERTY(bool e2eEncryptionKeysGenerationAllowed MEMBER _e2eEncryptionKeysGenerationAllowed)
    Q_PROPERTY(
        bool askUserForMnemonic READ askUserForMnemonic WRITE setAskUserForMnemonic NOTIFY askUserForMnemonicChanged)

public:
    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();
    AccountPtr sharedFromThis() const;

    // Identity
    QString id() const;
    QString davUser() const;
    void setDavUser(const QString &newDavUser);
    QString davDisplayName() const;
    void setDavDisplayName(const QString &newDisplayName);
    QString prettyName() const;
    QString displayName() const;
    QString userIdAtHostWithPort() const;

    // URLs and paths
    QUrl url() const { return _url; }
    void setUrl(const QUrl &url);
    void setUserVisibleHost(const QString &host);
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;
    QString davPathRoot() const;
    QString davPath() const;
    QUrl davUrl() const;

    // Credential settings
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);

    // Server version and features
    QString serverVersion() const;
    void setServerVersion(const QString &version);
    int serverVersionInt() const;
    static constexpr int makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
    {
        return (majorVersion << 16) + (minorVersion << 8) + patchVersion;
    }
    bool serverVersionUnsupported() const;
    bool isUsernamePrefillSupported() const;
    bool isChecksumRecalculateRequestSupported() const;
    int checksumRecalculateServerVersionMinSupportedMajor() const;
    bool secureFileDropSupported() const;
    bool serverHasMountRootProperty() const;

    // Capabilities and colours
    const Capabilities &capabilities() const;
    void setCapabilities(const QVariantMap &caps);
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;
    /// Colours kept in the settings; invalid ones leave the current colour.
    void setServerColors(const QColor &color, const QColor &textColor);

    QImage avatar() const;
    void setAvatar(const QImage &img);

    // Flags
    bool trustCertificates() const;
    void setTrustCertificates(bool trustCertificates);
    bool e2eEncryptionKeysGenerationAllowed() const;
    void setE2eEncryptionKeysGenerationAllowed(bool allowed);
    bool askUserForMnemonic() const;
    bool isRemoteWipeRequested_HACK() const;
    void setRemoteWipeRequested_HACK();
    bool shouldSkipE2eeMetadataChecksumValidation() const;
    void resetShouldSkipE2eeMetadataChecksumValidation();
    /// The stored flag as the settings keep it (shouldSkip... never honours it).
    bool skipE2eeMetadataChecksumValidationFlag() const { return _skipE2eeMetadataChecksumValidation; }
    void setSkipE2eeMetadataChecksumValidationFlag(bool skip) { _skipE2eeMetadataChecksumValidation = skip; }
    bool isHttp2Supported() const;
    void setHttp2Supported(bool value);

    // Owned parts
    ClientSideEncryption *e2e();

    // Credentials and the access manager
    void setCredentials(AbstractCredentials *cred);
    AbstractCredentials *credentials() const;
    void resetNetworkAccessManager();
    QNetworkAccessManager *networkAccessManager() const;
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const;
    void handleInvalidCredentials();
    /// Reply property (bool) set when a reply was aborted because the access manager
    /// it ran on was replaced (new credentials, or a reset).
    static constexpr const char *managerReplacedProperty = "tbk_managerReplaced";
    /// The error text of such a reply.
    static QString managerReplacedMessage();

    // Cookies
    QString cookieJarPath();
    void lendCookieJarTo(QNetworkAccessManager *guest);
    void clearCookieJar();

    // Requests
    QNetworkReply *sendRawRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data);
    SimpleNetworkJob *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);

    // TLS
    QSslConfiguration sslConfiguration() const { return _sslConfiguration; }
    void setSslConfiguration(const QSslConfiguration &config);
    QSslConfiguration getOrCreateSslConfig();
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    void resetRejectedCertificates();
    void setSslErrorHandler(AbstractSslErrorHandler *handler);

    /// TLS details of the last server check.
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;
    QList<QSslCertificate> _peerCertificateChain;

    /// Per-account settings kept with the account (credential settings among them).
    QVariantMap _settingsMap;

    // Services: app password, file locks, connectors and direct editing
    void retrieveAppPassword();
    void writeAppPasswordOnce(QString appPassword);
    void deleteAppPassword();
    void deleteAppToken();

    void setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash,
        const QString &localSyncPath, SyncJournalDb *const journal, const SyncFileItem::LockStatus lockStatus,
        const SyncFileItem::LockOwnerType lockOwnerType);
    /// What the user is told of a refused or failed lock request of `serverRelativePath`
    /// (the path below the WebDAV root, with its leading "/"): who holds the lock for a
    /// 423, otherwise the request's error text.
    static QString lockFileErrorMessage(int httpErrorCode, SyncFileItem::LockStatus lockStatus,
        const QString &serverRelativePath, const QString &errorString, const QString &lockOwnerName);
    SyncFileItem::LockStatus fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativePath) const;
    bool fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativePath) const;

    void trySetupPushNotifications();
    void setPushNotificationsReconnectInterval(int interval);
    PushNotifications *pushNotifications() const;

    void setupUserStatusConnector();
    QSharedPointer<UserStatusConnector> userStatusConnector() const;

    void trySetupClientStatusReporting();
    void reportClientStatus(const ClientStatusReportingStatus status) const;

    void fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag);

public slots:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void setAskUserForMnemonic(bool ask);

protected slots:
    void slotCredentialsFetched();
    void slotCredentialsAsked();

signals:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(TBK::AbstractCredentials *credentials);
    void credentialsAsked(TBK::AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void wantsAccountSaved(TBK::Account *account);
    void serverVersionChanged(TBK::Account *account, const QString &oldVersion, const QString &newVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void prettyNameChanged();
    void askUserForMnemonicChanged();
    void appPasswordRetrieved(QString);
    void pushNotificationsReady(TBK::Account *account);
    void pushNotificationsDisabled(TBK::Account *account);
    void userStatusChanged();
    void serverUserStatusChanged();
    void capabilitiesChanged();
    void lockFileSuccess();
    void lockFileError(const QString &message);

private slots:
    void removeLockStatusChangeInprogress(const QString &serverRelativePath, const SyncFileItem::LockStatus lockStatus);
    void slotDirectEditingRecieved(const QJsonDocument &json);

private:
    /// The URL, the TLS configuration and the approved certificates of a request.
    void prepareRequest(const QUrl &url, QNetworkRequest *req);

    Account(QObject *parent = nullptr);
    void setSharedThis(AccountPtr sharedThis);
    void connectNetworkAccessManager();
    static QString davPathBase();
    QColor serverColor() const { return headerColor(); }

    bool _trustCertificates = false;
    bool _e2eEncryptionKeysGenerationAllowed = false;
    bool _askUserForMnemonic = false;

    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QTimer _pushNotificationsReconnectTimer;
    QImage _avatarImg;
    QUrl _url;
    QUrl _userVisibleUrl;
    QList<QSslCertificate> _approvedCerts;
    QSslConfiguration _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    QColor _serverColor;
    QColor _serverTextColor = QColor(255, 255, 255);
    bool _skipE2eeMetadataChecksumValidation = false;
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    std::unique_ptr<AbstractCredentials> _credentials;
    bool _http2Supported = false;
    QList<QSslCertificate> _rejectedCertificates;
    // The services below are built on the network jobs and live in the layers above
    // the account; they are made and deleted where their types are known.
    struct ServiceDeleter
    {
        void operator()(ClientSideEncryption *e2e) const;
        void operator()(ClientStatusReporting *reporting) const;
        void operator()(PushNotifications *pushNotifications) const;
    };
    // Made on first use.
    std::unique_ptr<ClientSideEncryption, ServiceDeleter> _e2e;
    bool _wroteAppPassword = false;
    bool _isRemoteWipeRequested_HACK = false;

    // Services
    QHash<QString, QVector<SyncFileItem::LockStatus>> _lockStatusChangeInprogress;
    QSharedPointer<UserStatusConnector> _userStatusConnector;
    std::unique_ptr<ClientStatusReporting, ServiceDeleter> _clientStatusReporting;
    // A child of the account, but gone before the other members: closing its
    // socket still reads the account.
    std::unique_ptr<PushNotifications, ServiceDeleter> _pushNotifications;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::AccountPtr)
Q_DECLARE_METATYPE(TBK::Account *)
