#pragma once

// Replaces the system registry with one JSON file per hive, rewritten atomically under a lock file.

#include "dodadlib.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TBK {

enum class RegistryHive {
    CurrentUser,
    LocalMachine,
    /// The policies an administrator sets for one user (the per-user policy layer):
    /// read only from a file the administrator owns, never from the user's own hive.
    CurrentUserPolicy,
};

/// A key in a hive: a root key (empty path) or an opened key below one. A plain value,
/// so nothing needs closing.
struct RegistryKeyHandle
{
    RegistryHive hive = RegistryHive::CurrentUser;
    QString path; // backslash-separated, without leading or trailing backslash
};

using HKEY = RegistryKeyHandle;

inline const HKEY HKEY_CURRENT_USER {RegistryHive::CurrentUser, QString()};
inline const HKEY HKEY_LOCAL_MACHINE {RegistryHive::LocalMachine, QString()};
inline const HKEY HKEY_CURRENT_USER_POLICY {RegistryHive::CurrentUserPolicy, QString()};

// Value types, numbered like the system registry's so that stored values keep their meaning.
enum : quint32 {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

namespace Platform {

/// Status codes of the registry store; 0 is success.
enum RegistryStatus : long {
    RegistrySuccess = 0L,
    RegistryNotFound = 2L,
    RegistryAccessDenied = 5L,
    RegistryInvalidParameter = 87L,
    RegistryLockFailed = 33L,
    RegistryNoMoreItems = 259L,
    RegistryCorrupt = 1009L,
};

/// File-backed registry: HKEY_CURRENT_USER lives in the user's configuration folder,
/// HKEY_LOCAL_MACHINE in /etc, the per-user policies in /etc/dravik-registry/users/<user>.json;
/// DRAVIK_REGISTRY_HKCU, DRAVIK_REGISTRY_HKLM and DRAVIK_REGISTRY_HKCU_POLICY name other
/// files. A per-user policy file is read only when root owns it and its folder and
/// nobody else may write either; otherwise it is ignored with a warning. Key and value names compare case-insensitively
/// and keep their case. Readers see either the old or the new file, never a half-written one; writers serialise through
/// a lock file, so concurrent processes do not lose updates.
class DODAD_EXPORT Registry
{
public:
    static QString hiveFilePath(RegistryHive hive);

    /// Opens an existing key below root; RegistryNotFound when it does not exist.
    static long openKey(const HKEY &root, const QString &subKey, HKEY *result);
    /// Opens a key, creating it and its missing parents.
    static long createKey(const HKEY &root, const QString &subKey, HKEY *result);

    static long queryValue(const HKEY &key, const QString &valueName, quint32 *type, QByteArray *data);
    static long setValue(const HKEY &key, const QString &valueName, quint32 type, const QByteArray &data);
    static long deleteValue(const HKEY &key, const QString &valueName);

    /// Removes every sub-key and value below key\subKey, keeping that key.
    static long deleteTree(const HKEY &key, const QString &subKey = QString());
    /// Removes key\subKey itself; refused with RegistryAccessDenied while it has sub-keys.
    static long deleteKey(const HKEY &key, const QString &subKey);

    /// Names of the direct sub-keys (alphabetical, ignoring case) and of the values (in
    /// the order they were first written).
    static long subKeyNames(const HKEY &key, QStringList *names);
    static long valueNames(const HKEY &key, QStringList *names);

    /// Joins and normalises a key path: backslash separators, no empty parts.
    static QString joinPath(const QString &base, const QString &subKey);
};

} // namespace Platform
} // namespace TBK
