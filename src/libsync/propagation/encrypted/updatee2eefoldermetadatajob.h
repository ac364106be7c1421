#pragma once

#include "vedurazerlib.h"

#include "encryption/encryptedfoldermetadatahandler.h"
#include "items/syncfileitem.h"
#include "propagation/propagatorjob.h"

#include <QHash>

#include <memory>

namespace TBK {

class FolderMetadata;

/// A propagator job that runs alone and starts itself on the first scheduling call.
class VEDURAZER_EXPORT E2eeMetadataPropagatorJob : public PropagatorJob
{
    Q_OBJECT
public:
    using PropagatorJob::PropagatorJob;
    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return WaitForFinished; }

public slots:
    virtual void start() = 0;
};

/// Rewrites one encrypted folder's metadata during a run: files dropped by others move
/// into the file list, and a document in an older format is written anew.
class VEDURAZER_EXPORT UpdateE2eeFolderMetadataJob : public E2eeMetadataPropagatorJob
{
    Q_OBJECT
public:
    UpdateE2eeFolderMetadataJob(
        TamberlyPropagator *propagator, const SyncFileItemPtr &item, const QString &encryptedRemotePath);
    ~UpdateE2eeFolderMetadataJob() override;

public slots:
    void start() override;

signals:
    void fileDropMetadataParsedAndAdjusted(const TBK::FolderMetadata *metadata);

private slots:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotUpdateMetadataFinished(int statusCode, const QString &message);
    void unlockFolder(TBK::EncryptedFolderMetadataHandler::UnlockFolderWithResult result);

private:
    void end(SyncFileItem::Status status);
    SyncFileItemPtr _item;
    QString _encryptedRemotePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

/// Migrates a top encrypted folder and the nested folders discovery found outdated to
/// the current metadata format, by adding the account's own user again.
class VEDURAZER_EXPORT UpdateMigratedE2eeMetadataJob : public E2eeMetadataPropagatorJob
{
    Q_OBJECT
public:
    UpdateMigratedE2eeMetadataJob(TamberlyPropagator *propagator, const SyncFileItemPtr &syncFileItem,
        const QString &fullRemotePath, const QString &folderRemotePath);

    /// `encryptedPath`: the nested folder's server path relative to the sync root.
    void addSubJobItem(const QString &encryptedPath, const SyncFileItemPtr &syncFileItem);
    const QString &fullRemotePath() const { return _fullRemotePath; }

public slots:
    void start() override;

private:
    SyncFileItemPtr _item;
    QHash<QString, SyncFileItemPtr> _subJobItems;
    QString _fullRemotePath;
    QString _folderRemotePath;
};

} // namespace TBK
