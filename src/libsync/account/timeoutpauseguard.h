#pragma once

#include "vedurazerlib.h"

#include <QPointer>
#include <QTimer>

class QNetworkReply;

namespace TBK {

/// Stops a job's inactivity time-out while it lives, e.g. while the user
/// decides about a certificate, and restarts it afterwards.
class VEDURAZER_EXPORT TimeoutPauseGuard
{
public:
    explicit TimeoutPauseGuard(QNetworkReply *reply);
    ~TimeoutPauseGuard();
    TimeoutPauseGuard(const TimeoutPauseGuard &) = delete;
    TimeoutPauseGuard &operator=(const TimeoutPauseGuard &) = delete;

private:
    QPointer<QTimer> _timer;
};

} // namespace TBK
