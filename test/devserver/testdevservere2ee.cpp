// The development server's end-to-end-encryption API: key endpoints and certificate
// signing, the encrypted flag, folder locks with tokens and counters, metadata with
// signatures, the writes it refuses in a locked folder, and the control interface.

#include "devserverclient.h"

#include <QJsonArray>
#include <QTest>
#include <QUrlQuery>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace TBK;
using namespace DevServerClient;

namespace {
// Builds a PEM certificate request for the given common name. Each call generates a fresh RSA key,
// so two requests for the same name carry different keys. The private half is freed before
// returning, because the tests only need the server's answer to the request and never use the
// certificate's key.
QByteArray certificateRequest(const QString &commonName)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // The key size can only be set once the context has been initialised for key generation, so
    // this call stays between the init and the keygen.
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    X509_REQ *req = X509_REQ_new();
    const QByteArray cn = commonName.toUtf8();
    // The first -1 makes OpenSSL measure the name up to its terminating zero, which constData()
    // supplies. The second appends the entry at the end of the subject, and the 0 puts it in a
    // name component of its own.
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    // The signature covers the subject and the public key, so both must be in place before
    // signing.
    X509_REQ_sign(req, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_REQ(bio, req);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only hands out a pointer into the BIO's own buffer. The bytes have to be
    // copied here, before BIO_free releases them.
    const QByteArray pem(data, int(len));
    BIO_free(bio);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return pem;
}

// Checks the certificate's signature against the server's public key and nothing else: dates,
// subject and issuer are not looked at.
bool signedByServer(const QByteArray &certPem, const QByteArray &serverKeyPem)
{
    // These BIOs read straight from the callers' byte arrays without copying, so both arrays must
    // outlive them.
    BIO *c = BIO_new_mem_buf(certPem.constData(), certPem.size());
    BIO *k = BIO_new_mem_buf(serverKeyPem.constData(), serverKeyPem.size());
    X509 *cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PUBKEY(k, nullptr, nullptr, nullptr);
    // X509_verify returns 1 for a match and 0 or a negative value otherwise, hence the explicit
    // comparison. Input that does not parse leaves a null pointer and gives false; the free calls
    // below accept null.
    const bool ok = cert && key && X509_verify(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
    return ok;
}

// Unwraps the "ocs" and "data" levels of an OCS reply. A body that is not JSON, or lacks either
// level, gives an empty object, so a broken reply shows up in the tests as an empty string in a
// failed comparison.
QJsonObject data(const Result &r)
{
    return QJsonDocument::fromJson(r.body)
        .object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("data"))
        .toObject();
}
} // namespace

// Qt Test runs the slots in the order they are declared, and they share one server. Later slots
// build on what earlier ones leave behind: the switched-on feature, alice's certificate, and the
// folder F with its metadata. Reordering them or running one alone changes the results.
class TestDevServerE2ee : public QObject
{
    Q_OBJECT

    DevServer _server;
    QNetworkAccessManager _nam;

    // Sends a request to the encryption API as the given user, whose password must be the one set
    // in initTestCase. The endpoint is joined to the path before the URL is parsed, so it may
    // carry a query, as in "lock/5?abort=true".
    Result api(const QByteArray &verb, const QString &endpoint, const QByteArray &body = QByteArray(),
        Headers headers = {}, const QString &user = QStringLiteral("alice"))
    {
        headers.append(qMakePair(QByteArray("Authorization"), basic(user, QStringLiteral("pw"))));
        headers.append(qMakePair(QByteArray("OCS-APIREQUEST"), QByteArray("true")));
        // Form data has to be declared as such for the fields to be recognised; requests without a
        // body go out without a content type.
        if (!body.isEmpty())
            headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
        return send(_nam,
            _server.url().resolved(QUrl(QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/v2/") + endpoint)),
            verb, body, headers);
    }

    // WebDAV counterpart of api(), fixed to alice. The extra headers carry what a verb needs, such
    // as Depth, Destination or the lock token.
    Result dav(
        const QByteArray &verb, const QString &path, const Headers &extra = {}, const QByteArray &body = QByteArray())
    {
        Headers headers = extra;
        headers.append(qMakePair(QByteArray("Authorization"), basic(QStringLiteral("alice"), QStringLiteral("pw"))));
        return send(_nam, _server.davUrl(QStringLiteral("alice")).resolved(QUrl(path)), verb, body, headers);
    }

    // Talks to the control interface, which is authorised by the server's admin token instead of a
    // user's credentials. With the default argument the body is still sent, as "{}", even for GET.
    Result admin(const QByteArray &verb, const QString &path, const QJsonObject &body = QJsonObject())
    {
        return send(_nam, _server.url().resolved(QUrl(QStringLiteral("_devserver/") + path)), verb,
            QJsonDocument(body).toJson(QJsonDocument::Compact),
            {{"X-Devserver-Token", _server.adminToken()}, {"Content-Type", "application/json"}});
    }

private slots:
    void initTestCase()
    {
        QString error;
        // A failure here makes Qt Test skip all the slots below, so they can rely on a running
        // server.
        QVERIFY2(_server.start(&error), qPrintable(error));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("pw"));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("pw"));
    }

    void switchedOnByItsOption()
    {
        // Before the option is set the endpoints answer as if they did not exist, and the
        // capabilities do not announce the feature.
        QCOMPARE(api("GET", QStringLiteral("server-key")).status, 404);
        QVERIFY(!_server.capabilities()
                     .value(QStringLiteral("end-to-end-encryption"))
                     .toObject()
                     .value(QStringLiteral("enabled"))
                     .toBool());
        // The option stays on for the rest of the run; the following slots depend on it.
        QCOMPARE(
            admin("POST", QStringLiteral("features"), {{QStringLiteral("e2ee"), QStringLiteral("2.0")}}).status, 200);
        // Asks over HTTP, as a client would, to show that the change reaches the published
        // capabilities. It calls send() directly because api() prefixes the encryption app's path.
        const Result caps =
            send(_nam, _server.url().resolved(QUrl(QStringLiteral("ocs/v1.php/cloud/capabilities?format=json"))), "GET",
                QByteArray(),
                {{"Authorization", basic(QStringLiteral("alice"), QStringLiteral("pw"))}, {"OCS-APIREQUEST", "true"}});
        const QJsonObject e2ee = data(caps)
                                     .value(QStringLiteral("capabilities"))
                                     .toObject()
                                     .value(QStringLiteral("end-to-end-encryption"))
                                     .toObject();
        QCOMPARE(e2ee.value(QStringLiteral("enabled")).toBool(), true);
        QCOMPARE(e2ee.value(QStringLiteral("api-version")).toString(), QStringLiteral("2.0"));
    }

    void keysAndCertificateSigning()
    {
        const Result serverKey = api("GET", QStringLiteral("server-key"));
        QCOMPARE(serverKey.status, 200);
        const QByteArray serverPem = data(serverKey).value(QStringLiteral("public-key")).toString().toLatin1();
        // The key from the API must be the one the server object holds; it then serves to verify
        // alice's certificate below.
        QCOMPARE(serverPem, _server.e2eeServerPublicKey());

        QCOMPARE(api("GET", QStringLiteral("public-key")).status, 404);
        // A request for somebody else's name is not signed.
        QCOMPARE(api("POST", QStringLiteral("public-key"),
                     "csr=" + QUrl::toPercentEncoding(QString::fromLatin1(certificateRequest(QStringLiteral("bob")))))
                     .status,
            400);
        QCOMPARE(api("POST", QStringLiteral("public-key"), "csr=garbage").status, 400);
        const Result signedReply = api("POST", QStringLiteral("public-key"),
            "csr=" + QUrl::toPercentEncoding(QString::fromLatin1(certificateRequest(QStringLiteral("alice")))));
        QCOMPARE(signedReply.status, 200);
        const QByteArray cert = data(signedReply).value(QStringLiteral("public-key")).toString().toLatin1();
        QVERIFY(signedByServer(cert, serverPem));
        // This request holds a new key but is still refused, since alice already has a
        // certificate. The GET that follows shows the first one was kept.
        QCOMPARE(api("POST", QStringLiteral("public-key"),
                     "csr=" + QUrl::toPercentEncoding(QString::fromLatin1(certificateRequest(QStringLiteral("alice")))))
                     .status,
            409);
        const Result own = api("GET", QStringLiteral("public-key"));
        QCOMPARE(data(own)
                     .value(QStringLiteral("public-keys"))
                     .toObject()
                     .value(QStringLiteral("alice"))
                     .toString()
                     .toLatin1(),
            cert);
        // carol has no account. Unknown names are left out of the answer and do not fail the whole
        // request, so only alice's entry comes back.
        QUrlQuery users;
        users.addQueryItem(QStringLiteral("users"), QStringLiteral("[\"alice\",\"carol\"]"));
        const Result some = api("GET", QStringLiteral("public-key?") + users.toString(QUrl::FullyEncoded));
        QCOMPARE(
            data(some).value(QStringLiteral("public-keys")).toObject().keys(), QStringList {QStringLiteral("alice")});

        QCOMPARE(api("GET", QStringLiteral("private-key")).status, 404);
        // In form data a bare '+' would be read as a space, so the value must be percent-encoded:
        // "a+b/c=" travels as "a%2Bb%2Fc%3D". The comparison below checks that it comes back
        // unchanged.
        QCOMPARE(api("POST", QStringLiteral("private-key"),
                     "privateKey=" + QUrl::toPercentEncoding(QStringLiteral("a+b/c=|iv|salt")))
                     .status,
            200);
        QCOMPARE(data(api("GET", QStringLiteral("private-key"))).value(QStringLiteral("private-key")).toString(),
            QStringLiteral("a+b/c=|iv|salt"));
        // A stored private key cannot be overwritten by a second POST.
        QCOMPARE(api("POST", QStringLiteral("private-key"), "privateKey=x").status, 409);
        // Keys are kept per user: alice's stored key does not make one appear for bob.
        QCOMPARE(api("GET", QStringLiteral("private-key"), {}, {}, QStringLiteral("bob")).status, 404);
    }

    // Takes F through several lock cycles: each takes a lock with a counter, changes something
    // using its token, then releases or aborts. It ends with F encrypted and unlocked, the state
    // controlInterface starts from.
    void folderLocksAndMetadata()
    {
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("F"));
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("Full"));
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("Full/x"), "x"));
        // The API addresses folders by file id, not by path, so the ids are looked up once and
        // reused as decimal strings.
        const QString id = QString::number(_server.stat(QStringLiteral("alice"), QStringLiteral("F"))->fileId);
        const QString full = QString::number(_server.stat(QStringLiteral("alice"), QStringLiteral("Full"))->fileId);

        QCOMPARE(api("POST", QStringLiteral("lock/") + id).status, 404); // not encrypted yet
        QCOMPARE(api("PUT", QStringLiteral("encrypted/") + full).status, 403); // not empty
        QCOMPARE(api("PUT", QStringLiteral("encrypted/") + id, {}, {}, QStringLiteral("bob")).status, 404); // not bob's
        QCOMPARE(api("PUT", QStringLiteral("encrypted/") + id).status, 200);
        // Depth 0 limits the answer to F itself, so entry 0 is the folder whose flag is checked.
        const Result listing = dav("PROPFIND", QStringLiteral("F"), {{"Depth", "0"}},
            "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><is-encrypted "
            "xmlns=\"http://ns.dravik-derod.org/dav/extra\"/></d:prop></d:propfind>");
        QCOMPARE(
            parseMultistatus(listing.body).value(0).props.value(QStringLiteral("is-encrypted")), QStringLiteral("1"));

        const Result locked = api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "1"}});
        QCOMPARE(locked.status, 200);
        const QByteArray token = data(locked).value(QStringLiteral("e2e-token")).toString().toLatin1();
        QVERIFY(token.size() >= 32);
        QCOMPARE(api("POST", QStringLiteral("lock/") + id).status, 403); // another client
        // Presenting the current token while the lock is held is not a conflict: the holder gets
        // the same token back.
        QCOMPARE(data(api("POST", QStringLiteral("lock/") + id, {}, {{"e2e-token", token}}))
                     .value(QStringLiteral("e2e-token"))
                     .toString()
                     .toLatin1(),
            token);

        // Writes into the locked folder need the token.
        QCOMPARE(dav("PUT", QStringLiteral("F/a"), {}, "a").status, 403);
        QCOMPARE(dav("MKCOL", QStringLiteral("F/d")).status, 403);
        QCOMPARE(dav("PUT", QStringLiteral("F/a"), {{"e2e-token", token}}, "a").status, 201);
        // Moving a file out changes the locked folder too, so it is refused without the token
        // although the destination lies outside.
        QCOMPARE(dav("MOVE", QStringLiteral("F/a"),
                     {{"Destination", _server.davUrl(QStringLiteral("alice")).toString().toLatin1() + "out"}})
                     .status,
            403);
        // The refused move left F/a in place, so there is still a file to delete here.
        QCOMPARE(dav("DELETE", QStringLiteral("F/a")).status, 403);
        QCOMPARE(dav("DELETE", QStringLiteral("F/a"), {{"e2e-token", token}}).status, 204);
        // So does assembling a chunked upload into it.
        const QUrl uploads = _server.url().resolved(QUrl(QStringLiteral("remote.php/dav/uploads/alice/e2ee-1/")));
        const Headers auth {{"Authorization", basic(QStringLiteral("alice"), QStringLiteral("pw"))}};
        QCOMPARE(send(_nam, uploads, "MKCOL", QByteArray(), auth).status, 201);
        QCOMPARE(send(_nam, uploads.resolved(QUrl(QStringLiteral("00001"))), "PUT", "chunk", auth).status, 201);
        Headers move = auth;
        move.append(qMakePair(
            QByteArray("Destination"), _server.davUrl(QStringLiteral("alice")).toString().toLatin1() + "F/big"));
        // The chunks themselves were uploaded without a token, because the upload directory is
        // outside the locked folder. The check comes with this MOVE, whose destination is inside
        // it.
        QCOMPARE(send(_nam, uploads.resolved(QUrl(QStringLiteral(".file"))), "MOVE", QByteArray(), move).status, 403);
        // The refused MOVE keeps the chunks, so the same upload can be assembled once the token is
        // added.
        move.append(qMakePair(QByteArray("e2e-token"), token));
        // Integer division accepts any success status: 201 and 204 both give 2.
        QVERIFY(
            send(_nam, uploads.resolved(QUrl(QStringLiteral(".file"))), "MOVE", QByteArray(), move).status / 100 == 2);

        QCOMPARE(api("POST", QStringLiteral("meta-data/") + id, "metaData=first").status, 403);
        QCOMPARE(api("POST", QStringLiteral("meta-data/") + id,
                     "metaData=" + QUrl::toPercentEncoding(QStringLiteral("{\"a\":\"+/=\"}")),
                     {{"e2e-token", token}, {"X-PL-E2EE-SIGNATURE", "c2ln"}})
                     .status,
            200);
        // POST only creates metadata. With a document already present it conflicts even for the
        // lock holder; replacing one takes PUT, as in the next cycle.
        QCOMPARE(api("POST", QStringLiteral("meta-data/") + id, "metaData=again", {{"e2e-token", token}}).status, 409);
        // Reading needs no token, even while the folder is locked, and returns the signature sent
        // with the document.
        const Result got = api("GET", QStringLiteral("meta-data/") + id);
        QCOMPARE(data(got).value(QStringLiteral("meta-data")).toString(), QStringLiteral("{\"a\":\"+/=\"}"));
        QCOMPARE(got.headers.value("x-pl-e2ee-signature"), QByteArray("c2ln"));
        // A wrong token leaves the lock in place, which is why the right one still succeeds next.
        // After that there is no lock left to release, hence the 404.
        QCOMPARE(api("DELETE", QStringLiteral("lock/") + id, {}, {{"e2e-token", "wrong"}}).status, 403);
        QCOMPARE(api("DELETE", QStringLiteral("lock/") + id, {}, {{"e2e-token", token}}).status, 200);
        QCOMPARE(api("DELETE", QStringLiteral("lock/") + id, {}, {{"e2e-token", token}}).status, 404);

        // The counter must grow; an aborted change is rolled back.
        QCOMPARE(api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "1"}}).status, 403);
        const Result second = api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "2"}});
        QCOMPARE(second.status, 200);
        const QByteArray token2 = data(second).value(QStringLiteral("e2e-token")).toString().toLatin1();
        QVERIFY(token2 != token);
        QCOMPARE(
            api("PUT", QStringLiteral("meta-data/") + id, "metaData=changed", {{"e2e-token", token2}}).status, 200);
        QCOMPARE(_server.e2eeLockToken(id.toLongLong()), token2);
        // Releasing with abort=true discards what was written under this lock, so "changed" must
        // give way to the document from the first cycle.
        QCOMPARE(
            api("DELETE", QStringLiteral("lock/") + id + QStringLiteral("?abort=true"), {}, {{"e2e-token", token2}})
                .status,
            200);
        QByteArray document;
        QVERIFY(_server.e2eeMetadata(id.toLongLong(), &document));
        QCOMPARE(document, QByteArray("{\"a\":\"+/=\"}"));
        // So is its counter: the change after the restored document may announce it again.
        const Result third = api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "2"}});
        QCOMPARE(third.status, 200);
        // An ordinary release keeps the counter at 2, so the next cycle has to announce 3.
        QCOMPARE(api("DELETE", QStringLiteral("lock/") + id, {},
                     {{"e2e-token", data(third).value(QStringLiteral("e2e-token")).toString().toLatin1()}})
                     .status,
            200);

        // A nested folder written under its ancestor's lock is rolled back with it.
        const Result fourth = api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "3"}});
        const QByteArray token4 = data(fourth).value(QStringLiteral("e2e-token")).toString().toLatin1();
        QCOMPARE(dav("MKCOL", QStringLiteral("F/n"), {{"e2e-token", token4}}).status, 201);
        const QString nested = QString::number(_server.stat(QStringLiteral("alice"), QStringLiteral("F/n"))->fileId);
        QCOMPARE(api("PUT", QStringLiteral("encrypted/") + nested).status, 200);
        // The nested folder has no lock of its own; the token from F's lock is accepted for its
        // metadata.
        QCOMPARE(
            api("POST", QStringLiteral("meta-data/") + nested, "metaData=nested", {{"e2e-token", token4}}).status, 200);
        // Released without abort, so "nested" becomes the state that the next cycle's abort has to
        // return to.
        QCOMPARE(api("DELETE", QStringLiteral("lock/") + id, {}, {{"e2e-token", token4}}).status, 200);
        const Result fifth = api("POST", QStringLiteral("lock/") + id, {}, {{"X-PL-E2EE-COUNTER", "4"}});
        const QByteArray token5 = data(fifth).value(QStringLiteral("e2e-token")).toString().toLatin1();
        QCOMPARE(
            api("PUT", QStringLiteral("meta-data/") + nested, "metaData=changed", {{"e2e-token", token5}}).status, 200);
        // The abort names only F, yet the nested folder's metadata must be restored as well.
        QCOMPARE(
            api("DELETE", QStringLiteral("lock/") + id + QStringLiteral("?abort=true"), {}, {{"e2e-token", token5}})
                .status,
            200);
        QVERIFY(_server.e2eeMetadata(nested.toLongLong(), &document));
        QCOMPARE(document, QByteArray("nested"));
    }

    void controlInterface()
    {
        const QString id = QString::number(_server.stat(QStringLiteral("alice"), QStringLiteral("F"))->fileId);
        // The control interface replaces F's metadata without a lock or token, so a test can plant
        // a document that no client wrote. The read below shows that alice is served it.
        Result r = admin("PUT", QStringLiteral("e2ee/metadata/") + id,
            {{QStringLiteral("metadata"), QStringLiteral("hostile")},
                {QStringLiteral("signature"), QStringLiteral("c2ln")}});
        QCOMPARE(r.status, 200);
        QCOMPARE(data(api("GET", QStringLiteral("meta-data/") + id)).value(QStringLiteral("meta-data")).toString(),
            QStringLiteral("hostile"));
        r = admin("GET", QStringLiteral("e2ee/keys/alice"));
        // Control replies have no OCS envelope, so they are parsed directly and not through
        // data(). The certificate is the one alice obtained in keysAndCertificateSigning.
        QVERIFY(QJsonDocument::fromJson(r.body)
                    .object()
                    .value(QStringLiteral("certificate"))
                    .toString()
                    .contains(QStringLiteral("CERTIFICATE")));
        // The text is stored as given, without being parsed as a certificate, so tests can give a
        // user a malformed one.
        r = admin("PUT", QStringLiteral("e2ee/keys/bob"), {{QStringLiteral("certificate"), QStringLiteral("made up")}});
        QCOMPARE(_server.e2eeCertificate(QStringLiteral("bob")), QByteArray("made up"));
        r = admin("GET", QStringLiteral("e2ee/serverkey"));
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value(QStringLiteral("publicKey")).toString().toLatin1(),
            _server.e2eeServerPublicKey());
    }
};

// Network requests need an event loop but no display, so the main function without a GUI
// application is enough.
QTEST_GUILESS_MAIN(TestDevServerE2ee)
#include "testdevservere2ee.moc"
