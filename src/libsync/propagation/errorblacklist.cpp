/*
 * Keeps a journal row for each failing item that says how long it is to be ignored.
 * blacklistUpdate() reads the old row, then either wipes it or stores the successor computed by
 * createBlacklistEntry(), which itself does not touch the journal. Finally it may change the
 * item's status according to the new row.
 */
#include "propagation/errorblacklist.h"

#include "syncjournaldb.h"
#include "utility.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <algorithm>

namespace TBK {

Q_LOGGING_CATEGORY(lcErrorBlacklist, "pellaris.sync.propagator.blacklist", QtInfoMsg)

namespace {
constexpr qint64 defaultMin = 25;
constexpr qint64 defaultMax = 24 * 60 * 60;
} // namespace

qint64 blacklistTimeMin()
{
    static const qint64 value = [] {
        // An unset or non-numeric variable reads as 0, so the default applies. The variable can
        // raise the minimum but not lower it below 25.
        const int v = qEnvironmentVariableIntValue("TAMBERLY_BLACKLIST_TIME_MIN");
        return std::max<qint64>(defaultMin, v);
    }();
    return value;
}

qint64 blacklistTimeMax()
{
    static const qint64 value = [] {
        qint64 v = qEnvironmentVariableIntValue("TAMBERLY_BLACKLIST_TIME_MAX");
        if (v <= 0) {
            v = defaultMax;
        }
        // Keeps the maximum at or above the minimum, which std::clamp() below requires. With a
        // minimum of 100000 and no maximum set, both become 100000.
        return std::max(v, blacklistTimeMin());
    }();
    return value;
}

SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item)
{
    SyncJournalErrorBlacklistRecord entry;
    entry._file = item._file;
    entry._errorString = item._errorString;
    entry._lastTryModtime = item._modtime;
    entry._lastTryEtag = item._etag;
    entry._lastTryTime = Utility::qDateTimeToTime_t(QDateTime::currentDateTimeUtc());
    entry._renameTarget = item._renameTarget;
    entry._retryCount = old._retryCount + 1;
    entry._requestId = item._requestId;
    entry._errorCategory = item._httpErrorCode == 507 ? SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage
                                                      : SyncJournalErrorBlacklistRecord::Normal;

    const qint64 minBlacklistTime = blacklistTimeMin();
    const qint64 maxBlacklistTime = blacklistTimeMax();

    // The first failure is ignored for the minimum; every further one five times longer.
    entry._ignoreDuration = old._ignoreDuration * 5;

    if (item._httpErrorCode == 403) {
        qCWarning(lcErrorBlacklist) << "Probably firewall error: " << item._httpErrorCode
                                    << ", blacklisting up to 1h only";
        // With the default bounds, a row of 3125 would grow to 15625 and is cut to 3600; the next
        // 403 gives 18000 and is cut to 3600 again.
        entry._ignoreDuration = std::min<qint64>(entry._ignoreDuration, 60 * 60);
    } else if (item._httpErrorCode == 413 || item._httpErrorCode == 415) {
        qCWarning(lcErrorBlacklist) << "Fatal Error condition" << item._httpErrorCode
                                    << ", maximum blacklist ignore time!";
        entry._ignoreDuration = maxBlacklistTime;
    }

    // Lifts the 0 of a first failure to the minimum. With the defaults, repeated failures give 25,
    // 125, 625, 3125, 15625 and then 86400 instead of 78125.
    entry._ignoreDuration = std::clamp(entry._ignoreDuration, minBlacklistTime, maxBlacklistTime);

    // Must follow the clamp, which would otherwise raise the 0 to the minimum again.
    if (item._status == SyncFileItem::SoftError) {
        // A soft error only counts its retries.
        entry._ignoreDuration = 0;
    }
    return entry;
}

void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item)
{
    const SyncJournalErrorBlacklistRecord oldEntry = journal->errorBlacklistEntry(item._file);

    // Without the explicit flag, an error counts only if it has one of these three statuses and an
    // HTTP code.
    const bool mayBlacklist = item._errorMayBeBlacklisted ||
        ((item._status == SyncFileItem::NormalError || item._status == SyncFileItem::SoftError ||
             item._status == SyncFileItem::DetailError) &&
            item._httpErrorCode != 0);

    if (!mayBlacklist) {
        if (oldEntry.isValid()) {
            journal->wipeErrorBlacklistEntry(item._file);
        }
        return;
    }

    const auto newEntry = createBlacklistEntry(oldEntry, item);
    journal->setErrorBlacklistEntry(newEntry);

    // An item that did not carry an entry before keeps its own error status on this failure,
    // although its row is already stored.
    if (item._hasBlacklistEntry && newEntry._ignoreDuration > 0) {
        item._status = SyncFileItem::BlacklistedError;
        qCInfo(lcErrorBlacklist) << "blacklisting " << item._file << " for " << newEntry._ignoreDuration
                                 << ", retry count " << newEntry._retryCount;
        return;
    }

    // Soft errors have an ignore time of 0 and so get past the check above. The first one stays
    // soft; when the row counts 2, it becomes a NormalError.
    if (item._status == SyncFileItem::SoftError && newEntry._retryCount > 1) {
        qCWarning(lcErrorBlacklist) << "escalating soft error on " << item._file << " to normal error, "
                                    << item._httpErrorCode;
        item._status = SyncFileItem::NormalError;
    }
}

} // namespace TBK
