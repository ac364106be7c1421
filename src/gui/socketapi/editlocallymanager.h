#pragma once

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QUrl>

namespace TBK {

class EditLocallyJob;

/**
 * The entry point for "edit locally" links (pl://open/<user id>/<path>?token=<token>):
 * one job per token, kept until it reports that it failed or opened the file. A second
 * request with a token whose job still runs is dropped. GUI thread only.
 */
class EditLocallyManager : public QObject
{
    Q_OBJECT
public:
    struct EditLocallyInputData
    {
        QString userId;
        QString relPath;
        QString token;
    };

    static EditLocallyManager *instance();
    static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);

    /// Tests: how many jobs run now.
    int jobCount() const { return _jobs.size(); }

public slots:
    void editLocally(const QUrl &url);
    void createJob(const QString &userId, const QString &relPath, const QString &token);

private:
    EditLocallyManager() = default;

    QHash<QString, QSharedPointer<EditLocallyJob>> _jobs;
};

} // namespace TBK
