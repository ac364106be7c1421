#pragma once

#include "vedurazerlib.h"

#include <QNetworkRequest>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace TBK {

class Account;
class AbstractNetworkJob;

/// How an account authenticates: makes the access manager that adds
/// authentication, loads or asks for secrets and judges failed replies.
class VEDURAZER_EXPORT AbstractCredentials : public QObject
{
    Q_OBJECT
public:
    /// A request carrying this attribute with a true value goes out without
    /// an Authorization header.
    static constexpr QNetworkRequest::Attribute DontAddCredentialsAttribute = QNetworkRequest::User;

    AbstractCredentials();

    virtual void setAccount(Account *account);

    virtual QString authType() const = 0;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    virtual QNetworkAccessManager *createQNAM() const = 0;
    virtual bool ready() const = 0;
    virtual void fetchFromKeychain() = 0;
    virtual void askFromUser() = 0;
    virtual bool stillValid(QNetworkReply *reply) = 0;
    virtual void persist() = 0;
    virtual void invalidateToken() = 0;
    virtual void forgetSensitiveData() = 0;
    virtual bool retryIfNeeded(AbstractNetworkJob *job);

    bool wasFetched() const { return _wasFetched; }

    static QString keychainKey(const QString &url, const QString &user, const QString &accountId);

signals:
    void fetched();
    void asked();

protected:
    Account *_account = nullptr;
    bool _wasFetched = false;
};

} // namespace TBK
