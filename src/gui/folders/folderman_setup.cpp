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
#include "utility.h"
#include "vfs.h"
#include "vfsoff.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSettings>

#include <algorithm>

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

/// The key under which a legacy client's folder kept its list of folders not to sync.
QString legacyBlockListKey()
{
    return QStringLiteral("blackList");
}

/// Puts the list of folders not to sync that an import took from a legacy client (kept in
/// the folder's group of @p settings) into the journal of @p folder, with the entries of
/// that journal written the legacy way, and drops it from the settings.
void migrateLegacyBlockList(Folder &folder, QSettings &settings)
{
    bool ok = false;
    auto blockList = folder.journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        // Kept for the next start.
        qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder.path();
        return;
    }
    blockList.append(settings.value(legacyBlockListKey()).toStringList());
    if (!blockList.isEmpty()) {
        qCInfo(lcFolderMan) << "Legacy selective sync list found:" << blockList;
        for (const auto &entry : qAsConst(blockList)) {
            folder.migrateLegacyBlockList(entry);
        }
    }
    settings.remove(legacyBlockListKey());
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
    prepareFolderSetup();
    setUpPendingFolders(-1);
    return _folderMap.size();
}

void FolderMan::setupFoldersSoon()
{
    prepareFolderSetup();
    setUpPendingFolders(setupSliceMs);
}

void FolderMan::prepareFolderSetup()
{
    unloadAndDeleteAllFolders();
    // The sidebar entries follow the folders once they are set up.
    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    _legacyFoldersImported = 0;
    _legacyFoldersLeftOut = 0;
    _legacyFoldersNotImported.clear();
    _legacyFolderFilesNotRead.clear();

    // What an import took, its accounts with their folders, is saved before any folder is
    // set up: a start that fails on the way (a limit of the system, a kill) finds it all in
    // the settings, and does not import it again. Its folders are then set up as any other.
    if (!AccountManager::instance()->legacyImportedAccounts().isEmpty()) {
        setupFoldersMigration();
    }

    auto settings = settingsFile();
    settings->beginGroup(QStringLiteral("Accounts"));
    const auto accountsWithSettings = settings->childGroups();
    if (accountsWithSettings.isEmpty()) {
        return;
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
}

void FolderMan::setUpPendingFolders(int sliceMs, AccountState *onlyOf)
{
    _setupTimer.stop();
    // The room the limit of open files leaves, counted once for the slice.
    _batchDescriptorsLeft = std::max<qint64>(0, descriptorsLeftForFolders());
    const auto endOfBatch = qScopeGuard([this] { _batchDescriptorsLeft = -1; });
    auto settings = settingsFile();
    QElapsedTimer slice;
    slice.start();
    for (int i = 0; i < _pendingFolders.size();) {
        if (onlyOf && _pendingFolders.at(i).account.data() != onlyOf) {
            ++i;
            continue;
        }
        const PendingFolder pending = _pendingFolders.takeAt(i);
        _pendingAliases.remove(decodeAliasForSettings(pending.alias));
        settings->beginGroup(pending.group);
        setupFolderFromSettings(
            *settings, pending.account, pending.alias, pending.backwardsCompatible, pending.withPlaceholders);
        settings->endGroup();
        if (sliceMs >= 0 && slice.elapsed() >= sliceMs) {
            break;
        }
    }
    if (onlyOf) {
        return;
    }
    if (!_pendingFolders.isEmpty()) {
        // The rest from the event loop: the program answers in between.
        _setupTimer.start();
        return;
    }
    emit folderListChanged(_folderMap);

    for (auto *folder : qAsConst(_folderMap)) {
        if (folder->resaveRequested()) {
            folder->clearResaveRequested();
            folder->saveToSettings();
        }
    }
    tellRefusedFolders();
    emit foldersSetUp(_folderMap.size());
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
        } else {
            // Set up in order, a few at a time (setUpPendingFolders).
            _pendingFolders.append(
                {account, settings.group(), folderAlias, backwardsCompatible, foldersWithPlaceholders});
            _pendingAliases.insert(decodeAliasForSettings(folderAlias));
        }
        settings.endGroup();
    }
}

void FolderMan::setupFolderFromSettings(QSettings &settings, const AccountStatePtr &account, const QString &folderAlias,
    bool backwardsCompatible, bool foldersWithPlaceholders)
{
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
            return;
        }
        auto *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
        if (!folder) {
            return;
        }
        if (settings.value(QStringLiteral("version"), 1).toInt() == 1 &&
            settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
            qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
            folder->setRootPinState(PinState::OnlineOnly);
        }
        if (settings.contains(legacyBlockListKey())) {
            migrateLegacyBlockList(*folder, settings);
        }
        if (backwardsCompatible) {
            folder->setSaveInLegacyGroup(true);
        }
        if (foldersWithPlaceholders) {
            folder->setSaveInPlaceholderGroup();
        }
        scheduleFolder(folder);
        emit folderSyncStateChange(folder);
        return;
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
        return;
    }
    auto *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs));
    if (folder) {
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

    // Only the accounts taken from there: an account the settings held already has its
    // folders, and its id may be a group of the legacy file that is another account's.
    auto *accountManager = AccountManager::instance();
    const QStringList imported = accountManager->legacyImportedAccounts();
    QList<AccountStatePtr> importedStates;
    for (const auto &state : accountManager->accounts()) {
        if (imported.contains(state->account()->id())) {
            importedStates.append(state);
        }
    }

    // Imported beside accounts set up already, a folder never shares its files with one of
    // theirs: two connections on one local folder know nothing of each other.
    QStringList foldersHere;
    {
        auto settings = settingsFile();
        settings->beginGroup(QStringLiteral("Accounts"));
        for (const auto &id : settings->childGroups()) {
            if (imported.contains(id)) {
                continue;
            }
            for (const auto &group : folderGroups()) {
                settings->beginGroup(id + QLatin1Char('/') + group);
                for (const auto &alias : settings->childGroups()) {
                    const QString local = settings->value(alias + QStringLiteral("/localPath")).toString();
                    if (!local.isEmpty()) {
                        foldersHere.append(FolderPathChecks::comparablePath(QDir::fromNativeSeparators(local)));
                    }
                }
                settings->endGroup();
            }
        }
    }

    // Each file is read once, for all the imported accounts.
    const QDir dir(scanPath);
    const auto list = dir.entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Hidden);
    std::vector<std::unique_ptr<QSettings>> files;
    QVector<LegacyFolder> taken;
    for (const auto &fileName : list) {
        QString path = dir.filePath(fileName);
        qCInfo(lcFolderMan) << "  ` -> setting up:" << path;
        if (!QFileInfo::exists(path)) {
            path = QDir(_folderConfigPath).filePath(encodeAliasForSettings(fileName));
        }
        QString notRead;
        auto legacy = AccountManager::openLegacyFile(path, &notRead);
        if (!legacy && notRead.isEmpty()) {
            notRead = tr("it is not there");
        } else if (legacy && legacy->status() != QSettings::NoError) {
            // Read in part or not at all (damaged, or no descriptor left to open it): its
            // folders are not taken as if it held none.
            notRead = legacy->status() == QSettings::FormatError ? tr("it is damaged") : tr("it could not be read");
            legacy.reset();
        }
        if (!legacy) {
            qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << path << notRead;
            _legacyFolderFilesNotRead.append(QDir::toNativeSeparators(path) + QStringLiteral(": ") + notRead);
            continue;
        }
        qCInfo(lcFolderMan) << "    -> file path: " << legacy->fileName();
        if (legacy->childGroups().isEmpty()) {
            qCWarning(lcFolderMan) << "empty file:" << path;
            continue;
        }
        for (const auto &state : qAsConst(importedStates)) {
            setupLegacyFolder(*legacy, state.data(), taken, foldersHere);
        }
        files.push_back(std::move(legacy));
    }
    qCInfo(lcFolderMan) << "Migrate: took" << taken.size() << "folders, left out" << _legacyFoldersLeftOut;
    saveLegacyFolders(taken);
    return taken.size();
}

void FolderMan::setupLegacyFolder(
    QSettings &settings, AccountState *accountState, QVector<LegacyFolder> &taken, const QStringList &foldersHere)
{
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }
    const auto accountId = accountState->account()->id();
    qCDebug(lcFolderMan) << "try to migrate accountId:" << accountId;
    // The account's folders are in the group the legacy file kept it under. Its id here is
    // new (the smallest free one, in the order the groups sort), and looking under that
    // gave one account the folders of another wherever the legacy groups were not exactly
    // 0, 1, 2 ... (ten or more accounts, or one removed there).
    const QString group =
        QStringLiteral("Accounts/%1/Folders").arg(AccountManager::instance()->legacyAccountGroup(accountId));
    settings.beginGroup(group);
    const auto aliases = settings.childGroups();
    settings.endGroup();
    if (aliases.isEmpty()) {
        qCDebug(lcFolderMan) << "there are no legacy folders for accountId:" << accountId;
        return;
    }
    for (const auto &alias : aliases) {
        qCDebug(lcFolderMan) << "try to migrate folder alias:" << alias;
        if (taken.size() >= AccountManager::maxLegacyFolders) {
            // Past what a desktop client is used with: told, not taken.
            ++_legacyFoldersLeftOut;
            continue;
        }
        settings.beginGroup(group + QLatin1Char('/') + alias);
        const QString path = settings.value(QStringLiteral("localPath")).toString();
        const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
        const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
        const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
        const bool ignoreHiddenFiles = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
        const QStringList blackList = settings.value(QStringLiteral("blackList")).toStringList();
        settings.endGroup();
        if (path.isEmpty()) {
            qCDebug(lcFolderMan) << "localPath is empty";
            continue;
        }
        if (targetPath.isEmpty()) {
            qCDebug(lcFolderMan) << "targetPath is empty";
            continue;
        }
        if (journalPath.isEmpty()) {
            qCDebug(lcFolderMan) << "journalPath is empty";
            continue;
        }
        const QString comparable = FolderPathChecks::comparablePath(QDir::fromNativeSeparators(path));
        const bool overlaps = std::any_of(foldersHere.cbegin(), foldersHere.cend(),
            [&comparable](const QString &here) { return FolderPathChecks::pathsOverlap(comparable, here); });
        if (overlaps) {
            qCWarning(lcFolderMan) << "Migrate: not taking" << path
                                   << "as a folder synced here is, holds or lies "
                                      "inside it";
            _legacyFoldersNotImported.append(path);
            continue;
        }
        LegacyFolder folder;
        folder.accountId = accountId;
        folder.definition.alias = alias;
        folder.definition.localPath = path;
        folder.definition.targetPath = targetPath;
        folder.definition.journalPath = journalPath;
        folder.definition.paused = paused;
        folder.definition.ignoreHiddenFiles = ignoreHiddenFiles;
        folder.blockList = blackList;
        folder.file = &settings;
        folder.group = group + QLatin1Char('/') + alias;
        taken.append(folder);
        qCInfo(lcFolderMan) << "Migrated!" << path;
    }
}

void FolderMan::saveLegacyFolders(QVector<LegacyFolder> &taken)
{
    auto settings = settingsFile();
    settings->beginGroup(QStringLiteral("Accounts"));
    // Every folder keeps a name of its own among all the folders of the settings: the name
    // is the key of the folder in this program.
    QSet<QString> names = _additionalBlockedFolderAliases;
    for (const auto &id : settings->childGroups()) {
        for (const auto &group : folderGroups()) {
            settings->beginGroup(id + QLatin1Char('/') + group);
            for (const auto &alias : settings->childGroups()) {
                names.insert(decodeAliasForSettings(alias));
            }
            settings->endGroup();
        }
    }
    // A local folder two imported accounts sync goes to the group of shared folders.
    QHash<QString, int> users;
    for (const auto &folder : qAsConst(taken)) {
        ++users[FolderPathChecks::comparablePath(QDir::fromNativeSeparators(folder.definition.localPath))];
    }

    for (auto &folder : taken) {
        auto &definition = folder.definition;
        const QString original = definition.alias;
        for (int count = 0; definition.alias.isEmpty() || names.contains(definition.alias); ++count) {
            definition.alias = QString::number(original.toInt() + count + 1);
        }
        names.insert(definition.alias);

        const QString group =
            users.value(FolderPathChecks::comparablePath(QDir::fromNativeSeparators(definition.localPath))) > 1
            ? QStringLiteral("Multifolders")
            : QStringLiteral("Folders");
        settings->beginGroup(
            folder.accountId + QLatin1Char('/') + group + QLatin1Char('/') + encodeAliasForSettings(definition.alias));
        FolderDefinition::save(*settings, definition);
        // The legacy list of folders not to sync goes into the folder's journal when the
        // folder is set up (setupFoldersHelper); until then it is kept here, as the legacy
        // file kept it.
        settings->setValue(legacyBlockListKey(), folder.blockList);
        settings->endGroup();
        ++_legacyFoldersImported;
    }
    settings->endGroup();
    // One write of the file, the accounts with their folders (the settings objects of one
    // file share what they hold).
    AccountManager::instance()->save(false);
    settings->sync();
    qCInfo(lcFolderMan) << "Migrate: saved" << taken.size() << "folders, status" << settings->status();

    // Only once they are saved here: the legacy lists leave the legacy files.
    QSet<QSettings *> changed;
    for (const auto &folder : qAsConst(taken)) {
        if (folder.file && !folder.blockList.isEmpty() && settings->status() == QSettings::NoError) {
            folder.file->remove(folder.group + QStringLiteral("/blackList"));
            changed.insert(folder.file);
        }
    }
    for (auto *file : qAsConst(changed)) {
        file->sync();
    }
}

} // namespace TBK
