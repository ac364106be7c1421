#pragma once

#include "vedurazerlib.h"

#include <QNetworkProxy>
#include <QObject>
#include <QUrl>

#include <functional>

namespace TBK {

/// Turns the proxy settings into Qt's application-wide proxy, and looks up
/// the operating system's proxy for a URL without blocking.
class VEDURAZER_EXPORT ClientProxy : public QObject
{
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    static bool isUsingSystemDefault();
    /// The answer reaches @p done on @p receiver's thread, unless @p receiver is gone by then.
    static void lookupSystemProxyAsync(
        const QUrl &url, QObject *receiver, std::function<void(const QNetworkProxy &proxy)> done);

    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public slots:
    void setupQtProxyFromConfig();
};

} // namespace TBK
