#pragma once

#include "davhandler.h"
#include "devserverexchange.h"
#include "devserverstore.h"

#include <QHash>
#include <QJsonObject>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace TBK {

/// Uploads beyond a plain PUT: chunked uploads (chunks named "-chunking-" beside the
/// target, and upload collections under /remote.php/dav/uploads/<user>/), bulk uploads
/// and the asynchronous completion of uploads with a job to poll. Chunks are kept as
/// files in the data folder and assembled by streaming, so big uploads never sit in memory.
class UploadHandler
{
public:
    UploadHandler(DevServerStore &store, DavHandler &dav);
    /// Waits until the chunk folders of completed uploads are removed.
    ~UploadHandler();
    UploadHandler(const UploadHandler &) = delete;
    UploadHandler &operator=(const UploadHandler &) = delete;

    /// Puts back the chunks of assemblies that an earlier run left unfinished, so that
    /// sending the last chunk again completes them, and removes the chunk folders of
    /// completed uploads that it had not removed yet. Call once the store is open.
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

    /// A stored chunk: its file, its size when listed and the offset its upload announced (-1: none).
    struct Chunk
    {
        QString file;
        qint64 size = -1;
        qint64 offset = -1;
    };
    /// Writes `parts` one after another into `target`, streaming; fails when a part does
    /// not have the size it was listed with.
    static bool concatenate(const QVector<Chunk> &parts, const QString &target, QString *error);
    /// The number of an upload collection's chunk ("00001" is 1), -1 for any other name.
    static qint64 chunkNumber(const QString &name);

private:
    DevServerReply chunkV1(const DevServerRequest &request, const QString &user, const QString &target,
        const QString &transfer, int count, int index);
    DevServerReply assembleV2(const DevServerRequest &request, const QString &user, const QString &dir);
    DevServerReply listV2(const DevServerRequest &request, const QString &user, const QString &id, const QString &dir);
    QString transferDir(const QString &user, const QString &id) const;
    /// Makes the chunks in `dir` this request's to assemble; waits while another request
    /// assembles them. False with the answer to give when they are not to be assembled
    /// here: the earlier request's answer when it completed the file.
    bool claim(const QString &dir, DevServerReply *done);
    /// Ends a claim: the chunks are removed when the assembly stored the file, and kept
    /// for another try otherwise.
    void release(const QString &dir, const DevServerReply &reply);
    /// Puts a chunk in place unless the chunks are being assembled.
    bool storeChunk(const QString &dir, const QString &name, const QString &bodyFile,
        const std::optional<qint64> &offset, bool create, DevServerReply *reply);
    static QString offsetFile(const QString &chunk);
    /// Takes the chunk folder of a completed upload out of the tree at once and removes
    /// it on the removal thread, after the answer went out: freeing the blocks of a big
    /// chunk can take longer than assembling the file did.
    void discard(const QString &folder);
    void removeDiscarded();
    /// Checks the chunks (offsets, total against TB-Total-Length), joins them and stores
    /// the result at `destPath` as an upload; the old file stays unless all went well.
    DevServerReply assemble(const DevServerRequest &request, const QString &user, const QString &destPath,
        const QVector<Chunk> &chunks, const std::optional<QByteArray> &ifMatch);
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
    std::condition_variable _assembled; // a claim ended
    QHash<QString, DevServerReply> _results; // answers of completed assemblies, by chunk folder
    QStringList _resultOrder;

    std::mutex _discardMutex; // guards the three members below
    std::condition_variable _discardWake;
    QStringList _discarded; // folders moved below discardDir(), still to be removed
    bool _stopping = false;
    std::thread _remover; // started with the first discarded folder
    quint64 _discardCount = 0; // guarded by _mutex
};

} // namespace TBK
