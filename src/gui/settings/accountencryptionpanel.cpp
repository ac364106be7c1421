// End-to-end encryption on an account page; see accountencryptionpanel.h.

#include "settings/accountencryptionpanel.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/updatee2eefolderusersmetadatajob.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "utility.h"
#include "vfs.h"

#include <KMessageWidget>

#include <QAction>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPointer>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

namespace TBK {

// The account page's category: the panel's lines were the page's and stay findable there.
Q_DECLARE_LOGGING_CATEGORY(lcAccountSettings)

namespace {
// Dynamic property that holds an action's id. Actions are found again by this id and not by their
// text, which is translated and may contain a user id.
const char accountEncryptionPanelActionIdProperty[] = "id";
const QString accountEncryptionPanelEnableId = QStringLiteral("enable_encryption");
const QString accountEncryptionPanelDisableId = QStringLiteral("disable_encryption");
const QString accountEncryptionPanelDisplayMnemonicId = QStringLiteral("display_mnemonic");
// Followed by the user id: one action per user whose certificate changed.
const QString accountEncryptionPanelAcceptCertificatePrefix = QStringLiteral("accept_certificate:");
// Followed by the user id: takes that user out of the folder that listed the changed certificate.
const QString accountEncryptionPanelRemoveUserPrefix = QStringLiteral("remove_user:");
} // namespace

// Shared by all panels of the process. While it is set, displayMnemonic() hands the dialog to it
// instead of running the dialog itself.
std::function<void(QDialog *)> AccountEncryptionPanel::_mnemonicDialogHook;

// The page is the QObject parent, so the panel ends with it. Nothing is connected to the account
// yet; initializeE2eEncryption() does that.
AccountEncryptionPanel::AccountEncryptionPanel(AccountState *accountState, KMessageWidget *message, QWidget *page)
    : QObject(page)
    , _accountState(accountState)
    , _message(message)
    , _page(page)
{ }

void AccountEncryptionPanel::setMnemonicDialogHook(std::function<void(QDialog *)> hook)
{
    _mnemonicDialogHook = std::move(hook);
}

// Returns the message's action with this id, or adds a new one. An action that is found keeps its
// old text. Callers that connect a lambda need the created flag: Qt::UniqueConnection does not
// work for lambdas, so connecting again on each call would run the lambda several times per click.
QAction *AccountEncryptionPanel::addActionToEncryptionMessage(
    const QString &text, const QString &actionId, bool *created)
{
    auto *message = _message;
    if (created) {
        *created = false;
    }
    for (auto *action : message->actions()) {
        if (action->property(accountEncryptionPanelActionIdProperty) == actionId) {
            return action;
        }
    }
    if (created) {
        *created = true;
    }
    auto *action = new QAction(text, this);
    if (!actionId.isEmpty()) {
        action->setProperty(accountEncryptionPanelActionIdProperty, actionId);
    }
    message->addAction(action);
    return action;
}

// Does nothing when no action has the id. One match is enough, because
// addActionToEncryptionMessage() reuses an action instead of adding a second one with the same id.
void AccountEncryptionPanel::removeActionFromEncryptionMessage(const QString &actionId)
{
    auto *message = _message;
    for (auto *action : message->actions()) {
        if (action->property(accountEncryptionPanelActionIdProperty).toString() == actionId) {
            message->removeAction(action);
            // Deleted later and not at once, since the action's own triggered signal may still be
            // on the call stack.
            action->deleteLater();
            return;
        }
    }
}

// Puts the message into its state before set-up, with the one action that starts it. Used at the
// start and again by resetE2eEncryption() after the keys were forgotten.
void AccountEncryptionPanel::initializeE2eEncryptionSettingsMessage()
{
    auto *message = _message;
    message->setMessageType(KMessageWidget::Information);
    message->setText(Text::tr("This account supports end-to-end encryption"));
    message->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/black/state-info.svg")));
    // Stays hidden until checkClientSideEncryptionState() finds that the server offers encryption,
    // or until another state shows the message.
    message->hide();
    auto *action = addActionToEncryptionMessage(Text::tr("Set up encryption"), accountEncryptionPanelEnableId);
    connect(
        action, &QAction::triggered, this, &AccountEncryptionPanel::e2eEncryptionGenerateKeys, Qt::UniqueConnection);
}

// Connects the panel to the account's encryption object and picks the first state of the message.
// With a mnemonic at hand the account is ready; otherwise set-up is offered and an initialization
// is started that may load keys but not generate them. Without an account or an encryption object
// nothing happens.
void AccountEncryptionPanel::initializeE2eEncryption()
{
    if (!_accountState || !_accountState->account()) {
        return;
    }
    const auto account = _accountState->account();
    auto *e2e = account->e2e();
    if (!e2e) {
        return;
    }
    // Connected before initialize() is called below, so that its result cannot be missed. Being
    // unique, the connection stays single when this method runs again.
    connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionPanel::possiblyUnblacklistE2EeFoldersAndRestartSync, Qt::UniqueConnection);
    connect(e2e, &ClientSideEncryption::userCertificateChanged, this,
        &AccountEncryptionPanel::showChangedUserCertificate, Qt::UniqueConnection);
    // Changes found before the panel was connected sent their signal to nobody here, so they are
    // fetched once. Their folder is not known at this point, hence the empty path, which gives the
    // general text and no action to remove the user.
    for (const auto &userId : e2e->usersWithChangedCertificate()) {
        showChangedUserCertificate(userId, QString());
    }
    if (!e2e->mnemonic.isEmpty()) {
        e2eEncryptionMnemonicReady();
        return;
    }
    initializeE2eEncryptionSettingsMessage();
    connect(e2e, &ClientSideEncryption::initializationFinished, this, [this, e2e] {
        // A public key without a mnemonic means that keys exist for the account but this device
        // cannot use them yet. The text then asks for the mnemonic instead of offering a first
        // set-up.
        if (!e2e->publicKey.isNull() && e2e->mnemonic.isEmpty()) {
            _message->setText(
                Text::tr("End-to-end encryption has been enabled on this account with another device.<br>It can be "
                         "enabled on this device by entering your mnemonic.<br>This will enable synchronisation of "
                         "existing encrypted folders."));
        }
    });
    // This run was not asked for by the user, so it may not generate keys.
    // e2eEncryptionGenerateKeys() gives that permission after a click.
    account->setE2eEncryptionKeysGenerationAllowed(false);
    e2e->initialize(account);
}

// Warns about one user whose certificate changed and offers the ways to settle it. An empty
// folderPath means the folder is unknown: the text stays general and only accepting is offered.
// Repeated reports for a user reuse that user's actions.
void AccountEncryptionPanel::showChangedUserCertificate(const QString &userId, const QString &folderPath)
{
    auto *message = _message;
    message->setMessageType(KMessageWidget::Warning);
    // The message widget can render rich text, so the user id and the path are escaped to appear
    // literally.
    message->setText(folderPath.isEmpty()
            ? Text::tr("The certificate of user %1 is not the one this computer knew for them. The encrypted folders "
                       "shared with them are not synced until you accept the new certificate.")
                  .arg(userId.toHtmlEscaped())
            : Text::tr(
                  "The certificate of user %1 in the encrypted folder \"%2\" is not the one this computer knew for "
                  "them. The folder is not synced until you accept the new certificate.")
                  .arg(userId.toHtmlEscaped(), folderPath.toHtmlEscaped()));
    message->show();
    // Remembered for the remove action below and for the choice in acceptChangedUserCertificate().
    // A report without a path leaves a folder noted earlier in place.
    if (!folderPath.isEmpty()) {
        _changedCertificateFolders.insert(userId, folderPath);
    }
    bool created = false;
    auto *action = addActionToEncryptionMessage(Text::tr("Accept the new certificate of %1").arg(userId),
        accountEncryptionPanelAcceptCertificatePrefix + userId, &created);
    // Only a new action is connected; a second report for the same user would otherwise open the
    // question twice per click.
    if (created) {
        connect(action, &QAction::triggered, this, [this, userId] { acceptChangedUserCertificate(userId); });
    }
    if (!folderPath.isEmpty()) {
        auto *remove = addActionToEncryptionMessage(Text::tr("Remove %1 from the folder").arg(userId),
            accountEncryptionPanelRemoveUserPrefix + userId, &created);
        // The folder is looked up at the click and not captured here, so that a later report
        // naming another folder for this user takes effect although the action is not connected
        // again.
        if (created) {
            connect(remove, &QAction::triggered, this,
                [this, userId] { removeUserWithChangedCertificate(userId, _changedCertificateFolders.value(userId)); });
        }
    }
}

// Asks before a changed certificate is trusted. The answer is the index of the button: 0 accepts,
// 1 cancels, and 2, present only when the folder is known, removes the user from the folder
// instead. The work is done in the callback, once the user has answered.
void AccountEncryptionPanel::acceptChangedUserCertificate(const QString &userId)
{
    const auto account = _accountState ? _accountState->account() : AccountPtr();
    if (!account || !account->e2e()) {
        return;
    }
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    request.title = Text::tr("Accept a changed certificate");
    request.text =
        Text::tr("Accept the new certificate of %1 only if %1 told you that they set up end-to-end encryption "
                 "again. Otherwise the server may have replaced it, and it could read every file encrypted "
                 "for the folders shared with %1 from now on.")
            .arg(userId);
    request.buttons = QStringList {Text::tr("Accept the new certificate"), Text::tr("Cancel")};
    // Index 1 is Cancel, so Escape leaves the certificate unaccepted and the actions in the
    // message.
    request.escapeButton = 1;
    // Taking the user out is offered in the same choice: accepting first would let a sync
    // encrypt pending files for that key before the user got to remove them.
    const QString folderPath = _changedCertificateFolders.value(userId);
    if (!folderPath.isEmpty()) {
        request.text += QLatin1Char('\n') +
            Text::tr("You can also remove %1 from the folder \"%2\" without accepting the certificate.")
                .arg(userId, folderPath);
        // Appended last, so that accept and cancel keep the indexes 0 and 1 whether or not this
        // button is there.
        request.buttons << Text::tr("Remove %1 from the folder").arg(userId);
    }
    // The account may go while the box is open: looked at again once answered.
    const QPointer<AccountState> accountState(_accountState);
    UserPrompt::open(
        request, this,
        [this, accountState, userId, folderPath](const QVariant &answer) {
            if (!accountState || !accountState->account()->e2e()) {
                return;
            }
            // Button 2 exists only if folderPath was not empty. The captured path is used, so the
            // folder removed from is the one the user read in the question.
            if (UserPrompt::clicked(answer, 2)) {
                removeUserWithChangedCertificate(userId, folderPath);
                return;
            }
            if (!UserPrompt::clicked(answer, 0)) {
                return;
            }
            const auto account = accountState->account();
            QString error;
            // On failure the user's actions stay in the message, so the choice can be made again.
            if (!account->e2e()->acceptChangedUserCertificate(account, userId, &error)) {
                UserPrompt::notify(UserPrompt::Kind::Warning, Text::tr("Warning"), error, _page);
                return;
            }
            changedCertificateDecided(userId);
            // The certificate may have held back several folders, so each folder of this account
            // is scheduled and not only the one that was reported.
            if (auto *folderMan = FolderMan::instance()) {
                for (auto *folder : folderMan->map()) {
                    if (folder->accountState() == accountState) {
                        folderMan->scheduleFolder(folder);
                    }
                }
            }
        },
        _page);
}

// Clears what the message holds about a user, after the certificate was accepted or the user was
// removed. The encryption object must have dropped the user from its list first, because that list
// decides below whether the warning may end.
void AccountEncryptionPanel::changedCertificateDecided(const QString &userId)
{
    const auto account = _accountState ? _accountState->account() : AccountPtr();
    removeActionFromEncryptionMessage(accountEncryptionPanelAcceptCertificatePrefix + userId);
    removeActionFromEncryptionMessage(accountEncryptionPanelRemoveUserPrefix + userId);
    _changedCertificateFolders.remove(userId);
    // The warning ends with the last open case: if two users have changed certificates and one is
    // settled, the list still holds the other and the message keeps its text.
    if (account && account->e2e() && account->e2e()->usersWithChangedCertificate().isEmpty()) {
        _message->setMessageType(KMessageWidget::Positive);
        _message->setText(Text::tr("End-to-end encryption has been enabled for this account"));
    }
}

// Takes the user out of an encrypted folder without accepting the certificate. The path is matched
// to a folder synced here, whose journal the job needs, and the result is handled when the job
// reports back.
void AccountEncryptionPanel::removeUserWithChangedCertificate(const QString &userId, const QString &folderPath)
{
    const auto account = _accountState ? _accountState->account() : AccountPtr();
    if (!account || !account->e2e()) {
        return;
    }
    // Both sides are compared without a leading slash: "/Docs/Secret/" becomes "Docs/Secret", and
    // a sync root "/Docs/" becomes "Docs/".
    const QString path = Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderPath));
    // Guarded, because the folder may be removed from the program before the job finishes.
    QPointer<Folder> folder;
    if (auto *folderMan = FolderMan::instance()) {
        for (auto *candidate : folderMan->map()) {
            const QString root = Utility::noLeadingSlashPath(candidate->remotePathTrailingSlash());
            // The slash added to the path makes whole names match. "Docs/Secret/" starts with
            // "Docs/", and so does the root itself as "Docs/", while "Docs2/Secret/" does not.
            if (candidate->accountState() == _accountState && QString(path + QLatin1Char('/')).startsWith(root)) {
                folder = candidate;
            }
        }
    }
    if (path.isEmpty() || !folder) {
        UserPrompt::notify(UserPrompt::Kind::Warning, Text::tr("Warning"),
            Text::tr("%1 could not be removed from the folder \"%2\": it is not synced on this computer.")
                .arg(userId, folderPath),
            _page);
        return;
    }
    // The folder stays blocked while this runs: nothing in it is encrypted for the changed
    // certificate, which is read only to be left out of the folder's next document.
    auto *job = new UpdateE2eeFolderUsersMetadataJob(account, &folder->journalDb(), folder->remotePath(),
        UpdateE2eeFolderUsersMetadataJob::RemoveFolderUser, path, userId, QSslCertificate(), this);
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this,
        [this, account, folder, userId, folderPath](int code, const QString &message) {
            // Any code but 200 is a failure: the certificate stays listed as changed and the
            // actions stay in the message, so the user can try again.
            if (code != 200) {
                UserPrompt::notify(UserPrompt::Kind::Warning, Text::tr("Warning"),
                    Text::tr("%1 could not be removed from the folder \"%2\": %3").arg(userId, folderPath, message));
                return;
            }
            // Must come before changedCertificateDecided(), which reads the list of users that are
            // still open.
            account->e2e()->dismissChangedUserCertificate(userId);
            changedCertificateDecided(userId);
            // Only this folder was changed, so only it is scheduled, and only if it still exists.
            if (folder && FolderMan::instance()) {
                FolderMan::instance()->scheduleFolder(folder);
            }
        });
    job->start();
}

// Shows the message when the server's capabilities include client-side encryption. It does not
// hide a message that is already visible.
void AccountEncryptionPanel::checkClientSideEncryptionState()
{
    if (!_accountState || !_accountState->account()) {
        return;
    }
    const auto account = _accountState->account();
    const bool available = account->capabilities().clientSideEncryptionAvailable();
    qCInfo(lcAccountSettings) << "Account" << account->displayName() << "Client Side Encryption" << available;
    if (available) {
        _message->show();
    }
}

// Starts the set-up the user asked for, from the message's action or from the question in
// canEncryptOrDecrypt(). The outcome arrives in e2eEncryptionInitializationFinished().
void AccountEncryptionPanel::e2eEncryptionGenerateKeys()
{
    const auto account = _accountState->account();
    auto *e2e = account->e2e();
    // Unique, so that a second click before the first run ends does not have its result handled
    // twice.
    connect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionPanel::e2eEncryptionInitializationFinished, Qt::UniqueConnection);
    // Both permissions are set before initialize(), which is the call they are meant for. The one
    // to ask for the mnemonic is withdrawn when the run has finished.
    account->setE2eEncryptionKeysGenerationAllowed(true);
    account->setAskUserForMnemonic(true);
    e2e->initialize(account);
}

// Ends a set-up started by the user. An empty mnemonic means it did not succeed or was given up;
// the message then keeps its set-up action for another try.
void AccountEncryptionPanel::e2eEncryptionInitializationFinished(bool isNewMnemonicGenerated)
{
    const auto account = _accountState->account();
    auto *e2e = account->e2e();
    // Serves one run only: a later initialization that the user did not start must not be treated
    // as a finished set-up. The next click connects it again.
    disconnect(e2e, &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionPanel::e2eEncryptionInitializationFinished);
    if (!e2e->mnemonic.isEmpty()) {
        removeActionFromEncryptionMessage(accountEncryptionPanelEnableId);
        e2eEncryptionMnemonicReady();
        // Shown only for a mnemonic that was just generated; one that the user entered is already
        // known to them.
        if (isNewMnemonicGenerated) {
            // A new mnemonic is the one thing the user must note down now.
            displayMnemonic(e2e->mnemonic);
        }
    }
    // Withdrawn after success and failure alike, so that later initializations do not ask for the
    // mnemonic unprompted.
    account->setAskUserForMnemonic(false);
}

// Puts the message into its ready state, at the start when a mnemonic is stored and after a
// successful set-up. It can run more than once, so the actions are connected only when they were
// just created.
void AccountEncryptionPanel::e2eEncryptionMnemonicReady()
{
    bool created = false;
    auto *disable =
        addActionToEncryptionMessage(Text::tr("Disable encryption"), accountEncryptionPanelDisableId, &created);
    if (created) {
        // The account is fetched at the click, so the action acts on the one the account state
        // holds then.
        connect(disable, &QAction::triggered, this, [this] { disableEncryptionForAccount(_accountState->account()); });
    }
    auto *display =
        addActionToEncryptionMessage(Text::tr("Display mnemonic"), accountEncryptionPanelDisplayMnemonicId, &created);
    if (created) {
        // The mnemonic is read when the user asks, never kept in the connection.
        connect(
            display, &QAction::triggered, this, [this] { displayMnemonic(_accountState->account()->e2e()->mnemonic); });
    }
    auto *message = _message;
    message->setMessageType(KMessageWidget::Positive);
    message->setText(Text::tr("End-to-end encryption has been enabled for this account"));
    message->setIcon(Theme::createColorAwareIcon(QStringLiteral(":/client/theme/lock.svg")));
    message->show();
}

// Shows the mnemonic in a modal dialog and returns after it is closed, or after the hook returns
// if one is set.
void AccountEncryptionPanel::displayMnemonic(const QString &mnemonic)
{
    // Not on the stack: the page goes, and the dialog with it, when the account goes while
    // the dialog is open (a remote wipe); deleted a second time, it crashed the program.
    const QPointer<QDialog> dialog(new QDialog(_page));
    auto &widget = *dialog;
    widget.setObjectName(QStringLiteral("Dialog"));
    widget.resize(588, 131);
    widget.setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    widget.setSizeGripEnabled(false);
    auto *grid = new QGridLayout(&widget);
    auto *layout = new QVBoxLayout;
    layout->setSpacing(7);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    auto *label = new QLabel(&widget);
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label);
    layout->addSpacerItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *lineEdit = new QLineEdit(&widget);
    lineEdit->setObjectName(QStringLiteral("lineEdit"));
    layout->addWidget(lineEdit);
    auto *buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok, &widget);
    layout->addWidget(buttonBox);
    grid->addLayout(layout, 0, 0);
    connect(buttonBox, &QDialogButtonBox::accepted, &widget, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, &widget, &QDialog::reject);

    widget.setWindowTitle(Text::tr("End-to-end encryption mnemonic"));
    label->setText(
        Text::tr("To protect your Cryptographic Identity, we encrypt it with a mnemonic of 12 dictionary "
                 "words. Please note these down and keep them safe. They will be needed to add other devices "
                 "to your account (like your mobile phone or laptop)."));
    QFont monoFont(QStringLiteral("Monospace"));
    monoFont.setStyleHint(QFont::TypeWriter);
    lineEdit->setFont(monoFont);
    lineEdit->setText(mnemonic);
    // Read-only but still selectable; the text is selected below, ready to be copied.
    lineEdit->setReadOnly(true);
    lineEdit->setStyleSheet(QStringLiteral("QLineEdit{ color: black; background: lightgrey; border-style: inset;}"));
    lineEdit->selectAll();
    lineEdit->setAlignment(Qt::AlignCenter);
    const QFont font(QString(), 0);
    QFontMetrics fm(font);
    lineEdit->setFixedWidth(fm.horizontalAdvance(mnemonic));
    widget.resize(widget.sizeHint());
    // With a hook no event loop is started here, so the hook decides how long the dialog lives
    // before it is deleted below.
    if (_mnemonicDialogHook)
        _mnemonicDialogHook(dialog);
    else
        dialog->exec();
    // If the page took the dialog with it while it was open, data() is null and deleting null does
    // nothing.
    delete dialog.data();
}

// Asks, then has the keys of this account forgotten. The message and the local files are not
// touched here: resetE2eEncryption() handles them when the encryption object reports that the
// sensitive data is gone.
void AccountEncryptionPanel::disableEncryptionForAccount(const AccountPtr &account) const
{
    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Question;
    request.title = Text::tr("Disable end-to-end encryption");
    // The program's own markup: the line break is meant; the user's name is escaped.
    request.text = Text::tr("Disable end-to-end encryption for %1?").arg(account->davUser().toHtmlEscaped());
    request.informativeText =
        Text::tr("Removing end-to-end encryption will remove locally-synced files that are encrypted.<br>Encrypted "
                 "files will remain on the server.");
    request.textFormat = Qt::RichText;
    request.buttons = QStringList {Text::tr("OK"), Text::tr("Cancel")};
    request.buttonRoles = {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Reject};
    // Index 1 is Cancel, so Escape keeps encryption on.
    request.escapeButton = 1;
    // Not OK as the default: Enter would remove the encrypted files of this computer.
    request.deletingButton = 0;
    // The box goes with the page, and the page with its account.
    const QPointer<AccountState> accountState(_accountState);
    UserPrompt::open(
        request, this,
        [this, accountState, account](const QVariant &answer) {
            // The account state may have ended or hold another account by now. Then the answer no
            // longer fits what was asked, and nothing is forgotten.
            if (!UserPrompt::clicked(answer, 0) || !accountState || accountState->account() != account) {
                return;
            }
            auto *e2e = account->e2e();
            // forgetSensitiveData removes the private key, certificate and mnemonic from the
            // credential store, so the keys are gone from this device, not only from memory.
            connect(e2e, &ClientSideEncryption::sensitiveDataForgotten, this,
                &AccountEncryptionPanel::resetE2eEncryption, Qt::UniqueConnection);
            // Started after the connection above is made, so that a signal sent during this call
            // still reaches resetE2eEncryption().
            e2e->forgetSensitiveData(account);
        },
        _page);
}

// Runs once the keys are forgotten: the message goes back to offering set-up, and the encrypted
// files synced to this computer are removed for each folder of the account.
void AccountEncryptionPanel::resetE2eEncryption()
{
    auto *message = _message;
    // actions() returns a list of its own, so taking actions out of the message does not disturb
    // the loop.
    for (auto *action : message->actions()) {
        message->removeAction(action);
        action->deleteLater();
    }
    message->setText(QString());
    message->setIcon(QIcon());
    // Hides the message as well; the check that follows shows it again if the server still offers
    // encryption.
    initializeE2eEncryptionSettingsMessage();
    checkClientSideEncryptionState();

    const auto account = _accountState->account();
    // Local files are removed only when the mnemonic is really gone. If one is still held,
    // encryption is still usable here and the files stay.
    if (account->e2e()->mnemonic.isEmpty()) {
        if (auto *folderMan = FolderMan::instance()) {
            for (auto *folder : folderMan->map()) {
                if (folder->accountState() == _accountState) {
                    folder->removeLocalE2eFiles();
                }
            }
        }
    }
}

// Tells whether a subfolder can be encrypted now. It requires a last sync that succeeded, a
// mnemonic on this device and an empty local directory, checked in that order. The first condition
// that fails is explained to the user and gives false; only a missing folder is refused silently.
bool AccountEncryptionPanel::canEncryptOrDecrypt(const FolderStatusModel::SubFolderInfo *info)
{
    if (!info || !info->_folder) {
        return false;
    }
    const auto status = info->_folder->syncResult().status();
    // Two outcomes get a text of their own; any other status, such as a sync still running, keeps
    // the request to wait.
    if (status != SyncResult::Success) {
        QString text = Text::tr("Please wait for the folder to sync before trying to encrypt it.");
        if (status == SyncResult::Problem) {
            text = Text::tr("The folder has a minor sync problem. Encryption of this folder will be possible once it "
                            "has synced successfully");
        } else if (status == SyncResult::Error) {
            text = Text::tr("The folder has a sync error. Encryption of this folder will be possible once it has "
                            "synced successfully");
        }
        UserPrompt::notify(UserPrompt::Kind::Information, QString(), text, _page);
        return false;
    }
    const auto account = _accountState->account();
    if (!account->e2e() || account->e2e()->mnemonic.isEmpty()) {
        UserPrompt::Request request;
        request.kind = UserPrompt::Kind::Question;
        request.text =
            Text::tr("End-to-end encryption is not configured on this device. Once it is configured, you will "
                     "be able to encrypt this folder.\nWould you like to set up end-to-end encryption?");
        request.buttons = QStringList {Text::tr("OK"), Text::tr("Cancel")};
        request.escapeButton = 1;
        UserPrompt::open(
            request, this,
            [this](const QVariant &answer) {
                if (UserPrompt::clicked(answer, 0)) {
                    e2eEncryptionGenerateKeys();
                }
            },
            _page);
        // The question is answered later, so this attempt ends here even if the user agrees. After
        // the set-up the folder has to be chosen for encryption again.
        return false;
    }
    const QDir dir(info->_folder->path() + info->_path);
    // Hidden and system entries count too: a directory that holds nothing but a dot file is still
    // refused, although it may look empty in a file manager.
    if (!dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty()) {
        UserPrompt::notify(UserPrompt::Kind::Information, QString(),
            Text::tr("You cannot encrypt a folder with contents, please remove the files.\nWait for the new sync, then "
                     "encrypt it."),
            _page);
        return false;
    }
    return true;
}

// Asks for confirmation before a subfolder is encrypted; encryptSubfolder() does the work after
// the answer.
void AccountEncryptionPanel::markSubfolderEncrypted(FolderStatusModel::SubFolderInfo *folderInfo)
{
    if (!canEncryptOrDecrypt(folderInfo)) {
        return;
    }
    // Copied out, since the model may have dropped or rebuilt folderInfo when the answer comes.
    // The folder is kept by its alias and looked up again for the same reason.
    const auto fileId = folderInfo->_fileId;
    const auto path = folderInfo->_path;
    const auto alias = folderInfo->_folder->alias();
    // Selects only which warning is shown. The buttons, and what happens after the answer, are the
    // same in both cases.
    const bool cfApi =
        folderInfo->_folder->virtualFilesEnabled() && folderInfo->_folder->vfs().mode() == Vfs::WindowsCfApi;

    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::Warning;
    // The program's own markup: the line break and the bold warning are meant.
    request.textFormat = Qt::RichText;
    if (cfApi) {
        request.text = Text::tr("End-to-end Encryption with Virtual Files");
        request.informativeText =
            Text::tr("You seem to have the Virtual Files feature enabled on this folder. At the moment, it is "
                     "not possible to implicitly download virtual files that are end-to-end encrypted. To get "
                     "the best experience with virtual files and end-to-end encryption, make sure the "
                     "encrypted folder is marked with \"Make always available locally\".");
    } else {
        request.text = Text::tr("End-to-end Encryption");
        // Rich text treats a newline as a plain space, so the one in the translated text is turned
        // into a line break tag.
        request.informativeText =
            Text::tr("This will encrypt your folder and all files within it. These files will no longer be "
                     "accessible without your encryption mnemonic key. \n<b>This process is not reversible. "
                     "Are you sure you want to proceed?</b>")
                .replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    }
    request.buttons = QStringList {Text::tr("Encrypt folder"), Text::tr("Do not encrypt folder")};
    request.buttonRoles = {UserPrompt::ButtonRole::Accept, UserPrompt::ButtonRole::Reject};
    request.escapeButton = 1;
    UserPrompt::open(request, this, [this, fileId, path, alias](const QVariant &answer) {
        if (UserPrompt::clicked(answer, 0)) {
            encryptSubfolder(alias, path, fileId);
        }
    });
}

// Starts the job that encrypts the folder on the server. The alias is resolved anew, because the
// folder may have been removed while the question was open.
void AccountEncryptionPanel::encryptSubfolder(const QString &alias, const QString &path, const QByteArray &fileId)
{
    auto *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!folder) {
        qCWarning(lcAccountSettings) << "Could not encrypt folder because folder" << alias << "does not exist anymore";
        UserPrompt::notify(UserPrompt::Kind::Warning, Text::tr("Encryption failed"),
            Text::tr("Could not encrypt folder because the folder does not exist anymore"), _page);
        return;
    }
    QString p = path;
    // The job gets the path without its final slash, "Docs/Secret" for "Docs/Secret/".
    if (p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    auto *job =
        new EncryptFolderJob(_accountState->account(), &folder->journalDb(), p, p, folder->remotePath(), fileId, this);
    // The folder and the path as it was passed in, slash included, travel on the job, so that
    // encryptFolderFinished() can name them in its signal.
    job->setProperty("folder", QVariant::fromValue(folder));
    job->setProperty("path", path);
    connect(job, &EncryptFolderJob::finished, this, [this, job](int status) { encryptFolderFinished(job, status); });
    job->start();
}

void AccountEncryptionPanel::encryptFolderFinished(EncryptFolderJob *job, int status)
{
    qCInfo(lcAccountSettings) << "Current folder encryption status code:" << status;
    if (!job->errorString().isEmpty()) {
        // Without parent and without an event loop of its own: the account, and this panel
        // with its page, may go while the user reads it (a remote wipe), and a box run here
        // returned into a panel that was gone. The server's answer needs no reply.
        UserPrompt::notify(UserPrompt::Kind::Warning, Text::tr("Warning"), job->errorString());
    }
    const auto folder = job->property("folder").value<Folder *>();
    const auto path = job->property("path").toString();
    job->deleteLater();
    // Sent after a failure as well, since the status is only logged here. A receiver must not take
    // the signal as proof that the folder is encrypted.
    emit subFolderEncryptionFinished(folder, path);
}

// Once the mnemonic is available, takes the encrypted folders noted for it off each sync folder's
// blacklist and syncs them again. It runs after every initialization until one brings a mnemonic.
void AccountEncryptionPanel::possiblyUnblacklistE2EeFoldersAndRestartSync()
{
    const auto account = _accountState->account();
    // Returning before the disconnect keeps the connection, so a later initialization gets another
    // chance.
    if (account->e2e()->mnemonic.isEmpty()) {
        return;
    }
    disconnect(account->e2e(), &ClientSideEncryption::initializationFinished, this,
        &AccountEncryptionPanel::possiblyUnblacklistE2EeFoldersAndRestartSync);
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return;
    }
    for (auto *folder : folderMan->map()) {
        if (folder->accountState() != _accountState) {
            continue;
        }
        bool ok = false;
        const auto foldersToRemoveFromBlacklist =
            folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, &ok);
        if (foldersToRemoveFromBlacklist.isEmpty()) {
            continue;
        }
        auto blackList = folder->journalDb().getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
        // After a failed read the list cannot be relied on, and writing it back could lose the
        // user's own choices. An empty list has nothing to take out.
        if (!ok || blackList.isEmpty()) {
            continue;
        }
        const auto blackListSize = blackList.size();
        for (const auto &pathToRemove : foldersToRemoveFromBlacklist) {
            blackList.removeAll(pathToRemove);
        }
        // An unchanged size means that nothing matched. With "A/" and "B/" blacklisted, removing
        // "B/" shrinks the list from 2 to 1 and goes on; removing "C/" leaves 2, and no sync is
        // started for it.
        if (blackList.size() == blackListSize) {
            continue;
        }
        if (folder->isBusy()) {
            // This folder waits for its sync to end; the walk goes on with the others.
            folderTerminateSyncAndUpdateBlackList(blackList, folder, foldersToRemoveFromBlacklist);
            continue;
        }
        updateBlackListAndScheduleFolderSync(blackList, folder, foldersToRemoveFromBlacklist);
    }
}

// Stores the shortened blacklist and starts a sync that uses it. The journal is fully written
// before the folder is scheduled, so that the sync finds the new lists.
void AccountEncryptionPanel::updateBlackListAndScheduleFolderSync(
    const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist) const
{
    folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    // Emptied because these paths are dealt with; otherwise the next walk would take them up
    // again.
    folder->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, {});
    for (const auto &pathToRemoteDiscover : foldersToRemoveFromBlacklist) {
        // Makes the next sync ask the server about these paths instead of relying on what the
        // journal holds for them.
        folder->journalDb().schedulePathForRemoteDiscovery(pathToRemoteDiscover);
    }
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->scheduleFolder(folder);
    }
}

// For a folder that is syncing: ends that sync and updates the lists only when it has finished, so
// that they do not change under a running sync.
void AccountEncryptionPanel::folderTerminateSyncAndUpdateBlackList(
    const QStringList &blackList, Folder *folder, const QStringList &foldersToRemoveFromBlacklist)
{
    const QString alias = folder->alias();
    // One waiting update per folder is enough. A second request is dropped, and the lists captured
    // by the first are the ones written.
    if (_terminatingFolders.contains(alias)) {
        qCWarning(lcAccountSettings) << "Folder " << alias << "is already terminating the sync.";
        return;
    }
    const QPointer<Folder> guard(folder);
    // The lists are captured by value, since the caller's copies are gone when the sync ends. The
    // connection is kept under the alias, which also marks the folder as terminating.
    _terminatingFolders.insert(alias, connect(folder, &Folder::syncFinished, this, [=] {
        // Taking the entry out clears the mark and ends the connection, so that later syncs of
        // this folder do not write the old lists again.
        QObject::disconnect(_terminatingFolders.take(alias));
        if (guard) {
            updateBlackListAndScheduleFolderSync(blackList, guard, foldersToRemoveFromBlacklist);
        }
    }));
    // A folder removed before its sync ends must not stay "terminating" for good.
    connect(folder, &QObject::destroyed, this, [this, alias] { QObject::disconnect(_terminatingFolders.take(alias)); });
    // Called last, so that a syncFinished sent during the call already finds its connection.
    folder->slotTerminateSync();
}

} // namespace TBK
