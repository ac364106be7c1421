/*
 * Turns a status value into a counted database record. The constructor builds the status names,
 * then the database, then the network reporter that shares this database, and stops at the first
 * part that fails. Only a complete chain sets _isInitialized; without it reportClientStatus
 * returns silently. Reporting here only writes to the database, while sending is left to the
 * reporter.
 */
#include "services/clientstatusreporting.h"

#include "services/clientstatusreportingdatabase.h"
#include "services/clientstatusreportingnetwork.h"
#include "services/clientstatusreportingrecord.h"

#include <QDateTime>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcClientStatusReporting, "pellaris.sync.clientstatusreporting", QtInfoMsg)

ClientStatusReporting::ClientStatusReporting(Account *account)
{
    for (int i = 0; i < int(ClientStatusReportingStatus::Count); ++i) {
        const auto statusString = clientStatusstatusStringFromNumber(ClientStatusReportingStatus(i));
        _statusNamesAndHashes[i] = statusString;
    }

    if (_statusNamesAndHashes.size() < int(ClientStatusReportingStatus::Count)) {
        return;
    }

    _database = QSharedPointer<ClientStatusReportingDatabase>::create(account);
    if (!_database->isInitialized()) {
        return;
    }

    _reporter = std::make_unique<ClientStatusReportingNetwork>(account, _database);
    if (!_reporter->isInitialized()) {
        return;
    }

    _isInitialized = true;
}

ClientStatusReporting::~ClientStatusReporting()
{
    // The reporter was handed the shared database, so it goes before this object gives up its own
    // reference.
    _reporter.reset();
    _database.reset();
}

void ClientStatusReporting::reportClientStatus(const ClientStatusReportingStatus status) const
{
    if (!_isInitialized) {
        return;
    }

    // Valid values run from 0 to Count - 1; Count itself names no status.
    if (qint32(status) < 0 || status >= ClientStatusReportingStatus::Count) {
        qCDebug(lcClientStatusReporting) << "Trying to report invalid status:" << qint32(status);
        return;
    }

    ClientStatusReportingRecord record;
    record._name = _statusNamesAndHashes[qint32(status)];
    record._status = qint32(status);
    // Milliseconds since the epoch, in UTC.
    record._lastOccurence = quint64(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    const auto result = _database->setClientStatusReportingRecord(record);
    if (!result) {
        qCDebug(lcClientStatusReporting) << "Could not report client status:" << result.error();
    }
}

} // namespace TBK
