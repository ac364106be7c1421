/*
 * Maps each kind of reported client trouble to its fixed text name, and logs a value that has
 * none. The names are identifiers for storage and the server, so they are not translated.
 */
#include "account/clientstatusreportingcommon.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcClientStatusReportingCommon, "pellaris.sync.clientstatusreportingcommon", QtInfoMsg)

QByteArray clientStatusstatusStringFromNumber(const ClientStatusReportingStatus status)
{
    // There is no default label, so a compiler can warn when a new kind lacks a name.
    switch (status) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
        return QByteArrayLiteral("DownloadError.CONFLICT_CASECLASH");
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return QByteArrayLiteral("DownloadError.CONFLICT_INVALID_CHARACTERS");
    case ClientStatusReportingStatus::DownloadError_ServerError:
        return QByteArrayLiteral("DownloadError.SERVER_ERROR");
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
        return QByteArrayLiteral("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE");
    case ClientStatusReportingStatus::E2EeError_GeneralError:
        return QByteArrayLiteral("E2EeError.General");
    case ClientStatusReportingStatus::UploadError_ServerError:
        return QByteArrayLiteral("UploadError.SERVER_ERROR");
    case ClientStatusReportingStatus::UploadError_VirusDetected:
        return QByteArrayLiteral("UploadResult.VIRUS_DETECTED");
    // Count marks the end of the range and is no kind itself: it ends in the log line and the
    // empty result.
    case ClientStatusReportingStatus::Count:
        break;
    }
    qCDebug(lcClientStatusReportingCommon) << "Invalid status:" << qint32(status);
    return {};
}

} // namespace TBK
