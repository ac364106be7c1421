/*
 * Writes the XML text of a PROPFIND body. propfindRequestBody() declares the prefixes and wraps
 * the lines from propfindPropertyLines(); both get the same serverPrefix, as lines using "tb" are
 * not well-formed XML in an envelope that does not declare it.
 */
#include "networkjobs/propfindrequest.h"

#include "davnamespaces.h"

namespace TBK {

QByteArray propfindPropertyLines(const QList<QByteArray> &properties, bool serverPrefix)
{
    QByteArray lines;
    for (const auto &prop : properties) {
        // The last colon, since a namespace URI has colons of its own: "urn:x:size" splits into
        // "urn:x" and "size".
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

QByteArray propfindRequestBody(const QList<QByteArray> &properties, bool serverPrefix)
{
    const QByteArray envelope = serverPrefix
        ? "<d:propfind xmlns:d=\"DAV:\" xmlns:tb=\"" + QByteArray(DavNamespaces::server) + "\">\n"
        : QByteArray("<d:propfind xmlns:d=\"DAV:\">\n");
    return "<?xml version=\"1.0\" ?>\n" + envelope + "  <d:prop>\n" + propfindPropertyLines(properties, serverPrefix) +
        "  </d:prop>\n"
        "</d:propfind>\n";
}

} // namespace TBK
