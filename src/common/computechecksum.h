#pragma once

#include "dodadlib.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>

#include <memory>

namespace TBK {

class ChecksumCalculator;

/// Computes a file's checksum on the global thread pool and reports it with done().
class DODAD_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &type);
    QByteArray checksumType() const;

    /// Starts the computation; a computation still running for an earlier start is abandoned.
    void start(const QString &filePath);

    /// Synchronous computation on the calling thread; empty on failure or when
    /// TAMBERLY_DISABLE_CHECKSUM_COMPUTATIONS is set.
    static QByteArray computeNow(const QString &filePath, const QByteArray &checksumType);
    static QByteArray computeNowOnFile(const QString &filePath, const QByteArray &checksumType);

signals:
    /// Both empty when the file could not be read or the type is unknown.
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private slots:
    void slotCalculationDone();

private:
    QByteArray _checksumType;
    QFutureWatcher<QByteArray> _watcher;
    // Shared with the pool task, which may outlive this job: destroying the job
    // only aborts the calculator, the task releases it when it returns.
    std::shared_ptr<ChecksumCalculator> _checksumCalculator;
};

} // namespace TBK
