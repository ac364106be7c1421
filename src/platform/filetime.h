#pragma once

// Replaces the system's FILETIME and LARGE_INTEGER with plain structs over 64-bit integers.

#include <QtGlobal>

namespace TBK {

/// 100-nanosecond intervals since 1601-01-01 UTC, split into two 32-bit halves.
struct FILETIME
{
    quint32 dwLowDateTime = 0;
    quint32 dwHighDateTime = 0;
};

/// A signed 64-bit number that can also be read and written as two halves.
struct LARGE_INTEGER
{
    qint64 QuadPart = 0;

    quint32 lowPart() const { return quint32(quint64(QuadPart) & 0xffffffffu); }
    qint32 highPart() const { return qint32(quint64(QuadPart) >> 32); }
    void setParts(quint32 low, qint32 high) { QuadPart = qint64((quint64(quint32(high)) << 32) | low); }
};

} // namespace TBK
