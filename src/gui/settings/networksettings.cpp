/*
 * Edits the proxy and bandwidth settings straight in ConfigFile, with no separate apply step. The
 * constructor first fills the form from the configuration and only then connects the save slots,
 * so loading does not write anything back. A proxy save stores the choice, sets up Qt's proxy from
 * the stored values, then notifies the folder manager and restarts the connectivity check of each
 * account. A limit save stores both directions and notifies the folder manager alone. The two
 * check methods change only how the page looks.
 */
#include "settings/networksettings.h"

#include "account/account.h"
#include "account/clientproxy.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"

#include "ui_networksettings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>

namespace TBK {

NetworkSettings::NetworkSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::NetworkSettings>())
{
    _ui->setupUi(this);
    // A limit's value shows only while that limit is chosen.
    connect(_ui->downloadLimitRadioButton, &QAbstractButton::toggled, _ui->downloadSpinBox, &QWidget::setVisible);
    connect(_ui->downloadLimitRadioButton, &QAbstractButton::toggled, _ui->downloadSpinBoxLabel, &QWidget::setVisible);
    connect(_ui->uploadLimitRadioButton, &QAbstractButton::toggled, _ui->uploadSpinBox, &QWidget::setVisible);
    connect(_ui->uploadLimitRadioButton, &QAbstractButton::toggled, _ui->uploadSpinBoxLabel, &QWidget::setVisible);
    // The toggled signal reports changes only, so the starting visibility is set by hand.
    _ui->manualSettings->setVisible(_ui->manualProxyRadioButton->isChecked());
    _ui->proxyGroupBox->setVisible(!Theme::instance()->doNotUseProxy());

    // When the theme rules out a proxy, the group stays hidden and its fields are neither loaded
    // nor connected to saving.
    if (!Theme::instance()->doNotUseProxy()) {
        _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
        _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
        _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
        // Each entry carries its QNetworkProxy type as item data. Loading searches by that value
        // and saving reads it back, so neither depends on the order of the entries.
        _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
        _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);
        _ui->authRequiredcheckBox->setEnabled(true);
        _ui->userLineEdit->setEnabled(true);
        _ui->passwordLineEdit->setEnabled(true);
        _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
        connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);
        connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setVisible);
        connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

        // Must run before the save connections below: setCurrentIndex and setChecked emit the same
        // signals as a user's edit, and an earlier connection would save a half-filled form.
        loadProxySettings();

        connect(_ui->typeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &NetworkSettings::saveProxySettings);
        // buttonClicked is emitted for the user's clicks but not for setChecked, so code that
        // switches the proxy choice has to call saveProxySettings itself, as showEvent does.
        connect(_ui->proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
        // The text fields save on Return or when they lose focus, not on each key, because each
        // save restarts the accounts' connectivity checks. The empty-host mark below follows every
        // change of the text.
        connect(_ui->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
        connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);
        connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);
        checkEmptyProxyHost();
        checkAccountLocalhost();
    }

    loadBWLimitSettings();
    // Uses clicked and not toggled: moving from one radio button to another toggles two buttons
    // but clicks one, so the limits are saved once.
    for (auto *button : {_ui->uploadLimitRadioButton, _ui->noUploadLimitRadioButton, _ui->autoUploadLimitRadioButton,
             _ui->downloadLimitRadioButton, _ui->noDownloadLimitRadioButton, _ui->autoDownloadLimitRadioButton}) {
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    connect(
        _ui->downloadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
    connect(
        _ui->uploadSpinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &NetworkSettings::saveBWLimitSettings);
}

NetworkSettings::~NetworkSettings() = default;

QSize NetworkSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void NetworkSettings::loadProxySettings()
{
    // With a forced system proxy the group shows that choice greyed out, and the stored proxy
    // values are not read into the form.
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _ui->systemProxyRadioButton->setChecked(true);
        _ui->proxyGroupBox->setEnabled(false);
        return;
    }
    ConfigFile cfgFile;
    const int type = cfgFile.proxyType();
    switch (type) {
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        // The type is not a position in the list: HttpProxy has the value 3 but is added first, so
        // findData looks up its index.
        _ui->typeComboBox->setCurrentIndex(_ui->typeComboBox->findData(type));
        _ui->manualProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }
    // The manual fields are filled whatever type is stored, so the stored values are there when
    // the user switches to a manual proxy.
    _ui->hostLineEdit->setText(cfgFile.proxyHostName());
    int port = cfgFile.proxyPort();
    // A stored port of 0 is shown as 8080. Loading does not write this back; it reaches the
    // configuration with a later save of a manual proxy.
    if (port == 0) {
        port = 8080;
    }
    _ui->portSpinBox->setValue(port);
    _ui->authRequiredcheckBox->setChecked(cfgFile.proxyNeedsAuth());
    _ui->userLineEdit->setText(cfgFile.proxyUser());
    _ui->passwordLineEdit->setText(cfgFile.proxyPassword());
}

void NetworkSettings::loadBWLimitSettings()
{
    ConfigFile cfgFile;
    // The stored mode is 1 or more for a fixed limit, 0 for no limit and negative for automatic;
    // saveBWLimitSettings writes exactly 1, 0 or -1.
    const int useDownloadLimit = cfgFile.useDownloadLimit();
    if (useDownloadLimit >= 1) {
        _ui->downloadLimitRadioButton->setChecked(true);
    } else if (useDownloadLimit == 0) {
        _ui->noDownloadLimitRadioButton->setChecked(true);
    } else {
        _ui->autoDownloadLimitRadioButton->setChecked(true);
    }
    _ui->downloadSpinBox->setValue(cfgFile.downloadLimit());
    const int useUploadLimit = cfgFile.useUploadLimit();
    if (useUploadLimit >= 1) {
        _ui->uploadLimitRadioButton->setChecked(true);
    } else if (useUploadLimit == 0) {
        _ui->noUploadLimitRadioButton->setChecked(true);
    } else {
        _ui->autoUploadLimitRadioButton->setChecked(true);
    }
    _ui->uploadSpinBox->setValue(cfgFile.uploadLimit());
    // Set explicitly because toggled stays silent when a button already has the wanted state. With
    // a stored mode of 0 and the limit button unchecked from the start, no signal would hide the
    // spin box.
    _ui->downloadSpinBox->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->downloadSpinBoxLabel->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->uploadSpinBox->setVisible(_ui->uploadLimitRadioButton->isChecked());
    _ui->uploadSpinBoxLabel->setVisible(_ui->uploadLimitRadioButton->isChecked());
}

void NetworkSettings::saveProxySettings()
{
    ConfigFile cfgFile;
    checkEmptyProxyHost();
    if (_ui->noProxyRadioButton->isChecked()) {
        cfgFile.setProxyType(QNetworkProxy::NoProxy);
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        cfgFile.setProxyType(QNetworkProxy::DefaultProxy);
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        const int type = _ui->typeComboBox->itemData(_ui->typeComboBox->currentIndex()).toInt();
        const QString host = _ui->hostLineEdit->text();
        const bool needsAuth = _ui->authRequiredcheckBox->isChecked();
        const QString user = _ui->userLineEdit->text();
        const QString pass = _ui->passwordLineEdit->text();
        // A manual proxy without a host is stored as NoProxy, together with the port and login
        // typed so far. The radio button stays on manual meanwhile, so the user can still enter
        // the host; showEvent later brings the button in line.
        cfgFile.setProxyType(host.isEmpty() ? int(QNetworkProxy::NoProxy) : type, host, _ui->portSpinBox->value(),
            needsAuth, user, pass);
    } else {
        // With no choice checked, nothing is stored and nothing is restarted.
        return;
    }
    // Comes after the write above, since the Qt proxy is set up from the configuration. Folders
    // and connectivity checks follow last, so that they start again with the new proxy in place.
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
    if (_ui->downloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(1);
    } else if (_ui->noDownloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(0);
    } else if (_ui->autoDownloadLimitRadioButton->isChecked()) {
        cfgFile.setUseDownloadLimit(-1);
    }
    // The number is stored in every mode, so a limit that is switched off comes back with its
    // former value. The same holds for the upload limit below.
    cfgFile.setDownloadLimit(_ui->downloadSpinBox->value());
    if (_ui->uploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(1);
    } else if (_ui->noUploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(0);
    } else if (_ui->autoUploadLimitRadioButton->isChecked()) {
        cfgFile.setUseUploadLimit(-1);
    }
    cfgFile.setUploadLimit(_ui->uploadSpinBox->value());
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setDirtyNetworkLimits();
    }
}

void NetworkSettings::checkEmptyProxyHost()
{
    // A disabled field is not marked, as the user could not fill it in. The mark is only a hint
    // and does not stop a save.
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    } else {
        _ui->hostLineEdit->setStyleSheet(QString());
    }
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    // Only a show from within the program resets an unfinished manual proxy to no proxy. A
    // spontaneous event, such as the window system restoring a minimised window, leaves the user's
    // half-done entry alone.
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_ui->manualProxyRadioButton->isChecked()) {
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
    _ui->labelLocalhost->setVisible(visible);
}

} // namespace TBK
