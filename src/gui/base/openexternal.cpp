#include "base/openexternal.h"

#include <QDesktopServices>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcOpenExternal, "pellaris.gui.openexternal", QtInfoMsg)

namespace TBK {

namespace {
OpenExternal::Handler &installedHandler()
{
    static OpenExternal::Handler handler;
    return handler;
}

// The variables the program set for itself, each with the user's value (null: none).
QList<QPair<QByteArray, QByteArray>> &programOnlyVariables()
{
    static QList<QPair<QByteArray, QByteArray>> variables;
    return variables;
}
} // namespace

bool OpenExternal::openUrl(const QUrl &url)
{
    if (installedHandler())
        return installedHandler()(url);
    // The desktop's opener would pass on this program's whole environment: with variables
    // of the program's own, the opener is started here with the user's.
    const QString opener =
        programOnlyVariables().isEmpty() ? QString() : QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    auto environment = QProcessEnvironment::systemEnvironment();
    for (const auto &variable : qAsConst(programOnlyVariables())) {
        const QString name = QString::fromLocal8Bit(variable.first);
        if (variable.second.isNull())
            environment.remove(name);
        else
            environment.insert(name, QString::fromLocal8Bit(variable.second));
    }
    QProcess process;
    process.setProgram(opener);
    process.setArguments({QString::fromUtf8(url.toEncoded())});
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        qCWarning(lcOpenExternal) << "Could not start" << opener << "for" << url;
        return false;
    }
    return true;
}

void OpenExternal::setForThisProgramOnly(const char *name, const QByteArray &value)
{
    const QByteArray users = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
    qputenv(name, value);
    for (const auto &variable : qAsConst(programOnlyVariables())) {
        if (variable.first == name)
            return; // set before: the user's value is the one kept then
    }
    programOnlyVariables().append({QByteArray(name), users});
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
