#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QNetworkProxy;

namespace TBK {

class CurlWorker;
class SequentialFileChecksum;

/// The byte window of a local file that a PUT sends, handed to the access manager with
/// the request (`CurlReply::bodyAttribute()`): the transfer reads it with pread() on its
/// own thread instead of handing it to Qt's network thread 16 KiB at a time.
struct VEDURAZER_EXPORT CurlUploadBody
{
    CurlUploadBody() = default;
    CurlUploadBody(const CurlUploadBody &) = delete;
    CurlUploadBody &operator=(const CurlUploadBody &) = delete;
    ~CurlUploadBody();

    /// A descriptor of the open file, owned (closed with the body); read with pread()
    /// only, so it never moves the offset of the device it was duplicated from.
    int fd = -1;
    qint64 start = 0;
    qint64 size = 0;
    /// Set by the transfer when the file ended before the window did (it shrank while
    /// it was sent); the job hands it on to its upload device.
    std::atomic<bool> fileEndedEarly {false};
    /// When set, told of every range read from the file (from the transfer's thread).
    std::shared_ptr<SequentialFileChecksum> checksum;
};
using CurlUploadBodyPtr = QSharedPointer<CurlUploadBody>;

/// Where a GET writes its body itself, on the transfer's thread, handed to the access
/// manager with the request (`CurlReply::sinkAttribute()`): a range of a file being
/// downloaded in parts. The body is written only when the answer is exactly what was
/// asked for (`accepts()`): a 206 with the range, the file's size and version, or with
/// `acceptWholeFile` a 200 with the whole file. Any other answer is presented to the job
/// as usual and nothing reaches the file.
struct VEDURAZER_EXPORT CurlDownloadSink
{
    CurlDownloadSink() = default;
    CurlDownloadSink(const CurlDownloadSink &) = delete;
    CurlDownloadSink &operator=(const CurlDownloadSink &) = delete;
    ~CurlDownloadSink();

    /// A descriptor of the file, owned; written with pwrite() only (through FileSystem, so
    /// that the local-fault seam reaches it), under the file's name @p path.
    int fd = -1;
    QString path;
    /// The first byte of the range, in the server's file and in the local one.
    qint64 offset = 0;
    qint64 length = 0;
    /// The size of the server's file and its version (normalised etag).
    qint64 fileSize = -1;
    QByteArray etag;
    /// A 200 carrying the whole file is written too (a range from 0 only).
    bool acceptWholeFile = false;
    /// Told of every range written to the file, on the transfer's thread, one call at a time.
    std::function<void(qint64 offset, qint64 size)> written;

    /// Whether an answer with @p status and @p headers is the asked range; @p length
    /// receives the bytes it brings.
    bool accepts(int status, const QList<QPair<QByteArray, QByteArray>> &headers, qint64 *bodyLength) const;

    /// Set by the transfer once the answer was accepted (with the bytes it brings), and
    /// the bytes written since.
    std::atomic<bool> engaged {false};
    std::atomic<qint64> engagedLength {0};
    std::atomic<qint64> bytesWritten {0};
    std::atomic<int> writeErrno {0};

    /// Writes @p size bytes that follow what was written; false when the sink is closed,
    /// the range would overflow or the write failed (writeErrno then tells why).
    bool write(const char *data, qint64 size);
    /// After this returns nothing is written any more (a write under way is waited for).
    void close();

private:
    std::mutex _mutex;
    bool _closed = false; // guarded by _mutex
    qint64 _writeBackStart = 0; // where the next write-back range starts; under _mutex
};
using CurlDownloadSinkPtr = QSharedPointer<CurlDownloadSink>;

/// A request sent by libcurl and presented to the job as an ordinary network reply: the
/// same status, reason, headers, body, errors, redirect target, progress and cookies as a
/// reply of Qt's own stack, and the same flow control (`setReadBufferSize()`: the
/// transfer pauses while that much is waiting to be read, so a bandwidth limit or a
/// parser that reads slowly holds the server back instead of filling memory).
///
/// The access manager builds the request first (user agent, request id, the
/// credentials' authorisation); the cookie jar's cookies and the language field are
/// added here as Qt adds them, so the headers sent are the ones the Qt path would send.
/// Requests share the access manager's connections on its worker thread
/// (`CurlWorker`); a large body (a PUT of at least `largeBodySize()` bytes, or a sink)
/// gets a worker thread of its own.
///
/// The reply is used only where it can behave exactly as the Qt path;
/// `unsuitableReason()` states the rule, and anything it does not name goes through Qt:
/// - the job can send the request again through Qt (`allowedAttribute()`, set by the
///   network jobs, which handle `needsQtPath()`);
/// - the body is none, a buffer in memory, or a file window (`bodyAttribute()`);
/// - the scheme is http or https, no HTTP/2 is allowed, the request asks Qt to follow
///   no redirect itself (the job follows them, with the same-origin rule for
///   credentials), no header holds a line break, and the access manager has no cache;
/// - over https: the system's CA roots, no OCSP stapling demand, a protocol of TLS 1.2 or
///   later, a client certificate only with a key whose PEM form libcurl can load; the
///   peer and the host name are always verified, and a certificate that fails
///   verification is accepted only when the user approved exactly it
///   (`approvedCertificatesAttribute()`);
/// - the proxy Qt would choose for the URL is none, or an HTTP proxy (with or without
///   credentials); SOCKS, caching-only and anything unknown go through Qt.
/// Whatever needs a decision only the Qt path makes — a certificate the verification
/// refuses and the user did not approve, a host name that does not match, a proxy asking
/// for credentials (407), a server challenge that someone answers with credentials —
/// ends this reply with `needsQtPath()` instead of `finished()`, before the job saw any
/// of it, and the job sends the request again through Qt, which then asks, refuses or
/// reports exactly as it always does. A 401 that nobody answers ends as Qt ends it, with
/// `AuthenticationRequiredError`, after the access manager's `authenticationRequired`.
class VEDURAZER_EXPORT CurlReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// The request attribute that carries a `CurlUploadBodyPtr`.
    static QNetworkRequest::Attribute bodyAttribute()
    {
        return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 34);
    }
    /// The request attribute that carries a `CurlDownloadSinkPtr`.
    static QNetworkRequest::Attribute sinkAttribute()
    {
        return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 35);
    }
    /// The certificates the user accepted for the account (a QList<QSslCertificate>).
    static QNetworkRequest::Attribute approvedCertificatesAttribute()
    {
        return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 36);
    }
    /// Set (true) by a sender that handles `needsQtPath()`; without it a request goes through Qt.
    static QNetworkRequest::Attribute allowedAttribute()
    {
        return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 37);
    }
    /// A file body at least this large, and any sink, gets a worker thread of its own.
    static constexpr qint64 largeBodySize() { return qint64(8) << 20; }
    /// Bodies in memory larger than this go through Qt.
    static constexpr qint64 maxMemoryBodySize() { return qint64(64) << 20; }
    /// Without a read buffer size, the most a reply holds unread; beyond it the reply
    /// ends with an error (an endless answer to a job that reads its reply at the end).
    /// Above the bounds the jobs set themselves (64 MiB for replies read whole), so that
    /// theirs is the one that speaks.
    static constexpr qint64 maxUnreadBodySize() { return qint64(128) << 20; }
    /// The path is on unless DRAVIK_CURL is set to 0 (every request through Qt).
    static bool enabled();

    /// Why @p request (as the access manager built it, with @p outgoingData as its body)
    /// cannot be sent this way through @p manager; empty when it can. @p proxy receives
    /// the proxy to use.
    static QString unsuitableReason(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
        QIODevice *outgoingData, const QNetworkAccessManager &manager, QNetworkProxy *proxy);

    /// A started reply for @p request when it is suitable, else null (the caller sends it
    /// through Qt). Small transfers run on @p sharedWorker; the cookies of @p manager's
    /// jar are added as Qt adds them.
    static CurlReply *create(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
        QIODevice *outgoingData, QNetworkAccessManager *manager, const std::shared_ptr<CurlWorker> &sharedWorker);

    ~CurlReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    CurlUploadBodyPtr body() const { return _body; }
    CurlDownloadSinkPtr sink() const { return _sink; }
    /// Whether the body went to the sink (then nothing of it is readable here).
    bool sinkEngaged() const { return _sink && _sink->engaged; }

signals:
    /// Only the Qt path can decide how this request goes on; the reply ends without
    /// finished() and is to be sent again through Qt.
    void needsQtPath();

protected:
    qint64 readData(char *data, qint64 maxlen) override;
    bool event(QEvent *event) override;

private:
    struct Transfer;

    CurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, const QByteArray &verb,
        const QByteArray &memoryBody, bool hasBody, const QNetworkProxy &proxy, QNetworkAccessManager *manager);
    void start(const std::shared_ptr<CurlWorker> &sharedWorker);
    void processUpdates();
    bool deliverMetaData(
        int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers, bool decompressed);
    void transferEnded();
    void handOverToQt(const QByteArray &why);
    void finishWithError(QNetworkReply::NetworkError code, const QString &message);
    void emitFinished();
    void stopTransfer();
    /// Takes the bytes the transfer has buffered; called with nothing locked.
    void takeBufferedBytes() const;
    void consumed(qint64 bytes);

    CurlUploadBodyPtr _body;
    CurlDownloadSinkPtr _sink;
    QPointer<QNetworkAccessManager> _manager;
    std::shared_ptr<Transfer> _transfer;
    std::shared_ptr<CurlWorker> _worker;
    // The access manager's worker, told of origins whose certificates only Qt may decide.
    std::weak_ptr<CurlWorker> _sharedWorker;
    // Bytes taken from the transfer, not yet read; mutable: bytesAvailable() takes them too.
    mutable std::deque<QByteArray> _chunks;
    mutable qint64 _available = 0;
    mutable qint64 _chunkPos = 0; // read position in the first chunk
    qint64 _uploadTotal = 0;
    qint64 _lastUploaded = -1;
    qint64 _lastReceived = -1;
    qint64 _contentLength = -1;
    bool _metaDataDelivered = false;
    bool _ended = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::CurlUploadBodyPtr)
Q_DECLARE_METATYPE(TBK::CurlDownloadSinkPtr)
