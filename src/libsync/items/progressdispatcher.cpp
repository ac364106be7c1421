/*
 * Counts the files and bytes of a sync run, turns them into smoothed speeds and remaining times,
 * words an item's instruction for display and passes progress on to listeners by signal. Totals
 * grow as items join the run; reports on running and finished items then raise the completed
 * counts, which are capped at those totals, so an item has to join before it is reported. A
 * repeating timer samples the counters separately, and the estimate getters only read what the
 * last tick left. The dispatcher keeps no progress itself: it re-emits what it is handed under a
 * folder name.
 */
#include "items/progressdispatcher.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace TBK {

using namespace DOdadEnums;

ProgressDispatcher *ProgressDispatcher::_instance = nullptr;

// ---- ProgressInfo::Progress ----

void ProgressInfo::Progress::setCompleted(qint64 value)
{
    _completed = std::min(value, _total);
    // Pulls the sample down with a count that falls back, for instance when a transfer restarts,
    // so the next tick sees no negative amount. Sampled at 100 and now set to 80, the next
    // difference is 0, not -20.
    _lastSampled = std::min(_lastSampled, _completed);
}

void ProgressInfo::Progress::update()
{
    // The weight of the old rate starts at 0 and climbs towards 0.9 as the warm-up shrinks: 0,
    // 0.27, 0.459 on the first three ticks. The first sample is thus taken whole instead of being
    // averaged with the initial zero rate.
    const double smoothing = 0.9 * (1.0 - _warmUp);
    _warmUp *= 0.7;
    // The difference is not divided by elapsed time; it is a per-second rate only because ticks
    // come one second apart.
    _ratePerSecond = smoothing * _ratePerSecond + (1.0 - smoothing) * static_cast<double>(_completed - _lastSampled);
    _lastSampled = _completed;
}

ProgressInfo::Estimates ProgressInfo::Progress::estimates() const
{
    Estimates est;
    est.bandwidth = static_cast<qint64>(_ratePerSecond);
    if (_ratePerSecond != 0) {
        const double seconds = static_cast<double>(_total - _completed) / _ratePerSecond;
        // Rounded to whole seconds before scaling: 1000 left at 300 per second is 3.33 s and gives
        // 3000 ms, while anything under half a second gives 0.
        est.etaMsec = seconds > 0 ? static_cast<quint64>(std::floor(seconds + 0.5)) * 1000 : 0;
    }
    return est;
}

// ---- ProgressInfo ----

ProgressInfo::ProgressInfo()
{
    connect(&_estimateTimer, &QTimer::timeout, this, &ProgressInfo::updateEstimates);
    reset();
}

void ProgressInfo::reset()
{
    _status = Preparing;
    _runningItems.clear();
    _discoveringRemoteFolder.clear();
    _discoveringLocalFolder.clear();
    _sizeCounter = Progress();
    _fileCounter = Progress();
    _bytesOfFinishedItems = 0;
    // Non-zero starting peaks keep the divisions in optimisticEta() and totalProgress() defined
    // before any speed was measured.
    _peakFilesPerSecond = 10.0;
    _peakBytesPerSecond = 2000000.0;
    // Ticks stay off after a reset until startEstimateUpdates() is called again.
    _estimateTimer.stop();
    _lastFinishedItem = SyncFileItem();
}

void ProgressInfo::startEstimateUpdates()
{
    _estimateTimer.setSingleShot(false);
    _estimateTimer.start(1000);
}

bool ProgressInfo::shouldCountProgress(const SyncFileItem &item)
{
    // Totals, running reports and completions share this filter, so an item left out of the totals
    // cannot raise the completed counts either.
    const auto instruction = item._instruction;
    return instruction != DODAD_INSTRUCTION_NONE && instruction != DODAD_INSTRUCTION_IGNORE &&
        instruction != DODAD_INSTRUCTION_ERROR && instruction != DODAD_INSTRUCTION_UPDATE_METADATA;
}

bool ProgressInfo::isSizeDependent(const SyncFileItem &item)
{
    // Removals and renames, for example, move no content, so they count as files only; the same
    // goes for directories and for items that become virtual files.
    return !item.isDirectory() &&
        (item._instruction == DODAD_INSTRUCTION_NEW || item._instruction == DODAD_INSTRUCTION_CONFLICT ||
            item._instruction == DODAD_INSTRUCTION_SYNC || item._instruction == DODAD_INSTRUCTION_TYPE_CHANGE) &&
        item._type != ItemTypeVirtualFile && item._type != ItemTypeVirtualFileDehydration;
}

void ProgressInfo::adjustTotalsForFile(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    _fileCounter._total += item._affectedItems;
    if (isSizeDependent(item))
        _sizeCounter._total += item._size;
}

void ProgressInfo::setProgressItem(const SyncFileItem &item, qint64 completed)
{
    if (!shouldCountProgress(item))
        return;
    auto &running = _runningItems[item._file];
    running._item = item;
    // The total has to be set before setCompleted(), which caps at it; a new entry starts with a
    // total of 0.
    running._counter._total = item._size;
    running._counter.setCompleted(completed);
    recomputeCompletedSize();
    _lastFinishedItem = SyncFileItem();
}

void ProgressInfo::setProgressComplete(const SyncFileItem &item)
{
    if (!shouldCountProgress(item))
        return;
    // Leaves the running items before its full size joins the finished bytes, otherwise the sum
    // below would count it twice. An item of 100 bytes last reported at 60 raises the completed
    // size by 40.
    _runningItems.remove(item._file);
    _fileCounter.setCompleted(_fileCounter._completed + item._affectedItems);
    if (isSizeDependent(item))
        _bytesOfFinishedItems += item._size;
    recomputeCompletedSize();
    _lastFinishedItem = item;
}

void ProgressInfo::recomputeCompletedSize()
{
    // Summed afresh rather than adjusted by differences, so a running item whose count drops
    // lowers the overall size too.
    qint64 r = _bytesOfFinishedItems;
    for (auto it = _runningItems.cbegin(); it != _runningItems.cend(); ++it) {
        if (isSizeDependent(it->_item))
            r += it->_counter._completed;
    }
    _sizeCounter.setCompleted(r);
}

void ProgressInfo::updateEstimates()
{
    _sizeCounter.update();
    _fileCounter.update();
    for (auto it = _runningItems.begin(); it != _runningItems.end(); ++it)
        it->_counter.update();
    // Peaks are taken after the counters were updated and only rise until the next reset().
    _peakFilesPerSecond = std::max(_peakFilesPerSecond, _fileCounter._ratePerSecond);
    _peakBytesPerSecond = std::max(_peakBytesPerSecond, _sizeCounter._ratePerSecond);
}

ProgressInfo::Estimates ProgressInfo::fileProgress(const SyncFileItem &item) const
{
    const auto it = _runningItems.constFind(item._file);
    if (it == _runningItems.cend())
        return Progress().estimates();
    return it->_counter.estimates();
}

quint64 ProgressInfo::optimisticEta() const
{
    // File and byte costs are added, as if done one after the other. With the starting peaks, 20
    // files and 4,000,000 bytes left give 2000 + 2000 = 4000 ms.
    const double msecs = static_cast<double>(_fileCounter.remaining()) / _peakFilesPerSecond * 1000.0 +
        static_cast<double>(_sizeCounter.remaining()) / _peakBytesPerSecond * 1000.0;
    return msecs > 0 ? static_cast<quint64>(msecs) : 0;
}

ProgressInfo::Estimates ProgressInfo::totalProgress() const
{
    const Estimates file = _fileCounter.estimates();
    if (_sizeCounter._total == 0)
        return file;

    Estimates size = _sizeCounter.estimates();
    // Goes from 0 at half the peak file rate to 1 at 80 percent of it: with a peak of 10, a rate
    // of 6.5 gives 0.5.
    const double nearMaxFps = std::clamp(
        (_fileCounter._ratePerSecond - 0.5 * _peakFilesPerSecond) / ((0.8 - 0.5) * _peakFilesPerSecond), 0.0, 1.0);
    // Is 1 up to one percent of the peak byte rate and 0 from ten percent on: with a peak of
    // 2,000,000, a rate of 110,000 gives 0.5.
    const double slowTransfer = 1.0 -
        std::clamp((_sizeCounter._ratePerSecond - 0.01 * _peakBytesPerSecond) / ((0.1 - 0.01) * _peakBytesPerSecond),
            0.0, 1.0);
    // Many small files keep the byte rate low although work goes quickly, which would inflate a
    // purely byte-based time. Both factors must be high to shift the result: 0.5 * 0.5 = 0.25
    // blends 60,000 ms and an optimistic 4,000 ms into 46,000 ms.
    const double beOptimistic = nearMaxFps * slowTransfer;
    size.etaMsec = static_cast<quint64>(
        (1.0 - beOptimistic) * static_cast<double>(size.etaMsec) + beOptimistic * static_cast<double>(optimisticEta()));
    return size;
}

bool ProgressInfo::trustEta() const
{
    // The comparison is strict, so once nothing remains and both times are 0 the answer is false.
    return totalProgress().etaMsec < 100 * optimisticEta();
}

// ---- Progress texts ----

namespace Progress {

QString asActionString(const SyncFileItem &item)
{
    const bool up = item._direction == SyncFileItem::Up;
    switch (item._instruction) {
    case DODAD_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "deleting");
    case DODAD_INSTRUCTION_RENAME:
    case DODAD_INSTRUCTION_EVAL_RENAME:
        return QCoreApplication::translate("progress", "moving");
    case DODAD_INSTRUCTION_NEW:
    case DODAD_INSTRUCTION_SYNC:
    case DODAD_INSTRUCTION_TYPE_CHANGE:
    case DODAD_INSTRUCTION_CONFLICT:
    case DODAD_INSTRUCTION_CASE_CLASH_CONFLICT:
        return up ? QCoreApplication::translate("progress", "uploading")
                  : QCoreApplication::translate("progress", "downloading");
    case DODAD_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "ignoring");
    case DODAD_INSTRUCTION_STAT_ERROR:
    case DODAD_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "error");
    case DODAD_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "updating local metadata");
    case DODAD_INSTRUCTION_UPDATE_VFS_METADATA:
        return QCoreApplication::translate("progress", "updating local virtual files metadata");
    default:
        return QString();
    }
}

QString asResultString(const SyncFileItem &item)
{
    const bool up = item._direction == SyncFileItem::Up;
    switch (item._instruction) {
    case DODAD_INSTRUCTION_REMOVE:
        return QCoreApplication::translate("progress", "Deleted");
    case DODAD_INSTRUCTION_RENAME:
    case DODAD_INSTRUCTION_EVAL_RENAME:
        return QCoreApplication::translate("progress", "Moved to %1").arg(item._renameTarget);
    case DODAD_INSTRUCTION_NEW:
    case DODAD_INSTRUCTION_SYNC:
    case DODAD_INSTRUCTION_TYPE_CHANGE:
        // Direction is tested before the item type, so the virtual file texts appear only for
        // items that do not go up.
        if (up)
            return QCoreApplication::translate("progress", "Uploaded");
        if (item._type == ItemTypeVirtualFile)
            return QCoreApplication::translate("progress", "Virtual file created");
        if (item._type == ItemTypeVirtualFileDehydration)
            return QCoreApplication::translate("progress", "Replaced by virtual file");
        return QCoreApplication::translate("progress", "Downloaded");
    case DODAD_INSTRUCTION_CONFLICT:
        return QCoreApplication::translate(
            "progress", "Server version downloaded, copied changed local file into conflict file");
    case DODAD_INSTRUCTION_CASE_CLASH_CONFLICT:
        return QCoreApplication::translate(
            "progress", "Server version downloaded, copied changed local file into case conflict conflict file");
    case DODAD_INSTRUCTION_IGNORE:
        return QCoreApplication::translate("progress", "Ignored");
    case DODAD_INSTRUCTION_STAT_ERROR:
        return QCoreApplication::translate("progress", "Filesystem access error");
    case DODAD_INSTRUCTION_ERROR:
        return QCoreApplication::translate("progress", "Error");
    case DODAD_INSTRUCTION_UPDATE_METADATA:
        return QCoreApplication::translate("progress", "Updated local metadata");
    case DODAD_INSTRUCTION_UPDATE_VFS_METADATA:
        return QCoreApplication::translate("progress", "Updated local virtual files metadata");
    default:
        return QCoreApplication::translate("progress", "Unknown");
    }
}

bool isWarningKind(SyncFileItem::Status status)
{
    // A range test that depends on the declaration order of the status enum: a value inserted
    // between these two becomes a warning as well.
    return status >= SyncFileItem::FatalError && status <= SyncFileItem::BlacklistedError;
}

bool isIgnoredKind(SyncFileItem::Status status)
{
    return status == SyncFileItem::FileIgnored;
}

} // namespace Progress

// ---- ProgressDispatcher ----

ProgressDispatcher *ProgressDispatcher::instance()
{
    if (!_instance)
        _instance = new ProgressDispatcher();
    return _instance;
}

ProgressDispatcher::ProgressDispatcher(QObject *parent)
    : QObject(parent)
{ }

ProgressDispatcher::~ProgressDispatcher() = default;

void ProgressDispatcher::setProgressInfo(const QString &folder, const ProgressInfo &progress)
{
    // Without a folder name receivers could not tell whose progress this is, so nothing is
    // emitted.
    if (folder.isEmpty())
        return;
    emit progressInfo(folder, progress);
}

} // namespace TBK
