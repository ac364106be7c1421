#include "networkjobs/checkserverjob.h"
#include "account/account.h"

#include "config/theme.h"
#include "utility.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QSslConfiguration>

namespace TBK {

Q_LOGGING_CATEGORY(lcCheckServerJob, "pellaris.sync.networkjob.checkserver", QtInfoMsg)

namespace {
const QString statusphpC = QStringLiteral("status.php");
const QString pellarisDirC = QStringLiteral("pellaris/");
} // namespace

CheckServerJob::CheckServerJob(const AccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, statusphpC, parent)
{
    setIgnoreCredentialFailure(true);
    setMaxReplySize(wholeReplyLimit());
    // It records the server's certificate chain and TLS session, which only Qt's replies tell.
    setCurlAllowed(false);
    // Finding the server means following it: a permanent redirect of status.php to
    // another host or scheme moves the account there. The request carries nothing of
    // the account's (no lock token, no body); credentials and cookies stay behind on a
    // change of origin, unless it is the account's own server moving to TLS.
    setRedirectsStayAtAccountOrigin(false);
    connect(this, &AbstractNetworkJob::redirected, this, &CheckServerJob::slotRedirected);
}

void CheckServerJob::start()
{
    _serverUrl = account()->url();
    sendRequest("GET", Utility::concatUrlPath(_serverUrl, path()));
    connect(reply(), &QNetworkReply::metaDataChanged, this, &CheckServerJob::metaDataChangedSlot);
    connect(reply(), &QNetworkReply::encrypted, this, &CheckServerJob::encryptedSlot);
    AbstractNetworkJob::start();
}

void CheckServerJob::onTimedOut()
{
    qCWarning(lcCheckServerJob) << "TIMEOUT";
    if (reply() && reply()->isRunning()) {
        emit timeout(reply()->url());
    } else if (!reply()) {
        qCWarning(lcCheckServerJob) << "Timeout even there was no reply?";
    }
    // Ends the job the one way: the aborted reply comes back through finished().
    AbstractNetworkJob::onTimedOut();
}

QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    return info.value(QLatin1String("installed")).toBool();
}

void CheckServerJob::recordTlsSession(const QSslConfiguration &config)
{
    if (!config.peerCertificateChain().isEmpty()) {
        account()->_peerCertificateChain = config.peerCertificateChain();
    }
    if (!config.sessionCipher().isNull()) {
        account()->_sessionCipher = config.sessionCipher();
    }
    if (!config.sessionTicket().isEmpty()) {
        account()->_sessionTicket = config.sessionTicket();
    }
}

void CheckServerJob::encryptedSlot()
{
    recordTlsSession(reply()->sslConfiguration());
}

void CheckServerJob::slotRedirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount)
{
    const QString slashStatusPhp = QLatin1Char('/') + statusphpC;

    const int httpCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString path = targetUrl.path();
    // Only an unbroken run of permanent redirects from the first request moves the server.
    if ((httpCode == 301 || httpCode == 308) && redirectCount == _permanentRedirects && path.endsWith(slashStatusPhp)) {
        _serverUrl = targetUrl;
        path.chop(slashStatusPhp.size());
        _serverUrl.setPath(path);
        qCInfo(lcCheckServerJob) << "status.php was permanently redirected to" << targetUrl << "new server url is"
                                 << _serverUrl;
        ++_permanentRedirects;
    }
}

void CheckServerJob::metaDataChangedSlot()
{
    account()->setSslConfiguration(reply()->sslConfiguration());
    recordTlsSession(reply()->sslConfiguration());
}

bool CheckServerJob::finished()
{
    // The time-out was reported on its own; the aborted reply says nothing more.
    if (timedOut())
        return true;

    if (reply()->request().url().scheme() == QLatin1String("https") &&
        reply()->sslConfiguration().sessionTicket().isEmpty() && reply()->error() == QNetworkReply::NoError) {
        qCWarning(lcCheckServerJob)
            << "No SSL session identifier / session ticket is used, this might impact sync performance negatively.";
    }

    recordTlsSession(reply()->sslConfiguration());

    // Some servers keep the files app in a sub-folder of the web root.
    if (reply()->error() == QNetworkReply::ContentNotFoundError && !_subdirFallback) {
        _subdirFallback = true;
        setPath(pellarisDirC + statusphpC);
        start();
        qCInfo(lcCheckServerJob) << "Retrying with" << reply()->url();
        return false;
    }

    const QByteArray body = reply()->peek(4 * 1024);
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body.isEmpty() || httpStatus != 200) {
        qCWarning(lcCheckServerJob) << "error: status.php replied " << httpStatus << body;
        emit instanceNotFound(reply());
    } else {
        QJsonParseError error;
        const auto status = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || status.isNull()) {
            qCWarning(lcCheckServerJob) << "status.php from server is not valid JSON!" << body
                                        << reply()->request().url() << error.errorString();
        }

        qCInfo(lcCheckServerJob) << "status.php returns: " << status << " " << reply()->error()
                                 << " Reply: " << reply();
        if (status.object().contains(QLatin1String("installed"))) {
            emit instanceFound(_serverUrl, status.object());
        } else {
            qCWarning(lcCheckServerJob) << "No proper answer on " << reply()->url();
            emit instanceNotFound(reply());
        }
    }
    return true;
}

} // namespace TBK
