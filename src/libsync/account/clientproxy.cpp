/*
 * Applies the configured proxy to the whole application and looks up the system's proxy for single
 * URLs. setupQtProxyFromConfig() reads the settings, completes the proxy for its type and installs
 * it; the asynchronous lookup leaves that state alone and hands its answer to the caller's
 * function. The two print helpers serve the log.
 */
#include "account/clientproxy.h"

#include "account/systemproxyrunnable.h"
#include "config/configfile.h"

#include <QLoggingCategory>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QThreadPool>

namespace TBK {

Q_LOGGING_CATEGORY(lcClientProxy, "pellaris.sync.clientproxy", QtInfoMsg)

ClientProxy::ClientProxy(QObject *parent)
    : QObject(parent)
{ }

// Without a configuration file the answer is true, which matches the type setupQtProxyFromConfig()
// starts from.
bool ClientProxy::isUsingSystemDefault()
{
    ConfigFile cfg;
    if (cfg.exists()) {
        return cfg.proxyType() == QNetworkProxy::DefaultProxy;
    }
    return true;
}

const char *ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        return "DefaultProxy";
    case QNetworkProxy::Socks5Proxy:
        return "Socks5Proxy";
    case QNetworkProxy::NoProxy:
        return "NoProxy";
    case QNetworkProxy::HttpProxy:
        return "HttpProxy";
    case QNetworkProxy::HttpCachingProxy:
        return "HttpCachingProxy";
    case QNetworkProxy::FtpCachingProxy:
        return "FtpCachingProxy";
    }
    return "NoProxy";
}

// User name and password are left out, because the text goes to the log.
QString ClientProxy::printQNetworkProxy(const QNetworkProxy &proxy)
{
    return QStringLiteral("%1://%2:%3")
        .arg(QString::fromLatin1(proxyTypeToCStr(proxy.type())), proxy.hostName())
        .arg(proxy.port());
}

void ClientProxy::setupQtProxyFromConfig()
{
    ConfigFile cfg;
    int proxyType = QNetworkProxy::DefaultProxy;
    QNetworkProxy proxy;

    if (cfg.exists()) {
        proxyType = cfg.proxyType();
        // Credentials are read inside this branch, so without a host name they are ignored as
        // well.
        if (!cfg.proxyHostName().isEmpty()) {
            proxy.setHostName(cfg.proxyHostName());
            proxy.setPort(quint16(cfg.proxyPort()));
            if (cfg.proxyNeedsAuth()) {
                proxy.setUser(cfg.proxyUser());
                proxy.setPassword(cfg.proxyPassword());
            }
        }
    }

    switch (proxyType) {
    case QNetworkProxy::DefaultProxy: {
        qCInfo(lcClientProxy) << "Set proxy configuration to use the preferred system proxy for http tcp connections";
        // A port of -1 leaves the port unspecified.
        const QNetworkProxyQuery query(QString(), -1, QStringLiteral("http"), QNetworkProxyQuery::TcpSocket);
        const auto proxies = QNetworkProxyFactory::proxyForQuery(query);
        // The list is in order of preference. Its head is installed as a fixed proxy below, so a
        // later change takes effect when this method runs again.
        proxy = proxies.isEmpty() ? QNetworkProxy() : proxies.first();
        break;
    }
    case QNetworkProxy::Socks5Proxy:
        proxy.setType(QNetworkProxy::Socks5Proxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to SOCKS5" << printQNetworkProxy(proxy);
        break;
    case QNetworkProxy::NoProxy:
        qCInfo(lcClientProxy) << "Set proxy configuration to use NO proxy";
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        // Returns early because the shared ending would install the proxy built from the settings.
        return;
    case QNetworkProxy::HttpProxy:
        proxy.setType(QNetworkProxy::HttpProxy);
        qCInfo(lcClientProxy) << "Set proxy configuration to HTTP" << printQNetworkProxy(proxy);
        break;
    // Types without a case, such as HttpCachingProxy, leave the application's proxy as it was.
    default:
        return;
    }

    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(proxy);
}

void ClientProxy::lookupSystemProxyAsync(
    const QUrl &url, QObject *receiver, std::function<void(const QNetworkProxy &proxy)> done)
{
    // Connected before the start, since the lookup may be over before a later connection is made.
    auto runnable = new SystemProxyRunnable(url);
    // Emitted on the pool thread: the answer is queued to the receiver's.
    QObject::connect(runnable, &SystemProxyRunnable::systemProxyLookedUp, receiver, std::move(done));
    QThreadPool::globalInstance()->start(runnable); // takes ownership and deletes it after run
}

} // namespace TBK
