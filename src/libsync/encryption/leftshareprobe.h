#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

namespace TBK {

/// Tells whether the server still has a share this user set out to leave, by the share's
/// path and the file id of its encrypted top folder: after a removal whose answer was lost,
/// or whose run ended before its folder's lock was released. A path that is gone, or that
/// now names another folder, is a share left. A read that gets no answer or a server error
/// is asked again, up to `maxAttempts` times; then the answer stays `Unclear`. Emits
/// finished() once and deletes itself.
class VEDURAZER_EXPORT LeftShareProbe : public QObject
{
    Q_OBJECT
public:
    enum Answer { Left, StillShared, Unclear };
    Q_ENUM(Answer)

    /// `path`: the share's server path as the account's jobs take it; `folderId`: the
    /// numeric file id the folder was locked under.
    LeftShareProbe(
        const AccountPtr &account, const QString &path, const QByteArray &folderId, QObject *parent = nullptr);

    void start();

    static constexpr int maxAttempts = 3;

signals:
    void finished(TBK::LeftShareProbe::Answer answer);

private:
    void retryOrGiveUp();
    void finish(Answer answer);

    AccountPtr _account;
    QString _path;
    QByteArray _folderId;
    int _attempts = 0;
    bool _finished = false;
};

} // namespace TBK
