/*
 * Hands links, mails and local files to the desktop and supplies the texts for file availability.
 * The open functions go through OpenExternal and return whether that worked, with a dialog on
 * failure only if the caller gave a parent widget. Local files pass isRunnableFile first, and
 * those that could run go to showInFileManager instead. That function tries the installed handler,
 * then the file manager on D-Bus, then the containing folder. The handler is the only state kept
 * here.
 */
#include "socketapi/guiutility.h"

#include "base/openexternal.h"
#include "base/userprompt.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcUtility, "pellaris.gui.utility", QtInfoMsg)

namespace {
// A function-local static, built on first use and shared by the setter and showInFileManager.
std::function<void(const QString &)> &fileManagerHandler()
{
    static std::function<void(const QString &)> handler;
    return handler;
}

QString utilityTr(const char *text)
{
    return QCoreApplication::translate("utility", text);
}
} // namespace

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    const QString scheme = url.scheme();
    // An allow list, so file links, custom schemes and relative URLs without a scheme are all
    // refused. A refusal is only logged; no dialog appears even with a parent widget.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        qCWarning(lcUtility) << "URL format is not supported, or it has been compromised for:" << url.toString();
        return false;
    }
    if (OpenExternal::openUrl(url)) {
        return true;
    }
    if (errorWidgetParent) {
        UserPrompt::notify(UserPrompt::Kind::Warning, utilityTr("Could not open browser"),
            utilityTr("There was an error when launching the browser to go to URL %1. Maybe no default browser is "
                      "configured?")
                .arg(url.toString()),
            errorWidgetParent);
    }
    qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    // No recipient is set, so the user fills it in. The subject and body travel as query items of
    // the mailto URL.
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("subject"), subject}, {QStringLiteral("body"), body}});
    url.setQuery(query);
    if (OpenExternal::openUrl(url)) {
        return true;
    }
    if (errorWidgetParent) {
        UserPrompt::notify(UserPrompt::Kind::Warning, utilityTr("Could not open email client"),
            utilityTr(
                "There was an error when launching the email client to create a new message. Maybe no default email "
                "client is configured?"),
            errorWidgetParent);
    }
    qCWarning(lcUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

// Tests from cheap to costly: directory, execute bits, MIME type, then file name. One positive
// answer is enough, so a file with mode 0755 counts as runnable even if it holds plain text.
bool Utility::isRunnableFile(const QString &localPath)
{
    const QFileInfo info(localPath);
    // Directories usually carry execute bits, which there mean permission to enter, so they must
    // be sorted out before the permission test.
    if (info.isDir()) {
        return false;
    }
    if (info.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther | QFile::ExeUser)) {
        return true;
    }
    static const char *const runnable[] = {"application/x-executable", "application/x-sharedlib",
        "application/x-pie-executable", "application/x-shellscript", "application/x-desktop",
        "application/x-ms-dos-executable", "application/x-msdownload", "application/x-msi", "application/x-bat",
        "text/x-python", "text/x-python3", "application/x-perl", "application/x-ruby", "application/x-php",
        "application/x-java-archive", "application/vnd.appimage", "application/x-csh", "application/x-desktop",
        "text/x-script"};
    // Name and content: a script without an extension is still a script.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info);
    for (const char *name : runnable) {
        // inherits also accepts types derived from a listed one, so more specific script types
        // need no entry of their own.
        if (type.inherits(QLatin1String(name))) {
            return true;
        }
    }
    // Catches launchers by name when neither permissions nor MIME type gave them away;
    // "Tool.DESKTOP" matches as well.
    return localPath.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive);
}

bool Utility::openLocalFileWithoutRunning(const QString &localPath)
{
    if (isRunnableFile(localPath)) {
        qCInfo(lcUtility) << "Showing instead of opening a file that could run:" << localPath;
        showInFileManager(localPath);
        // showInFileManager reports no result, so true here means the file was handed over, not
        // that a window appeared.
        return true;
    }
    return OpenExternal::openLocalFile(localPath);
}

QString Utility::availabilityText(VfsItemAvailability availability)
{
    switch (availability) {
    case VfsItemAvailability::AlwaysLocal:
        return utilityTr("Always available locally");
    case VfsItemAvailability::AllHydrated:
        return utilityTr("Currently available locally");
    case VfsItemAvailability::Mixed:
        return utilityTr("Some available online only");
    // Covers the online-only value and any other value without a case above.
    default:
        return utilityTr("Available online only");
    }
}

QString Utility::freeUpSpaceActionText()
{
    return utilityTr("Free up local space");
}

QString Utility::keepLocalActionText()
{
    return utilityTr("Make always available locally");
}

void Utility::setShowInFileManagerHandler(std::function<void(const QString &)> handler)
{
    fileManagerHandler() = std::move(handler);
}

void showInFileManager(const QString &localPath)
{
    // Resolves links and relative parts. The result is empty for a path that does not exist, and
    // then nothing is shown.
    const QString canonical = QFileInfo(localPath).canonicalFilePath();
    if (canonical.isEmpty()) {
        return;
    }
    if (fileManagerHandler()) {
        fileManagerHandler()(canonical);
        return;
    }
    auto bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    // The order matters: interface() may be null without a connection, and the service is asked
    // for only through a valid interface.
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(service).value()) {
        auto call = QDBusMessage::createMethodCall(
            service, QStringLiteral("/org/freedesktop/FileManager1"), service, QStringLiteral("ShowItems"));
        // ShowItems takes a list of URIs and a startup id, in this order; a plain path would not
        // be a valid item.
        call << QStringList {QUrl::fromLocalFile(canonical).toString()} << QString();
        // True means only that the message was queued. No reply is awaited, so a file manager that
        // fails later does not lead to the folder fallback.
        if (bus.send(call)) {
            return;
        }
    }
    // No file manager on the bus: its folder is opened, never the file itself.
    const QFileInfo info(canonical);
    OpenExternal::openLocalFile(info.isDir() ? canonical : info.absolutePath());
}

} // namespace TBK
