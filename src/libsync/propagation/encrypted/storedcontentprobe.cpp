#include "propagation/encrypted/storedcontentprobe.h"

#include "propagation/getfilejob.h"

#include <QIODevice>
#include <QLoggingCategory>
#include <QNetworkReply>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcStoredContentProbe, "pellaris.sync.propagator.encrypted.probe", QtInfoMsg)

namespace {

// A sink for a download that keeps only its last bytes and refuses more than a limit.
class TailBuffer : public QIODevice
{
public:
    TailBuffer(qint64 keep, qint64 limit, QObject *parent)
        : QIODevice(parent)
        , _keep(keep)
        , _limit(limit)
    {
        QIODevice::open(QIODevice::WriteOnly);
    }

    bool open(OpenMode mode) override
    {
        // The download opens the sink again when the server ignores the range.
        _tail.clear();
        _total = 0;
        _overflowed = false;
        return QIODevice::open(mode);
    }

    QByteArray tail() const { return _tail; }
    qint64 total() const { return _total; }
    bool overflowed() const { return _overflowed; }

protected:
    qint64 readData(char *, qint64) override { return -1; }

    qint64 writeData(const char *data, qint64 size) override
    {
        if (_total + size > _limit) {
            _overflowed = true;
            return -1;
        }
        _total += size;
        _tail.append(data, static_cast<int>(size));
        if (_tail.size() > _keep)
            _tail.remove(0, _tail.size() - static_cast<int>(_keep));
        return size;
    }

private:
    qint64 _keep;
    qint64 _limit;
    QByteArray _tail;
    qint64 _total = 0;
    bool _overflowed = false;
};

} // namespace

StoredContentProbe::StoredContentProbe(const AccountPtr &account, const QString &path, qint64 encryptedSize,
    const QByteArray &authenticationTag, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
    , _encryptedSize(encryptedSize)
    , _authenticationTag(authenticationTag)
{ }

void StoredContentProbe::start()
{
    constexpr qint64 tagSize = 16;
    if (_authenticationTag.isEmpty() || _encryptedSize < _authenticationTag.size()) {
        finish(false);
        return;
    }
    auto *tail = new TailBuffer(tagSize, _encryptedSize, this);
    auto *job =
        new GETFileJob(_account, _path, tail, {}, QByteArray(), qMax<qint64>(0, _encryptedSize - tagSize), this);
    connect(job, &GETFileJob::finishedSignal, this, [this, job, tail] {
        const bool answered = job->reply() && job->reply()->error() == QNetworkReply::NoError;
        const int httpStatus =
            job->reply() ? job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        // A server that ignores the range sends the whole file (the job then starts at 0):
        // only its tail is kept, and nothing longer than the upload is taken.
        const bool stored =
            answered && tail->tail() == _authenticationTag && job->resumeStart() + tail->total() == _encryptedSize;
        // No answer, or a server error, says nothing about what the server holds: taken as
        // "not stored", it would roll back a change whose bytes the server does hold.
        const bool unclear = !answered && (httpStatus == 0 || httpStatus >= 500) && !tail->overflowed();
        tail->deleteLater();
        if (unclear && ++_attempts < maxAttempts) {
            qCInfo(lcStoredContentProbe) << "No clear answer about" << _path << "- asking again";
            start();
            return;
        }
        if (unclear)
            qCWarning(lcStoredContentProbe) << "Whether the server holds" << _path << "stays unclear";
        finish(stored);
    });
    job->start();
}

void StoredContentProbe::finish(bool stored)
{
    if (std::exchange(_finished, true))
        return;
    qCInfo(lcStoredContentProbe) << "The server" << (stored ? "holds" : "does not hold") << "the upload of" << _path;
    emit finished(stored);
    deleteLater();
}

} // namespace TBK
