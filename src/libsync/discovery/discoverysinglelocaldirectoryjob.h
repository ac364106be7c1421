#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "dodadenums.h"
#include "items/syncfileitem.h"

#include <QObject>
#include <QRunnable>
#include <QSharedPointer>
#include <QVector>

namespace TBK {

class Vfs;

/// One entry of a local listing.
struct LocalInfo
{
    QString name;
    qint64 modtime = 0;
    qint64 size = 0;
    quint64 inode = 0;
    qint64 changeTime = 0; // status change, nanoseconds since the epoch
    DOdadEnums::ItemType type = DOdadEnums::ItemTypeSkip;
    bool isDirectory = false;
    bool isHidden = false;
    bool isVirtualFile = false;
    bool isSymLink = false;
    bool isMetadataMissing = false;

    bool isValid() const { return !name.isNull(); }
};

/// Lists one local directory on a pool thread. Created without a parent and handed to
/// QThreadPool::globalInstance(), which deletes it after run(). run() ends with exactly
/// one of finished(), finishedFatalError() or finishedNonFatalError(); results reach the
/// receivers on their own thread (queued).
class VEDURAZER_EXPORT DiscoverySingleLocalDirectoryJob : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit DiscoverySingleLocalDirectoryJob(
        const AccountPtr &account, const QString &localPath, const QSharedPointer<Vfs> &vfs, QObject *parent = nullptr);

    void run() override;

signals:
    void finished(const QVector<TBK::LocalInfo> &result);
    void finishedFatalError(const QString &errorString);
    void finishedNonFatalError(const QString &errorString);
    /// An entry that is only reported (its name is not valid UTF-8); its `_file` is the
    /// entry's name alone.
    void itemDiscovered(const TBK::SyncFileItemPtr &item);
    void childIgnored(bool b);

private:
    QString _localPath;
    AccountPtr _account;
    // Shared, not borrowed: the listing runs on a pool thread and may outlive the run
    // (an aborted or failed discovery does not wait for it).
    QSharedPointer<Vfs> _vfs;
};

} // namespace TBK

Q_DECLARE_METATYPE(TBK::LocalInfo)
