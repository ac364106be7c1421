#pragma once

// Shared by the journal's source files only; not part of the library's interface.

#include "syncjournaldb.h"

#include "asserts.h"

#include <QLoggingCategory>
#include <QMutexLocker>

Q_DECLARE_LOGGING_CATEGORY(lcDb)

namespace TBK {

using Key = PreparedSqlQueryManager::Key;

} // namespace TBK
