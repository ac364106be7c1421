/*
 * Drives the network side of setting up an account, step by step through signals. A typed address
 * goes through slotCheckServer, the proxy choice and slotFindServer; a server that is found leads
 * to the login type being determined, one that is not gets a redirect probe and a second check
 * before an error appears. Credentials are then tested by fetching the user and sending a
 * PROPFIND, whose failure slotAuthError sorts out. The steps share one account, held by the
 * dialog, and change its URL, proxy, TLS settings and credentials in place. That is why the order
 * matters and why a newer check outdates an older probe.
 */
#include "wizard/tamberlysetupwizard.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/clientproxy.h"
#include "accounts/accountmanager.h"
#include "accounts/davredirect.h"
#include "base/wizardcommon.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/credentialsfactory.h"
#include "folders/folderman.h"
#include "networkjobs/checkserverjob.h"
#include "networkjobs/determineauthtypejob.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/propfindjob.h"
#include "networkjobs/simplenetworkjob.h"
#include "tray/tamberlygui.h"
#include "utility.h"
#include "wizard/certificateapprovals.h"
#include "wizard/tamberlywizard.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <memory>

namespace TBK {

namespace {
// Holds the single open controller. The QPointer turns null by itself when the controller is
// destroyed, so no code has to reset it, and returning a reference lets runWizard assign to it.
QPointer<TamberlySetupWizard> &openWizard()
{
    static QPointer<TamberlySetupWizard> wiz;
    return wiz;
}

constexpr int redirectProbeTimeoutMs = 2000;
// A server that keeps redirecting an authenticated request is not followed for ever.
constexpr int maxWizardDavRedirects = 10;

// Decides whether credentials may follow a redirect. An https account and an http target on the
// same host do not match, so a login is not carried from an encrypted to a plain connection.
// Letter case in the host is ignored.
bool sameSchemeAndHost(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0;
}

// The account owns the handler it is given.
void installCertificateHandler(const AccountPtr &account)
{
    account->setSslErrorHandler(new WizardSslErrorHandler);
}
} // namespace

// The dialog has no parent widget, so the controller's destructor has to dispose of it. The
// connections are made here, before startWizard shows anything, so no signal from the first page
// is missed.
TamberlySetupWizard::TamberlySetupWizard(QObject *parent)
    : QObject(parent)
    , _tbWizard(new TamberlyWizard)
    , _remoteFolder()
{
    connect(_tbWizard, &TamberlyWizard::determineAuthType, this, &TamberlySetupWizard::slotCheckServer);
    connect(_tbWizard, &TamberlyWizard::connectToTBUrl, this, &TamberlySetupWizard::slotConnectToTBUrl);
    connect(_tbWizard, &TamberlyWizard::createLocalAndRemoteFolders, this,
        &TamberlySetupWizard::slotCreateLocalAndRemoteFolders);
    // Queued: the wizard's own handling of the step that ended it returns first.
    connect(_tbWizard, &TamberlyWizard::basicSetupFinished, this, &TamberlySetupWizard::slotAssistantFinished,
        Qt::QueuedConnection);
    // However the dialog finishes, the controller goes with it: the deferred deletion runs the
    // destructor and empties the pointer in openWizard(), after which runWizard can create a new
    // controller.
    connect(_tbWizard, &QDialog::finished, this, &QObject::deleteLater);
    connect(
        _tbWizard, &TamberlyWizard::skipFolderConfiguration, this, &TamberlySetupWizard::slotSkipFolderConfiguration);
}

TamberlySetupWizard::~TamberlySetupWizard()
{
    // Deferred, so that dialog code still on the call stack can return before the object
    // disappears.
    _tbWizard->deleteLater();
}

TamberlySetupWizard *TamberlySetupWizard::instance()
{
    return openWizard().data();
}

// Copies a configured server address into the theme. Without one the theme keeps its own values,
// including the VFS setting, which is taken from the configuration only together with an address.
// Has to run before startWizard, which reads the address back from the theme.
static void applyOverrideSettings()
{
    ConfigFile cfg;
    const QString overrideUrl = cfg.overrideServerUrl();
    if (!overrideUrl.isEmpty()) {
        auto *theme = Theme::instance();
        theme->setOverrideServerUrl(overrideUrl);
        theme->setForceOverrideServerUrl(true);
        theme->setVfsEnabled(cfg.isVfsEnabled());
        theme->setStartLoginFlowAutomatically(true);
    }
}

void TamberlySetupWizard::runWizard(std::function<void(int)> done, QObject *context)
{
    applyOverrideSettings();
    if (!openWizard().isNull()) {
        raiseWizardIfOpen();
        return;
    }
    openWizard() = new TamberlySetupWizard(nullptr);
    // Connected before the wizard starts so its result cannot be missed. With `context` as
    // receiver, the callback is dropped if that object is destroyed first.
    connect(openWizard().data(), &TamberlySetupWizard::tamberlyWizardDone, context, std::move(done));
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setSyncEnabled(false);
    }
    openWizard()->startWizard();
}

bool TamberlySetupWizard::raiseWizardIfOpen()
{
    if (openWizard()) {
        TamberlyGui::raiseDialog(openWizard()->_tbWizard);
        return true;
    }
    return false;
}

// Closes the wizard only if three things hold: it opened with no account present, it is still on
// the server page, and no other modal window is active. The dialog itself may be the active modal
// widget, so it is excluded from that last test.
bool TamberlySetupWizard::closeIfAskingForFirstAccount()
{
    TamberlySetupWizard *open = openWizard().data();
    if (!open || !open->_openedWithoutAccount || open->_tbWizard->currentId() != TamberlyWizard::Page_ServerSetup)
        return false;
    // A question over the wizard (an untrusted certificate, say) runs inside one of its
    // steps: the wizard stays until the user has answered it.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != open->_tbWizard)
        return false;
    qCInfo(lcWizard) << "An account was set up meanwhile: closing the wizard that asks for the first one";
    // Rejecting emits the dialog's finished signal, which schedules the controller's deletion.
    // That deletion is deferred, so `open` is still valid when this call returns.
    open->_tbWizard->reject();
    return true;
}

void TamberlySetupWizard::startWizard()
{
    // A snapshot taken at opening. closeIfAskingForFirstAccount needs it because, by the time it
    // is called, the account list may no longer be empty.
    _openedWithoutAccount = AccountManager::instance()->accounts().isEmpty();
    AccountPtr account = AccountManager::createAccount();
    installCertificateHandler(account);
    // Placeholder credentials, used until slotConnectToTBUrl installs those from the sign-in page.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    account->setUrl(QUrl::fromUserInput(Theme::instance()->overrideServerUrl()));
    _tbWizard->setAccount(account);
    _tbWizard->setTBUrl(account->url().isEmpty() ? QString() : account->url().toString());

    _remoteFolder = Theme::instance()->defaultServerFolder();

    QString localFolder = Theme::instance()->defaultClientFolder();
    // A relative default is placed under the home directory: a folder named "Files" becomes the
    // home path followed by "/Files". An absolute path is left alone.
    if (!QDir(localFolder).isAbsolute()) {
        localFolder = QDir::homePath() + QLatin1Char('/') + localFolder;
    }
    _tbWizard->setProperty("localFolder", localFolder);
    // A configured directory replaces the theme's default and is used exactly as written, without
    // the home directory step above.
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    if (!overrideLocalDir.isEmpty()) {
        _tbWizard->setProperty("localFolder", overrideLocalDir);
    }

    _tbWizard->setRemoteFolder(_remoteFolder);
    // The start page has to be set before restart(), which is what goes to it.
    _tbWizard->setStartId(TamberlyWizard::Page_ServerSetup);
    _tbWizard->restart();
    _tbWizard->adjustWizardSize();
    _tbWizard->open();
    _tbWizard->raise();
}

// Prepares the account for a new address and then starts the search. Everything left by an earlier
// attempt (proxy, TLS settings, cached connections) is replaced first, because the same account
// and network access manager are reused for each attempt.
void TamberlySetupWizard::slotCheckServer(const QString &urlString)
{
    QUrl url = QUrl::fromUserInput(urlString);
    if (!urlString.startsWith(QLatin1String("http://")) && !urlString.startsWith(QLatin1String("https://"))) {
        url.setScheme(QStringLiteral("https"));
    }
    // A password typed into the address is never stored, logged or sent with it.
    url.setUserInfo(QString());
    // Outdates callbacks of earlier checks. A redirect probe started under generation 3 finds 4
    // here after a new address is submitted, and returns without touching the account.
    ++_checkGeneration;
    qCInfo(lcWizard) << "Checking server" << Utility::redactedUrl(url);
    AccountPtr account = _tbWizard->account();
    account->setUrl(url);

    // Drops a proxy found for an earlier address.
    account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

    account->setSslConfiguration(QSslConfiguration());
    auto sslConfiguration = account->getOrCreateSslConfig();
    // The certificate and its private key are set as a pair; a null certificate means the user
    // supplied none, and neither is set.
    if (!_tbWizard->clientCertificate.isNull()) {
        sslConfiguration.setLocalCertificate(_tbWizard->clientCertificate);
        sslConfiguration.setPrivateKey(_tbWizard->clientKey);
    }
    // Authorities from the user's bundle are added to the system's, not put in their place, so
    // servers with publicly issued certificates still verify.
    auto caCertificates = QSslConfiguration::systemCaCertificates();
    caCertificates.append(_tbWizard->clientCaCertificates);
    sslConfiguration.setCaCertificates(caCertificates);
    account->setSslConfiguration(sslConfiguration);

    // New TCP and TLS connections for the new address and its certificates.
    account->networkAccessManager()->clearAccessCache();

    // Both branches end in slotFindServer and neither calls it directly from here. The lookup
    // reports back later, and the other branch queues the call, so this slot returns before a job
    // is created.
    if (ClientProxy::isUsingSystemDefault()) {
        qCDebug(lcWizard) << "Trying to look up system proxy";
        ClientProxy::lookupSystemProxyAsync(
            account->url(), this, [this](const QNetworkProxy &proxy) { slotSystemProxyLookupDone(proxy); });
    } else {
        // DefaultProxy makes the manager use the application-wide proxy instead of the NoProxy set
        // above.
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        QMetaObject::invokeMethod(this, &TamberlySetupWizard::slotFindServer, Qt::QueuedConnection);
    }
}

void TamberlySetupWizard::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (proxy.type() != QNetworkProxy::NoProxy) {
        qCInfo(lcWizard) << "Setting QNAM proxy to be system proxy" << ClientProxy::printQNetworkProxy(proxy);
    } else {
        qCInfo(lcWizard) << "No system proxy set by OS";
    }
    // Applied even when the answer is NoProxy; the test above only chooses the log message.
    _tbWizard->account()->networkAccessManager()->setProxy(proxy);
    slotFindServer();
}

// First search at the account's current URL. The proxy must already be set, as the job's requests
// go through the account's network access manager.
void TamberlySetupWizard::slotFindServer()
{
    AccountPtr account = _tbWizard->account();
    // The real credentials come after the sign-in page.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));

    auto *job = new CheckServerJob(account, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &TamberlySetupWizard::slotFoundServer);
    // A miss is not yet an error: it leads to the redirect probe, whose second check reports to
    // slotNoServerFound instead. The search therefore runs at most twice per address and cannot
    // loop. A timeout skips the probe and is shown at once.
    connect(job, &CheckServerJob::instanceNotFound, this, &TamberlySetupWizard::slotFindServerBehindRedirect);
    connect(job, &CheckServerJob::timeout, this, &TamberlySetupWizard::slotNoServerFoundTimeout);
    // 30 seconds for https, 10 for plain http.
    job->setTimeout(account->url().scheme() == QLatin1String("https") ? 30 * 1000 : 10 * 1000);
    job->start();
}

void TamberlySetupWizard::slotFindServerBehindRedirect()
{
    AccountPtr account = _tbWizard->account();
    // Captured by the callbacks below and compared with the member, which a newer check will have
    // increased.
    const quint64 generation = _checkGeneration;

    // A plain GET of the address, to follow permanent redirects to where the server is.
    auto *redirectCheckJob = account->sendRequest("GET", account->url());
    // Where the address leads is the question: another host or scheme is an answer. The
    // account has no credentials yet, and none would go to another origin.
    redirectCheckJob->setRedirectsStayAtAccountOrigin(false);
    // Caps the probe at two seconds without lengthening a shorter limit: 30000 ms becomes 2000,
    // while 1000 stays 1000.
    redirectCheckJob->setTimeout(qMin(redirectProbeTimeoutMs, int(redirectCheckJob->timeoutMsec())));

    // Only an unbroken run of permanent redirects from the first request moves the
    // account; the first temporary one ends the adoption.
    auto permanentRedirects = std::make_shared<int>(0);
    connect(redirectCheckJob, &AbstractNetworkJob::redirected, this,
        [this, permanentRedirects, account, generation](QNetworkReply *reply, const QUrl &targetUrl, int count) {
            if (generation != _checkGeneration) {
                return;
            }
            const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // `count` is taken as zero-based. For the sequence 301, 302, 301 the first matches 0
            // and raises the counter to 1; the second matches 1 but is temporary, so the counter
            // stays; the third arrives with 2 against 1 and is ignored. The account keeps the
            // target of the first.
            if (count == *permanentRedirects && (httpCode == 301 || httpCode == 308)) {
                qCInfo(lcWizard) << Utility::redactedUrl(account->url()) << " was redirected to"
                                 << Utility::redactedUrl(targetUrl);
                QUrl target = targetUrl;
                // Login data embedded in a redirect target must not become part of the account's
                // URL.
                target.setUserInfo(QString());
                account->setUrl(target);
                ++*permanentRedirects;
            }
        });
    // Runs the second check whether or not the probe moved the account, against whatever URL it
    // now has. The generation test keeps an outdated probe from starting a check alongside a newer
    // one.
    connect(redirectCheckJob, &SimpleNetworkJob::finishedSignal, this, [this, account, generation] {
        if (generation != _checkGeneration) {
            return;
        }
        auto *job = new CheckServerJob(account, this);
        job->setIgnoreCredentialFailure(true);
        connect(job, &CheckServerJob::instanceFound, this, &TamberlySetupWizard::slotFoundServer);
        connect(job, &CheckServerJob::instanceNotFound, this, &TamberlySetupWizard::slotNoServerFound);
        connect(job, &CheckServerJob::timeout, this, &TamberlySetupWizard::slotNoServerFoundTimeout);
        job->setTimeout(account->url().scheme() == QLatin1String("https") ? 30 * 1000 : 10 * 1000);
        job->start();
    });
}

// Reached from either check. The log is shown as HTML, so text reported by the server is escaped
// before it is inserted.
void TamberlySetupWizard::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    auto *theme = Theme::instance();
    _tbWizard->appendToConfigurationLog(
        tr("<font color=\"green\">Successfully connected to %1: %2 version %3 (%4)</font><br/><br/>")
            .arg(Utility::escape(url.toString()), Utility::escape(theme->appNameGUI()),
                Utility::escape(CheckServerJob::versionString(info)), Utility::escape(CheckServerJob::version(info))));

    AccountPtr account = _tbWizard->account();
    account->setServerVersion(CheckServerJob::version(info));
    // The check may itself have ended at another address. The account has to take it over before
    // slotDetermineAuthType, whose job works on the account.
    if (url != account->url()) {
        qCInfo(lcWizard) << Utility::redactedUrl(account->url()) << " was redirected to" << Utility::redactedUrl(url);
        account->setUrl(url);
    }
    slotDetermineAuthType();
}

void TamberlySetupWizard::slotNoServerFound(QNetworkReply *reply)
{
    // The failed job's own message is preferred, with the reply's as a fallback. sender() is
    // meaningful only while this runs as a slot, so a direct call would take the fallback.
    auto *job = qobject_cast<CheckServerJob *>(sender());
    AccountPtr account = _tbWizard->account();

    QString msg;
    if (!account->url().isValid()) {
        msg = tr("Invalid URL");
    } else {
        msg = tr("Failed to connect to %1 at %2:<br/>%3")
                  .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(account->url().toString()),
                      Utility::escape(job ? job->errorString() : reply->errorString()));
    }
    const bool isDowngradeAdvised = checkDowngradeAdvised(reply);
    _tbWizard->displayError(msg, isDowngradeAdvised);

    // The certificate question may come again for the same address.
    account->resetRejectedCertificates();
}

// Passes false, so a timeout never leads to an offer of plain HTTP; there is no reply here from
// which to judge that.
void TamberlySetupWizard::slotNoServerFoundTimeout(const QUrl &url)
{
    _tbWizard->displayError(tr("Timeout while trying to connect to %1 at %2.")
                                .arg(Utility::escape(Theme::instance()->appNameGUI()), Utility::escape(url.toString())),
        false);
}

void TamberlySetupWizard::slotDetermineAuthType()
{
    auto *job = new DetermineAuthTypeJob(_tbWizard->account(), this);
    // The answer goes straight to the dialog, which continues from there; the controller next acts
    // when connectToTBUrl is emitted.
    connect(job, &DetermineAuthTypeJob::authType, _tbWizard, &TamberlyWizard::setAuthType);
    job->start();
}

// Tests the chosen sign-in in two requests: the first learns the user's id and display name, the
// second, in testTBConnect, accesses the WebDAV root. They are chained because the user has to be
// set on the account before the second one starts.
void TamberlySetupWizard::slotConnectToTBUrl(const QString &url)
{
    qCInfo(lcWizard) << "Connect to url: " << url;
    AbstractCredentials *creds = _tbWizard->getCredentials();
    if (!creds) {
        qCWarning(lcWizard) << "No sign-in page chose credentials";
        return;
    }
    // Each sign-in attempt gets the full redirect allowance; the counter is not reset inside
    // testTBConnect, which also runs after each followed redirect.
    _davRedirects = 0;
    AccountPtr account = _tbWizard->account();
    account->setCredentials(creds);

    auto *fetchUserNameJob = new JsonApiJob(account, QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(fetchUserNameJob, &JsonApiJob::jsonReceived, this,
        [this, url, account, fetchUserNameJob](const QJsonDocument &json, int statusCode) {
            if (statusCode != 100) {
                qCWarning(lcWizard) << "Could not fetch username.";
            }
            fetchUserNameJob->deleteLater();
            // The wizard may have moved to another account (a restart) meanwhile.
            if (account != _tbWizard->account()) {
                return;
            }
            // Missing levels in the JSON yield empty objects, so an unexpected body gives empty
            // strings here, not a failure.
            const auto objData =
                json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
            const auto userId = objData.value(QStringLiteral("id")).toString();
            const auto displayName = objData.value(QStringLiteral("display-name")).toString();
            account->setDavUser(userId);
            account->setDavDisplayName(displayName);

            _tbWizard->setField(QStringLiteral("TBUrl"), url);
            _tbWizard->appendToConfigurationLog(
                tr("Trying to connect to %1 at %2 …").arg(Theme::instance()->appNameGUI(), url));
            testTBConnect();
        });
    fetchUserNameJob->start();
}

// Sends an authenticated PROPFIND to the root. Success moves the dialog on directly, while
// failures go to slotAuthError, which may change the account's URL and call this again.
void TamberlySetupWizard::testTBConnect()
{
    auto *job = new PropfindJob(_tbWizard->account(), QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects are judged in slotAuthError: the credentials must not follow them blindly.
    job->setFollowRedirects(false);
    job->setProperties(QList<QByteArray>() << "getlastmodified");
    connect(job, &PropfindJob::result, _tbWizard, &TamberlyWizard::successfulStep);
    connect(job, &PropfindJob::finishedWithError, this, &TamberlySetupWizard::slotAuthError);
    job->start();
}

// Sorts a failed PROPFIND into a redirect, "not found", another network error, or an invalid
// response. The redirect is tested first because Qt reports an unfollowed redirect without a
// network error, which would otherwise land in the last branch.
void TamberlySetupWizard::slotAuthError()
{
    QString errorMsg;

    auto *job = qobject_cast<PropfindJob *>(sender());
    if (!job) {
        qCWarning(lcWizard) << "Cannot check for authed redirects. This slot should be invoked from PropfindJob!";
        return;
    }
    QNetworkReply *reply = job->reply();
    AccountPtr account = _tbWizard->account();

    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectUrl.isEmpty()) {
        // A Location header may hold just a path; it is resolved against the URL that was
        // requested, so that scheme and host can be compared below.
        if (redirectUrl.isRelative()) {
            redirectUrl = reply->url().resolved(redirectUrl);
        }
        qCInfo(lcWizard) << "Authed request was redirected to" << Utility::redactedUrl(redirectUrl);

        // The credentials go along with the next request: only to the same scheme and
        // host, never elsewhere, and not for ever.
        const QUrl base = baseUrlOfDavRedirect(redirectUrl, account->davPath());
        // Values 0 to 9 of the counter pass, so ten redirects are followed and the eleventh is
        // reported as an error, as is a target with no usable base or on another scheme or host.
        if (!base.isEmpty() && sameSchemeAndHost(account->url(), base) && _davRedirects < maxWizardDavRedirects) {
            ++_davRedirects;
            QUrl newUrl = base;
            newUrl.setUserInfo(QString());
            qCInfo(lcWizard) << "Setting account url to" << newUrl.toString();
            account->setUrl(newUrl);
            testTBConnect();
            return;
        }
        errorMsg = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is "
                      "misconfigured.")
                       .arg(Utility::escape(redirectUrl.toString()));

    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // The server answered "not found" to an authenticated request: the credentials
        // were accepted.
        _tbWizard->successfulStep();
        return;

    } else if (reply->error() != QNetworkReply::NoError) {
        auto *creds = account->credentials();
        if (creds && !creds->stillValid(reply)) {
            // The server refused the credentials: most often a mistyped password.
            errorMsg = tr("The server did not accept the user name or password. Check both and try again.");
        } else {
            // The server's own words, shown as text: a label that opens links must not
            // carry links a server wrote.
            errorMsg = Utility::escape(job->errorStringParsingBody());
        }

    } else {
        errorMsg = tr("There was an invalid response to an authenticated WebDAV request");
    }

    _tbWizard->bringToTop();
    // Stepping back has to come before displayError: the error then belongs to the page the user
    // returns to, and the currentId() test below sees that page.
    if (_tbWizard->currentId() == TamberlyWizard::Page_Flow2AuthCreds) {
        _tbWizard->back();
    }
    // Plain HTTP can be offered only on the server page; on other pages the reply is not even
    // examined.
    _tbWizard->displayError(
        errorMsg, _tbWizard->currentId() == TamberlyWizard::Page_ServerSetup && checkDowngradeAdvised(reply));
}

// Tells whether retrying over plain HTTP may be offered after a failed https request. A refused
// connection gives true, unless the reply carries the Strict-Transport-Security header.
bool TamberlySetupWizard::checkDowngradeAdvised(QNetworkReply *reply)
{
    if (reply->url().scheme() != QLatin1String("https")) {
        return false;
    }
    // These outcomes do not point to https as the problem: success, 404 and 401 mean the server
    // answered over it, and an unknown host would be just as unknown over http.
    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::HostNotFoundError:
        return false;
    default:
        break;
    }
    // A server that demands HTTPS (Strict-Transport-Security) must never be downgraded.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

} // namespace TBK
