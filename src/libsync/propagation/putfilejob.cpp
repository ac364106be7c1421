/*
 * Sends the bytes of a device to the server in one PUT, addressed either by a DAV path of the
 * account or by a complete URL. start() builds the request from the given headers, attaches a file
 * body when the device allows it, and passes the device along in both cases. The reply's progress
 * is forwarded as the job's own, and finished() closes the device before it announces the end.
 */
#include "propagation/putfilejob.h"

#include "account/account.h"
#include "propagation/uploaddevice.h"

#include <QLoggingCategory>

#include <fcntl.h>

namespace TBK {

Q_LOGGING_CATEGORY(lcPutJob, "pellaris.sync.networkjob.put", QtInfoMsg)

PUTFileJob::PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device.release())
    , _headers(headers)
    , _chunk(chunk)
{
    // The initializer list released the device from its unique_ptr; this parent link is what gets
    // it deleted.
    _device->setParent(this);
}

PUTFileJob::PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
    const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device.release())
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
}

PUTFileJob::~PUTFileJob()
{
    // The reply reads from the device: it goes first.
    setReply(nullptr);
}

void PUTFileJob::start()
{
    QNetworkRequest req;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) {
        req.setRawHeader(it.key(), it.value());
    }
    req.setPriority(QNetworkRequest::LowPriority);

    auto *window = qobject_cast<UploadDevice *>(_device);
    if (window && window->isOpen() && !window->isThrottled()) {
        _curlBody = CurlUploadBodyPtr::create();
        // The file the device opened, whatever has happened to its name since.
        _curlBody->fd = ::fcntl(window->fileHandle(), F_DUPFD_CLOEXEC, 0);
        _curlBody->start = window->windowStart();
        _curlBody->size = window->size();
        _curlBody->checksum = window->checksum();
        // Request and job share one body object, so finished() can read fileEndedEarly from it
        // afterwards.
        req.setAttribute(CurlReply::bodyAttribute(), QVariant::fromValue(_curlBody));
    }

    // The path constructor leaves _url empty and so invalid, which selects the address built from
    // path().
    if (_url.isValid()) {
        sendRequest("PUT", _url, req, _device);
    } else {
        sendRequest("PUT", makeDavUrl(path()), req, _device);
    }
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcPutJob) << " Network error: " << reply()->errorString();
    }
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

void PUTFileJob::newReplyHook(QNetworkReply *reply)
{
    connect(reply, &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
}

bool PUTFileJob::finished()
{
    // The file body is read past the device, which therefore cannot notice the early end itself;
    // passing the flag on lets callers ask the device whichever way the bytes went.
    if (_curlBody && _curlBody->fileEndedEarly) {
        if (auto *window = qobject_cast<UploadDevice *>(_device)) {
            window->setEndedEarly();
        }
    }
    _device->close();
    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toString(QUrl::RemoveUserInfo) << "FINISHED WITH STATUS"
                     << replyStatusString() << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    emit finishedSignal();
    return true;
}

} // namespace TBK
