#pragma once

#include <QtGlobal>

#include <cstddef>

namespace TBK {

/// The journal's 64-bit path hash (the public lookup8 code, level 0) of @p length bytes.
/// Stored in every journal as the key of its file records: it must never change.
qint64 pathHash(const char *data, size_t length);

} // namespace TBK
