/*
 * Turns an activity entry into the matching problem dialog. The model's signal reaches
 * openDialogFor(), which picks one of three openers by the entry's status; each finds the folder,
 * resolves the entry's paths inside it, replaces its earlier dialog and connects the outcome to a
 * new sync of the folder. The dialogs are held in QPointers, since they delete themselves on close
 * and the members must then read as null.
 */
#include "fileproblemdialogs.h"

#include "accounts/accountstate.h"
#include "activitylistmodel.h"
#include "activitypaths.h"
#include "dialogs/caseclashfilenamedialog.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/invalidfilenamedialog.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "tamberlygui.h"

#include <QFileInfo>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace TBK {

namespace {
// Null when there is no folder manager or, presumably for the lookup's sake, no folder for the
// alias; the openers test the result before using it.
Folder *folderOf(const Activity &activity)
{
    auto *folderMan = FolderMan::instance();
    return folderMan ? folderMan->folder(activity.folderAlias) : nullptr;
}

// WA_DeleteOnClose makes closing the dialog destroy it, which clears the QPointer that holds it.
// open() returns at once, so the openers do not wait for an answer.
void show(QDialog *dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    TamberlyGui::raiseDialog(dialog);
}
} // namespace

FileProblemDialogs::FileProblemDialogs(ActivityListModel *model, QObject *parent)
    : QObject(parent)
    , _model(model)
{
    if (model)
        connect(model, &ActivityListModel::fileProblemDialogRequested, this, &FileProblemDialogs::openDialogFor);
}

// A dialog that was already closed has left a null QPointer, and deleting null does nothing.
FileProblemDialogs::~FileProblemDialogs()
{
    // The dialogs have no parent: they go with their tray user.
    delete _conflictDialog.data();
    delete _invalidFilenameDialog.data();
    delete _caseClashDialog.data();
}

ConflictDialog *FileProblemDialogs::conflictDialog() const
{
    return _conflictDialog;
}

InvalidFilenameDialog *FileProblemDialogs::invalidFilenameDialog() const
{
    return _invalidFilenameDialog;
}

CaseClashFilenameDialog *FileProblemDialogs::caseClashDialog() const
{
    return _caseClashDialog;
}

void FileProblemDialogs::openDialogFor(const Activity &activity)
{
    // Entries with any other status are ignored, so the signal may be emitted for them without
    // harm.
    switch (activity.itemStatus) {
    case SyncFileItem::Conflict:
        openConflictDialog(activity);
        break;
    case SyncFileItem::FileNameClash:
        openCaseClashDialog(activity);
        break;
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
        openInvalidFilenameDialog(activity);
        break;
    default:
        break;
    }
}

void FileProblemDialogs::openConflictDialog(const Activity &activity)
{
    Folder *folder = folderOf(activity);
    if (!folder)
        return;
    const QString conflicted = ActivityPaths::resolveInsideFolder(folder->path(), activity.file);
    // The entry names the conflicted copy; the journal supplies the name of the file it was split
    // from. Both are resolved, because the dialog is given both paths.
    const QString baseName = QString::fromUtf8(folder->journalDb().conflictFileBaseName(activity.file.toUtf8()));
    const QString base = ActivityPaths::resolveInsideFolder(folder->path(), baseName);
    if (conflicted.isEmpty() || base.isEmpty()) {
        qCWarning(lcActivity) << "Not opening the conflict dialog: the files are not inside the synced folder";
        return;
    }
    // The new dialog is made only after the checks, so an entry that is turned down leaves an open
    // dialog alone.
    delete _conflictDialog.data();
    _conflictDialog = new ConflictDialog; // deletes itself when closed
    _conflictDialog->setBaseFilename(QFileInfo(base).fileName());
    _conflictDialog->setLocalVersionFilename(conflicted);
    _conflictDialog->setRemoteVersionFilename(base);
    // The folder can be removed while the dialog is open. The guarded pointer then reads as null
    // and the handler does nothing, where a raw pointer would dangle.
    QPointer<Folder> guardedFolder(folder);
    connect(_conflictDialog.data(), &QDialog::accepted, this, [guardedFolder] {
        if (guardedFolder)
            guardedFolder->scheduleSelfSoon();
    });
    show(_conflictDialog);
}

void FileProblemDialogs::openInvalidFilenameDialog(const Activity &activity)
{
    Folder *folder = folderOf(activity);
    // The account state is tested as well because the dialog is built with its account.
    if (!folder || !folder->accountState())
        return;
    const QString path = ActivityPaths::resolveInsideFolder(folder->path(), activity.file);
    if (path.isEmpty())
        return;
    delete _invalidFilenameDialog.data();
    _invalidFilenameDialog = new InvalidFilenameDialog(folder->accountState()->account(), folder, path,
        activity.itemStatus == SyncFileItem::FileNameInvalidOnServer ? InvalidFilenameDialog::FileOrigin::LocalOnlyFile
                                                                     : InvalidFilenameDialog::FileOrigin::SyncedFile);
    QPointer<Folder> guardedFolder(folder);
    connect(_invalidFilenameDialog.data(), &QDialog::accepted, this, [guardedFolder] {
        if (guardedFolder)
            guardedFolder->scheduleSelfSoon();
    });
    // Keeping the refused name is a separate outcome from accepting the dialog: the folder is told
    // of the accepted path first, and only then is the sync scheduled.
    connect(_invalidFilenameDialog.data(), &InvalidFilenameDialog::acceptedInvalidName, this,
        [guardedFolder](const QString &acceptedPath) {
            if (!guardedFolder)
                return;
            guardedFolder->acceptInvalidFileName(acceptedPath);
            guardedFolder->scheduleSelfSoon();
        });
    show(_invalidFilenameDialog);
}

void FileProblemDialogs::openCaseClashDialog(const Activity &activity)
{
    qCInfo(lcActivity) << "case clash conflict" << activity.file << activity.itemStatus;
    Folder *folder = folderOf(activity);
    if (!folder || !folder->accountState())
        return;
    const ConflictRecord record = folder->journalDb().caseConflictRecordByBasePath(activity.file);
    // The record, looked up by the clashing name, holds the path of the file that exists on disk
    // under another name.
    const QString tagged = ActivityPaths::resolveInsideFolder(folder->path(), QString::fromUtf8(record.path));
    // The clashing name has no file of its own here: only its folder must be inside.
    const QString parent = ActivityPaths::resolveInsideFolder(folder->path(),
        QFileInfo(activity.file).path() == QLatin1String(".") ? QString() : QFileInfo(activity.file).path());
    // Checking the parent alone would let a last component of ".." through: "docs/.." has the
    // parent "docs", which is inside. Splitting at slashes compares whole components, so a name
    // like "a..b" is still accepted.
    if (!record.isValid() || tagged.isEmpty() || parent.isEmpty() ||
        activity.file.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        return;
    }
    delete _caseClashDialog.data();
    _caseClashDialog =
        new CaseClashFilenameDialog(folder->accountState()->account(), folder, folder->path() + activity.file, tagged);
    QPointer<Folder> guardedFolder(folder);
    // Copied now, because the activity is only a reference and the rename comes later. For this
    // kind of entry the message field supplies the path given to
    // acceptCaseClashConflictFileName().
    const QString previousPath = activity.message;
    connect(_caseClashDialog.data(), &CaseClashFilenameDialog::successfulRename, this,
        [guardedFolder, previousPath](const QString &filePath) {
            qCInfo(lcActivity) << "successfulRename" << filePath << previousPath;
            if (!guardedFolder)
                return;
            guardedFolder->acceptCaseClashConflictFileName(previousPath);
            guardedFolder->scheduleSelfSoon();
        });
    show(_caseClashDialog);
}

} // namespace TBK
