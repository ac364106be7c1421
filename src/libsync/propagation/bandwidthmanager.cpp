/*
 * Shares bandwidth among the transfers of a run by switching two flags on each of them and handing
 * out byte quotas. switchingTimerExpired() copies the limits from the propagator, and the sign of
 * each copy picks the mode: above 0 a one-second timer splits the bytes evenly, below 0 two
 * single-shot timers per direction take turns, and 0 leaves the transfers free. In relative mode
 * the delay handler lets one transfer run alone at full speed, and the measuring handler then
 * derives the quotas from what it moved. Transfers leave the lists through their destroyed signal.
 */
#include "propagation/bandwidthmanager.h"

#include "propagation/getfilejob.h"
#include "propagation/tamberlypropagator.h"
#include "propagation/uploaddevice.h"

#include <QLoggingCategory>

#include <algorithm>

namespace TBK {

Q_LOGGING_CATEGORY(lcBandwidthManager, "pellaris.sync.bandwidthmanager", QtInfoMsg)

namespace {
// An upload device's progress: what the network layer read and what its PUT sent, averaged.
qint64 devicePosition(const UploadDevice *d)
{
    // With 600000 bytes on one counter and 200000 on the other, the position is 400000.
    return (d->_readWithProgress + d->_read) / 2;
}
} // namespace

BandwidthManager::BandwidthManager(TamberlyPropagator *p)
    : _propagator(p)
{
    // The limits are read during construction, so the propagator must have initialised them before
    // it creates this object.
    _currentUploadLimit = _propagator->_uploadLimit;
    _currentDownloadLimit = _propagator->_downloadLimit;

    connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    // A limit changed during the run is picked up within about ten seconds.
    _switchingTimer.setInterval(10 * 1000);
    _switchingTimer.start();
    // Limits the engine sets right after creating the propagator take effect at once.
    QMetaObject::invokeMethod(this, &BandwidthManager::switchingTimerExpired, Qt::QueuedConnection);

    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    _absoluteLimitTimer.setInterval(1000);
    _absoluteLimitTimer.start();

    connect(
        &_relativeUploadMeasuringTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadMeasuringTimerExpired);
    _relativeUploadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeUploadMeasuringTimer.start();
    // Single shot, because the two relative handlers start each other in turn: measuring starts
    // the delay timer, and the delay starts measuring again. Only the measuring timer needs a
    // first push here.
    _relativeUploadMeasuringTimer.setSingleShot(true);
    connect(&_relativeUploadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeUploadDelayTimerExpired);
    _relativeUploadDelayTimer.setSingleShot(true);

    connect(&_relativeDownloadMeasuringTimer, &QTimer::timeout, this,
        &BandwidthManager::relativeDownloadMeasuringTimerExpired);
    _relativeDownloadMeasuringTimer.setInterval(relativeLimitMeasuringTimerIntervalMsec);
    _relativeDownloadMeasuringTimer.start();
    _relativeDownloadMeasuringTimer.setSingleShot(true);
    connect(&_relativeDownloadDelayTimer, &QTimer::timeout, this, &BandwidthManager::relativeDownloadDelayTimerExpired);
    _relativeDownloadDelayTimer.setSingleShot(true);
}

BandwidthManager::~BandwidthManager() = default;

// A device enters both upload lists: the round robin rotates the relative one, while the absolute
// one keeps its order. It takes the flags of the current limit at once, because
// switchingTimerExpired() sets them only when the limit changes.
void BandwidthManager::registerUploadDevice(UploadDevice *p)
{
    _absoluteUploadDeviceList.append(p);
    _relativeUploadDeviceList.append(p);
    connect(p, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice);

    if (_currentUploadLimit > 0) {
        p->setBandwidthLimited(true);
        p->setChoked(false);
    } else if (_currentUploadLimit < 0) {
        // Under a relative limit the device starts choked. It may send once the delay handler
        // picks it for measuring or the measuring handler hands out quotas.
        p->setBandwidthLimited(true);
        p->setChoked(true);
    } else {
        p->setBandwidthLimited(false);
        p->setChoked(false);
    }
}

void BandwidthManager::unregisterUploadDevice(QObject *o)
{
    // Only compared, never used: the object may be half destroyed.
    auto p = static_cast<UploadDevice *>(o);
    _absoluteUploadDeviceList.removeAll(p);
    _relativeUploadDeviceList.removeAll(p);
    // Forgetting the measured device keeps the measuring handler from reading a dead pointer. It
    // then finds no device and gives out no quota in this round.
    if (p == _relativeLimitCurrentMeasuredDevice) {
        _relativeLimitCurrentMeasuredDevice = nullptr;
        _relativeUploadLimitProgressAtMeasuringRestart = 0;
    }
}

// Works like registerUploadDevice(), but one list serves both modes, so the round robin also
// reorders what absoluteLimitTimerExpired() walks. The order does not matter there, as every job
// gets the same share.
void BandwidthManager::registerDownloadJob(GETFileJob *j)
{
    _downloadJobList.append(j);
    connect(j, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob);

    if (_currentDownloadLimit > 0) {
        j->setBandwidthLimited(true);
        j->setChoked(false);
    } else if (_currentDownloadLimit < 0) {
        j->setBandwidthLimited(true);
        j->setChoked(true);
    } else {
        j->setBandwidthLimited(false);
        j->setChoked(false);
    }
}

void BandwidthManager::unregisterDownloadJob(QObject *o)
{
    auto *j = static_cast<GETFileJob *>(o); // only compared
    _downloadJobList.removeAll(j);
    if (_relativeLimitCurrentMeasuredJob == j) {
        _relativeLimitCurrentMeasuredJob = nullptr;
        _relativeDownloadLimitProgressAtMeasuringRestart = 0;
    }
}

// Ends a measuring period. What the measured device moved since relativeUploadDelayTimerExpired()
// stands for the full speed; the configured percentage of it is split among all devices, and the
// delay timer is set for the next round.
void BandwidthManager::relativeUploadMeasuringTimerExpired()
{
    // Without a relative limit or a device the cycle only idles. The delay timer is started all
    // the same, since a single-shot timer left alone would end the cycle and a relative limit set
    // later would have no effect.
    if (_currentUploadLimit >= 0 || _relativeUploadDeviceList.isEmpty()) {
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }
    // Reached when the measured device was destroyed meanwhile, or when the delay handler had no
    // reason to pick one.
    if (!_relativeLimitCurrentMeasuredDevice) {
        qCDebug(lcBandwidthManager) << "No device set, just waiting 1 sec";
        _relativeUploadDelayTimer.setInterval(1000);
        _relativeUploadDelayTimer.start();
        return;
    }

    const qint64 relativeLimitProgressMeasured = devicePosition(_relativeLimitCurrentMeasuredDevice);
    const qint64 relativeLimitProgressDifference =
        relativeLimitProgressMeasured - _relativeUploadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << relativeLimitProgressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000 /
            1024 << "kB/s full speed";

    // The limit is a negated percentage, held within 10 to 90: -25 gives 25, -5 gives 10 and -100
    // gives 90.
    const qint64 uploadLimitPercent = std::clamp<qint64>(-_currentUploadLimit, 10, 90);
    // At 25 percent, 2000 ms of measuring make a whole time of 8000 ms and a wait of 6000 ms, so
    // the delay timer runs for 14000 ms. At 50 percent the three values are 4000, 2000 and 6000.
    // The lower bound of 10 percent caps the delay at 38000 ms.
    const double wholeTimeMsec = (100.0 / uploadLimitPercent) * relativeLimitMeasuringTimerIntervalMsec;
    const double waitTimeMsec = wholeTimeMsec - relativeLimitMeasuringTimerIntervalMsec;
    const double realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
    qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << uploadLimitPercent
                                << "%";

    _relativeUploadDelayTimer.setInterval(static_cast<int>(realWaitTimeMsec));
    _relativeUploadDelayTimer.start();

    const auto deviceCount = _relativeUploadDeviceList.count();
    // With 1000000 bytes measured, 25 percent and 4 devices, each gets 62501 bytes. The added 1
    // keeps the quota above zero when nothing was moved. The list cannot be empty here, so the
    // division is valid.
    const qint64 quotaPerDevice =
        static_cast<qint64>(uploadLimitPercent / 100.0 * relativeLimitProgressDifference / deviceCount + 1.0);
    // The measured device is in this list too, so this also puts it back under the limit.
    for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
        ud->setBandwidthLimited(true);
        ud->setChoked(false);
        ud->giveBandwidthQuota(quotaPerDevice);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerDevice / 1024.0 << "kB to" << ud;
    }
    _relativeLimitCurrentMeasuredDevice = nullptr;
}

// Starts a measuring period: one device runs unlimited while the others are choked, so that its
// progress shows the full speed.
void BandwidthManager::relativeUploadDelayTimerExpired()
{
    // The measuring cycle never stops.
    _relativeUploadMeasuringTimer.start();

    if (_currentUploadLimit >= 0 || _relativeUploadDeviceList.isEmpty()) {
        return;
    }

    // Round robin: the measured device goes to the end.
    _relativeLimitCurrentMeasuredDevice = _relativeUploadDeviceList.takeFirst();
    // With devices A, B and C the list becomes B, C, A and A is measured, so each gets its turn. A
    // lone device is measured every time.
    _relativeUploadDeviceList.append(_relativeLimitCurrentMeasuredDevice);
    // Noted before the device is let loose, since the measuring handler subtracts this start
    // position from the later one.
    _relativeUploadLimitProgressAtMeasuringRestart = devicePosition(_relativeLimitCurrentMeasuredDevice);
    _relativeLimitCurrentMeasuredDevice->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredDevice->setChoked(false);

    for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
        if (ud != _relativeLimitCurrentMeasuredDevice) {
            ud->setBandwidthLimited(true);
            ud->setChoked(true);
        }
    }
}

// Download side of relativeUploadMeasuringTimerExpired(), with the same timing. It reads the
// progress from the job's download position and trims the total before splitting it.
void BandwidthManager::relativeDownloadMeasuringTimerExpired()
{
    if (_currentDownloadLimit >= 0 || _downloadJobList.isEmpty()) {
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }
    if (!_relativeLimitCurrentMeasuredJob) {
        qCDebug(lcBandwidthManager) << "No job set, just waiting 1 sec";
        _relativeDownloadDelayTimer.setInterval(1000);
        _relativeDownloadDelayTimer.start();
        return;
    }

    const qint64 relativeLimitProgressMeasured = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    const qint64 relativeLimitProgressDifference =
        relativeLimitProgressMeasured - _relativeDownloadLimitProgressAtMeasuringRestart;
    qCDebug(lcBandwidthManager) << relativeLimitProgressDifference / relativeLimitMeasuringTimerIntervalMsec * 1000 /
            1024 << "kB/s full speed";

    const qint64 downloadLimitPercent = std::clamp<qint64>(-_currentDownloadLimit, 10, 90);
    const double wholeTimeMsec = (100.0 / downloadLimitPercent) * relativeLimitMeasuringTimerIntervalMsec;
    const double waitTimeMsec = wholeTimeMsec - relativeLimitMeasuringTimerIntervalMsec;
    const double realWaitTimeMsec = waitTimeMsec + wholeTimeMsec;
    qCDebug(lcBandwidthManager) << waitTimeMsec << " - " << realWaitTimeMsec << " msec for " << downloadLimitPercent
                                << "%";

    _relativeDownloadDelayTimer.setInterval(static_cast<int>(realWaitTimeMsec));
    _relativeDownloadDelayTimer.start();

    const auto jobCount = _downloadJobList.count();
    // With 1000000 bytes measured at 50 percent the total is 500000; 20480 come off, and 4 jobs
    // get 119881 bytes each. A total of 20480 or less is split untrimmed.
    double quota = downloadLimitPercent / 100.0 * relativeLimitProgressDifference;
    if (quota > 20 * 1024) {
        qCInfo(lcBandwidthManager) << "ADJUSTING QUOTA FROM " << quota << " TO " << quota - 20 * 1024;
        quota -= 20 * 1024;
    }
    const qint64 quotaPerJob = static_cast<qint64>(quota / jobCount + 1.0);
    for (auto *gfj : qAsConst(_downloadJobList)) {
        gfj->setBandwidthLimited(true);
        gfj->setChoked(false);
        gfj->giveBandwidthQuota(quotaPerJob);
        qCDebug(lcBandwidthManager) << "Gave" << quotaPerJob / 1024.0 << "kB to" << gfj;
    }
    _relativeLimitCurrentMeasuredJob = nullptr;
}

void BandwidthManager::relativeDownloadDelayTimerExpired()
{
    // Started before the early returns, so that the cycle goes on while there is nothing to
    // measure.
    _relativeDownloadMeasuringTimer.start();

    if (_currentDownloadLimit >= 0) {
        return;
    }
    if (_downloadJobList.isEmpty()) {
        qCDebug(lcBandwidthManager) << "No jobs?";
        return;
    }

    _relativeLimitCurrentMeasuredJob = _downloadJobList.takeFirst();
    _downloadJobList.append(_relativeLimitCurrentMeasuredJob);
    _relativeDownloadLimitProgressAtMeasuringRestart = _relativeLimitCurrentMeasuredJob->currentDownloadPosition();
    _relativeLimitCurrentMeasuredJob->setBandwidthLimited(false);
    _relativeLimitCurrentMeasuredJob->setChoked(false);

    for (auto *gfj : qAsConst(_downloadJobList)) {
        if (gfj != _relativeLimitCurrentMeasuredJob) {
            gfj->setBandwidthLimited(true);
            gfj->setChoked(true);
        }
    }
}

// Acts only on a changed limit, so the flags set by a running measurement stay as they are while
// the limit is the same.
void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _propagator->_uploadLimit;
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        for (auto *ud : qAsConst(_relativeUploadDeviceList)) {
            // Same mapping as at registration: above 0 is limited but flowing, below 0 is limited
            // and choked until the relative cycle gets to it, and 0 is neither.
            ud->setBandwidthLimited(_currentUploadLimit != 0);
            ud->setChoked(_currentUploadLimit < 0);
        }
    }
    const qint64 newDownloadLimit = _propagator->_downloadLimit;
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        for (auto *j : qAsConst(_downloadJobList)) {
            j->setBandwidthLimited(_currentDownloadLimit != 0);
            j->setChoked(_currentDownloadLimit < 0);
        }
    }
}

// Each call hands out one second's worth of bytes: a limit of 100000 with 3 devices gives 33333
// each. The division drops the remainder, and a limit smaller than the number of transfers gives
// 0.
void BandwidthManager::absoluteLimitTimerExpired()
{
    if (_currentUploadLimit > 0 && !_absoluteUploadDeviceList.isEmpty()) {
        const qint64 quotaPerDevice = _currentUploadLimit / _absoluteUploadDeviceList.count();
        for (auto *device : qAsConst(_absoluteUploadDeviceList)) {
            device->giveBandwidthQuota(quotaPerDevice);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerDevice / 1024.0 << " kB to" << device;
        }
    }
    if (_currentDownloadLimit > 0 && !_downloadJobList.isEmpty()) {
        const qint64 quotaPerJob = _currentDownloadLimit / _downloadJobList.count();
        for (auto *j : qAsConst(_downloadJobList)) {
            j->giveBandwidthQuota(quotaPerJob);
            qCDebug(lcBandwidthManager) << "Gave " << quotaPerJob / 1024.0 << " kB to" << j;
        }
    }
}

} // namespace TBK
