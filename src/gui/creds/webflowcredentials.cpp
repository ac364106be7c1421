#include "creds/webflowcredentials.h"

#include "creds/webflowcredentialsdialog.h"

#include "account/account.h"
#include "networkjobs/determineauthtypejob.h"
#include "utility.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>

namespace TBK {

Q_LOGGING_CATEGORY(lcWebFlowCredentials, "pellaris.sync.credentials.webflow", QtInfoMsg)

namespace {
/// One re-login runs at a time: a dialog and a browser login for each account that needs
/// one, all at once, would bury the user (an imported settings file may bring many). The
/// others wait, in the order they asked, until the one that runs ends.
struct SignInTurns
{
    QPointer<WebFlowCredentials> current;
    QList<QPointer<WebFlowCredentials>> waiting;
};

SignInTurns &signInTurns()
{
    static SignInTurns turns;
    return turns;
}
} // namespace

WebFlowCredentials::WebFlowCredentials()
{
    connect(this, &HttpCredentials::passwordNotKept, this, &WebFlowCredentials::slotPasswordNotKept);
}

WebFlowCredentials::WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate,
    const QSslKey &key, const QList<QSslCertificate> &caCertificates)
    : HttpCredentials(user, password)
{
    _clientSslCertificate = certificate;
    _clientSslKey = key;
    _clientCaCertificates = caCertificates;
    connect(this, &HttpCredentials::passwordNotKept, this, &WebFlowCredentials::slotPasswordNotKept);
}

WebFlowCredentials::~WebFlowCredentials()
{
    if (_askDialog) {
        _askDialog->disconnect(this);
        _askDialog->deleteLater();
    }
    endSignInTurn();
}

void WebFlowCredentials::endSignInTurn()
{
    auto &turns = signInTurns();
    turns.waiting.removeAll(this);
    // Guarded pointers of credentials gone meanwhile are null: they are skipped.
    turns.waiting.removeAll(nullptr);
    if (turns.current && turns.current != this) {
        return;
    }
    turns.current.clear();
    if (turns.waiting.isEmpty()) {
        return;
    }
    // The turn is taken now, so that no later request comes before; the dialog is made
    // from the event loop, not inside the end of the one before. Credentials signed out
    // before then have given the turn on (endSignIn) and make nothing.
    turns.current = turns.waiting.takeFirst();
    QMetaObject::invokeMethod(turns.current.data(), &WebFlowCredentials::takeSignInTurn, Qt::QueuedConnection);
}

void WebFlowCredentials::takeSignInTurn()
{
    if (signInTurns().current == this) {
        askFromUser();
    }
}

void WebFlowCredentials::endSignIn()
{
    auto &turns = signInTurns();
    turns.waiting.removeAll(this);
    if (turns.current != this) {
        return;
    }
    // Not a cancellation the account hears of: it is signed out or gone already.
    closeDialogQuietly();
    endSignInTurn();
}

void WebFlowCredentials::closeDialogQuietly()
{
    if (auto *dialog = _askDialog.data()) {
        dialog->disconnect(this);
        dialog->close();
        dialog->deleteLater();
    }
    _askDialog.clear();
}

WebFlowCredentialsDialog *WebFlowCredentials::reloginDialog() const
{
    return _askDialog.data();
}

void WebFlowCredentials::setAccount(Account *account)
{
    // Credentials made with a user name keep it: every keychain read takes the user name
    // from the account's settings, which know it only once it is stored there.
    const QString user = _user;
    HttpCredentials::setAccount(account);
    if (_account && !user.isEmpty() && _account->credentialSetting(QStringLiteral("user")).toString().isEmpty()) {
        _account->setCredentialSetting(QStringLiteral("user"), user);
    }
}

QString WebFlowCredentials::authType() const
{
    return QStringLiteral("webflow");
}

QNetworkAccessManager *WebFlowCredentials::createQNAM() const
{
    auto *qnam = HttpCredentials::createQNAM();
    connect(qnam, &QNetworkAccessManager::finished, this, &WebFlowCredentials::slotFinished);
    return qnam;
}

void WebFlowCredentials::slotFinished(QNetworkReply *reply)
{
    // A request that went through with the app password: keep it for the remote-wipe check.
    // The user's own login password is in the keychain once already and never goes there
    // a second time.
    if (reply->error() == QNetworkReply::NoError && _account && _ready && !_password.isEmpty() && holdsAppPassword()) {
        _account->writeAppPasswordOnce(_password);
    }
}

void WebFlowCredentials::slotPasswordNotKept(const QString &errorString)
{
    // An app password the keychain could not take is gone at the next start, and every
    // start would make one more on the server: this one is revoked there at once (while
    // it still authenticates the request), and the account waits for the keychain.
    qCWarning(lcWebFlowCredentials) << "The app password could not be stored in the keychain, revoking it:"
                                    << errorString;
    if (_account) {
        _account->deleteAppToken();
    }
    _password.clear();
    _ready = false;
    // No clearing of the access cache here: in Qt 5 that ends the request just sent.
    _fetchErrorString = errorString.isEmpty() ? tr("The keychain refused the app password.") : errorString;
    emit fetched();
}

void WebFlowCredentials::forgetSensitiveData()
{
    // Signed out: a sign-in that waits or runs is not wanted any more. A login finished
    // in its window would not sign the account in again, only hold the next one up.
    endSignIn();
    HttpCredentials::forgetSensitiveData();
}

void WebFlowCredentials::askFromUser()
{
    if (!_account) {
        emit asked();
        return;
    }
    auto &turns = signInTurns();
    if (turns.current && turns.current != this) {
        if (!turns.waiting.contains(this)) {
            qCInfo(lcWebFlowCredentials) << "Another account is signing in; the sign-in of" << _account->url()
                                         << "waits for it";
            turns.waiting.append(this);
        }
        return;
    }
    turns.current = this;
    if (_askDialog || _findingAuthType) {
        // This sign-in runs already (or its server is still being asked, also from before
        // a sign-out): its one window is the one to answer.
        if (_askDialog) {
            _askDialog->raise();
            _askDialog->activateWindow();
        }
        return;
    }
    emit askingUser();
    // Not a child of these credentials: the job holds the account, which owns them, and
    // may hold it last (an account removed meanwhile) when it deletes itself.
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis());
    _findingAuthType = true;
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        _findingAuthType = false;
        // Signed out or removed meanwhile: the turn has gone on, and no window comes.
        if (signInTurns().current != this || !_account) {
            return;
        }
        // A server with the old login page gets it in the embedded web view, where there is
        // one; the dialog falls back to the browser login flow otherwise.
        const bool useFlow2 = type != DetermineAuthTypeJob::WebViewFlow;
        auto *dialog = new WebFlowCredentialsDialog(_account->sharedFromThis(), useFlow2);
        _askDialog = dialog;
        if (dialog->webLoginView()) {
            dialog->setLoginUrl(
                QUrl(Utility::trailingSlashPath(_account->url().toString()) + QStringLiteral("index.php/login/flow")));
        }
        dialog->setInfoText(
            tr("You have been logged out of your account %1 at %2. Please login again.")
                .arg(dialog->shortened(_account->prettyName()), dialog->shortened(_account->url().toDisplayString())));
        connect(dialog, &WebFlowCredentialsDialog::urlCatched, this,
            &WebFlowCredentials::slotAskFromUserCredentialsProvided);
        connect(dialog, &WebFlowCredentialsDialog::onClose, this, &WebFlowCredentials::slotAskFromUserCancelled);
        dialog->show();
    });
    qCDebug(lcWebFlowCredentials) << "User needs to reauth!";
    job->start();
}

void WebFlowCredentials::slotAskFromUserCredentialsProvided(
    const QString &user, const QString &pass, const QString &host)
{
    Q_UNUSED(host)
    qCInfo(lcWebFlowCredentials) << "Obtained a new password";
    _user = user;
    _password = pass;
    _ready = true;
    _passwordInKeychain = false;
    // The login flow issued it, also where a login password was held before.
    setHoldsAppPassword(true);
    persist();
    emit asked();
    // Closing it here is not a cancellation: asked was emitted once already.
    closeDialogQuietly();
    endSignInTurn();
}

void WebFlowCredentials::slotAskFromUserCancelled()
{
    qCDebug(lcWebFlowCredentials) << "User cancelled reauth!";
    emit asked();
    if (_askDialog) {
        _askDialog->deleteLater();
    }
    _askDialog.clear();
    endSignInTurn();
}

} // namespace TBK
