#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <mutex>

namespace TBK {

/// The server's login flows and app passwords. App passwords are kept only as hashes;
/// the clear text exists once, in the answer of the login-flow poll that hands it out.
/// Every token is random and long. All functions are thread-safe.
class DevServerTokens
{
public:
    struct Flow
    {
        QByteArray pollToken; // what the client polls with
        QByteArray loginToken; // names the grant page
        QByteArray formToken; // must come back with the grant page's form
    };

    /// Starts a login flow.
    Flow startFlow();
    /// The form token of a pending flow; empty when the flow is unknown, expired or granted.
    QByteArray formToken(const QByteArray &loginToken);
    /// Grants a pending flow to `user` and makes its app password. An empty login token
    /// grants the most recently started pending flow.
    bool grantFlow(const QByteArray &loginToken, const QString &user);

    enum class PollState { Unknown, Pending, Granted };
    /// Hands out the login name and app password of a granted flow, once.
    PollState poll(const QByteArray &pollToken, QString *user, QString *appPassword);

    /// A new app password of `user`, in clear text.
    QString createAppPassword(const QString &user);
    /// Whether `password` is an app password of `user` that may log in; `id` names it.
    bool checkAppPassword(const QString &user, const QString &password, QByteArray *id);
    bool revoke(const QByteArray &id);
    /// The id of an app password, as checkAppPassword gives it.
    static QByteArray appPasswordId(const QString &appPassword);
    int appPasswordCount(const QString &user);

    /// Orders the wipe of the client that logs in with `appPassword`, or of every client
    /// of `user` when it is empty. Returns how many app passwords got the order.
    int orderWipe(const QString &user, const QString &appPassword);
    enum class WipeState { UnknownToken, NoWipe, Wipe };
    WipeState wipeState(const QString &appPassword);
    /// The client reports that it wiped its data: the app password is revoked.
    bool wipeDone(const QString &appPassword);
    int wipesDone(const QString &user);

    static QByteArray randomText(int length);

private:
    struct PendingFlow
    {
        Flow flow;
        QDateTime started;
        QString user; // set when granted
        QString appPassword; // clear text until polled
    };
    struct AppPassword
    {
        QString user;
        bool wipe = false;
    };
    static QByteArray hashOf(const QString &password);
    void expireFlows();
    QString createAppPasswordLocked(const QString &user);

    std::mutex _mutex;
    QHash<QByteArray, PendingFlow> _flows; // by poll token
    QByteArray _latestFlow; // poll token
    QHash<QByteArray, AppPassword> _appPasswords; // by hash
    QHash<QString, int> _wipesDone;
};

} // namespace TBK
