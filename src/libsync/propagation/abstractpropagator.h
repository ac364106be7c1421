#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"
#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"

#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>

#include <functional>

namespace TBK {

class AbstractPropagator;
class ServerCase;
class SyncJournalDb;
class SyncOptions;
struct PropagatorParams;

using PropagatorFactory = std::function<QSharedPointer<AbstractPropagator>(const PropagatorParams &)>;

/// What the sync engine needs of the object that carries out a run's items.
///
/// Seam for the propagation code: the propagator (TBK::TamberlyPropagator) derives from
/// this class, emits these signals (it must not declare its own signals of the same
/// names) and is created through SyncEngine's propagator factory, see
/// SyncEngine::setDefaultPropagatorFactory() or setDefaultFactory(). The engine holds it by shared pointer from
/// the end of reconcile until the run is finalised; it has no QObject parent.
///
/// Contract: after start() the propagator emits itemCompleted() once per item it
/// finishes, and finished() exactly once (also after abort()).
class VEDURAZER_EXPORT AbstractPropagator : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~AbstractPropagator() override;

    /// The factory every new engine starts with (SyncEngine::setDefaultPropagatorFactory
    /// sets it too); empty until the propagation code installs its propagator.
    static void setDefaultFactory(PropagatorFactory factory);
    static PropagatorFactory defaultFactory();

    /// Takes the run's items (sorted: a folder comes directly before its content).
    virtual void start(SyncFileItemVector &&items) = 0;
    virtual void abort() = 0;
    virtual void setSyncOptions(const SyncOptions &options) = 0;
    virtual void setNetworkLimits(int upload, int download) = 0;
    /// Whether the propagation asks for another run (a file changed while it was sent, ...).
    virtual bool anotherSyncNeeded() const = 0;
    /// Whether the run found its sync root's server folder end-to-end encrypted meanwhile.
    virtual bool syncRootSeenEncrypted() const { return false; }
    /// The names this run wrote in the clear into its sync root that landed there after the
    /// root was encrypted.
    virtual QStringList plainCopiesInEncryptedRoot() const { return {}; }
    /// The absolute local path of a path relative to the sync root.
    virtual QString fullLocalPath(const QString &relativePath) const = 0;

signals:
    void itemCompleted(const TBK::SyncFileItemPtr &item, TBK::ErrorCategory category);
    void progress(const TBK::SyncFileItem &item, qint64 bytes);
    void finished(TBK::SyncFileItem::Status status);
    void seenLockedFile(const QString &fileName);
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();
    void newItem(const TBK::SyncFileItemPtr &item);
};

/// What a propagator is made from.
struct PropagatorParams
{
    AccountPtr account;
    QString localPath; // ends with "/"
    QString remotePath;
    SyncJournalDb *journal = nullptr;
    /// Lives as long as the engine; the propagator may keep the pointer.
    QSet<QString> *bulkUploadBlackList = nullptr;
    /// Wall-clock time (ms since the epoch) the run's discovery began; 0 when unknown.
    /// What changed on the disk after it was not seen by discovery.
    qint64 discoveryStartMSecs = 0;
    /// What the run learned of the letters the server takes for one; lives as long as the
    /// engine. Null: the server is taken to tell every case apart.
    const ServerCase *serverCase = nullptr;
};

} // namespace TBK
