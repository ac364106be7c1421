#pragma once

#include "vedurazerlib.h"

#include <QNetworkProxy>
#include <QObject>
#include <QUrl>

namespace TBK {

/// Turns the proxy settings into Qt's application-wide proxy, and looks up
/// the operating system's proxy for a URL without blocking.
class VEDURAZER_EXPORT ClientProxy : public QObject
{
    Q_OBJECT
public:
    explicit ClientProxy(QObject *parent = nullptr);

    static bool isUsingSystemDefault();
    /// The answer arrives at @p slot (as SLOT() writes it, taking a QNetworkProxy)
    /// of @p receiver, on the receiver's thread.
    static void lookupSystemProxyAsync(const QUrl &url, QObject *receiver, const char *slot);

    static QString printQNetworkProxy(const QNetworkProxy &proxy);
    static const char *proxyTypeToCStr(QNetworkProxy::ProxyType type);

public slots:
    void setupQtProxyFromConfig();
};

} // namespace TBK
