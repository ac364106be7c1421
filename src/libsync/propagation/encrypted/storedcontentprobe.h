#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace TBK {

/// Tells whether the server holds the cipher text of one encrypted upload, by its size and
/// its tag (its last bytes): after an answer that does not say whether the content was
/// stored, or after a run that was killed before it learnt it. A server that ignores the
/// range is read to the end, keeping only the tail and never more than the upload's size; a
/// read-back that gets no answer or a server error is asked again, up to `maxAttempts` times.
/// Emits finished() once and deletes itself.
class VEDURAZER_EXPORT StoredContentProbe : public QObject
{
    Q_OBJECT
public:
    /// `path`: the encrypted file's path as the account's jobs take it.
    StoredContentProbe(const AccountPtr &account, const QString &path, qint64 encryptedSize,
        const QByteArray &authenticationTag, QObject *parent = nullptr);

    void start();

    static constexpr int maxAttempts = 3;

signals:
    void finished(bool stored);

private:
    void finish(bool stored);

    AccountPtr _account;
    QString _path;
    qint64 _encryptedSize;
    QByteArray _authenticationTag;
    int _attempts = 0;
    bool _finished = false;
};

} // namespace TBK
