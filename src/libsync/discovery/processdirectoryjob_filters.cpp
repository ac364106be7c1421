// Per-name filters of directory reconciliation: exclude rules and name checks,
// selective sync, and the server permission check of upload-direction items.

#include "discovery/discoveryphase.h"
#include "discovery/processdirectoryjob.h"
#include "propagation/propagatedownload.h"

#include "excludedfiles.h"
#include "syncjournaldb.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcDisco)

using namespace DOdadEnums;

// Picks a single exclusion reason for one path. The checks run in order of precedence and the
// later ones apply only while the result is still DODAD_EXCLUDE_NONE, so moving a check changes
// which reason handleExcluded() reports. isInvalidPattern may be null; it is written only when the
// invalid-name pattern decided the result, so the caller must initialise it.
DODAD_EXCLUDE_TYPE ProcessDirectoryJob::exclusionOf(
    const QString &path, bool isDirectory, bool isHidden, const QString &localName, bool *isInvalidPattern) const
{
    // Without an _excludedFiles object no exclude rules apply, and the blank checks below are
    // skipped too because they need its nameRules(). The partial download, pattern, hidden and
    // server list checks still run.
    auto excluded = _discovery->_excludedFiles
        ? _discovery->_excludedFiles->traversalPatternMatch(path, isDirectory ? ItemTypeDirectory : ItemTypeFile)
        : DODAD_EXCLUDE_NONE;

    // For a path without a slash lastIndexOf() gives -1, so mid(0) returns the whole path as the
    // name.
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // A partial download of this client (one that was interrupted, or one running in
    // another run's folder) belongs to the client like its journal: never synced.
    if (excluded == DODAD_EXCLUDE_NONE && !isDirectory && isDownloadTmpFileName(fileName))
        excluded = DODAD_EXCLUDE_SILENT;
    // Leading and trailing blanks trouble only file systems with Windows' name rules.
    if (excluded == DODAD_EXCLUDE_NONE && _discovery->_excludedFiles &&
        _discovery->_excludedFiles->nameRules() == ExcludedFiles::NameRules::Windows) {
        const bool leading = fileName.startsWith(QLatin1Char(' '));
        const bool trailing = fileName.endsWith(QLatin1Char(' '));
        // A name made of one single blank both starts and ends with it, so it counts as
        // DODAD_EXCLUDE_BOTH_BLANKS.
        if (leading)
            excluded = trailing ? DODAD_EXCLUDE_BOTH_BLANKS : DODAD_EXCLUDE_LEADING_BLANK;
        else if (trailing)
            excluded = DODAD_EXCLUDE_TRAILING_BLANK;
    }
    // An accepted name loses only its blank verdict. Since the result goes back to
    // DODAD_EXCLUDE_NONE, the same name must still pass the pattern, hidden and server list checks
    // that follow. The set is looked up by local root plus path, not by the relative path.
    if ((excluded == DODAD_EXCLUDE_TRAILING_BLANK || excluded == DODAD_EXCLUDE_LEADING_BLANK ||
            excluded == DODAD_EXCLUDE_BOTH_BLANKS) &&
        _discovery->_acceptedInvalidFileNames.contains(_discovery->_localRoot + path)) {
        excluded = DODAD_EXCLUDE_NONE;
    }

    // The empty-pattern test is needed because an empty regular expression matches every string
    // and would exclude everything. The match runs on the whole relative path, so a folder name
    // further up can trigger it as well.
    if (excluded == DODAD_EXCLUDE_NONE && !_discovery->_invalidFileNamePattern.pattern().isEmpty() &&
        _discovery->_invalidFileNamePattern.match(path).hasMatch()) {
        excluded = DODAD_EXCLUDE_BAD_CHAR;
        if (isInvalidPattern)
            *isInvalidPattern = true;
    } else if (excluded == DODAD_EXCLUDE_NONE && _discovery->_ignoreHiddenFiles && isHidden) {
        // Hidden entries are excluded only when _ignoreHiddenFiles is set. A hidden name that also
        // matches the invalid-name pattern is reported for the pattern, as that branch comes
        // first.
        excluded = DODAD_EXCLUDE_IS_HIDDEN;
    } else if (excluded == DODAD_EXCLUDE_NONE && !localName.isEmpty() &&
        _discovery->_serverBlockedFileNames.contains(localName)) {
        // The server's list is compared with the bare local name, not the path. An entry that
        // exists only on the server has an empty localName and is not tested against it.
        excluded = DODAD_EXCLUDE_SERVER_LIST;
    }
    return excluded;
}

// Returns true when the entry is dealt with here, either silently or through an emitted item, and
// false when it passed the filters. A symbolic link never passes, even if no rule excludes it.
bool ProcessDirectoryJob::handleExcluded(
    const QString &path, const Entries &entries, const std::map<QString, Entries> &allEntries, bool isHidden)
{
    bool isInvalidPattern = false;
    // Being a directory on either side is enough to be matched as one, so an entry that is a file
    // here and a folder on the server goes through the directory rules.
    const auto excluded = exclusionOf(path, entries.localEntry.isDirectory || entries.serverEntry.isDirectory, isHidden,
        entries.localEntry.name, &isInvalidPattern);
    if (excluded == DODAD_EXCLUDE_NONE && !entries.localEntry.isSymLink)
        return false;

    // These two kinds produce no item and leave _childIgnored untouched; just the signal tells
    // that the path was skipped. This comes before the symbolic link text, so a silently excluded
    // link is not reported either.
    if (excluded == DODAD_EXCLUDE_SILENT || excluded == DODAD_EXCLUDE_REMOVABLE) {
        emit _discovery->silentlyExcluded(path);
        return true;
    }

    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_originalFile = path;
    item->_instruction = DODAD_INSTRUCTION_IGNORE;

    // An obsolete case clash copy is removed locally instead of being reported as ignored. It
    // returns before _childIgnored is set, because nothing of it stays behind in the folder.
    if (excluded == DODAD_EXCLUDE_IS_CASE_CLASH && canRemoveCaseClashConflictedCopy(path, allEntries)) {
        item->_instruction = DODAD_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        emitItem(item);
        return true;
    }

    // The link check must come before the switch: a link that no rule excludes arrives here with
    // DODAD_EXCLUDE_NONE, which would run into the qFatal() below.
    if (entries.localEntry.isSymLink) {
        item->_errorString = tr("Symbolic links are not supported in syncing.");
    } else {
        switch (excluded) {
        case DODAD_EXCLUDE_NONE:
        case DODAD_EXCLUDE_SILENT:
        case DODAD_EXCLUDE_REMOVABLE:
            qFatal("These were handled earlier");
        case DODAD_EXCLUDE_PATTERN:
            item->_errorString = tr("File is listed on the ignore list.");
            break;
        case DODAD_EXCLUDE_BAD_CHAR:
            if (path.endsWith(QLatin1Char('.'))) {
                item->_errorString = tr("File names ending with a period are not supported on this file system.");
            } else {
                // A default-constructed QChar is null and stands for "none found". The loop
                // follows the order of the list, not of the path: for "a?b:c" the message names
                // the colon, as it is tried before the question mark.
                QChar invalid;
                for (const QChar x : {QLatin1Char('\\'), QLatin1Char(':'), QLatin1Char('?'), QLatin1Char('*'),
                         QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|')}) {
                    if (path.contains(x)) {
                        invalid = x;
                        break;
                    }
                }
                const bool control = std::any_of(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 32; });
                if (!invalid.isNull()) {
                    item->_errorString =
                        tr("File names containing the character \"%1\" are not supported on this file system.")
                            .arg(invalid);
                } else if (control) {
                    // Without this text a name holding a line feed or a tab would be
                    // reported as a reserved name, which it is not: the user would look
                    // for the wrong thing to rename.
                    item->_errorString =
                        tr("File names containing a control character are not supported on this file system.");
                } else if (isInvalidPattern) {
                    // Reached when the configured pattern matched but neither a listed character
                    // nor a control character explains it, so no particular character can be
                    // named.
                    item->_errorString = tr("File name contains at least one invalid character");
                } else {
                    item->_errorString = tr("The file name is a reserved name on this file system.");
                }
            }
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case DODAD_EXCLUDE_TRAILING_BLANK:
            item->_errorString = tr("Filename contains trailing spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case DODAD_EXCLUDE_LEADING_BLANK:
            item->_errorString = tr("Filename contains leading spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case DODAD_EXCLUDE_BOTH_BLANKS:
            item->_errorString = tr("Filename contains leading and trailing spaces.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case DODAD_EXCLUDE_NAME_TOO_LONG:
            item->_errorString = tr("Filename is too long.");
            item->_status = SyncFileItem::FileNameInvalid;
            break;
        case DODAD_EXCLUDE_IS_HIDDEN:
            item->_errorString = tr("File/Folder is ignored because it's hidden.");
            break;
        case DODAD_EXCLUDE_STAT_ERROR:
            item->_errorString = tr("Stat failed.");
            break;
        case DODAD_EXCLUDE_IS_CONFLICT:
            item->_errorString = tr("Conflict: Server version downloaded, local copy renamed and not uploaded.");
            item->_status = SyncFileItem::Conflict;
            break;
        case DODAD_EXCLUDE_IS_CASE_CLASH:
            item->_errorString = tr("Case Clash Conflict: Server file downloaded and renamed to avoid clash.");
            item->_status = SyncFileItem::FileNameClash;
            break;
        case DODAD_EXCLUDE_UNENCODABLE:
            item->_errorString = tr("The filename cannot be encoded on your file system.");
            // For names refused as unencodable or by the server list, _nameRefused is set and the
            // status is left alone, so the parent flags set after the switch do not change for
            // them.
            item->_nameRefused = true;
            break;
        case DODAD_EXCLUDE_SERVER_LIST:
            item->_errorString = tr("The filename is blacklisted on the server.");
            item->_nameRefused = true;
            break;
        }
    }

    // Passes the problem up to the folder's own item so that it is known there that a child has a
    // bad or clashing name. _dirItem may be null, hence the check.
    if (_dirItem) {
        if (item->_status == SyncFileItem::FileNameInvalid)
            _dirItem->_isAnyInvalidCharChild = true;
        if (item->_status == SyncFileItem::FileNameClash)
            _dirItem->_isAnyCaseClashChild = true;
    }
    // Records that something in this folder stays behind unsynced.
    _childIgnored = true;
    emitItem(item);
    return true;
}

// Decides whether a case clash copy has outlived its reason. It returns true if the original name
// has no entry in this folder any more, or if fewer than two server entries still differ from it
// by case alone.
bool ProcessDirectoryJob::canRemoveCaseClashConflictedCopy(
    const QString &path, const std::map<QString, Entries> &allEntries)
{
    // Only a copy the client itself made (it has a case-clash record) may ever be removed:
    // a user's file that merely looks like such a copy is kept.
    const auto record = _discovery->_journal->caseConflictRecordByPath(path);
    if (!record.isValid()) {
        qCInfo(lcDisco) << "Keeping" << path << ": it looks like a case clash copy but no record of one exists";
        return false;
    }
    // allEntries is keyed by plain names, so the recorded base path is cut down to its last part:
    // "docs/Readme.txt" becomes "Readme.txt".
    const QString originalName =
        QFileInfo(_discovery->_localRoot + QLatin1Char('/') + QString::fromUtf8(record.basePath)).fileName();

    if (allEntries.find(originalName) == allEntries.end()) {
        qCDebug(lcDisco) << "original entry:" << originalName
                         << "is no longer on the server, remove conflicted copy:" << path;
        return true;
    }
    // Counts server entries whose name equals the original when case is ignored. With "Readme.txt"
    // and "README.txt" both on the server the count reaches 2 and the copy is kept; once one of
    // them is gone the count stays at 1 and the copy can go. Entries without a valid server side
    // do not count.
    int count = 0;
    for (const auto &e : allEntries) {
        if (e.first.compare(originalName, Qt::CaseInsensitive) == 0 && e.second.serverEntry.isValid()) {
            if (++count >= 2)
                return false;
        }
    }
    qCDebug(lcDisco) << "original entry:" << originalName
                     << "is present on the server, but there is no case-clas conflict anymore, remove conflicted copy:"
                     << path;
    // Asks for a further sync run, as the clash has been resolved while the original name still
    // has an entry.
    _discovery->_anotherSyncNeeded = true;
    return true;
}

// Handles an entry deselected in selective sync. If there is nothing local there is nothing to do.
// Otherwise the local copy is removed when it matches the journal, or kept and reported as ignored
// when it does not.
void ProcessDirectoryJob::processBlacklisted(
    const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry)
{
    if (!localEntry.isValid())
        return;

    auto item = SyncFileItem::fromSyncJournalFileRecord(dbEntry);
    item->_file = path._targetPath;
    item->_originalFile = path._journalPath;
    item->_inode = localEntry.inode;
    item->_changeTime = localEntry.changeTime;
    item->_isSelectiveSync = true;
    if (dbEntry.isValid() &&
        ((dbEntry._modtime == localEntry.modtime && dbEntry._fileSize == localEntry.size) ||
            (localEntry.isDirectory && dbEntry.isDirectory()))) {
        // Unchanged since the last sync: the local copy of an unselected folder goes.
        item->_instruction = DODAD_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        // Local data the journal does not know in this state is kept: a file never recorded, or
        // one whose time or size differs from its record. Two directories need no such comparison,
        // because their contents are judged one by one in the sub job.
        item->_instruction = DODAD_INSTRUCTION_IGNORE;
        item->_status = SyncFileItem::FileIgnored;
        item->_errorString = tr("Ignored because of the \"choose what to sync\" blacklist");
        qCInfo(lcDisco) << "Ignored because of the \"choose what to sync\" blacklist" << item->_file << "direction"
                        << item->_direction;
        _childIgnored = true;
    }

    qCInfo(lcDisco) << "Discovered (blacklisted) " << item->_file << item->_instruction << item->_direction
                    << item->isDirectory();

    // A folder to be removed is not emitted here; its item goes to a queued sub job that runs in
    // InBlackList mode, so changed files inside can still be found and kept. Files and ignored
    // folders are emitted at once and not descended into.
    if (item->isDirectory() && item->_instruction != DODAD_INSTRUCTION_IGNORE) {
        auto job = new ProcessDirectoryJob(path, item, NormalQuery, InBlackList, _lastSyncTime, this);
        connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
        _queuedSubJobs.push_back(job);
    } else {
        emitItem(item);
    }
}

// Checks an item against the server's permissions and rewrites it in place if the action is
// refused. The result does not simply mean allowed or refused: a refused upload returns false,
// while a refused removal is turned into a restoration and returns true. Callers must look at the
// item's instruction and direction afterwards.
bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    // Gone here from the source of a move that was not done (or is undone): removed, or in
    // suffix mode a placeholder to make again. It stays on the server as it is, and so
    // does a folder above it removed here too: the server's copy may be the only one.
    const bool goneHere = (item->_instruction == DODAD_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up) ||
        (item->_instruction == DODAD_INSTRUCTION_NEW && item->_direction == SyncFileItem::Down &&
            item->_type == ItemTypeVirtualFile);
    // This loop has to run before the direction test below, since a placeholder to be made again
    // has direction Down. The slash appended to the held path keeps "docs2/a" from matching a held
    // "docs".
    for (const auto &held : qAsConst(_discovery->_heldMoveSources)) {
        if (goneHere && (item->_file == held || item->_file.startsWith(held + QLatin1Char('/')))) {
            qCInfo(lcDisco) << "Keeping the source of a move that was not done" << item->_file;
            item->_instruction = DODAD_INSTRUCTION_NONE;
            _childIgnored = true;
            return false;
        }
    }
    // Changes coming from the server need no permission check.
    if (item->_direction != SyncFileItem::Up)
        return true;

    switch (item->_instruction) {
    case DODAD_INSTRUCTION_TYPE_CHANGE:
    case DODAD_INSTRUCTION_NEW: {
        // Creating something depends on the folder that will hold it, not on the item.
        // _folderPermissions wins if set, then the permissions of the folder's item; if neither is
        // known the value is null and the upload goes ahead.
        const auto perms = !_folderPermissions.isNull() ? _folderPermissions
            : _dirItem                                  ? _dirItem->_remotePerm
                                                        : _folderPermissions;
        if (perms.isNull())
            return true;
        // Folders and files are governed by separate permissions, so a folder may accept new files
        // and still refuse new subfolders.
        if (item->isDirectory() && !perms.hasPermission(RemotePermissions::PermAddSubdirs)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            return false;
        }
        if (!item->isDirectory() && !perms.hasPermission(RemotePermissions::PermAddFile)) {
            qCWarning(lcDisco) << "checkForPermission: ERROR" << item->_file;
            item->_instruction = DODAD_INSTRUCTION_ERROR;
            item->_errorString = tr("Not allowed because you don't have permission to add files in that folder");
            return false;
        }
        return true;
    }
    case DODAD_INSTRUCTION_SYNC: {
        // Changing the content depends on the file's own permissions, unlike creation above. Null
        // means unknown and lets the upload through.
        const auto perms = item->_remotePerm;
        if (perms.isNull() || perms.hasPermission(RemotePermissions::PermWrite))
            return true;
        // The server keeps the file read-only: the local change is reverted and the
        // local version is kept aside as a conflict copy by the download.
        item->_instruction = DODAD_INSTRUCTION_CONFLICT;
        item->_errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file << item->_errorString;
        // The direction has been turned round, so size and time must change sides as well: what
        // was stored as previous becomes the current value, and the local values become the
        // previous ones.
        std::swap(item->_size, item->_previousSize);
        std::swap(item->_modtime, item->_previousModtime);
        return false;
    }
    case DODAD_INSTRUCTION_REMOVE: {
        // The added slash lets an item match a key that ends in one: "docs" becomes "docs/" and so
        // starts with the key "docs/", while "docs2/" does not.
        const QString fileSlash = item->_file + QLatin1Char('/');
        // upperBound() gives the first key greater than fileSlash, and one step back gives the
        // last key not greater than it. A prefix never sorts after the string it begins, so that
        // is the candidate to test. In an empty map begin() equals end(), and the end test stops
        // the lookup.
        auto forbiddenIt = _discovery->_protectedFromDeletion.upperBound(fileSlash);
        if (forbiddenIt != _discovery->_protectedFromDeletion.begin())
            --forbiddenIt;
        if (forbiddenIt != _discovery->_protectedFromDeletion.end() && fileSlash.startsWith(forbiddenIt.key())) {
            item->_instruction = DODAD_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->_errorString = tr("Moved to invalid target, restoring");
            qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file << item->_errorString;
            return true;
        }
        const auto perms = item->_remotePerm;
        if (perms.isNull())
            return true;
        // Permission to delete is not enough inside a folder that is being restored: removing the
        // child would leave a gap in the tree that is brought back. The parent lookup runs only if
        // the permission is there.
        if (perms.hasPermission(RemotePermissions::PermDelete) && !isAnyParentBeingRestored(item->_file))
            return true;
        // The removal becomes a download of the same path, marked as a restoration.
        item->_instruction = DODAD_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->_errorString = tr("Not allowed to remove, restoring");
        qCWarning(lcDisco) << "checkForPermission: RESTORING" << item->_file << item->_errorString;
        return true;
    }
    default:
        return true;
    }
}

// Tells whether the path lies below a folder listed in _directoriesBeingRestored. The listed
// folder itself does not count: with "docs" in the list, "docs/a" matches, while "docs" and
// "docs2/a" do not.
bool ProcessDirectoryJob::isAnyParentBeingRestored(const QString &file) const
{
    for (const auto &directoryNameToRestore : _discovery->_directoriesBeingRestored) {
        if (file.startsWith(directoryNameToRestore + QLatin1Char('/'))) {
            qCWarning(lcDisco) << "File" << file << " is within the tree that's being restored"
                               << directoryNameToRestore;
            return true;
        }
    }
    return false;
}

} // namespace TBK
