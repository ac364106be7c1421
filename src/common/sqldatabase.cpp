#include "sqldatabase.h"

#include "asserts.h"
#include "filesystembase.h"
#include "sqlquery.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcSqlDatabase, "pellaris.sync.database.sql", QtInfoMsg)

namespace TBK {

namespace {
constexpr int busyTimeoutMsec = 5000;
constexpr qint64 minimumFreeSpaceForCheck = 1000 * 1000;

// The codes by which SQLite says that a file is damaged or not a database at
// all. Only these justify throwing a journal away.
bool isCorruptionCode(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}
} // namespace

SqlDatabase::~SqlDatabase()
{
    close();
}

bool SqlDatabase::openHelper(const QString &filename, int sqliteFlags)
{
    if (isOpen())
        return true;

    sqliteFlags |= SQLITE_OPEN_NOMUTEX;
    _errId = sqlite3_open_v2(filename.toUtf8().constData(), &_db, sqliteFlags, nullptr);

    if (_errId != SQLITE_OK) {
        _error = QString::fromUtf8(_db ? sqlite3_errmsg(_db) : sqlite3_errstr(_errId));
        qCWarning(lcSqlDatabase) << "Error:" << _error << "for" << filename;
        if (_errId == SQLITE_CANTOPEN && _db) {
            qCWarning(lcSqlDatabase) << "CANTOPEN extended errcode: " << sqlite3_extended_errcode(_db);
            qCWarning(lcSqlDatabase) << "CANTOPEN system errno: " << sqlite3_system_errno(_db);
        }
        // SQLite hands out a handle even when opening failed; it must be closed.
        if (_db) {
            sqlite3_close(_db);
            _db = nullptr;
        }
        return false;
    }

    if (!_db) {
        qCWarning(lcSqlDatabase) << "Error: no database for" << filename;
        return false;
    }

    sqlite3_busy_timeout(_db, busyTimeoutMsec);
    return true;
}

SqlDatabase::CheckDbResult SqlDatabase::checkDb()
{
    // The statement must be finished before any close, so it lives in this scope only.
    SqlQuery quick_check(*this);

    if (quick_check.prepare("PRAGMA quick_check;", /*allow_failure=*/true) != SQLITE_OK) {
        qCWarning(lcSqlDatabase) << "Error preparing quick_check on database";
        _errId = quick_check.errorId();
        _error = quick_check.error();
        // A file that is not a database cannot even be prepared on.
        return isCorruptionCode(_errId) ? CheckDbResult::CheckFailed : CheckDbResult::PrepareFailed;
    }

    if (!quick_check.exec()) {
        qCWarning(lcSqlDatabase) << "Error running quick_check on database";
        _errId = quick_check.errorId();
        _error = quick_check.error();
        return CheckDbResult::ExecFailed;
    }

    // A step that fails says nothing about the file unless SQLite calls it
    // damaged: a busy or locked journal is healthy and must be kept.
    const auto step = quick_check.next();
    if (!step.succeeded || !step.hasRow) {
        _errId = quick_check.errorId();
        _error = quick_check.error();
        if (isCorruptionCode(_errId)) {
            qCWarning(lcSqlDatabase) << "quick_check returned failure:" << _error;
            return CheckDbResult::CheckFailed;
        }
        qCWarning(lcSqlDatabase) << "Error running quick_check on database" << _errId << _error;
        return CheckDbResult::ExecFailed;
    }

    const QString result = quick_check.stringValue(0);
    if (result != QLatin1String("ok")) {
        qCWarning(lcSqlDatabase) << "quick_check returned failure:" << result;
        return CheckDbResult::CheckFailed;
    }
    return CheckDbResult::Healthy;
}

bool SqlDatabase::openOrCreateReadWrite(const QString &filename)
{
    if (isOpen())
        return true;

    if (!openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        return false;

    const auto checkResult = checkDb();
    switch (checkResult) {
    case CheckDbResult::Healthy:
        return true;
    case CheckDbResult::PrepareFailed: {
        const qint64 freeSpace = Utility::freeDiskSpace(QFileInfo(filename).dir().absolutePath());
        if (freeSpace != -1 && freeSpace < minimumFreeSpaceForCheck) {
            qCCritical(lcSqlDatabase) << "Can't prepare consistency check and disk space is low:" << freeSpace;
        } else if (_errId == SQLITE_CANTOPEN) {
            qCCritical(lcSqlDatabase) << "Can't open db to prepare consistency check, aborting";
        } else {
            qCCritical(lcSqlDatabase) << "Can't prepare consistency check, keeping the database" << filename << _errId
                                      << _error;
        }
        close();
        return false;
    }
    case CheckDbResult::ExecFailed:
        qCCritical(lcSqlDatabase) << "Can't run consistency check, keeping the database" << filename << _errId
                                  << _error;
        close();
        return false;
    case CheckDbResult::CheckFailed:
        break;
    }

    qCCritical(lcSqlDatabase) << "Consistency check failed, removing broken db" << filename;
    close();
    // The side files belong to the broken database; left behind, a write-ahead
    // log could be replayed into the new, empty file.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString name = filename + QLatin1String(suffix);
        QString error;
        if (FileSystem::fileExists(name) && !FileSystem::remove(name, &error))
            qCWarning(lcSqlDatabase) << "Could not remove" << name << error;
    }
    return openHelper(filename, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

bool SqlDatabase::openReadOnly(const QString &filename)
{
    if (isOpen())
        return true;

    if (!openHelper(filename, SQLITE_OPEN_READONLY))
        return false;

    if (checkDb() != CheckDbResult::Healthy) {
        qCWarning(lcSqlDatabase) << "Consistency check failed in readonly mode, giving up" << filename;
        close();
        return false;
    }
    return true;
}

bool SqlDatabase::execSimple(const char *sql)
{
    if (!_db)
        return false;
    _errId = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (_errId != SQLITE_OK && _errId != SQLITE_ROW && _errId != SQLITE_DONE)
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
    return _errId == SQLITE_OK;
}

bool SqlDatabase::transaction()
{
    return execSimple("BEGIN");
}

bool SqlDatabase::commit()
{
    return execSimple("COMMIT");
}

void SqlDatabase::close()
{
    if (!_db)
        return;

    // Finishing a query removes it from the set, so walk a copy.
    const auto queries = _possibleLeakingQueries;
    for (SqlQuery *q : queries)
        q->finish();
    _possibleLeakingQueries.clear();

    _errId = sqlite3_close(_db);
    if (_errId != SQLITE_OK && _errId != SQLITE_ROW && _errId != SQLITE_DONE)
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
    if (_errId != SQLITE_OK)
        qCWarning(lcSqlDatabase) << "Closing database failed" << _error;
    _db = nullptr;
}

} // namespace TBK
