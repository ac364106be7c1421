#include "base/openexternal.h"

#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcOpenExternal, "pellaris.gui.openexternal", QtInfoMsg)

namespace TBK {

namespace {
OpenExternal::Handler &installedHandler()
{
    static OpenExternal::Handler handler;
    return handler;
}
} // namespace

bool OpenExternal::openUrl(const QUrl &url)
{
    if (installedHandler())
        return installedHandler()(url);
    return QDesktopServices::openUrl(url);
}

bool OpenExternal::openLocalFile(const QString &path)
{
    return openUrl(QUrl::fromLocalFile(path));
}

void OpenExternal::setHandler(Handler handler)
{
    installedHandler() = std::move(handler);
}

const char OpenExternal::recordEnvironmentVariable[] = "DRAVIK_OPEN_EXTERNAL_RECORD";

void OpenExternal::recordToFileIfRequested()
{
    const QString path = qEnvironmentVariable(recordEnvironmentVariable);
    if (path.isEmpty())
        return;
    qCInfo(lcOpenExternal) << "Recording open requests to" << path << "instead of opening them";
    setHandler([path](const QUrl &url) {
        QFile file(path);
        // Only ever written to: the record never decides what the program does.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const QByteArray line = url.toEncoded() + '\n';
        return file.write(line) == line.size();
    });
}

} // namespace TBK
