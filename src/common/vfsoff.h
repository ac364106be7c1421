/*
 * Implements the Vfs interface for folders without virtual files, so that code driving a Vfs needs
 * no special case for them. The overrides ignore their arguments, touch neither disk nor journal,
 * and return constants that describe ordinary local files.
 */
#pragma once

#include "vfs.h"

namespace TBK {

/// Virtual files switched off: no placeholders, every operation trivial.
class DODAD_EXPORT VfsOff : public Vfs
{
    Q_OBJECT
public:
    explicit VfsOff(QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Vfs::Off; }
    QString fileSuffix() const override { return QString(); }

    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return false; }
    bool isHydrating() const override { return false; }

    Result<void, QString> updateMetadata(const QString &, qint64, qint64, const QByteArray &) override { return {}; }
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
        const QString &, const QByteArray &) override
    {
        return QString();
    }
    bool isPlaceHolderInSync(const QString &) const override { return true; }
    Result<void, QString> createPlaceholder(const SyncFileItem &) override { return {}; }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &) override { return {}; }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    // Reports success without changing the file, since an ordinary file already is what this mode
    // wants.
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(
        const QString &, const SyncFileItem &, const QString &, UpdateMetadataTypes) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &) override { return false; }
    // False tells discovery that the entry's type was not set here; stat is left untouched.
    bool statTypeVirtualFile(dodad_file_stat_s *, void *) override { return false; }

    bool setPinState(const QString &, PinState) override { return true; }
    // Agrees with availability() below: the answer is fixed, and a state given to setPinState() is
    // accepted but not remembered.
    Optional<PinState> pinState(const QString &) override { return PinState::AlwaysLocal; }
    AvailabilityResult availability(const QString &, AvailabilityRecursivity) override
    {
        return VfsItemAvailability::AlwaysLocal;
    }

public slots:
    void fileStatusChanged(const QString &, TBK::SyncFileStatus) override { }

protected:
    // Nothing to start, yet params() works, because start() stores the parameters before calling
    // this.
    void startImpl(const VfsSetupParams &) override { }
};

} // namespace TBK
