/*
 * Plays a reply without a network: the constructor queues finish() on the event loop, so a test
 * can still set error, attributes and body before the signals go out, and abort() takes the same
 * path at once.
 */
#include "fakereply.h"

#include <QTimer>

FakeReply::FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent)
    : QNetworkReply(parent)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    open(QIODevice::ReadOnly);
    QTimer::singleShot(0, this, &FakeReply::finish);
}

void FakeReply::finish()
{
    // After abort() the queued call still arrives; the signals must not go out twice.
    if (isFinished()) {
        return;
    }
    setFinished(true);
    emit metaDataChanged();
    if (error() != NoError) {
        emit errorOccurred(error());
    }
    emit finished();
}

void FakeReply::abort()
{
    setError(OperationCanceledError, QStringLiteral("Operation canceled"));
    finish();
}

qint64 FakeReply::readData(char *data, qint64 maxSize)
{
    const qint64 len = qMin(maxSize, _body.size() - _offset);
    if (len <= 0) {
        return -1;
    }
    memcpy(data, _body.constData() + _offset, static_cast<size_t>(len));
    _offset += len;
    return len;
}
