// The journal's file records: lookups, listings, writes and the flags kept on them.
#include "syncjournaldb_p.h"

#include "checksums.h"
#include "utility.h"

#include <QDateTime>

namespace TBK {

namespace {

// Columns of every file-record read, in the order fillFileRecordFromGetQuery reads them.
#define GET_FILE_RECORD_QUERY                                                                                          \
    "SELECT path, inode, modtime, type, md5, fileid, remotePerm, filesize,"                                            \
    "  ignoredChildrenRemote, contentchecksumtype.name || ':' || contentChecksum, e2eMangledName, isE2eEncrypted, "    \
    "  lock, lockOwnerDisplayName, lockOwnerId, lockType, lockOwnerEditor, lockTime, lockTimeout, isShared, "          \
    "lastShareStateFetchedTimestmap, sharedByMe, writtenAt, changeTime"                                                \
    " FROM metadata"                                                                                                   \
    "  LEFT JOIN checksumtype as contentchecksumtype ON metadata.contentChecksumTypeId == contentchecksumtype.id"

// Reads by position the 24 columns, 0 to 23, that GET_FILE_RECORD_QUERY selects. A new column is
// best added at the end of both; one put in the middle shifts all the later indexes.
void fillFileRecordFromGetQuery(SyncJournalFileRecord &rec, const SqlQuery &query)
{
    rec._path = query.baValue(0);
    rec._inode = query.int64Value(1);
    rec._modtime = static_cast<qint64>(query.int64Value(2));
    rec._type = static_cast<DOdadEnums::ItemType>(query.intValue(3));
    // The column is called md5 but holds the etag; the statements below that write '_invalid_'
    // into md5 therefore invalidate etags.
    rec._etag = query.baValue(4);
    rec._fileId = query.baValue(5);
    rec._remotePerm = RemotePermissions::fromDbValue(query.baValue(6));
    rec._fileSize = static_cast<qint64>(query.int64Value(7));
    rec._ignoredChildrenRemote = query.intValue(8) > 0;
    // Arrives already joined as type:checksum, for example SHA1:abc. If the type id has no row in
    // checksumtype, the LEFT JOIN still keeps the record, but the joined text is NULL as a whole.
    rec._checksumHeader = query.baValue(9);
    rec._e2eMangledName = query.baValue(10);
    rec._e2eEncryptionStatus = static_cast<EncryptionStatusEnums::JournalDbEncryptionStatus>(query.intValue(11));
    rec._lockInfo._locked = query.intValue(12) > 0;
    rec._lockInfo._lockOwnerDisplayName = query.stringValue(13);
    rec._lockInfo._lockOwnerId = query.stringValue(14);
    rec._lockInfo._lockOwnerType = static_cast<qint64>(query.int64Value(15));
    rec._lockInfo._lockOwnerEditor = query.stringValue(16);
    rec._lockInfo._lockTime = static_cast<qint64>(query.int64Value(17));
    rec._lockInfo._lockTimeout = static_cast<qint64>(query.int64Value(18));
    rec._isShared = query.intValue(19) > 0;
    rec._lastShareStateFetchedTimestamp = static_cast<qint64>(query.int64Value(20));
    rec._sharedByMe = query.intValue(21) > 0;
    rec._writtenAt = static_cast<qint64>(query.int64Value(22));
    rec._changeTime = static_cast<qint64>(query.int64Value(23));
}

} // namespace

// ---- File records

bool SyncJournalDb::getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec)
{
    // Held from the flag check to the end of the lookup. lookupOneRow locks again, which works
    // because the mutex is recursive.
    QMutexLocker locker(&_mutex);
    // Cleared first, so that true with an empty path means there is no record, while false means a
    // database error.
    rec->_path.clear();
    // With a table known to be empty the answer is certain without a query. setFileRecord drops
    // the flag after its first successful write.
    if (_metadataTableIsEmpty)
        return true;
    // An empty path has no record to look for; the result only tells whether the journal can be
    // used.
    if (filename.isEmpty())
        return checkConnect();

    // The row is found by the hash of the path alone; the path stored in it is not compared.
    const auto found = lookupOneRow(
        Key::GetFileRecordQuery, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE phash=?1"),
        [&](SqlQuery &query) { query.bindValue(1, getPHash(filename)); },
        [&](const SqlQuery &query) { fillFileRecordFromGetQuery(*rec, query); },
        [&](const QString &error) {
            qCWarning(lcDb) << "No journal entry found for" << filename << "Error:" << error;
        });
    // A statement that cannot run leaves the connection to be opened afresh.
    if (found == RowLookup::Failed)
        close();
    // A missing row is a successful answer, told apart by the empty path in rec.
    return found == RowLookup::Found || found == RowLookup::NoRow;
}

// Follows the same contract as getFileRecord: true with an empty path when nothing matches, false
// on an error. One row is read, so if several records carried the name, only one would be
// returned.
bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    if (_metadataTableIsEmpty)
        return true;
    if (mangledName.isEmpty())
        return checkConnect();

    const auto found = lookupOneRow(
        Key::GetFileRecordQueryByMangledName, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE e2eMangledName=?1"),
        [&](SqlQuery &query) { query.bindValue(1, mangledName); },
        [&](const SqlQuery &query) { fillFileRecordFromGetQuery(*rec, query); },
        [&](const QString &error) {
            qCWarning(lcDb) << "No journal entry found for mangled name" << mangledName << "Error: " << error;
        });
    if (found == RowLookup::Failed)
        close();
    return found == RowLookup::Found || found == RowLookup::NoRow;
}

bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    QMutexLocker locker(&_mutex);
    rec->_path.clear();
    // An inode of 0 means unknown, and avoidRenamesOnNextSync sets it on purpose. Looking it up
    // could return an unrelated record, so it counts as not found.
    if (!inode || _metadataTableIsEmpty)
        return true;

    // One row is read: if several records have the same inode, as hard links do, only one of them
    // comes back, so the caller should check that the record fits its file.
    const auto found = lookupOneRow(
        Key::GetFileRecordQueryByInode, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE inode=?1"),
        [&](SqlQuery &query) { query.bindValue(1, inode); },
        [&](const SqlQuery &query) { fillFileRecordFromGetQuery(*rec, query); });
    return found == RowLookup::Found || found == RowLookup::NoRow;
}

namespace {
// Steps a record statement to its end, one fresh record per row.
bool forEachRecord(SqlQuery &query, const std::function<bool(const SyncJournalFileRecord &)> &rowCallback)
{
    // A step that fails ends the walk with false, although the rows before it have already reached
    // the callback. Callers must be ready to discard what they gathered.
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            return true;
        SyncJournalFileRecord rec;
        fillFileRecordFromGetQuery(rec, query);
        rowCallback(rec);
    }
}
} // namespace

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    // Records whose ids were blanked by avoidRenamesOnNextSync all share the empty id, so a search
    // for it would bring up unrelated items.
    if (fileId.isEmpty() || _metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(
        Key::GetFileRecordQueryByFileId, QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE fileid=?1"), _db);
    if (!query)
        return false;
    query->bindValue(1, fileId);
    if (!query->exec())
        return false;
    // The callback runs with the lock held and the statement half read. A nested call for another
    // file id on the same thread would get past the recursive lock and take over this same
    // prepared statement, ending the walk early or mixing up its rows.
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        rowCallback(rec);
        return true;
    });
}

// Records without an id are left out of the grouping, or they would count as one item under many
// names. For the ids a, a, b and two blank ones the set receives just a.
bool SyncJournalDb::sharedFileIds(QSet<QByteArray> *ids)
{
    QMutexLocker locker(&_mutex);
    ids->clear();
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    const auto query = _queryManager.get(Key::GetSharedFileIdsQuery,
        QByteArrayLiteral("SELECT fileid FROM metadata WHERE fileid != '' GROUP BY fileid HAVING COUNT(*) > 1"), _db);
    if (!query || !query->exec())
        return false;
    // Ids are added as they are read, so after a failed step the set may be incomplete and only
    // the return value tells.
    while (true) {
        const auto next = query->next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            return true;
        ids->insert(query->baValue(0));
    }
}

// Finds the name in every folder. For a.txt it lists a.txt in the root, by the first comparison,
// and docs/a.txt, whose last six characters are /a.txt, but not ba.txt.
bool SyncJournalDb::pathsNamed(const QByteArray &fileName, QStringList *paths)
{
    QMutexLocker locker(&_mutex);
    paths->clear();
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    // Compared as bytes: LIKE would fold case and take "_" in a name for a wildcard.
    const auto query = _queryManager.get(Key::GetPathsNamedQuery,
        QByteArrayLiteral("SELECT path FROM metadata WHERE path == ?1 OR substr(path, -length(?2)) == ?2"), _db);
    if (!query)
        return false;
    query->bindValue(1, fileName);
    // The leading slash ties the match to a whole path segment; without it any path merely ending
    // in the name would match.
    query->bindValue(2, QByteArray('/' + fileName));
    if (!query->exec())
        return false;
    while (true) {
        const auto next = query->next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            return true;
        paths->append(query->stringValue(0));
    }
}

// Selects the subtree as a range: '0' directly follows '/' in ASCII, so what lies between a/ and
// a0 is just what begins with a/. That takes in a/b and a/b/c, but not a itself, a-b or ab.
// Records whose server name falls into the range are listed too, even when their own path lies
// elsewhere, so a caller that wants the local subtree only has to filter them out.
bool SyncJournalDb::getFilesBelowPath(const QByteArray &path, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    // The path ordering keeps every directory directly before its whole subtree.
    const auto query = path.isEmpty()
        ? _queryManager.get(
              Key::GetAllFilesQuery, QByteArrayLiteral(GET_FILE_RECORD_QUERY " ORDER BY path||'/' ASC"), _db)
        : _queryManager.get(Key::GetFilesBelowPathQuery,
              QByteArrayLiteral(GET_FILE_RECORD_QUERY
                  " WHERE (path > (?1||'/') AND path < (?1||'0')) OR (e2eMangledName > (?1||'/') AND e2eMangledName < "
                  "(?1||'0')) ORDER BY path||'/' ASC"),
              _db);
    if (!query)
        return false;
    // The statement for the whole table has no parameter to bind.
    if (!path.isEmpty())
        query->bindValue(1, path);
    if (!query->exec())
        return false;
    // The slash appended in the ORDER BY matters for names with a character below '/': a-b, a and
    // a/c arrive in this order, whereas sorting by the bare path would put a-b between the folder
    // a and its content a/c.
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        rowCallback(rec);
        return true;
    });
}

// Lists direct children only. The SQL function parent_hash has to hash a parent path just as
// getPHash does, or nothing would match.
bool SyncJournalDb::listFilesInPath(const QByteArray &path, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;

    const auto query = _queryManager.get(Key::ListFilesInPathQuery,
        QByteArrayLiteral(GET_FILE_RECORD_QUERY " WHERE parent_hash(path) = ?1 ORDER BY path||'/' ASC"), _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(path));
    if (!query->exec())
        return false;

    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        // The parent hash is 64 bits wide; a different parent with the same hash is skipped.
        const int childStart = path.isEmpty() ? 0 : path.size() + 1;
        // For the path a, childStart is 2: a/b passes, ab fails as its second character is no
        // slash, and a/b/c fails because of the slash at index 3. For the root, any path without a
        // slash passes.
        const bool inside = rec._path.startsWith(path) && (path.isEmpty() || rec._path.size() > path.size()) &&
            (path.isEmpty() || rec._path.at(path.size()) == '/') && rec._path.indexOf('/', childStart) == -1;
        if (!inside) {
            qCWarning(lcDb) << "hash collision" << path << rec.path();
            // One foreign row is left out; the listing itself goes on and still succeeds.
            return true;
        }
        rowCallback(rec);
        return true;
    });
}

// The range is half open: folders with the lowest encrypted status are included, those that
// already have the status asked for are not.
bool SyncJournalDb::listAllE2eeFoldersWithEncryptionStatusLessThan(int status, const RecordCallback &rowCallback)
{
    QMutexLocker locker(&_mutex);
    if (_metadataTableIsEmpty)
        return true;
    if (!checkConnect())
        return false;
    // Nothing is encrypted and below the status asked for: no need to scan every record
    // (the column has no index), as every start of a sync with such a server would.
    if (status <= static_cast<int>(EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted))
        return true;

    const auto query = _queryManager.get(Key::ListAllTopLevelE2eeFoldersStatusLessThanQuery,
        QByteArrayLiteral(GET_FILE_RECORD_QUERY
            " WHERE type == 2 AND isE2eEncrypted >= ?1 AND isE2eEncrypted < ?2 ORDER BY path||'/' ASC"),
        _db);
    if (!query)
        return false;
    // The lower bound keeps out folders that are not encrypted at all, whose status would also be
    // less than the one asked for.
    query->bindValue(1, static_cast<int>(EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted));
    query->bindValue(2, status);
    if (!query->exec())
        return false;
    return forEachRecord(*query, [&](const SyncJournalFileRecord &rec) {
        if (rec._type != DOdadEnums::ItemTypeSkip)
            rowCallback(rec);
        return true;
    });
}

// Writes every column from the given record, so a field left at its default overwrites what was
// stored. To change a few values of an existing record, read it first, or use updateLocalMetadata
// or updateFileRecordChecksum.
Result<void, QString> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &_record)
{
    // A copy, since the etag may be replaced below while the caller's record keeps the real one.
    SyncJournalFileRecord record = _record;
    QMutexLocker locker(&_mutex);

    if (!_etagStorageFilter.isEmpty()) {
        // Scheduled directories and their ancestors must keep the invalid etag for the rest of the run.
        const QByteArray prefix = record._path + '/';
        for (const auto &it : qAsConst(_etagStorageFilter)) {
            // With a/b/ in the filter, the records a and a/b are caught, as their prefixes a/ and
            // a/b/ begin the entry. The records a/bc and a/b/c are not and keep their etags.
            if (it.startsWith(prefix)) {
                qCInfo(lcDb) << "Filtered writing the etag of" << prefix << "because it is a prefix of" << it;
                // The same mark that schedulePathForRemoteDiscovery writes, so the directory still
                // counts as changed at the next discovery.
                record._etag = "_invalid_";
                break;
            }
        }
    }

    if (lcDb().isInfoEnabled()) {
        qCInfo(lcDb) << "Updating file record for path:" << record.path() << "inode:" << record._inode
                     << "modtime:" << record._modtime << "type:" << record._type << "etag:" << record._etag
                     << "fileId:" << record._fileId << "remotePerm:" << record._remotePerm.toString()
                     << "fileSize:" << record._fileSize << "checksum:" << record._checksumHeader
                     << "e2eMangledName:" << record.e2eMangledName()
                     << "isE2eEncrypted:" << static_cast<int>(record._e2eEncryptionStatus)
                     << "lock:" << (record._lockInfo._locked ? "true" : "false")
                     << "lock owner type:" << record._lockInfo._lockOwnerType
                     << "lock owner:" << record._lockInfo._lockOwnerDisplayName
                     << "lock owner id:" << record._lockInfo._lockOwnerId
                     << "lock editor:" << record._lockInfo._lockOwnerEditor << "sharedByMe:" << record._sharedByMe
                     << "isShared:" << record._isShared
                     << "lastShareStateFetchedTimestamp:" << record._lastShareStateFetchedTimestamp;
    }

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return tr("Failed to connect database.");
    }

    QByteArray checksumType;
    QByteArray checksum;
    // Splits what the read query joins: the value goes into the record, the type into a table of
    // its own that the record refers to by id.
    parseChecksumHeader(record._checksumHeader, &checksumType, &checksum);
    // May insert the type and look up its id with statements of its own, and so runs before the
    // record's statement is fetched and bound. It gives 0 for a missing type.
    const int contentChecksumTypeId = mapChecksumType(checksumType);

    const auto query = _queryManager.get(Key::SetFileRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO metadata "
                          "(phash, pathlen, path, inode, uid, gid, mode, modtime, type, md5, fileid, remotePerm, "
                          "filesize, ignoredChildrenRemote, contentChecksum, contentChecksumTypeId, e2eMangledName, "
                          "isE2eEncrypted, lock, lockType, lockOwnerDisplayName, lockOwnerId, lockOwnerEditor, "
                          "lockTime, lockTimeout, isShared, lastShareStateFetchedTimestmap, sharedByMe, writtenAt, "
                          "changeTime) "
                          "VALUES (?1 , ?2, ?3 , ?4 , ?5 , ?6 , ?7,  ?8 , ?9 , ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                          "?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30);"),
        _db);
    if (!query)
        return query->error();

    // Has to come from the same function as in the lookups, which find the record by this hash.
    query->bindValue(1, getPHash(record._path));
    query->bindValue(2, record._path.size());
    query->bindValue(3, record._path);
    query->bindValue(4, record._inode);
    query->bindValue(5, 0); // uid, not used
    query->bindValue(6, 0); // gid, not used
    query->bindValue(7, 0); // mode, not used
    query->bindValue(8, record._modtime);
    query->bindValue(9, static_cast<int>(record._type));
    query->bindValue(10, record._etag);
    query->bindValue(11, record._fileId);
    query->bindValue(12, record._remotePerm.toDbValue());
    query->bindValue(13, record._fileSize);
    query->bindValue(14, record._ignoredChildrenRemote ? 1 : 0);
    query->bindValue(15, checksum);
    query->bindValue(16, contentChecksumTypeId);
    query->bindValue(17, record._e2eMangledName);
    query->bindValue(18, static_cast<int>(record._e2eEncryptionStatus));
    query->bindValue(19, record._lockInfo._locked ? 1 : 0);
    // The lock type is bound ahead of the owner's name and id, whereas the read query selects it
    // after them; the two orders must not be mixed up.
    query->bindValue(20, record._lockInfo._lockOwnerType);
    query->bindValue(21, record._lockInfo._lockOwnerDisplayName);
    query->bindValue(22, record._lockInfo._lockOwnerId);
    query->bindValue(23, record._lockInfo._lockOwnerEditor);
    query->bindValue(24, record._lockInfo._lockTime);
    query->bindValue(25, record._lockInfo._lockTimeout);
    query->bindValue(26, record._isShared ? 1 : 0);
    query->bindValue(27, record._lastShareStateFetchedTimestamp);
    query->bindValue(28, record._sharedByMe ? 1 : 0);
    // A record read and written back keeps its time; a new one (made from a finished item)
    // takes the start of the run, before which nothing of the run read the file.
    query->bindValue(29,
        record._writtenAt > 0   ? record._writtenAt
            : _runStartTime > 0 ? _runStartTime
                                : QDateTime::currentSecsSinceEpoch());
    query->bindValue(30, record._changeTime);

    if (!query->exec())
        return query->error();

    // Cleared only once a row is really stored. While the flag is set, the lookups report no
    // record without asking the database.
    _metadataTableIsEmpty = false;
    return {};
}

// Without recursively, the records below a folder stay, as moveFileRecordsBelow relies on. A path
// that has no record is no error and gives true.
bool SyncJournalDb::deleteFileRecord(const QString &filename, bool recursively)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    // The record of the path itself is found by its hash, the subtree by the path range.
    const QByteArray path = filename.toUtf8();
    {
        const auto query = _queryManager.get(
            Key::DeleteFileRecordPhash, QByteArrayLiteral("DELETE FROM metadata WHERE phash=?1"), _db);
        if (!query)
            return false;
        query->bindValue(1, getPHash(path));
        if (!query->exec())
            return false;
    }

    // Runs after the path's own record is gone, so false from this part does not mean that nothing
    // was deleted. The range is the one explained at getFilesBelowPath and leaves out the path
    // itself.
    if (recursively) {
        const auto query = _queryManager.get(Key::DeleteFileRecordRecursively,
            QByteArrayLiteral("DELETE FROM metadata WHERE (path > (?1||'/') AND path < (?1||'0'))"), _db);
        if (!query)
            return false;
        query->bindValue(1, path);
        if (!query->exec())
            return false;
    }
    return true;
}

// The record of the folder itself is not touched; moving that one is left to the caller.
bool SyncJournalDb::moveFileRecordsBelow(
    const QString &from, const QString &to, QStringList *movedTo, RecordsMoveFailure *failure)
{
    QMutexLocker locker(&_mutex);
    // Equal paths need no work, and an empty one names no folder whose content could be moved.
    if (from == to || from.isEmpty() || to.isEmpty())
        return true;
    // Fills in the report, if one is wanted, and returns false, so that each failing step can
    // leave with a single return.
    const auto fail = [failure](RecordsMoveFailure::Step step, const QString &path, const QString &error) {
        if (failure)
            *failure = {step, path, error};
        return false;
    };
    // The slash at the end keeps a sibling out: for the folder a, the path ab/c does not begin
    // with a/.
    const QByteArray oldPrefix = from.toUtf8() + '/';
    const QByteArray newPrefix = to.toUtf8() + '/';
    // Collected first: the table is not changed while it is walked.
    QVector<SyncJournalFileRecord> below;
    if (!getFilesBelowPath(from.toUtf8(), [&](const SyncJournalFileRecord &rec) {
            // The walk also lists records whose server name alone lies below the path.
            if (rec._path.startsWith(oldPrefix))
                below.append(rec);
        }))
        return fail(RecordsMoveFailure::Listing, from, QString());
    for (auto rec : qAsConst(below)) {
        // Needed because setFileRecord only replaces the row at the new path; the old one would
        // stay behind as a second record of the item. It has to happen before the path in rec
        // changes, as the row is found by the hash of the old path.
        if (!deleteFileRecord(rec.path()))
            return fail(RecordsMoveFailure::Removing, rec.path(), QString());
        // From a to x/y, the record a/b/c loses its first two characters and becomes x/y/b/c.
        rec._path = newPrefix + rec._path.mid(oldPrefix.size());
        if (rec._e2eMangledName.startsWith(oldPrefix))
            rec._e2eMangledName = newPrefix + rec._e2eMangledName.mid(oldPrefix.size());
        // A record with a write time of its own keeps it here. The etag filter applies as to any
        // write, so a folder that lands on a scheduled path gets the invalid etag.
        if (const auto written = setFileRecord(rec); !written) {
            qCWarning(lcDb) << "Could not move the record of" << rec.path();
            return fail(RecordsMoveFailure::Writing, rec.path(), written.error());
        }
        // Appended only after the write succeeded, so after a failure the list names just the
        // records that did move.
        if (movedTo)
            movedTo->append(rec.path());
    }
    return true;
}

// Changes an existing record only: for a path without one, no row is created and the result is
// still true.
bool SyncJournalDb::updateFileRecordChecksum(
    const QString &filename, const QByteArray &contentChecksum, const QByteArray &contentChecksumType)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating file checksum" << filename << contentChecksum << contentChecksumType;

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }
    // The id has to be known before the update, because the record stores the number and not the
    // name of the type.
    const int checksumTypeId = mapChecksumType(contentChecksumType);

    const auto query = _queryManager.get(Key::SetFileRecordChecksumQuery,
        QByteArrayLiteral("UPDATE metadata SET contentChecksum = ?2, contentChecksumTypeId = ?3 WHERE phash == ?1;"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, contentChecksum);
    query->bindValue(3, checksumTypeId);
    return query->exec();
}

// Refreshes what is known about the local file and its lock. The etag, file id, checksum, change
// time and write time stay as they are, so the caller has to see to those separately. As with the
// checksum update, a path without a record changes nothing and gives true.
bool SyncJournalDb::updateLocalMetadata(
    const QString &filename, qint64 modtime, qint64 size, quint64 inode, const SyncJournalFileLockInfo &lockInfo)
{
    QMutexLocker locker(&_mutex);
    qCInfo(lcDb) << "Updating local metadata for:" << filename << modtime << size << inode;

    if (!checkConnect()) {
        qCWarning(lcDb) << "Failed to connect database.";
        return false;
    }

    const auto query = _queryManager.get(Key::SetFileRecordLocalMetadataQuery,
        QByteArrayLiteral("UPDATE metadata SET inode=?2, modtime=?3, filesize=?4, lock=?5, lockType=?6,"
                          " lockOwnerDisplayName=?7, lockOwnerId=?8, lockOwnerEditor = ?9, lockTime=?10,"
                          " lockTimeout=?11 WHERE phash == ?1;"),
        _db);
    if (!query)
        return false;
    query->bindValue(1, getPHash(filename.toUtf8()));
    query->bindValue(2, inode);
    query->bindValue(3, modtime);
    query->bindValue(4, size);
    query->bindValue(5, lockInfo._locked ? 1 : 0);
    query->bindValue(6, lockInfo._lockOwnerType);
    query->bindValue(7, lockInfo._lockOwnerDisplayName);
    query->bindValue(8, lockInfo._lockOwnerId);
    query->bindValue(9, lockInfo._lockOwnerEditor);
    query->bindValue(10, lockInfo._lockTime);
    query->bindValue(11, lockInfo._lockTimeout);
    return query->exec();
}

// Works twice: it invalidates the etags already stored, and through the filter also those that
// setFileRecord writes later, until clearEtagStorageFilter is called.
void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // Stored paths have no trailing slash, so a folder given as a/b/ would otherwise not match its
    // own record.
    QByteArray argument = fileName;
    if (argument.endsWith('/'))
        argument.chop(1);

    SqlQuery query(_db);
    // The directory itself and every ancestor directory.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0'))) AND type == 2;");
    // Here the range is turned round and the stored path forms the bounds. For a/b/c, the folder a
    // matches because a/b/c lies between a/ and a0, and so does a/b; the sibling a/bc does not.
    query.bindValue(1, argument);
    if (!query.exec()) {
        sqlFail(QStringLiteral("schedulePathForRemoteDiscovery path: %1").arg(QString::fromUtf8(fileName)), query);
        return;
    }

    // A later write of the directory or an ancestor in this run must not bring a valid etag back.
    _etagStorageFilter.append(argument + '/');
}

void SyncJournalDb::avoidRenamesOnNextSync(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    SqlQuery query(_db);
    // Blank and 0 are the values that getFileRecordsByFileId and getFileRecordByInode answer
    // without a match, so these records can no longer be found as the origin of a renamed item.
    query.prepare("UPDATE metadata SET fileid = '', inode = '0' WHERE "
                  "(path == ?1 OR (path > (?1||'/') AND path < (?1||'0')))");
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("avoidRenamesOnNextSync path: %1").arg(QString::fromUtf8(path)), query);
        return;
    }

    // Locks again on the same thread, which the recursive mutex allows. It is reached only when
    // the ids were really cleared.
    schedulePathForRemoteDiscovery(path);
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;
    forceRemoteDiscoveryNextSyncLocked();
}

// Expects the caller to hold the lock and to have an open connection. Unlike
// schedulePathForRemoteDiscovery it adds nothing to the filter, so a folder written afterwards
// keeps the valid etag it is given.
void SyncJournalDb::forceRemoteDiscoveryNextSyncLocked()
{
    qCInfo(lcDb) << "Forcing remote re-discovery by deleting folder Etags";
    SqlQuery deleteRemoteFolderEtagsQuery(_db);
    deleteRemoteFolderEtagsQuery.prepare("UPDATE metadata SET md5='_invalid_' WHERE type=2;");
    if (!deleteRemoteFolderEtagsQuery.exec())
        sqlFail(QStringLiteral("forceRemoteDiscoveryNextSyncLocked"), deleteRemoteFolderEtagsQuery);
}

// From here on setFileRecord stores etags as given. Rows that were marked invalid before stay so
// until they are written again.
void SyncJournalDb::clearEtagStorageFilter()
{
    _etagStorageFilter.clear();
}

void SyncJournalDb::clearFileTable()
{
    QMutexLocker locker(&_mutex);
    // Works on the connection as it is; on a closed journal there is nothing to clear.
    if (!_db.isOpen())
        return;
    // Only the file records go; the other tables of the journal are left alone.
    SqlQuery query(_db);
    query.prepare("DELETE FROM metadata;");
    if (!query.exec())
        sqlFail(QStringLiteral("clearFileTable"), query);
}

// An empty result stands for a database error. Both flags false is a valid answer: nothing at or
// below the path is of the four file types checked here.
Optional<SyncJournalDb::HasHydratedDehydrated> SyncJournalDb::hasHydratedOrDehydratedFiles(const QByteArray &filename)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return {};

    // DISTINCT returns one row per type, so the loop below stays short however many files lie
    // below the path.
    const auto query = _queryManager.get(Key::CountDehydratedFilesQuery,
        QByteArrayLiteral("SELECT DISTINCT type FROM metadata"
                          " WHERE ((path == ?1 OR (path > (?1||'/') AND path < (?1||'0'))) OR ?1 == '');"),
        _db);
    if (!query)
        return {};
    query->bindValue(1, filename);
    if (!query->exec())
        return {};

    HasHydratedDehydrated result;
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        const auto type = static_cast<DOdadEnums::ItemType>(query->intValue(0));
        if (type == DOdadEnums::ItemTypeFile || type == DOdadEnums::ItemTypeVirtualFileDehydration)
            result.hasHydrated = true;
        if (type == DOdadEnums::ItemTypeVirtualFile || type == DOdadEnums::ItemTypeVirtualFileDownload)
            result.hasDehydrated = true;
    }
    return result;
}

void SyncJournalDb::markVirtualFileForDownloadRecursively(const QByteArray &path)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // The statement below spells these two types as the numbers 4 and 5; the build stops if the
    // enum is ever renumbered.
    static_assert(DOdadEnums::ItemTypeVirtualFile == 4 && DOdadEnums::ItemTypeVirtualFileDownload == 5, "");
    SqlQuery query(_db);
    query.prepare("UPDATE metadata SET type=5 WHERE "
                  "((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '') AND type=4;");
    // Only records strictly below the path are changed: for a, the virtual file a/v turns from
    // type 4 to 5, while the record of a itself keeps its type.
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET type=5 path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
        return;
    }

    // The directories must be listed again so that discovery sees the files to download.
    query.prepare("UPDATE metadata SET md5='_invalid_' WHERE "
                  "((path > (?1||'/') AND path < (?1||'0')) OR ?1 == '' OR "
                  "(?1 == path OR (?1 > (path||'/') AND ?1 < (path||'0')))) AND type == 2;");
    // Preparing the second statement needs the path bound anew. For a/b it reaches the folders
    // below, a/b itself and its ancestor a, so that discovery finds its way down from the root.
    query.bindValue(1, path);
    if (!query.exec()) {
        sqlFail(QStringLiteral("markVirtualFileForDownloadRecursively UPDATE metadata SET md5='_invalid_' path: %1")
                    .arg(QString::fromUtf8(path)),
            query);
    }
}

// Climbs from the given folder towards the root and stops at the first encrypted folder without a
// mangled name. False means an invalid path or a database error.
bool SyncJournalDb::getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    if (remoteFolderPath.isEmpty() || remoteFolderPath == QLatin1String("/")) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }

    // Skipping empty parts drops slashes at the start, at the end and doubled ones, so /a/b/ is
    // looked up as a/b, the form in which paths are stored.
    auto pathComponents = remoteFolderPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pathComponents.isEmpty()) {
        qCWarning(lcDb) << "Invalid folder path!";
        return false;
    }

    // For a/b/c this looks up a/b/c, then a/b, then a.
    while (!pathComponents.isEmpty()) {
        const QString pathToCheck = pathComponents.join(QLatin1Char('/'));
        if (!getFileRecord(pathToCheck, rec))
            return false;
        // The topmost encrypted folder is the one the server knows by its plain name.
        if (rec->isE2eEncrypted() && rec->_e2eMangledName.isEmpty())
            return true;
        pathComponents.removeLast();
    }
    // True only says that the lookups worked. What rec holds now comes from the topmost folder, so
    // the caller has to check whether it is encrypted.
    return true;
}

// Finds the nearest encrypted folder above the item, whereas getRootE2eFolderRecord looks for the
// topmost. The item's own record is never considered.
bool SyncJournalDb::findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec)
{
    rec->_path.clear();
    const int slash = filename.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slash == -1 ? QString() : filename.left(slash);
    // For a/b/c.txt the parent a/b is split, so a/b and then a are checked. An item in the root
    // gives a single empty component, hence one lookup of the empty path, which finds no record.
    auto pathComponents = parentPath.split(QLatin1Char('/'));

    while (!pathComponents.isEmpty()) {
        const QString pathToCheck = pathComponents.join(QLatin1Char('/'));
        if (!getFileRecord(pathToCheck, rec)) {
            qCDebug(lcDb) << "could not get file from local DB" << pathToCheck;
            return false;
        }
        // The validity check matters because rec is reused: a lookup without a match clears only
        // its path, and the encryption status of the round before would still be there.
        if (rec->isValid() && rec->isE2eEncrypted())
            return true;
        pathComponents.removeLast();
    }
    return true;
}

// Turns the name of a checksum type into its id, adding it to the table when it is new. The caller
// holds the lock and has an open connection. 0 stands for no type and also for a failure.
int SyncJournalDb::mapChecksumType(const QByteArray &checksumType)
{
    if (checksumType.isEmpty())
        return 0;

    const auto it = _checksumTypeCache.constFind(checksumType);
    if (it != _checksumTypeCache.constEnd())
        return *it;

    {
        // OR IGNORE lets a name that is already in the table pass without an error, so the query
        // below finds the id for new and known names alike.
        const auto query = _queryManager.get(Key::InsertChecksumTypeQuery,
            QByteArrayLiteral("INSERT OR IGNORE INTO checksumtype (name) VALUES (?1)"), _db);
        if (!query)
            return 0;
        query->bindValue(1, checksumType);
        if (!query->exec())
            return 0;
    }

    const auto query = _queryManager.get(
        Key::GetChecksumTypeIdQuery, QByteArrayLiteral("SELECT id FROM checksumtype WHERE name=?1"), _db);
    if (!query)
        return 0;
    query->bindValue(1, checksumType);
    if (!query->exec())
        return 0;
    if (!query->next().hasRow) {
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumType;
        return 0;
    }
    const int id = query->intValue(0);
    // Only an id that was really read is cached; after a failure the next call tries again.
    _checksumTypeCache[checksumType] = id;
    return id;
}

} // namespace TBK
