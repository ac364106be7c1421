#include "wizard/tamberlyhttpcredspage.h"

#include "account/account.h"
#include "base/labeltext.h"
#include "config/theme.h"
#include "creds/httpcredentialsgui.h"
#include "settings/qprogressindicator.h"
#include "wizard/tamberlywizard.h"
#include "wizard/wizardcommon.h"

#include <QApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace TBK {

TamberlyHttpCredsPage::TamberlyHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _progressIndi(new QProgressIndicator(this))
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("TamberlyHttpCredsPage"));
    }
    auto *grid = new QGridLayout(this);
    _topLabel = new QLabel(this);
    _topLabel->setObjectName(QStringLiteral("topLabel"));
    _topLabel->setAlignment(Qt::AlignCenter);
    _topLabel->setWordWrap(true);
    grid->addWidget(_topLabel, 0, 0, 1, 3);
    _tokenLabel = new QLabel(this);
    _tokenLabel->setObjectName(QStringLiteral("tokenLabel"));
    _tokenLabel->setTextFormat(Qt::RichText);
    _tokenLabel->setWordWrap(true);
    LabelText::guardLinks(_tokenLabel);
    grid->addWidget(_tokenLabel, 1, 1);
    auto *form = new QFormLayout;
    _usernameLabel = new QLabel(tr("&Username"), this);
    _usernameLabel->setObjectName(QStringLiteral("usernameLabel"));
    _leUsername = new QLineEdit(this);
    _leUsername->setObjectName(QStringLiteral("leUsername"));
    _usernameLabel->setBuddy(_leUsername);
    auto *passwordLabel = new QLabel(tr("&Password"), this);
    passwordLabel->setObjectName(QStringLiteral("passwordLabel"));
    _lePassword = new QLineEdit(this);
    _lePassword->setObjectName(QStringLiteral("lePassword"));
    _lePassword->setEchoMode(QLineEdit::Password);
    passwordLabel->setBuddy(_lePassword);
    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    LabelText::guardLinks(_errorLabel);
    form->addRow(_usernameLabel, _leUsername);
    form->addRow(passwordLabel, _lePassword);
    form->addRow(_errorLabel);
    grid->addItem(new QSpacerItem(48, 20, QSizePolicy::Fixed), 3, 0);
    grid->addLayout(form, 3, 1);
    grid->addItem(new QSpacerItem(48, 20, QSizePolicy::Fixed), 3, 2);
    grid->addItem(new QSpacerItem(20, 68, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 1);
    _resultLayout = new QHBoxLayout;
    grid->addLayout(_resultLayout, 5, 1);
    _bottomLabel = new QLabel(this);
    _bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
    _bottomLabel->setTextFormat(Qt::RichText);
    grid->addWidget(_bottomLabel, 6, 0, 1, 3);

    if (parent) {
        _tbWizard = qobject_cast<TamberlyWizard *>(parent);
    }

    registerField(QStringLiteral("TBUser*"), _leUsername);
    registerField(QStringLiteral("TBPasswd*"), _lePassword);

    auto *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Enter user credentials")));

    _resultLayout->addWidget(_progressIndi);
    stopSpinner();

    _topLabel->hide();
    _bottomLabel->hide();
    const QVariant variant = theme->customMedia(Theme::tBSetupTop);
    if (!variant.isNull()) {
        WizardCommon::setupCustomMedia(variant, _topLabel);
    }
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::tBSetupBottom), _bottomLabel);
}

void TamberlyHttpCredsPage::initializePage()
{
    WizardCommon::initErrorLabel(_errorLabel);
    if (!_tbWizard) {
        return;
    }
    const AccountPtr account = _tbWizard->account();
    if (auto *httpCreds = account ? qobject_cast<HttpCredentials *>(account->credentials()) : nullptr) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty()) {
            _leUsername->setText(user);
        }
    } else {
        // What the user typed into the server address as user:password@host.
        if (!_tbWizard->typedUser().isEmpty()) {
            _leUsername->setText(_tbWizard->typedUser());
        }
        if (!_tbWizard->typedPassword().isEmpty()) {
            _lePassword->setText(_tbWizard->typedPassword());
        }
        // The fields hold them now; the wizard keeps no second copy of the password.
        _tbWizard->setTypedCredentials(QString(), QString());
    }
    const QString tokenText = account ? HttpCredentialsGui::requestAppPasswordText(account.data()) : QString();
    _tokenLabel->setText(tokenText);
    _tokenLabel->setVisible(!tokenText.isEmpty());
    _leUsername->setFocus(Qt::OtherFocusReason);
}

void TamberlyHttpCredsPage::cleanupPage()
{
    _leUsername->clear();
    _lePassword->clear();
}

bool TamberlyHttpCredsPage::validatePage()
{
    if (_leUsername->text().isEmpty() || _lePassword->text().isEmpty()) {
        return false;
    }
    if (!_connected) {
        _errorLabel->setVisible(false);
        startSpinner();
        if (_tbWizard && _tbWizard->account()) {
            _tbWizard->account()->clearCookieJar();
        }
        emit completeChanged();
        emit connectToTBUrl(field(QStringLiteral("TBUrl")).toString().simplified());
        return false;
    }
    // The next attempt needs a new test.
    _connected = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

int TamberlyHttpCredsPage::nextId() const
{
    return TamberlyWizard::Page_AdvancedSetup;
}

void TamberlyHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void TamberlyHttpCredsPage::startSpinner()
{
    _resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void TamberlyHttpCredsPage::stopSpinner()
{
    _resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void TamberlyHttpCredsPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _errorLabel->setVisible(false);
    } else {
        _errorLabel->setVisible(true);
        _errorLabel->setText(err);
    }
    emit completeChanged();
    stopSpinner();
}

QString TamberlyHttpCredsPage::errorText() const
{
    return _errorLabel->text();
}

bool TamberlyHttpCredsPage::isErrorShown() const
{
    return !_errorLabel->isHidden();
}

AbstractCredentials *TamberlyHttpCredsPage::getCredentials() const
{
    return new HttpCredentialsGui(_leUsername->text(), _lePassword->text(),
        _tbWizard ? _tbWizard->clientCertificateBundle : QByteArray(),
        _tbWizard ? _tbWizard->clientCertificatePassword : QByteArray());
}

void TamberlyHttpCredsPage::slotStyleChanged()
{
    if (_progressIndi) {
        _progressIndi->setColor(QApplication::palette().color(QPalette::Text));
    }
}

} // namespace TBK
