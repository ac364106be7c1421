#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace TBK {

class SqlDatabase;
class PreparedSqlQueryManager;

/// One prepared SQLite statement of a SqlDatabase.
///
/// exec() runs statements that change data; SELECT and PRAGMA statements are
/// stepped by the caller through next().
class DODAD_EXPORT SqlQuery
{
    Q_DISABLE_COPY(SqlQuery)
public:
    struct NextResult
    {
        bool succeeded = false;
        bool hasRow = false;
    };

    SqlQuery() = default;
    explicit SqlQuery(SqlDatabase &db);
    SqlQuery(const QByteArray &sql, SqlDatabase &db);
    ~SqlQuery();

    /// Returns SQLite's result code, 0 on success. Without allow_failure a
    /// statement whose text does not compile ends the process; a statement that
    /// cannot be prepared because of the database's state is only reported.
    int prepare(const QByteArray &sql, bool allow_failure = false);

    template<typename T> void bindValue(int pos, const T &value)
    {
        // An enum would reach the binder as an unknown type and be stored as text.
        static_assert(!std::is_enum<T>::value, "bind enumerations as integers");
        bindValueInternal(pos, QVariant::fromValue(value));
    }
    void bindValue(int pos, const QByteArray &value);

    bool exec();
    NextResult next();

    QString stringValue(int index) const;
    QByteArray baValue(int index) const;
    int intValue(int index) const;
    quint64 int64Value(int index) const;
    bool nullValue(int index) const;

    int numRowsAffected() const;
    QString error() const { return _error; }
    int errorId() const { return _errId; }
    QByteArray lastQuery() const { return _sql; }
    bool isSelect() const;
    bool isPragma() const;
    void reset_and_clear_bindings();

private:
    friend class SqlDatabase;
    friend class PreparedSqlQueryManager;

    void bindValueInternal(int pos, const QVariant &value);
    void finish();
    void storeError(int code);

    SqlDatabase *_sqldb = nullptr;
    sqlite3 *_db = nullptr;
    sqlite3_stmt *_stmt = nullptr;
    QString _error;
    int _errId = 0;
    QByteArray _sql;
};

} // namespace TBK
