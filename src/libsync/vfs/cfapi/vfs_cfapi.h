#pragma once

#include "pluginfactory.h"
#include "vfs.h"

#include <QObject>

#include <memory>

namespace TBK {

class HydrationJob;
class SyncJournalFileRecord;
struct VfsCfApiData;

/// Virtual files as Cloud Files placeholders: the folder is registered and connected as
/// a sync root, files are placeholders with pin states kept on them, and the system's
/// requests to hydrate a placeholder are served by hydration jobs on this object's thread.
/// Keeps no per-file state: the placeholders and the folder's journal are the records.
class VfsCfApi : public Vfs
{
    Q_OBJECT
public:
    explicit VfsCfApi(QObject *parent = nullptr);
    ~VfsCfApi() override;

    Mode mode() const override;
    QString fileSuffix() const override;

    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override;
    bool isHydrating() const override;

    Result<void, QString> updateMetadata(
        const QString &filePath, qint64 modtime, qint64 size, const QByteArray &fileId) override;
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &filePath, const QByteArray &fileId) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;
    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename, const SyncFileItem &item,
        const QString &replacesFile, UpdateMetadataTypes updateType) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(dodad_file_stat_s *stat, void *platformData) override;

    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursiveCheck) override;

    Q_INVOKABLE void cancelHydration(const QString &requestId, const QString &path);
    Q_INVOKABLE int finalizeHydrationJob(const QString &requestId);
    /// The status of the request's job; Error when there is none.
    Q_INVOKABLE int hydrationJobStatus(const QString &requestId) const;

public slots:
    void requestHydration(const QString &requestId, const QString &path);
    void fileStatusChanged(const QString &systemFileName, TBK::SyncFileStatus fileStatus) override;

signals:
    void hydrationRequestReady(const QString &requestId);
    void hydrationRequestFailed(const QString &requestId);
    void hydrationRequestFinished(const QString &requestId);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    // Reached from the callback threads by queued invocation only.
    Q_INVOKABLE void failHydrationJob(const QString &requestId);

    struct AvailabilityScan
    {
        Optional<PinState> pinState;
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };

    Optional<PinState> pinStateLocal(const QString &localPath) const;
    AvailabilityScan scanAvailabilityStates(const QString &folderPath, const Optional<PinState> &basePinState);
    void scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record);
    void onHydrationJobFinished(HydrationJob *job);
    HydrationJob *hydrationJobByRequestId(const QString &requestId) const;
    QString nativeRoot() const;

    std::unique_ptr<VfsCfApiData> d;
};

/// The plug-in's root object: the factory the base library's loader asks for a VfsCfApi.
class CfApiVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsCfApi>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TBK_PluginFactory_iid FILE "vfspluginmetadata.json")
    Q_INTERFACES(TBK::PluginFactory)
};

} // namespace TBK
