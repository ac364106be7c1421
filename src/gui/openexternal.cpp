/*
 * Opens URLs through one process-wide handler when one is set and through QDesktopServices
 * otherwise; local paths become file URLs first, so both kinds pass the same switch.
 */
#include "openexternal.h"

#include <QDesktopServices>

namespace TBK {

namespace {
OpenExternal::Handler &installedHandler()
{
    static OpenExternal::Handler handler;
    return handler;
}
} // namespace

bool OpenExternal::openUrl(const QUrl &url)
{
    if (installedHandler())
        return installedHandler()(url);
    return QDesktopServices::openUrl(url);
}

bool OpenExternal::openLocalFile(const QString &path)
{
    return openUrl(QUrl::fromLocalFile(path));
}

void OpenExternal::setHandler(Handler handler)
{
    installedHandler() = std::move(handler);
}

} // namespace TBK
