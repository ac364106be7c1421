#include "wizard/tamberlysetuppage.h"

#include "account/account.h"
#include "base/labeltext.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "settings/qprogressindicator.h"
#include "wizard/postfixlineedit.h"
#include "wizard/tamberlyconnectionmethoddialog.h"
#include "wizard/tamberlywizard.h"
#include "wizard/wizardcommon.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSslKey>
#include <QVBoxLayout>

namespace TBK {

namespace {
// A client certificate bundle is a few kilobytes; a larger file is not one.
constexpr qint64 maxCertificateBundleSize = 1024 * 1024;
} // namespace

TamberlySetupPage::TamberlySetupPage(QWidget *parent)
    : QWizardPage()
    , _progressIndi(new QProgressIndicator(this))
    , _tbWizard(qobject_cast<TamberlyWizard *>(parent))
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("TamberlySetupPage"));
    }
    _forceLoginV2 = _tbWizard && _tbWizard->forceLoginV2();
    auto *theme = Theme::instance();

    auto *layout = new QVBoxLayout(this);
    _topLabel = new QLabel(this);
    _topLabel->setObjectName(QStringLiteral("topLabel"));
    layout->addWidget(_topLabel);
    _logoLabel = new QLabel(this);
    _logoLabel->setObjectName(QStringLiteral("logoLabel"));
    _logoLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(_logoLabel);

    auto *serverAddressLabel = new QLabel(tr("Server address"), this);
    serverAddressLabel->setObjectName(QStringLiteral("serverAddressLabel"));
    QFont bold = serverAddressLabel->font();
    bold.setPointSize(12);
    bold.setBold(true);
    serverAddressLabel->setFont(bold);
    serverAddressLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(serverAddressLabel);

    _leUrl = new PostfixLineEdit(this);
    _leUrl->setObjectName(QStringLiteral("leUrl"));
    _leUrl->setMinimumWidth(200);
    _serverAddressDescriptionLabel = new QLabel(this);
    _serverAddressDescriptionLabel->setObjectName(QStringLiteral("serverAddressDescriptionLabel"));
    _serverAddressDescriptionLabel->setAlignment(Qt::AlignCenter);
    _serverAddressDescriptionLabel->setWordWrap(true);
    _serverAddressDescriptionLabel->setText(tr("The link to your %1 web interface when you open it in the browser.",
        "%1 will be replaced with the application name")
                                                .arg(theme->appNameGUI()));
    auto *urlRow = new QHBoxLayout;
    urlRow->addSpacing(80);
    auto *urlColumn = new QVBoxLayout;
    urlColumn->addWidget(_leUrl);
    urlColumn->addWidget(_serverAddressDescriptionLabel);
    urlRow->addLayout(urlColumn, 1);
    urlRow->addSpacing(80);
    layout->addLayout(urlRow);

    _errorLabel = new QLabel(this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setTextFormat(Qt::RichText);
    LabelText::guardLinks(_errorLabel);
    _errorLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    layout->addWidget(_errorLabel);
    _progressLayout = new QHBoxLayout;
    layout->addLayout(_progressLayout);
    layout->addStretch(1);
    _bottomLabel = new QLabel(this);
    _bottomLabel->setObjectName(QStringLiteral("bottomLabel"));
    layout->addWidget(_bottomLabel);

    if (theme->overrideServerUrl().isEmpty()) {
        _leUrl->setPostfix(theme->wizardUrlPostfix());
        _leUrl->setPlaceholderText(theme->wizardUrlHint());
    } else if (theme->forceOverrideServerUrl()) {
        _leUrl->setEnabled(false);
    }

    registerField(QStringLiteral("TBUrl*"), _leUrl);

    auto sizePolicy = _progressIndi->sizePolicy();
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _progressLayout->addWidget(_progressIndi);
    stopSpinner();

    setupCustomization();

    slotUrlChanged(QString());
    connect(_leUrl, &QLineEdit::textChanged, this, &TamberlySetupPage::slotUrlChanged);
    connect(_leUrl, &QLineEdit::editingFinished, this, &TamberlySetupPage::slotUrlEditFinished);
}

void TamberlySetupPage::setupCustomization()
{
    _topLabel->hide();
    _bottomLabel->hide();
    auto *theme = Theme::instance();
    const QVariant variant = theme->customMedia(Theme::tBSetupTop);
    if (!variant.isNull()) {
        WizardCommon::setupCustomMedia(variant, _topLabel);
    }
    WizardCommon::setupCustomMedia(theme->customMedia(Theme::tBSetupBottom), _bottomLabel);
    auto leUrlPalette = _leUrl->palette();
    leUrlPalette.setColor(QPalette::Text, Qt::black);
    leUrlPalette.setColor(QPalette::Base, Qt::white);
    _leUrl->setPalette(leUrlPalette);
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
        _leUrl->setText(newUrl);
    }
}

void TamberlySetupPage::slotUrlEditFinished()
{
    const QString url = _leUrl->fullText();
    if (!url.isEmpty() && QUrl(url).isRelative()) {
        _leUrl->setFullText(QStringLiteral("https://") + url);
    }
}

bool TamberlySetupPage::isComplete() const
{
    return !_leUrl->text().isEmpty() && !_checking;
}

void TamberlySetupPage::initializePage()
{
    slotStyleChanged();
    WizardCommon::initErrorLabel(_errorLabel);
    _authTypeKnown = false;
    _checking = false;

    if (auto *next = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton))) {
        next->setDefault(true);
    }
    _leUrl->setFocus(Qt::OtherFocusReason);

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
        _leUrl->clear();
        return;
    }
    _leUrl->setText(_tbUrl);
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
    QUrl url(_leUrl->fullText().simplified());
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
        const QSignalBlocker blocker(_leUrl);
        _leUrl->setFullText(url.toString());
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
    return _errorLabel->text();
}

bool TamberlySetupPage::isErrorShown() const
{
    return !_errorLabel->isHidden();
}

void TamberlySetupPage::setErrorString(const QString &err, bool retryHTTPonly)
{
    if (err.isEmpty()) {
        _errorLabel->setVisible(false);
    } else {
        // Plain HTTP is offered only for an address the user typed: never for the one the
        // branding or the administrator set, which must not silently lose its encryption.
        const bool overridden = !Theme::instance()->overrideServerUrl().isEmpty();
        if (retryHTTPonly && !overridden) {
            QUrl url(_leUrl->fullText());
            if (url.scheme() == QLatin1String("https")) {
                // A modal question: while it is open the event loop runs on, so a late
                // answer of the failed check may arrive; it only shows its error again.
                TamberlyConnectionMethodDialog dialog;
                dialog.setUrl(url);
                const int retVal = dialog.run();
                switch (retVal) {
                case TamberlyConnectionMethodDialog::ResultRetryHttp:
                    url.setScheme(QStringLiteral("http"));
                    _leUrl->setFullText(url.toString());
                    // A new check starts right away with the http address.
                    wizard()->next();
                    break;
                case TamberlyConnectionMethodDialog::ResultClientCertificate:
                    slotAskClientCertificate();
                    break;
                default:
                    break;
                }
            }
        }
        _errorLabel->setVisible(true);
        _errorLabel->setText(err);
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
    _progressLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void TamberlySetupPage::stopSpinner()
{
    _progressLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

void TamberlySetupPage::slotStyleChanged()
{
    _logoLabel->setPixmap(Theme::instance()->wizardApplicationLogo());
    _progressIndi->setColor(Theme::isDarkColor(palette().color(QPalette::Window)) ? Qt::white : Qt::black);
    WizardCommon::customizeHintLabel(_serverAddressDescriptionLabel);
}

void TamberlySetupPage::slotAskClientCertificate()
{
    // The file and its password are asked through the question seam; the client
    // certificate dialog of the certificate dialogs plugs in here.
    const QString path = UserPrompt::getOpenFileName(
        tr("Select a certificate"), QDir::homePath(), tr("Certificate files (*.p12 *.pfx)"), this);
    if (path.isEmpty()) {
        return;
    }
    bool ok = false;
    const QString password = UserPrompt::getSecret(tr("Certificate password"), tr("Certificate password:"), &ok, this);
    if (!ok) {
        return;
    }
    if (!loadClientCertificate(path, password.toLocal8Bit())) {
        UserPrompt::tell(UserPrompt::Kind::Warning, tr("Certificate"),
            tr("Could not load certificate. Maybe wrong password?"), this);
        return;
    }
    validatePage();
}

bool TamberlySetupPage::loadClientCertificate(const QString &path, const QByteArray &password)
{
    if (!_tbWizard) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxCertificateBundleSize) {
        return false;
    }
    const QByteArray bundle = file.readAll();
    QBuffer buffer;
    buffer.setData(bundle);
    buffer.open(QIODevice::ReadOnly);
    QSslKey key;
    QSslCertificate certificate;
    QList<QSslCertificate> caCertificates;
    if (!QSslCertificate::importPkcs12(&buffer, &key, &certificate, &caCertificates, password)) {
        return false;
    }
    _tbWizard->clientKey = key;
    _tbWizard->clientCertificate = certificate;
    _tbWizard->clientCaCertificates = caCertificates;
    _tbWizard->clientCertificateBundle = bundle;
    _tbWizard->clientCertificatePassword = password;
    return true;
}

} // namespace TBK
