#pragma once

#include <QString>

namespace TBK {

class Folder;
class RequestEtagJob;

/**
 * What a folder asks of the scheduler that runs it: to be queued, to have its ETag
 * request run in turn, and to be synced again once a file the engine found locked is
 * released. The folder is given it when it is made; it outlives the folder.
 */
class SyncSchedulerInterface
{
public:
    virtual ~SyncSchedulerInterface() = default;

    /// Queues @p folder behind the others, unless it is queued already or cannot sync.
    virtual void scheduleFolder(Folder *folder) = 0;
    /// Queues @p folder and starts the next run without the usual pause.
    virtual void scheduleFolderForImmediateSync(Folder *folder) = 0;
    /// Runs @p job when no other folder's ETag request runs.
    virtual void scheduleEtagJob(RequestEtagJob *job) = 0;
    /// Syncs the folder of @p path again once no program holds the file open.
    virtual void syncOnceFileUnlocks(const QString &path) = 0;
    virtual void setSyncEnabled(bool enabled) = 0;
};

} // namespace TBK
