#pragma once

#include "activitylistmodel.h"

#include <QString>

namespace TBK {

/**
 * The server's activities of one file, oldest first, shown by the tray's activity list
 * without action buttons. It is the tray's activity list model with another fetch: one
 * request to the activity filter for the file's server id, no further pages.
 *
 * It loads once both its account state and its path are set, in either order.
 */
class FileActivityListModel : public ActivityListModel
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)

public:
    explicit FileActivityListModel(QObject *parent = nullptr);
    ~FileActivityListModel() override;

    QString localPath() const { return _localPath; }
    /// The file's numeric server id; -1 until its record was read. 64 bits, as the
    /// server's ids are.
    qint64 fileId() const { return _fileId; }

public Q_SLOTS:
    void setLocalPath(const QString &localPath);
    void load();

Q_SIGNALS:
    void localPathChanged();

protected Q_SLOTS:
    void startFetchJob() override;

private:
    qint64 _fileId = -1;
    QString _localPath;
};

} // namespace TBK
