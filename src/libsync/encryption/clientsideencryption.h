#pragma once

#include "vedurazerlib.h"

#include "account/accountfwd.h"

#include "encryption/encryptionhelper.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

#include <functional>
#include <optional>

namespace QKeychain {
class Job;
}

namespace TBK {

/// The end-to-end-encryption base path of the server's OCS API for an account
/// ("v2" from API version 2.0 on, "v1" below).
VEDURAZER_EXPORT QString e2eeBaseUrl(const AccountPtr &account);

/// An account's end-to-end-encryption identity: its RSA key pair, the certificate the
/// server signed for it and the mnemonic that derives the key wrapping the private key
/// on the server. The fields are read directly by the encryption code; `initialize`
/// restores them from the keychain or the server, or creates them.
class VEDURAZER_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
public:
    /// Asks the user for the passphrase. `previousEntry` is the last (wrong) entry, empty
    /// on the first call, to be offered again for correction. Gives `answer` no value when
    /// the user cancels; the prompt comes back until the user enters a passphrase that
    /// unlocks the key or cancels. A passphrase that unlocks a key not belonging to the
    /// account's certificate ends the set-up: asking again could not help. The library
    /// never shows a dialog itself: the GUI supplies one, a test its answers. `answer` may
    /// run later, from the event loop (a window), or never (the account went meanwhile).
    using MnemonicAnswer = std::function<void(const std::optional<QString> &entered)>;
    using MnemonicPrompt =
        std::function<void(const QString &prompt, const QString &previousEntry, const MnemonicAnswer &answer)>;
    /// A prompt that has the answer at hand (a test, a script).
    using ImmediateMnemonicPrompt =
        std::function<std::optional<QString>(const QString &prompt, const QString &previousEntry)>;
    /// How often the certificate is fetched again when the server key rejects it.
    static constexpr int maxCertificateRefetches = 2;

    ClientSideEncryption();
    ~ClientSideEncryption() override;

    void setMnemonicPrompt(MnemonicPrompt prompt) { _mnemonicPrompt = std::move(prompt); }
    void setMnemonicPrompt(ImmediateMnemonicPrompt prompt);
    /// No prompt: the passphrase is never asked for.
    void setMnemonicPrompt(std::nullptr_t) { _mnemonicPrompt = {}; }

    /// True from `initialize` until `initializationFinished`: a second `initialize` in
    /// that time joins the running one instead of starting its own (two runs would each
    /// generate a key pair, and the server keeps only the first).
    bool isInitializing() const { return _initializing; }

    QByteArray privateKey;
    QSslKey publicKey;
    QSslCertificate certificate;
    QString mnemonic;
    /// The server's public key (PEM) once it validated the account's certificate; the
    /// certificates of other users are checked against it.
    QByteArray serverPublicKey;

    /// Whether `certificatePem` was signed by the server's key and, when `userId` is not
    /// empty, is issued to that user (its common name). False without a server key.
    bool isCertificateSignedByServer(const QByteArray &certificatePem, const QString &userId = QString()) const;

    /// What is remembered of a folder's metadata: the highest version 2 counter seen,
    /// whether it was seen in version 2 at all, and the server's id for it.
    struct SeenMetadata
    {
        quint64 counter = 0;
        bool version2 = false;
        QByteArray folderId;
    };

    /// Refuses metadata of a folder that goes back in time: a counter below the highest
    /// seen for the folder, or a legacy document for a folder already seen in version 2.
    /// A folder is remembered by its path in the account and by its id; a document must
    /// meet both. Accepted documents raise what is remembered, which is kept per account
    /// in the configuration folder across restarts. False with `error` set when refused.
    bool acceptMetadataFreshness(const AccountPtr &account, const QString &folderPath, const QByteArray &folderId,
        bool isVersion2, quint64 counter, QString *error);
    /// Whether metadata of the folder (by path or id) was accepted before: such a folder
    /// never again counts as one without metadata.
    bool isMetadataRemembered(const AccountPtr &account, const QString &folderPath, const QByteArray &folderId);
    /// Forgets the folder and everything below it, once it is gone from the account.
    void forgetMetadataFreshness(const AccountPtr &account, const QString &folderPath);
    /// Carries what is remembered of a folder and everything below it to the folder's new
    /// path once it was moved: the old path is free for a folder of its own.
    void moveMetadataFreshness(const AccountPtr &account, const QString &fromPath, const QString &toPath);
    /// Whether what was seen could be read: a memory file that exists but cannot be read,
    /// is too big or is not ours stops every encrypted folder (nothing is accepted, the
    /// file is never overwritten) until the user repairs or removes it. False with
    /// `error` set then.
    bool isMetadataMemoryUsable(const AccountPtr &account, QString *error);
    /// Where what was seen is kept for the account; empty for an account without an id.
    static QString seenMetadataFilePath(const AccountPtr &account);

    /// What this client knows of another user's certificate. The key a user's certificate
    /// carries is kept per user id the first time the user is met (in a shared folder's
    /// users, or when sharing a folder with them), in the record of what was seen; a later
    /// certificate with another key is Changed until the user accepts it. Unusable when
    /// the record cannot be read or the certificate holds no key.
    enum class UserCertificate { Known, New, Changed, Unusable };
    UserCertificate checkUserCertificate(
        const AccountPtr &account, const QString &userId, const QByteArray &certificatePem);
    /// Keeps the key of `certificatePem` for a user met for the first time (a user whose
    /// key is kept already keeps it: only acceptChangedUserCertificate replaces one).
    /// False with `error` set when it cannot be kept.
    bool rememberUserCertificate(
        const AccountPtr &account, const QString &userId, const QByteArray &certificatePem, QString *error);
    /// Notes that `userId` was listed for `folderPath` with a certificate whose key is not
    /// the one kept, and tells the user once per certificate (userCertificateChanged).
    void reportChangedUserCertificate(
        const QString &userId, const QByteArray &certificatePem, const QString &folderPath);
    /// Users met with a changed certificate that was not accepted yet.
    QStringList usersWithChangedCertificate() const { return _changedCertificates.keys(); }
    /// The changed certificate (PEM) last met for `userId`; empty when none is pending.
    QByteArray changedUserCertificatePem(const QString &userId) const { return _changedCertificates.value(userId); }
    /// The user's confirmation that the changed certificate of `userId` last met is
    /// theirs: its key is kept from now on and folders listing it sync again. Only the
    /// user's decision may call this (the settings, a dialog), never the server's word.
    /// False with `error` set when no changed certificate is pending or it cannot be kept.
    bool acceptChangedUserCertificate(const AccountPtr &account, const QString &userId, QString *error = nullptr);
    /// The user took `userId` out of the folder that listed the changed certificate rather
    /// than accepting it: it waits for no decision any more (nothing of it is kept, and a
    /// folder that still lists it reports it again).
    void dismissChangedUserCertificate(const QString &userId) { _changedCertificates.remove(userId); }
    /// The largest memory file read or written; beyond it the file is refused.
    static constexpr qint64 maxSeenMetadataFileSize = 16 * 1024 * 1024;

    QByteArray generateSignatureCryptographicMessageSyntax(const QByteArray &data) const;
    bool verifySignatureCryptographicMessageSyntax(
        const QByteArray &cmsContent, const QByteArray &data, const QVector<QByteArray> &certificatePems) const;

    /// The normalised passphrase from which the wrapping key is derived.
    static QString normalizedMnemonic(const QString &mnemonic);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void sensitiveDataForgotten();
    void privateKeyDeleted();
    void certificateDeleted();
    void mnemonicDeleted();
    void publicKeyDeleted();
    void certificateFetchedFromKeychain(QSslCertificate certificate);
    void certificatesFetchedFromServer(const QHash<QString, QSslCertificate> &results);
    void certificateWriteComplete(const QSslCertificate certificate);
    /// A folder lists `userId` with a certificate whose key is not the one this client
    /// knew: the folder is not synced (nothing is encrypted for it) until the user accepts
    /// the new certificate (acceptChangedUserCertificate).
    void userCertificateChanged(const QString &userId, const QString &folderPath);

public slots:
    void initialize(const TBK::AccountPtr &account);
    void forgetSensitiveData(const TBK::AccountPtr &account);
    void getUsersPublicKeyFromServer(const TBK::AccountPtr &account, const QStringList &userIds);
    void fetchCertificateFromKeyChain(const TBK::AccountPtr &account, const QString &userId);
    void writeCertificate(const TBK::AccountPtr &account, const QString &userId, const QSslCertificate &certificate);

private slots:
    void publicCertificateFetched(QKeychain::Job *incoming);
    void publicKeyFetched(QKeychain::Job *incoming);
    void publicKeyFetchedForUserId(QKeychain::Job *incoming);
    void privateKeyFetched(QKeychain::Job *incoming);
    void mnemonicKeyFetched(QKeychain::Job *incoming);
    void handlePrivateKeyDeleted(const QKeychain::Job *const incoming);
    void handleCertificateDeleted(const QKeychain::Job *const incoming);
    void handleMnemonicDeleted(const QKeychain::Job *const incoming);
    void handlePublicKeyDeleted(const QKeychain::Job *const incoming);
    void checkAllSensitiveDataDeleted();

    void fetchCertificateFromKeyChain(const TBK::AccountPtr &account);
    void fetchPublicKeyFromKeyChain(const TBK::AccountPtr &account);
    void writePrivateKey(const TBK::AccountPtr &account);
    void writeCertificate(const TBK::AccountPtr &account);

    void generateKeyPair(const TBK::AccountPtr &account);
    void encryptPrivateKey(const TBK::AccountPtr &account);
    void getPrivateKeyFromServer(const TBK::AccountPtr &account);
    void getPublicKeyFromServer(const TBK::AccountPtr &account);
    void fetchAndValidatePublicKeyFromServer(const TBK::AccountPtr &account);
    void decryptPrivateKey(const TBK::AccountPtr &account, const QByteArray &key);

private:
    bool sensitiveDataRemaining() const;
    void generateMnemonic();
    std::pair<QByteArray, PKey> generateCSR(const AccountPtr &account, PKey keyPair, PKey privateKey);
    void failedToInitialize(const AccountPtr &account);
    /// One turn of the passphrase question for the wrapped `key`.
    void askForMnemonic(
        const AccountPtr &account, const QByteArray &key, const QString &prompt, const QString &previousEntry);
    void mnemonicEntered(
        const AccountPtr &account, const QByteArray &key, const QString &prompt, const std::optional<QString> &entered);
    void checkServerHasSavedKeys(const AccountPtr &account);
    void writeKeyPair(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent);
    void sendSignRequestCSR(const AccountPtr &account, PKey keyPair, const QByteArray &csrContent);
    bool checkPublicKeyValidity(const AccountPtr &account) const;
    bool checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const;
    void writeMnemonic(const AccountPtr &account, std::function<void(bool ok)> done);
    void writeEntry(const AccountPtr &account, const QString &suffix, const QByteArray &data, bool text,
        std::function<void(bool ok)> done);
    void readEntry(const AccountPtr &account, const QString &suffix, const char *slot);
    QString keychainKey(const AccountPtr &account, const QString &suffix) const;

    MnemonicPrompt _mnemonicPrompt;
    int _certificateRefetches = 0;
    bool _initializing = false;
    void loadSeenMetadata(const AccountPtr &account);
    /// Writes the memory file; false (nothing written) when the memory is unusable or
    /// would not fit the file's bound.
    bool saveSeenMetadata(const AccountPtr &account, const QHash<QByteArray, SeenMetadata> &byPath,
        const QHash<QByteArray, SeenMetadata> &byId, const QHash<QString, QByteArray> &certificates,
        QString *error) const;

    // What was seen per folder path (in the account, without leading or trailing slash)
    // and per folder id.
    QHash<QByteArray, SeenMetadata> _seenByPath;
    QHash<QByteArray, SeenMetadata> _seenById;
    // The key (SHA-256 of its DER form, in hex) of each other user's certificate met.
    QHash<QString, QByteArray> _seenCertificates;
    // Changed certificates not accepted yet, by user id (PEM of the one last met).
    QHash<QString, QByteArray> _changedCertificates;
    bool _seenMetadataLoaded = false;
    // Set when the memory file could not be read: then nothing is accepted or written.
    QString _seenMetadataError;
};

} // namespace TBK
