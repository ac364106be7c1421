/*
 * Maps local paths to synced folders and reports their sync status to socket clients.
 * FileData::resolve does the mapping by text alone, and journalRecord, parent and the status
 * replies build on it; resolveExisting puts checks against the disk in front, for commands that
 * act on an item. A FileData without a folder means the path is not ours, so callers test that
 * first. Status goes out in two ways: as the answer to a request, and as a push when a folder's
 * sync state changes.
 */
#include "socketapi/socketapi.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "engine/syncengine.h"
#include "engine/syncfilestatustracker.h"
#include "folders/folder.h"
#include "folders/folderman.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcSocketApi)

namespace {
const QString statusVirtualFileSuffix = QStringLiteral(".DravikRaroz_virtual");

// The folder whose local folder holds `cleanPath`, by whole path components and with
// letter case: on Linux /home/u/Sync and /home/u/sync are different folders.
Folder *folderHolding(const QString &cleanPath)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return nullptr;
    }
    // The added slash lets a folder's root match itself and keeps siblings apart: "/home/u/Sync2/"
    // does not start with "/home/u/Sync/".
    const QString withSlash = cleanPath + QLatin1Char('/');
    for (auto *folder : folderMan->map()) {
        if (withSlash.startsWith(folder->cleanPath() + QLatin1Char('/'), Qt::CaseSensitive)) {
            return folder;
        }
    }
    return nullptr;
}
} // namespace

SocketApi::FileData SocketApi::FileData::resolve(const QString &localFile)
{
    FileData data;
    data.localPath = QDir::cleanPath(QDir::fromNativeSeparators(localFile));
    // After cleanPath only a root such as "/" still ends in a slash. It becomes empty here, so
    // that folderHolding compares "/" and not "//".
    if (data.localPath.endsWith(QLatin1Char('/'))) {
        data.localPath.chop(1);
    }
    data.folder = folderHolding(data.localPath);
    if (!data.folder) {
        return data;
    }
    // The extra 1 skips the slash: with "/home/u/Sync" (12 characters), "/home/u/Sync/a/b.txt"
    // gives "a/b.txt". For the root itself the position is past the end and the result is empty.
    data.relativePath = data.localPath.mid(data.folder->cleanPath().length() + 1);
    const QString remote = data.folder->remotePath();
    if (data.relativePath.isEmpty()) {
        data.serverRelativePath = remote;
    } else if (remote.endsWith(QLatin1Char('/'))) {
        // The remote path may or may not end in a slash: "/" gives "/a.txt", "/Docs" gives
        // "/Docs/a.txt".
        data.serverRelativePath = remote + data.relativePath;
    } else {
        data.serverRelativePath = remote + QLatin1Char('/') + data.relativePath;
    }
    // Only the server path loses the virtual file ending; localPath and relativePath keep the name
    // as it is on disk.
    if (data.serverRelativePath.endsWith(statusVirtualFileSuffix, Qt::CaseSensitive)) {
        data.serverRelativePath.chop(statusVirtualFileSuffix.size());
    }
    return data;
}

SocketApi::FileData SocketApi::FileData::resolveExisting(const QString &localFile)
{
    // A relative path, a ".." or a link on the way that leads out of the folder names
    // nothing of ours. The item itself is taken as it is (a link is the link, not what
    // it points to): only the folder that holds it is made canonical.
    const auto refused = [](const char *why) {
        // A refusal has no folder and carries its reason, worded to follow "it" in the callers'
        // log lines.
        FileData none;
        none.whyNot = QString::fromLatin1(why);
        return none;
    };
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(localFile));
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        return refused("is no absolute path");
    }
    const QFileInfo info(path);
    const QString name = info.fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return refused("names no item");
    }
    // Empty when the directory does not exist. Links are followed here, so a path that passes
    // through one is judged in resolve() by where it really leads.
    const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (parent.isEmpty()) {
        return refused("does not exist (nor does its folder)");
    }
    const QString item = (parent == QLatin1String("/") ? QString() : parent) + QLatin1Char('/') + name;
    // exists() follows links and is false for one whose target is gone; the second test still
    // accepts such a link as an item.
    if (!info.exists() && !QFileInfo(item).isSymLink()) {
        return refused("does not exist");
    }
    FileData data = resolve(item);
    if (!data.folder) {
        return refused("is outside every synced folder");
    }
    // The folder's own root is no item of it.
    if (data.relativePath.isEmpty()) {
        return refused("is the root of a synced folder");
    }
    return data;
}

// Without a folder, or when the journal cannot be read, the result is a default record, so callers
// check isValid() before relying on it.
SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (!folder) {
        return record;
    }
    if (!folder->journalDb().getFileRecord(relativePath, &record)) {
        qCWarning(lcSocketApi) << "Failed to get journal record for path" << relativePath;
        return SyncJournalFileRecord();
    }
    return record;
}

// For a folder's root this looks above it, so the result may have no folder or belong to another
// one.
SocketApi::FileData SocketApi::FileData::parent() const
{
    return resolve(QFileInfo(localPath).dir().path());
}

DirectEditor *SocketApi::directEditorForFile(const QString &localFile)
{
    const FileData fileData = FileData::resolve(localFile);
    if (!fileData.folder || !fileData.folder->accountState() || !fileData.folder->accountState()->isConnected()) {
        return nullptr;
    }
    const auto &capabilities = fileData.folder->accountState()->account()->capabilities();
    const auto record = fileData.journalRecord();
    QMimeDatabase db;
    // A virtual file has no local content to inspect, so its type comes from the extension alone.
    // Other files may be opened to find it.
    const QMimeType type = record.isVirtualFile() ? db.mimeTypeForFile(localFile, QMimeDatabase::MatchExtension)
                                                  : db.mimeTypeForFile(localFile);
    // An editor registered for the type wins over one that merely offers it as an option; null
    // means there is neither.
    if (auto *editor = capabilities.getDirectEditorForMimetype(type)) {
        return editor;
    }
    return capabilities.getDirectEditorForOptionalMimetype(type);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    const FileData fileData = FileData::resolve(argument);
    QString word;
    if (!fileData.folder) {
        word = QStringLiteral("NOP");
    } else {
        const int slash = fileData.localPath.lastIndexOf(QLatin1Char('/'));
        // Registers the item's directory, without a trailing slash: "/a" for "/a/b.txt". The seed
        // is fixed at 0 so that equal paths give equal hashes wherever they are compared.
        listener->watchDirectory(qHash(fileData.localPath.left(slash < 0 ? 0 : slash), 0));
        word =
            fileData.folder->syncEngine().syncFileStatusTracker().fileStatus(fileData.relativePath).toSocketAPIString();
    }
    // Echoes the path as the client sent it, apart from native separators, not the cleaned one, so
    // the client can match the answer to its question.
    listener->sendMessage(QStringLiteral("STATUS:") + word + QLatin1Char(':') + QDir::toNativeSeparators(argument));
}

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (_listeners.isEmpty() || !f) {
        return;
    }
    const auto status = f->syncResult().status();
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Paused:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError: {
        // path() ends in a slash, which is cut off for the messages. The empty relative path asks
        // the tracker for the status of the root itself.
        QString rootPath = f->path();
        rootPath.chop(1);
        broadcastStatusPushMessage(rootPath, f->syncEngine().syncFileStatusTracker().fileStatus(QString()));
        broadcastToListeners(QStringLiteral("UPDATE_VIEW:") + socketApiNativePath(rootPath));
        break;
    }
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << status;
    }
}

} // namespace TBK
