#pragma once

#include "creds/flow2auth.h"
#include "wizard/abstractcredswizardpage.h"

class QVBoxLayout;

namespace TBK {

class Flow2AuthWidget;

/// Page 3 of the account wizard: login flow v2 in the browser. Once the browser login
/// produced a user name and an app password, the setup controller tests them.
class Flow2AuthCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    Flow2AuthCredsPage();

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    void setConnected();
    bool isComplete() const override;

    Flow2AuthWidget *flow2AuthWidget() const { return _flow2AuthWidget; }

public slots:
    void slotFlow2AuthResult(
        TBK::Flow2Auth::Result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotPollNow();
    void slotStyleChanged();

signals:
    void connectToTBUrl(const QString &);
    void pollNow();
    void styleChanged();

private:
    QString _user;
    QString _appPassword;
    Flow2AuthWidget *_flow2AuthWidget = nullptr;
    QVBoxLayout *_layout = nullptr;
};

} // namespace TBK
