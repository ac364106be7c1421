#pragma once

#include "pinstate.h"
#include "platform/cloudfiles.h"
#include "result.h"
#include "vfs.h"

#include <QString>

#include <memory>

namespace TBK {

class VfsCfApi;

namespace CfApiWrapper {

/// Owning holder of a sync root's connection key; freeing it does not disconnect.
class ConnectionKey
{
public:
    ConnectionKey();
    ConnectionKey(ConnectionKey &&) = default;
    ConnectionKey &operator=(ConnectionKey &&) = default;
    Platform::CloudFiles::ConnectionKey *get() const { return _data.get(); }
    explicit operator bool() const { return bool(_data); }

private:
    std::unique_ptr<Platform::CloudFiles::ConnectionKey> _data;
};

/// Owning holder of an open handle and of the function that closes it.
class FileHandle
{
public:
    using Deleter = void (*)(Platform::CloudFiles::Handle &);
    FileHandle();
    FileHandle(const Platform::CloudFiles::Handle &handle, Deleter deleter);
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    const Platform::CloudFiles::Handle &get() const { return _handle; }
    explicit operator bool() const { return bool(_handle); }

private:
    Platform::CloudFiles::Handle _handle;
    Deleter _deleter;
};

/// Owning holder of a placeholder's basic information; empty when the path is no placeholder.
class PlaceHolderInfo
{
public:
    using Deleter = void (*)(Platform::CloudFiles::PlaceholderBasicInfo *);
    PlaceHolderInfo();
    PlaceHolderInfo(Platform::CloudFiles::PlaceholderBasicInfo *data, Deleter deleter);
    PlaceHolderInfo(PlaceHolderInfo &&other) noexcept;
    PlaceHolderInfo &operator=(PlaceHolderInfo &&other) noexcept;
    PlaceHolderInfo(const PlaceHolderInfo &) = delete;
    PlaceHolderInfo &operator=(const PlaceHolderInfo &) = delete;
    ~PlaceHolderInfo();

    Platform::CloudFiles::PlaceholderBasicInfo *get() const { return _data; }
    Platform::CloudFiles::PlaceholderBasicInfo *operator->() const { return _data; }
    explicit operator bool() const { return _data != nullptr; }
    Optional<PinState> pinState() const;

private:
    Platform::CloudFiles::PlaceholderBasicInfo *_data;
    Deleter _deleter;
};

enum SetPinRecurseMode {
    NoRecurse = 0,
    Recurse = 1,
    ChildrenOnly = 2,
};

Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
    const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
    const QString &accountDisplayName);
Result<void, QString> unregisterSyncRoot(
    const QString &path, const QString &providerName, const QString &accountDisplayName);
Result<ConnectionKey, QString> connectSyncRoot(const QString &path, VfsCfApi *context);
Result<void, QString> disconnectSyncRoot(ConnectionKey &&key);
bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName);

FileHandle handleForPath(const QString &path);
PlaceHolderInfo readPlaceholderInfo(const QString &path);

Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId, const QString &replacesPath);
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(const QString &path, qint64 modtime, qint64 size,
    const QByteArray &fileId, const QString &replacesPath = QString());
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(
    const QString &path, const QByteArray &fileId, const QString &replacesPath = QString());
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(
    const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(
    const QString &path, PinState state, SetPinRecurseMode mode);
bool isPlaceHolderInSync(const QString &path);
/// True for a dehydrated placeholder; a path that cannot be read is not one.
bool isSparseFile(const QString &path);

/// The message for a failed create or update, with a hint for a path segment that starts with '#'.
QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &message);

/// A virtual-file object that callbacks may reach while it lives; the destructor unregisters it first.
void registerContext(const VfsCfApi *vfs);
void unregisterContext(const VfsCfApi *vfs);

/// The user identifier that sync-root ids and registry values carry; empty when unknown.
QString retrieveWindowsSid();

} // namespace CfApiWrapper
} // namespace TBK
