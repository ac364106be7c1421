#include "accounts/accountmanager.h"

#include "base/userprompt.h"

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/httpcredentials.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>

#include <memory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcAccountManager)

namespace {
const QString legacyCfgFileNameC = QStringLiteral("tamberly.cfg");
const QString legacyRelativeConfigLocationC = QStringLiteral("/Tamberly/tamberly.cfg");
// A settings file of a desktop client is a few kilobytes; anything far larger is not one.
constexpr qint64 maxLegacyFileSize = 4 * 1024 * 1024;

QString cutAtLastSlash(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}

QString legacyWithoutTrailingSlash(QString url)
{
    if (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    return url;
}

/// Only a regular file of bounded size is read: a link, a device or a pipe could block
/// the start or make it read what it should not. Why a file that is there is not read,
/// for the user; empty when it is read (or is not there at all).
QString whyLegacyFileIsNotRead(const QFileInfo &info)
{
    if (info.isSymLink()) {
        return AccountManager::tr("it is a symbolic link");
    }
    if (!info.exists()) {
        return QString();
    }
    if (!info.isFile()) {
        return AccountManager::tr("it is not a file");
    }
    if (!info.isReadable()) {
        return AccountManager::tr("it may not be read");
    }
    if (info.size() > maxLegacyFileSize) {
        return AccountManager::tr("it is larger than %1 MB, far more than such a file holds")
            .arg(maxLegacyFileSize / (1024 * 1024));
    }
    return QString();
}
} // namespace

std::unique_ptr<QSettings> AccountManager::openLegacyFile(const QString &path, QString *whyNot)
{
    const QFileInfo info(path);
    const QString reason = whyLegacyFileIsNotRead(info);
    if (whyNot) {
        *whyNot = reason;
    }
    if (!reason.isEmpty() || !info.exists()) {
        return {};
    }
    // That client wrote its names in UTF-8, which Qt reads as Latin-1 unless told (names
    // it escaped read the same either way).
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    return settings;
}

void AccountManager::takeLegacyKeyMaterial(const AccountPtr &account)
{
    QStringList keys;
    for (auto it = account->_settingsMap.cbegin(); it != account->_settingsMap.cend(); ++it) {
        if (isKeyMaterial(it.key(), it.value())) {
            keys.append(it.key());
        }
    }
    if (keys.isEmpty()) {
        return;
    }
    // The other program kept a bundle's password in its own keychain, out of our reach: only
    // a bundle without one opens here. The credentials read it from their own setting, which
    // is never written to the file, and unpack it; it is persisted as soon as they have read
    // it, as it is nowhere else but in memory.
    auto *credentials = qobject_cast<HttpCredentials *>(account->credentials());
    const QString bundleKey = credentials ? credentials->authType() + QStringLiteral("_clientCertPkcs12") : QString();
    // The keychain files a certificate under the user's name: without one it would never
    // get there, and be gone at the end of this run.
    const bool hasUser = !account->credentialSetting(QStringLiteral("user")).toString().isEmpty();
    bool kept = false;
    for (const auto &key : qAsConst(keys)) {
        if (key == bundleKey && hasUser) {
            QSslKey sslKey;
            QSslCertificate certificate;
            QList<QSslCertificate> caCertificates;
            if (HttpCredentials::unpackClientCertBundle(account->_settingsMap.value(key).toByteArray(), QByteArray(),
                    &sslKey, &certificate, &caCertificates) &&
                !certificate.isNull() && !sslKey.isNull()) {
                qCInfo(lcAccountManager) << "Migrate: the client certificate of account" << account->id()
                                         << "goes to the keychain";
                kept = true;
                continue;
            }
        }
        const char *reason = key != bundleKey ? ": key material is not kept in the settings"
            : hasUser                         ? ": the bundle's password is in the other program's keychain"
                                              : ": the account names no user to keep it for";
        qCWarning(lcAccountManager) << "Migrate: dropped" << key << "of account" << account->id() << reason;
        account->_settingsMap.remove(key);
    }
    if (!kept) {
        _legacyImportsWithoutCertificate.append(account->id());
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(credentials, &AbstractCredentials::fetched, credentials, [credentials, connection] {
        QObject::disconnect(*connection);
        credentials->persist();
    });
    // Refused by the keychain, the certificate is gone when the program ends (the settings
    // file does not take it): the user hears of it once, not at the next failed connection.
    auto refusal = std::make_shared<QMetaObject::Connection>();
    const QPointer<Account> guarded(account.data());
    *refusal = connect(credentials, &HttpCredentials::clientCertificateNotKept, credentials,
        [refusal, guarded](const QString &errorString) {
            QObject::disconnect(*refusal);
            qCWarning(lcAccountManager) << "Migrate: the keychain did not take the client certificate:" << errorString;
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Legacy import"),
                tr("The client certificate of %1 could not be stored in the keychain (%2). It is not kept: remove "
                   "the account and add it again to configure its certificate.")
                    .arg(guarded ? guarded->prettyName() : QString(), errorString));
        });
}

bool AccountManager::restoreFromLegacySettings()
{
    qCInfo(lcAccountManager) << "Migrate: restoreFromLegacySettings, checking settings group"
                             << Theme::instance()->appName();

    std::unique_ptr<QSettings> settings = ConfigFile::settingsWithGroup(Theme::instance()->appName());
    // Set while a legacy file (not the current settings) is the source.
    std::unique_ptr<QSettings> legacySettings;
    bool foundLegacyFile = false;

    if (settings->childKeys().isEmpty()) {
        const QString configFile = QDir::fromNativeSeparators(settings->fileName());
        const QString configFolder = cutAtLastSlash(configFile);
        const QStringList candidates {
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + legacyRelativeConfigLocationC,
            cutAtLastSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)) +
                legacyRelativeConfigLocationC,
            configFolder + QLatin1Char('/') + legacyCfgFileNameC,
            cutAtLastSlash(configFolder) + legacyRelativeConfigLocationC,
        };

        // Asked for on the command line, an import that cannot read the file it found
        // says so; otherwise such a file is passed over as one that is not there.
        QSet<QString> told;
        const auto tellUnread = [this, &told](const QString &path, const QString &reason) {
            // Two candidates can name the same file: it is told once.
            if (!forceLegacyImport() || told.contains(path)) {
                return;
            }
            told.insert(path);
            UserPrompt::notify(UserPrompt::Kind::Warning, tr("Legacy import"),
                tr("The settings file of a legacy desktop client, %1, could not be read: %2. Nothing was "
                   "imported from it.")
                    .arg(QDir::toNativeSeparators(path), reason));
        };
        for (const auto &candidate : candidates) {
            QString notRead;
            auto oCSettings = openLegacyFile(candidate, &notRead);
            if (!oCSettings) {
                qCInfo(lcAccountManager) << "Migrate: could not read old config " << candidate << notRead;
                if (!notRead.isEmpty()) {
                    tellUnread(candidate, notRead);
                }
                continue;
            }
            if (oCSettings->status() != QSettings::NoError) {
                qCInfo(lcAccountManager) << "Error reading legacy configuration file" << oCSettings->status();
                tellUnread(candidate, tr("it is damaged"));
                break;
            }
            oCSettings->beginGroup(QStringLiteral("Accounts"));
            const int accountsCount = oCSettings->childGroups().size();
            oCSettings->endGroup();

            foundLegacyFile = true;
            qCInfo(lcAccountManager) << "Migrate: checking old config " << candidate;

            if (!forceLegacyImport() && accountsCount > 0) {
                UserPrompt::Request request;
                request.kind = UserPrompt::Kind::Question;
                request.title = tr("Legacy import");
                request.text = accountsCount == 1
                    ? tr("1 account was detected from a legacy desktop client.\nShould the account be imported?")
                    : tr("%1 accounts were detected from a legacy desktop client.\nShould the accounts be imported?")
                          .arg(accountsCount);
                request.buttons = QStringList {tr("Import"), tr("Skip")};
                request.escapeButton = 1;
                if (UserPrompt::ask(request) != 0) {
                    return false;
                }
            }

            const QString overrideUrl = legacyWithoutTrailingSlash(Theme::instance()->overrideServerUrl());
            qCInfo(lcAccountManager) << "Migrate: overrideUrl" << overrideUrl;
            if (!overrideUrl.isEmpty()) {
                oCSettings->beginGroup(QStringLiteral("Accounts"));
                bool matched = false;
                const auto groups = oCSettings->childGroups();
                for (const auto &accountId : groups) {
                    oCSettings->beginGroup(accountId);
                    const QString url = legacyWithoutTrailingSlash(oCSettings->value(QStringLiteral("url")).toString());
                    const bool isSame = url == overrideUrl;
                    qCInfo(lcAccountManager)
                        << "Migrate tB config if " << url << " == " << overrideUrl << ":" << (isSame ? "Yes" : "No");
                    oCSettings->endGroup();
                    if (isSame) {
                        matched = true;
                        break;
                    }
                }
                oCSettings->endGroup();
                if (matched) {
                    legacySettings = std::move(oCSettings);
                }
            } else {
                qCInfo(lcAccountManager) << "Copy settings" << oCSettings->allKeys().size() << "keys";
                legacySettings = std::move(oCSettings);
            }

            ConfigFile::setDiscoveredLegacyConfigPath(
                QFileInfo(QFileInfo(candidate).absolutePath()).canonicalFilePath());
            break;
        }
    }

    QSettings &source = legacySettings ? *legacySettings : *settings;
    if (!source.childKeys().isEmpty()) {
        source.beginGroup(QStringLiteral("Accounts"));
        const auto childGroups = source.childGroups();
        int imported = 0;
        for (const auto &accountId : childGroups) {
            if (imported >= maxLegacyAccounts) {
                // What a file can make the program do is bounded: far more accounts than
                // a user keeps are not taken (each signs in, each has its folders).
                ++_legacyAccountsLeftOut;
                continue;
            }
            source.beginGroup(accountId);
            if (const auto acc = loadAccountHelper(source)) {
                // The legacy ids mean nothing here: each account gets the smallest free one.
                if (acc->id().isEmpty() || !isAccountIdAvailable(acc->id())) {
                    acc->setProperty("id", generateFreeAccountId());
                }
                takeLegacyKeyMaterial(acc);
                // Its folders are found under the group it had, not under its new id: "10"
                // comes before "2", and an account the other client removed leaves a gap.
                _legacyAccountGroups.insert(acc->id(), accountId);
                addAccountState(AccountState::createRestored(acc));
                ++imported;
            }
            source.endGroup();
        }
        source.endGroup();
        if (_legacyAccountsLeftOut > 0) {
            qCWarning(lcAccountManager) << "Migrate: took" << imported << "accounts, left" << _legacyAccountsLeftOut
                                        << "more out";
        }
        return true;
    }

    if (foundLegacyFile) {
        UserPrompt::tell(UserPrompt::Kind::Information, tr("Legacy import"),
            tr("Could not import accounts from legacy client configuration."));
    }
    return false;
}

} // namespace TBK
