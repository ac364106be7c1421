/*
 * Supplies the parts of the embedded login that need no web engine: a replaceable factory for the
 * view, the reading of the login result and the check of the server it names. Until setFactory has
 * installed a factory, create returns null.
 */
#include "creds/webloginview.h"

namespace TBK {

namespace {
WebLoginView::Factory &installedFactory()
{
    static WebLoginView::Factory factory;
    return factory;
}
} // namespace

void WebLoginView::setFactory(Factory factory)
{
    installedFactory() = std::move(factory);
}

WebLoginView *WebLoginView::create(QWidget *parent)
{
    return installedFactory() ? installedFactory()(parent) : nullptr;
}

void WebLoginView::parseLoginResult(const QUrl &url, QString *user, QString *password, QString *server)
{
    user->clear();
    password->clear();
    server->clear();
    const QString path = url.path(QUrl::FullyDecoded).mid(1);
    for (const QString &part : path.split(QLatin1Char('&'))) {
        if (part.startsWith(QLatin1String("server:"))) {
            *server = part.mid(7);
        } else if (part.startsWith(QLatin1String("user:"))) {
            *user = part.mid(5);
        } else if (part.startsWith(QLatin1String("password:"))) {
            *password = part.mid(9);
        }
    }
    const auto decode = [](QString value) {
        value.replace(QLatin1Char('+'), QLatin1Char(' '));
        return QUrl::fromPercentEncoding(value.toUtf8());
    };
    *user = decode(*user);
    *password = decode(*password);
    if (!server->startsWith(QLatin1String("http://")) && !server->startsWith(QLatin1String("https://"))) {
        server->prepend(QStringLiteral("https://"));
    }
}

bool WebLoginView::isAccountServer(const QUrl &accountUrl, const QString &server)
{
    const QUrl url(server, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const int defaultPort = accountUrl.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme() == accountUrl.scheme() && url.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0 &&
        url.port(defaultPort) == accountUrl.port(defaultPort);
}

} // namespace TBK
