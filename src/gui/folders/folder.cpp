/*
 * Ties one local folder to its remote counterpart: it owns the sync journal, the engine and the
 * virtual-file object, and keeps the folder's definition and last result. Construction checks the
 * path, guards the journal with a folder lock, wires the engine's signals to the folder's slots
 * and starts the virtual-file layer last. Later calls change the definition or the journal's
 * selective sync lists, and changes to the definition are written back to the account's settings.
 * Teardown stops the virtual-file layer and closes the journal, and the order of those steps
 * matters.
 */
#include "folders/folder.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "account/capabilities.h"
#include "asserts.h"
#include "base/guiclock.h"
#include "config/configfile.h"
#include "config/filesystem.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "excludedfiles.h"
#include "filesystembase.h"
#include "folders/folderman.h"
#include "folders/folderwatcher.h"
#include "folders/syncrunfilelog.h"
#include "folders/syncschedulerinterface.h"
#include "propagation/tamberlypropagator.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QThread>

namespace TBK {

Q_LOGGING_CATEGORY(lcFolder, "pellaris.gui.folder", QtInfoMsg)

Folder::Folder(const FolderDefinition &definition, AccountState *accountState, std::unique_ptr<Vfs> vfs,
    SyncSchedulerInterface *scheduler, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _scheduler(scheduler)
    , _definition(definition)
    , _journal(definition.journalFilePath())
    , _runLog(std::make_unique<SyncRunFileLog>())
{
    // Queued connections can carry a SyncResult only if its type is registered.
    qRegisterMetaType<SyncResult>("TBK::SyncResult");
    // Both marks start at construction time, so msecSinceLastRun has a meaningful value before any
    // run has finished.
    _sinceLastSyncDoneAt = GuiClock::monotonicMs();
    _sinceLastSyncStartAt = _sinceLastSyncDoneAt;
    _vfs = QSharedPointer<Vfs>(vfs.release());

    // Set before checkLocalPath, which may replace it with SetupError; the other way round a bad
    // path would be hidden.
    _result.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    checkLocalPath();
    _result.setFolder(_definition.alias);
    // Installed before the engine receives the journal, so that an opening asks for the folder
    // lock first. Returning false keeps the journal closed.
    _journal.setOpenGuard([this] {
        if (!takeFolderLock())
            return false;
        // The folder manager keeps only a few journals open between their runs; it hears
        // of an opening on the GUI thread at once (several may open there before the event
        // loop runs again), of one beside it from the event loop.
        if (QThread::currentThread() == thread()) {
            emit journalOpened();
        } else {
            // With the folder as context object, the queued call is discarded if the folder is
            // destroyed before the event loop gets to it.
            QMetaObject::invokeMethod(
                this, [this] { emit journalOpened(); }, Qt::QueuedConnection);
        }
        return true;
    });

    // Without a virtual-file object nothing of this folder can work.
    ENFORCE(_vfs);

    _engine = std::make_unique<SyncEngine>(
        _accountState->account(), _canonicalPath, makeSyncOptions(), remotePath(), &_journal);
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);

    // The default exclude files have to be registered before the reload below, which reads them. A
    // failed read is only logged, and the set-up goes on.
    _defaultExcludeList = ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    if (!_engine->excludedFiles().reloadExcludeFiles()) {
        qCWarning(lcFolder) << "Could not read system exclude file";
    }

    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    connect(_engine.get(), &SyncEngine::rootEtag, this, &Folder::etagRetrievedFromSyncEngine);
    // Started and finished are queued, so their slots run from the event loop and not inside the
    // engine's own call stack.
    connect(_engine.get(), &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(_engine.get(), &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(_engine.get(), &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(_engine.get(), &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(_engine.get(), &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(_engine.get(), &SyncEngine::existingFolderNowBig, this, &Folder::slotExistingFolderNowBig);
    connect(_engine.get(), &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(_engine.get(), &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(_engine.get(), &SyncEngine::addErrorToGui, this, &Folder::slotAddErrorToGui);
    // The scheduler is optional. The lambda uses it without a test because the connection is made
    // only when there is one.
    if (_scheduler) {
        connect(_engine.get(), &SyncEngine::seenLockedFile, this,
            [this](const QString &path) { _scheduler->syncOnceFileUnlocks(path); });
    }
    // A file changed behind the engine's back shows as syncing until a run has seen it.
    connect(this, &Folder::watchedFileChangedExternally, &_engine->syncFileStatusTracker(),
        &SyncFileStatusTracker::slotPathTouched);

    // Single shot, so each start of the timer schedules the folder at most once.
    _selfScheduleTimer.setSingleShot(true);
    _selfScheduleTimer.setInterval(TamberlyPropagator::minimumFileAgeForUpload);
    connect(&_selfScheduleTimer, &QTimer::timeout, this, &Folder::slotScheduleThisFolder);

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);

    _discoveryTracker = std::make_unique<LocalDiscoveryTracker>();
    // Not queued, unlike the folder's own connection to the same signal: when finished is emitted
    // in this thread, the tracker has dealt with the run before slotSyncFinished is called.
    connect(_engine.get(), &SyncEngine::finished, _discoveryTracker.get(), &LocalDiscoveryTracker::slotSyncFinished);
    connect(
        _engine.get(), &SyncEngine::itemCompleted, _discoveryTracker.get(), &LocalDiscoveryTracker::slotItemCompleted);

    connect(_accountState->account().data(), &Account::capabilitiesChanged, this, &Folder::slotCapabilitiesChanged);

    // A suffix folder of an earlier client that asked for placeholders moves to Cloud
    // Files only where that is the mode to use: the stand-in here cannot hand a
    // placeholder's content to an ordinary program, which would read zeros.
    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.vfsUpgradePending) {
        // Both conditions must hold, and the plugin must also yield an object; otherwise the
        // folder keeps its suffix mode and its present virtual-file object.
        if (bestAvailableVfsMode() == Vfs::WindowsCfApi && isVfsPluginAvailable(Vfs::WindowsCfApi)) {
            if (auto winvfs = createVfsFromPlugin(Vfs::WindowsCfApi)) {
                // The placeholders have to be wiped through the old object, so this comes before
                // the new one takes its place.
                SyncEngine::wipeVirtualFiles(_canonicalPath, _journal, *_vfs);
                _vfs.reset(winvfs.release());
                _definition.virtualFilesMode = Vfs::WindowsCfApi;
            }
        }
        _definition.vfsUpgradePending = false;
        // Saved once the set-up has read every folder group: saved now, the definition
        // would move to a group the set-up has yet to read, and be read a second time.
        _resaveRequested = true;
    }

    // Comes last, so that a switch of mode above has already put the final object in place.
    startVfs();
}

Folder::~Folder()
{
    // The pending journal opening is cancelled first and the virtual-file layer stopped before the
    // engine goes. The engine in turn is destroyed before the objects it works with, and the
    // journal is closed at the end.
    cancelJournalOpening();
    if (_vfs) {
        _vfs->stop();
    }
    // A run the engine aborts now must not find the folder's members gone.
    _engine.reset();
    _vfs.reset();
    _discoveryTracker.reset();
    _watcher.reset();
    _runLog.reset();
    _journal.close();
}

// Decides whether the journal may be opened, and answers false only when another program holds the
// lock. A success is remembered, so later calls return at once.
bool Folder::takeFolderLock()
{
    if (_folderLockHeld) {
        return true;
    }
    switch (_folderLock.tryLock(_canonicalPath)) {
    case FolderLock::Outcome::Locked:
        _folderLockHeld = true;
        // The holder's process id is -1 while no other program is known to hold the lock.
        // Exchanging it here logs the release once, and only if a refusal came before.
        if (_folderHolderPid.exchange(-1) != -1) {
            qCInfo(lcFolder) << "The other program let go of" << _canonicalPath << "- syncing it here now";
        }
        return true;
    case FolderLock::Outcome::HeldElsewhere: {
        const qint64 holder = _folderLock.holderPid();
        // Warns only on the first refusal. If process 4242 holds the lock, the first call gets
        // back -1 and logs; the next gets back 4242 and stays silent, though the lock is tried
        // again each time.
        if (_folderHolderPid.exchange(holder) == -1) {
            qCWarning(lcFolder) << "Another program syncs" << _canonicalPath << "(process" << holder
                                << "); its journal stays closed here";
        }
        return false;
    }
    case FolderLock::Outcome::Unsupported:
        // A file system without locks: as before the lock existed.
        return true;
    // An error while locking does not stop the folder from syncing. The lock is not marked as
    // held, so the next opening tries again.
    case FolderLock::Outcome::Failed:
        qCWarning(lcFolder) << "Cannot lock" << _canonicalPath << _folderLock.errorString();
        return true;
    }
    return true;
}

// Sets the canonical path, which the lock and the engine use, and records a set-up error when the
// folder cannot be used. The path is filled in even then, so the rest of the construction has
// something to work with.
void Folder::checkLocalPath()
{
    const QFileInfo fi(_definition.localPath);
    _canonicalPath = fi.canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, which covers a missing folder as
    // well as a broken link. The configured path then serves instead.
    if (_canonicalPath.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        _canonicalPath = _definition.localPath;
    }
    // With the slash in place a relative path can simply be appended, and a prefix test for
    // "/data/Docs/" does not match "/data/Docs2/".
    _canonicalPath = Utility::trailingSlashPath(_canonicalPath);

    if (fi.isDir() && fi.isReadable()) {
        qCDebug(lcFolder) << "Checked local path ok";
        return;
    }
    QString error;
    // Tested from the general to the particular, because a missing path is neither a directory nor
    // readable and would otherwise get a misleading message.
    if (!FileSystem::fileExists(_definition.localPath)) {
        error = tr("Local folder %1 does not exist.").arg(_definition.localPath);
    } else if (!fi.isDir()) {
        error = tr("%1 should be a folder but is not.").arg(_definition.localPath);
    } else {
        error = tr("%1 is not readable.").arg(_definition.localPath);
    }
    _result.appendErrorString(error);
    _result.setStatus(SyncResult::SetupError);
}

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_canonicalPath);
    // QDir::cleanPath keeps the slash of a drive root, so "C:/" is cut to "C:" to end without a
    // slash like other cleaned paths.
    if (cleaned.length() == 3 && cleaned.endsWith(QLatin1String(":/"))) {
        cleaned.chop(1);
    }
    return cleaned;
}

QString Folder::remotePathTrailingSlash() const
{
    return Utility::trailingSlashPath(remotePath());
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), remotePath());
}

// A path for display: with the home directory "/home/ada", "/home/ada/Docs/" becomes "Docs". A
// path outside it stays whole apart from a trailing slash.
QString Folder::shortGuiLocalPath() const
{
    QString p = _definition.localPath;
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (p.startsWith(home)) {
        p = p.mid(home.length());
    }
    // The length test keeps the root "/" from becoming empty.
    if (p.length() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return QDir::toNativeSeparators(p);
}

// "/Photos" is shown as "Photos". The remote root has no name of its own, so the application's
// name stands in for it.
QString Folder::shortGuiRemotePathOrAppName() const
{
    if (remotePath().length() > 0 && remotePath() != QLatin1String("/")) {
        QString a = remotePath();
        if (a.startsWith(QLatin1Char('/'))) {
            a.remove(0, 1);
        }
        return a;
    }
    return Theme::instance()->appNameGUI();
}

bool Folder::canSync() const
{
    return !syncPaused() && _accountState->isConnected();
}

bool Folder::isBusy() const
{
    // Both pointers are tested because either object can already be gone: wipeForRemoval resets
    // the virtual-file object, the destructor both.
    return (_engine && _engine->isSyncRunning()) || (_vfs && _vfs->isHydrating());
}

qint64 Folder::msecSinceLastRun() const
{
    return GuiClock::monotonicMs() - _sinceLastSyncDoneAt;
}

AnotherSyncNeeded Folder::isAnotherSyncNeeded() const
{
    return _engine->isAnotherSyncNeeded();
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return _engine->excludedFiles().isExcluded(path() + relativePath, path(), _definition.ignoreHiddenFiles);
}

// Setting the present value again does nothing. A real change is saved before the signals go out,
// so their receivers find the definition, settings and result already in agreement.
void Folder::setSyncPaused(bool paused)
{
    if (paused == _definition.paused) {
        return;
    }
    _definition.paused = paused;
    saveToSettings();
    _result.setStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

void Folder::resetSyncResultForQueue()
{
    // The reset comes first, and the alias is set again afterwards so that the cleared result
    // still names its folder.
    _result.reset();
    _result.setFolder(_definition.alias);
    _result.setStatus(SyncResult::NotYetStarted);
}

void Folder::scheduleSelfSoon()
{
    // A running timer is not restarted, so a steady stream of calls cannot keep pushing the
    // schedule back.
    if (!_selfScheduleTimer.isActive()) {
        _selfScheduleTimer.start();
    }
}

void Folder::slotScheduleThisFolder()
{
    if (_scheduler) {
        _scheduler->scheduleFolder(this);
    }
}

// Hands the path to the tracker that also listens to the engine's itemCompleted and finished
// signals.
void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _discoveryTracker->addTouchedPath(relativePath);
}

void Folder::acceptInvalidFileName(const QString &path)
{
    _engine->addAcceptedInvalidFileName(path);
}

void Folder::acceptCaseClashConflictFileName(const QString &relativePath)
{
    qCInfo(lcFolder) << "going to delete case clash conflict record" << relativePath;
    _journal.deleteCaseClashConflictByPathRecord(relativePath);
    const QString file = path() + relativePath;
    // Only a file inside this folder, never through a link out of it.
    const QString canonicalParent = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
    if (relativePath.isEmpty() || relativePath.contains(QLatin1String("..")) || canonicalParent.isEmpty() ||
        !Utility::trailingSlashPath(canonicalParent).startsWith(path())) {
        qCWarning(lcFolder) << "Refusing to delete a case clash conflict outside the folder:" << relativePath;
        return;
    }
    qCInfo(lcFolder) << "going to delete" << file;
    FileSystem::remove(file);
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

// Reads the list, adds the path with a trailing slash and writes the whole list back.
void Folder::appendToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    bool ok = false;
    auto list = _journal.getSelectiveSyncList(listType, &ok);
    // After a failed read the list must not be written back, or the stored entries would be
    // replaced by this single one.
    if (!ok) {
        return;
    }
    list.append(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(listType, list);
}

void Folder::removeFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    bool ok = false;
    auto list = _journal.getSelectiveSyncList(listType, &ok);
    if (!ok) {
        return;
    }
    // Entries are compared with the trailing slash that appendToSelectiveSyncList gives them. All
    // copies go at once, so a path that was appended twice is removed by one call.
    list.removeAll(Utility::trailingSlashPath(path));
    _journal.setSelectiveSyncList(listType, list);
}

// Takes the path out of the undecided list and the white list before adding it to the black list,
// so that the lists do not contradict each other. whitelistPath is its mirror image.
void Folder::blacklistPath(const QString &path)
{
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
    appendToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
}

void Folder::whitelistPath(const QString &path)
{
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removeFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
    appendToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

// Moves an old block list entry with a leading slash to the present form: "/Photos" is removed as
// "/Photos/" and added again as "Photos/". Entries without the leading slash are left as they are.
void Folder::migrateLegacyBlockList(const QString &entry)
{
    if (!entry.startsWith(QLatin1Char('/'))) {
        return;
    }
    const QString name = entry.mid(1);
    removeFromSelectiveSyncList(entry + QLatin1Char('/'), SyncJournalDb::SelectiveSyncBlackList);
    blacklistPath(name);
}

void Folder::saveToSettings() const
{
    auto settings = _accountState->settings();
    writeToSettings(*settings);
    settings->sync();
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings, status" << settings->status();
}

namespace {
/// Removes the folder's group @p group from each of the account's folder groups.
void removeFolderGroup(QSettings &accountSettings, const QString &group)
{
    for (const auto &folderGroup :
        {QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders")}) {
        accountSettings.beginGroup(folderGroup);
        accountSettings.remove(group);
        accountSettings.endGroup();
    }
}
} // namespace

// Clears the folder's entry from the three folder groups first and then writes it to exactly one,
// so a folder that changes group is not found twice at the next start.
void Folder::writeToSettings(QSettings &settings) const
{
    const QString group = FolderDefinition::encodeAlias(_definition.alias);
    removeFolderGroup(settings, group);

    bool oneAccountOnly = true;
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *other : folderMan->map()) {
            // Another folder with the same local path means that the path is not used by this one
            // alone, which rules out the plain group unless the legacy flag asks for it.
            if (other != this && other->cleanPath() == cleanPath()) {
                oneAccountOnly = false;
                break;
            }
        }
    }

    QString settingsGroup = QStringLiteral("Multifolders");
    // Placeholder storage takes precedence over the other two. Without it, "Folders" takes legacy
    // folders and those alone on their path, and "Multifolders" is left for a shared path.
    if (virtualFilesEnabled() || _saveInPlaceholderGroup) {
        settingsGroup = QStringLiteral("FoldersWithPlaceholders");
    } else if (_saveInLegacyGroup || oneAccountOnly) {
        settingsGroup = QStringLiteral("Folders");
    }

    settings.beginGroup(settingsGroup);
    settings.beginGroup(group);
    FolderDefinition::save(settings, _definition);
    settings.endGroup();
    settings.endGroup();
}

void Folder::removeFromSettings() const
{
    auto settings = _accountState->settings();
    removeFolderGroup(*settings, FolderDefinition::encodeAlias(_definition.alias));
    settings->sync();
}

// While a switch of mode is pending, this and supportsSelectiveSync both return false, so neither
// feature is offered in between. One is therefore not simply the opposite of the other.
bool Folder::virtualFilesEnabled() const
{
    return _definition.virtualFilesMode != Vfs::Off && !_vfsSwitchPending;
}

bool Folder::supportsSelectiveSync() const
{
    return _definition.virtualFilesMode == Vfs::Off && !_vfsSwitchPending;
}

void Folder::slotCapabilitiesChanged()
{
    if (_watcher && _accountState->account()->capabilities().filesLockAvailable()) {
        // Capabilities can change more than once for the same watcher; the unique connection keeps
        // a slot from being connected again and run twice per signal.
        connect(_watcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
            Qt::UniqueConnection);
        connect(_watcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound,
            Qt::UniqueConnection);
    }
}

void Folder::disconnectFolderWatcher()
{
    if (!_watcher) {
        return;
    }
    // The null receiver cuts pathChanged off from all its listeners, not just this folder. The
    // signals below lose only the folder's own slots, and the watcher object itself stays.
    disconnect(_watcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
    disconnect(_watcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    disconnect(_watcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    disconnect(_watcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased);
    disconnect(_watcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound);
    disconnect(_watcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed);
}

void Folder::cancelJournalOpening()
{
    if (_journalOpening) {
        _journalOpening->cancel();
    }
}

// Removes the folder's local sync state. Discarding the download progress comes first, while the
// journal is still open, and the database files are deleted only once it is closed.
void Folder::wipeForRemoval()
{
    slotDiscardDownloadProgress();
    disconnectFolderWatcher();
    // A pending opening is cancelled before the close, so that it does not bring the journal back
    // while its files are being deleted.
    cancelJournalOpening();
    _journal.close();

    const QString stateDbFile = _engine->journal()->databaseFilePath();
    if (QFile::exists(stateDbFile)) {
        if (FileSystem::remove(stateDbFile)) {
            qCInfo(lcFolder) << "wipe: Removed dodad StateDB " << stateDbFile;
        } else {
            qCWarning(lcFolder) << "Failed to remove existing dodad StateDB " << stateDbFile;
        }
    } else {
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    }
    // These go along with the database because SQLite would otherwise find a leftover "-wal" or
    // "-journal" next to a new database of the same name.
    for (const auto &suffix :
        {QStringLiteral(".ctmp"), QStringLiteral("-shm"), QStringLiteral("-wal"), QStringLiteral("-journal")}) {
        if (QFileInfo::exists(stateDbFile + suffix)) {
            FileSystem::remove(stateDbFile + suffix);
        }
    }

    // Stopped before it is unregistered. From the reset on the pointer is null, which the
    // destructor and isBusy allow for.
    _vfs->stop();
    _vfs->unregisterFolder();
    _vfs.reset();
}

} // namespace TBK
