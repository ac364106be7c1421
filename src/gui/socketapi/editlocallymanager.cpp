/*
 * Turns an edit-locally link into a running EditLocallyJob and holds on to that job until it ends.
 * Jobs are kept in _jobs under their token, so a second request with the same token is dropped
 * while the first is still running. Either ending signal, error or finished, takes the entry out,
 * after which the token can start a new job.
 */
#include "socketapi/editlocallymanager.h"

#include "socketapi/editlocallyjob.h"

#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcEditLocallyManager, "pellaris.gui.editlocallymanager", QtInfoMsg)

EditLocallyManager *EditLocallyManager::instance()
{
    static EditLocallyManager *manager = new EditLocallyManager;
    return manager;
}

EditLocallyManager::EditLocallyInputData EditLocallyManager::parseEditLocallyUrl(const QUrl &url)
{
    // A path of /alice/Docs/a.txt gives the user alice and the relPath Docs/a.txt, with no leading
    // slash.
    const QStringList parts = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) {
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: " << parts.join(QLatin1Char('/'));
        return {};
    }
    EditLocallyInputData data;
    data.userId = parts.first();
    data.relPath = parts.mid(1).join(QLatin1Char('/'));
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("token"))) {
        data.token = query.queryItemValue(QStringLiteral("token"));
    } else {
        // The data is still returned, with an empty token, and createJob turns it away.
        qCWarning(lcEditLocallyManager) << "Invalid URL for file local editing: missing token";
    }
    return data;
}

void EditLocallyManager::editLocally(const QUrl &url)
{
    const auto data = parseEditLocallyUrl(url);
    createJob(data.userId, data.relPath, data.token);
}

void EditLocallyManager::createJob(const QString &userId, const QString &relPath, const QString &token)
{
    if (_jobs.contains(token)) {
        return;
    }
    // A request without user, path or token can never be served: no job waits for it.
    if (userId.isEmpty() || relPath.isEmpty() || token.isEmpty()) {
        qCWarning(lcEditLocallyManager) << "Could not start setup: the request lacks its user, path or token";
        return;
    }
    // Deleted once the emission that ended it has returned.
    const QSharedPointer<EditLocallyJob> job(new EditLocallyJob(userId, relPath, token), &QObject::deleteLater);
    _jobs.insert(token, job);
    const auto remove = [this, token] { _jobs.remove(token); };
    connect(job.data(), &EditLocallyJob::error, this, remove);
    connect(job.data(), &EditLocallyJob::finished, this, remove);
    // Comes after the insert and both connects, so a job that ends inside startSetup still gets
    // its entry removed; the local pointer keeps it alive until the call returns.
    job->startSetup();
}

} // namespace TBK
