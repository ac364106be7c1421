// The folder rows' progress texts, from the folders' progress reports and the folder
// manager's state changes.

#include "settings/folderstatusmodel.h"

#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QFileInfo>
#include <QWidget>

#include <cmath>

namespace TBK {

// Finds the row of the sending folder, then either writes a fixed text for the phase or leaves the
// work to computeProgress. A discovery report that names neither a remote nor a local folder also
// ends up there.
void FolderStatusModel::slotSetProgress(const ProgressInfo &progress)
{
    auto *par = qobject_cast<QWidget *>(QObject::parent());
    if (!par || !par->isVisible()) {
        return; // dropped while the page is hidden, warnings included
    }
    auto *f = qobject_cast<Folder *>(sender());
    if (!f) {
        return;
    }
    int folderIndex = -1;
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == f) {
            folderIndex = i;
            break;
        }
    }
    if (folderIndex < 0) {
        return;
    }
    auto *pi = &_folders[folderIndex]._progress;
    const QVector<int> roles {ItemProgressStringRole, WarningCountRole, Qt::ToolTipRole};

    // A new run has not shown an estimate yet. Without this reset, an estimate of 0 at its start
    // would be read as "a few seconds left".
    if (progress.status() == ProgressInfo::Preparing) {
        _etaShown = false;
    }
    if (progress.status() == ProgressInfo::Discovering) {
        if (!progress._discoveringRemoteFolder.isEmpty()) {
            pi->_overallSyncString = tr("Checking for changes in remote \"%1\"").arg(progress._discoveringRemoteFolder);
            emitDataChangedForRow(folderIndex, roles);
            return;
        }
        if (!progress._discoveringLocalFolder.isEmpty()) {
            pi->_overallSyncString = tr("Checking for changes in local \"%1\"").arg(progress._discoveringLocalFolder);
            emitDataChangedForRow(folderIndex, roles);
            return;
        }
    }
    if (progress.status() == ProgressInfo::Reconciling) {
        pi->_overallSyncString = tr("Reconciling changes");
        emitDataChangedForRow(folderIndex, roles);
        return;
    }
    computeProgress(progress, pi);
    emitDataChangedForRow(folderIndex, roles);
}

// Builds the texts and the percentage anew from each report. The warning count is the exception:
// it grows by one per report whose last finished item is a warning, until
// slotFolderSyncStateChange replaces the progress.
void FolderStatusModel::computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi)
{
    if (!progress._lastFinishedItem.isEmpty() && Progress::isWarningKind(progress._lastFinishedItem._status)) {
        pi->_warningCount++;
    }

    SyncFileItem curItem = progress._lastFinishedItem;
    qint64 curItemProgress = -1;
    qint64 biggerItemSize = 0;
    quint64 estimatedUpBw = 0;
    quint64 estimatedDownBw = 0;
    QString allFilenames;
    for (const auto &citm : progress._runningItems) {
        // Chooses the item to show when no bandwidth is known: the first running one, then any
        // larger one whose progress depends on size. Of transfers of 2, 10 and 5 MB, the 10 MB one
        // is kept. -1 means nothing has been chosen yet.
        if (curItemProgress == -1 || (ProgressInfo::isSizeDependent(citm._item) && biggerItemSize < citm._item._size)) {
            curItemProgress = citm._counter.completed();
            curItem = citm._item;
            biggerItemSize = citm._item._size;
        }
        if (citm._item._direction != SyncFileItem::Up) {
            estimatedDownBw += progress.fileProgress(citm._item).bandwidth;
        } else {
            estimatedUpBw += progress.fileProgress(citm._item).bandwidth;
        }
        const QString fileName = QFileInfo(citm._item._file).fileName();
        if (allFilenames.isEmpty()) {
            allFilenames = QStringLiteral("\"%1\"").arg(fileName);
        } else {
            allFilenames += QStringLiteral(", \"%1\"").arg(fileName);
        }
    }
    // Nothing is running, so the last finished item is shown with its full size done.
    if (curItemProgress == -1) {
        curItemProgress = curItem._size;
    }

    const QString itemFileName = curItem._file;
    const QString kindString = Progress::asActionString(curItem);

    QString fileProgressString;
    if (ProgressInfo::isSizeDependent(curItem)) {
        const QString s1 = Utility::octetsToString(curItemProgress);
        const QString s2 = Utility::octetsToString(curItem._size);
        // The rates are sums over the running items, so this text names all their files; without a
        // rate, the chosen item is shown with its bytes.
        if (estimatedUpBw || estimatedDownBw) {
            fileProgressString = tr("Syncing %1").arg(allFilenames);
            if (estimatedDownBw > 0) {
                fileProgressString.append(QStringLiteral(", "));
                fileProgressString.append(tr("download %1/s").arg(Utility::octetsToString(estimatedDownBw)));
            }
            if (estimatedUpBw > 0) {
                fileProgressString.append(QStringLiteral(", "));
                fileProgressString.append(tr("upload %1/s").arg(Utility::octetsToString(estimatedUpBw)));
            }
        } else {
            fileProgressString = tr("%1 %2 (%3 of %4)").arg(kindString, itemFileName, s1, s2);
        }
    } else if (!kindString.isEmpty()) {
        fileProgressString = tr("%1 %2").arg(kindString, itemFileName);
    }
    pi->_progressString = fileProgressString;

    const qint64 completedSize = progress.completedSize();
    const qint64 currentFile = progress.currentFile();
    // The counters can get ahead of the totals. Raising the totals turns "file 7 of 5" into "file
    // 7 of 7" and keeps the divisor below in step.
    const qint64 totalSize = qMax(completedSize, progress.totalSize());
    const qint64 totalFileCount = qMax(currentFile, progress.totalFiles());
    QString overallSyncString;
    if (totalSize > 0) {
        const QString s1 = Utility::octetsToString(completedSize);
        const QString s2 = Utility::octetsToString(totalSize);
        const auto estimatedEta = progress.totalProgress().etaMsec;
        // An estimate of 0 is believed only after a real one has been shown in this run; before
        // that, the text leaves the time out.
        if (progress.trustEta() && (estimatedEta != 0 || _etaShown)) {
            _etaShown = true;
            if (estimatedEta == 0) {
                overallSyncString =
                    tr("A few seconds left, %1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
            } else {
                // Each arg() fills the lowest marker still open, so the time has to be passed last
                // to land in %5, although it opens the sentence.
                overallSyncString = tr("%5 left, %1 of %2, file %3 of %4")
                                        .arg(s1, s2)
                                        .arg(currentFile)
                                        .arg(totalFileCount)
                                        .arg(Utility::durationToDescriptiveString1(estimatedEta));
            }
        } else {
            overallSyncString = tr("%1 of %2, file %3 of %4").arg(s1, s2).arg(currentFile).arg(totalFileCount);
        }
    } else if (totalFileCount > 0) {
        overallSyncString = tr("file %1 of %2").arg(currentFile).arg(totalFileCount);
    }
    pi->_overallSyncString = overallSyncString;

    // With four deletes, three of them done, both sizes are 0 and the result is 3 / 4, so 75
    // percent. Requiring at least one file also keeps the divisor above zero.
    int overallPercent = 0;
    if (totalFileCount > 0) {
        // Each file counts as one byte, so the bar moves while only deletes happen.
        overallPercent =
            qRound(double(completedSize + progress.completedFiles()) / double(totalSize + totalFileCount) * 100.0);
    }
    // The number of completed files is not held to the raised total, so the result needs its own
    // bounds.
    pi->_overallPercent = qBound(0, overallPercent, 100);
}

// Replaces the row's progress at the start, the end or while waiting. A state that none of the
// branches names keeps the texts slotSetProgress has written.
void FolderStatusModel::slotFolderSyncStateChange(Folder *f)
{
    if (!f) {
        return;
    }
    int folderIndex = -1;
    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == f) {
            folderIndex = i;
            break;
        }
    }
    if (folderIndex < 0) {
        return;
    }
    auto &pi = _folders[folderIndex]._progress;
    const auto state = f->syncResult().status();
    if (!f->canSync() || state == SyncResult::Success || state == SyncResult::Problem || state == SyncResult::Error) {
        pi = SubFolderInfo::Progress();
    } else if (state == SyncResult::NotYetStarted) {
        auto *folderMan = FolderMan::instance();
        // The index is the number of folders ahead in the queue, and other busy folders are added
        // to it. At index 1 with one other folder busy the text says 2; a folder not in the queue
        // starts from -1, so one busy folder gives 0 and the plain "Waiting …".
        int pos = folderMan ? folderMan->scheduleQueue().indexOf(f) : -1;
        if (folderMan) {
            for (auto *other : folderMan->map()) {
                if (other != f && other->isBusy()) {
                    pos += 1;
                }
            }
        }
        const QString message = pos <= 0 ? tr("Waiting …") : tr("Waiting for %n other folder(s) …", "", pos);
        pi = SubFolderInfo::Progress();
        pi._overallSyncString = message;
    } else if (state == SyncResult::SyncPrepare) {
        pi = SubFolderInfo::Progress();
        pi._overallSyncString = tr("Preparing to sync …");
    }

    for (int i = 0; i < _folders.size(); ++i) {
        if (_folders.at(i)._folder == f) {
            emitDataChangedForRow(i);
        }
    }
    // Folders were added or removed, so the children are out of date. After an error the old
    // listing stays.
    if (f->syncResult().folderStructureWasChanged() && (state == SyncResult::Success || state == SyncResult::Problem)) {
        resetAndFetch(index(folderIndex, 0));
    }
}

// One change in the queue moves the folders behind it, so the waiting texts of all folders are
// worked out again.
void FolderStatusModel::slotFolderScheduleQueueChanged()
{
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *f : folderMan->map()) {
            slotFolderSyncStateChange(f);
        }
    }
}

} // namespace TBK
