#pragma once

#include "davhandler.h"
#include "devserverexchange.h"
#include "devserverstore.h"

#include <QHash>
#include <QJsonObject>

#include <mutex>

namespace TBK {

/// Uploads beyond a plain PUT: chunked uploads (chunks named "-chunking-" beside the
/// target, and upload collections under /remote.php/dav/uploads/<user>/), bulk uploads
/// and the asynchronous completion of uploads with a job to poll. Chunks are kept as
/// files in the data folder and assembled by streaming, so big uploads never sit in memory.
class UploadHandler
{
public:
    UploadHandler(DevServerStore &store, DavHandler &dav);

    /// Puts back the chunks of assemblies that an earlier run left unfinished, so that
    /// sending the last chunk again completes them. Call once the store is open.
    void recover();

    /// When on, uploads that complete a file answer 202 with a job whose status the client
    /// polls; the job reports "started" for the first `pollsBeforeDone` polls.
    void setAsync(bool on, int pollsBeforeDone = 0);

    /// PUT into a user's file tree: a plain upload or a chunk of a "-chunking-" upload.
    DevServerReply put(const DevServerRequest &request, const QString &user, const QString &relPath);
    /// A request under /remote.php/dav/uploads/<user>/; `rest` are the segments after the user.
    DevServerReply uploads(const DevServerRequest &request, const QString &user, const QStringList &rest);
    /// POST /remote.php/dav/bulk.
    DevServerReply bulk(const DevServerRequest &request, const QString &user);
    /// GET of a job's status URL.
    DevServerReply jobStatus(const QString &user, const QString &jobId);

    /// Writes `parts` one after another into `target`, streaming.
    static bool concatenate(const QStringList &parts, const QString &target, QString *error);

private:
    DevServerReply chunkV1(const DevServerRequest &request, const QString &user, const QString &target,
        const QString &transfer, int count, int index);
    DevServerReply assembleV2(const DevServerRequest &request, const QString &user, const QString &dir);
    DevServerReply listV2(const DevServerRequest &request, const QString &user, const QString &id, const QString &dir);
    QString transferDir(const QString &user, const QString &id) const;
    /// The reply of an upload that completed a file, or in asynchronous mode a 202 with a
    /// job that tells the same outcome.
    DevServerReply finished(const QString &user, DevServerReply reply);

    DevServerStore &_store;
    DavHandler &_dav;

    struct Job
    {
        QString user;
        QJsonObject result;
        int pollsLeft = 0;
    };
    std::mutex _mutex;
    bool _async = false;
    int _pollsBeforeDone = 0;
    QHash<QString, Job> _jobs;
    QStringList _jobOrder;
};

} // namespace TBK
