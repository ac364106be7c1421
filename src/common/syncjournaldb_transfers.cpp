// The journal's resume records of downloads, uploads and polled uploads.
#include "syncjournaldb_p.h"

namespace TBK {

// ---- Resume data

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    // The callback sets _valid only once a row was read, so callers can tell a stored record from
    // no record by that flag.
    DownloadInfo res;
    lookupOneRow(
        Key::GetDownloadInfoQuery,
        QByteArrayLiteral("SELECT tmpfile, etag, errorcount FROM downloadinfo WHERE path=?1"),
        [&](SqlQuery &query) { query.bindValue(1, file); },
        [&](const SqlQuery &query) {
            res._tmpfile = query.stringValue(0);
            res._etag = query.baValue(1);
            res._errorCount = query.intValue(2);
            res._valid = true;
        });
    return res;
}

// Writes or deletes, depending on _valid: passing an invalid record is how a caller removes the
// file's entry. Failures are not reported.
void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // A valid record is written whole, so a caller changing only the error count must first load
    // the rest with getDownloadInfo(), or the temporary file and etag are lost.
    if (i._valid) {
        const auto query = _queryManager.get(Key::SetDownloadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO downloadinfo (path, tmpfile, etag, errorcount) "
                              "VALUES ( ?1 , ?2, ?3, ?4 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._tmpfile);
        query->bindValue(3, i._etag);
        query->bindValue(4, i._errorCount);
        query->exec();
    } else {
        const auto query = _queryManager.get(Key::DeleteDownloadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

// Removes the records whose path is not in keep and returns them. With rows a, b and c and keep
// holding b, the result describes a and c, and only b stays in the table. The returned records
// carry no path, only the temporary file, etag and error count.
QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QVector<DownloadInfo> empty_result;
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return empty_result;

    SqlQuery query(_db);
    // The tmpfile column is not selected in vain: the caller removes those files.
    query.prepare("SELECT tmpfile, etag, errorcount, path FROM downloadinfo");
    if (!query.exec())
        return empty_result;

    // Paths are gathered first and deleted after the loop, since SQLite does not define what a
    // running SELECT returns when rows of its table are changed under it.
    QStringList superfluousPaths;
    QVector<DownloadInfo> deleted_entries;
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return empty_result;
        if (!next.hasRow)
            break;
        const QString file = query.stringValue(3);
        if (!keep.contains(file)) {
            superfluousPaths.append(file);
            DownloadInfo info;
            info._tmpfile = query.stringValue(0);
            info._etag = query.baValue(1);
            info._errorCount = query.intValue(2);
            info._valid = true;
            deleted_entries.append(info);
        }
    }

    {
        // When the deletion fails the result is empty, so the caller does not remove temporary
        // files that rows in the table may still name.
        const auto deleteQuery = _queryManager.get(Key::DeleteDownloadInfoQuery);
        if (!deleteBatch(*deleteQuery, superfluousPaths, QStringLiteral("downloadinfo")))
            return empty_result;
    }
    return deleted_entries;
}

// Returns false on any failure, so that an empty set can be trusted to mean that no download is
// recorded. A caller using the set to decide which files are left over must check the result
// first.
bool SyncJournalDb::downloadInfoTemporaryFiles(QSet<QString> *files)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return false;
    SqlQuery query(_db);
    query.prepare("SELECT tmpfile FROM downloadinfo");
    if (!query.exec())
        return false;
    // Filled apart from the caller's set, which is assigned only after the last row. On failure
    // *files keeps its former content.
    QSet<QString> found;
    forever
    {
        const auto next = query.next();
        if (!next.succeeded)
            return false;
        if (!next.hasRow)
            break;
        found.insert(query.stringValue(0));
    }
    *files = found;
    return true;
}

// Gives 0 for an empty table and also when the count could not be read; only the second case goes
// through sqlFail, apart from a missing connection.
int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return 0;
    SqlQuery query("SELECT count(*) FROM downloadinfo", _db);
    // count(*) yields one row even for an empty table, so a missing row here is a failure.
    if (!query.exec() || !query.next().hasRow) {
        sqlFail(QStringLiteral("Count number of downloadinfo entries failed"), query);
        return 0;
    }
    return query.intValue(0);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    UploadInfo res;
    // The columns are read by position, so a change to this list has to be matched by the indexes
    // in the callback.
    lookupOneRow(
        Key::GetUploadInfoQuery,
        QByteArrayLiteral("SELECT chunk, transferid, errorcount, size, modtime, contentChecksum, inode, ctime FROM "
                          "uploadinfo WHERE path=?1"),
        [&](SqlQuery &query) { query.bindValue(1, file); },
        [&](const SqlQuery &query) {
            res._chunk = query.intValue(0);
            // Read as 64 bits and then narrowed, because an unsigned id such as 3000000000 does
            // not fit a signed 32-bit int.
            res._transferid = static_cast<uint>(query.int64Value(1));
            res._errorCount = query.intValue(2);
            res._size = static_cast<qint64>(query.int64Value(3));
            res._modtime = static_cast<qint64>(query.int64Value(4));
            res._contentChecksum = query.baValue(5);
            // Undoes the cast made in setUploadInfo(): a stored -1 becomes 18446744073709551615
            // again.
            res._inode = static_cast<quint64>(query.int64Value(6));
            res._ctime = static_cast<qint64>(query.int64Value(7));
            res._valid = true;
        });
    return res;
}

// Follows the same rule as setDownloadInfo(): a valid record replaces the row, an invalid one
// deletes it.
void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    if (i._valid) {
        const auto query = _queryManager.get(Key::SetUploadInfoQuery,
            QByteArrayLiteral("INSERT OR REPLACE INTO uploadinfo "
                              "(path, chunk, transferid, errorcount, size, modtime, contentChecksum, inode, ctime) "
                              "VALUES ( ?1 , ?2, ?3 , ?4 ,  ?5, ?6 , ?7, ?8, ?9 )"),
            _db);
        if (!query)
            return;
        query->bindValue(1, file);
        query->bindValue(2, i._chunk);
        query->bindValue(3, i._transferid);
        query->bindValue(4, i._errorCount);
        query->bindValue(5, i._size);
        query->bindValue(6, i._modtime);
        query->bindValue(7, i._contentChecksum);
        // SQLite integers are signed 64-bit. An inode above 9223372036854775807 is stored as a
        // negative number, with its bits unchanged.
        query->bindValue(8, static_cast<qint64>(i._inode));
        query->bindValue(9, i._ctime);
        query->exec();
    } else {
        const auto query = _queryManager.get(Key::DeleteUploadInfoQuery);
        query->bindValue(1, file);
        query->exec();
    }
}

// Drops the upload records whose path is not in keep and returns their transfer ids. The caller
// needs them from here, since the journal no longer knows them once the rows are gone.
QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker locker(&_mutex);
    QVector<uint> ids;
    if (!checkConnect())
        return ids;

    SqlQuery query(_db);
    query.prepare("SELECT path,transferid FROM uploadinfo");
    if (!query.exec())
        return ids;

    QStringList superfluousPaths;
    while (query.next().hasRow) {
        const QString file = query.stringValue(0);
        if (!keep.contains(file)) {
            superfluousPaths.append(file);
            ids.append(static_cast<uint>(query.intValue(1)));
        }
    }

    // Runs after the SELECT has been read through, for the same reason as in
    // getAndDeleteStaleDownloadInfos().
    const auto deleteUploadInfoQuery = _queryManager.get(Key::DeleteUploadInfoQuery);
    deleteBatch(*deleteUploadInfoQuery, superfluousPaths, QStringLiteral("uploadinfo"));
    return ids;
}

// Returns the polled uploads in no particular order, as the query has no ORDER BY. An empty list
// also stands for a failed query.
QVector<SyncJournalDb::PollInfo> SyncJournalDb::getPollInfos()
{
    QMutexLocker locker(&_mutex);
    QVector<PollInfo> res;
    if (!checkConnect())
        return res;

    SqlQuery query("SELECT path, modtime, filesize, pollpath FROM async_poll", _db);
    if (!query.exec())
        return res;
    while (query.next().hasRow) {
        PollInfo info;
        info._file = query.stringValue(0);
        info._modtime = static_cast<qint64>(query.int64Value(1));
        info._fileSize = static_cast<qint64>(query.int64Value(2));
        info._url = query.stringValue(3);
        res.append(info);
    }
    return res;
}

// Stores the poll job of a file or removes it; the url decides which.
void SyncJournalDb::setPollInfo(const PollInfo &info)
{
    QMutexLocker locker(&_mutex);
    if (!checkConnect())
        return;

    // An empty url leaves nothing to poll, so it serves as the sign to delete. A caller ending a
    // job needs to fill in only _file and leave _url empty.
    if (info._url.isEmpty()) {
        qCDebug(lcDb) << "Deleting Poll job" << info._file;
        SqlQuery query("DELETE FROM async_poll WHERE path=?", _db);
        query.bindValue(1, info._file);
        if (!query.exec())
            sqlFail(QStringLiteral("setPollInfo DELETE FROM async_poll"), query);
    } else {
        SqlQuery query(
            "INSERT OR REPLACE INTO async_poll (path, modtime, filesize, pollpath) VALUES( ? , ? , ? , ? )", _db);
        // Plain question marks are numbered from 1, left to right, so these binds must follow the
        // column order above.
        query.bindValue(1, info._file);
        query.bindValue(2, info._modtime);
        query.bindValue(3, info._fileSize);
        query.bindValue(4, info._url);
        if (!query.exec())
            sqlFail(QStringLiteral("setPollInfo INSERT OR REPLACE INTO async_poll"), query);
    }
}

// The path is not part of the record, so the records of two different files are equal when these
// four fields agree.
bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._etag == rhs._etag && lhs._tmpfile == rhs._tmpfile &&
        lhs._valid == rhs._valid;
}

// Every field that getUploadInfo() fills is compared. A new column needs a place here too, or a
// change in it would go unnoticed.
bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs)
{
    return lhs._errorCount == rhs._errorCount && lhs._chunk == rhs._chunk && lhs._modtime == rhs._modtime &&
        lhs._valid == rhs._valid && lhs._size == rhs._size && lhs._transferid == rhs._transferid &&
        lhs._contentChecksum == rhs._contentChecksum && lhs._inode == rhs._inode && lhs._ctime == rhs._ctime;
}

} // namespace TBK
