#pragma once

#include "account/accountfwd.h"
#include "networkjobs/determineauthtypejob.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QWizard>

#include <functional>

namespace TBK {

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class Flow2AuthCredsPage;
class TamberlyAdvancedSetupPage;
class TamberlyHttpCredsPage;
class TamberlySetupPage;
class WebViewPage;
class WelcomePage;

/**
 * The account setup wizard's dialog: its six pages, the route from the server address to
 * the sign-in page the server asks for, the buttons of each page, errors shown on the
 * current page, and what the pages collect for the setup controller. Pages never talk to
 * the server: they emit requests that this dialog forwards, and the controller answers
 * through `setAuthType`, `successfulStep` and `displayError`. GUI thread only.
 */
class TamberlyWizard : public QWizard
{
    Q_OBJECT
public:
    enum PageId {
        Page_Welcome = 0,
        Page_ServerSetup,
        Page_HttpCreds,
        Page_Flow2AuthCreds,
        Page_WebView,
        Page_AdvancedSetup
    };
    enum LogType { LogPlain, LogParagraph };

    explicit TamberlyWizard(QWidget *parent = nullptr);
    ~TamberlyWizard() override;

    void setAccount(AccountPtr account);
    AccountPtr account() const;
    void setTBUrl(const QString &url);
    bool registrationChosen() const { return _registrationChosen; }
    void setRegistrationChosen(bool chosen) { _registrationChosen = chosen; }
    bool forceLoginV2() const { return _forceLoginV2; }

    QString tbUrl() const;
    QString localFolder() const;
    QStringList selectiveSyncBlacklist() const;
    bool useVirtualFileSync() const;
    bool isConfirmBigFolderChecked() const;

    /// A user name and password typed into the server address (user:password@host): kept
    /// here for the sign-in page, never in the address that is stored or logged.
    void setTypedCredentials(const QString &user, const QString &password);
    QString typedUser() const { return _typedUser; }
    QString typedPassword() const { return _typedPassword; }

    void centerWindow();
    void displayError(const QString &msg, bool retryHTTPonly);
    AbstractCredentials *getCredentials() const;
    AbstractCredentialsWizardPage *credentialsPage() const { return _credentialsPage; }
    QStringList configurationLog() const { return _setupLog; }

    void bringToTop();

    /// Asks before virtual files are switched on; `callback` runs once, true to switch
    /// them on (see folderwizard/vfsconfirmation.h).
    static void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback);

    TamberlySetupPage *setupPage() const { return _setupPage; }
    TamberlyHttpCredsPage *httpCredsPage() const { return _httpCredsPage; }
    Flow2AuthCredsPage *flow2CredsPage() const { return _flow2CredsPage; }
    WebViewPage *webViewPage() const { return _webViewPage; }
    TamberlyAdvancedSetupPage *advancedPage() const { return _advancedSetupPage; }
    WelcomePage *welcomePage() const { return _welcomePage; }

    // What the server address page took out of a client certificate bundle.
    QByteArray clientCertificateBundle;
    QByteArray clientCertificatePassword;
    QSslKey clientKey;
    QSslCertificate clientCertificate;
    QList<QSslCertificate> clientCaCertificates;

signals:
    void clearPendingRequests();
    void determineAuthType(const QString &);
    void connectToTBUrl(const QString &);
    void createLocalAndRemoteFolders(const QString &, const QString &);
    /// 1: finished (or the last page passed), 0: closed.
    void basicSetupFinished(int);
    void skipFolderConfiguration();
    void styleChanged();
    void onActivate();

public slots:
    void setAuthType(TBK::DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &);
    void appendToConfigurationLog(const QString &msg, TBK::TamberlyWizard::LogType type = LogParagraph);
    void slotCurrentPageChanged(int);
    void successfulStep();
    void slotCustomButtonClicked(int);
    void adjustWizardSize();

protected:
    void changeEvent(QEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void customizeStyle();
    /// Grows the window (within the screen) until the current page's texts fit.
    void fitToContents();
    void scheduleFitToContents();
    QSize fittingOnScreen(const QSize &wanted) const;

    AccountPtr _account;
    WelcomePage *_welcomePage = nullptr;
    TamberlySetupPage *_setupPage = nullptr;
    TamberlyHttpCredsPage *_httpCredsPage = nullptr;
    Flow2AuthCredsPage *_flow2CredsPage = nullptr;
    TamberlyAdvancedSetupPage *_advancedSetupPage = nullptr;
    WebViewPage *_webViewPage = nullptr;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    QStringList _setupLog;
    QString _typedUser;
    QString _typedPassword;
    bool _registrationChosen = false;
    bool _forceLoginV2 = false;
    bool _fitScheduled = false;
};

} // namespace TBK
