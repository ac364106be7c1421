#pragma once

#include "vedurazerlib.h"

#include "networkjobs/abstractnetworkjob.h"

#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QMap>

#include <memory>
#include <vector>

namespace TBK {

class UploadDevice;

/// One file of a bulk request: its body device and the headers of its part.
struct SingleUploadFileData
{
    std::unique_ptr<UploadDevice> _uploadDevice;
    QMap<QByteArray, QByteArray> _partHeaders;
};

/// Sends many files in one POST with a multipart/related body, one part per file.
class VEDURAZER_EXPORT PutMultiFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PutMultiFileJob(
        AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> devices, QObject *parent = nullptr);
    ~PutMultiFileJob() override;

    void start() override;
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }
    /// Whether the file of part @p index ended before all of it was sent (it shrank).
    bool partEndedEarly(int index) const;

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

protected:
    bool finished() override;

private:
    QHttpMultiPart _body;
    std::vector<SingleUploadFileData> _devices;
    QUrl _url;
    QElapsedTimer _requestTimer;
};

} // namespace TBK
