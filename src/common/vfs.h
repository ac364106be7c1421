#pragma once

#include "dodadlib.h"
#include "pinstate.h"
#include "result.h"
#include "syncfilestatus.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <memory>

struct dodad_file_stat_s;

namespace TBK {

class SyncJournalDb;
// The account and discovery's record of one item belong to the sync library. The base
// library only passes them through, so their names are all this interface needs.
class Account;
class SyncFileItem;

/// What a folder hands its virtual-file object before starting it.
struct DODAD_EXPORT VfsSetupParams
{
    QString localPath;
    /// The last part of the remote folder path, or the application's name for "/".
    QString folderDisplayName;
    QString folderAlias;
    QString navigationClsid;
    /// Ends with "/".
    QString remoteFolder;
    QSharedPointer<Account> account; // the sync library's AccountPtr
    /// Not owned.
    SyncJournalDb *journal = nullptr;
    QString appName;
    QString appVersion;
    bool severalAccounts = false;
};

/// How a synced folder keeps files online only: placeholders on disk that are
/// fetched on demand. The sync engine, propagation, the folder, the shell
/// integration and the settings window drive it through this interface.
class DODAD_EXPORT Vfs : public QObject
{
    Q_OBJECT
public:
    enum Mode {
        Off,
        WithSuffix,
        WindowsCfApi,
        XAttr,
    };
    Q_ENUM(Mode)

    enum class ConvertToPlaceholderResult {
        Error,
        Ok,
        Locked,
    };
    Q_ENUM(ConvertToPlaceholderResult)

    enum UpdateMetadataType {
        DatabaseMetadata = 1,
        FileMetadata = 2,
        AllMetadata = DatabaseMetadata | FileMetadata,
    };
    Q_DECLARE_FLAGS(UpdateMetadataTypes, UpdateMetadataType)
    Q_FLAG(UpdateMetadataTypes)

    enum class AvailabilityError {
        DbError,
        NoSuchItem,
    };
    Q_ENUM(AvailabilityError)

    enum class AvailabilityRecursivity {
        RecursiveAvailability,
        NotRecursiveAvailability,
    };
    Q_ENUM(AvailabilityRecursivity)

    using AvailabilityResult = Result<VfsItemAvailability, AvailabilityError>;

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    /// The text kept in the settings; an unknown value gives "off".
    static QString modeToString(Mode mode);
    /// Exactly "off", "suffix" and "wincfapi"; anything else gives nothing.
    static Optional<Mode> modeFromString(const QString &str);

    /// Whether virtual files can be used for a folder at localPath.
    static Result<bool, QString> checkAvailability(const QString &path);

    virtual Mode mode() const = 0;
    /// The suffix that marks a placeholder, empty when placeholders carry none.
    virtual QString fileSuffix() const = 0;

    /// Stores the parameters, then lets the implementation start.
    void start(const VfsSetupParams &params);
    const VfsSetupParams &params() const { return _setupParams; }

    virtual void stop() = 0;
    /// Removes the folder's registration with the platform.
    virtual void unregisterFolder() = 0;
    /// Whether the shell menu offers pin actions.
    virtual bool socketApiPinStateActionsShown() const = 0;
    virtual bool isHydrating() const = 0;

    virtual Result<void, QString> updateMetadata(
        const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) = 0;
    virtual Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &filePath, const QByteArray &fileId) = 0;
    virtual bool isPlaceHolderInSync(const QString &filePath) const = 0;
    virtual Result<void, QString> createPlaceholder(const SyncFileItem &item) = 0;
    virtual Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) = 0;
    virtual bool needsMetadataUpdate(const SyncFileItem &item) = 0;
    /// replacesFile: the file the placeholder replaces, may be empty.
    virtual Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename,
        const SyncFileItem &item, const QString &replacesFile = QString(),
        UpdateMetadataTypes updateType = AllMetadata) = 0;
    virtual bool isDehydratedPlaceholder(const QString &filePath) = 0;

    /// Called from discovery's pool thread for every local directory entry: true when
    /// it has set the entry's type. platformData is the entry's lstat result.
    /// Implementations keep this free of shared mutable state.
    virtual bool statTypeVirtualFile(dodad_file_stat_s *stat, void *platformData) = 0;

    /// folderPath is relative to the folder root.
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursiveCheck) = 0;

public slots:
    virtual void fileStatusChanged(const QString &systemFileName, TBK::SyncFileStatus fileStatus) = 0;

signals:
    void beginHydrating();
    void doneHydrating();
    void failureHydrating(int errorCode, int statusCode, const QString &errorString, const QString &fileName);

protected:
    virtual void startImpl(const VfsSetupParams &params) = 0;

    // Journal-backed pin states and availability for implementations to share.
    Optional<PinState> pinStateInDb(const QString &folderPath);
    bool setPinStateInDb(const QString &folderPath, PinState state);
    AvailabilityResult availabilityInDb(const QString &folderPath);

    VfsSetupParams _setupParams;
};

/// The plug-in file name of a mode's implementation, empty for modes without one.
DODAD_EXPORT QString vfsPluginFileName(Vfs::Mode mode);
/// Off always; another mode when its plug-in exists, carries the right metadata and loads.
DODAD_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);
/// A new, unstarted virtual-file object for the mode, owned by the caller; null on failure.
DODAD_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode);
/// The most capable mode whose plug-in is available.
DODAD_EXPORT Vfs::Mode bestAvailableVfsMode();

} // namespace TBK

Q_DECLARE_OPERATORS_FOR_FLAGS(TBK::Vfs::UpdateMetadataTypes)
