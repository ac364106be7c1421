#pragma once

#include "accounts/accountstate.h"

#include <QColor>
#include <QHash>
#include <QObject>
#include <QPointer>

namespace TBK {

class Activity;
class ActivityListModel;

/**
 * What the tray window shows of the current account until the tray has its per-account
 * users: the first account of the account manager with its name, server and connection,
 * its activity list model, and the requests the list's actions send to the server.
 * Each account gets one activity model, which lives as long as this object.
 * The QML singleton "TrayCurrentAccount"; GUI thread only.
 */
class TrayCurrentAccount : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY currentAccountChanged)
    Q_PROPERTY(QString name READ name NOTIFY currentAccountChanged)
    Q_PROPERTY(QString server READ server NOTIFY currentAccountChanged)
    Q_PROPERTY(int accountCount READ accountCount NOTIFY currentAccountChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY currentAccountChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY currentAccountChanged)
    Q_PROPERTY(QColor headerColor READ headerColor CONSTANT)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor CONSTANT)
    Q_PROPERTY(TBK::ActivityListModel *activityModel READ activityModel NOTIFY currentAccountChanged)

public:
    static TrayCurrentAccount *instance();
    ~TrayCurrentAccount() override;

    AccountState *accountState() const;
    bool hasAccount() const { return accountState() != nullptr; }
    QString name() const;
    QString server() const;
    int accountCount() const;
    bool isConnected() const;
    bool hasLocalFolder() const;
    QColor headerColor() const;
    QColor headerTextColor() const;
    /// The current account's model; null without an account.
    ActivityListModel *activityModel();
    /// The model of an account, made on first use.
    ActivityListModel *activityModelFor(AccountState *state);

public Q_SLOTS:
    /// Starts the first fetch of the current account's activities (when none ran yet).
    void fetchCurrentActivityModel();
    void openLocalFolder();
    void openServer();
    /// A reply to a chat message, typed into the activity list.
    void sendReplyMessage(
        int activityIndex, const QString &conversationToken, const QString &message, const QString &replyTo);

Q_SIGNALS:
    void currentAccountChanged();
    /// Chat replies are sent by the account's chat connection, which listens here.
    void replyMessageRequested(TBK::ActivityListModel *model, int activityIndex, const QString &conversationToken,
        const QString &message, const QString &replyTo);

private:
    TrayCurrentAccount();
    void sendNotificationRequest(
        ActivityListModel *model, const QString &accountName, const QString &link, const QByteArray &verb, int row);

    QHash<AccountState *, QPointer<ActivityListModel>> _models;
};

} // namespace TBK
