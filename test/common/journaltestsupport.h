#pragma once

// What the journal's tests share: a record with every field set, and a plain SQLite
// connection on a journal file.

#include "syncjournaldb.h"

#include <QDebug>
#include <QStringList>

#include <sqlite3.h>

namespace JournalTest {

inline TBK::SyncJournalFileRecord makeRecord(
    const QByteArray &path, DOdadEnums::ItemType type = DOdadEnums::ItemTypeFile, const QByteArray &etag = "etag")
{
    TBK::SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._etag = etag;
    rec._fileId = "id:" + path;
    rec._inode = static_cast<quint64>(qHash(path)) + 1;
    rec._modtime = 1714650000;
    rec._fileSize = 42;
    rec._remotePerm = TBK::RemotePermissions::fromDbValue("WDNVR");
    return rec;
}

// A plain SQLite connection on a journal file, for looking at what the journal wrote.
class RawDb
{
public:
    explicit RawDb(const QString &path)
    {
        if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK)
            qWarning() << "cannot open" << path << sqlite3_errmsg(_db);
    }
    ~RawDb() { sqlite3_close(_db); }

    bool exec(const QByteArray &sql) { return sqlite3_exec(_db, sql.constData(), nullptr, nullptr, nullptr) == 0; }

    // Every row, its columns joined by "|".
    QStringList rows(const QByteArray &sql)
    {
        QStringList result;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_db, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK) {
            qWarning() << "cannot prepare" << sql << sqlite3_errmsg(_db);
            return {QStringLiteral("<error>")};
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList columns;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                columns.append(QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))));
            result.append(columns.join(QLatin1Char('|')));
        }
        sqlite3_finalize(stmt);
        return result;
    }

    sqlite3 *_db = nullptr;
};

} // namespace JournalTest
