#pragma once

#include "items/syncfileitem.h"
#include "networkjobs/abstractnetworkjob.h"

class QXmlStreamReader;

namespace TBK {

class SyncJournalDb;
class SyncJournalFileRecord;

/// Locks or unlocks one file on the server, keeps the lock state the server
/// returns in the file's journal record and makes the local copy read-only
/// while somebody else (or an application) holds the lock.
class VEDURAZER_EXPORT LockFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path,
        const QString &remoteSyncPathWithTrailingSlash, const QString &localSyncPath,
        const SyncFileItem::LockStatus requestedLockState, const SyncFileItem::LockOwnerType lockOwnerType,
        QObject *parent = nullptr);
    void start() override;

signals:
    void finishedWithError(int httpErrorCode, const QString &errorString, const QString &lockOwnerName);
    void finishedWithoutError();

protected:
    bool finished() override;

private:
    void resetState();
    SyncJournalFileRecord handleReply();
    void decodeStartElement(QXmlStreamReader &reader);

    SyncJournalDb *_journal = nullptr;
    SyncFileItem::LockStatus _requestedLockState = SyncFileItem::LockedItem;
    SyncFileItem::LockOwnerType _requestedLockOwnerType = SyncFileItem::UserLock;

    int _lockStatus = 0;
    int _lockOwnerType = 0;
    QString _userDisplayName;
    QString _editorName;
    QString _userId;
    QByteArray _etag;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    bool _lockDataPlausible = true;
    QString _remoteSyncPathWithTrailingSlash;
    QString _localSyncPath;
};

} // namespace TBK
