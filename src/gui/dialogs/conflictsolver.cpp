/*
 * Carries out one of three ways to settle a conflict between two files: move the local version
 * over the other, delete it, or give it a free numbered name. exec() picks the operation and
 * passes its outcome to the caller's callback. Each operation first makes sure its file is named
 * and present, then resolves the path through refusalReason() and changes the disk only under that
 * resolved path. Refused paths and failed renames are shown to the user, while an unset or missing
 * file just yields false. Deletion alone finishes later, because it waits for the user's answer.
 */
#include "dialogs/conflictsolver.h"

#include "base/userprompt.h"
#include "config/filesystem.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QWidget>

#include <cerrno>

namespace TBK {

namespace {
Q_LOGGING_CATEGORY(lcConflict, "pellaris.gui.conflictsolver", QtInfoMsg)
} // namespace

ConflictSolver::ConflictSolver(QWidget *parent)
    : QObject(parent)
    , _parentWidget(parent)
{ }

void ConflictSolver::setLocalVersionFilename(const QString &localVersionFilename)
{
    // Setting the same name again emits nothing, so the change signal stands for a real change.
    if (_localVersionFilename == localVersionFilename) {
        return;
    }
    _localVersionFilename = localVersionFilename;
    emit localVersionFilenameChanged();
}

void ConflictSolver::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    if (_remoteVersionFilename == remoteVersionFilename) {
        return;
    }
    _remoteVersionFilename = remoteVersionFilename;
    emit remoteVersionFilenameChanged();
}

void ConflictSolver::exec(Solution solution, const std::function<void(bool solved)> &done)
{
    qCInfo(lcConflict) << "Solving conflict of" << _localVersionFilename << "with" << solution;
    // Makes the optional callback callable in every case. It holds its own copy of the callback,
    // because the deletion may run it long after exec() has returned.
    const auto report = [done](bool solved) {
        if (done) {
            done(solved);
        }
    };
    switch (solution) {
    case KeepLocalVersion:
        report(overwriteRemoteVersion());
        return;
    case KeepRemoteVersion:
        deleteLocalVersion(report);
        return;
    // A value outside the enum ends up here too, in the choice that discards neither version.
    default:
        report(renameLocalVersion());
        return;
    }
}

bool ConflictSolver::isInsideSyncedFolder(const QString &path, QString *resolved)
{
    // Acceptance is defined as the absence of a reason, so this answer and the logged reason come
    // from the same tests.
    return refusalReason(path, resolved).isEmpty();
}

// Runs the tests from cheap to costly and stops at the first that fails. Only the parent folder is
// resolved through links; the last part stays as given, so a path that names a link means the link
// itself, not its target. With "/sync/link/b.txt", where "link" points to "/other", the path
// judged is "/other/b.txt", which is refused unless a synced folder covers it.
QString ConflictSolver::refusalReason(const QString &path, QString *resolved)
{
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        return QStringLiteral("is not an absolute path");
    }
    const QFileInfo info(QDir::cleanPath(path));
    const QString name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return QStringLiteral("names no file");
    }
    // A path inside a synced folder whose own folder is gone is no path outside of them.
    const QString realParent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (realParent.isEmpty()) {
        return QStringLiteral("is in a folder that does not exist");
    }
    auto *folderMan = FolderMan::instance();
    const QString realPath = Utility::trailingSlashPath(realParent) + name;
    // Without a folder manager no folder can be found, so the path is refused.
    auto *folder = folderMan ? folderMan->folderForPath(realPath) : nullptr;
    if (!folder) {
        return QStringLiteral("is outside every synced folder");
    }
    // Without this test the root of a synced folder would pass, and deleteLocalVersion() could
    // remove it with all its contents.
    if (QDir::cleanPath(realPath) == folder->cleanPath()) {
        return QStringLiteral("is a synced folder itself");
    }
    // Written on success only: after a refusal the caller's string is unchanged and must not be
    // used as a path.
    if (resolved) {
        *resolved = realPath;
    }
    return QString();
}

void ConflictSolver::reportRefusal(const QString &path)
{
    qCWarning(lcConflict) << "Refusing to change" << path << qPrintable(refusalReason(path));
    UserPrompt::notify(UserPrompt::Kind::Warning, tr("Error"),
        tr("<i>%1</i> is not inside a synced folder and was left unchanged.")
            .arg(QDir::toNativeSeparators(path).toHtmlEscaped()),
        _parentWidget, Qt::RichText);
}

void ConflictSolver::reportRenameError(const QString &error)
{
    qCWarning(lcConflict) << "Rename error:" << error;
    UserPrompt::notify(
        UserPrompt::Kind::Warning, tr("Error"), tr("Moving file failed:\n\n%1").arg(error), _parentWidget);
}

// Checks the path, opens the question and returns; the deletion itself happens in the answer's
// callback. Every early exit still runs done(false), so the caller hears of it.
void ConflictSolver::deleteLocalVersion(const std::function<void(bool solved)> &done)
{
    if (_localVersionFilename.isEmpty()) {
        done(false);
        return;
    }
    const QFileInfo info(_localVersionFilename);
    // exists() follows links and is false for a link whose target is gone. The second test keeps
    // such a link deletable.
    if (!info.exists() && !info.isSymLink()) {
        done(false);
        return;
    }
    QString path;
    if (!isInsideSyncedFolder(_localVersionFilename, &path)) {
        reportRefusal(_localVersionFilename);
        done(false);
        return;
    }
    const QFileInfo target(path);
    // A link to a directory counts as a file, so that only the link is removed and the contents of
    // its target are not walked.
    const bool isDir = target.isDir() && !target.isSymLink();
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Confirm deletion");
    request.text = isDir
        ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?")
              .arg(target.fileName().toHtmlEscaped())
        : tr("Do you want to delete the file <i>%1</i> permanently?").arg(target.fileName().toHtmlEscaped());
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {tr("Yes"), tr("No")};
    request.buttonRoles = {UserPrompt::ButtonRole::Yes, UserPrompt::ButtonRole::No};
    // Both numbers are positions in the button list above: 1 is "No", 0 is "Yes". The callback
    // tests for the same 0, so reordering the buttons means changing all three.
    request.escapeButton = 1;
    request.deletingButton = 0;
    const QString asked = target.filePath();
    UserPrompt::open(
        request, this,
        [this, asked, isDir, done](const QVariant &answer) {
            // Anything but a click on "Yes" leaves the file in place and counts as unsolved.
            if (!UserPrompt::clicked(answer, 0)) {
                done(false);
                return;
            }
            // Looked at again after the question: the answer may have come much later, when
            // the folder is gone.
            QString now;
            // The comparison also catches a file name set anew while the question was open, or a
            // parent link that now leads elsewhere: only the path the user was asked about may be
            // deleted.
            if (!isInsideSyncedFolder(_localVersionFilename, &now) || now != asked) {
                reportRefusal(_localVersionFilename);
                done(false);
                return;
            }
            done(isDir ? FileSystem::removeRecursively(asked) : FileSystem::remove(asked));
        },
        _parentWidget);
}

// Derives the original name from the conflict copy's name and tries it with _1, _2 and so on until
// a rename succeeds. If "a_1.txt" and "a_2.txt" are taken, a copy of "a.txt" becomes "a_3.txt".
bool ConflictSolver::renameLocalVersion()
{
    if (_localVersionFilename.isEmpty()) {
        return false;
    }
    const QFileInfo info(_localVersionFilename);
    if (!info.exists() && !info.isSymLink()) {
        return false;
    }
    QString path;
    if (!isInsideSyncedFolder(_localVersionFilename, &path)) {
        reportRefusal(_localVersionFilename);
        return false;
    }
    // The numbered name lies beside the conflict copy: the marker is looked for in the
    // file's own name, never in a folder above it.
    const QFileInfo target(path);
    const QString fileName = target.fileName();
    const QString baseName = QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(fileName.toUtf8()));
    if (baseName.isEmpty() || !Utility::isConflictFile(fileName)) {
        qCWarning(lcConflict) << "Not a conflict copy, nothing renamed:" << path;
        UserPrompt::notify(UserPrompt::Kind::Warning, tr("Error"),
            tr("<i>%1</i> is not a conflict file and was left unchanged.").arg(fileName.toHtmlEscaped()), _parentWidget,
            Qt::RichText);
        return false;
    }
    // At the last dot, also where it begins the name: ".bashrc" gives "_1.bashrc". The
    // number goes between the two parts, never through QString::arg: a "%1" or "%0" in the
    // user's name was taken for the place of the number.
    const int dot = baseName.lastIndexOf(QLatin1Char('.'));
    const QString before = (dot >= 0 ? baseName.left(dot) : baseName) + QLatin1Char('_');
    const QString after = dot >= 0 ? baseName.mid(dot) : QString();
    const QString folder = Utility::trailingSlashPath(target.absolutePath());
    for (quint64 number = 1;; ++number) {
        const QString candidate = folder + before + QString::number(number) + after;
        const QFileInfo candidateInfo(candidate);
        // A dangling link occupies its name too, although exists() denies it.
        if (candidateInfo.exists() || candidateInfo.isSymLink()) {
            continue;
        }
        QString error;
        // Never replaces: a file that appeared under the name a moment ago stays.
        if (FileSystem::rename(path, candidate, &error)) {
            qCInfo(lcConflict) << "Kept both versions:" << path << "is now" << candidate;
            return true;
        }
        // The name was taken between the test and the rename, so the next number is tried. Any
        // other error would recur with each number and ends the loop. errno has to be read before
        // another call can change it.
        if (errno == EEXIST) {
            continue;
        }
        reportRenameError(error);
        return false;
    }
}

// Only the local version has to exist. For the other one it is enough that its parent folder
// exists and lies in a synced folder, so a base file that is gone does not stop the move.
bool ConflictSolver::overwriteRemoteVersion()
{
    if (_localVersionFilename.isEmpty() || _remoteVersionFilename.isEmpty()) {
        return false;
    }
    const QFileInfo info(_localVersionFilename);
    if (!info.exists() && !info.isSymLink()) {
        return false;
    }
    QString localPath;
    QString remotePath;
    if (!isInsideSyncedFolder(_localVersionFilename, &localPath)) {
        reportRefusal(_localVersionFilename);
        return false;
    }
    // Both ends are checked before the rename, so a refusal of either leaves both files as they
    // were.
    if (!isInsideSyncedFolder(_remoteVersionFilename, &remotePath)) {
        reportRefusal(_remoteVersionFilename);
        return false;
    }
    QString error;
    if (!FileSystem::uncheckedRenameReplace(localPath, remotePath, &error)) {
        reportRenameError(error);
        return false;
    }
    return true;
}

} // namespace TBK
