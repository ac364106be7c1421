/*
 * Stores, reads and deletes a secret in the system credential store through QtKeychain, split over
 * numbered entries so that a long value fits. Each operation is a chain of asynchronous QtKeychain
 * jobs: a slot handles one job's result, then starts the next job or calls finish(). _chunkCount
 * holds how many chunks were handled and so gives the index of the next entry, which chunkKey()
 * turns into a name. Callers either call start() and wait for the finished signal, or call exec(),
 * which blocks in a local event loop until the work is done.
 */
#include "config/keychainchunk.h"

#include "config/theme.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>

namespace TBK {
namespace KeychainChunk {

Q_LOGGING_CATEGORY(lcKeychainChunk, "pellaris.sync.credentials.keychainchunk", QtInfoMsg)

namespace {
// The key rule belongs to the credentials; its warnings go where theirs do.
Q_LOGGING_CATEGORY(lcCredentials, "pellaris.sync.credentials", QtInfoMsg)

QString prefixedKey(const QString &key)
{
    // The application name is part of the stored entry's name, so an entry is found again only
    // under the same application name.
    return QCoreApplication::applicationName() + QLatin1Char('_') + key;
}
} // namespace

// Joins application name, user, URL and optional account id. Application "App", user "alice", URL
// "u" and id "7" give "App_alice:u/:7". An empty URL or user gives a null string and a warning
// instead of a key.
QString accountKey(const QString &url, const QString &user, const QString &accountId)
{
    QString u(url);
    // Entry names are visible to anyone browsing the credential store: a password
    // kept in the account URL (the command-line client does this) must not show there.
    if (const QUrl parsed(url); !parsed.password().isEmpty()) {
        u = parsed.toString(QUrl::RemovePassword);
    }
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return {};
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return {};
    }

    // With the slash added, a URL spelt with or without it leads to the same entry.
    if (!u.endsWith(QLatin1Char('/'))) {
        u.append(QLatin1Char('/'));
    }

    QString key = user + QLatin1Char(':') + u;
    // Without an id the key ends at the URL's slash; jobs with _keychainMigration set look up this
    // shorter form.
    if (!accountId.isEmpty()) {
        key += QLatin1Char(':') + accountId;
    }
    return prefixedKey(key);
}

// The key stays bare here: chunkKey() sends it through accountKey(), which adds prefix, URL and id
// for each entry.
Job::Job(const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration, QObject *parent)
    : QObject(parent)
    , _serviceName(Theme::instance()->appName())
    , _accountBound(true)
    , _accountUrl(accountUrl.toString())
    , _accountId(accountId)
    , _key(key)
    , _keychainMigration(keychainMigration)
{ }

// A key without an account gets its application prefix here, once, because chunkKey() then uses it
// as it stands.
Job::Job(const QString &key, QObject *parent)
    : QObject(parent)
    , _serviceName(Theme::instance()->appName())
    , _key(prefixedKey(key))
{ }

// Decides after a read or delete whether the series goes on. Raising _chunkCount on success is
// what moves the next job to the next entry. EntryNotFound at index 0 is kept as an error, since
// there is no value at all; at index 3 it means that entries 0 to 2 were the whole value.
bool Job::nextChunkWanted(QKeychain::Job *job, bool succeeded, const char *failureText)
{
    if (succeeded) {
        ++_chunkCount;
        if (_chunkCount < MaxChunks) {
            return true;
        }
        qCWarning(lcKeychainChunk) << "Maximum chunk count for" << job->key() << "reached, ignoring after" << MaxChunks;
        return false;
    }
    // A missing entry after the first one is the normal end of the series.
    if (job->error() != QKeychain::EntryNotFound || _chunkCount == 0) {
        _error = job->error();
        _errorString = job->errorString();
        qCWarning(lcKeychainChunk) << failureText << job->key() << "chunk" << _chunkCount << job->errorString();
    }
    return false;
}

Job::~Job() = default;

// Index 0 uses the plain key, so a value that fits in one entry has no suffix. For an account the
// suffixed name takes the user's place in accountKey(), so the number stands before the URL: index
// 2 of "k" becomes "App_k.2:u/:7".
QString Job::chunkKey(int index, bool withAccountId) const
{
    const QString name = index == 0 ? _key : _key + QLatin1Char('.') + QString::number(index);
    if (!_accountBound) {
        return name;
    }
    return accountKey(_accountUrl, name, withAccountId ? _accountId : QString());
}

// Reads, writes and deletes share this, so that one index leads to the same entry in all of them.
void Job::setupKeychainJob(QKeychain::Job *job, int index, bool withAccountId) const
{
    // QtKeychain deletes its job after emitting finished, when we are done with it.
    job->setAutoDelete(true);
    job->setInsecureFallback(_insecureFallback);
    job->setKey(chunkKey(index, withAccountId));
}

void Job::finish()
{
    // Set before the signals, so that exec() sees it even when start() completes before returning.
    _finished = true;
    emitFinished();
    emit done();
    if (_autoDelete) {
        deleteLater();
    }
}

bool Job::exec()
{
    // The caller reads the results after we return: deletion waits until then.
    const bool autoDeleteWanted = _autoDelete;
    _autoDelete = false;
    _finished = false;

    QEventLoop waitLoop;
    connect(this, &Job::done, &waitLoop, &QEventLoop::quit);
    start();
    // If start() has already finished, quit() reached a loop that was not running and had no
    // effect; entering the loop now would wait for a done() that has already been emitted.
    if (!_finished) {
        waitLoop.exec();
    }
    afterExec();

    _autoDelete = autoDeleteWanted;
    if (_autoDelete) {
        deleteLater();
    }
    return _error == QKeychain::NoError;
}

// ---- write ----

WriteJob::WriteJob(
    const QUrl &accountUrl, const QString &accountId, const QString &key, const QByteArray &data, QObject *parent)
    : Job(accountUrl, accountId, key, false, parent)
    , _data(data)
{ }

WriteJob::WriteJob(const QString &key, const QByteArray &data, QObject *parent)
    : Job(key, parent)
    , _data(data)
{ }

// Clears the old entries first, then writes. Otherwise a value of two chunks written over one of
// five would leave entries 2 to 4, which a read would append. _data stays untouched, so the job
// can be started again; empty data just removes the old value.
void WriteJob::start()
{
    _error = QKeychain::NoError;
    _errorString.clear();
    _chunkCount = 0;
    _chunkBuffer = _data;
    _oldChunkIndex = 0;
    deleteNextOldChunk();
}

void WriteJob::deleteNextOldChunk()
{
    // Every index is cleared, not only up to the first gap: a gap left by an
    // earlier failure must not expose older chunks once it is filled again.
    if (_oldChunkIndex >= MaxChunks) {
        writeNextChunk();
        return;
    }
    auto job = new QKeychain::DeletePasswordJob(_serviceName, this);
    setupKeychainJob(job, _oldChunkIndex, true);
    connect(job, &QKeychain::Job::finished, this, &WriteJob::slotDeleteOldChunkDone);
    job->start();
}

void WriteJob::slotDeleteOldChunkDone(QKeychain::Job *job)
{
    // EntryNotFound is expected, as a shorter old value leaves the higher indices unused. Another
    // error stops the job before anything is written, because a leftover chunk could be read as
    // part of the new value.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        _error = job->error();
        _errorString = job->errorString();
        qCWarning(lcKeychainChunk) << "Error while removing the older value of" << job->key() << ":"
                                   << job->errorString();
        _chunkBuffer.clear();
        finish();
        return;
    }
    ++_oldChunkIndex;
    deleteNextOldChunk();
}

void WriteJob::slotWriteJobDone(QKeychain::Job *job)
{
    _error = job->error();
    _errorString = job->errorString();
    if (_error != QKeychain::NoError) {
        qCWarning(lcKeychainChunk) << "Error while writing" << job->key() << "chunk" << job->errorString();
        // The emptied buffer makes writeNextChunk() go straight to finish(), with _error kept for
        // the caller.
        _chunkBuffer.clear();
    }
    writeNextChunk();
}

void WriteJob::writeNextChunk()
{
    if (_chunkBuffer.isEmpty()) {
        finish();
        return;
    }

    // A value of ChunkSize + 1 bytes gives a full chunk at index 0 and a single byte at index 1.
    const QByteArray chunk = _chunkBuffer.left(ChunkSize);
    _chunkBuffer = _chunkBuffer.mid(chunk.size());
    const int index = _chunkCount++;

    if (_chunkCount > MaxChunks) {
        qCWarning(lcKeychainChunk) << "Maximum chunk count exceeded while writing" << _key << "chunk" << index
                                   << "cutting off after" << MaxChunks << "chunks";
        _chunkBuffer.clear();
        finish();
        return;
    }

    auto job = new QKeychain::WritePasswordJob(_serviceName, this);
    setupKeychainJob(job, index, true);
    // Binary rather than text, since a cut may fall inside a multi-byte character.
    job->setBinaryData(chunk);
    connect(job, &QKeychain::Job::finished, this, &WriteJob::slotWriteJobDone);
    job->start();
}

void WriteJob::emitFinished()
{
    emit finished(this);
}

void WriteJob::afterExec()
{
    if (_error != QKeychain::NoError) {
        qCWarning(lcKeychainChunk) << "WritePasswordJob failed with" << _errorString;
    }
}

// ---- read ----

ReadJob::ReadJob(
    const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration, QObject *parent)
    : Job(accountUrl, accountId, key, keychainMigration, parent)
{ }

ReadJob::ReadJob(const QString &key, QObject *parent)
    : Job(key, parent)
{ }

void ReadJob::start()
{
    _chunkCount = 0;
    _chunkBuffer.clear();
    _error = QKeychain::NoError;
    _errorString.clear();
    readChunk();
}

void ReadJob::readChunk()
{
    auto job = new QKeychain::ReadPasswordJob(_serviceName, this);
    setupKeychainJob(job, _chunkCount, !_keychainMigration);
    connect(job, &QKeychain::Job::finished, this, &ReadJob::slotReadJobDone);
    job->start();
}

void ReadJob::slotReadJobDone(QKeychain::Job *job)
{
    auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(job);
    Q_ASSERT(readJob);
    // An empty entry ends the series like a missing one.
    const bool gotChunk = readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty();
    if (gotChunk) {
        // Only one read runs at a time, so appending here restores the chunks in index order.
        _chunkBuffer.append(readJob->binaryData());
    }
    if (nextChunkWanted(job, gotChunk, "Unable to read")) {
        readChunk();
        return;
    }
    finish();
}

void ReadJob::emitFinished()
{
    emit finished(this);
}

// Called by exec() after the signals, so that its caller never gets part of a value. A listener to
// finished runs earlier and must check the error itself.
void ReadJob::afterExec()
{
    if (_error != QKeychain::NoError) {
        _chunkCount = 0;
        _chunkBuffer.clear();
        if (_error != QKeychain::EntryNotFound) {
            qCWarning(lcKeychainChunk) << "ReadPasswordJob failed with" << _errorString;
        }
    }
}

// ---- delete ----

DeleteJob::DeleteJob(
    const QUrl &accountUrl, const QString &accountId, const QString &key, bool keychainMigration, QObject *parent)
    : Job(accountUrl, accountId, key, keychainMigration, parent)
{ }

DeleteJob::DeleteJob(const QString &key, QObject *parent)
    : Job(key, parent)
{ }

// Alternates probe and deletion on the same index. With two entries: probe 0, delete 0, probe 1,
// delete 1, then probe 2 finds nothing and the job finishes without an error.
void DeleteJob::start()
{
    _chunkCount = 0;
    _error = QKeychain::NoError;
    _errorString.clear();
    probeChunk();
}

void DeleteJob::probeChunk()
{
    // The Secret Service reports the removal of an entry that is not there as a success:
    // only a read tells where the series ends.
    auto job = new QKeychain::ReadPasswordJob(_serviceName, this);
    setupKeychainJob(job, _chunkCount, !_keychainMigration);
    connect(job, &QKeychain::Job::finished, this, &DeleteJob::slotProbeDone);
    job->start();
}

void DeleteJob::slotProbeDone(QKeychain::Job *job)
{
    if (job->error() == QKeychain::NoError) {
        deleteChunk();
        return;
    }
    if (job->error() == QKeychain::EntryNotFound) {
        // The end of the series; nothing at all is what a setting without a secret has.
        if (_chunkCount == 0) {
            _error = job->error();
            _errorString = job->errorString();
        }
    } else {
        _error = job->error();
        _errorString = job->errorString();
        qCWarning(lcKeychainChunk) << "Unable to delete" << job->key() << "chunk" << _chunkCount << job->errorString();
    }
    finish();
}

void DeleteJob::deleteChunk()
{
    auto job = new QKeychain::DeletePasswordJob(_serviceName, this);
    setupKeychainJob(job, _chunkCount, !_keychainMigration);
    connect(job, &QKeychain::Job::finished, this, &DeleteJob::slotDeleteJobDone);
    job->start();
}

void DeleteJob::slotDeleteJobDone(QKeychain::Job *job)
{
    // The count rises only after a successful deletion, so the next probe looks at the following
    // entry.
    if (nextChunkWanted(job, job->error() == QKeychain::NoError, "Unable to delete")) {
        probeChunk();
        return;
    }
    finish();
}

void DeleteJob::emitFinished()
{
    emit finished(this);
}

void DeleteJob::afterExec()
{
    if (_error != QKeychain::NoError) {
        _chunkCount = 0;
        // With nothing stored exec() still returns false, but no warning is logged.
        if (_error != QKeychain::EntryNotFound) {
            qCWarning(lcKeychainChunk) << "DeletePasswordJob failed with" << _errorString;
        }
    }
}

} // namespace KeychainChunk
} // namespace TBK
