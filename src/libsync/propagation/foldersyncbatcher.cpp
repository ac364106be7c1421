#include "propagation/foldersyncbatcher.h"

#include "filesystembase.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <mutex>
#include <utility>
#include <vector>

namespace TBK {

struct FolderSyncBatcher::Batch
{
    QString folder;
    QString path; // one of the paths in the folder: the sync names the folder by it
    // Guarded by `mutex` until the sync starts; after that only the owner's thread reads.
    std::mutex mutex;
    bool started = false;
    std::vector<std::pair<QPointer<QObject>, Done>> waiters;
};

FolderSyncBatcher::FolderSyncBatcher(QObject *parent)
    : QObject(parent)
{ }

FolderSyncBatcher::~FolderSyncBatcher() = default;

void FolderSyncBatcher::syncParentFolder(const QString &path, QObject *context, Done done)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (const auto batch = _waiting.value(folder)) {
        std::lock_guard<std::mutex> lock(batch->mutex);
        if (!batch->started) {
            // Its sync begins later than this rename: it covers it.
            batch->waiters.emplace_back(context, std::move(done));
            return;
        }
    }
    auto batch = std::make_shared<Batch>();
    batch->folder = folder;
    batch->path = path;
    batch->waiters.emplace_back(context, std::move(done));
    _waiting.insert(folder, batch);
    ++_syncCount;

    // The watcher is this object's child: when this object goes, no answer comes.
    auto *watcher = new QFutureWatcher<QString>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, batch] {
        watcher->deleteLater();
        if (_waiting.value(batch->folder) == batch) {
            _waiting.remove(batch->folder);
        }
        const QString error = watcher->result();
        for (auto &waiter : batch->waiters) {
            if (waiter.first) {
                waiter.second(error);
            }
        }
    });
    watcher->setFuture(QtConcurrent::run([batch] {
        {
            std::lock_guard<std::mutex> lock(batch->mutex);
            batch->started = true;
        }
        QString error;
        if (FileSystem::syncParentFolder(batch->path, &error)) {
            return QString();
        }
        // A failure always says something.
        return error.isEmpty() ? QStringLiteral("Local disk error") : error;
    }));
}

} // namespace TBK
