/*
 * Turns property names into the XML lines of a PROPFIND request, choosing for each how its
 * namespace is written.
 */
#include "propfindrequest.h"

#include "common/davnamespaces.h"

namespace TBK {

QByteArray propfindPropertyLines(const QList<QByteArray> &properties, bool serverPrefix)
{
    QByteArray lines;
    for (const auto &prop : properties) {
        // A namespace may hold colons itself, so the last one splits: "a:b:c" gives "a:b" and "c".
        const int colIdx = prop.lastIndexOf(':');
        if (colIdx < 0) {
            lines += "    <d:" + prop + " />\n";
            continue;
        }
        const auto ns = prop.left(colIdx);
        const auto localName = prop.mid(colIdx + 1);
        if (serverPrefix && ns == DavNamespaces::server) {
            lines += "    <tb:" + localName + " />\n";
        } else {
            lines += "    <" + localName + " xmlns=\"" + ns + "\" />\n";
        }
    }
    return lines;
}

} // namespace TBK
