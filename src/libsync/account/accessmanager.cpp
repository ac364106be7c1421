/*
 * Gives outgoing requests their common headers, then picks the transport. A request marked for it
 * is offered to libcurl first, and Qt sends whatever libcurl does not take. Both paths get the
 * same decorated copy and their reply is logged in the same place, so callers need not know which
 * one was used.
 */
#include "account/accessmanager.h"

#include "account/cookiejar.h"
#include "account/curlreply.h"
#include "account/curlworker.h"
#include "config/httplogger.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkConfiguration>
#include <QNetworkReply>
#include <QUuid>

namespace TBK {

Q_LOGGING_CATEGORY(lcAccessManager, "pellaris.sync.accessmanager", QtInfoMsg)

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    // setConfiguration() is deprecated in Qt; the warning is silenced for this call only.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    setConfiguration(QNetworkConfiguration());
    QT_WARNING_POP
    setCookieJar(new CookieJar);
}

AccessManager::~AccessManager() = default;

QByteArray AccessManager::generateRequestId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

QNetworkReply *AccessManager::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    // A user agent set by the caller is kept, whereas Accept below is overwritten.
    if (!newRequest.header(QNetworkRequest::UserAgentHeader).isValid()) {
        newRequest.setHeader(QNetworkRequest::UserAgentHeader, Utility::userAgentString());
    }

    newRequest.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("*/*"));

    // Empty for plain operations such as GET; only custom requests carry a verb here.
    const auto verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND") {
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
    }

    // The same id is logged and sent, so a log line can be matched with the request the server
    // saw.
    const auto requestId = generateRequestId();
    // Query values named like a secret (?access_token=...) go the way of the user info.
    qCInfo(lcAccessManager) << op << verb << HttpLogger::redactedUrl(newRequest.url()) << "has X-Request-ID"
                            << requestId;
    newRequest.setRawHeader(QByteArrayLiteral("X-Request-ID"), requestId);

    if (newRequest.url().scheme() == QLatin1String("https")) {
        // Read once per process, so later changes to the variable have no effect. Only the number
        // 1 enables it; "true" parses as 0 and leaves it off.
        static const bool http2Enabled = qEnvironmentVariableIntValue("TAMBERLY_HTTP2_ENABLED") == 1;
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Enabled);
    }

    // A job's request goes out through libcurl, exactly as decorated above, when nothing
    // about it needs Qt.
    QNetworkReply *reply = nullptr;
    if (CurlReply::enabled() && newRequest.attribute(CurlReply::allowedAttribute()).toBool()) {
        if (!_curlWorker) {
            _curlWorker = std::make_shared<CurlWorker>();
        }
        reply = CurlReply::create(op, newRequest, outgoingData, this, _curlWorker);
    }
    // Null means that libcurl was not allowed or that create() declined the request.
    if (!reply) {
        reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    }
    HttpLogger::logRequest(reply, op, outgoingData);
    return reply;
}

} // namespace TBK
