/*
 * Runs three probes side by side and settles on a login method once the last has reported. Each
 * reply handler stores its own result, sets its own done flag and calls checkAllDone(), which does
 * nothing until all three flags are set, so the replies may come in any order. The choice is then
 * made by successive overrides, where a later rule beats an earlier one.
 */
#include "networkjobs/determineauthtypejob.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "config/configfile.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/simplenetworkjob.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>

namespace TBK {

Q_LOGGING_CATEGORY(lcDetermineAuthTypeJob, "pellaris.sync.networkjob.determineauthtype", QtInfoMsg)

namespace {
// Applied to each probe on its own, in milliseconds (30 seconds); the decision waits for the
// slowest of them.
constexpr int probeTimeoutMs = 30 * 1000;
}

DetermineAuthTypeJob::DetermineAuthTypeJob(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
    // Read once here, so a later change of the setting does not affect a running job.
    _forceLoginV2 = ConfigFile().forceLoginV2();
}

void DetermineAuthTypeJob::start()
{
    qCInfo(lcDetermineAuthTypeJob) << "Determining auth type for" << _account->davUrl();

    QNetworkRequest req;
    // The probes must see the server as an anonymous client does.
    req.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
    // Manual keeps Qt from reusing credentials it has cached for this server.
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);

    auto get = _account->sendRequest("GET", _account->url(), req);

    auto propfind = _account->sendRequest("PROPFIND", _account->davUrl(), req);

    auto capabilitiesJob = new JsonApiJob(_account, QStringLiteral("/ocs/v2.php/cloud/capabilities"), this);

    get->setMaxReplySize(AbstractNetworkJob::wholeReplyLimit());
    propfind->setMaxReplySize(AbstractNetworkJob::wholeReplyLimit());
    get->setTimeout(probeTimeoutMs);
    propfind->setTimeout(probeTimeoutMs);
    capabilitiesJob->setTimeout(probeTimeoutMs);
    get->setIgnoreCredentialFailure(true);
    propfind->setIgnoreCredentialFailure(true);
    capabilitiesJob->setIgnoreCredentialFailure(true);

    connect(get, &SimpleNetworkJob::finishedSignal, this, [this, get]() {
        const auto reply = get->reply();
        const auto wwwAuthenticateHeader = reply->rawHeader("WWW-Authenticate");
        // Only an authentication error with a Basic or Bearer challenge counts as Basic. Any other
        // outcome, a plain success or a different error alike, is stored as LoginFlowV2.
        if (reply->error() == QNetworkReply::AuthenticationRequiredError &&
            (wwwAuthenticateHeader.startsWith("Basic") || wwwAuthenticateHeader.startsWith("Bearer"))) {
            _resultGet = Basic;
        } else {
            _resultGet = LoginFlowV2;
        }
        _getDone = true;
        checkAllDone();
    });
    connect(propfind, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        const auto authChallenge = reply->rawHeader("WWW-Authenticate").toLower();
        if (authChallenge.isEmpty()) {
            qCWarning(lcDetermineAuthTypeJob) << "Did not receive WWW-Authenticate reply to auth-test PROPFIND";
        } else {
            qCWarning(lcDetermineAuthTypeJob)
                << "Unknown WWW-Authenticate reply to auth-test PROPFIND:" << authChallenge;
        }
        // Basic whatever the header said; the challenge only changes the log line. This makes
        // Basic the starting value in checkAllDone().
        _resultPropfind = Basic;
        _propfindDone = true;
        checkAllDone();
    });
    connect(capabilitiesJob, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        if (statusCode == 200) {
            _resultOldFlow = LoginFlowV2;

            const auto data =
                json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
            // A missing key at any level yields an empty object, so a reply without these entries
            // simply keeps LoginFlowV2.
            const auto gs = data.value(QStringLiteral("capabilities")).toObject().value(QStringLiteral("globalscale"));
            if (gs != QJsonValue::Undefined) {
                const auto flow = gs.toObject().value(QStringLiteral("desktoplogin"));
                if (flow != QJsonValue::Undefined && flow.toInt() == 1) {
                    if (_forceLoginV2) {
                        qCWarning(lcDetermineAuthTypeJob)
                            << "Server only supports flow1, but this client was configured to only use flow2";
                    } else {
                        _resultOldFlow = WebViewFlow;
                    }
                }
            }
        } else {
            _resultOldFlow = Basic;
        }
        _oldFlowDone = true;
        checkAllDone();
    });

    capabilitiesJob->start();
}

void DetermineAuthTypeJob::checkAllDone()
{
    // Called after every probe; only the call that finds all three flags set goes on.
    if (!_getDone || !_propfindDone || !_oldFlowDone) {
        return;
    }

    Q_ASSERT(_resultGet != NoAuthType);
    Q_ASSERT(_resultPropfind != NoAuthType);
    Q_ASSERT(_resultOldFlow != NoAuthType);

    auto result = _resultPropfind;

    // Example without global scale, forced flow or a Basic GET: version 11 stays Basic, 12 to 15
    // give WebViewFlow, and 16 or later gives LoginFlowV2 through the next check.
    if (_account->serverVersionInt() >= Account::makeServerVersion(12, 0, 0)) {
        result = _forceLoginV2 ? LoginFlowV2 : WebViewFlow;
    }

    if (_account->serverVersionInt() >= Account::makeServerVersion(16, 0, 0)) {
        result = LoginFlowV2;
    }

    // A global-scale setup logs in through the web view.
    if (_resultOldFlow == WebViewFlow) {
        result = _forceLoginV2 ? LoginFlowV2 : WebViewFlow;
    }

    // A server that demands basic authentication for everything leaves no choice.
    if (_resultGet == Basic) {
        result = Basic;
    }

    qCInfo(lcDetermineAuthTypeJob) << "Auth type for" << _account->davUrl() << "is"
                                   << QMetaEnum::fromType<AuthType>().valueToKey(result);
    emit authType(result);
    // Deferred because this runs inside a handler of one of the probes, with this object still in
    // use up the call stack.
    deleteLater();
}

} // namespace TBK
