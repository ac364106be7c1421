#pragma once

#include "updateinfo.h"
#include "updater.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace TBK {

/**
 * The common machinery of the updater: the check request with its 30-s watchdog, the
 * state the settings page shows, and the announcement of an available update.
 *
 * A newer version is announced (`newUpdateAvailable`) once per version and program run;
 * a failed check clears that mark, so the version is offered again after it. No
 * installer is ever downloaded or started: the user gets the release's web page.
 */
class TBUpdater : public Updater
{
    Q_OBJECT
public:
    enum DownloadState {
        NotChecked = 0,
        Checking,
        NoUpdate,
        Downloading,
        Downloaded,
        DownloadFailed,
        CheckFailed,
        UpdateAvailable,
    };
    Q_ENUM(DownloadState)
    enum TextFormat { Plain = 0, Rich };
    Q_ENUM(TextFormat)

    static constexpr int checkTimeoutMs = 30000;

    explicit TBUpdater(const QUrl &url);

    void setUpdateUrl(const QUrl &url);
    QUrl updateUrlInUse() const { return _updateUrl; }
    int downloadState() const { return _state; }
    QString statusString(TextFormat format = Plain) const;
    UpdateInfo updateInfo() const { return _updateInfo; }

    void checkForUpdate() override;

public Q_SLOTS:
    void backgroundCheckForUpdate() override;
    void slotOpenUpdateUrl();

signals:
    void downloadStateChanged();
    void newUpdateAvailable(const QString &header, const QString &message, const QUrl &webUrl);
    void requestRestart();

protected:
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;
    void setDownloadState(DownloadState state);
    /// Announces `info` unless its version was announced since the last failed check.
    void announce(const UpdateInfo &info);

private Q_SLOTS:
    void slotVersionInfoArrived();
    void slotTimedOut();

private:
    QUrl _updateUrl;
    int _state = NotChecked;
    QNetworkAccessManager *_accessManager;
    QTimer *_timeoutWatchdog;
    UpdateInfo _updateInfo;
    QString _announcedVersion;
};

} // namespace TBK
