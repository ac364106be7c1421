#pragma once

#include "folders/folder.h"

#include <QCoreApplication>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <functional>

namespace TBK {

class Account;

/**
 * Which local paths may hold a new folder, judged against the folders that exist: a
 * path must be a writable folder (or below one), no link, and neither contain nor lie
 * inside another folder, by whole path components. Also finds a free path near a
 * wish, the folder a local path belongs to, and moves an existing folder aside to
 * start from scratch.
 *
 * Reads the folders it is given, which outlive it; cheap to make for one question.
 */
class FolderPathChecks
{
    // The texts keep the translation context they have always had.
    Q_DECLARE_TR_FUNCTIONS(TBK::FolderMan)
public:
    enum PathValidityResult {
        PathValid = 0,
        PathUnusable = 1,
        PathContainsSyncFolder = 2,
        PathInsideSyncFolder = 3,
        PathSyncedFromSameServer = 4,
    };
    enum class PathReuse { NewPathOnly, ExistingPathAllowed };

    explicit FolderPathChecks(const Folder::Map &folders)
        : _folders(folders)
    { }

    /// The folder that holds the local @p path, by whole components; null when none.
    Folder *folderForPath(const QString &path) const;

    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(
        const QString &path, const QUrl &serverUrl = QUrl()) const;
    /// Whether the local @p path is, contains or lies inside one of the folders; the rest
    /// of the validity checks (a usable folder, no link) left out.
    QPair<PathValidityResult, QString> checkPathOverlap(const QString &path, const QUrl &serverUrl = QUrl()) const;
    /// @p path as the overlap checks compare it: canonical as far as it exists, cleaned,
    /// ending with "/".
    static QString comparablePath(const QString &path);
    /// Whether two comparable paths are one folder or one holds the other, by whole components.
    static bool pathsOverlap(const QString &comparableA, const QString &comparableB);
    /// @p basePath, or the first of basePath2 … basePath100 that may hold a new folder;
    /// @p basePath itself when its parent is inside a folder or none is free.
    QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, PathReuse reuse) const;
    /// Warnings (rich text) for a new folder connection of the server folder
    /// @p remotePath of @p account, one per connection of the same account that already
    /// syncs it, a folder above it or one below it (by whole path components): its files
    /// may then be synced into two places. They never refuse: a connection above that
    /// leaves the folder out by selective sync syncs nothing twice, and its warning says so.
    QStringList remotePathWarningsForNewFolder(const Account *account, const QString &remotePath) const;
    /// Warnings (rich text) for the folders @p relativePaths (below the server folder of
    /// @p folder, as selective sync names them) that the user takes back into the sync of
    /// @p folder: one per other connection of the same account by which such a folder, or
    /// one below it, is synced already. A connection above that leaves the folder out by
    /// selective sync syncs nothing twice and gives no warning.
    QStringList remotePathWarningsForSelectiveSync(const Folder *folder, const QStringList &relativePaths) const;
    /// Leaves @p localFolder an empty folder: a folder with content is renamed aside
    /// (" (backup)", " (backup 2)", …), never removed. False when that fails. Before its
    /// files move, the synced folder that holds the path is given to @p unregister (when
    /// the path begins with that folder's path) and stops: its journal closes, its run ends.
    bool startFromScratch(
        const QString &localFolder, const std::function<void(const QString &alias)> &unregister = {}) const;

private:
    /// A connection of the account whose server folder is the same as a wanted one, above
    /// it (and then whether it leaves the wanted one out by selective sync) or below it.
    struct RemoteOverlap
    {
        Folder *folder;
        enum Kind { Same, Above, Below } kind;
        bool leftOut;
    };
    /// The connections of @p account, but @p except, whose server folder overlaps
    /// @p remotePath by whole path components.
    QVector<RemoteOverlap> remoteOverlaps(
        const Account *account, const QString &remotePath, const Folder *except = nullptr) const;
    static bool excludedBySelectiveSync(Folder *folder, const QString &relativePath);
    static QString checkPathUsable(const QString &path);
    static QString canonicalizePath(const QString &path);

    const Folder::Map &_folders;
};

} // namespace TBK
