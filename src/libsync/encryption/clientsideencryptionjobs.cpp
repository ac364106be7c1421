/*
 * Sends the HTTP requests that lock and unlock encrypted folders, read, write and remove their
 * metadata documents, switch their encrypted flag, and deliver the account's certificate request
 * and wrapped private key. A job builds its request in start(), and finished() turns the status
 * and body of the reply into signals. The token that the lock job hands out goes into the metadata
 * writes and the removal, and last into the unlock, so the lock has to come first. Lock and unlock
 * jobs share the journal: the lock records its token there, the unlock removes it, and a lock that
 * finds an older record runs an unlock before asking for its own.
 */
#include "encryption/clientsideencryptionjobs.h"

#include "account/account.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptionhelper.h"
#include "syncjournaldb.h"
#include "utility.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrlQuery>

// QtInfoMsg is the lowest level enabled by default, so the qCInfo lines below are logged without
// extra logging rules. The two key jobs have categories of their own and can be filtered apart
// from the folder jobs.
Q_LOGGING_CATEGORY(lcCseJob, "pellaris.sync.networkjob.clientsideencrypt", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSignPublicKeyApiJob, "pellaris.sync.networkjob.sendcsr", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStorePrivateKeyApiJob, "pellaris.sync.networkjob.storeprivatekey", QtInfoMsg)

namespace TBK {

// Reads the leading decimal digits and prints them again as a number, which drops the zero
// padding: "00000123abc" has the prefix "00000123" and gives "123". A plain "123" comes back as it
// is.
QByteArray numericFileId(const QByteArray &fileId)
{
    int digits = 0;
    while (digits < fileId.size() && fileId.at(digits) >= '0' && fileId.at(digits) <= '9')
        ++digits;
    const QByteArray number = fileId.left(digits);
    bool ok = false;
    const qulonglong value = number.toULongLong(&ok);
    // The conversion fails for an id that does not start with a digit (the prefix is empty) and
    // for a number beyond 64 bits; the id is then returned unchanged rather than as 0.
    return ok ? QByteArray::number(value) : fileId;
}

namespace {
// Doubles as the name of the query item that carries the token below API version 2.0, see
// metadataUpload().
const QByteArray e2eTokenHeader("e2e-token");
const QByteArray signatureHeader("X-PL-E2EE-SIGNATURE");
const QByteArray counterHeader("X-PL-E2EE-COUNTER");
// 32 MiB, compared with the bytes waiting in the reply before they are read and parsed.
constexpr qint64 maxMetadataReplySize = 32 * 1024 * 1024;

bool isVersion2(const AccountPtr &account)
{
    return account->capabilities().clientSideEncryptionVersion() >= 2.0;
}

// Gives 0 when there is no reply or when it carries no HTTP status, as after a failed connection.
// Since 0 is not 200, such a case takes the same error path as a refusal by the server.
int httpStatus(QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

// The OCS API expects this header on its requests, so every job here starts from this request and
// adds its own headers to it.
QNetworkRequest ocsRequest()
{
    QNetworkRequest req;
    req.setRawHeader("OCS-APIREQUEST", "true");
    return req;
}

// OCS answers in XML unless asked otherwise, while the replies here are parsed with QJsonDocument.
QUrlQuery jsonFormat()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    return query;
}

// The three parts are built together because the API version decides whether the lock token
// travels in the headers or in the query.
struct MetadataUpload
{
    QNetworkRequest request;
    QUrlQuery query;
    QByteArray body;
};

/// The request that stores or updates a metadata document: the lock token as a header
/// from API version 2.0 on (with the signature), as a query item below. The body is
/// form-encoded with the document percent-encoded whole, so "+", "&" and "=" survive.
MetadataUpload metadataUpload(
    const AccountPtr &account, const QByteArray &token, const QByteArray &metadata, const QByteArray &signature)
{
    MetadataUpload upload {ocsRequest(), jsonFormat(), QByteArray()};
    upload.request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // Below version 2.0 the signature is left out altogether, even when the caller passed one.
    if (!isVersion2(account)) {
        upload.query.addQueryItem(QString::fromLatin1(e2eTokenHeader), QString::fromLatin1(token));
    } else {
        upload.request.setRawHeader(e2eTokenHeader, token);
        // Without a signature the header is omitted rather than sent with an empty value.
        if (!signature.isEmpty()) {
            upload.request.setRawHeader(signatureHeader, signature);
        }
    }
    // A document "a+b=" becomes the body "metaData=a%2Bb%3D". Left unencoded, the "+" would be
    // read as a space by a form decoder.
    upload.body = "metaData=" + QUrl::toPercentEncoding(QString::fromUtf8(metadata));
    return upload;
}
} // namespace

// The path, with the API version in it, is fixed at construction. The file id is inserted as
// given, so a padded WebDAV id has to go through numericFileId() first.
GetMetadataApiJob::GetMetadataApiJob(const AccountPtr &account, const QByteArray &fileId, QObject *parent)
    : AbstractNetworkJob(
          account, e2eeBaseUrl(account) + QStringLiteral("meta-data/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
{ }

void GetMetadataApiJob::start()
{
    qCInfo(lcCseJob) << "Requesting the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("GET", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), ocsRequest());
    AbstractNetworkJob::start();
}

// Reports either error or jsonReceived, never both. Returning true in each branch lets the
// finished job be deleted.
bool GetMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error requesting the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    // A metadata document is small; a server that sends more gets no parser's time.
    if (reply()->bytesAvailable() > maxMetadataReplySize) {
        qCWarning(lcCseJob) << "The metadata reply is too large:" << reply()->bytesAvailable() << "bytes";
        // Reports 0 instead of the 200 that was received, so that a listener looking at the code
        // does not take the refusal for a success.
        emit error(_fileId, 0);
        return true;
    }
    // Stored before jsonReceived is emitted, so that a directly connected slot can already call
    // signature(). Below version 2.0 it stays empty.
    if (isVersion2(account())) {
        _signature = reply()->rawHeader(signatureHeader);
    }
    // A body that is not valid JSON gives a null document, which is still passed on with status
    // 200; telling it from a usable one is up to the receiver.
    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    qCInfo(lcCseJob) << "metadata received for file id" << _fileId;
    emit jsonReceived(json, status);
    return true;
}

StoreMetaDataApiJob::StoreMetaDataApiJob(const AccountPtr &account, const QByteArray &fileId, const QByteArray &token,
    const QByteArray &b64Metadata, const QByteArray &signature, QObject *parent)
    : AbstractNetworkJob(
          account, e2eeBaseUrl(account) + QStringLiteral("meta-data/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _token(token)
    , _b64Metadata(b64Metadata)
    , _signature(signature)
{ }

void StoreMetaDataApiJob::start()
{
    const auto upload = metadataUpload(account(), _token, _b64Metadata, _signature);
    // Owned by the job rather than by this function, because the body is still being read after
    // start() has returned.
    auto *buffer = new QBuffer(this);
    buffer->setData(upload.body);
    qCInfo(lcCseJob) << "sending the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), upload.query), upload.request, buffer);
    AbstractNetworkJob::start();
}

bool StoreMetaDataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error sending the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        // Deleted as after a success: kept alive, a job without parent (or a long-lived one's) would leak.
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_fileId);
    return true;
}

// Takes the metadata before the token, the reverse of StoreMetaDataApiJob. Both are QByteArray, so
// the compiler does not notice when they are swapped.
UpdateMetadataApiJob::UpdateMetadataApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &b64Metadata, const QByteArray &lockedToken, const QByteArray &signature, QObject *parent)
    : AbstractNetworkJob(
          account, e2eeBaseUrl(account) + QStringLiteral("meta-data/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _b64Metadata(b64Metadata)
    , _token(lockedToken)
    , _signature(signature)
{ }

void UpdateMetadataApiJob::start()
{
    const auto upload = metadataUpload(account(), _token, _b64Metadata, _signature);
    auto *buffer = new QBuffer(this);
    buffer->setData(upload.body);
    qCInfo(lcCseJob) << "updating the metadata for the fileId" << _fileId << "as encrypted";
    sendRequest("PUT", Utility::concatUrlPath(account()->url(), path(), upload.query), upload.request, buffer);
    AbstractNetworkJob::start();
}

bool UpdateMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error updating the metadata" << path() << errorString() << status;
        emit error(_fileId, status);
        // Deleted as after a success: kept alive, a job without parent (or a long-lived one's) would leak.
        return true;
    }
    qCInfo(lcCseJob) << "Metadata submitted to the server successfully";
    emit success(_fileId);
    return true;
}

DeleteMetadataApiJob::DeleteMetadataApiJob(
    const AccountPtr &account, const QByteArray &fileId, const QByteArray &token, QObject *parent)
    : AbstractNetworkJob(
          account, e2eeBaseUrl(account) + QStringLiteral("meta-data/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _token(token)
{ }

// The token goes into the header whatever the API version, unlike in metadataUpload(). No JSON
// format is requested, since finished() looks at the status only.
void DeleteMetadataApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setRawHeader(e2eTokenHeader, _token);
    qCInfo(lcCseJob) << "Starting the request to remove the metadata.";
    sendRequest("DELETE", Utility::concatUrlPath(account()->url(), path()), req);
    AbstractNetworkJob::start();
}

bool DeleteMetadataApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error removing metadata for" << path() << errorString() << status;
        emit error(_fileId, status);
        return true;
    }
    emit success(_fileId);
    return true;
}

// The journal may be null, and the QPointer turns null if the journal is destroyed while the job
// lives, hence the checks before its uses. Without a journal or a public key the lock works but
// leaves no record to release later.
LockEncryptFolderApiJob::LockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    SyncJournalDb *journalDb, const QSslKey publicKey, QObject *parent)
    : AbstractNetworkJob(account, e2eeBaseUrl(account) + QStringLiteral("lock/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _journalDb(journalDb)
    , _publicKey(publicKey)
{ }

// May run several times for one job: as long as the journal holds a token for the folder, a pass
// deals with that token and queues another pass. Only a pass that finds none sends the lock
// request.
void LockEncryptFolderApiJob::start()
{
    const QByteArray storedToken = _journalDb ? _journalDb->e2EeLockedFolder(_fileId) : QByteArray();
    if (!storedToken.isEmpty()) {
        // With a limit of 3, three passes try to release the old lock, and a fourth that still
        // finds the record gives up. The limit also ends the loop if the record cannot be removed
        // from the journal.
        if (_leftoverUnlockAttempts >= maxLeftoverUnlockAttempts) {
            qCWarning(lcCseJob) << "Could not release the earlier lock of" << _fileId;
            emit error(_fileId, 0, tr("The folder's earlier lock could not be released."));
            // No lock request was sent, so finished() will not run to end the job; it has to
            // delete itself. deleteLater() leaves it alive until control is back in the event
            // loop.
            deleteLater();
            return;
        }
        if (_journalDb->e2EeLockedUpload(_fileId).isValid() || !_journalDb->e2EeLeftShare(_fileId).isEmpty()) {
            // Whether that lock's change is kept or rolled back depends on what the server
            // holds (an upload's content, a share): the start of a sync checks it before it
            // releases the lock.
            qCWarning(lcCseJob) << "The earlier lock of" << _fileId << "is released at the start of the next sync";
            emit error(_fileId, 0, tr("The folder's earlier lock is released at the start of the next sync."));
            deleteLater();
            return;
        }
        ++_leftoverUnlockAttempts;
        qCInfo(lcCseJob) << "lock folder started for:" << path() << " for fileId: " << _fileId
                         << " but we need to first lift the previous lock";
        // Counterpart of the encryption in finished(): the journal holds the token encrypted with
        // the public key, and the unlock request needs it in plain form.
        const QByteArray token = EncryptionHelper::decryptStringAsymmetric(account()->e2e()->privateKey, storedToken);
        if (token.isEmpty()) {
            // A token we cannot read any more cannot be released; forget it.
            _journalDb->deleteE2EeLockedFolder(_fileId);
            // Queued rather than called directly, so the next pass starts from the event loop
            // instead of recursing. With the record gone it goes straight on to the lock request.
            QMetaObject::invokeMethod(this, &LockEncryptFolderApiJob::start, Qt::QueuedConnection);
            return;
        }
        auto *unlockJob = new UnlockEncryptFolderApiJob(account(), _fileId, token, _journalDb, this);
        // Asks the server to drop what was changed under the old lock, whose work was not
        // completed.
        unlockJob->setShouldRollbackMetadataChanges(true);
        // Connected to done, not to success, because done is emitted after a failed release too
        // and the next pass must run in both cases. By then the journal is up to date: a released
        // lock has lost its record, while a kept one costs another attempt. Queuing lets the
        // unlock job leave its finished() first.
        connect(
            unlockJob, &UnlockEncryptFolderApiJob::done, this, &LockEncryptFolderApiJob::start, Qt::QueuedConnection);
        unlockJob->start();
        return;
    }
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // 0 is the initial value and means that setCounter() gave no counter; the header is then left
    // out, as it is below version 2.0.
    if (isVersion2(account()) && _counter > 0) {
        req.setRawHeader(counterHeader, QByteArray::number(_counter));
    }
    qCInfo(lcCseJob) << "locking the folder with id" << _fileId << "as encrypted";
    sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), req);
    AbstractNetworkJob::start();
}

bool LockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "error locking file" << path() << errorString() << status;
        emit error(_fileId, status, errorString());
        return true;
    }
    const QJsonDocument json = QJsonDocument::fromJson(reply()->readAll());
    // The token sits two objects deep: {"ocs":{"data":{"e2e-token":"abc"}}} gives "abc".
    const QByteArray token = json.object()
                                 .value(QStringLiteral("ocs"))
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject()
                                 .value(QStringLiteral("e2e-token"))
                                 .toString()
                                 .toUtf8();
    // Recorded before success is emitted, so the lock can be found in the journal by the time
    // listeners start to work under it, and a later run can release it if this one is cut short.
    if (!_publicKey.isNull() && _journalDb) {
        const QByteArray encrypted = EncryptionHelper::encryptStringAsymmetric(_publicKey, token);
        // An empty result means that the encryption failed. It is not stored, as start() reads an
        // empty entry as no lock at all.
        if (!encrypted.isEmpty()) {
            _journalDb->setE2EeLockedFolder(_fileId, encrypted);
        }
    }
    qCInfo(lcCseJob) << "lock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId;
    emit success(_fileId, token);
    return true;
}

UnlockEncryptFolderApiJob::UnlockEncryptFolderApiJob(const AccountPtr &account, const QByteArray &fileId,
    const QByteArray &token, SyncJournalDb *journalDb, QObject *parent)
    : AbstractNetworkJob(account, e2eeBaseUrl(account) + QStringLiteral("lock/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _token(token)
    , _journalDb(journalDb)
{ }

// Without rollback the query stays empty and the server keeps the changes made under the lock;
// with it, "abort=true" is added.
void UnlockEncryptFolderApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setRawHeader(e2eTokenHeader, _token);
    QUrlQuery query;
    if (_shouldRollbackMetadataChanges) {
        query.addQueryItem(QStringLiteral("abort"), QStringLiteral("true"));
    }
    qCInfo(lcCseJob) << "Starting the request to unlock.";
    sendRequest("DELETE", Utility::concatUrlPath(account()->url(), path(), query), req);
    AbstractNetworkJob::start();
    qCInfo(lcCseJob) << "unlock folder started for:" << path() << " for fileId: " << _fileId;
}

bool UnlockEncryptFolderApiJob::finished()
{
    const int status = httpStatus(reply());
    qCInfo(lcCseJob) << "unlock folder finished with code" << status << " for:" << path() << " for fileId: " << _fileId;
    // Wider than the test for success below. A 404 or a 204 removes the journal record and yet
    // ends in the error signal, whereas a 500 or a missing answer (0) keeps the record. A listener
    // to error can therefore not conclude that the folder is still locked.
    const bool released = (status >= 200 && status < 300) || status == 404;
    if (released && _journalDb) {
        _journalDb->deleteE2EeLockedFolder(_fileId);
    }
    // Emitted for every outcome, after the journal change and before success or error, for callers
    // that only need to know that the attempt is over.
    emit done();
    if (status != 200) {
        qCInfo(lcCseJob) << "error unlocking file" << path() << errorString() << status
                         << (released ? "the lock is gone" : "the lock is kept for a retry");
        emit error(_fileId, status, errorString());
        return true;
    }
    emit success(_fileId);
    return true;
}

SetEncryptionFlagApiJob::SetEncryptionFlagApiJob(
    const AccountPtr &account, const QByteArray &fileId, FlagAction flagAction, QObject *parent)
    : AbstractNetworkJob(
          account, e2eeBaseUrl(account) + QStringLiteral("encrypted/") + QString::fromLatin1(fileId), parent)
    , _fileId(fileId)
    , _flagAction(flagAction)
{ }

void SetEncryptionFlagApiJob::start()
{
    qCInfo(lcCseJob) << "marking the file with id" << _fileId << "as"
                     << (_flagAction == Set ? "encrypted" : "non-encrypted") << ".";
    // Both actions use the same path; the verb alone tells setting from clearing, and no body is
    // sent.
    sendRequest(_flagAction == Set ? "PUT" : "DELETE", Utility::concatUrlPath(account()->url(), path()), ocsRequest());
    AbstractNetworkJob::start();
}

bool SetEncryptionFlagApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcCseJob) << "Setting the encrypted flag failed with" << path() << errorString() << status;
        emit error(_fileId, status, errorString());
        return true;
    }
    emit success(_fileId);
    return true;
}

// Takes the complete API path from the caller, whereas the folder jobs build theirs from
// e2eeBaseUrl() and a file id.
SignPublicKeyApiJob::SignPublicKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{ }

// Must be called before start(): QBuffer ignores setData() once it is open, and the request would
// go out without the CSR. Percent-encoding keeps "+", "=" and line breaks intact in the form body.
void SignPublicKeyApiJob::setCsr(const QByteArray &csr)
{
    _csr.setData("csr=" + QUrl::toPercentEncoding(QString::fromLatin1(csr)));
}

void SignPublicKeyApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    qCInfo(lcSignPublicKeyApiJob) << "Sending the CSR" << _csr.data().size() << "bytes";
    // The buffer is a member, so it lives as long as the job while the request reads from it.
    sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), req, &_csr);
    AbstractNetworkJob::start();
}

// There is no error signal here: jsonReceived is emitted for every outcome, and the receiver has
// to check the status code. Without a reply it gets a null document and status 0.
bool SignPublicKeyApiJob::finished()
{
    const int status = httpStatus(reply());
    qCInfo(lcSignPublicKeyApiJob) << "Sending CSR ended with" << path() << errorString() << status;
    emit jsonReceived(QJsonDocument::fromJson(reply() ? reply()->readAll() : QByteArray()), status);
    return true;
}

StorePrivateKeyApiJob::StorePrivateKeyApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{ }

// As with the CSR, this has to be set before start(). The key is sent exactly as passed in, only
// percent-encoded, so the caller must have wrapped it already.
void StorePrivateKeyApiJob::setPrivateKey(const QByteArray &privateKey)
{
    _privateKey.setData("privateKey=" + QUrl::toPercentEncoding(QString::fromLatin1(privateKey)));
}

void StorePrivateKeyApiJob::start()
{
    QNetworkRequest req = ocsRequest();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The wrapped key is a secret in its own right: only its size is logged.
    qCInfo(lcStorePrivateKeyApiJob) << "Sending the private key" << _privateKey.data().size() << "bytes";
    sendRequest("POST", Utility::concatUrlPath(account()->url(), path(), jsonFormat()), req, &_privateKey);
    AbstractNetworkJob::start();
}

// A failure is logged but still reported through jsonReceived, together with whatever body the
// server sent, so the receiver tells success from failure by the status code.
bool StorePrivateKeyApiJob::finished()
{
    const int status = httpStatus(reply());
    if (status != 200) {
        qCInfo(lcStorePrivateKeyApiJob) << "Sending private key ended with" << path() << errorString() << status;
    }
    emit jsonReceived(QJsonDocument::fromJson(reply() ? reply()->readAll() : QByteArray()), status);
    return true;
}

} // namespace TBK
