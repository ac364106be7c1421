#pragma once

#include "accounts/accountstate.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>
#include <QVector>

namespace TBK {

/**
 * The server's activities of one file, oldest first, without action buttons.
 *
 * Until the tray's activity list model joins the program this model keeps its own
 * short list (subject, time, icon); its fetching is the same, so that it can take the
 * tray's model as its base without a change of behaviour.
 */
class FileActivityListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TBK::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool currentlyFetching READ currentlyFetching NOTIFY currentlyFetchingChanged)

public:
    enum Roles {
        SubjectRole = Qt::UserRole + 1,
        MessageRole,
        DateTimeRole,
        IconRole,
        ObjectNameRole,
    };
    Q_ENUM(Roles)

    /// Activities read from one reply; more are not shown.
    static constexpr int maxActivities = 500;

    explicit FileActivityListModel(QObject *parent = nullptr);
    ~FileActivityListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    QString localPath() const { return _localPath; }
    bool currentlyFetching() const { return _currentlyFetching; }
    qint64 fileId() const { return _fileId; }

public slots:
    void setAccountState(TBK::AccountState *accountState);
    void setLocalPath(const QString &localPath);
    void load();
    virtual void startFetchJob();
    void activitiesReceived(const QJsonDocument &json, int statusCode);

signals:
    void accountStateChanged();
    void localPathChanged();
    void currentlyFetchingChanged();

private:
    struct Activity
    {
        QString subject;
        QString message;
        QString dateTime;
        QString icon;
        QString objectName;
    };

    void setCurrentlyFetching(bool fetching);

    QPointer<AccountState> _accountState;
    QString _localPath;
    // The server's numeric id of the file; 64 bits, as the server's ids are.
    qint64 _fileId = -1;
    bool _currentlyFetching = false;
    QVector<Activity> _activities;
};

} // namespace TBK
