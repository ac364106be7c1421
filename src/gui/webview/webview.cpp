#include "webview/webview.h"

#include "base/openexternal.h"
#include "base/userprompt.h"
#include "utility.h"
#include "wizard/certificateapprovals.h"

#include <QLocale>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QSet>
#include <QSslError>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace TBK {

Q_LOGGING_CATEGORY(lcWizardWebView, "pellaris.gui.wizard.webview", QtInfoMsg)

namespace {
const QByteArray loginScheme = QByteArrayLiteral("pl");
} // namespace

/// The login page. It refuses plain-http links once the login began on https, asks before
/// it accepts a bad certificate, and sends every new window to the desktop browser.
class WebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit WebEnginePage(QWebEngineProfile *profile)
        : QWebEnginePage(profile)
    { }

    void setRefuseNonHttpsLinks(bool refuse) { _refuseNonHttpsLinks = refuse; }

protected:
    QWebEnginePage *createWindow(WebWindowType type) override;

    bool certificateError(const QWebEngineCertificateError &error) override
    {
        // Only what the user approved in the certificate dialog for this very host and
        // certificate, and for this kind of error, is let through; nothing is asked here,
        // where a page could make the question come again and again.
        const QString host = error.url().host(QUrl::FullyDecoded);
        const QSslCertificate certificate = error.certificateChain().value(0);
        const bool approved = CertificateApprovals::isApproved(host, certificate, sslErrorKinds(error.error()));
        qCWarning(lcWizardWebView) << "Certificate error for" << host << error.errorDescription()
                                   << (approved ? "- approved earlier by the user" : "- refused");
        return approved;
    }

    /// The TLS error kinds a web-engine certificate error stands for.
    static QSet<int> sslErrorKinds(QWebEngineCertificateError::Error error)
    {
        switch (error) {
        case QWebEngineCertificateError::CertificateCommonNameInvalid:
            return {QSslError::HostNameMismatch};
        case QWebEngineCertificateError::CertificateDateInvalid:
            return {QSslError::CertificateExpired, QSslError::CertificateNotYetValid};
        case QWebEngineCertificateError::CertificateAuthorityInvalid:
            return {QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
                QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate,
                QSslError::UnableToGetIssuerCertificate, QSslError::CertificateUntrusted};
        default:
            // Revoked, weak or otherwise broken certificates are never let through.
            return {};
        }
    }

    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (_refuseNonHttpsLinks && url.scheme() != QLatin1String("https") &&
            url.scheme() != QLatin1String(loginScheme)) {
            UserPrompt::notify(UserPrompt::Kind::Warning, QStringLiteral("Security warning"),
                QStringLiteral("Can not follow non https link on a https website. This might be a security issue. "
                               "Please contact your administrator"));
            return false;
        }
        return true;
    }

    // The page's own messages stay out of the log: a login page may print what was typed.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &) override { }

private:
    bool _refuseNonHttpsLinks = false;
};

/// A window the login page wanted to open: never loads anything itself, hands http and
/// https addresses to the desktop browser and goes away.
class ExternalWebEnginePage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent)
        : QWebEnginePage(profile, parent)
    { }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) {
            OpenExternal::openUrl(url);
        }
        deleteLater();
        return false;
    }
};

QWebEnginePage *WebEnginePage::createWindow(WebWindowType)
{
    return new ExternalWebEnginePage(profile(), this);
}

/// Marks the client's own navigations (those without an initiator) as API requests.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (info.initiator().isEmpty()) {
            info.setHttpHeader("OCS-APIREQUEST", "true");
            qCDebug(lcWizardWebView) << info.requestMethod() << "add extra header"
                                     << "OCS-APIREQUEST";
        }
    }
};

/// Receives the login result the server sends the page to.
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        QString user, password, server;
        WebLoginView::parseLoginResult(job->requestUrl(), &user, &password, &server);
        qCInfo(lcWizardWebView) << "Got user: " << user << ", server: " << server;
        // Nothing is shown for it: the result ends the page's work.
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        emit urlCatched(user, password, server);
    }

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

WebView::WebView(QWidget *parent)
    : WebLoginView(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _progressBar = new QProgressBar(this);
    _progressBar->setMaximumHeight(5);
    _progressBar->setTextVisible(false);
    _progressBar->setStyleSheet(QStringLiteral("QProgressBar::chunk { background-color: rgba(0, 130, 201, 255); }"));
    layout->addWidget(_progressBar);

    _webview = new QWebEngineView(this);
    // Without a storage name the profile keeps cookies and cache in memory only.
    _profile = new QWebEngineProfile(this);
    _page = new WebEnginePage(_profile);
    auto *interceptor = new WebViewPageUrlRequestInterceptor(this);
    auto *schemeHandler = new WebViewPageUrlSchemeHandler(this);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(interceptor);
    _profile->installUrlSchemeHandler(loginScheme, schemeHandler);

    QString language = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
    if (language == QLatin1String("C")) {
        language = QStringLiteral("en,*");
    } else if (language.startsWith(QLatin1String("en-"))) {
        language += QStringLiteral(",*");
    } else {
        language += QStringLiteral(",en,*");
    }
    _profile->setHttpAcceptLanguage(language);

    // The login page saves nothing on this computer.
    connect(_profile, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadItem *download) {
        qCWarning(lcWizardWebView) << "Refusing a download from the login page";
        download->cancel();
    });

    _webview->setPage(_page);
    layout->addWidget(_webview, 1);

    connect(_webview, &QWebEngineView::loadProgress, _progressBar, &QProgressBar::setValue);
    connect(schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::urlCatched);
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
    connect(_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok) {
            _everLoaded = true;
        } else if (!_everLoaded) {
            qCWarning(lcWizardWebView) << "The login page could not be loaded";
            emit engineFailed();
        }
    });
    connect(_page, &QWebEnginePage::renderProcessTerminated, this,
        [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
            qCWarning(lcWizardWebView) << "The web engine's page process ended:" << status << exitCode;
            emit engineFailed();
        });
}

WebView::~WebView()
{
    // The page goes before the profile it uses.
    delete _page;
    _page = nullptr;
}

void WebView::setUrl(const QUrl &url)
{
    _page->load(url);
    _page->setRefuseNonHttpsLinks(url.scheme() == QLatin1String("https"));
}

QSize WebView::minimumSizeHint() const
{
    return _size;
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    _size = QSize(qRound(size.width()), qRound(size.height()) + _progressBar->height());
    updateGeometry();
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

QWebEnginePage *WebView::page() const
{
    return _page;
}

void WebView::registerScheme()
{
    // The engine sets this (for S3TC textures in Mesa) when its first page opens, by then
    // beside threads that may read the environment: set before them, that write changes
    // nothing. A value the user gave stays.
    if (!qEnvironmentVariableIsSet("force_s3tc_enable"))
        OpenExternal::setForThisProgramOnly("force_s3tc_enable", "true");
    QWebEngineUrlScheme scheme(loginScheme);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void WebView::install()
{
    WebLoginView::setFactory([](QWidget *parent) -> WebLoginView * { return new WebView(parent); });
}

} // namespace TBK

#include "webview.moc"
