/*
 * Turns a path's bytes into the 64-bit key the journal uses. Three 64-bit words take in the input
 * 24 bytes at a time and are scrambled by mix() after each block; the remaining 0 to 23 bytes and
 * the length go into one last round, and the third word is the result. Arithmetic is unsigned
 * throughout, so overflow simply wraps.
 */
#include "pathhash.h"

#include "syncjournaldb.h"

namespace TBK {

namespace {

// The 64-bit hash of the public lookup8 code, level 0.
inline void mix(quint64 &a, quint64 &b, quint64 &c)
{
    // Each step depends on the words the previous steps changed, so neither their order nor the
    // shift amounts can be altered without changing the hash.
    a -= b;
    a -= c;
    a ^= (c >> 43);
    b -= c;
    b -= a;
    b ^= (a << 9);
    c -= a;
    c -= b;
    c ^= (b >> 8);
    a -= b;
    a -= c;
    a ^= (c >> 38);
    b -= c;
    b -= a;
    b ^= (a << 23);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 35);
    b -= c;
    b -= a;
    b ^= (a << 49);
    c -= a;
    c -= b;
    c ^= (b >> 11);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 18);
    c -= a;
    c -= b;
    c ^= (b >> 22);
}

inline quint64 readLittleEndian64(const unsigned char *k)
{
    quint64 v = 0;
    // Starts at k[7] so that k[0] ends up lowest, whatever the machine's byte order: bytes 01 02
    // followed by zeros give 0x0201.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | k[i];
    return v;
}

} // namespace

qint64 pathHash(const char *data, size_t length)
{
    // Unsigned bytes keep values from 0x80 up from being sign-extended when widened.
    const auto *k = reinterpret_cast<const unsigned char *>(data);
    quint64 a = 0;
    quint64 b = 0;
    quint64 c = 0x9e3779b97f4a7c13ULL;
    size_t len = length;

    while (len >= 24) {
        a += readLittleEndian64(k);
        b += readLittleEndian64(k + 8);
        c += readLittleEndian64(k + 16);
        mix(a, b, c);
        k += 24;
        len -= 24;
    }

    // Adds the full length, not the remainder left in len.
    c += length;
    // Enters at the remainder and falls through to byte 0. A 30-byte path takes one block, leaves
    // len at 6, and adds k[5] down to k[0] to a.
    switch (len) {
    case 23:
        c += quint64(k[22]) << 56;
        Q_FALLTHROUGH();
    case 22:
        c += quint64(k[21]) << 48;
        Q_FALLTHROUGH();
    case 21:
        c += quint64(k[20]) << 40;
        Q_FALLTHROUGH();
    case 20:
        c += quint64(k[19]) << 32;
        Q_FALLTHROUGH();
    case 19:
        c += quint64(k[18]) << 24;
        Q_FALLTHROUGH();
    case 18:
        c += quint64(k[17]) << 16;
        Q_FALLTHROUGH();
    case 17:
        c += quint64(k[16]) << 8;
        Q_FALLTHROUGH();
    // The low byte of c holds the length.
    case 16:
        b += quint64(k[15]) << 56;
        Q_FALLTHROUGH();
    case 15:
        b += quint64(k[14]) << 48;
        Q_FALLTHROUGH();
    case 14:
        b += quint64(k[13]) << 40;
        Q_FALLTHROUGH();
    case 13:
        b += quint64(k[12]) << 32;
        Q_FALLTHROUGH();
    case 12:
        b += quint64(k[11]) << 24;
        Q_FALLTHROUGH();
    case 11:
        b += quint64(k[10]) << 16;
        Q_FALLTHROUGH();
    case 10:
        b += quint64(k[9]) << 8;
        Q_FALLTHROUGH();
    case 9:
        b += quint64(k[8]);
        Q_FALLTHROUGH();
    case 8:
        a += quint64(k[7]) << 56;
        Q_FALLTHROUGH();
    case 7:
        a += quint64(k[6]) << 48;
        Q_FALLTHROUGH();
    case 6:
        a += quint64(k[5]) << 40;
        Q_FALLTHROUGH();
    case 5:
        a += quint64(k[4]) << 32;
        Q_FALLTHROUGH();
    case 4:
        a += quint64(k[3]) << 24;
        Q_FALLTHROUGH();
    case 3:
        a += quint64(k[2]) << 16;
        Q_FALLTHROUGH();
    case 2:
        a += quint64(k[1]) << 8;
        Q_FALLTHROUGH();
    case 1:
        a += quint64(k[0]);
        break;
    default:
        break;
    }
    // Runs even with no bytes left over, so an empty path is mixed once too.
    mix(a, b, c);
    return static_cast<qint64>(c);
}

qint64 SyncJournalDb::getPHash(const QByteArray &path)
{
    return pathHash(path.constData(), static_cast<size_t>(path.size()));
}

} // namespace TBK
