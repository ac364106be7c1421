/*
 * Decides when background update checks run and passes the updater's signals on as its own. A
 * single shot gives the first check and a repeating timer the later ones, both through
 * slotTimerFired.
 */
#include "updaterscheduler.h"

#include "config/configfile.h"
#include "tbupdater.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUpdater)

namespace TBK {

namespace {
constexpr int firstCheckDelayMs = 3000;
}

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
{
    connect(&_updateCheckTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    // The cast gives null when there is no updater, and then nothing is connected.
    if (auto *updater = qobject_cast<TBUpdater *>(Updater::instance())) {
        connect(updater, &TBUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &TBUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }
    QTimer::singleShot(firstCheckDelayMs, this, &UpdaterScheduler::slotTimerFired);
    _updateCheckTimer.start(int(ConfigFile().updateCheckInterval().count()));
}

void UpdaterScheduler::slotTimerFired()
{
    // The settings are read afresh at each firing, so a changed interval or switch takes effect
    // without a restart. The interval comes before the skip test, so it is adopted even while
    // checks are switched off.
    ConfigFile cfg;
    const int interval = int(cfg.updateCheckInterval().count());
    if (interval != _updateCheckTimer.interval()) {
        _updateCheckTimer.setInterval(interval);
        qCInfo(lcUpdater) << "Setting new update check interval " << interval;
    }
    if (cfg.skipUpdateCheck() || !cfg.autoUpdateCheck()) {
        qCInfo(lcUpdater) << "Skipping update check because of config file";
        return;
    }
    if (auto *updater = Updater::instance())
        updater->backgroundCheckForUpdate();
    else
        qCInfo(lcUpdater) << "No update check: there is no update server to ask";
}

} // namespace TBK
