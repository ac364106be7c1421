/*
 * Sends a window of a local file as an HTTP PUT with libcurl, on a thread of its own, and presents
 * the outcome as a QNetworkReply. create() returns null when unsuitableReason() names an obstacle;
 * otherwise the constructor configures the libcurl handles and start() launches Transfer::run().
 * On that thread libcurl calls Transfer's static callbacks, which read the file, collect the reply
 * and report progress through atomics and queued calls. The end is posted to transferEnded() on
 * the owner's thread, which joins the worker before it reads the results, then ends with
 * needsQtPath(), an error or a whole reply. Once _ended is set, later events are ignored.
 */
#include "account/curluploadreply.h"

#include "config/httplogger.h"
#include "sequentialfilechecksum.h"

#include <QCoreApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QNetworkAccessManager>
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
#include <functional>
#include <vector>

namespace TBK {

Q_LOGGING_CATEGORY(lcCurlUpload, "pellaris.sync.networkjob.curlupload", QtInfoMsg)

namespace {

// Status line and header fields of one reply together; a server sending more is hostile.
constexpr qint64 maxReplyHeaderBytes = 1 << 20;
// Pieces the transfer reads from the file and writes to the socket.
constexpr long uploadBufferSize = 1 << 20;

void ensureCurlInitialised()
{
    // Once per process, before the first transfer's thread starts (function-local
    // statics are initialised once, whichever thread comes first).
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised)
}

// 304 is left out: it answers a conditional request and names no new place to go.
bool isRedirectStatus(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// The error Qt's HTTP stack gives a reply with this status.
QNetworkReply::NetworkError errorForStatus(long status)
{
    // Asked only for a status of 400 or more. 500 has its own case, so the default needs no more
    // than "> 500": 502 gives UnknownServerError, while 402 gives UnknownContentError.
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
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// These codes mean that TLS itself failed, not the network below it. transferEnded() uses the
// answer twice: to hand the request to Qt, and to report SslHandshakeFailedError when nobody
// listens for that.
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

// CR or LF inside a field would start another header line. NUL counts as well, because the fields
// are handed to libcurl as C strings and would be cut short there.
bool hasControlBytes(const QByteArray &bytes)
{
    return bytes.contains('\r') || bytes.contains('\n') || bytes.contains('\0');
}

// Fields the transport writes itself or that describe one connection, not the request.
bool writtenByTransport(const QByteArray &name)
{
    // Header names are case-insensitive, hence the lower-case copy. The constructor drops these
    // fields and lets libcurl produce its own: the length comes from CURLOPT_INFILESIZE_LARGE, the
    // accepted encodings from CURLOPT_ACCEPT_ENCODING, and "Connection" and "Expect" are appended
    // by hand.
    const QByteArray lower = name.toLower();
    return lower == "host" || lower == "content-length" || lower == "connection" || lower == "expect" ||
        lower == "transfer-encoding" || lower == "proxy-authorization" || lower == "proxy-connection" ||
        lower == "te" || lower == "upgrade" || lower == "keep-alive" || lower == "accept-encoding";
}

// The slot under which sslContext() stores the Transfer and verifyCertificate() finds it again.
// OpenSSL hands out a new index on each call, so it is asked for once and kept for the whole
// process.
int sslContextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

CurlUploadBody::~CurlUploadBody()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

// Everything one transfer needs, held by a shared pointer that the worker thread copies. Ownership
// of the plain fields passes from thread to thread: the owner fills them before the thread starts,
// the worker has them while it runs, and the owner may read the results after joining it. Only the
// atomics may be touched from both sides at the same time.
struct CurlUploadReply::Transfer
{
    ~Transfer()
    {
        // The order matters to libcurl: the easy handle leaves the multi handle before either is
        // cleaned up, and the header list goes last because the easy handle only points to it.
        if (multi && easy) {
            curl_multi_remove_handle(multi, easy);
        }
        if (easy) {
            curl_easy_cleanup(easy);
        }
        if (multi) {
            curl_multi_cleanup(multi);
        }
        curl_slist_free_all(headers);
    }

    // Set up on the owner's thread before the worker starts; read only afterwards.
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    curl_slist *headers = nullptr;
    qint64 start = 0;
    qint64 size = 0;
    // The approved certificates in DER form, converted on the owner's thread so that the TLS
    // callback only has to compare bytes.
    std::vector<QByteArray> approvedDer;
    // Both functions are called on the worker's thread and do nothing but queue a call to the
    // reply on its own thread.
    std::function<void()> postProgress;
    std::function<void()> postEnd;

    // Shared between the threads.
    std::atomic<bool> abortRequested {false};
    // Body bytes sent according to libcurl. The figure can fall again when the body has to be sent
    // a second time.
    std::atomic<qint64> sent {0};
    std::atomic<bool> progressPosted {false};

    // The body's descriptor, read with pread() only: the offset is the device's.
    int fd = -1;
    // Sees every byte read, on the worker's thread; it serialises its callers.
    std::shared_ptr<SequentialFileChecksum> checksum;

    // The worker's alone until it posts its end; the owner's afterwards.
    qint64 readPos = 0;
    // The errno of a failed pread(), 0 if none failed. This flag and the next two keep the real
    // cause of an abort, which libcurl's result code alone would not tell.
    int readErrno = 0;
    bool fileEndedEarly = false;
    bool replyTooLarge = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> replyHeaders;
    // Counted over all responses of the transfer, so interim answers and proxy answers use up the
    // same allowance.
    qint64 replyHeaderBytes = 0;
    QByteArray replyBody;
    // libcurl writes here while the transfer runs, so the buffer has to live as long as the easy
    // handle does.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    static size_t read(char *buffer, size_t size, size_t count, void *userData);
    static int seek(void *userData, curl_off_t offset, int origin);
    static size_t header(char *buffer, size_t size, size_t count, void *userData);
    static size_t write(char *buffer, size_t size, size_t count, void *userData);
    static int progress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
    static CURLcode sslContext(CURL *, void *context, void *userData);
    static int verifyCertificate(int preverified, X509_STORE_CTX *store);
    void run();
};

// Gives libcurl the next piece of the body. Returning 0 means the body is complete, so a failure
// must return CURL_READFUNC_ABORT instead; otherwise a short body would look like a finished one.
size_t CurlUploadReply::Transfer::read(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    if (t->abortRequested) {
        return CURL_READFUNC_ABORT;
    }
    const qint64 remaining = t->size - t->readPos;
    if (remaining <= 0) {
        return 0;
    }
    // Never reads past the window, even if the file goes on. With 512 KiB of the window left and a
    // 1 MiB buffer offered, 512 KiB are read.
    const size_t wanted = size_t(qMin<qint64>(qint64(size * count), remaining));
    ssize_t got;
    do {
        // readPos counts from the start of the window, pread() from the start of the file: with a
        // window starting at 8388608 and 1048576 bytes already read, the next read is at 9437184.
        // A read interrupted by a signal is simply repeated.
        got = ::pread(t->fd, buffer, wanted, t->start + t->readPos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        t->readErrno = errno;
        return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
        // The file shrank while it was sent: the body would be shorter than announced.
        t->fileEndedEarly = true;
        return CURL_READFUNC_ABORT;
    }
    // The range is given in file offsets. After a seek back the same range is read and offered
    // again, so the checksum can be told of it more than once.
    if (t->checksum) {
        t->checksum->offer(t->start + t->readPos, got);
    }
    t->readPos += got;
    return size_t(got);
}

int CurlUploadReply::Transfer::seek(void *userData, curl_off_t offset, int origin)
{
    // Asked for when a proxy's challenge makes the body go out again.
    auto *t = static_cast<Transfer *>(userData);
    // Offsets are relative to the window, not to the file. An offset equal to the size is valid
    // and makes the next read() return 0.
    if (origin != SEEK_SET || offset < 0 || offset > t->size) {
        return CURL_SEEKFUNC_FAIL;
    }
    // Moving the position is all a rewind takes, since read() passes its offset to pread()
    // explicitly.
    t->readPos = offset;
    return CURL_SEEKFUNC_OK;
}

// Receives one header line per call, the status line and the closing blank line included.
// Returning anything but the number of bytes offered makes libcurl end the transfer.
size_t CurlUploadReply::Transfer::header(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    t->replyHeaderBytes += qint64(bytes);
    if (t->replyHeaderBytes > maxReplyHeaderBytes) {
        t->replyTooLarge = true;
        return 0;
    }
    QByteArray line(buffer, int(bytes));
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (line.startsWith("HTTP/")) {
        // A new response (after "100 Continue", a proxy's CONNECT answer or a challenge):
        // only the last one counts.
        t->replyHeaders.clear();
        // The reason phrase is what follows the second space: in "HTTP/1.1 201 Created" the spaces
        // are at 8 and 12, so the phrase starts at 13. A status line without a second space leaves
        // it empty. The status number itself is asked of libcurl at the end of run().
        const int firstSpace = line.indexOf(' ');
        const int secondSpace = firstSpace < 0 ? -1 : line.indexOf(' ', firstSpace + 1);
        t->reason = secondSpace < 0 ? QByteArray() : line.mid(secondSpace + 1).trimmed();
        return bytes;
    }
    const int colon = line.indexOf(':');
    // Skips the blank line that ends the header and lines with no field name. Only the first colon
    // separates, so a value such as a URL or a time keeps its own.
    if (colon > 0) {
        t->replyHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return bytes;
}

size_t CurlUploadReply::Transfer::write(char *buffer, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    // The limit is checked before appending, so the buffer never grows beyond it. The reply is
    // collected whole here and reaches the job in transferEnded() only.
    if (t->replyBody.size() + qint64(bytes) > CurlUploadReply::maxReplyBodySize()) {
        t->replyTooLarge = true;
        return 0;
    }
    t->replyBody.append(buffer, int(bytes));
    return bytes;
}

// libcurl calls this regularly during the transfer, even when nothing moves, so it also serves to
// notice an abort. A return value other than 0 ends the transfer.
int CurlUploadReply::Transfer::progress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
{
    auto *t = static_cast<Transfer *>(userData);
    if (t->abortRequested) {
        return 1;
    }
    // Compares for any difference, not for growth, because a body that is sent again starts
    // counting from a lower figure.
    if (uploaded != t->sent) {
        t->sent = uploaded;
        // One pending report at a time: the owner reads the newest figure when it gets to it.
        if (!t->progressPosted.exchange(true)) {
            t->postProgress();
        }
    }
    return 0;
}

// libcurl calls this with the SSL_CTX it has prepared, before the handshake. OpenSSL's verify
// callback has no user pointer of its own, so the Transfer travels with the context.
CURLcode CurlUploadReply::Transfer::sslContext(CURL *, void *context, void *userData)
{
    auto *sslContext = static_cast<SSL_CTX *>(context);
    SSL_CTX_set_ex_data(sslContext, sslContextIndex(), userData);
    // Verification stays on; the callback only decides about certificates it refuses.
    SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER, &Transfer::verifyCertificate);
    return CURLE_OK;
}

// OpenSSL calls this for the certificates of the chain, with preverified telling whether its own
// check passed. Returning 1 goes on with the chain, 0 ends the handshake. The callback judges the
// certificate the current error is about, and the host name is checked separately by libcurl, so
// an approved certificate does not lift that check.
int CurlUploadReply::Transfer::verifyCertificate(int preverified, X509_STORE_CTX *store)
{
    if (preverified) {
        return 1;
    }
    // A certificate the verification refuses passes only when the user approved exactly
    // this certificate, as the account's error handler lets it pass on the Qt path. Any
    // other refusal ends the handshake, and the request goes through Qt, which asks.
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *t = ssl ? static_cast<Transfer *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex())) : nullptr;
    X509 *certificate = X509_STORE_CTX_get_current_cert(store);
    if (!t || !certificate) {
        return 0;
    }
    unsigned char *der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer itself; it is copied into a
    // QByteArray and then has to be released with OPENSSL_free().
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return 0;
    }
    const QByteArray presented(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    for (const auto &approved : t->approvedDer) {
        if (approved == presented) {
            // Clears the recorded error as well as returning 1, since the verification result can
            // be queried after the handshake and would otherwise still show the refusal.
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
    }
    return 0;
}

// The body of the worker thread: drives the one easy handle until it is done, fails or is aborted,
// then stores the outcome and posts the end.
void CurlUploadReply::Transfer::run()
{
    // Stays in place if the handle cannot be added or the loop stops without a completion message,
    // so neither case can pass for success.
    result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
        int running = 1;
        while (!abortRequested) {
            if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) {
                break;
            }
            // Woken at once by the owner's abort (curl_multi_wakeup).
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        // The result of a transfer in a multi handle is delivered as a message, not as a return
        // value of curl_multi_perform().
        while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        // An abort wins even over a transfer that completed at the same moment.
        if (abortRequested) {
            result = CURLE_ABORTED_BY_CALLBACK;
        }
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    }
    // Must stay the last step and happen on every way out: the owner waits for this call to finish
    // the reply, and takes over the result fields after it.
    postEnd();
}

bool CurlUploadReply::enabled()
{
    // Read once per process, so changing the variable later has no effect. Only the exact value
    // "0" turns the path off; an unset variable leaves it on.
    static const bool on = qEnvironmentVariable("DRAVIK_DIRECT_UPLOAD") != QLatin1String("0");
    return on;
}

// Returns the first obstacle found, as text for the log, or an empty string when libcurl can send
// the request as Qt would. The proxy is written only in the latter case, and may be null if the
// caller does not need it.
QString CurlUploadReply::unsuitableReason(
    const QNetworkRequest &request, const QNetworkAccessManager &manager, QNetworkProxy *proxy)
{
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    const bool https = scheme == QLatin1String("https");
    if (!https && scheme != QLatin1String("http")) {
        return QStringLiteral("scheme %1").arg(scheme);
    }
    if (!url.userInfo().isEmpty()) {
        return QStringLiteral("user information in the URL");
    }

    // The job follows redirects itself; a request Qt is asked to follow stays with Qt.
    bool qtFollows = manager.redirectPolicy() != QNetworkRequest::ManualRedirectPolicy;
    // The request's own settings override the manager's policy, and the newer policy attribute
    // overrides the older follow attribute. A manager that follows redirects is therefore no
    // obstacle if the request says ManualRedirectPolicy.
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
        if (!ssl.localCertificate().isNull() || !ssl.privateKey().isNull() || !ssl.localCertificateChain().isEmpty()) {
            return QStringLiteral("client certificate");
        }
        // An empty list stands for the system's roots, which are what the libcurl transfer
        // verifies against. A list set on the request would be ignored there, so such a request
        // stays with Qt.
        if (!ssl.caCertificates().isEmpty()) {
            return QStringLiteral("CA certificates other than the system's");
        }
        // Leaves AutoVerifyPeer and VerifyPeer with depth 0, which means the whole chain is
        // checked. The transfer always verifies, so a request that asks for less, or for a limited
        // depth, cannot be matched.
        if (ssl.peerVerifyMode() == QSslSocket::VerifyNone || ssl.peerVerifyMode() == QSslSocket::QueryPeer ||
            ssl.peerVerifyDepth() != 0) {
            return QStringLiteral("peer verification settings");
        }
        if (ssl.ocspStaplingEnabled()) {
            return QStringLiteral("OCSP stapling");
        }
        // The three accepted settings can be expressed as a minimum version in the constructor:
        // TLS 1.3 for TlsV1_3OrLater, TLS 1.2 for the other two.
        const auto protocol = ssl.protocol();
        if (protocol != QSsl::SecureProtocols && protocol != QSsl::TlsV1_2OrLater && protocol != QSsl::TlsV1_3OrLater) {
            return QStringLiteral("TLS protocol setting");
        }
    }

    // The proxy Qt's HTTP stack picks for the request: the first of the list that can
    // carry it (caching for plain HTTP, tunnelling for both).
    QList<QNetworkProxy> proxies;
    // The order of precedence is the manager's factory, then a proxy set on the manager, then the
    // application's choice. DefaultProxy means that the manager has none of its own.
    const QNetworkProxyQuery query(url);
    if (manager.proxyFactory()) {
        proxies = manager.proxyFactory()->queryProxy(query);
    } else if (manager.proxy().type() != QNetworkProxy::DefaultProxy) {
        proxies = {manager.proxy()};
    } else {
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    }
    // Points into the proxies list, which therefore must not change until the choice has been
    // copied out at the end.
    const QNetworkProxy *chosen = nullptr;
    bool tunnel = false;
    for (const auto &candidate : qAsConst(proxies)) {
        if (!https && (candidate.capabilities() & QNetworkProxy::CachingCapability) &&
            (candidate.type() == QNetworkProxy::HttpProxy || candidate.type() == QNetworkProxy::HttpCachingProxy)) {
            chosen = &candidate;
            break;
        }
        // A NoProxy entry has the tunnelling capability too, so a direct connection is chosen
        // here, with tunnel left false.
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
        // Reached when the HTTP proxy lacks the caching capability and can only tunnel. The
        // transfer would send plain HTTP to the proxy as an ordinary proxy request, not through
        // CONNECT.
        if (!https && tunnel) {
            return QStringLiteral("tunnelling plain HTTP through a proxy");
        }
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

// Returns a reply that is already running, owned by the manager as its parent, or null when this
// path does not take the request. Nothing has been sent when it returns null.
CurlUploadReply *CurlUploadReply::create(const QNetworkRequest &request, QNetworkAccessManager *manager)
{
    const QVariant value = request.attribute(bodyAttribute());
    if (!value.isValid() || !manager || !enabled()) {
        return nullptr;
    }
    const auto body = value.value<CurlUploadBodyPtr>();
    // An empty window is turned away as well, so the transfer can rely on at least one byte to
    // send and an open descriptor.
    if (!body || body->size <= 0 || body->fd < 0) {
        return nullptr;
    }
    QNetworkProxy proxy;
    const QString reason = unsuitableReason(request, *manager, &proxy);
    if (!reason.isEmpty()) {
        qCInfo(lcCurlUpload) << "Body of" << HttpLogger::redactedUrl(request.url()) << "goes through Qt:" << reason;
        return nullptr;
    }

    QNetworkRequest req(request);
    // The cookies Qt's access manager adds to every request it sends.
    if (req.attribute(QNetworkRequest::CookieLoadControlAttribute).toInt() != QNetworkRequest::Manual &&
        manager->cookieJar()) {
        const auto cookies = manager->cookieJar()->cookiesForUrl(req.url());
        if (!cookies.isEmpty()) {
            req.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
        }
    }
    // The language field Qt's HTTP stack writes into every request that has none.
    if (req.rawHeader("Accept-Language").isEmpty()) {
        // For example "de_DE" gives "de-DE,en,*", "en_GB" gives "en-GB,*" and the "C" locale gives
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

    // Has to come before the constructor, which creates the libcurl handles.
    ensureCurlInitialised();
    auto *reply = new CurlUploadReply(req, body, proxy, manager);
    reply->start();
    return reply;
}

// Prepares the whole transfer on the owner's thread without starting it. String options are copied
// by libcurl, so temporaries may be passed; the error buffer, the header list and the Transfer are
// only pointed to and must outlive the easy handle.
CurlUploadReply::CurlUploadReply(const QNetworkRequest &request, const CurlUploadBodyPtr &body,
    const QNetworkProxy &proxy, QNetworkAccessManager *manager)
    : QNetworkReply(manager)
    , _body(body)
    , _manager(manager)
    , _transfer(std::make_shared<Transfer>())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(QNetworkAccessManager::PutOperation);
    QIODevice::open(QIODevice::ReadOnly);

    auto &t = *_transfer;
    // Only the number is copied. The descriptor belongs to the body, which closes it in its
    // destructor, so the reply holds on to the body for as long as the worker may read.
    t.fd = body->fd;
    t.start = body->start;
    t.size = body->size;
    t.checksum = body->checksum;
    for (const auto &certificate : qAsConst(body->approvedCerts)) {
        t.approvedDer.push_back(certificate.toDer());
    }
    // Posted to this object: Qt drops them if it is gone, and the destructor waits for the
    // worker, so `this` is valid whenever one is posted.
    t.postProgress = [this] {
        QMetaObject::invokeMethod(
            this, [this] { deliverProgress(); }, Qt::QueuedConnection);
    };
    t.postEnd = [this] {
        QMetaObject::invokeMethod(
            this, [this] { transferEnded(); }, Qt::QueuedConnection);
    };

    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    // A constructor cannot return the failure, so start() looks at the handles again and reports
    // it.
    if (!t.easy || !t.multi) {
        return;
    }
    CURL *easy = t.easy;
    const QUrl url = request.url();
    curl_easy_setopt(easy, CURLOPT_URL, url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment).constData());
    // The path exactly as the job built it ("/../" is not resolved away).
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only, in line with the Http2WasUsedAttribute of false that transferEnded() sets.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals, which are process-wide and do not go together with
    // transfers on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as an ordinary reply with its target in an attribute, and the job
    // decides whether to follow it.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    // Announces the exact length of the body. This is why read() has to abort when the file turns
    // out shorter.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(t.size));
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::seek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // libcurl leaves the progress callback out by default; without this line there would be
    // neither progress reports nor an abort from within that callback.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Qt offers compressed replies and unpacks them; so does this transfer.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");

    // TLS: peer and host name always verified against the system's roots (Qt's default
    // configuration); the callback lets exactly the approved certificates through.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // These constants set the lowest version allowed, not the only one.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
        long(request.sslConfiguration().protocol() == QSsl::TlsV1_3OrLater ? CURL_SSLVERSION_TLSv1_3
                                                                           : CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::sslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);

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
        // The request's own fields (authorisation, cookies) never go to the proxy's CONNECT.
        curl_easy_setopt(easy, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }

    // The request's fields as the access manager built them; "Expect:" keeps the body
    // from waiting for a "100 Continue" Qt never asks for.
    const auto names = request.rawHeaderList();
    for (const auto &name : names) {
        const QByteArray value = request.rawHeader(name);
        // Besides the transport's own fields, empty ones are skipped: libcurl reads "Name:"
        // without a value as an order to remove that field, not to send it empty.
        if (value.isEmpty() || writtenByTransport(name)) {
            continue;
        }
        t.headers = curl_slist_append(t.headers, QByteArray(name + ": " + value).constData());
    }
    t.headers = curl_slist_append(t.headers, "Connection: Keep-Alive");
    t.headers = curl_slist_append(t.headers, "Expect:");
    // libcurl keeps the pointer and does not copy the list, so it is freed only in Transfer's
    // destructor, after the easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
}

// Waits for the worker, because the posted functions hold a bare pointer to this reply. The abort
// flag and the wake-up keep the wait short.
CurlUploadReply::~CurlUploadReply()
{
    stopTransfer();
    if (_thread.joinable()) {
        _thread.join();
    }
}

void CurlUploadReply::start()
{
    if (!_transfer->easy || !_transfer->multi) {
        // Queued, so that the caller of create() can connect its slots before the error arrives.
        QMetaObject::invokeMethod(
            this, [this] { finishWithError(QNetworkReply::UnknownNetworkError, tr("Could not start the transfer")); },
            Qt::QueuedConnection);
        return;
    }
    qCInfo(lcCurlUpload) << "Sending" << _transfer->size << "bytes to" << HttpLogger::redactedUrl(url()) << "directly";
    // The thread holds a reference of its own, so the Transfer exists for as long as run() does.
    auto transfer = _transfer;
    _thread = std::thread([transfer] { transfer->run(); });
}

// Only asks the worker to stop and does not wait. The flag is set before the wake-up, so the
// worker finds it when it returns from polling; without the wake-up it could sleep for up to a
// second. curl_multi_wakeup() is made to be called from another thread.
void CurlUploadReply::stopTransfer()
{
    _transfer->abortRequested = true;
    if (_transfer->multi) {
        curl_multi_wakeup(_transfer->multi);
    }
}

void CurlUploadReply::abort()
{
    // Does nothing on a reply that has ended, so finished() is not emitted twice. Otherwise the
    // reply ends at once, while the worker may still be winding down; the end it posts later is
    // ignored because _ended is set.
    if (_ended) {
        return;
    }
    stopTransfer();
    finishWithError(OperationCanceledError, QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

qint64 CurlUploadReply::bytesAvailable() const
{
    // Example: with a reply of 100 bytes of which 60 were read, 40 remain, plus whatever QIODevice
    // holds in its own buffer.
    return _replyBody.size() - _readPos + QNetworkReply::bytesAvailable();
}

qint64 CurlUploadReply::readData(char *data, qint64 maxlen)
{
    const qint64 count = qMin(maxlen, qint64(_replyBody.size()) - _readPos);
    if (count <= 0) {
        // 0 means nothing yet, -1 means nothing will follow; the difference is whether the reply
        // has ended.
        return _ended ? -1 : 0;
    }
    std::memcpy(data, _replyBody.constData() + _readPos, size_t(count));
    _readPos += count;
    return count;
}

void CurlUploadReply::deliverProgress()
{
    // Cleared before the figure is read: an update that comes in between posts another report,
    // whereas clearing it afterwards could lose the last one.
    _transfer->progressPosted = false;
    if (_ended) {
        return;
    }
    emit uploadProgress(_transfer->sent, _transfer->size);
}

// Runs on the owner's thread after the worker's last call and turns its results into one of three
// endings: handing over to Qt, an error, or a whole reply.
void CurlUploadReply::transferEnded()
{
    if (_ended) {
        return;
    }
    auto &t = *_transfer;
    if (_thread.joinable()) {
        _thread.join(); // it has posted its last word
    }
    // Passed on before the outcome is decided, so that whoever holds the body can see it as soon
    // as the reply ends.
    if (t.fileEndedEarly) {
        _body->fileEndedEarly = true;
    }
    // A 401 or 407 counts only on a completed transfer. If nobody is connected to needsQtPath(),
    // the reply ends here instead: a 401 as AuthenticationRequiredError, a TLS failure as
    // SslHandshakeFailedError.
    const bool qtDecides = (t.result == CURLE_OK && (t.status == 401 || t.status == 407)) || isTlsFailure(t.result);
    if (qtDecides && isSignalConnected(QMetaMethod::fromSignal(&CurlUploadReply::needsQtPath))) {
        qCInfo(lcCurlUpload) << "Handing" << HttpLogger::redactedUrl(url()) << "to Qt:"
                             << (t.result == CURLE_OK ? QByteArray::number(int(t.status))
                                                      : QByteArray(curl_easy_strerror(t.result)));
        // Set before the signal, so that a slot calling abort() on this reply does not end it a
        // second time.
        _ended = true;
        emit needsQtPath();
        return;
    }

    if (t.result != CURLE_OK) {
        // The buffer holds the more detailed text, but libcurl does not fill it for every failure;
        // the general text for the code steps in then.
        const QString detail = QString::fromUtf8(t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(t.result));
        // The causes noted by the callbacks come first, because libcurl reports them merely as an
        // aborted callback or a write error.
        if (t.fileEndedEarly) {
            finishWithError(UnknownNetworkError, tr("The file ended before all of it was sent"));
        } else if (t.readErrno) {
            finishWithError(UnknownNetworkError,
                tr("Could not read the file to send: %1").arg(QString::fromLocal8Bit(std::strerror(t.readErrno))));
        } else if (t.replyTooLarge) {
            finishWithError(UnknownContentError, tr("The server's reply is too large"));
        } else if (isTlsFailure(t.result)) {
            finishWithError(SslHandshakeFailedError, detail);
        } else {
            switch (t.result) {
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
            // All four mean that the connection broke off while the request or its reply was under
            // way.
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

    // A whole reply: presented as Qt presents one.
    const int status = int(t.status);
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(t.reason));
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme() == QLatin1String("https"));
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    setAttribute(QNetworkRequest::HttpPipeliningWasUsedAttribute, false);
    for (const auto &field : qAsConst(t.replyHeaders)) {
        // Repeated fields are joined as Qt joins them.
        QByteArray value = rawHeader(field.first);
        // Two "Vary" fields "a" and "b" become "a, b". Cookies are separated by a line break,
        // since their expiry dates contain commas themselves.
        if (!value.isEmpty()) {
            value += field.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        }
        value += field.second;
        setRawHeader(field.first, value);
    }
    if (isRedirectStatus(t.status)) {
        const QByteArray location = rawHeader("Location");
        if (!location.isEmpty()) {
            // Stored as the server sent it: a relative Location stays relative and has to be
            // resolved against the URL by whoever follows it.
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
        }
    }
    if (request().attribute(QNetworkRequest::CookieSaveControlAttribute).toInt() != QNetworkRequest::Manual &&
        _manager && _manager->cookieJar()) {
        // The cookies go into the jar before any signal is emitted, so a request sent from a slot
        // already carries them.
        const auto cookies = header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
        if (!cookies.isEmpty()) {
            _manager->cookieJar()->setCookiesFromUrl(cookies, url());
        }
    }
    // Taken over before the signals, so that the body can be read from any slot. Moving it is
    // possible because the worker has been joined.
    _replyBody = std::move(t.replyBody);
    emit uploadProgress(t.sent, t.size);
    emit metaDataChanged();
    if (!_replyBody.isEmpty()) {
        emit downloadProgress(_replyBody.size(), _replyBody.size());
        emit readyRead();
    }
    // An error status still has its headers and body delivered first, so the job can read what the
    // server had to say.
    if (status >= 400) {
        const QString message =
            QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                .arg(url().toString(), QString::fromLatin1(t.reason));
        finishWithError(errorForStatus(t.status), message);
        return;
    }
    _ended = true;
    emitFinished();
}

void CurlUploadReply::finishWithError(QNetworkReply::NetworkError code, const QString &message)
{
    // Set first, so that an abort() from a slot of errorOccurred() has no effect. The error is
    // stored before the signals, so slots can query it.
    _ended = true;
    setError(code, message);
    emit errorOccurred(code);
    emitFinished();
}

void CurlUploadReply::emitFinished()
{
    // Comes before both signals, so that isFinished() is true in their slots.
    setFinished(true);
    // Qt's access manager reports every reply it made when it ends; listeners of the
    // manager see this one too.
    if (_manager) {
        emit _manager->finished(this);
    }
    emit finished();
}

} // namespace TBK
