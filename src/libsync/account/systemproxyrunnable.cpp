#include "account/systemproxyrunnable.h"

#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

namespace TBK {

SystemProxyRunnable::SystemProxyRunnable(const QUrl &url)
    : _url(url)
{ }

void SystemProxyRunnable::run()
{
    // The answer crosses to the receiver's thread by a queued connection.
    qRegisterMetaType<QNetworkProxy>("QNetworkProxy");
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(_url));
    if (proxies.isEmpty()) {
        emit systemProxyLookedUp(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
        emit systemProxyLookedUp(proxies.first());
    }
}

} // namespace TBK
