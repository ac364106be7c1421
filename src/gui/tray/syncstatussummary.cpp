/*
 * Turns folder sync results, progress reports and the account's connection state into the values
 * of the tray header. The bound account decides which folders count: progress signals are
 * connected folder by folder, while state changes arrive for all folders and are filtered by
 * `isBound`. A folder's result passes through `applyFolderSyncState` to `applySyncResult`, which
 * picks headline, detail and icon; the figures of a running sync come through `applyProgressInfo`.
 * Two records keyed by folder alias, the folders in trouble and the files still being written,
 * carry over from one result to the next, and binding through `setAccountState` clears both before
 * recomputing.
 */
#include "syncstatussummary.h"

#include "config/theme.h"
#include "folders/folderman.h"
#include "items/progressdispatcher.h"
#include "utility.h"

#include <QFileInfo>
#include <QtMath>

namespace TBK {

namespace {
// A static inside the function is built on first use, so the provider can be set at any point of
// startup. All summaries share it.
SyncStatusSummary::CurrentAccountProvider &currentAccountProvider()
{
    static SyncStatusSummary::CurrentAccountProvider provider;
    return provider;
}
} // namespace

SyncStatusSummary::SyncStatusSummary(QObject *parent)
    : QObject(parent)
    , _syncIcon(Theme::instance()->syncStatusOk())
    , _syncStatusString(tr("All synced!"))
{
    // These connections are made only here, so the folder manager has to exist before the summary
    // does if folder changes are to reach it.
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &SyncStatusSummary::trackFolderProgress);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SyncStatusSummary::onFolderSyncStateChange);
    }
}

void SyncStatusSummary::setCurrentAccountProvider(CurrentAccountProvider provider)
{
    currentAccountProvider() = std::move(provider);
}

void SyncStatusSummary::load()
{
    const auto &provider = currentAccountProvider();
    // Calling an empty `std::function` throws, hence the test. A missing provider and a provider
    // that returns null both end in `showNoAccount`.
    const AccountStatePtr state = provider ? provider() : AccountStatePtr();
    if (!state) {
        showNoAccount();
        return;
    }
    setAccountState(state);
}

void SyncStatusSummary::showNoAccount()
{
    // The last account's state (paused, offline) would otherwise stay after its removal.
    bindAccountState(AccountStatePtr());
    _foldersWithErrors.clear();
    _filesBeingWritten.clear();
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusString(tr("No account yet"));
    setSyncStatusDetailString(tr("Add an account to start syncing."));
    setSyncIcon(Theme::instance()->folderOffline());
}

void SyncStatusSummary::setAccountState(const AccountStatePtr &state)
{
    // A null state keeps the present binding; unbinding is the job of `showNoAccount`.
    if (!state) {
        return;
    }
    // Bound first, because `trackFolderProgress` below asks `isBound`: it then connects the new
    // account's folders and disconnects those of the previous one.
    bindAccountState(state);
    _foldersWithErrors.clear();
    _filesBeingWritten.clear();
    auto *folderMan = FolderMan::instance();
    const Folder::Map folders = folderMan ? folderMan->map() : Folder::Map();
    trackFolderProgress(folders);
    // Without folders no result will come to set the headline, so the connection state has to
    // supply it.
    if (folders.isEmpty()) {
        showConnectionStatus();
        return;
    }
    for (const auto *folder : folders) {
        if (isBound(folder)) {
            applyFolderSyncState(folder);
        }
    }
}

void SyncStatusSummary::bindAccountState(const AccountStatePtr &state)
{
    if (_accountState == state) {
        return;
    }
    // Were the previous account left connected, its going on- or offline would still overwrite the
    // header of the new one.
    if (_accountState) {
        disconnect(
            _accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::showConnectionStatus);
    }
    _accountState = state;
    if (_accountState) {
        connect(
            _accountState.data(), &AccountState::isConnectedChanged, this, &SyncStatusSummary::showConnectionStatus);
    }
}

// False for a null folder, and for every folder while no account is bound.
bool SyncStatusSummary::isBound(const Folder *folder) const
{
    return folder && _accountState && folder->accountState() == _accountState.data();
}

// Runs after each change of the folder list and each new binding, so it must bear repetition: the
// unique connection keeps a report from arriving twice, and disconnecting a folder that was never
// connected does nothing.
void SyncStatusSummary::trackFolderProgress(const Folder::Map &folderMap)
{
    // A removed folder's files wait for nothing any more.
    for (auto it = _filesBeingWritten.begin(); it != _filesBeingWritten.end();) {
        if (folderMap.contains(it.key())) {
            ++it;
        } else {
            // `erase` returns the following entry, so only the other branch advances the iterator.
            it = _filesBeingWritten.erase(it);
        }
    }
    for (auto *folder : folderMap) {
        if (!folder) {
            continue;
        }
        if (isBound(folder)) {
            connect(folder, &Folder::progressInfo, this, &SyncStatusSummary::applyProgressInfo, Qt::UniqueConnection);
        } else {
            disconnect(folder, &Folder::progressInfo, this, &SyncStatusSummary::applyProgressInfo);
        }
    }
}

void SyncStatusSummary::onFolderSyncStateChange(const Folder *folder)
{
    if (isBound(folder)) {
        applyFolderSyncState(folder);
    }
}

void SyncStatusSummary::applyFolderSyncState(const Folder *folder)
{
    // A copy, so that the status changed below affects the display and not the folder's own
    // result.
    SyncResult result = folder->syncResult();
    // A run followed at once by another is not done: what it left waits for that run.
    const bool allDone = result.status() == SyncResult::Success ||
        (result.status() == SyncResult::Problem && !result.hasUnresolvedConflicts());
    // Example: a success with a follow-up run becomes SyncPrepare, which `applySyncResult` shows
    // as a running sync instead of a brief "All synced!". A problem with unresolved conflicts is
    // not `allDone` and is shown at once.
    if (allDone && folder->followUpScheduled()) {
        result.setStatus(SyncResult::SyncPrepare);
    }
    applySyncResult(folder->alias(), result, folder->filesBeingWritten());
}

void SyncStatusSummary::applySyncResult(
    const QString &folderAlias, const SyncResult &result, const QStringList &filesBeingWritten)
{
    // Being offline outranks any result. The return comes before both records are touched, so they
    // keep what earlier results put there.
    if (_accountState && !_accountState->isConnected()) {
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Offline"));
        setSyncStatusDetailString(QString());
        setSyncIcon(Theme::instance()->folderOffline());
        return;
    }
    auto status = result.status();
    // The first switch folds the statuses into fewer cases. Unresolved conflicts decide between
    // Problem and Success whichever of the two was reported, and a sync without a known state yet
    // counts as running.
    switch (status) {
    case SyncResult::Success:
    case SyncResult::Problem:
        status = result.hasUnresolvedConflicts() ? SyncResult::Problem : SyncResult::Success;
        break;
    case SyncResult::Undefined:
    case SyncResult::SyncPrepare:
        status = SyncResult::SyncRunning;
        break;
    default:
        break;
    }

    const auto *theme = Theme::instance();
    switch (status) {
    case SyncResult::Success: {
        // Recorded before the early return below, so that this folder's waiting files are known
        // even while another folder's trouble keeps the headline.
        if (filesBeingWritten.isEmpty()) {
            _filesBeingWritten.remove(folderAlias);
        } else {
            _filesBeingWritten.insert(folderAlias, filesBeingWritten);
        }
        // Another folder's error or warning stays until that folder succeeds.
        if (!_foldersWithErrors.isEmpty() && !_foldersWithErrors.contains(folderAlias)) {
            return;
        }
        _foldersWithErrors.remove(folderAlias);
        setSyncing(false);
        setTotalFiles(0);
        // Looks at the whole map: waiting files of another folder also prevent "All synced!".
        if (_filesBeingWritten.isEmpty()) {
            setSyncStatusString(tr("All synced!"));
            setSyncStatusDetailString(QString());
            setSyncIcon(theme->syncStatusOk());
            break;
        }
        // Not all synced: those files go up only once their writes have finished.
        QStringList waiting;
        for (const auto &files : qAsConst(_filesBeingWritten))
            waiting += files;
        // With five files waiting, the headline counts 5 and the detail names three, as in "a.txt,
        // b.txt, c.txt, …". Names lose their directories.
        constexpr int namesShown = 3;
        QStringList names;
        for (const auto &file : waiting.mid(0, namesShown))
            names << QFileInfo(file).fileName();
        if (waiting.size() > namesShown)
            names << QStringLiteral("…");
        setSyncStatusString(tr("Waiting for %n file(s) to be written", "", waiting.size()));
        setSyncStatusDetailString(tr("Not on the server yet: %1").arg(names.join(QStringLiteral(", "))));
        setSyncIcon(theme->syncStatusRunning());
        break;
    }
    case SyncResult::Error:
    case SyncResult::SetupError:
        setSyncing(false);
        setTotalFiles(0);
        if (!result.syncRootRefusal().isEmpty()) {
            // Nothing of the folder was synced: "some files" would tell the user that the
            // rest was.
            setSyncStatusString(tr("A folder cannot be synced"));
            setSyncStatusDetailString(result.syncRootRefusal());
        } else {
            setSyncStatusString(tr("Some files couldn't be synced!"));
            setSyncStatusDetailString(tr("See below for errors"));
        }
        setSyncIcon(theme->syncStatusError());
        // Makes the success of a folder without trouble of its own return early above; this
        // folder's success takes the alias out again.
        _foldersWithErrors.insert(folderAlias);
        break;
    case SyncResult::SyncRunning:
    case SyncResult::NotYetStarted:
        setSyncing(true);
        // The total comes from `applyProgressInfo`. At zero no files have been reported yet, so
        // the run is still called preparing.
        setSyncStatusString(_totalFiles > 0 ? tr("Syncing") : tr("Preparing sync"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->syncStatusRunning());
        break;
    case SyncResult::Paused:
    case SyncResult::SyncAbortRequested:
        setSyncing(false);
        setTotalFiles(0);
        setSyncStatusString(tr("Sync paused"));
        setSyncStatusDetailString(QString());
        setSyncIcon(theme->syncStatusPause());
        break;
    case SyncResult::Problem:
        setSyncing(false);
        setTotalFiles(0);
        // Only conflicts lead here (a problem without them counts as a success): nothing
        // failed, both versions of each file were kept, and the user chooses.
        setSyncStatusString(tr("Sync conflicts to resolve"));
        // New and old conflicts are added up: 2 new and 3 old ones read as 5 files.
        setSyncStatusDetailString(
            tr("Both versions of %n file(s) were kept. Choose which to keep with \"Resolve conflicts\".", "",
                result.numNewConflictItems() + result.numOldConflictItems()));
        setSyncIcon(theme->syncStatusWarning());
        _foldersWithErrors.insert(folderAlias);
        break;
    default:
        break;
    }
}

void SyncStatusSummary::applyProgressInfo(const ProgressInfo &progress)
{
    const qint64 completedSize = progress.completedSize();
    const qint64 currentFile = progress.currentFile();
    const qint64 completedFiles = progress.completedFiles();
    // Both totals are raised to what has already been reached, so "5 of 4" cannot appear when a
    // run handles more than it announced.
    const qint64 totalSize = qMax(completedSize, progress.totalSize());
    const qint64 totalFileCount = qMax(currentFile, progress.totalFiles());

    setTotalFiles(totalFileCount);
    int percent = 0;
    if (totalFileCount > 0) {
        // Sizes and file counts together, so that a run of empty files also moves.
        const double fraction = double(completedSize + completedFiles) / double(totalSize + totalFileCount) * 100.0;
        percent = qBound(0, int(std::floor(fraction + 0.5)), 100);
    }
    setSyncProgress(percent / 100.0);

    // A run without bytes to transfer keeps the detail line it had.
    if (totalSize > 0) {
        const QString completed = Utility::octetsToString(completedSize);
        const QString total = Utility::octetsToString(totalSize);
        if (progress.trustEta()) {
            setSyncStatusDetailString(
                tr("%1 of %2 · %3 left")
                    .arg(completed, total, Utility::durationToDescriptiveString1(progress.totalProgress().etaMsec)));
        } else {
            setSyncStatusDetailString(tr("%1 of %2").arg(completed, total));
        }
    }
    if (totalFileCount > 0) {
        setSyncStatusString(tr("Syncing file %1 of %2").arg(currentFile).arg(totalFileCount));
    }
}

// Judges by the connection alone and leaves both records as they are for the next folder result.
// No account at all is treated like a connected one.
void SyncStatusSummary::showConnectionStatus()
{
    setSyncing(false);
    setTotalFiles(0);
    setSyncStatusDetailString(QString());
    if (!_accountState || _accountState->isConnected()) {
        setSyncStatusString(tr("All synced!"));
        setSyncIcon(Theme::instance()->syncStatusOk());
    } else {
        setSyncStatusString(tr("Offline"));
        setSyncIcon(Theme::instance()->folderOffline());
    }
}

void SyncStatusSummary::setSyncProgress(double value)
{
    // `qFuzzyCompare` uses a relative tolerance that shrinks to nothing near zero; adding 1 moves
    // the range 0 to 1 up to 1 to 2, where it works.
    if (qFuzzyCompare(_progress + 1.0, value + 1.0)) {
        return;
    }
    _progress = value;
    emit syncProgressChanged();
}

void SyncStatusSummary::setSyncing(bool value)
{
    if (_isSyncing == value) {
        return;
    }
    // As in the other setters, the value is stored before the signal, so a receiver that reads the
    // property gets the new one, and an unchanged value emits nothing.
    _isSyncing = value;
    emit syncingChanged();
}

void SyncStatusSummary::setTotalFiles(qint64 value)
{
    if (_totalFiles == value) {
        return;
    }
    _totalFiles = value;
    emit totalFilesChanged();
}

void SyncStatusSummary::setSyncIcon(const QUrl &value)
{
    if (_syncIcon == value) {
        return;
    }
    _syncIcon = value;
    emit syncIconChanged();
}

void SyncStatusSummary::setSyncStatusString(const QString &value)
{
    if (_syncStatusString == value) {
        return;
    }
    _syncStatusString = value;
    emit syncStatusStringChanged();
}

void SyncStatusSummary::setSyncStatusDetailString(const QString &value)
{
    if (_syncStatusDetailString == value) {
        return;
    }
    _syncStatusDetailString = value;
    emit syncStatusDetailStringChanged();
}

} // namespace TBK
