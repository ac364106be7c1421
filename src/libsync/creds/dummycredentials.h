/*
 * Keeps credentials in two public fields; persisting, invalidating and forgetting do nothing, so
 * none of them changes a user or password once set.
 */
#pragma once

#include "account/abstractcredentials.h"

namespace TBK {

/// Credentials that never authenticate; for accounts of the "dummy" type.
class VEDURAZER_EXPORT DummyCredentials : public AbstractCredentials
{
    Q_OBJECT
public:
    // Both start empty and no method here fills them; outside code assigns them.
    QString _user;
    QString _password;

    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain() override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override { }
    void invalidateToken() override { }
    void forgetSensitiveData() override { }
};

} // namespace TBK
