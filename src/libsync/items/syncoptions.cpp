/*
 * Sets up the options of a sync run from defaults, environment variables and the setters. The
 * environment values are written straight to the members, past the clamping setters, so the chunk
 * bounds may contradict the initial size until verifyChunkSizes() has run. The two pattern setters
 * share one expression, and the later call replaces the earlier.
 */
#include "items/syncoptions.h"

#include "utility.h"
#include "vfs.h"
#include "vfsoff.h"

#include <QLoggingCategory>

#include <algorithm>

namespace TBK {

Q_LOGGING_CATEGORY(lcSyncOptions, "pellaris.sync.options", QtInfoMsg)

SyncOptions::SyncOptions()
    : _vfs(new VfsOff)
{ }

SyncOptions::~SyncOptions() = default;
// Copies share the same Vfs object through the QSharedPointer; the other members are copied by
// value.
SyncOptions::SyncOptions(const SyncOptions &other) = default;
SyncOptions &SyncOptions::operator=(const SyncOptions &other) = default;
SyncOptions::SyncOptions(SyncOptions &&other) = default;
SyncOptions &SyncOptions::operator=(SyncOptions &&other) = default;

namespace {

// A set variable that is not an unsigned 32-bit number counts as unset: a typo must not
// turn chunking into zero-byte chunks.
bool readUInt32Env(const char *name, qint64 *out)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        return false;
    bool ok = false;
    // toUInt() also fails for negative numbers and for values above 4294967295; *out then keeps
    // its previous value.
    const uint parsed = value.trimmed().toUInt(&ok);
    if (!ok) {
        qCWarning(lcSyncOptions) << "Ignoring" << name << "because it is not a number";
        return false;
    }
    *out = parsed;
    return true;
}

QRegularExpression::PatternOptions caseOption()
{
    return Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption
                                       : QRegularExpression::NoPatternOption;
}

} // namespace

void SyncOptions::fillFromEnvironmentVariables()
{
    readUInt32Env("TAMBERLY_CHUNK_SIZE", &_initialChunkSize);
    readUInt32Env("TAMBERLY_MIN_CHUNK_SIZE", &_minChunkSize);
    readUInt32Env("TAMBERLY_MAX_CHUNK_SIZE", &_maxChunkSize);
    readUInt32Env("TAMBERLY_TARGET_CHUNK_UPLOAD_DURATION", &_targetChunkUploadDuration);

    const QByteArray parallel = qgetenv("TAMBERLY_MAX_PARALLEL");
    if (!parallel.isEmpty()) {
        bool ok = false;
        const int value = parallel.trimmed().toInt(&ok);
        // Zero, negative or unreadable values leave the job count unchanged, without a warning.
        if (ok && value > 0)
            _parallelNetworkJobs = value;
    }
}

void SyncOptions::verifyChunkSizes()
{
    // The initial size wins: with an initial size of 2000000 the default minimum of 5000000 drops
    // to 2000000.
    _minChunkSize = std::min(_minChunkSize, _initialChunkSize);
    _maxChunkSize = std::max(_maxChunkSize, _initialChunkSize);
}

void SyncOptions::setMinChunkSize(qint64 value)
{
    // With the default bounds, 3000000 leaves the minimum at 5000000, 20000000 raises it to that
    // value, and 9000000000 is capped at the maximum of 5000000000.
    _minChunkSize = std::max(_minChunkSize, std::min(value, _maxChunkSize));
}

void SyncOptions::setMaxChunkSize(qint64 value)
{
    _maxChunkSize = std::min(_maxChunkSize, std::max(value, _minChunkSize));
}

void SyncOptions::setFilePattern(const QString &pattern)
{
    // The name must match the end of the path, starting at its beginning or right after
    // a separator.
    _fileRegex = QRegularExpression(QStringLiteral("(^|/|\\\\)") + pattern + QLatin1Char('$'), caseOption());
}

void SyncOptions::setPathPattern(const QString &pattern)
{
    // Unlike setFilePattern(), this adds no anchors, so the pattern may match anywhere in the
    // path.
    _fileRegex = QRegularExpression(pattern, caseOption());
}

} // namespace TBK
