#include "propagation/encrypted/storedcontentprobe.h"

#include "propagation/getfilejob.h"

#include <QBuffer>
#include <QLoggingCategory>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcStoredContentProbe, "pellaris.sync.propagator.encrypted.probe", QtInfoMsg)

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
    auto *tail = new QBuffer(this);
    tail->open(QIODevice::WriteOnly);
    auto *job =
        new GETFileJob(_account, _path, tail, {}, QByteArray(), qMax<qint64>(0, _encryptedSize - tagSize), this);
    job->setExpectedContentLength(qMin(tagSize, _encryptedSize));
    connect(job, &GETFileJob::finishedSignal, this, [this, job, tail] {
        const QByteArray received = tail->data();
        finish(job->reply() && job->reply()->error() == QNetworkReply::NoError &&
            received.endsWith(_authenticationTag) && job->resumeStart() + received.size() == _encryptedSize);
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
