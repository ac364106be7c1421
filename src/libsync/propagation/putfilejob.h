#pragma once

#include "vedurazerlib.h"

#include "account/curlreply.h"
#include "networkjobs/abstractnetworkjob.h"

#include <QElapsedTimer>
#include <QMap>

namespace TBK {

/// Sends one PUT whose body is a device (an upload window of a local file); the
/// job owns the device and frees it with itself. A window not under a bandwidth limit is
/// offered to libcurl as a file body (see CurlReply for when it is taken), read on the
/// transfer's thread; whatever that path hands back goes out again through Qt, and the
/// job reports the same either way.
class VEDURAZER_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PUTFileJob(AccountPtr account, const QString &path, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    PUTFileJob(AccountPtr account, const QUrl &url, std::unique_ptr<QIODevice> device,
        const QMap<QByteArray, QByteArray> &headers, int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;

    QIODevice *device() const { return _device; }
    int chunk() const { return _chunk; }
    /// Milliseconds since the request was sent.
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    bool finished() override;
    void newReplyHook(QNetworkReply *reply) override;

private:
    CurlUploadBodyPtr _curlBody;
    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk = 0;
};

} // namespace TBK
