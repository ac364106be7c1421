/*
 * Declares a cookie jar that adds saving to a file, restoring from it, and a signal for cookies
 * the base class accepted.
 */
#pragma once

#include "vedurazerlib.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace TBK {

/// The account's cookie store; only cookies with a future expiry survive save().
class VEDURAZER_EXPORT CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject *parent = nullptr);
    ~CookieJar() override;

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;

    bool save(const QString &fileName);
    // Replaces the jar's cookies with the file's; when the file is missing or cannot be opened,
    // returns false and leaves the jar alone.
    bool restore(const QString &fileName);
    void clearSessionCookies();

    using QNetworkCookieJar::allCookies;
    using QNetworkCookieJar::setAllCookies;

signals:
    void newCookiesForUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url);

private:
    QList<QNetworkCookie> removeExpired(const QList<QNetworkCookie> &cookies) const;
};

} // namespace TBK
