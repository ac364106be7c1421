#pragma once

#include "account/abstractcredentials.h"
#include "account/accessmanager.h"

#include <QPointer>

#include <functional>

/// Basic-auth credentials for tests. The Authorization header goes only to
/// the account's own origin (scheme, host and port), never elsewhere.
/// A test may hand replies in place of the network through replyHook.
class TestCredentials : public TBK::AbstractCredentials
{
    Q_OBJECT
public:
    using ReplyHook =
        std::function<QNetworkReply *(QNetworkAccessManager::Operation, const QNetworkRequest &, QIODevice *)>;

    TestCredentials(const QString &user, const QString &password);

    QString authType() const override { return QStringLiteral("test"); }
    QString user() const override { return _user; }
    QString password() const override { return _password; }
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override { return true; }
    void fetchFromKeychain() override;
    void askFromUser() override { emit asked(); }
    bool stillValid(QNetworkReply *reply) override;
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }

    ReplyHook replyHook;
    TBK::Account *account() const { return _account; }

private:
    QString _user;
    QString _password;
};

class TestAccessManager : public TBK::AccessManager
{
    Q_OBJECT
public:
    explicit TestAccessManager(const TestCredentials *credentials);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const TestCredentials> _credentials;
};
