// Replaces the system's current-user-name call with getpwuid_r on the effective user id.

#include "platform/username.h"

#include <QByteArray>

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

namespace TBK {
namespace Platform {

QString currentUserName(int *errorNumber)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    QByteArray buffer(int(size), Qt::Uninitialized);
    passwd entry {};
    passwd *found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(geteuid(), &entry, buffer.data(), size_t(buffer.size()), &found)) == ERANGE &&
        buffer.size() < (1 << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (errorNumber)
        *errorNumber = rc;
    if (rc != 0 || !found || !found->pw_name)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace Platform
} // namespace TBK
