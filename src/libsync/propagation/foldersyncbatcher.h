#pragma once

#include "vedurazerlib.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace TBK {

/// Makes the renames into a folder durable in batches: a download that renamed its file
/// into place asks for a sync of the folder, and one `fsync` of the folder on the global
/// thread pool serves every rename made before it started. Downloads that arrive while a
/// folder's sync waits for the pool (a busy disk) join it, instead of each paying for
/// one of their own; none is answered before a sync that began after its request ended.
///
/// Used on one thread (the propagator's); the callbacks run there.
class VEDURAZER_EXPORT FolderSyncBatcher : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const QString &error)>;

    explicit FolderSyncBatcher(QObject *parent = nullptr);
    ~FolderSyncBatcher() override;

    /// Syncs the folder holding @p path; @p done gets an empty text, or the error, once a
    /// sync of that folder that started after this call has ended. Nothing is called once
    /// @p context is gone.
    void syncParentFolder(const QString &path, QObject *context, Done done);

    /// Syncs of folders run so far (each serving one or more requests).
    int syncCount() const { return _syncCount; }

private:
    struct Batch;
    QHash<QString, std::shared_ptr<Batch>> _waiting; // by folder; not yet started (or just started)
    int _syncCount = 0;
};

} // namespace TBK
