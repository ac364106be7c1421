/*
 * Runs the browser login of the account wizard. Entering the page gives the wizard's account fresh
 * credentials and makes the embedded widget start the login; the widget answers through
 * slotFlow2AuthResult. A successful answer is kept as a user name and app password and announced
 * with connectToTBUrl, after which getCredentials builds credentials from the kept pair. Going
 * back drops the pair and resets the widget, so a new visit starts from nothing.
 */
#include "wizard/flow2authcredspage.h"

#include "account/account.h"
#include "base/wizardcommon.h"
#include "creds/credentialsfactory.h"
#include "creds/flow2authwidget.h"
#include "creds/webflowcredentials.h"
#include "wizard/tamberlywizard.h"

#include <QVBoxLayout>

namespace TBK {

Flow2AuthCredsPage::Flow2AuthCredsPage()
    : AbstractCredentialsWizardPage()
{
    _layout = new QVBoxLayout(this);
    // Made without a parent; adding it to the page's layout hands it to the page, which then
    // deletes it.
    _flow2AuthWidget = new Flow2AuthWidget();
    _layout->addWidget(_flow2AuthWidget);

    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &Flow2AuthCredsPage::slotFlow2AuthResult);
    connect(this, &Flow2AuthCredsPage::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &Flow2AuthCredsPage::pollNow, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
}

void Flow2AuthCredsPage::initializePage()
{
    auto *tbWizard = qobject_cast<TamberlyWizard *>(wizard());
    Q_ASSERT(tbWizard);
    const AccountPtr account = tbWizard->account();
    if (!account) {
        return;
    }
    // Credentials without a user serve the flow's own requests.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    // Must follow setCredentials, because the login's requests go out with whatever credentials
    // the account holds.
    _flow2AuthWidget->startAuth(account.data());
    _flow2AuthWidget->slotStyleChanged();
}

void Flow2AuthCredsPage::cleanupPage()
{
    if (wizard()) {
        wizard()->show();
    }
    // The running login is ended before the stored pair is cleared, so getCredentials can't hand
    // out the data of an abandoned attempt.
    _flow2AuthWidget->resetAuth();
    _user.clear();
    _appPassword.clear();
}

// On failure the wizard is just brought back into view; the stored pair stays as it was and
// nothing is announced.
void Flow2AuthCredsPage::slotFlow2AuthResult(
    Flow2Auth::Result r, const QString &errorString, const QString &user, const QString &appPassword)
{
    Q_UNUSED(errorString)
    switch (r) {
    case Flow2Auth::NotSupported:
    case Flow2Auth::Error:
        if (wizard()) {
            wizard()->show();
        }
        break;
    case Flow2Auth::LoggedIn: {
        // Stored before the signal goes out: a directly connected receiver may call getCredentials
        // at once and would otherwise get the previous or an empty pair.
        _user = user;
        _appPassword = appPassword;
        auto *tbWizard = qobject_cast<TamberlyWizard *>(wizard());
        if (tbWizard && tbWizard->account()) {
            emit connectToTBUrl(tbWizard->account()->url().toString());
        }
        break;
    }
    }
}

int Flow2AuthCredsPage::nextId() const
{
    return TamberlyWizard::Page_AdvancedSetup;
}

void Flow2AuthCredsPage::setConnected()
{
    if (auto *tbWizard = qobject_cast<TamberlyWizard *>(wizard())) {
        // The user was last in the browser.
        tbWizard->bringToTop();
    }
}

// Each call makes a new object from the pair stored last, which is empty before a login. Outside a
// TamberlyWizard there is no client certificate, key or CA list to add, so the short form is used.
AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    auto *tbWizard = qobject_cast<TamberlyWizard *>(wizard());
    if (!tbWizard) {
        return new WebFlowCredentials(_user, _appPassword);
    }
    return new WebFlowCredentials(
        _user, _appPassword, tbWizard->clientCertificate, tbWizard->clientKey, tbWizard->clientCaCertificates);
}

bool Flow2AuthCredsPage::isComplete() const
{
    // The wizard moves on only when the controller accepted the login.
    return false;
}

void Flow2AuthCredsPage::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthCredsPage::slotStyleChanged()
{
    emit styleChanged();
}

} // namespace TBK
