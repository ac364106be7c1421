#pragma once

// XML namespaces of the server's own WebDAV properties, shared by the client and the
// development server so that both sides always agree on them.
namespace TBK {
namespace DavNamespaces {

/// The WebDAV namespace itself.
inline constexpr char dav[] = "DAV:";
/// First server property namespace: ids, permissions, sizes, checksums, sharing.
inline constexpr char server[] = "http://ns.dravik-derod.org/dav";
/// Second server property namespace: encryption, locks, mount points.
inline constexpr char serverExtra[] = "http://ns.dravik-derod.org/dav/extra";
/// The collaboration namespace: what the user may do with an item (share permissions).
inline constexpr char ocs[] = "http://ns.dravik-derod.org/ocs";

} // namespace DavNamespaces
} // namespace TBK
