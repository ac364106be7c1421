#pragma once

#include "vedurazerlib.h"

#include "items/syncfileitem.h"
#include "syncjournalfilerecord.h"

namespace TBK {

class SyncJournalDb;

/// Lower and upper bound of a blacklist row's ignore time in seconds
/// (TAMBERLY_BLACKLIST_TIME_MIN, TAMBERLY_BLACKLIST_TIME_MAX; read once).
VEDURAZER_EXPORT qint64 blacklistTimeMin();
VEDURAZER_EXPORT qint64 blacklistTimeMax();

/// The row that records one more failure of the item after @p old (which may be
/// the empty record): retry count + 1, ignore time grown five-fold within bounds.
VEDURAZER_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(
    const SyncJournalErrorBlacklistRecord &old, const SyncFileItem &item);

/// Keeps the error blacklist in step with a failed item; may turn the item's
/// status into BlacklistedError or escalate a repeated soft error.
VEDURAZER_EXPORT void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item);

} // namespace TBK
