#pragma once

#include "vedurazerlib.h"

#include <QList>
#include <QObject>
#include <QTimer>

namespace TBK {

class UploadDevice;
class GETFileJob;
class TamberlyPropagator;

/// Throttles the transfers of one run. Upload devices and download jobs
/// register with it; it switches their limited and choked flags and hands
/// them byte quotas: an absolute limit in bytes per second (above 0), or a
/// share of the measured full speed (below 0, the negated percentage).
class VEDURAZER_EXPORT BandwidthManager : public QObject
{
    Q_OBJECT
public:
    explicit BandwidthManager(TamberlyPropagator *p);
    ~BandwidthManager() override;

    qint64 currentUploadLimit() const { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }
    static constexpr qint64 relativeLimitMeasuringTimerIntervalMsec = 2000;
    int relativeDownloadDelayMsec() const { return _relativeDownloadDelayTimer.interval(); }

public slots:
    void registerUploadDevice(TBK::UploadDevice *);
    void unregisterUploadDevice(QObject *);
    void registerDownloadJob(TBK::GETFileJob *);
    void unregisterDownloadJob(QObject *);

    void absoluteLimitTimerExpired();
    void switchingTimerExpired();
    void relativeUploadMeasuringTimerExpired();
    void relativeUploadDelayTimerExpired();
    void relativeDownloadMeasuringTimerExpired();
    void relativeDownloadDelayTimerExpired();

private:
    QTimer _switchingTimer;
    TamberlyPropagator *_propagator;
    QTimer _absoluteLimitTimer;

    // Plain pointers: members leave the lists when they unregister or are destroyed.
    QList<UploadDevice *> _absoluteUploadDeviceList;
    QList<UploadDevice *> _relativeUploadDeviceList;
    QTimer _relativeUploadMeasuringTimer;
    QTimer _relativeUploadDelayTimer;
    UploadDevice *_relativeLimitCurrentMeasuredDevice = nullptr;
    qint64 _relativeUploadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentUploadLimit = 0;

    QList<GETFileJob *> _downloadJobList;
    QTimer _relativeDownloadMeasuringTimer;
    QTimer _relativeDownloadDelayTimer;
    GETFileJob *_relativeLimitCurrentMeasuredJob = nullptr;
    qint64 _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    qint64 _currentDownloadLimit = 0;
};

} // namespace TBK
