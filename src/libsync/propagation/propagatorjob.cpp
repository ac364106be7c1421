#include "propagation/propagatorjob.h"

#include "propagation/tamberlypropagator.h"

#include "asserts.h"

namespace TBK {

Q_LOGGING_CATEGORY(lcPropagatorJob, "pellaris.sync.propagator.job", QtInfoMsg)

PropagatorJob::PropagatorJob(TamberlyPropagator *propagator)
    : QObject(propagator)
    , _propagator(propagator)
{
}

void PropagatorJob::setAssociatedComposite(PropagatorCompositeJob *job)
{
    _associatedComposite = job;
}

void PropagatorJob::abort(PropagatorJob::AbortType abortType)
{
    if (abortType == AbortType::Asynchronous) {
        emit abortFinished();
    }
}

void PropagatorJob::finishJob(SyncFileItem::Status status)
{
    if (_finishedEmitted) {
        ASSERT(!_finishedEmitted, "a job reported its end twice");
        return;
    }
    _finishedEmitted = true;
    _state = Finished;
    emit finished(status);
    // Listeners ran directly above; the job may only go once they returned.
    if (_associatedComposite) {
        deleteLater();
    }
}

ErrorCategory PropagatorJob::errorCategoryFromNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
        return ErrorCategory::None;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        return ErrorCategory::Network;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return ErrorCategory::Generic;
    }
    return ErrorCategory::None;
}

} // namespace TBK
