/*
 * Shows the wizard's first page, where the user picks between logging in and signing up. Each
 * button records the page to go to and then advances the wizard, which reads that choice back
 * through nextId(). The slides and arrow icons are filled in on each entry, to suit the window
 * colour at that time.
 */
#include "wizard/welcomepage.h"

#include "base/linklabel.h"
#include "config/theme.h"
#include "wizard/slideshow.h"
#include "wizard/tamberlywizard.h"

#include "ui_welcomepage.h"

#include <QPushButton>

namespace TBK {

WelcomePage::WelcomePage(TamberlyWizard *ocWizard)
    : QWizardPage()
    , wizard(ocWizard)
    , _ui(std::make_unique<Ui::WelcomePage>())
{
    _ui->setupUi(this);
    _ui->hostYourOwnServerLabel->setUrl(
        QUrl(QStringLiteral("https://docs.pellaris.example/server/latest/admin_manual/installation/#installation")));

    // A click on the slide show itself stops it; the two buttons beside it step forwards and
    // backwards.
    connect(_ui->slideShow, &SlideShow::clicked, _ui->slideShow, &SlideShow::stopShow);
    connect(_ui->slideShowNextButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::nextSlide);
    connect(_ui->slideShowPreviousButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::prevSlide);
    connect(_ui->loginButton, &QPushButton::clicked, this, [this] {
        // Set before next(), because QWizard asks nextId() for the target while next() runs.
        chosenNextId = TamberlyWizard::Page_ServerSetup;
        wizard->next();
    });
    connect(_ui->createAccountButton, &QPushButton::clicked, this, [this] {
        // The web view page is shared with the normal login. This flag makes it load the
        // registration address, so it must be set before that page is initialized.
        wizard->setRegistrationChosen(true);
        chosenNextId = TamberlyWizard::Page_WebView;
        wizard->next();
    });
}

WelcomePage::~WelcomePage() = default;

SlideShow *WelcomePage::slideShow() const
{
    return _ui->slideShow;
}

QPushButton *WelcomePage::loginButton() const
{
    return _ui->loginButton;
}

QPushButton *WelcomePage::createAccountButton() const
{
    return _ui->createAccountButton;
}

void WelcomePage::initializePage()
{
    // Read from the palette on each entry, so pictures and icons follow a colour change made since
    // the last one.
    const QColor background = palette().color(QPalette::Window);
    const bool dark = Theme::isDarkColor(background);
    // The branding's pictures, drawn for the window's colour (light or dark).
    const auto picture = [&](const QString &name) { return QPixmap(Theme::hidpiFileName(name, background)); };
    // Entering the page again shows the same four slides, not four more.
    _ui->slideShow->reset();
    _ui->slideShow->appendSlide(
        picture(QStringLiteral("wizard-pellaris.png")), tr("Keep your data secure and under your control"));
    _ui->slideShow->appendSlide(
        picture(QStringLiteral("wizard-files.png")), tr("Secure collaboration & file exchange"));
    _ui->slideShow->appendSlide(
        picture(QStringLiteral("wizard-groupware.png")), tr("Easy-to-use web mail, calendaring & contacts"));
    _ui->slideShow->appendSlide(
        picture(QStringLiteral("wizard-chirrow.png")), tr("Screensharing, online meetings & web conferences"));

    _ui->slideShowNextButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-next.svg"), dark));
    _ui->slideShowPreviousButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-prev.svg"), dark));
}

int WelcomePage::nextId() const
{
    // Starts at 1, which is Page_ServerSetup, so moving on without either button leads to the
    // login path. After the sign-up button it is 4, Page_WebView.
    return chosenNextId;
}

void WelcomePage::focusLoginButton()
{
    // Being the default makes Enter press the button, while the focus puts the keyboard on it; the
    // two are set separately in Qt.
    _ui->loginButton->setDefault(true);
    _ui->loginButton->setFocus(Qt::OtherFocusReason);
}

} // namespace TBK
