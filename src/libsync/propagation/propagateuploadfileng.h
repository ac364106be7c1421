#pragma once

#include "propagation/propagateuploadfilecommon.h"

#include <QHash>
#include <QMap>

namespace TBK {

class DeleteJob;

/// Uploads a large file by chunking version 2: an upload folder on the server,
/// numbered chunks into it, then a MOVE of its ".file" to the destination once every
/// chunk has landed. The chunk size follows the measured throughput (a file that the
/// first chunk shows to fit in one chunk is sent again as that one chunk, which the
/// server completes without copying); after that first chunk, several chunks go at once
/// where the server allows it (parallelChunksAllowed) and the propagator has room for
/// them. An interrupted transfer resumes after the unbroken run of chunks already on the
/// server. The file is hashed as the chunks read it.
class VEDURAZER_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override;

    /// The server's upload folder of a transfer of the account.
    static QUrl transferUrl(const AccountPtr &account, uint transferId);
    /// Whether the removal of a transfer's upload folder left nothing behind: removed, or
    /// not there (any other answer keeps it for another attempt).
    static bool transferRemoved(const DeleteJob *job);

protected:
    bool canSendBeforeChecksums() const override { return true; }
    void checksumsReady() override;
    void abandonTransfer(std::function<void()> then) override;

public slots:
    void abort(TBK::PropagatorJob::AbortType abortType) override;

private slots:
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotDeleteJobFinished();
    void slotMkColFinished();
    void slotPutFinished();
    void slotMoveJobFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    struct ServerChunkInfo
    {
        qint64 size = 0;
        QString originalName;
    };

    void startNewUpload();
    void startNextChunk();
    void finishUpload();
    QUrl chunkUrl(int chunk = -1) const;
    QByteArray destinationHeader() const;
    QString moveDestination() const;

    QMap<qint64, ServerChunkInfo> _serverChunks;
    qint64 _sent = 0; // bytes on the server or in chunks started
    qint64 _landed = 0; // bytes of the chunks the server has taken
    QHash<QObject *, qint64> _chunksInFlight; // the PUTs running, with the bytes they sent
    bool _linkMeasured = false; // a chunk of this run went through: more may go at once
    uint _transferId = 0;
    int _currentChunk = 1;
    qint64 _currentChunkSize = 0;
    qint64 _progressReported = 0;
    bool _wholeFileChunk = false; // the next chunk is the rest of the file, whatever the chunk size
    bool _removeJobError = false;
    bool _moveAwaitsChecksums = false;
};

} // namespace TBK
