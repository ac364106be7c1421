#pragma once

#include "vedurazerlib.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qt5keychain/keychain.h>

namespace TBK {

/// Values too long for one credential-store entry, kept as a numbered series
/// of entries: the key itself, then key.1, key.2, ...
namespace KeychainChunk {

constexpr int ChunkSize = 2048;
constexpr int MaxChunks = 10;

/// The credential-store name of an account's entry @p user: the user, the server
/// URL without a password in it and, when given, the account id. Empty (with a
/// warning) when the URL or the user is empty.
VEDURAZER_EXPORT QString accountKey(const QString &url, const QString &user, const QString &accountId);

/// The common part of the chunk jobs: naming, outcome and the blocking run.
class VEDURAZER_EXPORT Job : public QObject
{
    Q_OBJECT
public:
    ~Job() override;

    QKeychain::Error error() const { return _error; }
    QString errorString() const { return _errorString; }

    QByteArray binaryData() const { return _chunkBuffer; }
    QString textData() const { return QString::fromUtf8(_chunkBuffer); }

    bool insecureFallback() const { return _insecureFallback; }

    /// With auto delete (the default) the job deletes itself from the
    /// event loop after it finished; exec postpones that until it returned.
    bool autoDelete() const { return _autoDelete; }
    void setAutoDelete(bool autoDelete) { _autoDelete = autoDelete; }

    /// Starts the job and waits for it in a local event loop; true when
    /// it ended without error.
    bool exec();

    virtual void start() = 0;

signals:
    /// Emitted once per start, for the blocking run.
    void done();

protected:
    /// Entries named after the account at @p accountUrl (see accountKey).
    Job(const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration, QObject *parent);
    /// Entries named after @p key, with the application name in front.
    Job(const QString &key, QObject *parent);

    /// After one entry of a read or delete: whether the next one is wanted.
    bool nextChunkWanted(QKeychain::Job *job, bool succeeded, const char *failureText);
    /// The credential-store name of chunk @p index.
    QString chunkKey(int index, bool withAccountId) const;
    void setupKeychainJob(QKeychain::Job *job, int index, bool withAccountId) const;
    void finish();
    virtual void emitFinished() = 0;
    virtual void afterExec() = 0;

    QString _serviceName;
    bool _accountBound = false;
    QString _accountUrl;
    QString _accountId;
    QString _key;
    bool _insecureFallback = false;
    bool _autoDelete = true;
    bool _keychainMigration = false;

    QKeychain::Error _error = QKeychain::NoError;
    QString _errorString;
    int _chunkCount = 0;
    QByteArray _chunkBuffer;

private:
    bool _finished = false;
};

/// Stores a value. Any series stored under the key before is removed
/// first, so a shorter value never reads back with older chunks behind it.
class VEDURAZER_EXPORT WriteJob : public Job
{
    Q_OBJECT
public:
    WriteJob(const QUrl &accountUrl, const QString &accountId, const QString &key, const QByteArray &data,
        QObject *parent = nullptr);
    WriteJob(const QString &key, const QByteArray &data, QObject *parent = nullptr);

    void start() override;

signals:
    void finished(TBK::KeychainChunk::WriteJob *job);

private:
    void deleteNextOldChunk();
    void slotDeleteOldChunkDone(QKeychain::Job *job);
    void slotWriteJobDone(QKeychain::Job *job);
    void writeNextChunk();
    void emitFinished() override;
    void afterExec() override;

    QByteArray _data;
    int _oldChunkIndex = 0;
};

/// Reads a value back, chunk after chunk, until the first missing one.
class VEDURAZER_EXPORT ReadJob : public Job
{
    Q_OBJECT
public:
    ReadJob(const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration,
        QObject *parent = nullptr);
    explicit ReadJob(const QString &key, QObject *parent = nullptr);

    void start() override;

signals:
    void finished(TBK::KeychainChunk::ReadJob *job);

private:
    void readChunk();
    void slotReadJobDone(QKeychain::Job *job);
    void emitFinished() override;
    void afterExec() override;
};

/// Removes a stored series, entry after entry up to the first missing one. A series
/// that was never stored ends the job with EntryNotFound, quietly.
class VEDURAZER_EXPORT DeleteJob : public Job
{
    Q_OBJECT
public:
    DeleteJob(const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration,
        QObject *parent = nullptr);
    explicit DeleteJob(const QString &key, QObject *parent = nullptr);

    void start() override;

signals:
    void finished(TBK::KeychainChunk::DeleteJob *job);

private:
    void probeChunk();
    void slotProbeDone(QKeychain::Job *job);
    void deleteChunk();
    void slotDeleteJobDone(QKeychain::Job *job);
    void emitFinished() override;
    void afterExec() override;
};

} // namespace KeychainChunk
} // namespace TBK
