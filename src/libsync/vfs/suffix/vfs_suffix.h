#pragma once

#include "pluginfactory.h"
#include "vfs.h"

#include <QObject>

namespace TBK {

/// Online-only files as placeholder files: a file "name" that is not on the disk is
/// represented by "name" + fileSuffix(), one byte (a space) long and carrying the online
/// file's modification time. Everything it knows lives on the disk (the placeholders)
/// and in the folder's journal (item types and pin states).
class VfsSuffix : public Vfs
{
    Q_OBJECT
public:
    explicit VfsSuffix(QObject *parent = nullptr);
    ~VfsSuffix() override;

    Mode mode() const override;
    QString fileSuffix() const override;

    void stop() override;
    void unregisterFolder() override;
    bool socketApiPinStateActionsShown() const override { return true; }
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

public slots:
    void fileStatusChanged(const QString &, TBK::SyncFileStatus) override { }

protected:
    void startImpl(const VfsSetupParams &params) override;
};

/// The plug-in's root object: the factory the base library's loader asks for a VfsSuffix.
class SuffixVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsSuffix>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TBK_PluginFactory_iid FILE "vfspluginmetadata.json")
    Q_INTERFACES(TBK::PluginFactory)
};

} // namespace TBK
