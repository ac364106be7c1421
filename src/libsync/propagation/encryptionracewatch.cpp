/*
 * Finds out with PROPFIND requests whether folders became encrypted during the run, and remembers
 * the answer per folder. ask() replies at once from a settled state, joins a request in flight, or
 * sends one; the reply arrives in answered(), which updates the state and then informs the waiting
 * callers. Encrypted settles a folder on any reply, Plain only if the request went after a write
 * had landed.
 */
#include "propagation/encryptionracewatch.h"

#include "davnamespaces.h"
#include "networkjobs/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcEncryptionRace, "pellaris.sync.propagator.encryptionrace", QtInfoMsg)

EncryptionRaceWatch::EncryptionRaceWatch(AccountPtr account, QString remoteFolder, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _remoteFolder(std::move(remoteFolder))
{ }

EncryptionRaceWatch::~EncryptionRaceWatch()
{
    // The answers of questions still in flight must not reach a half-gone watch.
    for (auto &folder : _folders) {
        if (folder.job)
            disconnect(folder.job, nullptr, this, nullptr);
    }
}

// value() yields a default entry for a folder not seen before, so this reads Unknown without
// adding a row.
EncryptionRaceWatch::State EncryptionRaceWatch::state(const QString &folder) const
{
    return _folders.value(folder).state;
}

void EncryptionRaceWatch::ask(const QString &folder, bool landed, QObject *context, Answer answer)
{
    auto &known = _folders[folder];
    if (known.state != State::Unknown) {
        answer(known.state, QString());
        return;
    }
    const Waiter waiter {context, std::move(answer)};
    if (known.job) {
        // A question that went before this write landed says nothing of where it landed.
        (landed ? known.next : known.waiting).append(waiter);
        return;
    }
    known.waiting.append(waiter);
    startQuestion(folder, landed);
}

void EncryptionRaceWatch::startQuestion(const QString &folder, bool afterLanding)
{
    auto *job = new PropfindJob(_account, _remoteFolder + folder, this);
    job->setProperties({QByteArray(DavNamespaces::serverExtra) + ":is-encrypted"});
    auto &known = _folders[folder];
    known.job = job;
    known.jobAfterLanding = afterLanding;
    connect(job, &PropfindJob::result, this, [this, folder](const QVariantMap &values) {
        // Just the text "1" counts as encrypted; a reply without the property gives an empty
        // string and therefore Plain.
        const bool encrypted = values.value(QStringLiteral("is-encrypted")).toString() == QLatin1String("1");
        answered(folder, encrypted ? State::Encrypted : State::Plain, QString());
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, folder](QNetworkReply *reply) {
        answered(folder, State::Unknown, reply ? reply->errorString() : tr("no answer"));
    });
    job->start();
}

// Example: A asks before its write, then B asks after landing while A's request is in flight. A
// plain reply is told to A, but the state stays Unknown; B moves to waiting and a second request
// goes out. If that is plain too, the state settles as Plain and B is told.
void EncryptionRaceWatch::answered(const QString &folder, State state, const QString &error)
{
    auto &known = _folders[folder];
    // Both lists are taken out first, so callers who ask again from within their callback are not
    // mixed into the lists being told.
    const auto waiting = std::exchange(known.waiting, {});
    auto next = std::exchange(known.next, {});
    known.job = nullptr;
    if (state == State::Encrypted) {
        qCWarning(lcEncryptionRace) << "The folder" << _remoteFolder + folder
                                    << "was end-to-end encrypted on the server during this sync";
        known.state = State::Encrypted;
    } else if (state == State::Plain && known.jobAfterLanding) {
        known.state = State::Plain;
    }
    const State settled = known.state;
    if (settled == State::Unknown && !next.isEmpty()) {
        // Their writes landed after this question went: they wait for one of their own.
        known.waiting = std::exchange(next, {});
        startQuestion(folder, true);
    }
    // Told last, and without a reference into the table: an answer may end a job, or ask
    // about another folder.
    tell(waiting, state, error);
    // Empty if a second request was started above; otherwise these callers share the settled
    // state.
    tell(next, settled, QString());
}

void EncryptionRaceWatch::tell(const QVector<Waiter> &waiters, State state, const QString &error)
{
    for (const auto &waiter : waiters) {
        if (waiter.context)
            waiter.answer(state, error);
    }
}

} // namespace TBK
