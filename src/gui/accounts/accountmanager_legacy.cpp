#include "accounts/accountmanager.h"

#include "base/userprompt.h"

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "creds/httpcredentials.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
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

/// An address as the account is read from it (AccountManager::loadAccountHelper): without a
/// name and password written into it, which no log line shows either.
QString withoutUserInfo(const QString &address)
{
    const QUrl url(address);
    return url.userInfo().isEmpty() ? address : url.toString(QUrl::RemoveUserInfo);
}

/// Only a regular file of bounded size is read, a symbolic link followed to it: a device
/// or a pipe could block the start. Why a file that is there is not read, for the user;
/// empty when it is read (or is not there at all).
QString whyLegacyFileIsNotRead(const QFileInfo &info, bool *refusedForSize)
{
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
        *refusedForSize = true;
        return AccountManager::tr("it is larger than %1 MB, far more than such a file holds")
            .arg(maxLegacyFileSize / (1024 * 1024));
    }
    return QString();
}

/// The groups of "Accounts" as the other client numbered them: "2" before "10" (as text,
/// "10" comes first); names that are no number after those, as text.
QStringList inNumericOrder(QStringList groups)
{
    std::stable_sort(groups.begin(), groups.end(), [](const QString &a, const QString &b) {
        bool aIsNumber = false;
        bool bIsNumber = false;
        const qulonglong aNumber = a.toULongLong(&aIsNumber);
        const qulonglong bNumber = b.toULongLong(&bIsNumber);
        if (aIsNumber != bIsNumber) {
            return aIsNumber;
        }
        if (aIsNumber && aNumber != bNumber) {
            return aNumber < bNumber;
        }
        return a < b;
    });
    return groups;
}

/// The folders of each account group of a legacy client's settings, read in one pass over
/// the file's keys ("Accounts/<group>/Folders/<alias>/..."): asked group by group, the
/// settings walk every key of the file for each.
QHash<QString, int> legacyFoldersByAccount(const QSettings &legacy)
{
    QHash<QString, QSet<QString>> aliases;
    const QString accountsPrefix = QStringLiteral("Accounts/");
    const QString foldersPart = QStringLiteral("Folders");
    for (const QString &key : legacy.allKeys()) {
        if (!key.startsWith(accountsPrefix)) {
            continue;
        }
        const auto parts = key.splitRef(QLatin1Char('/'));
        if (parts.size() >= 5 && parts.at(2) == foldersPart) {
            aliases[parts.at(1).toString()].insert(parts.at(3).toString());
        }
    }
    QHash<QString, int> counts;
    for (auto it = aliases.cbegin(); it != aliases.cend(); ++it) {
        counts.insert(it.key(), it.value().size());
    }
    return counts;
}

/// Who an account is, whatever its id: its server and its user.
QString accountIdentity(const Account &account)
{
    QString user = account.davUser();
    if (user.isEmpty()) {
        user = account.credentialSetting(QStringLiteral("user")).toString();
    }
    // A sign-in may store the server's address without the "/" the other client wrote.
    return legacyWithoutTrailingSlash(account.url().toString()) + QLatin1Char('\n') + user.toLower();
}
} // namespace

std::unique_ptr<QSettings> AccountManager::openLegacyFile(const QString &path, QString *whyNot, bool *refusedForSize)
{
    const QFileInfo info(path);
    bool tooLarge = false;
    const QString reason = whyLegacyFileIsNotRead(info, &tooLarge);
    if (whyNot) {
        *whyNot = reason;
    }
    if (refusedForSize) {
        *refusedForSize = tooLarge;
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

QString AccountManager::legacyLeftOutText(int accountsLeftOut, int foldersLeftOut)
{
    QStringList parts;
    if (accountsLeftOut > 0) {
        parts << (accountsLeftOut == 1 ? tr("1 account") : tr("%1 accounts").arg(accountsLeftOut));
    }
    if (foldersLeftOut > 0) {
        parts << (foldersLeftOut == 1 ? tr("1 folder") : tr("%1 folders").arg(foldersLeftOut));
    }
    return tr("Left out, as the file holds more than a legacy desktop client could have had (only its first %1 "
              "accounts and, of those, %2 folders are taken): %3.")
        .arg(maxLegacyAccounts)
        .arg(maxLegacyFolders)
        .arg(parts.join(tr(" and ")));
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
    // Why nothing was imported, for the user: an import that fails says why.
    QString whyNot;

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
        const auto notReadBecause = [](const QString &path, const QString &reason) {
            return tr("The settings file %1 was not read: %2.").arg(QDir::toNativeSeparators(path), reason);
        };
        for (const auto &candidate : candidates) {
            QString notRead;
            bool refusedForSize = false;
            auto oCSettings = openLegacyFile(candidate, &notRead, &refusedForSize);
            if (!oCSettings && refusedForSize) {
                // The user's file is there: the start tells why it imports nothing.
                qCWarning(lcAccountManager) << "Migrate: not reading old config " << candidate << notRead;
                foundLegacyFile = true;
                whyNot = notReadBecause(candidate, notRead);
                break;
            }
            if (!oCSettings) {
                qCInfo(lcAccountManager) << "Migrate: could not read old config " << candidate << notRead;
                if (!notRead.isEmpty()) {
                    tellUnread(candidate, notRead);
                }
                continue;
            }
            if (oCSettings->status() != QSettings::NoError) {
                qCInfo(lcAccountManager) << "Error reading legacy configuration file" << oCSettings->status();
                // No silent first start over the user's accounts: the box below says why.
                foundLegacyFile = true;
                whyNot = notReadBecause(candidate, tr("it is damaged"));
                break;
            }
            oCSettings->beginGroup(QStringLiteral("Accounts"));
            const QStringList groups = inNumericOrder(oCSettings->childGroups());
            oCSettings->endGroup();
            const int accountsCount = groups.size();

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
                // What the bounds leave out is said before anything is taken.
                const auto folders = legacyFoldersByAccount(*oCSettings);
                int allFolders = 0;
                int foldersOfTaken = 0;
                for (int i = 0; i < groups.size(); ++i) {
                    allFolders += folders.value(groups.at(i));
                    if (i < maxLegacyAccounts) {
                        foldersOfTaken += folders.value(groups.at(i));
                    }
                }
                const int accountsLeftOut = std::max(0, accountsCount - maxLegacyAccounts);
                const int foldersLeftOut = allFolders - std::min(foldersOfTaken, maxLegacyFolders);
                if (accountsLeftOut > 0 || foldersLeftOut > 0) {
                    request.text += QStringLiteral("\n\n") + legacyLeftOutText(accountsLeftOut, foldersLeftOut);
                }
                request.buttons = QStringList {tr("Import"), tr("Skip")};
                request.buttonRoles = {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Destructive};
                request.escapeButton = 1;
                // The restore waits for the answer: no account or folder is set up yet, and the
                // manager and the legacy file it reads stay while the box is open.
                if (UserPrompt::askAndWait(request) != 0) {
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
                    const QString url = legacyWithoutTrailingSlash(
                        withoutUserInfo(oCSettings->value(QStringLiteral("url")).toString()));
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
                } else if (accountsCount > 0) {
                    whyNot =
                        tr("None of its accounts is on %1, the server this program is set up for.").arg(overrideUrl);
                }
            } else {
                qCInfo(lcAccountManager) << "Copy settings" << oCSettings->allKeys().size() << "keys";
                legacySettings = std::move(oCSettings);
            }
            if (whyNot.isEmpty()) {
                whyNot = tr("The settings file %1 holds no accounts.").arg(QDir::toNativeSeparators(candidate));
            }

            ConfigFile::setDiscoveredLegacyConfigPath(
                QFileInfo(QFileInfo(candidate).absolutePath()).canonicalFilePath());
            break;
        }
    }

    QSettings &source = legacySettings ? *legacySettings : *settings;
    source.beginGroup(QStringLiteral("Accounts"));
    // In the order the other client numbered them, so that each keeps its place: as text,
    // "10" came before "2".
    const QStringList accountGroups = inNumericOrder(source.childGroups());
    source.endGroup();
    // A file without a key of its own (no [General] section) holds its accounts all the same.
    if (!source.childKeys().isEmpty() || !accountGroups.isEmpty()) {
        // Asked for again, an import adds what is not here yet (an earlier one may have left
        // accounts out), and no account twice.
        QSet<QString> present;
        for (const auto &state : qAsConst(_accounts)) {
            present.insert(accountIdentity(*state->account()));
        }
        int alreadyPresent = 0;
        // The smallest free ids, found once: a free id looked up anew for each account
        // made an import of n accounts take n^2 steps.
        QSet<QString> taken = _additionalBlockedAccountIds;
        for (const auto &state : qAsConst(_accounts)) {
            taken.insert(state->account()->id());
        }
        int nextId = 0;
        // Only the first groups are looked at: past them, a file holds more than a desktop
        // client is used with (see maxLegacyAccounts).
        const QStringList consideredGroups = accountGroups.mid(0, maxLegacyAccounts);
        _legacyAccountsLeftOut = accountGroups.size() - consideredGroups.size();
        if (_legacyAccountsLeftOut > 0) {
            const auto folders = legacyFoldersByAccount(source);
            for (const auto &group : accountGroups.mid(maxLegacyAccounts)) {
                _legacyFoldersOfAccountsLeftOut += folders.value(group);
            }
            qCWarning(lcAccountManager) << "Migrate: leaving out" << _legacyAccountsLeftOut << "of"
                                        << accountGroups.size() << "accounts, past the first" << maxLegacyAccounts
                                        << ", with their" << _legacyFoldersOfAccountsLeftOut << "folders";
        }
        source.beginGroup(QStringLiteral("Accounts"));
        for (const auto &accountId : consideredGroups) {
            source.beginGroup(accountId);
            const auto acc = loadAccountHelper(source);
            if (!acc) {
                _legacyAccountsNotRead.append(describeUnreadableAccount(source, accountId));
            } else if (present.contains(accountIdentity(*acc))) {
                qCInfo(lcAccountManager) << "Migrate: account" << accountId << "is set up already";
                ++alreadyPresent;
            } else {
                // The legacy ids mean nothing here: each account gets the smallest free one.
                while (taken.contains(QString::number(nextId))) {
                    ++nextId;
                }
                acc->setProperty("id", QString::number(nextId));
                taken.insert(acc->id());
                takeLegacyKeyMaterial(acc);
                // Its folders are found under the group it had, not under its new id: an
                // account the other client removed leaves a gap.
                _legacyAccountGroups.insert(acc->id(), accountId);
                _legacyImportedAccounts.append(acc->id());
                addAccountState(AccountState::createRestored(acc));
            }
            source.endGroup();
        }
        source.endGroup();
        qCInfo(lcAccountManager) << "Migrate: took" << _legacyImportedAccounts.size() << "of" << accountGroups.size()
                                 << "accounts;" << alreadyPresent << "were set up already,"
                                 << _legacyAccountsNotRead.size() << "could not be read";
        if (!_legacyImportedAccounts.isEmpty() || accountGroups.isEmpty() || !foundLegacyFile) {
            return true;
        }
        QStringList why;
        if (alreadyPresent > 0) {
            why.append(alreadyPresent == 1 ? tr("1 of its accounts is set up here already.")
                                           : tr("%1 of its accounts are set up here already.").arg(alreadyPresent));
        }
        if (!_legacyAccountsNotRead.isEmpty()) {
            // Names from the file, each on its line of the box and within reason in length.
            constexpr int maxShown = 100;
            QStringList names;
            for (const auto &name : qAsConst(_legacyAccountsNotRead)) {
                const QString line = Utility::onOneLine(name);
                names.append(line.size() > maxShown ? line.left(maxShown - 1) + QChar(0x2026) : line);
            }
            why.append(tr("No server is named for %1.").arg(names.join(QStringLiteral(", "))));
        }
        whyNot = why.join(QLatin1Char(' '));
    }

    if (foundLegacyFile) {
        qCWarning(lcAccountManager) << "Migrate: nothing imported:" << whyNot;
        UserPrompt::notify(UserPrompt::Kind::Information, tr("Legacy import"),
            tr("Could not import accounts from legacy client configuration.") + QLatin1Char('\n') + whyNot);
    }
    return false;
}

} // namespace TBK
