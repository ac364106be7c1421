// A folder's local changes: its watcher, what a changed path means, and the server
// locks of office documents that are open locally.
#include "folders/folder.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/localdiscoverytracker.h"
#include "engine/syncengine.h"
#include "excludedfiles.h"
#include "folders/folderwatcher.h"
#include "networkjobs/lockfilejob.h"
#include "utility.h"
#include "vfs.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

// The watcher made by createWatcher feeds two paths. Changed files go to slotWatchedPathChanged,
// which updates pin states, notes the path for the next discovery, filters out echoes and
// schedules a run. Office lock files go to the lock slots, which look up the document in the
// journal and, through startLockJob, lock or unlock it on the server; a successful job then starts
// a sync. _lockJobsInProgress keeps the same request from being sent twice, and journalPathOf
// turns the watcher's absolute paths into journal paths.
Q_DECLARE_LOGGING_CATEGORY(lcFolder)

void Folder::createWatcher()
{
    // A second call does nothing, and a missing directory leaves _watcher empty so that a later
    // call can try again. Until then startSync reads the whole folder from disk at each ordinary
    // run.
    if (_watcher || !QFileInfo(path()).isDir()) {
        return;
    }
    _watcher = std::make_unique<FolderWatcher>(_accountState->account());
    connect(_watcher.get(), &FolderWatcher::pathChanged, this,
        [this](const QString &path) { slotWatchedPathChanged(path, ChangeReason::Other); });
    // What was lost is unknown, so the next run may not rely on the noted paths.
    connect(_watcher.get(), &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(_watcher.get(), &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    // Without server locks there is nothing to request. The capability is read only now, so a
    // change of it does not alter the connections of an existing watcher.
    if (_accountState->account()->capabilities().filesLockAvailable()) {
        connect(_watcher.get(), &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased,
            Qt::UniqueConnection);
        connect(_watcher.get(), &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound,
            Qt::UniqueConnection);
    }
    // Connected in any case, because this slot only refreshes local metadata and asks nothing of
    // the server.
    connect(
        _watcher.get(), &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed, Qt::UniqueConnection);
    // Comes after the connections, so that nothing reported from the start goes unheard.
    _watcher->init(path());
    _watcher->startNotificationTest(path() + QStringLiteral(".pellarissync.log"));
    connect(
        _engine.get(), &SyncEngine::lockFileDetected, _watcher.get(), &FolderWatcher::slotLockFileDetectedExternally);
}

bool Folder::pathIsIgnored(const QString &path) const
{
    if (path.isEmpty()) {
        return true;
    }
    // Conflict files are let through even when a pattern excludes them, so their changes are still
    // noticed.
    if (_engine->excludedFiles().isExcluded(path, this->path(), _definition.ignoreHiddenFiles) &&
        !Utility::isConflictFile(path)) {
        qCDebug(lcFolder) << "* Ignoring file" << path;
        return true;
    }
    return false;
}

void Folder::slotWatchedPathChanged(const QString &path, ChangeReason reason)
{
    if (path == this->path() || path == cleanPath()) {
        // The whole folder (an overflow, or the folder came back): only a run that
        // reads it whole finds what changed.
        scheduleSelfSoon();
        return;
    }
    if (!path.startsWith(this->path())) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << path;
        return;
    }
    // path() ends in a slash, so the rest has none in front: with "/home/u/Sync/", the file
    // "/home/u/Sync/a/b.txt" gives "a/b.txt".
    const QString relativePath = path.mid(this->path().size());

    if (pathIsIgnored(path)) {
        const auto pinState = _vfs->pinState(relativePath);
        // Set only if it differs, which avoids writing the same state again at every notification.
        if (!pinState || *pinState != PinState::Excluded) {
            if (!_vfs->setPinState(relativePath, PinState::Excluded)) {
                qCWarning(lcFolder) << "Could not set pin state of" << relativePath << "to excluded";
            }
        }
        return;
    }
    const auto pinState = _vfs->pinState(relativePath);
    if (pinState && *pinState == PinState::Excluded) {
        // The path was ignored before and no longer is, for instance after a change to the exclude
        // list. Inherited makes it follow its parent folder again.
        if (!_vfs->setPinState(relativePath, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relativePath << "from" << *pinState
                                << "to inherited";
        }
    }

    // Noted before the tests below, so the next partial discovery reads the path even when this
    // notification does not schedule a run.
    _discoveryTracker->addTouchedPath(relativePath);

    // The engine's own writes come back as notifications; without this test each run that
    // downloads could cause another.
    if (_engine->wasFileTouched(path)) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << path;
        return;
    }

    SyncJournalFileRecord record;
    // After a failed read the record stays invalid, so the file is treated as unknown and a run is
    // scheduled rather than a change missed.
    if (!_journal.getFileRecord(relativePath.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativePath;
    }
    // Unlocking need not alter size or time, so for UnLock an unchanged file still has to go on to
    // a sync.
    if (reason != ChangeReason::UnLock && record.isValid() &&
        !FileSystem::fileChanged(path, record._fileSize, record._modtime)) {
        const auto pin = _vfs->pinState(relativePath);
        // An unchanged file still needs a run if its pin asks for another state: AlwaysLocal on a
        // virtual file wants a download, OnlineOnly on a full file wants its content dropped. An
        // unknown pin state or a placeholder out of sync also goes on.
        if (pin && !(*pin == PinState::AlwaysLocal && record.isVirtualFile()) &&
            !(*pin == PinState::OnlineOnly && record.isFile()) && _vfs->isPlaceHolderInSync(path)) {
            qCInfo(lcFolder) << "Ignoring spurious notification for file" << relativePath;
            return;
        }
    }

    warnOnNewExcludedItem(record, relativePath);
    emit watchedFileChangedExternally(path);
    scheduleSelfSoon();
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, const QString &path)
{
    // A file with a journal record is already known, so it is not newly created.
    if (record.isValid()) {
        return;
    }
    const QFileInfo fi(this->path() + path);
    // Deletions are reported through the same signal, and there is nothing to warn about then.
    if (!fi.exists()) {
        return;
    }
    bool ok = false;
    const auto blacklist = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // The list stores names with a trailing slash, so "photos" is looked up as "photos/". If the
    // list could not be read, no warning is given.
    if (!ok || !blacklist.contains(path + QLatin1Char('/'))) {
        return;
    }
    const QString message = fi.isDir()
        ? tr("The folder %1 was created but was excluded from synchronization previously. Data inside it will not "
             "be synchronized.")
              .arg(fi.filePath())
        : tr("The file %1 was created but was excluded from synchronization previously. It will not be "
             "synchronized.")
              .arg(fi.filePath());
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

// Only tells the user. The change in behaviour comes from startSync, which asks isReliable() at
// each run and then reads the whole folder.
void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n\n"
           "This means that the synchronization client might not upload local changes immediately and will instead "
           "only scan for local changes and upload them occasionally (every two hours by default).\n\n%1")
            .arg(message));
}

QString Folder::journalPathOf(const QString &localPath) const
{
    QString folderPath = QDir::cleanPath(path());
    // A Windows drive root such as "C:/" is cut to "C:", and the prefix below gets its slash back:
    // "C:/docs/x.odt" gives "docs/x.odt".
    if (folderPath.length() == 3 && folderPath.endsWith(QLatin1String(":/"))) {
        folderPath.chop(1);
    }
    // Whole components: /a/SyncOther/x is not inside /a/Sync.
    const QString prefix = folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/');
    // The folder itself is no file in it and also gives an empty string, which the callers take as
    // "not ours". With the folder "/a/Sync", "/a/Sync/docs/x.odt" becomes "docs/x.odt".
    if (!localPath.startsWith(prefix) || localPath.length() <= prefix.length()) {
        return QString();
    }
    return localPath.mid(prefix.length());
}

void Folder::slotFilesLockImposed(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Lock files detected for office files" << files;
    for (const auto &file : files) {
        SyncJournalFileRecord rec;
        const QString journalPath = journalPathOf(file);
        // The order matters: an empty path must not reach the journal, and the record may be used
        // only after a successful read that found something.
        if (journalPath.isEmpty() || !_journal.getFileRecord(journalPath, &rec) || !rec.isValid()) {
            continue;
        }
        // The values are those already in the journal, not fresh ones from disk, so an unsynced
        // change is not recorded as synced here.
        [[maybe_unused]] const auto result =
            _vfs->updateMetadata(path() + rec.path(), rec._modtime, rec._fileSize, rec._fileId);
    }
}

// Starts one request and returns at once; the outcome comes back through the job's signals.
void Folder::startLockJob(
    const QString &remoteFilePath, SyncFileItem::LockStatus status, SyncFileItem::LockOwnerType ownerType)
{
    // The outcome of a request belongs to its own file: each job reports only its file,
    // so a later request of another file or folder never takes it for its own.
    const auto key = qMakePair(remoteFilePath, static_cast<int>(status));
    if (_lockJobsInProgress.contains(key)) {
        qCInfo(lcFolder) << "Already running a lock request for" << remoteFilePath << status;
        return;
    }
    // Entered before the job starts, so a repeated notification meanwhile finds it.
    _lockJobsInProgress.insert(key);
    const bool locking = status == SyncFileItem::LockedItem;
    auto *job = new LockFileJob(_accountState->account(), &_journal, remoteFilePath, remotePathTrailingSlash(), path(),
        status, ownerType, this);
    connect(job, &LockFileJob::finishedWithoutError, this, [this, key, remoteFilePath, locking] {
        _lockJobsInProgress.remove(key);
        qCDebug(lcFolder) << (locking ? "Locking file succeeded" : "Unlocking an office file succeeded")
                          << remoteFilePath;
        // Lets a run pick up the new lock state. If the folder is busy, startSync refuses and
        // nothing is queued.
        startSync();
    });
    connect(job, &LockFileJob::finishedWithError, this,
        [this, key, remoteFilePath, status, locking](
            int httpErrorCode, const QString &errorString, const QString &owner) {
            // Removed on failure too; otherwise this file could not be requested again.
            _lockJobsInProgress.remove(key);
            const QString message =
                Account::lockFileErrorMessage(httpErrorCode, status, remoteFilePath, errorString, owner);
            qCWarning(lcFolder) << (locking ? "Failed to lock a file:" : "Failed to unlock a file:") << remoteFilePath
                                << message;
            emit lockFileError(message);
        });
    // A job whose reply never comes still ends: the request is no longer in progress.
    connect(job, &QObject::destroyed, this, [this, key] { _lockJobsInProgress.remove(key); });
    // Last, so that even an outcome reported at once finds its handlers connected.
    job->start();
}

void Folder::slotLockedFilesFound(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Found new lock files" << files;
    const auto account = _accountState->account();
    for (const auto &file : files) {
        SyncJournalFileRecord rec;
        const QString journalPath = journalPathOf(file);
        const bool found = !journalPath.isEmpty() && _journal.getFileRecord(journalPath, &rec) && rec.isValid();
        // A file the journal shows as locked is left alone, whoever holds the lock.
        if (found && !rec._lockInfo._locked) {
            const QString remoteFilePath = remotePathTrailingSlash() + rec.path();
            qCDebug(lcFolder) << "Automatically locking file on server" << remoteFilePath;
            // TokenLock is also the type slotFilesLockReleased looks for, so an automatic lock can
            // be released when the document is closed.
            startLockJob(remoteFilePath, SyncFileItem::LockedItem, SyncFileItem::TokenLock);
        } else {
            qCDebug(lcFolder) << "Skipping locking file" << file << "with rec.isValid():" << rec.isValid()
                              << "and rec._lockstate._lockOwnerId:" << rec._lockInfo._lockOwnerId
                              << "and davUser:" << account->davUser();
        }
    }
}

void Folder::slotFilesLockReleased(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Going to unlock office files" << files;
    const auto account = _accountState->account();
    for (const auto &file : files) {
        SyncJournalFileRecord rec;
        const QString journalPath = journalPathOf(file);
        const bool found = !journalPath.isEmpty() && _journal.getFileRecord(journalPath, &rec) && rec.isValid();
        if (found) {
            // Done for every known file, even if no unlock follows, since the local lock file is
            // gone in either case.
            [[maybe_unused]] const auto result =
                _vfs->updateMetadata(path() + rec.path(), rec._modtime, rec._fileSize, rec._fileId);
        }
        // Releases only a lock the journal assigns to this account's own user. If the server tells
        // lock types apart, it must also be a TokenLock, so a lock the user set by hand with
        // another type stays. Example: a lock owned by a colleague fails the last test and is
        // skipped.
        const bool canUnlock = found && rec._lockInfo._locked &&
            (!account->capabilities().filesLockTypeAvailable() ||
                rec._lockInfo._lockOwnerType == SyncFileItem::TokenLock) &&
            rec._lockInfo._lockOwnerId == account->davUser();
        if (canUnlock) {
            const QString remoteFilePath = remotePathTrailingSlash() + rec.path();
            qCDebug(lcFolder) << "Unlocking an office file" << remoteFilePath;
            // The recorded type is passed on, so the unlock request names the same kind of lock
            // the file has.
            startLockJob(remoteFilePath, SyncFileItem::UnlockedItem,
                static_cast<SyncFileItem::LockOwnerType>(rec._lockInfo._lockOwnerType));
        } else {
            qCInfo(lcFolder) << "Skipping file" << file << "with rec.isValid():" << rec.isValid()
                             << "and rec._lockstate._lockOwnerId:" << rec._lockInfo._lockOwnerId
                             << "and lock type:" << rec._lockInfo._lockOwnerType
                             << "and davUser:" << account->davUser();
        }
    }
}

} // namespace TBK
