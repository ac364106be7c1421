#pragma once

#include <QWizardPage>

#include <memory>

class QPushButton;

namespace TBK {

namespace Ui {
class WelcomePage;
}
class SlideShow;
class TamberlyWizard;

/// Page 0 of the account wizard: a slide show of what the server offers, "Log in",
/// "Sign up with provider" and a link on hosting one's own server.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(TamberlyWizard *wizard);
    ~WelcomePage() override;

    void initializePage() override;
    int nextId() const override;
    void focusLoginButton();

    SlideShow *slideShow() const;
    QPushButton *loginButton() const;
    QPushButton *createAccountButton() const;

private:
    TamberlyWizard *wizard;
    int chosenNextId = 1;
    std::unique_ptr<Ui::WelcomePage> _ui;
};

} // namespace TBK
