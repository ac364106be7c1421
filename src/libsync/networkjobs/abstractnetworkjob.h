#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QHttpMultiPart;
class QIODevice;

namespace TBK {

/// The base of every request sent to the server: sends through the account,
/// runs the inactivity time-out, re-sends after HTTP/2 failures, follows
/// redirects, lets the credentials judge the reply and deletes the job once
/// the subclass says it is done.
class VEDURAZER_EXPORT AbstractNetworkJob : public QObject
{
    Q_OBJECT
public:
    explicit AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    virtual void start();

    AccountPtr account() const { return _account; }

    void setPath(const QString &path);
    QString path() const { return _path; }

    void setReply(QNetworkReply *reply);
    QNetworkReply *reply() const { return _reply; }

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }
    /// Redirects are followed only to the account's own scheme, host and port: what a
    /// job sends (credentials, cookies, lock tokens, the request's path and body) is the
    /// account's business. A redirect elsewhere ends the job with an error (Qt's
    /// InsecureRedirectError, the 3xx's status and headers) and `redirectLeftOrigin`
    /// true. Default: stay. A job whose request must follow the
    /// server to another origin by design says false, and why.
    void setRedirectsStayAtAccountOrigin(bool stay) { _redirectsStayAtAccountOrigin = stay; }
    bool redirectLeftOrigin() const { return _redirectLeftOrigin; }

    /// Whether the job's requests may go out through libcurl (see CurlReply); a job that
    /// reads what only Qt's replies tell (the TLS session) says no. Default: yes.
    void setCurlAllowed(bool allowed) { _curlAllowed = allowed; }

    QByteArray requestId();

    qint64 timeoutMsec() const { return _timer.interval(); }
    bool timedOut() const { return _timedout; }

    /// The HTTP status and reason of the reply, or "OK".
    QString replyStatusString();

    virtual QString errorString() const;
    QString errorStringParsingBody(QByteArray *body = nullptr);
    static QString errorStringParsingBodyException(const QByteArray &body);

    /// The server's "Date" header of the finished reply.
    QByteArray responseTimestamp();

    void retry();

    /// Seconds of inactivity before a job is aborted; 0 means the default.
    static int httpTimeout;

    static constexpr int maxRedirects() { return 10; }

    /// Bound on the bytes of one reply; 0 (the default) means none. Jobs that read
    /// their reply whole set one; a reply that grows beyond it is aborted and the job
    /// ends through its error path, `replyTooLarge` true.
    void setMaxReplySize(qint64 bytes);
    qint64 maxReplySize() const { return _maxReplySize; }
    bool replyTooLarge() const { return _replyTooLarge; }
    /// The bounds for replies read whole: listings (parsed as they come) and the rest.
    static constexpr qint64 listingReplyLimit() { return qint64(1) << 30; }
    static constexpr qint64 wholeReplyLimit() { return qint64(64) << 20; }

public slots:
    void setTimeout(qint64 msec);
    void resetTimeout();

signals:
    void networkError(QNetworkReply *reply);
    void networkActivity();
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);

protected:
    virtual void newReplyHook(QNetworkReply *) { }
    /// Called when the reply finished; return true when the job is complete. This is the
    /// one way a job ends: the base class then deletes it (later). Subclasses never
    /// delete themselves; one that sent a new request returns false and is called again,
    /// one that goes on with work of its own after the reply returns false and ends
    /// through finishedAfterReply().
    virtual bool finished() = 0;
    /// Ends, as a finished() that returned true does, a job whose finished() returned
    /// false to go on with work of its own (a picture decoded off the GUI thread). Once.
    void finishedAfterReply();
    /// Aborts the reply, which then ends the job through finished(); without a reply the
    /// job is deleted here. Overrides call this after their own reporting.
    virtual void onTimedOut();

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    QNetworkReply *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &requestBody);
    QNetworkReply *sendRequest(
        const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *requestBody);

    void adoptRequest(QNetworkReply *reply);
    void setupConnections(QNetworkReply *reply);

    QByteArray _responseTimestamp;
    bool _timedout = false;
    bool _followRedirects = true;
    bool _redirectsStayAtAccountOrigin = true;
    AccountPtr _account;
    bool _ignoreCredentialFailure = false;
    QPointer<QNetworkReply> _reply;
    QString _path;
    QTimer _timer;
    int _redirectCount = 0;
    int _http2ResendCount = 0;
    QPointer<QIODevice> _requestBody;

private slots:
    void slotFinished();
    /// The libcurl reply handed the request back: it goes again through Qt.
    void slotResendThroughQt();
    void slotTimeout();
    void slotDownloadProgress(qint64 received, qint64 total);

private:
    bool rewindRequestBody();
    /// Ends the job with an error reply in place of a redirect it does not follow.
    void refuseRedirect(QNetworkReply::NetworkError error, const QString &text);
    bool canResendBody() const;

    qint64 _maxReplySize = 0;
    bool _replyTooLarge = false;
    bool _redirectLeftOrigin = false;
    QString _refusedRedirect; ///< why a redirect was not followed; empty when none was refused
    bool _curlAllowed = true;
    // A multipart body cannot be rewound from outside Qt: such a request is
    // neither re-sent nor redirected. The job owns it, so that it outlives replies.
    QPointer<QHttpMultiPart> _requestMultiPart;
};

/// The server's error text from an XML error body: "message", else "exception".
VEDURAZER_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);
VEDURAZER_EXPORT QString extractException(const QByteArray &errorResponse);
/// @p baseError, followed by the server's message from @p body when it has one.
VEDURAZER_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);
/// Qt's error text, rewritten with status, reason, verb and URL when it quotes the reason.
VEDURAZER_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);

} // namespace TBK
