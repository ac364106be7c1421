#pragma once

#include "creds/webloginview.h"

#include <QSize>

class QProgressBar;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace TBK {

class WebEnginePage;

/// The embedded web login on Qt WebEngine: the server's login page in a view with a
/// profile of its own (nothing kept on disk), the client's own navigations marked as API
/// requests, and the "pl" scheme through which the page hands over the credentials. New
/// windows go to the desktop browser, downloads are refused, and a page that began on
/// https never follows a plain-http link.
class WebView : public WebLoginView
{
    Q_OBJECT
public:
    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    void setUrl(const QUrl &url) override;
    QSize minimumSizeHint() const override;

    /// Registers the "pl" scheme with the web engine and sets the environment the engine
    /// asks for; before the application object exists, so before any thread.
    static void registerScheme();
    /// Makes the web-flow dialog use this view.
    static void install();

    /// Tests: the page the view shows.
    QWebEnginePage *page() const;

public slots:
    void slotResizeToContents(const QSizeF &size);

private:
    QProgressBar *_progressBar = nullptr;
    QWebEngineView *_webview = nullptr;
    QWebEngineProfile *_profile = nullptr;
    WebEnginePage *_page = nullptr; // deleted before the profile
    QSize _size;
    bool _everLoaded = false;
};

} // namespace TBK
