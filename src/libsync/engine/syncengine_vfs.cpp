// Moving an already synced folder between plain files and virtual files. Both work on
// the journal and the files only, outside any run; the caller syncs afterwards.

#include "engine/syncengine.h"

#include "filesystembase.h"
#include "items/syncfileitem.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "utility.h"
#include "vfs.h"

#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcEngineVfs, "pellaris.sync.engine.vfs", QtInfoMsg)

void SyncEngine::switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngineVfs) << "Convert to virtual files inside" << localPath;
    const bool ok = journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        const QString path = rec.path();
        if (FileSystem::isExcludeFile(path.section(QLatin1Char('/'), -1)))
            return;
        const QString localFile = localPath + path;
        const auto result = vfs.convertToPlaceholder(localFile, SyncFileItem(), localFile, Vfs::AllMetadata);
        if (!result)
            qCWarning(lcEngineVfs) << "Could not convert file to placeholder" << result.error();
    });
    if (!ok)
        qCWarning(lcEngineVfs) << "Failed to get files below path" << localPath;
}

void SyncEngine::wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
{
    qCInfo(lcEngineVfs) << "Wiping virtual files inside" << localPath;
    // Collected first: the journal is not changed while it is being walked.
    QVector<QByteArray> virtualPaths;
    const bool ok = journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec._type == DOdadEnums::ItemTypeVirtualFile || rec._type == DOdadEnums::ItemTypeVirtualFileDownload)
            virtualPaths.append(rec._path);
    });
    for (const auto &rawPath : qAsConst(virtualPaths)) {
        const QString path = QString::fromUtf8(rawPath);
        qCDebug(lcEngineVfs) << "Removing db record for" << path;
        if (!journal.deleteFileRecord(path))
            qCWarning(lcEngineVfs) << "Could not update delete file record" << path;

        // Only an untouched placeholder goes: a file the user filled in keeps its content.
        const QString localFile = localPath + path;
        const QFileInfo info(localFile);
        if (Utility::isContainedRelativePath(path) && info.exists() && !info.isSymLink() &&
            vfs.isDehydratedPlaceholder(localFile)) {
            qCDebug(lcEngineVfs) << "Removing local dehydrated placeholder" << path;
            FileSystem::remove(localFile);
        }
    }
    if (!ok)
        qCWarning(lcEngineVfs) << "Failed to get files below path" << localPath;

    journal.forceRemoteDiscoveryNextSync();
}

} // namespace TBK
