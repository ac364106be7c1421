/*
 * Posts an account's app password to the server's wipe check and acts on the answer. A confirmed
 * wipe runs the installed folder wipe, gathers its reports, deletes the account and, if all
 * reports were good, posts the success report; any other answer is handled as invalid credentials.
 * The two reply pointers and the collecting flag double as the "busy" state that holds back
 * self-deletion, so the order in which they are set and cleared matters. The password is kept
 * after the check because the success report sends the same token.
 */
#include "accounts/remotewipe.h"

#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"

#include "account/account.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcRemoteWipe, "pellaris.gui.remotewipe", QtInfoMsg)

namespace {
// One handler shared by all instances, empty until setFolderWipe() is called; as a local static it
// is constructed on first use, whatever the order of static initialisation.
RemoteWipe::FolderWipe &folderWipeRef()
{
    static RemoteWipe::FolderWipe wipe;
    return wipe;
}

// An answer is read only up to this size; the expected one is a few bytes.
constexpr qint64 maxReplySize = 64 * 1024;

// The expected answers are a few bytes; a server that sends more is not listened to.
void abortWhenTooLarge(QNetworkReply *reply)
{
    // Exactly 65536 bytes still pass, one more aborts. Aborting makes the reply finish with an
    // error, so the finished slots run as usual and an oversized check answer can't order a wipe.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > maxReplySize) {
            reply->abort();
        }
    });
}

// Picks the most telling cause first: an error text the server put in its JSON wins over the
// network error, since a failed HTTP request can carry such a body too. The server's text is
// escaped before it reaches the log.
void logReplyProblem(QNetworkReply *reply, const QByteArray &body, const QString &endpoint)
{
    QJsonParseError parseError {};
    const auto json = QJsonDocument::fromJson(body, &parseError).object();
    if (json.value(QStringLiteral("error")).isString()) {
        qCWarning(lcRemoteWipe) << "Server error:" << json.value(QStringLiteral("error")).toString().toHtmlEscaped();
    } else if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcRemoteWipe) << "Error reaching the" << endpoint << "endpoint:" << reply->errorString();
    } else if (parseError.error != QJsonParseError::NoError) {
        qCWarning(lcRemoteWipe) << "The" << endpoint << "answer is not JSON:" << parseError.errorString();
    } else {
        qCWarning(lcRemoteWipe) << "The" << endpoint << "answer lacks the expected fields";
    }
}
} // namespace

RemoteWipe::RemoteWipe(const AccountPtr &account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // checkJobSlot() reads this flag right after deleting the account, so the success report goes
    // out only if the removal has been signalled by then.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *state) {
        if (state && state->account() == _account) {
            _accountRemoved = true;
        }
    });
    if (_account) {
        connect(_account.data(), &Account::appPasswordRetrieved, this, &RemoteWipe::startCheckJobWithAppPassword);
    }
}

RemoteWipe::~RemoteWipe() = default;

void RemoteWipe::setFolderWipe(FolderWipe wipe)
{
    folderWipeRef() = std::move(wipe);
}

void RemoteWipe::releaseWhenIdle()
{
    _ownerGone = true;
    deleteIfIdle();
}

void RemoteWipe::deleteIfIdle()
{
    if (_ownerGone && !_networkReplyCheck && !_networkReplySuccess && !_collectingWipeResults) {
        deleteLater();
    }
}

QNetworkRequest RemoteWipe::wipeRequest(const QString &path) const
{
    QUrl url = QUrl(_account->url().toString());
    // Joins the paths with a single slash, keeping a server's subdirectory: "/cloud" and "/cloud/"
    // both give "/cloud/index.php/core/wipe/check". The path passed in must start with "/", as its
    // first character is dropped in the second case.
    url.setPath(url.path().endsWith(QLatin1Char('/')) ? url.path() + path.mid(1) : url.path() + path);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setSslConfiguration(_account->getOrCreateSslConfig());
    // The token is the credential: it goes nowhere but the account's own server.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QByteArray RemoteWipe::tokenBody() const
{
    // Every byte outside the unreserved set is percent-encoded, so "&", "=", "+" and
    // non-ASCII characters of the password reach the server unchanged.
    return QByteArrayLiteral("token=") + QUrl::toPercentEncoding(_appPassword);
}

void RemoteWipe::startCheckJobWithAppPassword(const QString &password)
{
    if (password.isEmpty() || !_account) {
        return;
    }
    if (_networkReplyCheck) {
        // One check at a time: the answer of the running one decides.
        qCInfo(lcRemoteWipe) << "A wipe check is already running for" << _account->displayName();
        return;
    }
    _appPassword = password;
    _networkReplyCheck = _networkManager.post(wipeRequest(QStringLiteral("/index.php/core/wipe/check")), tokenBody());
    // The manager is reused for later checks; the unique connection keeps the SSL handler from
    // being called once per check made so far.
    connect(&_networkManager, &QNetworkAccessManager::sslErrors, _account.data(), &Account::slotHandleSslErrors,
        Qt::UniqueConnection);
    connect(_networkReplyCheck.data(), &QNetworkReply::finished, this, &RemoteWipe::checkJobSlot);
    abortWhenTooLarge(_networkReplyCheck);
}

// Any doubt ends without a wipe: a network error, a body that isn't JSON (also one cut off at the
// size limit) or a missing field leaves the wipe flag false, and the account goes the way of
// invalid credentials.
void RemoteWipe::checkJobSlot()
{
    QNetworkReply *reply = _networkReplyCheck;
    if (!reply) {
        return;
    }
    const QByteArray body = reply->read(maxReplySize);
    QJsonParseError parseError {};
    const auto json = QJsonDocument::fromJson(body, &parseError).object();
    bool wipe = false;

    if (reply->error() != QNetworkReply::NoError || parseError.error != QJsonParseError::NoError) {
        logReplyProblem(reply, body, QStringLiteral("token"));
    } else if (json.contains(QStringLiteral("wipe"))) {
        // Only a JSON true counts: toBool() turns "true" in quotes or the number 1 into false.
        wipe = json.value(QStringLiteral("wipe")).toBool();
    }

    // The state of this very account, not of another with the same display name.
    AccountStatePtr accountState;
    for (const auto &state : AccountManager::instance()->accounts()) {
        if (state->account() == _account) {
            accountState = state;
        }
    }

    if (!accountState) {
        qCWarning(lcRemoteWipe) << "The account of the wipe check is gone";
    } else if (wipe) {
        qCInfo(lcRemoteWipe) << "The server ordered a wipe of" << _account->displayName();
        _account->setRemoteWipeRequested_HACK();
        // Opened before the signal and the handler run, because reports are accepted only while
        // this is set; the counters start afresh for this wipe.
        _collectingWipeResults = true;
        _wipeReports = 0;
        _allFoldersWiped = true;
        emit authorized(accountState.data());
        if (const auto &wipeFolders = folderWipeRef()) {
            AccountState *state = accountState.data();
            wipeFolders(state, [this, state](bool dataWiped) { notifyServerSuccessJob(state, dataWiped); });
        }
        _collectingWipeResults = false;
        // The count is needed because the other flag starts as true: with no report at all it
        // would pass for success. Reports of true, false, true give a count of 3 but no success.
        const bool wiped = _wipeReports > 0 && _allFoldersWiped;
        if (_wipeReports == 0) {
            qCWarning(lcRemoteWipe) << "No folder manager reported the wipe of" << _account->displayName();
        }
        // The server turns the wiped app password away and revokes it once the wipe is
        // reported: no revocation of its own (which could only fail and alarm the user).
        AccountManager::instance()->deleteAccountKeepingAppPassword(accountState.data());
        // The account is deleted and the change saved even if some folder could not be removed;
        // that only withholds the report to the server.
        AccountManager::instance()->save(true);
        accountState.reset();
        if (wiped && _accountRemoved && !_successReported) {
            _successReported = true;
            _networkReplySuccess =
                _networkManager.post(wipeRequest(QStringLiteral("/index.php/core/wipe/success")), tokenBody());
            connect(
                _networkReplySuccess.data(), &QNetworkReply::finished, this, &RemoteWipe::notifyServerSuccessJobSlot);
            abortWhenTooLarge(_networkReplySuccess);
        } else if (!wiped) {
            qCWarning(lcRemoteWipe) << "Not every local folder of" << _account->displayName()
                                    << "was removed; no success report";
        }
    } else {
        accountState->handleInvalidCredentials();
    }

    // Cleared only now: if the account state lets go of this object while the account is being
    // deleted, the pending check keeps it alive until the success request has been posted and
    // takes over that role.
    _networkReplyCheck.clear();
    reply->deleteLater();
    deleteIfIdle();
}

void RemoteWipe::notifyServerSuccessJob(AccountState *accountState, bool dataWiped)
{
    if (!accountState || accountState->account() != _account) {
        return;
    }
    if (!_collectingWipeResults) {
        // A report outside an authorized wipe of this object stands for nothing.
        qCInfo(lcRemoteWipe) << "Ignoring a wipe report outside a wipe of" << _account->displayName();
        return;
    }
    ++_wipeReports;
    // One failed folder settles the outcome; later good reports can't turn it back.
    _allFoldersWiped = _allFoldersWiped && dataWiped;
}

// The answer only has to be valid JSON, its content isn't looked at. A failure is logged and not
// retried, and listeners are told that the report finished either way.
void RemoteWipe::notifyServerSuccessJobSlot()
{
    QNetworkReply *reply = _networkReplySuccess;
    if (!reply) {
        return;
    }
    const QByteArray body = reply->read(maxReplySize);
    QJsonParseError parseError {};
    QJsonDocument::fromJson(body, &parseError);
    if (reply->error() != QNetworkReply::NoError || parseError.error != QJsonParseError::NoError) {
        logReplyProblem(reply, body, QStringLiteral("success"));
    } else {
        qCInfo(lcRemoteWipe) << "Reported the wipe of" << _account->displayName();
    }
    // Must be cleared before deleteIfIdle(), which would otherwise still see a pending request and
    // leave the object undeleted.
    _networkReplySuccess.clear();
    reply->deleteLater();
    emit successReportFinished();
    deleteIfIdle();
}

} // namespace TBK
