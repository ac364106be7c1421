/*
 * Fits a credentials test that finishes later into QWizard's `validatePage()`, which must answer
 * at once: the page refuses to advance, emits a signal, and passes on a later call once
 * `setConnected()` was called.
 */
#pragma once

#include "wizard/abstractcredswizardpage.h"

#include <memory>

class QLineEdit;
class QProgressIndicator;

namespace TBK {

namespace Ui {
class TamberlyHttpCredsPage;
}

class TamberlyWizard;

/// Page 2 of the account wizard: user name and password, tested by the setup controller
/// before the wizard moves on.
class TamberlyHttpCredsPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit TamberlyHttpCredsPage(QWidget *parent = nullptr);
    ~TamberlyHttpCredsPage() override;

    AbstractCredentials *getCredentials() const override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    int nextId() const override;
    void setConnected();
    void setErrorString(const QString &err);

    QLineEdit *userEdit() const;
    QLineEdit *passwordEdit() const;
    QString errorText() const;
    bool isErrorShown() const;

signals:
    // Carries the server address from the wizard's `TBUrl` field, not the credentials.
    void connectToTBUrl(const QString &);

public slots:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();

    // Good for one pass: a successful `validatePage()` resets it.
    bool _connected = false;
    QProgressIndicator *_progressIndi = nullptr;
    // Null when the constructor's parent is not a `TamberlyWizard`.
    TamberlyWizard *_tbWizard = nullptr;
    std::unique_ptr<Ui::TamberlyHttpCredsPage> _ui;
};

} // namespace TBK
