#pragma once

#include <QWizardPage>

class QPushButton;

namespace TBK {

class LinkLabel;
class SlideShow;
class TamberlyWizard;

/// Page 0 of the account wizard: a slide show of what the server offers, "Log in",
/// "Sign up with provider" and a link on hosting one's own server.
class WelcomePage : public QWizardPage
{
    Q_OBJECT
public:
    explicit WelcomePage(TamberlyWizard *wizard);

    void initializePage() override;
    int nextId() const override;
    void focusLoginButton();

    SlideShow *slideShow() const { return _slideShow; }
    QPushButton *loginButton() const { return _loginButton; }
    QPushButton *createAccountButton() const { return _createAccountButton; }

private:
    TamberlyWizard *wizard;
    int chosenNextId = 1;
    SlideShow *_slideShow = nullptr;
    QPushButton *_previousButton = nullptr;
    QPushButton *_nextButton = nullptr;
    QPushButton *_loginButton = nullptr;
    QPushButton *_createAccountButton = nullptr;
    LinkLabel *_hostYourOwnServerLabel = nullptr;
};

} // namespace TBK
