#pragma once

#include "account/accountfwd.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>

#include <functional>

class QNetworkReply;

namespace TBK {

class AccountState;

/// Asks the server, when an account's credentials were found invalid, whether it
/// ordered the client's data of that account wiped; if so, has the account's local
/// folders deleted, removes the account and reports the wipe to the server once.
///
/// Made by the account state without parent; it outlives the state (the report goes
/// out after the account is gone) and deletes itself once the state is gone and no
/// request of its own is pending.
class RemoteWipe : public QObject
{
    Q_OBJECT
public:
    explicit RemoteWipe(const AccountPtr &account, QObject *parent = nullptr);
    ~RemoteWipe() override;

    /// Deletes the local folders of an account whose wipe the server ordered and says,
    /// through `report` before it returns, whether their data is gone (false when there
    /// was no folder). The folder manager installs it; without one nothing local is
    /// deleted and the wipe is not reported to the server.
    using FolderWipe =
        std::function<void(AccountState *accountState, const std::function<void(bool dataWiped)> &report)>;
    static void setFolderWipe(FolderWipe wipe);

    /// The account state that owned this object is gone.
    void releaseWhenIdle();

    bool isChecking() const { return _networkReplyCheck; }
    bool successReported() const { return _successReported; }

signals:
    void authorized(TBK::AccountState *accountState);
    /// The success report was answered (or failed); tests wait for it.
    void successReportFinished();

public slots:
    void startCheckJobWithAppPassword(const QString &password);
    void notifyServerSuccessJob(TBK::AccountState *accountState, bool dataWiped);

private slots:
    void checkJobSlot();
    void notifyServerSuccessJobSlot();

private:
    QNetworkRequest wipeRequest(const QString &path) const;
    QByteArray tokenBody() const;
    void deleteIfIdle();

    AccountPtr _account;
    QString _appPassword;
    bool _accountRemoved = false;
    QNetworkAccessManager _networkManager;
    QPointer<QNetworkReply> _networkReplyCheck;
    QPointer<QNetworkReply> _networkReplySuccess;

    // While the folders of an authorized wipe are deleted: the reports gathered.
    bool _collectingWipeResults = false;
    int _wipeReports = 0;
    bool _allFoldersWiped = true;
    bool _successReported = false;
    bool _ownerGone = false;
};

} // namespace TBK
