#pragma once

#include "config/theme.h"

#include <QTest>

#include <qt5keychain/keychain.h>

#include <memory>

/// Direct access to the credential store, bypassing the code under test:
/// to see exactly which entries it wrote.
///
/// Each job lives on the heap until the keychain has answered it, also when a wait gives
/// up first: the Secret Service answers through a callback into the job, which must not
/// meet a job a timed-out wait already destroyed. The wait is long enough for a keyring
/// daemon on a loaded machine.
namespace RawKeychain {

constexpr int answerTimeoutMs = 60000;

namespace Detail {

struct Outcome
{
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;
};

/// Starts `job` and waits for its answer; the job deletes itself once it finished,
/// however late that is.
inline Outcome run(QKeychain::Job *job)
{
    auto outcome = std::make_shared<Outcome>();
    job->setAutoDelete(true);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job *finished) {
        outcome->finished = true;
        outcome->error = finished->error();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome->data = read->binaryData();
    });
    job->start();
    // A wait that runs out is reported through the outcome, not here: it says the job did
    // not finish, which every caller checks; the job still deletes itself when it answers.
    if (!QTest::qWaitFor([&outcome] { return outcome->finished; }, answerTimeoutMs))
        return Outcome();
    return *outcome;
}

} // namespace Detail

inline QKeychain::Error read(const QString &key, QByteArray *data = nullptr)
{
    auto *job = new QKeychain::ReadPasswordJob(TBK::Theme::instance()->appName());
    job->setKey(key);
    const Detail::Outcome outcome = Detail::run(job);
    if (!outcome.finished)
        return QKeychain::OtherError;
    if (data)
        *data = outcome.data;
    return outcome.error;
}

inline bool write(const QString &key, const QByteArray &data)
{
    auto *job = new QKeychain::WritePasswordJob(TBK::Theme::instance()->appName());
    job->setKey(key);
    job->setBinaryData(data);
    const Detail::Outcome outcome = Detail::run(job);
    return outcome.finished && outcome.error == QKeychain::NoError;
}

inline bool remove(const QString &key)
{
    auto *job = new QKeychain::DeletePasswordJob(TBK::Theme::instance()->appName());
    job->setKey(key);
    return Detail::run(job).finished;
}

} // namespace RawKeychain
