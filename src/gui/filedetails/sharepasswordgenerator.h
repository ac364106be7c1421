#pragma once

#include <QString>

#include <functional>

namespace TBK {

/**
 * Random passwords for shares: 24 printable ASCII characters from the cryptographic
 * random source, and for each class (digit, upper-case, lower-case, special) that is
 * missing one character of it inserted at a random place that is never the end;
 * 24 to 28 characters in all.
 *
 * When the random source fails there is no password: `generate` returns a null
 * string and the caller must not go on as if it had one.
 */
class SharePasswordGenerator
{
public:
    /// Fills @p count bytes; false when the source could not.
    using RandomBytes = std::function<bool(unsigned char *bytes, int count)>;

    static QString generate();

    /// Replaces the cryptographic source (tests of the failure path); an empty function
    /// puts the real one back.
    static void setRandomBytesSource(RandomBytes source);

    static constexpr int baseLength = 24;
};

} // namespace TBK
