#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVector>

#include <memory>

namespace TBK {

class GETFileRangeJob;

/// Downloads a large server file into an empty local file as several ranged GETs at
/// once, each written at its offset by a transfer on a thread of its own (see
/// `GETFileRangeJob`), so that copying the bytes is spread over the cores.
///
/// The first part asks for the start of the file and decides the version: the other
/// parts start once its answer is in, and each must come from that version (etag), for
/// the same file size, with exactly its range. A server that answers the first part with
/// the whole file (it ignores Range) sends the file in that one answer. The file is hashed
/// in order right behind the parts (a `SequentialFileChecksum` over the bytes written
/// without a gap from the start, read back while they are in the page cache), so the
/// whole file's checksum is ready soon after its last byte.
///
/// Nothing about the file is decided here: the owner checks size and checksum before the
/// file gets its name. After the end no part writes any more; `contiguousBytes()` says how
/// much of the file's start is whole (beyond it the file may have holes).
class VEDURAZER_EXPORT RangedDownload : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        Running,
        /// Every part arrived whole.
        Complete,
        /// The first part's answer was not a part of the file (an error status, another
        /// size, a compressed body, ...) and nothing was written: a plain download tells
        /// the rest.
        NotServedInParts,
        /// A part failed after the file was being written, or the connection did.
        Failed,
    };

    /// The number of parts for a file of @p size bytes; below 2 it is not downloaded in parts.
    static int partsFor(qint64 size);
    /// Files smaller than this go as one GET.
    static constexpr qint64 minimumSize() { return qint64(32) << 20; }

    /// @p localFile exists, is empty and is written by descriptor (never through a link).
    /// @p checksumType names the hash to compute on the way (none when empty).
    RangedDownload(const AccountPtr &account, const QString &remotePath, const QString &localFile, qint64 size,
        const QByteArray &checksumType, int parts, QObject *parent = nullptr);
    ~RangedDownload() override;

    void start();
    /// Stops every part; finished() follows once they ended.
    void abort();

    Outcome outcome() const { return _outcome; }
    /// Of the answer that decided the outcome (the first part's, or the failed part's).
    int httpStatus() const { return _httpStatus; }
    QNetworkReply::NetworkError networkError() const { return _networkError; }
    QString errorString() const { return _errorString; }
    QByteArray requestId() const { return _requestId; }
    /// A field of the first part's answer (the version's etag, checksum, date, ...).
    QByteArray rawHeader(const QByteArray &name) const;

    /// Bytes from the file's start written without a gap.
    qint64 contiguousBytes() const;
    /// The whole file's checksum when Complete and it could be computed; else empty.
    QByteArray checksumType() const { return _checksum.isEmpty() ? QByteArray() : _checksumType; }
    QByteArray checksum() const { return _checksum; }

signals:
    void progress(qint64 bytesWritten);
    void finished();

private:
    struct Progress;

    void startPart(int index, const QByteArray &etag);
    void firstPartAccepted();
    void partFinished();
    /// Records the failure of @p job as the outcome (the first one counts).
    void fail(GETFileRangeJob *job, const QString &error);
    void stopParts();
    void reportProgress();
    void end();

    AccountPtr _account;
    QString _remotePath;
    QString _localFile;
    qint64 _size;
    QByteArray _checksumType;
    int _partCount;
    int _fd = -1;
    std::shared_ptr<Progress> _progress;
    QVector<QPointer<GETFileRangeJob>> _jobs;
    int _running = 0;
    bool _stopping = false;
    bool _endCalled = false;
    Outcome _outcome = Outcome::Running;
    int _httpStatus = 0;
    QNetworkReply::NetworkError _networkError = QNetworkReply::NoError;
    QString _errorString;
    QByteArray _requestId;
    QList<QPair<QByteArray, QByteArray>> _firstHeaders;
    QByteArray _checksum;
};

} // namespace TBK
