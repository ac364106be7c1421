#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/httperror.h"

#include <QMap>
#include <QPointer>
#include <QVector>

#include <memory>

namespace TBK {

class BandwidthManager;
class StreamChecksum;

/// Sends one GET and streams the body into a device it does not own. Resumes at
/// an offset, checks etag, length and range before a single body byte is written
/// and obeys the bandwidth manager. Emits finishedSignal exactly once.
///
/// The body is hashed as it is written (after the part already on disk when resuming),
/// with the type of the reply's own checksum or, without one, setStreamedChecksumType()'s:
/// the owner checks the file without reading it again.
class VEDURAZER_EXPORT GETFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    GETFileJob(AccountPtr account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    /// Downloads from a direct URL; the server's etag is then ignored.
    GETFileJob(AccountPtr account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    ~GETFileJob() override;

    void start() override;
    /// Aborts a running reply and closes the device.
    void cancel();

    QString errorString() const override;
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(const SyncFileItem::Status &s) { _errorStatus = s; }
    void setErrorString(const QString &s) { _errorString = s; }

    QByteArray &etag() { return _etag; }
    qint64 lastModified() const { return _lastModified; }
    qint64 resumeStart() const { return _resumeStart; }
    qint64 contentLength() const { return _contentLength; }
    qint64 expectedContentLength() const { return _expectedContentLength; }
    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    qint64 currentDownloadPosition() const;

    /// The type to hash the body with when the reply names no checksum ("SHA1", ...).
    void setStreamedChecksumType(const QByteArray &type) { _fallbackChecksumType = type; }
    /// After the finish: the checksum of the device's first streamedChecksumLength() bytes,
    /// or empty when none could be computed (unknown type, a resumed part too large to
    /// read here, a body that started over). Trust it only for a file of exactly that size.
    QByteArray streamedChecksumType() const { return _streamedChecksumType; }
    QByteArray streamedChecksum() const { return _streamedChecksum; }
    qint64 streamedChecksumLength() const { return _streamedChecksum.isEmpty() ? -1 : _streamHashedBytes; }

    void setBandwidthManager(BandwidthManager *bwm);
    void setChoked(bool c);
    void setBandwidthLimited(bool b);
    void giveBandwidthQuota(qint64 q);
    qint64 bandwidthQuota() const { return _bandwidthQuota; }
    bool isChoked() const { return _bandwidthChoked; }
    bool isBandwidthLimited() const { return _bandwidthLimited; }

signals:
    void finishedSignal();
    void downloadProgress(qint64, qint64);

protected:
    void newReplyHook(QNetworkReply *reply) override;
    bool finished() override;
    void onTimedOut() override;
    virtual qint64 writeToDevice(const QByteArray &data);
    /// Called once a good answer's whole body went through writeToDevice(), before the
    /// job finishes. A subclass that needs more than the bytes it got (an encrypted body
    /// that ended before its tag) fails the job here: error status and string.
    virtual void bodyFinished() { }
    QIODevice *device() const { return _device; }

private slots:
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    /// Whether a download limit applies to this job now.
    bool isThrottled() const;
    /// How much Qt may hold of the body before this job reads it.
    qint64 readBufferSize() const;
    void failMetaData(const QString &error);
    /// Moves available body bytes to the device; false when that failed.
    bool readBody();
    void emitFinishedOnce();
    /// The end of a finished reply whose body has been taken: checks, hash, finishedSignal.
    void completeBody();
    /// Starts hashing and write-back for a body about to be written at _resumeStart.
    void prepareBody();
    /// Hashes the part of the file written by an earlier run; false when it cannot.
    bool hashResumedPart();
    /// Called once the body has been written: hashing, and the file's write-back.
    void afterWrite(const QByteArray &data);
    void finishStreamHash();
    /// A block of `size` bytes that no one else holds, valid until the next call.
    QByteArray &freeBlock(qint64 size);

    QIODevice *_device;
    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    qint64 _expectedContentLength = -1;
    qint64 _resumeStart = 0;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    QUrl _directDownloadUrl;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    bool _completionDeferred = false; // the reply finished before its body was all taken
    qint64 _lastModified = 0;
    bool _saveBodyToFile = false;
    qint64 _contentLength = -1;

    QByteArray _fallbackChecksumType;
    std::unique_ptr<StreamChecksum> _streamHash; // null when not hashing
    QVector<QByteArray> _blocks; // body blocks for reuse; see freeBlock()
    QByteArray _spareBlock; // a block beyond those kept
    QByteArray _streamHashType;
    qint64 _streamHashedBytes = 0; // from the start of the file
    bool _bodyWritten = false;
    QByteArray _streamedChecksumType;
    QByteArray _streamedChecksum;
    qint64 _writeBackStart = 0; // where the next write-back range starts
    qint64 _unsyncedBytes = 0; // written since then
};

/// The checksum header a download's reply vouches for ("type:hex"), empty when none.
VEDURAZER_EXPORT QByteArray transmissionChecksumHeader(QNetworkReply *reply);
/// The same from the reply's "TB-Checksum" and "Content-MD5" fields.
VEDURAZER_EXPORT QByteArray transmissionChecksumHeader(const QByteArray &tbChecksum, const QByteArray &contentMd5);

/// The etag of a reply: "TB-ETag" before "ETag".
VEDURAZER_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);

} // namespace TBK
