/*
 * Asks the server's poll URL for the outcome of an upload it is still processing, and stores that
 * outcome in the sync item. Each request starts in start(); finished() either schedules another
 * start() through retryLater() or fills in the item and emits finishedSignal(). The journal's poll
 * record outlives the job where a later run may still get an answer, and is removed once the
 * server has given a final one. _retries counts failed attempts and sets their delay, while _waits
 * counts each postponement, whatever its reason.
 */
#include "propagation/polljob.h"

#include "account/account.h"
#include "networkjobs/httperror.h"
#include "networkjobs/requestetagjob.h"
#include "syncjournaldb.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimer>

namespace TBK {

Q_LOGGING_CATEGORY(lcPollJob, "pellaris.sync.networkjob.poll", QtInfoMsg)

QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply)
{
    if (!reply) {
        qCDebug(lcPollJob) << "Could not parse null reply";
        return {};
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 400 && status != 415) {
        return {};
    }
    // Peeking leaves the body in the reply for whoever reads it afterwards.
    const QByteArray replyBody = reply->peek(reply->bytesAvailable());
    static const QByteArray exceptionTag("<s:exception>");
    static const QByteArray messageTag("<s:message>");
    const int exceptionStart = replyBody.indexOf(exceptionTag);
    if (exceptionStart == -1) {
        qCDebug(lcPollJob) << "Could not parse exception. No <s:exception> tag.";
        return {};
    }
    const int nameStart = exceptionStart + exceptionTag.size();
    // The name runs up to the next angle bracket, whichever tag that opens. If there is none, the
    // body was cut off and nothing is returned.
    const int nameEnd = replyBody.indexOf('<', nameStart);
    if (nameEnd == -1) {
        return {};
    }
    const QByteArray name = replyBody.mid(nameStart, nameEnd - nameStart);
    // The search begins behind the name, so a message placed before the exception is not found.
    // The name is then returned alone.
    const int messageTagStart = replyBody.indexOf(messageTag, nameEnd);
    if (messageTagStart == -1) {
        qCDebug(lcPollJob) << "Could not parse exception. No <s:message> tag.";
        return {name, {}};
    }
    const int messageStart = messageTagStart + messageTag.size();
    const int messageEnd = replyBody.indexOf('<', messageStart);
    if (messageEnd == -1) {
        return {name, {}};
    }
    return {name, replyBody.mid(messageStart, messageEnd - messageStart)};
}

// The unit for the delays in finished(), in milliseconds. It is shared by all poll jobs, so a
// change affects each delay computed afterwards.
int PollJob::retryBaseMsec = 5000;

PollJob::PollJob(AccountPtr account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{ }

void PollJob::start()
{
    setTimeout(120 * 1000);
    const QUrl accountUrl = account()->url();
    // The poll path is the server's own; only scheme and authority come from the account.
    const QUrl finalUrl = QUrl::fromUserInput(accountUrl.scheme() + QLatin1String("://") + accountUrl.authority() +
        (path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + path());
    // The server's path must not name another server (for example "@host/" or "//host/").
    if (!finalUrl.isValid() || finalUrl.scheme() != accountUrl.scheme() || finalUrl.host() != accountUrl.host() ||
        finalUrl.port() != accountUrl.port() || !finalUrl.userInfo().isEmpty()) {
        // The item has to hold the error before finishedSignal() goes out, since no reply will
        // exist to take it from. The poll record goes as well, or the same bad URL would be tried
        // again.
        qCWarning(lcPollJob) << "refusing a poll URL outside the account's server";
        _item->_status = SyncFileItem::NormalError;
        _item->_errorString = tr("Invalid poll URL");
        removePollInfo();
        // Ends later, like a request would; the owner deletes it with itself.
        QMetaObject::invokeMethod(this, &PollJob::finishedSignal, Qt::QueuedConnection);
        return;
    }
    sendRequest("GET", finalUrl);
    // Progress restarts the timeout, so the 120 seconds limit silence and not the whole transfer.
    connect(reply(), &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout, Qt::UniqueConnection);
    AbstractNetworkJob::start();
}

void PollJob::retryLater(int msec)
{
    // The timer is tied to this job: if the job is deleted during the wait, start() is not called.
    QTimer::singleShot(msec, this, &PollJob::start);
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL removes the row.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::finished()
{
    const QNetworkReply::NetworkError err = reply()->error();
    if (err != QNetworkReply::NoError) {
        const int httpCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The item gets the error even when another attempt follows; a later answer overwrites the
        // status.
        _item->_httpErrorCode = httpCode;
        _item->_requestId = requestId();
        _item->_status = statusFromNetworkError(err, httpCode);
        _item->_errorString = errorString();
        const auto exception = getExceptionFromReply(reply());
        _item->_errorExceptionName = QString::fromUtf8(exception.first);
        _item->_errorExceptionMessage = QString::fromUtf8(exception.second);

        // A fatal error is neither retried here nor does it remove the poll record.
        if (_item->_status != SyncFileItem::FatalError) {
            // No HTTP answer, or a server briefly unavailable: ask again later, with a
            // growing delay and a bound, never at once.
            if ((httpCode < 400 || httpCode == 503) && _retries < maxRetries && mayWaitAgain()) {
                // Without an HTTP answer the code is 0 and the waits are 8, 16, 32, 64 and then
                // 128 seconds with the default base; a 503 waits 5, 10, 20, 40 and then 80.
                // Capping the shift at 4 stops the growth there.
                const int delay = (httpCode < 400 ? retryBaseMsec * 8 / 5 : retryBaseMsec) << qMin(_retries, 4);
                ++_retries;
                ++_waits;
                retryLater(delay);
                return false;
            }
            // A 503 says nothing about the upload itself, so its poll record stays for a later
            // run.
            if (httpCode != 503) {
                removePollInfo();
            }
        }
        emit finishedSignal();
        return true;
    }

    // Bounded: a status document is small.
    const QByteArray jsonData = reply()->read(1024 * 1024).trimmed();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                      << json << jsonParseError.errorString();
    // Valid JSON that is not an object, such as an array, gives an empty object and is treated
    // like a parse error.
    if (jsonParseError.error != QJsonParseError::NoError || json.isEmpty()) {
        if (_retries < maxRetries && mayWaitAgain()) {
            ++_waits;
            // A server that answers garbage for a while is asked again later, never at once.
            retryLater(retryBaseMsec << qMin(_retries++, 4));
            return false;
        }
        _item->_errorString = tr("Invalid JSON reply from the poll URL");
        _item->_status = SyncFileItem::NormalError;
        emit finishedSignal();
        return true;
    }

    const QString status = json.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("init") || status == QLatin1String("started")) {
        // Still processing is not a failure: the delay stays at the base value and _retries is
        // left alone. Only mayWaitAgain() bounds these rounds.
        if (mayWaitAgain()) {
            ++_waits;
            retryLater(retryBaseMsec);
            return false;
        }
        // The poll record stays: a later run asks again.
        _item->_status = SyncFileItem::SoftError;
        _item->_errorString = tr("The server has not finished processing the upload yet");
        emit finishedSignal();
        return true;
    }

    _item->_responseTimeStamp = reply()->rawHeader("Date");
    // The request itself succeeded, so the upload's own result code comes from the document. A
    // missing field gives 0.
    _item->_httpErrorCode = json.value(QStringLiteral("errorCode")).toInt();

    if (status == QLatin1String("finished")) {
        _item->_status = SyncFileItem::Success;
        _item->_fileId = json.value(QStringLiteral("fileId")).toString().toUtf8();
        // This must run before _etag is replaced below, because the journal's record is compared
        // with the ETag the item had until now.
        SyncJournalFileRecord record;
        if (_journal->getFileRecord(_item->destination(), &record) && record.isValid() &&
            record._etag != _item->_etag) {
            _item->updateLockStateFromDbRecord(record);
        }
        _item->_etag = parseEtag(json.value(QStringLiteral("ETag")).toString().toUtf8().constData());
    } else {
        // Any other status, a missing one included, counts as a failed upload. There is no network
        // error to classify, so a generic content error is passed along with the document's code.
        _item->_status = statusFromNetworkError(QNetworkReply::UnknownContentError, _item->_httpErrorCode);
        _item->_errorString = json.value(QStringLiteral("errorMessage")).toString();
    }

    // Success or failure, the answer is final, so a later run has nothing left to ask.
    removePollInfo();
    emit finishedSignal();
    return true;
}

} // namespace TBK
