#pragma once

// Replaces the Cloud Files interface: sync roots in the registry store, placeholder state in a per-user store outside
// the sync roots, and a driver that stands in for a program opening a placeholder.

#include "dodadlib.h"

#include <QByteArray>
#include <QString>
#include <QUuid>
#include <QVector>

#include <sys/stat.h>

namespace TBK {
namespace Platform {
namespace CloudFiles {

/// Result codes, numbered like the system's so that logged codes keep their meaning.
using HResult = qint32;
enum : quint32 {
    CfOk = 0,
    CfFail = 0x80004005,
    CfInvalidArg = 0x80070057,
    CfInvalidHandle = 0x80070006,
    CfFileNotFound = 0x80070002,
    CfMoreData = 0x800700EA,
    CfNotUnderSyncRoot = 0x80070186,
    CfNotACloudFile = 0x80070178,
    CfNotConnected = 0x8007017C,
    CfAlreadyConnected = 0x8007018F,
    CfInvalidRequest = 0x80070185,
    CfAccessDenied = 0x80070005,
    CfMetadataCorrupt = 0x8007016E,
};

/// NTSTATUS values a provider completes a transfer with.
enum : quint32 {
    StatusSuccess = 0,
    StatusUnsuccessful = 0xC0000001,
};

/// File attributes as the directory listing of the system reports them.
enum : quint32 {
    AttributeDirectory = 0x10,
    AttributeNormal = 0x80,
    AttributeSparse = 0x200,
    AttributeReparsePoint = 0x400,
    AttributePinned = 0x80000,
    AttributeUnpinned = 0x100000,
    InvalidFileAttributes = 0xFFFFFFFF,
};
constexpr quint32 ReparseTagCloud = 0x9000001A;

enum PinState : int {
    PinUnspecified = 0,
    PinPinned = 1,
    PinUnpinned = 2,
    PinExcluded = 3,
    PinInherit = 4,
};

enum InSyncState : int {
    NotInSync = 0,
    InSync = 1,
};

enum CreateFlags : quint32 {
    CreateMarkInSync = 0x2,
    CreateDisableOnDemandPopulation = 0x1,
};
enum ConvertFlags : quint32 {
    ConvertMarkInSync = 0x1,
    ConvertDehydrate = 0x2,
};
enum UpdateFlags : quint32 {
    UpdateMarkInSync = 0x2,
    UpdateDehydrate = 0x4,
};
enum SetPinFlags : quint32 {
    SetPinNone = 0,
    SetPinRecurse = 0x1,
    SetPinRecurseOnly = 0x2,
};
enum RegisterFlags : quint32 {
    RegisterUpdate = 0x1,
};

/// The fixed part of the basic placeholder information; the identity follows it.
constexpr int PlaceholderBasicInfoFixedSize = 56;

struct PlaceholderBasicInfo
{
    PinState pinState = PinUnspecified;
    InSyncState inSyncState = NotInSync;
    QByteArray fileIdentity;
};

/// Times (seconds since 1970), attributes and size of a placeholder being written.
struct FsMetadata
{
    qint64 modificationTime = 0;
    quint32 attributes = 0;
    qint64 fileSize = 0;
};

struct SyncRegistration
{
    QString providerName;
    QString providerVersion;
    QUuid providerId;
};

struct SyncPolicies
{
    int hydration = 0;
    int population = 0;
    quint32 inSync = 0;
    int hardLink = 0;
};

using ConnectionKey = qint64;

/// What a fetch-data or cancel callback is told about a request.
struct CallbackInfo
{
    ConnectionKey connectionKey = 0;
    qint64 transferKey = 0;
    void *callbackContext = nullptr;
    QString volumeDosName; // empty here: paths carry no drive
    QString normalizedPath; // the placeholder's absolute path
    qint64 fileSize = 0;
    qint64 requiredFileOffset = 0;
    qint64 requiredLength = 0;
};
using Callback = void (*)(const CallbackInfo &info);

struct CallbackTable
{
    Callback fetchData = nullptr;
    Callback cancelFetchData = nullptr;
};

/// An open file or directory: the descriptor only proves that it could be opened.
struct Handle
{
    int fd = -1;
    QString path;
    explicit operator bool() const { return fd >= 0; }
};

/// The text for a result code; "Unknown error 0x…" for codes without one.
DODAD_EXPORT QString errorText(HResult code);

/// The user's identifier in the form of a security identifier, made from the effective uid.
DODAD_EXPORT QString currentUserSid();

DODAD_EXPORT HResult registerSyncRoot(
    const QString &path, const SyncRegistration &registration, const SyncPolicies &policies, quint32 flags);
DODAD_EXPORT HResult unregisterSyncRoot(const QString &path);
DODAD_EXPORT bool isSyncRootRegistered(const QString &path, SyncRegistration *registration = nullptr);
DODAD_EXPORT HResult connectSyncRoot(
    const QString &path, const CallbackTable &callbacks, void *context, quint32 flags, ConnectionKey *key);
DODAD_EXPORT HResult disconnectSyncRoot(ConnectionKey key);

/// A directory opened as the system's placeholder-aware open does; no handle when it fails.
DODAD_EXPORT HResult openFileWithOplock(const QString &path, Handle *handle);
/// A file opened without following a symbolic link; no handle (errno set) when it fails.
DODAD_EXPORT Handle createFile(const QString &path);
DODAD_EXPORT void closeHandle(Handle &handle);

/// The basic information; CfMoreData when the identity does not fit bufferSize bytes.
DODAD_EXPORT HResult getPlaceholderInfo(const Handle &handle, int bufferSize, PlaceholderBasicInfo *info);
/// Creates one placeholder named name in directory: an empty sparse file of the size
/// (or a directory when the attributes say so). An existing directory becomes one.
DODAD_EXPORT HResult createPlaceholder(const QString &directory, const QString &name, const FsMetadata &metadata,
    const QByteArray &identity, quint32 flags);
DODAD_EXPORT HResult convertToPlaceholder(const Handle &handle, const QByteArray &identity, quint32 flags);
/// metadata may be null. With UpdateDehydrate the content of the file is dropped.
DODAD_EXPORT HResult updatePlaceholder(
    const Handle &handle, const FsMetadata *metadata, const QByteArray &identity, quint32 flags);
DODAD_EXPORT HResult setPinState(const Handle &handle, PinState state, quint32 flags);

/// The attributes of the entry at path; InvalidFileAttributes when it cannot be read.
DODAD_EXPORT quint32 fileAttributes(const QString &path);
/// Attributes and reparse tag of a listed entry, found by its device and inode.
DODAD_EXPORT quint32 fileAttributesForStat(const struct stat &sb, quint32 *reparseTag);

/// Transfers data into a placeholder being hydrated (status success) or fails the
/// request (another status): the file then stays a dehydrated placeholder.
DODAD_EXPORT HResult transferData(
    ConnectionKey key, qint64 transferKey, quint32 status, const char *buffer, qint64 offset, qint64 length);
DODAD_EXPORT HResult reportProviderProgress(ConnectionKey key, qint64 transferKey, qint64 total, qint64 completed);

/// What a hydration driven by hydrate() came to.
struct HydrationOutcome
{
    enum State { Unknown, Running, Hydrated, Failed };
    State state = Unknown;
    /// Each transfer (offset, length) in the order it arrived, errors included with length.
    QVector<QPair<qint64, qint64>> transfers;
    QVector<QPair<qint64, qint64>> progress; // (total, completed)
    bool errorCompleted = false;
};

/// Stands in for a program opening a dehydrated placeholder: calls the connected fetch
/// callback of its sync root for the whole file on a thread of its own. Returns the
/// transfer key, 0 when no connected sync root holds a dehydrated placeholder at path.
/// A file already in hydration gives the running transfer's key: the opens share it.
DODAD_EXPORT qint64 hydrate(const QString &path);
/// Stands in for the program giving up: calls the cancel callback on another thread.
DODAD_EXPORT bool cancelHydration(qint64 transferKey);
/// Running until the fetch callback has returned; never blocks.
DODAD_EXPORT HydrationOutcome hydrationOutcome(qint64 transferKey);

/// Why the placeholder store cannot be used (and where it was kept), empty while it can.
/// Register, connect and every placeholder operation fail with CfMetadataCorrupt then.
DODAD_EXPORT QString storeError();

/// Forgets every placeholder and connection, and reads the store again; for tests.
DODAD_EXPORT void resetForTests();
/// Tests: a hydration's write that reaches offset fails as a full disk would (-1: none).
DODAD_EXPORT void failHydrationWritesFromForTests(qint64 offset);

} // namespace CloudFiles
} // namespace Platform
} // namespace TBK
