/*
 * Decides whether a local path may hold a new synced folder, finds which connections overlap a
 * server folder, and clears a local path for a fresh start. The local checks run from usability
 * over links to overlap, and the first failure gives the answer; findGoodPathForNewSyncFolder
 * repeats that chain for numbered candidates. Paths are brought to a form ending in "/" before
 * they are compared, so that a prefix match means containment. The server side goes through
 * remoteOverlaps, whose entries the two warning methods turn into text. startFromScratch goes
 * further than checking: it stops the folder concerned and renames on disk.
 */
#include "folders/folderpathchecks.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "accounts/accountstate.h"
#include "filesystembase.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

// The checks log as the folder manager always did, so that log rules keep matching.
Q_DECLARE_LOGGING_CATEGORY(lcFolderMan)

Folder *FolderPathChecks::folderForPath(const QString &path) const
{
    // Case matters where the file system tells names apart by case: there /home/u/sync
    // is another folder than /home/u/Sync.
    const auto cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // The path is cleaned but its links are not resolved, unlike in comparablePath. The added "/"
    // lets a folder's own path match too: /home/u/Sync becomes /home/u/Sync/, which starts with
    // itself, while /home/u/SyncOther/ does not.
    const QString absolutePath = QDir::cleanPath(path) + QLatin1Char('/');
    for (auto *folder : _folders) {
        const QString folderPath = folder->cleanPath() + QLatin1Char('/');
        if (absolutePath.startsWith(folderPath, cs)) {
            return folder;
        }
    }
    return nullptr;
}

// Resolves links in the part of the path that exists and appends the missing names unchanged. With
// /home/u/link pointing to /data and nothing below it, /home/u/link/new/a becomes /data/new/a.
QString FolderPathChecks::canonicalizePath(const QString &path)
{
    const QFileInfo selFile(path);
    if (!selFile.exists()) {
        const auto parentPath = selFile.dir().path();
        // A path that is its own parent ends the recursion; without this test it would never
        // return.
        if (parentPath != path) {
            return canonicalizePath(parentPath) + QLatin1Char('/') + selFile.fileName();
        }
        return path;
    }
    // canonicalFilePath() gives an empty string for a path that does not exist, which is why
    // missing paths are handled above.
    return selFile.canonicalFilePath();
}

QString FolderPathChecks::comparablePath(const QString &path)
{
    // Cleaning comes after canonicalizing because joining the missing names can leave a doubled or
    // trailing "/".
    return QDir::cleanPath(canonicalizePath(path)) + QLatin1Char('/');
}

// Both arguments must come from comparablePath; without the closing "/", /a/Sync would count as
// holding /a/SyncOther. Equal paths overlap as well.
bool FolderPathChecks::pathsOverlap(const QString &comparableA, const QString &comparableB)
{
    const auto cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    return comparableA.startsWith(comparableB, cs) || comparableB.startsWith(comparableA, cs);
}

// Returns an empty string when the path is usable, otherwise the text to show. A missing path is
// judged by its nearest existing ancestor: with just /home/u present, /home/u/a/b is usable if
// /home/u is a writable folder.
QString FolderPathChecks::checkPathUsable(const QString &path)
{
    if (path.isEmpty()) {
        return tr("No valid folder selected!");
    }
    const QFileInfo selFile(path);
    if (!selFile.exists()) {
        const QString parentPath = selFile.dir().path();
        if (parentPath != path) {
            return checkPathUsable(parentPath);
        }
        return tr("The selected path does not exist!");
    }
    if (!selFile.isDir()) {
        return tr("The selected path is not a folder!");
    }
    // The second test counts when the permission check alone says no, so either one is enough to
    // accept the folder.
    if (selFile.isWritable() || Utility::canCreateFileInPath(path)) {
        return QString();
    }
    return tr("You have no permission to write to the selected folder!");
}

// The returned text is empty exactly when the result is PathValid, and
// findGoodPathForNewSyncFolder relies on that. The link test works on the cleaned path because
// with a trailing "/" the system would look at the link's target instead of the link.
QPair<FolderPathChecks::PathValidityResult, QString> FolderPathChecks::checkPathValidityForNewFolder(
    const QString &path, const QUrl &serverUrl) const
{
    const QString usable = checkPathUsable(path);
    if (!usable.isEmpty()) {
        qCDebug(lcFolderMan) << path << usable;
        return {PathUnusable, usable};
    }
    // A link would let the folder's content live somewhere the checks below never saw.
    if (QFileInfo(QDir::cleanPath(path)).isSymLink()) {
        return {PathUnusable, tr("The selected folder is a symbolic link. Please pick another one!")};
    }
    return checkPathOverlap(path, serverUrl);
}

// The first overlapping folder in map order decides the result. For a folder at /home/u/Sync, the
// path /home/u gives PathContainsSyncFolder and /home/u/Sync/a gives PathInsideSyncFolder; the
// same path depends on the server URL.
QPair<FolderPathChecks::PathValidityResult, QString> FolderPathChecks::checkPathOverlap(
    const QString &path, const QUrl &serverUrl) const
{
    const auto cs = Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // Whole components: both texts end with "/", so /a/Sync never contains /a/SyncOther.
    const QString userDir = comparablePath(path);
    for (auto *f : _folders) {
        const QString folderDir = comparablePath(f->path());
        // Equal paths are prefixes of each other, so they are kept out of the two containment
        // branches and reach the server comparison below.
        const bool differentPaths = QString::compare(folderDir, userDir, cs) != 0;
        if (differentPaths && folderDir.startsWith(userDir, cs)) {
            return {PathContainsSyncFolder,
                tr("The local folder %1 already contains a folder used in a folder sync connection. "
                   "Please pick another one!")
                    .arg(QDir::toNativeSeparators(path))};
        }
        if (differentPaths && userDir.startsWith(folderDir, cs)) {
            return {PathInsideSyncFolder,
                tr("The local folder %1 is already contained in a folder used in a folder sync connection. "
                   "Please pick another one!")
                    .arg(QDir::toNativeSeparators(path))};
        }
        if (!differentPaths) {
            const auto account = f->accountState()->account();
            QUrl folderUrl = account->url();
            // The user name becomes part of the comparison, so two accounts on one server stay
            // distinct. The caller's serverUrl has to carry the user name as well, or it will not
            // match.
            if (account->credentials()) {
                folderUrl.setUserName(account->credentials()->user());
            }
            // The default, empty URL is not valid, so a caller who gives no server gets
            // PathInsideSyncFolder for an equal path.
            if (serverUrl.isValid() && folderUrl == serverUrl) {
                return {PathSyncedFromSameServer,
                    tr("There is already a sync from the server to this local folder. "
                       "Please pick another local folder!")};
            }
            // Another account's folder: its journal and files would be shared by two
            // connections that know nothing of each other.
            return {PathInsideSyncFolder,
                tr("The local folder %1 is already contained in a folder used in a folder sync connection. "
                   "Please pick another one!")
                    .arg(QDir::toNativeSeparators(path))};
        }
    }
    return {PathValid, QString()};
}

namespace {
// A server folder in the form the comparisons below need: absolute, clean, and ending in
// "/", so that /Doc never matches /Docs by a prefix.
QString remoteDirWithSlash(const QString &path)
{
    // "Docs", "/Docs" and "/Docs/" all end up as "/Docs/", and an empty path becomes the root "/".
    const QString clean = QDir::cleanPath(QLatin1Char('/') + path);
    // The root already ends in "/"; a second one would make "//", which is no prefix of "/Docs/".
    return clean == QLatin1String("/") ? clean : clean + QLatin1Char('/');
}

// The same folder as it is shown: without the trailing "/", except for the root.
QString remoteDirShown(const QString &withSlash)
{
    return withSlash == QLatin1String("/") ? withSlash : withSlash.chopped(1);
}
} // namespace

// Server paths are compared with exact case, whatever the local file system does. The kind tells
// where the existing connection lies as seen from the wanted folder: for /Docs/Work, a connection
// of /Docs is Above and one of /Docs/Work/Old is Below.
QVector<FolderPathChecks::RemoteOverlap> FolderPathChecks::remoteOverlaps(
    const Account *account, const QString &remotePath, const Folder *except) const
{
    const QString wanted = remoteDirWithSlash(remotePath);
    QVector<RemoteOverlap> overlaps;
    for (auto *folder : qAsConst(_folders)) {
        if (folder == except || !folder->accountState() || folder->accountState()->account().data() != account) {
            continue;
        }
        const QString existing = remoteDirWithSlash(folder->remotePath());
        if (wanted == existing) {
            overlaps.append({folder, RemoteOverlap::Same, false});
        } else if (wanted.startsWith(existing)) {
            // Cutting off the connection's own path leaves a relative name that keeps its trailing
            // "/", as the black list has it: "/Docs/Work/" under "/Docs/" gives "Work/".
            overlaps.append(
                {folder, RemoteOverlap::Above, excludedBySelectiveSync(folder, wanted.mid(existing.size()))});
        } else if (existing.startsWith(wanted)) {
            overlaps.append({folder, RemoteOverlap::Below, false});
        }
    }
    return overlaps;
}

QStringList FolderPathChecks::remotePathWarningsForNewFolder(const Account *account, const QString &remotePath) const
{
    const QString dir = remoteDirShown(remoteDirWithSlash(remotePath));
    QStringList warnings;
    for (const auto &overlap : remoteOverlaps(account, remotePath)) {
        const QString existing = remoteDirWithSlash(overlap.folder->remotePath());
        switch (overlap.kind) {
        case RemoteOverlap::Same:
            warnings.append(tr("This folder is already being synced."));
            break;
        case RemoteOverlap::Above: {
            // The texts are rich text, so folder names are escaped; a "<" in a name would
            // otherwise be read as markup.
            QString warning = tr("You are already syncing <i>%1</i>, which is a parent folder of <i>%2</i>.")
                                  .arg(Utility::escape(existing), Utility::escape(dir));
            if (overlap.leftOut) {
                warning += QLatin1Char(' ') +
                    tr("That connection leaves <i>%1</i> out by selective sync, so no file is synced twice.")
                        .arg(Utility::escape(dir));
            }
            warnings.append(warning);
            break;
        }
        case RemoteOverlap::Below:
            warnings.append(tr("You are already syncing <i>%1</i>, which is a subfolder of <i>%2</i>.")
                                .arg(Utility::escape(existing), Utility::escape(dir)));
            break;
        }
    }
    return warnings;
}

QStringList FolderPathChecks::remotePathWarningsForSelectiveSync(
    const Folder *folder, const QStringList &relativePaths) const
{
    QStringList warnings;
    if (!folder || !folder->accountState()) {
        return warnings;
    }
    const Account *account = folder->accountState()->account().data();
    for (const auto &relativePath : relativePaths) {
        // The selective sync name is relative to the server folder, so it is joined to that before
        // the comparison with other connections.
        const QString wanted = remoteDirWithSlash(folder->remotePathTrailingSlash() + relativePath);
        // The folder itself is passed as the exception, since it lies at or above each of these
        // paths and would warn about itself.
        for (const auto &overlap : remoteOverlaps(account, wanted, folder)) {
            // A connection above that leaves the folder out syncs nothing of it.
            if (overlap.leftOut) {
                continue;
            }
            // Names the part that is really synced twice. A connection above covers the whole
            // wanted folder; one below covers just its own, so for /Docs and another connection of
            // /Docs/Work the warning names /Docs/Work.
            const QString synced =
                overlap.kind == RemoteOverlap::Above ? wanted : remoteDirWithSlash(overlap.folder->remotePath());
            warnings.append(tr("<i>%1</i> is synced already, by the folder sync connection of %2.")
                                .arg(Utility::escape(remoteDirShown(synced)),
                                    Utility::escape(QDir::toNativeSeparators(overlap.folder->cleanPath()))));
        }
    }
    return warnings;
}

bool FolderPathChecks::excludedBySelectiveSync(Folder *folder, const QString &relativePath)
{
    // The black list names folders relative to the connection's server folder, each with a
    // trailing '/'; a folder below a listed one is left out with it.
    bool ok = false;
    const auto blackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // An unreadable list counts as "not left out", so the warning is kept rather than softened or
    // dropped.
    return ok && std::any_of(blackList.cbegin(), blackList.cend(), [&relativePath](const QString &excluded) {
        // An empty entry would be a prefix of any name, hence the first test. "Work/" leaves out
        // "Work/2020/", but "Work/2020/Old/" does not, because the rest of that folder is still
        // synced.
        return !excluded.isEmpty() && relativePath.startsWith(excluded);
    });
}

// The result is not proof of a usable path: basePath also comes back when nothing suitable was
// found, so a caller still has to check it.
QString FolderPathChecks::findGoodPathForNewSyncFolder(
    const QString &basePath, const QUrl &serverUrl, PathReuse reuse) const
{
    QString folder = basePath;
    const QString parentFolder = QFileInfo(QFileInfo(folder).dir().path()).canonicalFilePath();
    // Numbered names would be siblings under the same parent and so inside the same folder; trying
    // them could not help. A parent that does not exist has an empty canonical path and skips this
    // shortcut.
    if (!parentFolder.isEmpty() && folderForPath(parentFolder)) {
        return folder;
    }
    for (int attempt = 1; attempt <= 100; ++attempt) {
        // The validity check accepts an existing writable folder, so NewPathOnly needs its own
        // test for existence.
        const bool isGood = checkPathValidityForNewFolder(folder, serverUrl).second.isEmpty() &&
            (reuse == PathReuse::ExistingPathAllowed || !QFileInfo::exists(folder));
        if (isGood) {
            return folder;
        }
        // The first pass tries basePath itself, the second basePath2, and pass 100 tries
        // basePath100.
        folder = basePath + QString::number(attempt + 1);
    }
    return basePath;
}

namespace {
// Returns the first free name beside fullPath, or an empty string when nothing remains after the
// trailing "/" is cut, as for "/".
QString folderPathChecksBackupName(const QString &fullPath)
{
    QString path = fullPath;
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    if (path.isEmpty()) {
        return QString();
    }
    QString candidate = path + QStringLiteral(" (backup)");
    int count = 2;
    // exists() follows links and reports false for one whose target is gone, so the link test
    // keeps such a name from being taken as free.
    while (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) {
        candidate = path + QStringLiteral(" (backup %1)").arg(count++);
    }
    return candidate;
}
} // namespace

// An already empty folder is accepted as it stands, and a missing one is created. Anything else at
// the path, including a plain file or a link to an empty folder, is renamed first and a new folder
// is made in its place.
bool FolderPathChecks::startFromScratch(
    const QString &localFolder, const std::function<void(const QString &alias)> &unregister) const
{
    if (localFolder.isEmpty()) {
        return false;
    }
    const QFileInfo fi(localFolder);

    if (fi.exists()) {
        // Hidden and system entries are listed too, so a folder holding just a dot file counts as
        // having content and is moved aside.
        if (fi.isDir() && !fi.isSymLink() &&
            QDir(localFolder)
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
                .isEmpty()) {
            qCDebug(lcFolderMan) << "startFromScratch: Directory is empty!";
            return true;
        }
        if (auto *f = folderForPath(localFolder)) {
            // The callback must leave the folder object alive, because f is still used below to
            // close its journal and end its run.
            if (unregister && localFolder.startsWith(f->path())) {
                unregister(f->alias());
            }
            // Nothing may open the journal again in the folder that moves aside.
            f->cancelJournalOpening();
            f->journalDb().close();
            f->slotTerminateSync();
        }
        // Moved aside, never removed: the user's files stay.
        const QString oldName = QDir::cleanPath(fi.absoluteFilePath());
        const QString newName = folderPathChecksBackupName(oldName);
        QString error;
        // An empty backup name refuses the move. On failure the folder has already been stopped,
        // and unregistered where that applied; neither is undone here.
        if (newName.isEmpty() || !FileSystem::rename(oldName, newName, &error)) {
            qCWarning(lcFolderMan) << "startFromScratch: Could not rename" << oldName << "to" << newName
                                   << "error:" << error;
            return false;
        }
    }
    // After the rename the old name is free, so this creates a new, empty folder there, with any
    // missing parents.
    if (!FileSystem::mkpath(fi.absoluteFilePath())) {
        qCWarning(lcFolderMan) << "startFromScratch: Could not mkdir" << fi.absoluteFilePath();
        return false;
    }
    return true;
}

} // namespace TBK
