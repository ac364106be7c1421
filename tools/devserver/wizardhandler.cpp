/*
 * Keeps redirect rules by path and a switch for a browser login page, and builds the replies for
 * both. The matches functions tell whether a request is concerned, redirect() and
 * browserFrontPage() then make the answer, and the admin functions change the rules and the switch
 * from JSON bodies. Rules and switch are read and written under one mutex.
 */
#include "wizardhandler.h"

#include <QJsonDocument>

namespace TBK {

namespace {
// Request paths come without a trailing "/"; rules are kept the same way.
QString normalisedWizardPath(QString path)
{
    // The size check keeps the root path "/" intact, while "/login//" becomes "/login".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}
} // namespace

void WizardHandler::setRedirect(const QString &path, int status, const QByteArray &location)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Status 0 is the request to drop a rule. Any other status replaces an earlier rule for the
    // same path.
    if (status == 0) {
        redirects.remove(normalisedWizardPath(path));
    } else {
        redirects.insert(normalisedWizardPath(path), Redirect {status, location});
    }
}

void WizardHandler::clearRedirects()
{
    std::lock_guard<std::mutex> lock(mutex);
    redirects.clear();
}

void WizardHandler::setBrowserLogin(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    browserLogin = on;
}

bool WizardHandler::matchesRedirect(const DevServerRequest &request) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return redirects.contains(normalisedWizardPath(request.path));
}

DevServerReply WizardHandler::redirect(const DevServerRequest &request) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const Redirect rule = redirects.value(normalisedWizardPath(request.path));
    DevServerReply reply;
    reply.status = rule.status;
    reply.addHeader("Location", rule.location);
    reply.addHeader("Content-Type", "text/plain; charset=utf-8");
    reply.body = "Moved\n";
    return reply;
}

bool WizardHandler::matchesBrowserFrontPage(const DevServerRequest &request) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // No segments means the root path.
    return browserLogin && request.segments.isEmpty() && (request.method == "GET" || request.method == "HEAD");
}

DevServerReply WizardHandler::browserFrontPage()
{
    DevServerReply reply;
    reply.addHeader("Content-Type", "text/html; charset=utf-8");
    reply.body = "<!DOCTYPE html><html><head><title>Dravik development server</title></head>"
                 "<body><a href=\"/index.php/login/flow\">Log in</a></body></html>";
    return reply;
}

DevServerReply WizardHandler::adminRedirects(const DevServerRequest &request, const QJsonObject &body)
{
    if (request.method == "DELETE") {
        clearRedirects();
        return DevServerReply::json(200, "{}");
    }
    const QString path = body.value(QLatin1String("path")).toString();
    // A missing or non-numeric status becomes 301.
    const int status = body.value(QLatin1String("status")).toInt(301);
    const QByteArray location = body.value(QLatin1String("location")).toString().toUtf8();
    const bool redirectStatus = status == 0 || (status >= 300 && status < 400);
    // Removing a rule (status 0) needs no location. Line breaks are refused because the location
    // goes into a reply header, where they would end it and begin another.
    if (!path.startsWith(QLatin1Char('/')) || !redirectStatus || (status != 0 && location.isEmpty()) ||
        location.contains('\r') || location.contains('\n')) {
        return DevServerReply::json(400,
            QJsonDocument(QJsonObject {{QStringLiteral("error"),
                              QStringLiteral("needs a path starting with /, a 3xx status and a location")}})
                .toJson(QJsonDocument::Compact));
    }
    // Takes the mutex itself, so this function must not hold it here.
    setRedirect(path, status, location);
    return DevServerReply::json(200, "{}");
}

DevServerReply WizardHandler::adminFrontPage(const QJsonObject &body)
{
    // A missing or non-boolean value counts as false, so an empty object switches the page off.
    setBrowserLogin(body.value(QLatin1String("browserLogin")).toBool());
    return DevServerReply::json(200, "{}");
}

} // namespace TBK
