// A folder's virtual files: the plug-in object's start, pin states, hydration on
// request, the switch on and off, and the clean-ups beside them.
#include "folders/folder.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "filesystembase.h"
#include "folders/syncschedulerinterface.h"
#include "syncfilestatus.h"
#include "utility.h"
#include "vfs.h"

#include <QApplication>
#include <QDir>
#include <QLoggingCategory>

#include <set>

namespace TBK {

// startVfs gives the plug-in object its parameters and signals and opens the journal beside it;
// setVirtualFilesEnabled replaces that object and calls startVfs again. Pin changes, implicit
// hydration and the removal of encrypted folders mostly just edit the journal or the pin states
// and leave the file work to a later sync run. The hydration slots reuse _result and the sync
// signals, so a download on request looks like a run to listeners. The journal, _vfs and
// _definition.virtualFilesMode have to stay in step throughout.
Q_DECLARE_LOGGING_CATEGORY(lcFolder)

void Folder::startVfs()
{
    ENFORCE(_vfs);
    // The object and the stored mode must agree, so setVirtualFilesEnabled changes both before it
    // calls this.
    ENFORCE(_vfs->mode() == _definition.virtualFilesMode);

    VfsSetupParams vfsParams;
    vfsParams.localPath = path();
    vfsParams.folderDisplayName = shortGuiRemotePathOrAppName();
    vfsParams.folderAlias = alias();
    vfsParams.navigationClsid = _definition.navigationPaneClsid.toString();
    vfsParams.remoteFolder = remotePathTrailingSlash();
    vfsParams.account = _accountState->account();
    // Passed by address: the journal must outlive the plug-in's use of it.
    vfsParams.journal = &_journal;
    vfsParams.appName = Theme::instance()->appNameGUI();
    vfsParams.appVersion = Theme::instance()->version();
    vfsParams.severalAccounts = AccountManager::instance()->accounts().size() > 1;

    // All signals are connected before start, so none sent while starting is missed.
    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &Folder::slotHydrationFailed);
    // Has the tracker and _vfs at its ends, not this folder, so setVirtualFilesEnabled needs a
    // separate disconnect for it.
    connect(&_engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(),
        &Vfs::fileStatusChanged);

    _vfs->start(vfsParams);

    // Opened beside the GUI thread: a new journal waits for the disk several times. Whatever
    // uses it meanwhile waits for that opening, or opens it itself.
    cancelJournalOpening();
    _journalOpening = JournalOpener::instance()->open(&_journal, this, [this] {
        // Runs when the opening is done, by which time the folder may have no plug-in object any
        // more.
        if (!_vfs) {
            return;
        }
        // The database may make its companion files anew on every open.
        const SyncFileStatus excluded(SyncFileStatus::TagExcluded);
        // SQLite keeps these two files beside a database in WAL mode. They are not user data, so
        // they are shown as excluded.
        _vfs->fileStatusChanged(_journal.databaseFilePath() + QStringLiteral("-wal"), excluded);
        _vfs->fileStatusChanged(_journal.databaseFilePath() + QStringLiteral("-shm"), excluded);
    });
}

void Folder::setRootPinState(PinState state)
{
    // The empty path stands for the root of the folder.
    if (!_vfs->setPinState(QString(), state)) {
        qCWarning(lcFolder) << "Could not set root pin state of" << alias();
    }
    // The new state must reach every folder below.
    slotNextSyncFullLocalDiscovery();
}

// Only marks the file for download and schedules the folder; true means the request was recorded,
// not that the content has arrived. False means the file is unknown, not virtual, or the journal
// could not be read or written.
bool Folder::implicitlyHydrateFile(const QString &relativePath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativePath;

    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativePath.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
        return false;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return false;
    }
    // A download asked for before and not done yet is asked for again.
    if (!record.isVirtualFile() && record._type != DOdadEnums::ItemTypeVirtualFileDownload) {
        qCInfo(lcFolder) << "The file is not virtual";
        return false;
    }
    // The next run recognises the wish by this type, so without a stored record there is nothing
    // to schedule.
    record._type = DOdadEnums::ItemTypeVirtualFileDownload;
    const auto result = _journal.setFileRecord(record);
    if (!result) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << result.error();
        return false;
    }
    const auto pin = _vfs->pinState(relativePath);
    // An OnlineOnly pin would contradict the download, so it is loosened to Unspecified. If that
    // fails the download is still asked for.
    if (pin && *pin == PinState::OnlineOnly) {
        if (!_vfs->setPinState(relativePath, PinState::Unspecified)) {
            qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to unspecified";
        }
    }
    // Without this, a run that reads local state from the database would not look at the file on
    // disk.
    _discoveryTracker->addTouchedPath(relativePath);
    slotScheduleThisFolder();
    return true;
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off) {
        // The journal mark is not set here, so the correction is still made if virtual files are
        // switched on later.
        return;
    }
    static const auto placeholdersCorrectedKey = QStringLiteral("placeholders_corrected");
    // Kept in the journal, so the conversion is done once per database and not at every run. A new
    // journal starts at 0 and has it done again.
    if (_journal.keyValueStoreGetInt(placeholdersCorrectedKey, 0) != 0) {
        return;
    }
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    switchToVirtualFiles();
    // Written after the conversion: if the program ends halfway, the next run repeats it.
    _journal.keyValueStoreSet(placeholdersCorrectedKey, true);
}

void Folder::switchToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(path(), _journal, *_vfs);
    _resaveRequested = true;
}

void Folder::setVirtualFilesEnabled(bool enabled)
{
    // Asking for "enabled" on a folder that already has a mode keeps that mode, even if a better
    // one exists. Off becomes the best available mode, and "disabled" gives Off.
    Vfs::Mode newMode = _definition.virtualFilesMode;
    if (enabled && _definition.virtualFilesMode == Vfs::Off) {
        newMode = bestAvailableVfsMode();
    } else if (!enabled) {
        newMode = Vfs::Off;
    }
    if (newMode == _definition.virtualFilesMode) {
        return;
    }
    // Created before anything is torn down, so a plug-in that cannot be loaded costs nothing.
    auto newVfs = createVfsFromPlugin(newMode);
    if (!newVfs) {
        // Nothing is changed: the folder keeps the mode and object it has.
        qCWarning(lcFolder) << "Could not load plugin for mode" << newMode << "; virtual files stay as they are";
        return;
    }

    // Needs the old object, which still knows its placeholders; it therefore comes before stop and
    // reset.
    SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
    _vfs->stop();
    _vfs->unregisterFolder();
    // startVfs connects the new object afresh; the old one must no longer reach this folder while
    // it is taken away.
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(&_engine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);

    _vfs.reset(newVfs.release());
    // Must precede startVfs, whose ENFORCE compares the mode with the new object.
    _definition.virtualFilesMode = newMode;
    startVfs();
    _saveInPlaceholderGroup = newMode != Vfs::Off;
    if (newMode != Vfs::Off) {
        // Converts the files through the new object, so it has to wait until startVfs has started
        // it.
        switchToVirtualFiles();
    }
    saveToSettings();
}

void Folder::slotHydrationStarts()
{
    if (_engine->isSyncRunning()) {
        // The interrupted run comes back without reporting its errors.
        _silenceErrorsUntilNextSync = true;
        // The flag above is set first, so that errors caused by the abort are already silenced
        // when they arrive.
        slotTerminateSync();
        scheduleSelfSoon();
    }
    // Clears what the interrupted run had gathered, including the abort status just set by
    // slotTerminateSync.
    _result.reset();
    _result.setFolder(alias());
    _result.setStatus(SyncResult::SyncRunning);
    emit syncStarted();
    emit syncStateChange();
}

void Folder::slotHydrationDone()
{
    // Goes straight to syncFinished without slotSyncFinished, so a hydration changes neither the
    // failure and follow-up counters nor the time of the last full discovery.
    _result.setStatus(SyncResult::Success);
    emit syncFinished(_result);
    emit syncStateChange();
}

void Folder::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
{
    _result.setStatus(SyncResult::Error);
    const QString message = tr("Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    // Added directly and not through slotSyncError, which would drop it while
    // _silenceErrorsUntilNextSync is set.
    _result.appendErrorString(message);
    qCWarning(lcFolder) << "Hydration of" << fileName << "failed:" << message;
    emit syncStateChange();
    emit virtualFileDownloadFailed(fileName, message);
}

// Deletes nothing itself: it puts the encrypted folders on the selective sync blacklist and
// schedules an immediate run to act on it.
void Folder::removeLocalE2eFiles()
{
    qCDebug(lcFolder) << "Removing local E2EE files";
    QStringList e2eFoldersToBlacklist;
    const bool walked = _journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (!rec.isValid() || !rec.isDirectory() || !rec.isE2eEncrypted()) {
            return;
        }
        // Only the top-most encrypted folders.
        QString parent = QFileInfo(rec.path()).path();
        // Climbs from the folder to the root. For a/b/c with only a and c encrypted, a/b is
        // passed, a ends the search, and c is not listed because a/ already covers it. The path of
        // a top-level name is ".", which ends the loop.
        while (!parent.isEmpty() && parent != QLatin1String(".") && parent != QLatin1String("/")) {
            SyncJournalFileRecord parentRec;
            if (!_journal.getFileRecord(parent, &parentRec)) {
                qCWarning(lcFolder) << "Failed to get file record for" << parent;
            } else if (parentRec.isE2eEncrypted()) {
                return;
            }
            parent = QFileInfo(parent).path();
        }
        // Blacklist entries end in a slash, and warnOnNewExcludedItem looks them up in that form.
        e2eFoldersToBlacklist.append(Utility::trailingSlashPath(rec.path()));
    });
    if (!walked) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << path();
        return;
    }
    if (e2eFoldersToBlacklist.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << path();
        return;
    }
    qCInfo(lcFolder) << "About to blacklist: " << e2eFoldersToBlacklist;

    bool ok = false;
    const auto currentList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (!ok) {
        // A failed read must not leave the list holding only the encrypted folders.
        qCWarning(lcFolder) << "Could not read the selective sync list; E2EE folders stay as they are";
        return;
    }
    const QSet<QString> oldSet(currentList.cbegin(), currentList.cend());
    const QSet<QString> collected(e2eFoldersToBlacklist.cbegin(), e2eFoldersToBlacklist.cend());
    // A union, so folders the user had deselected earlier stay on the list: {A/, B/} and {B/, C/}
    // give {A/, B/, C/}.
    const auto newSet = oldSet + collected;
    const auto changes = (oldSet - collected) + (collected - oldSet);
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, QStringList(newSet.cbegin(), newSet.cend()));
    _journal.setSelectiveSyncList(
        SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, QStringList(changes.cbegin(), changes.cend()));

    if (!changes.isEmpty()) {
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        // A run in progress began with the old list, so it is stopped before the new one is
        // scheduled.
        if (isBusy()) {
            slotTerminateSync();
        }
        for (const auto &changed : changes) {
            // Both sides must look at the path again: this line covers the server, the next one
            // the local disk.
            _journal.schedulePathForRemoteDiscovery(changed);
            _discoveryTracker->addTouchedPath(changed);
        }
        if (_scheduler) {
            _scheduler->scheduleFolderForImmediateSync(this);
        }
    }
}

int Folder::slotDiscardDownloadProgress()
{
    const QDir folderPath(_definition.localPath);
    const auto deleted = _journal.getAndDeleteStaleDownloadInfos({});
    for (const auto &info : deleted) {
        // The temporary name comes from the journal: only a plain name inside the folder.
        if (info._tmpfile.isEmpty() || QDir::isAbsolutePath(info._tmpfile) ||
            QDir::cleanPath(info._tmpfile).startsWith(QLatin1String(".."))) {
            // Its journal entry is already gone; only the deletion on disk is skipped. "../x" ends
            // here, while "a/../x" is cleaned to "x" and goes on.
            continue;
        }
        const QString tmppath = folderPath.filePath(info._tmpfile);
        qCInfo(lcFolder) << "Deleting temporary file: " << tmppath;
        FileSystem::remove(tmppath);
    }
    // Counts the journal entries, including those skipped above, and not the files really deleted.
    return deleted.size();
}

} // namespace TBK
