#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class QNetworkAccessManager;
class QNetworkProxy;

namespace TBK {

class SequentialFileChecksum;

/// The byte window of a local file that a PUT sends, handed to the access manager with
/// the request (`CurlUploadReply::bodyAttribute()`) so that a large body can be written
/// to the socket by the thread that owns it instead of through Qt's network thread,
/// which takes an upload body from its owner 16 KiB at a time.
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
    /// The certificates the user accepted for the account (`Account::approvedCerts`).
    QList<QSslCertificate> approvedCerts;
    /// Set by the transfer when the file ended before the window did (it shrank while
    /// it was sent); the job hands it on to its upload device.
    std::atomic<bool> fileEndedEarly {false};
    /// When set, told of every range read from the file (from the transfer's thread).
    std::shared_ptr<SequentialFileChecksum> checksum;
};
using CurlUploadBodyPtr = QSharedPointer<CurlUploadBody>;

/// A PUT whose body is a window of a local file, sent by libcurl on a worker thread and
/// presented to the job as an ordinary network reply: the same status, reason, headers,
/// body, errors, redirect target, progress and cookies as the reply of Qt's own stack.
///
/// The access manager builds the request first (user agent, request id, the
/// credentials' authorisation, the cookie jar's cookies), so the headers sent are the
/// ones the Qt path would send. The reply is used only where it can behave exactly as
/// the Qt path; `unsuitableReason()` states the rule, and anything it does not name
/// goes through Qt:
/// - the scheme is http or https, the request asks Qt to follow no redirect itself
///   (the job follows them, with the same-origin rule for credentials), and no header
///   holds a line break;
/// - over https: no client certificate, no CA list of the account's own (the system's
///   roots, as Qt's default configuration), no OCSP stapling demand, a protocol of TLS
///   1.2 or later; the peer and the host name are always verified, and a certificate
///   that fails verification is accepted only when the user approved exactly it;
/// - the proxy Qt would choose for the URL is none, or an HTTP proxy (with or without
///   credentials); SOCKS, caching-only and anything unknown go through Qt.
/// Whatever needs a decision only the Qt path makes — a certificate the verification
/// refuses and the user did not approve, a host name that does not match, a server or
/// proxy asking for credentials (401, 407) — ends this reply with `needsQtPath()`
/// instead of `finished()`, and the job sends the request again through Qt, which then
/// asks, refuses or reports exactly as it always does.
class VEDURAZER_EXPORT CurlUploadReply : public QNetworkReply
{
    Q_OBJECT
public:
    /// The request attribute that carries a `CurlUploadBodyPtr`.
    static QNetworkRequest::Attribute bodyAttribute()
    {
        return static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 34);
    }
    /// Bodies smaller than this go through Qt: for them the hand-over costs little.
    static constexpr qint64 minimumBodySize() { return qint64(8) << 20; }
    /// The path is on unless DRAVIK_DIRECT_UPLOAD is set to 0.
    static bool enabled();
    /// The longest reply body kept; a longer one ends the reply with an error.
    static constexpr qint64 maxReplyBodySize() { return qint64(16) << 20; }

    /// Why @p request (as the access manager built it) cannot be sent this way through
    /// @p manager; empty when it can. @p proxy receives the proxy to use.
    static QString unsuitableReason(
        const QNetworkRequest &request, const QNetworkAccessManager &manager, QNetworkProxy *proxy);

    /// A started reply for @p request when it carries a body window and is suitable,
    /// else null (the caller sends it through Qt). The cookies of @p manager's jar are
    /// added as Qt adds them.
    static CurlUploadReply *create(const QNetworkRequest &request, QNetworkAccessManager *manager);

    ~CurlUploadReply() override;

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    CurlUploadBodyPtr body() const { return _body; }

signals:
    /// Only the Qt path can decide how this request goes on; the reply ends without
    /// finished() and is to be sent again through Qt.
    void needsQtPath();

protected:
    qint64 readData(char *data, qint64 maxlen) override;

private:
    struct Transfer;

    CurlUploadReply(const QNetworkRequest &request, const CurlUploadBodyPtr &body, const QNetworkProxy &proxy,
        QNetworkAccessManager *manager);
    void start();
    void deliverProgress();
    void transferEnded();
    void finishWithError(QNetworkReply::NetworkError code, const QString &message);
    void emitFinished();
    void stopTransfer();

    CurlUploadBodyPtr _body;
    QPointer<QNetworkAccessManager> _manager;
    std::shared_ptr<Transfer> _transfer;
    std::thread _thread;
    QByteArray _replyBody;
    qint64 _readPos = 0;
    bool _ended = false;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::CurlUploadBodyPtr)
