// The job base and the WebDAV and OCS jobs against a loopback server that can
// answer in shapes a real server rarely sends, and against made-up replies.

#include "account/account.h"
#include "account/curlreply.h"
#include "account/timeoutpauseguard.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptionjobs.h"
#include "networkjobs/abstractnetworkjob.h"
#include "networkjobs/avatarjob.h"
#include "networkjobs/checkredirectcostfreeurljob.h"
#include "networkjobs/checkserverjob.h"
#include "networkjobs/deleteapijob.h"
#include "networkjobs/deletejob.h"
#include "networkjobs/entityexistsjob.h"
#include "networkjobs/iconjob.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/lockfilejob.h"
#include "networkjobs/lscoljob.h"
#include "networkjobs/mkcoljob.h"
#include "networkjobs/propfindjob.h"
#include "networkjobs/proppatchjob.h"
#include "networkjobs/requestetagjob.h"
#include "networkjobs/simplenetworkjob.h"
#include "propagation/getfilejob.h"
#include "propagation/getfilerangejob.h"
#include "propagation/movejob.h"
#include "propagation/polljob.h"
#include "propagation/putfilejob.h"
#include "propagation/putmultifilejob.h"
#include "propagation/uploaddevice.h"
#include "syncjournaldb.h"
#include "utility.h"

#include "davnamespaces.h"

#include "fakereply.h"
#include "jobwait.h"
#include "logcapture.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QBuffer>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <unistd.h>

using namespace TBK;

// Runs the client's network jobs and checks both ends of each exchange: what the server received
// and what the job reported to its owner. Most tests build a Fixture, which ties an Account to a
// TinyHttpServer on loopback, give the server a handler, start a job and wait for its closing
// signal. Where an origin cannot be served, such as https or a default port, the credentials'
// replyHook hands out FakeReply objects instead. Jobs work through the event loop, so signals are
// connected and limits set before the wait begins, and values are copied out while the job still
// exists. accountJobKinds() feeds one large table test that runs many job types against the same
// set of redirect targets.
Q_DECLARE_METATYPE(TBK::SimpleApiJob::Verb)

namespace {

using Response = TinyHttpServer::Response;

// The charset parameter is part of the contract: testLsColRejects sends the same listing as bare
// "application/xml" and expects the job to refuse it. Replies that should be accepted therefore
// use this exact value.
const QByteArray xmlType = "application/xml; charset=utf-8";

// Builds a WebDAV reply that LsColJob accepts by default: status 207 and an XML type with a
// charset. Type and status are parameters so that testLsColRejects can spoil one of them at a
// time; with status 200 the reason becomes "OK" while the body stays the same.
Response multistatus(const QByteArray &body, const QByteArray &contentType = xmlType, int status = 207)
{
    Response r;
    r.status = status;
    r.reason = status == 207 ? QByteArray("Multi-Status") : QByteArray("OK");
    r.headers = {{"Content-Type", contentType}};
    r.body = body;
    return r;
}

// Headers are a list of pairs rather than a map, so a name goes out with the letter case the test
// wrote, which testJsonApiEtagHeaderNameIsExact depends on. The reason may be empty, as in the "no
// reason phrase" row of testErrorStrings.
Response withStatus(int status, const QByteArray &reason, const QList<QPair<QByteArray, QByteArray>> &headers = {},
    const QByteArray &body = {})
{
    Response r;
    r.status = status;
    r.reason = reason;
    r.headers = headers;
    r.body = body;
    return r;
}

struct Fixture
{
    // Members are destroyed in reverse order of declaration, so the fixture lets go of the account
    // before the server goes away. Keep the server first.
    TinyHttpServer server;
    AccountPtr account;
    // A plain pointer to the object that was passed to the account. The fixture does not delete
    // it, and it is not updated when a test gives the account other credentials.
    TestCredentials *creds = nullptr;

    Fixture()
    {
        // The account's URL is made from the server's own URL, so the server is started before
        // url() is asked for it.
        server.start();
        account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("alice"));
        creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account->setCredentials(creds);
    }

    // Runs a GET through the job base and returns the job's view of the end.
    struct Outcome
    {
        // The defaults double as the result of a job that never finished: status 0 matches no HTTP
        // status, so a test that compares the status fails rather than passing on old values.
        int status = 0;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;
        QString errorParsingBody;
        QByteArray requestId;
    };

    // Sends one GET and blocks until the job has finished or the wait is given up. The configure
    // callback receives the job before the request goes out, so a test can connect to signals or
    // change redirect rules in time for the first reply. A job that does not finish only logs a
    // warning here; the caller notices through the untouched Outcome.
    Outcome get(const QString &path, std::function<void(SimpleNetworkJob *)> configure = {})
    {
        Outcome outcome;
        auto job = new SimpleNetworkJob(account);
        // Everything is copied inside the signal handler because the reply and the job are not to
        // be relied on once the job has ended. The lambda writes to a local variable by reference,
        // so this function has to stay on the stack until the wait below is over.
        QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&outcome, job](QNetworkReply *reply) {
            outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            outcome.error = reply->error();
            outcome.errorString = job->errorString();
            outcome.errorParsingBody = job->errorStringParsingBody();
            outcome.requestId = job->requestId();
        });
        bool finished = false;
        // Connected after the handler that fills the outcome. Qt calls direct connections in the
        // order they were made, so the flag turns true only when the outcome is complete.
        QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&finished] { finished = true; });
        if (configure) {
            configure(job);
        }
        job->startRequest("GET", server.url(path));
        if (!JobWait::waitOrStop(job, [&finished] { return finished; })) {
            qWarning("job did not finish");
        }
        return outcome;
    }
};

/// How a job ended, as its owner sees it.
struct JobRun
{
    // The flag the redirect test polls. It separates a job that is still running from one that
    // ended without failure, since failed is false in both cases.
    bool ended = false;
    bool failed = false;
    // Only the first end counts. If a job signals an error and later also a success, the run stays
    // failed, and a late error cannot turn a reported success into a failure either.
    void end(bool failure)
    {
        if (!ended) {
            ended = true;
            failed = failure;
        }
    }
    // Three things count as failure: no reply at all, a network error, or a status outside 2xx.
    // The integer division keeps the hundreds digit: 204 / 100 is 2 and passes, 307 / 100 is 3 and
    // fails even if the reply carries no error, and a missing status gives 0 and fails.
    void endWith(QNetworkReply *reply)
    {
        end(!reply || reply->error() != QNetworkReply::NoError ||
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100 != 2);
    }
};

using JobStarter = std::function<void(const AccountPtr &, SyncJournalDb *, JobRun &)>;

/// Every kind of job that talks to the account, started with what it needs; each
/// reports its end the way its owners read it.
QMap<QString, JobStarter> accountJobKinds()
{
    // Each starter creates its job, connects the signals and sets it going, then returns at once.
    // The job keeps a reference to the JobRun, so the caller must keep that object alive until the
    // run has ended. The keys become test row names and are looked up again by the test itself; a
    // QMap sorts them, so the rows come in alphabetical order and not in the order below. A new
    // job type that talks to the account belongs in this table.
    QMap<QString, JobStarter> kinds;
    const QByteArray fileId("00000042");
    // Covers the jobs that report their end with a pair of signals. The lambda is generic because
    // the signals belong to different classes and carry different arguments; Qt lets a slot take
    // fewer arguments than the signal sends, so both handlers ignore them. It captures nothing, so
    // the starters can hold it by value after this function has returned.
    const auto failOn = [](auto *job, auto errorSignal, auto successSignal, JobRun &run) {
        QObject::connect(job, errorSignal, job, [&run] { run.end(true); });
        QObject::connect(job, successSignal, job, [&run] { run.end(false); });
    };
    // sendRequest() returns a job whose request is already on its way, so there is no start()
    // here. Connecting afterwards is early enough because the reply is delivered by the event
    // loop, which has not run in between.
    kinds[QStringLiteral("plain request")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = account->sendRequest("GET", Utility::concatUrlPath(account->url(), QStringLiteral("/plain")));
        QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&run](QNetworkReply *r) { run.endWith(r); });
    };
    kinds[QStringLiteral("json api")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new JsonApiJob(account, QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity"));
        // Two codes mean success, 100 and 200, the values that testJsonApiStatusCode expects from
        // a v1 and a v2 reply. Anything else, including a redirect status passed through as the
        // code, counts as a failed run.
        QObject::connect(job, &JsonApiJob::jsonReceived, job,
            [&run](const QJsonDocument &, int status) { run.end(status != 200 && status != 100); });
        job->start();
    };
    kinds[QStringLiteral("simple api")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new SimpleApiJob(account, QStringLiteral("ocs/v2.php/apps/user_status/api/v1/user_status"));
        job->setVerb(SimpleApiJob::Verb::Put);
        job->setBody("statusType=away");
        QObject::connect(job, &SimpleApiJob::resultReceived, job, [&run](int status) { run.end(status / 100 != 2); });
        job->start();
    };
    // The failOn helper is captured by value here and in the starters below, because they run long
    // after accountJobKinds() has returned and its locals are gone.
    kinds[QStringLiteral("listing")] = [failOn](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new LsColJob(account, QStringLiteral("/dir"));
        failOn(job, &LsColJob::finishedWithError, &LsColJob::finishedWithoutError, run);
        job->start();
    };
    kinds[QStringLiteral("propfind")] = [failOn](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new PropfindJob(account, QStringLiteral("/file"));
        job->setProperties({"getetag"});
        failOn(job, &PropfindJob::finishedWithError, &PropfindJob::result, run);
        job->start();
    };
    kinds[QStringLiteral("proppatch")] = [failOn](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new ProppatchJob(account, QStringLiteral("/file"));
        job->setProperties({{"http://owncloud.org/ns:favorite", "1"}});
        failOn(job, &ProppatchJob::finishedWithError, &ProppatchJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("mkcol")] = [failOn](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new MkColJob(account, QStringLiteral("/new"));
        failOn(job, &MkColJob::finishedWithError, &MkColJob::finishedWithoutError, run);
        job->start();
    };
    kinds[QStringLiteral("delete")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new DeleteJob(account, QStringLiteral("/file"));
        QObject::connect(job, &DeleteJob::finishedSignal, job, [&run](QNetworkReply *r) { run.endWith(r); });
        job->start();
    };
    kinds[QStringLiteral("delete api")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new DeleteApiJob(account, QStringLiteral("ocs/v2.php/apps/files_sharing/api/v1/shares/7"));
        QObject::connect(job, &DeleteApiJob::result, job, [&run](int status) { run.end(status / 100 != 2); });
        job->start();
    };
    kinds[QStringLiteral("entity exists")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new EntityExistsJob(account, QStringLiteral("/file"));
        QObject::connect(job, &EntityExistsJob::exists, job, [&run](QNetworkReply *r) { run.endWith(r); });
        job->start();
    };
    kinds[QStringLiteral("etag")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new RequestEtagJob(account, QStringLiteral("/"));
        // An HttpResult converts to false when it holds an error, so one signal covers both
        // outcomes and the negation yields the failure flag.
        QObject::connect(job, &RequestEtagJob::finishedWithResult, job,
            [&run](const HttpResult<QByteArray> &result) { run.end(!result); });
        job->start();
    };
    kinds[QStringLiteral("avatar")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new AvatarJob(account, QStringLiteral("bob"), 64);
        // There is a single signal for both outcomes here: an image that could not be had arrives
        // as a null QImage, which is what marks the run as failed.
        QObject::connect(job, &AvatarJob::avatarPixmap, job, [&run](const QImage &image) { run.end(image.isNull()); });
        job->start();
    };
    // IconJob gets no start() call, neither here nor in the redirect test: creating it is enough.
    // The signals can still be connected on the next line because its end is reported later, from
    // the event loop.
    kinds[QStringLiteral("icon")] = [failOn](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new IconJob(account, Utility::concatUrlPath(account->url(), QStringLiteral("/icon.svg")));
        failOn(job, &IconJob::error, &IconJob::jobFinished, run);
    };
    kinds[QStringLiteral("lock file")] = [failOn](const AccountPtr &account, SyncJournalDb *journal, JobRun &run) {
        auto *job = new LockFileJob(account, journal, QStringLiteral("/file"), QStringLiteral("/"),
            QStringLiteral("/tmp/"), SyncFileItem::LockedItem, SyncFileItem::UserLock);
        failOn(job, &LockFileJob::finishedWithError, &LockFileJob::finishedWithoutError, run);
        job->start();
    };
    kinds[QStringLiteral("download")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        // The job writes into this buffer through a plain pointer, so the buffer has to outlive
        // it. It is opened for writing before the job sees it and is tied to the job's destroyed
        // signal, which disposes of it only when the job is gone.
        auto *device = new QBuffer;
        device->open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(account, QStringLiteral("/file"), device, {}, QByteArray(), 0);
        QObject::connect(job, &QObject::destroyed, device, &QObject::deleteLater);
        // The download's owner reads the reply's error.
        QObject::connect(job, &GETFileJob::finishedSignal, job,
            [&run, job] { run.end(job->reply()->error() != QNetworkReply::NoError); });
        job->start();
    };
    kinds[QStringLiteral("upload")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        // The device is filled and opened before it is moved into the job. After the move the job
        // owns it, so nothing here may touch it again.
        auto device = std::make_unique<QBuffer>();
        device->setData("content");
        device->open(QIODevice::ReadOnly);
        auto *job = new PUTFileJob(account, QStringLiteral("/file"), std::move(device), {}, 0);
        QObject::connect(job, &PUTFileJob::finishedSignal, job, [&run, job] { run.endWith(job->reply()); });
        job->start();
    };
    kinds[QStringLiteral("move")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new MoveJob(account, QStringLiteral("/a"), QStringLiteral("/dav/b"));
        QObject::connect(job, &MoveJob::finishedSignal, job, [&run, job] { run.endWith(job->reply()); });
        job->start();
    };
    kinds[QStringLiteral("poll")] = [](const AccountPtr &account, SyncJournalDb *journal, JobRun &run) {
        // PollJob does not hand its result over in a reply but in the sync item. The item is a
        // shared pointer captured by value, so the status can still be read when the signal
        // arrives, long after this starter has returned.
        auto item = SyncFileItemPtr::create();
        item->_file = QStringLiteral("file");
        auto *job = new PollJob(account, QStringLiteral("/poll/1"), item, journal, QStringLiteral("/tmp/file"));
        job->setWaitLimit(0);
        QObject::connect(
            job, &PollJob::finishedSignal, job, [&run, item] { run.end(item->_status != SyncFileItem::Success); });
        job->start();
    };
    // The end-to-end encryption jobs from here on name their folder by file id instead of a path.
    // The id is captured by value because the starters outlive the function that declares it.
    kinds[QStringLiteral("e2e get metadata")] = [failOn, fileId](
                                                    const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new GetMetadataApiJob(account, fileId);
        failOn(job, &GetMetadataApiJob::error, &GetMetadataApiJob::jsonReceived, run);
        job->start();
    };
    kinds[QStringLiteral("e2e store metadata")] = [failOn, fileId](
                                                      const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new StoreMetaDataApiJob(account, fileId, "lock-token", "metadata", "signature");
        failOn(job, &StoreMetaDataApiJob::error, &StoreMetaDataApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e update metadata")] = [failOn, fileId](
                                                       const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new UpdateMetadataApiJob(account, fileId, "metadata", "lock-token", "signature");
        failOn(job, &UpdateMetadataApiJob::error, &UpdateMetadataApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e delete metadata")] = [failOn, fileId](
                                                       const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new DeleteMetadataApiJob(account, fileId, "lock-token");
        failOn(job, &DeleteMetadataApiJob::error, &DeleteMetadataApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e lock")] = [failOn, fileId](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new LockEncryptFolderApiJob(account, fileId, nullptr, QSslKey());
        failOn(job, &LockEncryptFolderApiJob::error, &LockEncryptFolderApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e unlock")] = [failOn, fileId](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new UnlockEncryptFolderApiJob(account, fileId, "lock-token", nullptr);
        failOn(job, &UnlockEncryptFolderApiJob::error, &UnlockEncryptFolderApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e encryption flag")] = [failOn, fileId](
                                                       const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new SetEncryptionFlagApiJob(account, fileId, SetEncryptionFlagApiJob::Set);
        failOn(job, &SetEncryptionFlagApiJob::error, &SetEncryptionFlagApiJob::success, run);
        job->start();
    };
    kinds[QStringLiteral("e2e sign public key")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new SignPublicKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
        job->setCsr("csr");
        // The comparison is strict: only the code 200 counts as success for the two key jobs,
        // while the simple API job above accepts the whole 2xx range.
        QObject::connect(job, &SignPublicKeyApiJob::jsonReceived, job,
            [&run](const QJsonDocument &, int status) { run.end(status != 200); });
        job->start();
    };
    kinds[QStringLiteral("e2e store private key")] = [](const AccountPtr &account, SyncJournalDb *, JobRun &run) {
        auto *job = new StorePrivateKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
        job->setPrivateKey("wrapped key");
        QObject::connect(job, &StorePrivateKeyApiJob::jsonReceived, job,
            [&run](const QJsonDocument &, int status) { run.end(status != 200); });
        job->start();
    };
    kinds[QStringLiteral("download part")] = [](const AccountPtr &account, SyncJournalDb *journal, JobRun &run) {
        // The sink describes where a piece of a file goes. Its path lies next to the journal
        // database, which the test puts in a temporary directory, so the file disappears with that
        // directory.
        auto sink = CurlDownloadSinkPtr::create();
        sink->path = QFileInfo(journal->databaseFilePath()).absolutePath() + QStringLiteral("/part");
        QFile file(sink->path);
        file.open(QIODevice::WriteOnly);
        // The descriptor is duplicated because the QFile closes its own at the end of this lambda,
        // while the job goes on writing afterwards. Passing file.handle() directly would leave the
        // sink with a closed descriptor.
        sink->fd = ::dup(file.handle());
        // The piece is 4 bytes of a file of 4 bytes, so the range and the whole file are the same.
        // Together with acceptWholeFile this lets a server answer with the plain file instead of a
        // range.
        sink->length = 4;
        sink->fileSize = 4;
        sink->acceptWholeFile = true;
        auto *job = new GETFileRangeJob(account, QStringLiteral("/file"), sink);
        // Success is judged by complete() and not by the HTTP status: a reply of 200 that brought
        // fewer bytes than the piece needs still counts as failed.
        QObject::connect(job, &GETFileRangeJob::finishedSignal, job, [&run, job] { run.end(!job->complete()); });
        job->start();
    };
    kinds[QStringLiteral("bulk upload")] = [](const AccountPtr &account, SyncJournalDb *journal, JobRun &run) {
        // The upload device reads from a path, so the content has to be a real file. It is written
        // and closed before the device opens it, which puts the bytes on disk first.
        const QString path = QFileInfo(journal->databaseFilePath()).absolutePath() + QStringLiteral("/bulk");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("content");
        file.close();
        std::vector<SingleUploadFileData> parts;
        // Offset 0 and length 7 cover the whole file, since "content" has seven characters. Change
        // the length together with the text above.
        auto device = std::make_unique<UploadDevice>(path, 0, 7, nullptr);
        device->open(QIODevice::ReadOnly);
        parts.push_back({std::move(device), {{"X-File-Path", "/bulk"}}});
        auto *job = new PutMultiFileJob(
            account, Utility::concatUrlPath(account->url(), QStringLiteral("/bulk")), std::move(parts));
        QObject::connect(job, &PutMultiFileJob::finishedSignal, job, [&run, job] { run.endWith(job->reply()); });
        job->start();
    };
    return kinds;
}

/// Posts a multipart body; reports the status it ended with.
class MultipartJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    using AbstractNetworkJob::AbstractNetworkJob;
    // Sends a form with one field through the base class. The body is a QHttpMultiPart on purpose:
    // unlike a byte array or a buffer it cannot be wound back and sent a second time, and
    // testMultipartBodyIsNotRedirectedEmpty needs exactly such a body. The request is sent first,
    // and then the base class's start() is called for it.
    void post(const QUrl &url)
    {
        auto multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArrayLiteral("form-data; name=\"field\""));
        part.setBody("multipart-content");
        multiPart->append(part);
        sendRequest("POST", url, QNetworkRequest(), multiPart);
        AbstractNetworkJob::start();
    }
signals:
    void ended(int status);

protected:
    bool finished() override
    {
        // The status is read here, while reply() is still at hand, and passed on by value so that
        // a receiver does not need the job any more. For a redirect that was not followed this is
        // the redirect's own status, such as 307.
        emit ended(reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        return true;
    }
};

} // namespace

// Each private slot is run by Qt Test; one ending in _data fills the table for the slot of the
// same name, which then runs once per row. Tests make their own server and account instead of
// sharing one, so cookies, recorded requests and handlers do not carry over. When a job type,
// redirect rule or size bound changes, the tables here are the places that spell out the expected
// behaviour.
class TestNetworkJobs : public QObject
{
    Q_OBJECT

private slots:
    void testCommonRequestHeaders()
    {
        Fixture f;
        QNetworkRequest withAccept;
        withAccept.setRawHeader("Accept", "text/html");
        withAccept.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));

        f.account->sendRequest("GET", f.server.url(QStringLiteral("/a")), withAccept);
        f.account->sendRequest("PROPFIND", f.server.url(QStringLiteral("/b")), withAccept);
        QNetworkRequest ownAgent;
        ownAgent.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("custom/1.0"));
        f.account->sendRequest("GET", f.server.url(QStringLiteral("/c")), ownAgent);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.requests().size(), 3, 20000);

        // The three requests are under way at the same time, so the order in which they arrive is
        // not fixed. They are sorted by target before being compared.
        QMap<QByteArray, TinyHttpServer::Request> byTarget;
        for (const auto &request : f.server.requests()) {
            byTarget.insert(request.target, request);
        }
        const auto a = byTarget.value("/a");
        const auto b = byTarget.value("/b");
        const auto c = byTarget.value("/c");
        QCOMPARE(a.headers.value("accept"), QByteArray("*/*"));
        QCOMPARE(a.headers.value("user-agent"), Utility::userAgentString());
        QCOMPARE(a.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(b.verb, QByteArray("PROPFIND"));
        QCOMPARE(b.headers.value("content-type"), QByteArray("text/xml; charset=utf-8"));
        QCOMPARE(c.headers.value("user-agent"), QByteArray("custom/1.0"));

        // The request id must be a plain lower-case UUID without braces, and each request gets a
        // new one. Comparing a with b and b with c is enough to catch an id that is made once and
        // then reused.
        const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        QVERIFY(uuid.match(QString::fromLatin1(a.headers.value("x-request-id"))).hasMatch());
        QVERIFY(a.headers.value("x-request-id") != b.headers.value("x-request-id"));
        QVERIFY(b.headers.value("x-request-id") != c.headers.value("x-request-id"));
        // The credentials are expected on the very first request, without the server having asked
        // for them with a 401.
        QCOMPARE(a.headers.value("authorization"), QByteArray("Basic " + QByteArray("alice:secret").toBase64()));
    }

    void testErrorStrings_data()
    {
        // errorString is what the job reports without looking at the reply's body, parsingBody is
        // the text that also considers it. In both, "%1" is replaced by the request's URL in the
        // test, because the port is not known here. A single "*" means that no exact text is
        // expected.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<QString>("parsingBody");

        const QString rewritten404 = QStringLiteral("Server replied \"404 Not Found\" to \"GET %1\"");
        const QByteArray xmlError =
            "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"x\"><s:exception>Sabre\\NotFound</s:exception>"
            "<s:message>File is gone</s:message></d:error>";
        // The empty message comes before the exception, so the reader must not stop at the first
        // element it knows. It has to notice that the message holds nothing and go on to use the
        // exception's text.
        const QByteArray emptyMessage =
            "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"x\"><s:message></s:message>"
            "<s:exception>Sabre\\Locked</s:exception></d:error>";
        // Contains a message element, but below a root that is not an error. Its text must not be
        // taken for an error message, so this row expects the same result as a reply with no body.
        const QByteArray otherRoot =
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:message>no</d:message></d:multistatus>";

        QTest::newRow("reason rewritten")
            << 404 << QByteArray("Not Found") << QByteArray() << QByteArray() << rewritten404 << rewritten404;
        // The reply has both the header and an XML message, and the header is used for both texts.
        // The escaped bytes c3 a4 are the UTF-8 form of the letter in the expected string, so this
        // row also checks that the header is decoded as UTF-8.
        QTest::newRow("header wins") << 404 << QByteArray("Not Found") << QByteArray("Datei fehlt \xc3\xa4") << xmlError
                                     << QStringLiteral("Datei fehlt ä") << QStringLiteral("Datei fehlt ä");
        QTest::newRow("xml message") << 404 << QByteArray("Not Found") << QByteArray() << xmlError << rewritten404
                                     << QStringLiteral("File is gone");
        QTest::newRow("empty message falls back to exception")
            << 423 << QByteArray("Locked") << QByteArray() << emptyMessage
            << QStringLiteral("Server replied \"423 Locked\" to \"GET %1\"") << QStringLiteral("Sabre\\Locked");
        QTest::newRow("other root element")
            << 404 << QByteArray("Not Found") << QByteArray() << otherRoot << rewritten404 << rewritten404;
        // Without a reason phrase there is no status text to build the "Server replied" sentence
        // from, so Qt's own message is kept.
        QTest::newRow("no reason phrase")
            << 404 << QByteArray() << QByteArray() << QByteArray() << QStringLiteral("*") << QStringLiteral("*");
    }

    void testErrorStrings()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, reason);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(QString, errorString);
        QFETCH(QString, parsingBody);

        Fixture f;
        // The handler reads the fetched values by reference. They are declared before the fixture,
        // so they are still there for as long as its server can call the handler.
        f.server.setHandler([&](const TinyHttpServer::Request &) {
            QList<QPair<QByteArray, QByteArray>> headers {{"Content-Type", xmlType}};
            // An empty column stands for a reply without this header, which is not the same as a
            // header with an empty value.
            if (!header.isEmpty()) {
                headers.append({"TB-ErrorString", header});
            }
            return withStatus(status, reason, headers, body);
        });
        const auto outcome = f.get(QStringLiteral("/x"));
        // The rewritten message names the URL in display form, so the expected text is built with
        // toDisplayString() as well.
        const QString url = f.server.url(QStringLiteral("/x")).toDisplayString();
        if (errorString == QLatin1String("*")) {
            // Qt's own text stays as it is when there is nothing to rewrite.
            QVERIFY(!outcome.errorString.startsWith(QLatin1String("Server replied")));
            QVERIFY(!outcome.errorString.isEmpty());
        } else {
            QCOMPARE(
                outcome.errorString, errorString.contains(QLatin1String("%1")) ? errorString.arg(url) : errorString);
        }
        // Qt's own wording is not spelled out in the table. All that can be said is that, with no
        // message in the body, both texts are the same.
        if (parsingBody == QLatin1String("*")) {
            QCOMPARE(outcome.errorParsingBody, outcome.errorString);
        } else {
            QCOMPARE(outcome.errorParsingBody,
                parsingBody.contains(QLatin1String("%1")) ? parsingBody.arg(url) : parsingBody);
        }
    }

    void testExtractErrorMessage_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("exception");
        // The elements carry no namespace here, whereas the replies in testErrorStrings use
        // prefixes. Both must be understood, so the elements have to be recognised by their local
        // names.
        QTest::newRow("message") << QByteArray("<error><exception>E</exception><message>M</message></error>")
                                 << QStringLiteral("M") << QStringLiteral("E");
        QTest::newRow("exception only") << QByteArray("<error><other>x</other><exception>E</exception></error>")
                                        << QStringLiteral("E") << QStringLiteral("E");
        QTest::newRow("not an error") << QByteArray("<html><message>M</message></html>") << QString() << QString();
        QTest::newRow("empty") << QByteArray() << QString() << QString();
        // The text "M" has been seen when the document breaks off, but a reply that is not
        // well-formed to the end yields neither a message nor an exception.
        QTest::newRow("broken") << QByteArray("<error><message>M") << QString() << QString();
    }

    void testExtractErrorMessage()
    {
        QFETCH(QByteArray, body);
        QTEST(extractErrorMessage(body), "message");
        QTEST(extractException(body), "exception");
        QFETCH(QString, message);
        // errorMessage() adds what the body says in parentheses after the base text: "base" and
        // the message "M" become "base (M)". If the body has no message, the base text comes back
        // alone, without empty parentheses.
        QCOMPARE(errorMessage(QStringLiteral("base"), body),
            message.isEmpty() ? QStringLiteral("base") : QStringLiteral("base (%1)").arg(message));
    }

    // The server takes the request and stays silent, so only the job's own timer can end it. The
    // timer cancels the reply, which is why the error is OperationCanceledError, while the text
    // must still tell the user that the connection timed out and not that something was cancelled.
    void testTimeout()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            Response r;
            r.silent = true;
            return r;
        });
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString text;
        auto job = new SimpleNetworkJob(f.account);
        connect(job, &SimpleNetworkJob::finishedSignal, this, [&](QNetworkReply *reply) {
            error = reply->error();
            text = job->errorString();
        });
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        // Set before the request is sent, so the 200 ms apply from the start. The wait below is
        // far longer and only bounds a run in which the timer fails to fire.
        job->setTimeout(200);
        job->startRequest("GET", f.server.url(QStringLiteral("/slow")));
        QVERIFY(done.wait(20000));
        QCOMPARE(error, QNetworkReply::OperationCanceledError);
        QCOMPARE(text, QStringLiteral("Connection timed out"));

        // A job that never sent anything is simply deleted.
        QPointer<SimpleNetworkJob> idle = new SimpleNetworkJob(f.account);
        QSignalSpy idleDone(idle.data(), &SimpleNetworkJob::finishedSignal);
        // With no request there is no reply to report on, so the expiry must not emit
        // finishedSignal. The QPointer turns null by itself once the job is deleted, which is how
        // the test sees the deletion without touching a dead object.
        idle->setTimeout(10);
        QTRY_VERIFY_WITH_TIMEOUT(!idle, 20000);
        QCOMPARE(idleDone.count(), 0);
    }

    // A job's timer has to stand still while a decision is pending, or the request would expire in
    // the meantime. TimeoutPauseGuard does this for its scope: the timer is stopped when the guard
    // is made and runs again when it is destroyed.
    void testTimeoutPausedWhileDeciding()
    {
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        QPointer<QNetworkReply> sent;
        // The hook answers in place of the network, so the address below never has to be
        // reachable. It also keeps a pointer to the reply, which is how the test gets at the
        // timer.
        creds->replyHook = [&](QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                               QIODevice *) -> QNetworkReply * {
            auto reply = new FakeReply(op, request);
            reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            sent = reply;
            return reply;
        };
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://127.0.0.1:9/")));
        account->setCredentials(creds);
        auto job = account->sendRequest("GET", QUrl(QStringLiteral("https://127.0.0.1:9/x")));
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        // The hook runs inside sendRequest(), so the reply is already known here although the
        // event loop has not run yet.
        QVERIFY(sent);
        // The job leaves a pointer to its timer on the reply as the dynamic property "timer". The
        // guard is given only the reply, so this property is the link between the two; renaming it
        // on one side would break the pause.
        auto timer = sent->property("timer").value<QTimer *>();
        QVERIFY(timer && timer->isActive());
        {
            TimeoutPauseGuard pause(sent);
            QVERIFY(!timer->isActive());
        }
        QVERIFY(timer->isActive());
        // After the pause the request still has to reach its normal end, which shows that the
        // guard leaves the job in working order.
        QVERIFY(done.wait(30000));
    }

    // Both variables are read once per process: each case runs in a child.
    void testEnvironment_data()
    {
        QTest::addColumn<QByteArray>("timeoutEnv");
        QTest::addColumn<int>("timeoutMsec");
        QTest::addColumn<QByteArray>("http2Env");
        QTest::addColumn<bool>("http2Allowed");
        // A null byte array means that the variable is not set at all. The time-out is given in
        // seconds and reported in milliseconds: "60" gives 60000, while "0", "abc" and no value
        // all give the default of 300000. HTTP/2 is switched on by "1" alone; "2" and "true" leave
        // it off.
        QTest::newRow("unset") << QByteArray() << 300000 << QByteArray() << false;
        QTest::newRow("zero, and http2 1") << QByteArray("0") << 300000 << QByteArray("1") << true;
        QTest::newRow("text, and http2 2") << QByteArray("abc") << 300000 << QByteArray("2") << false;
        QTest::newRow("sixty, and http2 true") << QByteArray("60") << 60000 << QByteArray("true") << false;
    }

    void testEnvironment()
    {
        QFETCH(QByteArray, timeoutEnv);
        QFETCH(int, timeoutMsec);
        QFETCH(QByteArray, http2Env);
        QFETCH(bool, http2Allowed);
        auto env = QProcessEnvironment::systemEnvironment();
        // The child inherits this process's environment, so a value set by whoever runs the tests
        // is taken out first. Otherwise the "unset" row would test that value instead.
        env.remove(QStringLiteral("TAMBERLY_TIMEOUT"));
        env.remove(QStringLiteral("TAMBERLY_HTTP2_ENABLED"));
        // Tests for null and not for empty, because null is what the table uses for a variable
        // that should be absent.
        if (!timeoutEnv.isNull()) {
            env.insert(QStringLiteral("TAMBERLY_TIMEOUT"), QString::fromLatin1(timeoutEnv));
        }
        if (!http2Env.isNull()) {
            env.insert(QStringLiteral("TAMBERLY_HTTP2_ENABLED"), QString::fromLatin1(http2Env));
        }
        // Carries the expected results to the child as two words, for example "60000 0", and at
        // the same time tells childChecksEnvironment that it is running in a child and has
        // something to check.
        env.insert(QStringLiteral("DRAVIK_NETWORKJOBS_CHILD"),
            QStringLiteral("%1 %2").arg(timeoutMsec).arg(int(http2Allowed)));
        QProcess child;
        child.setProcessEnvironment(env);
        // Starts this same test program again with the name of a single slot, so the child runs
        // nothing but that check.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("childChecksEnvironment")});
        QVERIFY(child.waitForFinished(60000));
        // Qt Test prints its failures to standard output, so the child's output becomes the
        // failure message here. Without it only a bare exit code would be left.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

    // The second half of testEnvironment. It is a normal slot, so it also runs in the parent
    // process, where the variable is missing and the split does not give two parts; it then
    // returns without checking anything.
    void childChecksEnvironment()
    {
        const auto expected = qgetenv("DRAVIK_NETWORKJOBS_CHILD").split(' ');
        if (expected.size() != 2) {
            return; // only meaningful in the child process
        }
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://127.0.0.1:9/")));
        account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        auto job = std::make_unique<SimpleNetworkJob>(account);
        QCOMPARE(job->timeoutMsec(), expected.at(0).toInt());

        // No job is involved, so the caller owns the reply and the unique_ptr deletes it. The test
        // only looks at the request stored in the reply and does not wait for an answer from the
        // address.
        std::unique_ptr<QNetworkReply> https(
            account->sendRawRequest("GET", QUrl(QStringLiteral("https://127.0.0.1:9/x"))));
        QCOMPARE(https->request().attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), expected.at(1) == "1");
        // Plain HTTP keeps what the caller chose.
        QNetworkRequest wanted;
        // Set explicitly to true, so a passing check shows that the caller's choice came through
        // for plain HTTP even in the rows where the variable leaves HTTP/2 off for https.
        wanted.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
        std::unique_ptr<QNetworkReply> http(
            account->sendRawRequest("GET", QUrl(QStringLiteral("http://127.0.0.1:9/x")), wanted));
        QCOMPARE(http->request().attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), true);
    }

    void testTimeoutDefaults()
    {
        Fixture f;
        // httpTimeout is a static shared by every job in the process. It is saved here and put
        // back at the end because later tests create jobs that read it.
        const int saved = AbstractNetworkJob::httpTimeout;
        AbstractNetworkJob::httpTimeout = 0;
        // The time-out is taken when a job is constructed, so a new job is needed after each
        // change of the static. The static counts seconds and 0 stands for the default: 0 gives
        // 300 * 1000 and 60 gives 60 * 1000 milliseconds.
        auto job = std::make_unique<SimpleNetworkJob>(f.account);
        QCOMPARE(job->timeoutMsec(), 300 * 1000);
        AbstractNetworkJob::httpTimeout = 60;
        job = std::make_unique<SimpleNetworkJob>(f.account);
        QCOMPARE(job->timeoutMsec(), 60 * 1000);
        AbstractNetworkJob::httpTimeout = saved;
    }

    void testRedirectLimit_data()
    {
        QTest::addColumn<int>("chain");
        QTest::addColumn<int>("finalStatus");
        // The chain counts down in the path. From /r/9 the job follows nine redirects to /r/0 and
        // gets 200. From /r/10 it also follows nine, arrives at /r/1, and the 302 it gets there is
        // left as the final answer.
        QTest::newRow("nine followed") << 9 << 200;
        QTest::newRow("tenth refused") << 10 << 302;
    }

    void testRedirectLimit()
    {
        QFETCH(int, chain);
        Fixture f;
        f.server.setHandler([&f](const TinyHttpServer::Request &request) {
            // The number starts after the three characters of "/r/", so "/r/10" gives 10. Zero is
            // the end of the chain.
            const int n = request.target.mid(3).toInt();
            if (n == 0) {
                return withStatus(200, "OK");
            }
            return withStatus(
                302, "Found", {{"Location", f.server.url(QStringLiteral("/r/%1").arg(n - 1)).toEncoded()}});
        });
        const auto outcome = f.get(QStringLiteral("/r/%1").arg(chain));
        QTEST(outcome.status, "finalStatus");
        // Both rows come to ten requests, the first one and nine redirects. The longer chain must
        // not cause an eleventh.
        QCOMPARE(f.server.requests().size(), 10);
    }

    void testRedirectLoopAndVeto()
    {
        Fixture f;
        f.server.setHandler([&f](const TinyHttpServer::Request &request) {
            if (request.target == "/loop") {
                // Redirects to exactly the URL that was asked for. The job has to recognise this
                // at once, so a single request is expected and not ten, which is where the
                // redirect limit would end it.
                return withStatus(301, "Moved", {{"Location", f.server.url(QStringLiteral("/loop")).toEncoded()}});
            }
            if (request.target == "/veto") {
                return withStatus(302, "Found", {{"Location", "/elsewhere"}}); // relative
            }
            return withStatus(200, "OK");
        });
        QCOMPARE(f.get(QStringLiteral("/loop")).status, 301);
        QCOMPARE(f.server.requests().size(), 1);

        // A relative target is followed...
        QCOMPARE(f.get(QStringLiteral("/veto")).status, 200);
        QCOMPARE(f.server.requests().last().target, QByteArray("/elsewhere"));

        // ...unless a receiver of the redirect says no.
        const auto outcome = f.get(QStringLiteral("/veto"), [this](SimpleNetworkJob *job) {
            // The signal is emitted before the redirect is followed, with the target already
            // resolved to a full URL and with the number of redirects followed so far, here 0. A
            // receiver that switches following off at this moment still stops the redirect being
            // announced, and the job ends with the 302.
            connect(job, &AbstractNetworkJob::redirected, job, [job](QNetworkReply *, const QUrl &target, int count) {
                QCOMPARE(target.path(), QStringLiteral("/elsewhere"));
                QCOMPARE(count, 0);
                job->setFollowRedirects(false);
            });
        });
        QCOMPARE(outcome.status, 302);
    }

    void testRedirectToOtherOriginCarriesNoCredentials()
    {
        Fixture f;
        TinyHttpServer other;
        QVERIFY(other.start());
        // The account's own server sets a cookie at /login and sends every other request to the
        // second server. The login has to come first, so that there is a cookie in the jar that
        // could go along.
        f.server.setHandler([&](const TinyHttpServer::Request &request) {
            if (request.target == "/login") {
                return withStatus(200, "OK", {{"Set-Cookie", "sid=s3cr3t; Path=/; Max-Age=3600"}});
            }
            // Another host name for the same loopback address: cookies are kept per host.
            QUrl target = other.url(QStringLiteral("/landing"));
            target.setHost(QStringLiteral("localhost"));
            return withStatus(302, "Found", {{"Location", target.toEncoded()}});
        });
        QCOMPARE(f.get(QStringLiteral("/login")).status, 200);
        // A job that follows the server elsewhere by design (finding the server does).
        QCOMPARE(
            f.get(QStringLiteral("/go"), [](SimpleNetworkJob *job) { job->setRedirectsStayAtAccountOrigin(false); })
                .status,
            200);

        // The last request at the account's own server is /go. It carries both the cookie and the
        // credentials, which shows that there was something to leave out before the other server
        // is checked for their absence.
        QCOMPARE(f.server.requests().last().headers.value("cookie"), QByteArray("sid=s3cr3t"));
        QVERIFY(f.server.requests().last().headers.contains("authorization"));
        // Exactly one request arrived, so first() below looks at the redirected one. The second
        // server has no handler of its own and answers 200 by default, which is the status the job
        // reported.
        QCOMPARE(other.requests().size(), 1);
        QVERIFY2(!other.requests().first().headers.contains("authorization"), "credentials leaked to another origin");
        QVERIFY2(!other.requests().first().headers.contains("cookie"), "cookies leaked to another origin");
    }

    // Every job that talks to the account follows the server's redirects only on the
    // account's own scheme, host and port: elsewhere they would carry the lock token, the
    // request's path and body, to whatever the server names. A job refused so ends with
    // an error. The few that follow the server elsewhere by design carry nothing of the
    // account's there.
    void testAccountJobsStayAtTheAccountsOrigin_data()
    {
        // The followed column says whether a request is expected to arrive at /landing, not
        // whether the job succeeds. Each kind from accountJobKinds() gets five rows: three targets
        // with another origin, one on its own server and one loop. The special kinds further down
        // are named in the table and started by hand in the test.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("followed");
        for (const auto &kind : accountJobKinds().keys()) {
            QTest::newRow(qPrintable(kind + QStringLiteral(" to another host"))) << kind << "other host" << false;
            QTest::newRow(qPrintable(kind + QStringLiteral(" to another port"))) << kind << "other port" << false;
            QTest::newRow(qPrintable(kind + QStringLiteral(" to another scheme"))) << kind << "other scheme" << false;
            // A body that cannot be sent again is not redirected at all.
            QTest::newRow(qPrintable(kind + QStringLiteral(" on the account's server")))
                << kind << "own" << (kind != QLatin1String("bulk upload"));
            QTest::newRow(qPrintable(kind + QStringLiteral(" in a loop"))) << kind << "loop" << false;
        }
        // Finding the server follows it; so does a download the server sent elsewhere.
        // Neither takes the account's credentials or cookies along, also not to another
        // port of the account's own host, where the cookies would otherwise go.
        for (const char *kind : {"check server", "direct download"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 to another host").arg(kind))) << kind << "other host" << true;
            QTest::newRow(qPrintable(QStringLiteral("%1 to another port").arg(kind))) << kind << "other port" << true;
            // Even the jobs that may leave the account's origin do not go to another protocol: the
            // target in these rows is an ftp URL.
            QTest::newRow(qPrintable(QStringLiteral("%1 to another scheme").arg(kind)))
                << kind << "other scheme" << false;
        }
        // A redirect is the answer of the check for a captive portal: it follows none.
        QTest::newRow("cost-free check to another port") << "cost-free check"
                                                         << "other port" << false;
        QTest::newRow("cost-free check on the account's server") << "cost-free check"
                                                                 << "own" << false;
        // An icon the server names elsewhere is not fetched at all.
        QTest::newRow("icon named on another port") << "icon elsewhere"
                                                    << "other port" << false;
    }

    void testAccountJobsStayAtTheAccountsOrigin()
    {
        QFETCH(QString, kind);
        QFETCH(QString, target);
        QFETCH(bool, followed);
        // Three targets lead away from the account's origin; "own" and "loop" stay on its server.
        // Besides choosing the server in the handler, this decides which of the checks at the end
        // apply.
        const bool toOtherOrigin = target != QLatin1String("own") && target != QLatin1String("loop");
        Fixture f;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Some starters pass the journal to their job, and two of them use only its directory, for
        // the file they download to or upload from. The temporary directory is declared first, so
        // it outlives the journal.
        SyncJournalDb journal(dir.filePath(QStringLiteral(".sync_journal.db")));
        TinyHttpServer other;
        QVERIFY(other.start());
        other.setHandler([](const TinyHttpServer::Request &) { return withStatus(200, "OK"); });
        // Answers in three ways: /landing is a success, /login sets the cookie, and anything else
        // is redirected. The job types use very different paths, so the handler does not look for
        // particular ones.
        f.server.setHandler([&](const TinyHttpServer::Request &request) {
            if (request.target.startsWith("/landing"))
                return withStatus(200, "OK");
            if (request.target == "/login")
                return withStatus(200, "OK", {{"Set-Cookie", "sid=s3cr3t; Path=/; Max-Age=3600"}});
            // Starts from /landing on the server in question and then changes one part of the URL.
            // For "other port" nothing more is needed, since the second server has the same host
            // and another port.
            QUrl location = (toOtherOrigin ? other : f.server).url(QStringLiteral("/landing"));
            if (target == QLatin1String("loop")) {
                // Sends each request back to its own target, query included, so the loop is the
                // same for a listing, an API call with parameters or an upload.
                location = f.server.url(QString::fromUtf8(request.target));
            } else if (target == QLatin1String("other host")) {
                // Another name for the same loopback address: cookies are kept per host.
                location.setHost(QStringLiteral("localhost"));
            } else if (target == QLatin1String("other scheme")) {
                location.setScheme(QStringLiteral("ftp"));
            }
            // Status 307 keeps the verb and the body, so each job type would repeat its request at
            // the new place unchanged. That makes it the redirect under which a body or a token
            // would travel.
            return withStatus(307, "Temporary Redirect", {{"Location", location.toEncoded()}});
        });
        QCOMPARE(f.get(QStringLiteral("/login")).status, 200);
        // Remembers how many requests came before the job, so that the search for /landing looks
        // only at what the job itself caused.
        const int before = f.server.requests().size();

        const auto starters = accountJobKinds();
        JobRun run;
        if (kind == QLatin1String("check server")) {
            auto *job = new CheckServerJob(f.account);
            connect(job, &CheckServerJob::instanceNotFound, job, [&run] { run.end(true); });
            connect(job, &CheckServerJob::instanceFound, job, [&run] { run.end(false); });
            job->start();
        } else if (kind == QLatin1String("direct download")) {
            // The buffer is a child of the test object, so it outlives the job, which writes into
            // it through a plain pointer.
            auto *device = new QBuffer(this);
            device->open(QIODevice::WriteOnly);
            // This download gets a full URL and brings a cookie header of its own, beside the one
            // in the account's jar. The cookie check at the end covers both, so a header given by
            // the caller must not go to the other origin either.
            auto *job = new GETFileJob(f.account, f.server.url(QStringLiteral("/direct")), device,
                {{"Cookie", "direct=ticket"}}, QByteArray(), 0);
            connect(job, &GETFileJob::finishedSignal, job, [&run, job] { run.endWith(job->reply()); });
            job->start();
        } else if (kind == QLatin1String("cost-free check")) {
            auto *job = new CheckRedirectCostFreeUrlJob(f.account);
            // For this check only 204 is a good answer. A redirect is not followed, its status is
            // reported as it is, and 307 therefore counts as a failed run.
            connect(
                job, &CheckRedirectCostFreeUrlJob::jobFinished, job, [&run](int status) { run.end(status != 204); });
            job->start();
        } else if (kind == QLatin1String("icon elsewhere")) {
            // The icon's own address is on the second server, so no redirect is involved. The job
            // has to end with an error and without having sent a request there.
            auto *job = new IconJob(f.account, other.url(QStringLiteral("/landing/icon.svg")));
            connect(job, &IconJob::error, job, [&run] { run.end(true); });
            connect(job, &IconJob::jobFinished, job, [&run] { run.end(false); });
        } else {
            QVERIFY2(starters.contains(kind), qPrintable(kind));
            starters.value(kind)(f.account, &journal, run);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(run.ended, "the job did not end", 20000);

        // Following makes no sense in a loop, so all that counts is that the job ended by itself,
        // before the wait above gave up, and with an error.
        if (target == QLatin1String("loop")) {
            QVERIFY2(run.failed, "a redirect loop ends the job with an error");
            return;
        }
        if (!toOtherOrigin) {
            // Skips the login and looks for a request that reached the target on the account's own
            // server.
            const auto landed = std::any_of(f.server.requests().cbegin() + before, f.server.requests().cend(),
                [](const TinyHttpServer::Request &request) { return request.target.startsWith("/landing"); });
            QVERIFY2(landed == followed,
                followed ? "a redirect on the account's server is followed" : "the job follows no redirect");
            // A run that did follow is not required to succeed. The landing page is an empty 200,
            // which many jobs rightly count as a bad answer; reaching it is what this row is
            // about.
            QVERIFY2(followed || run.failed, "a redirect the job did not follow ends it with an error");
            return;
        }
        // Both halves matter. No request may have arrived at the other server, and the owner has
        // to learn from an error that the work was not done, rather than take the redirect for a
        // success.
        if (!followed) {
            QVERIFY2(other.requests().isEmpty(), "the job followed the server to another origin");
            QVERIFY2(run.failed, "a redirect the job did not follow ends it with an error");
            return;
        }
        QVERIFY2(!other.requests().isEmpty(), "the job follows the server by design");
        // Looks at every request the other server got and not just the first, in case the job sent
        // more than one.
        for (const auto &request : other.requests()) {
            QVERIFY2(!request.headers.contains("authorization"), "credentials went to another origin");
            QVERIFY2(!request.headers.contains("cookie"), "cookies went to another origin");
        }
    }

    void testCookiesSurviveCredentialsChange()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &request) {
            if (request.target == "/login") {
                return withStatus(200, "OK", {{"Set-Cookie", "sid=abc; Path=/; Max-Age=3600"}});
            }
            return withStatus(200, "OK");
        });
        QCOMPARE(f.get(QStringLiteral("/login")).status, 200);
        // The cookie belongs to the account and not to the credentials object. After the change
        // the next request must carry the old session cookie together with the new password, so
        // replacing the credentials must not empty the cookie jar.
        f.account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("new-secret")));
        QCOMPARE(f.get(QStringLiteral("/after")).status, 200);
        const auto last = f.server.requests().last();
        QCOMPARE(last.headers.value("cookie"), QByteArray("sid=abc"));
        QCOMPARE(last.headers.value("authorization"), QByteArray("Basic " + QByteArray("alice:new-secret").toBase64()));
    }

    // An account at an http:// address follows its own server to TLS: http to https on
    // the same host and port, or from the default port to the default port. Every other
    // change of origin stays refused, and so does the way back.
    void testHttpsToHttpRedirectRefused_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("back"); // the target sends the request back to where it came from
        // The number of requests sent tells the outcome: 1 means the redirect was refused, 2 that
        // it was followed. The row that is sent back also has 2, because its first redirect is
        // allowed and only the return is refused.
        QTest::addColumn<int>("requests");
        const QString https = QStringLiteral("https://127.0.0.1:9/");
        const QString http = QStringLiteral("http://127.0.0.1:9/");
        QTest::newRow("https to http refused")
            << https << QStringLiteral("https://127.0.0.1:9/a") << QStringLiteral("http://127.0.0.1:9/b") << false << 1;
        QTest::newRow("http account to https on its port followed")
            << http << QStringLiteral("http://127.0.0.1:9/a") << QStringLiteral("https://127.0.0.1:9/b") << false << 2;
        // The port changes from 80 to 443 here, yet the redirect is allowed because both are the
        // default of their scheme. The row with port 8443 shows that an https port of the server's
        // choice is not accepted in the same situation.
        QTest::newRow("http account to https on the default ports followed")
            << QStringLiteral("http://127.0.0.1/") << QStringLiteral("http://127.0.0.1/a")
            << QStringLiteral("https://127.0.0.1/b") << false << 2;
        QTest::newRow("http account to https on another port refused")
            << http << QStringLiteral("http://127.0.0.1:9/a") << QStringLiteral("https://127.0.0.1:10/b") << false << 1;
        QTest::newRow("http account from the default port to another refused")
            << QStringLiteral("http://127.0.0.1/") << QStringLiteral("http://127.0.0.1/a")
            << QStringLiteral("https://127.0.0.1:8443/b") << false << 1;
        QTest::newRow("http account to https on another host refused")
            << http << QStringLiteral("http://127.0.0.1:9/a") << QStringLiteral("https://localhost:9/b") << false << 1;
        // The target sends the request back to the very URL it came from. The way up is taken and
        // the way down is not, so the job ends at the second request with an error.
        QTest::newRow("http account upgraded and sent back refused")
            << http << QStringLiteral("http://127.0.0.1:9/a") << QStringLiteral("https://127.0.0.1:9/a") << true << 2;
        // A server never sends a job to a local file or to another protocol.
        QTest::newRow("http to a local file refused")
            << https << QStringLiteral("http://127.0.0.1:9/a") << QStringLiteral("file:///etc/passwd") << false << 1;
        QTest::newRow("https to ftp refused")
            << https << QStringLiteral("https://127.0.0.1:9/a") << QStringLiteral("ftp://127.0.0.1:9/b") << false << 1;
        QTest::newRow("https to a data URL refused") << https << QStringLiteral("https://127.0.0.1:9/a")
                                                     << QStringLiteral("data:text/plain,planted") << false << 1;
    }

    void testHttpsToHttpRedirectRefused()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, back);
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        // Records each request as the hook sees it. Its length is the measure of how far the job
        // went.
        QList<QUrl> sent;
        creds->replyHook = [&](QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                               QIODevice *) -> QNetworkReply * {
            sent.append(request.url());
            auto reply = new FakeReply(op, request);
            // Plays the server: the first URL redirects to the target, the target may redirect
            // back, and any other request gets 200. The FakeReply objects make it possible to use
            // https and the default ports, which a loopback server could not offer.
            if (request.url() == QUrl(from)) {
                reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 302);
                reply->setFakeAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl(to));
            } else if (back && request.url() == QUrl(to)) {
                reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 301);
                reply->setFakeAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl(from));
            } else {
                reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            }
            return reply;
        };
        QFETCH(QString, accountUrl);
        auto account = Account::create();
        account->setUrl(QUrl(accountUrl));
        account->setCredentials(creds);
        auto job = account->sendRequest("GET", QUrl(from));
        // Starts out as an error, so a handler that never ran cannot look like a redirect that was
        // followed without trouble.
        QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
        connect(
            job, &SimpleNetworkJob::finishedSignal, this, [&error](QNetworkReply *reply) { error = reply->error(); });
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(30000));
        QTEST(int(sent.size()), "requests");
        // A redirect that is not followed ends the job with an error.
        const bool followed = sent.size() == 2 && !back;
        QVERIFY2((error == QNetworkReply::NoError) == followed, qPrintable(QString::number(error)));
    }

    // A request the server moves to TLS keeps naming its own server as its Destination:
    // a full URL at the requested origin goes to https with the request, byte for byte
    // otherwise. Every other Destination and every other redirect leave the header alone.
    void testDestinationFollowsTheUpgradeToHttps_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("destination");
        QTest::addColumn<QByteArray>("expected");
        const QString http = QStringLiteral("http://127.0.0.1:9/");
        const QString https = QStringLiteral("https://127.0.0.1:9/a");
        // Percent escapes such as %20 and %7e, the query and the fragment must come out exactly as
        // they went in. A URL that is parsed and written again could change the escapes, so only
        // the scheme may differ.
        QTest::newRow("same port") << http << https << QByteArray("http://127.0.0.1:9/dav/b%20c%7e?x=1#f")
                                   << QByteArray("https://127.0.0.1:9/dav/b%20c%7e?x=1#f");
        QTest::newRow("default ports") << QStringLiteral("http://127.0.0.1/") << QStringLiteral("https://127.0.0.1/a")
                                       << QByteArray("http://127.0.0.1/dav/b") << QByteArray("https://127.0.0.1/dav/b");
        // Port 80 is the default of http and would be wrong for https, so it is dropped instead of
        // copied. The result has no port and thus means the default one, like the target of the
        // redirect.
        QTest::newRow("default port written out")
            << QStringLiteral("http://127.0.0.1/") << QStringLiteral("https://127.0.0.1/a")
            << QByteArray("http://127.0.0.1:80/dav/b") << QByteArray("https://127.0.0.1/dav/b");
        // A path has no scheme that would have to change; it refers to whatever server the request
        // goes to.
        QTest::newRow("a path alone") << http << https << QByteArray("/dav/b") << QByteArray("/dav/b");
        QTest::newRow("another host") << http << https << QByteArray("http://localhost:9/dav/b")
                                      << QByteArray("http://localhost:9/dav/b");
        QTest::newRow("another port") << http << https << QByteArray("http://127.0.0.1:10/dav/b")
                                      << QByteArray("http://127.0.0.1:10/dav/b");
        // Here the redirect is followed but stays on http, so a header that names the http origin
        // is still right and must not be touched.
        QTest::newRow("redirect without the upgrade")
            << http << QStringLiteral("http://127.0.0.1:9/c") << QByteArray("http://127.0.0.1:9/dav/b")
            << QByteArray("http://127.0.0.1:9/dav/b");
    }

    void testDestinationFollowsTheUpgradeToHttps()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, to);
        const QUrl from = QUrl(accountUrl).resolved(QUrl(QStringLiteral("a")));
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        QList<QNetworkRequest> sent;
        creds->replyHook = [&](QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                               QIODevice *) -> QNetworkReply * {
            sent.append(request);
            auto reply = new FakeReply(op, request);
            if (request.url() == from) {
                reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 302);
                reply->setFakeAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl(to));
            } else {
                reply->setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 201);
            }
            return reply;
        };
        auto account = Account::create();
        account->setUrl(QUrl(accountUrl));
        account->setCredentials(creds);
        QNetworkRequest request;
        QFETCH(QByteArray, destination);
        request.setRawHeader("Destination", destination);
        auto job = account->sendRequest("MOVE", from, request);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(60000));
        // The redirect has to be followed in every row, including those where the header stays as
        // it is. Without this check the access to the second request below could go past the end
        // of the list.
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.at(0).rawHeader("Destination"), destination);
        QTEST(sent.at(1).rawHeader("Destination"), "expected");
    }

    void testHttp2ResendLimit_data()
    {
        QTest::addColumn<bool>("sequentialBody");
        QTest::addColumn<int>("sends");
        // Each attempt fails the same way, so the count shows where the job gives up: one first
        // send plus three repeats makes 4. A body that cannot be wound back allows no repeat,
        // which leaves 1.
        QTest::newRow("rewindable body: three re-sends") << false << 4;
        QTest::newRow("sequential body: none") << true << 1;
    }

    void testHttp2ResendLimit()
    {
        QFETCH(bool, sequentialBody);
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        int sends = 0;
        creds->replyHook = [&](QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                               QIODevice *) -> QNetworkReply * {
            ++sends;
            auto reply = new FakeReply(op, request);
            // The error says that the content has to be sent again, and the attribute marks the
            // reply as one that came over HTTP/2. The hook returns this pair for each attempt, so
            // nothing but the job's own limit ends the repeats.
            reply->setFakeError(QNetworkReply::ContentReSendError, QStringLiteral("re-send needed"));
            reply->setFakeAttribute(QNetworkRequest::Http2WasUsedAttribute, true);
            return reply;
        };
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://127.0.0.1:9/")));
        account->setCredentials(creds);

        QIODevice *body = nullptr;
        if (sequentialBody) {
            // A QNetworkReply is a sequential QIODevice, which cannot seek back to its start. That
            // property is all the test needs from this object; it is not used as a reply.
            body = new FakeReply(QNetworkAccessManager::GetOperation, QNetworkRequest()); // any sequential device
        } else {
            // A QBuffer can be wound back to its start, so the job is able to send the same bytes
            // again.
            auto buffer = new QBuffer;
            buffer->setData("payload");
            buffer->open(QIODevice::ReadOnly);
            body = buffer;
        }
        auto job = account->sendRequest("PUT", QUrl(QStringLiteral("https://127.0.0.1:9/f")), QNetworkRequest(), body);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QVERIFY(done.wait(30000));
        QTEST(sends, "sends");
    }

    void testLsColListing()
    {
        Fixture f;
        // Three entries with one oddity each: the folder itself, which has a property in a 404
        // propstat; a file whose path goes through "x/.." and whose size is not a number; and a
        // subfolder with a doubled slash whose only propstat is a 404. The expectations below
        // follow from these.
        const QByteArray body =
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:s="http://ns.dravik-derod.org/dav"> <d:response><d:href>/remote.php/dav/files/alice/A%20B/</d:href>  <d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype><d:getetag>"e1"</d:getetag><s:fileid>11</s:fileid><s:size>100</s:size></d:prop>   <d:status>HTTP/1.1 200 OK</d:status></d:propstat>  <d:propstat><d:prop><s:checksums/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat> </d:response> <d:response><d:href>/remote.php/dav/files/alice/A%20B/x/../f%C3%BC.txt</d:href>  <d:propstat><d:prop><d:resourcetype/><s:size>big</s:size><s:fileid>12</s:fileid></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat> </d:response> <d:response><d:href>/remote.php/dav/files/alice/A%20B//sub/</d:href>  <d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat> </d:response></d:multistatus>)";
        f.server.setHandler(
            [&](const TinyHttpServer::Request &) { return multistatus(body, "text/xml; charset=\"utf-8\""); });

        auto job = new LsColJob(f.account, QStringLiteral("A B"));
        job->setProperties({"resourcetype", "getetag", QByteArray(DavNamespaces::server) + ":fileid",
            "http://other.example/ns:quota"});
        QStringList subfolders;
        QList<QPair<QString, QMap<QString, QString>>> entries;
        QHash<QString, ExtraFolderInfo> infos;
        connect(
            job, &LsColJob::directoryListingSubfolders, this, [&](const QStringList &items) { subfolders = items; });
        connect(job, &LsColJob::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                entries.append({name, props});
            });
        // The folder infos are a member of the job, so they are copied while the job is still
        // reporting.
        connect(job, &LsColJob::finishedWithoutError, this, [&] { infos = job->folderInfos; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(ok.wait(20000));
        QCOMPARE(failed.count(), 0);

        const auto request = f.server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPFIND"));
        QCOMPARE(request.target, QByteArray("/remote.php/dav/files/alice/A%20B"));
        QCOMPARE(request.headers.value("depth"), QByteArray("1"));
        // The body is compared byte for byte. Properties keep the order they were asked for in;
        // DAV: and the server's own namespace use prefixes declared at the top, and any other
        // namespace is declared on the element itself.
        const QByteArray expectedBody = "<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\" xmlns:tb=\"" +
            QByteArray(DavNamespaces::server) +
            "\">\n  <d:prop>\n    <d:resourcetype />\n    <d:getetag />\n    <tb:fileid />\n"
            "    <quota xmlns=\"http://other.example/ns\" />\n  </d:prop>\n</d:propfind>\n";
        QCOMPARE(request.body, expectedBody);

        // Folders keep their trailing slash, and the listed folder is in the list too. The doubled
        // slash in the reply is gone. The third entry counts as a folder although its resource
        // type came in a 404 propstat.
        QCOMPARE(subfolders,
            QStringList({QStringLiteral("/remote.php/dav/files/alice/A B/"),
                QStringLiteral("/remote.php/dav/files/alice/A B/sub/")}));
        QCOMPARE(entries.size(), 3);
        // In the entries the trailing slash is removed, even for folders, whereas the subfolder
        // list and the infos keep it. Code that joins the two has to allow for that.
        QCOMPARE(entries.at(0).first, QStringLiteral("/remote.php/dav/files/alice/A B"));
        QCOMPARE(entries.at(0).second.value(QStringLiteral("getetag")), QStringLiteral("\"e1\""));
        // The value of a property with child elements is their markup as text, without prefix and
        // with the empty element written out.
        QCOMPARE(
            entries.at(0).second.value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        QVERIFY(!entries.at(0).second.contains(QStringLiteral("checksums"))); // only from the 404 propstat
        // The path was cleaned after decoding: "x/.." is resolved and %C3%BC has become the letter
        // it stands for.
        QCOMPARE(entries.at(1).first, QStringLiteral("/remote.php/dav/files/alice/A B/fü.txt"));
        QCOMPARE(entries.at(1).second.value(QStringLiteral("size")), QStringLiteral("big"));
        QCOMPARE(entries.at(2).first, QStringLiteral("/remote.php/dav/files/alice/A B/sub"));
        // The entry is still reported when none of its properties could be found, only with an
        // empty map.
        QVERIFY(entries.at(2).second.isEmpty());

        // The infos are keyed like the subfolder list: with a trailing slash for a folder and
        // without one for a file.
        QCOMPARE(infos.value(QStringLiteral("/remote.php/dav/files/alice/A B/")).fileId, QByteArray("11"));
        QCOMPARE(infos.value(QStringLiteral("/remote.php/dav/files/alice/A B/")).size, 100);
        QCOMPARE(infos.value(QStringLiteral("/remote.php/dav/files/alice/A B/fü.txt")).fileId, QByteArray("12"));
        QCOMPARE(infos.value(QStringLiteral("/remote.php/dav/files/alice/A B/fü.txt")).size, -1); // not a number
    }

    void testLsColRejects_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // Entries are reported while the reply is being read, so those before a fault have already
        // been signalled when the job fails. A receiver has to treat them as provisional until
        // finishedWithoutError arrives.
        QTest::addColumn<int>("entriesBeforeFailure");

        const QByteArray good =
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/alice/dir/</d:href></d:response></d:multistatus>)";
        // These three rows send a perfectly good listing. It is refused because of the status or
        // the type alone, before any entry is reported.
        QTest::newRow("status 200") << 200 << xmlType << good << 0;
        QTest::newRow("bare application/xml") << 207 << QByteArray("application/xml") << good << 0;
        QTest::newRow("content type letter case") << 207 << QByteArray("Text/XML; charset=utf-8") << good << 0;
        QTest::newRow("href outside")
            << 207 << xmlType
            << QByteArray(
                   R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/bob/</d:href></d:response></d:multistatus>)")
            << 0;
        // The text "/dir2/x" begins with "/dir", so comparing prefixes as plain strings would let
        // this entry in. The check has to respect the end of the folder's name.
        QTest::newRow("sibling with the same prefix")
            << 207 << xmlType
            << QByteArray(
                   R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/alice/dir/</d:href></d:response><d:response><d:href>/remote.php/dav/files/alice/dir2/x</d:href></d:response></d:multistatus>)")
            << 1;
        // Begins inside the listed folder, but the two ".." lead to /remote.php/dav/files/bob/.
        // The path has to be cleaned before it is compared with the folder.
        QTest::newRow("climbing out")
            << 207 << xmlType
            << QByteArray(
                   R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/alice/dir/../../bob/</d:href></d:response></d:multistatus>)")
            << 0;
        // The closing multistatus tag is missing. The first entry is complete and is reported, yet
        // the listing must end as an error, since a cut-off reply could otherwise pass for a
        // folder with fewer files.
        QTest::newRow("malformed")
            << 207 << xmlType
            << QByteArray(
                   R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/remote.php/dav/files/alice/dir/</d:href></d:response>)")
            << 1;
        // Well-formed XML with the right status and type, but no listing in it. Taking it as an
        // empty folder would make the files in it appear deleted.
        QTest::newRow("no multistatus") << 207 << xmlType << QByteArray(R"(<d:other xmlns:d="DAV:"/>)") << 0;
    }

    void testLsColRejects()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        Fixture f;
        f.server.setHandler([&](const TinyHttpServer::Request &) { return multistatus(body, contentType, status); });
        auto job = new LsColJob(f.account, QStringLiteral("dir"));
        job->setProperties({"getetag"});
        QSignalSpy entries(job, &LsColJob::directoryListingIterated);
        QSignalSpy subfolders(job, &LsColJob::directoryListingSubfolders);
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(20000));
        QCOMPARE(ok.count(), 0);
        // The list of subfolders is held back until the listing is known to be good, unlike the
        // single entries.
        QCOMPARE(subfolders.count(), 0);
        QTEST(int(entries.count()), "entriesBeforeFailure");
    }

    void testJsonApiStatusCode_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        // The code passed with the signal. For an HTTP error or a 304 it is the HTTP status,
        // otherwise the OCS code found in the body, and 0 if none was found.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("hasDocument");

        QTest::newRow("v1 json") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":100}}})") << 100 << true;
        QTest::newRow("v2 json") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode":200}}})") << 200 << true;
        // The same JSON with one space more gives 0: the code is looked for as text and not in the
        // parsed document. The document itself is still delivered, so the two results can
        // disagree.
        QTest::newRow("space after colon") << 200 << QByteArray(R"({"ocs":{"meta":{"statuscode": 100}}})") << 0 << true;
        // An XML reply gives a code but no document, so a receiver has to expect a good code
        // together with a null document.
        QTest::newRow("v1 xml") << 200
                                << QByteArray(
                                       R"(<?xml version="1.0"?><ocs><meta><statuscode>100</statuscode></meta></ocs>)")
                                << 100 << false;
        QTest::newRow("xml without code") << 200 << QByteArray(R"(<?xml version="1.0"?><ocs/>)") << 0 << false;
        QTest::newRow("not modified") << 304 << QByteArray() << 304 << false;
        QTest::newRow("empty 200") << 200 << QByteArray() << 0 << false;
        // The body says 998, but the HTTP status is the one reported, and the body is not parsed
        // into a document.
        QTest::newRow("http error") << 404 << QByteArray(R"({"ocs":{"meta":{"statuscode":998}}})") << 404 << false;
    }

    void testJsonApiStatusCode()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        Fixture f;
        f.server.setHandler([&](const TinyHttpServer::Request &) {
            return withStatus(httpStatus, httpStatus == 304 ? QByteArray("Not Modified") : QByteArray("X"),
                {{"Content-Type", "application/json"}, {"ETag", "\"tag1\""}}, body);
        });
        auto job = new JsonApiJob(f.account, QStringLiteral("ocs/v2.php/cloud/user"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("a"), QStringLiteral("1"));
        job->addQueryParams(query);
        query.clear();
        query.addQueryItem(QStringLiteral("b"), QStringLiteral("2"));
        // A second call replaces the parameters of the first instead of adding to them: only b=2
        // is in the target below. The format=json parameter is added by the job itself.
        job->addQueryParams(query);
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        QSignalSpy etag(job, &JsonApiJob::etagResponseHeaderReceived);
        job->start();
        QVERIFY(json.wait(20000));
        QTEST(json.first().at(1).toInt(), "code");
        QTEST(!json.first().at(0).value<QJsonDocument>().isNull(), "hasDocument");

        const auto request = f.server.requests().first();
        QCOMPARE(request.target, QByteArray("/ocs/v2.php/cloud/user?b=2&format=json"));
        QCOMPARE(request.headers.value("ocs-apirequest"), QByteArray("true"));
        // The ETag is only expected for replies below 400, which includes the 304 that has no
        // body.
        if (httpStatus < 400) {
            QCOMPARE(etag.count(), 1);
            QCOMPARE(etag.first().at(0).toByteArray(), QByteArray("\"tag1\""));
        }
    }

    void testJsonApiEtagHeaderNameIsExact()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            // The header's name is in lower case here and "ETag" in the test above. Only that
            // exact spelling is reported, so the JSON arrives but the ETag signal does not.
            return withStatus(200, "OK", {{"etag", "\"x\""}}, R"({"ocs":{"meta":{"statuscode":100}}})");
        });
        auto job = new JsonApiJob(f.account, QStringLiteral("ocs/v1.php/x"));
        QSignalSpy json(job, &JsonApiJob::jsonReceived);
        QSignalSpy etag(job, &JsonApiJob::etagResponseHeaderReceived);
        job->start();
        QVERIFY(json.wait(20000));
        QCOMPARE(etag.count(), 0);
    }

    void testSimpleApiJobBody()
    {
        Fixture f;
        auto job = new SimpleApiJob(f.account, QStringLiteral("ocs/v2.php/apps/x"));
        job->setVerb(SimpleApiJob::Verb::Post);
        job->addRawHeader("X-Extra", "1");
        QSignalSpy result(job, &SimpleApiJob::resultReceived);
        job->start();
        QVERIFY(result.wait(20000));
        QCOMPARE(result.first().at(0).toInt(), 200);
        const auto request = f.server.requests().first();
        QCOMPARE(request.verb, QByteArray("POST"));
        // A POST without a body may say that its length is 0 or leave the header out. The default
        // passed to value() accepts both.
        QCOMPARE(request.headers.value("content-length", "0"), QByteArray("0"));
        QCOMPARE(request.headers.value("x-extra"), QByteArray("1"));

        auto jsonJob = new JsonApiJob(f.account, QStringLiteral("ocs/v2.php/apps/y"));
        jsonJob->setVerb(SimpleApiJob::Verb::Put);
        {
            // A body can hold what a person wrote (a chat reply, a status): not even the
            // debug log shows it.
            LogCapture log(QStringLiteral("pellaris.sync.networkjob.*.debug=true"));
            jsonJob->setBody(QJsonDocument(QJsonObject {{QStringLiteral("k"), QStringLiteral("v-see-you-at-9")}}));
            // Shows first that the debug line was written at all. Without this check the next one
            // would also pass if logging were off.
            QVERIFY(log.count(QStringLiteral("Set body for request:")) > 0);
            QCOMPARE(log.count(QStringLiteral("see-you-at-9")), 0);
        }
        QSignalSpy json(jsonJob, &JsonApiJob::jsonReceived);
        jsonJob->start();
        QVERIFY(json.wait(20000));
        const auto put = f.server.requests().last();
        // The text that was kept out of the log must still reach the server unchanged.
        QCOMPARE(put.verb, QByteArray("PUT"));
        QCOMPARE(put.headers.value("content-type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(put.body).object().value(QStringLiteral("k")).toString(),
            QStringLiteral("v-see-you-at-9"));
    }

    void testProppatchEscapesValues()
    {
        Fixture f;
        f.server.setHandler(
            [](const TinyHttpServer::Request &) { return multistatus("<d:multistatus xmlns:d=\"DAV:\"/>"); });
        auto job = new ProppatchJob(f.account, QStringLiteral("file.txt"));
        // The first value tries to close its own element and add another one. It has to arrive as
        // text, so that a value can never set a property nobody asked for.
        job->setProperties({{"a", "</a><d:owner>mallory</d:owner><a>"}, {"B", "1 & 2"},
            {"http://other.example/ns:note", "\"quoted\""}});
        QSignalSpy success(job, &ProppatchJob::success);
        job->start();
        QVERIFY(success.wait(20000));
        const auto request = f.server.requests().first();
        QCOMPARE(request.verb, QByteArray("PROPPATCH"));
        // The properties come out in the map's byte order, capitals first: "B", then "a", then the
        // one with the URL. The quotation marks are escaped as well, although plain element text
        // would not need it.
        const QByteArray expected = "<?xml version=\"1.0\" ?>\n<d:propertyupdate xmlns:d=\"DAV:\">\n  <d:set><d:prop>\n"
                                    "    <B>1 &amp; 2</B>\n"
                                    "    <a>&lt;/a&gt;&lt;d:owner&gt;mallory&lt;/d:owner&gt;&lt;a&gt;</a>\n"
                                    "    <note xmlns=\"http://other.example/ns\" >&quot;quoted&quot;</note>\n"
                                    "  </d:prop></d:set>\n</d:propertyupdate>\n";
        QCOMPARE(request.body, expected);

        // Replacing the handler affects the requests from here on, so the same fixture can serve
        // the refusal.
        f.server.setHandler([](const TinyHttpServer::Request &) { return withStatus(403, "Forbidden"); });
        auto refused = new ProppatchJob(f.account, QStringLiteral("file.txt"));
        refused->setProperties({{"a", "b"}});
        QSignalSpy error(refused, &ProppatchJob::finishedWithError);
        refused->start();
        QVERIFY(error.wait(20000));
    }

    void testPropfindJob()
    {
        Fixture f;
        const QByteArray body =
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:s="http://ns.dravik-derod.org/dav"><d:response><d:href>/remote.php/dav/files/alice/f</d:href><d:propstat><d:prop><d:getetag>"abc"</d:getetag><s:tags><s:tag>red</s:tag><s:tag>blue</s:tag></s:tags></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><s:privatelink/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response></d:multistatus>)";
        f.server.setHandler([&](const TinyHttpServer::Request &request) {
            if (request.target.endsWith("/moved")) {
                return withStatus(302, "Found", {{"Location", "/remote.php/dav/files/alice/moved"}});
            }
            return multistatus(body);
        });
        auto job = new PropfindJob(f.account, QStringLiteral("f"));
        job->setProperties({"getetag", QByteArray(DavNamespaces::server) + ":privatelink"});
        QSignalSpy result(job, &PropfindJob::result);
        job->start();
        QVERIFY(result.wait(20000));
        const auto map = result.first().at(0).toMap();
        QCOMPARE(map.value(QStringLiteral("getetag")).toString(), QStringLiteral("\"abc\""));
        // A property from the 404 propstat is in the map with an empty value. This differs from
        // LsColJob, which leaves such properties out, so a caller has to test the value and not
        // just the key.
        QVERIFY(map.contains(QStringLiteral("privatelink")));
        QCOMPARE(map.value(QStringLiteral("privatelink")).toString(), QString());
        // A tags property with several tag children becomes a list of strings instead of one text.
        QCOMPARE(map.value(QStringLiteral("tags")).toStringList(),
            QStringList({QStringLiteral("red"), QStringLiteral("blue")}));
        const auto request = f.server.requests().first();
        // Depth 0 asks about the item alone; the listing job sends 1 for an item and its children.
        QCOMPARE(request.headers.value("depth"), QByteArray("0"));
        // The server's namespace is declared on the element here, while the listing job gives it a
        // prefix at the top. Both forms mean the same in XML.
        QVERIFY(request.body.contains("    <privatelink xmlns=\"" + QByteArray(DavNamespaces::server) + "\" />\n"));

        // A redirect to the same URL is a loop: the job reports the 302 as an error.
        auto moved = new PropfindJob(f.account, QStringLiteral("moved"));
        QSignalSpy error(moved, &PropfindJob::finishedWithError);
        moved->start();
        QVERIFY(error.wait(20000));
    }

    void testDeepPropertyReplyIsRefused_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("usual") << 0 << true;
        QTest::newRow("a few levels in a value") << 20 << true;
        QTest::newRow("50000 levels") << 50000 << false;
    }

    void testDeepPropertyReplyIsRefused()
    {
        // Each level once cost a stack frame while the reply was read.
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        Fixture f;
        // Puts the etag inside the given number of nested elements. With depth 20 the value must
        // still read as the text in the innermost one, so nesting alone is not a reason to refuse
        // a reply.
        const QByteArray body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
                                R"(<d:href>/remote.php/dav/files/alice/f</d:href><d:propstat><d:prop><d:getetag>)" +
            QByteArray("<x>").repeated(depth) + "\"abc\"" + QByteArray("</x>").repeated(depth) +
            R"(</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
        f.server.setHandler([&](const TinyHttpServer::Request &) { return multistatus(body); });
        auto job = new PropfindJob(f.account, QStringLiteral("f"));
        job->setProperties({"getetag"});
        QSignalSpy result(job, &PropfindJob::result);
        QSignalSpy error(job, &PropfindJob::finishedWithError);
        job->start();
        // Waits for whichever of the two signals comes, so a wrong outcome shows up at the next
        // line instead of as a wait that runs out.
        QTRY_COMPARE_WITH_TIMEOUT(result.count() + error.count(), 1, 20000);
        QCOMPARE(result.count(), accepted ? 1 : 0);
        if (accepted) {
            QCOMPARE(
                result.first().first().toMap().value(QStringLiteral("getetag")).toString(), QStringLiteral("\"abc\""));
        }
    }

    void testReplacedAccessManagerEndsJobsAtOnce_data()
    {
        QTest::addColumn<bool>("newCredentials");
        QTest::newRow("credentials replaced") << true;
        QTest::newRow("access manager reset") << false;
    }

    void testReplacedAccessManagerEndsJobsAtOnce()
    {
        // The server takes the request and never answers: the listing is in flight.
        QFETCH(bool, newCredentials);
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            Response r;
            r.silent = true;
            return r;
        });
        auto job = new LsColJob(f.account, QStringLiteral("/"));
        job->setProperties({"getetag"});
        // Turns null when the job deletes itself, which lets the test check that a job cut off in
        // this way does not stay behind.
        QPointer<LsColJob> guard(job);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        QSignalSpy succeeded(job, &LsColJob::finishedWithoutError);
        QString error;
        QString softError; // what a transfer cut off this way reports: tried again next run
        // Both texts are fetched inside the handler, because the job and its reply are gone soon
        // after the signal.
        connect(job, &LsColJob::finishedWithError, this, [&] {
            error = job->errorString();
            softError = job->reply()->property("tamberly-custom-soft-error-string").toString();
        });
        job->start();
        // The change below must hit a request that is under way, so the test first waits until the
        // server has received it.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.requests().size(), 1, 20000);

        if (newCredentials) {
            f.account->setCredentials(new TestCredentials(QStringLiteral("alice"), QStringLiteral("other")));
        } else {
            f.account->resetNetworkAccessManager();
        }
        // Far below the 300 s time-out: the job ends through its error path, once.
        QVERIFY(failed.wait(20000));
        QTRY_VERIFY(guard.isNull());
        // Dropping the access manager aborts the reply and also ends the job, and the owner must
        // hear of it only once. The count is taken after the job is deleted, when no further
        // signal can come.
        QCOMPARE(failed.count(), 1);
        QCOMPARE(succeeded.count(), 0);
        QVERIFY2(error.contains(QLatin1String("changed")), qPrintable(error));
        QCOMPARE(softError, error);
    }

    void testBytesBodyIsSentAgainAfterRedirect_data()
    {
        // The column holds an enum of the job class, which QVariant can store because of the
        // Q_DECLARE_METATYPE at the top.
        QTest::addColumn<SimpleApiJob::Verb>("verb");
        QTest::addColumn<int>("status");
        QTest::newRow("PUT 307") << SimpleApiJob::Verb::Put << 307;
        QTest::newRow("POST 308") << SimpleApiJob::Verb::Post << 308;
    }

    void testBytesBodyIsSentAgainAfterRedirect()
    {
        QFETCH(SimpleApiJob::Verb, verb);
        QFETCH(int, status);
        Fixture f;
        f.server.setHandler([&](const TinyHttpServer::Request &request) {
            // The job appends its format parameter to the path, so the target is compared by its
            // beginning.
            if (request.target.startsWith("/ocs/v2.php/old")) {
                return withStatus(status, "Moved", {{"Location", "/ocs/v2.php/new?format=json"}});
            }
            return withStatus(
                200, "OK", {{"Content-Type", "application/json"}}, R"({"ocs":{"meta":{"statuscode":200},"data":{}}})");
        });
        auto job = new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/old"));
        job->setVerb(verb);
        job->setBody(QJsonDocument(QJsonObject {{QStringLiteral("key"), QStringLiteral("value")}}));
        QSignalSpy received(job, &JsonApiJob::jsonReceived);
        job->start();
        QVERIFY(received.wait(20000));
        QCOMPARE(received.first().at(1).toInt(), 200);
        QCOMPARE(f.server.requests().size(), 2);
        const auto first = f.server.requests().at(0);
        const auto second = f.server.requests().at(1);
        // Two empty bodies would be equal as well, so the first one is checked for content before
        // the two are compared.
        QVERIFY(!first.body.isEmpty());
        QCOMPARE(second.verb, first.verb);
        QCOMPARE(second.body, first.body);
    }

    void testMultipartBodyIsNotRedirectedEmpty()
    {
        // A multipart body cannot be rewound: the job ends with the redirect rather than
        // sending its length without it and waiting out the time-out.
        Fixture f;
        f.server.setHandler([&](const TinyHttpServer::Request &request) {
            if (request.target == "/old") {
                return withStatus(307, "Temporary Redirect", {{"Location", "/new"}});
            }
            return withStatus(200, "OK");
        });
        // The path is left empty because post() is given the full URL.
        auto job = new MultipartJob(f.account, QString());
        QSignalSpy ended(job, &MultipartJob::ended);
        job->post(f.server.url(QStringLiteral("/old")));
        QVERIFY(ended.wait(20000));
        QCOMPARE(ended.first().first().toInt(), 307);
        // A single request, with the whole body in it: the redirect was neither followed with an
        // empty body nor repeated at the old address.
        QCOMPARE(f.server.requests().size(), 1);
        QVERIFY(f.server.requests().first().body.contains("multipart-content"));
    }

    void testEndlessReplyEndsTheJob()
    {
        // Bytes keep coming, so the inactivity time-out never fires: only a bound ends it.
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            Response r;
            r.status = 207;
            r.headers = {{"Content-Type", xmlType}};
            r.endless = true;
            // The head is sent once and the body is then repeated without end, so the reply is a
            // valid listing that never reaches its closing tag.
            r.head = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
            r.body = "<d:response><d:href>/remote.php/dav/files/alice/x</d:href></d:response>";
            return r;
        });

        auto listing = new LsColJob(f.account, QStringLiteral("/"));
        // The normal bound is checked first and then lowered to 1 MiB (1 << 20), so that the
        // endless reply reaches it quickly.
        QCOMPARE(listing->maxReplySize(), AbstractNetworkJob::listingReplyLimit());
        listing->setMaxReplySize(1 << 20);
        listing->setProperties({"getetag"});
        QSignalSpy listingFailed(listing, &LsColJob::finishedWithError);
        QString listingError;
        connect(listing, &LsColJob::finishedWithError, this, [&] { listingError = listing->errorString(); });
        listing->start();
        QVERIFY(listingFailed.wait(20000));
        QVERIFY2(listingError.contains(QLatin1String("larger than")), qPrintable(listingError));
        // Qt may go on reading the dropped answer until the sender stops; this server, in the
        // same process, outpaces it, and the next request would wait behind it for a long time.
        f.server.closeConnections();

        // An OCS reply has its bound from the start.
        auto api = new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/cloud/user"));
        QCOMPARE(api->maxReplySize(), AbstractNetworkJob::wholeReplyLimit());
        QSignalSpy received(api, &JsonApiJob::jsonReceived);
        bool tooLarge = false;
        connect(api, &JsonApiJob::jsonReceived, this, [&] { tooLarge = api->replyTooLarge(); });
        api->start();
        // This job keeps its normal bound, so far more data has to arrive before it ends; hence
        // the longer wait.
        QVERIFY(received.wait(60000));
        QVERIFY(tooLarge);
        QVERIFY(received.first().first().value<QJsonDocument>().isNull());
        QCOMPARE(received.first().at(1).toInt(), 0); // no answer, though "207" had arrived
    }

    // A listing is parsed as its bytes arrive, in whatever pieces: the result is the same
    // as for the whole body (names split inside a UTF-8 sequence, tags split anywhere).
    void testLsColParserReadsPiecewise_data()
    {
        QTest::addColumn<int>("pieceSize");
        // Pieces of one byte cut every tag, entity and UTF-8 sequence in the body. The last size
        // is larger than the body, so the loop makes a single call, and its result is the one the
        // others must match.
        QTest::newRow("one byte") << 1;
        QTest::newRow("seven bytes") << 7;
        QTest::newRow("whole") << (1 << 20);
    }
    void testLsColParserReadsPiecewise()
    {
        QFETCH(int, pieceSize);
        const QByteArray body =
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:s="http://ns.dravik-derod.org/dav"> <d:response><d:href>/dav/A%20B/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype><d:getetag>"e&amp;1"</d:getetag><s:fileid>11</s:fileid></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response><d:response><d:href>/dav/A%20B/f%C3%BC.txt</d:href><d:propstat><d:prop><d:displayname>fü ü</d:displayname><s:size>7</s:size></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
        LsColXMLParser parser;
        QList<QPair<QString, QMap<QString, QString>>> entries;
        QStringList folders;
        connect(&parser, &LsColXMLParser::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                entries.append({name, props});
            });
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this,
            [&](const QStringList &items) { folders = items; });
        QHash<QString, ExtraFolderInfo> infos;
        // The folder is given decoded, "/dav/A B", while the reply says "/dav/A%20B/". The parser
        // fills the caller's hash through the pointer, so the hash must live until finish().
        parser.begin(&infos, QStringLiteral("/dav/A B"));
        // The parser keeps answering NeedMore, even after the last byte. Only finish() can tell a
        // complete listing from one that was cut off.
        for (int i = 0; i < body.size(); i += pieceSize)
            QCOMPARE(parser.addData(body.mid(i, pieceSize)), LsColXMLParser::Status::NeedMore);
        QCOMPARE(parser.finish(), LsColXMLParser::Status::Done);
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).first, QStringLiteral("/dav/A B"));
        QCOMPARE(entries.at(0).second.value(QStringLiteral("getetag")), QStringLiteral("\"e&1\""));
        QCOMPARE(
            entries.at(0).second.value(QStringLiteral("resourcetype")), QStringLiteral("<collection></collection>"));
        QCOMPARE(entries.at(1).first, QStringLiteral("/dav/A B/fü.txt"));
        QCOMPARE(entries.at(1).second.value(QStringLiteral("displayname")), QStringLiteral("fü ü"));
        QCOMPARE(folders, QStringList {QStringLiteral("/dav/A B/")});
        QCOMPARE(infos.value(QStringLiteral("/dav/A B/")).fileId, QByteArray("11"));
        QCOMPARE(infos.value(QStringLiteral("/dav/A B/fü.txt")).size, 7);
    }

    // Elements placed directly in a prop are properties, whatever their names: a server
    // that puts the reply's frame names there neither splits an entry, nor makes a 404
    // propstat count, nor moves properties to another entry.
    void testLsColParserTakesFrameNamesInAPropForProperties()
    {
        // In the first propstat a response and an href stand among the properties. In the second,
        // a 200 status stands inside the prop while the real status after it is 404. If that inner
        // status counted, the empty getetag and getcontentlength would replace the values "e" and
        // 3.
        const QByteArray body =
            R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response>)"
            R"(<d:href>/dav/A%20B/f</d:href><d:propstat><d:prop><d:getetag>"e"</d:getetag>)"
            R"(<d:response/><d:href>/dav/A%20B/g</d:href><d:getcontentlength>3</d:getcontentlength>)"
            R"(</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop>)"
            R"(<d:status>HTTP/1.1 200 OK</d:status><d:getetag/><d:getcontentlength/></d:prop>)"
            R"(<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response></d:multistatus>)";
        LsColXMLParser parser;
        QList<QPair<QString, QMap<QString, QString>>> entries;
        connect(&parser, &LsColXMLParser::directoryListingIterated, this,
            [&](const QString &name, const QMap<QString, QString> &props) {
                entries.append({name, props});
            });
        // Reads the whole body in one call. The null pointer stands for a caller that does not
        // want the folder infos.
        QVERIFY(parser.parse(body, nullptr, QStringLiteral("/dav/A B")));
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().first, QStringLiteral("/dav/A B/f"));
        QCOMPARE(entries.first().second.value(QStringLiteral("getetag")), QStringLiteral("\"e\""));
        QCOMPARE(entries.first().second.value(QStringLiteral("getcontentlength")), QStringLiteral("3"));
    }

    // A hostile server's endless listing ends with a clear error at a bound on what the
    // client would keep, long before the byte bound of the reply, and only entries the
    // bound allows were reported.
    void testEndlessListingsEndAtABound_data()
    {
        // The reply is the head once and then the repeated part for ever. Each row grows in
        // another direction, so each has to hit its own bound, and the error text shows which one
        // it was.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("repeated");
        QTest::addColumn<QString>("error");
        const QByteArray open = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
        QTest::newRow("entries") << open
                                 << QByteArray("<d:response><d:href>/remote.php/dav/files/alice/dir/x</d:href>"
                                               "</d:response>")
                                 << QStringLiteral("more than 250000 entries");
        // Few entries, each with a value of 60000 characters. The sum over all entries has to be
        // limited, because neither the single value nor the number of entries is out of bounds
        // yet.
        QTest::newRow("names and properties")
            << open
            << QByteArray("<d:response><d:href>/remote.php/dav/files/alice/dir/x</d:href><d:propstat><d:prop>"
                          "<d:getetag>" +
                   QByteArray(60000, 'e') +
                   "</d:getetag></d:prop>"
                   "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>")
            << QStringLiteral("characters of names and properties");
        // Properties of one entry that never ends, under ever new names.
        QByteArray properties;
        // One round has 200 properties of 60000 characters, 12 million in all, so the total is
        // reached within a single entry that is never reported.
        for (int i = 0; i < 200; ++i)
            properties +=
                "<d:p" + QByteArray::number(i) + '>' + QByteArray(60000, 'v') + "</d:p" + QByteArray::number(i) + '>';
        QTest::newRow("properties of one entry")
            << open + "<d:response><d:href>/remote.php/dav/files/alice/dir/x</d:href><d:propstat><d:prop>" << properties
            << QStringLiteral("characters of names and properties");
        // The value is opened in the head and never closed, so the bound must apply while the text
        // is still coming in.
        QTest::newRow("one value") << open +
                "<d:response><d:href>/remote.php/dav/files/alice/dir/x</d:href>"
                "<d:propstat><d:prop><d:getetag>"
                                   << QByteArray(4096, 'e') << QStringLiteral("longer than");
        QTest::newRow("nesting") << open << QByteArray("<d:x>") << QStringLiteral("nested deeper than");
        // The start tag never ends, so an XML reader has no finished element to report. The bound
        // has to count the bytes that are still waiting to be understood.
        QTest::newRow("one tag") << open + "<d:response a0=\"\"" << QByteArray(" a=\"") + QByteArray(4096, 'v') + '"'
                                 << QStringLiteral("element longer than");
        QTest::newRow("not XML") << QByteArray() << QByteArray(4096, 'x') << QStringLiteral("could not be read");
    }
    void testEndlessListingsEndAtABound()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, repeated);
        QFETCH(QString, error);
        Fixture f;
        f.server.setHandler([&](const TinyHttpServer::Request &) {
            Response r;
            r.status = 207;
            r.headers = {{"Content-Type", xmlType}};
            r.endless = true;
            r.head = head;
            r.body = repeated;
            return r;
        });
        auto job = new LsColJob(f.account, QStringLiteral("dir"));
        job->setProperties({"getetag"});
        int entries = 0;
        connect(job, &LsColJob::directoryListingIterated, this, [&] { ++entries; });
        QSignalSpy ok(job, &LsColJob::finishedWithoutError);
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        QString jobError;
        // Starts as true, so the check for false at the end also fails if the handler never ran.
        // False means that the parser's own bound ended the job, and not the one on the size of
        // the reply.
        bool tooLarge = true;
        connect(job, &LsColJob::finishedWithError, this, [&] {
            jobError = job->errorString();
            tooLarge = job->replyTooLarge();
        });
        job->start();
        // The listing streams through libcurl, whose reply holds what the parser has not
        // taken yet: the bound must hold there too.
        QVERIFY(qobject_cast<CurlReply *>(job->reply()));
        QVERIFY(failed.wait(300000));
        f.server.closeConnections();
        QCOMPARE(ok.count(), 0);
        QVERIFY2(jobError.contains(error), qPrintable(jobError));
        QVERIFY(!tooLarge);
        // No more entries than the parser's limit may have been signalled, also in the row whose
        // error is about the number of entries.
        QVERIFY(entries <= LsColXMLParser::maxEntries());
    }

    void testJobsThatReadRepliesWholeAreBounded()
    {
        Fixture f;
        const QString p = QStringLiteral("/x");
        // None of these jobs is started, so none deletes itself and the vector owns them. MkColJob
        // and DeleteJob are listed twice because each has one constructor for a path and one for a
        // URL, and both have to set the bound.
        const std::vector<std::unique_ptr<AbstractNetworkJob>> bounded = [&] {
            std::vector<std::unique_ptr<AbstractNetworkJob>> jobs;
            jobs.emplace_back(new PropfindJob(f.account, p));
            jobs.emplace_back(new RequestEtagJob(f.account, p));
            jobs.emplace_back(new ProppatchJob(f.account, p));
            jobs.emplace_back(new MkColJob(f.account, p));
            jobs.emplace_back(new MkColJob(f.account, f.server.url(p), {}));
            jobs.emplace_back(new EntityExistsJob(f.account, p));
            jobs.emplace_back(new DeleteJob(f.account, p));
            jobs.emplace_back(new DeleteJob(f.account, f.server.url(p)));
            jobs.emplace_back(new DeleteApiJob(f.account, p));
            jobs.emplace_back(new SimpleApiJob(f.account, p));
            jobs.emplace_back(new JsonApiJob(f.account, p));
            return jobs;
        }();
        for (const auto &job : bounded) {
            // The class name in the message tells which job of the list has no bound or another
            // one.
            QVERIFY2(job->maxReplySize() == AbstractNetworkJob::wholeReplyLimit(), job->metaObject()->className());
        }
        QCOMPARE(LsColJob(f.account, p).maxReplySize(), AbstractNetworkJob::listingReplyLimit());
        QCOMPARE(LsColJob(f.account, f.server.url(p)).maxReplySize(), AbstractNetworkJob::listingReplyLimit());
    }

    void testAnnouncedOversizeIsRefusedAtOnce()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            Response r;
            r.status = 207;
            r.headers = {{"Content-Type", xmlType}};
            // The body has 4096 bytes and the limit below is 1024. A complete reply of known size
            // is refused here, whereas the endless replies above are stopped on the way.
            r.body = QByteArray(4096, ' ');
            return r;
        });
        auto job = new PropfindJob(f.account, QStringLiteral("f"));
        job->setMaxReplySize(1024);
        job->setProperties({"getetag"});
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        bool tooLarge = false;
        connect(job, &PropfindJob::finishedWithError, this, [&] { tooLarge = job->replyTooLarge(); });
        job->start();
        QVERIFY(failed.wait(20000));
        QVERIFY(tooLarge);
    }

    void testRequestEtagJob()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) {
            auto r = multistatus(
                R"(<d:multistatus xmlns:d="DAV:"><d:response><d:propstat><d:prop><d:getetag>W/"a-gzip"</d:getetag></d:prop></d:propstat></d:response><d:response><d:propstat><d:prop><d:getetag>"b"</d:getetag></d:prop></d:propstat></d:response></d:multistatus>)");
            // The date is passed on with the etag, so the reply needs a Date header with a known
            // value; the check below expects it as UTC.
            r.headers.append(qMakePair(QByteArray("Date"), QByteArray("Sat, 12 Dec 2026 10:00:00 GMT")));
            return r;
        });
        auto job = new RequestEtagJob(f.account, QStringLiteral("dir"));
        QSignalSpy etag(job, &RequestEtagJob::etagRetrieved);
        QSignalSpy result(job, &RequestEtagJob::finishedWithResult);
        job->start();
        QVERIFY(result.wait(20000));
        // The etags of all the responses are joined in order. Each is cleaned first: W/"a-gzip"
        // gives a, "b" gives b, and the result is "ab".
        QCOMPARE(etag.first().at(0).toByteArray(), QByteArray("ab"));
        QCOMPARE(etag.first().at(1).toDateTime(), QDateTime(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC));

        f.server.setHandler([](const TinyHttpServer::Request &) { return withStatus(404, "Not Found"); });
        auto missing = new RequestEtagJob(f.account, QStringLiteral("gone"));
        // Begins as a success with a made-up value. The failed result has to replace it, so the
        // check cannot pass on an untouched default.
        HttpResult<QByteArray> outcome(QByteArray("unset"));
        connect(
            missing, &RequestEtagJob::finishedWithResult, this, [&](const HttpResult<QByteArray> &r) { outcome = r; });
        QSignalSpy missingDone(missing, &RequestEtagJob::finishedWithResult);
        missing->start();
        QVERIFY(missingDone.wait(20000));
        QVERIFY(!outcome);
        QCOMPARE(outcome.error().code, 404);
    }

    void testParseEtag_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // The weak marker, the quotes and the -gzip suffix are all removed, so an etag stays the
        // same whether or not the server compressed the reply.
        QTest::newRow("weak gzip quoted") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        // A lone quotation mark is both the first and the last character. It is not a pair, so it
        // is left as it is.
        QTest::newRow("single quote char") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("empty") << QByteArray("") << QByteArray();
        // The suffix is removed as often as it occurs and not just once.
        QTest::newRow("double gzip") << QByteArray("x-gzip-gzip") << QByteArray("x");
        // Blanks are not trimmed, so the quotes are not at the ends of the text and stay too.
        QTest::newRow("spaces kept") << QByteArray(" \"a\" ") << QByteArray(" \"a\" ");
    }

    void testParseEtag()
    {
        QFETCH(QByteArray, input);
        QTEST(parseEtag(input.constData()), "expected");
        // Checked in each row although it does not depend on the data: a missing header may reach
        // this function as a null pointer.
        QCOMPARE(parseEtag(nullptr), QByteArray());
    }

    void testSmallWebDavJobs()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &request) {
            if (request.verb == "MKCOL" && request.target.endsWith("exists")) {
                return withStatus(405, "Method Not Allowed");
            }
            if (request.verb == "DELETE") {
                return withStatus(204, "No Content");
            }
            return withStatus(201, "Created");
        });

        // With a full URL the job uses it as it is, outside the user's DAV folder, and sends the
        // extra headers given by the caller. The path form below is placed in that folder instead.
        auto mkcol =
            new MkColJob(f.account, f.server.url(QStringLiteral("/abs/dir")), {{"X-B", "2"}, {"Content-Length", "0"}});
        QSignalSpy mkcolOk(mkcol, &MkColJob::finishedWithoutError);
        mkcol->start();
        QVERIFY(mkcolOk.wait(20000));
        QCOMPARE(f.server.requests().last().target, QByteArray("/abs/dir"));
        QCOMPARE(f.server.requests().last().headers.value("x-b"), QByteArray("2"));

        auto existing = new MkColJob(f.account, QStringLiteral("exists"));
        QSignalSpy mkcolError(existing, &MkColJob::finishedWithError);
        existing->start();
        QVERIFY(mkcolError.wait(20000));

        auto del = new DeleteJob(f.account, QStringLiteral("folder/file.txt"));
        // The token travels in the e2e-token header. The DeleteJob without a token further down
        // must not send that header at all.
        del->setFolderToken("token-1");
        QSignalSpy deleted(del, &DeleteJob::finishedSignal);
        del->start();
        QVERIFY(deleted.wait(20000));
        QCOMPARE(f.server.requests().last().verb, QByteArray("DELETE"));
        QCOMPARE(f.server.requests().last().target, QByteArray("/remote.php/dav/files/alice/folder/file.txt"));
        QCOMPARE(f.server.requests().last().headers.value("e2e-token"), QByteArray("token-1"));

        auto delUrl = new DeleteJob(f.account, f.server.url(QStringLiteral("/uploads/alice/123")));
        QSignalSpy deletedUrl(delUrl, &DeleteJob::finishedSignal);
        delUrl->start();
        QVERIFY(deletedUrl.wait(20000));
        QCOMPARE(f.server.requests().last().target, QByteArray("/uploads/alice/123"));
        QVERIFY(!f.server.requests().last().headers.contains("e2e-token"));

        auto apiDelete = new DeleteApiJob(f.account, QStringLiteral("x"));
        QSignalSpy apiResult(apiDelete, &DeleteApiJob::result);
        apiDelete->start();
        QVERIFY(apiResult.wait(20000));
        // DeleteApiJob passes on the HTTP status, here 204, and no code from a body, since there
        // is none.
        QCOMPARE(apiResult.first().at(0).toInt(), 204);
        QCOMPARE(f.server.requests().last().headers.value("ocs-apirequest"), QByteArray("true"));

        auto exists = new EntityExistsJob(f.account, QStringLiteral("status.php"));
        QSignalSpy existsSpy(exists, &EntityExistsJob::exists);
        exists->start();
        QVERIFY(existsSpy.wait(20000));
        QCOMPARE(f.server.requests().last().verb, QByteArray("HEAD"));
        // The path is taken from the account's root and not from the user's DAV folder, unlike the
        // path of DeleteJob above.
        QCOMPARE(f.server.requests().last().target, QByteArray("/status.php"));
    }

    void testPrivateLinkFallsBackWhenPropfindFails()
    {
        Fixture f;
        f.server.setHandler([](const TinyHttpServer::Request &) { return withStatus(500, "Internal Server Error"); });
        // The object that serves as context for both callbacks. It is declared before the list
        // they write to and lives until the end of the test, as does the list.
        QObject target;
        QStringList links;
        fetchPrivateLinkUrl(
            f.account, QStringLiteral("f"), QByteArray(), &target, [&](const QString &link) { links << link; });
        fetchPrivateLinkUrl(f.account, QStringLiteral("f"), "42", &target, [&](const QString &link) { links << link; });
        // The two requests run side by side and may be answered in either order, so the test waits
        // for both and then looks for each link without relying on its position.
        QTRY_COMPARE_WITH_TIMEOUT(links.size(), 2, 20000);
        // Without a file id no link can be made up, so the callback still comes, but with an empty
        // string. With the id "42" the link /index.php/f/42 is built without help from the server.
        QVERIFY(links.contains(QString()));
        QVERIFY(links.contains(f.server.url(QStringLiteral("/index.php/f/42")).toString()));
    }

    void testUserIdFetchOnFreshCredentials_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("davUser");
        QTest::newRow("found") << QByteArray(R"({"ocs":{"meta":{"statuscode":100},"data":{"id":"real-id"}}})")
                               << QStringLiteral("real-id");
        // The OCS code reports a failure although the HTTP status is 200. No user id is stored
        // then, and davUser() goes on giving the login name.
        QTest::newRow("failure keeps the user")
            << QByteArray(R"({"ocs":{"meta":{"statuscode":997},"data":[]}})") << QString();
    }

    void testUserIdFetchOnFreshCredentials()
    {
        QFETCH(QByteArray, body);
        // Built by hand and not with a Fixture, because a Fixture sets the DAV user at once, and
        // with a known user there is no request to test.
        TinyHttpServer server;
        QVERIFY(server.start());
        server.setHandler([&](const TinyHttpServer::Request &) {
            return withStatus(200, "OK", {{"Content-Type", "application/json"}}, body);
        });
        auto account = Account::create();
        account->setUrl(server.url(QStringLiteral("/")));
        auto creds = new TestCredentials(QStringLiteral("login-name"), QStringLiteral("pw"));
        account->setCredentials(creds);
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        creds->fetchFromKeychain();
        QVERIFY(fetched.wait(20000));
        QCOMPARE(server.requests().first().target, QByteArray("/ocs/v1.php/cloud/user?format=json"));
        QFETCH(QString, davUser);
        QCOMPARE(account->davUser(), davUser.isEmpty() ? QStringLiteral("login-name") : davUser);

        // Once known, no further request.
        account->setDavUser(QStringLiteral("known"));
        creds->fetchFromKeychain();
        // The second signal is already there without a wait: with the user known, nothing has to
        // be asked of the server and the fetch completes at once.
        QCOMPARE(fetched.count(), 2);
        QCOMPARE(server.requests().size(), 1);
    }

    void testUserIdCannotLeaveItsFolderOnTheWire()
    {
        Fixture f;
        f.account->setDavUser(QStringLiteral("../bob"));
        auto job = new LsColJob(f.account, QStringLiteral("/"));
        job->setProperties({"getetag"});
        QSignalSpy failed(job, &LsColJob::finishedWithError);
        job->start();
        QVERIFY(failed.wait(20000));
        const QByteArray target = f.server.requests().first().target;
        // The user id must fill exactly one path segment. In /remote.php/dav/files/<user>/ there
        // are five slashes; a slash from the id that got through unescaped would make a sixth.
        QVERIFY2(target.startsWith("/remote.php/dav/files/") && !target.contains("/../") && target.count('/') == 5,
            target.constData());
    }
};

// Runs the slots under a QCoreApplication, without a GUI. It also takes slot names from the
// command line, which testEnvironment uses to start one slot in a child. The moc file is included
// below because classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestNetworkJobs)
#include "testnetworkjobs.moc"
