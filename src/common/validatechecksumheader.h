#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QObject>

namespace TBK {

/// Checks a local file against an expected checksum header, off the calling thread.
class DODAD_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT
public:
    enum FailureReason {
        Success,
        ChecksumHeaderMalformed,
        ChecksumTypeUnknown,
        ChecksumMismatch,
    };
    Q_ENUM(FailureReason)

    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    /// Emits validated() or validationFailed() once the file has been hashed;
    /// an empty header is valid at once.
    void start(const QString &filePath, const QByteArray &checksumHeader);

    QByteArray calculatedChecksumType() const { return _calculatedChecksumType; }
    QByteArray calculatedChecksum() const { return _calculatedChecksum; }

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, TBK::ValidateChecksumHeader::FailureReason reason);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
    QByteArray _calculatedChecksumType;
    QByteArray _calculatedChecksum;
};

} // namespace TBK
