#pragma once

#include "vedurazerlib.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

namespace TBK {

class Vfs;

/// The settings of one sync run, handed to the engine, the discovery phase and the
/// propagator. Creators default-construct it, set the members from their settings, then
/// call fillFromEnvironmentVariables() and verifyChunkSizes().
class VEDURAZER_EXPORT SyncOptions
{
public:
    SyncOptions();
    ~SyncOptions();
    SyncOptions(const SyncOptions &other);
    SyncOptions &operator=(const SyncOptions &other);
    SyncOptions(SyncOptions &&other);
    SyncOptions &operator=(SyncOptions &&other);

    /// A new remote folder larger than this (bytes) waits for the user's confirmation; -1: off.
    qint64 _newBigFolderSizeLimit = -1;
    bool _confirmExternalStorage = false;
    bool _moveFilesToTrash = false;
    /// The folder's virtual-file implementation; never null (VfsOff by default).
    QSharedPointer<Vfs> _vfs;
    qint64 _initialChunkSize = 10 * 1000 * 1000;
    qint64 _targetChunkUploadDuration = 60 * 1000; // milliseconds
    int _parallelNetworkJobs = 6;

    static constexpr qint64 chunkV2MinChunkSize = 5LL * 1000 * 1000;
    static constexpr qint64 chunkV2MaxChunkSize = 5LL * 1000 * 1000 * 1000;

    /// Environment overrides of the chunking and parallelism values. A chunk-size variable
    /// that is not a number counts as unset.
    void fillFromEnvironmentVariables();
    /// Makes minimum <= initial <= maximum by widening the bounds.
    void verifyChunkSizes();

    qint64 minChunkSize() const { return _minChunkSize; }
    qint64 maxChunkSize() const { return _maxChunkSize; }
    /// The minimum can only rise, and never above the maximum.
    void setMinChunkSize(qint64 value);
    /// The maximum can only fall, and never below the minimum.
    void setMaxChunkSize(qint64 value);

    /// The paths a partial sync is restricted to; an invalid expression means no filter.
    QRegularExpression fileRegex() const { return _fileRegex; }
    /// Selects paths ending in a name matching `pattern`.
    void setFilePattern(const QString &pattern);
    /// Selects paths matching `pattern`.
    void setPathPattern(const QString &pattern);

private:
    QRegularExpression _fileRegex = QRegularExpression(QStringLiteral("("));
    qint64 _minChunkSize = chunkV2MinChunkSize;
    qint64 _maxChunkSize = chunkV2MaxChunkSize;
};

} // namespace TBK
