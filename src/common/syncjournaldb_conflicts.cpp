// The journal's conflict and case-clash records.
#include "syncjournaldb_p.h"

#include "utility.h"

namespace TBK {

// ---- Conflicts and case clashes

namespace {
// Expects the path as column 0 and the four base values after it. Both case-clash lookups select
// in this order; conflictRecord does not select the path and so reads its columns itself.
void readConflictRow(ConflictRecord &entry, const SqlQuery &query)
{
    entry.path = query.baValue(0);
    entry.baseFileId = query.baValue(1);
    entry.baseModtime = static_cast<qint64>(query.int64Value(2));
    entry.baseEtag = query.baValue(3);
    entry.basePath = query.baValue(4);
}

// Serves the conflicts and the caseconflicts table alike, because both INSERT statements name the
// same five columns in the same order. A column added to one table only needs a binding of its
// own.
void bindConflictRecord(SqlQuery &query, const ConflictRecord &record)
{
    query.bindValue(1, record.path);
    query.bindValue(2, record.baseFileId);
    query.bindValue(3, record.baseModtime);
    query.bindValue(4, record.baseEtag);
    query.bindValue(5, record.basePath);
}
} // namespace

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    ConflictRecord entry;
    const auto found = lookupOneRow(
        Key::GetConflictRecordQuery,
        QByteArrayLiteral("SELECT baseFileId, baseModtime, baseEtag, basePath FROM conflicts WHERE path=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); },
        [&](const SqlQuery &query) {
            // The path is the search key and is not selected, so the indexes here are one lower
            // than in readConflictRow: baseFileId is column 0, not 1.
            entry.path = path;
            entry.baseFileId = query.baValue(0);
            entry.baseModtime = static_cast<qint64>(query.int64Value(1));
            entry.baseEtag = query.baValue(2);
            entry.basePath = query.baValue(3);
        });
    // Only a statement that fails to run or step trips the assertion. Without a connection or
    // without a row the caller gets the record as it was constructed.
    ASSERT(found != RowLookup::Failed);
    return entry;
}

// Replaces a record already stored for the path as a whole, so all the base values have to be
// filled in, not just the changed ones.
void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    const auto run = runOnce(Key::SetConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) "
                          "VALUES (?1, ?2, ?3, ?4, ?5);"),
        [&](SqlQuery &query) { bindConflictRecord(query, record); });
    // A journal that cannot be opened gives NotConnected and passes here: the record is then not
    // stored, and the caller is not told.
    ASSERT(run != StatementRun::Failed);
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    const auto run = runOnce(Key::DeleteConflictRecordQuery, QByteArrayLiteral("DELETE FROM conflicts WHERE path=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); });
    // Deleting a path that has no record also counts as done.
    ASSERT(run != StatementRun::Failed);
}

// An empty list means either that there are no conflicts or that the journal could not be read.
QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QByteArrayList paths;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return paths;

    SqlQuery query(_db);
    query.prepare("SELECT path FROM conflicts");
    const bool executed = query.exec();
    ASSERT(executed);
    if (!executed)
        return paths;
    while (query.next().hasRow)
        paths.append(query.baValue(0));
    return paths;
}

// Prefers the file id over the name: if the conflict record holds the id 42 and the file record
// with that id now has the path docs/new.txt, that path is returned, even when the file was
// renamed after the conflict arose. Only when this gives nothing is the name taken apart.
QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const auto conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid()) {
        // When several records share the id, the last one with a path wins. An empty id calls back
        // for no record and still returns true.
        const bool found = getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &record) {
            if (!record._path.isEmpty())
                result = record._path;
        });
        // False stands for a database error; an id that no record holds does not lead here.
        if (!found)
            qCWarning(lcDb) << "conflictFileBaseName failed to getFileRecordsByFileId: " << conflictName;
    }

    // Reached without a conflict record, without a file record for its id, or after an error, so
    // the caller gets an answer worked out from the name alone.
    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

void SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    const auto run = runOnce(Key::SetCaseClashConflictRecordQuery,
        QByteArrayLiteral("INSERT OR REPLACE INTO caseconflicts (path, baseFileId, baseModtime, baseEtag, basePath) "
                          "VALUES (?1, ?2, ?3, ?4, ?5);"),
        [&](SqlQuery &query) { bindConflictRecord(query, record); });
    ASSERT(run != StatementRun::Failed);
}

// Looks up by the path of the file that the clash was about, not by the path of the clashing copy.
// One row is read, so if several copies share a base path, just one of them is returned.
ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &baseNamePath)
{
    ConflictRecord entry;
    const auto found = lookupOneRow(
        Key::GetCaseClashConflictRecordQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts "
                          "WHERE basePath=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, baseNamePath); },
        [&](const SqlQuery &query) { readConflictRow(entry, query); });
    ASSERT(found != RowLookup::Failed);
    return entry;
}

// The counterpart to caseConflictRecordByBasePath, for a caller that knows the copy's own path. It
// selects the same columns so that readConflictRow fits both.
ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    ConflictRecord entry;
    const auto found = lookupOneRow(
        Key::GetCaseClashConflictRecordByPathQuery,
        QByteArrayLiteral("SELECT path, baseFileId, baseModtime, baseEtag, basePath FROM caseconflicts "
                          "WHERE path=?1;"),
        [&](SqlQuery &query) { query.bindValue(1, path); },
        [&](const SqlQuery &query) { readConflictRow(entry, query); });
    ASSERT(found != RowLookup::Failed);
    return entry;
}

void SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    const auto run =
        runOnce(Key::DeleteCaseClashConflictRecordQuery, QByteArrayLiteral("DELETE FROM caseconflicts WHERE path=?1;"),
            [&](SqlQuery &query) { query.bindValue(1, path); });
    ASSERT(run != StatementRun::Failed);
}

QByteArrayList SyncJournalDb::caseClashConflictRecordPaths()
{
    QByteArrayList paths;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return paths;
    // The prepared statement is shared by all calls with this key, so the lock has to be held
    // until the last row is read.
    const auto query = _queryManager.get(
        Key::GetAllCaseClashConflictPathQuery, QByteArrayLiteral("SELECT path FROM caseconflicts;"), _db);
    ASSERT(query);
    if (!query)
        return paths;
    const bool executed = query->exec();
    ASSERT(executed);
    if (!executed)
        return paths;
    while (query->next().hasRow)
        paths.append(query->baValue(0));
    return paths;
}

} // namespace TBK
