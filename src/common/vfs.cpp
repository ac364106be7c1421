/*
 * Turns modes into settings text and back, answers pin and availability questions from the sync
 * journal, and finds, checks and loads the plug-ins that implement a mode. A mode becomes a file
 * name, then a path, then a plug-in whose metadata is checked before its code is loaded;
 * createVfsFromPlugin() finally asks its factory for the object. That object is unstarted: the
 * journal helpers read the stored parameters, so they need start() to have run with a journal set.
 */
#include "vfs.h"

#include "dravikversion.h"
#include "filesystembase.h"
#include "pluginfactory.h"
#include "syncjournaldb.h"
#include "vfsoff.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPluginLoader>

#include <dlfcn.h>

// Set by the build for this file alone, from the installation layout.
#ifndef DRAVIK_PLUGINDIR_FROM_LIBDIR
#error "DRAVIK_PLUGINDIR_FROM_LIBDIR is not defined: the build sets it for this file"
#endif

namespace TBK {

Q_LOGGING_CATEGORY(lcPlugin, "plugins", QtInfoMsg)

PluginFactory::~PluginFactory() = default;

Vfs::Vfs(QObject *parent)
    : QObject(parent)
{ }

Vfs::~Vfs() = default;

QString Vfs::modeToString(Mode mode)
{
    // There is no default label, so a compiler that checks switches can point out a mode added
    // without a text. The return after the switch serves values outside the enum.
    switch (mode) {
    case Off:
        return QStringLiteral("off");
    case WithSuffix:
        return QStringLiteral("suffix");
    case WindowsCfApi:
        return QStringLiteral("wincfapi");
    case XAttr:
        return QStringLiteral("xattr");
    }
    return QStringLiteral("off");
}

Optional<Vfs::Mode> Vfs::modeFromString(const QString &str)
{
    // "xattr" is deliberately not accepted from the settings.
    if (str == QLatin1String("off"))
        return Off;
    if (str == QLatin1String("suffix"))
        return WithSuffix;
    if (str == QLatin1String("wincfapi"))
        return WindowsCfApi;
    // Empty rather than Off, so that a caller can tell an unknown text from virtual files being
    // switched off on purpose.
    return {};
}

Result<bool, QString> Vfs::checkAvailability(const QString &path)
{
    if (bestAvailableVfsMode() == WindowsCfApi) {
        const QString fileSystem = FileSystem::volumeFileSystemName(path);
        if (fileSystem != QLatin1String("NTFS")) {
            return tr("The Virtual filesystem feature requires a NTFS file system, %1 is using %2")
                .arg(path, fileSystem);
        }
    }
    return true;
}

void Vfs::start(const VfsSetupParams &params)
{
    // Stored first, so that params() is already valid while startImpl() runs.
    _setupParams = params;
    startImpl(params);
}

Optional<PinState> Vfs::pinStateInDb(const QString &folderPath)
{
    return params().journal->internalPinStates().effectiveForPath(folderPath.toUtf8());
}

bool Vfs::setPinStateInDb(const QString &folderPath, PinState state)
{
    const QByteArray path = folderPath.toUtf8();
    auto pinStates = params().journal->internalPinStates();
    // Wiping comes first and includes everything below the path, so items underneath lose their
    // own states and follow the new one. Inherited needs no entry of its own: after the wipe the
    // path takes its state from above again.
    pinStates.wipeForPathAndBelow(path);
    if (state != PinState::Inherited)
        pinStates.setForPath(path, state);
    return true;
}

Vfs::AvailabilityResult Vfs::availabilityInDb(const QString &folderPath)
{
    // Combines what the files are with what the user asked for. The files decide first, and the
    // pin only refines a uniform answer: with only dehydrated files, a pin of OnlineOnly gives
    // OnlineOnly and any other gives AllDehydrated. A folder pinned AlwaysLocal that still has one
    // dehydrated file beside hydrated ones is Mixed.
    const QByteArray path = folderPath.toUtf8();
    const auto pin = params().journal->internalPinStates().effectiveForPathRecursive(path);
    const auto hydrationStatus = params().journal->hasHydratedOrDehydratedFiles(path);
    if (!hydrationStatus)
        return AvailabilityError::DbError;

    const bool pinned = static_cast<bool>(pin);
    if (hydrationStatus->hasDehydrated) {
        if (hydrationStatus->hasHydrated)
            return VfsItemAvailability::Mixed;
        if (pinned && *pin == PinState::OnlineOnly)
            return VfsItemAvailability::OnlineOnly;
        return VfsItemAvailability::AllDehydrated;
    }
    if (hydrationStatus->hasHydrated) {
        if (pinned && *pin == PinState::AlwaysLocal)
            return VfsItemAvailability::AlwaysLocal;
        return VfsItemAvailability::AllHydrated;
    }
    // Neither kind of file was found, which is kept apart from the journal query failing above.
    return AvailabilityError::NoSuchItem;
}

namespace {

// These names are part of the plug-in file names and differ from the settings texts: WindowsCfApi
// is "cfapi" here but "wincfapi" in modeToString().
QString modePluginName(Vfs::Mode mode)
{
    switch (mode) {
    case Vfs::WithSuffix:
        return QStringLiteral("suffix");
    case Vfs::WindowsCfApi:
        return QStringLiteral("cfapi");
    case Vfs::XAttr:
        return QStringLiteral("xattr");
    case Vfs::Off:
        break;
    }
    return QString();
}

/// The folder this library was loaded from: plug-ins are installed beside it.
QString libraryFolder()
{
    // dladdr() maps an address to the binary containing it. A function defined in this file
    // therefore leads to this library, not to the program that loaded it.
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&modePluginName), &info) == 0 || !info.dli_fname)
        return QString();
    return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
}

/// The plug-in's path beside the libraries (the build tree) or in the installation's
/// plug-in folder next to them, when it is there; otherwise the bare name, which the
/// loader looks up in Qt's plug-in paths.
QString pluginPath(const QString &fileName)
{
    const QString folder = libraryFolder();
    if (!folder.isEmpty()) {
        const QDir beside(folder);
        // The folder beside the library is searched before the installed one, and in each the name
        // with the "lib" prefix before the one without. The first hit wins, so a build tree uses
        // its own plug-ins.
        for (const QDir &dir : {beside, QDir(beside.filePath(QStringLiteral(DRAVIK_PLUGINDIR_FROM_LIBDIR)))}) {
            for (const QString &candidate :
                {QStringLiteral("lib%1.so").arg(fileName), QString(fileName + QStringLiteral(".so"))}) {
                if (dir.exists(candidate))
                    return QDir::cleanPath(dir.absoluteFilePath(candidate));
            }
        }
    }
    return fileName;
}

} // namespace

QString vfsPluginFileName(Vfs::Mode mode)
{
    const QString name = modePluginName(mode);
    if (name.isEmpty())
        return QString();
    // For WithSuffix this gives the sync library's name followed by "_vfs_suffix", without prefix
    // or extension; pluginPath() tries those.
    return QStringLiteral("%1_%2_%3").arg(QStringLiteral(DRAVIK_SYNC_LIBRARY_NAME), QStringLiteral("vfs"), name);
}

bool isVfsPluginAvailable(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return true;
    const QString name = vfsPluginFileName(mode);
    if (name.isEmpty())
        return false;

    QPluginLoader loader(pluginPath(name));
    // Qt reads the metadata from the file without loading the library, so a plug-in rejected by
    // the checks below never gets to run its code.
    const QJsonObject baseMeta = loader.metaData();
    if (baseMeta.isEmpty() || !baseMeta.contains(QStringLiteral("IID"))) {
        qCDebug(lcPlugin) << "Plugin doesn't exist" << loader.fileName();
        return false;
    }
    if (baseMeta[QStringLiteral("IID")].toString() != QLatin1String(TBK_PluginFactory_iid)) {
        qCWarning(lcPlugin) << "Plugin has wrong IID" << loader.fileName() << baseMeta[QStringLiteral("IID")];
        return false;
    }

    const QJsonObject metadata = baseMeta[QStringLiteral("MetaData")].toObject();
    if (metadata[QStringLiteral("type")].toString() != QLatin1String("vfs")) {
        qCWarning(lcPlugin) << "Plugin has wrong type" << loader.fileName() << metadata[QStringLiteral("type")];
        return false;
    }
    // The version must be equal, not just compatible: plug-in and library share C++ classes such
    // as Vfs, whose binary layout may change between versions.
    if (metadata[QStringLiteral("version")].toString() != QLatin1String(DRAVIK_VERSION_STRING)) {
        qCWarning(lcPlugin) << "Plugin has wrong version" << loader.fileName() << metadata[QStringLiteral("version")];
        return false;
    }

    // The library stays loaded for the rest of the process.
    if (!loader.load()) {
        qCWarning(lcPlugin) << "Plugin failed to load:" << loader.errorString();
        return false;
    }
    return true;
}

// A null result has been logged as critical, except for a mode that has no plug-in name, which
// returns null silently.
std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode)
{
    if (mode == Vfs::Off)
        return std::make_unique<VfsOff>();

    const QString name = vfsPluginFileName(mode);
    if (name.isEmpty())
        return nullptr;
    const QString path = pluginPath(name);

    if (!isVfsPluginAvailable(mode)) {
        qCCritical(lcPlugin) << "Could not load plugin: not existent or bad metadata" << path;
        return nullptr;
    }

    // A second loader for the same path; the library is already loaded by the check above, and
    // instance() gives its root object, which belongs to Qt and must not be deleted here.
    QPluginLoader loader(path);
    QObject *plugin = loader.instance();
    if (!plugin) {
        qCCritical(lcPlugin) << "Could not load plugin" << path << loader.errorString();
        return nullptr;
    }

    auto factory = qobject_cast<PluginFactory *>(plugin);
    if (!factory) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not implement PluginFactory";
        return nullptr;
    }

    // Held as a QObject until the cast succeeds, so an object of the wrong class is destroyed on
    // the early return. A null from the factory fails the cast as well.
    std::unique_ptr<QObject> created(factory->create(nullptr));
    auto vfs = qobject_cast<Vfs *>(created.get());
    if (!vfs) {
        qCCritical(lcPlugin) << "Plugin" << loader.fileName() << "does not create a Vfs instance";
        return nullptr;
    }
    // Ownership moves to the pointer returned below; without the release both would delete the
    // same object.
    created.release();

    qCInfo(lcPlugin) << "Created VFS instance from plugin" << path;
    return std::unique_ptr<Vfs>(vfs);
}

// The order of the checks is the order of preference. Asking has a side effect: a plug-in found
// available has been loaded, and XAttr is not probed when the suffix plug-in is usable.
Vfs::Mode bestAvailableVfsMode()
{
    // The Cloud Files plug-in runs on a stand-in here that cannot fetch a placeholder when an
    // ordinary program opens it (that needs a file-system driver); it is never offered as the
    // best mode, so nobody gets files that read as zeros without having asked for them.
    if (isVfsPluginAvailable(Vfs::WithSuffix))
        return Vfs::WithSuffix;
    if (isVfsPluginAvailable(Vfs::XAttr))
        return Vfs::XAttr;
    return Vfs::Off;
}

} // namespace TBK
