#include "discovery/processdirectoryjob.h"

#include "account/account.h"
#include "account/servercase.h"
#include "config/filesystem.h"
#include "davnamespaces.h"
#include "discovery/discoveryphase.h"
#include "encryption/clientsideencryption.h"
#include "excludedfiles.h"
#include "networkjobs/propfindjob.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagateremotemove.h"
#include "syncjournaldb.h"
#include "utility.h"
#include "vfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <utility>

#include <sys/stat.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcDisco, "pellaris.sync.discovery", QtInfoMsg)

using namespace DOdadEnums;

ProcessDirectoryJob::ProcessDirectoryJob(
    DiscoveryPhase *data, PinState basePinState, qint64 lastSyncTime, QObject *parent)
    : QObject(parent)
    , _lastSyncTime(lastSyncTime)
    , _discovery(data)
{
    computePinState(basePinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode queryLocal,
    QueryMode queryServer, qint64 lastSyncTime, ProcessDirectoryJob *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _lastSyncTime(lastSyncTime)
    , _serverQueryMode(queryServer)
    , _localQueryMode(queryLocal)
    , _discovery(parent->_discovery)
    , _currentFolder(path)
{
    qCDebug(lcDisco) << path._serverPath << queryServer << path._localPath << queryLocal << lastSyncTime;
    computePinState(parent->_folderPinState);
}

ProcessDirectoryJob::ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path,
    const SyncFileItemPtr &dirItem, QueryMode queryLocal, qint64 lastSyncTime, QObject *parent)
    : QObject(parent)
    , _dirItem(dirItem)
    , _lastSyncTime(lastSyncTime)
    , _serverQueryMode(NormalQuery)
    , _localQueryMode(queryLocal)
    , _discovery(data)
    , _currentFolder(path)
{
    computePinState(basePinState);
}

ProcessDirectoryJob::~ProcessDirectoryJob()
{
    if (_discoveryGuard && _runningListings > 0)
        _discoveryGuard->_activeListingJobs -= _runningListings;
}

void ProcessDirectoryJob::listingStarted()
{
    ++_runningListings;
    ++_discovery->_activeListingJobs;
    ++_pendingChecks;
}

void ProcessDirectoryJob::listingDone()
{
    --_runningListings;
    --_discovery->_activeListingJobs;
}

void ProcessDirectoryJob::computePinState(PinState parentState)
{
    _discoveryGuard = _discovery;
    _folderPinState = parentState;
    if (_localQueryMode != ParentDontExist && QFileInfo::exists(_discovery->_localRoot + _currentFolder._localPath)) {
        if (auto state = _discovery->_options._vfs->pinState(_currentFolder._localPath))
            _folderPinState = *state;
    }
}

bool ProcessDirectoryJob::isVfsWithSuffix() const
{
    return _discovery->_options._vfs->mode() == Vfs::WithSuffix;
}

void ProcessDirectoryJob::addVirtualFileSuffix(QString &str) const
{
    str.append(_discovery->_options._vfs->fileSuffix());
}

bool ProcessDirectoryJob::hasVirtualFileSuffix(const QString &str) const
{
    if (!isVfsWithSuffix())
        return false;
    const QString suffix = _discovery->_options._vfs->fileSuffix();
    return !suffix.isEmpty() && str.endsWith(suffix);
}

void ProcessDirectoryJob::chopVirtualFileSuffix(QString &str) const
{
    if (!isVfsWithSuffix())
        return;
    const bool hasSuffix = hasVirtualFileSuffix(str);
    if (!hasSuffix) {
        qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d", "hasSuffix", __FILE__, __LINE__);
        return;
    }
    str.chop(_discovery->_options._vfs->fileSuffix().size());
}

void ProcessDirectoryJob::emitItem(const SyncFileItemPtr &item)
{
    emit _discovery->itemDiscovered(item);
}

void ProcessDirectoryJob::finishHalfDoneCaseRenames(const std::map<QString, Entries> &entries, QSet<QString> &leftAlone)
{
    // A server that ignores case renames a.txt to A.txt in two steps, through a hidden name
    // (PropagateRemoteMove::intermediateName) that every client leaves alone. A run stopped
    // between the steps, or a second step that failed and could not be undone, leaves the
    // item there: its record knows it under the old name, which the server lacks. Deciding
    // on the old name would remove the item here (and a new item at the name would block
    // the rename for good); so the hidden copy, found by its file id, goes on to its new
    // name, and the old and new names wait for the next run, which sees the rename done.
    // Where another item took the name meanwhile (another computer's new A.txt, or a.txt:
    // on such a server the old name is the same), the hidden copy goes to a free name
    // beside it instead, so that both are synced; left hidden, no client would ever list it.
    const auto isFree = [this, &entries](const QString &candidate) {
        return std::none_of(entries.cbegin(), entries.cend(), [&](const auto &other) {
            return other.first == candidate || serverCase().sameItem(other.first, candidate);
        });
    };
    for (const auto &[name, e] : entries) {
        if (!name.startsWith(QLatin1Char('.')) || !e.serverEntry.isValid() || e.serverEntry.fileId.isEmpty() ||
            e.dbEntry.isValid())
            continue;
        const auto recorded = std::find_if(entries.cbegin(), entries.cend(), [&](const auto &other) {
            return other.second.dbEntry.isValid() && other.second.dbEntry._fileId == e.serverEntry.fileId;
        });
        if (recorded == entries.cend())
            continue;
        QString newName = PropagateRemoteMove::intendedName(name, recorded->first);
        if (newName.isEmpty() || !serverCase().sameItem(newName, recorded->first))
            continue;
        // A long new name is only partly in the hidden one: the computer that made the
        // rename has its exact spelling here.
        for (const auto &[other, o] : entries) {
            if (o.localEntry.isValid() && other != recorded->first &&
                PropagateRemoteMove::intendedName(name, other) == other)
                newName = other;
        }
        bool taken = false;
        for (const auto &[other, o] : entries) {
            if (other == newName || serverCase().sameItem(other, newName)) {
                leftAlone.insert(other);
                taken |= o.serverEntry.isValid();
            }
        }
        leftAlone.insert(name);
        leftAlone.insert(recorded->first);
        QString target = newName;
        for (int copy = 2; taken && copy <= 100; ++copy) {
            target = Utility::insertBeforeExtension(newName, QStringLiteral(" (%1)").arg(copy));
            taken = !isFree(target);
        }
        if (taken)
            continue;
        auto item = SyncFileItemPtr::create();
        item->_file = _currentFolder.addName(name)._serverPath;
        item->_originalFile = item->_file;
        item->_renameTarget = _currentFolder.addName(target)._serverPath;
        item->_type = e.serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
        item->_instruction = DODAD_INSTRUCTION_RENAME;
        item->_direction = SyncFileItem::Up;
        item->_fileId = e.serverEntry.fileId;
        // The record a folder gets at its new name must not look listed already: only a
        // file's move is conditional on its ETag.
        if (!e.serverEntry.isDirectory) {
            item->_etag = e.serverEntry.etag;
            item->_checksumHeader = e.serverEntry.checksumHeader;
        }
        item->_size = e.serverEntry.size;
        item->_modtime = e.serverEntry.modtime;
        item->_remotePerm = e.serverEntry.remotePerm;
        qCInfo(lcDisco) << "Finishing the change of case of" << recorded->first << "left at" << item->_file << "as"
                        << target;
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

namespace {
/// Whether the item of that name counts as hidden, for the rules that may leave hidden items out.
bool isHiddenEntry(const QString &name, const LocalInfo &local)
{
    return local.isHidden ||
        (!name.isEmpty() && name.at(0) == QLatin1Char('.') && name != QLatin1String(".sys.admin#recall#"));
}
} // namespace

bool ProcessDirectoryJob::anyLeftOut(
    const std::map<QString, Entries> &entries, const QStringList &names, bool isDirectory) const
{
    return std::any_of(names.cbegin(), names.cend(), [&](const QString &name) {
        const auto entry = entries.find(name);
        const LocalInfo local = entry == entries.cend() ? LocalInfo() : entry->second.localEntry;
        return exclusionOf(_currentFolder.addName(name)._targetPath, isDirectory, isHiddenEntry(name, local),
                   local.name) != DODAD_EXCLUDE_NONE;
    });
}

void ProcessDirectoryJob::applyCaseRenamesToServerChanges(
    const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone)
{
    // The user changed a file's name in case only (a.txt to A.txt) while the server got a
    // new version of it. On a server that ignores case the two names are one: uploaded as
    // new, A.txt would be refused for good beside the downloaded a.txt. So the rename goes
    // to the server's new version (conditional on the version listed), as a change of case
    // from the server reaches a file changed here; the record keeps the synced version, so
    // the next run brings the server's change down, or keeps both where the file changed
    // here too.
    if (_insideEncryptedTree)
        return;
    for (const auto &[name, e] : entries) {
        const auto &record = e.dbEntry;
        const auto &server = e.serverEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || !record.isValid() ||
            record._type != ItemTypeFile || e.localEntry.isValid() || !server.isValid() || server.isDirectory ||
            server.fileId.isEmpty() || server.fileId != record._fileId || server.etag == record._etag ||
            server.isE2eEncrypted || !server.e2eMangledName.isEmpty() || !record._e2eMangledName.isEmpty() ||
            (!record._remotePerm.isNull() && !record._remotePerm.hasPermission(RemotePermissions::PermRename)))
            continue;
        // Only the user's own rename: the recorded file, by its inode, under the new name.
        const auto renamed = caseRenamedFile(entries, name, record);
        if (renamed == entries.cend() || renamed->second.serverEntry.isValid() || leftAlone.contains(renamed->first))
            continue;
        // A file the rules leave out is the user's to keep as it is, on both sides.
        if (anyLeftOut(entries, {name, renamed->first}, false))
            continue;
        const auto item = recordedFileRename(record, _currentFolder.addName(name)._serverPath,
            _currentFolder.addName(renamed->first)._targetPath, SyncFileItem::Up);
        item->_etag = server.etag;
        leftAlone.insert(name);
        leftAlone.insert(renamed->first);
        qCInfo(lcDisco) << "Changing the case of" << item->_file << "to" << item->_renameTarget
                        << "on the server's newer version";
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

void ProcessDirectoryJob::renameFoldersReplacedByCaseTwins(
    const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone)
{
    // The user removed a folder (d) and made one of its name in other letters (D), not by a
    // rename (D is another folder on the disk). On a server that ignores case the two names
    // are one: made anew, D would be refused as long as d is there, and d's removal comes
    // last in a run, after every upload into D failed. So d is renamed to D on the server,
    // with what it holds there (nothing of it is removed before D's contents are up), its
    // records go along, and the next run compares D's contents here with them: what the
    // user changed or left out goes up, or is removed there, as for any folder.
    if (_insideEncryptedTree)
        return;
    for (const auto &[name, e] : entries) {
        const auto &record = e.dbEntry;
        const auto &server = e.serverEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || !record.isValid() || !record.isDirectory() ||
            e.localEntry.isValid() || !server.isValid() || !server.isDirectory || server.fileId.isEmpty() ||
            server.fileId != record._fileId || server.isE2eEncrypted || !server.e2eMangledName.isEmpty() ||
            !record._e2eMangledName.isEmpty() ||
            (!record._remotePerm.isNull() && !record._remotePerm.hasPermission(RemotePermissions::PermRename)))
            continue;
        const auto made = soleCaseTwin(entries, name, false);
        if (made == entries.cend() || leftAlone.contains(made->first))
            continue;
        const auto &local = made->second.localEntry;
        // A rename of the folder itself (its inode) is found as a move.
        if (!local.isValid() || !local.isDirectory || local.isSymLink || local.inode == record._inode ||
            made->second.dbEntry.isValid() || made->second.serverEntry.isValid() ||
            anyLeftOut(entries, {name, made->first}, true))
            continue;
        const auto item = recordedFileRename(record, _currentFolder.addName(name)._serverPath,
            _currentFolder.addName(made->first)._targetPath, SyncFileItem::Up);
        item->_etag = server.etag;
        // The move is conditional on the ETag listed now; the record keeps none of it, for
        // nothing below the folder was looked at in this run: the next run lists it.
        _discovery->_journal->schedulePathForRemoteDiscovery(item->_renameTarget);
        leftAlone.insert(name);
        leftAlone.insert(made->first);
        qCInfo(lcDisco) << "The folder" << item->_file << "replaced here by" << item->_renameTarget
                        << "is renamed so on the server";
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

void ProcessDirectoryJob::followServerMovesOfCaseRenamedFiles(const std::map<QString, Entries> &entries,
    const QSet<QString> &caseTwins, QSet<QString> &leftAlone, QSet<QString> &movedRecords)
{
    // The user changed a file's name in case only (a.txt to A.txt) while the server moved
    // the file beside it (a change of case left half done is finished under a free name
    // when another item took the name). The name the user chose is taken on a server that
    // ignores case: uploaded as new, the file would be refused for good (a folder's files
    // would be merged into the other folder, and sent twice). So the file (or folder) follows
    // the server's move here, with its record as it was: a change made here still goes up,
    // one made there still comes down, in the next run.
    if (_insideEncryptedTree)
        return;
    for (const auto &[name, e] : entries) {
        const auto &record = e.dbEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || !record.isValid() ||
            (record._type != ItemTypeFile && record._type != ItemTypeDirectory) || record._fileId.isEmpty() ||
            e.localEntry.isValid() || !record._e2eMangledName.isEmpty() ||
            (e.serverEntry.isValid() && e.serverEntry.fileId == record._fileId))
            continue;
        const auto moved = std::find_if(entries.cbegin(), entries.cend(), [&](const auto &other) {
            const auto &server = other.second.serverEntry;
            return server.isValid() && server.isDirectory == record.isDirectory() && server.fileId == record._fileId &&
                server.e2eMangledName.isEmpty() && !other.second.dbEntry.isValid() &&
                !other.second.localEntry.isValid();
        });
        // A hidden copy left by a change of case is no move: it is finished on the server.
        if (moved == entries.cend() || leftAlone.contains(moved->first) || serverCase().sameItem(moved->first, name) ||
            !PropagateRemoteMove::intendedName(moved->first, name).isEmpty())
            continue;
        const auto renamed = caseRenamedFile(entries, name, record);
        if (renamed == entries.cend() || leftAlone.contains(renamed->first))
            continue;
        // Moved to a name the rules leave out, the item would never be synced again; one they
        // leave out is the user's to keep as it is.
        if (anyLeftOut(entries, {name, renamed->first, moved->first}, record.isDirectory()))
            continue;
        const auto item = recordedFileRename(record, _currentFolder.addName(renamed->first)._localPath,
            _currentFolder.addName(moved->first)._targetPath, SyncFileItem::Down);
        // Another item the server has at the old name (a new file put there after the move) is
        // new here: it comes down in this run, with none of the moved item's record.
        (e.serverEntry.isValid() ? movedRecords : leftAlone).insert(name);
        leftAlone.insert(renamed->first);
        leftAlone.insert(moved->first);
        qCInfo(lcDisco) << item->_file << "follows its item's move on the server to" << item->_renameTarget;
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

void ProcessDirectoryJob::followServerCaseTwinsOfChangedFiles(
    const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone)
{
    // Another computer changed a file's name in case only (a.txt to A.txt) and edited it:
    // the content no longer proves the move, so it removed a.txt on the server and created
    // A.txt as a new file. The file changed here meanwhile (edited, or renamed in case only)
    // would go up as new at its own name: on a server that ignores case that name is taken
    // by A.txt, and the upload is refused run after run beside the downloaded A.txt. Both
    // are one item changed on both sides: the file follows the server's name here, its
    // record as it was, and the next run compares it with the server's new version there
    // (a conflict copy where both changed it, nothing where it only changed its name).
    // A folder replaced so (removed there, and made anew in other letters) follows the
    // server's name with what it holds here, changed or not: its records go along, and the
    // next run compares each item with the server's new folder, as for a folder made on
    // both sides; made anew at its own name, it would be refused run after run.
    if (_insideEncryptedTree)
        return;
    for (const auto &[name, e] : entries) {
        const auto &record = e.dbEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || !record.isValid() ||
            (record._type != ItemTypeFile && record._type != ItemTypeDirectory) || record._fileId.isEmpty() ||
            !record._e2eMangledName.isEmpty() || e.serverEntry.isValid())
            continue;
        const bool isDirectory = record.isDirectory();
        // The server's new file at a name differing in case only, not known here by any name.
        const auto twin = soleCaseTwin(entries, name, true);
        if (twin == entries.cend() || leftAlone.contains(twin->first))
            continue;
        const auto &server = twin->second.serverEntry;
        if (server.isDirectory != isDirectory || server.fileId.isEmpty() || server.fileId == record._fileId ||
            !server.e2eMangledName.isEmpty() || server.isE2eEncrypted || twin->second.dbEntry.isValid() ||
            twin->second.localEntry.isValid())
            continue;
        // The changed file: the recorded one, renamed here in case only, or edited in place.
        QString source;
        quint64 inode = record._inode;
        const auto renamed = caseRenamedFile(entries, name, record);
        if (!e.localEntry.isValid()) {
            if (renamed == entries.cend() || renamed->second.serverEntry.isValid() ||
                leftAlone.contains(renamed->first))
                continue;
            source = renamed->first;
        } else {
            source = name;
        }
        const auto &local = entries.at(source).localEntry;
        if (local.isDirectory != isDirectory || local.isSymLink || local.isVirtualFile)
            continue;
        if (!isDirectory) {
            // Unchanged in place, the file simply gives way to the server's new one; only
            // renamed, it is kept as a file new here that meets the server's (the new one may
            // be another file altogether, and the record would have it replaced by it).
            const auto scratch = SyncFileItemPtr::create();
            const QString fullPath = _discovery->_localRoot + _currentFolder.addName(source)._localPath;
            // A rename moves the change time: only the content tells there.
            if (compareWithRecord(scratch, record, local, RemoteInfo(), fullPath, source == name) !=
                RecordMatch::Changed)
                continue;
            if (source == name)
                inode = local.inode; // saved through a new file, it is still the one moved
        }
        // Moved to a name the rules leave out, the item would never be synced again; one they
        // leave out is the user's to keep as it is.
        if (anyLeftOut(entries, {name, source, twin->first}, isDirectory))
            continue;
        const QString target = _currentFolder.addName(twin->first)._targetPath;
        const auto item =
            recordedFileRename(record, _currentFolder.addName(source)._localPath, target, SyncFileItem::Down);
        item->_inode = inode;
        leftAlone.insert(name);
        leftAlone.insert(source);
        leftAlone.insert(twin->first);
        qCInfo(lcDisco) << item->_file << "changed here follows the server's new item at" << item->_renameTarget;
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

void ProcessDirectoryJob::setAsideNewFilesAtServerCaseRenames(
    const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone)
{
    // Another computer changed a file's name in case only (a.txt to A.txt) while a new file
    // was made here at the new name, and a.txt, still here, maybe changed. Taken as created on
    // both sides, A.txt would get the server's file (and a.txt's id) while a.txt went up as
    // new at a name the server has: two records of one item, and a refusal on every run. The
    // new file goes aside as the conflict copy of A.txt instead; the next run then finds
    // a.txt renamed on the server, and its change follows the new name.
    if (_insideEncryptedTree)
        return;
    for (const auto &[name, e] : entries) {
        const auto &record = e.dbEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || !record.isValid() ||
            record._type != ItemTypeFile || record._fileId.isEmpty() || !record._e2eMangledName.isEmpty() ||
            e.serverEntry.isValid() || !e.localEntry.isValid())
            continue;
        const auto renamed = std::find_if(entries.cbegin(), entries.cend(), [&](const auto &other) {
            const auto &server = other.second.serverEntry;
            return serverCase().sameItem(other.first, name) && server.isValid() && !server.isDirectory &&
                server.fileId == record._fileId && !other.second.dbEntry.isValid();
        });
        if (renamed == entries.cend() || leftAlone.contains(renamed->first))
            continue;
        const auto &local = renamed->second.localEntry;
        if (!local.isValid() || local.isDirectory || local.isSymLink || local.isVirtualFile ||
            local.inode == record._inode || anyLeftOut(entries, {name, renamed->first}, false))
            continue;
        auto item = SyncFileItemPtr::create();
        item->_file = _currentFolder.addName(renamed->first)._localPath;
        item->_renameTarget = _currentFolder.addName(renamed->first)._targetPath;
        item->_originalFile = item->_renameTarget; // the name is held: the file goes aside
        item->_type = ItemTypeFile;
        item->_instruction = DODAD_INSTRUCTION_CONFLICT;
        item->_direction = SyncFileItem::Down;
        item->_inode = local.inode;
        item->_size = item->_previousSize = local.size;
        item->_modtime = item->_previousModtime = local.modtime;
        leftAlone.insert(name);
        leftAlone.insert(renamed->first);
        qCInfo(lcDisco) << item->_file << "new here goes aside for the server's change of case of" << name;
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

void ProcessDirectoryJob::meetServerCaseTwinsOfNewFiles(
    const std::map<QString, Entries> &entries, const QSet<QString> &caseTwins, QSet<QString> &leftAlone)
{
    // A file new here (A.txt) whose name the server has in another case only (a.txt): on a
    // server that ignores case the two names are one, so the file would be refused on every
    // run beside the downloaded a.txt. It comes of two computers creating the name at once,
    // or of a change of case with an edit (a removal of a.txt, then A.txt as a new file)
    // whose upload another computer's edit of a.txt overtook; and a computer left with
    // both names by such a run is in the same state. The two are one item created on both
    // sides: the file takes the server's name here, where that name is free (the next run
    // meets both versions there as for any name created on both sides, and keeps this one as
    // a conflict copy where they differ), or is kept as the conflict copy of the file that
    // holds the name here. A local file system that ignores case has both names as one.
    if (_insideEncryptedTree || Utility::fsCasePreserving())
        return;
    for (const auto &[name, e] : entries) {
        const auto &local = e.localEntry;
        if (!caseTwins.contains(name) || leftAlone.contains(name) || e.dbEntry.isValid() || e.serverEntry.isValid() ||
            !local.isValid() || local.isDirectory || local.isSymLink || local.isVirtualFile)
            continue;
        const auto twin = soleCaseTwin(entries, name, true);
        if (twin == entries.cend() || leftAlone.contains(twin->first))
            continue;
        const auto &server = twin->second.serverEntry;
        const auto &twinRecord = twin->second.dbEntry;
        const bool twinHere = twin->second.localEntry.isValid();
        if (server.isDirectory || server.fileId.isEmpty() || server.isE2eEncrypted ||
            !server.e2eMangledName.isEmpty() || anyLeftOut(entries, {name, twin->first}, false))
            continue;
        if (isMovedHereFromServerItem(entries, local))
            continue; // a move: the server keeps its source, and this name is refused

        if (twinRecord.isValid() && !twinHere && twinRecord._fileId == server.fileId && twinRecord._etag == server.etag)
            continue; // removed here, unchanged there: the change of case goes up as it is
        if (twinRecord.isValid() != twinHere) {
            // The server's file comes down (or meets a new one) at its name in this run: the
            // new file meets it there in the next.
            qCInfo(lcDisco) << name << "waits for the server's" << twin->first << "to be synced";
            leftAlone.insert(name);
            _discovery->_anotherSyncNeeded = true;
            continue;
        }
        auto item = SyncFileItemPtr::create();
        item->_file = _currentFolder.addName(name)._localPath;
        item->_renameTarget = _currentFolder.addName(twin->first)._targetPath;
        // Held here (by a file, or by a placeholder under another name on the disk), the name
        // is the record the conflict copy is made against; free, the file has none.
        item->_originalFile = twinHere ? item->_renameTarget : item->_file;
        item->_type = ItemTypeFile;
        item->_instruction = DODAD_INSTRUCTION_CONFLICT;
        item->_direction = SyncFileItem::Down;
        item->_inode = local.inode;
        item->_size = item->_previousSize = local.size;
        item->_modtime = item->_previousModtime = local.modtime;
        leftAlone.insert(name);
        if (!twinHere)
            leftAlone.insert(twin->first);
        qCInfo(lcDisco) << item->_file << "new here meets the server's" << item->_renameTarget;
        emitItem(item);
        _discovery->_anotherSyncNeeded = true;
    }
}

std::map<QString, ProcessDirectoryJob::Entries>::const_iterator ProcessDirectoryJob::soleCaseTwin(
    const std::map<QString, Entries> &entries, const QString &name, bool onServer) const
{
    auto twin = entries.cend();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!serverCase().sameItem(it->first, name) || (onServer && !it->second.serverEntry.isValid()))
            continue;
        if (twin != entries.cend())
            return entries.cend();
        twin = it;
    }
    return twin;
}

QSet<QString> ProcessDirectoryJob::caseTwinsOf(const std::map<QString, Entries> &entries) const
{
    QHash<QString, int> foldedNames;
    for (const auto &entry : entries)
        ++foldedNames[serverCase().folded(entry.first)];
    QSet<QString> caseTwins;
    for (const auto &entry : entries) {
        if (foldedNames.value(serverCase().folded(entry.first)) > 1)
            caseTwins.insert(entry.first);
    }
    return caseTwins;
}

bool ProcessDirectoryJob::forgetExtraRecordsOfItems(std::map<QString, Entries> &entries)
{
    // Two records of one item (a run that ended between writing one and removing the other,
    // a move that failed here while its source folder was taken as listed, or a run that took
    // two names the server holds as one for two items) keep every later run deciding twice
    // for it: the name the server lacks goes up as new, and is refused there, run after run,
    // or stays here unsynced. The names the server does not give the item are not its: their
    // records go, and what is at such a name here is a file new here, kept as the rules for
    // new files say (beside its case twin, the twin's conflict copy where the contents
    // differ). Nothing is removed on either side for it. The engine has every folder of such
    // records listed (their ETags would hide them).
    if (_serverQueryMode != NormalQuery || _insideEncryptedTree || _discovery->_sharedFileIds.isEmpty())
        return true;
    for (auto it = entries.begin(); it != entries.end();) {
        const auto &record = it->second.dbEntry;
        const auto &server = it->second.serverEntry;
        // Only a plain file: a placeholder left without a record would be taken for a file
        // new here, and its bytes are not the item's.
        if (!record.isValid() || record._type != ItemTypeFile || it->second.localEntry.isVirtualFile ||
            record._fileId.isEmpty() || !record._e2eMangledName.isEmpty() ||
            !_discovery->_sharedFileIds.contains(record._fileId) ||
            (server.isValid() && server.fileId == record._fileId)) {
            ++it;
            continue;
        }
        qCWarning(lcDisco) << "The record of" << record.path() << "is of an item that another record holds too,"
                           << "and the server does not list it there; forgetting it";
        if (!_discovery->_journal->deleteFileRecord(record.path())) {
            dbError();
            return false;
        }
        it->second.dbEntry = SyncJournalFileRecord();
        if (!it->second.localEntry.isValid() && !server.isValid())
            it = entries.erase(it);
        else
            ++it;
    }
    return true;
}

const ServerCase &ProcessDirectoryJob::serverCase() const
{
    return *_discovery->_serverCase;
}

void ProcessDirectoryJob::learnServerCaseFromListing(const std::map<QString, Entries> &entries)
{
    // Two items the server lists side by side whose names differ only in case: it tells
    // those letters apart, whatever an earlier answer of the run said.
    QHash<QString, QStringList> byFolded;
    for (const auto &[name, e] : entries) {
        if (e.serverEntry.isValid())
            byFolded[ServerCase::widelyFolded(name)].append(name);
    }
    for (const auto &names : qAsConst(byFolded)) {
        for (int i = 0; i < names.size(); ++i) {
            for (int j = i + 1; j < names.size(); ++j)
                _discovery->_serverCase->learnFromListing(names.at(i), names.at(j));
        }
    }
}

QSet<char32_t> ProcessDirectoryJob::unknownCaseLetters(const std::map<QString, Entries> &entries) const
{
    // The names of the folder (on either side or in the journal) that may be one name on
    // the server: the rules about them depend on whether they are.
    QHash<QString, QStringList> byFolded;
    for (const auto &entry : entries)
        byFolded[ServerCase::widelyFolded(entry.first)].append(entry.first);
    QSet<char32_t> unknown;
    for (const auto &names : qAsConst(byFolded)) {
        for (int i = 0; i < names.size(); ++i) {
            for (int j = i + 1; j < names.size(); ++j)
                unknown += serverCase().unknownBetween(names.at(i), names.at(j));
        }
    }
    // A change of case this client left under its hidden intermediate name.
    for (const auto &[name, e] : entries) {
        if (!name.startsWith(QLatin1Char('.')) || !e.serverEntry.isValid() || e.serverEntry.fileId.isEmpty() ||
            e.dbEntry.isValid())
            continue;
        for (const auto &[other, o] : entries) {
            if (o.dbEntry.isValid() && o.dbEntry._fileId == e.serverEntry.fileId) {
                const QString intended = PropagateRemoteMove::intendedName(name, other);
                if (!intended.isEmpty())
                    unknown += serverCase().unknownBetween(intended, other);
            }
        }
    }
    return unknown - _caseLettersTakenApart;
}

bool ProcessDirectoryJob::mayBeEncryptedMeanwhile(const SyncFileItem &item) const
{
    return (_dirItem || _discovery->_remoteRoot != QLatin1String("/")) && _serverListedEmpty && !item.isEncrypted();
}

void ProcessDirectoryJob::askWhetherServerIgnoresCase()
{
    const auto &entries = _entriesAwaitingServerCase;
    const QSet<char32_t> unknown = unknownCaseLetters(entries);
    if (unknown.isEmpty()) {
        const auto decided = std::exchange(_entriesAwaitingServerCase, {});
        decideEntries(decided);
        return;
    }
    // The ASCII letters first: a server that tells them apart tells every case apart.
    const char32_t letters = unknown.contains(ServerCase::asciiLetters)
        ? ServerCase::asciiLetters
        : *std::min_element(unknown.cbegin(), unknown.cend());

    // An item of the server asked for by its name with the letters of the class turned:
    // one of a pair that raised the question, in the other's spelling, or else any item
    // whose name has such letters.
    QString asked;
    QString spelling;
    QByteArray askedId;
    const auto askable = [&](const QString &name, const Entries &e) {
        return e.serverEntry.isValid() && !e.serverEntry.fileId.isEmpty() && !_caseQuestionsTried.contains(name);
    };
    for (const auto &[name, e] : entries) {
        if (!askable(name, e))
            continue;
        for (const auto &other : entries) {
            if (ServerCase::classesBetween(name, other.first).contains(letters)) {
                asked = name;
                spelling = ServerCase::turned(name, letters, other.first);
                break;
            }
        }
        if (!asked.isEmpty())
            break;
    }
    for (auto it = entries.cbegin(); asked.isEmpty() && it != entries.cend(); ++it) {
        if (askable(it->first, it->second) && !ServerCase::turned(it->first, letters).isEmpty()) {
            asked = it->first;
            spelling = ServerCase::turned(asked, letters);
        }
    }
    QString askedPath;
    QString spellingPath;
    if (!asked.isEmpty()) {
        askedId = entries.at(asked).serverEntry.fileId;
        askedPath = PathTuple::pathAppend(_currentFolder._serverPath, asked);
        spellingPath = PathTuple::pathAppend(_currentFolder._serverPath, spelling);
    } else {
        // No item of the folder can be asked for: the folder itself, by its name in other letters.
        // A folder the server no longer has is no item to ask for: both spellings can only
        // answer "not found", in this run and in every later one.
        const int slash = _currentFolder._serverPath.lastIndexOf(QLatin1Char('/'));
        const QString folderName = _currentFolder._serverPath.mid(slash + 1);
        const QString turnedFolder = ServerCase::turned(folderName, letters);
        if (_dirItem && _serverQueryMode != ParentDontExist && !_dirItem->_fileId.isEmpty() &&
            !turnedFolder.isEmpty() && !_caseQuestionsTried.contains(QString())) {
            asked = QString(); // the folder
            askedId = _dirItem->_fileId;
            askedPath = _currentFolder._serverPath;
            spellingPath =
                PathTuple::pathAppend(slash < 0 ? QString() : _currentFolder._serverPath.left(slash), turnedFolder);
        }
    }
    if (askedId.isEmpty()) {
        if (_caseQuestionsTried.isEmpty()) {
            qCInfo(lcDisco) << "Nothing in" << _currentFolder._serverPath
                            << "tells whether the server takes these letters for one; taken as told apart";
            _caseLettersTakenApart.insert(letters);
            askWhetherServerIgnoresCase();
        } else {
            // Every item asked for changed on the server meanwhile: nothing in the folder that
            // depends on it is decided in this run, and the next run asks again.
            caseQuestionFailed(QCoreApplication::translate("TBK::ProcessDirectoryJob",
                "The server's answers did not tell whether it takes names that differ only in case for one: "
                "the items asked for changed meanwhile"));
        }
        return;
    }

    qCInfo(lcDisco) << "Asking whether the server ignores case, by" << spellingPath << "for" << askedPath;
    askForFileId(spellingPath, [this, asked, askedId, askedPath, letters](int code, const QByteArray &id) {
        if (id == askedId) {
            _discovery->_serverCase->learn(letters, true);
            askWhetherServerIgnoresCase();
            return;
        }
        if (code != 404 && id.isEmpty()) {
            caseQuestionFailed(QString());
            return;
        }
        // Not found, or another item: a server that tells the letters apart answers so, and so
        // does one that does not where the item went or was replaced meanwhile. The item by its
        // own name tells which.
        askForFileId(askedPath, [this, asked, askedId, letters](int ownCode, const QByteArray &ownId) {
            if (ownId == askedId) {
                _discovery->_serverCase->learn(letters, false);
            } else if (ownCode == 404 || !ownId.isEmpty()) {
                qCInfo(lcDisco) << "The item" << asked << "changed on the server meanwhile; asking by another";
                _caseQuestionsTried.insert(asked);
            } else {
                caseQuestionFailed(QString());
                return;
            }
            askWhetherServerIgnoresCase();
        });
    });
}

void ProcessDirectoryJob::askForFileId(const QString &path, std::function<void(int, const QByteArray &)> then)
{
    auto *job = new PropfindJob(_discovery->_account, _discovery->_remoteRoot + path, this);
    job->setProperties({QByteArray(DavNamespaces::server) + ":id"});
    ++_pendingChecks;
    connect(job, &PropfindJob::result, this, [this, then](const QVariantMap &values) {
        --_pendingChecks;
        const QByteArray id = values.value(QStringLiteral("id")).toByteArray();
        // An answer without an id says nothing of the item.
        if (id.isEmpty())
            _caseQuestionError = QCoreApplication::translate("TBK::ProcessDirectoryJob", "The server named no item");
        then(id.isEmpty() ? 0 : 207, id);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, job, then](QNetworkReply *reply) {
        --_pendingChecks;
        const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        _caseQuestionError = job->errorString();
        qCWarning(lcDisco) << "Asking for" << job->path() << "whether the server ignores case:" << code
                           << _caseQuestionError;
        then(code == 404 ? 404 : 0, QByteArray());
    });
    job->start();
}

void ProcessDirectoryJob::caseQuestionFailed(const QString &reason)
{
    // Nothing in the folder is decided without the answer: the next run asks again.
    _entriesAwaitingServerCase.clear();
    const QString error = reason.isEmpty() ? _caseQuestionError : reason;
    qCWarning(lcDisco) << "Could not learn whether the server ignores case:" << error;
    if (_dirItem) {
        _dirItem->_instruction = DODAD_INSTRUCTION_ERROR;
        _dirItem->_status = SyncFileItem::NormalError;
        _dirItem->_errorString = error;
        _childIgnored = true;
        QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
    } else {
        emit _discovery->fatalError(QCoreApplication::translate("TBK::ProcessDirectoryJob",
                                        "Server replied with an error while reading directory \"%1\" : %2")
                                        .arg(_currentFolder._serverPath, error),
            ErrorCategory::Network);
    }
}

QString ProcessDirectoryJob::serverCaseTwinOf(const QString &path, const QByteArray &fileId, bool *goneHere) const
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const QString folded = serverCase().folded(name);
    for (auto it = _serverNamesByFolded.constFind(folded); it != _serverNamesByFolded.cend() && it.key() == folded;
         ++it) {
        if (it->name != name && (fileId.isEmpty() || it->fileId != fileId)) {
            if (goneHere)
                *goneHere = it->goneHere;
            return PathTuple::pathAppend(_currentFolder._targetPath, it->name);
        }
    }
    return {};
}

bool ProcessDirectoryJob::isMovedHereFromServerItem(
    const std::map<QString, Entries> &entries, const LocalInfo &local) const
{
    // The file of another record, gone from its name here (in its folder's new place, where
    // that folder was renamed here): a move, unless the server lost its source too (then
    // the file is new, as any file moved from a removed one is).
    SyncJournalFileRecord base;
    if (!_discovery->_journal->getFileRecordByInode(local.inode, &base) || !base.isValid() ||
        base.isDirectory() != local.isDirectory ||
        FileSystem::fileExists(_discovery->_localRoot + _discovery->adjustRenamedPath(base.path(), SyncFileItem::Up)))
        return false;
    const QString folder = base.path().section(QLatin1Char('/'), 0, -2);
    if (folder != _currentFolder._journalPath)
        return true; // another folder's: the move decides once it knows the server's source
    const auto source = entries.find(base.path().mid(base.path().lastIndexOf(QLatin1Char('/')) + 1));
    return source != entries.cend() && source->second.serverEntry.isValid() &&
        source->second.serverEntry.fileId == base._fileId;
}

SyncFileItemPtr ProcessDirectoryJob::recordedFileRename(
    const SyncJournalFileRecord &record, const QString &file, const QString &target, SyncFileItem::Direction direction)
{
    auto item = SyncFileItem::fromSyncJournalFileRecord(record);
    item->_file = file;
    item->_originalFile = record.path();
    item->_renameTarget = target;
    // The local rename moved the change time: the next run reads the file once.
    item->_changeTime = record._changeTime;
    item->_instruction = DODAD_INSTRUCTION_RENAME;
    item->_direction = direction;
    (direction == SyncFileItem::Up ? _discovery->_localRenames : _discovery->_remoteRenames)
        .insert(item->_originalFile, target);
    return item;
}

void ProcessDirectoryJob::leaveServerEntryForNextRun(const QString &name)
{
    qCDebug(lcDisco) << "The server's" << _currentFolder.addName(name)._serverPath << "is left for the next run";
    if (std::exchange(_serverEntryLeftForNextRun, true))
        return;
    qCInfo(lcDisco) << "The folder" << _currentFolder._serverPath << "is listed again in the next run: the server's"
                    << name << "was left alone";
    // Recorded as listed, the folder would not be listed again while its ETag stays: the
    // entry (a new item, or a change a record was kept back from) would never be seen, and a
    // later removal of the folder, conditional on that ETag, would take it unseen. The
    // folder and those above it keep no ETag from this run, under both names of a folder
    // moved in it.
    _discovery->_journal->schedulePathForRemoteDiscovery(_currentFolder._targetPath);
    if (_currentFolder._journalPath != _currentFolder._targetPath)
        _discovery->_journal->schedulePathForRemoteDiscovery(_currentFolder._journalPath);
}

std::map<QString, ProcessDirectoryJob::Entries>::const_iterator ProcessDirectoryJob::caseRenamedFile(
    const std::map<QString, Entries> &entries, const QString &name, const SyncJournalFileRecord &record) const
{
    return std::find_if(entries.cbegin(), entries.cend(), [&](const auto &other) {
        const auto &local = other.second.localEntry;
        return serverCase().sameItem(other.first, name) && local.isValid() &&
            local.isDirectory == record.isDirectory() && !local.isSymLink && !local.isVirtualFile &&
            local.inode == record._inode && !other.second.dbEntry.isValid();
    });
}

void ProcessDirectoryJob::dbError()
{
    emit _discovery->fatalError(
        QCoreApplication::translate("TBK::ProcessDirectoryJob", "Error while reading the database"),
        ErrorCategory::Generic);
}

void ProcessDirectoryJob::start()
{
    qCInfo(lcDisco) << "STARTING" << _currentFolder._serverPath << _serverQueryMode << _currentFolder._localPath
                    << _localQueryMode;

    _discovery->_noCaseClashRecordsInJournal = _discovery->_journal->caseClashConflictRecordPaths().isEmpty();

    if (_serverQueryMode == NormalQuery) {
        startAsyncServerQuery();
    } else {
        _serverQueryDone = true;
    }

    if (_localQueryMode == NormalQuery && _discovery->_shouldDiscoverLocaly &&
        !_discovery->_shouldDiscoverLocaly(_currentFolder._localPath) &&
        (_currentFolder._localPath == _currentFolder._journalPath ||
            !_discovery->_shouldDiscoverLocaly(_currentFolder._journalPath)) &&
        !_discovery->isBlockedBySelectiveSync(_currentFolder._journalPath)) {
        qCDebug(lcDisco) << "adjusted discovery policy" << _currentFolder._serverPath << _serverQueryMode
                         << _currentFolder._localPath << ParentNotChanged;
        _localQueryMode = ParentNotChanged;
    }

    if (_localQueryMode == NormalQuery) {
        startAsyncLocalQuery();
    } else {
        _localQueryDone = true;
    }

    if (_localQueryDone && _serverQueryDone)
        process();
}

void ProcessDirectoryJob::startAsyncServerQuery()
{
    // Known by where the server has it now: a top folder moved on the server is listed
    // at its new path while its item still names the old local one, and the folders
    // below it find their top by that path.
    if (_dirItem && _dirItem->isEncrypted() && _dirItem->_encryptedFileName.isEmpty())
        _discovery->_topLevelEncryptedFolders.insert(_discovery->_remoteRoot + _currentFolder._serverPath);

    auto serverJob = new DiscoverySingleDirectoryJob(_discovery->_account, _currentFolder._serverPath,
        _discovery->_remoteRoot, _discovery->_topLevelEncryptedFolders, this);
    if (!_dirItem)
        serverJob->setIsRootPath();
    // Everything inside an encrypted folder is encrypted: a folder whose own record was
    // never marked (written before nested folders were) is expected encrypted as well.
    serverJob->setExpectEncrypted(_dirItem && (_dirItem->isEncrypted() || _insideEncryptedTree));
    connect(serverJob, &DiscoverySingleDirectoryJob::etag, this, &ProcessDirectoryJob::etag);
    listingStarted();
    connect(serverJob, &DiscoverySingleDirectoryJob::firstDirectoryPermissions, this,
        [this](const RemotePermissions &perms) { _folderPermissions = perms; });
    connect(serverJob, &DiscoverySingleDirectoryJob::finished, this, &ProcessDirectoryJob::serverListingFinished);
    _serverListingJob = serverJob;
    serverJob->start();
}

void ProcessDirectoryJob::serverListingFinished(const HttpResult<QVector<RemoteInfo>> &result)
{
    auto serverJob = qobject_cast<DiscoverySingleDirectoryJob *>(sender());
    // The folder's own listing says whether it is encrypted; that holds for everything
    // below it before any local item there is decided (process() runs after this).
    const bool listedEncrypted = _dirItem && serverJob &&
        serverJob->currentEncryptionStatus() != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    if (listedEncrypted)
        _insideEncryptedTree = true;
    if (_dirItem && (_dirItem->isEncrypted() || listedEncrypted) && serverJob) {
        _dirItem->_isFileDropDetected = serverJob->isFileDropDetected();
        SyncJournalFileRecord record;
        const bool alreadyDownloaded =
            _discovery->_journal->getFileRecord(_dirItem->_file, &record) && record.isValid();
        _dirItem->_isEncryptedMetadataNeedUpdate = alreadyDownloaded && serverJob->encryptedMetadataNeedUpdate();
        _dirItem->_e2eEncryptionStatus = serverJob->currentEncryptionStatus();
        _dirItem->_e2eEncryptionStatusRemote = serverJob->currentEncryptionStatus();
        _dirItem->_e2eEncryptionServerCapability = serverJob->requiredEncryptionStatus();
        _discovery->_anotherSyncNeeded = !alreadyDownloaded && serverJob->encryptedMetadataNeedUpdate();
        qCInfo(lcDisco) << "serverJob has finished for folder:" << _dirItem->_file
                        << " and it has _isFileDropDetected:" << _dirItem->_isFileDropDetected;
    }
    listingDone();
    if (_pendingChecks < 0)
        return; // the job already ended (its local side was refused); nothing more to decide
    _pendingChecks--;

    if (!result) {
        const auto &error = result.error();
        qCWarning(lcDisco) << "Server error in directory" << _currentFolder._serverPath << error.code;
        if (_dirItem && serverJob && !serverJob->blockedReason().isEmpty()) {
            // Blocked until the user decides: an error for the folder, nothing below it
            // decided on either side, the rest of the run goes on.
            _dirItem->_instruction = DODAD_INSTRUCTION_ERROR;
            _dirItem->_status = SyncFileItem::NormalError;
            _dirItem->_errorString = serverJob->blockedReason();
            _childIgnored = true;
            _pendingChecks = -1;
            emit finished();
            return;
        }
        if (_dirItem && error.code >= 403) {
            // A sub-folder the server refuses or lost is left alone; nothing below it is
            // decided in this run.
            _dirItem->_instruction = DODAD_INSTRUCTION_IGNORE;
            _dirItem->_errorString = error.message;
            _pendingChecks = -1;
            emit finished();
        } else {
            emit _discovery->fatalError(QCoreApplication::translate("TBK::ProcessDirectoryJob",
                                            "Server replied with an error while reading directory \"%1\" : %2")
                                            .arg(_currentFolder._serverPath, error.message),
                ErrorCategory::Network);
        }
        return;
    }

    if (!_dirItem && serverJob && _discovery->_syncRootListed) {
        QStringList names;
        for (const auto &entry : *result)
            names << entry.name;
        for (const auto &entry : serverJob->unmappedEntries())
            names << entry.name;
        if (!_discovery->_syncRootListed(serverJob->listedAsFolder(),
                serverJob->currentEncryptionStatus() != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted,
                names)) {
            // The run is over: nothing in the folder is decided, on either side.
            _pendingChecks = -1;
            return;
        }
    }

    _serverEntries = *result;
    _serverListedEmpty = _serverEntries.isEmpty() && (!serverJob || serverJob->unmappedEntries().isEmpty());
    if (serverJob) {
        _refusedRemoteNames = serverJob->refusedNames();
        for (const auto &entry : serverJob->unmappedEntries())
            _unmappedServerEntries.insert(entry.name, entry);
    }
    if (serverJob && _dirItem && (_dirItem->isEncrypted() || listedEncrypted))
        collectUnlistedCopiesToRemove();
    if (serverJob)
        settlePlainWrites(listedEncrypted);
    _serverQueryDone = true;
    if (serverJob && !serverJob->dataFingerprint().isEmpty() && _discovery->_dataFingerprint.isEmpty())
        _discovery->_dataFingerprint = serverJob->dataFingerprint();
    if (_localQueryDone)
        process();
}

void ProcessDirectoryJob::startAsyncLocalQuery()
{
    const QString localPath = _discovery->_localRoot + _currentFolder._localPath;
    auto localJob = new DiscoverySingleLocalDirectoryJob(_discovery->_account, localPath, _discovery->_options._vfs);

    listingStarted();

    connect(localJob, &DiscoverySingleLocalDirectoryJob::itemDiscovered, this, [this](const SyncFileItemPtr &item) {
        // A path relative to the sync folder, as every item's: an absolute one would be
        // taken for a path that leads out of the folder.
        item->_file = PathTuple::pathAppend(_currentFolder._localPath, item->_file);
        emit _discovery->itemDiscovered(item);
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::childIgnored, this, [this](bool b) { _childIgnored = b; });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedFatalError, this, [this](const QString &msg) {
        listingDone();
        if (_pendingChecks < 0)
            return; // the job already ended (its server side was refused)
        // Ended before the listing is cut: cutting it reports its end at once, and that
        // end is not a server error to report.
        _pendingChecks = -1;
        if (_serverListingJob)
            _serverListingJob->abort();
        emit _discovery->fatalError(msg, ErrorCategory::Network);
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finishedNonFatalError, this, [this](const QString &msg) {
        listingDone();
        if (_pendingChecks < 0)
            return; // the job already ended (its server side was refused)
        _pendingChecks--;
        if (_dirItem) {
            // Nothing below the folder is synced in this run, downloads meant for it
            // included: the run must not end as a success.
            _dirItem->_instruction = DODAD_INSTRUCTION_IGNORE;
            _dirItem->_status = SyncFileItem::NormalError;
            _dirItem->_errorString = msg;
            // Ended before the listing is cut: cutting it reports its end at once ("Operation
            // canceled"), which would otherwise stop the whole run as a server error.
            _pendingChecks = -1;
            if (_serverListingJob)
                _serverListingJob->abort();
            emit finished();
        } else {
            emit _discovery->fatalError(msg, ErrorCategory::Generic);
        }
    });
    connect(localJob, &DiscoverySingleLocalDirectoryJob::finished, this, [this](const QVector<LocalInfo> &results) {
        listingDone();
        if (_pendingChecks < 0)
            return; // the job already ended (its server side was refused)
        _pendingChecks--;
        _localEntries = results;
        _localQueryDone = true;
        if (_serverQueryDone)
            process();
    });

    QThreadPool::globalInstance()->start(localJob);
}

void ProcessDirectoryJob::refuseRemoteNames(const QVector<RefusedRemoteName> &names)
{
    for (const auto &refused : names) {
        auto item = SyncFileItemPtr::create();
        item->_file = PathTuple::pathAppend(_currentFolder._targetPath, refused.name);
        item->_originalFile = item->_file;
        item->_instruction = DODAD_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileNameInvalid;
        item->_errorString = QCoreApplication::translate(
            "TBK::ProcessDirectoryJob", "The server listed an entry whose name cannot be used as a file name (%1)")
                                 .arg(refused.reason);
        if (_dirItem)
            _dirItem->_isAnyInvalidCharChild = true;
        _childIgnored = true;
        emitItem(item);
    }
}

void ProcessDirectoryJob::process()
{
    if (!(_localQueryDone && _serverQueryDone)) {
        qCCritical(
            lcDisco, "ASSERT: \"%s\" in file %s, line %d", "_localQueryDone && _serverQueryDone", __FILE__, __LINE__);
    }

    std::map<QString, Entries> entries;
    for (auto &e : _serverEntries) {
        const QString name = e.name;
        entries[name].serverEntry = std::move(e);
    }
    _serverEntries.clear();
    _serverEntries.squeeze();

    refuseRemoteNames(_refusedRemoteNames);
    _refusedRemoteNames.clear();

    // Journal records of the direct children.
    const QByteArray pathU8 = _currentFolder._journalPath.toUtf8();
    const bool withSuffix = isVfsWithSuffix();
    auto pinStates = _discovery->_journal->internalPinStates();
    bool journalHasChildren = false;
    const bool listOk = _discovery->_journal->listFilesInPath(pathU8, [&](const SyncJournalFileRecord &rec) {
        journalHasChildren = true;
        auto name = pathU8.isEmpty() ? rec.path() : QString::fromUtf8(rec._path.constData() + (pathU8.size() + 1));
        if (withSuffix && rec.isVirtualFile() && hasVirtualFileSuffix(name))
            chopVirtualFileSuffix(name);
        auto &dbEntry = entries[name].dbEntry;
        dbEntry = rec;
        if (withSuffix) {
            auto pin = pinStates.rawForPath(rec._path);
            const PinState state = (!pin || *pin == PinState::Inherited) ? _folderPinState : *pin;
            if (dbEntry._type == ItemTypeFile && state == PinState::OnlineOnly)
                dbEntry._type = ItemTypeVirtualFileDehydration;
            else if (dbEntry._type == ItemTypeVirtualFile && state == PinState::AlwaysLocal)
                dbEntry._type = ItemTypeVirtualFileDownload;
        }
    });
    if (!listOk) {
        dbError();
        return;
    }
    // Unchanged on the server: the journal stands in for its listing. A folder this run makes
    // on the server is empty there until what goes into it lands, as one listed empty is.
    if (_serverQueryMode == ParentNotChanged)
        _serverListedEmpty = !journalHasChildren;
    else if (_serverQueryMode == ParentDontExist)
        _serverListedEmpty = true;

    QStringList suffixed;
    for (auto &e : _localEntries) {
        const QString name = e.name;
        if (withSuffix && e.isVirtualFile && hasVirtualFileSuffix(name))
            suffixed.append(name);
        entries[name].localEntry = std::move(e);
    }
    if (withSuffix) {
        // Placeholders are known by their plain names; a placeholder beside a real file of
        // the same name stays a separate entry.
        for (const auto &name : suffixed) {
            auto &entry = entries[name];
            const bool hasOtherData = entry.serverEntry.isValid() || entry.dbEntry.isValid();
            QString base = name;
            chopVirtualFileSuffix(base);
            auto &baseEntry = entries[base];
            if (!baseEntry.localEntry.isValid()) {
                std::swap(baseEntry.localEntry, entry.localEntry);
                if (!hasOtherData)
                    entries.erase(name);
            } else if (!hasOtherData) {
                entry.overrideName = base;
            }
        }
    }
    _localEntries.clear();
    _localEntries.squeeze();

    if (!forgetExtraRecordsOfItems(entries))
        return;

    // The rules about names that differ only in case hold only where the server takes them
    // for one: a folder that has such names (or a change of case left half done) learns
    // first whether it does for their letters, unless an earlier folder of the run did.
    if (!_insideEncryptedTree) {
        learnServerCaseFromListing(entries);
        if (!unknownCaseLetters(entries).isEmpty()) {
            _entriesAwaitingServerCase = std::move(entries);
            askWhetherServerIgnoresCase();
            return;
        }
    }
    decideEntries(entries);
}

void ProcessDirectoryJob::decideEntries(const std::map<QString, Entries> &entries)
{
    const bool withSuffix = isVfsWithSuffix();
    QSet<QString> leftAlone;
    QSet<QString> caseTwins;
    // Names whose record went with its item to another name in this run: what else they have
    // (the server's item, or a local one) is new here.
    QSet<QString> movedRecords;
    if (serverCase().ignoresCase()) {
        for (const auto &[name, e] : entries) {
            if (e.serverEntry.isValid()) {
                _serverNamesByFolded.insert(serverCase().folded(name),
                    {name, e.serverEntry.fileId, e.dbEntry.isValid() && !e.localEntry.isValid()});
            }
        }
        finishHalfDoneCaseRenames(entries, leftAlone);
        // Only a name that another one equals but for case can be part of a change of case:
        // the rest are passed over at once, so that a folder of many names costs one look each.
        caseTwins = caseTwinsOf(entries);
        applyCaseRenamesToServerChanges(entries, caseTwins, leftAlone);
        renameFoldersReplacedByCaseTwins(entries, caseTwins, leftAlone);
        followServerMovesOfCaseRenamedFiles(entries, caseTwins, leftAlone, movedRecords);
        followServerCaseTwinsOfChangedFiles(entries, caseTwins, leftAlone);
        setAsideNewFilesAtServerCaseRenames(entries, caseTwins, leftAlone);
        meetServerCaseTwinsOfNewFiles(entries, caseTwins, leftAlone);
    }
    namePlainWritesHeld();

    for (const auto &f : entries) {
        const QString &key = f.first;
        if (_plainWritesHeld.contains(key))
            continue;
        if (leftAlone.contains(key)) {
            if (f.second.serverEntry.isValid())
                leaveServerEntryForNextRun(key);
            continue;
        }
        Entries withoutRecord;
        if (movedRecords.contains(key)) {
            withoutRecord = f.second;
            withoutRecord.dbEntry = SyncJournalFileRecord();
        }
        const Entries &e = movedRecords.contains(key) ? withoutRecord : f.second;

        PathTuple path = _currentFolder.addName(e.overrideName.isEmpty() ? key : e.overrideName);
        // The journal knows nothing here any more, and its name stands for the moved item.
        if (movedRecords.contains(key))
            path._journalPath = path._targetPath;

        if (!_discovery->_listExclusiveFiles.isEmpty() && !_discovery->_listExclusiveFiles.contains(path._serverPath)) {
            qCInfo(lcDisco) << "Skipping a file:" << path._serverPath
                            << "as it is not listed in the _listExclusiveFiles";
            continue;
        }

        if (withSuffix) {
            if (e.dbEntry.isValid()) {
                path._journalPath = e.dbEntry.path();
            } else if (e.localEntry.isVirtualFile) {
                path._journalPath = PathTuple::pathAppend(_currentFolder._journalPath, e.localEntry.name);
            }
            if (e.localEntry.isValid()) {
                path._localPath = PathTuple::pathAppend(_currentFolder._localPath, e.localEntry.name);
            } else if (e.dbEntry.isVirtualFile()) {
                addVirtualFileSuffix(path._localPath);
            }
        }

        if (!e.serverEntry.e2eMangledName.isEmpty()) {
            path._serverPath =
                Utility::fullRemotePathToRemoteSyncRootRelative(e.serverEntry.e2eMangledName, _discovery->_remoteRoot);
        }

        if (handleExcluded(path._targetPath, e, entries, isHiddenEntry(key, e.localEntry))) {
            if (e.localEntry.isValid() && !e.localEntry.isDirectory && !e.localEntry.isSymLink &&
                !e.serverEntry.isValid() && !e.dbEntry.isValid() && isDownloadTmpFileName(e.localEntry.name))
                _discovery->_temporaryFileCandidates.append(path._localPath);
            continue;
        }

        bool encryptionNotSetUp = false;
        if (e.serverEntry.isValid() && e.serverEntry.isE2eEncrypted) {
            auto e2e = _discovery->_account->e2e();
            encryptionNotSetUp = e2e && !e2e->publicKey.isNull() && e2e->privateKey.isEmpty();
        }
        if (encryptionNotSetUp) {
            QString folder = path._serverPath;
            if (!folder.endsWith(QLatin1Char('/')))
                folder.append(QLatin1Char('/'));
            for (auto type :
                {SyncJournalDb::SelectiveSyncBlackList, SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist}) {
                bool ok = false;
                auto list = _discovery->_journal->getSelectiveSyncList(type, &ok);
                if (!ok)
                    list.clear();
                if (!list.contains(folder)) {
                    list.append(folder);
                    list.sort();
                    _discovery->_journal->setSelectiveSyncList(type, list);
                }
            }
        }

        if (_serverQueryMode == InBlackList || _discovery->isBlockedBySelectiveSync(path._journalPath) ||
            encryptionNotSetUp) {
            processBlacklisted(path, e.localEntry, e.dbEntry);
            continue;
        }
        // Without the account's keys (or the server's encryption API) an encrypted folder
        // cannot be read: it is left alone (never downloaded under random names, never removed).
        const bool canDecrypt = _discovery->_account->capabilities().clientSideEncryptionAvailable() &&
            _discovery->_account->e2e() && !_discovery->_account->e2e()->privateKey.isEmpty();
        if (!canDecrypt && ((e.serverEntry.isValid() && e.serverEntry.isE2eEncrypted) || e.dbEntry.isE2eEncrypted())) {
            qCWarning(lcDisco) << "Skipping end-to-end encrypted item" << path._targetPath
                               << ": the account's encryption keys are not available";
            auto item = SyncFileItem::fromSyncJournalFileRecord(e.dbEntry);
            item->_file = path._targetPath;
            item->_originalFile = path._journalPath;
            item->_type = e.serverEntry.isDirectory || e.localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            // Marked as what it is, so that a client without keys can name what it left out.
            if (e.serverEntry.isValid() && e.serverEntry.isE2eEncrypted)
                item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::Encrypted;
            item->_instruction = DODAD_INSTRUCTION_IGNORE;
            item->_status = SyncFileItem::FileIgnored;
            item->_errorString = QCoreApplication::translate(
                "TBK::ProcessDirectoryJob", "End-to-end encrypted items need the account's encryption keys");
            _childIgnored = true;
            emitItem(item);
            if (item->isDirectory() && item->isEncrypted())
                namePlainWritesInSkippedFolder(path, item);
            continue;
        }

        // A folder the journal knows as encrypted that the server now lists in the clear:
        // taken at its word, the plain local files would be removed and the random names
        // downloaded. Nothing below it changes, on either side, until the server agrees again.
        if (e.dbEntry.isValid() && e.dbEntry.isDirectory() && e.dbEntry.isE2eEncrypted() && e.serverEntry.isValid() &&
            e.serverEntry.isDirectory && !e.serverEntry.isE2eEncrypted) {
            qCWarning(lcDisco) << "The server lists the encrypted folder" << path._targetPath << "as not encrypted";
            auto item = SyncFileItem::fromSyncJournalFileRecord(e.dbEntry);
            item->_file = path._targetPath;
            item->_originalFile = path._journalPath;
            item->_type = ItemTypeDirectory;
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            item->_status = SyncFileItem::NormalError;
            item->_errorString = QCoreApplication::translate("TBK::ProcessDirectoryJob",
                "The server lists this end-to-end encrypted folder as not encrypted; nothing in it was changed");
            _childIgnored = true;
            emitItem(item);
            continue;
        }

        if (processUnlistedServerCopy(key, path, e))
            continue;

        processFile(std::move(path), e.localEntry, e.serverEntry, e.dbEntry);
    }
    _discovery->_listExclusiveFiles.clear();
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

void ProcessDirectoryJob::collectUnlistedCopiesToRemove()
{
    // Copies of files stored encrypted here whose removal an earlier run did not see
    // through. One the folder no longer holds unlisted is gone (or listed now, a file of
    // the folder) and is forgotten; the others are removed again under the folder's lock,
    // and the server's answer to the ETag condition says whether one was changed since.
    for (const auto &copy : _discovery->_journal->unlistedCopiesIn(_currentFolder._serverPath)) {
        const auto unmapped =
            _unmappedServerEntries.constFind(copy.path.mid(copy.path.lastIndexOf(QLatin1Char('/')) + 1));
        if (unmapped != _unmappedServerEntries.cend() && !unmapped->isDirectory) {
            _dirItem->_unlistedCopiesToRemove.append(copy);
        } else {
            qCInfo(lcDisco) << "The unlisted copy" << copy.path << "is gone";
            _discovery->_journal->deleteUnlistedCopy(copy.path);
        }
    }
}

bool ProcessDirectoryJob::processUnlistedServerCopy(const QString &name, const PathTuple &path, const Entries &e)
{
    // The folder's metadata does not list the file, so it looks removed on the server; but
    // the server still has this client's copy of it, unlisted: put up in the clear at its
    // plain name before another computer encrypted the folder, or encrypted under the random
    // name the journal keeps, by an upload whose metadata change the release of a lock left
    // behind rolled back (a run killed before its unlock). Taken as removed, the user's only
    // copy would be deleted here.
    if (!e.dbEntry.isValid())
        return false;
    const QString mangled = QString::fromUtf8(e.dbEntry._e2eMangledName);
    const QString listedName = mangled.isEmpty() ? name : mangled.mid(mangled.lastIndexOf(QLatin1Char('/')) + 1);
    const auto unlisted = _unmappedServerEntries.constFind(listedName);
    if (unlisted == _unmappedServerEntries.cend())
        return false;
    const bool plainCopy = mangled.isEmpty();
    const QString copyPath = PathTuple::pathAppend(_currentFolder._serverPath, listedName);
    // Decided here, the copy is this item's alone: the folder's own removal of the copies the
    // journal keeps (a mending upload rolled back leaves one) leaves it alone in this run. It
    // would only wait, since the folder does not list the file, and it runs before the item;
    // a mending upload or a removal records the copy again before anything is sent.
    auto decidedHere = [&] {
        if (_dirItem) {
            auto &toRemove = _dirItem->_unlistedCopiesToRemove;
            toRemove.erase(std::remove_if(toRemove.begin(), toRemove.end(),
                               [&](const UnlistedCopyRecord &copy) { return copy.path == copyPath; }),
                toRemove.end());
        }
    };
    auto reportAndKeep = [&](const QString &reason) {
        // Not this client's to remove: a removal the journal still keeps for it (a mending
        // upload rolled back) is dropped, it would wait in vain for the folder to list the file.
        decidedHere();
        _discovery->_journal->deleteUnlistedCopy(copyPath);
        auto item = SyncFileItem::fromSyncJournalFileRecord(e.dbEntry);
        item->_file = path._targetPath;
        item->_originalFile = path._journalPath;
        item->_instruction = DODAD_INSTRUCTION_ERROR;
        item->_status = SyncFileItem::NormalError;
        item->_errorString = reason;
        _childIgnored = true;
        emitItem(item);
        return true;
    };
    if (e.dbEntry.isDirectory() || unlisted->isDirectory) {
        if (e.serverEntry.isValid() || !plainCopy || !e.dbEntry.isDirectory() || !unlisted->isDirectory)
            return false;
        // Only an empty folder can be encrypted: a folder of this one's that the server still
        // has in the clear comes from a hostile or broken server. Nothing in it changes.
        qCWarning(lcDisco) << "The encrypted folder" << _currentFolder._serverPath << "holds the plain folder"
                           << path._targetPath << "unlisted; left as it is";
        return reportAndKeep(QCoreApplication::translate("TBK::ProcessDirectoryJob",
            "The server has this folder in the clear inside a folder that is end-to-end encrypted now; nothing in "
            "it was synced or removed"));
    }
    // A folder that another computer encrypted while this client's upload was on its way can
    // hold that plain copy. Only such a copy is mended: this client's own upload of this run or
    // the last. Any other plain file in it comes from a hostile or broken server (only an
    // empty folder can be encrypted), and storing it encrypted would take it from everyone
    // else who shares the folder.
    const bool mine = !plainCopy || _discovery->_journal->isRecentPlainUpload(e.dbEntry.path(), e.dbEntry._etag);
    const bool localFile = e.localEntry.isValid() && !e.localEntry.isDirectory && !e.localEntry.isVirtualFile &&
        !e.localEntry.isSymLink && !e.dbEntry.isVirtualFile();
    if (e.serverEntry.isValid()) {
        // The folder lists a file (or a folder) of this name that someone else saved there
        // since, not the copy: this client's version is only here and in the copy. Taken as
        // synced, the local file would be replaced by theirs, and the copy, once the folder
        // lists the name, removed. Both created the name: the local file meets theirs as new
        // (kept as a conflict copy where the contents or the types differ), and the copy,
        // still the version this client sent, goes in a later run, once the record is theirs;
        // until then every run decides here again. A copy changed since is someone else's,
        // and stays.
        if (!localFile || !mine)
            return false;
        qCWarning(lcDisco) << "Unlisted server copy of" << path._targetPath << "beside a listed item of that name";
        if (plainCopy)
            _discovery->_journal->setPlainUpload(e.dbEntry.path(), e.dbEntry._etag);
        decidedHere();
        if (unlisted->etag == e.dbEntry._etag)
            _discovery->_journal->setUnlistedCopy(UnlistedCopyRecord {copyPath, unlisted->etag, path._targetPath});
        // Listed again even when the folder's ETag stays: the copy's removal (or the answer
        // that it is someone else's now, for one an earlier run recorded) waits for it.
        _discovery->_journal->schedulePathForRemoteDiscovery(_currentFolder._journalPath);
        processFile(path, e.localEntry, e.serverEntry, SyncJournalFileRecord());
        return true;
    }
    if (localFile && mine && unlisted->etag == e.dbEntry._etag) {
        // The copy is what this client uploaded: the local file (that version or a later
        // one) goes up encrypted, as a new file, and the unlisted copy is removed after.
        qCWarning(lcDisco) << "Unlisted server copy of" << path._targetPath << "in an encrypted folder; uploading anew";
        if (plainCopy) // mended in this run: a failed attempt is tried again in the next
            _discovery->_journal->setPlainUpload(e.dbEntry.path(), e.dbEntry._etag);
        decidedHere();
        _unlistedCopiesToReplace.insert(path._targetPath, {copyPath, unlisted->etag});
        processFile(path, e.localEntry, RemoteInfo(), SyncJournalFileRecord());
        return true;
    }
    // Removed here as well: the encrypted copy nobody lists is no one's file any more.
    if (!e.localEntry.isValid() && !plainCopy)
        return false;
    decidedHere();
    const bool goneHere = !e.localEntry.isValid() && _localQueryMode != ParentNotChanged &&
        !FileSystem::fileExists(_discovery->_localRoot + path._localPath);
    const bool removedHere = goneHere && !e.dbEntry.isVirtualFile();
    if (removedHere && _discovery->isRenameSource(path._journalPath))
        return true; // moved elsewhere: the move takes the copy along
    if (removedHere && mine) {
        // The user removed (or renamed) the file that this client put up in the clear: its
        // copy goes, under the folder's lock and on condition of the ETag this client
        // uploaded, as a copy left by an encrypted upload would. A move found later in this
        // run takes the removal back.
        qCWarning(lcDisco) << "Unlisted plain copy of" << path._targetPath << "removed here; removing it";
        _discovery->_journal->setPlainUpload(e.dbEntry.path(), e.dbEntry._etag);
        auto item = SyncFileItem::fromSyncJournalFileRecord(e.dbEntry);
        item->_file = path._targetPath;
        item->_originalFile = path._journalPath;
        item->_instruction = DODAD_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Up;
        item->_unlistedCopyPath = copyPath;
        item->_unlistedCopyEtag = e.dbEntry._etag;
        _childChanged = true;
        _discovery->_deletedItems[path._journalPath] = item;
        emitItem(item);
        return true;
    }
    // Changed on the server since, not this client's upload, or no local file to encrypt:
    // nothing changes on either side, and the user is told.
    qCWarning(lcDisco) << "Unlisted server copy of" << path._targetPath << "in an encrypted folder; left as it is";
    if (!plainCopy) {
        return reportAndKeep(QCoreApplication::translate("TBK::ProcessDirectoryJob",
            "The server has a copy of this file that the end-to-end encrypted folder's metadata does not list; it was "
            "not synced and nothing was removed."));
    }
    const QString reason = QCoreApplication::translate("TBK::ProcessDirectoryJob",
        "The server has this file in the clear inside a folder it lists as end-to-end encrypted; it was not synced "
        "and nothing was removed.");
    return reportAndKeep(goneHere ? reason
                                  : reason + QLatin1Char(' ') +
                QCoreApplication::translate(
                    "TBK::ProcessDirectoryJob", "Move the file out of the folder and back in to store it encrypted."));
}

namespace {
/// A regular file with a size but not one block on the disk: nothing was ever written into it.
bool isBlocklessFile(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0 &&
        sb.st_blocks == 0;
}
} // namespace

void ProcessDirectoryJob::processFile(
    PathTuple path, const LocalInfo &listedEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    LocalInfo localEntry = listedEntry;
    if (_discovery->_options._vfs->mode() == Vfs::WindowsCfApi && dbEntry.isVirtualFile() && localEntry.isValid() &&
        !localEntry.isVirtualFile && !localEntry.isDirectory &&
        isBlocklessFile(_discovery->_localRoot + path._localPath)) {
        // The placeholder state is gone (a lost or unreadable store), but the file still
        // holds no byte: it is a dehydrated placeholder, never a synced file of zeros.
        qCWarning(lcDisco) << "Dehydrated placeholder without its placeholder state:" << path._localPath;
        localEntry.isVirtualFile = true;
        localEntry.type = ItemTypeVirtualFile;
    }
    const char *hasServer = serverEntry.isValid() ? "true" : _serverQueryMode == ParentNotChanged ? "db" : "false";
    const char *hasLocal = localEntry.isValid() ? "true" : _localQueryMode == ParentNotChanged ? "db" : "false";
    qCInfo(lcDisco).nospace() << "Processing " << path._journalPath << " | (db/local/remote)"
                              << " | valid: " << dbEntry.isValid() << "/" << hasLocal << "/" << hasServer
                              << " | mtime: " << dbEntry._modtime << "/" << localEntry.modtime << "/"
                              << serverEntry.modtime << " | size: " << dbEntry._fileSize << "/" << localEntry.size
                              << "/" << serverEntry.size << " | etag: " << dbEntry._etag << "//" << serverEntry.etag
                              << " | checksum: " << dbEntry._checksumHeader << "//" << serverEntry.checksumHeader
                              << " | perm: " << dbEntry._remotePerm.toString() << "//"
                              << serverEntry.remotePerm.toString() << " | fileid: " << dbEntry._fileId << "//"
                              << serverEntry.fileId << " | type: " << dbEntry._type << "/" << localEntry.type << "/"
                              << (serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile)
                              << " | e2ee: " << dbEntry.isE2eEncrypted() << "/" << serverEntry.isE2eEncrypted
                              << " | lock: " << (dbEntry._lockInfo._locked ? "locked" : "not locked") << "//"
                              << (serverEntry.locked == SyncFileItem::LockedItem ? "locked" : "not locked")
                              << " | metadata missing: /" << localEntry.isMetadataMissing << "/";

    if (localEntry.isValid() && !serverEntry.isValid() && !dbEntry.isValid() && localEntry.modtime < _lastSyncTime) {
        qCWarning(lcDisco) << "File" << path._targetPath
                           << "was modified before the last sync run and is not in the sync journal and server";
    }

    if (_discovery->isRenameSource(path._journalPath)) {
        qCDebug(lcDisco) << "Ignoring renamed";
        if (serverEntry.isValid() && serverEntry.fileId != dbEntry._fileId) {
            // The server has another item at the moved one's old name: the next run finds it
            // there as new.
            qCInfo(lcDisco) << "New server item at the old name of" << path._journalPath << "left for the next run";
            leaveServerEntryForNextRun(path._targetPath.mid(path._targetPath.lastIndexOf(QLatin1Char('/')) + 1));
            _discovery->_anotherSyncNeeded = true;
        }
        return;
    }

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry);
    item->_file = path._targetPath;
    item->_originalFile = path._journalPath;
    item->_previousSize = dbEntry._fileSize;
    item->_previousModtime = dbEntry._modtime;

    if (dbEntry._modtime == localEntry.modtime && dbEntry._type == ItemTypeVirtualFile &&
        localEntry.type == ItemTypeFile) {
        item->_type = ItemTypeFile;
        qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->_file;
    }
    if (item->_type == ItemTypeVirtualFileDownload) {
        item->_type = ItemTypeVirtualFile;
    } else if (item->_type == ItemTypeVirtualFileDehydration) {
        item->_type = ItemTypeFile;
        qCInfo(lcDisco) << "Changing item type from virtual to normal file" << item->_file;
    }

    if (isVfsWithSuffix()) {
        const QString suffix = _discovery->_options._vfs->fileSuffix();
        if ((serverEntry.isValid() && serverEntry.name.endsWith(suffix)) ||
            (localEntry.isVirtualFile && !dbEntry.isVirtualFile() && dbEntry.path().endsWith(suffix))) {
            item->_instruction = DODAD_INSTRUCTION_IGNORE;
            item->_errorString = QCoreApplication::translate(
                "TBK::ProcessDirectoryJob", "File has extension reserved for virtual files.");
            _childIgnored = true;
            emitItem(item);
            return;
        }
    }

    if (serverEntry.isValid()) {
        processFileAnalyzeRemoteInfo(item, std::move(path), localEntry, serverEntry, dbEntry);
        return;
    }

    if (_serverQueryMode == ParentNotChanged && dbEntry.isValid() &&
        (dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload) &&
        (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
        item->_direction = SyncFileItem::Down;
        item->_instruction = DODAD_INSTRUCTION_SYNC;
        item->_type = ItemTypeVirtualFileDownload;
    }
    processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, _serverQueryMode);
}

int ProcessDirectoryJob::processSubJobs(int nbJobs)
{
    if (_queuedSubJobs.empty() && _runningSubJobs.empty() && _pendingChecks == 0) {
        _pendingChecks = -1; // never finish twice
        if (_dirItem) {
            if (_childChanged && _dirItem->_instruction == DODAD_INSTRUCTION_REMOVE) {
                // Something below changed on the other side: the folder is recreated
                // rather than removed, so nothing is lost.
                _dirItem->_instruction = DODAD_INSTRUCTION_NEW;
                _dirItem->_direction = _dirItem->_direction == SyncFileItem::Up ? SyncFileItem::Down : SyncFileItem::Up;
            }
            if (_childChanged && _dirItem->_instruction == DODAD_INSTRUCTION_TYPE_CHANGE && !_dirItem->isDirectory()) {
                // A folder replaced by a file while something below it changed.
                _dirItem->_instruction = DODAD_INSTRUCTION_CONFLICT;
                if (_dirItem->_direction == SyncFileItem::Up) {
                    _dirItem->_type = ItemTypeDirectory;
                    _dirItem->_direction = SyncFileItem::Down;
                }
            }
            if (_childIgnored && _dirItem->_instruction == DODAD_INSTRUCTION_REMOVE) {
                // Do not try to remove a folder that still holds ignored files.
                qCInfo(lcDisco) << "Child ignored for a folder to remove" << _dirItem->_file << "direction"
                                << _dirItem->_direction;
                _dirItem->_instruction = DODAD_INSTRUCTION_NONE;
                if (_dirItem->_direction == SyncFileItem::Down && _dirItem->_etag != "_invalid_") {
                    // Gone from the server, the folder stays here for what it still holds: its
                    // record no longer stands for a listing of the server's. Should the server
                    // have the folder again (moved back, with the same ETag), it is listed.
                    _discovery->_journal->schedulePathForRemoteDiscovery(_dirItem->_file);
                }
            }
        }
        emit finished();
    }

    int started = 0;
    const auto running = _runningSubJobs;
    for (auto *rj : running) {
        started += rj->processSubJobs(nbJobs - started);
        if (started >= nbJobs)
            return started;
    }
    while (started < nbJobs && !_queuedSubJobs.empty()) {
        auto f = _queuedSubJobs.front();
        _queuedSubJobs.pop_front();
        _runningSubJobs.push_back(f);
        f->start();
        started++;
    }
    return started;
}

void ProcessDirectoryJob::subJobFinished()
{
    auto job = qobject_cast<ProcessDirectoryJob *>(sender());
    if (!job) {
        qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d", "job", __FILE__, __LINE__);
        return;
    }
    _childIgnored |= job->_childIgnored;
    _childChanged |= job->_childChanged;

    if (job->_walksRemovedFolder)
        _discovery->_walkedRemovedFolders.insert(job->_currentFolder._journalPath);
    if (job->_dirItem)
        emitItem(job->_dirItem);

    const int count = _runningSubJobs.removeAll(job);
    if (count != 1)
        qCCritical(lcDisco, "ASSERT: \"%s\" in file %s, line %d", "count == 1", __FILE__, __LINE__);
    job->deleteLater();
    QTimer::singleShot(0, _discovery, &DiscoveryPhase::scheduleMoreJobs);
}

} // namespace TBK
