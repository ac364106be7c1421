/*
 * Decides whether a file matches the checksum named in a header and reports the outcome by signal.
 * Both entry points first let parseExpected() store the expected type and value; the actual
 * checksum then comes from a ComputeChecksum object or straight from the caller, and
 * slotChecksumCalculated() compares the two. The expected values are members, so an object handles
 * one check at a time: a second start would overwrite what a running one compares against.
 */
#include "validatechecksumheader.h"

#include "checksums.h"
#include "computechecksum.h"

namespace TBK {

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{
    // Receivers may sit on other threads, and the reason travels by queued signal.
    qRegisterMetaType<FailureReason>("TBK::ValidateChecksumHeader::FailureReason");
}

// An empty or malformed header is answered from inside this call, before the caller's start method
// returns, so receivers must be connected beforehand.
bool ValidateChecksumHeader::parseExpected(const QByteArray &checksumHeader)
{
    if (checksumHeader.isEmpty()) {
        emit validated(QByteArray(), QByteArray());
        return false;
    }
    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        emit validationFailed(
            tr("The checksum header is malformed."), QByteArray(), QByteArray(), ChecksumHeaderMalformed);
        return false;
    }
    return true;
}

void ValidateChecksumHeader::startWithKnownChecksum(
    const QByteArray &checksumHeader, const QByteArray &type, const QByteArray &checksum)
{
    if (parseExpected(checksumHeader))
        slotChecksumCalculated(type, checksum);
}

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    if (!parseExpected(checksumHeader))
        return;

    // Parented to this object, so the calculator cannot outlive the receiver of its result.
    auto calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedChecksumType);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    calculator->start(filePath);
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    // Stored before the comparisons, so the getters already hold the new values when receivers of
    // either signal ask for them.
    _calculatedChecksumType = checksumType;
    _calculatedChecksum = checksum;

    // The type is compared first, because values of different types say nothing about each other.
    // The comparison is byte for byte, so upper and lower case differ.
    if (checksumType != _expectedChecksumType) {
        emit validationFailed(tr("The checksum header contained an unknown checksum type \"%1\"")
                                  .arg(QString::fromLatin1(_expectedChecksumType)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumTypeUnknown);
        return;
    }
    if (checksum != _expectedChecksum) {
        emit validationFailed(
            tr("The downloaded file does not match the checksum, it will be resumed. \"%1\" != \"%2\"")
                .arg(QString::fromUtf8(_expectedChecksum), QString::fromUtf8(checksum)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumMismatch);
        return;
    }
    emit validated(checksumType, checksum);
}

} // namespace TBK
