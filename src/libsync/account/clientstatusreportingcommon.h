#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QtGlobal>

namespace TBK {

/// The kinds of client trouble that are counted and reported to the server.
enum class ClientStatusReportingStatus : qint32 {
    DownloadError_ConflictCaseClash = 0,
    DownloadError_ConflictInvalidCharacters,
    DownloadError_ServerError,
    DownloadError_VirtualFileHydrationFailure,
    E2EeError_GeneralError,
    UploadError_ServerError,
    UploadError_VirusDetected,
    Count,
};

/// The name a kind is stored and reported under; empty for a value out of range.
VEDURAZER_EXPORT QByteArray clientStatusstatusStringFromNumber(const ClientStatusReportingStatus status);

} // namespace TBK
