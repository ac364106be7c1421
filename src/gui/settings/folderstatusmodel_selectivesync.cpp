// Turning the folder tree's check states into the folders' selective-sync lists.

#include "settings/folderstatusmodel.h"

#include "folders/folder.h"
#include "folders/folderman.h"
#include "syncjournaldb.h"

#include <QLoggingCategory>
#include <QSet>

namespace TBK {

namespace {
// Stops a running sync of the folder and has its next run look at these paths again,
// on both sides.
template<typename Paths> void rediscover(Folder *folder, const Paths &paths)
{
    if (folder->isBusy()) {
        folder->slotTerminateSync();
    }
    // Works on anything that can be iterated: slotApplySelectiveSync passes a set of changed
    // paths, slotSyncAllPendingBigFolders a list.
    for (const auto &path : paths) {
        folder->journalDb().schedulePathForRemoteDiscovery(path);
        folder->schedulePathForLocalDiscovery(path);
    }
}
} // namespace

Q_DECLARE_LOGGING_CATEGORY(lcFolderStatus)

QStringList FolderStatusModel::blackListForRecord(const SubFolderInfo &record, const QStringList &previous)
{
    // One entry for an unchecked folder covers everything below it, so the recursion ends there,
    // and a checked folder adds nothing. With A checked, B unchecked and C partially checked with
    // x unchecked inside, the root yields "B/" and "C/x/".
    switch (record._checked) {
    case Qt::Unchecked:
        return {record._path};
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }
    QStringList result;
    if (record._fetched) {
        for (const auto &sub : record._subs) {
            result += blackListForRecord(sub, previous);
        }
        return result;
    }
    // Never listed (or the listing failed): its children have no states of their own,
    // so what was blocked below it stays blocked.
    for (const auto &entry : previous) {
        if (isAtOrBelow(entry, record._path)) {
            result += entry;
        }
    }
    return result;
}

// Works out, without writing anything, which blocked paths would be unblocked by applying the tree
// as it stands. With "A/" and "B/" blocked and B now checked, the new list is "A/" and the result
// is "B/". Folders with nothing to include are left out.
QVector<QPair<Folder *, QStringList>> FolderStatusModel::pathsToInclude() const
{
    QVector<QPair<Folder *, QStringList>> result;
    for (const auto &record : qAsConst(_folders)) {
        auto *folder = record._folder;
        // A root that was never listed has no check states below it to compare with the journal.
        if (!folder || !record._fetched) {
            continue;
        }
        bool ok = false;
        const auto oldBlackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            continue;
        }
        const QStringList blackList = blackListForRecord(record, oldBlackList);
        QStringList included;
        for (const auto &entry : oldBlackList) {
            if (!blackList.contains(entry)) {
                included.append(entry);
            }
        }
        if (!included.isEmpty()) {
            result.append({folder, included});
        }
    }
    return result;
}

// Stores the tree's check states in each folder's journal and asks for a sync where the block list
// changed. The old list has to be read before it is overwritten: blackListForRecord falls back on
// it for unlisted folders, and the differences are taken against it.
void FolderStatusModel::slotApplySelectiveSync()
{
    for (const auto &record : qAsConst(_folders)) {
        auto *folder = record._folder;
        if (!folder) {
            continue;
        }
        auto &journal = folder->journalDb();
        if (!record._fetched) {
            journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }
        bool ok = false;
        const auto oldBlackList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // Without the old list, blocks below unlisted folders would be lost, so this folder's
        // lists are left as they are.
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            continue;
        }
        const QStringList blackList = blackListForRecord(record, oldBlackList);
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        const auto blackListSet = QSet<QString>(blackList.cbegin(), blackList.cend());
        const auto oldBlackListSet = QSet<QString>(oldBlackList.cbegin(), oldBlackList.cend());
        const auto undecided = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        // Whatever was blocked or undecided and is not blocked now has been accepted. With "A/"
        // blocked before, "B/" undecided and just "C/" blocked now, "A/" and "B/" join the white
        // list.
        auto toAddToWhiteList = (oldBlackListSet + QSet<QString>(undecided.cbegin(), undecided.cend())) - blackListSet;
        if (!toAddToWhiteList.isEmpty()) {
            auto whiteList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
            if (ok) {
                whiteList += QStringList(toAddToWhiteList.cbegin(), toAddToWhiteList.cend());
                journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
            }
        }
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Covers both directions, since newly blocked paths need another look as much as unblocked
        // ones. Going from "A/", "B/" to "B/", "C/" gives "A/" and "C/"; an unchanged list starts
        // no sync.
        const auto changes = (oldBlackListSet - blackListSet) + (blackListSet - oldBlackListSet);
        if (!changes.isEmpty()) {
            rediscover(folder, changes);
            if (auto *folderMan = FolderMan::instance()) {
                folderMan->scheduler().scheduleFolderForImmediateSync(folder);
            }
        }
    }
    resetFolders();
}

// Accepts the undecided folders as the journal has them: they leave the block list and join the
// white list. The tree's check states are not consulted, so unapplied changes there have no effect
// on the lists.
void FolderStatusModel::slotSyncAllPendingBigFolders()
{
    for (const auto &record : qAsConst(_folders)) {
        auto *folder = record._folder;
        if (!folder) {
            continue;
        }
        auto &journal = folder->journalDb();
        if (!record._fetched) {
            journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
            continue;
        }
        bool ok = false;
        const auto undecided = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        if (undecided.isEmpty()) {
            continue;
        }
        auto blackList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        for (const auto &path : undecided) {
            blackList.removeAll(path);
        }
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);

        auto whiteList = journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok);
        if (!ok) {
            qCWarning(lcFolderStatus) << "Could not read selective sync list from db.";
            return;
        }
        whiteList += undecided;
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});

        // Follows the writing of the lists, so that the sync scheduled next runs with the new
        // ones.
        rediscover(folder, undecided);
        if (auto *folderMan = FolderMan::instance()) {
            folderMan->scheduleFolder(folder);
        }
    }
    resetFolders();
}

// Clears the question without changing the answer: the block and white lists stay as they are, so
// a blocked folder remains blocked and no sync is needed.
void FolderStatusModel::slotSyncNoPendingBigFolders()
{
    for (const auto &record : qAsConst(_folders)) {
        if (record._folder) {
            record._folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
        }
    }
    resetFolders();
}

} // namespace TBK
