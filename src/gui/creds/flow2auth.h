#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace TBK {

class Account;

/// Signs a user in through the server's browser login flow (version 2): fetches a login
/// link and a poll token, lets the user open the link in the browser, then polls until
/// the user granted access and the server answers with login name and app password.
/// At most one request of its own is in flight. GUI thread only.
class Flow2Auth : public QObject
{
    Q_OBJECT
public:
    enum Result { NotSupported, LoggedIn, Error };
    Q_ENUM(Result)

    enum PollStatus { PollCountdown = 1, PollingNow, FetchingToken, LinkCopiedToClipboard };
    Q_ENUM(PollStatus)

    enum LinkAction { OpenBrowserAction = 1, CopyLinkAction };

    Flow2Auth(Account *account, QObject *parent);
    ~Flow2Auth() override;

    void openBrowser();
    void copyLinkToClipboard();
    QUrl authorisationLink() const { return _loginUrl; }
    /// Seconds between two checks whether the login in the browser is done.
    int pollIntervalSeconds() const { return int(_secondsInterval); }

    /// Replies above this size are refused: the expected answers are a few hundred bytes.
    static constexpr qint64 maxReplySize = 64 * 1024;

signals:
    void result(TBK::Flow2Auth::Result result, const QString &errorString = QString(), const QString &user = QString(),
        const QString &appPassword = QString());
    void statusChanged(TBK::Flow2Auth::PollStatus status, int secondsLeft);

public slots:
    void slotPollNow();

private slots:
    void slotPollTimerTimeout();

private:
    void fetchNewToken(LinkAction action);
    void startPollRequest();
    bool endpointAllowed(const QUrl &url) const;

    QPointer<Account> _account;
    QUrl _loginUrl;
    QString _pollToken;
    QString _pollEndpoint;
    QTimer _pollTimer;
    qint64 _secondsLeft = 0;
    qint64 _secondsInterval = 0;
    bool _isBusy = false;
    bool _hasToken = false;
    bool _enforceHttps = false;
};

} // namespace TBK
