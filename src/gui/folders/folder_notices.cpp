// What a folder tells the user about its runs, and the questions it asks.
#include "folders/folder.h"

#include "account/account.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/filesystem.h"
#include "config/logger.h"
#include "config/theme.h"
#include "engine/syncengine.h"
#include "filesystembase.h"
#include "utility.h"

#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcFolder)

void Folder::showSyncResultPopup()
{
    if (_result.firstItemNew()) {
        postResultSummary(_result.firstItemNew()->destination(), Added, _result.numNewItems(), QString());
    }
    if (_result.firstItemDeleted()) {
        postResultSummary(_result.firstItemDeleted()->destination(), Removed, _result.numRemovedItems(), QString());
    }
    if (_result.firstItemUpdated()) {
        postResultSummary(_result.firstItemUpdated()->destination(), Updated, _result.numUpdatedItems(), QString());
    }
    if (const auto renamed = _result.firstItemRenamed()) {
        const auto kind =
            QFileInfo(renamed->_renameTarget).path() == QFileInfo(renamed->_file).path() ? Renamed : Moved;
        postResultSummary(renamed->_file, kind, _result.numRenamedItems(), renamed->_renameTarget);
    }
    if (_result.firstNewConflictItem()) {
        postResultSummary(
            _result.firstNewConflictItem()->destination(), Conflict, _result.numNewConflictItems(), QString());
    }
    if (_result.numErrorItems() > 0 && _result.firstItemError()) {
        postResultSummary(_result.firstItemError()->_file, Error, _result.numErrorItems(), QString());
    }
    if (_result.numLockedItems() > 0 && _result.firstItemLocked()) {
        postResultSummary(_result.firstItemLocked()->_file, Locked, _result.numLockedItems(), QString());
    }
    qCInfo(lcFolder) << "Folder" << alias() << "sync result: " << _result.status();
}

void Folder::postResultSummary(const QString &file, ResultSummaryKind kind, int count, const QString &renameTarget)
{
    if (count <= 0) {
        return;
    }
    const QString f = QDir::toNativeSeparators(file);
    const int n = count - 1;
    QString text;
    switch (kind) {
    case Removed:
        //: %1 names a file.
        text = count == 1 ? tr("%1 has been removed.").arg(f)
                          : tr("%1 and %n other file(s) have been removed.", "", n).arg(f);
        break;
    case Renamed:
        //: %1 and %2 name files.
        text = count == 1
            ? tr("%1 has been renamed to %2.").arg(f, renameTarget)
            : tr("%1 has been renamed to %2 and %n other file(s) have been renamed.", "", n).arg(f, renameTarget);
        break;
    case Moved:
        text = count == 1
            ? tr("%1 has been moved to %2.").arg(f, renameTarget)
            : tr("%1 has been moved to %2 and %n other file(s) have been moved.", "", n).arg(f, renameTarget);
        break;
    case Added:
        //: %1 names a file.
        text =
            count == 1 ? tr("%1 has been added.").arg(f) : tr("%1 and %n other file(s) have been added.", "", n).arg(f);
        break;
    case Error:
        text = count == 1
            ? tr("%1 could not be synced due to an error. See the log for details.").arg(f)
            : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", n).arg(f);
        break;
    case Conflict:
        text = count == 1
            ? tr("%1 has a sync conflict. Please check the conflict file!").arg(f)
            : tr("%1 and %n other file(s) have sync conflicts. Please check the conflict files!", "", n).arg(f);
        break;
    case Updated:
        //: %1 names a file.
        text = count == 1 ? tr("%1 has been updated.").arg(f)
                          : tr("%1 and %n other file(s) have been updated.", "", n).arg(f);
        break;
    case Locked:
        text = count == 1 ? tr("%1 is currently locked.").arg(f)
                          : tr("%1 and %n other file(s) are currently locked.", "", n).arg(f);
        break;
    }
    if (kind == Error || kind == Conflict) {
        Logger::instance()->postGuiLog(tr("Sync Activity"), text);
    }
}

void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    if (!ConfigFile().promptDeleteFiles()) {
        callback(false);
        return;
    }
    const QString text = direction == SyncFileItem::Down
        ? tr("All files in the sync folder \"%1\" folder were deleted on the server.\n"
             "These deletes will be synchronized to your local sync folder, making such files unavailable unless you "
             "have a right to restore. \n"
             "If you decide to restore the files, they will be re-synced with the server if you have rights to do so.\n"
             "If you decide to delete the files, they will be unavailable to you, unless you are the owner.")
        : tr("All the files in your local sync folder \"%1\" were deleted. These deletes will be synchronized with "
             "your server, making such files unavailable unless restored.\n"
             "Are you sure you want to sync those actions with the server?\n"
             "If this was an accident and you decide to keep your files, they will be re-synced from the server.");

    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = tr("Remove All Files?");
    request.text = text.arg(shortGuiLocalPath());
    request.buttons = QStringList {tr("Remove all files"), tr("Keep files")};
    request.buttonRoles = {UserPrompt::ButtonRole::Destructive, UserPrompt::ButtonRole::Accept};
    request.escapeButton = 1;
    request.deletingButton = 0;
    request.staysOnTop = true;

    if (_removeAllFilesQuestion) {
        // A run asks once, and another run reaches the question only after the one that
        // asked before has ended (aborted by "Sync now", say, which also unpaused the
        // folder). That question has no run left to answer: it goes unanswered, so that the
        // folder never shows two, and a late answer to it neither clears the journal under
        // this run nor unpauses the folder this question holds paused.
        closeRemoveAllFilesQuestion();
    }

    const bool oldPaused = syncPaused();
    _pausedBeforeRemoveAllFilesQuestion = oldPaused;
    // No other run of this folder while the question is open.
    setSyncPaused(true);

    // The engine waits for the callback; the box is answered from the event loop.
    QDialog *box = UserPrompt::open(request, this, [this, callback, oldPaused](const QVariant &answer) {
        // Only an explicit "Remove all files" lets the removal through: a box that ends
        // without a button must not count as the user's consent to remove every file.
        const bool cancel = !UserPrompt::clicked(answer, 0);
        callback(cancel);
        // Unpaused first: a paused folder is not queued, and the run that brings the
        // kept files back would be dropped.
        setSyncPaused(oldPaused);
        if (cancel) {
            FileSystem::setFolderMinimumPermissions(path());
            _journal.clearFileTable();
            _rootEtag.clear();
            slotScheduleThisFolder();
        }
    });
    if (box) {
        // A folder that goes first takes its question with it.
        connect(this, &QObject::destroyed, box, &QObject::deleteLater);
    }
    _removeAllFilesQuestion = box;
}

void Folder::closeRemoveAllFilesQuestion()
{
    if (!_removeAllFilesQuestion) {
        return;
    }
    disconnect(_removeAllFilesQuestion, nullptr, this, nullptr);
    _removeAllFilesQuestion->hide();
    _removeAllFilesQuestion->deleteLater();
    _removeAllFilesQuestion.clear();
}

void Folder::abandonRemoveAllFilesQuestion()
{
    if (!_removeAllFilesQuestion) {
        return;
    }
    closeRemoveAllFilesQuestion();
    // The question's pause was stored like any other. Kept, the next start would find the
    // folder paused, with no question to say why, and nothing would sync it until the
    // user resumed it by hand; unpaused, its run asks again.
    if (_definition.paused != _pausedBeforeRemoveAllFilesQuestion) {
        _definition.paused = _pausedBeforeRemoveAllFilesQuestion;
        saveToSettings();
    }
}

void Folder::slotNewBigFolderDiscovered(const QString &newF, bool isExternal)
{
    const QString newFolder = Utility::trailingSlashPath(newF);

    bool ok1 = false;
    bool ok2 = false;
    auto blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    const auto whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    if (ok1 && ok2 && !blackList.contains(newFolder) && !whiteList.contains(newFolder)) {
        blackList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }

    auto undecidedList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok1);
    if (!ok1) {
        return;
    }
    if (!undecidedList.contains(newFolder)) {
        undecidedList.append(newFolder);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecidedList);
        emit newBigFolderDiscovered(newFolder);
    }
    const QString message = !isExternal ? (tr("A new folder larger than %1 MB has been added: %2.\n")
                                                  .arg(ConfigFile().newBigFolderSizeLimit().second)
                                                  .arg(newF))
                                        : tr("A folder from an external storage has been added.\n");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        message + tr("Please go in the settings to select it if you wish to download it."));
}

void Folder::slotExistingFolderNowBig(const QString &folderPath)
{
    const QString trailing = Utility::trailingSlashPath(folderPath);
    const bool stopSyncing = ConfigFile().stopSyncingExistingFoldersOverLimit();

    bool ok1 = false;
    bool ok2 = false;
    auto blacklist = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok1);
    auto whitelist = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok2);
    if (blacklist.contains(trailing) || whitelist.contains(trailing)) {
        return;
    }
    if (ok1 && ok2) {
        if (stopSyncing) {
            blacklist.append(trailing);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blacklist);
            slotTerminateSync();
            scheduleSelfSoon();
        } else {
            whitelist.append(trailing);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whitelist);
        }
    }

    auto undecidedList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok1);
    if (!ok1) {
        return;
    }
    if (!undecidedList.contains(trailing)) {
        undecidedList.append(trailing);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecidedList);
        emit newBigFolderDiscovered(trailing);
    }
    postFolderSizeLimitLog(folderPath);
    addFolderSizeLimitActivity(folderPath);
}

namespace {
Folder::SizeLimitQuestion &folderNoticesSizeLimitQuestion()
{
    static Folder::SizeLimitQuestion question;
    return question;
}
} // namespace

void Folder::setSizeLimitQuestion(SizeLimitQuestion question)
{
    folderNoticesSizeLimitQuestion() = std::move(question);
}

void Folder::addFolderSizeLimitActivity(const QString &folderPath)
{
    if (const auto &question = folderNoticesSizeLimitQuestion()) {
        question(this, folderPath);
    } else {
        qCWarning(lcFolder) << "Nothing shows activities to ask about" << folderPath << "of" << alias();
    }
}

void Folder::postFolderSizeLimitLog(const QString &folderPath)
{
    const QString syncingMessage = ConfigFile().stopSyncingExistingFoldersOverLimit()
        ? QStringLiteral("Synchronisation of this folder has been disabled.")
        : QStringLiteral("Synchronisation of this folder can be disabled in the settings window.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("A folder has surpassed the set folder size limit of %1MB: %2.\n%3")
            .arg(QString::number(ConfigFile().newBigFolderSizeLimit().second), folderPath, syncingMessage));
}

} // namespace TBK
