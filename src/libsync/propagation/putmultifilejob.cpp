/*
 * Uploads a batch of files as the parts of a single POST. The constructor takes over the devices,
 * start() turns each device and its headers into one part in list order, and finished() logs
 * device errors, closes what is still open and then signals the end.
 */
#include "propagation/putmultifilejob.h"

#include "propagation/uploaddevice.h"

#include "account/account.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcPutMultiFileJob, "pellaris.sync.networkjob.put.multi", QtInfoMsg)

PutMultiFileJob::PutMultiFileJob(
    AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _body(QHttpMultiPart::RelatedType)
    , _devices(std::move(devices))
    , _url(url)
{
    // The loop uses the member because the parameter has been moved from. Each device hears the
    // progress of the whole request, not of its own part.
    for (auto &oneDevice : _devices) {
        connect(this, &PutMultiFileJob::uploadProgress, oneDevice._uploadDevice.get(),
            &UploadDevice::slotJobUploadProgress);
    }
}

PutMultiFileJob::~PutMultiFileJob()
{
    // The reply reads from the devices: it goes first.
    setReply(nullptr);
}

void PutMultiFileJob::start()
{
    QNetworkRequest req;
    for (auto &oneDevice : _devices) {
        auto *device = oneDevice._uploadDevice.get();
        // A bulk request is never throttled.
        device->setChoked(false);
        device->setBandwidthLimited(false);
        QHttpPart part;
        for (auto it = oneDevice._partHeaders.cbegin(); it != oneDevice._partHeaders.cend(); ++it) {
            part.setRawHeader(it.key(), it.value());
        }
        // An empty file still becomes a part, only without a device, so the parts match _devices
        // in number and order.
        if (device->size() == 0) {
            part.setBody({});
        } else {
            // QHttpPart does not take ownership; the device stays in _devices and has to outlive
            // the reply.
            part.setBodyDevice(device);
        }
        _body.append(part);
    }
    req.setPriority(QNetworkRequest::LowPriority);
    sendRequest("POST", _url, req, &_body);
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcPutMultiFileJob) << " Network error: " << reply()->errorString();
    }
    connect(reply(), &QNetworkReply::uploadProgress, this, &PutMultiFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PutMultiFileJob::partEndedEarly(int index) const
{
    // The bounds are tested before the access: with three devices, 0 to 2 ask a device, while -1
    // and 3 give false.
    return index >= 0 && index < int(_devices.size()) && _devices[size_t(index)]._uploadDevice->endedEarly();
}

bool PutMultiFileJob::finished()
{
    qCInfo(lcPutMultiFileJob) << "POST of" << reply()->request().url().toString(QUrl::RemoveUserInfo) << path()
                              << "FINISHED WITH STATUS" << replyStatusString()
                              << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                              << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    for (auto &oneDevice : _devices) {
        // QIODevice answers "Unknown error" when no error text was set, so that text is not logged
        // as a failure.
        if (!oneDevice._uploadDevice->errorString().isEmpty() &&
            oneDevice._uploadDevice->errorString() != QLatin1String("Unknown error")) {
            qCWarning(lcPutMultiFileJob) << "oneDevice has error:" << oneDevice._uploadDevice->errorString();
        }
        if (oneDevice._uploadDevice->isOpen()) {
            oneDevice._uploadDevice->close();
        }
    }
    emit finishedSignal();
    return true;
}

} // namespace TBK
