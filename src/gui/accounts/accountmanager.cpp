#include "accounts/accountmanager.h"

#include "accounts/proxyauthhandler.h"
#include "base/userprompt.h"
#include "creds/credentialsfactory.h"
#include "creds/webflowcredentials.h"
#include "tls/sslapprovalscopes.h"
#include "tls/ssldialogerrorhandler.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/cookiejar.h"
#include "config/configfile.h"
#include "creds/httpcredentials.h"
#include "encryption/clientsideencryption.h"
#include "networkjobs/simpleapijob.h"

#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSettings>
#include <QSslCertificate>

namespace TBK {

Q_LOGGING_CATEGORY(lcAccountManager, "pellaris.gui.account.manager", QtInfoMsg)

namespace {
const QString accountsC = QStringLiteral("Accounts");
const QString versionC = QStringLiteral("version");
const QString urlC = QStringLiteral("url");
const QString davUserC = QStringLiteral("dav_user");
const QString displayNameC = QStringLiteral("displayName");
const QString serverVersionC = QStringLiteral("serverVersion");
const QString serverColorC = QStringLiteral("serverColor");
const QString serverTextColorC = QStringLiteral("serverTextColor");
const QString skipE2eeC = QStringLiteral("skipE2eeMetadataChecksumValidation");
const QString authTypeC = QStringLiteral("authType");
const QString userC = QStringLiteral("user");
const QString httpUserC = QStringLiteral("http_user");
// Where a login-flow account's password came from (HttpCredentials::holdsAppPassword).
const QString webflowLoginC = QStringLiteral("webflow_login");
const QString generalC = QStringLiteral("General");
const QString caCertsKeyC = QStringLiteral("CaCertificates");
const QString appPasswordPathC = QStringLiteral("/ocs/v2.php/core/apppassword");

constexpr int maxAccountsVersion = 2;
constexpr int maxAccountVersion = 1;

/// Secrets never live in the settings file; a key that names one is not read from an
/// account group (a legacy client or an older version may have written it there).
bool isSecretKey(const QString &key)
{
    const QString lower = key.toLower();
    return lower.contains(QLatin1String("password")) || lower.contains(QLatin1String("passwd")) ||
        lower.endsWith(QLatin1String("_pass")) || lower.contains(QLatin1String("token")) ||
        lower.contains(QLatin1String("secret"));
}
} // namespace

AccountManager *AccountManager::instance()
{
    static AccountManager instance;
    return &instance;
}

void AccountManager::setForceLegacyImport(bool forceLegacyImport)
{
    if (_forceLegacyImport == forceLegacyImport) {
        return;
    }
    _forceLegacyImport = forceLegacyImport;
    emit forceLegacyImportChanged();
}

AccountStatePtr AccountManager::account(const QString &name)
{
    for (const auto &state : qAsConst(_accounts)) {
        if (state->account()->displayName() == name) {
            return state;
        }
    }
    return {};
}

AccountStatePtr AccountManager::accountFromUserId(const QString &id) const
{
    for (const auto &state : _accounts) {
        const auto account = state->account();
        const bool withPort = id.split(QLatin1Char(':')).size() >= 2;
        const int port = withPort ? account->url().port() : -1;
        const QString portSuffix =
            (port <= 0 || port == 80 || port == 443) ? QString() : QLatin1Char(':') + QString::number(port);
        const QString candidate =
            QStringLiteral("%1@%2").arg(account->davUser(), account->url().host(QUrl::FullyDecoded)) + portSuffix;
        if (candidate == id) {
            return state;
        }
    }
    return {};
}

bool AccountManager::isAccountIdAvailable(const QString &id) const
{
    if (_additionalBlockedAccountIds.contains(id)) {
        return false;
    }
    for (const auto &state : _accounts) {
        if (state->account()->id() == id) {
            return false;
        }
    }
    return true;
}

QString AccountManager::generateFreeAccountId() const
{
    // Each id is looked up once: asking isAccountIdAvailable for 0, 1, 2, ... made adding
    // n accounts take n^3 steps.
    QSet<QString> taken = _additionalBlockedAccountIds;
    for (const auto &state : _accounts) {
        taken.insert(state->account()->id());
    }
    for (int i = 0;; ++i) {
        const QString id = QString::number(i);
        if (!taken.contains(id)) {
            return id;
        }
    }
}

AccountPtr AccountManager::createAccount()
{
    AccountPtr account = Account::create();
    // Certificates the system does not trust are asked about in the "Untrusted
    // Certificate" dialog; the account owns its handler.
    account->setSslErrorHandler(new SslDialogErrorHandler);
    connect(account.data(), &Account::proxyAuthenticationRequired, ProxyAuthHandler::instance(),
        &ProxyAuthHandler::handleProxyAuthenticationRequired);
    return account;
}

AccountState *AccountManager::addAccount(const AccountPtr &newAccount)
{
    QString id = newAccount->id();
    if (id.isEmpty() || !isAccountIdAvailable(id)) {
        id = generateFreeAccountId();
    }
    newAccount->setProperty("id", id);
    auto *newAccountState = new AccountState(newAccount);
    addAccountState(newAccountState);
    return newAccountState;
}

void AccountManager::addAccountState(AccountState *accountState)
{
    connect(accountState->account().data(), &Account::wantsAccountSaved, this, &AccountManager::saveAccount);
    AccountStatePtr ptr(accountState);
    _accounts.append(ptr);
    accountState->trySignIn();
    emit accountAdded(accountState);
}

void AccountManager::deleteAccount(AccountState *account)
{
    removeAccount(account, true);
}

void AccountManager::deleteAccountKeepingAppPassword(AccountState *account)
{
    removeAccount(account, false);
}

void AccountManager::removeAccount(AccountState *account, bool revokeAppPassword)
{
    auto it = std::find_if(
        _accounts.begin(), _accounts.end(), [account](const AccountStatePtr &s) { return s.data() == account; });
    if (it == _accounts.end()) {
        return;
    }
    const AccountStatePtr keep = *it;
    _accounts.erase(it);
    const auto acc = keep->account();
    // A removed account is never written again, whatever its requests still in flight
    // report (a refused one asks for the account to be saved).
    disconnect(acc.data(), nullptr, this, nullptr);

    // Its sign-in, waiting or open, ends now, not once the revocation below is answered: a
    // login finished for an account that is gone would leave an app password behind.
    if (auto *webFlow = qobject_cast<WebFlowCredentials *>(acc->credentials())) {
        webFlow->endSignIn();
    }

    QFile::remove(acc->cookieJarPath());
    {
        auto settings = ConfigFile::settingsWithGroup(accountsC);
        settings->remove(acc->id());
        settings->sync();
    }
    acc->e2e()->forgetSensitiveData(acc);

    // Every secret the program stored for the account leaves the keychain; other
    // credentials than the HTTP ones keep nothing beyond what they forget.
    const auto forgetCredentials = [](const AccountPtr &account) {
        if (auto *http = qobject_cast<HttpCredentials *>(account->credentials())) {
            http->forgetForGood();
        } else if (auto *creds = account->credentials()) {
            creds->forgetSensitiveData();
        }
    };
    // Only an app password the program obtained is revoked: the user's own login
    // password cannot be, and is none of the server's app passwords to talk about.
    const auto *httpCreds = qobject_cast<HttpCredentials *>(acc->credentials());
    if (revokeAppPassword && httpCreds && httpCreds->holdsAppPassword()) {
        // The revocation authenticates with the app password it revokes: the credentials
        // (and their keychain entry) go only once the server answered.
        // (An OCS request on the server itself: a path below the WebDAV root would name a
        // user file.)
        const QString accountName = acc->prettyName();
        auto *job = new SimpleApiJob(acc, appPasswordPathC);
        job->setVerb(SimpleApiJob::Verb::Delete);
        connect(job, &SimpleApiJob::resultReceived, acc.data(), [acc, accountName, forgetCredentials](int httpCode) {
            forgetCredentials(acc);
            if (httpCode == 200) {
                qCInfo(lcAccountManager) << "The app password of the removed account" << accountName << "was revoked";
                return;
            }
            qCWarning(lcAccountManager) << "The app password of the removed account" << accountName
                                        << "could not be revoked, HTTP status" << httpCode;
            tellAppPasswordNotRevoked(accountName, httpCode);
        });
        job->start();
    } else {
        forgetCredentials(acc);
    }

    emit accountSyncConnectionRemoved(keep.data());
    emit accountRemoved(keep.data());
}

void AccountManager::tellAppPasswordNotRevoked(const QString &accountName, int httpCode)
{
    const QString reason =
        httpCode == 0 ? tr("the server did not answer") : tr("the server answered with HTTP status %1").arg(httpCode);
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("App password not revoked"),
        tr("The account %1 was removed from this computer, but its app password could not be revoked on the "
           "server: %2.\n\nRevoke it in the security settings of your account on the server's web page.")
            .arg(accountName, reason));
}

void AccountManager::shutdown()
{
    const auto accountsCopy = _accounts;
    _accounts.clear();
    for (const auto &state : accountsCopy) {
        // A sign-in of an account that goes ends with it: its open Login window holds the
        // account, which would keep the one sign-in turn from every account after it.
        if (auto *webFlow = qobject_cast<WebFlowCredentials *>(state->account()->credentials())) {
            webFlow->endSignIn();
        }
        emit accountRemoved(state.data());
        emit removeAccountFolders(state.data());
    }
}

// ---- settings ----

void AccountManager::newerVersionSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = ConfigFile::settingsWithGroup(accountsC);
    const int accountsVersion = settings->value(versionC, 0).toInt();
    if (accountsVersion > maxAccountsVersion) {
        deleteKeys->append(settings->group());
        return;
    }
    const auto groups = settings->childGroups();
    for (const auto &accountId : groups) {
        settings->beginGroup(accountId);
        const int accountVersion = settings->value(versionC, 1).toInt();
        if (accountVersion > maxAccountVersion) {
            ignoreKeys->append(settings->group());
        }
        settings->endGroup();
    }
}

void AccountManager::save(bool saveCredentials)
{
    // Persisting an account's credentials asks for that account to be saved: it is, here,
    // in the one write below. Answered each on its own, n accounts rewrote the whole file n
    // times, and a quit with hundreds of them took minutes.
    const QScopedValueRollback<bool> savingAll(_savingAll, true);
    auto settings = ConfigFile::settingsWithGroup(accountsC);
    settings->setValue(versionC, maxAccountsVersion);
    for (const auto &state : qAsConst(_accounts)) {
        settings->beginGroup(state->account()->id());
        saveAccountHelper(state->account().data(), *settings, saveCredentials);
        settings->endGroup();
    }
    settings->sync();
    qCInfo(lcAccountManager) << "Saved all account settings, status:" << settings->status();
}

void AccountManager::saveAccount(Account *account)
{
    // Only a registered account has a group to write: a removed one stays removed.
    if (!account || _savingAll ||
        std::none_of(_accounts.cbegin(), _accounts.cend(),
            [account](const AccountStatePtr &state) { return state->account().data() == account; })) {
        return;
    }
    qCDebug(lcAccountManager) << "Saving account" << account->url();
    auto settings = ConfigFile::settingsWithGroup(accountsC);
    settings->beginGroup(account->id());
    saveAccountHelper(account, *settings, false);
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account settings, status:" << settings->status();
}

void AccountManager::saveAccountState(AccountState *accountState)
{
    if (!accountState) {
        return;
    }
    qCDebug(lcAccountManager) << "Saving account state" << accountState->account()->url();
    auto settings = ConfigFile::settingsWithGroup(accountsC);
    settings->beginGroup(accountState->account()->id());
    settings->endGroup();
    settings->sync();
    qCDebug(lcAccountManager) << "Saved account state settings, status:" << settings->status();
}

void AccountManager::saveAccountHelper(Account *account, QSettings &settings, bool saveCredentials)
{
    qCDebug(lcAccountManager) << "Saving settings to" << settings.fileName();
    settings.setValue(versionC, maxAccountVersion);
    settings.setValue(urlC, account->url().toString());
    settings.setValue(davUserC, account->property("davUser").toString());
    settings.setValue(displayNameC, account->davDisplayName());
    settings.setValue(serverVersionC, account->serverVersion());
    settings.setValue(serverColorC, account->headerColor());
    settings.setValue(serverTextColorC, account->headerTextColor());
    if (account->skipE2eeMetadataChecksumValidationFlag()) {
        settings.setValue(skipE2eeC, true);
    } else {
        settings.remove(skipE2eeC);
    }

    if (auto *creds = account->credentials()) {
        if (saveCredentials) {
            // Secrets go to the keychain; only the settings map reaches this file.
            creds->persist();
        }
        for (auto it = account->_settingsMap.constBegin(); it != account->_settingsMap.constEnd(); ++it) {
            // A setting the credentials dropped goes from the file too. Key material is never
            // written: a bundle an earlier version left in the file stays there only until the
            // credentials have moved it into the keychain (see below).
            if (!it.value().isValid()) {
                settings.remove(it.key());
            } else if (!isKeyMaterial(it.key(), it.value())) {
                settings.setValue(it.key(), it.value());
            }
        }
        // Earlier versions kept a client certificate's PKCS#12 bundle here (also under the
        // name of the authentication type an account had before): only one the credentials
        // still read stays, until they moved it into the keychain.
        for (const auto &key : settings.childKeys()) {
            if (key.endsWith(QLatin1String("_clientCertPkcs12")) && !account->_settingsMap.value(key).isValid()) {
                settings.remove(key);
            }
        }
        settings.setValue(authTypeC, creds->authType());
        if (account->_settingsMap.contains(httpUserC)) {
            settings.setValue(userC, account->_settingsMap.value(httpUserC));
        }
    }

    settings.beginGroup(generalC);
    qCInfo(lcAccountManager) << "Saving " << account->approvedCerts().count() << " unknown certs.";
    QByteArray certs;
    for (const auto &cert : account->approvedCerts()) {
        certs += cert.toPem() + '\n';
    }
    if (!certs.isEmpty()) {
        settings.setValue(caCertsKeyC, certs);
    }
    const QStringList certScopes = SslApprovalScopes::entries(*account);
    if (!certScopes.isEmpty()) {
        settings.setValue(QLatin1String(SslApprovalScopes::settingsKey), certScopes);
    }
    settings.endGroup();

    if (auto *jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar())) {
        qCInfo(lcAccountManager) << "Saving cookies." << account->cookieJarPath();
        if (!jar->save(account->cookieJarPath())) {
            qCWarning(lcAccountManager) << "Failed to save cookies to" << account->cookieJarPath();
        }
    }
}

AccountPtr AccountManager::loadAccountHelper(QSettings &settings)
{
    const QVariant urlConfig = settings.value(urlC);
    if (!urlConfig.isValid()) {
        qCWarning(lcAccountManager) << "No URL for account " << settings.group();
        return {};
    }

    auto acc = createAccount();

    QString authType = settings.value(authTypeC).toString();
    if (authType == QLatin1String("dummy") || authType.isEmpty()) {
        if (settings.contains(httpUserC)) {
            authType = QStringLiteral("http");
        } else if (settings.contains(QStringLiteral("shibboleth_shib_user"))) {
            authType = QStringLiteral("shibboleth");
        } else if (settings.contains(QStringLiteral("webflow_user"))) {
            authType = QStringLiteral("webflow");
        }
    }

    QUrl url = urlConfig.toUrl();
    if (!url.userInfo().isEmpty()) {
        // A password written into the address (a hand-edited or another client's file) would
        // be saved again in the clear and go with every request; the account signs in with
        // its own credentials, so the address keeps neither name nor password.
        qCWarning(lcAccountManager) << "Dropped the user information written into the address of account"
                                    << settings.group();
        url.setUserInfo(QString());
    }
    acc->setUrl(url);

    // Basic-auth accounts of earlier versions sign in through the login flow now; their
    // settings move over, and the web-flow credentials find the keychain entry under the
    // earlier key format on their first read.
    if (authType == QLatin1String("http")) {
        authType = QStringLiteral("webflow");
        acc->_settingsMap.insert(authTypeC, authType);
        for (const auto &key : settings.childKeys()) {
            if (key.startsWith(QLatin1String("http_")) && !isSecretKey(key)) {
                acc->_settingsMap.insert(QStringLiteral("webflow_") + key.mid(5), settings.value(key));
            }
        }
        // Their password is the user's own login password (see HttpCredentials::holdsAppPassword),
        // also where an earlier version did not record it.
        if (!acc->_settingsMap.contains(webflowLoginC)) {
            acc->_settingsMap.insert(webflowLoginC, QStringLiteral("password"));
        }
    }

    qCInfo(lcAccountManager) << "Account for" << acc->url() << "using auth type" << authType;

    acc->setServerVersion(settings.value(serverVersionC).toString());
    acc->setServerColors(
        settings.value(serverColorC).value<QColor>(), settings.value(serverTextColorC).value<QColor>());
    acc->setSkipE2eeMetadataChecksumValidationFlag(settings.value(skipE2eeC, false).toBool());
    acc->_settingsMap.insert(userC, settings.value(userC));
    acc->setDavDisplayName(settings.value(displayNameC, QString()).toString());
    acc->setProperty("davUser", settings.value(davUserC).toString());

    const QString authTypePrefix = authType + QLatin1Char('_');
    for (const auto &key : settings.childKeys()) {
        if (key.startsWith(authTypePrefix) && !isSecretKey(key)) {
            acc->_settingsMap.insert(key, settings.value(key));
        }
    }

    acc->setCredentials(CredentialsFactory::create(authType));

    settings.beginGroup(generalC);
    const auto certs = QSslCertificate::fromData(settings.value(caCertsKeyC).toByteArray());
    qCInfo(lcAccountManager) << "Restored: " << certs.count() << " unknown certs.";
    acc->setApprovedCerts(certs);
    SslApprovalScopes::setEntries(*acc, settings.value(QLatin1String(SslApprovalScopes::settingsKey)).toStringList());
    settings.endGroup();

    return acc;
}

bool AccountManager::isKeyMaterial(const QString &key, const QVariant &value)
{
    // The bundle by its name (its bytes are binary and may be wrapped any way), a key by
    // its PEM armour, which holds also for an encrypted one.
    return key.endsWith(QLatin1String("clientCertPkcs12"), Qt::CaseInsensitive) ||
        value.toByteArray().contains("PRIVATE KEY-----");
}

QString AccountManager::describeUnreadableAccount(const QSettings &settings, const QString &accountId)
{
    QString user = settings.value(davUserC).toString();
    if (user.isEmpty()) {
        user = settings.value(QStringLiteral("webflow_user")).toString();
    }
    const QString name = settings.value(displayNameC).toString();
    if (!name.isEmpty() && name != user) {
        user = user.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, user);
    }
    return user.isEmpty() ? tr("account %1").arg(accountId) : tr("account %1 of %2").arg(accountId, user);
}

QString AccountManager::restoreProblemsText() const
{
    const auto &problems = _restoreProblems;
    if (!problems.any()) {
        return QString();
    }
    QStringList parts;
    if (problems.damagedFile) {
        parts.append(tr("The settings file %1 is damaged: what it held past the damage is lost.")
                         .arg(QStringLiteral("<i>%1</i>").arg(ConfigFile().configFile().toHtmlEscaped())));
    }
    if (!problems.unreadableAccounts.isEmpty()) {
        QStringList names;
        for (const auto &name : problems.unreadableAccounts) {
            names.append(name.toHtmlEscaped());
        }
        parts.append(tr("These accounts could not be read and are not used: %1. Add them again, or put the copy "
                        "of the settings file back while the program is not running.")
                         .arg(names.join(QStringLiteral(", "))));
    }
    parts.append(problems.copyOfFile.isEmpty()
            ? tr("No copy of the file could be made.")
            : tr("A copy of the file as it was is kept in %1.")
                  .arg(QStringLiteral("<i>%1</i>").arg(problems.copyOfFile.toHtmlEscaped())));
    return parts.join(QStringLiteral("<br><br>"));
}

AccountManager::AccountsRestoreResult AccountManager::restore(bool alsoRestoreLegacySettings)
{
    QStringList skipSettingsKeys;
    newerVersionSettingsKeys(&skipSettingsKeys, &skipSettingsKeys);
    // The blocked ids are those of the file as it is now read.
    _additionalBlockedAccountIds.clear();

    _restoreProblems = RestoreProblems();
    _legacyImportsWithoutCertificate.clear();
    _legacyImportedAccounts.clear();
    _legacyAccountsNotRead.clear();
    _legacyAccountsLeftOut = 0;
    _legacyFoldersOfAccountsLeftOut = 0;
    _legacyAccountGroups.clear();

    auto settings = ConfigFile::settingsWithGroup(accountsC);
    // A file that does not parse whole (cut short, say) still gives what it holds; the
    // settings it lost are reported below, with the copy of the file as it was when it
    // was first read (writes since may have dropped the broken part).
    QString damagedCopy;
    const bool damaged =
        ConfigFile::takeSettingsFileDamage(&damagedCopy) || settings->status() == QSettings::FormatError;
    if ((settings->status() != QSettings::NoError && settings->status() != QSettings::FormatError) ||
        !settings->isWritable()) {
        qCWarning(lcAccountManager) << "Could not read settings from" << settings->fileName() << settings->status();
        return RestoreFailed;
    }
    if (skipSettingsKeys.contains(settings->group())) {
        qCWarning(lcAccountManager) << "Accounts structure is too new, ignoring";
        return RestoreNewerSkipped;
    }
    const auto reportProblems = qScopeGuard([this, damaged, damagedCopy] {
        _restoreProblems.damagedFile = damaged;
        if (damaged || !_restoreProblems.unreadableAccounts.isEmpty()) {
            _restoreProblems.copyOfFile = !damagedCopy.isEmpty() ? damagedCopy : ConfigFile::keepCopyOfSettingsFile();
            qCWarning(lcAccountManager) << "Settings file damaged:" << damaged
                                        << "; accounts that could not be read:" << _restoreProblems.unreadableAccounts
                                        << "; a copy of the file is kept in" << _restoreProblems.copyOfFile;
        }
    });

    // A damaged file imports nothing of another client: its accounts may well be
    // in the part that was lost.
    if (settings->childGroups().isEmpty() && !settings->contains(versionC) && alsoRestoreLegacySettings && !damaged) {
        settings.reset();
        restoreFromLegacySettings();
        return RestoreLegacyImported;
    }

    auto result = RestoreDone;
    const auto groups = settings->childGroups();
    for (const auto &accountId : groups) {
        settings->beginGroup(accountId);
        if (skipSettingsKeys.contains(settings->group())) {
            qCInfo(lcAccountManager) << "Account" << accountId << "is too new, ignoring";
            _additionalBlockedAccountIds.insert(accountId);
            result = RestoreNewerSkipped;
        } else if (!settings->contains(urlC)) {
            // Its id stays taken: the group still holds the account's other settings.
            qCWarning(lcAccountManager) << "No URL for account" << accountId;
            _additionalBlockedAccountIds.insert(accountId);
            _restoreProblems.unreadableAccounts.append(describeUnreadableAccount(*settings, accountId));
        } else if (auto acc = loadAccountHelper(*settings)) {
            acc->setProperty("id", accountId);
            auto *accState = AccountState::createRestored(acc);
            if (auto *jar = qobject_cast<CookieJar *>(acc->networkAccessManager()->cookieJar())) {
                jar->restore(acc->cookieJarPath());
            } else {
                qCWarning(lcAccountManager) << "ASSERT: the account's cookie jar is not the client's own";
            }
            addAccountState(accState);
        }
        settings->endGroup();
    }
    // Asked for on the command line, an import adds the accounts of a legacy client that
    // are not here yet: an earlier import may have left some out.
    if (forceLegacyImport() && alsoRestoreLegacySettings && !damaged) {
        settings.reset();
        restoreFromLegacySettings();
        return _legacyImportedAccounts.isEmpty() ? result : RestoreLegacyImported;
    }
    return result;
}

} // namespace TBK
