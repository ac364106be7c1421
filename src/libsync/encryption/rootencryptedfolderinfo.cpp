/*
 * Describes the root of an encrypted folder tree: the path "/" stands for a folder that is its own
 * root, another path for the root above a nested folder.
 */
#include "encryption/rootencryptedfolderinfo.h"

namespace TBK {

RootEncryptedFolderInfo::RootEncryptedFolderInfo()
    : RootEncryptedFolderInfo(makeDefault())
{ }

RootEncryptedFolderInfo::RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption,
    const QByteArray &keyForDecryption, const QSet<QByteArray> &keyChecksums, quint64 counter)
    : path(path)
    , keyForEncryption(keyForEncryption)
    , keyForDecryption(keyForDecryption)
    , keyChecksums(keyChecksums)
    , counter(counter)
{ }

RootEncryptedFolderInfo RootEncryptedFolderInfo::makeDefault()
{
    return RootEncryptedFolderInfo(QStringLiteral("/"));
}

// For example, "/Docs/a" below "Docs" gives "Docs", while "/Docs" compared with "Docs" gives "/".
QString RootEncryptedFolderInfo::createRootPath(const QString &currentPath, const QString &topLevelPath)
{
    const auto strip = [](const QString &p) { return p.startsWith(QLatin1Char('/')) ? p.mid(1) : p; };
    if (strip(currentPath) == strip(topLevelPath)) {
        return QStringLiteral("/");
    }
    return topLevelPath;
}

// A partly filled set counts as no keys; `path` and `counter` play no part.
bool RootEncryptedFolderInfo::keysSet() const
{
    return !keyForEncryption.isEmpty() && !keyForDecryption.isEmpty() && !keyChecksums.isEmpty();
}

} // namespace TBK
