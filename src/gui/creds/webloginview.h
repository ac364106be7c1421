#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

namespace TBK {

/// The embedded web login the web-flow credentials dialog can show: it loads the server's
/// login page and reports the user name and app password the page hands over. The web
/// engine behind it lives in a library of its own that only the program links; without it
/// (or when it cannot start) the dialog uses the browser login flow.
class WebLoginView : public QWidget
{
    Q_OBJECT
public:
    using Factory = std::function<WebLoginView *(QWidget *parent)>;

    /// The program installs the factory of the real view; tests may install their own.
    static void setFactory(Factory factory);
    /// A new view with `parent`, or null when no web engine is at hand.
    static WebLoginView *create(QWidget *parent);

    virtual void setUrl(const QUrl &url) = 0;

    /// Reads a login result URL ("pl://login/server:...&user:...&password:..."). A later
    /// part of a kind wins; a server without a scheme gets "https://".
    static void parseLoginResult(const QUrl &url, QString *user, QString *password, QString *server);
    /// Whether credentials handed over for `server` belong to the account at `accountUrl`:
    /// the same scheme (https stays https), host and port.
    static bool isAccountServer(const QUrl &accountUrl, const QString &server);

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    /// The web engine could not show the page (its process did not start or died).
    void engineFailed();

protected:
    using QWidget::QWidget;
};

} // namespace TBK
