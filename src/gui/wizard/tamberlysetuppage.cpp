#include "wizard/tamberlysetuppage.h"

#include "account/account.h"
#include "base/labeltext.h"
#include "base/qprogressindicator.h"
#include "base/wizardcommon.h"
#include "config/theme.h"
#include "tls/addcertificatedialog.h"
#include "tls/clientcertificatebundle.h"
#include "utility.h"
#include "wizard/postfixlineedit.h"
#include "wizard/tamberlyconnectionmethoddialog.h"
#include "wizard/tamberlywizard.h"

#include "ui_tamberlysetuppage.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

namespace TBK {

TamberlySetupPage::TamberlySetupPage(QWidget *parent)
    : QWizardPage()
    , _progressIndi(new QProgressIndicator(this))
    , _tbWizard(qobject_cast<TamberlyWizard *>(parent))
    , _ui(std::make_unique<Ui::TamberlySetupPage>())
{
    _forceLoginV2 = _tbWizard && _tbWizard->forceLoginV2();
    auto *theme = Theme::instance();

    _ui->setupUi(this);
    _ui->serverAddressDescriptionLabel->setText(tr("The link to your %1 web interface when you open it in the browser.",
        "%1 will be replaced with the application name")
                                                    .arg(theme->appNameGUI()));
    LabelText::guardLinks(_ui->errorLabel);

    if (theme->overrideServerUrl().isEmpty()) {
        _ui->leUrl->setPostfix(theme->wizardUrlPostfix());
        _ui->leUrl->setPlaceholderText(theme->wizardUrlHint());
    } else if (theme->forceOverrideServerUrl()) {
        _ui->leUrl->setEnabled(false);
    }

    registerField(QStringLiteral("TBUrl*"), _ui->leUrl);

    auto sizePolicy = _progressIndi->sizePolicy();
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _ui->progressLayout->addWidget(_progressIndi);
    stopSpinner();

    setupCustomization();

    slotUrlChanged(QString());
    connect(_ui->leUrl, &QLineEdit::textChanged, this, &TamberlySetupPage::slotUrlChanged);
    connect(_ui->leUrl, &QLineEdit::editingFinished, this, &TamberlySetupPage::slotUrlEditFinished);

    // Asked for when a secure address failed and the user chooses a client certificate.
    _addCertDial = new AddCertificateDialog(this);
    connect(_addCertDial, &QDialog::accepted, this, &TamberlySetupPage::slotCertificateAccepted);
}

TamberlySetupPage::~TamberlySetupPage() = default;

PostfixLineEdit *TamberlySetupPage::urlEdit() const
{
    return _ui->leUrl;
}

void TamberlySetupPage::setupCustomization()
{
    WizardCommon::setupTopAndBottomMedia(_ui->topLabel, _ui->bottomLabel);
}

void TamberlySetupPage::slotUrlChanged(const QString &url)
{
    if (_tbWizard) {
        if (auto *next = qobject_cast<QPushButton *>(_tbWizard->button(QWizard::NextButton))) {
            next->setDefault(true);
        }
    }
    _authTypeKnown = false;

    QString newUrl = url;
    if (url.endsWith(QLatin1String("index.php"))) {
        newUrl.chop(9);
    }
    if (_tbWizard && _tbWizard->account()) {
        QString davPath = _tbWizard->account()->davPath();
        if (url.endsWith(davPath)) {
            newUrl.chop(davPath.length());
        }
        if (davPath.endsWith(QLatin1Char('/'))) {
            davPath.chop(1);
            if (url.endsWith(davPath)) {
                newUrl.chop(davPath.length());
            }
        }
    }
    if (newUrl != url) {
        _ui->leUrl->setText(newUrl);
    }
}

void TamberlySetupPage::slotUrlEditFinished()
{
    const QString url = _ui->leUrl->fullText();
    if (!url.isEmpty() && QUrl(url).isRelative()) {
        _ui->leUrl->setFullText(QStringLiteral("https://") + url);
    }
}

bool TamberlySetupPage::isComplete() const
{
    return !_ui->leUrl->text().isEmpty() && !_checking;
}

void TamberlySetupPage::initializePage()
{
    slotStyleChanged();
    WizardCommon::initErrorLabel(_ui->errorLabel);
    _authTypeKnown = false;
    _checking = false;

    if (auto *next = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton))) {
        next->setDefault(true);
    }
    _ui->leUrl->setFocus(Qt::OtherFocusReason);

    auto *theme = Theme::instance();
    if (theme->overrideServerUrl().isEmpty()) {
        return;
    }
    if (theme->forceOverrideServerUrl()) {
        setCommitPage(true);
        setButtonText(QWizard::CommitButton, tr("&Next >"));
        validatePage();
        setVisible(false);
    } else {
        wizard()->button(QWizard::NextButton)->setFocus();
    }
}

int TamberlySetupPage::nextId() const
{
    switch (_authType) {
    case DetermineAuthTypeJob::NoAuthType:
    case DetermineAuthTypeJob::Basic:
        return TamberlyWizard::Page_HttpCreds;
    case DetermineAuthTypeJob::WebViewFlow:
        return _forceLoginV2 ? TamberlyWizard::Page_Flow2AuthCreds : TamberlyWizard::Page_WebView;
    case DetermineAuthTypeJob::LoginFlowV2:
        break;
    }
    return TamberlyWizard::Page_Flow2AuthCreds;
}

void TamberlySetupPage::setServerUrl(const QString &newUrl)
{
    if (_tbWizard) {
        _tbWizard->setRegistrationChosen(false);
    }
    _tbUrl = newUrl;
    if (_tbUrl.isEmpty()) {
        _ui->leUrl->clear();
        return;
    }
    _ui->leUrl->setText(_tbUrl);
}

void TamberlySetupPage::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _authTypeKnown = true;
    _authType = type;
    stopSpinner();
}

bool TamberlySetupPage::validatePage()
{
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        emit completeChanged();
        return true;
    }

    slotUrlEditFinished();
    QUrl url(_ui->leUrl->fullText().simplified());
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty()) {
        setErrorString(tr("Server address does not seem to be valid"), false);
        return false;
    }
    // A user name and password typed into the address go to the sign-in page's fields;
    // the address that is checked, stored and logged never carries them.
    if (!url.userName().isEmpty() || !url.password().isEmpty()) {
        if (_tbWizard) {
            _tbWizard->setTypedCredentials(url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
        }
        url.setUserInfo(QString());
        const QSignalBlocker blocker(_ui->leUrl);
        _ui->leUrl->setFullText(url.toString());
    }

    setErrorString(QString(), false);
    _checking = true;
    startSpinner();
    emit completeChanged();
    emit determineAuthType(url.toString());
    return false;
}

QString TamberlySetupPage::errorText() const
{
    return _ui->errorLabel->text();
}

bool TamberlySetupPage::isErrorShown() const
{
    return !_ui->errorLabel->isHidden();
}

void TamberlySetupPage::setErrorString(const QString &err, bool retryHTTPonly)
{
    if (err.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        if (retryHTTPonly) {
            QUrl url(_ui->leUrl->fullText());
            // Plain HTTP is offered for every address but the branding's own (or the one an
            // administrator stored), which must not silently lose its encryption: a server on
            // another origin, typed over the address the branding proposes, is offered it
            // like any typed address. A client certificate is offered for every address: a
            // server that asks for one could not be added otherwise.
            const QString brandingUrl = Theme::instance()->overrideServerUrl();
            const bool brandingAddress =
                !brandingUrl.isEmpty() && Utility::isSameOrigin(QUrl::fromUserInput(brandingUrl), url);
            if (url.scheme() == QLatin1String("https")) {
                // A modal question: while it is open the event loop runs on, so a late
                // answer of the failed check may arrive; it only shows its error again.
                TamberlyConnectionMethodDialog dialog;
                dialog.setUrl(url);
                dialog.setPlainHttpOffered(!brandingAddress);
                const int retVal = dialog.run();
                switch (retVal) {
                case TamberlyConnectionMethodDialog::ResultRetryHttp:
                    if (brandingAddress) {
                        break;
                    }
                    url.setScheme(QStringLiteral("http"));
                    _ui->leUrl->setFullText(url.toString());
                    // A new check starts right away with the http address.
                    wizard()->next();
                    break;
                case TamberlyConnectionMethodDialog::ResultClientCertificate:
                    _addCertDial->show();
                    break;
                default:
                    break;
                }
            }
        }
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(err);
        // A forced address is checked with the page hidden; when the check fails the
        // user sees why, and the commit button tries again.
        setVisible(true);
    }
    _checking = false;
    emit completeChanged();
    stopSpinner();
}

void TamberlySetupPage::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void TamberlySetupPage::stopSpinner()
{
    _ui->progressLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void TamberlySetupPage::slotStyleChanged()
{
    const bool darkBackground = Theme::isDarkColor(palette().color(QPalette::Window));
    _ui->logoLabel->setPixmap(Theme::instance()->wizardApplicationLogo(darkBackground));
    _progressIndi->setColor(darkBackground ? Qt::white : Qt::black);
    // The wizard paints its pages' fields in the window's colour; the address field keeps
    // the application's field colours, so that it stands out as a field. On a light desktop
    // those are black text on white. A fixed black on white is not taken on a dark desktop:
    // the field would keep that desktop's placeholder colour (half-transparent white), and
    // the example address in the empty field would vanish on the white.
    const QPalette application = QGuiApplication::palette();
    QPalette field = _ui->leUrl->palette();
    for (const auto role : {QPalette::Base, QPalette::Text}) {
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            field.setColor(group, role, application.color(group, role));
        }
    }
    _ui->leUrl->setPalette(field);
    WizardCommon::customizeHintLabel(_ui->serverAddressDescriptionLabel);
}

void TamberlySetupPage::slotCertificateAccepted()
{
    // The password's bytes are what the bundle is opened with now and after every start.
    const QByteArray password = _addCertDial->certificatePassword().toLocal8Bit();
    ClientCertificateBundle bundle;
    QString error;
    if (!_tbWizard || !ClientCertificateBundle::load(_addCertDial->certificatePath(), password, &bundle, &error)) {
        // The path and the password stay for another try; the wizard keeps what it had.
        _addCertDial->showErrorMessage(error);
        _addCertDial->show();
        return;
    }
    _tbWizard->clientKey = bundle.key;
    _tbWizard->clientCertificate = bundle.certificate;
    _tbWizard->clientCaCertificates = bundle.caCertificates;
    _tbWizard->clientCertificateBundle = bundle.bundle;
    _tbWizard->clientCertificatePassword = password;
    _addCertDial->reinit();
    // The server is checked again, now with the certificate.
    validatePage();
}

AddCertificateDialog *TamberlySetupPage::certificateDialog() const
{
    return _addCertDial;
}

} // namespace TBK
