#pragma once

#include "vedurazerlib.h"

#include "items/syncenginetypes.h"
#include "items/syncfileitem.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

namespace TBK {

/// Progress of one sync run of one folder: its phase, files and bytes done out of how
/// many, the running items with their own byte counts, and speed and time estimates.
/// The engine owns one for its life and resets it at the start of every run. Everything
/// runs on the engine's thread; receivers get it by reference and must not keep it.
class VEDURAZER_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT
public:
    ProgressInfo();

    enum Status {
        Preparing = 0,
        Discovering = 1,
        Reconciling = 2,
        Propagating = 3,
        Completed = 4,
    };
    Q_ENUM(Status)

    struct Estimates
    {
        qint64 bandwidth = 0; // per second: bytes, or files when no byte total is known
        quint64 etaMsec = 0; // 0 when no rate is known
    };

    /// One counter with a smoothed rate.
    class VEDURAZER_EXPORT Progress
    {
    public:
        qint64 completed() const { return _completed; }
        qint64 remaining() const { return _total - _completed; }
        Estimates estimates() const;

        double _ratePerSecond = 0;
        qint64 _lastSampled = 0;
        double _warmUp = 1.0;
        qint64 _completed = 0;
        qint64 _total = 0;

    private:
        friend class ProgressInfo;
        /// Never above the total; the last sample follows the value down.
        void setCompleted(qint64 value);
        /// One estimate tick: blends the last second's amount into the smoothed rate.
        void update();
    };

    struct ProgressItem
    {
        SyncFileItem _item;
        Progress _counter;
    };

    void reset();
    void startEstimateUpdates();
    bool isUpdatingEstimates() const { return _estimateTimer.isActive(); }

    /// The engine calls this for each item that joins the run.
    void adjustTotalsForFile(const SyncFileItem &item);
    /// Byte progress of a running item.
    void setProgressItem(const SyncFileItem &item, qint64 completed);
    void setProgressComplete(const SyncFileItem &item);

    Status status() const { return _status; }
    void setStatus(Status status) { _status = status; }
    qint64 totalFiles() const { return _fileCounter._total; }
    qint64 completedFiles() const { return _fileCounter._completed; }
    qint64 currentFile() const { return completedFiles() + _runningItems.size(); }
    qint64 totalSize() const { return _sizeCounter._total; }
    qint64 completedSize() const { return _sizeCounter._completed; }

    Estimates fileProgress(const SyncFileItem &item) const;
    Estimates totalProgress() const;
    /// The remaining time if the rest went at the best speeds seen so far.
    quint64 optimisticEta() const;
    bool trustEta() const;

    /// Whether the item's bytes count towards the byte totals.
    static bool isSizeDependent(const SyncFileItem &item);
    /// Whether the item counts at all (instructions that transfer or change something).
    static bool shouldCountProgress(const SyncFileItem &item);

    Status _status = Preparing;
    QHash<QString, ProgressItem> _runningItems;
    SyncFileItem _lastFinishedItem;
    QString _discoveringRemoteFolder;
    QString _discoveringLocalFolder;

public slots:
    void updateEstimates();

private:
    void recomputeCompletedSize();

    QTimer _estimateTimer;
    Progress _sizeCounter;
    Progress _fileCounter;
    qint64 _bytesOfFinishedItems = 0;
    double _peakFilesPerSecond = 10.0;
    double _peakBytesPerSecond = 2000000.0;
};

/// Texts and classes of an item's instruction and status for display.
namespace Progress {
VEDURAZER_EXPORT QString asActionString(const SyncFileItem &item);
VEDURAZER_EXPORT QString asResultString(const SyncFileItem &item);
VEDURAZER_EXPORT bool isWarningKind(SyncFileItem::Status status);
VEDURAZER_EXPORT bool isIgnoredKind(SyncFileItem::Status status);
} // namespace Progress

/// The one place the GUI listens to for progress, completed items and errors of all
/// folders, each tagged with the folder's alias. Lives until the process ends.
class VEDURAZER_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT
    friend class Folder; // the GUI's folder objects feed setProgressInfo
public:
    static ProgressDispatcher *instance();
    ~ProgressDispatcher() override;

signals:
    void progressInfo(const QString &folder, const TBK::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const TBK::SyncFileItemPtr &item, TBK::ErrorCategory category);
    void syncError(const QString &folder, const QString &message, TBK::ErrorCategory category);
    void addErrorToGui(const QString &folder, TBK::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, TBK::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

public:
    /// Emits progressInfo unless the folder alias is empty. Public so the command-line
    /// program and tests can feed it as the GUI's folder objects do.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

private:
    explicit ProgressDispatcher(QObject *parent = nullptr);
    static ProgressDispatcher *_instance;
};

} // namespace TBK
