#pragma once

#include "account/accountfwd.h"

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;

namespace TBK {

class AccountState;

/**
 * Sets one account (and optionally one synced folder) up from the command line: checks
 * the local folder, asks the server for the user's id with the app password, checks an
 * authenticated PROPFIND (following a redirect to the server's real base once it ends in
 * the DAV path), stores the account and its credentials and adds the folder.
 *
 * Started by the program itself (`Mode::EndProgram`), it switches syncing off and ends the
 * program once done, with exit code 0 on success and 1 on failure. Handed over to a running
 * instance by a second start (`Mode::KeepRunning`), it leaves syncing and the instance as
 * they are: the new folder simply joins the others.
 *
 * Success is reported only after the app password reads back from the keychain.
 * Deletes itself once finished; `finished` is emitted exactly once before that.
 */
class AccountSetupFromCommandLineJob : public QObject
{
    Q_OBJECT

public:
    enum class Mode { EndProgram, KeepRunning };

    AccountSetupFromCommandLineJob(const QString &appPassword, const QString &userId, const QUrl &serverUrl,
        const QString &localDirPath, bool isVfsEnabled, const QString &remoteDirPath, QObject *parent = nullptr);

    void setMode(Mode mode) { _mode = mode; }

    /// Whether a redirect target names the DAV path of `davPath` below some base: the
    /// base URL when it does, an empty URL otherwise.
    static QUrl baseUrlOfDavRedirect(const QUrl &target, const QString &davPath);

signals:
    void finished(bool failed, const QString &status);

public Q_SLOTS:
    void handleAccountSetupFromCommandLine();
    void checkLastModifiedWithPropfind();
    void accountSetupFromCommandLinePropfindHandleSuccess();
    void accountSetupFromCommandLinePropfindHandleFailure(QNetworkReply *reply);
    void setupLocalSyncFolder(TBK::AccountState *accountState);
    void printAccountSetupFromCommandLineStatusAndExit(const QString &status, bool isFailure);
    void fetchUserName();

private:
    void verifyStoredPassword(TBK::AccountState *accountState, const QString &successStatus);

    QString _appPassword;
    QString _userId;
    QUrl _serverUrl;
    QString _localDirPath;
    bool _isVfsEnabled = false;
    QString _remoteDirPath;
    AccountPtr _account;

    Mode _mode = Mode::EndProgram;
    int _davRedirects = 0;
    bool _done = false;
};

} // namespace TBK
