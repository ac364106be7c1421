/*
 * Reads the checksum type from a reference header, runs that computation over a local file and
 * returns the result as a header of the same form.
 */
#include "dodadchecksumhook.h"

#include "checksums.h"
#include "computechecksum.h"

namespace TBK {

QByteArray DOdadChecksumHook::hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void * /*thisObj*/)
{
    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    // Checked before the file is touched: without a type there is nothing to compute.
    if (type.isEmpty())
        return QByteArray();

    const QString filePath = QString::fromUtf8(path);
    qCInfo(lcChecksums) << "Computing" << type << "checksum of" << filePath << "in the dodad hook";
    const QByteArray checksum = ComputeChecksum::computeNow(filePath, type);
    if (checksum.isEmpty()) {
        qCWarning(lcChecksums) << "Failed to compute checksum" << type << "for" << filePath;
        return QByteArray();
    }
    return makeChecksumHeader(type, checksum);
}

} // namespace TBK
