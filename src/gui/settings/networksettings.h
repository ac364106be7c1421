#pragma once

#include <QWidget>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace TBK {

/// The widgets of the Network page, named as its designer form names them.
struct NetworkSettingsForm
{
    QGroupBox *proxyGroupBox = nullptr;
    QButtonGroup *proxyButtonGroup = nullptr;
    QRadioButton *noProxyRadioButton = nullptr;
    QRadioButton *systemProxyRadioButton = nullptr;
    QRadioButton *manualProxyRadioButton = nullptr;
    QWidget *manualSettings = nullptr;
    QComboBox *typeComboBox = nullptr;
    QLineEdit *hostLineEdit = nullptr;
    QSpinBox *portSpinBox = nullptr;
    QCheckBox *authRequiredcheckBox = nullptr;
    QWidget *authWidgets = nullptr;
    QLineEdit *userLineEdit = nullptr;
    QLineEdit *passwordLineEdit = nullptr;
    QLabel *labelLocalhost = nullptr;
    QRadioButton *noDownloadLimitRadioButton = nullptr;
    QRadioButton *autoDownloadLimitRadioButton = nullptr;
    QRadioButton *downloadLimitRadioButton = nullptr;
    QSpinBox *downloadSpinBox = nullptr;
    QLabel *downloadSpinBoxLabel = nullptr;
    QRadioButton *noUploadLimitRadioButton = nullptr;
    QRadioButton *autoUploadLimitRadioButton = nullptr;
    QRadioButton *uploadLimitRadioButton = nullptr;
    QSpinBox *uploadSpinBox = nullptr;
    QLabel *uploadSpinBoxLabel = nullptr;

    void setupUi(QWidget *page);
};

/// The Network page: the program-wide proxy and the bandwidth limits, each written and
/// applied as soon as it changes.
class NetworkSettings : public QWidget
{
    Q_OBJECT
public:
    explicit NetworkSettings(QWidget *parent = nullptr);
    ~NetworkSettings() override;
    QSize sizeHint() const override;

    const NetworkSettingsForm &form() const { return *_form; }

private slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void loadProxySettings();
    void loadBWLimitSettings();

    std::unique_ptr<NetworkSettingsForm> _form;
};

} // namespace TBK
