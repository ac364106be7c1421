/*
 * Carries HTTP requests over libcurl while looking to the caller like a reply of Qt's access
 * manager. create() decides whether a request suits libcurl; a null result leaves it to Qt.
 * libcurl's callbacks run on a worker's thread and fill a Transfer that both threads share, then
 * post an event; the reply's own thread turns the newest state into Qt signals. Control also runs
 * the other way: reading makes room, and a paused transfer is resumed. Where Qt has to settle a
 * matter, such as a proxy's 407, the reply ends with needsQtPath() in place of finished().
 */
#include "account/curlreply.h"

#include "account/curlworker.h"
#include "config/httplogger.h"
#include "filesystembase.h"
#include "sequentialfilechecksum.h"
#include "utility.h"

#include <QAbstractNetworkCache>
#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslConfiguration>
#include <QSslKey>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace TBK {

Q_LOGGING_CATEGORY(lcCurlReply, "pellaris.sync.networkjob.curl", QtInfoMsg)

namespace {

// Status line and header fields of one reply together; a server sending more is hostile.
constexpr qint64 maxReplyHeaderBytes = 1 << 20;
// Pieces the transfer reads from a file body and writes to the socket.
constexpr long uploadBufferSize = 1 << 20;
// Pieces read from the socket: a small reply in one, a large one without a call per 16 KiB.
constexpr long receiveBufferSize = 64 * 1024;
// A body bound for a file is read in pieces eight times as large, which means fewer callbacks and
// file writes.
constexpr long sinkReceiveBufferSize = 512 * 1024;
// What a reply holds before its job saw the headers (and set its read buffer size):
// a small file's whole body, never more than a job that reads slowly would allow.
constexpr qint64 preMetaDataBufferSize = 64 * 1024;

// Registered on first use. Both threads come here, and the initialisation of a local static is
// thread-safe, so they agree on one number.
QEvent::Type updateEventType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// 304 is left out, as it names no place to go. deliverMetaData() sets a redirection target for the
// statuses listed here.
bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// The error Qt's HTTP stack gives a reply with this status.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        // 501 and 503 were handled above, so a 502 or 507 becomes UnknownServerError, while a 412
        // or 423 becomes UnknownContentError.
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// Separates failures of the TLS layer from other transport errors: transferEnded() may hand these
// to Qt, and otherwise reports them as a failed handshake.
bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// A line break inside a header would end the field and start another one, and a zero byte would
// cut the text short where libcurl takes it as a C string.
bool hasControlBytes(const QByteArray &bytes)
{
    return bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0');
}

// Fields the transport writes itself or that describe one connection, not the request.
bool writtenByTransport(const QByteArray &name)
{
    // Field names are case-insensitive, hence the lower case. The constructor drops these fields,
    // which would otherwise go out twice or contradict the framing libcurl chooses.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "expect" ||
        lower == "transfer-encoding" || lower == "proxy-authorization" || lower == "proxy-connection" ||
        lower == "te" || lower == "upgrade" || lower == "keep-alive";
}

// One slot number for the whole process, under which sslContext() stores the Transfer in an
// SSL_CTX and verifyCertificate() finds it again.
int sslContextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// The last field of that name wins. An absent field and an empty one both give an empty value, so
// callers cannot tell them apart.
QByteArray headerValue(const RawHeaders &headers, const char *name)
{
    QByteArray value;
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0) {
            value = field.second;
        }
    }
    return value;
}

// The system's roots, as Qt's default configuration uses them (loaded once).
bool isSystemCaList(const QList<QSslCertificate> &certificates)
{
    // An empty list counts as the system's, since it names no roots of its own.
    if (certificates.isEmpty()) {
        return true;
    }
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    // Lists are equal only in the same order, so the same roots arranged differently send the
    // request to Qt.
    return certificates == system;
}

QString originOf(const QUrl &url)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') +
        QString::number(url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80));
}

} // namespace

// --- Bodies and sinks --------------------------------------------------------------

CurlUploadBody::~CurlUploadBody()
{
    // The body owns its descriptor. It is held by shared pointers, so the file stays open until
    // the last holder lets go; a negative value means there is nothing to close.
    if (fd >= 0) {
        ::close(fd);
    }
}

CurlDownloadSink::~CurlDownloadSink()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

// Decides whether the body may go straight into the file. On false the sink stays unused and the
// body is buffered for the job like that of an ordinary reply, so an error page does not end up in
// the file. *bodyLength is set only when the result is true.
bool CurlDownloadSink::accepts(int status, const RawHeaders &headers, qint64 *bodyLength) const
{
    const QByteArray encoding = headerValue(headers, "Content-Encoding").trimmed().toLower();
    // The bytes of a packed body do not correspond to positions in the file.
    if (!encoding.isEmpty() && encoding != "identity") {
        return false;
    }
    QByteArray version = Utility::normalizeEtag(headerValue(headers, "TB-ETag"));
    if (version.isEmpty()) {
        version = Utility::normalizeEtag(headerValue(headers, "ETag"));
    }
    // A known version must match, or parts of two versions would mix in one file. TB-ETag takes
    // precedence over ETag, and an empty expected value skips the check.
    if (!etag.isEmpty() && version != etag) {
        return false;
    }
    const QByteArray lengthField = headerValue(headers, "Content-Length").trimmed();
    bool lengthOk = false;
    const qint64 announced = lengthField.toLongLong(&lengthOk);
    if (status == 206 && fileSize >= 0 && length > 0) {
        // With offset 100, length 50 and a file size of 1000 the range has to read "bytes
        // 100-149/1000": the end is inclusive, hence the - 1.
        const QByteArray expected = "bytes " + QByteArray::number(offset) + '-' +
            QByteArray::number(offset + length - 1) + '/' + QByteArray::number(fileSize);
        // Content-Length may be absent from a partial answer, but if it is there it has to be a
        // number equal to the requested length.
        if (headerValue(headers, "Content-Range").trimmed() != expected || (lengthOk && announced != length) ||
            (!lengthField.isEmpty() && !lengthOk)) {
            return false;
        }
        *bodyLength = length;
        return true;
    }
    // A server that ignores the range sends the whole file. That is usable only if the caller
    // allows it, writing starts at 0, and the announced length is exactly the expected size.
    if (status == 200 && acceptWholeFile && offset == 0 && fileSize >= 0 && lengthOk && announced == fileSize) {
        *bodyLength = fileSize;
        return true;
    }
    return false;
}

bool CurlDownloadSink::write(const char *data, qint64 size)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) {
        return false;
    }
    // Both counts are relative to offset. With 100 bytes announced and 90 written, a piece of 20
    // is refused whole instead of being cut to 10.
    const qint64 done = bytesWritten.load();
    const qint64 limit = engagedLength.load();
    if (size > limit - done) {
        // More than the answer announced: nothing of it reaches the file.
        writeErrno = EFBIG;
        return false;
    }
    if (!FileSystem::writeAllAt(fd, path, data, size, offset + done)) {
        // A failure must leave a nonzero value, because transferEnded() tests writeErrno to choose
        // its message; EIO stands in when errno is 0.
        writeErrno = errno ? errno : EIO;
        return false;
    }
    bytesWritten = done + size;
    // Runs on the transfer's thread with _mutex held, so a callback that calls close() would
    // deadlock.
    if (written) {
        written(offset + done, size);
    }
    // Once enough bytes have gathered since the last hand-off, their range is passed on for
    // writing back and the mark moves up. _writeBackStart counts from offset, as done does. A tail
    // shorter than the interval is not passed on here.
    if (done + size - _writeBackStart >= FileSystem::writeBackInterval) {
        FileSystem::startWriteBack(fd, offset + _writeBackStart, done + size - _writeBackStart);
        _writeBackStart = done + size;
    }
    return true;
}

void CurlDownloadSink::close()
{
    // write() holds the same mutex for its whole run, so this waits for a write in progress; once
    // close() returns, no further bytes reach the file.
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = true;
}

// --- The transfer ------------------------------------------------------------------

struct CurlReply::Transfer final : public CurlWorker::Transfer
{
    ~Transfer() override
    {
        // The handle goes before the list: libcurl keeps a pointer to the header list and does not
        // copy it.
        if (easy) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headerList);
    }

    CURL *easyHandle() const override { return easy; }
    void transferEnded(int curlCode) override;
    void resuming() override;

    // Set up on the owner's thread before the transfer starts; read only afterwards.
    CURL *easy = nullptr;
    curl_slist *headerList = nullptr;
    // The read callback copies from here, so the body has to stay unchanged while the transfer
    // runs.
    QByteArray memoryBody;
    CurlUploadBodyPtr fileBody;
    CurlDownloadSinkPtr sink;
    qint64 bodySize = 0;
    bool decodes = false; // libcurl unpacks gzip and deflate bodies
    std::vector<QByteArray> approvedDer;

    // The link to the owner: posts happen under the lock, so the owner, which clears the
    // link in its destructor, is alive whenever one is posted.
    std::mutex ownerMutex;
    CurlReply *owner = nullptr;
    std::atomic<bool> updatePosted {false};
    // Polled by the read, write and progress callbacks, each of which then returns the value that
    // makes libcurl give up.
    std::atomic<bool> abortRequested {false};

    // The worker's alone until it ended.
    qint64 readPos = 0;
    // Worker-only fields like this one are copied under the mutex in transferEnded(); the owner
    // reads the copies.
    int readErrno = 0;
    bool fileEndedEarly = false;
    int parsingStatus = 0;
    QByteArray parsingReason;
    RawHeaders parsingHeaders;
    qint64 headerBytes = 0;
    bool headersPublished = false;

    // Shared between the threads, guarded by `mutex`.
    std::mutex mutex;
    bool metaReady = false;
    int status = 0;
    QByteArray reason;
    RawHeaders headers;
    std::deque<QByteArray> chunks; // received, not yet taken by the owner
    qint64 unread = 0; // received, not yet read by the job (here and in the owner)
    qint64 received = 0;
    qint64 uploaded = 0;
    qint64 limit = 0; // the job's read buffer size; 0: no limit
    bool metaSeen = false; // the job has seen the headers
    bool paused = false;
    bool resumeAsked = false;
    bool tooLarge = false; // headers or an unread body beyond their bounds
    bool ended = false;
    CURLcode result = CURLE_OK;
    bool endedFileEarly = false;
    int endedReadErrno = 0;
    QByteArray errorText;
    // libcurl writes into this array through the pointer set in the constructor, so it has to live
    // as long as the handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    void postUpdate();
    // The caller holds mutex. Until the job has seen the headers the bound is 64 KiB, whatever the
    // job asked for; afterwards it is the job's own, where 0 means unlimited.
    qint64 effectiveLimitLocked() const { return metaSeen ? limit : preMetaDataBufferSize; }
    void publishHeaders();

    static size_t read(char *buffer, size_t size, size_t count, void *userData);
    static int seek(void *userData, curl_off_t offset, int origin);
    static size_t header(char *buffer, size_t size, size_t count, void *userData);
    static size_t write(char *buffer, size_t size, size_t count, void *userData);
    static int progress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static CURLcode sslContext(CURL *, void *context, void *userData);
    static int verifyCertificate(int preverified, X509_STORE_CTX *store);
};

void CurlReply::Transfer::postUpdate()
{
    // One pending update at a time: the owner reads the newest state when it gets to it.
    if (updatePosted.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> lock(ownerMutex);
    if (owner) {
        QCoreApplication::postEvent(owner, new QEvent(updateEventType()));
    }
}

// Called at the first body bytes, and once more at a successful end for replies without a body.
// Either way the owner gets the headers before the first chunk.
void CurlReply::Transfer::publishHeaders()
{
    // The headers of the last response count: curl answers a proxy's challenge itself,
    // and only the response whose body it delivers (or the last one) is the reply's.
    if (headersPublished || parsingStatus == 0) {
        return;
    }
    headersPublished = true;
    qint64 length = 0;
    // The choice between file and memory is made here, once, before the first body byte is stored.
    // engagedLength then bounds what the sink takes.
    if (sink && sink->accepts(parsingStatus, parsingHeaders, &length)) {
        sink->engagedLength = length;
        sink->engaged = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        metaReady = true;
        status = parsingStatus;
        reason = parsingReason;
        headers = parsingHeaders;
    }
    postUpdate();
}

void CurlReply::Transfer::transferEnded(int curlCode)
{
    // After a failure, headers that were not yet published stay unpublished. transferEnded() of
    // the reply relies on this: without delivered headers it may still hand a TLS failure to Qt.
    if (curlCode == CURLE_OK) {
        publishHeaders();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        result = CURLcode(curlCode);
        endedFileEarly = fileEndedEarly;
        endedReadErrno = readErrno;
        // libcurl does not fill the buffer for every error; the general text of the code then
        // serves.
        errorText = QByteArray(errorBuffer[0] ? errorBuffer : curl_easy_strerror(CURLcode(curlCode)));
    }
    postUpdate();
}

void CurlReply::Transfer::resuming()
{
    // Both flags fall together. If resumeAsked stayed set, a later pause in write() would find the
    // owner convinced that it had already asked, and the transfer would stall.
    std::lock_guard<std::mutex> lock(mutex);
    paused = false;
    resumeAsked = false;
}

size_t CurlReply::Transfer::read(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    if (t->abortRequested) {
        return CURL_READFUNC_ABORT;
    }
    // Position and total decide how much is sent, not the file's current size: a file that grew
    // meanwhile still yields exactly the announced number of bytes.
    const qint64 remaining = t->bodySize - t->readPos;
    if (remaining <= 0) {
        return 0;
    }
    // With a 1 MiB buffer a body of 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB; the next call
    // returns 0, which ends the body.
    const size_t wanted = size_t(qMin<qint64>(qint64(size * count), remaining));
    if (!t->fileBody) {
        std::memcpy(buffer, t->memoryBody.constData() + t->readPos, wanted);
        t->readPos += qint64(wanted);
        return wanted;
    }
    ssize_t got;
    do {
        // pread() takes the position as an argument and leaves the descriptor's own alone, so
        // seek() has just readPos to change. An interrupted call is repeated.
        got = ::pread(t->fileBody->fd, buffer, wanted, t->fileBody->start + t->readPos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // libcurl will report a mere abort; the kept errno lets the reply name the real cause.
        t->readErrno = errno;
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The file shrank while it was sent: the body would be shorter than announced.
        t->fileEndedEarly = true;
        return CURL_READFUNC_ABORT;
    }
    // The checksum is told the position and length of the range just read, not its bytes.
    if (t->fileBody->checksum) {
        t->fileBody->checksum->offer(t->fileBody->start + t->readPos, got);
    }
    t->readPos += got;
    return size_t(got);
}

int CurlReply::Transfer::seek(void *userData, curl_off_t offset, int origin)
{
    // Asked for when a proxy's challenge makes the body go out again.
    auto *t = static_cast<Transfer *>(userData);
    // An offset equal to bodySize is accepted: the next read then returns 0.
    if (origin != SEEK_SET || offset < 0 || offset > t->bodySize) {
        return CURL_SEEKFUNC_FAIL;
    }
    t->readPos = offset;
    return CURL_SEEKFUNC_OK;
}

size_t CurlReply::Transfer::header(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    t->headerBytes += qint64(bytes);
    // The count runs over all responses of the transfer and is not reset at a new status line, so
    // a long row of interim responses is bounded too. Returning 0 makes libcurl fail the transfer,
    // and tooLarge supplies the message.
    if (t->headerBytes > maxReplyHeaderBytes) {
        std::lock_guard<std::mutex> lock(t->mutex);
        t->tooLarge = true;
        return 0;
    }
    QByteArray line(buffer, int(bytes));
    // The blank line that closes the headers becomes empty here. It then matches none of the cases
    // below and is accepted without effect.
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // A new response (after "100 Continue" or a challenge curl answers itself): only
        // the last one counts.
        t->parsingHeaders.clear();
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so mid(9, 3) gives 404 and the
        // rest, "Not Found", is the reason.
        const int firstSpace = line.indexOf(' ');
        const int secondSpace = firstSpace < 0 ? -1 : line.indexOf(' ', firstSpace + 1);
        t->parsingStatus = firstSpace < 0 ? 0 : line.mid(firstSpace + 1, secondSpace - firstSpace - 1).toInt();
        t->parsingReason = secondSpace < 0 ? QByteArray() : line.mid(secondSpace + 1).trimmed();
        return bytes;
    }
    if ((line.startsWith(' ') || line.startsWith('\t')) && !t->parsingHeaders.isEmpty()) {
        // A folded continuation of the field before.
        t->parsingHeaders.last().second += ' ' + line.trimmed();
        return bytes;
    }
    // Split at the first colon, so a value such as a time of day keeps its own. A line without a
    // name before the colon is ignored.
    const int colon = line.indexOf(':');
    if (colon > 0) {
        t->parsingHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return bytes;
}

size_t CurlReply::Transfer::write(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    if (t->abortRequested) {
        return 0;
    }
    // The first body bytes prove that this response is the reply's own. Publishing now also
    // settles whether the sink takes the body, which the next test needs.
    t->publishHeaders();
    // Bytes for the file skip the flow control below, since they do not pile up in memory.
    if (t->sink && t->sink->engaged) {
        if (!t->sink->write(buffer, qint64(bytes))) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->received = t->sink->bytesWritten;
        }
        t->postUpdate();
        return bytes;
    }
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        const qint64 limit = t->effectiveLimitLocked();
        // The test is on what is already waiting, so one piece may overshoot: with a limit of 64
        // KiB and 60 KiB unread, a piece of 16 KiB is still taken, making 76 KiB, and the
        // following one pauses.
        if (limit > 0 && t->unread >= limit) {
            // The job has not read what it has: the server waits (curl keeps these bytes).
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Without a limit the transfer does not wait for the job, so memory is bounded by failing
        // the transfer instead.
        if (limit == 0 && t->unread + qint64(bytes) > CurlReply::maxUnreadBodySize()) {
            t->tooLarge = true;
            return 0;
        }
        // The bytes are copied, because libcurl's buffer is valid during this call only.
        t->chunks.emplace_back(buffer, int(bytes));
        t->unread += qint64(bytes);
        t->received += qint64(bytes);
    }
    t->postUpdate();
    return bytes;
}

// Reports upload counts, as received bytes are counted in write(). libcurl also calls this while
// no data flows, so a stalled transfer still notices an abort here.
int CurlReply::Transfer::progress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto *t = static_cast<Transfer *>(userData);
    if (t->abortRequested) {
        return 1;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(t->mutex);
        if (uploaded != t->uploaded) {
            t->uploaded = uploaded;
            changed = true;
        }
    }
    // Posted after the mutex is released, and only for a new count, so idle calls do not wake the
    // owner.
    if (changed) {
        t->postUpdate();
    }
    return 0;
}

CURLcode CurlReply::Transfer::sslContext(CURL *, void *context, void *userData)
{
    auto *sslContext = static_cast<SSL_CTX *>(context);
    // OpenSSL passes no user data to the verification callback, so the Transfer travels in the
    // context's extra data.
    SSL_CTX_set_ex_data(sslContext, sslContextIndex(), userData);
    // Verification stays on; the callback only decides about certificates it refuses.
    SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER, &Transfer::verifyCertificate);
    return CURLE_OK;
}

int CurlReply::Transfer::verifyCertificate(int preverified, X509_STORE_CTX *store)
{
    // OpenSSL also calls this for certificates it accepts; those pass untouched.
    if (preverified) {
        return 1;
    }
    // A certificate the verification refuses passes only when the user approved exactly
    // this certificate, as the account's error handler lets it pass on the Qt path. Any
    // other refusal ends the handshake, and the request goes through Qt, which asks.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // The way back to the Transfer runs from the store to the connection, to its context, to the
    // stored pointer. If a link is missing, the refusal stands.
    auto *t = ssl ? static_cast<Transfer *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex())) : nullptr;
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (!t || !certificate) {
        return 0;
    }
    // An approval is of a certificate no known authority signed; an expired or revoked
    // one, or one not valid yet, goes to Qt's path, whose handler asks again.
    switch (X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        break;
    default:
        return 0;
    }
    unsigned char *der = nullptr;
    // With a null target i2d_X509() allocates the buffer itself, which is why it is released with
    // OPENSSL_free() after the copy.
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return 0;
    }
    const QByteArray presented(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    for (const auto &approved : t->approvedDer) {
        // The comparison is of the complete DER encoding; a renewed certificate for the same name
        // and key differs and is refused.
        if (approved == presented) {
            // Returning 1 is not enough, as libcurl reads the stored verification result after the
            // handshake. OpenSSL calls back for each problem separately, so a leaf with an unknown
            // issuer and an unverified signature has to match both times.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
    }
    return 0;
}

// --- The rule ----------------------------------------------------------------------

bool CurlReply::enabled()
{
    // The environment is read once; changing the variable after the first call has no effect. A
    // value of "0" turns libcurl off, and an unset variable leaves it on.
    static const bool on = qEnvironmentVariable("DRAVIK_CURL") != QLatin1String("0");
    return on;
}

// Returns why a request has to go through Qt, or an empty string when libcurl can carry it. *proxy
// is written in the latter case only, with the proxy the constructor then uses. Each test stands
// for something the transfer below does not reproduce, so a new feature there may allow a test to
// go, and a dropped feature needs a new one.
QString CurlReply::unsuitableReason(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
    QIODevice *outgoingData, const QNetworkAccessManager &manager, QNetworkProxy *proxy)
{
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    const bool https = scheme == QLatin1String("https");
    if (!https && scheme != QLatin1String("http")) {
        return QStringLiteral("scheme %1").arg(scheme);
    }
    // The constructor strips this part from the URL, so a request that relied on it would lose it.
    if (!url.userInfo().isEmpty()) {
        return QStringLiteral("user information in the URL");
    }
    if (operation == QNetworkAccessManager::UnknownOperation ||
        (operation == QNetworkAccessManager::CustomOperation &&
            request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray().isEmpty())) {
        return QStringLiteral("no verb");
    }
    const QVariant fileBody = request.attribute(bodyAttribute());
    // For a PUT the attribute's file body takes precedence, and outgoingData is not looked at.
    if (fileBody.isValid() && operation == QNetworkAccessManager::PutOperation) {
        const auto body = fileBody.value<CurlUploadBodyPtr>();
        if (!body || body->fd < 0 || body->size < 0) {
            return QStringLiteral("a file body that cannot be read");
        }
    } else if (outgoingData) {
        auto *buffer = qobject_cast<QBuffer *>(outgoingData);
        // create() copies the buffer into memory, hence the size bound. Other devices would have
        // to be read on the owner's thread.
        if (!buffer || !buffer->isOpen() || buffer->size() > maxMemoryBodySize()) {
            return QStringLiteral("a body only Qt reads");
        }
    }
    if (request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool()) {
        return QStringLiteral("HTTP/2 allowed");
    }
    if (manager.cache()) {
        return QStringLiteral("a cache");
    }

    // The job follows redirects itself; a request Qt is asked to follow stays with Qt.
    bool qtFollows = manager.redirectPolicy() != QNetworkRequest::ManualRedirectPolicy;
    // The request's own setting overrides the manager's. The older attribute counts only if the
    // newer one is not set.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QVariant follow = request.attribute(QNetworkRequest::FollowRedirectsAttribute);
    QT_WARNING_POP
    if (policy.isValid()) {
        qtFollows = policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
    } else if (follow.isValid()) {
        qtFollows = follow.toBool();
    }
    if (qtFollows) {
        return QStringLiteral("Qt is to follow redirects");
    }

    const auto names = request.rawHeaderList();
    for (const auto &name : names) {
        if (hasControlBytes(name) || hasControlBytes(request.rawHeader(name))) {
            return QStringLiteral("a header with a line break");
        }
    }

    if (https) {
        const QSslConfiguration ssl = request.sslConfiguration();
        const bool clientCertificate =
            !ssl.localCertificate().isNull() || !ssl.localCertificateChain().isEmpty() || !ssl.privateKey().isNull();
        // Certificate and key must both be there, and the key has to be exportable as PEM, since
        // that is how the constructor passes it on. An opaque key, for example one kept in
        // hardware, is not.
        if (clientCertificate &&
            (ssl.localCertificate().isNull() || ssl.privateKey().isNull() ||
                ssl.privateKey().algorithm() == QSsl::Opaque || ssl.privateKey().toPem().isEmpty())) {
            return QStringLiteral("client certificate without a key libcurl can load");
        }
        if (!isSystemCaList(ssl.caCertificates())) {
            return QStringLiteral("CA certificates other than the system's");
        }
        // The constructor switches full verification on regardless of these settings, so a request
        // that asks for less, or for a limited depth, cannot be honoured here.
        if (ssl.peerVerifyMode() == QSslSocket::VerifyNone || ssl.peerVerifyMode() == QSslSocket::QueryPeer ||
            ssl.peerVerifyDepth() != 0) {
            return QStringLiteral("peer verification settings");
        }
        if (ssl.ocspStaplingEnabled()) {
            return QStringLiteral("OCSP stapling");
        }
        const auto protocol = ssl.protocol();
        // These are the settings the constructor can express as a minimum version: TLS 1.3 for the
        // last of them, TLS 1.2 for the others.
        if (protocol != QSsl::SecureProtocols && protocol != QSsl::TlsV1_2OrLater && protocol != QSsl::TlsV1_3OrLater) {
            return QStringLiteral("TLS protocol setting");
        }
    }

    // The proxy Qt's HTTP stack picks for the request: the first of the list that can
    // carry it (caching for plain HTTP, tunnelling for both).
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    // From the most specific source to the most general: the manager's factory, the manager's own
    // proxy, then the application's setting.
    if (manager.proxyFactory()) {
        proxies = manager.proxyFactory()->queryProxy(query);
    } else if (manager.proxy().type() != QNetworkProxy::DefaultProxy) {
        proxies = {manager.proxy()};
    } else {
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    }
    // Points into proxies, which therefore has to stay unchanged until the copy at the end.
    const QNetworkProxy *chosen = nullptr;
    bool tunnel = false;
    for (const auto &candidate : qAsConst(proxies)) {
        // Plain HTTP can take a caching proxy, which receives the request itself. An https request
        // skips this branch and takes the first candidate that can tunnel; a direct connection
        // counts as one, but does not set tunnel.
        if (!https && (candidate.capabilities() & QNetworkProxy::CachingCapability) &&
            (candidate.type() == QNetworkProxy::HttpProxy || candidate.type() == QNetworkProxy::HttpCachingProxy)) {
            chosen = &candidate;
            break;
        }
        if (candidate.capabilities() & QNetworkProxy::TunnelingCapability) {
            chosen = &candidate;
            tunnel = candidate.type() != QNetworkProxy::NoProxy;
            break;
        }
    }
    if (!chosen) {
        return QStringLiteral("no proxy Qt would use");
    }
    if (chosen->type() == QNetworkProxy::HttpProxy) {
        if (!https && tunnel) {
            return QStringLiteral("tunnelling plain HTTP through a proxy");
        }
        // The name becomes part of the proxy URL given to libcurl.
        if (chosen->hostName().isEmpty() || hasControlBytes(chosen->hostName().toUtf8())) {
            return QStringLiteral("proxy without a host name");
        }
    } else if (chosen->type() != QNetworkProxy::NoProxy) {
        return QStringLiteral("proxy type %1").arg(int(chosen->type()));
    }
    if (proxy) {
        *proxy = *chosen;
    }
    return QString();
}

CurlReply *CurlReply::create(QNetworkAccessManager::Operation operation, const QNetworkRequest &request,
    QIODevice *outgoingData, QNetworkAccessManager *manager, const std::shared_ptr<CurlWorker> &sharedWorker)
{
    // A request takes this path only if it carries the attribute that allows it; the switch and
    // the manager are conditions on top.
    if (!manager || !enabled() || !request.attribute(allowedAttribute()).toBool()) {
        return nullptr;
    }
    QNetworkProxy proxy;
    const QString reason = unsuitableReason(operation, request, outgoingData, *manager, &proxy);
    if (!reason.isEmpty()) {
        qCInfo(lcCurlReply) << HttpLogger::redactedUrl(request.url()) << "goes through Qt:" << reason;
        return nullptr;
    }
    // An earlier transfer to this server failed certificate verification, so transferEnded() noted
    // the origin and Qt handles it from then on.
    if (sharedWorker && sharedWorker->needsQt(originOf(request.url()))) {
        return nullptr;
    }

    const QByteArray verb = HttpLogger::requestVerb(operation, request);
    QByteArray memoryBody;
    // PUT and POST count as having a body even when it is empty, so that a length of 0 is
    // announced.
    bool hasBody =
        operation == QNetworkAccessManager::PutOperation || operation == QNetworkAccessManager::PostOperation;
    if (!request.attribute(bodyAttribute()).isValid() || operation != QNetworkAccessManager::PutOperation) {
        if (auto *buffer = qobject_cast<QBuffer *>(outgoingData)) {
            // Qt sends a buffer from where it stands; so does this transfer.
            memoryBody = buffer->data().mid(int(buffer->pos()));
            // Verbs with a buffer, such as a PROPFIND with its XML, are sent with a body too.
            hasBody = true;
        }
    }

    QNetworkRequest req(request);
    // The cookies Qt's access manager adds to every request it sends.
    if (req.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt() != QNetworkRequest::Manual &&
        manager->cookieJar()) {
        const auto cookies = manager->cookieJar()->cookiesForUrl(req.url());
        if (!cookies.isEmpty()) {
            // Set on the copy, and replaces a cookie field the request already had.
            req.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
        }
    }
    // The language field Qt's HTTP stack writes into every request that has none.
    if (req.rawHeader("Accept-Language").isEmpty()) {
        // "de_DE" becomes "de-DE,en,*", "en_US" becomes "en-US,*", and the "C" locale gives
        // "en,*".
        const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        QString languages;
        if (locale == QLatin1String("C")) {
            languages = QStringLiteral("en,*");
        } else if (locale.startsWith(QLatin1String("en-"))) {
            languages = locale + QLatin1String(",*");
        } else {
            languages = locale + QLatin1String(",en,*");
        }
        req.setRawHeader("Accept-Language", languages.toLatin1());
    }

    auto *reply = new CurlReply(operation, req, verb, memoryBody, hasBody, proxy, manager);
    // Started after construction is complete, because the worker may run callbacks at once. The
    // reply is a child of the manager, as Qt's own replies are.
    reply->start(sharedWorker);
    return reply;
}

// --- The reply -----------------------------------------------------------------------

CurlReply::CurlReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, const QByteArray &verb,
    const QByteArray &memoryBody, bool hasBody, const QNetworkProxy &proxy, QNetworkAccessManager *manager)
    : QNetworkReply(manager)
    , _manager(manager)
    , _transfer(std::make_shared<Transfer>())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    // Qt refuses read() on a device that is not open.
    QIODevice::open(QIODevice::ReadOnly);

    auto &t = *_transfer;
    if (operation == QNetworkAccessManager::PutOperation) {
        // The file body applies to PUT and the sink to GET; with other verbs these attributes are
        // ignored, so the two do not occur together.
        _body = request.attribute(bodyAttribute()).value<CurlUploadBodyPtr>();
    }
    if (operation == QNetworkAccessManager::GetOperation) {
        _sink = request.attribute(sinkAttribute()).value<CurlDownloadSinkPtr>();
    }
    t.fileBody = _body;
    t.sink = _sink;
    t.memoryBody = memoryBody;
    t.bodySize = _body ? _body->size : memoryBody.size();
    _uploadTotal = t.bodySize;
    const auto approved = request.attribute(approvedCertificatesAttribute()).value<QList<QSslCertificate>>();
    for (const auto &certificate : approved) {
        // Encoded here, on the owner's thread, so that the verification callback has bytes to
        // compare and needs no Qt certificate object.
        t.approvedDer.push_back(certificate.toDer());
    }

    t.easy = curl_easy_init();
    // The object stays usable without a handle; start() sees the null pointer and reports the
    // failure through the usual signals.
    if (!t.easy) {
        return;
    }
    CURL *easy = t.easy;
    const QUrl url = request.url();
    // libcurl copies string options, so the temporaries here and below may go at the end of the
    // statement.
    curl_easy_setopt(easy, CURLOPT_URL, url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment).constData());
    // The path exactly as the job built it ("/../" is not resolved away).
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Without this libcurl may use signals for timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect is delivered as an ordinary reply, with its target in an attribute set by
    // deliverMetaData().
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps credentials from a .netrc file out of the request.
    curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    // A request's body goes out with its headers, never held back for an acknowledgement.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, _sink ? sinkReceiveBufferSize : receiveBufferSize);

    // The verb and the body.
    if (operation == QNetworkAccessManager::HeadOperation) {
        // Tells libcurl that no body follows; with a mere change of verb it would wait for the
        // announced length.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        // Upload mode makes libcurl call read() and send a PUT; another verb replaces the name and
        // keeps the body handling.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.bodySize));
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
        if (verb != "PUT") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.constData());
        }
    } else if (verb != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.constData());
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    // The callbacks get a bare pointer, so the Transfer must outlive the handle's use. The shared
    // pointer given to the worker sees to that, even if the reply goes first.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // Progress is off by default, and then neither upload counts nor the abort check in progress()
    // would work.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Qt offers compressed replies and unpacks them, unless the request names its own
    // encodings; a body written to a file as it comes is never compressed.
    const bool ownEncodings = !request.rawHeader("Accept-Encoding").isEmpty();
    if (!ownEncodings && !_sink) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
        t.decodes = true;
    }

    // TLS: peer and host name always verified against the system's roots (Qt's default
    // configuration); the callback lets exactly the approved certificates through.
    const QSslConfiguration ssl = request.sslConfiguration();
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A resumed session would skip the check of approved certificates.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
        long(ssl.protocol() == QSsl::TlsV1_3OrLater ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::sslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 && !ssl.localCertificate().isNull()) {
        // The client certificate (with the chain the credentials gave) and its key, in the
        // form libcurl loads from memory; copied by libcurl.
        QByteArray chain;
        const auto certificates = ssl.localCertificateChain().isEmpty()
            ? QList<QSslCertificate> {ssl.localCertificate()}
            : ssl.localCertificateChain();
        // The chain's order is kept, because the first certificate of the PEM text is taken as the
        // client's own.
        for (const auto &certificate : certificates) {
            chain += certificate.toPem();
        }
        QByteArray key = ssl.privateKey().toPem();
        curl_blob certBlob {chain.data(), size_t(chain.size()), CURL_BLOB_COPY};
        curl_blob keyBlob {key.data(), size_t(key.size()), CURL_BLOB_COPY};
        curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &certBlob);
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &keyBlob);
        curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
        // Overwrites this copy of the private key before its memory is released; libcurl holds its
        // own copy for as long as the handle exists.
        key.fill('\0');
    }

    // Proxy: the one Qt would use, never one from the environment that Qt would not.
    if (proxy.type() == QNetworkProxy::HttpProxy) {
        QUrl proxyUrl;
        proxyUrl.setScheme(QStringLiteral("http"));
        proxyUrl.setHost(proxy.hostName());
        proxyUrl.setPort(proxy.port());
        curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.toEncoded().constData());
        // Qt sends every request through the proxy it chose; so does this one, whatever
        // "no_proxy" says.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (!proxy.user().isEmpty()) {
            // Sent to the proxy only, after it asks, in the form it asks for.
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user().toUtf8().constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password().toUtf8().constData());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
        }
        // The request's own fields (authorisation, cookies) never go to the proxy's CONNECT,
        // and the proxy's answer to it is not the reply's.
        curl_easy_setopt(easy, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }

    // The request's fields as the access manager built them; "Expect:" keeps the body
    // from waiting for a "100 Continue" Qt never asks for.
    const auto names = request.rawHeaderList();
    for (const auto &name : names) {
        const QByteArray value = request.rawHeader(name);
        // To libcurl a name with nothing after the colon means "remove this field", so empty
        // values are left out.
        if (value.isEmpty() || writtenByTransport(name)) {
            continue;
        }
        t.headerList = curl_slist_append(t.headerList, QByteArray(name + ": " + value).constData());
    }
    t.headerList = curl_slist_append(t.headerList, "Connection: Keep-Alive");
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    if (operation == QNetworkAccessManager::PostOperation &&
        request.header(QNetworkRequest::ContentTypeHeader).isNull()) {
        // The type Qt gives a POST that names none.
        t.headerList = curl_slist_append(t.headerList, "Content-Type: application/x-www-form-urlencoded");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);
}

CurlReply::~CurlReply()
{
    // Order matters: first the transfer is stopped, then the link is cut. Taking ownerMutex waits
    // for a post in progress, and afterwards postUpdate() finds no owner, although the Transfer
    // itself may live on.
    stopTransfer();
    {
        std::lock_guard<std::mutex> lock(_transfer->ownerMutex);
        _transfer->owner = nullptr;
    }
    _worker.reset();
}

void CurlReply::start(const std::shared_ptr<CurlWorker> &sharedWorker)
{
    // File downloads and large uploads get a worker to themselves, so that their disk access does
    // not hold up small requests on the shared one. Without a shared worker each reply makes its
    // own.
    const bool ownThread = _sink || (_body && _body->size >= largeBodySize());
    _worker = ownThread || !sharedWorker ? std::make_shared<CurlWorker>() : sharedWorker;
    // Remembered even when an own worker is used, because transferEnded() records there which
    // servers need Qt.
    _sharedWorker = sharedWorker;
    {
        std::lock_guard<std::mutex> lock(_transfer->ownerMutex);
        // Set before the transfer is added, since its first update may come immediately and would
        // be lost without an owner.
        _transfer->owner = this;
    }
    if (_body) {
        qCInfo(lcCurlReply) << "Sending" << _body->size << "bytes to" << HttpLogger::redactedUrl(url()) << "directly";
    } else if (_sink) {
        qCInfo(lcCurlReply) << "Receiving" << _sink->length << "bytes at" << _sink->offset << "of"
                            << HttpLogger::redactedUrl(url()) << "directly";
    }
    if (!_transfer->easy || !_worker->add(_transfer)) {
        // Queued, so that the caller of create() can connect to the signals before the failure is
        // announced.
        QMetaObject::invokeMethod(
            this, [this] { finishWithError(QNetworkReply::UnknownNetworkError, tr("Could not start the transfer")); },
            Qt::QueuedConnection);
    }
}

void CurlReply::stopTransfer()
{
    // Set first, so that a callback running right now ends the transfer by itself. The method may
    // run more than once, for example from abort() and again from the destructor.
    _transfer->abortRequested = true;
    if (_sink) {
        // From here on nothing reaches the file: the owner may truncate or remove it.
        _sink->close();
    }
    if (_worker) {
        _worker->remove(_transfer);
    }
}

void CurlReply::abort()
{
    // Nothing happens after the end, so a second abort() does not emit the signals again.
    if (_ended) {
        return;
    }
    stopTransfer();
    finishWithError(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void CurlReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(_transfer->mutex);
        // A negative size counts as 0, no limit. Before the headers are delivered the new value is
        // merely stored, as effectiveLimitLocked() still answers 64 KiB.
        _transfer->limit = qMax<qint64>(0, size);
        const qint64 limit = _transfer->effectiveLimitLocked();
        // A larger limit can free a paused transfer without a read. resumeAsked keeps further
        // calls from asking again before the worker has reacted.
        if (_transfer->paused && !_transfer->resumeAsked && (limit == 0 || _transfer->unread < limit)) {
            _transfer->resumeAsked = true;
            resume = true;
        }
    }
    // Called without the mutex, because resuming() takes it as well.
    if (resume && _worker && !_ended) {
        _worker->resume(_transfer);
    }
}

qint64 CurlReply::bytesAvailable() const
{
    // The base class may hold bytes it has already fetched through readData(), so both counts are
    // needed.
    return _available + QNetworkReply::bytesAvailable();
}

qint64 CurlReply::readData(char *data, qint64 maxlen)
{
    qint64 copied = 0;
    // One call can span several chunks, and _chunkPos marks the place in the first. With chunks of
    // 10 and 5 bytes, a read of 12 takes and drops the first, then copies 2 and leaves _chunkPos
    // at 2.
    while (copied < maxlen && !_chunks.empty()) {
        const QByteArray &chunk = _chunks.front();
        const qint64 count = qMin(maxlen - copied, qint64(chunk.size()) - _chunkPos);
        std::memcpy(data + copied, chunk.constData() + _chunkPos, size_t(count));
        copied += count;
        _chunkPos += count;
        if (_chunkPos == chunk.size()) {
            _chunks.pop_front();
            _chunkPos = 0;
        }
    }
    if (copied == 0) {
        // 0 means nothing yet and -1 means the end, so _ended has to be set before finished() is
        // emitted.
        return _ended ? -1 : 0;
    }
    _available -= copied;
    consumed(copied);
    return copied;
}

void CurlReply::consumed(qint64 bytes)
{
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(_transfer->mutex);
        // The counterpart of the pause in write(). With a limit of 64 KiB and 76 KiB unread,
        // reading 8 KiB leaves 68 and changes nothing; a further 8 KiB leaves 60 and wakes the
        // transfer.
        _transfer->unread -= bytes;
        const qint64 limit = _transfer->effectiveLimitLocked();
        if (_transfer->paused && !_transfer->resumeAsked && (limit == 0 || _transfer->unread < limit)) {
            _transfer->resumeAsked = true;
            resume = true;
        }
    }
    if (resume && _worker && !_ended) {
        _worker->resume(_transfer);
    }
}

void CurlReply::takeBufferedBytes() const
{
    std::lock_guard<std::mutex> lock(_transfer->mutex);
    while (!_transfer->chunks.empty()) {
        // Moves the chunks over without touching unread: the job has not read them yet, so they
        // still count against its limit.
        _available += _transfer->chunks.front().size();
        _chunks.push_back(std::move(_transfer->chunks.front()));
        _transfer->chunks.pop_front();
    }
}

bool CurlReply::event(QEvent *event)
{
    if (event->type() == updateEventType()) {
        processUpdates();
        return true;
    }
    return QNetworkReply::event(event);
}

void CurlReply::processUpdates()
{
    // Cleared before the state is read. A change that comes later then posts a new event; cleared
    // afterwards, such a change could go unnoticed.
    _transfer->updatePosted = false;
    if (_ended) {
        return;
    }
    // Slots may delete the reply or abort it, so both are checked after each signal before a
    // member is used again.
    QPointer<CurlReply> self(this);
    auto &t = *_transfer;
    bool newMetaData = false;
    int status = 0;
    QByteArray reason;
    RawHeaders headers;
    qint64 received = 0;
    qint64 uploaded = 0;
    bool ended = false;
    {
        // The state is copied under the lock and the signals are emitted without it, since a slot
        // that reads comes back to this mutex through consumed().
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.metaReady && !_metaDataDelivered) {
            newMetaData = true;
            status = t.status;
            reason = t.reason;
            headers = t.headers;
        }
        received = t.received;
        uploaded = t.uploaded;
        ended = t.ended;
    }
    // Taken after the copy above: if ended was set there, no chunk can be added any more, so this
    // gets the last of them.
    takeBufferedBytes();

    if (newMetaData && !deliverMetaData(status, reason, headers, t.decodes)) {
        return;
    }
    if (!self || _ended) {
        return;
    }
    if (uploaded != _lastUploaded && uploaded > 0) {
        _lastUploaded = uploaded;
        emit uploadProgress(uploaded, _uploadTotal);
        if (!self || _ended) {
            return;
        }
    }
    // Progress and data wait until the headers are out, because a job decides by status and
    // headers what to do with the body.
    if (_metaDataDelivered && received != _lastReceived && received > 0) {
        _lastReceived = received;
        emit downloadProgress(received, _contentLength);
        if (!self || _ended) {
            return;
        }
        // Stays 0 when the sink takes the body; such a job sees progress but no readyRead().
        if (_available > 0) {
            emit readyRead();
            if (!self || _ended) {
                return;
            }
        }
    }
    // Comes last, so that the final bytes are announced before the reply finishes.
    if (ended) {
        transferEnded();
    }
}

// Returns false when the reply was handed over, ended or deleted on the way; the caller must then
// return without touching it. Headers, cookies and redirection target are in place before
// metaDataChanged() goes out.
bool CurlReply::deliverMetaData(int status, const QByteArray &reason, const RawHeaders &headers, bool decompressed)
{
    QPointer<CurlReply> self(this);
    _metaDataDelivered = true;
    // Handing over needs a listener who repeats the request. Without one, a 407 is delivered as an
    // ordinary error reply.
    const bool qtCanTakeOver = isSignalConnected(QMetaMethod::fromSignal(&CurlReply::needsQtPath));
    if (status == 407 && qtCanTakeOver) {
        // The proxy asks for credentials it was not given (or refused them): Qt asks the
        // account's handler, which may ask the user.
        handOverToQt("407");
        return false;
    }
    if (status == 401 && !headerValue(headers, "WWW-Authenticate").isEmpty() && _manager) {
        // As Qt does: whoever listens may answer the challenge; nobody here does.
        QAuthenticator authenticator;
        emit _manager->authenticationRequired(this, &authenticator);
        if (!self) {
            return false;
        }
        // A listener supplied credentials, which this transfer cannot use any more, so Qt sends
        // the request again with them. Otherwise the 401 goes to the job.
        if (!authenticator.user().isEmpty() && qtCanTakeOver) {
            handOverToQt("401 answered with credentials");
            return false;
        }
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme() == QLatin1String("https"));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::HttpPipeliningWasUsedAttribute, false);
    const QByteArray encoding = headerValue(headers, "Content-Encoding").trimmed().toLower();
    // Both conditions count: a request that named its own encodings gets the packed body as it
    // came, with the fields describing it.
    const bool unpacked = decompressed && (encoding == "gzip" || encoding == "deflate");
    for (const auto &field : headers) {
        // Qt drops what describes the packed body when it unpacks it.
        if (unpacked &&
            (field.first.compare("content-encoding", Qt::CaseInsensitive) == 0 ||
                field.first.compare("content-length", Qt::CaseInsensitive) == 0)) {
            continue;
        }
        // Repeated fields are joined as Qt joins them.
        QByteArray value = rawHeader(field.first);
        // Two Vary fields "a" and "b" become "a, b". Cookies are separated by a line break,
        // because their expiry dates contain commas.
        if (!value.isEmpty()) {
            value += field.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        }
        value += field.second;
        setRawHeader(field.first, value);
    }
    if (isRedirectStatus(status)) {
        const QByteArray location = rawHeader("Location");
        if (!location.isEmpty()) {
            // Stored as the server sent it, so a relative location stays relative.
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
        }
    }
    if (request().attribute(QNetworkRequest::CookieSaveControlAttribute).toInt() != QNetworkRequest::Manual &&
        _manager && _manager->cookieJar()) {
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty()) {
            _manager->cookieJar()->setCookiesFromUrl(cookies, url());
        }
    }
    bool ok = false;
    const qint64 length = rawHeader("Content-Length").trimmed().toLongLong(&ok);
    // -1 when the length is missing or was dropped above for an unpacked body; downloadProgress()
    // then reports an unknown total.
    _contentLength = ok ? length : -1;

    emit metaDataChanged();
    if (!self || _ended) {
        return false;
    }
    // The job has set its read buffer size by now: from here on it bounds the reply.
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(_transfer->mutex);
        // Set after the signal, when the job's own limit replaces the first 64 KiB. The transfer
        // may have paused at the old bound, hence the same test as in consumed().
        _transfer->metaSeen = true;
        const qint64 limit = _transfer->effectiveLimitLocked();
        if (_transfer->paused && !_transfer->resumeAsked && (limit == 0 || _transfer->unread < limit)) {
            _transfer->resumeAsked = true;
            resume = true;
        }
    }
    if (resume) {
        _worker->resume(_transfer);
    }
    return true;
}

void CurlReply::handOverToQt(const QByteArray &why)
{
    qCInfo(lcCurlReply) << "Handing" << HttpLogger::redactedUrl(url()) << "to Qt:" << why;
    stopTransfer();
    // Set before the signal, so that abort() and updates still on their way do nothing. Neither
    // errorOccurred() nor finished() is emitted here: whoever receives needsQtPath() has to take
    // over the request.
    _ended = true;
    emit needsQtPath();
}

void CurlReply::transferEnded()
{
    auto &t = *_transfer;
    CURLcode result = CURLE_OK;
    bool tooLarge = false;
    bool fileEndedEarly = false;
    int readErrno = 0;
    QString detail;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        result = t.result;
        tooLarge = t.tooLarge;
        fileEndedEarly = t.endedFileEarly;
        readErrno = t.endedReadErrno;
        detail = QString::fromUtf8(t.errorText);
    }
    if (_worker.use_count() == 1) {
        // A worker of this transfer alone: its thread goes now, not with the reply.
        _worker.reset();
    }
    if (fileEndedEarly && _body) {
        // Passed on through the shared body, so its other holders can tell a file that shrank from
        // a network failure.
        _body->fileEndedEarly = true;
    }
    const bool qtCanTakeOver = isSignalConnected(QMetaMethod::fromSignal(&CurlReply::needsQtPath));
    // Restricted to the time before headers were delivered: afterwards the job has seen part of an
    // answer, and a repeated request would show it a second one.
    if (isTlsFailure(result) && !_metaDataDelivered && qtCanTakeOver) {
        if (result == CURLE_PEER_FAILED_VERIFICATION) {
            // Qt decides about this server's certificate from now on: every request would
            // otherwise pay for a second handshake.
            if (auto shared = _sharedWorker.lock()) {
                shared->setNeedsQt(originOf(url()));
            }
        }
        handOverToQt(curl_easy_strerror(result));
        return;
    }

    // The specific causes are tested first, because libcurl's code for them just says that a
    // callback aborted the transfer or failed to write.
    if (result != CURLE_OK) {
        if (fileEndedEarly) {
            finishWithError(UnknownNetworkError, tr("The file ended before all of it was sent"));
        } else if (readErrno) {
            finishWithError(UnknownNetworkError,
                tr("Could not read the file to send: %1").arg(QString::fromLocal8Bit(std::strerror(readErrno))));
        } else if (tooLarge) {
            finishWithError(UnknownContentError, tr("The server's reply is too large"));
        } else if (_sink && _sink->engaged && _sink->writeErrno) {
            finishWithError(UnknownNetworkError,
                tr("Could not write the downloaded data: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(_sink->writeErrno))));
        } else if (isTlsFailure(result)) {
            finishWithError(SslHandshakeFailedError, detail);
        } else {
            // Maps the remaining codes to the errors Qt's own stack would give, so that jobs need
            // not know which path was taken.
            switch (result) {
            case CURLE_COULDNT_CONNECT:
                finishWithError(
                    ConnectionRefusedError, QCoreApplication::translate("QAbstractSocket", "Connection refused"));
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
                finishWithError(HostNotFoundError,
                    QCoreApplication::translate("QAbstractSocket", "Host %1 not found").arg(url().host()));
                break;
            case CURLE_COULDNT_RESOLVE_PROXY:
                finishWithError(ProxyNotFoundError, detail);
                break;
            case CURLE_OPERATION_TIMEDOUT:
                finishWithError(TimeoutError, detail);
                break;
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                finishWithError(
                    RemoteHostClosedError, QCoreApplication::translate("QNetworkReply", "Connection closed"));
                break;
            default:
                finishWithError(UnknownNetworkError, detail);
            }
        }
        return;
    }

    const int status = attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // libcurl can report success although no status could be parsed; publishHeaders() then
    // published nothing.
    if (!_metaDataDelivered || status == 0) {
        finishWithError(ProtocolFailure, tr("The server sent no valid answer"));
        return;
    }
    if (_uploadTotal > 0) {
        QPointer<CurlReply> self(this);
        // Reports the full count at the end, as the last progress callback may have come before
        // the final bytes. A listener may therefore see the same numbers twice.
        emit uploadProgress(_uploadTotal, _uploadTotal);
        if (!self || _ended) {
            return;
        }
    }
    // Checked at the end and not with the headers, so the body of an error answer stays readable.
    // Redirects lie below 400 and finish without an error.
    if (status >= 400) {
        const QString message =
            QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                .arg(url().toString(), attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        finishWithError(errorForStatus(status), message);
        return;
    }
    _ended = true;
    emitFinished();
}

void CurlReply::finishWithError(QNetworkReply::NetworkError code, const QString &message)
{
    _ended = true;
    // The error is stored before the signal, so a slot can ask error() and errorString(). If a
    // slot deletes the reply, finished() is left out.
    setError(code, message);
    QPointer<CurlReply> self(this);
    emit errorOccurred(code);
    if (self) {
        emitFinished();
    }
}

void CurlReply::emitFinished()
{
    // Set first, so that isFinished() is already true in the slots.
    setFinished(true);
    // Qt's access manager reports every reply it made when it ends; listeners of the
    // manager see this one too.
    QPointer<CurlReply> self(this);
    if (_manager) {
        emit _manager->finished(this);
    }
    // A slot on the manager's signal may have deleted the reply.
    if (self) {
        emit finished();
    }
}

} // namespace TBK
