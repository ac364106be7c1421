/*
 * Writes and deletes the per-user registry entries through which Windows finds the thumbnail and
 * custom state handlers. Both handler classes point at one application id and one library file,
 * and every key path is built from the id functions here, so registering and removing address the
 * same keys. Registration stops at the first value that can't be written and reports false, while
 * removal works through whatever keys exist.
 */
#include "shellextensions.h"

#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcShellExtensions, "pellaris.sync.vfs.cfapi.shellext", QtInfoMsg)

namespace cfapi {

namespace {
const QString appIdKeyBase = QStringLiteral("Software\\Classes\\AppID\\");
const QString clsidKeyBase = QStringLiteral("Software\\Classes\\CLSID\\");
} // namespace

// The id has to stay stable between runs: removal builds its key from the current value, so a
// changed id would leave the old key behind.
QString shellExtensionAppId()
{
    return QStringLiteral("{6D3E4C2B-7A41-4F0E-9B5C-2E8D1A7F3C60}");
}

QString thumbnailHandlerClsid()
{
    return QStringLiteral("{A4C9F1E2-3B58-4D7A-8E21-5F0B6C9D4E13}");
}

QString customStateHandlerClsid()
{
    return QStringLiteral("{C81B2D47-9E3A-4B65-A0F8-7D2E5C1B9A84}");
}

bool registerShellExtension()
{
    const QString libraryPath = QDir::toNativeSeparators(
        QCoreApplication::applicationDirPath() + QStringLiteral("/DravikExplorerHandlers.dll"));
    // Checked before the first write, so a missing library leaves the registry as it was.
    if (!QFileInfo::exists(libraryPath)) {
        qCWarning(lcShellExtensions) << "Register CfAPI shell extensions failed. Dll does not exist in "
                                     << QCoreApplication::applicationDirPath();
        return false;
    }
    const QString appIdKey = appIdKeyBase + shellExtensionAppId();
    // An empty value name addresses the default value of a key, here the readable name. The id
    // must exist as a key of its own because both handler classes refer to it through their AppID
    // value.
    if (!Utility::registrySetKeyValue(
            HKEY_CURRENT_USER, appIdKey, QString(), REG_SZ, QStringLiteral("Dravik Derod CfApi Shell Extensions")) ||
        !Utility::registrySetKeyValue(HKEY_CURRENT_USER, appIdKey, QStringLiteral("DllSurrogate"), REG_SZ, QString())) {
        return false;
    }
    const QList<QPair<QString, QString>> handlers = {
        {QStringLiteral("Dravik Derod Thumbnail Handler"), thumbnailHandlerClsid()},
        {QStringLiteral("Dravik Derod Custom State Handler"), customStateHandlerClsid()},
    };
    for (const auto &handler : handlers) {
        const QString key = clsidKeyBase + handler.second;
        const QString serverKey = key + QStringLiteral("\\InprocServer32");
        if (!Utility::registrySetKeyValue(
                HKEY_CURRENT_USER, key, QStringLiteral("AppID"), REG_SZ, shellExtensionAppId()) ||
            !Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, QString(), REG_SZ, handler.first) ||
            !Utility::registrySetKeyValue(HKEY_CURRENT_USER, serverKey, QString(), REG_SZ, libraryPath) ||
            !Utility::registrySetKeyValue(
                HKEY_CURRENT_USER, serverKey, QStringLiteral("ThreadingModel"), REG_SZ, QStringLiteral("Apartment"))) {
            return false;
        }
    }
    return true;
}

void removeShellExtension()
{
    const QString appIdKey = appIdKeyBase + shellExtensionAppId();
    if (Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey))
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, appIdKey);
    // Deleting the whole tree takes the InprocServer32 subkey along with the class key.
    for (const auto &clsid : {customStateHandlerClsid(), thumbnailHandlerClsid()}) {
        const QString key = clsidKeyBase + clsid;
        if (Utility::registryKeyExists(HKEY_CURRENT_USER, key))
            Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, key);
    }
}

} // namespace cfapi
} // namespace TBK
