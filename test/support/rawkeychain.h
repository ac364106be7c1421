#pragma once

#include "config/theme.h"

#include <QSignalSpy>

#include <qt5keychain/keychain.h>

/// Direct access to the credential store, bypassing the code under test:
/// to see exactly which entries it wrote.
namespace RawKeychain {

inline QKeychain::Error read(const QString &key, QByteArray *data = nullptr)
{
    QKeychain::ReadPasswordJob job(TBK::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(key);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    if (!spy.wait(10000)) {
        return QKeychain::OtherError;
    }
    if (data) {
        *data = job.binaryData();
    }
    return job.error();
}

inline bool write(const QString &key, const QByteArray &data)
{
    QKeychain::WritePasswordJob job(TBK::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(key);
    job.setBinaryData(data);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    return spy.wait(10000) && job.error() == QKeychain::NoError;
}

inline bool remove(const QString &key)
{
    QKeychain::DeletePasswordJob job(TBK::Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setKey(key);
    QSignalSpy spy(&job, &QKeychain::Job::finished);
    job.start();
    return spy.wait(10000);
}

} // namespace RawKeychain
