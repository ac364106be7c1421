#include "account/cookiejar.h"

#include "filesystembase.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QSaveFile>

namespace TBK {

Q_LOGGING_CATEGORY(lcCookieJar, "pellaris.sync.cookiejar", QtInfoMsg)

namespace {
const qint32 JarVersion = 23;
}

CookieJar::CookieJar(QObject *parent)
    : QNetworkCookieJar(parent)
{ }

CookieJar::~CookieJar() = default;

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl &url) const
{
    const auto cookies = QNetworkCookieJar::cookiesForUrl(url);
    if (lcCookieJar().isDebugEnabled()) {
        // Session cookies stand in for the login: debug logs, which users
        // hand to support, name them but never show their values.
        QList<QByteArray> names;
        names.reserve(cookies.size());
        for (const auto &cookie : cookies) {
            names.append(cookie.name());
        }
        qCDebug(lcCookieJar) << url << "requests:" << names;
    }
    return cookies;
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    if (QNetworkCookieJar::setCookiesFromUrl(cookieList, url)) {
        emit newCookiesForUrl(cookieList, url);
        return true;
    }
    return false;
}

QList<QNetworkCookie> CookieJar::removeExpired(const QList<QNetworkCookie> &cookies) const
{
    const auto now = QDateTime::currentDateTimeUtc();
    QList<QNetworkCookie> kept;
    for (const auto &cookie : cookies) {
        if (!cookie.isSessionCookie() && cookie.expirationDate().toUTC() > now) {
            kept.append(cookie);
        }
    }
    return kept;
}

void CookieJar::clearSessionCookies()
{
    setAllCookies(removeExpired(allCookies()));
}

bool CookieJar::save(const QString &fileName)
{
    const QFileInfo info(fileName);
    const auto cookies = removeExpired(allCookies());
    // An account that never kept a cookie has nothing to write: a start that imports many
    // accounts wrote (and synced to disk) an empty file for each. A file there already is
    // still replaced, so that cookies dropped since are gone from the disk too.
    if (cookies.isEmpty() && !info.exists() && !info.isSymLink()) {
        return true;
    }
    if (!info.dir().exists()) {
        info.dir().mkpath(QStringLiteral("."));
    }
    qCDebug(lcCookieJar) << fileName;

    // Written beside the file and renamed over it, so that a crash or a full disk leaves
    // the previous cookies rather than half a file.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcCookieJar) << "Could not write" << fileName << file.errorString();
        return false;
    }
    // Session cookies stand in for the login: only the user may read them, also before
    // the new file takes the old one's place.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qCWarning(lcCookieJar) << "Could not restrict the permissions of" << fileName << file.errorString();
        file.cancelWriting();
        file.commit();
        return false;
    }
    QDataStream stream(&file);
    stream.setByteOrder(QDataStream::BigEndian);
    stream << JarVersion << static_cast<qint32>(cookies.size());
    for (const auto &cookie : cookies) {
        stream << cookie.toRawForm(QNetworkCookie::Full);
    }
    if (stream.status() != QDataStream::Ok)
        file.cancelWriting();
    QString error;
    if (!FileSystem::commit(file, &error)) {
        qCWarning(lcCookieJar) << "Could not write" << fileName << error;
        return false;
    }
    return true;
}

bool CookieJar::restore(const QString &fileName)
{
    if (!QFileInfo::exists(fileName)) {
        return false;
    }
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    QDataStream stream(&file);
    stream.setByteOrder(QDataStream::BigEndian);

    QList<QNetworkCookie> cookies;
    qint32 version = 0;
    stream >> version;
    if (version == JarVersion) {
        qint32 count = 0;
        stream >> count;
        for (qint32 i = 0; i < count && !stream.atEnd(); ++i) {
            QByteArray raw;
            stream >> raw;
            const auto parsed = QNetworkCookie::parseCookies(raw);
            if (parsed.isEmpty() && !raw.isEmpty()) {
                qCWarning(lcCookieJar) << "CookieJar: Unable to parse saved cookie:" << raw;
            }
            cookies.append(parsed);
        }
    }
    setAllCookies(removeExpired(cookies));
    file.close();
    return true;
}

} // namespace TBK
