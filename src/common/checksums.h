#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QLoggingCategory>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcChecksums)

// Checksum type names as they travel in headers, DAV properties and the journal.
// The calculator compares them case-sensitively.
constexpr const char checkSumMD5C[] = "MD5";
constexpr const char checkSumSHA1C[] = "SHA1";
constexpr const char checkSumSHA2C[] = "SHA256";
constexpr const char checkSumSHA3C[] = "SHA3-256";
constexpr const char checkSumAdlerC[] = "Adler32";

/// "type:checksum", or empty when either part is empty.
DODAD_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

/// Splits a header at its first ":". An empty header clears both parts and succeeds;
/// a header without ":" fails and leaves both untouched.
DODAD_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

/// The type part of a header, empty when there is no ":".
DODAD_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

/// The strongest entry of a server's space-separated checksum list, empty when none is known.
DODAD_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);

/// False when TAMBERLY_DISABLE_CHECKSUM_UPLOAD is set to a non-empty value.
DODAD_EXPORT bool uploadChecksumEnabled();

/// Lower-case hex SHA-256 of the data, empty for empty data.
DODAD_EXPORT QByteArray calcSha256(const QByteArray &data);

} // namespace TBK
