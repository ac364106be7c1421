#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUrl>

class QIODevice;
class QNetworkReply;

namespace TBK {

// One log line for every request sent and one for its reply, in the category
// "sync.httplogger" (info level, off unless a filter rule enables it).
// Credentials never reach the log: authorisation and cookie headers are
// redacted, and bodies of exchanges that carry secrets are left out.
namespace HttpLogger {

VEDURAZER_EXPORT void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device);

/// The URL as it may be logged or shown: without password, and with the values of
/// query items named like a secret (token, key, password) replaced.
VEDURAZER_EXPORT QString redactedUrl(const QUrl &url);

VEDURAZER_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

} // namespace HttpLogger

} // namespace TBK
