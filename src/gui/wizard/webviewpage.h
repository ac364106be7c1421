#pragma once

#include "wizard/abstractcredswizardpage.h"

#include <QSize>

class QLabel;

namespace TBK {

class TamberlyWizard;
class WebLoginView;

/// Page 4 of the account wizard: the server's web login in an embedded view. The server
/// ends the login by sending the view to a "pl" address with the server, the user and an
/// app password; a result naming another server than the one being set up is refused.
class WebViewPage : public AbstractCredentialsWizardPage
{
    Q_OBJECT
public:
    explicit WebViewPage(QWidget *parent = nullptr);
    ~WebViewPage() override;

    void initializePage() override;
    void cleanupPage() override;
    int nextId() const override;
    bool isComplete() const override;

    AbstractCredentials *getCredentials() const override;
    void setConnected();

    /// Whether an embedded view could be made (the program has a web engine).
    bool hasView() const { return _webView != nullptr; }
    WebLoginView *webView() const { return _webView; }
    QString errorText() const;

    /// The address the page loads for the wizard's server.
    static QUrl loginUrl(const QString &serverUrl);

signals:
    void connectToTBUrl(const QString &);

private slots:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    bool tryToSetWizardSize(int width, int height);

    TamberlyWizard *_tbWizard = nullptr;
    WebLoginView *_webView = nullptr;
    QLabel *_errorLabel = nullptr;
    QString _user;
    QString _pass;
    QSize _originalWizardSize;
};

} // namespace TBK
