#include "engine/syncrootcheck.h"

#include "account/account.h"
#include "davnamespaces.h"
#include "networkjobs/lscoljob.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkReply>

#include <memory>
#include <utility>

namespace TBK {

Q_LOGGING_CATEGORY(lcSyncRootCheck, "pellaris.sync.engine.rootcheck", QtInfoMsg)

QString SyncRootCheck::normalizedPath(const QString &remotePath)
{
    QString path = remotePath;
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QLatin1Char('/') + path;
}

SyncRootCheck::Verdict SyncRootCheck::judge(const QString &remoteRoot, const QVector<Finding> &findings)
{
    Verdict verdict;
    verdict.root = normalizedPath(remoteRoot);
    const auto isRootOrAbove = [&verdict](const QString &path) {
        return path == verdict.root || path == QLatin1String("/") || verdict.root.startsWith(path + QLatin1Char('/'));
    };
    // The topmost encrypted folder is the one a user knows as encrypted (the folders
    // below it are encrypted with it); a path that is not a folder counts after that.
    for (const auto &finding : findings) {
        const QString path = normalizedPath(finding.path);
        if (!isRootOrAbove(path))
            continue;
        if (finding.isEncrypted && (verdict.kind != Verdict::Encrypted || path.size() < verdict.folder.size())) {
            verdict.kind = Verdict::Encrypted;
            verdict.folder = path;
        } else if (!finding.isFolder &&
            (verdict.kind == Verdict::MaySync || verdict.kind == Verdict::StillHoldsEncryptedFiles)) {
            verdict.kind = Verdict::NotAFolder;
            verdict.folder = path;
        } else if (finding.isFolder && !finding.isEncrypted && finding.holdsEncryptedFiles && path == verdict.root &&
            verdict.kind == Verdict::MaySync) {
            verdict.kind = Verdict::StillHoldsEncryptedFiles;
            verdict.folder = path;
        }
    }
    return verdict;
}

QString SyncRootCheck::Verdict::reason() const
{
    switch (kind) {
    case MaySync:
        break;
    case Encrypted:
        if (folder == root) {
            return SyncRootCheck::tr(
                "The server folder \"%1\" is end-to-end encrypted: it cannot be synced as a folder of its own.")
                .arg(root);
        }
        return SyncRootCheck::tr("The server folder \"%1\" lies inside the end-to-end encrypted folder \"%2\": it "
                                 "cannot be synced as a folder of its own.")
            .arg(root, folder);
    case NotAFolder:
        return SyncRootCheck::tr("The server has a file at \"%1\", not a folder.").arg(folder);
    case StillHoldsEncryptedFiles:
        return SyncRootCheck::tr("The server lists the folder \"%1\" as not end-to-end encrypted, but it still holds "
                                 "the encrypted files it held while it was encrypted: it is not synced as a plain "
                                 "folder, and nothing in it was changed.")
            .arg(root);
    }
    return QString();
}

QString SyncRootCheck::Verdict::message() const
{
    if (kind == MaySync)
        return QString();
    QString text = reason() + QLatin1Char(' ') + SyncRootCheck::tr("Nothing was synced.") + QLatin1Char(' ');
    if (!plainCopies.isEmpty())
        text += plainCopiesText(plainCopies) + QLatin1Char(' ');
    return text +
        SyncRootCheck::tr(
            "Choose another server folder for this sync (one that is not end-to-end encrypted and does not lie inside "
            "such a folder), or remove this folder sync.");
}

QString SyncRootCheck::plainCopiesText(const QStringList &names)
{
    if (names.isEmpty())
        return QString();
    // Every name goes to the log; the message stays readable.
    constexpr int shown = 10;
    QStringList quoted;
    for (int i = 0; i < names.size() && i < shown; ++i)
        quoted << QLatin1Char('"') + names.at(i) + QLatin1Char('"');
    QString list = quoted.join(QStringLiteral(", "));
    if (names.size() > shown)
        list += tr(" and %n more", "", names.size() - shown);
    return tr("Sent to it in the clear while it was being encrypted, and stored there unencrypted: %1. Remove them "
              "from the server folder to keep them from being read there.")
        .arg(list);
}

SyncRootCheck::SyncRootCheck(const AccountPtr &account, const QString &remoteRoot, Scope scope, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _root(normalizedPath(remoteRoot))
{
    qRegisterMetaType<Verdict>("TBK::SyncRootCheck::Verdict");
    // The account's root is nobody's encrypted folder: only the folders between it and
    // the sync root are asked about.
    const QStringList parts = _root.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        if (i + 1 < parts.size() || scope == Scope::RootAndFoldersAbove)
            _paths.append(path);
    }
}

SyncRootCheck::~SyncRootCheck()
{
    // An aborted reply may end its job at once: its answer must not reach this half-gone
    // check, nor change the list walked here.
    _finished = true;
    const auto jobs = std::exchange(_jobs, {});
    for (const auto &job : jobs) {
        if (!job)
            continue;
        disconnect(job, nullptr, this, nullptr);
        if (job->reply())
            job->reply()->abort();
    }
}

void SyncRootCheck::ask(const AccountPtr &account, const QString &remoteRoot, Scope scope, QObject *context,
    std::function<void(const Verdict &, const QString &)> done)
{
    auto *check = new SyncRootCheck(account, remoteRoot, scope, context);
    if (!check->hasWork()) {
        delete check;
        done(judge(remoteRoot, {}), QString());
        return;
    }
    connect(check, &SyncRootCheck::finished, context, [check, done](const Verdict &verdict, const QString &error) {
        check->deleteLater();
        done(verdict, error);
    });
    check->start();
}

void SyncRootCheck::start()
{
    _pending = _paths.size();
    if (_pending == 0) {
        _finished = true;
        emit finished(judge(_root, {}), QString());
        return;
    }
    // Started once all are listed: an answer cannot end the check before the last one joined.
    QVector<QPair<LsColJob *, QString>> started;
    for (const QString &path : qAsConst(_paths)) {
        auto *job = new LsColJob(_account, path);
        job->setEntryOnly();
        // Asked whatever the capabilities say: a server that no longer announces the
        // encryption API may still have encrypted folders.
        job->setProperties(
            {QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::serverExtra) + ":is-encrypted"});
        QString expected = Utility::concatUrlPath(_account->davUrl(), path).path(QUrl::FullyDecoded);
        while (expected.endsWith(QLatin1Char('/')))
            expected.chop(1);
        auto seen = std::make_shared<bool>(false);
        connect(job, &LsColJob::directoryListingIterated, this,
            [this, path, expected, seen](const QString &entry, const QMap<QString, QString> &properties) {
                // Only the entry of the path itself counts; a server may name others.
                if (entry != expected || *seen)
                    return;
                *seen = true;
                Finding finding;
                finding.path = path;
                finding.isFolder =
                    properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection"));
                finding.isEncrypted = properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1");
                _findings.append(finding);
            });
        connect(job, &LsColJob::finishedWithoutError, this, [this, job, path, seen] {
            answered(job, path, *seen ? QString() : tr("the server's answer does not name it"));
        });
        connect(job, &LsColJob::finishedWithError, this, [this, job, path](QNetworkReply *reply) {
            const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
            if (code != 404) {
                // An answer that is no listing says why in its own words, not as "Unknown error".
                answered(job, path, job->listingError().isEmpty() ? job->errorString() : job->listingError());
                return;
            }
            // A missing root is for the run's own listing to report (or for the set-up to
            // accept). Below a folder the server does not have, the root cannot be there
            // either, whatever a later answer says: that is no verdict to sync on.
            answered(job, path, path == _root ? QString() : tr("the server does not have it"));
        });
        _jobs.append(job);
        started.append({job, path});
    }
    for (const auto &entry : qAsConst(started))
        entry.first->start();
}

void SyncRootCheck::answered(LsColJob *job, const QString &path, const QString &error)
{
    _jobs.removeAll(job);
    if (_finished)
        return;
    if (!error.isEmpty()) {
        qCWarning(lcSyncRootCheck) << "Could not ask the server about" << path << ":" << error;
        if (_error.isEmpty())
            _error =
                tr("Could not ask the server whether \"%1\" is an end-to-end encrypted folder: %2").arg(path, error);
    }
    if (--_pending > 0)
        return;
    _finished = true;
    const Verdict verdict = judge(_root, _findings);
    if (!verdict.maySync())
        qCWarning(lcSyncRootCheck) << "The server folder" << _root << "may not sync:" << verdict.reason();
    emit finished(verdict, verdict.maySync() ? _error : QString());
}

} // namespace TBK
