#pragma once

#include "propagation/propagatorjob.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QVector>

#include <deque>
#include <memory>
#include <vector>

namespace TBK {

class PutMultiFileJob;

/// Uploads the small files the propagator kept back, up to 100 per POST to the
/// server's bulk endpoint. Every item it is given ends as done or failed within
/// the run; a file that fails goes on the bulk-upload blacklist and is uploaded
/// on its own next run.
class VEDURAZER_EXPORT BulkPropagatorJob : public PropagatorJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
        QString _file;
        QString _path;
        qint64 _size = 0;
    };

    struct BulkUploadItem
    {
        SyncFileItemPtr _item;
        UploadFileInfo _fileInfo;
        QString _remotePath;
        QString _localPath;
        qint64 _fileSize = 0;
        QMap<QByteArray, QByteArray> _headers;
    };

    static constexpr int batchSize = 100;

    BulkPropagatorJob(TamberlyPropagator *propagator, const std::deque<SyncFileItemPtr> &items);

    bool scheduleSelfOrChild() override;

private:
    /// Up to `batchSize` files on their way: checksummed, then sent in one POST.
    struct Batch
    {
        QSet<QString> awaitingChecksum;
        QVector<BulkUploadItem> ready;
        PutMultiFileJob *request = nullptr; // while its POST is in flight
    };

    void slotStartUpload(Batch *batch, const SyncFileItemPtr &item, const UploadFileInfo &fileInfo,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotPutFinished(Batch *batch);
    void startUploadFile(Batch *batch, const SyncFileItemPtr &item, const UploadFileInfo &fileInfo);
    /// Sends the batch once all its files are checksummed, or drops it when it has nothing
    /// left to send.
    void advance(Batch *batch);
    void triggerUpload(Batch *batch);
    /// How many batches may be prepared or sent at once: each POST is one transfer, and
    /// together with the propagator's other jobs they stay within its transfer limit.
    int maximumBatches() const;
    void slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fullReply);
    void finalizeOneFile(const BulkUploadItem &oneFile);
    void done(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString,
        ErrorCategory category = ErrorCategory::Generic);
    void checkResettingErrors(const SyncFileItemPtr &item) const;
    QMap<QByteArray, QByteArray> uploadHeaders(const SyncFileItemPtr &item) const;
    void checkPropagationIsDone();
    bool isCompleted(const SyncFileItemPtr &item) const { return _completed.contains(item.data()); }

    std::deque<SyncFileItemPtr> _waitingItems;
    std::vector<std::unique_ptr<Batch>> _batches;
    qint64 _bytesReported = 0;
    SyncFileItem::Status _jobStatus = SyncFileItem::NoStatus;
    QSet<const SyncFileItem *> _completed;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::BulkPropagatorJob::UploadFileInfo)
