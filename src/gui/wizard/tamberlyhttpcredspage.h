#pragma once

#include "wizard/abstractcredswizardpage.h"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressIndicator;

namespace TBK {

class TamberlyWizard;

/// Page 2 of the account wizard: user name and password, tested by the setup controller
/// before the wizard moves on.
class TamberlyHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit TamberlyHttpCredsPage(QWidget *parent = nullptr);

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

    QLineEdit *userEdit() const { return _leUsername; }
    QLineEdit *passwordEdit() const { return _lePassword; }
    QString errorText() const;
    bool isErrorShown() const;

signals:
    void connectToTBUrl(const QString &);

public slots:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();

    bool _connected = false;
    QProgressIndicator *_progressIndi = nullptr;
    TamberlyWizard *_tbWizard = nullptr;
    QLabel *_topLabel = nullptr;
    QLabel *_tokenLabel = nullptr;
    QLabel *_usernameLabel = nullptr;
    QLineEdit *_leUsername = nullptr;
    QLineEdit *_lePassword = nullptr;
    QLabel *_errorLabel = nullptr;
    QHBoxLayout *_resultLayout = nullptr;
    QLabel *_bottomLabel = nullptr;
};

} // namespace TBK
