#include "engine/syncengine.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "config/filesystem.h"
#include "discovery/discoveryphase.h"
#include "discovery/processdirectoryjob.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/encryptionhelper.h"
#include "encryption/leftshareprobe.h"
#include "engine/discoveryonlypropagator.h"
#include "engine/syncfilestatustracker.h"
#include "excludedfiles.h"
#include "networkjobs/deletejob.h"
#include "platform/volumeinfo.h"
#include "propagation/cleanuppollsjob.h"
#include "propagation/diskspace.h"
#include "propagation/encrypted/storedcontentprobe.h"
#include "syncfilestatus.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSslSocket>

#include <algorithm>
#include <cstring>
#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcEngine, "pellaris.sync.engine", QtInfoMsg)

namespace {
// The journal key of the exclude rules the last finished run started with.
const QString excludeRulesKey = QStringLiteral("exclude_rules");
} // namespace

using namespace DOdadEnums;

bool SyncEngine::s_anySyncRunning = false;

void SyncEngine::setDefaultPropagatorFactory(PropagatorFactory factory)
{
    AbstractPropagator::setDefaultFactory(std::move(factory));
}

QString SyncEngine::unreadableExcludeListText(const QString &loadError)
{
    // The folder and the engine check the lists one after the other and say the same.
    // Beyond the bare "Could not read system exclude file", the text names the list and
    // why: the user could not otherwise tell which list to mend, nor how.
    return tr("Could not read system exclude file: %1").arg(loadError);
}

void SyncEngine::DiscoveryPhaseDeleter::operator()(DiscoveryPhase *phase) const
{
    // Jobs may still be unwinding a call into the phase.
    if (phase)
        phase->deleteLater();
}

SyncEngine::SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions,
    const QString &remotePath, SyncJournalDb *journal)
    : _account(std::move(account))
    , _localPath(localPath)
    , _remotePath(remotePath)
    , _journal(journal)
    , _propagatorFactory(AbstractPropagator::defaultFactory())
    , _progressInfo(new ProgressInfo)
    , _syncOptions(syncOptions)
{
    qRegisterMetaType<SyncFileItem>("SyncFileItem");
    qRegisterMetaType<SyncFileItemPtr>("SyncFileItemPtr");
    qRegisterMetaType<SyncFileItem::Status>("SyncFileItem::Status");
    qRegisterMetaType<SyncFileStatus>("SyncFileStatus");
    qRegisterMetaType<SyncFileItemVector>("SyncFileItemVector");
    qRegisterMetaType<SyncFileItem::Direction>("SyncFileItem::Direction");
    qRegisterMetaType<ErrorCategory>("TBK::ErrorCategory");

    if (!localPath.endsWith(QLatin1Char('/')))
        qCCritical(lcEngine, "ASSERT: \"%s\" in file %s, line %d", "localPath.endsWith('/')", __FILE__, __LINE__);

    _excludedFiles.reset(new ExcludedFiles(localPath));
    applyLocalNameRules();
    _syncFileStatusTracker.reset(new SyncFileStatusTracker(this));

    _clearTouchedFilesTimer.setSingleShot(true);
    _clearTouchedFilesTimer.setInterval(30 * 1000);
    connect(&_clearTouchedFilesTimer, &QTimer::timeout, this, &SyncEngine::slotClearTouchedFiles);
    connect(
        this, &SyncEngine::finished, this,
        [this](bool) {
            // A run that refused its root synced nothing, and leaves the journal as it was.
            if (_syncRootVerdict.maySync())
                _journal->keyValueStoreSet(QStringLiteral("last_sync"), QDateTime::currentSecsSinceEpoch());
        },
        Qt::DirectConnection);
}

void SyncEngine::applyLocalNameRules()
{
    if (Platform::hasWindowsFileNameRules(_localPath)) {
        _excludedFiles->setNameRules(ExcludedFiles::NameRules::Windows);
    } else {
        _excludedFiles->setNameRules(ExcludedFiles::NameRules::Posix, Platform::maxFileNameBytes(_localPath));
    }
}

SyncEngine::~SyncEngine()
{
    abort();
    if (_syncRunning) {
        // Destroyed while the propagator was still stopping: its finished() will never
        // reach us, so the process-wide flag must not stay set and block every later run.
        s_anySyncRunning = false;
        _syncRunning = false;
    }
    _excludedFiles.reset();
    _syncFileStatusTracker.reset();
    _progressInfo.reset();
    _propagator.reset();
}

QString SyncEngine::fullLocalPath(const QString &relativePath) const
{
    return _localPath + relativePath;
}

void SyncEngine::setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &options)
{
    _singleItemDiscoveryOptions = options;
}

// Folder locks an earlier run took and never released (a crash, a lost connection) are
// released with rollback, so their half-written metadata changes are dropped, unless the
// server holds the content of the upload that was under way: the document from before the
// lock would give those bytes a key that does not open them, so that change is kept. Likewise
// a lock under which the user was taken off the folder's users to leave its share: the
// removal is kept when the server no longer has the share (the user left, and must not read
// what comes next), and rolled back when it still has it; when that stays unclear, the lock
// is kept for a later start. Discovery waits for the answers: a document read before the
// server rolled it back would be remembered as seen, and the one put back refused as older
// from then on. The unlock job
// removes the journal's row once the server confirmed the release; any other answer keeps
// it for the next start (and for the next lock of that folder, which releases it first).
bool SyncEngine::releaseLeftoverEncryptedFolderLocks()
{
    if (_leftoverLocksReleased) {
        return false;
    }
    const auto lockedFolders = _journal->e2EeLockedFolders();
    if (lockedFolders.isEmpty()) {
        return false;
    }
    const QByteArray privateKey = _account->e2e()->privateKey;
    if (privateKey.isEmpty()) {
        qCWarning(lcEngine) << "There are" << lockedFolders.size()
                            << "end-to-end encrypted folders locked by an earlier run; the keys to unlock them are not "
                               "loaded yet";
        return false;
    }
    QHash<UnlockEncryptFolderApiJob *, E2eeLockedUploadRecord> uploads;
    QHash<UnlockEncryptFolderApiJob *, QPair<QString, QByteArray>> leftShares;
    const auto settled = [this](UnlockEncryptFolderApiJob *job) {
        _leftoverUnlockJobs.removeAll(job);
        _leftoverUnlockJobs.removeAll(nullptr);
        if (!_leftoverUnlockJobs.isEmpty()) {
            return;
        }
        // A release that got no answer leaves its row for the next start.
        _leftoverLocksReleased = true;
        startSync();
    };
    for (const auto &locked : lockedFolders) {
        const QByteArray token = EncryptionHelper::decryptStringAsymmetric(privateKey, locked.second);
        if (token.isEmpty()) {
            // Not ours to release any more (the keys changed): nothing can use the row.
            qCWarning(lcEngine) << "Dropping an unreadable folder lock of" << locked.first;
            _journal->deleteE2EeLockedFolder(locked.first);
            continue;
        }
        qCInfo(lcEngine) << "Releasing the folder lock an earlier run left on" << locked.first;
        auto *job = new UnlockEncryptFolderApiJob(_account, locked.first, token, _journal, this);
        job->setShouldRollbackMetadataChanges(true);
        uploads.insert(job, _journal->e2EeLockedUpload(locked.first));
        leftShares.insert(job, {_journal->e2EeLeftShare(locked.first), locked.first});
        connect(job, &UnlockEncryptFolderApiJob::done, this, [settled, job] { settled(job); });
        _leftoverUnlockJobs.append(job);
    }
    if (_leftoverUnlockJobs.isEmpty()) {
        return false;
    }
    // Started once all are listed: an answer cannot end the wait before the last job joined.
    const auto jobs = _leftoverUnlockJobs;
    for (const auto &job : jobs) {
        if (!job)
            continue;
        const auto leftShare = leftShares.value(job);
        if (!leftShare.first.isEmpty()) {
            auto *probe = new LeftShareProbe(_account, leftShare.first, leftShare.second, this);
            connect(probe, &LeftShareProbe::finished, job, [settled, job](LeftShareProbe::Answer answer) {
                if (answer == LeftShareProbe::Unclear) {
                    // Neither kept nor rolled back on a guess: the row stays for the next start.
                    settled(job);
                    job->deleteLater();
                    return;
                }
                job->setShouldRollbackMetadataChanges(answer == LeftShareProbe::StillShared);
                job->start();
            });
            probe->start();
            continue;
        }
        const auto upload = uploads.value(job);
        if (!upload.isValid()) {
            job->start();
            continue;
        }
        auto *probe = new StoredContentProbe(_account, upload.path, upload.size, upload.tag, this);
        connect(probe, &StoredContentProbe::finished, job, [job](bool stored) {
            job->setShouldRollbackMetadataChanges(!stored);
            job->start();
        });
        probe->start();
    }
    return true;
}

bool SyncEngine::startSyncRootCheck()
{
    _syncRootVerdict = {};
    // A run of one item lists that item's folder, not the root: the root is asked about too.
    const bool listsRoot =
        !(_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryDirectoryItem);
    auto *check = new SyncRootCheck(_account, _remotePath,
        listsRoot ? SyncRootCheck::Scope::FoldersAbove : SyncRootCheck::Scope::RootAndFoldersAbove, this);
    if (!check->hasWork()) {
        delete check;
        _syncRootChecked = true;
        return false;
    }
    // The check is part of the run: no other run of the process starts meanwhile, and a
    // folder that waits for it counts as syncing.
    s_anySyncRunning = true;
    _syncRunning = true;
    _anotherSyncNeeded = NotNeeded;
    _syncRootCheck = check;
    connect(check, &SyncRootCheck::finished, this,
        [this, check](const SyncRootCheck::Verdict &verdict, const QString &error) {
            check->deleteLater();
            _syncRootCheck = nullptr;
            if (!verdict.maySync()) {
                refuseSyncRoot(verdict);
                return;
            }
            if (!error.isEmpty()) {
                _anotherSyncNeeded = RunAgainLater;
                emit syncError(error, ErrorCategory::Network);
                finalize(false);
                return;
            }
            s_anySyncRunning = false;
            _syncRunning = false;
            _syncRootChecked = true;
            startSync();
        });
    check->start();
    return true;
}

SyncRootCheck::Verdict SyncEngine::judgeRootListing(bool isFolder, bool isEncrypted, const QStringList &names)
{
    using Note = SyncJournalDb::NoteKind;
    const QSet<QString> listed(names.cbegin(), names.cend());
    // What the root held while it was encrypted: a root whose flag went while it still holds
    // those files is no plain folder, whatever the server says now.
    bool holdsEncryptedFiles = false;
    const QStringList remembered = _journal->notes(Note::EncryptedRootEntry);
    if (!isEncrypted) {
        holdsEncryptedFiles = std::any_of(
            remembered.cbegin(), remembered.cend(), [&listed](const QString &name) { return listed.contains(name); });
    }
    SyncRootCheck::Finding finding {_remotePath, isFolder, isEncrypted};
    finding.holdsEncryptedFiles = holdsEncryptedFiles;
    auto verdict = SyncRootCheck::judge(_remotePath, {finding});

    const QStringList written = _journal->notes(Note::PlainWriteIntoRoot);
    if (verdict.maySync()) {
        // A plain root: what went into it in the clear is where it belongs, and what it held
        // while it was encrypted is gone.
        if (!written.isEmpty())
            _journal->deleteNotes(Note::PlainWriteIntoRoot);
        if (!remembered.isEmpty())
            _journal->deleteNotes(Note::EncryptedRootEntry);
        return verdict;
    }
    // Only what the root still holds lies there in the clear; a write that never landed, or
    // a name removed since, is nothing to tell.
    for (const QString &name : written) {
        if (listed.contains(name))
            verdict.plainCopies << name;
    }
    if (!verdict.plainCopies.isEmpty()) {
        qCWarning(lcEngine) << "Stored unencrypted in the end-to-end encrypted server folder" << verdict.root << ":"
                            << verdict.plainCopies;
    }
    // What an earlier run left of its uploads (cut, stopped, killed) will not be finished
    // while the root may not sync: the chunks, its files' bytes in the clear, go as well.
    // (Old-style chunks have no folder of their own to remove.)
    QStringList leftTransfers;
    for (const uint id : _journal->deleteStaleUploadInfos({})) {
        if (id == 0 || !_account->capabilities().chunkingNg())
            continue;
        leftTransfers << QString::number(id);
        _journal->setNote(Note::UnfinishedTransfer, leftTransfers.last());
    }
    if (verdict.kind == SyncRootCheck::Verdict::Encrypted && verdict.folder == verdict.root) {
        // Remembered for the runs after: a sample is enough to tell that they are still there.
        constexpr int rememberedAtMost = 256;
        QStringList encrypted;
        for (const QString &name : names) {
            if (!written.contains(name) && encrypted.size() < rememberedAtMost)
                encrypted << name;
        }
        encrypted.sort();
        if (encrypted != remembered) {
            _journal->deleteNotes(Note::EncryptedRootEntry);
            for (const QString &name : qAsConst(encrypted))
                _journal->setNote(Note::EncryptedRootEntry, name);
        }
    }
    commitJournal(QStringLiteral("a sync root that may not sync"));
    deleteUnfinishedTransfers(leftTransfers);
    return verdict;
}

void SyncEngine::refuseSyncRoot(const SyncRootCheck::Verdict &verdict)
{
    _syncRootVerdict = verdict;
    qCWarning(lcEngine) << "Not syncing" << _localPath << "with the server folder" << verdict.root << ":"
                        << verdict.reason();
    emit syncError(verdict.message(), ErrorCategory::Generic);
    _transferRemovals.removeAll(nullptr);
    if (!_transferRemovals.isEmpty()) {
        // Ended once the chunks of unfinished uploads are gone (or the server said why not):
        // the command-line client ends with the run.
        _finishOnceTransfersRemoved = true;
        return;
    }
    finalize(false);
}

bool SyncEngine::startPollCleanup()
{
    const bool cleanupJustRan = std::exchange(_pollCleanupDone, false);
    const auto pollInfos = _journal->getPollInfos();
    if (pollInfos.isEmpty()) {
        return false;
    }
    if (cleanupJustRan) {
        // The server has not finished these yet (or keeps failing): polling them again
        // at once would start the clean-up over and over, and no run would ever happen.
        qCWarning(lcEngine) << "Poll clean-up done," << pollInfos.size()
                            << "upload(s) the server has not finished are left for the next run; starting the sync";
        return false;
    }
    qCInfo(lcEngine) << "Finish Poll jobs before starting a sync";
    auto *job = new CleanupPollsJob(_account, _journal, _localPath, _syncOptions._vfs, this);
    _cleanupPollsJob = job;
    connect(job, &CleanupPollsJob::finished, this, [this] {
        _cleanupPollsJob = nullptr;
        _pollCleanupDone = true;
        startSync();
    });
    connect(job, &CleanupPollsJob::aborted, this, [this](const QString &error, ErrorCategory category) {
        _cleanupPollsJob = nullptr;
        slotCleanPollsJobAborted(error, category);
    });
    job->start();
    return true;
}

void SyncEngine::startSync()
{
    // A run that is already active is never disturbed: check this before anything else.
    if (s_anySyncRunning || _syncRunning)
        return;
    if (_cleanupPollsJob) {
        qCInfo(lcEngine) << "The poll clean-up is still running; the sync starts when it is done";
        return;
    }
    if (!_leftoverUnlockJobs.isEmpty()) {
        qCInfo(lcEngine) << "Locks an earlier run left are being released; the sync starts when it is done";
        return;
    }
    // Before anything else of the run: a root that may not sync has nothing of the
    // journal cleaned up, released or written.
    if (!_syncRootChecked && startSyncRootCheck())
        return;

    if (_journal->exists()) {
        if (startPollCleanup())
            return;
        if (releaseLeftoverEncryptedFolderLocks())
            return;
    }
    _leftoverLocksReleased = false;

    const auto requiredStatus = EncryptionStatusEnums::journalEncryptionStatusFromItem(
        EncryptionStatusEnums::fromApiVersionToItemEncryptionStatus(
            _account->capabilities().clientSideEncryptionVersion()));
    _journal->listAllE2eeFoldersWithEncryptionStatusLessThan(static_cast<int>(requiredStatus),
        [this](const SyncJournalFileRecord &record) { _journal->schedulePathForRemoteDiscovery(record.path()); });

    s_anySyncRunning = true;
    _syncRunning = true;
    ++_runId;
    _anotherSyncNeeded = NotNeeded;
    _journalWritesLost = false;
    _clearTouchedFilesTimer.stop();
    _hasNoneFiles = false;
    _hasRemoveFile = false;
    _seenConflictFiles.clear();
    _progressInfo->reset();

    if (!QDir(_localPath).exists()) {
        _anotherSyncNeeded = RunAgainLater;
        emit syncError(QStringLiteral("Unable to find local sync folder."), ErrorCategory::Generic);
        finalize(false);
        return;
    }

    const qint64 minFree = criticalFreeSpaceLimit();
    const qint64 freeBytes = Utility::freeDiskSpace(_localPath);
    if (freeBytes >= 0) {
        if (freeBytes < minFree) {
            qCWarning(lcEngine) << "Too little space available at" << _localPath << ". Have" << freeBytes
                                << "bytes and require at least" << minFree << "bytes";
            _anotherSyncNeeded = RunAgainLater;
            //: Placeholders are postfixed with file sizes using Utility::octetsToString()
            emit syncError(tr("Only %1 are available, need at least %2 to start")
                               .arg(Utility::octetsToString(freeBytes), Utility::octetsToString(minFree)),
                ErrorCategory::Generic);
            finalize(false);
            return;
        }
        qCInfo(lcEngine) << "There are" << freeBytes << "bytes available at" << _localPath;
    } else {
        qCWarning(lcEngine) << "Could not determine free space available at" << _localPath;
    }

    _syncItems.clear();
    _syncItemsSorted = true;
    _needsUpdate = false;

    if (!_journal->exists()) {
        qCInfo(lcEngine) << "New sync (no sync journal exists)";
    } else {
        qCInfo(lcEngine) << "Sync with existing sync journal";
    }
    qCInfo(lcEngine) << "Using Qt " << qVersion() << " SSL library " << QSslSocket::sslLibraryVersionString() << " on "
                     << Utility::platformName();

    if (!_journal->open()) {
        qCWarning(lcEngine) << "No way to create a sync journal!";
        emit syncError(tr("Unable to open or create the local sync database. Make sure you have write access in "
                          "the sync folder."),
            ErrorCategory::Generic);
        finalize(false);
        return;
    }

    deleteUnfinishedTransfers(_journal->notes(SyncJournalDb::NoteKind::UnfinishedTransfer));
    _journal->clearEtagStorageFilter();
    // Records this run writes are stamped with its start: a file time not older than that
    // makes the next run compare the content.
    _journal->setRunStartTime(QDateTime::currentSecsSinceEpoch());
    // Plain uploads count as this client's, for the mending of a folder encrypted elsewhere,
    // in this run and the next one whose discovery completes.
    _journal->startSyncRun();
    _excludedFiles->setExcludeConflictFiles(!_account->capabilities().uploadConflictFiles());
    // Looked at for every run: another file system may be mounted there by now.
    applyLocalNameRules();
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;

    if (_syncOptions._vfs->mode() == Vfs::WithSuffix && _syncOptions._vfs->fileSuffix().isEmpty()) {
        emit syncError(tr("Using virtual files with suffix, but suffix is not set"), ErrorCategory::Generic);
        finalize(false);
        return;
    }

    bool ok = false;
    const auto selectiveSyncBlackList = _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    if (ok) {
        qCInfo(lcEngine) << (selectiveSyncBlackList.isEmpty() ? "NOT Using Selective Sync" : "Using Selective Sync");
    } else {
        qCWarning(lcEngine) << "Could not retrieve selective sync list from DB";
        emit syncError(tr("Unable to read the blacklist from the local database"), ErrorCategory::Generic);
        finalize(false);
        return;
    }

    processCaseClashConflictsBeforeDiscovery();

    _stopWatch.start();
    _progressInfo->_status = ProgressInfo::Preparing;
    emit transmissionProgress(*_progressInfo);
    qCInfo(lcEngine) << "#### Discovery start ####################################################";
    qCInfo(lcEngine) << "Server" << _account->serverVersion() << (_account->isHttp2Supported() ? "Using HTTP/2" : "");
    _progressInfo->_status = ProgressInfo::Discovering;
    emit transmissionProgress(*_progressInfo);

    _discoveryStartMSecs = QDateTime::currentMSecsSinceEpoch();
    _discoveryPhase.reset(new DiscoveryPhase);
    _discoveryPhase->_acceptedInvalidFileNames = _acceptedInvalidFileNames;
    _discoveryPhase->_account = _account;
    _serverCase = ServerCase();
    _discoveryPhase->_serverCase = &_serverCase;
    _discoveryPhase->_excludedFiles = _excludedFiles.get();
    const QString excludeFilePath = _localPath + QStringLiteral(".sync-exclude.lst");
    if (QFileInfo(excludeFilePath).exists() || QFileInfo(excludeFilePath).isSymLink())
        _excludedFiles->addExcludeFilePath(excludeFilePath, ExcludedFiles::ListOrigin::FolderTree);
    // Read on every run, so that the run says which of the folder's own lists it passed
    // over; a list the user or the system keeps that cannot be read stops it before
    // anything is sent (what the list keeps out would go up).
    if (!_excludedFiles->reloadExcludeFiles()) {
        emit syncError(unreadableExcludeListText(_excludedFiles->loadError()), ErrorCategory::Generic);
        finalize(false);
        return;
    }
    if (!discoverEverythingIfExcludeRulesChanged()) {
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::Generic);
        finalize(false);
        return;
    }
    _discoveryPhase->_journal = _journal;
    _discoveryPhase->_localRoot = Utility::trailingSlashPath(_localPath);
    _discoveryPhase->_remoteRoot = Utility::trailingSlashPath(Utility::leadingSlashPath(_remotePath));
    _discoveryPhase->_options = _syncOptions;
    // The root's own listing is judged by the same rule, on every run: a folder encrypted
    // (or replaced by a file) since the last run ends this one before anything in it is
    // decided.
    _discoveryPhase->_syncRootListed = [this](bool isFolder, bool isEncrypted, const QStringList &names) {
        const auto verdict = judgeRootListing(isFolder, isEncrypted, names);
        if (verdict.maySync())
            return true;
        refuseSyncRoot(verdict);
        return false;
    };
    _discoveryPhase->_shouldDiscoverLocaly = [this](const QString &path) {
        const bool result = shouldDiscoverLocally(path);
        qCDebug(lcEngine) << "shouldDiscoverLocaly" << path << (result ? "true" : "false");
        return result;
    };
    _discoveryPhase->setSelectiveSyncBlockList(selectiveSyncBlackList);
    _discoveryPhase->setSelectiveSyncAllowList(
        _journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok));
    if (ok)
        ok = _journal->sharedFileIds(&_discoveryPhase->_sharedFileIds);
    // The folders of records of one item under two names are listed whatever their ETags
    // say, so that discovery mends the records there; until it did, in every run.
    QStringList sharingIdPaths;
    for (auto it = _discoveryPhase->_sharedFileIds.cbegin(); ok && it != _discoveryPhase->_sharedFileIds.cend(); ++it) {
        ok = _journal->getFileRecordsByFileId(
            *it, [&sharingIdPaths](const SyncJournalFileRecord &record) { sharingIdPaths.append(record.path()); });
    }
    for (const QString &path : qAsConst(sharingIdPaths))
        _journal->schedulePathForRemoteDiscovery(path);
    if (!ok) {
        qCWarning(lcEngine) << "Unable to read selective sync list, aborting.";
        emit syncError(tr("Unable to read from the sync journal."), ErrorCategory::Generic);
        finalize(false);
        return;
    }

    QString invalidFilenamePattern = _account->capabilities().invalidFilenameRegex();
    if (invalidFilenamePattern.isNull() && _account->serverVersionInt() < 0x080100)
        invalidFilenamePattern = QStringLiteral(R"([\\:?*"<>|])");
    if (!invalidFilenamePattern.isEmpty())
        _discoveryPhase->_invalidFileNamePattern = QRegularExpression(invalidFilenamePattern);
    _discoveryPhase->_serverBlockedFileNames = _account->capabilities().blacklistedFiles();
    _discoveryPhase->_ignoreHiddenFiles = ignoreHiddenFiles();

    auto phase = _discoveryPhase.get();
    connect(phase, &DiscoveryPhase::itemDiscovered, this, &SyncEngine::slotItemDiscovered);
    connect(phase, &DiscoveryPhase::newBigFolder, this, &SyncEngine::newBigFolder);
    connect(phase, &DiscoveryPhase::existingFolderNowBig, this, &SyncEngine::existingFolderNowBig);
    connect(phase, &DiscoveryPhase::fatalError, this, [this](const QString &errorString, ErrorCategory category) {
        emit syncError(errorString, category);
        finalize(false);
    });
    connect(phase, &DiscoveryPhase::finished, this, &SyncEngine::slotDiscoveryFinished);
    connect(phase, &DiscoveryPhase::silentlyExcluded, _syncFileStatusTracker.get(),
        &SyncFileStatusTracker::slotAddSilentlyExcluded);

    if (_singleItemDiscoveryOptions.isValid())
        _discoveryPhase->_listExclusiveFiles = QStringList {_singleItemDiscoveryOptions.filePath};

    const qint64 lastSyncTime = _journal->keyValueStoreGetInt(QStringLiteral("last_sync"), 0);
    ProcessDirectoryJob *rootJob = nullptr;
    if (_singleItemDiscoveryOptions.isValid() && _singleItemDiscoveryOptions.discoveryDirectoryItem) {
        _discoveryPhase->_dataFingerprint = _journal->dataFingerprint();
        const auto &dir = _singleItemDiscoveryOptions.discoveryDirectory;
        ProcessDirectoryJob::PathTuple path {dir, dir, dir, dir};
        SyncJournalFileRecord rec;
        const bool haveRecord =
            _journal->getFileRecord(_singleItemDiscoveryOptions.discoveryDirectoryItem->_file, &rec) && rec.isValid();
        PinState pinState = PinState::AlwaysLocal;
        if (_syncOptions._vfs && _syncOptions._vfs->mode() != Vfs::Off) {
            if (!haveRecord) {
                pinState = PinState::OnlineOnly;
            } else {
                const auto raw = _journal->internalPinStates().rawForPath(dir.toUtf8());
                pinState = raw ? *raw : PinState::Unspecified;
            }
        }
        rootJob = new ProcessDirectoryJob(phase, pinState, path, _singleItemDiscoveryOptions.discoveryDirectoryItem,
            haveRecord ? ProcessDirectoryJob::NormalQuery : ProcessDirectoryJob::ParentDontExist, lastSyncTime, phase);
    } else {
        rootJob = new ProcessDirectoryJob(phase, PinState::AlwaysLocal, lastSyncTime, phase);
    }
    _discoveryPhase->startJob(rootJob);
    connect(rootJob, &ProcessDirectoryJob::etag, this, &SyncEngine::slotRootEtagReceived);
    connect(phase, &DiscoveryPhase::addErrorToGui, this, &SyncEngine::addErrorToGui);
}

bool SyncEngine::discoverEverythingIfExcludeRulesChanged()
{
    _excludeRulesFingerprint = 0;
    // A run for one item looks at nothing else: it neither uses nor settles a change.
    if (_singleItemDiscoveryOptions.isValid())
        return true;
    // The folder's own lists the journal knows, and the root's, wherever they came from:
    // a list the last run downloaded changes what this one lets through.
    QStringList folderLists;
    if (!_journal->pathsNamed(QByteArrayLiteral(".sync-exclude.lst"), &folderLists))
        return false;
    for (QString &path : folderLists)
        path.prepend(_localPath);
    folderLists.append(_localPath + QStringLiteral(".sync-exclude.lst"));
    QByteArray digest = _excludedFiles->rulesFingerprint(folderLists);
    // The hidden items are kept out by discovery, not by the lists.
    digest = QCryptographicHash::hash(digest + (ignoreHiddenFiles() ? '1' : '0'), QCryptographicHash::Sha256);
    qint64 fingerprint = 0;
    std::memcpy(&fingerprint, digest.constData(), sizeof fingerprint);
    if (fingerprint == 0)
        fingerprint = 1;
    _excludeRulesFingerprint = fingerprint;

    const qint64 stored = _journal->keyValueStoreGetInt(excludeRulesKey, 0);
    if (stored == fingerprint)
        return true;
    if (stored == 0) {
        // A new journal (its first run reads everything anyway) or one kept before the rules
        // were recorded: these rules are the ones to compare later runs with, from now on,
        // also when this run does not finish.
        _journal->keyValueStoreSet(excludeRulesKey, fingerprint);
        return true;
    }
    // What the old rules kept out was not looked at since: a server folder whose ETag did
    // not change would not be listed, an unchanged local folder would be taken from the
    // journal. Such an item is new on its side, or on both.
    qCInfo(lcEngine) << "The exclude rules changed since the last finished run: reading the whole local tree and "
                        "listing every server folder";
    _localDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;
    _localDiscoveryPaths.clear();
    _lastLocalDiscoveryStyle = _localDiscoveryStyle;
    _journal->forceRemoteDiscoveryNextSync();
    return true;
}

void SyncEngine::setLocalDiscoveryOptions(LocalDiscoveryStyle style, std::set<QString> paths)
{
    _localDiscoveryStyle = style;
    _localDiscoveryPaths = std::move(paths);

    // Drop paths below another listed path (and a.txt below a): the set may cover a
    // little more than asked, never less.
    const QString *prev = nullptr;
    auto it = _localDiscoveryPaths.begin();
    while (it != _localDiscoveryPaths.end()) {
        const QString &path = *it;
        if (prev && path.startsWith(*prev) &&
            (prev->endsWith(QLatin1Char('/')) || path.size() == prev->size() ||
                path.at(prev->size()) <= QLatin1Char('/'))) {
            it = _localDiscoveryPaths.erase(it);
        } else {
            prev = &path;
            ++it;
        }
    }
}

bool SyncEngine::shouldDiscoverLocally(const QString &path) const
{
    if (_localDiscoveryStyle == LocalDiscoveryStyle::FilesystemOnly)
        return true;

    auto it = _localDiscoveryPaths.lower_bound(path);
    if (it != _localDiscoveryPaths.end() && it->startsWith(path)) {
        if (*it == path || path.isEmpty())
            return true;
        // Is path a parent of a listed path?
        while (it != _localDiscoveryPaths.end() && it->startsWith(path)) {
            if (it->size() > path.size() && it->at(path.size()) == QLatin1Char('/'))
                return true;
            ++it;
        }
        return false;
    }
    if (it == _localDiscoveryPaths.begin())
        return false;
    --it;
    // Is path below a listed path?
    if (!path.startsWith(*it))
        return false;
    return it->endsWith(QLatin1Char('/')) || (path.size() > it->size() && path.at(it->size()) <= QLatin1Char('/'));
}

void SyncEngine::slotRootEtagReceived(const QByteArray &e, const QDateTime &time)
{
    if (!_remoteRootEtag.isEmpty())
        return;
    qCDebug(lcEngine) << "Root etag:" << e;
    _remoteRootEtag = e;
    emit rootEtag(_remoteRootEtag, time);
}

void SyncEngine::slotFolderDiscovered(bool local, const QString &folder)
{
    if (_lastUpdateProgressCallbackCall.isValid() && _lastUpdateProgressCallbackCall.elapsed() < 200)
        return;
    _lastUpdateProgressCallbackCall.start();
    if (local) {
        _progressInfo->_discoveringLocalFolder = folder;
        _progressInfo->_discoveringRemoteFolder.clear();
    } else {
        _progressInfo->_discoveringRemoteFolder = folder;
        _progressInfo->_discoveringLocalFolder.clear();
    }
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::sortSyncItems()
{
    if (_syncItemsSorted)
        return;
    // An item equal to an earlier one goes before it: reverse, then sort stably.
    std::reverse(_syncItems.begin(), _syncItems.end());
    std::stable_sort(_syncItems.begin(), _syncItems.end());
    _syncItemsSorted = true;
}

void SyncEngine::slotDiscoveryFinished()
{
    if (!_discoveryPhase)
        return; // aborted meanwhile

    qCInfo(lcEngine) << "#### Discovery end ####################################################"
                     << _stopWatch.addLapTime(QStringLiteral("Discovery Finished")) << "ms";

    if (!_journal->open()) {
        qCWarning(lcEngine) << "Bailing out, DB failure";
        emit syncError(tr("Cannot open the sync journal"), ErrorCategory::Generic);
        finalize(false);
        return;
    }
    if (!_journal->commitIfNeededAndStartNewTransaction(QStringLiteral("Post discovery")))
        _journalWritesLost = true;

    // A folder's own list comes from the server, written by whoever shares the folder: one
    // that could not be read was passed over, and the run says so.
    for (const auto &[listPath, reason] : _excludedFiles->passedOverLists()) {
        if (!listPath.startsWith(_localPath))
            continue;
        auto item = SyncFileItemPtr::create();
        item->_file = listPath.mid(_localPath.size());
        item->_originalFile = item->_file;
        item->_type = ItemTypeFile;
        item->_instruction = DODAD_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->_errorString = tr("The folder's exclude list was not read (%1): its rules were not applied").arg(reason);
        qCWarning(lcEngine) << "Passed over the exclude list" << listPath << reason;
        slotItemDiscovered(item);
    }

    sortSyncItems();

    _progressInfo->_discoveringRemoteFolder.clear();
    _progressInfo->_discoveringLocalFolder.clear();
    _progressInfo->_status = ProgressInfo::Reconciling;
    emit transmissionProgress(*_progressInfo);

    if (_hasNoneFiles || !_hasRemoveFile) {
        continueAfterReconcile();
        return;
    }

    qCInfo(lcEngine) << "All the files are going to be changed, asking the user";
    int side = 0;
    for (const auto &it : qAsConst(_syncItems)) {
        if (it->_instruction == DODAD_INSTRUCTION_REMOVE)
            side += it->_direction == SyncFileItem::Down ? 1 : -1;
    }

    // The answer may come at any time, even after the run was aborted or the engine is
    // gone: it acts only while this very run still waits for it.
    QPointer<QObject> guard = new QObject();
    QPointer<SyncEngine> self = this;
    const quint64 runId = _runId;
    auto callback = [self, guard, runId](bool cancel) {
        if (!self || !guard)
            return;
        guard->deleteLater();
        if (self->_runId != runId || !self->_syncRunning || !self->_discoveryPhase || self->_propagator)
            return;
        if (cancel) {
            qCInfo(lcEngine) << "User aborted sync";
            self->finalize(false);
            return;
        }
        self->continueAfterReconcile();
    };
    emit aboutToRemoveAllFiles(side >= 0 ? SyncFileItem::Down : SyncFileItem::Up, callback);
}

void SyncEngine::continueAfterReconcile()
{
    const QByteArray storedFingerprint = _journal->dataFingerprint();
    if (!storedFingerprint.isEmpty() && _discoveryPhase && _discoveryPhase->_dataFingerprint != storedFingerprint) {
        qCInfo(lcEngine) << "data fingerprint changed, assume restore from backup" << storedFingerprint
                         << _discoveryPhase->_dataFingerprint;
        restoreOldFiles(_syncItems);
    }

    if (_discoveryPhase->_anotherSyncNeeded) {
        if (!_discoveryPhase->_scheduledSyncDelays.isEmpty())
            slotScheduleFilesDelayedSync();
        else if (_anotherSyncNeeded == NotNeeded)
            _anotherSyncNeeded = RunAgainNow;
    }
    if (!_discoveryPhase->_unscheduledSyncPaths.isEmpty())
        slotUnscheduleFilesDelayedSync();

    if (_discoveryPhase->_hasUploadErrorItems && _discoveryPhase->_hasDownloadRemovedItems) {
        for (const auto &item : qAsConst(_syncItems)) {
            if (item->_instruction == DODAD_INSTRUCTION_ERROR && item->_direction == SyncFileItem::Up)
                item->_instruction = DODAD_INSTRUCTION_IGNORE;
        }
        _anotherSyncNeeded = RunAgainNow;
    }

    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate) ####################################################"
                     << _stopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate)")) << "ms";
    _localDiscoveryPaths.clear();
    emit aboutToPropagate(_syncItems);
    // Receivers may have added items anywhere.
    if (!std::is_sorted(_syncItems.cbegin(), _syncItems.cend()))
        std::stable_sort(_syncItems.begin(), _syncItems.end());
    qCInfo(lcEngine) << "#### Reconcile (aboutToPropagate OK) ####################################################"
                     << _stopWatch.addLapTime(QStringLiteral("Reconcile (aboutToPropagate OK)")) << "ms";

    _progressInfo->_status = ProgressInfo::Propagating;
    emit transmissionProgress(*_progressInfo);
    _progressInfo->startEstimateUpdates();

    if (!qEnvironmentVariableIsEmpty("TAMBERLY_POST_UPDATE_SCRIPT")) {
        qCWarning(lcEngine) << "**** Attention: POST_UPDATE_SCRIPT installed, but not executed because compiled "
                               "with NDEBUG";
    }

    _journal->countSyncRun();
    commitJournal(QStringLiteral("post treewalk"));

    PropagatorParams params;
    params.account = _account;
    params.localPath = _localPath;
    params.remotePath = _remotePath;
    params.journal = _journal;
    // The files the bulk endpoint refused in an earlier run go up one by one.
    _bulkUploadBlackList = _journal->bulkUploadBlacklist();
    params.bulkUploadBlackList = &_bulkUploadBlackList;
    params.discoveryStartMSecs = _discoveryStartMSecs;
    params.serverCase = &_serverCase;
    _propagator = _propagatorFactory ? _propagatorFactory(params) : QSharedPointer<AbstractPropagator>();
    if (!_propagator)
        _propagator = QSharedPointer<DiscoveryOnlyPropagator>::create(params);
    _propagator->setSyncOptions(_syncOptions);
    auto propagator = _propagator.data();
    connect(propagator, &AbstractPropagator::itemCompleted, this, &SyncEngine::slotItemCompleted);
    connect(propagator, &AbstractPropagator::progress, this, &SyncEngine::slotProgress);
    connect(
        propagator, &AbstractPropagator::finished, this, &SyncEngine::slotPropagationFinished, Qt::QueuedConnection);
    connect(propagator, &AbstractPropagator::seenLockedFile, this, &SyncEngine::seenLockedFile);
    connect(propagator, &AbstractPropagator::touchedFile, this, &SyncEngine::slotAddTouchedFile);
    connect(propagator, &AbstractPropagator::insufficientLocalStorage, this, &SyncEngine::slotInsufficientLocalStorage);
    connect(
        propagator, &AbstractPropagator::insufficientRemoteStorage, this, &SyncEngine::slotInsufficientRemoteStorage);
    connect(propagator, &AbstractPropagator::newItem, this, &SyncEngine::slotNewItem);

    _propagator->setNetworkLimits(_uploadLimit, _downloadLimit);

    deleteStaleDownloadInfos(_syncItems);
    deleteLeftoverTemporaryFiles(_discoveryPhase->_temporaryFileCandidates);
    deleteStaleUploadInfos(_syncItems);
    deleteStaleErrorBlacklistEntries(_syncItems);
    commitJournal(QStringLiteral("post stale entry removal"));

    if (_needsUpdate)
        emit started();

    _propagator->start(std::move(_syncItems));
    _syncItems.clear();

    qCInfo(lcEngine) << "#### Post-Reconcile end ####################################################"
                     << _stopWatch.addLapTime(QStringLiteral("Post-Reconcile Finished")) << "ms";
}

void SyncEngine::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category)
{
    _progressInfo->setProgressComplete(*item);
    emit transmissionProgress(*_progressInfo);
    emit itemCompleted(item, category);
    detectFileLock(item);
    // An encrypted folder removed on both sides is forgotten, with what was below it: a
    // folder made anew at its place starts a history of its own.
    if (item->isDirectory() && item->isEncrypted() && item->_instruction == DODAD_INSTRUCTION_REMOVE &&
        item->_status == SyncFileItem::Success && _account && _account->e2e()) {
        const QString serverPath = item->_encryptedFileName.isEmpty() ? item->_file : item->_encryptedFileName;
        _account->e2e()->forgetMetadataFreshness(
            _account, Utility::trailingSlashPath(Utility::noLeadingSlashPath(_remotePath)) + serverPath);
    }
    // A folder moved on the server takes what was seen of the encrypted folders in it
    // along (an encrypted folder inside an encrypted one keeps its server name). Left at
    // the old place, it would refuse a new folder made there.
    if (item->isDirectory() && item->_instruction == DODAD_INSTRUCTION_RENAME && item->_encryptedFileName.isEmpty() &&
        item->_status == SyncFileItem::Success && !item->_renameTarget.isEmpty() && _account && _account->e2e()) {
        const QString root = Utility::trailingSlashPath(Utility::noLeadingSlashPath(_remotePath));
        const QString from = item->_originalFile.isEmpty() ? item->_file : item->_originalFile;
        _account->e2e()->moveMetadataFreshness(_account, root + from, root + item->_renameTarget);
    }
}

void SyncEngine::slotProgress(const SyncFileItem &item, qint64 current)
{
    _progressInfo->setProgressItem(item, current);
    emit transmissionProgress(*_progressInfo);
}

void SyncEngine::slotNewItem(const SyncFileItemPtr &item)
{
    _progressInfo->adjustTotalsForFile(*item);
}

void SyncEngine::slotPropagationFinished(SyncFileItem::Status status)
{
    if (!_propagator)
        return; // already finalised (an abort raced the queued signal)
    if (_propagator->anotherSyncNeeded() && _anotherSyncNeeded == NotNeeded)
        _anotherSyncNeeded = RunAgainNow;

    if ((status == SyncFileItem::Success || status == SyncFileItem::BlacklistedError) && _discoveryPhase) {
        _journal->setDataFingerprint(_discoveryPhase->_dataFingerprint);
        // Only a run that went through: after any other, the next one looks at everything
        // again, as the files the rules let through now may not all have been handled.
        if (_excludeRulesFingerprint != 0)
            _journal->keyValueStoreSet(excludeRulesKey, _excludeRulesFingerprint);
    }

    conflictRecordMaintenance();
    caseClashConflictRecordMaintenance();

    _journal->deleteStaleFlagsEntries();
    commitJournal(QStringLiteral("All Finished."), false);

    _progressInfo->_lastFinishedItem = SyncFileItem();
    _progressInfo->_status = ProgressInfo::Completed;
    emit transmissionProgress(*_progressInfo);
    if (_propagator->syncRootSeenEncrypted()) {
        // Told once more for the folder as a whole, with what lies there in the clear now.
        const SyncRootCheck::Verdict root = SyncRootCheck::judge(_remotePath, {});
        QString message = tr("The server folder \"%1\" was end-to-end encrypted during this sync; nothing more of "
                             "this folder was sent, and it is no longer synced.")
                              .arg(root.root);
        const QString copies = SyncRootCheck::plainCopiesText(_propagator->plainCopiesInEncryptedRoot());
        if (!copies.isEmpty())
            message += QLatin1Char(' ') + copies;
        emit syncError(message, ErrorCategory::Generic);
    }
    if (_journalWritesLost) {
        // What the journal lost must not count as done: the run fails, and the next
        // one compares those files again.
        emit syncError(tr("The sync journal could not save all changes of this run; they are checked again "
                          "in the next run."),
            ErrorCategory::Generic);
        if (_anotherSyncNeeded == NotNeeded)
            _anotherSyncNeeded = RunAgainLater;
        finalize(false);
        return;
    }
    finalize(status == SyncFileItem::Success);
}

void SyncEngine::commitJournal(const QString &context, bool startTransaction)
{
    if (!_journal->commit(context, startTransaction))
        _journalWritesLost = true;
}

void SyncEngine::finalize(bool success)
{
    _singleItemDiscoveryOptions = {};

    qCInfo(lcEngine) << "Sync run took " << _stopWatch.addLapTime(QStringLiteral("Sync Finished")) << "ms";
    _stopWatch.stop();

    if (_discoveryPhase) {
        disconnect(_discoveryPhase.get(), nullptr, this, nullptr);
        _discoveryPhase.reset();
    }
    // The next start judges its root anew.
    _syncRootChecked = false;
    _finishOnceTransfersRemoved = false;
    // A failed poll clean-up ends here too, before this engine's run began: another
    // engine's run must keep its flag then.
    if (_syncRunning)
        s_anySyncRunning = false;
    _syncRunning = false;
    emit finished(success);

    if (_propagator) {
        disconnect(_propagator.data(), nullptr, this, nullptr);
        _propagator.reset();
    }

    _seenConflictFiles.clear();
    _uniqueErrors.clear();
    _localDiscoveryPaths.clear();
    _localDiscoveryStyle = LocalDiscoveryStyle::FilesystemOnly;

    _clearTouchedFilesTimer.start();
    _acceptedInvalidFileNames.clear();
}

void SyncEngine::abort()
{
    if (_syncRootCheck) {
        qCInfo(lcEngine) << "Aborting sync while the server folder is looked at...";
        delete _syncRootCheck.data();
        finalize(false);
        return;
    }
    if (_cleanupPollsJob) {
        // Its end would start the run anyway.
        qCInfo(lcEngine) << "Aborting sync in poll clean-up...";
        delete _cleanupPollsJob.data();
        finalize(false);
        return;
    }
    if (!_leftoverUnlockJobs.isEmpty()) {
        // Their end would start the run anyway; a row left is released by the next start.
        qCInfo(lcEngine) << "Aborting sync while locks of an earlier run are released...";
        const auto jobs = std::exchange(_leftoverUnlockJobs, {});
        for (const auto &job : jobs) {
            delete job.data();
        }
        finalize(false);
        return;
    }
    if (_propagator) {
        qCInfo(lcEngine) << "Aborting sync in propagator...";
        _propagator->abort();
    } else if (_discoveryPhase) {
        // Delete the discovery and all child jobs after ensuring we can't get any more events.
        disconnect(_discoveryPhase.get(), nullptr, this, nullptr);
        _discoveryPhase.reset();
        qCInfo(lcEngine) << "Aborting sync in discovery...";
        finalize(false);
    }
}

void SyncEngine::setNetworkLimits(int upload, int download)
{
    _uploadLimit = upload;
    _downloadLimit = download;
    if (!_propagator)
        return;
    _propagator->setNetworkLimits(upload, download);
    if (upload != 0 || download != 0)
        qCInfo(lcEngine) << "Network Limits (down/up) " << upload << download;
}

void SyncEngine::slotSummaryError(const QString &message)
{
    if (_uniqueErrors.contains(message))
        return;
    _uniqueErrors.insert(message);
    emit syncError(message, ErrorCategory::Generic);
}

void SyncEngine::slotInsufficientLocalStorage()
{
    slotSummaryError(tr("Disk space is low: Downloads that would reduce free space below %1 were skipped.")
                         .arg(Utility::octetsToString(freeSpaceLimit())));
}

void SyncEngine::slotInsufficientRemoteStorage()
{
    const auto msg = tr("There is insufficient space available on the server for some uploads.");
    if (_uniqueErrors.contains(msg))
        return;
    _uniqueErrors.insert(msg);
    emit syncError(msg, ErrorCategory::RemoteStorageFull);
}

void SyncEngine::slotCleanPollsJobAborted(const QString &error, ErrorCategory category)
{
    emit syncError(error, category);
    finalize(false);
}

namespace {
constexpr qint64 touchedFileWindowMs = 3000;

qint64 monotonicNowMs()
{
    QElapsedTimer now;
    now.start();
    return now.msecsSinceReference();
}
} // namespace

void SyncEngine::slotAddTouchedFile(const QString &fn)
{
    const qint64 now = monotonicNowMs();
    const QString file = QDir::cleanPath(fn);

    // Drop entries older than the window, oldest first; a path written again since keeps
    // its newer entry.
    while (!_touchedFilesInOrder.empty() && now - _touchedFilesInOrder.front().first > touchedFileWindowMs) {
        const auto &oldest = _touchedFilesInOrder.front();
        const auto it = _touchedFiles.constFind(oldest.second);
        if (it != _touchedFiles.constEnd() && it.value() == oldest.first)
            _touchedFiles.erase(it);
        _touchedFilesInOrder.pop_front();
    }
    _touchedFilesInOrder.emplace_back(now, file);
    _touchedFiles.insert(file, now);
}

void SyncEngine::slotClearTouchedFiles()
{
    _touchedFiles.clear();
    _touchedFilesInOrder.clear();
}

bool SyncEngine::wasFileTouched(const QString &fn) const
{
    // Asked for every watcher event: one hash look-up, whatever the number of recent writes.
    const auto it = _touchedFiles.constFind(fn);
    return it != _touchedFiles.constEnd() && monotonicNowMs() - it.value() <= touchedFileWindowMs;
}

void SyncEngine::detectFileLock(const SyncFileItemPtr &item)
{
    const auto isNewlyUploadedFile = !item->isDirectory() && item->_instruction == DODAD_INSTRUCTION_NEW &&
        item->_direction == SyncFileItem::Up && item->_status == SyncFileItem::Success;
    if (!isNewlyUploadedFile || item->_locked == SyncFileItem::LockedItem ||
        !_account->capabilities().filesLockAvailable() || !FileSystem::isMatchingOfficeFileExtension(item->_file))
        return;

    SyncJournalFileRecord rec;
    if (!_journal->getFileRecord(item->_file, &rec) || !rec.isValid()) {
        qCWarning(lcEngine) << "Newly-created office file just uploaded but not in sync journal. Not going to lock it."
                            << item->_file;
        return;
    }
    const auto localFilePath = fullLocalPath(item->_file);
    const auto folderPath = QFileInfo(localFilePath).absolutePath();
    const auto lockFiles = FileSystem::findAllLockFilesInDir(folderPath);
    for (const auto &lockFilePath : lockFiles) {
        const auto checkResult =
            FileSystem::lockFileTargetFilePath(lockFilePath, FileSystem::filePathLockFilePatternMatch(lockFilePath));
        if (checkResult.type == static_cast<int>(FileSystem::FileLockingInfo::Type::Locked) &&
            checkResult.path == localFilePath) {
            qCInfo(lcEngine) << "Newly-created office file lock detected. Let FolderWatcher take it from here...";
            emit lockFileDetected(lockFilePath);
        }
    }
}

} // namespace TBK
