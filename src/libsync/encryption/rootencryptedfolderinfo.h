#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVector>

namespace TBK {

/// Where the top encrypted folder of a tree is and, when the caller knows them, its
/// metadata keys. Nested folders read and write their metadata with the root's keys.
class VEDURAZER_EXPORT RootEncryptedFolderInfo
{
public:
    RootEncryptedFolderInfo();
    RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption = {},
        const QByteArray &keyForDecryption = {}, const QSet<QByteArray> &keyChecksums = {}, quint64 counter = 0);

    /// "/" for a folder that is its own root, keys not yet known.
    static RootEncryptedFolderInfo makeDefault();
    /// "/" when both paths name the same folder (ignoring one leading "/"), else `topLevelPath`.
    static QString createRootPath(const QString &currentPath, const QString &topLevelPath);

    bool keysSet() const;

    QString path;
    QByteArray keyForEncryption;
    QByteArray keyForDecryption;
    QSet<QByteArray> keyChecksums;
    quint64 counter = 0;
    /// Certificates (PEM) of the root's users, already checked against the server's key:
    /// the signers a nested folder's metadata may come from.
    QVector<QByteArray> userCertificates;
    /// The root's document was read in a legacy form (below 2.0): only then may a nested
    /// folder's document be a legacy one too. Below a version 2 root every document is
    /// signed; an unsigned one there is the server's own.
    bool legacyTree = false;
    /// A user this read is about to remove from the folder: a changed certificate of theirs
    /// does not refuse the document (nothing is ever encrypted for it, and it is neither
    /// accepted nor kept). Empty for every other read.
    QString userBeingRemoved;
};

} // namespace TBK
