#pragma once

#include "vedurazerlib.h"

#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"
#include "result.h"

#include <QNetworkReply>
#include <QString>

namespace TBK {

/// An HTTP failure: the status (0 without an HTTP answer) and the error text.
struct HttpError
{
    int code = 0;
    QString message;
};

template<typename T> using HttpResult = Result<T, HttpError>;

/// The one rule that turns a failed reply into an item status; listing, transfer,
/// delete and move code call it rather than switching on codes themselves.
/// Only for replies that failed. `anotherSyncNeeded`, when given, is set on HTTP 423
/// (the file is locked, so a later run will retry). `errorBody` tells a server in
/// maintenance mode from a storage that is briefly unavailable.
VEDURAZER_EXPORT SyncFileItem::Status statusFromNetworkError(QNetworkReply::NetworkError error, int httpCode,
    bool *anotherSyncNeeded = nullptr, const QByteArray &errorBody = QByteArray());

/// The category an item or run error of this network error carries.
VEDURAZER_EXPORT ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error);

} // namespace TBK
