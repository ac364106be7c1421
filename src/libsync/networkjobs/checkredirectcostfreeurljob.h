#pragma once

#include "networkjobs/abstractnetworkjob.h"

namespace TBK {

/// Asks a cheap server URL without following redirects, so a caller can tell
/// whether something on the way redirects the connection.
class VEDURAZER_EXPORT CheckRedirectCostFreeUrlJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit CheckRedirectCostFreeUrlJob(const AccountPtr &account, QObject *parent = nullptr);
    void start() override;

signals:
    /// @p statusCode is 0 when no HTTP answer came.
    void jobFinished(int statusCode);
    void timeout(const QUrl &url);

protected:
    bool finished() override;
    void onTimedOut() override;
};

} // namespace TBK
