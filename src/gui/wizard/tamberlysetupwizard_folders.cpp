// The second half of the set-up: the first folder on both sides, then the account and
// the folder definition once the wizard finished.
#include "wizard/tamberlysetupwizard.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "base/wizardcommon.h"
#include "config/filesystem.h"
#include "config/theme.h"
#include "filesystembase.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "networkjobs/entityexistsjob.h"
#include "networkjobs/mkcoljob.h"
#include "syncjournaldb.h"
#include "tls/sslapprovalscopes.h"
#include "tls/ssldialogerrorhandler.h"
#include "utility.h"
#include "vfs.h"
#include "wizard/certificateapprovals.h"
#include "wizard/tamberlywizard.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QUuid>

namespace TBK {

// Prepares the local folder, then asks the server whether the remote one exists; the answer
// arrives in slotRemoteFolderExists(). The path that is checked comes from the remoteFolder
// argument, while the later steps create and log _remoteFolder, so both must name the same folder
// when this runs.
void TamberlySetupWizard::slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder)
{
    qCInfo(lcWizard) << "Setup local sync folder for new tB connection " << localFolder;
    const QDir fi(localFolder);

    bool nextStep = true;
    if (fi.exists()) {
        // An existing folder gets the same permissions and favourites link as one created below,
        // so both cases leave here in the same state.
        FileSystem::setFolderMinimumPermissions(localFolder);
        Utility::setupFavLink(localFolder);
        _tbWizard->appendToConfigurationLog(tr("Local sync folder %1 already exists, setting it up for sync.<br/><br/>")
                                                .arg(Utility::escape(localFolder)));
    } else {
        // The text is completed with the outcome further down, so that creation and result appear
        // as one entry in the log.
        QString res = tr("Creating local sync folder %1 …").arg(localFolder);
        if (FileSystem::mkpath(localFolder)) {
            FileSystem::setFolderMinimumPermissions(localFolder);
            Utility::setupFavLink(localFolder);
            res += tr("OK");
        } else {
            res += tr("failed.");
            qCWarning(lcWizard) << "Failed to create " << fi.path();
            _tbWizard->displayError(tr("Could not create local folder %1").arg(Utility::escape(localFolder)), false);
            nextStep = false;
        }
        _tbWizard->appendToConfigurationLog(res);
    }
    // Without a local folder no request is sent: finalizeSetup(false) logs the failure and the
    // wizard stays on its page.
    if (!nextStep) {
        finalizeSetup(false);
        return;
    }

    AccountPtr account = _tbWizard->account();
    qCInfo(lcWizard) << "Sanitize got URL path:"
                     << QString(account->url().toString() + QLatin1Char('/') + account->davPath() + remoteFolder);

    // Both parts lose their outer slashes so that exactly one separates them: "/dav/files/u1/" and
    // "/Photos/" become "dav/files/u1/Photos". A remote folder of "/" becomes empty and leaves
    // "dav/files/u1/". The loops also remove repeated slashes, and they end on an empty string
    // because it neither starts nor ends with one.
    QString newDavPath = account->davPath(), newRemoteFolder = remoteFolder;
    while (newDavPath.startsWith(QLatin1Char('/'))) {
        newDavPath.remove(0, 1);
    }
    while (newDavPath.endsWith(QLatin1Char('/'))) {
        newDavPath.chop(1);
    }
    while (newRemoteFolder.startsWith(QLatin1Char('/'))) {
        newRemoteFolder.remove(0, 1);
    }
    while (newRemoteFolder.endsWith(QLatin1Char('/'))) {
        newRemoteFolder.chop(1);
    }
    const QString newUrlPath = newDavPath + QLatin1Char('/') + newRemoteFolder;
    qCInfo(lcWizard) << "Sanitized to URL path:" << account->url().toString() + QLatin1Char('/') + newUrlPath;

    auto *job = new EntityExistsJob(account, newUrlPath, this);
    connect(job, &EntityExistsJob::exists, this, &TamberlySetupWizard::slotRemoteFolderExists);
    job->start();
}

// Sorts the reply into three cases: the folder is there, it is missing and gets created, or the
// request failed. Each path leads to finalizeSetup() once, either from here or from the handlers
// of the creation job.
void TamberlySetupWizard::slotRemoteFolderExists(QNetworkReply *reply)
{
    // sender() gives the job only while this runs as a slot of its signal. The cast may yield
    // null, in which case the error text is taken from the reply instead.
    auto *job = qobject_cast<EntityExistsJob *>(sender());
    bool ok = true;
    QString error;
    const QNetworkReply::NetworkError errId = reply->error();

    if (errId == QNetworkReply::NoError) {
        qCInfo(lcWizard) << "Remote folder found, all cool!";
    } else if (errId == QNetworkReply::ContentNotFoundError) {
        // A missing folder can only be created if it has a name. With an empty _remoteFolder the
        // step ends as an error.
        if (_remoteFolder.isEmpty()) {
            error = tr("No remote folder specified!");
            ok = false;
        } else {
            createRemoteFolder();
            // The outcome is still open here. Falling through would report success before the
            // server has answered the creation request.
            return;
        }
    } else {
        error = tr("Error: %1").arg(job ? job->errorString() : reply->errorString());
        ok = false;
    }

    if (!ok) {
        _tbWizard->displayError(Utility::escape(error), false);
    }
    finalizeSetup(ok);
}

// Requests the folder and leaves the result to two handlers: success completes the step in the
// lambda, while an error goes to slotCreateRemoteFolderFinished(), which may still count it as
// success.
void TamberlySetupWizard::createRemoteFolder()
{
    _tbWizard->appendToConfigurationLog(tr("creating folder on Pellaris: %1").arg(_remoteFolder));

    auto *job = new MkColJob(_tbWizard->account(), _remoteFolder, this);
    connect(job, &MkColJob::finishedWithError, this, &TamberlySetupWizard::slotCreateRemoteFolderFinished);
    connect(job, &MkColJob::finishedWithoutError, this, [this] {
        _tbWizard->appendToConfigurationLog(tr("Remote folder %1 created successfully.").arg(_remoteFolder));
        finalizeSetup(true);
    });
    job->start();
}

void TamberlySetupWizard::slotCreateRemoteFolderFinished(QNetworkReply *reply)
{
    const auto error = reply->error();
    qCDebug(lcWizard) << "** webdav mkdir request finished "
                      << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);

    bool success = true;
    // Qt's content errors are ordered numbers: this one is 202 and UnknownContentError is 299, so
    // the next branch takes 203 to 299. A 409 arrives as ContentConflictError (206) and lands
    // there, whereas a 403 arrives as ContentAccessDenied (201) and reaches the last branch.
    if (error == QNetworkReply::ContentOperationNotPermittedError) {
        // 405: the folder is there already.
        _tbWizard->appendToConfigurationLog(
            tr("The remote folder %1 already exists. Connecting it for syncing.").arg(_remoteFolder));
    } else if (error > QNetworkReply::ContentOperationNotPermittedError &&
        error <= QNetworkReply::UnknownContentError) {
        // No folder on the server (404, 401, 409, ...): a folder connection to it would
        // sync against nothing. The user may press "Connect" again.
        const QString msg = tr("The folder creation resulted in HTTP error code %1").arg(static_cast<int>(error));
        _tbWizard->displayError(msg, false);
        _tbWizard->appendToConfigurationLog(msg);
        // _remoteFolder keeps its value in this branch, so another attempt can create the same
        // folder.
        success = false;
    } else if (error == QNetworkReply::OperationCanceledError) {
        _tbWizard->displayError(tr("The remote folder creation failed because the provided credentials "
                                   "are wrong!"
                                   "<br/>Please go back and check your credentials.</p>"),
            false);
        _tbWizard->appendToConfigurationLog(tr("<p><font color=\"red\">Remote folder creation failed probably because "
                                               "the provided credentials are wrong.</font>"
                                               "<br/>Please go back and check your credentials.</p>"));
        _remoteFolder.clear();
        success = false;
    } else {
        const QString msg = tr("Remote folder %1 creation failed with error <tt>%2</tt>.")
                                .arg(Utility::escape(_remoteFolder))
                                .arg(static_cast<int>(error));
        _tbWizard->appendToConfigurationLog(msg);
        _tbWizard->displayError(msg, false);
        // The name is dropped here, unlike in the 203 to 299 branch, so it has to be set again
        // before a new attempt can create the folder.
        _remoteFolder.clear();
        success = false;
    }

    finalizeSetup(success);
}

// Common end of the folder step. Success lets the wizard go on; failure only writes to the log, so
// callers show the specific error with displayError() beforehand.
void TamberlySetupWizard::finalizeSetup(bool success)
{
    // Needed for the log entry alone. If either folder is empty that entry is left out, and the
    // step still counts as successful.
    const QString localFolder = _tbWizard->property("localFolder").toString();
    if (success) {
        if (!(localFolder.isEmpty() || _remoteFolder.isEmpty())) {
            _tbWizard->appendToConfigurationLog(
                tr("A sync connection from %1 to remote directory %2 was set up.").arg(localFolder, _remoteFolder));
        }
        _tbWizard->appendToConfigurationLog(QStringLiteral(" "));
        _tbWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"green\"><b>") +
            tr("Successfully connected to %1!").arg(Theme::instance()->appNameGUI()) +
            QStringLiteral("</b></font></p>"));
        // Moves to the next page or, when there is none, emits basicSetupFinished(Accepted), the
        // signal slotAssistantFinished() disconnects itself from. This comes last so that the log
        // is complete by then.
        _tbWizard->successfulStep();
    } else {
        _tbWizard->appendToConfigurationLog(QStringLiteral("<p><font color=\"red\">") +
            tr("Connection to %1 could not be established. Please check again.").arg(Theme::instance()->appNameGUI()) +
            QStringLiteral("</font></p>"));
    }
}

// Saves the account first and adds the folder afterwards, so an abandoned folder step still leaves
// a usable account entry. The disconnect has to precede endAssistant(): closing the dialog emits
// finished, which the wizard forwards as basicSetupFinished, and this slot would be entered again.
void TamberlySetupWizard::slotAssistantFinished(int result)
{
    // The wizard's end is handled once, whatever the dialog reports afterwards.
    disconnect(_tbWizard, &TamberlyWizard::basicSetupFinished, this, &TamberlySetupWizard::slotAssistantFinished);

    // Any result but Accepted ends here, before applyAccountChanges(), so no account is added or
    // saved.
    if (result != QDialog::Accepted) {
        if (result == QDialog::Rejected) {
            qCInfo(lcWizard) << "Rejected the new config, use the old!";
        }
        endAssistant(result);
        return;
    }
    // Held as a guard: a question below lets the event loop run, in which the account
    // may go.
    const QPointer<AccountState> newAccountState(applyAccountChanges());
    // The account is already saved at this point; without a folder manager only the folder is left
    // out.
    if (!FolderMan::instance()) {
        endAssistant(result);
        return;
    }
    const QString localFolder = FolderDefinition::prepareLocalPath(_tbWizard->localFolder());
    if (_tbWizard->field(QStringLiteral("TBSyncFromScratch")).toBool()) {
        startFromScratchThenAddFolder(newAccountState, localFolder);
    } else {
        addWizardFolder(newAccountState, localFolder);
    }
}

// Has the folder manager clear the local path, then adds the folder. If clearing fails the user is
// asked, and Retry calls this method again from the answer's callback, so the manager is fetched
// anew on each attempt.
void TamberlySetupWizard::startFromScratchThenAddFolder(
    const QPointer<AccountState> &accountState, const QString &localFolder)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        endAssistant(QDialog::Accepted);
        return;
    }
    if (folderMan->startFromScratch(localFolder)) {
        addWizardFolder(accountState, localFolder);
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = tr("Folder rename failed");
    request.text = tr("Cannot remove and back up the folder because the folder or a file in it is open in "
                      "another program. Please close the folder or file and hit retry or cancel the setup.");
    request.buttons = QStringList {tr("Retry"), tr("Abort")};
    // Index into the buttons above: 1 is Abort, so Escape counts as giving up and 0 in the
    // callback means Retry.
    request.escapeButton = 1;
    // Over the wizard, which stays until the answer: it ends with the set-up.
    UserPrompt::open(
        request, this,
        [this, accountState, localFolder](const QVariant &answer) {
            if (!UserPrompt::clicked(answer, 0)) {
                // Accepted even though no folder was added, because the account has been saved
                // already.
                endAssistant(QDialog::Accepted);
                return;
            }
            startFromScratchThenAddFolder(accountState, localFolder);
        },
        _tbWizard);
}

// Builds the definition from the wizard's choices and completes the folder in the callback. The
// wizard must stay open until then, since the callback still reads the selective sync and virtual
// file settings from it.
void TamberlySetupWizard::addWizardFolder(const QPointer<AccountState> &accountState, const QString &localFolder)
{
    auto *folderMan = FolderMan::instance();
    // The guard is null if the account state was deleted while the retry question was open.
    if (!folderMan || !accountState) {
        endAssistant(QDialog::Accepted);
        return;
    }
    qCInfo(lcWizard) << "Adding folder definition for" << localFolder << _remoteFolder;
    FolderDefinition folderDefinition;
    folderDefinition.localPath = localFolder;
    folderDefinition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
    folderDefinition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    // If the option is off, the mode keeps the definition's default.
    if (_tbWizard->useVirtualFileSync()) {
        folderDefinition.virtualFilesMode = bestAvailableVfsMode();
    }
    FolderMan::addFolder(
        accountState, folderDefinition, this,
        [this, folderDefinition, localFolder](Folder *folder) {
            // folder can be null, and then there is no journal or pin state to write to.
            if (folder) {
                // The option alone is not enough: a definition whose mode ended up as Vfs::Off
                // gets no pin state.
                if (folderDefinition.virtualFilesMode != Vfs::Off && _tbWizard->useVirtualFileSync()) {
                    folder->setRootPinState(PinState::OnlineOnly);
                }
                folder->journalDb().setSelectiveSyncList(
                    SyncJournalDb::SelectiveSyncBlackList, _tbWizard->selectiveSyncBlacklist());
                // The entry "/" stands for the root and so covers every path below it. With the
                // box ticked the whitelist is left untouched.
                if (!_tbWizard->isConfirmBigFolderChecked()) {
                    // No folder of the server is held back for a confirmation.
                    folder->journalDb().setSelectiveSyncList(
                        SyncJournalDb::SelectiveSyncWhiteList, QStringList() << QStringLiteral("/"));
                }
            }
            _tbWizard->appendToConfigurationLog(
                tr("<font color=\"green\"><b>Local sync folder %1 successfully created!</b></font>").arg(localFolder));
            endAssistant(QDialog::Accepted);
        },
        _tbWizard);
}

// The dialog is always closed as Accepted, and the real result travels in the signal. The cast is
// needed because done() is protected in QWizard but public in QDialog; being virtual, it still
// runs the wizard's version.
void TamberlySetupWizard::endAssistant(int result)
{
    // Closes the dialog: its finished signal schedules this controller's deletion.
    static_cast<QDialog *>(_tbWizard)->done(QDialog::Accepted);
    // The controller is still alive here because its deletion was only scheduled.
    emit tamberlyWizardDone(result);
}

// Ends the set-up with the account alone. The disconnect must come before close(), which rejects
// the dialog: slotAssistantFinished() would otherwise handle that as a cancelled set-up and report
// a second result.
void TamberlySetupWizard::slotSkipFolderConfiguration()
{
    applyAccountChanges();

    disconnect(_tbWizard, &TamberlyWizard::basicSetupFinished, this, &TamberlySetupWizard::slotAssistantFinished);
    _tbWizard->close();
    emit tamberlyWizardDone(QDialog::Accepted);
}

// Moves the account out of the wizard into the account manager and returns its state. Call it once
// per set-up: afterwards the wizard holds a fresh, empty account, and a second call would save
// that one.
AccountState *TamberlySetupWizard::applyAccountChanges()
{
    AccountPtr newAccount = _tbWizard->account();

    // Nothing the wizard does later may change the account that is being saved.
    _tbWizard->setAccount(AccountManager::createAccount());

    // The certificate the user trusted during the set-up stays trusted for the account,
    // for the same host and kinds of error, so that its first connection does not ask again.
    const QString host = newAccount->url().host(QUrl::FullyDecoded);
    for (const auto &certificate : newAccount->approvedCerts()) {
        QList<QSslError::SslError> kinds;
        // Approvals are looked up per host and certificate and come back as plain integers, hence
        // the conversion to Qt's error type.
        for (const int kind : CertificateApprovals::approvedKinds(newAccount->url().host(), certificate)) {
            kinds.append(QSslError::SslError(kind));
        }
        SslApprovalScopes::add(*newAccount, certificate, host, kinds);
    }
    // From here on the account asks like every account does (the wizard's handler asks
    // for a server that is not an account yet).
    newAccount->setSslErrorHandler(new SslDialogErrorHandler);

    // Approvals and error handler are set before this point, so the manager receives an account
    // that is fully prepared.
    auto *manager = AccountManager::instance();
    auto *newState = manager->addAccount(newAccount);
    // Saved before any folder is added, which is why the later folder steps can stop without
    // losing the account.
    manager->save(true);
    return newState;
}

} // namespace TBK
