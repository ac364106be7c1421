#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>

namespace TBK {

class PropfindJob;

/// What a run knows of the folders it writes into in the clear although the server listed
/// them empty at discovery (the sync root too, as ""): another computer can end-to-end
/// encrypt a folder only while it is empty, so a write sent into such a folder may land in
/// an encrypted one. One question about a folder is in flight at a time, and its answer is
/// shared by every item that waits for it.
///
/// A plain write that landed settles the question: once the server calls the folder plain
/// after one of this run's writes landed in it, the folder holds that item and can no longer
/// be encrypted, and nothing more is asked. A folder found encrypted stays so for the run.
/// (A write whose question went before it landed proves nothing: the folder may have been
/// encrypted while the write was on its way.)
///
/// Lives on the propagator's thread; the requests are its children.
class VEDURAZER_EXPORT EncryptionRaceWatch : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Unknown, ///< not asked, or the question failed
        Plain, ///< plain with one of this run's writes in it: it stays plain
        Encrypted,
    };
    using Answer = std::function<void(State state, const QString &error)>;

    EncryptionRaceWatch(AccountPtr account, QString remoteFolder, QObject *parent = nullptr);
    ~EncryptionRaceWatch() override;

    State state(const QString &folder) const;

    /// Whether @p folder (relative to the sync root) is still plain: @p answer gets Plain or
    /// Encrypted, or Unknown with the reason the server could not tell. @p landed says that a
    /// plain write of this run has landed in the folder: the question then goes after it.
    /// Answered at once when the state is settled; never once @p context is gone.
    void ask(const QString &folder, bool landed, QObject *context, Answer answer);

private:
    struct Waiter
    {
        QPointer<QObject> context;
        Answer answer;
    };
    struct Folder
    {
        State state = State::Unknown;
        QPointer<PropfindJob> job;
        bool jobAfterLanding = false; // the question in flight went after a write landed
        QVector<Waiter> waiting; // answered by the question in flight
        QVector<Waiter> next; // landed after it went: wait for another one
    };
    void startQuestion(const QString &folder, bool afterLanding);
    void answered(const QString &folder, State state, const QString &error);
    static void tell(const QVector<Waiter> &waiters, State state, const QString &error);

    AccountPtr _account;
    QString _remoteFolder; // ends with "/"
    QHash<QString, Folder> _folders;
};

} // namespace TBK
