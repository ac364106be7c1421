#pragma once

#include "devserverexchange.h"

#include <QHash>
#include <QMutex>
#include <QStringList>

namespace TBK {

/**
 * The group-folders app: the folders an administrator mounted for groups, listed by
 * "GET /index.php/apps/groupfolders/folders" ("applicable=1": only the folders the
 * asking user may use). Mount points live in memory only. Thread-safe; the server owns
 * one.
 */
class GroupFoldersHandler
{
public:
    static bool matches(const DevServerRequest &request);
    DevServerReply handle(const DevServerRequest &request) const;

    /// Mounts a group folder at `mountPoint` (kept as given) for the listed users;
    /// returns its id.
    int addGroupFolder(const QString &mountPoint, const QStringList &users);
    /// Renames the group folder `id`; false when there is none.
    bool setMountPoint(int id, const QString &mountPoint);
    void clear();

private:
    struct Entry
    {
        QString mountPoint;
        QStringList users;
    };
    mutable QMutex _mutex;
    QHash<int, Entry> _folders;
    int _nextId = 1;
};

} // namespace TBK
