// The account's services, the part of the account built on the network jobs: the
// user id lookup and plain requests, its app password in the keychain, file locks,
// end-to-end encryption, the connectors that follow the server's capabilities, and
// direct editing. The account core below the jobs never includes them.

#include "account/account.h"

#include "account/abstractcredentials.h"
#include "account/directeditor.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "networkjobs/jsonapijob.h"
#include "networkjobs/lockfilejob.h"
#include "networkjobs/simpleapijob.h"
#include "networkjobs/simplenetworkjob.h"
#include "services/clientstatusreporting.h"
#include "services/ocsuserstatusconnector.h"
#include "services/pushnotifications.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>

#include <qt5keychain/keychain.h>

namespace TBK {

// At this threshold debug messages stay off unless logging rules enable them; info messages and
// warnings are shown.
Q_LOGGING_CATEGORY(lcAccountServices, "pellaris.sync.account", QtInfoMsg)

namespace {
// Appended to the user name in appPasswordKey, so the app password gets a keychain entry of its
// own: "ann" becomes "ann_app-password".
const QString appPasswordC = QStringLiteral("_app-password");
const QString appTokenPathC = QStringLiteral("/ocs/v2.php/core/apppassword");
} // namespace

// ---- requests ----

void Account::slotCredentialsFetched()
{
    // With a known id, credentialsFetched goes out at once, inside this call. Otherwise it follows
    // later, when the reply to the lookup arrives, so listeners must cope with both timings.
    if (!_davUser.isEmpty()) {
        qCDebug(lcAccountServices) << "User id already fetched.";
        emit credentialsFetched(_credentials.get());
        return;
    }

    qCDebug(lcAccountServices) << "User id not set. Fetch it.";
    // The job takes a shared reference to the account, so the account must already be held by a
    // shared pointer when this runs.
    auto job = new JsonApiJob(sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int statusCode) {
        // 100 is the OCS v1 code for success, not an HTTP status. The id sits at ocs.data.id; if a
        // level is missing, the chain yields an empty string rather than an error.
        if (statusCode == 100) {
            const auto newUser = json.object()
                                     .value(QStringLiteral("ocs"))
                                     .toObject()
                                     .value(QStringLiteral("data"))
                                     .toObject()
                                     .value(QStringLiteral("id"))
                                     .toString();
            // Saving and renaming are announced only for a real change. An empty id in the reply
            // equals a still empty _davUser and so triggers neither signal.
            if (newUser != _davUser) {
                _davUser = newUser;
                emit wantsAccountSaved(this);
                emit prettyNameChanged();
            }
        } else {
            qCWarning(lcAccountServices) << "Could not fetch user id. Login will probably not work.";
        }
        // Emitted after a failed lookup too, so that whoever waits for the credentials can go on;
        // _davUser may still be empty at that point.
        emit credentialsFetched(_credentials.get());
    });
    job->start();
}

// The request is already started when the job is returned, so a caller should connect to its
// signals straight away, before control goes back to the event loop.
SimpleNetworkJob *Account::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    auto job = new SimpleNetworkJob(sharedFromThis());
    job->startRequest(verb, url, req, data);
    return job;
}

// ---- owned services ----

ClientSideEncryption *Account::e2e()
{
    // Created on first use and kept from then on. Callers get a plain pointer to an object the
    // account still owns, so they must not delete it.
    if (!_e2e) {
        _e2e.reset(new ClientSideEncryption);
    }
    return _e2e.get();
}

// These deleters are defined here because the service types are complete in this file. Deleting
// through a mere forward declaration would be undefined behaviour if the type has a destructor of
// its own.
void Account::ServiceDeleter::operator()(ClientSideEncryption *e2e) const
{
    delete e2e;
}

void Account::ServiceDeleter::operator()(ClientStatusReporting *reporting) const
{
    delete reporting;
}

void Account::ServiceDeleter::operator()(PushNotifications *pushNotifications) const
{
    delete pushNotifications;
}

// ---- app password ----

// Written, read and deleted under one key: the credentials' user name.
static QString appPasswordKey(const Account &account)
{
    const auto credentials = account.credentials();
    // Without credentials there is no user name to build a key from; writeAppPasswordOnce and
    // deleteAppPassword take the empty result as the sign to stop.
    if (!credentials) {
        return QString();
    }
    return AbstractCredentials::keychainKey(account.url().toString(), credentials->user() + appPasswordC, account.id());
}

// The answer comes asynchronously through appPasswordRetrieved. A keychain job deletes itself
// after it has finished, unless told otherwise, so the pointer is not kept.
void Account::retrieveAppPassword()
{
    const QString key = appPasswordKey(*this);
    auto job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    // With the fallback off, a system without a usable keychain makes the job fail instead of
    // resorting to unencrypted settings. The write and delete jobs use the same setting.
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        auto readJob = qobject_cast<QKeychain::ReadPasswordJob *>(incoming);
        QString password;
        // A read error, a missing entry and an empty entry all end the same way: password stays
        // empty and is still emitted, so listeners get an answer in each case.
        if (readJob && readJob->error() == QKeychain::NoError && !readJob->binaryData().isEmpty()) {
            password = QString::fromUtf8(readJob->binaryData());
        }
        emit appPasswordRetrieved(password);
    });
    job->start();
}

// The checks come before _wroteAppPassword is set, so a call that arrives too early, without an
// id, a password or credentials, does not use up the one write. After that, only deleteAppPassword
// makes another write possible.
void Account::writeAppPasswordOnce(QString appPassword)
{
    if (_wroteAppPassword) {
        return;
    }
    // Without an id or a password there is nothing to name or to keep.
    if (id().isEmpty() || appPassword.isEmpty()) {
        return;
    }
    const QString key = appPasswordKey(*this);
    if (key.isEmpty()) {
        return;
    }

    // Taken from the start of the write, not its end: every request that goes through asks
    // again, and on a busy machine dozens went through before the keyring answered the first,
    // each queueing one more write of the same password (a failed write is not retried either).
    _wroteAppPassword = true;
    auto job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    // UTF-8, as it is read back: Latin-1 would store '?' for any other character, a password that no longer works.
    job->setBinaryData(appPassword.toUtf8());
    // The result is only logged; the flag stays set whether the write worked or not.
    connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job *incoming) {
        if (incoming->error() != QKeychain::NoError) {
            qCWarning(lcAccountServices) << "Unable to store appPassword in keychain" << incoming->errorString();
        } else {
            qCInfo(lcAccountServices) << "appPassword stored in keychain";
        }
    });
    job->start();
}

void Account::deleteAppPassword()
{
    const QString key = appPasswordKey(*this);
    if (key.isEmpty()) {
        qCDebug(lcAccountServices) << "appPassword is empty";
        return;
    }

    auto job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *incoming) {
        if (incoming->error() == QKeychain::NoError) {
            qCInfo(lcAccountServices) << "appPassword deleted from keychain";
        } else if (incoming->error() == QKeychain::EntryNotFound) {
            // Nothing to delete leaves the keychain in the wanted state, so this is logged as
            // information and not as a warning.
            qCInfo(lcAccountServices) << "no appPassword entry found";
        } else {
            qCWarning(lcAccountServices) << "Unable to delete appPassword from keychain" << incoming->errorString();
        }
        // Cleared whatever the result, so that a new password can be stored after this one. Until
        // the job finishes the flag keeps its old value, and a write asked for in between is
        // dropped if it was set.
        _wroteAppPassword = false;
    });
    job->start();
}

// Removes the token on the server only; the local keychain entry is the business of
// deleteAppPassword.
void Account::deleteAppToken()
{
    // An OCS request on the server itself: a path below the WebDAV root would
    // name a user file, which must never be deleted for this.
    auto job = new SimpleApiJob(sharedFromThis(), appTokenPathC);
    job->setVerb(SimpleApiJob::Verb::Delete);
    connect(job, &SimpleApiJob::resultReceived, this, [this](int httpCode) {
        // Success is 200 here, whereas the v1 user lookup above tests for 100: the two OCS
        // versions number their results differently.
        if (httpCode == 200) {
            qCInfo(lcAccountServices) << "AppToken for user: " << displayName() << " has been removed.";
        } else {
            qCWarning(lcAccountServices) << "AppToken remove failed for user: " << displayName()
                                         << " with code: " << httpCode;
        }
    });
    job->start();
}

// ---- file locks ----

void Account::setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash,
    const QString &localSyncPath, SyncJournalDb *const journal, const SyncFileItem::LockStatus lockStatus,
    const SyncFileItem::LockOwnerType lockOwnerType)
{
    // operator[] adds an empty list for a path not seen before. The list holds the lock states
    // currently being requested for that path.
    auto &lockStatusJobInProgress = _lockStatusChangeInprogress[serverRelativePath];
    // Only a repeat of the same state is refused, and without any signal to the caller. A lock and
    // an unlock of "/a.txt" may both be under way, but a second lock is dropped while the first
    // one runs.
    if (lockStatusJobInProgress.contains(lockStatus)) {
        qCWarning(lcAccountServices) << "Already running a job with lockStatus:"
                                     << QMetaEnum::fromType<SyncFileItem::LockStatus>().valueToKey(lockStatus)
                                     << " for: " << serverRelativePath;
        return;
    }
    // Recorded before the job starts, so a repeated call already finds it. Both result handlers
    // must take it out again, or this state could never be requested again for the path.
    lockStatusJobInProgress.push_back(lockStatus);

    auto job = new LockFileJob(sharedFromThis(), journal, serverRelativePath, remoteSyncPathWithTrailingSlash,
        localSyncPath, lockStatus, lockOwnerType);
    connect(job, &LockFileJob::finishedWithoutError, this, [this, serverRelativePath, lockStatus]() {
        // Removed before the signal goes out, so a slot that reacts to it can request the same
        // change again at once. The error handler keeps the same order.
        removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
        emit lockFileSuccess();
    });
    connect(job, &LockFileJob::finishedWithError, this,
        [lockStatus, serverRelativePath, this](
            const int httpErrorCode, const QString &errorString, const QString &lockOwnerName) {
            removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
            emit lockFileError(
                lockFileErrorMessage(httpErrorCode, lockStatus, serverRelativePath, errorString, lockOwnerName));
        });
    job->start();
}

QString Account::lockFileErrorMessage(int httpErrorCode, SyncFileItem::LockStatus lockStatus,
    const QString &serverRelativePath, const QString &errorString, const QString &lockOwnerName)
{
    // Drops the leading slash for display: "/docs/a.txt" is shown as "docs/a.txt". The path must
    // therefore begin with one, or its first letter is lost.
    const auto shownPath = serverRelativePath.mid(1);
    // 423 is HTTP "Locked". It is tested before the kind of operation because naming the lock's
    // owner explains a failed lock and a failed unlock alike.
    if (httpErrorCode == 423) {
        // Passing both values to one arg() call fills the places in a single pass, so a file name
        // that itself contains "%2" is left as it is.
        return tr("File %1 is already locked by %2.").arg(shownPath, lockOwnerName);
    }
    if (lockStatus == SyncFileItem::LockedItem) {
        return tr("Lock operation on %1 failed with error %2").arg(shownPath, errorString);
    }
    return tr("Unlock operation on %1 failed with error %2").arg(shownPath, errorString);
}

void Account::removeLockStatusChangeInprogress(
    const QString &serverRelativePath, const SyncFileItem::LockStatus lockStatus)
{
    const auto foundLockStatusJobInProgress = _lockStatusChangeInprogress.find(serverRelativePath);
    if (foundLockStatusJobInProgress == _lockStatusChangeInprogress.end()) {
        return;
    }
    // The opposite state may still be in progress for this path, so the entry goes only when its
    // list is empty; otherwise the map would keep growing with finished paths.
    foundLockStatusJobInProgress->removeAll(lockStatus);
    if (foundLockStatusJobInProgress->isEmpty()) {
        _lockStatusChangeInprogress.erase(foundLockStatusJobInProgress);
    }
}

SyncFileItem::LockStatus Account::fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    // A file whose record cannot be read counts as unlocked. The answer comes from the local
    // journal, without asking the server.
    if (journal->getFileRecord(folderRelativePath, &record) && record._lockInfo._locked) {
        return SyncFileItem::LockedItem;
    }
    return SyncFileItem::UnlockedItem;
}

bool Account::fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    if (journal->getFileRecord(folderRelativePath, &record) && record.isValid()) {
        // Only a lock taken by a user, and by this very user, qualifies. Locks of another owner
        // type are refused even if the owner id matches.
        return record._lockInfo._lockOwnerType == SyncFileItem::UserLock && record._lockInfo._lockOwnerId == davUser();
    }
    return false;
}

// ---- connectors ----

void Account::trySetupPushNotifications()
{
    // Stop the timer to prevent parallel set-up attempts.
    _pushNotificationsReconnectTimer.stop();

    // An empty set of types means the server offers no push notifications. The timer is already
    // stopped by then, so no further retry is pending.
    if (_capabilities.availablePushNotifications() == PushNotificationTypes()) {
        return;
    }
    qCInfo(lcAccountServices) << "Try to setup push notifications";

    // The object and its connections are made once and reused by later attempts. Connecting again
    // on each attempt would run the handlers several times per signal.
    if (!_pushNotifications) {
        _pushNotifications.reset(new PushNotifications(this, this));

        connect(_pushNotifications.get(), &PushNotifications::ready, this, [this]() {
            _pushNotificationsReconnectTimer.stop();
            emit pushNotificationsReady(this);
        });

        const auto disablePushNotifications =
            [this]() {
                qCInfo(lcAccountServices)
                    << "Disable push notifications object because authentication failed or connection lost";
                if (!_pushNotifications) {
                    return;
                }
                // The disabled signal depends on the object not being ready, but the retry below
                // is scheduled in either case.
                if (!_pushNotifications->isReady()) {
                    emit pushNotificationsDisabled(this);
                }
                // Starting a running timer would begin its interval anew, so a series of failures
                // could keep pushing the retry back.
                if (!_pushNotificationsReconnectTimer.isActive()) {
                    _pushNotificationsReconnectTimer.start();
                }
            };

        connect(_pushNotifications.get(), &PushNotifications::connectionLost, this, disablePushNotifications);
        connect(_pushNotifications.get(), &PushNotifications::authenticationFailed, this, disablePushNotifications);
    }
    // Runs on each attempt, for a new object as well as an existing one, and after the handlers
    // are connected, so that no early result is missed.
    _pushNotifications->setup();
}

void Account::setPushNotificationsReconnectInterval(int interval)
{
    // In milliseconds, as QTimer counts.
    _pushNotificationsReconnectTimer.setInterval(interval);
}

PushNotifications *Account::pushNotifications() const
{
    // Null until trySetupPushNotifications has found the capability and created the object; the
    // account keeps ownership.
    return _pushNotifications.get();
}

void Account::setupUserStatusConnector()
{
    // Each call replaces the connector. The account lets go of the old one, which lives on only if
    // someone else still holds the shared pointer from userStatusConnector().
    _userStatusConnector = QSharedPointer<OcsUserStatusConnector>::create(sharedFromThis());
    connect(_userStatusConnector.data(), &UserStatusConnector::userStatusFetched, this,
        [this](const UserStatus &) { emit userStatusChanged(); });
    connect(_userStatusConnector.data(), &UserStatusConnector::serverUserStatusChanged, this,
        &Account::serverUserStatusChanged);
    connect(
        _userStatusConnector.data(), &UserStatusConnector::messageCleared, this, [this] { emit userStatusChanged(); });

    // Comes last, so that the connections above are in place when the first status arrives.
    _userStatusConnector->fetchUserStatus();
}

QSharedPointer<UserStatusConnector> Account::userStatusConnector() const
{
    return _userStatusConnector;
}

void Account::trySetupClientStatusReporting()
{
    // When the server withdraws the capability, the reporter is destroyed and reportClientStatus
    // silently does nothing. While it stays enabled, repeated calls keep the existing reporter.
    if (!_capabilities.isClientStatusReportingEnabled()) {
        _clientStatusReporting.reset();
        return;
    }
    if (!_clientStatusReporting) {
        _clientStatusReporting.reset(new ClientStatusReporting(this));
    }
}

void Account::reportClientStatus(const ClientStatusReportingStatus status) const
{
    if (_clientStatusReporting) {
        _clientStatusReporting->reportClientStatus(status);
    }
}

// ---- direct editing ----

void Account::fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag)
{
    // Both values are only tested for being present: the request goes to the fixed path below, not
    // to directEditingURL, and the ETag is not compared.
    if (directEditingURL.isEmpty() || directEditingETag.isEmpty()) {
        return;
    }
    // The editors are fetched anew for every capabilities update, which replaces the list.
    // Not a child of the account: the job holds a reference to it.
    auto job = new JsonApiJob(sharedFromThis(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing"));
    connect(job, &JsonApiJob::jsonReceived, this, &Account::slotDirectEditingRecieved);
    job->start();
}

void Account::slotDirectEditingRecieved(const QJsonDocument &json)
{
    // Missing or wrongly typed levels turn into empty objects, so an unexpected reply ends with no
    // editors added.
    const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const auto editors = data.value(QStringLiteral("editors")).toObject();

    for (const auto &editorKey : editors.keys()) {
        const auto editor = editors.value(editorKey).toObject();

        const QString id = editor.value(QStringLiteral("id")).toString();
        const QString name = editor.value(QStringLiteral("name")).toString();

        // An editor without an id or a name is skipped, and the remaining ones are still read.
        if (!id.isEmpty() && !name.isEmpty()) {
            const auto mimeTypes = editor.value(QStringLiteral("mimetypes")).toArray();
            const auto optionalMimeTypes = editor.value(QStringLiteral("optionalMimetypes")).toArray();

            // Owned by the account and freed when the capabilities are replaced.
            auto directEditor = new DirectEditor(id, name, this);

            for (const auto &mimeType : mimeTypes) {
                // MIME types are plain ASCII, so the conversion to Latin-1 loses nothing.
                directEditor->addMimetype(mimeType.toString().toLatin1());
            }
            for (const auto &optionalMimeType : optionalMimeTypes) {
                directEditor->addOptionalMimetype(optionalMimeType.toString().toLatin1());
            }

            _capabilities.addDirectEditor(directEditor);
        }
    }
}

} // namespace TBK
