// The journal's small stores: key/value pairs, checksum types, data fingerprint, locked encrypted folders,
// unlisted copies to remove, recent plain uploads.
#include "syncjournaldb_p.h"

namespace TBK {

// ---- Small stores

void SyncJournalDb::keyValueStoreSet(const QString &key, const QVariant &value)
{
    // Binds by position, ?1 for the key and ?2 for the value. The result of runOnce is dropped, so
    // a caller that has to know whether the value was stored must read it back.
    runOnce(Key::SetKeyValueStoreQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO key_value_store (key, value) VALUES(?1, ?2);"), [&](SqlQuery &query) {
            query.bindValue(1, key);
            query.bindValue(2, value);
        });
}

// Starts from the default and lets only the row callback overwrite it, so a missing key and a
// failed lookup both give defaultValue. A stored 0 comes back as 0, even when the default is
// something else.
qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    qint64 value = defaultValue;
    lookupOneRow(
        Key::GetKeyValueStoreQuery, QByteArrayLiteral("SELECT value FROM key_value_store WHERE key=?1"),
        [&](SqlQuery &query) { query.bindValue(1, key); },
        [&](const SqlQuery &query) { value = static_cast<qint64>(query.int64Value(0)); });
    return value;
}

void SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    // Works on the connection as it is, without the lock.
    const auto query = _queryManager.get(
        Key::DeleteKeyValueStoreQuery, QByteArrayLiteral("DELETE FROM key_value_store WHERE key=?1;"), _db);
    // A null result means there is no statement to bind to, so the method logs and leaves the key
    // in place.
    if (!query) {
        qCWarning(lcDb) << "Failed to initOrReset _deleteKeyValueStoreQuery";
        return;
    }
    query->bindValue(1, key);
    // Deleting a key that is not there is no error in SQL: the statement runs and removes nothing.
    // The warning is therefore about the statement failing, not about an unknown key.
    if (!query->exec())
        qCWarning(lcDb) << "Failed to exec _deleteKeyValueStoreQuery for key" << key;
}

// Maps the numeric id back to its name through the checksumtype table. The name stays empty both
// for an unknown id and for a failed lookup.
QByteArray SyncJournalDb::getChecksumType(int checksumTypeId)
{
    QByteArray name;
    const auto found = lookupOneRow(
        Key::GetChecksumTypeQuery, QByteArrayLiteral("SELECT name FROM checksumtype WHERE id=?1"),
        [&](SqlQuery &query) { query.bindValue(1, checksumTypeId); },
        [&](const SqlQuery &query) { name = query.baValue(0); });
    // Only a lookup that ran and found nothing is reported here as a missing mapping. A failed one
    // says nothing about whether the mapping exists.
    if (found == RowLookup::NoRow)
        qCWarning(lcDb) << "No checksum type mapping found for" << checksumTypeId;
    return name;
}

// An empty result can mean no stored fingerprint, no connection or a failed query; the caller
// cannot tell these apart.
QByteArray SyncJournalDb::dataFingerprint()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return QByteArray();

    const auto query = _queryManager.get(
        Key::GetDataFingerprintQuery, QByteArrayLiteral("SELECT fingerprint FROM datafingerprint"), _db);
    if (!query || !query->exec())
        return QByteArray();
    if (!query->next().hasRow)
        return QByteArray();
    return query->baValue(0);
}

// The table is used as a single slot: the old content is deleted and the new fingerprint inserted,
// all under one hold of the lock.
void SyncJournalDb::setDataFingerprint(const QByteArray &dataFingerprint)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    const auto setDataFingerprintQuery1 =
        _queryManager.get(Key::SetDataFingerprintQuery1, QByteArrayLiteral("DELETE FROM datafingerprint;"), _db);
    const auto setDataFingerprintQuery2 = _queryManager.get(Key::SetDataFingerprintQuery2,
        QByteArrayLiteral("INSERT INTO datafingerprint (fingerprint) VALUES (?1);"), _db);
    // Both statements are fetched before either one runs. Otherwise a failure to get the INSERT
    // would be noticed only after the DELETE had already emptied the table.
    if (!setDataFingerprintQuery1 || !setDataFingerprintQuery2)
        return;

    // The DELETE has to come first. dataFingerprint() reads the first row it gets, with no
    // ordering, so an older row left beside the new one could be returned in its place.
    setDataFingerprintQuery1->exec();
    setDataFingerprintQuery2->bindValue(1, dataFingerprint);
    setDataFingerprintQuery2->exec();
}

// Records the token for a folder. INSERT OR REPLACE overwrites an earlier row only where a unique
// constraint on the table is hit, so replacing the token of the same folder relies on folderId
// being unique there.
void SyncJournalDb::setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken)
{
    const auto run = runOnce(Key::SetE2EeLockedFolderQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLockedFolders (folderId, token) VALUES (?1, ?2);"),
        [&](SqlQuery &query) {
            query.bindValue(1, folderId);
            query.bindValue(2, folderToken);
        });
    ASSERT(run != StatementRun::Failed);
}

// Returns the token stored for the folder, or an empty array when it has no row. Callers can thus
// take an empty token as "no lock recorded", as long as an empty one is never stored.
QByteArray SyncJournalDb::e2EeLockedFolder(const QByteArray &folderId)
{
    QByteArray token;
    const auto found = lookupOneRow(
        Key::GetE2EeLockedFolderQuery, QByteArrayLiteral("SELECT token FROM e2EeLockedFolders WHERE folderId=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, folderId); },
        [&](const SqlQuery &query) { token = query.baValue(0); });
    // A folder without a row passes this check; only a lookup that failed trips it.
    ASSERT(found != RowLookup::Failed);
    return token;
}

// Returns pairs of folder id and token. SELECT * is read by position, so folderId must stay the
// first column of the table and token the second.
QList<QPair<QByteArray, QByteArray>> SyncJournalDb::e2EeLockedFolders()
{
    QList<QPair<QByteArray, QByteArray>> res;
    // Held until the return, because the statement comes from the shared _queryManager and is
    // stepped row by row below.
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return res;
    const auto query =
        _queryManager.get(Key::GetE2EeLockedFoldersQuery, QByteArrayLiteral("SELECT * FROM e2EeLockedFolders"), _db);
    ASSERT(query);
    if (!query || !query->exec())
        return res;
    // A failed step throws away the rows read so far: the caller gets the whole list or an empty
    // one, not a part that looks complete.
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        res.append({query->baValue(0), query->baValue(1)});
    }
    return res;
}

// Forgets the lock together with what was recorded beside it. The three tables share the folder id
// as their key, so a further table of per-lock data needs its own DELETE here.
void SyncJournalDb::deleteE2EeLockedFolder(const QByteArray &folderId)
{
    const auto run =
        runOnce(Key::DeleteE2EeLockedFolderQuery, QByteArrayLiteral("DELETE FROM e2EeLockedFolders WHERE folderId=?1;"),
            [&](SqlQuery &query) { query.bindValue(1, folderId); });
    ASSERT(run != StatementRun::Failed);
    // The upload record describes content sent under the lock just removed. Left in place,
    // e2EeLockedUpload() would still return it for a later lock on the same folder.
    const auto upload =
        runOnce(Key::DeleteE2EeLockedUploadQuery, QByteArrayLiteral("DELETE FROM e2EeLockedUploads WHERE folderId=?1;"),
            [&](SqlQuery &query) { query.bindValue(1, folderId); });
    ASSERT(upload != StatementRun::Failed);
    const auto share =
        runOnce(Key::DeleteE2EeLeftShareQuery, QByteArrayLiteral("DELETE FROM e2EeLeftShares WHERE folderId=?1;"),
            [&](SqlQuery &query) { query.bindValue(1, folderId); });
    ASSERT(share != StatementRun::Failed);
}

// Notes what is being uploaded under the folder's lock. The row is found again by folderId alone,
// so a folder is meant to have one such record at a time.
void SyncJournalDb::setE2EeLockedUpload(const QByteArray &folderId, const E2eeLockedUploadRecord &record)
{
    const auto run = runOnce(Key::SetE2EeLockedUploadQuery,
        QByteArrayLiteral(
            "INSERT OR REPLACE INTO e2EeLockedUploads (folderId, path, size, tag) VALUES (?1, ?2, ?3, ?4);"),
        [&](SqlQuery &query) {
            query.bindValue(1, folderId);
            query.bindValue(2, record.path);
            query.bindValue(3, record.size);
            query.bindValue(4, record.tag);
        });
    ASSERT(run != StatementRun::Failed);
}

E2eeLockedUploadRecord SyncJournalDb::e2EeLockedUpload(const QByteArray &folderId)
{
    // Without a row the record keeps its defaults, an empty path and tag and a size of -1, so its
    // isValid() is false. Callers test that instead of a separate result.
    E2eeLockedUploadRecord record;
    const auto found = lookupOneRow(
        Key::GetE2EeLockedUploadQuery,
        QByteArrayLiteral("SELECT path, size, tag FROM e2EeLockedUploads WHERE folderId=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, folderId); },
        [&](const SqlQuery &query) {
            record.path = query.stringValue(0);
            record.size = query.int64Value(1);
            record.tag = query.baValue(2);
        });
    ASSERT(found != RowLookup::Failed);
    return record;
}

void SyncJournalDb::setE2EeLeftShare(const QByteArray &folderId, const QString &path)
{
    const auto run = runOnce(Key::SetE2EeLeftShareQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO e2EeLeftShares (folderId, path) VALUES (?1, ?2);"),
        [&](SqlQuery &query) {
            query.bindValue(1, folderId);
            query.bindValue(2, path);
        });
    ASSERT(run != StatementRun::Failed);
}

// Gives the path stored by setE2EeLeftShare(), or a null string when the folder has no row.
// deleteE2EeLockedFolder() removes the row too.
QString SyncJournalDb::e2EeLeftShare(const QByteArray &folderId)
{
    QString path;
    const auto found = lookupOneRow(
        Key::GetE2EeLeftShareQuery, QByteArrayLiteral("SELECT path FROM e2EeLeftShares WHERE folderId=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, folderId); },
        [&](const SqlQuery &query) { path = query.stringValue(0); });
    ASSERT(found != RowLookup::Failed);
    return path;
}

// Stores the etag with the path, since only that version of the copy may be removed.
// unlistedCopiesIn() skips a record whose path or etag is empty, so storing one has no use.
void SyncJournalDb::setUnlistedCopy(const UnlistedCopyRecord &record)
{
    const auto run = runOnce(Key::SetUnlistedCopyQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO unlistedcopies (path, etag, file) VALUES (?1, ?2, ?3);"),
        [&](SqlQuery &query) {
            query.bindValue(1, record.path);
            query.bindValue(2, record.etag);
            query.bindValue(3, record.file);
        });
    ASSERT(run != StatementRun::Failed);
}

// Returns the copies that lie directly in the folder, in two steps: SQL picks the paths starting
// with the prefix, then the loop drops those further down. For "Docs" the prefix is "Docs/":
// "Docs/a.txt" is returned, "Docs/sub/b.txt" is dropped because the rest, "sub/b.txt", holds a
// slash, and "Docs2/c.txt" never matches.
QVector<UnlistedCopyRecord> SyncJournalDb::unlistedCopiesIn(const QString &folderServerPath)
{
    QVector<UnlistedCopyRecord> res;
    // Never null: bound as NULL, it would match nothing at the top.
    const QString prefix = folderServerPath.isEmpty() ? QStringLiteral("") : folderServerPath + QLatin1Char('/');
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return res;
    // The prefix is compared with substr and not with LIKE, where a "%" or "_" in a folder name
    // would act as a wildcard.
    const auto query = _queryManager.get(Key::GetUnlistedCopiesQuery,
        QByteArrayLiteral("SELECT path, etag, file FROM unlistedcopies WHERE substr(path, 1, length(?1)) == ?1;"), _db);
    ASSERT(query);
    if (!query)
        return res;
    // ?1 stands twice in the statement but is one parameter, so a single bind fills both places.
    query->bindValue(1, prefix);
    if (!query->exec())
        return res;
    // As in e2EeLockedFolders(), a failed step gives an empty list and not a partial one.
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        UnlistedCopyRecord record;
        record.path = query->stringValue(0);
        record.etag = query->baValue(1);
        record.file = query->stringValue(2);
        // Only the folder's own entries: the ones below belong to its sub-folders.
        if (record.isValid() && !record.path.midRef(prefix.size()).contains(QLatin1Char('/')))
            res.append(record);
    }
    return res;
}

void SyncJournalDb::deleteUnlistedCopy(const QString &path)
{
    const auto run =
        runOnce(Key::DeleteUnlistedCopyQuery, QByteArrayLiteral("DELETE FROM unlistedcopies WHERE path=?1;"),
            [&](SqlQuery &query) { query.bindValue(1, path); });
    ASSERT(run != StatementRun::Failed);
}

namespace {
// Key in key_value_store for the number of the last counted run. startSyncRun() and
// isRecentPlainUpload() read it, and countSyncRun() writes it.
const QString syncRunKey = QStringLiteral("sync_run");
} // namespace

// Takes the number after the last counted run, in memory only: with 4 stored, this run is 5. Until
// countSyncRun() stores it, another start gets 5 again, so a run that broke off uses up no number.
void SyncJournalDb::startSyncRun()
{
    _syncRun = keyValueStoreGetInt(syncRunKey, 0) + 1;
}

// Marks the current run as counted and drops the upload notes of earlier runs. When run 5 is
// counted, 5 is stored and rows of run 4 go, while rows of run 5 stay until run 6 is counted.
void SyncJournalDb::countSyncRun()
{
    // Zero or less means no run was started. Storing that number would set the count back and make
    // old notes look recent.
    if (_syncRun <= 0)
        startSyncRun();
    keyValueStoreSet(syncRunKey, _syncRun);
    const auto removed =
        runOnce(Key::DeleteOldPlainUploadsQuery, QByteArrayLiteral("DELETE FROM plainuploads WHERE run < ?1;"),
            [&](SqlQuery &query) { query.bindValue(1, _syncRun); });
    ASSERT(removed != StatementRun::Failed);
}

// Notes the etag a plain upload left at this path, stamped with the current run. Uploading the
// path again renews both, which keeps the note alive for longer.
void SyncJournalDb::setPlainUpload(const QString &path, const QByteArray &etag)
{
    // An upload can come before any startSyncRun(). A note stamped 0 would fall behind the stored
    // number and be ignored as soon as one run had been counted.
    if (_syncRun <= 0)
        startSyncRun();
    const auto done = runOnce(Key::SetPlainUploadQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO plainuploads (path, etag, run) VALUES (?1, ?2, ?3);"),
        [&](SqlQuery &query) {
            query.bindValue(1, path);
            query.bindValue(2, etag);
            query.bindValue(3, _syncRun);
        });
    ASSERT(done != StatementRun::Failed);
}

// Tells whether this very version was uploaded in the current run or in the last counted one. With
// 5 stored, notes of runs 5 and 6 qualify and one of run 4 does not.
bool SyncJournalDb::isRecentPlainUpload(const QString &path, const QByteArray &etag)
{
    // An empty etag names no version, and would otherwise equal a note that was stored with an
    // empty one.
    if (etag.isEmpty())
        return false;
    const qint64 last = keyValueStoreGetInt(syncRunKey, 0);
    qint64 run = -1;
    QByteArray noted;
    const auto found = lookupOneRow(
        Key::GetPlainUploadQuery, QByteArrayLiteral("SELECT etag, run FROM plainuploads WHERE path=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); },
        [&](const SqlQuery &query) {
            noted = query.baValue(0);
            run = static_cast<qint64>(query.int64Value(1));
        });
    // The etag must match as well as the path: once the file has changed again, its new etag no
    // longer fits the note.
    return found == RowLookup::Found && noted == etag && run >= last;
}

// Collects the blacklisted paths into a set. Here a failed step ends the loop just as the last row
// does, so the paths read up to then are kept.
QSet<QString> SyncJournalDb::bulkUploadBlacklist()
{
    QSet<QString> res;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return res;
    const auto query = _queryManager.get(
        Key::GetBulkUploadBlacklistQuery, QByteArrayLiteral("SELECT path FROM bulkuploadblacklist;"), _db);
    ASSERT(query);
    if (!query || !query->exec())
        return res;
    forever
    {
        const auto next = query->next();
        if (!next.succeeded || !next.hasRow)
            break;
        res.insert(query->stringValue(0));
    }
    return res;
}

void SyncJournalDb::addBulkUploadBlacklistEntry(const QString &path)
{
    const auto run = runOnce(Key::SetBulkUploadBlacklistQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO bulkuploadblacklist (path) VALUES (?1);"),
        [&](SqlQuery &query) { query.bindValue(1, path); });
    ASSERT(run != StatementRun::Failed);
}

// Removing a path that is not listed changes nothing and passes the assertion.
void SyncJournalDb::removeBulkUploadBlacklistEntry(const QString &path)
{
    const auto run = runOnce(Key::DeleteBulkUploadBlacklistQuery,
        QByteArrayLiteral("DELETE FROM bulkuploadblacklist WHERE path=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); });
    ASSERT(run != StatementRun::Failed);
}

// Stores a value under its kind. The kind goes into the table as its integer, so renumbering
// NoteKind would attach existing rows to other kinds.
void SyncJournalDb::setNote(NoteKind kind, const QString &value)
{
    const auto run = runOnce(Key::SetNoteQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO notes (kind, value) VALUES (?1, ?2);"), [&](SqlQuery &query) {
            query.bindValue(1, static_cast<int>(kind));
            query.bindValue(2, value);
        });
    ASSERT(run != StatementRun::Failed);
}

// Returns the values of one kind, ordered by the database so that the result does not depend on
// the order of insertion. No notes and a failure both give an empty list.
QStringList SyncJournalDb::notes(NoteKind kind)
{
    QStringList res;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return res;
    const auto query = _queryManager.get(
        Key::GetNotesQuery, QByteArrayLiteral("SELECT value FROM notes WHERE kind=?1 ORDER BY value;"), _db);
    ASSERT(query);
    if (!query)
        return res;
    query->bindValue(1, static_cast<int>(kind));
    if (!query->exec())
        return res;
    forever
    {
        const auto next = query->next();
        if (!next.succeeded)
            return {};
        if (!next.hasRow)
            break;
        res.append(query->stringValue(0));
    }
    return res;
}

// Removes a single value; the other notes of the same kind stay. deleteNotes() clears the whole
// kind.
void SyncJournalDb::deleteNote(NoteKind kind, const QString &value)
{
    const auto run = runOnce(
        Key::DeleteNoteQuery, QByteArrayLiteral("DELETE FROM notes WHERE kind=?1 AND value=?2;"), [&](SqlQuery &query) {
            query.bindValue(1, static_cast<int>(kind));
            query.bindValue(2, value);
        });
    ASSERT(run != StatementRun::Failed);
}

void SyncJournalDb::deleteNotes(NoteKind kind)
{
    const auto run = runOnce(Key::DeleteNotesQuery, QByteArrayLiteral("DELETE FROM notes WHERE kind=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, static_cast<int>(kind)); });
    ASSERT(run != StatementRun::Failed);
}

} // namespace TBK
