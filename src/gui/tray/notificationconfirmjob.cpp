#include "tray/notificationconfirmjob.h"

#include "account/account.h"
#include "base/openexternal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QTimer>
#include <QXmlStreamReader>

namespace TBK {

Q_LOGGING_CATEGORY(lcNotificationsJob, "pellaris.gui.notifications", QtInfoMsg)

namespace {
int defaultPort(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
}

// The OCS status of a reply body, XML (whatever its prologue) or JSON: "ocs" / "meta" /
// "statuscode". -1 when the body carries none. The depth is bounded: a hostile body
// cannot make the reader recurse or search without end.
int ocsStatusCode(const QByteArray &body)
{
    const QByteArray trimmed = body.trimmed();
    if (trimmed.startsWith('{')) {
        const QJsonObject meta = QJsonDocument::fromJson(trimmed)
                                     .object()
                                     .value(QStringLiteral("ocs"))
                                     .toObject()
                                     .value(QStringLiteral("meta"))
                                     .toObject();
        const QJsonValue code = meta.value(QStringLiteral("statuscode"));
        return code.isDouble() ? code.toInt() : -1;
    }
    QXmlStreamReader xml(trimmed);
    QStringList path;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            path.append(xml.name().toString());
            if (path.size() > 8)
                return -1;
            if (path == QStringList {QStringLiteral("ocs"), QStringLiteral("meta"), QStringLiteral("statuscode")}) {
                bool ok = false;
                const int code = xml.readElementText().trimmed().toInt(&ok);
                return ok ? code : -1;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            if (!path.isEmpty())
                path.removeLast();
        }
    }
    return -1;
}
} // namespace

NotificationConfirmJob::NotificationConfirmJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
{
    setIgnoreCredentialFailure(true);
    // An action is answered where it was sent: a redirect could lead our credentials elsewhere.
    setFollowRedirects(false);
    setMaxReplySize(wholeReplyLimit());
}

void NotificationConfirmJob::setActionLinkAndVerb(const QUrl &link, const QByteArray &verb)
{
    _link = link;
    _verb = verb;
}

bool NotificationConfirmJob::isAccountLink(const QUrl &accountUrl, const QUrl &link)
{
    if (!link.isValid() || link.host().isEmpty() || accountUrl.host().isEmpty())
        return false;
    return link.scheme().compare(accountUrl.scheme(), Qt::CaseInsensitive) == 0 &&
        link.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0 &&
        defaultPort(link) == defaultPort(accountUrl);
}

void NotificationConfirmJob::start()
{
    if (!_link.isValid()) {
        qCWarning(lcNotificationsJob) << "Attempt to trigger invalid URL: " << _link.toString();
        endWithoutRequest();
        return;
    }
    static const QList<QByteArray> verbs {"GET", "PUT", "POST", "DELETE"};
    if (!verbs.contains(_verb)) {
        qCWarning(lcNotificationsJob) << "Refusing a notification action with the verb" << _verb.left(16);
        endWithoutRequest();
        return;
    }
    if (!isAccountLink(account()->url(), _link)) {
        // Not the account's server: it gets neither our credentials nor the action's verb.
        // A web link still works for the user, in the browser.
        const QString scheme = _link.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
            qCInfo(lcNotificationsJob) << "Opening a notification action of another server in the browser:"
                                       << _link.host();
            OpenExternal::openUrl(_link);
        } else {
            qCWarning(lcNotificationsJob) << "Refusing a notification action with the scheme" << scheme;
        }
        endWithoutRequest();
        return;
    }

    QNetworkRequest req;
    req.setRawHeader(QByteArrayLiteral("Ocs-APIREQUEST"), QByteArrayLiteral("true"));
    req.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded"));
    sendRequest(_verb, _link, req, QByteArray());
    AbstractNetworkJob::start();
}

void NotificationConfirmJob::endWithoutRequest()
{
    // After the caller's start() returned, so that it has counted the job by then.
    QTimer::singleShot(0, this, [this] {
        emit jobFinished(QString(), 0);
        deleteLater();
    });
}

bool NotificationConfirmJob::finished()
{
    const QByteArray body = reply()->readAll();
    const QString replyText = QString::fromUtf8(body);
    const int httpStatus = reply()->error() == QNetworkReply::OperationCanceledError
        ? 0
        : reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // Success needs both: the HTTP request succeeded and, when the body is an OCS
    // answer, its status says so. A failed request reports its HTTP status.
    int replyCode = httpStatus;
    if (reply()->error() == QNetworkReply::NoError) {
        const int ocsCode = ocsStatusCode(body);
        if (ocsCode >= 0)
            replyCode = ocsCode;
    }
    emit jobFinished(replyText, replyCode);
    return true;
}

} // namespace TBK
