#include "propagation/diskspace.h"

#include <QByteArray>
#include <QString>

#include <algorithm>

namespace TBK {

namespace {
// A variable that is unset or not a number leaves the default.
qint64 envBytes(const char *name, qint64 defaultValue)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).trimmed().toLongLong(&ok);
    return ok ? value : defaultValue;
}
} // namespace

qint64 freeSpaceLimit()
{
    return envBytes("TAMBERLY_FREE_SPACE_BYTES", 250LL * 1000 * 1000);
}

qint64 criticalFreeSpaceLimit()
{
    const qint64 value = envBytes("TAMBERLY_CRITICAL_FREE_SPACE_BYTES", 50LL * 1000 * 1000);
    return std::clamp<qint64>(value, 0, std::max<qint64>(0, freeSpaceLimit()));
}

} // namespace TBK
