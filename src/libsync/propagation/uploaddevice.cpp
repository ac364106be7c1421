/*
 * Serves a slice of a file, _size bytes from _start, as a read-only device whose position 0 is the
 * first byte of the slice. open() fits the slice to the file's current size; readData() then moves
 * _read forward and reports each range it read to the checksum, if one is set. While the device is
 * choked or its quota is spent, reads return 0. Lifting the choke, changing the limit or granting
 * quota queues readyRead, so that the reader tries again.
 */
#include "propagation/uploaddevice.h"

#include "propagation/bandwidthmanager.h"

#include "config/filesystem.h"
#include "filesystembase.h"
#include "sequentialfilechecksum.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcUploadDevice, "pellaris.sync.uploaddevice", QtInfoMsg)

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bwm)
    : _file(fileName)
    , _start(start)
    , _size(size)
    , _bandwidthManager(bwm)
{
    if (_bandwidthManager) {
        _bandwidthManager->registerUploadDevice(this);
    }
}

UploadDevice::~UploadDevice()
{
    if (_bandwidthManager) {
        _bandwidthManager->unregisterUploadDevice(this);
    }
}

bool UploadDevice::open(QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly) {
        return false;
    }
    const qint64 fileDiskSize = FileSystem::getSize(_file.fileName());
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
        setErrorString(openError);
        return false;
    }
    // A file shorter than planned gives a smaller window: start 20 and size 10 in a file of 25
    // bytes leave 5.
    _size = qBound(0LL, _size, fileDiskSize - _start);
    _read = 0;
    return QIODevice::open(mode);
}

void UploadDevice::close()
{
    _file.close();
    QIODevice::close();
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    qCCritical(lcUploadDevice) << "ASSERT: write to read only device";
    return 0;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_size - _read <= 0) {
        // At the end of the window: the manager has nothing more to hand out here.
        if (_bandwidthManager) {
            _bandwidthManager->unregisterUploadDevice(this);
        }
        // -1 tells the reader that the data is over, while the 0 returned further down means
        // nothing for now.
        return -1;
    }
    maxlen = qMin(maxlen, _size - _read);
    if (maxlen <= 0 || isChoked()) {
        return 0;
    }
    if (isBandwidthLimited()) {
        maxlen = qMin(maxlen, _bandwidthQuota);
        if (maxlen <= 0) {
            return 0;
        }
        // The quota is charged before the read, for the bytes asked for: with 10 bytes left in the
        // window and a quota of 4, 4 are requested and the quota drops to 0. The next read then
        // waits for new quota or the end of the limit.
        _bandwidthQuota -= maxlen;
    }
    const qint64 ret = _file.read(data, maxlen);
    if (ret < 0) {
        setErrorString(_file.errorString());
        return -1;
    }
    if (ret == 0) {
        // The file ends before the size the request announced: it shrank while it was
        // sent. No more bytes will come, and waiting for them would stall the request
        // until it times out; failing the read ends the request at once.
        _endedEarly = true;
        setErrorString(tr("The file ended before all of it was sent"));
        qCWarning(lcUploadDevice) << _file.fileName() << "ended after" << _start + _read << "bytes instead of"
                                  << _start + _size;
        return -1;
    }
    if (_checksum) {
        // The offset counts from the start of the file, so this must come before _read moves past
        // the range.
        _checksum->offer(_start + _read, ret);
    }
    _read += ret;
    return ret;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 t)
{
    if (sent == 0 || t == 0) {
        // A report of zero leaves the last value standing.
        return;
    }
    _readWithProgress = sent;
}

bool UploadDevice::atEnd() const
{
    return _read >= _size;
}

qint64 UploadDevice::size() const
{
    return _size;
}

qint64 UploadDevice::bytesAvailable() const
{
    return _size - _read + QIODevice::bytesAvailable();
}

bool UploadDevice::seek(qint64 pos)
{
    if (!QIODevice::seek(pos)) {
        return false;
    }
    if (pos < 0 || pos > _size) {
        return false;
    }
    _read = pos;
    return _file.seek(_start + pos);
}

bool UploadDevice::isThrottled() const
{
    return _bandwidthLimited || _choked || (_bandwidthManager && _bandwidthManager->currentUploadLimit() != 0);
}

void UploadDevice::giveBandwidthQuota(qint64 bwq)
{
    if (!atEnd()) {
        _bandwidthQuota = bwq;
        // Queued, so the reader runs from the event loop and not inside this call.
        QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
    }
}

void UploadDevice::setBandwidthLimited(bool b)
{
    _bandwidthLimited = b;
    QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
}

void UploadDevice::setChoked(bool b)
{
    _choked = b;
    if (!_choked) {
        QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
    }
}

} // namespace TBK
