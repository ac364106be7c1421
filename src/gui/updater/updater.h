#pragma once

#include <QObject>
#include <QUrl>
#include <QUrlQuery>

namespace TBK {

/**
 * The process-wide updater: asks the update server whether a newer client exists.
 * `instance` makes it on first use (and tries again while the update URL is unusable,
 * which switches update checks off). It lives until the program ends.
 */
class Updater : public QObject
{
    Q_OBJECT
public:
    static Updater *instance();
    /// Whether the build or the environment (TBK_UPDATE_URL) names an update server.
    /// Without one nobody is asked: new versions come from the system's package manager.
    static bool hasUpdateServer();
    /// The check URL; empty when checks are off (no server, an invalid one, or host ".").
    static QUrl updateUrl();
    static QUrlQuery getQueryParams();
    /// "a.b.c.d" as one comparable number; fields that do not read count as 0.
    static qint64 versionToInt(const QString &version);
    static QString installedVersionString();
    static qint64 installedVersionNumber();

    virtual void checkForUpdate() = 0;
    /// The start's look at an update a previous run left behind, before the program goes
    /// on; false: the start goes on, as it always does.
    virtual bool handleStartup() = 0;

public Q_SLOTS:
    virtual void backgroundCheckForUpdate() = 0;

protected:
    using QObject::QObject;

private:
    static Updater *create();
    static Updater *_instance;
};

} // namespace TBK
