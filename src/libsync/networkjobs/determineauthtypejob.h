#pragma once

#include "vedurazerlib.h"

#include "account/abstractsslerrorhandler.h"

#include <QJsonDocument>
#include <QObject>

class QNetworkReply;

namespace TBK {

/// Probes a server three ways at once (a GET of its URL, a PROPFIND of the
/// WebDAV root, the capabilities) and decides which login method it needs.
/// Emits authType once, then deletes itself.
class VEDURAZER_EXPORT DetermineAuthTypeJob : public QObject
{
    Q_OBJECT
public:
    enum AuthType {
        NoAuthType, // not decided
        WebViewFlow,
        Basic, // also the fallback
        LoginFlowV2,
    };
    Q_ENUM(AuthType)

    explicit DetermineAuthTypeJob(AccountPtr account, QObject *parent = nullptr);
    void start();

signals:
    void authType(TBK::DetermineAuthTypeJob::AuthType);

private:
    void checkAllDone();

    AccountPtr _account;
    AuthType _resultGet = NoAuthType;
    AuthType _resultPropfind = NoAuthType;
    AuthType _resultOldFlow = NoAuthType;
    bool _getDone = false;
    bool _propfindDone = false;
    bool _oldFlowDone = false;
    bool _forceLoginV2 = false;
};

} // namespace TBK
