#pragma once

#include "vedurazerlib.h"

#include <QNetworkProxy>
#include <QObject>
#include <QRunnable>
#include <QUrl>

namespace TBK {

/// Asks the operating system's proxy configuration on a pool thread, where
/// a slow look-up (a proxy script, say) cannot hold up the user interface.
class VEDURAZER_EXPORT SystemProxyRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit SystemProxyRunnable(const QUrl &url);
    void run() override;

signals:
    void systemProxyLookedUp(const QNetworkProxy &url);

private:
    QUrl _url;
};

} // namespace TBK
