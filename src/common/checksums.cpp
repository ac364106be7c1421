/*
 * Builds and splits the "type:checksum" form, picks one entry from a server's list and hashes byte
 * arrays in memory. No state is kept apart from values worked out once on first use: the
 * preference table and the upload switch. Functions that return an array signal missing or
 * unusable input with an empty one, while parseChecksumHeader() returns false.
 */
#include "checksums.h"

#include <QCryptographicHash>

namespace TBK {

Q_LOGGING_CATEGORY(lcChecksums, "pellaris.sync.checksums", QtInfoMsg)

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (checksumType.isEmpty() || checksum.isEmpty())
        return QByteArray();
    return checksumType + ':' + checksum;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }

    const int idx = header.indexOf(':');
    if (idx < 0)
        return false;

    *type = header.left(idx);
    *checksum = header.mid(idx + 1);
    return true;
}

QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const int idx = header.indexOf(':');
    if (idx < 0)
        return QByteArray();
    return header.left(idx);
}

QByteArray findBestChecksum(const QByteArray &checksums)
{
    if (checksums.isEmpty())
        return QByteArray();

    // Strongest first; the server may list them in any order and any letter case.
    static const QByteArray preferred[] = {
        QByteArray(checkSumSHA3C).toUpper() + ':',
        QByteArray(checkSumSHA2C).toUpper() + ':',
        QByteArray(checkSumSHA1C).toUpper() + ':',
        QByteArray(checkSumMD5C).toUpper() + ':',
        QByteArray(checkSumAdlerC).toUpper() + ':',
    };

    // Upper-casing keeps the length, so a position found here is valid in the original text, whose
    // letter case the result keeps.
    const QByteArray upper = checksums.toUpper();
    int start = -1;
    for (const auto &type : preferred) {
        start = upper.indexOf(type);
        if (start >= 0)
            break;
    }
    if (start < 0) {
        qCWarning(lcChecksums) << "Failed to parse" << checksums;
        return QByteArray();
    }

    // In "MD5:ab SHA1:cd" the entry found starts at 7; no space or "<" follows it, so it ends at
    // 14 and gives "SHA1:cd".
    int end = checksums.indexOf(' ', start);
    if (end < 0)
        end = checksums.indexOf('<', start);
    if (end < 0)
        end = checksums.size();
    return checksums.mid(start, end - start);
}

bool uploadChecksumEnabled()
{
    // Read once per process; changing the variable later has no effect.
    static const bool enabled = qEnvironmentVariableIsEmpty("TAMBERLY_DISABLE_CHECKSUM_UPLOAD");
    return enabled;
}

QByteArray calcSha256(const QByteArray &data)
{
    if (data.isEmpty())
        return QByteArray();
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

} // namespace TBK
