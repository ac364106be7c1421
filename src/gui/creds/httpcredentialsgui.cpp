#include "creds/httpcredentialsgui.h"

#include "account/account.h"
#include "base/userprompt.h"
#include "config/theme.h"
#include "networkjobs/determineauthtypejob.h"

#include <QDialog>
#include <QLoggingCategory>
#include <QTimer>

namespace TBK {

Q_LOGGING_CATEGORY(lcHttpCredentialsGui, "pellaris.sync.credentials.http.gui", QtInfoMsg)

HttpCredentialsGui::HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
    const QByteArray &clientCertPassword)
    : HttpCredentials(user, password, clientCertBundle, clientCertPassword)
{ }

void HttpCredentialsGui::askFromUser()
{
    // Out of the caller's stack: the caller may still be handling a reply.
    QTimer::singleShot(100, this, &HttpCredentialsGui::askFromUserAsync);
}

void HttpCredentialsGui::forgetSensitiveData()
{
    HttpCredentials::forgetSensitiveData();
    // Called when the account signs out or is removed. Its questions would take a password
    // for an account that asks for none: answered, they stored it and started the removed
    // account's connection checks again (the account lives on while anything still holds
    // it, a check that waits on a question among them).
    emit passwordQuestionsWithdrawn();
}

void HttpCredentialsGui::askFromUserAsync()
{
    if (!_account) {
        emit asked();
        return;
    }
    auto *job = new DetermineAuthTypeJob(_account->sharedFromThis(), this);
    connect(job, &DetermineAuthTypeJob::authType, this, [this](DetermineAuthTypeJob::AuthType type) {
        if (type == DetermineAuthTypeJob::Basic) {
            showDialog();
        } else {
            qCWarning(lcHttpCredentialsGui) << "Bad http auth type:" << type;
            emit asked();
        }
    });
    job->start();
}

void HttpCredentialsGui::showDialog()
{
    QString msg = tr("Please enter %1 password:<br><br>Username: %2<br>Account: %3<br>")
                      .arg(Theme::instance()->appNameGUI().toHtmlEscaped(), _user.toHtmlEscaped(),
                          _account->displayName().toHtmlEscaped());
    const QString reqTxt = requestAppPasswordText(_account);
    if (!reqTxt.isEmpty()) {
        msg += QStringLiteral("<br>") + reqTxt + QStringLiteral("<br>");
    }
    if (!_fetchErrorString.isEmpty()) {
        msg += QStringLiteral("<br>") +
            tr("Reading from keychain failed with error: \"%1\"").arg(_fetchErrorString.toHtmlEscaped()) +
            QStringLiteral("<br>");
    }

    UserPrompt::Request request;
    request.kind = UserPrompt::Kind::TextInput;
    request.secret = true;
    request.title = tr("Enter Password");
    request.text = msg;
    request.textFormat = Qt::RichText;
    request.defaultValue = _previousPassword;
    // Each question has its dialog (a second question while one is open opens another);
    // credentials that go first leave it without an answer to take.
    QDialog *dialog = UserPrompt::open(request, this, [this](const QVariant &answer) {
        if (answer.isValid()) {
            _password = answer.toString();
            _passwordInKeychain = false;
            _ready = true;
            persist();
        }
        emit asked();
    });
    if (dialog) {
        connect(this, &HttpCredentialsGui::passwordQuestionsWithdrawn, dialog, [this, dialog] {
            dialog->disconnect(this);
            dialog->hide();
            dialog->deleteLater();
        });
    }
}

QString HttpCredentialsGui::requestAppPasswordText(const Account *account)
{
    const int version = account->serverVersionInt();
    QString url = account->url().toString();
    if (url.endsWith(QLatin1Char('/'))) {
        url.chop(1);
    }
    if (version >= Account::makeServerVersion(13, 0, 0)) {
        url += QStringLiteral("/index.php/settings/user/security");
    } else if (version >= Account::makeServerVersion(12, 0, 0)) {
        url += QStringLiteral("/index.php/settings/personal#security");
    } else if (version >= Account::makeServerVersion(11, 0, 0)) {
        url += QStringLiteral("/index.php/settings/user/security#security");
    } else {
        return {};
    }
    return tr("<a href=\"%1\">Click here</a> to request an app password from the web interface.")
        .arg(url.toHtmlEscaped());
}

} // namespace TBK
