#include "folders/folderman.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/remotewipe.h"
#include "base/userprompt.h"
#include "engine/syncengine.h"
#include "filesystembase.h"
#include "folders/navigationpanehelper.h"
#include "folders/vfsdownloaderrordialog.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QWidget>

#include <limits>
#include <sys/resource.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcFolderMan, "pellaris.gui.folder.manager", QtInfoMsg)

FolderMan *FolderMan::_instance = nullptr;

FolderMan::FolderMan(QObject *parent)
    : QObject(parent)
    , _scheduler(std::make_unique<SyncScheduler>(_folderMap))
{
    if (_instance) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "!_instance", __FILE__, __LINE__);
    }
    _instance = this;
    // A wipe the server orders removes this manager's folders of the account.
    RemoteWipe::setFolderWipe([this](AccountState *accountState, const std::function<void(bool)> &report) {
        const auto reported =
            connect(this, &FolderMan::wipeDone, this, [accountState, &report](AccountState *wiped, bool success) {
                if (wiped == accountState) {
                    report(success);
                }
            });
        slotWipeFolderForAccount(accountState);
        disconnect(reported);
    });

    connect(_scheduler.get(), &SyncScheduler::folderSyncStateChange, this, &FolderMan::folderSyncStateChange);

    if (auto *accountManager = AccountManager::instance()) {
        connect(accountManager, &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
        connect(accountManager, &AccountManager::accountSyncConnectionRemoved, this, &FolderMan::slotAccountRemoved);
    }
    connect(this, &FolderMan::folderListChanged, _scheduler.get(), &SyncScheduler::slotSetupPushNotifications);
    _setupTimer.setSingleShot(true);
    _setupTimer.setInterval(0);
    connect(&_setupTimer, &QTimer::timeout, this, [this] { setUpPendingFolders(setupSliceMs); });
    _navigationPaneHelper = std::make_unique<NavigationPaneHelper>(this);
}

FolderMan::~FolderMan()
{
    qDeleteAll(_folderMap);
    _folderMap.clear();
    // A removed folder still ending its run waits for deletion as a child: it goes now,
    // while the scheduler it was given is still there.
    qDeleteAll(findChildren<Folder *>(QString(), Qt::FindDirectChildrenOnly));
    if (_instance == this) {
        _instance = nullptr;
        RemoteWipe::setFolderWipe({});
    }
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

QString FolderMan::findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, PathReuse reuse)
{
    return _instance ? FolderPathChecks(_instance->_folderMap).findGoodPathForNewSyncFolder(basePath, serverUrl, reuse)
                     : basePath;
}

Folder *FolderMan::folder(const QString &alias) const
{
    if (alias.isEmpty()) {
        return nullptr;
    }
    return _folderMap.value(alias, nullptr);
}

QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const
{
    QStringList re;
    QString serverPath = relPath;
    if (!serverPath.startsWith(QLatin1Char('/'))) {
        serverPath.prepend(QLatin1Char('/'));
    }
    // A server path that climbs out of its folder names nothing of ours.
    if (serverPath.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        return re;
    }
    for (auto *folder : _folderMap) {
        if (account && folder->accountState()->account() != account) {
            continue;
        }
        if (!serverPath.startsWith(folder->remotePathTrailingSlash())) {
            continue;
        }
        const QString path =
            folder->cleanPath() + QLatin1Char('/') + serverPath.mid(folder->remotePathTrailingSlash().length());
        if (QFile::exists(path)) {
            re.append(path);
        }
    }
    return re;
}

bool FolderMan::removeOldJournal(const QString &journalDbFile)
{
    if (!QFile::exists(journalDbFile) || FileSystem::remove(journalDbFile)) {
        return true;
    }
    qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
    return !QFile::exists(journalDbFile);
}

void FolderMan::ensureJournalGone(
    const QString &journalDbFile, QObject *context, std::function<void(bool gone)> done, QWidget *parent)
{
    if (removeOldJournal(journalDbFile)) {
        done(true);
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = tr("Could not reset folder state");
    request.text = tr("An old sync journal \"%1\" was found, but could not be removed. Please make sure that no "
                      "application is currently using it.")
                       .arg(QDir::fromNativeSeparators(QDir::cleanPath(journalDbFile)));
    request.buttons = QStringList {tr("Retry"), tr("Abort")};
    request.escapeButton = 1;
    const QPointer<QWidget> parentWindow(parent);
    UserPrompt::open(
        request, context,
        [journalDbFile, context, done, parentWindow](const QVariant &answer) {
            if (!UserPrompt::clicked(answer, 0)) {
                done(false);
                return;
            }
            ensureJournalGone(journalDbFile, context, done, parentWindow);
        },
        parent);
}

void FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition, QObject *context,
    std::function<void(Folder *folder)> done, QWidget *parent)
{
    auto definition = folderDefinition;
    definition.journalPath = definition.standardJournalName(accountState->account());
    const QString journalFile = definition.journalFilePath();
    // The account and the folder manager are looked at again after a question: either can
    // go while it is open (a remote wipe, the account removed, the program quitting).
    const QPointer<AccountState> account(accountState);
    ensureJournalGone(
        journalFile, context,
        [account, folderDefinition, done](bool gone) {
            auto *folderMan = FolderMan::instance();
            done(gone && account && folderMan ? folderMan->addFolder(account, folderDefinition) : nullptr);
        },
        parent);
}

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    auto definition = folderDefinition;
    definition.journalPath = definition.standardJournalName(accountState->account());

    if (!removeOldJournal(definition.journalFilePath())) {
        return nullptr;
    }
    auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << definition.virtualFilesMode;
        return nullptr;
    }
    if (_navigationPaneHelper->showInExplorerNavigationPane() && definition.navigationPaneClsid.isNull()) {
        definition.navigationPaneClsid = QUuid::createUuid();
    }
    auto *folder = addFolderInternal(definition, accountState, std::move(vfs));
    if (!folder) {
        tellRefusedFolders();
        return nullptr;
    }

    bool oneAccountOnly = true;
    for (auto *other : qAsConst(_folderMap)) {
        if (other != folder && other->cleanPath() == folder->cleanPath()) {
            oneAccountOnly = false;
            break;
        }
    }
    folder->setSaveInLegacyGroup(oneAccountOnly);
    folder->saveToSettings();

    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);
    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    return folder;
}

Folder *FolderMan::addFolderInternal(
    FolderDefinition folderDefinition, AccountState *accountState, std::unique_ptr<Vfs> vfs)
{
    // A folder holds its lock (and, while in use, its journal) open: past what the limit of
    // open files allows, the next thread the program starts could not have its wake-up,
    // which ends the program. Refused, the folder stays in the settings for a start with a
    // higher limit, and its alias is nobody else's meanwhile.
    const qint64 left = _batchDescriptorsLeft >= 0 ? _batchDescriptorsLeft : descriptorsLeftForFolders();
    if (left < 1) {
        qCWarning(lcFolderMan) << "Folder" << folderDefinition.alias << "at" << folderDefinition.localPath
                               << "is not synced: the limit of open files leaves no room for it";
        _additionalBlockedFolderAliases.insert(folderDefinition.alias);
        _refusedFolders.append(QDir::toNativeSeparators(QDir::cleanPath(folderDefinition.localPath)));
        return nullptr;
    }
    if (_batchDescriptorsLeft >= 0) {
        --_batchDescriptorsLeft;
    }

    const QString originalAlias = folderDefinition.alias;
    int count = 0;
    // A folder of the settings still to be set up keeps its name too.
    while (folderDefinition.alias.isEmpty() || _folderMap.contains(folderDefinition.alias) ||
        _additionalBlockedFolderAliases.contains(folderDefinition.alias) ||
        _pendingAliases.contains(folderDefinition.alias)) {
        // There is already a folder configured with this name: take a number.
        folderDefinition.alias = QString::number(originalAlias.toInt() + count + 1);
        ++count;
    }

    auto *folder = new Folder(folderDefinition, accountState, std::move(vfs), _scheduler.get(), this);

    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    _folderMap[folder->alias()] = folder;
    _scheduler->addFolder(folder);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::virtualFileDownloadFailed, folder, &VfsDownloadErrorDialog::showFor);
    connect(folder, &Folder::lockFileError, this, &FolderMan::lockFileError);
    connect(folder, &Folder::journalOpened, this, [this, folder] { noteJournalOpened(folder); });
    connect(folder, &Folder::syncFinished, this, [this] { closeIdleJournals(); });
    // A journal opened while the folder was made. (Only the first of many folders set up at
    // once waits here for its journal's opening beside the GUI thread, if at all.)
    if (folder->journalDb().isOpen()) {
        noteJournalOpened(folder);
    }

    folder->createWatcher();
    emit folderLoaded(folder);
    return folder;
}

void FolderMan::unloadFolder(Folder *folder)
{
    if (!folder) {
        return;
    }
    emit folderUnloading(folder);
    _openJournals.removeAll(folder);
    _folderMap.remove(folder->alias());
    _scheduler->removeFolder(folder);
    disconnect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
}

qint64 FolderMan::descriptorsLeftForFolders() const
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<qint64>::max();
    }
    // What is open now, and what the folders and journals may still open: every folder
    // takes its lock at its first run, and the journals in use are bounded.
    const qint64 open =
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    qint64 locksToCome = 0;
    for (auto *folder : _folderMap) {
        locksToCome += folder->holdsFolderLock() ? 0 : 1;
    }
    const qint64 journals = 3 * (maxIdleOpenJournals + 1);
    const qint64 accounts = descriptorsPerAccount * AccountManager::instance()->accounts().size();
    return qint64(limit.rlim_cur) - open - locksToCome - journals - accounts - reservedDescriptors;
}

void FolderMan::tellRefusedFolders()
{
    if (_refusedFolders.size() <= _refusedFoldersTold) {
        return;
    }
    const QStringList refused = _refusedFolders.mid(_refusedFoldersTold);
    _refusedFoldersTold = _refusedFolders.size();
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    constexpr int maxListed = 20;
    QStringList lines;
    for (const QString &path : refused.mid(0, maxListed)) {
        lines << QStringLiteral("- ") + path;
    }
    if (refused.size() > maxListed) {
        lines << tr("- … and %1 more").arg(refused.size() - maxListed);
    }
    // A box that keeps nothing waiting: the other folders go on.
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Folders not synced"),
        tr("This program may have at most %1 files open at once, which leaves no room for these folders. They are "
           "not synced; they stay set up for a start with a higher limit (\"ulimit -n\"):\n%2")
            .arg(qulonglong(limit.rlim_cur))
            .arg(lines.join(QLatin1Char('\n'))));
}

void FolderMan::noteJournalOpened(Folder *folder)
{
    _openJournals.removeAll(folder);
    _openJournals.append(folder);
    // Called while the journal opens: that one is not closed under it.
    closeIdleJournals(folder);
}

void FolderMan::closeIdleJournals(Folder *opening)
{
    _openJournals.removeAll(nullptr);
    for (auto it = _openJournals.begin(); it != _openJournals.end() && _openJournals.size() > maxIdleOpenJournals;) {
        Folder *folder = *it;
        // A run keeps its journal; it is closed once the run is over, should it still be
        // among the least recent then.
        if (folder == opening || folder->isBusy()) {
            ++it;
            continue;
        }
        if (folder->journalDb().isOpen()) {
            folder->journalDb().close();
        }
        it = _openJournals.erase(it);
    }
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *f = qobject_cast<Folder *>(sender())) {
        emit folderSyncStateChange(f);
    }
}

void FolderMan::releaseFolder(Folder *folder, bool wasBusy)
{
    if (wasBusy) {
        // Deleted once it reported the end of its aborted run; the scheduler learns of it too.
        _scheduler->followRunEnd(folder);
        connect(folder, &Folder::syncFinished, folder, &QObject::deleteLater);
    } else {
        delete folder;
    }
}

void FolderMan::removeFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }
    qCInfo(lcFolderMan) << "Removing " << folder->alias();

    const bool currentlyRunning = folder->isBusy();
    if (currentlyRunning) {
        folder->slotTerminateSync();
    }
    _scheduler->dequeue(folder, currentlyRunning);

    folder->setSyncPaused(true);
    folder->wipeForRemoval();
    folder->removeFromSettings();
    unloadFolder(folder);
    releaseFolder(folder, currentlyRunning);

    emit folderListChanged(_folderMap);
    _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
}

int FolderMan::unloadAndDeleteAllFolders()
{
    // Nothing more of the settings is set up: the program quits, or sets them up anew.
    _pendingFolders.clear();
    _pendingAliases.clear();
    _setupTimer.stop();
    const auto folders = _folderMap;
    int cnt = 0;
    for (auto *folder : folders) {
        // Unloaded, not removed: it stays in the settings as it was before a question
        // that nobody answered now.
        folder->abandonRemoveAllFilesQuestion();
        unloadFolder(folder);
        delete folder;
        ++cnt;
    }
    if (!_folderMap.isEmpty()) {
        qCCritical(lcFolderMan, "ASSERT: \"%s\" in file %s, line %d", "_folderMap.isEmpty()", __FILE__, __LINE__);
    }
    // The queue is told first: nobody may find a deleted folder in it.
    _scheduler->forgetAllFolders();
    emit folderListChanged(_folderMap);
    return cnt;
}

bool FolderMan::ignoreHiddenFiles() const
{
    if (_folderMap.empty()) {
        return false;
    }
    return _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (auto *folder : qAsConst(_folderMap)) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

void FolderMan::whitelistFolderPath(const QString &path)
{
    if (auto *f = folderForPath(path)) {
        const QString relative = path.mid(f->cleanPath().length() + 1);
        f->whitelistPath(relative);
        rediscoverSelectiveSyncChange(f, relative);
    }
}

void FolderMan::blacklistFolderPath(const QString &path)
{
    if (auto *f = folderForPath(path)) {
        const QString relative = path.mid(f->cleanPath().length() + 1);
        f->blacklistPath(relative);
        // A run going on now may be downloading that very folder.
        if (f->isBusy())
            f->slotTerminateSync();
        rediscoverSelectiveSyncChange(f, relative);
    }
}

void FolderMan::rediscoverSelectiveSyncChange(Folder *folder, const QString &relativePath)
{
    // The folder's lists changed, not the server: without a look at the path on both
    // sides the next run would take it from the journal as it was, and none may come soon.
    folder->journalDb().schedulePathForRemoteDiscovery(relativePath);
    folder->schedulePathForLocalDiscovery(relativePath);
    _scheduler->scheduleFolderForImmediateSync(folder);
}

void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    QList<FolderTrayState> states;
    for (auto *folder : folders) {
        if (folder)
            states.append(
                {folder->syncPaused(), folder->syncResult().status(), folder->syncResult().hasUnresolvedConflicts()});
    }
    trayOverallStatusOf(states, status, unresolvedConflicts);
}

void FolderMan::trayOverallStatusOf(
    const QList<FolderTrayState> &folders, SyncResult::Status *status, bool *unresolvedConflicts)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;
    if (folders.size() == 1) {
        const auto &folder = folders.first();
        if (folder.paused) {
            *status = SyncResult::Paused;
        } else {
            const auto s = folder.status;
            // A folder that has not run yet is waiting for its first run, not failing.
            *status = s == SyncResult::Undefined ? SyncResult::NotYetStarted
                : s == SyncResult::Problem       ? SyncResult::Success
                                                 : s;
        }
        *unresolvedConflicts = folder.unresolvedConflicts;
        return;
    }
    int runSeen = 0, goodSeen = 0, abortOrPausedSeen = 0;
    for (const auto &folder : folders) {
        if (folder.unresolvedConflicts) {
            *unresolvedConflicts = true;
        }
        if (folder.paused) {
            ++abortOrPausedSeen;
            continue;
        }
        switch (folder.status) {
        case SyncResult::Undefined:
        case SyncResult::NotYetStarted:
            break;
        case SyncResult::SyncPrepare:
        case SyncResult::SyncRunning:
            ++runSeen;
            break;
        case SyncResult::Problem:
        case SyncResult::Success:
            ++goodSeen;
            break;
        case SyncResult::Error:
        case SyncResult::SetupError:
            *status = SyncResult::Error;
            return;
        case SyncResult::SyncAbortRequested:
        case SyncResult::Paused:
            ++abortOrPausedSeen;
            break;
        }
    }
    if (abortOrPausedSeen > 0) {
        *status = SyncResult::Paused;
    } else if (runSeen > 0) {
        *status = SyncResult::SyncRunning;
    } else if (goodSeen > 0) {
        *status = SyncResult::Success;
    }
}

QString FolderMan::trayTooltipStatusString(SyncResult::Status syncStatus, bool hasUnresolvedConflicts, bool paused)
{
    QString folderMessage;
    switch (syncStatus) {
    case SyncResult::Undefined:
        // No folder has started or finished a run yet.
    case SyncResult::NotYetStarted:
        folderMessage = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        folderMessage = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        folderMessage = tr("Sync is running.");
        break;
    case SyncResult::Success:
    case SyncResult::Problem:
        folderMessage =
            hasUnresolvedConflicts ? tr("Sync finished with unresolved conflicts.") : tr("Last sync was successful.");
        break;
    case SyncResult::Error:
        folderMessage = tr("The last sync failed. The tray window shows why.");
        break;
    case SyncResult::SetupError:
        folderMessage = tr("Setup error.");
        break;
    case SyncResult::SyncAbortRequested:
        folderMessage = tr("Sync request was cancelled.");
        break;
    case SyncResult::Paused:
        folderMessage = tr("Sync is paused.");
        break;
    }
    if (paused) {
        folderMessage = tr("%1 (Sync is paused)").arg(folderMessage);
    }
    return folderMessage;
}

} // namespace TBK
