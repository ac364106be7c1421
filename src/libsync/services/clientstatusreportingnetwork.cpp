/*
 * Sends accumulated client status counts to the server on a timer. Each tick runs
 * sendReportToServer, which compares the time of the last delivered report with the interval,
 * builds a report from the database records and sends it as a PUT request. The answer is judged by
 * the job's status code, the reply's network error and the status inside the JSON. Only an
 * accepted answer deletes the records and stores a new timestamp. A failed attempt leaves the
 * database as it was, so a later tick tries again.
 */
#include "services/clientstatusreportingnetwork.h"

#include "account/account.h"
#include "account/clientstatusreportingcommon.h"
#include "networkjobs/jsonapijob.h"
#include "services/clientstatusreportingdatabase.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcClientStatusReportingNetwork, "pellaris.sync.clientstatusreportingnetwork", QtInfoMsg)

int ClientStatusReportingNetwork::clientStatusReportingTrySendTimerInterval = 1000 * 60 * 2;
// The product is computed in int before it is widened. 86,400,000 fits, but 25 days written the
// same way (2,160,000,000) would overflow, so a much longer interval needs a 64-bit factor.
quint64 ClientStatusReportingNetwork::repordSendIntervalMs = 24 * 60 * 60 * 1000;

namespace {
const QString syncConflictsKey = QStringLiteral("sync_conflicts");
const QString problemsKey = QStringLiteral("problems");
const QString virusDetectedKey = QStringLiteral("virus_detected");
const QString e2eErrorsKey = QStringLiteral("e2ee_errors");
const QString countKey = QStringLiteral("count");
const QString oldestKey = QStringLiteral("oldest");

// Applied both to the job's status code and to the code in the JSON body; each must pass. Zero is
// on the list, and it is also what toInt() yields when the body carries no code.
bool isAcceptedStatus(int code)
{
    return code == 0 || code == 200 || code == 201 || code == 204;
}
} // namespace

ClientStatusReportingNetwork::ClientStatusReportingNetwork(
    Account *account, const QSharedPointer<ClientStatusReportingDatabase> database, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _database(database)
{
    init();
}

ClientStatusReportingNetwork::~ClientStatusReportingNetwork() = default;

void ClientStatusReportingNetwork::init()
{
    // A second pass would connect the timer again, and each tick would then run sendReportToServer
    // twice.
    if (_isInitialized) {
        return;
    }

    _clientStatusReportingSendTimer.setInterval(clientStatusReportingTrySendTimerInterval);
    connect(
        &_clientStatusReportingSendTimer, &QTimer::timeout, this, &ClientStatusReportingNetwork::sendReportToServer);
    // The first tick comes one full interval after this call, so construction itself sends
    // nothing.
    _clientStatusReportingSendTimer.start();

    _isInitialized = true;
}

bool ClientStatusReportingNetwork::isInitialized() const
{
    return _isInitialized;
}

void ClientStatusReportingNetwork::sendReportToServer()
{
    if (!_isInitialized) {
        qCWarning(lcClientStatusReportingNetwork)
            << "Could not send report to server. Status reporting is not initialized";
        return;
    }

    const auto lastSentReportTime = _database->getLastSentReportTimestamp();
    // The subtraction is unsigned. A report sent an hour ago gives 3,600,000, which is below
    // 86,400,000, so nothing happens. A stored time ahead of the clock wraps to a huge number and
    // lets the report go out instead of blocking it.
    if (quint64(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch()) - lastSentReportTime < repordSendIntervalMs) {
        return;
    }

    const auto report = prepareReport();
    // An empty report means there are no records. No timestamp is stored in that case, so the next
    // tick looks again instead of waiting a day.
    if (report.isEmpty() || !_account) {
        return;
    }

    const auto clientStatusReportingJob =
        new JsonApiJob(_account->sharedFromThis(), QStringLiteral("ocs/v2.php/apps/security_guard/diagnostics"));
    clientStatusReportingJob->setBody(QJsonDocument::fromVariant(report));
    clientStatusReportingJob->setVerb(SimpleApiJob::Verb::Put);
    // The reporter may be gone by the time the answer arrives (reporting switched
    // off): the answer is booked against the database, which the handler keeps.
    connect(clientStatusReportingJob, &JsonApiJob::jsonReceived, clientStatusReportingJob,
        [database = _database, clientStatusReportingJob, reporter = QPointer<ClientStatusReportingNetwork>(this)](
            const QJsonDocument &json, int statusCode) {
            const bool delivered = isDelivered(clientStatusReportingJob->reply(), json, statusCode);
            // The database is updated before the signal goes out, so a listener told of a delivery
            // finds the new timestamp already stored.
            if (delivered) {
                reportToServerSentSuccessfully(*database);
            }
            if (reporter) {
                emit reporter->reportAnswered(delivered);
            }
        });
    clientStatusReportingJob->start();
}

// Static, because the answer handler calls it even after the reporter has been destroyed. A report
// counts as delivered only if the status code, the network error and the code in the body all
// pass.
bool ClientStatusReportingNetwork::isDelivered(QNetworkReply *reply, const QJsonDocument &json, int statusCode)
{
    if (!isAcceptedStatus(statusCode)) {
        return false;
    }
    // A request that never reached the server reports 0 as well: that is no delivery.
    if (reply && reply->error() != QNetworkReply::NoError) {
        qCDebug(lcClientStatusReportingNetwork)
            << "Client report not delivered:" << reply->error() << reply->errorString();
        return false;
    }
    // A missing level becomes an empty object, so the chain cannot fail and ends in 0. A 204 with
    // an empty document therefore passes: 204 in the first check, 0 in the last.
    const auto codeFromJson = json.object()
                                  .value(QStringLiteral("ocs"))
                                  .toObject()
                                  .value(QStringLiteral("meta"))
                                  .toObject()
                                  .value(QStringLiteral("statuscode"))
                                  .toInt();
    if (isAcceptedStatus(codeFromJson)) {
        return true;
    }
    qCDebug(lcClientStatusReportingNetwork)
        << "Received error when sending client report statusCode:" << statusCode << "codeFromJson:" << codeFromJson;
    return false;
}

void ClientStatusReportingNetwork::reportToServerSentSuccessfully(ClientStatusReportingDatabase &database)
{
    qCInfo(lcClientStatusReportingNetwork) << "Report sent successfully";
    if (!database.deleteClientStatusReportingRecords()) {
        qCDebug(lcClientStatusReportingNetwork) << "Could not delete records after sending the report";
    }
    // Stored even when the deletion above failed, so the daily limit holds in both cases.
    database.setLastSentReportTimestamp(quint64(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch()));
}

// Problems are listed singly under their record name, while the other three categories are each
// summed into one entry. Two conflict records with 3 and 2 occurrences give a count of 5 under
// sync_conflicts; two server errors with different names give two entries under problems.
QVariantMap ClientStatusReportingNetwork::prepareReport() const
{
    const auto records = _database->getClientStatusReportingRecords();
    if (records.isEmpty()) {
        return {};
    }

    QVariantMap report;
    // The four categories are present even when nothing falls into them. It also means that only
    // an empty record list yields an empty report.
    report[syncConflictsKey] = QVariantMap {};
    report[problemsKey] = QVariantMap {};
    report[virusDetectedKey] = QVariantMap {};
    report[e2eErrorsKey] = QVariantMap {};

    QVariantMap syncConflicts;
    QVariantMap problems;
    QVariantMap virusDetected;
    QVariantMap e2eeErrors;

    for (const auto &record : records) {
        const auto categoryKey = classifyStatus(record._status);

        if (categoryKey.isEmpty()) {
            qCDebug(lcClientStatusReportingNetwork) << "Could not classify status:" << record._status;
            continue;
        }

        if (categoryKey == problemsKey.toUtf8()) {
            problems[QString::fromUtf8(record._name)] =
                QVariantMap {{countKey, record._numOccurences}, {oldestKey, record._lastOccurence}};
            report[problemsKey] = problems;
            continue;
        }

        // The last branch takes whatever is left. A category added to classifyStatus needs its own
        // map here, or it would share its running count with the encryption errors.
        auto *category = categoryKey == syncConflictsKey.toUtf8() ? &syncConflicts
            : categoryKey == virusDetectedKey.toUtf8()            ? &virusDetected
                                                                  : &e2eeErrors;
        (*category)[countKey] = (*category).value(countKey, 0).toULongLong() + record._numOccurences;
        (*category)[oldestKey] = record._lastOccurence;
        // The report holds a copy of the map, so it has to be stored again after each record.
        report[QString::fromUtf8(categoryKey)] = *category;
    }
    return report;
}

QByteArray ClientStatusReportingNetwork::classifyStatus(const int status)
{
    // Checked before the cast, so the switch sees only values from 0 to Count - 1. The default
    // status of a record, -1, ends here as well.
    if (status < 0 || status >= int(ClientStatusReportingStatus::Count)) {
        qCDebug(lcClientStatusReportingNetwork) << "Invalid status:" << status;
        return {};
    }

    switch (ClientStatusReportingStatus(status)) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return syncConflictsKey.toUtf8();
    case ClientStatusReportingStatus::DownloadError_ServerError:
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
    case ClientStatusReportingStatus::UploadError_ServerError:
        return problemsKey.toUtf8();
    case ClientStatusReportingStatus::UploadError_VirusDetected:
        return virusDetectedKey.toUtf8();
    case ClientStatusReportingStatus::E2EeError_GeneralError:
        return e2eErrorsKey.toUtf8();
    case ClientStatusReportingStatus::Count:
        break;
    }
    return {};
}

} // namespace TBK
