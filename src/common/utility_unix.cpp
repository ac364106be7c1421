// The platform half of TBK::Utility, built on the stand-ins under src/platform.

#include "utility.h"

#include "asserts.h"
#include "dravikversion.h"
#include "platform/autostart.h"
#include "platform/colorscheme.h"
#include "platform/openfileprocesses.h"
#include "platform/systemerror.h"
#include "platform/username.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QTemporaryFile>
#include <QtEndian>

namespace TBK {

Q_DECLARE_LOGGING_CATEGORY(lcUtility)

using Platform::Registry;

namespace {
// Text values are stored the way the system registry stores them: UTF-16 little-endian.
QByteArray textToRegistryData(const QString &text)
{
    QByteArray data(text.size() * 2 + 2, '\0');
    for (int i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), data.data() + i * 2);
    return data;
}

QString textFromRegistryData(const QByteArray &data)
{
    QString text(data.size() / 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(data.constData() + i * 2));
    if (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}
} // namespace

bool Utility::registryKeyExists(HKEY hRootKey, const QString &subKey)
{
    return Registry::openKey(hRootKey, subKey, nullptr) != Platform::RegistryNotFound;
}

QVariant Utility::registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    HKEY hKey;
    long result = Registry::openKey(hRootKey, subKey, &hKey);
    ASSERT(result == 0L || result == 2L);
    if (result != 0L)
        return QVariant();

    quint32 type = REG_NONE;
    QByteArray data;
    result = Registry::queryValue(hKey, valueName, &type, &data);
    ASSERT(result == 0L || result == 2L);
    if (result != 0L)
        return QVariant();

    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        return textFromRegistryData(data);
    case REG_BINARY:
        // The byte at offset 12 is what callers read (Explorer's taskbar edge); a shorter
        // value has no such byte.
        if (data.size() <= 12)
            return QVariant();
        return int(quint8(data.at(12)));
    default:
        if (data.size() < 4)
            return QVariant();
        return int(qFromLittleEndian<qint32>(data.constData()));
    }
}

bool Utility::registrySetKeyValue(
    HKEY hRootKey, const QString &subKey, const QString &valueName, quint32 type, const QVariant &value)
{
    HKEY hKey;
    long result = Registry::createKey(hRootKey, subKey, &hKey);
    ASSERT(result == 0L);
    if (result != 0L)
        return false;

    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        result = Registry::setValue(hKey, valueName, type, textToRegistryData(value.toString()));
    } else {
        QByteArray data(4, '\0');
        qToLittleEndian<qint32>(qint32(value.toInt()), data.data());
        result = Registry::setValue(hKey, valueName, REG_DWORD, data);
    }
    ASSERT(result == 0L);
    return result == 0L;
}

bool Utility::registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName)
{
    HKEY hKey;
    long result = Registry::openKey(hRootKey, subKey, &hKey);
    ASSERT(result == 0L);
    if (result != 0L)
        return false;
    result = Registry::deleteValue(hKey, valueName);
    ASSERT(result == 0L);
    return result == 0L;
}

bool Utility::registryDeleteKeyTree(HKEY hRootKey, const QString &subKey)
{
    // Only ever a key below a hive: an empty path would wipe the whole hive.
    long result = Registry::joinPath(hRootKey.path, subKey).isEmpty() ? long(Platform::RegistryInvalidParameter)
                                                                      : Registry::openKey(hRootKey, subKey, nullptr);
    ASSERT(result == 0L);
    if (result != 0L)
        return false;

    result = Registry::deleteTree(hRootKey, subKey);
    ASSERT(result == 0L);
    const bool treeDeleted = result == 0L;

    result = Registry::deleteKey(hRootKey, subKey);
    ASSERT(result == 0L);
    return treeDeleted && result == 0L;
}

namespace {
// Opens key below root and lists its sub-key or value names; false (after the
// ASSERT message) when the key cannot be opened or read.
bool listKey(HKEY root, const QString &key, long (*list)(const HKEY &, QStringList *), HKEY *opened, QStringList *names)
{
    long result = Registry::openKey(root, key, opened);
    ASSERT(result == 0L);
    if (result != 0L)
        return false;
    result = list(*opened, names);
    ASSERT(result == 0L);
    return result == 0L;
}
} // namespace

bool Utility::registryWalkSubKeys(
    HKEY hRootKey, const QString &key, const std::function<void(HKEY, const QString &)> &callback)
{
    HKEY hKey;
    QStringList names;
    if (!listKey(hRootKey, key, &Registry::subKeyNames, &hKey, &names))
        return false;
    for (const auto &name : qAsConst(names))
        callback(hKey, name);
    return true;
}

bool Utility::registryWalkValues(
    HKEY hRootKey, const QString &key, const std::function<void(const QString &, bool *)> &callback)
{
    HKEY hKey;
    QStringList names;
    if (!listKey(hRootKey, key, &Registry::valueNames, &hKey, &names))
        return false;
    bool done = false;
    for (const auto &name : qAsConst(names)) {
        callback(name, &done);
        if (done)
            break;
    }
    return true;
}

namespace {
// The program's own "Run" value becomes an autostart entry named after its launcher, so
// that the desktop shows it as that program and a machine-wide entry of the package
// (/etc/xdg/autostart/<id>.desktop) and the user's switch speak of the same entry. Other
// names (tests) keep their own.
QString autostartEntryId(const QString &appName)
{
    return appName == QLatin1String(DRAVIK_APPLICATION_NAME) ? QStringLiteral(DRAVIK_GUI_APP_ID) : appName;
}
} // namespace

bool Utility::hasLaunchOnStartup(const QString &appName)
{
    // An entry an earlier version wrote under the application's name still starts it.
    const QString id = autostartEntryId(appName);
    if (QFileInfo::exists(Platform::userAutostartFile(id)))
        return Platform::hasUserAutostart(id);
    return Platform::hasUserAutostart(appName);
}

bool Utility::hasSystemLaunchOnStartup(const QString &appName)
{
    const QString id = autostartEntryId(appName);
    return Platform::hasSystemAutostart(id) || (id != appName && Platform::hasSystemAutostart(appName));
}

void Utility::setLaunchOnStartup(const QString &appName, const QString &guiName, bool launch)
{
    const QString id = autostartEntryId(appName);
    const bool own = id != appName;
    if (!Platform::setUserAutostart(id, guiName, QDir::toNativeSeparators(QCoreApplication::applicationFilePath()),
            launch, own ? QStringLiteral(DRAVIK_GUI_ICON_NAME) : QString(),
            own ? QStringLiteral(DRAVIK_GUI_COMMENT) : QString())) {
        return;
    }
    // The entry an earlier version wrote under the application's name goes, or it would
    // go on starting the program (or keep it hidden) beside the new one.
    if (own && QFileInfo(Platform::userAutostartFile(appName)).exists())
        QFile::remove(Platform::userAutostartFile(appName));
}

// File managers here show no per-folder icon file and keep their bookmarks themselves,
// so there is nothing to set up or remove.
void Utility::setupFavLink(const QString &folder)
{
    qCDebug(lcUtility) << "No favourite link to create for" << folder;
}

void Utility::removeFavLink(const QString &folder)
{
    qCDebug(lcUtility) << "No favourite link to remove for" << folder;
}

// Panels of the desktops here do not report their geometry to applications.
QRect Utility::getTaskbarDimensions()
{
    return QRect();
}

// The desktop's colour scheme decides: its panels follow it. Where the desktop says
// nothing, the registry stand-in, when someone wrote the value there; else light.
bool Utility::hasDarkSystray()
{
    // The tray is drawn on the GUI thread only. The scheme lives with the application
    // (it listens on the bus), and is made again should the application be a new one.
    static QPointer<Platform::DesktopColorScheme> scheme;
    if (!scheme) {
        scheme = new Platform::DesktopColorScheme(QCoreApplication::instance());
    }
    if (const auto dark = scheme->isDark()) {
        return *dark;
    }
    const QString personalizeKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
    return registryKeyExists(HKEY_CURRENT_USER, personalizeKey) &&
        registryGetKeyValue(HKEY_CURRENT_USER, personalizeKey, QStringLiteral("SystemUsesLightTheme")).toInt() != 1;
}

QString Utility::getCurrentUserName()
{
    int error = 0;
    const auto name = Platform::currentUserName(&error);
    if (name.isEmpty())
        qCWarning(lcUtility) << "Could not retrieve Linux user name." << formatWinError(error);
    return name;
}

QVector<Utility::ProcessInfosForOpenFile> Utility::queryProcessInfosKeepingFileOpen(const QString &filePath)
{
    QVector<ProcessInfosForOpenFile> result;
    for (const auto &holder : Platform::processesHoldingFile(filePath)) {
        const auto name = QFileInfo(holder.executablePath).fileName();
        if (!name.isEmpty())
            result.append(ProcessInfosForOpenFile {holder.pid, name});
    }
    return result;
}

bool Utility::canCreateFileInPath(const QString &path)
{
    const QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
    QTemporaryFile testFile(folder + QStringLiteral("~$write-test-file-XXXXXX"));
    return testFile.open();
}

QString Utility::formatWinError(long errorCode)
{
    // The codes here are errno values: a Windows label and a hexadecimal number would send
    // the user looking for the wrong error, the system's own text names it.
    return Platform::systemErrorText(int(errorCode));
}

void Utility::FiletimeToLargeIntegerFiletime(const FILETIME *filetime, LARGE_INTEGER *hundredNSecs)
{
    hundredNSecs->setParts(filetime->dwLowDateTime, qint32(filetime->dwHighDateTime));
}

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 are 11644473600 seconds.
qint64 unixTimeToFiletimeValue(qint64 t)
{
    return (t + 11644473600LL) * 10000000LL;
}
} // namespace

void Utility::UnixTimeToFiletime(qint64 t, FILETIME *filetime)
{
    const auto value = quint64(unixTimeToFiletimeValue(t));
    filetime->dwLowDateTime = quint32(value & 0xffffffffu);
    filetime->dwHighDateTime = quint32(value >> 32);
}

void Utility::UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *hundredNSecs)
{
    hundredNSecs->QuadPart = unixTimeToFiletimeValue(t);
}

Utility::NtfsPermissionLookupRAII::NtfsPermissionLookupRAII() = default;
Utility::NtfsPermissionLookupRAII::~NtfsPermissionLookupRAII() = default;

} // namespace TBK
