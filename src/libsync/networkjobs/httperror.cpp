#include "networkjobs/httperror.h"

#include <QMetaEnum>

namespace TBK {

SyncFileItem::Status statusFromNetworkError(
    QNetworkReply::NetworkError error, int httpCode, bool *anotherSyncNeeded, const QByteArray &errorBody)
{
    if (error == QNetworkReply::RemoteHostClosedError)
        return SyncFileItem::NormalError;
    // Connection and proxy errors: the server cannot be reached, so the run stops.
    if (error > QNetworkReply::NoError && error < 200)
        return SyncFileItem::FatalError;
    if (httpCode == 503) {
        // Maintenance mode: the whole server is away. A storage that is temporarily not
        // available only affects some files.
        if (errorBody.contains(R"(>Sabre\DAV\Exception\ServiceUnavailable<)") &&
            !errorBody.contains("Storage is temporarily not available"))
            return SyncFileItem::FatalError;
        return SyncFileItem::NormalError;
    }
    if (httpCode == 412)
        return SyncFileItem::SoftError;
    if (httpCode == 423) {
        if (anotherSyncNeeded)
            *anotherSyncNeeded = true;
        return SyncFileItem::FileLocked;
    }
    return SyncFileItem::NormalError;
}

ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return ErrorCategory::None;
    if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::TemporaryNetworkFailureError)
        return ErrorCategory::Network;
    // Any other value QNetworkReply defines is an ordinary failure; values it does not
    // define carry no category.
    static const QMetaEnum meta = QMetaEnum::fromType<QNetworkReply::NetworkError>();
    if (meta.valueToKey(error))
        return ErrorCategory::Generic;
    return ErrorCategory::None;
}

} // namespace TBK
