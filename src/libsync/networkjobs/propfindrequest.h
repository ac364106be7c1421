#pragma once

#include <QByteArray>
#include <QList>

namespace TBK {

/// One line per property of a PROPFIND body. A property is a bare DAV name or
/// a namespace URI, ":" and a local name (split at the last colon). With
/// @p serverPrefix, properties of the first server namespace use the "tb"
/// prefix the listing declares; otherwise every namespaced property declares
/// its own namespace.
QByteArray propfindPropertyLines(const QList<QByteArray> &properties, bool serverPrefix);

/// The whole PROPFIND body asking for @p properties; with @p serverPrefix the
/// envelope declares the "tb" prefix the property lines use.
QByteArray propfindRequestBody(const QList<QByteArray> &properties, bool serverPrefix);

} // namespace TBK
