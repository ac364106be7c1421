// The context-menu commands for conflict copies and received shares: leaving a share,
// the conflict dialog, and moving an item the server will not take where it is.
#include "socketapi/socketapi.h"

#include "base/userprompt.h"
#include "dialogs/conflictdialog.h"
#include "dialogs/conflictsolver.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace {
SocketApi::ConflictDialogRunner &conflictDialogRunner()
{
    static SocketApi::ConflictDialogRunner runner;
    return runner;
}

// The base file of a conflict copy, joined to the folder's path by whole components; empty
// when the name the journal (or the copy's own name) gives would leave the folder.
QString conflictBasePath(Folder *folder, const QString &relativePath)
{
    const QString baseName = QString::fromUtf8(folder->journalDb().conflictFileBaseName(relativePath.toUtf8()));
    if (baseName.isEmpty() || QDir::isAbsolutePath(baseName) || QDir::cleanPath(baseName) != baseName ||
        baseName == QLatin1String("..") || baseName.startsWith(QLatin1String("../"))) {
        return QString();
    }
    return folder->path() + baseName;
}
} // namespace

void SocketApi::setConflictDialogRunner(ConflictDialogRunner runner)
{
    conflictDialogRunner() = std::move(runner);
}

void SocketApi::command_LEAVESHARE(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Refusing to leave the share of" << localFile << "- it"
                               << qUtf8Printable(fileData.whyNot);
        return;
    }
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->leaveShare(QDir::fromNativeSeparators(fileData.localPath));
    }
}

void SocketApi::command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder || !Utility::isConflictFile(fileData.relativePath)) {
        return;
    }
    const QString basePath = conflictBasePath(fileData.folder, fileData.relativePath);
    if (basePath.isEmpty()) {
        qCWarning(lcSocketApi) << "No base file inside the folder for the conflict copy" << fileData.relativePath;
        return;
    }
    const QString conflictedPath = fileData.folder->path() + fileData.relativePath;
    QPointer<Folder> folder(fileData.folder);

    if (!takeWindowTurn("RESOLVE_CONFLICT")) {
        return;
    }
    const auto windowClosed = qScopeGuard([this] { endWindowTurn(); });
    ConflictDialog dialog;
    dialog.setBaseFilename(QFileInfo(basePath).fileName());
    dialog.setLocalVersionFilename(conflictedPath);
    dialog.setRemoteVersionFilename(basePath);
    // Modal: the handler returns once the user closed the dialog. The dialog's own
    // solver re-checks both paths when it acts, so a change meanwhile is caught there.
    const auto &runner = conflictDialogRunner();
    const int result = runner ? runner(dialog) : dialog.exec();
    if (result == QDialog::Accepted && folder) {
        folder->scheduleSelfSoon();
    }
}

void SocketApi::command_MOVE_ITEM(const QString &localFile, SocketListener *)
{
    const FileData fileData = FileData::resolveExisting(localFile);
    if (!fileData.folder) {
        qCWarning(lcSocketApi) << "Refusing to move" << localFile << "- it" << qUtf8Printable(fileData.whyNot);
        return;
    }
    const FileData parentData = fileData.parent();
    const bool isConflict = Utility::isConflictFile(fileData.relativePath);

    QString defaultName = fileData.relativePath;
    if (isConflict) {
        const QString basePath = conflictBasePath(fileData.folder, fileData.relativePath);
        if (!basePath.isEmpty()) {
            defaultName = basePath.mid(fileData.folder->path().size());
        }
    }
    const QFileInfo sourceInfo(fileData.localPath);
    const bool isDir = sourceInfo.isDir() && !sourceInfo.isSymLink();
    const auto parentRecord = parentData.journalRecord();
    const bool mayAddHere = parentRecord.isValid() &&
        parentRecord._remotePerm.hasPermission(
            isDir ? RemotePermissions::PermAddSubdirs : RemotePermissions::PermAddFile);
    if (!mayAddHere) {
        // Where the server takes nothing new, the suggestion is the folder's root.
        defaultName = defaultName.mid(defaultName.lastIndexOf(QLatin1Char('/')) + 1);
    }

    if (!takeWindowTurn("MOVE_ITEM")) {
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::SaveFile;
    request.title = tr("Select new location …");
    request.defaultValue = fileData.folder->path() + defaultName;
    // The dialog holds nothing of the item: the answer may come much later, when the
    // folder is gone.
    const QPointer<Folder> folder(fileData.folder);
    const QString sourcePath = fileData.localPath;
    UserPrompt::open(request, this, [this, localFile, sourcePath, folder, isDir](const QVariant &answer) {
        if (answer.toString().isEmpty()) {
            endWindowTurn();
            return;
        }
        moveItemTo(localFile, sourcePath, folder, isDir, answer.toString());
    });
}

void SocketApi::moveItemTo(const QString &localFile, const QString &sourcePath, const QPointer<Folder> &folder,
    bool isDir, const QString &answer)
{
    // The move happens only inside synced folders and never replaces anything: an item
    // taken out of every folder would be deleted on the server at the next run, and one
    // that replaced another would lose that one.
    const QString chosen = QDir::cleanPath(QDir::fromNativeSeparators(answer));
    QString target;
    if (!ConflictSolver::isInsideSyncedFolder(chosen, &target)) {
        qCWarning(lcSocketApi) << "Refusing to move" << sourcePath << "out of every synced folder:" << chosen;
        tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Warning, tr("Could not move"),
            tr("<i>%1</i> is not inside a synced folder. Choose a place inside one.")
                .arg(QDir::toNativeSeparators(chosen).toHtmlEscaped()),
            Qt::RichText));
        return;
    }
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() || targetInfo.isSymLink()) {
        if (target == sourcePath) {
            endWindowTurn();
            return;
        }
        tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Warning, tr("Could not move"),
            tr("<i>%1</i> already exists and was left unchanged. Choose a name that is not taken.")
                .arg(QDir::toNativeSeparators(target).toHtmlEscaped()),
            Qt::RichText));
        return;
    }
    if (isDir && target.startsWith(Utility::trailingSlashPath(sourcePath))) {
        tellThenEndWindowTurn(UserPrompt::message(
            UserPrompt::Kind::Warning, tr("Could not move"), tr("A folder cannot be moved into itself.")));
        return;
    }
    // Asked again after the dialog.
    const FileData now = FileData::resolveExisting(localFile);
    if (!folder || now.folder != folder || now.localPath != sourcePath) {
        qCWarning(lcSocketApi) << "The item changed while the dialog was open, nothing moved:" << localFile;
        endWindowTurn();
        return;
    }
    QString error;
    if (!FileSystem::rename(sourcePath, target, &error)) {
        qCWarning(lcSocketApi) << "Could not move" << sourcePath << "to" << target << error;
        tellThenEndWindowTurn(UserPrompt::message(UserPrompt::Kind::Warning, tr("Could not move"),
            tr("<i>%1</i> could not be moved: %2")
                .arg(QDir::toNativeSeparators(sourcePath).toHtmlEscaped(), error.toHtmlEscaped()),
            Qt::RichText));
        return;
    }
    qCInfo(lcSocketApi) << "Moved" << sourcePath << "to" << target;
    now.folder->schedulePathForLocalDiscovery(now.relativePath);
    now.folder->scheduleSelfSoon();
    const FileData moved = FileData::resolve(target);
    if (moved.folder) {
        moved.folder->schedulePathForLocalDiscovery(moved.relativePath);
        if (moved.folder != now.folder) {
            moved.folder->scheduleSelfSoon();
        }
    }
    endWindowTurn();
}

} // namespace TBK
