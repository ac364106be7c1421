/*
 * Declares a store for counted client statuses that survives restarts. Records go in through the
 * setter, which does the counting, and are read or deleted all together. The last report time and
 * the status names hash are kept beside them. Construction can fail without an exception, so
 * isInitialized() has to be checked before use.
 */
#pragma once

#include "vedurazerlib.h"

#include "result.h"
#include "services/clientstatusreportingrecord.h"

#include <QRecursiveMutex>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

namespace TBK {

class Account;

/// The per-account store of counted trouble: a small SQLite file of its own.
class VEDURAZER_EXPORT ClientStatusReportingDatabase
{
public:
    explicit ClientStatusReportingDatabase(const Account *account);
    ~ClientStatusReportingDatabase();
    ClientStatusReportingDatabase(const ClientStatusReportingDatabase &) = delete;
    ClientStatusReportingDatabase &operator=(const ClientStatusReportingDatabase &) = delete;

    Result<void, QString> setClientStatusReportingRecord(const ClientStatusReportingRecord &record) const;
    QVector<ClientStatusReportingRecord> getClientStatusReportingRecords() const;
    Result<void, QString> deleteClientStatusReportingRecords() const;

    void setLastSentReportTimestamp(const quint64 timestamp) const;
    quint64 getLastSentReportTimestamp() const;

    Result<void, QString> setStatusNamesHash(const QByteArray &hash) const;
    QByteArray getStatusNamesHash() const;

    bool isInitialized() const;

    /// When set, the database lives at exactly this path.
    static QString dbPathForTesting;

private:
    static QString makeDbPath(const Account *account);
    QStringList getTableColumns(const QString &table) const;
    bool addColumn(const QString &tableName, const QString &columnName, const QString &dataType,
        const bool withIndex = false) const;
    bool updateStatusNamesHash() const;

    // Mutable, like the mutex, because the methods that query and write are const.
    mutable QSqlDatabase _database;
    bool _isInitialized = false;
    // Recursive because addColumn holds it while calling getTableColumns, which locks it again; a
    // plain mutex would deadlock there.
    mutable QRecursiveMutex _mutex;
    QString _connectionName;
};

} // namespace TBK
