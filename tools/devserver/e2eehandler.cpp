/*
 * Answers the end-to-end encryption requests of the development server: certificates and private
 * keys for each user, and a lock, a counter and a metadata document for each encrypted folder,
 * found by file id. A request goes through matches(), then handle(), which passes it to keys() or
 * folderRequest(). A client locks a folder, writes metadata with the token it got, and unlocks,
 * either keeping the change or rolling it back. checkWrite() holds file writes to the same locks,
 * while admin() reads and sets the state directly. The handler's _mutex guards the state and is
 * not recursive, so code that holds it must not call the accessors that lock it.
 */
#include "e2eehandler.h"

#include "davhandler.h"
#include "ocshandler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QScopeGuard>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

Q_LOGGING_CATEGORY(lcE2eeHandler, "dravik.devserver.e2ee", QtInfoMsg)

namespace TBK {

namespace {
// Bounds the tree walk in itemById(), which would otherwise visit a whole large tree for an id
// that is not in it.
constexpr int maxSearchedItems = 100000;

// Returns the first field of that name from a form-encoded body, and an empty value both for a
// missing field and for an empty one. The name is compared as it was sent, without decoding.
QByteArray formValue(const QByteArray &body, const QByteArray &name)
{
    for (const QByteArray &part : body.split('&')) {
        const int eq = part.indexOf('=');
        if (eq > 0 && part.left(eq) == name) {
            QByteArray value = part.mid(eq + 1);
            // Plus signs turn into spaces before the percent-decoding, so an encoded plus
            // survives: "a%2Bb+c" becomes "a+b c". In the other order the base64 text of a PEM
            // would lose its plus signs.
            value.replace('+', ' ');
            return QByteArray::fromPercentEncoding(value);
        }
    }
    return QByteArray();
}

DevServerReply ocsReply(int status, const QJsonValue &data = QJsonObject(), const QString &message = QString())
{
    return OcsHandler::envelope(status, status, message.isEmpty() ? QStringLiteral("OK") : message, data);
}

DevServerReply ocsError(int status, const QString &message)
{
    return ocsReply(status, QJsonArray(), message);
}

// Gives two digits per byte, so 32 bytes make 64 characters; empty when the random generator
// fails.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), bytes) != 1)
        return QByteArray();
    return raw.toHex();
}

QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The text is copied, because the memory belongs to the BIO and goes away when the caller
    // frees it.
    return QByteArray(data, int(len));
}

// Reads the first common name of a subject as UTF-8. A null name, a missing entry and a failed
// conversion all give an empty string.
QString commonName(X509_NAME *name)
{
    const int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (index < 0)
        return QString();
    unsigned char *utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (len < 0)
        return QString();
    const QString result = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len);
    // ASN1_STRING_to_UTF8 allocates the buffer and leaves it to the caller, so it is freed once
    // the text has been copied.
    OPENSSL_free(utf8);
    return result;
}
} // namespace

E2eeHandler::E2eeHandler(DevServerStore &store)
    : _store(store)
{ }

E2eeHandler::~E2eeHandler()
{
    // Gives back only this handler's reference; the process-wide key lives on for other handlers.
    // The pointer is null when no key was ever needed, which EVP_PKEY_free accepts.
    EVP_PKEY_free(static_cast<EVP_PKEY *>(_serverKey));
}

// An empty version turns the feature off: capability() is then empty and handle() answers 404.
void E2eeHandler::setApiVersion(const QString &version)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _apiVersion = version;
}

QString E2eeHandler::apiVersion() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _apiVersion;
}

QJsonObject E2eeHandler::capability() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (_apiVersion.isEmpty())
        return QJsonObject();
    // "keys-exist" turns true as soon as one user has a certificate; it says nothing about the
    // user who asks.
    return QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), _apiVersion},
        {QStringLiteral("keys-exist"), !_certificates.isEmpty()}};
}

// Decides whether handle() may see the request. The minimum of seven segments matters there, as it
// reads s[5] and s[6] unchecked. For example, ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/42
// has eight, with the version at 5, the endpoint at 6 and the file id at 7.
bool E2eeHandler::matches(const QStringList &s)
{
    return s.size() >= 7 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("apps") &&
        s[3] == QLatin1String("end_to_end_encryption") && s[4] == QLatin1String("api") &&
        (s[5] == QLatin1String("v1") || s[5] == QLatin1String("v2"));
}

namespace {
// The server's key, made once per process and shared by every server in it: an RSA key
// is most of what the encryption set-up costs, and tests start a server for each case.
// A new key is made only while none could be made yet. The caller owns a reference.
EVP_PKEY *processServerKey()
{
    // Separate from the handlers' _mutex, because handlers in one process share the key. It is
    // taken while a handler's _mutex is held, so nothing in here may call back into a handler.
    static std::mutex mutex;
    static EVP_PKEY *shared = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!shared) {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) > 0)
            EVP_PKEY_keygen(ctx, &shared);
        EVP_PKEY_CTX_free(ctx);
    }
    // The static pointer keeps a reference of its own and the caller gets another. Without the
    // extra one, the first handler destroyed would free the key under the others.
    if (shared && EVP_PKEY_up_ref(shared) != 1)
        return nullptr;
    return shared;
}
} // namespace

// The caller holds _mutex. The first success sets _serverKey and its PEM text together, and later
// calls return the stored text. After a failure both stay unset, so the next call tries again.
QByteArray E2eeHandler::serverKeyPemLocked()
{
    if (!_serverKey) {
        EVP_PKEY *key = processServerKey();
        if (!key)
            return QByteArray();
        _serverKey = key;
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        _serverKeyPem = bioText(bio);
        BIO_free(bio);
    }
    return _serverKeyPem;
}

QByteArray E2eeHandler::serverPublicKeyPem()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return serverKeyPemLocked();
}

// Turns a certificate request into a certificate signed by the server key, as PEM, or returns an
// empty text when the request is refused or a step fails. It takes _mutex itself, so callers must
// have released it.
QByteArray E2eeHandler::signRequest(const QString &user, const QByteArray &csrPem)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // This call also makes sure that _serverKey is set, which the cast below relies on.
    if (serverKeyPemLocked().isEmpty())
        return QByteArray();
    auto *serverKey = static_cast<EVP_PKEY *>(_serverKey);
    // The BIO reads straight from csrPem's memory without copying it, so it is freed as soon as
    // the request has been parsed. Text that holds no request leaves req null.
    BIO *in = BIO_new_mem_buf(csrPem.constData(), csrPem.size());
    X509_REQ *req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    X509 *cert = nullptr;
    // Covers every return below. It captures by reference, so the certificate made later is freed
    // too; both free functions accept null.
    auto cleanup = qScopeGuard([&] {
        X509_REQ_free(req);
        X509_free(cert);
    });
    if (!req)
        return QByteArray();
    // Borrowed from the request, so it is not freed here and must not be used after req is gone.
    EVP_PKEY *reqKey = X509_REQ_get0_pubkey(req);
    // The request must prove possession of its key and name the user who sends it.
    if (!reqKey || X509_REQ_verify(req, reqKey) != 1 || commonName(X509_REQ_get_subject_name(req)) != user)
        return QByteArray();
    cert = X509_new();
    // X.509 counts versions from zero: the value 2 means version 3.
    if (!cert || X509_set_version(cert, 2) != 1)
        return QByteArray();
    BIGNUM *serial = BN_new();
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    // Validity starts an hour back, so that a client whose clock is up to an hour slow does not
    // see a certificate from the future. It ends 20 years of 365 days from now, 630720000 seconds,
    // which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 20LL * 365 * 24 * 3600);
    X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(
        issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Dravik development server"), -1, -1, 0);
    // The name is copied into the certificate, which is why the issuer can be freed right after.
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    // Signing comes last, because the signature covers the fields set above and a later change
    // would make it invalid. X509_sign returns the signature's size, so zero or less means
    // failure.
    if (X509_set_pubkey(cert, reqKey) != 1 || X509_sign(cert, serverKey, EVP_sha256()) <= 0)
        return QByteArray();
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    const QByteArray pem = bioText(out);
    BIO_free(out);
    return pem;
}

// The request as the user last sent it, also when it was refused: keys() stores it before
// signRequest() judges it.
QByteArray E2eeHandler::lastCertificateRequest(const QString &user) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _lastRequests.value(user);
}

QByteArray E2eeHandler::certificate(const QString &user) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _certificates.value(user);
}

// An empty text removes the certificate, which is how the DELETE request is carried out. A text
// that is given is stored as it is, without the checks of signRequest().
void E2eeHandler::setCertificate(const QString &user, const QByteArray &pem)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (pem.isEmpty())
        _certificates.remove(user);
    else
        _certificates.insert(user, pem);
}

QByteArray E2eeHandler::privateKey(const QString &user) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _privateKeys.value(user);
}

void E2eeHandler::setPrivateKey(const QString &user, const QByteArray &wrapped)
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (wrapped.isEmpty())
        _privateKeys.remove(user);
    else
        _privateKeys.insert(user, wrapped);
}

// Empty both for a folder never heard of and for one that has no document yet.
std::optional<E2eeHandler::Metadata> E2eeHandler::metadata(qint64 fileId) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _folders.constFind(fileId);
    return it == _folders.constEnd() ? std::nullopt : it->metadata;
}

// Makes an entry for an unknown id and replaces the document alone: the lock, the counter and the
// encrypted flag stay as they were.
void E2eeHandler::setMetadata(qint64 fileId, const Metadata &metadata)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _folders[fileId].metadata = metadata;
}

QByteArray E2eeHandler::lockToken(qint64 fileId) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _folders.value(fileId).lockToken;
}

bool E2eeHandler::isEncrypted(qint64 fileId) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _folders.constFind(fileId);
    return it != _folders.constEnd() && it->encrypted;
}

// Sets the flag without asking whether the folder is empty, which the "encrypted" request does
// ask. An unknown id gets an entry.
void E2eeHandler::setEncrypted(qint64 fileId, bool encrypted)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _folders[fileId].encrypted = encrypted;
}

// Walks the tree breadth-first from the root, whose path is empty. Only children are compared, so
// the root's own id is not found.
std::optional<DavItem> E2eeHandler::itemById(const QString &user, qint64 fileId)
{
    // Only the requesting user's own tree is searched, so nobody reaches another
    // user's folder by guessing its id.
    QStringList pending {QString()};
    int seen = 0;
    // The limit is tested between folders, not within one: after 99999 items a folder with 500
    // more is still read to its end.
    while (!pending.isEmpty() && seen < maxSearchedItems) {
        const QString path = pending.takeFirst();
        for (const DavItem &child : _store.children(user, path)) {
            ++seen;
            if (child.fileId == fileId)
                return child;
            if (child.isDir)
                pending.append(child.path);
        }
    }
    return std::nullopt;
}

// The header wins. Only version 1 requests may put the token in the query instead; for version 2 a
// missing header means no token.
QByteArray E2eeHandler::requestToken(const DevServerRequest &request, bool v2) const
{
    const QByteArray header = request.header("e2e-token");
    if (!header.isEmpty() || v2)
        return header;
    return request.query.queryItemValue(QStringLiteral("e2e-token"), QUrl::FullyDecoded).toUtf8();
}

// Call only after matches() accepted the request. It holds no lock while passing the request on,
// since keys() and folderRequest() take _mutex themselves.
DevServerReply E2eeHandler::handle(const DevServerRequest &request)
{
    if (apiVersion().isEmpty())
        return ocsError(404, QStringLiteral("End-to-end encryption is not enabled"));
    const QStringList &s = request.segments;
    const bool v2 = s[5] == QLatin1String("v2");
    const QString endpoint = s[6];
    // Key requests end at the endpoint, with seven segments, and folder requests add a file id as
    // the eighth. A known endpoint with the wrong number of segments gets the 404 below.
    if (s.size() == 7 &&
        (endpoint == QLatin1String("public-key") || endpoint == QLatin1String("private-key") ||
            endpoint == QLatin1String("server-key")))
        return keys(request, endpoint);
    if (s.size() == 8 &&
        (endpoint == QLatin1String("meta-data") || endpoint == QLatin1String("lock") ||
            endpoint == QLatin1String("encrypted")))
        return folderRequest(request, endpoint, s[7], v2);
    return ocsError(404, QStringLiteral("Unknown end-to-end encryption request"));
}

// Serves the requests about keys. Reading public keys may name other users; everything else
// concerns the requesting user. A known endpoint with a method not handled here falls through to
// the 405 at the end.
DevServerReply E2eeHandler::keys(const DevServerRequest &request, const QString &endpoint)
{
    const QString &user = request.user;
    if (endpoint == QLatin1String("server-key")) {
        const QByteArray pem = serverPublicKeyPem();
        if (pem.isEmpty())
            return ocsError(500, QStringLiteral("The server key could not be made"));
        return ocsReply(200, QJsonObject {{QStringLiteral("public-key"), QString::fromLatin1(pem)}});
    }
    if (endpoint == QLatin1String("public-key")) {
        if (request.method == "GET") {
            // Without a "users" parameter the answer covers the requesting user alone. With one,
            // the list replaces that default, and text that is no JSON array leaves it empty,
            // which ends in the 404 below.
            QStringList users {user};
            if (request.query.hasQueryItem(QStringLiteral("users"))) {
                QString list = request.query.queryItemValue(QStringLiteral("users"), QUrl::FullyDecoded);
                QJsonDocument doc = QJsonDocument::fromJson(list.toUtf8());
                if (!doc.isArray()) // sent percent-encoded twice
                    doc = QJsonDocument::fromJson(QByteArray::fromPercentEncoding(list.toUtf8()));
                users.clear();
                for (const auto &v : doc.array())
                    users.append(v.toString());
            }
            QJsonObject found;
            // Held until the reply is built, so the map is read directly; certificate() would lock
            // the same mutex again and hang.
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto &u : users) {
                if (_certificates.contains(u))
                    found.insert(u, QString::fromLatin1(_certificates.value(u)));
            }
            // Users without a certificate are simply left out of the answer; it is an error only
            // when none of them has one.
            if (found.isEmpty())
                return ocsError(404, QStringLiteral("No public key found"));
            return ocsReply(200, QJsonObject {{QStringLiteral("public-keys"), found}});
        }
        if (request.method == "POST") {
            // A certificate is not replaced by a new request: the old one has to be deleted first.
            if (!certificate(user).isEmpty())
                return ocsError(409, QStringLiteral("A public key exists already"));
            const QByteArray csr = formValue(request.body, "csr");
            {
                // The inner block ends the lock before signRequest(), which takes it again. Only
                // the first 65536 bytes are remembered, while signRequest() gets the whole text.
                std::lock_guard<std::mutex> lock(_mutex);
                _lastRequests.insert(user, csr.left(64 * 1024));
            }
            const QByteArray signedPem = signRequest(user, csr);
            if (signedPem.isEmpty())
                return ocsError(400, QStringLiteral("The certificate request is not valid for this user"));
            setCertificate(user, signedPem);
            return ocsReply(200, QJsonObject {{QStringLiteral("public-key"), QString::fromLatin1(signedPem)}});
        }
        if (request.method == "DELETE") {
            setCertificate(user, QByteArray());
            return ocsReply(200);
        }
    }
    if (endpoint == QLatin1String("private-key")) {
        if (request.method == "GET") {
            const QByteArray key = privateKey(user);
            if (key.isEmpty())
                return ocsError(404, QStringLiteral("No private key found"));
            return ocsReply(200, QJsonObject {{QStringLiteral("private-key"), QString::fromLatin1(key)}});
        }
        if (request.method == "POST") {
            if (!privateKey(user).isEmpty())
                return ocsError(409, QStringLiteral("A private key exists already"));
            const QByteArray key = formValue(request.body, "privateKey");
            // Measured after form decoding: 65536 bytes still pass, one more does not. The content
            // is not looked at, only stored and given back.
            if (key.isEmpty() || key.size() > 64 * 1024)
                return ocsError(400, QStringLiteral("No private key given"));
            setPrivateKey(user, key);
            return ocsReply(200, QJsonObject {{QStringLiteral("private-key"), QString::fromLatin1(key)}});
        }
        if (request.method == "DELETE") {
            setPrivateKey(user, QByteArray());
            return ocsReply(200);
        }
    }
    return ocsError(405, QStringLiteral("Method not allowed"));
}

// Ends a lock; the caller holds _mutex. Without a rollback the changes made under the lock simply
// stay, and the snapshots are dropped so that a later lock cannot restore them. Example: the
// counter is 5, a lock announces 6 and a metadata write stores it. A rollback returns to 5 and 6
// may be announced again; otherwise the next one must be at least 7.
void E2eeHandler::releaseLock(Folder &folder, bool rollback)
{
    // A rollback restores the state from before the lock: the document and the counter it
    // carried, so that the next lock may announce the counter after it.
    if (rollback) {
        folder.metadata = folder.snapshot;
        folder.counter = folder.snapshotCounter;
        for (auto it = folder.nestedSnapshots.cbegin(); it != folder.nestedSnapshots.cend(); ++it) {
            const auto nested = _folders.find(it.key());
            // The saved value may be empty: a nested folder that got its first document under this
            // lock then has none again.
            if (nested != _folders.end())
                nested->metadata = it.value();
        }
    }
    folder.lockToken.clear();
    folder.snapshot.reset();
    folder.nestedSnapshots.clear();
    folder.lockCounter = 0;
}

// Handles the lock, the metadata and the encrypted flag of one folder. It finds the folder and its
// ancestors in the store first, then takes _mutex for the rest, works out whether the token fits,
// and only then looks at the endpoint.
DevServerReply E2eeHandler::folderRequest(
    const DevServerRequest &request, const QString &endpoint, const QString &id, bool v2)
{
    bool ok = false;
    const qint64 fileId = id.toLongLong(&ok);
    const auto item = ok ? itemById(request.user, fileId) : std::nullopt;
    if ((!item || !item->isDir) && ok && endpoint == QLatin1String("lock") && request.method == "DELETE") {
        // The holder of a lock releases it also after losing the folder (a share it left):
        // its token is the proof, and the folder would otherwise stay locked for the others.
        std::lock_guard<std::mutex> lock(_mutex);
        // Uses find() so that an unknown id gets no entry. When the token does not fit, the
        // request goes on to the 404 below, and the lock taken here has ended by then.
        const auto it = _folders.find(fileId);
        const QByteArray token = requestToken(request, v2);
        if (it != _folders.end() && !it->lockToken.isEmpty() && token == it->lockToken) {
            releaseLock(*it, request.query.queryItemValue(QStringLiteral("abort")) == QLatin1String("true"));
            return ocsReply(200);
        }
    }
    if (!item || !item->isDir)
        return ocsError(404, QStringLiteral("No such folder"));
    // The folders above, nearest first: the lock of an encrypted ancestor covers the
    // nested folders below it.
    QVector<qint64> ancestors;
    // The path is tested before each step up, so the root, with its empty path, is still looked up
    // before the loop ends.
    for (QString p = item->path; !p.isEmpty();) {
        p = DevServerStore::parentOf(p);
        if (const auto parent = _store.item(request.user, p))
            ancestors.append(parent->fileId);
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // Makes an entry for a folder seen for the first time. The reference is used to the end of the
    // method, so nothing below may insert into _folders; the later lookups use find() and
    // constFind(), which do not.
    Folder &folder = _folders[fileId];
    folder.owner = request.user;
    folder.path = item->path;
    const QByteArray token = requestToken(request, v2);
    QByteArray ancestorToken;
    qint64 lockedAncestor = -1;
    // Stops at the nearest ancestor that is encrypted and locked; the token of one further up is
    // not considered.
    for (const qint64 ancestor : qAsConst(ancestors)) {
        const auto it = _folders.constFind(ancestor);
        if (it != _folders.constEnd() && it->encrypted && !it->lockToken.isEmpty()) {
            ancestorToken = it->lockToken;
            lockedAncestor = ancestor;
            break;
        }
    }
    // The folder's own lock comes first. An ancestor's token counts only for metadata, and only
    // while the folder has no lock itself, so it can neither release nor renew the nested folder's
    // lock.
    const bool tokenMatches = (!folder.lockToken.isEmpty() && token == folder.lockToken) ||
        (endpoint == QLatin1String("meta-data") && folder.lockToken.isEmpty() && !ancestorToken.isEmpty() &&
            token == ancestorToken);

    if (endpoint == QLatin1String("encrypted")) {
        if (request.method == "PUT") {
            if (!_store.children(request.user, item->path).isEmpty())
                return ocsError(403, QStringLiteral("The folder is not empty"));
            folder.encrypted = true;
            return ocsReply(200);
        }
        if (request.method == "DELETE") {
            // An unlocked folder needs no token here; a locked one needs its own.
            if (!folder.lockToken.isEmpty() && !tokenMatches)
                return ocsError(403, QStringLiteral("The folder is locked"));
            // Resets the whole entry, so metadata, lock token and snapshots go together with the
            // flag.
            folder = Folder();
            return ocsReply(200);
        }
        return ocsError(405, QStringLiteral("Method not allowed"));
    }
    // Comes after the "encrypted" endpoint, which has to work on a folder that is not encrypted
    // yet.
    if (!folder.encrypted)
        return ocsError(404, QStringLiteral("The folder is not encrypted"));

    if (endpoint == QLatin1String("lock")) {
        if (request.method == "POST") {
            // The holder may lock again with its token: it gets the same token back and may
            // announce a higher counter.
            if (!folder.lockToken.isEmpty() && !tokenMatches)
                return ocsError(403, QStringLiteral("The folder is locked by another client"));
            const QByteArray counterText = request.header("X-PL-E2EE-COUNTER");
            quint64 counter = 0;
            if (!counterText.isEmpty()) {
                bool counterOk = false;
                counter = counterText.toULongLong(&counterOk);
                // With 5 stored, 5 is refused and 6 accepted; text that is not a number is refused
                // as well. This runs before a token is made, so a refused request leaves no lock
                // behind. Without the header there is no check.
                if (!counterOk || counter <= folder.counter)
                    return ocsError(403, QStringLiteral("The counter is not greater than the stored one"));
            }
            // Taken only when the lock begins. A snapshot at each renewal would already hold
            // changes made under the lock, and a rollback would no longer undo them.
            if (folder.lockToken.isEmpty()) {
                folder.lockToken = randomHex(32);
                folder.snapshot = folder.metadata;
                folder.snapshotCounter = folder.counter;
                folder.lockCounter = 0;
            }
            // Only remembered for now; it becomes the folder's counter with the next metadata
            // write. A renewal without the header keeps the number announced before.
            if (!counterText.isEmpty())
                folder.lockCounter = counter;
            return ocsReply(200, QJsonObject {{QStringLiteral("e2e-token"), QString::fromLatin1(folder.lockToken)}});
        }
        if (request.method == "DELETE") {
            if (folder.lockToken.isEmpty())
                return ocsError(404, QStringLiteral("The folder is not locked"));
            if (!tokenMatches)
                return ocsError(403, QStringLiteral("Wrong lock token"));
            releaseLock(folder, request.query.queryItemValue(QStringLiteral("abort")) == QLatin1String("true"));
            return ocsReply(200);
        }
        return ocsError(405, QStringLiteral("Method not allowed"));
    }

    // meta-data
    if (request.method == "GET") {
        // Reading needs neither a lock nor a token.
        if (!folder.metadata)
            return ocsError(404, QStringLiteral("No metadata"));
        DevServerReply reply =
            ocsReply(200, QJsonObject {{QStringLiteral("meta-data"), QString::fromUtf8(folder.metadata->document)}});
        if (!folder.metadata->signature.isEmpty())
            reply.addHeader("X-PL-E2EE-SIGNATURE", folder.metadata->signature);
        return reply;
    }
    if (!tokenMatches)
        return ocsError(403, QStringLiteral("The folder is not locked with this token"));
    // A write under an ancestor's lock is part of that lock's change: its rollback puts
    // this folder's metadata from before the first such write back too.
    if (folder.lockToken.isEmpty() && lockedAncestor >= 0) {
        auto &snapshots = _folders.find(lockedAncestor)->nestedSnapshots; // present: found above
        // Only the state before the first write is kept; later writes under the same lock must not
        // overwrite it. A folder without metadata is recorded too, as an empty value, so that
        // releaseLock() can take its new document away again.
        if (!snapshots.contains(fileId))
            snapshots.insert(fileId, folder.metadata);
    }
    // POST creates and PUT replaces, so each is refused in the other's case.
    if (request.method == "POST" || request.method == "PUT") {
        if (request.method == "POST" && folder.metadata)
            return ocsError(409, QStringLiteral("Metadata exists already"));
        if (request.method == "PUT" && !folder.metadata)
            return ocsError(404, QStringLiteral("No metadata"));
        const QByteArray document = formValue(request.body, "metaData");
        if (document.isEmpty())
            return ocsError(400, QStringLiteral("No metadata given"));
        folder.metadata = Metadata {document, request.header("X-PL-E2EE-SIGNATURE")};
        // The announced counter takes effect only with a document actually stored. A lock that
        // announced none has 0 here, which leaves the counter alone.
        if (folder.lockCounter > folder.counter)
            folder.counter = folder.lockCounter;
        return ocsReply(200, QJsonObject {{QStringLiteral("meta-data"), QString::fromUtf8(document)}});
    }
    if (request.method == "DELETE") {
        // The counter stays, so a later lock must still announce a higher one.
        folder.metadata.reset();
        return ocsReply(200);
    }
    return ocsError(405, QStringLiteral("Method not allowed"));
}

// Decides whether a file request may change something below a locked encrypted folder. An empty
// result lets the request go on; a reply is the refusal to send. Methods not in the list pass at
// once.
std::optional<DevServerReply> E2eeHandler::checkWrite(
    const DevServerRequest &request, const QString &user, const QString &relPath)
{
    static const QList<QByteArray> writes {"PUT", "MKCOL", "DELETE", "MOVE", "COPY"};
    if (!writes.contains(request.method))
        return std::nullopt;
    {
        // Spares the store lookups below while no folder has an entry. The block releases the
        // lock, which is taken again in the loop.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_folders.isEmpty())
            return std::nullopt;
    }
    QStringList paths {relPath};
    // A move or copy touches two places, so the folders above the destination are checked like
    // those above the source.
    if (request.method == "MOVE" || request.method == "COPY") {
        QString dest;
        DevServerReply ignored;
        if (DavHandler::destination(request, user, &dest, &ignored))
            paths.append(dest);
    }
    const QByteArray token = request.header("e2e-token");
    for (const QString &path : paths) {
        QString folderPath = DevServerStore::parentOf(path);
        // Climbs from the parent to the root, the root included. The token has to match every
        // locked encrypted folder on the way. A folder that the store does not know is skipped and
        // the climb goes on above it.
        for (;;) {
            const auto folderItem = _store.item(user, folderPath);
            if (folderItem) {
                // Held for this one lookup only, so the store is not queried under the lock.
                std::lock_guard<std::mutex> lock(_mutex);
                const auto it = _folders.constFind(folderItem->fileId);
                if (it != _folders.constEnd() && it->encrypted && !it->lockToken.isEmpty() && token != it->lockToken) {
                    qCInfo(lcE2eeHandler) << "Refused" << request.method << "in a locked encrypted folder";
                    return DevServerReply::error(403, "Sabre\\DAV\\Exception\\Forbidden",
                        QStringLiteral("The encrypted folder is locked; the request lacks its e2e-token"));
                }
            }
            if (folderPath.isEmpty())
                break;
            folderPath = DevServerStore::parentOf(folderPath);
        }
    }
    return std::nullopt;
}

// Lets a test or a tool read and set the state without the rules for clients: no locks, tokens or
// certificate checks apply. The segments in s begin after /_devserver/e2ee. A body that is not a
// JSON object counts as an empty one.
DevServerReply E2eeHandler::admin(const DevServerRequest &request, const QStringList &s)
{
    auto json = [](const QJsonObject &o) {
        return DevServerReply::json(200, QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // /_devserver/e2ee/serverkey
    if (s.size() == 1 && s[0] == QLatin1String("serverkey"))
        return json({{QStringLiteral("publicKey"), QString::fromLatin1(serverPublicKeyPem())}});
    // /_devserver/e2ee/keys/<user>: {"certificate","privateKey"}
    if (s.size() == 2 && s[0] == QLatin1String("keys")) {
        if (request.method == "PUT" || request.method == "POST") {
            // A member that is absent leaves its value as it is, while an empty string removes it.
            if (body.contains(QStringLiteral("certificate")))
                setCertificate(s[1], body.value(QStringLiteral("certificate")).toString().toLatin1());
            if (body.contains(QStringLiteral("privateKey")))
                setPrivateKey(s[1], body.value(QStringLiteral("privateKey")).toString().toLatin1());
        }
        // Read back from the stored state, so a write is answered with what is now in place.
        return json({{QStringLiteral("certificate"), QString::fromLatin1(certificate(s[1]))},
            {QStringLiteral("privateKey"), QString::fromLatin1(privateKey(s[1]))}});
    }
    // /_devserver/e2ee/metadata/<fileId>: {"metadata","signature"}
    if (s.size() == 2 && s[0] == QLatin1String("metadata")) {
        const qint64 fileId = s[1].toLongLong();
        if (request.method == "PUT" || request.method == "POST") {
            // Document and signature are replaced together: unlike with the keys above, a member
            // left out becomes empty.
            setMetadata(fileId,
                Metadata {body.value(QStringLiteral("metadata")).toString().toUtf8(),
                    body.value(QStringLiteral("signature")).toString().toLatin1()});
        }
        const auto m = metadata(fileId);
        if (!m)
            return DevServerReply::json(404, "{}");
        return json({{QStringLiteral("metadata"), QString::fromUtf8(m->document)},
            {QStringLiteral("signature"), QString::fromLatin1(m->signature)},
            {QStringLiteral("lockToken"), QString::fromLatin1(lockToken(fileId))}});
    }
    return DevServerReply::json(404, "{}");
}

} // namespace TBK
