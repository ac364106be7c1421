/*
 * Collects a user name and password and lets the wizard move on only after they were tested
 * elsewhere. The first `validatePage()` emits `connectToTBUrl`, starts the spinner and returns
 * false. `setConnected()` records a passed test, so that the next `validatePage()` returns true,
 * while `setErrorString()` shows a failure and leaves the page ready for another try.
 * `getCredentials()` reads the fields at the moment of the call, so it has to run before
 * `cleanupPage()` empties them.
 */
#include "wizard/tamberlyhttpcredspage.h"

#include "account/account.h"
#include "base/labeltext.h"
#include "base/qprogressindicator.h"
#include "base/wizardcommon.h"
#include "config/theme.h"
#include "creds/httpcredentialsgui.h"
#include "wizard/tamberlywizard.h"

#include "ui_tamberlyhttpcredspage.h"

#include <QApplication>
#include <QLineEdit>

namespace TBK {

TamberlyHttpCredsPage::TamberlyHttpCredsPage(QWidget *parent)
    : AbstractCredentialsWizardPage()
    , _progressIndi(new QProgressIndicator(this))
    , _ui(std::make_unique<Ui::TamberlyHttpCredsPage>())
{
    _ui->setupUi(this);
    LabelText::guardLinks(_ui->tokenLabel);
    LabelText::guardLinks(_ui->errorLabel);

    // The parent serves only to find the wizard and is not passed to the base class. With any
    // other parent the cast gives null, which is why the methods below test `_tbWizard` before
    // using it.
    if (parent) {
        _tbWizard = qobject_cast<TamberlyWizard *>(parent);
    }

    // The asterisk makes a field mandatory: QWizardPage's own `isComplete()` stays false while the
    // field still holds the value it had at registration.
    registerField(QStringLiteral("TBUser*"), _ui->leUsername);
    registerField(QStringLiteral("TBPasswd*"), _ui->lePassword);

    auto *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui->usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui->usernameLabel->setText(theme->customUserID());
        break;
    // Other ID types keep the label text that the form came with.
    default:
        break;
    }
    _ui->leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardCommon::titleTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardCommon::subTitleTemplate().arg(tr("Enter user credentials")));

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();

    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
}

TamberlyHttpCredsPage::~TamberlyHttpCredsPage() = default;

QLineEdit *TamberlyHttpCredsPage::userEdit() const
{
    return _ui->leUsername;
}

QLineEdit *TamberlyHttpCredsPage::passwordEdit() const
{
    return _ui->lePassword;
}

void TamberlyHttpCredsPage::initializePage()
{
    WizardCommon::initErrorLabel(_ui->errorLabel);
    if (!_tbWizard) {
        return;
    }
    const AccountPtr account = _tbWizard->account();
    // Without an account, or with credentials of another kind, this is null and the values typed
    // into the address are used. With existing HTTP credentials only the user name is filled in;
    // the password has to be entered.
    if (auto *httpCreds = account ? qobject_cast<HttpCredentials *>(account->credentials()) : nullptr) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty()) {
            _ui->leUsername->setText(user);
        }
    } else {
        // What the user typed into the server address as user:password@host.
        if (!_tbWizard->typedUser().isEmpty()) {
            _ui->leUsername->setText(_tbWizard->typedUser());
        }
        if (!_tbWizard->typedPassword().isEmpty()) {
            _ui->lePassword->setText(_tbWizard->typedPassword());
        }
        // The fields hold them now; the wizard keeps no second copy of the password.
        _tbWizard->setTypedCredentials(QString(), QString());
    }
    const QString tokenText = account ? HttpCredentialsGui::requestAppPasswordText(account.data()) : QString();
    _ui->tokenLabel->setText(tokenText);
    // Without a text the label is hidden, so it takes no room in the layout.
    _ui->tokenLabel->setVisible(!tokenText.isEmpty());
    _ui->leUsername->setFocus(Qt::OtherFocusReason);
}

// QWizard calls this when the user goes back, so neither the name nor the password stays behind in
// the fields.
void TamberlyHttpCredsPage::cleanupPage()
{
    _ui->leUsername->clear();
    _ui->lePassword->clear();
}

bool TamberlyHttpCredsPage::validatePage()
{
    if (_ui->leUsername->text().isEmpty() || _ui->lePassword->text().isEmpty()) {
        return false;
    }
    // Not tested yet: start the test and stay on the page. The result arrives later through
    // `setConnected()` or `setErrorString()`, and the wizard has to be advanced again after a
    // success.
    if (!_connected) {
        _ui->errorLabel->setVisible(false);
        startSpinner();
        if (_tbWizard && _tbWizard->account()) {
            // Cookies left from an earlier attempt could keep a session alive, and the test would
            // then not depend on the credentials just entered.
            _tbWizard->account()->clearCookieJar();
        }
        emit completeChanged();
        // `TBUrl` is the address field registered by the setup page; `simplified()` strips
        // whitespace around a pasted address.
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

// Only records the success. The page does not advance by itself; that takes another
// `validatePage()`, which uses the flag up.
void TamberlyHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

void TamberlyHttpCredsPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void TamberlyHttpCredsPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

// An empty string hides the label but leaves its old text in place, so `errorText()` can still
// return an earlier message; `isErrorShown()` tells whether it counts. The spinner stops in both
// cases.
void TamberlyHttpCredsPage::setErrorString(const QString &err)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
    }
    emit completeChanged();
    stopSpinner();
}

QString TamberlyHttpCredsPage::errorText() const
{
    return _ui->errorLabel->text();
}

bool TamberlyHttpCredsPage::isErrorShown() const
{
    // `isVisible()` would also be false whenever the page itself is not on screen; `isHidden()`
    // reflects only the label's own state.
    return !_ui->errorLabel->isHidden();
}

AbstractCredentials *TamberlyHttpCredsPage::getCredentials() const
{
    // Each call creates a new object, and the page keeps no pointer to it. The certificate bundle
    // and its password are those the setup page stored in the wizard, or empty arrays without a
    // wizard.
    return new HttpCredentialsGui(_ui->leUsername->text(), _ui->lePassword->text(),
        _tbWizard ? _tbWizard->clientCertificateBundle : QByteArray(),
        _tbWizard ? _tbWizard->clientCertificatePassword : QByteArray());
}

void TamberlyHttpCredsPage::slotStyleChanged()
{
    // The colour is set on the indicator explicitly, so it has to be taken again from the
    // application's palette after a style change.
    if (_progressIndi) {
        _progressIndi->setColor(QApplication::palette().color(QPalette::Text));
    }
}

} // namespace TBK
