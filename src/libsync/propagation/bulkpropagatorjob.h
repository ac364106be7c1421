#pragma once

#include "propagation/propagatorjob.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QVector>

#include <deque>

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

private slots:
    void slotStartUpload(const TBK::SyncFileItemPtr &item, const TBK::BulkPropagatorJob::UploadFileInfo &fileInfo,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotPutFinished();

private:
    void startUploadFile(const SyncFileItemPtr &item, const UploadFileInfo &fileInfo);
    void triggerUpload();
    void slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job, const QJsonObject &fullReply);
    void finalizeOneFile(const BulkUploadItem &oneFile);
    void done(const SyncFileItemPtr &item, SyncFileItem::Status status, const QString &errorString,
        ErrorCategory category = ErrorCategory::Generic);
    void checkResettingErrors(const SyncFileItemPtr &item) const;
    QMap<QByteArray, QByteArray> uploadHeaders(const SyncFileItemPtr &item) const;
    void checkPropagationIsDone();
    bool isCompleted(const SyncFileItemPtr &item) const { return _completed.contains(item.data()); }

    std::deque<SyncFileItemPtr> _waitingItems;
    QVector<PutMultiFileJob *> _runningRequests;
    QSet<QString> _filesAwaitingChecksum;
    QVector<BulkUploadItem> _readyFiles;
    qint64 _bytesReported = 0;
    SyncFileItem::Status _jobStatus = SyncFileItem::NoStatus;
    QSet<const SyncFileItem *> _completed;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::BulkPropagatorJob::UploadFileInfo)
