#pragma once

// What the tests of web-flow credentials share: the browser the login flow opens (a
// recorder), an account as the settings give it back, and the login a user goes through.

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "creds/flow2authwidget.h"
#include "creds/webflowcredentials.h"
#include "creds/webflowcredentialsdialog.h"

#include "account/account.h"
#include "devserver.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <QUuid>

namespace LoginFlowFixture {

/// Names the program as it names itself, and records into @p opened every page the
/// login flow would open in the browser.
inline void setUp(QList<QUrl> *opened)
{
    QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod"));
    qRegisterMetaType<TBK::Flow2Auth::Result>();
    qRegisterMetaType<TBK::Flow2Auth::PollStatus>();
    TBK::OpenExternal::setHandler([opened](const QUrl &url) {
        *opened << url;
        return true;
    });
}

/// Requests of @p method to @p path the server answered (with @p status, when given).
inline int requests(const TBK::DevServer &server, const QByteArray &method, const QString &path, int status = -1)
{
    int n = 0;
    for (const auto &r : server.requestLog())
        n += r.method == method && r.path == path && (status < 0 || r.status == status);
    return n;
}

/// Gives @p account an id no account of any other test has had. The keyring is the whole
/// test run's, and an entry's key is the server's address, the user and the account id:
/// another program's server may have had this port, with an account of the same user and
/// number, and left its login there, which this account would then read as its own.
inline void takeIdOfItsOwn(const TBK::AccountPtr &account)
{
    account->setProperty("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
}

/// An account of @p user as the settings give it back: the app password is for the
/// keyring to give.
inline TBK::AccountState *restoredAccount(
    const TBK::DevServer &server, const QString &user, TBK::AbstractCredentials *credentials)
{
    auto account = TBK::AccountManager::createAccount();
    takeIdOfItsOwn(account);
    account->setUrl(server.url());
    account->_settingsMap.insert(QStringLiteral("webflow_user"), user);
    account->setDavUser(user);
    account->setCredentials(credentials);
    return TBK::AccountManager::instance()->addAccount(account);
}

/// The user logs in through the browser as @p user when the credentials ask (the
/// first page in @p opened is the login flow's), until the client has the app password.
inline void logIn(
    TBK::DevServer &server, TBK::WebFlowCredentials *credentials, const QString &user, const QList<QUrl> &opened)
{
    credentials->askFromUser();
    QTRY_VERIFY_WITH_TIMEOUT(credentials->reloginDialog(), 30000);
    QPointer<TBK::WebFlowCredentialsDialog> dialog = credentials->reloginDialog();
    QTRY_COMPARE(opened.size(), 1);
    QVERIFY(server.grantLoginFlow(user, opened.first().toString()));
    const auto poll = [&] {
        if (dialog && dialog->flow2AuthWidget())
            dialog->flow2AuthWidget()->slotPollNow();
    };
    QTRY_VERIFY_WITH_TIMEOUT(
        (poll(), requests(server, "POST", QStringLiteral("/index.php/login/v2/poll"), 200) == 1), 30000);
}

} // namespace LoginFlowFixture
