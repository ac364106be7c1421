#pragma once

#include "dodadlib.h"

#include <QSet>
#include <QString>

struct sqlite3;

namespace TBK {

class SqlQuery;

/// One SQLite connection. Keeps the last error, retries busy databases through
/// SQLite's busy time-out and finalizes every statement before it closes.
class DODAD_EXPORT SqlDatabase
{
    Q_DISABLE_COPY(SqlDatabase)
public:
    enum class CheckDbResult {
        Healthy = 0,
        PrepareFailed = 1,
        ExecFailed = 2,
        CheckFailed = 3,
    };

    SqlDatabase() = default;
    ~SqlDatabase();

    bool isOpen() const { return _db != nullptr; }
    /// Opens or creates the file. A file that SQLite reports as damaged is
    /// deleted with its side files and created anew; a file that is only busy,
    /// locked or unreadable for another reason is kept and the open fails.
    bool openOrCreateReadWrite(const QString &filename);
    /// Opens an existing file read-only; a damaged file is never deleted.
    bool openReadOnly(const QString &filename);
    bool transaction();
    bool commit();
    void close();
    QString error() const { return _error; }
    int errorId() const { return _errId; }
    sqlite3 *sqliteDb() const { return _db; }

private:
    friend class SqlQuery;

    bool openHelper(const QString &filename, int sqliteFlags);
    CheckDbResult checkDb();
    bool execSimple(const char *sql);

    sqlite3 *_db = nullptr;
    QString _error;
    int _errId = 0;
    QSet<SqlQuery *> _possibleLeakingQueries;
};

} // namespace TBK
