#pragma once

#include "propagation/propagateuploadfilecommon.h"

namespace TBK {

/// Uploads a file as one PUT, or for a file needing more than one chunk as
/// chunking version 1: one PUT per chunk under a suffixed name, assembled by the
/// server when the last one arrives; progress is kept so a later run resumes.
class VEDURAZER_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override;

public slots:
    void abort(TBK::PropagatorJob::AbortType abortType) override;

private slots:
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    qint64 chunkSize() const;

    int _startChunk = 0;
    int _currentChunk = 0;
    int _chunkCount = 0;
    uint _transferId = 0;
};

} // namespace TBK
