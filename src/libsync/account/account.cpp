/*
 * Holds one server account: its address, user, version, capabilities, colours and approved
 * certificates, and the credentials with the access manager they make. Requests go through
 * sendRawRequest(), which adds the address and TLS settings and uses the current manager, so
 * credentials must be set first. Replacing the credentials or resetting the manager carries
 * cookies and proxy over to a new manager, and the old one is retired when its last holder lets
 * go. Certificate errors return from the manager to slotHandleSslErrors(), which asks the error
 * handler and remembers the answer.
 */
#include "account/account.h"

#include "account/abstractcredentials.h"
#include "account/accessmanager.h"
#include "account/cookiejar.h"
#include "account/curlreply.h"
#include "account/directeditor.h"
#include "account/timeoutpauseguard.h"
#include "asserts.h"
#include "config/theme.h"
#include "utility.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkCookieJar>
#include <QSet>
#include <QStandardPaths>

namespace TBK {

Q_LOGGING_CATEGORY(lcAccount, "pellaris.sync.account", QtInfoMsg)

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

QList<QSslCertificate> AbstractSslErrorHandler::approvedFor(const Account &account, const QString &host) const
{
    // The default does not narrow by host: an approval given once holds for the whole account.
    Q_UNUSED(host)
    return account.approvedCerts();
}

Account::Account(QObject *parent)
    : QObject(parent)
    , _capabilities(QVariantMap())
    , _serverColor(Theme::defaultColor())
{
    // Registered by name so that queued signal connections can carry these types.
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Account *>("Account*");

    // Two minutes between attempts. The timer is only configured here, not started.
    _pushNotificationsReconnectTimer.setInterval(1000 * 60 * 2);
    connect(&_pushNotificationsReconnectTimer, &QTimer::timeout, this, &Account::trySetupPushNotifications);
}

AccountPtr Account::create()
{
    AccountPtr acc(new Account);
    // Must come before anything that calls sharedFromThis(), which returns null until the weak
    // reference is set.
    acc->setSharedThis(acc);
    acc->setupUserStatusConnector();
    return acc;
}

Account::~Account() = default;

void Account::setSharedThis(AccountPtr sharedThis)
{
    // Kept as a weak reference: a strong one would make the account hold itself alive for ever.
    _sharedThis = sharedThis.toWeakRef();
}

AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

AccountPtr Account::sharedFromThis() const
{
    return _sharedThis.toStrongRef();
}

QString Account::id() const
{
    return _id;
}

QString Account::davUser() const
{
    if (!_davUser.isEmpty()) {
        return _davUser;
    }
    // Until a DAV user is known, the log-in name stands in for it; with neither, the result is
    // empty.
    return _credentials ? _credentials->user() : QString();
}

void Account::setDavUser(const QString &newDavUser)
{
    // An unchanged value causes neither a save nor a signal.
    if (_davUser == newDavUser) {
        return;
    }
    _davUser = newDavUser;
    emit wantsAccountSaved(this);
    emit prettyNameChanged();
}

QString Account::davDisplayName() const
{
    return _displayName;
}

void Account::setDavDisplayName(const QString &newDisplayName)
{
    _displayName = newDisplayName;
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

QString Account::prettyName() const
{
    const auto name = davDisplayName();
    return name.isEmpty() ? davUser() : name;
}

static QString atHostWithPort(const QString &user, const QUrl &url)
{
    auto text = QStringLiteral("%1@%2").arg(user, url.host(QUrl::FullyDecoded));
    const int port = url.port();
    // port() is -1 when the address names none. A user "ann" on port 8443 gives "ann@host:8443";
    // ports 80 and 443 are left out whatever the scheme.
    if (port > 0 && port != 80 && port != 443) {
        text.append(QLatin1Char(':'));
        text.append(QString::number(port));
    }
    return text;
}

QString Account::displayName() const
{
    ASSERT(_credentials);
    return atHostWithPort(_credentials ? _credentials->user() : QString(), _url);
}

QString Account::userIdAtHostWithPort() const
{
    // Uses the stored DAV user alone, without davUser()'s fallback, so the part before the @ is
    // empty until one is set.
    return atHostWithPort(_davUser, _url);
}

void Account::setUrl(const QUrl &url)
{
    _url = url;
    // Resets the visible address too, so setUserVisibleHost() has to be called after setUrl() to
    // have a lasting effect.
    _userVisibleUrl = url;
}

void Account::setUserVisibleHost(const QString &host)
{
    // Only the host differs from the real address; scheme, port and path stay as they were.
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    return Utility::concatUrlPath(_userVisibleUrl,
        QLatin1String("/index.php/f/") +
            QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

QString Account::davPathRoot() const
{
    // The decoded form, as paths read from the server's replies are compared.
    return davPathBase() + QLatin1Char('/') + davUser();
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

QUrl Account::davUrl() const
{
    // The user id is one path segment, encoded once: "a/b" and "a%2Fb" are two
    // users. An id that no URL can carry as a name ("." or "..") gives no URL,
    // so that no request for it leaves.
    const auto userUrl = Utility::concatUrlPathSegment(Utility::concatUrlPath(url(), davPathBase()), davUser());
    if (userUrl.isEmpty()) {
        // An empty user id is not worth a warning, as it may simply not be known yet.
        if (!davUser().isEmpty()) {
            qCWarning(lcAccount) << "The user id cannot name a WebDAV folder:" << davUser();
        }
        // Without a user id the result is the folder above all users' files. With an id that
        // cannot be used it is an empty address.
        return davUser().isEmpty() ? Utility::concatUrlPath(url(), davPathBase() + QLatin1Char('/')) : QUrl();
    }
    return Utility::concatUrlPath(userUrl, QStringLiteral("/"));
}

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials) {
        return {};
    }
    const auto prefix = _credentials->authType();
    // Settings are stored per authentication type: for type "http" and key "user" the name is
    // "http_user". The bare key is the fallback when no prefixed value exists.
    auto value = _settingsMap.value(prefix + QLatin1Char('_') + key);
    if (value.isNull()) {
        value = _settingsMap.value(key);
    }
    return value;
}

void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    // Without credentials there is no prefix to store under, so the value is dropped.
    if (_credentials) {
        _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
    }
}

QString Account::serverVersion() const
{
    return _serverVersion;
}

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion) {
        return;
    }
    const auto oldServerVersion = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(this, oldServerVersion, version);
}

int Account::serverVersionInt() const
{
    const auto components = _serverVersion.split(QLatin1Char('.'));
    // Missing or non-numeric parts count as 0: "28" reads as 28.0.0, and an empty version as
    // 0.0.0.
    const auto part = [&components](int i) { return components.size() > i ? components.at(i).toInt() : 0; };
    return makeServerVersion(part(0), part(1), part(2));
}

bool Account::serverVersionUnsupported() const
{
    // Version 0 means that the server's version is not known yet, which must not be reported as
    // too old.
    if (serverVersionInt() == 0) {
        return false;
    }
    return serverVersionInt() < makeServerVersion(16, 0, 0);
}

bool Account::isUsernamePrefillSupported() const
{
    // An unknown version compares as lower than 24 and so counts as not supported.
    return serverVersionInt() >= makeServerVersion(checksumRecalculateServerVersionMinSupportedMajor(), 0, 0);
}

bool Account::isChecksumRecalculateRequestSupported() const
{
    return isUsernamePrefillSupported();
}

int Account::checksumRecalculateServerVersionMinSupportedMajor() const
{
    return 24;
}

bool Account::secureFileDropSupported() const
{
    const int version = serverVersionInt();
    // Unlike the other feature checks here, an unknown version counts as supported.
    return version == 0 || version >= makeServerVersion(26, 0, 0);
}

bool Account::serverHasMountRootProperty() const
{
    // The patch number matters here: 28.0.2 fails and 28.0.3 passes.
    return serverVersionInt() >= makeServerVersion(28, 0, 3);
}

const Capabilities &Account::capabilities() const
{
    return _capabilities;
}

void Account::setCapabilities(const QVariantMap &caps)
{
    // The editors belong to the capabilities they were added to, which go now.
    const auto editors = findChildren<DirectEditor *>(QString(), Qt::FindDirectChildrenOnly);
    _capabilities = Capabilities(caps);
    // Deleted only after the old capabilities have been replaced, so the object in use never
    // refers to a deleted editor.
    qDeleteAll(editors);

    const auto color = _capabilities.serverColor();
    // A server that sends no valid colour leaves the previous one, at first the theme's default,
    // in place. The text colour below works the same way.
    if (color.isValid()) {
        _serverColor = color;
    }
    const auto textColor = _capabilities.serverTextColor();
    if (textColor.isValid()) {
        _serverTextColor = textColor;
    }

    emit capabilitiesChanged();

    setupUserStatusConnector();
    trySetupPushNotifications();
    trySetupClientStatusReporting();
}

QColor Account::headerColor() const
{
    return _serverColor;
}

void Account::setServerColors(const QColor &color, const QColor &textColor)
{
    if (color.isValid()) {
        _serverColor = color;
    }
    if (textColor.isValid()) {
        _serverTextColor = textColor;
    }
}

QColor Account::headerTextColor() const
{
    return _serverTextColor;
}

QColor Account::accentColor() const
{
    const auto color = serverColor();
    // The lighter the colour, the stronger the darkening. A darkness of 0.25 gives 0.75 * 8 = 6,
    // and 6 * 6 + 125 = 161 makes darker() divide the brightness by 1.61. Colours that are already
    // dark are returned unchanged.
    const int darknessAdjustment = static_cast<int>((1.0 - Theme::getColorDarkness(color)) * 8.0);
    if (Theme::isDarkColor(color)) {
        return color;
    }
    return color.darker(darknessAdjustment * darknessAdjustment + 125);
}

QImage Account::avatar() const
{
    return _avatarImg;
}

void Account::setAvatar(const QImage &img)
{
    _avatarImg = img;
    emit accountChangedAvatar();
}

bool Account::trustCertificates() const
{
    return _trustCertificates;
}

void Account::setTrustCertificates(bool trustCertificates)
{
    _trustCertificates = trustCertificates;
}

bool Account::e2eEncryptionKeysGenerationAllowed() const
{
    return _e2eEncryptionKeysGenerationAllowed;
}

void Account::setE2eEncryptionKeysGenerationAllowed(bool allowed)
{
    _e2eEncryptionKeysGenerationAllowed = allowed;
}

bool Account::askUserForMnemonic() const
{
    return _askUserForMnemonic;
}

void Account::setAskUserForMnemonic(bool ask)
{
    _askUserForMnemonic = ask;
    // Emitted on every call, even when the value stays the same.
    emit askUserForMnemonicChanged();
}

bool Account::isRemoteWipeRequested_HACK() const
{
    return _isRemoteWipeRequested_HACK;
}

void Account::setRemoteWipeRequested_HACK()
{
    _isRemoteWipeRequested_HACK = true;
}

bool Account::shouldSkipE2eeMetadataChecksumValidation() const
{
    // The flag is kept and saved, but invalid metadata checksums are never
    // accepted on its account: skipping a check is not a choice to make quietly.
    return false;
}

void Account::resetShouldSkipE2eeMetadataChecksumValidation()
{
    _skipE2eeMetadataChecksumValidation = false;
    emit wantsAccountSaved(this);
}

bool Account::isHttp2Supported() const
{
    return _http2Supported;
}

void Account::setHttp2Supported(bool value)
{
    _http2Supported = value;
}

// --- Credentials and the access manager -------------------------------------

// Managers let go of but not deleted yet (see retireManager). Main thread only.
static QSet<QNetworkAccessManager *> &retiredManagers()
{
    static QSet<QNetworkAccessManager *> managers;
    return managers;
}

static void retireManager(QNetworkAccessManager *manager)
{
    // The last holder let go, perhaps in the middle of replacing the manager. From
    // the event loop, the replies still running are aborted before the manager
    // takes them down with it: deleted silently, their jobs would wait out their
    // time-out without ending; aborted, each ends at once through its error path.
    // When no event loop runs any more (the program is ending), it still goes when the
    // application object does: left to the process's exit, its network thread would
    // still be running while the static destructors tear Qt down.
    retiredManagers().insert(manager);
    // Removed as soon as it is destroyed, by whichever route, so that the clean-up at program end
    // does not delete it a second time.
    QObject::connect(manager, &QObject::destroyed, [manager] { retiredManagers().remove(manager); });
    static const bool registered = [] {
        qAddPostRoutine([] {
            // Iterates over a copy: each delete triggers the destroyed handler above, which
            // changes the original set.
            const auto managers = retiredManagers();
            for (auto *m : managers)
                delete m;
        });
        return true;
    }();
    Q_UNUSED(registered);
    // The manager is also the timer's context object, so if it is destroyed first the callback is
    // dropped.
    QTimer::singleShot(0, manager, [manager] {
        const auto replies = manager->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly);
        for (const auto &reply : replies) {
            if (reply->isRunning()) {
                // Both properties are set before abort(), because the handlers that abort()
                // triggers read them from the reply.
                reply->setProperty(Account::managerReplacedProperty, true);
                // A transfer cut off this way is tried again by the next run, not counted as failed.
                reply->setProperty("tamberly-custom-soft-error-string", Account::managerReplacedMessage());
                reply->abort();
            }
        }
        manager->deleteLater();
    });
}

QString Account::managerReplacedMessage()
{
    return tr("The connection was closed because the account's credentials or network settings changed");
}

static QSharedPointer<QNetworkAccessManager> makeSharedManager(QNetworkAccessManager *manager)
{
    // The custom deleter replaces a plain delete. Whoever holds the shared pointer keeps a
    // replaced manager working, and only the last release retires it.
    return QSharedPointer<QNetworkAccessManager>(manager, &retireManager);
}

void Account::setCredentials(AbstractCredentials *cred)
{
    // Installs credentials and builds a new access manager from them, keeping the cookies and
    // proxy of the old one. The pointer must not be null, as it is dereferenced below; the account
    // takes ownership of it.
    QNetworkCookieJar *jar = nullptr;
    QNetworkProxy proxy;

    if (_networkAccessManager) {
        jar = _networkAccessManager->cookieJar();
        // A manager owns its cookie jar as a child. Detached here, the jar outlives the old
        // manager and is adopted by the new one in setCookieJar().
        jar->setParent(nullptr);
        proxy = _networkAccessManager->proxy();
        _networkAccessManager.reset();
    }

    // Installing the same credentials again only renews the access manager:
    // binding them a second time would end the process.
    if (_credentials.get() != cred) {
        // The account is bound before createQNAM() runs, so the credentials know it when they make
        // the manager.
        _credentials.reset(cred);
        cred->setAccount(this);
    }

    _networkAccessManager = makeSharedManager(_credentials->createQNAM());

    if (jar) {
        _networkAccessManager->setCookieJar(jar);
    }
    // DefaultProxy is the type of an untouched QNetworkProxy, so on first use, or if no proxy was
    // set, the new manager keeps its own default.
    if (proxy.type() != QNetworkProxy::DefaultProxy) {
        _networkAccessManager->setProxy(proxy);
    }
    connectNetworkAccessManager();

    // Unique connections, because the same credentials may be installed again and each signal
    // would then arrive twice. The manager's signals need no such care, as the manager is new each
    // time.
    connect(_credentials.get(), &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched,
        Qt::UniqueConnection);
    connect(
        _credentials.get(), &AbstractCredentials::asked, this, &Account::slotCredentialsAsked, Qt::UniqueConnection);

    trySetupPushNotifications();
}

void Account::connectNetworkAccessManager()
{
    connect(_networkAccessManager.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(_networkAccessManager.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
        &Account::proxyAuthenticationRequired);
}

AbstractCredentials *Account::credentials() const
{
    return _credentials.get();
}

void Account::resetNetworkAccessManager()
{
    // Without credentials nothing can make a new manager, and without a manager there is nothing
    // to replace.
    if (!_credentials || !_networkAccessManager) {
        return;
    }
    qCDebug(lcAccount) << "Resetting QNAM";
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    const QNetworkProxy proxy = _networkAccessManager->proxy();

    // The old manager may lose its last holder here, but its deletion waits for the event loop.
    // The jar is therefore still alive for setCookieJar(), which moves it to the new manager.
    _networkAccessManager = makeSharedManager(_credentials->createQNAM());
    _networkAccessManager->setCookieJar(jar);
    _networkAccessManager->setProxy(proxy);
    connectNetworkAccessManager();
}

QNetworkAccessManager *Account::networkAccessManager() const
{
    return _networkAccessManager.data();
}

QSharedPointer<QNetworkAccessManager> Account::sharedNetworkAccessManager() const
{
    // For callers that must keep the manager alive beyond a change of credentials; the raw pointer
    // above gives no such hold.
    return _networkAccessManager;
}

void Account::clearQNAMCache()
{
    if (_networkAccessManager) {
        // Drops cached authentication data and open connections while keeping the manager, its
        // cookies and its running setup.
        _networkAccessManager->clearAccessCache();
    }
}

void Account::handleInvalidCredentials()
{
    // The remote-wipe check after a refused log-in waits for the app password.
    if (_credentials) {
        retrieveAppPassword();
    }
    emit invalidCredentials();
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials.get());
}

// --- Cookies ------------------------------------------------------------------

QString Account::cookieJarPath()
{
    // One file per account, told apart by the id: an account with id "3" uses cookies3.db.
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1String("/cookies") + id() +
        QLatin1String(".db");
}

void Account::lendCookieJarTo(QNetworkAccessManager *guest)
{
    auto jar = _networkAccessManager->cookieJar();
    auto oldParent = jar->parent();
    guest->setCookieJar(jar);
    // setCookieJar() makes the guest the jar's parent. Giving the old parent back keeps the jar
    // alive when the guest is deleted, so both share it while this account's manager owns it.
    jar->setParent(oldParent);
}

void Account::clearCookieJar()
{
    auto jar = qobject_cast<CookieJar *>(_networkAccessManager ? _networkAccessManager->cookieJar() : nullptr);
    ASSERT(jar);
    if (jar) {
        jar->setAllCookies(QList<QNetworkCookie>());
    }
    emit wantsAccountSaved(this);
}

// --- Requests -------------------------------------------------------------------

namespace {

// The access manager's operation by the exact verb; a body turns HEAD, GET
// and DELETE into custom requests so that the body is really sent.
template<typename Body>
QNetworkReply *sendThrough(
    QNetworkAccessManager &manager, const QByteArray &verb, const QNetworkRequest &req, Body data, bool noBody)
{
    // Verbs are compared exactly, in upper case; anything else, such as PROPFIND, falls through to
    // the custom request at the end.
    if (verb == "HEAD" && noBody) {
        return manager.head(req);
    }
    if (verb == "GET" && noBody) {
        return manager.get(req);
    }
    if (verb == "POST") {
        return manager.post(req, data);
    }
    if (verb == "PUT") {
        return manager.put(req, data);
    }
    if (verb == "DELETE" && noBody) {
        return manager.deleteResource(req);
    }
    return manager.sendCustomRequest(req, verb, data);
}

} // namespace

void Account::prepareRequest(const QUrl &url, QNetworkRequest *req)
{
    // Works on the caller's by-value copy, so the request passed to sendRawRequest() is not
    // altered. The attribute is left unset when nothing is approved.
    req->setUrl(url);
    req->setSslConfiguration(getOrCreateSslConfig());
    // A request libcurl sends accepts exactly the certificates the user approved for this
    // host, as the account's error handler lets them pass on Qt's path; anything else ends
    // libcurl's handshake and the request goes to Qt's path, where the handler decides.
    const QList<QSslCertificate> approved =
        _sslErrorHandler ? _sslErrorHandler->approvedFor(*this, url.host()) : _approvedCerts;
    if (!approved.isEmpty()) {
        req->setAttribute(CurlReply::approvedCertificatesAttribute(), QVariant::fromValue(approved));
    }
}

QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    prepareRequest(url, &req);
    return sendThrough(*_networkAccessManager, verb, req, data, !data);
}

QNetworkReply *Account::sendRawRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data)
{
    prepareRequest(url, &req);
    // An empty array counts as no body, so a DELETE with one goes out as a plain delete. The
    // template argument is spelled out to pass the array by reference.
    return sendThrough<const QByteArray &>(*_networkAccessManager, verb, req, data, data.isEmpty());
}

QNetworkReply *Account::sendRawRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data)
{
    prepareRequest(url, &req);
    // A multipart always counts as a body, so GET, HEAD and DELETE become custom requests here.
    return sendThrough(*_networkAccessManager, verb, req, data, false);
}

// --- TLS ------------------------------------------------------------------------

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    _sslConfiguration = config;
}

QSslConfiguration Account::getOrCreateSslConfig()
{
    if (!_sslConfiguration.isNull()) {
        return _sslConfiguration;
    }

    // Built afresh on each call and not stored; only setSslConfiguration() makes a configuration
    // stick.
    auto sslConfig = QSslConfiguration::defaultConfiguration();
    // These options are named for what they disable, so false switches tickets, sharing and
    // persistence on and lets TLS sessions be resumed.
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
    sslConfig.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    sslConfig.setOcspStaplingEnabled(Theme::instance()->enableStaplingOCSP());
    return sslConfig;
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts = certs;
}

void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts += certs;
}

void Account::resetRejectedCertificates()
{
    // After this the handler is asked again about certificates the user refused before.
    _rejectedCertificates.clear();
}

void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    // Takes ownership of the handler; setting the current one again leaves it in place.
    if (_sslErrorHandler.get() != handler) {
        _sslErrorHandler.reset(handler);
    }
}

void Account::slotHandleSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    TimeoutPauseGuard pauseTimeout(reply);

    QString out;
    QDebug(&out) << "SSL-Errors happened for url " << Utility::redactedUrl(reply->url());
    for (const auto &error : errors) {
        QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << error.error()
                     << ")"
                     << "\n";
    }

    qCInfo(lcAccount()) << "ssl errors" << out;
    qCInfo(lcAccount()) << reply->sslConfiguration().peerCertificateChain();

    // Stays true only if every certificate was refused earlier. With A refused before and errors
    // for A and B, the handler is asked again and gets both.
    bool allPreviouslyRejected = true;
    for (const auto &error : errors) {
        if (!_rejectedCertificates.contains(error.certificate())) {
            allPreviouslyRejected = false;
        }
    }

    if (allPreviouslyRejected) {
        qCInfo(lcAccount()) << out << "Certs not trusted by user decision, returning.";
        // Returning without ignoreSslErrors() makes Qt fail the connection, which is also how the
        // other early returns refuse.
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount()) << out << "called without valid SSL error handler for account" << url();
        return;
    }

    // The handler may run an event loop (a dialog); keep what it could take away.
    const auto accessManagerGuard = _networkAccessManager;
    const QPointer<QNetworkReply> guardedReply(reply);

    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approvedCerts, sharedFromThis())) {
        // The reply may have been deleted while the handler ran, in which case there is no
        // connection left to continue.
        if (!guardedReply) {
            return;
        }
        if (!approvedCerts.isEmpty()) {
            // Kept in the account, so that prepareRequest() can offer them to later requests as
            // approved.
            addApprovedCerts(approvedCerts);
            emit wantsAccountSaved(this);
            qCInfo(lcAccount()) << out << "Certs are known and trusted! This is not an actual error.";
        }
        // Covers just the errors the handler was shown; a different one on this reply would still
        // end it.
        guardedReply->ignoreSslErrors(errors);
    } else if (guardedReply) {
        for (const auto &error : errors) {
            // Remembered so that later requests do not ask about the same certificate again; the
            // check keeps one entry per certificate when it has several errors.
            if (!_rejectedCertificates.contains(error.certificate())) {
                _rejectedCertificates.append(error.certificate());
            }
        }
    }
}

} // namespace TBK
