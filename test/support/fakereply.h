#pragma once

#include <QNetworkReply>

/// A finished reply made up by a test: error, status, attributes and body as
/// given. It finishes from the event loop, like a real one.
class FakeReply : public QNetworkReply
{
    Q_OBJECT
public:
    FakeReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent = nullptr);

    void setFakeError(NetworkError code, const QString &text) { setError(code, text); }
    void setFakeAttribute(QNetworkRequest::Attribute code, const QVariant &value) { setAttribute(code, value); }
    void setFakeRawHeader(const QByteArray &name, const QByteArray &value) { setRawHeader(name, value); }
    void setBody(const QByteArray &body) { _body = body; }

    void abort() override;
    qint64 bytesAvailable() const override { return _body.size() - _offset + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void finish();

    QByteArray _body;
    qint64 _offset = 0;
};
