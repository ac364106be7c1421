#include "wizard/welcomepage.h"

#include "config/theme.h"
#include "wizard/linklabel.h"
#include "wizard/slideshow.h"
#include "wizard/tamberlywizard.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace TBK {

WelcomePage::WelcomePage(TamberlyWizard *ocWizard)
    : QWizardPage()
    , wizard(ocWizard)
{
    setObjectName(QStringLiteral("TBK__WelcomePage"));
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto *row = new QHBoxLayout;
    const auto arrowButton = [this](const QString &name) {
        auto *button = new QPushButton(this);
        button->setObjectName(name);
        button->setMaximumWidth(40);
        button->setFlat(true);
        button->setAutoDefault(false);
        return button;
    };
    _previousButton = arrowButton(QStringLiteral("slideShowPreviousButton"));
    _nextButton = arrowButton(QStringLiteral("slideShowNextButton"));
    _slideShow = new SlideShow(this);
    _slideShow->setObjectName(QStringLiteral("slideShow"));
    QFont slideFont = _slideShow->font();
    slideFont.setPointSize(12);
    slideFont.setBold(true);
    _slideShow->setFont(slideFont);
    row->addWidget(_previousButton);
    row->addWidget(_slideShow, 1);
    row->addWidget(_nextButton);
    layout->addLayout(row);

    auto *column = new QVBoxLayout;
    _loginButton = new QPushButton(tr("Log in"), this);
    _loginButton->setObjectName(QStringLiteral("loginButton"));
    _loginButton->setAutoDefault(true);
    _loginButton->setDefault(true);
    _createAccountButton = new QPushButton(tr("Sign up with provider"), this);
    _createAccountButton->setObjectName(QStringLiteral("createAccountButton"));
    _createAccountButton->setAutoDefault(true);
    _hostYourOwnServerLabel = new LinkLabel(this);
    _hostYourOwnServerLabel->setObjectName(QStringLiteral("hostYourOwnServerLabel"));
    _hostYourOwnServerLabel->setText(tr("Host your own server"));
    _hostYourOwnServerLabel->setAlignment(Qt::AlignCenter);
    _hostYourOwnServerLabel->setUrl(
        QUrl(QStringLiteral("https://docs.pellaris.example/server/latest/admin_manual/installation/#installation")));
    column->addWidget(_loginButton);
    column->addWidget(_createAccountButton);
    column->addWidget(_hostYourOwnServerLabel);
    auto *centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addLayout(column);
    centred->addStretch(1);
    layout->addLayout(centred);
    layout->addStretch(1);

    connect(_slideShow, &SlideShow::clicked, _slideShow, &SlideShow::stopShow);
    connect(_nextButton, &QPushButton::clicked, _slideShow, &SlideShow::nextSlide);
    connect(_previousButton, &QPushButton::clicked, _slideShow, &SlideShow::prevSlide);
    connect(_loginButton, &QPushButton::clicked, this, [this] {
        chosenNextId = TamberlyWizard::Page_ServerSetup;
        wizard->next();
    });
    connect(_createAccountButton, &QPushButton::clicked, this, [this] {
        wizard->setRegistrationChosen(true);
        chosenNextId = TamberlyWizard::Page_WebView;
        wizard->next();
    });
}

void WelcomePage::initializePage()
{
    const QColor background = palette().color(QPalette::Window);
    const bool dark = Theme::isDarkColor(background);
    const auto picture = [&](const QString &name) {
        return QPixmap(Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/") + name, background));
    };
    // Entering the page again shows the same four slides, not four more.
    _slideShow->reset();
    _slideShow->appendSlide(
        picture(QStringLiteral("wizard-pellaris.png")), tr("Keep your data secure and under your control"));
    _slideShow->appendSlide(picture(QStringLiteral("wizard-files.png")), tr("Secure collaboration & file exchange"));
    _slideShow->appendSlide(
        picture(QStringLiteral("wizard-groupware.png")), tr("Easy-to-use web mail, calendaring & contacts"));
    _slideShow->appendSlide(
        picture(QStringLiteral("wizard-chirrow.png")), tr("Screensharing, online meetings & web conferences"));

    _nextButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-next.svg"), dark));
    _previousButton->setIcon(Theme::instance()->uiThemeIcon(QStringLiteral("control-prev.svg"), dark));
}

int WelcomePage::nextId() const
{
    return chosenNextId;
}

void WelcomePage::focusLoginButton()
{
    _loginButton->setDefault(true);
    _loginButton->setFocus(Qt::OtherFocusReason);
}

} // namespace TBK
