// What the folder manager does when accounts and servers change, and at shut-down.
#include "folders/folderman.h"

#include "account/account.h"
#include "config/filesystem.h"
#include "folders/navigationpanehelper.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

namespace TBK {

// Each handler walks the folder map and picks out the folders whose account matches the one that
// changed, so other accounts' folders are left alone; the proxy and network limit handlers at the
// end go over the folders of all accounts. A connect queues folders through the scheduler, while a
// disconnect stops the busy ones and empties the queue of that account. Removal and wipe also deal
// with folders still waiting to be set up: removal drops them from the pending list, a wipe sets
// them up first so that their files are found.
Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    // The account comes from the signal's sender, so a direct call, or a signal from another type
    // of object, does nothing.
    if (!accountState) {
        return;
    }
    const QString accountName = accountState->account()->displayName();
    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << accountName << "connected, scheduling its folders";
        for (auto *f : qAsConst(_folderMap)) {
            if (f->canSync() && f->accountState() == accountState) {
                scheduleFolder(f);
            }
        }
        return;
    }
    qCInfo(lcFolderMan) << "Account" << accountName
                        << "disconnected or paused, terminating or descheduling sync folders";
    for (auto *f : qAsConst(_folderMap)) {
        if (f->isBusy() && f->accountState() == accountState) {
            f->slotTerminateSync();
        }
    }
    // The loop above stops only busy folders; those still waiting their turn leave the queue here.
    _scheduler->dequeueAccount(accountState);
}

void FolderMan::slotServerVersionChanged(Account *account)
{
    // A supported version returns here too, so folders paused for an unsupported one are not
    // resumed by this slot.
    if (!account || !account->serverVersionUnsupported()) {
        return;
    }
    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion()
                           << "pausing all folders on the account";
    for (auto *f : qAsConst(_folderMap)) {
        if (f->accountState()->account().data() == account) {
            f->setSyncPaused(true);
        }
    }
}

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    // Its folders still to be set up go with it.
    for (auto it = _pendingFolders.begin(); it != _pendingFolders.end();) {
        if (it->account.data() == accountState) {
            // The set holds unescaped names while the pending entry keeps the settings' form,
            // hence the decoding; a name left behind would stay taken.
            _pendingAliases.remove(decodeAliasForSettings(it->alias));
            it = _pendingFolders.erase(it);
        } else {
            ++it;
        }
    }
    // Gathered first, because removing a folder changes the map being walked.
    QList<Folder *> toRemove;
    for (auto *f : qAsConst(_folderMap)) {
        if (f->accountState() == accountState) {
            toRemove.append(f);
        }
    }
    for (auto *f : qAsConst(toRemove)) {
        removeFolder(f);
    }
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    slotAccountRemoved(accountState);
    emit folderListChanged(_folderMap);
}

void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    // A wipe takes every folder of the account, also those still to be set up.
    setUpPendingFolders(-1, accountState);
    QList<Folder *> folders;
    for (auto *f : qAsConst(_folderMap)) {
        if (f->accountState() == accountState) {
            folders.append(f);
        }
    }
    // With no folder to wipe the answer is still sent, as a failure.
    if (folders.isEmpty()) {
        emit folderListChanged(_folderMap);
        emit wipeDone(accountState, false);
        return;
    }
    // The wipe succeeded only when every folder of the account is gone, not only the
    // last one.
    bool success = true;
    for (auto *f : qAsConst(folders)) {
        qCInfo(lcFolderMan) << "Removing " << f->alias();
        // Both flags are read before the sync is stopped, since stopping it can change what they
        // report; the dequeue and the release below need the earlier state.
        const bool wasCurrent = f == _scheduler->currentSyncFolder();
        const bool terminated = wasCurrent && f->isBusy();
        if (wasCurrent) {
            f->slotTerminateSync();
        }
        _scheduler->dequeue(f, terminated);
        f->wipeForRemoval();

        // The server ordered the wipe: everything in the folder goes, never through a
        // link out of it.
        const QString path = f->path();
        if (QDir(path).exists()) {
            const bool removed = FileSystem::removeRecursively(path);
            // One failure sticks: results of true, false, true end as false. A folder whose
            // directory is already missing does not count as a failure.
            success = success && removed;
            if (removed) {
                qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
            } else {
                qCWarning(lcFolderMan) << "Failed to remove existing folder " << path;
            }
        } else {
            qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
        }

        f->setSyncPaused(true);
        f->removeFromSettings();
        unloadFolder(f);
        // Released last, as the steps above still use the folder.
        releaseFolder(f, terminated);
        // The file managers' sidebar loses the folder's entry, as at any removal.
        _navigationPaneHelper->scheduleUpdateCloudStorageRegistry();
    }
    emit folderListChanged(_folderMap);
    emit wipeDone(accountState, success);
}

void FolderMan::setDirtyProxy()
{
    for (auto *f : qAsConst(_folderMap)) {
        if (f && f->accountState() && f->accountState()->account() &&
            f->accountState()->account()->networkAccessManager()) {
            // DefaultProxy makes the manager follow the application-wide proxy. Folders sharing an
            // account just set it again.
            f->accountState()->account()->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        }
    }
}

void FolderMan::markNetworkLimitsChanged()
{
    for (auto *f : qAsConst(_folderMap)) {
        // Idle folders are not told.
        if (f->isBusy()) {
            f->markNetworkLimitsChanged();
        }
    }
}

} // namespace TBK
