/*
 * Lends out statements from one slot per key and resets each when its handle is destroyed. Handles
 * for the same key share one statement, so they must not overlap.
 */
#include "preparedsqlquerymanager.h"

#include "asserts.h"
#include "filesystembase.h"
#include "sqldatabase.h"
#include "utility.h"

namespace TBK {

PreparedSqlQuery::PreparedSqlQuery(SqlQuery *query, bool ok)
    : _query(query)
    , _ok(ok)
{ }

PreparedSqlQuery::~PreparedSqlQuery()
{
    _query->reset_and_clear_bindings();
}

const PreparedSqlQuery PreparedSqlQueryManager::get(Key key)
{
    auto &query = _queries[key];
    ENFORCE(query._stmt, "statement was never prepared");
    return PreparedSqlQuery(&query, true);
}

const PreparedSqlQuery PreparedSqlQueryManager::get(Key key, const QByteArray &sql, SqlDatabase &db)
{
    auto &query = _queries[key];
    // An unused slot has no database yet; the first use ties it to one.
    ENFORCE(!query._sqldb || &db == query._sqldb, "statement belongs to another database");
    if (!query._stmt) {
        query._sqldb = &db;
        query._db = db.sqliteDb();
        // prepare() returns 0 on success.
        return PreparedSqlQuery(&query, query.prepare(sql) == 0);
    }
    return PreparedSqlQuery(&query, true);
}

} // namespace TBK
