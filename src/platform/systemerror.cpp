// Replaces the system's message-table look-up for error codes with strerror_r on errno values.

#include "platform/systemerror.h"

#include <cstring>

namespace TBK {
namespace Platform {

QString systemErrorText(int errorNumber)
{
    char buffer[512] = {};
    // The GNU variant returns the text, which may or may not live in the buffer.
    const char *text = strerror_r(errorNumber, buffer, sizeof(buffer));
    return QString::fromLocal8Bit(text ? text : buffer);
}

} // namespace Platform
} // namespace TBK
