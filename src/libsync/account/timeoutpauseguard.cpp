/*
 * Stops the QTimer found in a reply's "timer" property and starts it again on destruction, if it
 * still exists.
 */
#include "account/timeoutpauseguard.h"

#include <QNetworkReply>

namespace TBK {

TimeoutPauseGuard::TimeoutPauseGuard(QNetworkReply *reply)
{
    if (reply) {
        _timer = reply->property("timer").value<QTimer *>();
    }
    if (_timer) {
        _timer->stop();
    }
}

TimeoutPauseGuard::~TimeoutPauseGuard()
{
    if (_timer) {
        _timer->start();
    }
}

} // namespace TBK
