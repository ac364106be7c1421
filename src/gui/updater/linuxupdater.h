#pragma once

#include "tbupdater.h"

namespace TBK {

/**
 * The updater of this platform: packages come from the distribution or the release's
 * web page, so a newer version is only announced, with its web page, and nothing is
 * downloaded or run.
 */
class LinuxUpdater : public TBUpdater
{
    Q_OBJECT
public:
    using TBUpdater::TBUpdater;

    bool handleStartup() override;

protected:
    void versionInfoArrived(const UpdateInfo &info) override;
};

} // namespace TBK
