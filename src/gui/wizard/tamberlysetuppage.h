#pragma once

#include "networkjobs/determineauthtypejob.h"

#include <QWizardPage>

#include <memory>

class QProgressIndicator;

namespace TBK {

namespace Ui {
class TamberlySetupPage;
}

class AddCertificateDialog;
class PostfixLineEdit;
class TamberlyWizard;

/// Page 1 of the account wizard: the server address. Normalises what was typed, checks
/// it is a URL with a host and hands it to the setup controller; shows the controller's
/// errors, and after a failed secure address may offer plain HTTP (only behind an explicit
/// confirmation) or a client certificate.
class TamberlySetupPage : public QWizardPage
{
    Q_OBJECT
public:
    explicit TamberlySetupPage(QWidget *parent = nullptr);
    ~TamberlySetupPage() override;

    bool isComplete() const override;
    void initializePage() override;
    int nextId() const override;
    void setServerUrl(const QString &);
    void setAuthType(TBK::DetermineAuthTypeJob::AuthType type);
    bool validatePage() override;

    PostfixLineEdit *urlEdit() const;
    QString errorText() const;
    bool isErrorShown() const;
    bool isChecking() const { return _checking; }

    /// Asks for a client certificate (a PKCS#12 bundle and its password).
    AddCertificateDialog *certificateDialog() const;

public slots:
    void setErrorString(const QString &, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotStyleChanged();

signals:
    void determineAuthType(const QString &);

private slots:
    void slotUrlChanged(const QString &);
    void slotUrlEditFinished();
    /// Loads the bundle the user chose into the wizard and checks the server again; shows
    /// the dialog again with the reason when it cannot be loaded.
    void slotCertificateAccepted();

private:
    void setupCustomization();

    QString _tbUrl;
    bool _authTypeKnown = false;
    bool _checking = false;
    DetermineAuthTypeJob::AuthType _authType = DetermineAuthTypeJob::Basic;
    QProgressIndicator *_progressIndi = nullptr;
    TamberlyWizard *_tbWizard = nullptr;
    AddCertificateDialog *_addCertDial = nullptr;
    bool _forceLoginV2 = false;
    std::unique_ptr<Ui::TamberlySetupPage> _ui;
};

} // namespace TBK
