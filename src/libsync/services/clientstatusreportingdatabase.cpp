/*
 * Keeps two SQLite tables per account: one counts client statuses by name, the other stores single
 * values under a key, namely the time of the last report and a hash of the status names. The
 * constructor opens the file, creates the tables and drops outdated counts, and sets
 * _isInitialized only if each step worked, so callers should ask isInitialized() first. The
 * reading and writing methods hold _mutex while they use the connection. They log a failure and,
 * where they return something, give back an error, an empty value or 0.
 */
#include "services/clientstatusreportingdatabase.h"

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "config/configfile.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace TBK {

// The failures in this file are logged with qCDebug, which is below this threshold, so they show
// up only when logging rules enable the category.
Q_LOGGING_CATEGORY(lcClientStatusReportingDatabase, "pellaris.sync.clientstatusreportingdatabase", QtInfoMsg)

QString ClientStatusReportingDatabase::dbPathForTesting;

namespace {
const QString lastSentReportTimestampKey = QStringLiteral("lastClientStatusReportSentTime");
const QString statusNamesHashKey = QStringLiteral("statusNamesHash");
} // namespace

ClientStatusReportingDatabase::ClientStatusReportingDatabase(const Account *account)
{
    const QString dbPath = makeDbPath(account);
    // Every object has its own connection: two accounts never share one.
    _connectionName = QStringLiteral("clientstatusreporting_%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
    // Qt keeps connections in a global registry by name, and adding a name twice replaces the
    // earlier connection. The name contains this object's address in hex, which no other living
    // object shares.
    _database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _database.setDatabaseName(dbPath);

    // SQLite creates a missing file on opening, so a first run needs no separate step.
    if (!_database.open()) {
        qCDebug(lcClientStatusReportingDatabase) << "Could not setup client reporting, database connection error.";
        return;
    }

    QSqlQuery query(_database);
    // The primary key on name is what the upsert in setClientStatusReportingRecord relies on:
    // without it there would be no conflict, and each report would need a row of its own.
    const auto prepareResult = query.prepare(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clientstatusreporting(name VARCHAR(4096) PRIMARY KEY,status INTEGER(8),count "
        "INTEGER,lastOccurrence INTEGER(8))"));
    if (!prepareResult || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not setup client clientstatusreporting table:" << query.lastError().text();
        return;
    }

    if (!query.prepare(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS keyvalue(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key))")) ||
        !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not setup client keyvalue table:" << query.lastError().text();
        return;
    }

    // Has to come after both tables exist, since it reads and writes keyvalue and may empty
    // clientstatusreporting.
    if (!updateStatusNamesHash()) {
        return;
    }

    _isInitialized = true;
}

ClientStatusReportingDatabase::~ClientStatusReportingDatabase()
{
    if (_database.isOpen()) {
        _database.close();
    }
    // Qt requires that no QSqlDatabase object still refers to a connection when it is removed.
    // Assigning an empty one drops the member's reference first; otherwise removeDatabase would
    // warn that the connection is still in use.
    _database = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

QVector<ClientStatusReportingRecord> ClientStatusReportingDatabase::getClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);

    QVector<ClientStatusReportingRecord> records;

    QSqlQuery query(_database);
    // A failed query returns the same empty list as an empty table; only the log tells them apart.
    if (!query.prepare(QStringLiteral("SELECT * FROM clientstatusreporting")) || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not get records from clientstatusreporting:" << query.lastError().text();
        return records;
    }

    while (query.next()) {
        ClientStatusReportingRecord record;
        record._status = query.value(QStringLiteral("status")).toInt();
        record._name = query.value(QStringLiteral("name")).toByteArray();
        record._numOccurences = query.value(QStringLiteral("count")).toULongLong();
        record._lastOccurence = query.value(QStringLiteral("lastOccurrence")).toULongLong();
        records.push_back(record);
    }
    return records;
}

// Empties the counts but leaves keyvalue alone, so the time of the last report survives. An empty
// Result means success.
Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("DELETE FROM clientstatusreporting")) || !query.exec()) {
        const QString errorMessage = query.lastError().text();
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not delete records from clientstatusreporting:" << errorMessage;
        return errorMessage;
    }
    return {};
}

Result<void, QString> ClientStatusReportingDatabase::setClientStatusReportingRecord(
    const ClientStatusReportingRecord &record) const
{
    // Refused before the lock is taken and before any SQL runs, so an invalid record leaves the
    // table unchanged.
    if (!record.isValid()) {
        qCDebug(lcClientStatusReportingDatabase) << "Failed to set ClientStatusReportingRecord";
        return QStringLiteral("Invalid parameter");
    }

    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);

    // The first report of a name inserts a row with count 1. Later ones hit the conflict on name
    // and add one to the stored count, so three reports leave one row with count 3 and the newest
    // lastOccurrence. The bound :count is used for the insert only, and the status of an existing
    // row is not updated.
    const auto prepareResult = query.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO clientstatusreporting (name, status, count, lastOccurrence) VALUES(:name, :status, "
        ":count, :lastOccurrence) ON CONFLICT(name) DO UPDATE SET count = count + 1, lastOccurrence = "
        ":lastOccurrence;"));
    query.bindValue(QStringLiteral(":name"), record._name);
    query.bindValue(QStringLiteral(":status"), record._status);
    query.bindValue(QStringLiteral(":count"), 1);
    query.bindValue(QStringLiteral(":lastOccurrence"), record._lastOccurence);

    // When prepare fails, exec is not tried, and lastError still describes the failed prepare.
    if (!prepareResult || !query.exec()) {
        const QString errorMessage = query.lastError().text();
        qCDebug(lcClientStatusReportingDatabase) << "Could not report client status:" << errorMessage;
        return errorMessage;
    }

    return {};
}

QString ClientStatusReportingDatabase::makeDbPath(const Account *account)
{
    if (!dbPathForTesting.isEmpty()) {
        return dbPathForTesting;
    }
    // The file name depends on the user id and the server URL, so the id must be known before the
    // object is built; with another id a different file is opened.
    const auto databaseId = QStringLiteral("%1@%2").arg(account->davUser(), account->url().toString());
    const auto databaseIdHash = QCryptographicHash::hash(databaseId.toUtf8(), QCryptographicHash::Md5);

    // The first 6 of the 16 MD5 bytes become 12 hex digits, giving a short name of fixed length
    // without characters from the URL that a file name cannot hold.
    return ConfigFile().configPath() +
        QStringLiteral(".userdata_%1.db").arg(QString::fromLatin1(databaseIdHash.left(6).toHex()));
}

// Detects that the list of statuses differs from the one the stored counts were made with. On a
// first run no hash is stored, so the comparison fails, the still empty table is cleared and the
// hash is written.
bool ClientStatusReportingDatabase::updateStatusNamesHash() const
{
    QByteArray statusNamesContatenated;
    for (int i = 0; i < int(ClientStatusReportingStatus::Count); ++i) {
        statusNamesContatenated += clientStatusstatusStringFromNumber(ClientStatusReportingStatus(i));
    }
    // Adding the number of statuses changes the hashed text even if a new status contributed an
    // empty name.
    statusNamesContatenated += QByteArray::number(int(ClientStatusReportingStatus::Count));
    const auto statusNamesHashFromSource =
        QCryptographicHash::hash(statusNamesContatenated, QCryptographicHash::Md5).toHex();
    const auto statusNamesHashFromDb = getStatusNamesHash();

    // A different set of names makes the stored counts meaningless.
    if (statusNamesHashFromSource != statusNamesHashFromDb) {
        // The counts are deleted before the new hash is stored. If deleting fails, the old hash
        // stays and the next start tries again; the other way round, outdated counts would pass as
        // current.
        const auto deleteResult = deleteClientStatusReportingRecords();
        if (!deleteResult) {
            return false;
        }
        const auto setResult = setStatusNamesHash(statusNamesHashFromSource);
        if (!setResult) {
            return false;
        }
    }
    return true;
}

QStringList ClientStatusReportingDatabase::getTableColumns(const QString &table) const
{
    QMutexLocker locker(&_mutex);

    QStringList columns;
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("PRAGMA table_info('%1');").arg(table)) || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase) << "Could get table columns" << query.lastError().text();
        return columns;
    }
    while (query.next()) {
        columns.append(query.value(1).toString());
    }
    return columns;
}

bool ClientStatusReportingDatabase::addColumn(
    const QString &tableName, const QString &columnName, const QString &dataType, const bool withIndex) const
{
    QMutexLocker locker(&_mutex);

    const auto columns = getTableColumns(tableName);
    if (columns.contains(columnName)) {
        return true;
    }

    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3;").arg(tableName, columnName, dataType)) ||
        !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << QStringLiteral("Failed to update table %1 structure: add %2 column").arg(tableName, columnName)
            << query.lastError().text();
        return false;
    }

    if (withIndex) {
        if (!query.prepare(QStringLiteral("CREATE INDEX %1_%2 ON %1(%2);").arg(tableName, columnName)) ||
            !query.exec()) {
            qCDebug(lcClientStatusReportingDatabase)
                << QStringLiteral("Failed to update table %1 structure: create index %2 column")
                       .arg(tableName, columnName)
                << query.lastError().text();
            return false;
        }
    }
    return true;
}

// Returns 0 both when no report time has been stored and when the query fails.
quint64 ClientStatusReportingDatabase::getLastSentReportTimestamp() const
{
    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);
    const auto prepareResult = query.prepare(QStringLiteral("SELECT value FROM keyvalue WHERE key = (:key)"));
    query.bindValue(QStringLiteral(":key"), lastSentReportTimestampKey);
    if (!prepareResult || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not get last sent report timestamp from keyvalue table:" << query.lastError().text();
        return 0;
    }
    // No row is the normal state until setLastSentReportTimestamp has run once.
    if (!query.next()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not get last sent report timestamp from keyvalue table. No such record:"
            << lastSentReportTimestampKey;
        return 0;
    }
    return query.value(QStringLiteral("value")).toULongLong();
}

void ClientStatusReportingDatabase::setLastSentReportTimestamp(const quint64 timestamp) const
{
    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);
    // key is the primary key of the table, so writing again replaces the old row and one value per
    // key remains.
    const auto prepareResult =
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(:key, :value);"));
    query.bindValue(QStringLiteral(":key"), lastSentReportTimestampKey);
    query.bindValue(QStringLiteral(":value"), timestamp);
    // Nothing is returned, so a caller cannot tell that the time was not stored; the old value, if
    // there is one, then stays in force.
    if (!prepareResult || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not set last sent report timestamp from keyvalue table. No such record:"
            << lastSentReportTimestampKey;
    }
}

// An empty result covers a failed query as well as a missing row. updateStatusNamesHash treats
// both as a mismatch, because a computed hash is never empty.
QByteArray ClientStatusReportingDatabase::getStatusNamesHash() const
{
    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);
    const auto prepareResult = query.prepare(QStringLiteral("SELECT value FROM keyvalue WHERE key = (:key)"));
    query.bindValue(QStringLiteral(":key"), statusNamesHashKey);
    if (!prepareResult || !query.exec()) {
        qCDebug(lcClientStatusReportingDatabase) << "Could not get status names hash:" << query.lastError().text();
        return {};
    }
    if (!query.next()) {
        qCDebug(lcClientStatusReportingDatabase)
            << "Could not get status names hash. No such record:" << statusNamesHashKey;
        return {};
    }
    return query.value(QStringLiteral("value")).toByteArray();
}

// Unlike the timestamp setter this reports failure, which updateStatusNamesHash passes on so that
// the constructor leaves the object uninitialized.
Result<void, QString> ClientStatusReportingDatabase::setStatusNamesHash(const QByteArray &hash) const
{
    QMutexLocker locker(&_mutex);

    QSqlQuery query(_database);
    const auto prepareResult =
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(:key, :value);"));
    query.bindValue(QStringLiteral(":key"), statusNamesHashKey);
    query.bindValue(QStringLiteral(":value"), hash);
    if (!prepareResult || !query.exec()) {
        const QString errorMessage = query.lastError().text();
        qCDebug(lcClientStatusReportingDatabase) << "Could not set status names hash." << errorMessage;
        return errorMessage;
    }
    return {};
}

bool ClientStatusReportingDatabase::isInitialized() const
{
    return _isInitialized;
}

} // namespace TBK
