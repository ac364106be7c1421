#pragma once

#include "vedurazerlib.h"

#include <QFile>
#include <QIODevice>
#include <QPointer>

#include <memory>

namespace TBK {

class BandwidthManager;
class SequentialFileChecksum;

/// Presents one byte window of a local file as a request body, straight from
/// disk, and obeys the bandwidth manager's quotas.
class VEDURAZER_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm);
    ~UploadDevice() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    qint64 writeData(const char *, qint64) override;
    qint64 readData(char *data, qint64 maxlen) override;
    bool atEnd() const override;
    qint64 size() const override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;

    void setBandwidthLimited(bool);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    void setChoked(bool);
    bool isChoked() const { return _choked; }
    void giveBandwidthQuota(qint64 bwq);
    qint64 bandwidthQuota() const { return _bandwidthQuota; }
    /// The file ended before the window did: it changed while it was read.
    bool endedEarly() const { return _endedEarly; }
    /// Recorded by a request that read the window from the file itself.
    void setEndedEarly() { _endedEarly = true; }

    /// The descriptor of the open file (-1 while closed).
    int fileHandle() const { return _file.handle(); }
    /// Offset of the window in the file.
    qint64 windowStart() const { return _start; }
    /// @p checksum is told of every range read from the file, by this device or by a
    /// request reading the window itself: the file is hashed as it is sent.
    void setChecksum(const std::shared_ptr<SequentialFileChecksum> &checksum) { _checksum = checksum; }
    std::shared_ptr<SequentialFileChecksum> checksum() const { return _checksum; }
    /// A bandwidth limit applies to this device, now or from the next quota on.
    bool isThrottled() const;

    /// Bytes of the window handed out so far; read by the bandwidth manager.
    qint64 _read = 0;
    /// The last sent-bytes value the owning request reported.
    qint64 _readWithProgress = 0;

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 total);

private:
    QFile _file;
    qint64 _start = 0;
    qint64 _size = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _bandwidthQuota = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
    bool _endedEarly = false;
    std::shared_ptr<SequentialFileChecksum> _checksum;
};

} // namespace TBK
