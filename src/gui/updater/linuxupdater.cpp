#include "linuxupdater.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace TBK {

bool LinuxUpdater::handleStartup()
{
    // Nothing is ever downloaded here (the user gets the release's web page), so no
    // installer waits to be started or checked.
    qCDebug(lcUpdater) << "Start-up: no downloaded update to install or to check";
    return false;
}

void LinuxUpdater::versionInfoArrived(const UpdateInfo &info)
{
    const qint64 available = versionToInt(info.version());
    qCInfo(lcUpdater) << "Version info arrived:"
                      << "Your version:" << installedVersionNumber() << "Available version:" << available
                      << info.version() << "Available version string:" << info.versionString()
                      << "Web url:" << info.web() << "Download url:" << info.downloadUrl();
    if (info.version().isEmpty()) {
        qCInfo(lcUpdater) << "No version information available at the moment";
        setDownloadState(NoUpdate);
    } else if (installedVersionNumber() >= available) {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(NoUpdate);
    } else {
        // Never downloaded or run: the release's web page is where the user gets it.
        setDownloadState(UpdateAvailable);
        announce(info);
    }
}

} // namespace TBK
