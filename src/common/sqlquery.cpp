#include "sqlquery.h"

#include "asserts.h"
#include "filesystembase.h"
#include "sqldatabase.h"
#include "utility.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QTime>

#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcSqlQuery, "pellaris.sync.database.sql", QtInfoMsg)

namespace TBK {

namespace {
// One pause is 100000 microseconds, so twenty of them add 2 seconds, on top of the busy time-out
// that SqlDatabase sets on the connection.
constexpr int maxBusyRetries = 20;
constexpr int busyRetryDelayUsec = 100000;

bool isBusyOrLocked(int rc)
{
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// SQLITE_ROW (100) and SQLITE_DONE (101) are not zero but report success, so a plain comparison
// with SQLITE_OK would take them for errors.
bool isErrorCode(int rc)
{
    return rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE;
}

bool startsWithNoCase(const QByteArray &text, const char *word, int length)
{
    return text.size() >= length && qstrnicmp(text.constData(), word, static_cast<uint>(length)) == 0;
}
} // namespace

SqlQuery::SqlQuery(SqlDatabase &db)
    : _sqldb(&db)
    , _db(db.sqliteDb())
{ }

SqlQuery::SqlQuery(const QByteArray &sql, SqlDatabase &db)
    : _sqldb(&db)
    , _db(db.sqliteDb())
{
    prepare(sql);
}

SqlQuery::~SqlQuery()
{
    if (_stmt)
        finish();
}

void SqlQuery::storeError(int code)
{
    _errId = code;
    if (isErrorCode(code))
        _error = QString::fromUtf8(_db ? sqlite3_errmsg(_db) : sqlite3_errstr(code));
}

// An earlier statement is finalized first, so one object can be prepared again with other text;
// its bindings are lost.
int SqlQuery::prepare(const QByteArray &sql, bool allow_failure)
{
    _sql = sql.trimmed();
    if (_stmt)
        finish();
    if (_sql.isEmpty())
        return _errId;

    // The connection may have been closed and opened again since this query was bound.
    _db = _sqldb ? _sqldb->sqliteDb() : nullptr;
    if (!_db) {
        _errId = SQLITE_MISUSE;
        _error = QStringLiteral("database is not open");
        qCWarning(lcSqlQuery) << "Sqlite prepare statement error:" << _error << "in" << _sql;
        return _errId;
    }

    int rc = sqlite3_prepare_v2(_db, _sql.constData(), -1, &_stmt, nullptr);
    for (int attempt = 1; isBusyOrLocked(rc) && attempt < maxBusyRetries; ++attempt) {
        Utility::usleep(busyRetryDelayUsec);
        rc = sqlite3_prepare_v2(_db, _sql.constData(), -1, &_stmt, nullptr);
    }
    _errId = rc;

    if (rc != SQLITE_OK) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        qCWarning(lcSqlQuery) << "Sqlite prepare statement error:" << _error << "in" << _sql;
        // SQLITE_ERROR is what SQLite answers for text that does not compile (syntax,
        // unknown table or column). Busy, locked, I/O and damaged-file codes come from
        // the database's state and are left to the caller.
        const bool textFault = (rc & 0xff) == SQLITE_ERROR;
        ENFORCE(allow_failure || !textFault, "SQLITE Prepare error");
        return rc;
    }

    ASSERT(_stmt);
    if (_sqldb)
        _sqldb->_possibleLeakingQueries.insert(this);
    return 0;
}

// Goes by the first six letters of the trimmed text, whatever their case: "select 1" counts, while
// a query that begins with WITH does not and is stepped by exec() itself.
bool SqlQuery::isSelect() const
{
    return startsWithNoCase(_sql, "SELECT", 6);
}

bool SqlQuery::isPragma() const
{
    return startsWithNoCase(_sql, "PRAGMA", 6);
}

bool SqlQuery::exec()
{
    if (!_stmt) {
        qCWarning(lcSqlQuery) << "Can't exec query, statement unprepared.";
        return false;
    }

    // The caller steps SELECT and PRAGMA statements itself through next().
    if (isSelect() || isPragma())
        return true;

    int rc = SQLITE_OK;
    int retries = 0;
    do {
        rc = sqlite3_step(_stmt);
        if (rc == SQLITE_LOCKED) {
            // sqlite3_reset() returns the code of the step that failed, so rc stays SQLITE_LOCKED
            // and the loop goes on with the statement back at its start.
            rc = sqlite3_reset(_stmt);
            ++retries;
            Utility::usleep(busyRetryDelayUsec);
        } else if (rc == SQLITE_BUSY) {
            ++retries;
            Utility::usleep(busyRetryDelayUsec);
        }
    } while (retries < maxBusyRetries && isBusyOrLocked(rc));

    _errId = rc;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        qCWarning(lcSqlQuery) << "Sqlite exec statement error:" << rc << _error << "in" << _sql;
        if (rc == SQLITE_IOERR) {
            qCWarning(lcSqlQuery) << "IOERR extended errcode: " << sqlite3_extended_errcode(_db);
            qCWarning(lcSqlQuery) << "IOERR system errno: " << sqlite3_system_errno(_db);
        }
    }
    return rc == SQLITE_DONE;
}

// succeeded without hasRow is the normal end of the rows; both false means that the step failed or
// the query was never prepared.
SqlQuery::NextResult SqlQuery::next()
{
    NextResult result;
    if (!_stmt) {
        qCWarning(lcSqlQuery) << "Can't step query, statement unprepared.";
        return result;
    }

    // Only the first step after a reset may be retried: a running statement
    // would lose its position.
    const bool firstStep = !sqlite3_stmt_busy(_stmt);
    int rc = sqlite3_step(_stmt);
    for (int attempt = 0; firstStep && isBusyOrLocked(rc) && attempt < maxBusyRetries; ++attempt) {
        sqlite3_reset(_stmt);
        Utility::usleep(busyRetryDelayUsec);
        rc = sqlite3_step(_stmt);
    }

    _errId = rc;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        result.succeeded = true;
        result.hasRow = rc == SQLITE_ROW;
    } else {
        _error = QString::fromUtf8(sqlite3_errmsg(_db));
        qCWarning(lcSqlQuery) << "Sqlite step statement error:" << rc << _error << "in" << _sql;
    }
    return result;
}

void SqlQuery::bindValue(int pos, const QByteArray &value)
{
    bindValueInternal(pos, QVariant(value));
}

// Positions start at 1, as in ?1. Strings and bytes are passed as SQLITE_TRANSIENT, so SQLite
// makes its own copy and the local variables here may go out of scope before the statement runs.
void SqlQuery::bindValueInternal(int pos, const QVariant &value)
{
    if (!_stmt) {
        ASSERT(false);
        return;
    }

    int res = SQLITE_OK;
    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        res = sqlite3_bind_int(_stmt, pos, value.toInt());
        break;
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        res = sqlite3_bind_int64(_stmt, pos, value.toLongLong());
        break;
    case QMetaType::Double:
        res = sqlite3_bind_double(_stmt, pos, value.toDouble());
        break;
    case QMetaType::QString: {
        const QString str = value.toString();
        if (str.isNull()) {
            res = sqlite3_bind_null(_stmt, pos);
        } else {
            res = sqlite3_bind_text16(
                _stmt, pos, str.utf16(), str.size() * static_cast<int>(sizeof(QChar)), SQLITE_TRANSIENT);
        }
        break;
    }
    case QMetaType::QByteArray: {
        const QByteArray ba = value.toByteArray();
        // Bytes go in as text, not as a blob, and a null array becomes an empty string, unlike a
        // null QString, which is stored as NULL.
        res = sqlite3_bind_text(_stmt, pos, ba.constData(), ba.size(), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QTime: {
        const QString str = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"));
        res = sqlite3_bind_text16(
            _stmt, pos, str.utf16(), str.size() * static_cast<int>(sizeof(QChar)), SQLITE_TRANSIENT);
        break;
    }
    case QMetaType::QDateTime: {
        const QString str = value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
        res = sqlite3_bind_text16(
            _stmt, pos, str.utf16(), str.size() * static_cast<int>(sizeof(QChar)), SQLITE_TRANSIENT);
        break;
    }
    default: {
        const QString str = value.toString();
        res = sqlite3_bind_text16(
            _stmt, pos, str.utf16(), str.size() * static_cast<int>(sizeof(QChar)), SQLITE_TRANSIENT);
        break;
    }
    }
    if (res != SQLITE_OK) {
        qCWarning(lcSqlQuery) << "ERROR binding SQL value:" << value << "error:" << res;
    }
    ASSERT(res == 0);
}

QString SqlQuery::stringValue(int index) const
{
    // The text is fetched before its size, because this call converts the column to UTF-16 and the
    // size must be that of the converted text. Six bytes give three QChars; NULL gives a null
    // string.
    const auto *data = static_cast<const QChar *>(sqlite3_column_text16(_stmt, index));
    if (!data)
        return QString();
    return QString(data, sqlite3_column_bytes16(_stmt, index) / static_cast<int>(sizeof(QChar)));
}

QByteArray SqlQuery::baValue(int index) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, index));
    return QByteArray(data, sqlite3_column_bytes(_stmt, index));
}

int SqlQuery::intValue(int index) const
{
    return sqlite3_column_int(_stmt, index);
}

quint64 SqlQuery::int64Value(int index) const
{
    return static_cast<quint64>(sqlite3_column_int64(_stmt, index));
}

bool SqlQuery::nullValue(int index) const
{
    return sqlite3_column_type(_stmt, index) == SQLITE_NULL;
}

// SQLite counts for the connection, not for this statement, so the number has to be read before
// another query changes data.
int SqlQuery::numRowsAffected() const
{
    return _db ? sqlite3_changes(_db) : 0;
}

// A second call does nothing, so both SqlDatabase::close() and the destructor can run it. The
// statement has to be finalized while the connection is open, since sqlite3_close() refuses to
// close one with unfinished statements.
void SqlQuery::finish()
{
    if (!_stmt)
        return;
    storeError(sqlite3_finalize(_stmt));
    _stmt = nullptr;
    if (_sqldb)
        _sqldb->_possibleLeakingQueries.remove(this);
}

// SQLite's reset keeps the bound values, so they are cleared separately; a parameter left unbound
// in the next run is then NULL rather than the value of the run before.
void SqlQuery::reset_and_clear_bindings()
{
    if (!_stmt)
        return;
    storeError(sqlite3_reset(_stmt));
    storeError(sqlite3_clear_bindings(_stmt));
}

} // namespace TBK
