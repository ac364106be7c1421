/*
 * Runs a ChecksumCalculator, either directly in computeNow() or on the global thread pool from
 * start(). In the second case _watcher reports the end of the task to slotCalculationDone(), which
 * emits done(). The type must be set before start(), which hands it to the calculator.
 */
#include "computechecksum.h"

#include "checksumcalculator.h"
#include "checksums.h"

#include <QtConcurrent>

namespace TBK {

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{ }

ComputeChecksum::~ComputeChecksum()
{
    if (_checksumCalculator)
        _checksumCalculator->abort();
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

void ComputeChecksum::start(const QString &filePath)
{
    qCInfo(lcChecksums) << "Computing" << _checksumType << "checksum of" << filePath << "in a thread";

    // start() may run more than once on one job; a unique connection keeps done() from being
    // emitted twice per result.
    connect(
        &_watcher, &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone, Qt::UniqueConnection);

    if (_checksumCalculator)
        _checksumCalculator->abort();
    _checksumCalculator = std::make_shared<ChecksumCalculator>(filePath, _checksumType);

    // The task holds its own reference, since a later start() replaces the member while this task
    // may still be running.
    auto calculator = _checksumCalculator;
    _watcher.setFuture(QtConcurrent::run([calculator]() { return calculator->calculate(); }));
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &checksumType)
{
    static const bool disabled = !qEnvironmentVariableIsEmpty("TAMBERLY_DISABLE_CHECKSUM_COMPUTATIONS");
    if (disabled) {
        qCWarning(lcChecksums) << "Checksum computation disabled by environment variable";
        return QByteArray();
    }
    ChecksumCalculator calculator(filePath, checksumType);
    return calculator.calculate();
}

QByteArray ComputeChecksum::computeNowOnFile(const QString &filePath, const QByteArray &checksumType)
{
    return computeNow(filePath, checksumType);
}

void ComputeChecksum::slotCalculationDone()
{
    const QByteArray checksum = _watcher.future().result();
    // On failure calculate() returns a default-constructed array, which is null.
    if (checksum.isNull()) {
        emit done(QByteArray(), QByteArray());
        return;
    }
    emit done(_checksumType, checksum);
}

} // namespace TBK
