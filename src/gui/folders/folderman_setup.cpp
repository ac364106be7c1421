// Folders from the settings: the definitions of every account, the groups and
// folders a newer client wrote (left alone), journal relocation, legacy files.
#include "folders/folderman.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "filesystembase.h"
#include "folders/folderpathchecks.h"
#include "folders/navigationpanehelper.h"
#include "syncjournaldb.h"
#include "vfs.h"
#include "vfsoff.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

namespace {
const QStringList folderGroups()
{
    return {QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders")};
}

std::unique_ptr<QSettings> settingsFile()
{
    return ConfigFile::settingsWithGroup(QString());
}
} // namespace

void FolderMan::collectBackwardMigrationKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = settingsFile();
    settings->beginGroup(QStringLiteral("Accounts"));
    const auto accountIds = settings->childGroups();
    for (const auto &accountId : accountIds) {
        settings->beginGroup(accountId);
        for (const auto &groupName : folderGroups()) {
            settings->beginGroup(groupName);
            if (settings->value(QStringLiteral("version"), 1).toInt() > FolderDefinition::maxFolderGroupVersion) {
                deleteKeys->append(settings->group());
            } else {
                const auto folders = settings->childGroups();
                for (const auto &folderAlias : folders) {
                    settings->beginGroup(folderAlias);
                    if (settings->value(QStringLiteral("version"), 1).toInt() > FolderDefinition::maxFolderVersion) {
                        ignoreKeys->append(settings->group());
                    }
                    settings->endGroup();
                }
            }
            settings->endGroup();
        }
        settings->endGroup();
    }
}

int FolderMan::setupFolders()
{
    unloadAndDeleteAllFolders();
    // The sidebar entries follow the folders once they are set up.
    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();

    auto settings = settingsFile();
    settings->beginGroup(QStringLiteral("Accounts"));
    const auto accountsWithSettings = settings->childGroups();
    _legacyFoldersImported = 0;
    _legacyFoldersNotImported.clear();
    // One write of the file for a whole import: the imported folders go into this object,
    // and the accounts' save writes them with its own.
    const auto saveImportedFolders = [this, &settings] {
        const QStringList imported = AccountManager::instance()->legacyImportedAccounts();
        for (auto *folder : qAsConst(_folderMap)) {
            const QString id = folder->accountState()->account()->id();
            if (!imported.contains(id)) {
                continue;
            }
            settings->beginGroup(id);
            folder->writeToSettings(*settings);
            settings->endGroup();
        }
        AccountManager::instance()->save(false);
    };
    if (accountsWithSettings.isEmpty()) {
        const int r = setupFoldersMigration();
        if (r > 0) {
            saveImportedFolders();
        }
        return r;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";

    // Both lists are skipped alike: nothing a newer client wrote is read or changed.
    QStringList skipSettingsKeys;
    collectBackwardMigrationKeys(&skipSettingsKeys, &skipSettingsKeys);

    const auto accounts = AccountManager::instance()->accounts();
    for (const auto &account : accounts) {
        const auto id = account->account()->id();
        if (!accountsWithSettings.contains(id)) {
            continue;
        }
        settings->beginGroup(id);

        const auto process = [&](const QString &groupName, bool backwardsCompatible, bool foldersWithPlaceholders) {
            settings->beginGroup(groupName);
            if (skipSettingsKeys.contains(settings->group())) {
                qCWarning(lcFolderMan) << "Folder structure" << groupName << "is too new, ignoring";
            } else {
                setupFoldersHelper(*settings, account, skipSettingsKeys, backwardsCompatible, foldersWithPlaceholders);
            }
            settings->endGroup();
        };
        process(QStringLiteral("Folders"), true, false);
        process(QStringLiteral("Multifolders"), false, false);
        process(QStringLiteral("FoldersWithPlaceholders"), false, true);

        settings->endGroup();
    }

    emit folderListChanged(_folderMap);

    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->resaveRequested()) {
            folder->clearResaveRequested();
            folder->saveToSettings();
        }
    }
    // Accounts an import added beside those of the settings bring their folders along.
    if (!AccountManager::instance()->legacyImportedAccounts().isEmpty()) {
        setupFoldersMigration();
        if (_legacyFoldersImported > 0) {
            saveImportedFolders();
        }
    }
    return _folderMap.size();
}

void FolderMan::setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys,
    bool backwardsCompatible, bool foldersWithPlaceholders)
{
    const auto aliases = settings.childGroups();
    for (const auto &folderAlias : aliases) {
        settings.beginGroup(folderAlias);
        if (ignoreKeys.contains(settings.group())) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            _additionalBlockedFolderAliases.insert(folderAlias);
            settings.endGroup();
            continue;
        }
        FolderDefinition folderDefinition;
        FolderDefinition::load(settings, folderAlias, &folderDefinition);
        const QString defaultJournalPath = folderDefinition.standardJournalName(account->account());
        if (folderDefinition.journalPath.isEmpty()) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        if (folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            // A journal of an older name that never came into being takes today's name.
            if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_")) &&
                defaultJournalPath.startsWith(QLatin1String(".sync_")) &&
                !QFile::exists(folderDefinition.journalFilePath())) {
                folderDefinition.journalPath = defaultJournalPath;
            }
            if (backwardsCompatible) {
                SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.journalFilePath());
            }
            auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
            if (!vfs) {
                qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
                settings.endGroup();
                continue;
            }
            auto *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
            if (settings.value(QStringLiteral("version"), 1).toInt() == 1 &&
                settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
                qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
                folder->setRootPinState(PinState::OnlineOnly);
            }
            if (backwardsCompatible) {
                folder->setSaveInLegacyGroup(true);
            }
            if (foldersWithPlaceholders) {
                folder->setSaveInPlaceholderGroup();
            }
            scheduleFolder(folder);
            emit folderSyncStateChange(folder);
            settings.endGroup();
            continue;
        }

        // An older client kept the journal outside the folder: move it in under
        // today's name, with its companions.
        const QString oldJournal = folderDefinition.journalPath;
        folderDefinition.journalPath = defaultJournalPath;
        const QString newJournal = QDir(folderDefinition.localPath).filePath(defaultJournalPath);
        bool moved = true;
        for (const auto &suffix : {QString(), QStringLiteral("-shm"), QStringLiteral("-wal")}) {
            if (!QFile::exists(oldJournal + suffix)) {
                continue;
            }
            QString error;
            if (!FileSystem::rename(oldJournal + suffix, newJournal + suffix, &error)) {
                qCWarning(lcFolderMan) << "Could not move" << oldJournal + suffix << error;
                moved = false;
            }
        }
        if (moved) {
            qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
        } else {
            qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. One-time "
                                      "loss off sync settings possible.";
        }
        auto vfs = createVfsFromPlugin(folderDefinition.virtualFilesMode);
        if (!vfs) {
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << folderDefinition.virtualFilesMode;
            settings.endGroup();
            continue;
        }
        auto *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
        settings.endGroup();
        folder->saveToSettings();
    }
}

int FolderMan::setupFoldersMigration()
{
    ConfigFile cfg;
    _folderConfigPath = cfg.configPath();
    const QString legacyPath = cfg.discoveredLegacyConfigPath();
    const QString scanPath = legacyPath.isEmpty() ? _folderConfigPath : legacyPath;
    qCInfo(lcFolderMan) << "Setup folders from " << scanPath << "(migration)";

    const QDir dir(scanPath);
    const auto list = dir.entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Hidden);
    const auto accounts = AccountManager::instance()->accounts();
    // Only the accounts taken from there: an account the settings held already has its
    // folders, and its id may be a group of the legacy file that is another account's.
    const QStringList imported = AccountManager::instance()->legacyImportedAccounts();
    for (const auto &fileName : list) {
        for (const auto &account : accounts) {
            if (imported.contains(account->account()->id())) {
                setupLegacyFolder(dir.filePath(fileName), account.data());
            }
        }
    }
    qCInfo(lcFolderMan) << "Migrate: took" << _legacyFoldersImported << "folders";
    emit folderListChanged(_folderMap);
    return _folderMap.size();
}

void FolderMan::setupLegacyFolder(const QString &fileNamePath, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << fileNamePath;
    QString fileName = fileNamePath;
    if (!QFileInfo::exists(fileName)) {
        fileName = QDir(_folderConfigPath).filePath(encodeAliasForSettings(QFileInfo(fileNamePath).fileName()));
    }
    QString notRead;
    const auto legacySettings = AccountManager::openLegacyFile(fileName, &notRead);
    if (!legacySettings) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << fileName << notRead;
        return;
    }
    QSettings &settings = *legacySettings;
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();
    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << fileName;
        return;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }
    settings.beginGroup(QStringLiteral("Accounts"));
    const auto accountId = accountState->account()->id();
    qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
    // The account's folders are in the group the legacy file kept it under. Its id here is
    // new (the smallest free one, in the order the groups sort), and looking under that
    // gave one account the folders of another wherever the legacy groups were not exactly
    // 0, 1, 2 ... (ten or more accounts, or one removed there).
    settings.beginGroup(AccountManager::instance()->legacyAccountGroup(accountId));
    settings.beginGroup(QStringLiteral("Folders"));
    const auto aliases = settings.childGroups();
    if (aliases.isEmpty()) {
        qCDebug(lcFolderMan) << "there are no legacy folders for accountId:" << accountId;
        return;
    }
    const QStringList imported = AccountManager::instance()->legacyImportedAccounts();
    for (const auto &alias : aliases) {
        qCDebug(lcFolderMan) << "try to migrate folder alias:" << alias;
        settings.beginGroup(alias);
        const QString path = settings.value(QStringLiteral("localPath")).toString();
        const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
        const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
        const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
        const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
        const QStringList blackList = settings.value(QStringLiteral("blackList")).toStringList();
        if (path.isEmpty()) {
            qCDebug(lcFolderMan) << "localPath is empty";
            settings.endGroup();
            continue;
        }
        if (targetPath.isEmpty()) {
            qCDebug(lcFolderMan) << "targetPath is empty";
            settings.endGroup();
            continue;
        }
        if (journalPath.isEmpty()) {
            qCDebug(lcFolderMan) << "journalPath is empty";
            settings.endGroup();
            continue;
        }
        // Imported beside accounts set up already, a folder never shares its files with
        // one of theirs: two connections on one local folder know nothing of each other.
        Folder::Map setUpAlready;
        for (auto it = _folderMap.cbegin(); it != _folderMap.cend(); ++it) {
            if (!imported.contains(it.value()->accountState()->account()->id())) {
                setUpAlready.insert(it.key(), it.value());
            }
        }
        const auto overlap = FolderPathChecks(setUpAlready).checkPathOverlap(path);
        if (overlap.first != FolderPathChecks::PathValid) {
            qCWarning(lcFolderMan) << "Migrate: not taking" << path << overlap.second;
            _legacyFoldersNotImported.append(path);
            settings.endGroup();
            continue;
        }
        FolderDefinition folderDefinition;
        folderDefinition.alias = alias;
        folderDefinition.localPath = path;
        folderDefinition.targetPath = targetPath;
        folderDefinition.journalPath = journalPath;
        folderDefinition.paused = paused;
        folderDefinition.ignoreHiddenFiles = ignoreHiddenFiles;

        auto *folder = addFolderInternal(folderDefinition, accountState, std::make_unique<VfsOff>());
        bool ok = false;
        auto oldBlacklist = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder;
        }
        oldBlacklist.append(blackList);
        if (!oldBlacklist.isEmpty()) {
            qCInfo(lcFolderMan) << "Legacy selective sync list found:" << oldBlacklist;
            for (const auto &entry : qAsConst(oldBlacklist)) {
                folder->migrateLegacyBlockList(entry);
            }
            settings.remove(QStringLiteral("blackList"));
        }
        // Saved with the others once all are set up (setupFolders).
        ++_legacyFoldersImported;
        qCInfo(lcFolderMan) << "Migrated!" << folder->path();
        settings.sync();
        scheduleFolder(folder);
        emit folderSyncStateChange(folder);
        settings.endGroup();
    }
}

} // namespace TBK
