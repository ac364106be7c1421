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
    /// Like start(), for a file whose checksum of type @p type is already known (computed
    /// while it was written): decides at once, without reading the file.
    void startWithKnownChecksum(const QByteArray &checksumHeader, const QByteArray &type, const QByteArray &checksum);

    QByteArray calculatedChecksumType() const { return _calculatedChecksumType; }
    QByteArray calculatedChecksum() const { return _calculatedChecksum; }

signals:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, TBK::ValidateChecksumHeader::FailureReason reason);

private slots:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    /// Takes the expected type and value from the header; false (with the outcome emitted)
    /// when the header is empty or malformed.
    bool parseExpected(const QByteArray &checksumHeader);

    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
    QByteArray _calculatedChecksumType;
    QByteArray _calculatedChecksum;
};

} // namespace TBK
