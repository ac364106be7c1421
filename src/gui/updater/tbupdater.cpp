/*
 * Runs an update check from request to visible state. checkForUpdate sends the request and starts
 * the watchdog, slotVersionInfoArrived stops it and parses the answer, and the subclass's
 * versionInfoArrived picks the resulting state. The parsed answer stays in _updateInfo, from which
 * statusString and slotOpenUpdateUrl read later. A subclass has to set UpdateAvailable before it
 * calls announce, because the announced message is built from the current state.
 */
#include "tbupdater.h"

#include "account/accessmanager.h"
#include "base/openexternal.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QTimer>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace TBK {

TBUpdater::TBUpdater(const QUrl &url)
    : _updateUrl(url)
    , _accessManager(new AccessManager(this))
    , _timeoutWatchdog(new QTimer(this))
{
    _timeoutWatchdog->setSingleShot(true);
    connect(_timeoutWatchdog, &QTimer::timeout, this, &TBUpdater::slotTimedOut);
}

void TBUpdater::setUpdateUrl(const QUrl &url)
{
    _updateUrl = url;
}

QString TBUpdater::statusString(TextFormat format) const
{
    const QString updateVersion = _updateInfo.versionString();
    switch (_state) {
    case Checking:
        return tr("Checking update server …");
    case Downloading:
        return tr("Downloading %1. Please wait …").arg(updateVersion);
    case Downloaded:
        return tr("%1 available. Restart application to start the update.").arg(updateVersion);
    case DownloadFailed:
        // Rich text is shown as markup, so the server's address is escaped before it goes into the
        // link; the plain form takes it as it is.
        if (format == Rich) {
            return tr("Could not download update. Please open <a href='%1'>%1</a> to download the update manually.")
                .arg(_updateInfo.web().toHtmlEscaped());
        }
        return tr("Could not download update. Please open %1 to download the update manually.").arg(_updateInfo.web());
    case CheckFailed:
        return tr("Could not check for new updates.");
    case UpdateAvailable:
        if (format == Rich) {
            // Both values go into one arg call, so a "%2" inside the version string is not taken
            // for a placeholder.
            return tr("%1 is available. Please open <a href='%2'>%2</a> to get it.")
                .arg(updateVersion.toHtmlEscaped(), _updateInfo.web().toHtmlEscaped());
        }
        return tr("%1 is available. Please open %2 to get it.").arg(updateVersion, _updateInfo.web());
    case NoUpdate:
        return tr("No updates available. Your installation is at the latest version.");
    case NotChecked:
    default:
        return tr("Update status is unknown: Did not check for new updates.");
    }
}

void TBUpdater::setDownloadState(DownloadState state)
{
    // The state is stored before the signal goes out, so a slot that asks for the state or its
    // text gets the new one. The signal is sent even when the state stays the same.
    _state = state;
    // A failed check forgets what was announced: the next answer is offered again.
    if (state == CheckFailed)
        _announcedVersion.clear();
    emit downloadStateChanged();
}

void TBUpdater::announce(const UpdateInfo &info)
{
    if (_announcedVersion == info.version())
        return;
    _announcedVersion = info.version();
    QUrl web(info.web());
    // Only a web page is offered to the user's browser.
    if (web.scheme() != QLatin1String("https") && web.scheme() != QLatin1String("http"))
        web.clear();
    emit newUpdateAvailable(tr("Update Check"), statusString(Plain), web);
}

void TBUpdater::checkForUpdate()
{
    QNetworkRequest request(_updateUrl);
    // Redirects are followed, but not from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply *reply = _accessManager->get(request);
    // An answer larger than any update information is cut off rather than collected.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Aborting finishes the reply with an error, so an oversized answer ends as CheckFailed in
        // slotVersionInfoArrived.
        if (received > UpdateInfo::maxDocumentBytes)
            reply->abort();
    });
    _timeoutWatchdog->start(checkTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, &TBUpdater::slotVersionInfoArrived);
    setDownloadState(Checking);
}

void TBUpdater::backgroundCheckForUpdate()
{
    // A check that is already running is left alone. This test is made only here: checkForUpdate
    // itself sends a request in whatever state it is called.
    switch (_state) {
    case NotChecked:
    case NoUpdate:
    case DownloadFailed:
    case CheckFailed:
    case UpdateAvailable:
        qCInfo(lcUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case Downloaded:
        qCInfo(lcUpdater) << "Update is downloaded, skip new check.";
        break;
    case Checking:
    case Downloading:
        break;
    }
}

void TBUpdater::slotOpenUpdateUrl()
{
    // Before an answer has been parsed the address is empty and has no scheme, so nothing is
    // opened.
    const QUrl web(_updateInfo.web());
    if (web.scheme() == QLatin1String("https") || web.scheme() == QLatin1String("http"))
        OpenExternal::openUrl(web);
}

void TBUpdater::slotVersionInfoArrived()
{
    qCDebug(lcUpdater) << "received a reply";
    _timeoutWatchdog->stop();
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // The reply is still emitting its signal here, so its deletion waits for the event loop.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater) << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(CheckFailed);
        return;
    }
    // The one byte beyond the limit tells an answer of exactly 65536 bytes, which is parsed, from
    // a longer one, which leaves ok false and fails the check.
    const QByteArray body = reply->read(UpdateInfo::maxDocumentBytes + 1);
    bool ok = false;
    _updateInfo = body.size() > UpdateInfo::maxDocumentBytes ? UpdateInfo()
                                                             : UpdateInfo::parseString(QString::fromUtf8(body), &ok);
    if (ok) {
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcUpdater) << "Could not parse update information.";
        setDownloadState(CheckFailed);
    }
}

void TBUpdater::slotTimedOut()
{
    setDownloadState(CheckFailed);
}

} // namespace TBK
