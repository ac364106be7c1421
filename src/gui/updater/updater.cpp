#include "updater.h"

#include "config/configfile.h"
#include "config/theme.h"
#include "linuxupdater.h"

#include <QLoggingCategory>
#include <QSysInfo>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcUpdater, "pellaris.gui.updater", QtInfoMsg)

namespace TBK {

Updater *Updater::_instance = nullptr;

Updater *Updater::instance()
{
    if (!_instance)
        _instance = create();
    return _instance;
}

bool Updater::hasUpdateServer()
{
    return !qEnvironmentVariableIsEmpty("TBK_UPDATE_URL") || !Theme::instance()->updateCheckUrl().isEmpty();
}

Updater *Updater::create()
{
    if (!hasUpdateServer()) {
        // Asked again while none exists: said once. Every start asks, also a later start and
        // a "--quit", which have no log file: there it would reach the terminal.
        static bool told = false;
        if (!told)
            qCDebug(lcUpdater) << "No update server configured: new versions come from the system's package manager";
        told = true;
        return nullptr;
    }
    const QUrl url = updateUrl();
    qCDebug(lcUpdater) << url;
    if (url.isEmpty()) {
        qCWarning(lcUpdater) << "Not a valid updater URL, will not do update check";
        return nullptr;
    }
    // No parent: it lives until the program ends.
    return new LinuxUpdater(url);
}

QUrl Updater::updateUrl()
{
    QUrl url = QUrl(QString::fromLocal8Bit(qgetenv("TBK_UPDATE_URL")));
    if (url.isEmpty())
        url = QUrl(Theme::instance()->updateCheckUrl());
    // No address at all (the shipped default) asks nobody.
    if (url.isEmpty() || !url.isValid() || url.host(QUrl::FullyDecoded) == QLatin1String("."))
        return QUrl();
    url.setQuery(getQueryParams());
    return url;
}

QUrlQuery Updater::getQueryParams()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("version"), installedVersionString());
    query.addQueryItem(QStringLiteral("platform"), QStringLiteral("linux"));
    query.addQueryItem(QStringLiteral("osRelease"), QSysInfo::productType());
    query.addQueryItem(QStringLiteral("osVersion"), QSysInfo::productVersion());
    query.addQueryItem(QStringLiteral("kernelVersion"), QSysInfo::kernelVersion());
    query.addQueryItem(QStringLiteral("oem"), Theme::instance()->appName());
    query.addQueryItem(QStringLiteral("buildArch"), QSysInfo::buildCpuArchitecture());
    query.addQueryItem(QStringLiteral("currentArch"), QSysInfo::currentCpuArchitecture());
    query.addQueryItem(QStringLiteral("versionsuffix"), QStringLiteral("stable-Linux"));
    const QString channel = ConfigFile().updateChannel();
    if (channel != QLatin1String("stable"))
        query.addQueryItem(QStringLiteral("channel"), channel);
    query.addQueryItem(QStringLiteral("updatesegment"), QString::number(ConfigFile().updateSegment()));
    return query;
}

qint64 Updater::versionToInt(const QString &version)
{
    if (version.isEmpty())
        return 0;
    // Up to four decimal numbers separated by dots; reading stops at the first field
    // that is not one, and the fields not read count as 0.
    qint64 fields[4] = {0, 0, 0, 0};
    const QByteArray text = version.toLatin1();
    const char *p = text.constData();
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p)
            break;
        fields[i] = qint64(qint32(value));
        p = end;
        if (*p != '.')
            break;
        ++p;
    }
    return fields[0] << 56 | fields[1] << 48 | fields[2] << 40 | fields[3];
}

QString Updater::installedVersionString()
{
    return QStringLiteral(DRAVIK_UPDATER_VERSION);
}

qint64 Updater::installedVersionNumber()
{
    static const qint64 number = versionToInt(installedVersionString());
    return number;
}

} // namespace TBK
