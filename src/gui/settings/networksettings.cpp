#include "settings/networksettings.h"

#include "account/account.h"
#include "account/clientproxy.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

namespace TBK {

namespace {
template<class W> W *named(W *w, const char *name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

void makeLimitBox(QGroupBox *box, const char *gridName, QRadioButton **none, QRadioButton **autoLimit,
    QRadioButton **limit, QSpinBox **spin, QLabel **label, const char *prefix, int min, int value)
{
    auto *grid = new QGridLayout(box);
    grid->setObjectName(QString::fromLatin1(gridName));
    grid->setVerticalSpacing(6);
    const QString p = QString::fromLatin1(prefix);
    *none = new QRadioButton(NetworkSettings::tr("No limit"), box);
    (*none)->setObjectName(QStringLiteral("no%1LimitRadioButton").arg(p));
    (*none)->setChecked(true);
    *autoLimit = new QRadioButton(NetworkSettings::tr("Limit automatically"), box);
    (*autoLimit)->setObjectName(QStringLiteral("auto%1LimitRadioButton").arg(p));
    (*autoLimit)->setToolTip(NetworkSettings::tr("Limit to 3/4 of estimated bandwidth"));
    *limit = new QRadioButton(NetworkSettings::tr("Limit to"), box);
    (*limit)->setObjectName(QStringLiteral("%1LimitRadioButton").arg(p.toLower()));
    *spin = new QSpinBox(box);
    (*spin)->setObjectName(QStringLiteral("%1SpinBox").arg(p.toLower()));
    (*spin)->setRange(min, 999999);
    (*spin)->setValue(value);
    *label = new QLabel(NetworkSettings::tr("KBytes/s"), box);
    (*label)->setObjectName(QStringLiteral("%1SpinBoxLabel").arg(p.toLower()));
    grid->addWidget(*none, 0, 0);
    grid->addWidget(*autoLimit, 1, 0);
    grid->addWidget(*limit, 2, 0);
    auto *row = new QHBoxLayout;
    row->addWidget(*spin);
    row->addWidget(*label);
    grid->addLayout(row, 3, 0);
    QObject::connect(*limit, &QAbstractButton::toggled, *spin, &QWidget::setVisible);
    QObject::connect(*limit, &QAbstractButton::toggled, *label, &QWidget::setVisible);
}
} // namespace

void NetworkSettingsForm::setupUi(QWidget *page)
{
    page->setObjectName(QStringLiteral("TBK__NetworkSettings"));
    page->resize(524, 527);
    auto *grid3 = new QGridLayout(page);
    grid3->setObjectName(QStringLiteral("gridLayout_3"));
    proxyGroupBox = named(new QGroupBox(NetworkSettings::tr("Proxy Settings"), page), "proxyGroupBox");
    auto *grid = new QGridLayout(proxyGroupBox);
    grid->setObjectName(QStringLiteral("gridLayout"));
    noProxyRadioButton = named(new QRadioButton(NetworkSettings::tr("No proxy"), proxyGroupBox), "noProxyRadioButton");
    noProxyRadioButton->setChecked(true);
    systemProxyRadioButton =
        named(new QRadioButton(NetworkSettings::tr("Use system proxy"), proxyGroupBox), "systemProxyRadioButton");
    manualProxyRadioButton =
        named(new QRadioButton(NetworkSettings::tr("Manually specify proxy"), proxyGroupBox), "manualProxyRadioButton");
    proxyButtonGroup = new QButtonGroup(page);
    proxyButtonGroup->setObjectName(QStringLiteral("proxyButtonGroup"));
    proxyButtonGroup->addButton(noProxyRadioButton);
    proxyButtonGroup->addButton(systemProxyRadioButton);
    proxyButtonGroup->addButton(manualProxyRadioButton);
    grid->addWidget(noProxyRadioButton, 0, 0);
    grid->addWidget(systemProxyRadioButton, 1, 0);
    grid->addWidget(manualProxyRadioButton, 2, 0);
    manualSettings = named(new QWidget(proxyGroupBox), "manualSettings");
    auto *vl = new QVBoxLayout(manualSettings);
    vl->setObjectName(QStringLiteral("verticalLayout"));
    auto margins = vl->contentsMargins();
    margins.setRight(0);
    vl->setContentsMargins(margins);
    auto *hl8 = new QHBoxLayout;
    typeComboBox = named(new QComboBox(manualSettings), "typeComboBox");
    hl8->addWidget(typeComboBox);
    hl8->addStretch();
    vl->addLayout(hl8);
    auto *hl = new QHBoxLayout;
    hl->addWidget(named(new QLabel(NetworkSettings::tr("Host"), manualSettings), "hostLabel"));
    hostLineEdit = named(new QLineEdit(manualSettings), "hostLineEdit");
    hl->addWidget(hostLineEdit);
    hl->addWidget(named(new QLabel(QStringLiteral(":"), manualSettings), "label"));
    portSpinBox = named(new QSpinBox(manualSettings), "portSpinBox");
    portSpinBox->setRange(1, 65535);
    portSpinBox->setValue(8080);
    hl->addWidget(portSpinBox);
    vl->addLayout(hl);
    authRequiredcheckBox =
        named(new QCheckBox(NetworkSettings::tr("Proxy server requires authentication"), manualSettings),
            "authRequiredcheckBox");
    authRequiredcheckBox->setEnabled(false);
    vl->addWidget(authRequiredcheckBox);
    authWidgets = named(new QWidget(manualSettings), "authWidgets");
    auto *hl2 = new QHBoxLayout(authWidgets);
    hl2->setContentsMargins(0, 0, 0, 0);
    userLineEdit = named(new QLineEdit(authWidgets), "userLineEdit");
    userLineEdit->setEnabled(false);
    passwordLineEdit = named(new QLineEdit(authWidgets), "passwordLineEdit");
    passwordLineEdit->setEchoMode(QLineEdit::Password);
    passwordLineEdit->setEnabled(false);
    hl2->addWidget(userLineEdit);
    hl2->addWidget(passwordLineEdit);
    vl->addWidget(authWidgets);
    labelLocalhost =
        named(new QLabel(NetworkSettings::tr("Note: proxy settings have no effects for accounts on localhost"),
                  manualSettings),
            "labelLocalhost");
    vl->addWidget(labelLocalhost);
    auto *hl7 = new QHBoxLayout;
    hl7->addWidget(manualSettings);
    hl7->addStretch();
    grid->addLayout(hl7, 3, 0, 1, 3);
    grid3->addWidget(proxyGroupBox, 0, 0);

    auto *hl5 = new QHBoxLayout;
    auto *downloadBox = named(new QGroupBox(NetworkSettings::tr("Download Bandwidth"), page), "downloadBox");
    makeLimitBox(downloadBox, "gridLayout_2", &noDownloadLimitRadioButton, &autoDownloadLimitRadioButton,
        &downloadLimitRadioButton, &downloadSpinBox, &downloadSpinBoxLabel, "Download", 0, 80);
    auto *uploadBox = named(new QGroupBox(NetworkSettings::tr("Upload Bandwidth"), page), "uploadBox");
    makeLimitBox(uploadBox, "gridLayout_4", &noUploadLimitRadioButton, &autoUploadLimitRadioButton,
        &uploadLimitRadioButton, &uploadSpinBox, &uploadSpinBoxLabel, "Upload", 1, 10);
    hl5->addWidget(downloadBox, 0, Qt::AlignLeft | Qt::AlignTop);
    hl5->addWidget(uploadBox, 0, Qt::AlignLeft | Qt::AlignTop);
    grid3->addLayout(hl5, 1, 0);
    grid3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);
}

NetworkSettings::NetworkSettings(QWidget *parent)
    : QWidget(parent)
    , _form(std::make_unique<NetworkSettingsForm>())
{
    _form->setupUi(this);
    _form->manualSettings->setVisible(_form->manualProxyRadioButton->isChecked());
    _form->proxyGroupBox->setVisible(!Theme::instance()->doNotUseProxy());

    if (!Theme::instance()->doNotUseProxy()) {
        _form->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
        _form->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
        _form->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
        _form->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
        _form->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);
        _form->authRequiredcheckBox->setEnabled(true);
        _form->userLineEdit->setEnabled(true);
        _form->passwordLineEdit->setEnabled(true);
        _form->authWidgets->setEnabled(_form->authRequiredcheckBox->isChecked());
        connect(_form->authRequiredcheckBox, &QAbstractButton::toggled, _form->authWidgets, &QWidget::setEnabled);
        connect(_form->manualProxyRadioButton, &QAbstractButton::toggled, _form->manualSettings, &QWidget::setVisible);
        connect(
            _form->manualProxyRadioButton, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

        loadProxySettings();

        connect(_form->typeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &NetworkSettings::saveProxySettings);
        connect(_form->proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
        connect(_form->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_form->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_form->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_form->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_form->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);
        connect(_form->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
        checkEmptyProxyHost();
        checkAccountLocalhost();
    }

    loadBWLimitSettings();
    for (auto *button :
        {_form->uploadLimitRadioButton, _form->noUploadLimitRadioButton, _form->autoUploadLimitRadioButton,
            _form->downloadLimitRadioButton, _form->noDownloadLimitRadioButton, _form->autoDownloadLimitRadioButton}) {
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    connect(_form->downloadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this,
        &NetworkSettings::saveBWLimitSettings);
    connect(
        _form->uploadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
}

NetworkSettings::~NetworkSettings() = default;

QSize NetworkSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void NetworkSettings::loadProxySettings()
{
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _form->systemProxyRadioButton->setChecked(true);
        _form->proxyGroupBox->setEnabled(false);
        return;
    }
    ConfigFile cfgFile;
    const int type = cfgFile.proxyType();
    switch (type) {
    case QNetworkProxy::NoProxy:
        _form->noProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::DefaultProxy:
        _form->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        _form->typeComboBox->setCurrentIndex(_form->typeComboBox->findData(type));
        _form->manualProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }
    _form->hostLineEdit->setText(cfgFile.proxyHostName());
    int port = cfgFile.proxyPort();
    if (port == 0) {
        port = 8080;
    }
    _form->portSpinBox->setValue(port);
    _form->authRequiredcheckBox->setChecked(cfgFile.proxyNeedsAuth());
    _form->userLineEdit->setText(cfgFile.proxyUser());
    _form->passwordLineEdit->setText(cfgFile.proxyPassword());
}

void NetworkSettings::loadBWLimitSettings()
{
    ConfigFile cfgFile;
    const int useDownloadLimit = cfgFile.useDownloadLimit();
    if (useDownloadLimit >= 1) {
        _form->downloadLimitRadioButton->setChecked(true);
    } else if (useDownloadLimit == 0) {
        _form->noDownloadLimitRadioButton->setChecked(true);
    } else {
        _form->autoDownloadLimitRadioButton->setChecked(true);
    }
    _form->downloadSpinBox->setValue(cfgFile.downloadLimit());
    const int useUploadLimit = cfgFile.useUploadLimit();
    if (useUploadLimit >= 1) {
        _form->uploadLimitRadioButton->setChecked(true);
    } else if (useUploadLimit == 0) {
        _form->noUploadLimitRadioButton->setChecked(true);
    } else {
        _form->autoUploadLimitRadioButton->setChecked(true);
    }
    _form->uploadSpinBox->setValue(cfgFile.uploadLimit());
    _form->downloadSpinBox->setVisible(_form->downloadLimitRadioButton->isChecked());
    _form->downloadSpinBoxLabel->setVisible(_form->downloadLimitRadioButton->isChecked());
    _form->uploadSpinBox->setVisible(_form->uploadLimitRadioButton->isChecked());
    _form->uploadSpinBoxLabel->setVisible(_form->uploadLimitRadioButton->isChecked());
}

void NetworkSettings::saveProxySettings()
{
    ConfigFile cfgFile;
    checkEmptyProxyHost();
    if (_form->noProxyRadioButton->isChecked()) {
        cfgFile.setProxyType(QNetworkProxy::NoProxy);
    } else if (_form->systemProxyRadioButton->isChecked()) {
        cfgFile.setProxyType(QNetworkProxy::DefaultProxy);
    } else if (_form->manualProxyRadioButton->isChecked()) {
        const int type = _form->typeComboBox->itemData(_form->typeComboBox->currentIndex()).toInt();
        const QString host = _form->hostLineEdit->text();
        const bool needsAuth = _form->authRequiredcheckBox->isChecked();
        const QString user = _form->userLineEdit->text();
        const QString pass = _form->passwordLineEdit->text();
        cfgFile.setProxyType(host.isEmpty() ? int(QNetworkProxy::NoProxy) : type, host, _form->portSpinBox->value(),
            needsAuth, user, pass);
    } else {
        return;
    }
    ClientProxy proxy;
    proxy.setupQtProxyFromConfig();
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setDirtyProxy();
    }
    if (auto *manager = AccountManager::instance()) {
        const auto accounts = manager->accounts();
        for (const auto &account : accounts) {
            account->restartConnectivityCheck();
        }
    }
}

void NetworkSettings::saveBWLimitSettings()
{
    ConfigFile cfgFile;
    if (_form->downloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(1);
    } else if (_form->noDownloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(0);
    } else if (_form->autoDownloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(-1);
    }
    cfgFile.setDownloadLimit(_form->downloadSpinBox->value());
    if (_form->uploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(1);
    } else if (_form->noUploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(0);
    } else if (_form->autoUploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(-1);
    }
    cfgFile.setUploadLimit(_form->uploadSpinBox->value());
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setDirtyNetworkLimits();
    }
}

void NetworkSettings::checkEmptyProxyHost()
{
    if (_form->hostLineEdit->isEnabled() && _form->hostLineEdit->text().isEmpty()) {
        _form->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    } else {
        _form->hostLineEdit->setStyleSheet(QString());
    }
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    if (!event->spontaneous() && _form->manualProxyRadioButton->isChecked() && _form->hostLineEdit->text().isEmpty()) {
        _form->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_form->manualProxyRadioButton->isChecked()) {
        if (auto *manager = AccountManager::instance()) {
            for (const auto &account : manager->accounts()) {
                const QString host = account->account()->url().host(QUrl::FullyDecoded);
                if (host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
                    host == QLatin1String("::1")) {
                    visible = true;
                }
            }
        }
    }
    _form->labelLocalhost->setVisible(visible);
}

} // namespace TBK
