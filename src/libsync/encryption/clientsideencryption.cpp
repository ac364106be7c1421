/*
 * Sets up the end-to-end encryption keys of an account and keeps a record of folder metadata and
 * user certificates met before. initialize() starts a chain of asynchronous keychain reads and
 * server requests in which one reply starts the next step; entries missing locally send it to the
 * server, where a certificate is fetched or a new pair signed. The steps share certificate,
 * publicKey, privateKey, mnemonic and serverPublicKey, and initializationFinished ends the run.
 * The record is loaded before use, changed in copies and adopted once saving agrees, so older
 * metadata and changed certificates can be refused. The CMS functions sign and verify detached
 * signatures.
 */
#include "encryption/clientsideencryption.h"

#include "account/abstractcredentials.h"
#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/wordlist.h"
#include "networkjobs/jsonapijob.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QUrlQuery>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <qt5keychain/keychain.h>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcCseKeys, "pellaris.sync.clientsideencryption.keys", QtInfoMsg)

namespace TBK {

namespace {
// These suffixes are joined to the user name to form the names of the keychain entries. If one is
// changed, entries stored under the old name are no longer found and the next run treats them as
// missing.
const QString e2eCert = QStringLiteral("_e2e-certificate");
const QString e2ePrivate = QStringLiteral("_e2e-private");
const QString e2ePublic = QStringLiteral("_e2e-public");
const QString e2eMnemonic = QStringLiteral("_e2e-mnemonic");
// Added after the certificate suffix for the certificates of other users. For user bob this gives
// bob_e2e-certificate_sharing, which stays apart from bob_e2e-certificate.
const QString e2eSharing = QStringLiteral("_sharing");

// Reads back the account that readEntry() stored as a dynamic property. The keychain slots receive
// nothing but the job, so this is how the account reaches them; without the property the result is
// a null pointer, which the slots test for.
AccountPtr accountOf(QKeychain::Job *job)
{
    return job->property("account").value<AccountPtr>();
}

// Steps down through ocs and data. Qt turns a missing or wrongly typed level into an empty object,
// so a malformed reply reaches the callers as an empty value and needs no error path of its own.
QJsonObject ocsData(const QJsonDocument &json)
{
    return json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
}

// Returns the first CN of the subject, or an empty string if there is none or it cannot be
// converted. The name and the entry data belong to the certificate; only the UTF-8 buffer made by
// the conversion has to be freed here.
QString commonName(X509 *cert)
{
    X509_NAME *name = X509_get_subject_name(cert);
    // Starting at -1 searches from the first entry on. A negative result means that the subject
    // has no CN.
    const int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (index < 0) {
        return QString();
    }
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) {
        return QString();
    }
    // The length is passed on because a CN may hold a zero byte. The text behind it then stays in
    // the result, and a comparison with a user id fails instead of matching the shortened name.
    const QString result = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len);
    OPENSSL_free(utf8);
    return result;
}
} // namespace

// The result ends with a slash, so callers append the endpoint name directly. Version 2.0 or
// higher ends in api/v2/, version 1.2 in api/v1/; the v2.php part is fixed and has nothing to do
// with that choice. A null account is logged and gets the v1 path.
QString e2eeBaseUrl(const AccountPtr &account)
{
    if (!account) {
        qCWarning(lcCseKeys) << "Account must be not null!";
    }
    const bool v2 = account && account->capabilities().clientSideEncryptionVersion() >= 2.0;
    return QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/%1/")
        .arg(v2 ? QStringLiteral("v2") : QStringLiteral("v1"));
}

// The guard set by initialize() is cleared by the signal itself and not by the single exit paths.
// A new exit that does not emit initializationFinished would therefore leave later initialize()
// calls returning early.
ClientSideEncryption::ClientSideEncryption()
{
    // Connected first, so that a receiver may start the next run right away.
    connect(this, &ClientSideEncryption::initializationFinished, this, [this] { _initializing = false; });
}

ClientSideEncryption::~ClientSideEncryption() = default;

// Gives the one form of the passphrase from which the wrapping key is derived, for locking and
// unlocking alike: "Apple Tree" and "appletree" both become appletree. Only the space character is
// removed, so a tab or line break makes another passphrase. If this rule changes, private keys
// already wrapped can no longer be unlocked.
QString ClientSideEncryption::normalizedMnemonic(const QString &mnemonic)
{
    QString result = mnemonic;
    result.remove(QLatin1Char(' '));
    return result.toLower();
}

// Joins user and suffix, for example alice and _e2e-private to alice_e2e-private, and passes that
// on with the account's URL and id. Reading, writing and deleting the account's own entries all
// come through here, so that they meet the same entry. Without credentials the user part is empty.
QString ClientSideEncryption::keychainKey(const AccountPtr &account, const QString &suffix) const
{
    const QString user = account->credentials() ? account->credentials()->user() : QString();
    return AbstractCredentials::keychainKey(account->url().toString(), user + suffix, account->id());
}

// Starts a run or joins the one in progress: a second caller starts nothing and waits for the same
// signal. Two runs side by side would overwrite each other's keys while replies are pending. The
// account must not be null, as it is used without a test.
void ClientSideEncryption::initialize(const AccountPtr &account)
{
    if (_initializing) {
        qCInfo(lcCseKeys) << "Initialization already running; its end is reported to every caller";
        return;
    }
    qCInfo(lcCseKeys) << "Initializing";
    _initializing = true;
    // The number of refetches is counted per run, so a new run has its full number of tries again.
    _certificateRefetches = 0;
    if (!account->capabilities().clientSideEncryptionAvailable()) {
        qCInfo(lcCseKeys) << "No Client side encryption available on server.";
        emit initializationFinished();
        return;
    }
    fetchCertificateFromKeyChain(account);
}

// Starts one asynchronous read whose finished job is delivered to slot. That must be a SLOT()
// string with the parameter written as QKeychain::Job *, because this form of connect matches
// signatures as text at run time and a mistake there gives a warning, not a compile error.
void ClientSideEncryption::readEntry(const AccountPtr &account, const QString &suffix, const char *slot)
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setProperty("account", QVariant::fromValue(account));
    // Without a usable keychain the job shall fail rather than fall back to plain-text storage.
    // The same setting is made on each read, write and delete job.
    job->setInsecureFallback(false);
    job->setKey(keychainKey(account, suffix));
    connect(job, SIGNAL(finished(QKeychain::Job *)), this, slot);
    job->start();
}

// Starts one asynchronous write and returns before anything is stored. A failure is logged here;
// the caller learns the outcome through done, which may be empty. With this object as the context
// of the connection, done is not called after the object is gone.
void ClientSideEncryption::writeEntry(const AccountPtr &account, const QString &suffix, const QByteArray &data,
    bool text, std::function<void(bool ok)> done)
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(keychainKey(account, suffix));
    // The passphrase is read back with textData(), keys and certificates with binaryData(), and
    // the writing side has to choose the matching form.
    if (text) {
        job->setTextData(QString::fromUtf8(data));
    } else {
        job->setBinaryData(data);
    }
    connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job *finished) {
        if (finished->error() != QKeychain::NoError) {
            qCWarning(lcCseKeys) << "Keychain write failed:" << finished->errorString();
        }
        if (done) {
            done(finished->error() == QKeychain::NoError);
        }
    });
    job->start();
}

// First link of the local chain: the certificate or else the bare public key, then the private
// key, then the passphrase, then a check with the server. One read starts the next, so they never
// run side by side and a later slot finds the members that the earlier ones filled.
void ClientSideEncryption::fetchCertificateFromKeyChain(const AccountPtr &account)
{
    readEntry(account, e2eCert, SLOT(publicCertificateFetched(QKeychain::Job *)));
}

// Used when no readable certificate is stored. writeKeyPair() stores the public key before the
// server has signed anything, so a set-up that was cut off there leaves a public key without a
// certificate.
void ClientSideEncryption::fetchPublicKeyFromKeyChain(const AccountPtr &account)
{
    readEntry(account, e2ePublic, SLOT(publicKeyFetched(QKeychain::Job *)));
}

void ClientSideEncryption::publicCertificateFetched(QKeychain::Job *incoming)
{
    // The cast is valid because readEntry() connects these slots to ReadPasswordJob objects only.
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const AccountPtr account = accountOf(job);
    if (!account) {
        emit initializationFinished();
        return;
    }
    // A failed read and an empty entry are treated alike: the next source is tried and the run
    // goes on.
    if (job->error() != QKeychain::NoError || job->binaryData().isEmpty()) {
        fetchPublicKeyFromKeyChain(account);
        return;
    }
    certificate = QSslCertificate(job->binaryData(), QSsl::Pem);
    // Data that is not a PEM certificate gives a null object here and no error, hence the separate
    // test.
    if (certificate.isNull()) {
        fetchPublicKeyFromKeyChain(account);
        return;
    }
    publicKey = certificate.publicKey();
    qCInfo(lcCseKeys) << "Public key fetched from keychain";
    readEntry(account, e2ePrivate, SLOT(privateKeyFetched(QKeychain::Job *)));
}

// Takes the bare public key and goes on to the private key; certificate is not filled on this
// path. A missing, empty or unreadable entry moves the run to the server, whose 404 is what can
// lead to a new key pair.
void ClientSideEncryption::publicKeyFetched(QKeychain::Job *incoming)
{
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const AccountPtr account = accountOf(job);
    if (!account) {
        emit initializationFinished();
        return;
    }
    if (job->error() != QKeychain::NoError || job->binaryData().isEmpty()) {
        getPublicKeyFromServer(account);
        return;
    }
    // Parsed into a local variable first, so that an unreadable entry does not replace the
    // publicKey member.
    const QSslKey key(job->binaryData(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey);
    if (key.isNull()) {
        getPublicKeyFromServer(account);
        return;
    }
    publicKey = key;
    readEntry(account, e2ePrivate, SLOT(privateKeyFetched(QKeychain::Job *)));
}

void ClientSideEncryption::privateKeyFetched(QKeychain::Job *incoming)
{
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const AccountPtr account = accountOf(job);
    if (!account) {
        emit initializationFinished();
        return;
    }
    // Without the private key the other local entries cannot be used. They are dropped, and the
    // run turns to the server, which may hold the wrapped private key.
    if (job->error() != QKeychain::NoError || job->binaryData().isEmpty()) {
        forgetSensitiveData(account);
        getPublicKeyFromServer(account);
        return;
    }
    privateKey = job->binaryData();
    qCInfo(lcCseKeys) << "Private key fetched from keychain";
    readEntry(account, e2eMnemonic, SLOT(mnemonicKeyFetched(QKeychain::Job *)));
}

// Last of the local reads. The passphrase is needed as much as the private key: if it is missing,
// the local set is dropped and the run goes to the server. Otherwise only the server's side
// remains to be checked.
void ClientSideEncryption::mnemonicKeyFetched(QKeychain::Job *incoming)
{
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    const AccountPtr account = accountOf(job);
    if (!account) {
        emit initializationFinished();
        return;
    }
    if (job->error() != QKeychain::NoError || job->textData().isEmpty()) {
        forgetSensitiveData(account);
        getPublicKeyFromServer(account);
        return;
    }
    mnemonic = job->textData();
    qCInfo(lcCseKeys) << "Mnemonic key fetched from keychain";
    checkServerHasSavedKeys(account);
}

// The run does not wait for this write, and a failure is only logged. A later run that finds no
// private key entry turns to the server for it.
void ClientSideEncryption::writePrivateKey(const AccountPtr &account)
{
    writeEntry(
        account, e2ePrivate, privateKey, false, [](bool) { qCInfo(lcCseKeys) << "Private key stored in keychain"; });
}

void ClientSideEncryption::writeCertificate(const AccountPtr &account)
{
    writeEntry(account, e2eCert, certificate.toPem(), false,
        [](bool) { qCInfo(lcCseKeys) << "Certificate stored in keychain"; });
}

// Hands the result to its caller, unlike the writers of key and certificate. The passphrase is
// what unlocks the private key kept on the server, so the callers end the run as failed if it
// cannot be stored.
void ClientSideEncryption::writeMnemonic(const AccountPtr &account, std::function<void(bool ok)> done)
{
    writeEntry(account, e2eMnemonic, mnemonic.toUtf8(), true, std::move(done));
}

// Overload for the certificate of another user. The key is built with the user id in the place
// where the account's own entries have the account id, and must be built in the same way as in the
// matching writeCertificate(). The answer comes through certificateFetchedFromKeychain and takes
// no part in the initialization chain.
void ClientSideEncryption::fetchCertificateFromKeyChain(const AccountPtr &account, const QString &userId)
{
    auto *job = new QKeychain::ReadPasswordJob(Theme::instance()->appName());
    job->setProperty("account", QVariant::fromValue(account));
    job->setInsecureFallback(false);
    job->setKey(AbstractCredentials::keychainKey(account->url().toString(), userId + e2eCert + e2eSharing, userId));
    connect(job, &QKeychain::Job::finished, this, &ClientSideEncryption::publicKeyFetchedForUserId);
    job->start();
}

// Answers in every case: a read error, an empty entry and unreadable PEM all give a null
// certificate. Receivers test for that, since there is no separate signal for a failure.
void ClientSideEncryption::publicKeyFetchedForUserId(QKeychain::Job *incoming)
{
    auto *job = static_cast<QKeychain::ReadPasswordJob *>(incoming);
    if (job->error() != QKeychain::NoError || job->binaryData().isEmpty()) {
        emit certificateFetchedFromKeychain(QSslCertificate());
        return;
    }
    emit certificateFetchedFromKeychain(QSslCertificate(job->binaryData(), QSsl::Pem));
}

// Stores under the key that fetchCertificateFromKeyChain() with a user id reads. The certificate
// is captured by value, because the write ends after this call has returned and the signal then
// hands the certificate on.
void ClientSideEncryption::writeCertificate(
    const AccountPtr &account, const QString &userId, const QSslCertificate &certificateToStore)
{
    auto *job = new QKeychain::WritePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(AbstractCredentials::keychainKey(account->url().toString(), userId + e2eCert + e2eSharing, userId));
    job->setBinaryData(certificateToStore.toPem());
    connect(job, &QKeychain::Job::finished, this, [this, certificateToStore](QKeychain::Job *) {
        qCInfo(lcCseKeys) << "Certificate stored in keychain";
        emit certificateWriteComplete(certificateToStore);
    });
    job->start();
}

// Covers the three members whose entries forgetSensitiveData() deletes. The public key and the
// server key are no secrets and do not count. Only memory is looked at, not the keychain.
bool ClientSideEncryption::sensitiveDataRemaining() const
{
    return !privateKey.isEmpty() || !certificate.isNull() || !mnemonic.isEmpty();
}

// Drops the server key at once and starts three independent deletions; the call returns before
// they are done. Each handler clears its member only after the keychain entry is gone, and
// sensitiveDataForgotten follows when all three members are empty. If they are empty already, no
// deletion starts and the signal is sent from within this call.
void ClientSideEncryption::forgetSensitiveData(const AccountPtr &account)
{
    serverPublicKey.clear();
    if (!sensitiveDataRemaining()) {
        checkAllSensitiveDataDeleted();
        return;
    }
    // Capturing by reference is enough, because the lambda is called only before this method
    // returns. The jobs get values and a member function pointer, nothing that refers to the
    // lambda.
    auto startDelete = [&](const QString &suffix, void (ClientSideEncryption::*handler)(const QKeychain::Job *const)) {
        auto *job = new QKeychain::DeletePasswordJob(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(keychainKey(account, suffix));
        connect(job, &QKeychain::Job::finished, this, handler);
        job->start();
    };
    startDelete(e2ePrivate, &ClientSideEncryption::handlePrivateKeyDeleted);
    startDelete(e2eCert, &ClientSideEncryption::handleCertificateDeleted);
    startDelete(e2eMnemonic, &ClientSideEncryption::handleMnemonicDeleted);
}

namespace {
// An entry that was not there counts as deleted, since the aim is that none exists. Otherwise a
// set that was stored only in part could not be forgotten completely.
bool deletionDone(const QKeychain::Job *job)
{
    return job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
}
} // namespace

// If the deletion fails, the key stays in memory, so sensitiveDataRemaining() still reports it and
// a later forgetSensitiveData() tries again. The deletions may end in any order; each handler
// calls checkAllSensitiveDataDeleted(), and the one that empties the last member brings the final
// signal.
void ClientSideEncryption::handlePrivateKeyDeleted(const QKeychain::Job *const incoming)
{
    if (!deletionDone(incoming)) {
        qCWarning(lcCseKeys) << "Private key could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCseKeys) << "Private key successfully deleted from keychain. Clearing.";
    // Writes zeros over the PEM bytes before the buffer is given up. QByteArray shares its data
    // between copies: if another copy still uses these bytes, the zeros go into a new buffer and
    // that copy keeps the key.
    privateKey.fill('\0');
    privateKey = QByteArray();
    emit privateKeyDeleted();
    checkAllSensitiveDataDeleted();
}

// Resets the certificate but not publicKey, which was taken from it and is an object of its own.
void ClientSideEncryption::handleCertificateDeleted(const QKeychain::Job *const incoming)
{
    if (!deletionDone(incoming)) {
        qCWarning(lcCseKeys) << "Certificate could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCseKeys) << "Certificate successfully deleted from keychain. Clearing.";
    certificate = QSslCertificate();
    emit certificateDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handleMnemonicDeleted(const QKeychain::Job *const incoming)
{
    if (!deletionDone(incoming)) {
        qCWarning(lcCseKeys) << "Mnemonic could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCseKeys) << "Mnemonic successfully deleted from keychain. Clearing.";
    mnemonic.clear();
    emit mnemonicDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handlePublicKeyDeleted(const QKeychain::Job *const incoming)
{
    if (!deletionDone(incoming)) {
        qCWarning(lcCseKeys) << "Public key could not be deleted:" << incoming->errorString();
        return;
    }
    publicKey = QSslKey();
    emit publicKeyDeleted();
    checkAllSensitiveDataDeleted();
}

// Called after each successful deletion. If all three members were set, the first two calls still
// find something left and log it, so the warning alone does not mean that a deletion failed.
void ClientSideEncryption::checkAllSensitiveDataDeleted()
{
    if (!sensitiveDataRemaining()) {
        emit sensitiveDataForgotten();
        return;
    }
    qCWarning(lcCseKeys) << "Some sensitive data emaining:"
                         << "Private key:" << (privateKey.isEmpty() ? "is empty" : "is not empty")
                         << "Certificate is null:" << (certificate.isNull() ? "true" : "false")
                         << "Mnemonic:" << (mnemonic.isEmpty() ? "is empty" : "is not empty");
}

// Gives twelve words separated by single spaces, or an empty string if the word list returned
// another number. generateKeyPair() takes the empty string as a failure instead of going on with a
// shorter passphrase.
void ClientSideEncryption::generateMnemonic()
{
    const QStringList words = WordList::getRandomWords(12);
    mnemonic = words.size() == 12 ? words.join(QLatin1Char(' ')) : QString();
}

// Common exit of a failed run. The deletions are asynchronous, so a receiver of
// initializationFinished may still find members set; sensitiveDataForgotten marks the moment when
// they are empty.
void ClientSideEncryption::failedToInitialize(const AccountPtr &account)
{
    forgetSensitiveData(account);
    emit initializationFinished();
}

// Server side

// The request jobs get no parent: each holds the account, and this object lives inside
// the account, so a job must never be deleted with it.
void ClientSideEncryption::getPublicKeyFromServer(const AccountPtr &account)
{
    // Start of the server part. Status 200 brings the account's certificate, which is checked
    // next. Status 404 means that no key exists yet, and is the only answer that can lead to a new
    // pair, provided the account allows it. Other codes end the run, so a passing server error
    // does not bring about a second pair.
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &doc, int status) {
        if (status == 200) {
            const QString pem =
                ocsData(doc).value(QStringLiteral("public-keys")).toObject().value(account->davUser()).toString();
            // A reply without an entry for this user gives an empty string and so a null
            // certificate. The next step finds no matching name in it, rejects it and counts it as
            // one refetch.
            certificate = QSslCertificate(pem.toLatin1(), QSsl::Pem);
            publicKey = certificate.publicKey();
            fetchAndValidatePublicKeyFromServer(account);
        } else if (status == 404) {
            qCDebug(lcCseKeys) << "No public key on the server";
            if (account->e2eEncryptionKeysGenerationAllowed()) {
                generateKeyPair(account);
                return;
            }
            qCDebug(lcCseKeys) << "User did not allow E2E keys generation.";
            failedToInitialize(account);
        } else {
            qCWarning(lcCseKeys) << "Error while requesting public key: " << status;
            failedToInitialize(account);
        }
    });
    job->start();
}

// Decides how the run goes on once a certificate is there, whether fetched or just signed. If it
// is accepted and a private key is in memory, as after generating a pair, that key is wrapped and
// uploaded; without one, the wrapped key is fetched from the server. A rejected certificate is
// fetched again, up to the limit.
void ClientSideEncryption::fetchAndValidatePublicKeyFromServer(const AccountPtr &account)
{
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("server-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &doc, int status) {
        if (status != 200) {
            qCWarning(lcCseKeys) << "Error while requesting server public key: " << status;
            failedToInitialize(account);
            return;
        }
        const QByteArray serverKey = ocsData(doc).value(QStringLiteral("public-key")).toString().toLatin1();
        // The certificate must also be the account's own: one the server signed for
        // somebody else would let the server read what is encrypted for us.
        const bool ownCertificate = certificate.subjectInfo(QSslCertificate::CommonName).contains(account->davUser());
        if (!ownCertificate) {
            qCWarning(lcCseKeys) << "The server's certificate for the account names another user";
        }
        if (ownCertificate && checkServerPublicKeyValidity(serverKey)) {
            serverPublicKey = serverKey;
            if (!privateKey.isEmpty()) {
                encryptPrivateKey(account);
            } else {
                getPrivateKeyFromServer(account);
            }
            return;
        }
        qCWarning(lcCseKeys) << "Error invalid server public key";
        // Counted before the comparison: with a limit of 2, the first and second rejection fetch
        // again and the third ends the run. Without a limit, a server whose key and certificate do
        // not match would keep the requests going round.
        if (++_certificateRefetches > maxCertificateRefetches) {
            qCWarning(lcCseKeys) << "The server key keeps rejecting the account's certificate; giving up";
            failedToInitialize(account);
            return;
        }
        // Forget, then fetch the certificate anew once the forgetting is done.
        certificate = QSslCertificate();
        publicKey = QSslKey();
        // Emptied at once, without waiting for the keychain. If the key were still set in the next
        // round, that round would upload it instead of fetching the one the server holds.
        privateKey.clear();
        forgetSensitiveData(account);
        getPublicKeyFromServer(account);
    });
    job->start();
}

// Checks the signature on the certificate member with the given key, a bare public key in PEM
// form. X509_verify() looks at the signature alone, not at dates or names, which is why
// fetchAndValidatePublicKeyFromServer() compares the name itself.
bool ClientSideEncryption::checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const
{
    const X509Holder cert = X509Holder::fromPem(certificate.toPem());
    if (!cert) {
        qCInfo(lcCseKeys) << "Client certificate is invalid. Could not check it against the server public key";
        return false;
    }
    const PKey serverKey = PKey::fromPublicKeyPem(serverPublicKeyString);
    if (!serverKey || X509_verify(cert, serverKey) != 1) {
        // OpenSSL collects errors in a queue per thread. Left there, they would later be reported
        // as the cause of some unrelated failure.
        ERR_clear_error();
        qCInfo(lcCseKeys) << "Client certificate is not valid against the server public key";
        return false;
    }
    qCDebug(lcCseKeys) << "Client certificate is valid against server public key";
    return true;
}

// Tests a certificate with serverPublicKey, which is set only after that key has matched the
// account's own certificate. Before that, or after forgetSensitiveData() has cleared it, the
// answer is false. With a userId the CN must be equal to it, letter case included; with an empty
// one only the signature counts.
bool ClientSideEncryption::isCertificateSignedByServer(const QByteArray &certificatePem, const QString &userId) const
{
    if (serverPublicKey.isEmpty()) {
        return false;
    }
    const X509Holder cert = X509Holder::fromPem(certificatePem);
    const PKey serverKey = PKey::fromPublicKeyPem(serverPublicKey);
    if (!cert || !serverKey || X509_verify(cert, serverKey) != 1) {
        ERR_clear_error();
        return false;
    }
    return userId.isEmpty() || commonName(cert) == userId;
}

// Fetches the wrapped private key that belongs to a certificate already accepted. The error
// branches end the run without forgetting anything, so certificate and publicKey stay loaded
// although there is no private key.
void ClientSideEncryption::getPrivateKeyFromServer(const AccountPtr &account)
{
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &doc, int status) {
        if (status == 200) {
            decryptPrivateKey(account, ocsData(doc).value(QStringLiteral("private-key")).toString().toLatin1());
        } else if (status == 404) {
            qCWarning(lcCseKeys) << "No private key on the server: setup is incomplete.";
            emit initializationFinished();
        } else {
            qCWarning(lcCseKeys) << "Error while requesting private key:" << status;
            emit initializationFinished();
        }
    });
    job->start();
}

// Adapts a prompt that returns its answer to the callback form used by askForMnemonic(), so both
// kinds take the same path. With such a prompt the answer is handled while the call to the prompt
// function is still on the stack.
void ClientSideEncryption::setMnemonicPrompt(ImmediateMnemonicPrompt prompt)
{
    // Tested before wrapping, because the lambda below would make _mnemonicPrompt look set even
    // around an empty function. decryptPrivateKey() relies on an empty one to know that nobody can
    // be asked.
    if (!prompt) {
        _mnemonicPrompt = {};
        return;
    }
    _mnemonicPrompt = [prompt = std::move(prompt)](const QString &text, const QString &previousEntry,
                          const MnemonicAnswer &answer) { answer(prompt(text, previousEntry)); };
}

// Prepares the question and leaves the unlocking to mnemonicEntered(). The wrapped key is handed
// along through the callbacks, so a mistyped passphrase can be corrected without another request.
// Both the account's permission and a prompt are needed; otherwise the run fails without a
// question.
void ClientSideEncryption::decryptPrivateKey(const AccountPtr &account, const QByteArray &key)
{
    if (!account->askUserForMnemonic() || !_mnemonicPrompt) {
        qCDebug(lcCseKeys) << "Not allowed to ask user for mnemonic";
        failedToInitialize(account);
        return;
    }
    const QString user = account->credentials() ? account->credentials()->user() : account->davUser();
    // The names are escaped because the text contains HTML line breaks. arg() fills the lowest
    // placeholders first, so the user goes to %2 and the display name to %3. Passing both in one
    // call also keeps a %3 inside a user name from being replaced.
    const QString prompt =
        tr("Please enter your end-to-end encryption passphrase:<br><br>Username: %2<br>Account: %3<br>")
            .arg(Utility::escape(user), Utility::escape(account->displayName()));
    askForMnemonic(account, key, prompt, QString());
}

// Puts the question once. The answer may come much later, so the callback holds a QPointer and
// drops the answer if this object is gone by then. previousEntry is empty the first time and holds
// the rejected entry after that.
void ClientSideEncryption::askForMnemonic(
    const AccountPtr &account, const QByteArray &key, const QString &prompt, const QString &previousEntry)
{
    const QPointer<ClientSideEncryption> self(this);
    _mnemonicPrompt(prompt, previousEntry, [self, account, key, prompt](const std::optional<QString> &entered) {
        if (self) {
            self->mnemonicEntered(account, key, prompt, entered);
        }
    });
}

// Settles the run with the answer. No value means cancelled and fails the run, whereas an empty
// string is an entry like any other. An entry that does not unlock the key leads back to the
// question; a key that does not fit the certificate ends the run; a fitting key is stored together
// with certificate and passphrase.
void ClientSideEncryption::mnemonicEntered(
    const AccountPtr &account, const QByteArray &key, const QString &prompt, const std::optional<QString> &entered)
{
    if (!entered) {
        qCDebug(lcCseKeys) << "Cancelled";
        failedToInitialize(account);
        return;
    }
    mnemonic = *entered;
    // The salt is taken from the wrapped key itself, so the password derived in
    // encryptPrivateKey() can be derived again from the passphrase alone.
    const QByteArray salt = EncryptionHelper::extractPrivateKeySalt(key);
    const QByteArray pass = EncryptionHelper::generatePassword(normalizedMnemonic(mnemonic), salt);
    // An empty password means that the derivation failed and must not be used as a key. It ends as
    // an empty private key and so leads to another question.
    privateKey = pass.isEmpty() ? QByteArray() : EncryptionHelper::decryptPrivateKey(pass, key);
    if (!privateKey.isEmpty() && checkPublicKeyValidity(account)) {
        writePrivateKey(account);
        writeCertificate(account);
        writeMnemonic(account, [this, account](bool ok) {
            if (!ok) {
                failedToInitialize(account);
            }
        });
        emit initializationFinished();
        return;
    }
    if (!privateKey.isEmpty()) {
        // The entry unlocked the key (its tag checked), so it is the passphrase: the key
        // does not belong to the certificate the server gave. Asked again, the user
        // would take a right passphrase for a wrong one and could type it for ever;
        // the set-up ends, and a new one fetches both anew.
        qCWarning(lcCseKeys) << "The private key on the server does not match the account's certificate";
        failedToInitialize(account);
        return;
    }
    qCInfo(lcCseKeys) << "The passphrase did not unlock the private key";
    // A wrong entry comes back for correction: one mistyped word is not twelve.
    askForMnemonic(account, key, prompt, *entered);
}

// Shows that publicKey and privateKey belong together by a round trip: 64 random bytes are
// encrypted with one and must come back unchanged through the other. Both members must be set
// before the call. False is also the answer if no random bytes could be had or a key cannot be
// read.
bool ClientSideEncryption::checkPublicKeyValidity(const AccountPtr &) const
{
    const QByteArray data = EncryptionHelper::generateRandom(64);
    if (data.isEmpty()) {
        return false;
    }
    const PKey pub = PKey::fromPublicKeyPem(publicKey.toPem());
    // The helpers get Base64 text, 88 characters for the 64 bytes. It is decoded again before the
    // comparison, which is made on the raw bytes.
    const QByteArray encrypted = EncryptionHelper::encryptStringAsymmetric(pub, data.toBase64());
    if (encrypted.isEmpty()) {
        qCInfo(lcCseKeys) << "invalid private key";
        return false;
    }
    const PKey priv = PKey::fromPrivateKeyPem(privateKey);
    const QByteArray decrypted = QByteArray::fromBase64(EncryptionHelper::decryptStringAsymmetric(priv, encrypted));
    if (decrypted != data) {
        qCInfo(lcCseKeys) << "invalid private key";
        return false;
    }
    return true;
}

// Creates the first pair of an account: key, signing request, passphrase entry, then key entries
// and the request to the server. The passphrase is stored before the server hears of the key, so a
// failing keychain stops the set-up while nothing is registered yet.
void ClientSideEncryption::generateKeyPair(const AccountPtr &account)
{
    qCInfo(lcCseKeys) << "No public key, generating a pair.";
    PKeyContext ctx(EVP_PKEY_RSA);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0) {
        qCInfo(lcCseKeys) << "Couldn't initialize the key generator";
        failedToInitialize(account);
        return;
    }
    // The key size can only be set after EVP_PKEY_keygen_init(), since the context must know its
    // operation before it accepts the setting.
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0) {
        qCInfo(lcCseKeys) << "Couldn't initialize the key generator bits";
        failedToInitialize(account);
        return;
    }
    PKey keyPair = PKey::fromKeyGeneration(ctx);
    if (!keyPair) {
        qCInfo(lcCseKeys) << "Could not generate the key";
        failedToInitialize(account);
        return;
    }
    const QByteArray pem = keyPair.privateKeyPem();
    if (pem.isEmpty()) {
        qCWarning(lcCseKeys) << "Could not read private key from bio.";
        failedToInitialize(account);
        return;
    }
    privateKey = pem;
    qCDebug(lcCseKeys) << "Key correctly generated";
    // generateCSR() takes two keys by value: the pair, which it gives back, and a key for signing,
    // which it uses up. The second one is read from the PEM, as the pair itself is moved away in
    // the same call.
    PKey signingKey = PKey::fromPrivateKeyPem(pem);
    auto [csr, pair] = generateCSR(account, std::move(keyPair), std::move(signingKey));
    // An empty request is how generateCSR() reports a failure, and an empty mnemonic means that no
    // twelve words were found. Both end the run before anything is written to the keychain.
    if (csr.isEmpty() || mnemonic.isEmpty()) {
        failedToInitialize(account);
        return;
    }
    // std::function needs a copyable callable. Behind a shared pointer the pair can be captured
    // without copying the key, and the callback moves it out when it runs.
    auto sharedPair = QSharedPointer<PKey>::create(std::move(pair));
    writeMnemonic(account, [this, account, sharedPair, csr = csr](bool ok) {
        if (!ok) {
            failedToInitialize(account);
            return;
        }
        writeKeyPair(account, std::move(*sharedPair), csr);
    });
}

// Builds and signs a PKCS #10 request. The pair is given back by every return, so the caller keeps
// it even after a failure, which shows as an empty byte array. As a side effect mnemonic is filled
// if it was empty, and generateKeyPair() relies on that.
std::pair<QByteArray, PKey> ClientSideEncryption::generateCSR(
    const AccountPtr &account, PKey keyPair, PKey privateKeyForSigning)
{
    // The CN has to be the davUser() name, because fetchAndValidatePublicKeyFromServer() later
    // looks for that name in the certificate the server returns.
    const QByteArray cn = account->davUser().toLocal8Bit();
    const std::pair<const char *, QByteArray> subject[] = {
        {"C", "DE"}, {"ST", "Baden-Wuerttemberg"}, {"L", "Stuttgart"}, {"O", "Pellaris"}, {"CN", cn}};
    X509_REQ *req = X509_REQ_new();
    // Frees the request on every return below. The subject name fetched from it is a pointer into
    // the request and must not be freed separately.
    auto cleanup = qScopeGuard([req] { X509_REQ_free(req); });
    QByteArray output;
    // Version 0 (PKCS #10 v1) is the only version the standard defines.
    X509_REQ_set_version(req, 0);
    X509_NAME *name = X509_REQ_get_subject_name(req);
    for (const auto &entry : subject) {
        // With -1 and 0 as the last arguments each entry is appended as a component of its own, so
        // the subject keeps the order of the array.
        if (X509_NAME_add_entry_by_txt(name, entry.first, MBSTRING_ASC,
                reinterpret_cast<const unsigned char *>(entry.second.constData()), entry.second.size(), -1, 0) != 1) {
            qCWarning(lcCseKeys) << "Error Generating the Certificate while adding" << entry.first;
            return {output, std::move(keyPair)};
        }
    }
    if (X509_REQ_set_pubkey(req, keyPair) != 1) {
        qCWarning(lcCseKeys) << "Error setting the public key on the csr";
        return {output, std::move(keyPair)};
    }
    // SHA-1 does here what the request needs, and is what servers read: the signature
    // only proves to the server, which checks it and then signs the certificate with a
    // digest of its own choosing, that this client holds the private key. Nothing is
    // trusted later on the strength of this digest.
    if (X509_REQ_sign(req, privateKeyForSigning, EVP_sha1()) <= 0) {
        qCWarning(lcCseKeys) << "Error signing the csr with the private key";
        return {output, std::move(keyPair)};
    }
    MemoryBio bio;
    if (PEM_write_bio_X509_REQ(bio, req) <= 0) {
        qCWarning(lcCseKeys) << "Error exporting the csr to the BIO";
        return {output, std::move(keyPair)};
    }
    output = readAllFromBio(bio);
    qCDebug(lcCseKeys) << "CSR generated";
    // A passphrase already in memory is kept. Replacing it would leave a new private key wrapped
    // with other words than those known so far.
    if (mnemonic.isEmpty()) {
        generateMnemonic();
    }
    return {output, std::move(keyPair)};
}

// Stores the private key, then the public key, and sends the request only after that, each step
// from the callback of the one before. If a write fails, the run ends before the server signs, so
// no certificate is issued for a key this client could not keep.
void ClientSideEncryption::writeKeyPair(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent)
{
    const QByteArray privatePem = keyPair.privateKeyPem();
    if (privatePem.isEmpty()) {
        qCWarning(lcCseKeys) << "Could not read private key from bio.";
        failedToInitialize(account);
        return;
    }
    auto sharedPair = QSharedPointer<PKey>::create(std::move(keyPair));
    writeEntry(account, e2ePrivate, privatePem, false, [this, account, sharedPair, csrContent](bool ok) {
        if (!ok) {
            failedToInitialize(account);
            return;
        }
        const QByteArray publicPem = sharedPair->publicKeyPem();
        if (publicPem.isEmpty()) {
            qCWarning(lcCseKeys) << "Could not read public key from bio.";
            failedToInitialize(account);
            return;
        }
        writeEntry(account, e2ePublic, publicPem, false, [this, account, sharedPair, csrContent](bool ok) {
            if (!ok) {
                failedToInitialize(account);
                return;
            }
            sendSignRequestCSR(account, std::move(*sharedPair), csrContent);
        });
    });
}

// Sends the request to the endpoint from which certificates are also fetched and takes the signed
// certificate from the reply. The pair comes along so that the reply can be compared with it.
// After that the run joins the path of a fetched certificate, where the private key in memory
// leads to encryptPrivateKey().
void ClientSideEncryption::sendSignRequestCSR(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent)
{
    auto *job = new SignPublicKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    job->setCsr(csrContent);
    auto sharedPair = QSharedPointer<PKey>::create(std::move(keyPair));
    connect(job, &SignPublicKeyApiJob::jsonReceived, this,
        [this, account, sharedPair](const QJsonDocument &doc, int status) {
            if (status != 200) {
                qCWarning(lcCseKeys) << "Error while sending the certificate request:" << status;
                failedToInitialize(account);
                return;
            }
            const QByteArray pem = ocsData(doc).value(QStringLiteral("public-key")).toString().toLatin1();
            certificate = QSslCertificate(pem, QSsl::Pem);
            publicKey = certificate.publicKey();
            const X509Holder cert = X509Holder::fromPem(pem);
            // Compares the public key in the certificate with the generated pair. With a
            // certificate for another key, others would encrypt data that this client cannot
            // decrypt.
            if (!cert || X509_check_private_key(cert, *sharedPair) != 1) {
                unsigned long error = 0;
                // ERR_get_error() removes the entry it returns and gives 0 once the queue is
                // empty, so this logs every pending error and leaves none behind.
                while ((error = ERR_get_error()) != 0) {
                    qCWarning(lcCseKeys) << ERR_lib_error_string(error);
                }
                qCWarning(lcCseKeys) << "The signed certificate does not hold the generated key";
                failedToInitialize(account);
                return;
            }
            fetchAndValidatePublicKeyFromServer(account);
        });
    job->start();
}

// Wraps the private key with a password derived from the passphrase and uploads it, which is what
// mnemonicEntered() later unlocks. The keychain is written only after the server has confirmed,
// and the run ends when the passphrase is stored.
void ClientSideEncryption::encryptPrivateKey(const AccountPtr &account)
{
    if (mnemonic.isEmpty()) {
        generateMnemonic();
    }
    const QString passphrase = normalizedMnemonic(mnemonic);
    qCDebug(lcCseKeys) << "Passphrase Generated";
    // A new salt of 40 bytes for each wrapping. It is passed to encryptPrivateKey() as well,
    // because the unlocking side has to get it back from the wrapped key.
    const QByteArray salt = EncryptionHelper::generateRandom(40);
    const QByteArray pass = salt.isEmpty() ? QByteArray() : EncryptionHelper::generatePassword(passphrase, salt);
    // The key is read and written out again, so an unreadable one shows up here as empty data and
    // is never uploaded.
    const PKey key = PKey::fromPrivateKeyPem(privateKey);
    const QByteArray pkcs8 = key.privateKeyPem();
    // A failed step gives empty data and hands it on, so the one test below covers salt,
    // derivation, export and encryption together.
    const QByteArray wrapped =
        pass.isEmpty() || pkcs8.isEmpty() ? QByteArray() : EncryptionHelper::encryptPrivateKey(pass, pkcs8, salt);
    if (wrapped.isEmpty()) {
        qCWarning(lcCseKeys) << "Could not wrap the private key";
        failedToInitialize(account);
        return;
    }
    auto *job = new StorePrivateKeyApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    job->setPrivateKey(wrapped);
    connect(job, &StorePrivateKeyApiJob::jsonReceived, this, [this, account](const QJsonDocument &, int status) {
        if (status != 200) {
            qCWarning(lcCseKeys) << "Store private key failed, return code:" << status;
            failedToInitialize(account);
            return;
        }
        writePrivateKey(account);
        writeCertificate(account);
        writeMnemonic(account, [this, account](bool ok) {
            if (!ok) {
                failedToInitialize(account);
                return;
            }
            // The one place where the signal gets an argument. It is reached only after a newly
            // wrapped key was uploaded and the passphrase was stored.
            emit initializationFinished(true);
        });
    });
    job->start();
}

// Follows a complete local load with three requests, one after the other, so that the first
// failure ends the run and the end is reported once. Of the two key replies only the status
// matters. If the server key is not accepted, the run still ends normally, but serverPublicKey is
// not set by it, and without that key isCertificateSignedByServer() refuses every certificate.
void ClientSideEncryption::checkServerHasSavedKeys(const AccountPtr &account)
{
    // Both keys must still be on the server, and the server key must still vouch for
    // the certificate: it is what the certificates of other users are checked against.
    auto missing = [this, account](const char *what, int status) {
        if (status == 404) {
            qCInfo(lcCseKeys) << "server is missing keys. deleting local keys" << what;
            failedToInitialize(account);
        } else {
            // A network or server error: keep the local keys for the next attempt.
            qCWarning(lcCseKeys) << "Could not check the keys on the server:" << what << status;
            emit initializationFinished();
        }
    };
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account, missing](const QJsonDocument &, int status) {
        if (status != 200) {
            missing("public-key", status);
            return;
        }
        auto *privateJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
        connect(
            privateJob, &JsonApiJob::jsonReceived, this, [this, account, missing](const QJsonDocument &, int status) {
                if (status != 200) {
                    missing("private-key", status);
                    return;
                }
                auto *serverJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("server-key"));
                connect(
                    serverJob, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &doc, int status) {
                        const QByteArray serverKey =
                            ocsData(doc).value(QStringLiteral("public-key")).toString().toLatin1();
                        if (status == 200 && checkServerPublicKeyValidity(serverKey)) {
                            serverPublicKey = serverKey;
                        } else {
                            qCWarning(lcCseKeys)
                                << "The server key does not vouch for the stored certificate:" << status;
                        }
                        emit initializationFinished();
                    });
                serverJob->start();
            });
        privateJob->start();
    });
    job->start();
}

// Asks for the certificates of several users at once and answers with one signal in every case.
// Users without an entry are absent from the hash, a refused certificate is present as a null one,
// and an error gives an empty hash.
void ClientSideEncryption::getUsersPublicKeyFromServer(const AccountPtr &account, const QStringList &userIds)
{
    qCInfo(lcCseKeys) << "Retrieving public keys from server, for users:" << userIds;
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    QUrlQuery query;
    const QByteArray list = QJsonDocument(QJsonArray::fromStringList(userIds)).toJson(QJsonDocument::Compact);
    // Encoded before it is added, since QUrlQuery leaves some characters, such as a plus sign, as
    // they are, and a user id may contain them. The list ["bob"] becomes %5B%22bob%22%5D.
    query.addQueryItem(QStringLiteral("users"), QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(list))));
    job->addQueryParams(query);
    connect(job, &JsonApiJob::jsonReceived, this, [this, userIds](const QJsonDocument &doc, int status) {
        QHash<QString, QSslCertificate> results;
        if (status == 200) {
            const QJsonObject keys = ocsData(doc).value(QStringLiteral("public-keys")).toObject();
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                // Entries for users nobody asked about are dropped, so receivers meet only ids
                // from their own list.
                if (!userIds.contains(it.key())) {
                    continue;
                }
                const QByteArray pem = it.value().toString().toLatin1();
                // A certificate the server's key did not sign, or signed for someone
                // else, could let the server read what is shared with that user.
                if (!isCertificateSignedByServer(pem, it.key())) {
                    qCWarning(lcCseKeys) << "Refusing an unverified certificate for" << it.key();
                    results.insert(it.key(), QSslCertificate());
                    continue;
                }
                results.insert(it.key(), QSslCertificate(pem, QSsl::Pem));
            }
        } else if (status == 404) {
            qCInfo(lcCseKeys) << "No public key on the server";
        } else {
            qCInfo(lcCseKeys) << "Error while requesting public keys for users: " << status;
        }
        emit certificatesFetchedFromServer(results);
    });
    job->start();
}

// Gives each account its own file, named after the first 32 hex digits (128 bits) of the id's
// SHA-256. Without an account or an id the path is empty, and loading and saving then take the
// record as kept in memory only.
QString ClientSideEncryption::seenMetadataFilePath(const AccountPtr &account)
{
    if (!account || account->id().isEmpty()) {
        return QString();
    }
    // The id is ours, but it becomes a file name: keep only what is safe in one.
    const QString id = QString::fromLatin1(
        QCryptographicHash::hash(account->id().toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
    return ConfigFile().configPath() + QStringLiteral("e2ee-seen-metadata-") + id + QStringLiteral(".json");
}

namespace {
// The methods that are given a folder path all turn it into a key here, so that a folder is found
// again under the key it was stored with. An empty key stands for no folder and is skipped by the
// callers.
QString seenFolderKey(const QString &folderPath)
{
    return Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(folderPath));
}

// The counter is written as text because JSON numbers are commonly held as doubles, which are
// exact only up to 2 to the power of 53: 9007199254740993 would come back as 9007199254740992.
QJsonObject seenToJson(const ClientSideEncryption::SeenMetadata &seen)
{
    return {{QStringLiteral("counter"), QString::number(seen.counter)}, {QStringLiteral("v2"), seen.version2},
        {QStringLiteral("id"), QString::fromUtf8(seen.folderId)}};
}

/// One remembered folder as the file keeps it; no value for an entry that is not one of
/// ours (a counter that is not a number, a wrong type).
std::optional<ClientSideEncryption::SeenMetadata> seenFromJson(const QJsonValue &value)
{
    ClientSideEncryption::SeenMetadata seen;
    bool ok = false;
    if (value.isString()) {
        // Written before folders were remembered by path: a version 2 counter per id.
        seen.counter = value.toString().toULongLong(&ok);
        seen.version2 = true;
        return ok ? std::optional(seen) : std::nullopt;
    }
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue counter = object.value(QStringLiteral("counter"));
    const QJsonValue v2 = object.value(QStringLiteral("v2"));
    const QJsonValue id = object.value(QStringLiteral("id"));
    // An absent v2 means false and an absent id means empty. A value of the wrong type rejects the
    // entry instead, because reading it as a default would quietly lower what is remembered.
    if (!counter.isString() || !(v2.isBool() || v2.isUndefined()) || !(id.isString() || id.isUndefined())) {
        return std::nullopt;
    }
    seen.counter = counter.toString().toULongLong(&ok);
    seen.version2 = v2.toBool();
    seen.folderId = id.toString().toUtf8();
    return ok ? std::optional(seen) : std::nullopt;
}
} // namespace

// Brings the record into memory and leaves the outcome in _seenMetadataError, where an empty text
// means usable. The file is read into local tables, and the members are replaced only after all of
// it has passed, so a record that is broken halfway never takes effect in part.
void ClientSideEncryption::loadSeenMetadata(const AccountPtr &account)
{
    // An unusable file is read again each time: once the user repaired or removed it,
    // encrypted folders sync again without a restart.
    if (_seenMetadataLoaded && _seenMetadataError.isEmpty()) {
        return;
    }
    // Set before anything is read, so an absent file counts as loaded and is not looked for again.
    // Only an error text makes the next call read once more.
    _seenMetadataLoaded = true;
    _seenMetadataError.clear();
    const QString path = seenMetadataFilePath(account);
    if (path.isEmpty()) {
        return;
    }
    const QFileInfo info(path);
    // For a symbolic link with a missing target, exists() is false. It is not taken for an absent
    // record but goes on to open(), which fails, and the record is refused.
    if (!info.exists() && !info.isSymLink()) {
        return; // nothing seen yet
    }
    // Whatever keeps the file from being read must not make us forget what it holds: a
    // forgotten folder accepts any older state the server hands out.
    auto refuse = [&](const QString &why) {
        _seenMetadataError =
            tr("The record of the encrypted folders' states seen before (%1) cannot be used: %2. Encrypted folders "
               "are not synced until the file is repaired or removed; removing it forgets what was seen.")
                .arg(QDir::toNativeSeparators(path), why);
        qCCritical(lcCseKeys) << "Unusable record of seen metadata" << path << why;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuse(file.errorString());
        return;
    }
    if (file.size() > maxSeenMetadataFileSize) {
        refuse(tr("it is larger than %1 MB").arg(maxSeenMetadataFileSize / (1024 * 1024)));
        return;
    }
    // Read with the bound as well: the size a special file reports says nothing.
    const QByteArray data = file.read(maxSeenMetadataFileSize + 1);
    if (file.error() != QFileDevice::NoError) {
        refuse(file.errorString());
        return;
    }
    if (data.size() > maxSeenMetadataFileSize) {
        refuse(tr("it is larger than %1 MB").arg(maxSeenMetadataFileSize / (1024 * 1024)));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(tr("it is not a valid record"));
        return;
    }
    const QJsonObject root = document.object();
    QHash<QByteArray, SeenMetadata> byPath, byId;
    QHash<QString, QByteArray> certificates;
    // Merging only raises: the higher counter wins, version 2 stays once it is set, and an empty
    // id does not replace a known one. A key met for the first time starts from a default entry.
    auto merge = [](QHash<QByteArray, SeenMetadata> &into, const QByteArray &key, const SeenMetadata &seen) {
        SeenMetadata &entry = into[key];
        entry.counter = qMax(entry.counter, seen.counter);
        entry.version2 = entry.version2 || seen.version2;
        if (!seen.folderId.isEmpty()) {
            entry.folderId = seen.folderId;
        }
    };
    // Stops at the first entry that cannot be read. The local table may be partly filled by then,
    // which has no effect, as the result makes the whole file invalid.
    auto mergeAll = [&](QHash<QByteArray, SeenMetadata> &into, const QJsonObject &entries) {
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            const auto seen = seenFromJson(it.value());
            if (!seen) {
                return false;
            }
            merge(into, it.key().toUtf8(), *seen);
        }
        return true;
    };
    // Other users' certificates: the key's SHA-256 in hex per user id.
    auto readCertificates = [&certificates](const QJsonValue &value) {
        // An absent table is valid, since saveSeenMetadata() leaves it out as long as no
        // certificate is known.
        if (value.isUndefined()) {
            return true;
        }
        if (!value.isObject()) {
            return false;
        }
        const QJsonObject entries = value.toObject();
        // Only lower-case digits are accepted. toHex() writes them so, and checkUserCertificate()
        // compares the hashes byte for byte.
        static const QRegularExpression sha256Hex(QStringLiteral("^[0-9a-f]{64}$"));
        for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
            if (it.key().isEmpty() || !it.value().isString() || !sha256Hex.match(it.value().toString()).hasMatch()) {
                return false;
            }
            certificates.insert(it.key(), it.value().toString().toLatin1());
        }
        return true;
    };
    bool valid = true;
    // None of the three names at the top means the older form, where the folder ids stand there
    // themselves: {"abc":"7"} is read as id abc with version 2 and counter 7. An empty object also
    // goes this way and gives an empty record.
    if (!root.contains(QStringLiteral("paths")) && !root.contains(QStringLiteral("ids")) &&
        !root.contains(QStringLiteral("certificates"))) {
        valid = mergeAll(byId, root); // the older form: ids only
    } else {
        const QJsonValue paths = root.value(QStringLiteral("paths"));
        const QJsonValue ids = root.value(QStringLiteral("ids"));
        // The types are tested first, because toObject() turns a value of another type into an
        // empty object and the entries would be lost without notice.
        valid = (paths.isObject() || paths.isUndefined()) && (ids.isObject() || ids.isUndefined()) &&
            mergeAll(byPath, paths.toObject()) && mergeAll(byId, ids.toObject()) &&
            readCertificates(root.value(QStringLiteral("certificates")));
    }
    if (!valid) {
        refuse(tr("it is not a valid record"));
        return;
    }
    _seenByPath = byPath;
    _seenById = byId;
    _seenCertificates = certificates;
}

// Writes the tables it is given, not the members. A caller can thus offer the state it wants to
// reach and adopt it only when the answer is true. False means that the existing record is
// unusable or the new one would be too large, and error then holds the reason; it must not be
// null.
bool ClientSideEncryption::saveSeenMetadata(const AccountPtr &account, const QHash<QByteArray, SeenMetadata> &byPath,
    const QHash<QByteArray, SeenMetadata> &byId, const QHash<QString, QByteArray> &certificates, QString *error) const
{
    if (!_seenMetadataError.isEmpty()) {
        *error = _seenMetadataError; // never overwrite a file we could not read
        return false;
    }
    const QString path = seenMetadataFilePath(account);
    // Without a file name the state lives in memory only, and that counts as success.
    if (path.isEmpty()) {
        return true;
    }
    QJsonObject paths, ids;
    for (auto it = byPath.constBegin(); it != byPath.constEnd(); ++it) {
        paths.insert(QString::fromUtf8(it.key()), seenToJson(it.value()));
    }
    for (auto it = byId.constBegin(); it != byId.constEnd(); ++it) {
        ids.insert(QString::fromUtf8(it.key()), seenToJson(it.value()));
    }
    QJsonObject users;
    for (auto it = certificates.constBegin(); it != certificates.constEnd(); ++it) {
        users.insert(it.key(), QString::fromLatin1(it.value()));
    }
    QJsonObject record {{QStringLiteral("paths"), paths}, {QStringLiteral("ids"), ids}};
    if (!users.isEmpty()) {
        record.insert(QStringLiteral("certificates"), users);
    }
    const QByteArray data = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // A file beyond the bound could not be read back: what it holds would be lost at the
    // next start. The new folder is refused instead.
    if (data.size() > maxSeenMetadataFileSize) {
        *error = tr("Too many encrypted folders are remembered (the record of their states would exceed %1 MB).")
                     .arg(maxSeenMetadataFileSize / (1024 * 1024));
        qCWarning(lcCseKeys) << "Not remembering more encrypted folders:" << data.size() << "bytes";
        return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file that replaces the record in commit(), so an interrupted
    // write leaves the former record whole. commit() is reached only after all bytes were
    // accepted.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        // What was seen still holds for this run; the file keeps the states before it.
        qCWarning(lcCseKeys) << "Could not keep the metadata counters seen:" << file.errorString();
    }
    return true;
}

// The gate before the record is compared or changed. It loads the record itself, so no call has to
// come before it. error is written only when the answer is false, and must not be null.
bool ClientSideEncryption::isMetadataMemoryUsable(const AccountPtr &account, QString *error)
{
    loadSeenMetadata(account);
    if (_seenMetadataError.isEmpty()) {
        return true;
    }
    *error = _seenMetadataError;
    return false;
}

// Path or id alone is enough, so a folder that was moved or was given a new id is still
// recognised. An empty key is not looked up, as it would not stand for a certain folder.
bool ClientSideEncryption::isMetadataRemembered(
    const AccountPtr &account, const QString &folderPath, const QByteArray &folderId)
{
    loadSeenMetadata(account);
    if (!_seenMetadataError.isEmpty()) {
        return true; // not knowing is never "never seen"
    }
    const QByteArray pathKey = seenFolderKey(folderPath).toUtf8();
    return (!pathKey.isEmpty() && _seenByPath.contains(pathKey)) ||
        (!folderId.isEmpty() && _seenById.contains(folderId));
}

// Compares offered metadata with what was seen before and raises the record if it passes. With
// version 2 and counter 7 remembered, counter 6 is refused, 7 passes, 8 passes and is kept, and
// version 1 is refused whatever its counter. A folder met for the first time passes and is noted.
// If saveSeenMetadata() refuses, so does this method, and the members stay as they were.
bool ClientSideEncryption::acceptMetadataFreshness(const AccountPtr &account, const QString &folderPath,
    const QByteArray &folderId, bool isVersion2, quint64 counter, QString *error)
{
    if (!isMetadataMemoryUsable(account, error)) {
        return false;
    }
    // The folder's place in the account decides what it must be at least; its id is a
    // second check (a folder moved on the server keeps it). A server that hands out the
    // same folder under a new or empty id still meets what the path remembers.
    const QByteArray pathKey = seenFolderKey(folderPath).toUtf8();
    // Holds pointers into the two tables. They stay valid because operator[] is used only on keys
    // that exist and nothing is inserted until the comparison is over.
    QVector<const SeenMetadata *> remembered;
    if (!pathKey.isEmpty() && _seenByPath.contains(pathKey)) {
        remembered.append(&_seenByPath[pathKey]);
    }
    if (!folderId.isEmpty() && _seenById.contains(folderId)) {
        remembered.append(&_seenById[folderId]);
    }
    for (const SeenMetadata *seen : qAsConst(remembered)) {
        // Only the step back is refused. Metadata of version 2 for a folder remembered with
        // version 1 is the upgrade and passes.
        if (!isVersion2 && seen->version2) {
            *error = tr("The server sent an older kind of metadata for a folder that already uses the current one.");
            return false;
        }
        if (isVersion2 && seen->version2 && counter < seen->counter) {
            *error = tr("The server sent metadata older than what was seen before (counter %1, seen %2).")
                         .arg(counter)
                         .arg(seen->counter);
            return false;
        }
    }
    bool changed = false;
    auto raise = [&](QHash<QByteArray, SeenMetadata> &into, const QByteArray &key) {
        if (key.isEmpty()) {
            return;
        }
        const bool known = into.contains(key);
        SeenMetadata &entry = into[key];
        const SeenMetadata before = entry;
        // A folder of version 1 is noted without its counter, so it is known but sets no lower
        // limit. Once version2 is true, nothing here resets it.
        if (isVersion2) {
            entry.counter = qMax(entry.counter, counter);
            entry.version2 = true;
        }
        if (!folderId.isEmpty()) {
            entry.folderId = folderId;
        }
        // A first meeting has to count by itself: a new version 1 entry without an id equals a
        // default one, so no field would differ. When nothing changed, the file is not written
        // again.
        changed = changed || !known || entry.counter != before.counter || entry.version2 != before.version2 ||
            entry.folderId != before.folderId;
    };
    // Raised in copies: what cannot be kept is not taken as seen either.
    auto byPath = _seenByPath;
    auto byId = _seenById;
    raise(byPath, pathKey);
    raise(byId, folderId);
    if (!changed) {
        return true;
    }
    if (!saveSeenMetadata(account, byPath, byId, _seenCertificates, error)) {
        return false;
    }
    _seenByPath = byPath;
    _seenById = byId;
    return true;
}

// Drops what is remembered of a folder and of all folders below it, along with the ids noted
// there. Otherwise a new folder at the same path would be measured against the counter of the
// former one. With an unusable record nothing happens.
void ClientSideEncryption::forgetMetadataFreshness(const AccountPtr &account, const QString &folderPath)
{
    QString error;
    if (!isMetadataMemoryUsable(account, &error)) {
        return;
    }
    const QByteArray pathKey = seenFolderKey(folderPath).toUtf8();
    if (pathKey.isEmpty()) {
        return;
    }
    auto byPath = _seenByPath;
    auto byId = _seenById;
    bool changed = false;
    for (auto it = byPath.begin(); it != byPath.end();) {
        // The slash keeps neighbours apart: for a/b this takes a/b and a/b/c, but not a/bc.
        if (it.key() == pathKey || it.key().startsWith(pathKey + '/')) {
            if (!it->folderId.isEmpty()) {
                byId.remove(it->folderId);
            }
            it = byPath.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    // Smaller than before: it always fits.
    if (changed && saveSeenMetadata(account, byPath, byId, _seenCertificates, &error)) {
        _seenByPath = byPath;
        _seenById = byId;
    }
}

// Carries the memory of a folder and its subtree to a new path, so that a move does not reset the
// lower limits. The table by id needs no change, as ids do not depend on the path. If saving is
// refused, the entries stay under the old path.
void ClientSideEncryption::moveMetadataFreshness(
    const AccountPtr &account, const QString &fromPath, const QString &toPath)
{
    QString error;
    if (!isMetadataMemoryUsable(account, &error)) {
        return;
    }
    const QByteArray from = seenFolderKey(fromPath).toUtf8();
    const QByteArray to = seenFolderKey(toPath).toUtf8();
    if (from.isEmpty() || to.isEmpty() || from == to) {
        return;
    }
    // The moved entries are collected first and inserted after the walk. The walk goes over the
    // member while only the copy is changed, so its iterators stay valid, and entries placed below
    // the old path, as when a moves to a/b, are not moved twice.
    QHash<QByteArray, SeenMetadata> moved;
    auto byPath = _seenByPath;
    for (auto it = _seenByPath.constBegin(); it != _seenByPath.constEnd(); ++it) {
        if (it.key() == from || it.key().startsWith(from + '/')) {
            // The rest of the key keeps its leading slash: from a/b to x, the key a/b becomes x
            // and a/b/c becomes x/c.
            moved.insert(to + it.key().mid(from.size()), it.value());
            byPath.remove(it.key());
        }
    }
    if (moved.isEmpty()) {
        return;
    }
    for (auto it = moved.constBegin(); it != moved.constEnd(); ++it) {
        // Whatever the new place remembered already still holds as well.
        SeenMetadata &entry = byPath[it.key()];
        // With counter 9 at the new place and 4 moved in, 9 stays, since a lower value would let
        // older metadata pass there. At a place not known before, the default entry takes the
        // moved values.
        entry.counter = qMax(entry.counter, it->counter);
        entry.version2 = entry.version2 || it->version2;
        if (!it->folderId.isEmpty()) {
            entry.folderId = it->folderId;
        }
    }
    if (saveSeenMetadata(account, byPath, _seenById, _seenCertificates, &error)) {
        _seenByPath = byPath;
    } else {
        qCWarning(lcCseKeys) << "Could not carry what was seen of" << fromPath << "to" << toPath << error;
    }
}

namespace {
/// What identifies a user's certificate here: the key it carries (a certificate signed
/// anew for the same key is the same to whoever encrypts for it). Empty without a key.
QByteArray certificateKeyHash(const QByteArray &certificatePem)
{
    const QSslCertificate certificate(certificatePem, QSsl::Pem);
    const QByteArray key = certificate.isNull() ? QByteArray() : certificate.publicKey().toDer();
    return key.isEmpty() ? QByteArray() : QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
}
} // namespace

// Sorts a certificate without altering the record: New if no hash is kept for the user, Known if
// it is the same, Changed if it differs. An unreadable record gives Unusable and not New, or a
// changed key would pass for a first meeting. An empty user id or a certificate without a key is
// Unusable too.
ClientSideEncryption::UserCertificate ClientSideEncryption::checkUserCertificate(
    const AccountPtr &account, const QString &userId, const QByteArray &certificatePem)
{
    QString error;
    const QByteArray hash = certificateKeyHash(certificatePem);
    if (userId.isEmpty() || hash.isEmpty() || !isMetadataMemoryUsable(account, &error)) {
        return UserCertificate::Unusable;
    }
    const auto known = _seenCertificates.constFind(userId);
    if (known == _seenCertificates.constEnd()) {
        return UserCertificate::New;
    }
    return *known == hash ? UserCertificate::Known : UserCertificate::Changed;
}

// Keeps the first key met for a user, after which only that key passes. A changed one is refused
// here and never replaces the kept hash; that takes acceptChangedUserCertificate().
bool ClientSideEncryption::rememberUserCertificate(
    const AccountPtr &account, const QString &userId, const QByteArray &certificatePem, QString *error)
{
    switch (checkUserCertificate(account, userId, certificatePem)) {
    case UserCertificate::Known:
        return true;
    case UserCertificate::Changed:
        *error = tr("The certificate of user %1 is not the one this client knew for them.").arg(userId);
        return false;
    case UserCertificate::Unusable:
        // Unusable has more than one cause. The record is asked first because it brings its own
        // error text; if it is fine, the certificate is to blame.
        if (!isMetadataMemoryUsable(account, error)) {
            return false;
        }
        *error = tr("The certificate of user %1 holds no usable key.").arg(userId);
        return false;
    case UserCertificate::New:
        break;
    }
    // Changed in a copy and adopted only after saving agreed, so a refused save leaves the user
    // unknown and the next meeting is a first one again.
    auto certificates = _seenCertificates;
    certificates.insert(userId, certificateKeyHash(certificatePem));
    if (!saveSeenMetadata(account, _seenByPath, _seenById, certificates, error)) {
        return false;
    }
    _seenCertificates = certificates;
    qCInfo(lcCseKeys) << "Keeping the certificate met for user" << userId;
    return true;
}

// Notes a changed certificate for a later decision and signals it once, so that repeated attempts
// to sync do not ask the same question again. Another certificate for the same user replaces the
// waiting one and is signalled anew. The waiting certificates are not part of the saved record.
void ClientSideEncryption::reportChangedUserCertificate(
    const QString &userId, const QByteArray &certificatePem, const QString &folderPath)
{
    // Has to be read before insert() replaces the value. For a user without a waiting certificate
    // value() gives an empty array, which differs from any real PEM text.
    const bool known = _changedCertificates.value(userId) == certificatePem;
    _changedCertificates.insert(userId, certificatePem);
    qCWarning(lcCseKeys) << "The certificate of user" << userId << "listed for" << folderPath
                         << "is not the one known for them; the folder is not synced until it is accepted";
    if (!known) {
        emit userCertificateChanged(userId, folderPath);
    }
}

// Puts the waiting certificate in the place of the known one. It uses what
// reportChangedUserCertificate() noted and takes none from the caller, so the certificate accepted
// is the one last reported. Until the save has succeeded it keeps waiting, and the call can be
// repeated.
bool ClientSideEncryption::acceptChangedUserCertificate(
    const AccountPtr &account, const QString &userId, QString *error)
{
    QString ignored;
    // Bound to the caller's string or to a local one, so the code below can write the reason
    // without testing for null.
    QString &why = error ? *error : ignored;
    const auto changed = _changedCertificates.constFind(userId);
    if (changed == _changedCertificates.constEnd()) {
        why = tr("No changed certificate of user %1 waits for a decision.").arg(userId);
        return false;
    }
    const QByteArray hash = certificateKeyHash(*changed);
    if (hash.isEmpty()) {
        why = tr("The certificate of user %1 holds no usable key.").arg(userId);
        return false;
    }
    if (!isMetadataMemoryUsable(account, &why)) {
        return false;
    }
    auto certificates = _seenCertificates;
    certificates.insert(userId, hash);
    if (!saveSeenMetadata(account, _seenByPath, _seenById, certificates, &why)) {
        return false;
    }
    _seenCertificates = certificates;
    // This invalidates the iterator changed, which must not be used after it; the hash was taken
    // earlier.
    _changedCertificates.remove(userId);
    qCInfo(lcCseKeys) << "The user accepted the new certificate of" << userId;
    return true;
}

// Signs data with the account's key and certificate and returns a DER-encoded, detached CMS
// structure. The data is not part of it, so whoever verifies needs exactly the same bytes. The
// result is empty on failure, which includes a call while certificate or privateKey is not loaded.
QByteArray ClientSideEncryption::generateSignatureCryptographicMessageSyntax(const QByteArray &data) const
{
    const X509Holder cert = X509Holder::fromPem(certificate.toPem());
    if (!cert) {
        qCInfo(lcCseKeys) << "Client certificate is invalid. Could not check it against the server public key";
        return QByteArray();
    }
    const PKey key = PKey::fromPrivateKeyPem(privateKey);
    if (!key) {
        return QByteArray();
    }
    MemoryBio dataBio(data);
    // CMS_BINARY signs the bytes as they are. Without it OpenSSL would convert line ends as in
    // MIME text, and the signature would cover other bytes than those given.
    CMS_ContentInfo *cms = CMS_sign(cert, key, nullptr, dataBio, CMS_DETACHED | CMS_BINARY);
    if (!cms) {
        qCInfo(lcCseKeys) << "Could not sign the metadata" << collectOpenSslErrors();
        return QByteArray();
    }
    MemoryBio out;
    const int ok = i2d_CMS_bio(out, cms);
    // Freed straight after the encoding, so it is released whether or not that succeeded.
    CMS_ContentInfo_free(cms);
    return ok == 1 ? readAllFromBio(out) : QByteArray();
}

// Each stage can refuse: at least one listed certificate must be readable, the content must parse,
// the signature must match the data, and each signer's key must be a listed one. PEM texts that
// cannot be read are skipped and do not fail the check while another one is left.
bool ClientSideEncryption::verifySignatureCryptographicMessageSyntax(
    const QByteArray &cmsContent, const QByteArray &data, const QVector<QByteArray> &certificatePems) const
{
    // The callers pass only certificates they verified against the server's key. The
    // signature is checked with those certificates alone: a certificate carried inside
    // the signature is the signer's claim, and a copy of a listed user's certificate
    // with the same issuer and serial but another key must not be able to sign.
    std::vector<X509Holder> listed;
    for (const auto &pem : certificatePems) {
        X509Holder cert = X509Holder::fromPem(pem);
        if (cert) {
            listed.push_back(std::move(cert));
        }
    }
    if (listed.empty()) {
        return false;
    }
    STACK_OF(X509) *certs = sk_X509_new_null();
    if (!certs) {
        return false;
    }
    auto freeCerts = qScopeGuard([certs] { sk_X509_free(certs); }); // the certificates stay owned by `listed`
    for (const auto &cert : listed) {
        // The push returns the new number of elements, or 0 if it failed. The stack holds bare
        // pointers, so listed has to outlive it; being declared earlier, it is destroyed later.
        if (!sk_X509_push(certs, static_cast<X509 *>(cert))) {
            return false;
        }
    }

    MemoryBio cmsBio(cmsContent);
    CMS_ContentInfo *cms = d2i_CMS_bio(cmsBio, nullptr);
    if (!cms) {
        ERR_clear_error();
        return false;
    }
    auto freeCms = qScopeGuard([cms] { CMS_ContentInfo_free(cms); });
    MemoryBio dataBio(data);
    // CMS_NOINTERN: the signer's certificate comes from the listed ones only.
    // CMS_NO_SIGNER_CERT_VERIFY: the listed certificates were already checked against
    // the server's key, which is not a certificate a store could hold.
    if (CMS_verify(cms, certs, nullptr, dataBio, nullptr,
            CMS_DETACHED | CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return false;
    }
    // Read after CMS_verify(), which is what assigns a certificate to each signer. The stack
    // returned is ours, but the certificates in it are borrowed, so only the stack itself is
    // freed.
    STACK_OF(X509) *signers = CMS_get0_signers(cms);
    const int signerCount = signers ? sk_X509_num(signers) : 0;
    auto freeSigners = qScopeGuard([signers] { sk_X509_free(signers); });
    // Refused explicitly, because the loop below would pass over an empty list without finding
    // fault.
    if (signerCount <= 0) {
        return false;
    }
    // Every signer's key is the key of a listed certificate.
    for (int i = 0; i < signerCount; ++i) {
        EVP_PKEY *signerKey = X509_get0_pubkey(sk_X509_value(signers, i));
        const bool known =
            signerKey && std::any_of(listed.cbegin(), listed.cend(), [signerKey](const X509Holder &cert) {
                // EVP_PKEY_eq() gives 1 for equal keys, 0 for different ones and negative values
                // when they cannot be compared, so only exactly 1 counts as a match.
                EVP_PKEY *key = X509_get0_pubkey(cert);
                return key && EVP_PKEY_eq(key, signerKey) == 1;
            });
        if (!known) {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

} // namespace TBK
