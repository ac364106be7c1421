// Encrypted-folder metadata against the development server: the encrypt-folder job,
// version 2 round trips with nested folders and filedrop, legacy documents, a hostile
// server's documents, and an independent reader of the bytes written.

#include "e2eefixture.h"

#include "checksums.h"
#include "encryption/clientsideencryptionjobs.h"
#include "encryption/encryptedfoldermetadatahandler.h"
#include "encryption/encryptfolderjob.h"
#include "encryption/encryptionhelper.h"
#include "encryption/foldermetadata.h"
#include "items/syncoptions.h"
#include "networkjobs/simplenetworkjob.h"
#include "propagation/tamberlypropagator.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "vfsoff.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

using namespace TBK;
using Handler = EncryptedFolderMetadataHandler;

namespace {

// The document goes in as a JSON string, not as a nested object, so its quotes are escaped:
// {"a":1} becomes {"ocs":{"data":{"meta-data":"{\"a\":1}"}}}. The result is what readDocument
// hands to the FolderMetadata constructor in place of a server's answer.
QByteArray replyFor(const QByteArray &document)
{
    const QJsonObject data {{QStringLiteral("meta-data"), QString::fromUtf8(document)}};
    return QJsonDocument(QJsonObject {{QStringLiteral("ocs"), QJsonObject {{QStringLiteral("data"), data}}}})
        .toJson(QJsonDocument::Compact);
}

QByteArray b64(const QByteArray &data)
{
    return data.toBase64();
}

/// Waits for setup of metadata built from a document without a server.
QSharedPointer<FolderMetadata> readDocument(const AccountPtr &account, const QByteArray &document,
    const QByteArray &signature = QByteArray(),
    const RootEncryptedFolderInfo &info = RootEncryptedFolderInfo::makeDefault())
{
    // An empty pointer means that setup did not end within 20 seconds. A document that was refused
    // still comes back as an object whose isValid() is false, so callers check the pointer first
    // and then the validity. The spy is connected after construction, so setupComplete has to
    // arrive later, through the event loop.
    auto metadata = QSharedPointer<FolderMetadata>::create(account, QString(), replyFor(document), info, signature);
    QSignalSpy spy(metadata.data(), &FolderMetadata::setupComplete);
    if (!spy.wait(20000)) {
        return {};
    }
    return metadata;
}

} // namespace

// Runs the encrypted-folder code against one development server, one journal and two accounts with
// keys, all made in initTestCase and shared by the tests, which Qt Test runs in declaration order.
// The tests work on folders with names of their own, because locks, stored documents and
// remembered states outlive a single test. Several tests check that the whole journal holds no
// lock, so a lock left behind by an earlier test would show up there.
class TestFolderMetadata : public QObject
{
    Q_OBJECT

    DevServer _server;
    AccountPtr _alice, _bob;
    // Declared before the journal whose file lies in it: members are destroyed in reverse order,
    // so the database object is gone before the directory is removed.
    QTemporaryDir _dir;
    std::unique_ptr<SyncJournalDb> _journal;

    // The answer of stat is dereferenced at once, so the path must already exist among alice's
    // files on the server.
    qint64 fileIdOf(const QString &path) { return _server.stat(QStringLiteral("alice"), path)->fileId; }

    /// Marks `path` encrypted with the encrypt-folder job; the status, the error string.
    QPair<int, QString> encryptFolder(const QString &path)
    {
        // The same path serves as the local and the remote-relative one, because the remote root
        // is "/". The journal is the shared one, so what the job records there is visible to later
        // steps of a test.
        EncryptFolderJob job(
            _alice, _journal.get(), path, path, QStringLiteral("/"), QByteArray::number(fileIdOf(path)));
        QSignalSpy spy(&job, &EncryptFolderJob::finished);
        job.start();
        if (!spy.wait(30000)) {
            return {-1, QStringLiteral("no result")};
        }
        // The error string is read from the job itself, which is still in scope here. Only the
        // status comes from the signal.
        return {spy.first().first().toInt(), job.errorString()};
    }

    // Returns the file id the server gave the folder, or -1 when the job did not succeed, so
    // callers test for a value above 0 before they go on.
    qint64 newEncryptedFolder(const QString &path)
    {
        _server.mkdir(QStringLiteral("alice"), path);
        const auto result = encryptFolder(path);
        return result.first == EncryptFolderJob::Success ? fileIdOf(path) : -1;
    }

    /// Fetches a folder's metadata; the status and message of fetchFinished.
    QPair<int, QString> fetch(Handler &handler, Handler::FetchMode mode = Handler::FetchMode::NonEmptyMetadata)
    {
        // QSignalSpy::wait counts emissions from its own start, so this expects fetchFinished to
        // come from the event loop after fetchMetadata has returned. A timeout gives -2, which
        // keeps it apart from the -1 that the handler reports for a refused document.
        QSignalSpy spy(&handler, &Handler::fetchFinished);
        handler.fetchMetadata(mode);
        if (!spy.wait(30000)) {
            return {-2, QString()};
        }
        return {spy.first().at(0).toInt(), spy.first().at(1).toString()};
    }

    // Listens to both signals, since an upload that stops before the document is sent can be
    // answered by fetchFinished alone. Returns the status of whichever came, or -2 when neither
    // did.
    int upload(Handler &handler)
    {
        QSignalSpy uploaded(&handler, &Handler::uploadFinished);
        QSignalSpy fetched(&handler, &Handler::fetchFinished);
        handler.uploadMetadata();
        // Up to 300 slices of 100 ms make a limit of 30 seconds. An uploadFinished ends its slice
        // at once, while a fetchFinished is noticed when the current slice runs out. Testing
        // before the first wait also catches a signal emitted inside uploadMetadata.
        for (int i = 0; i < 300 && uploaded.isEmpty() && fetched.isEmpty(); ++i) {
            uploaded.wait(100);
        }
        if (uploaded.isEmpty() && fetched.isEmpty()) {
            return -2;
        }
        // When both signals have fired, the status of the upload counts.
        return uploaded.isEmpty() ? fetched.first().first().toInt() : uploaded.first().first().toInt();
    }

    // An empty topLevel makes the folder its own root. For a nested folder the root's path must be
    // given, as in handlerFor("Round/<name>", "Round"), because the keys are kept in the root's
    // metadata.
    std::unique_ptr<Handler> handlerFor(const QString &path, const QString &topLevel = QString())
    {
        return std::make_unique<Handler>(
            _alice, path, QStringLiteral("/"), _journal.get(), topLevel.isEmpty() ? path : topLevel);
    }

    // Gives the folder a directory row marked as encrypted with version 2.0, so that later work
    // with the same journal finds it as an encrypted folder. The etag is a mere filler. A failing
    // QVERIFY leaves this helper and not the calling test, which runs on but is still marked as
    // failed.
    void markEncryptedInJournal(const QString &path)
    {
        SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = DOdadEnums::ItemTypeDirectory;
        rec._fileId = QByteArray::number(fileIdOf(path));
        rec._etag = "etag";
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(_journal->setFileRecord(rec));
    }

    /// A version 2 document built by hand from the format, signed by alice.
    QPair<QByteArray, QByteArray> v2Document(
        const QByteArray &metadataKey, QJsonObject inner, const QJsonArray &extraUsers = {}, bool corruptCipher = false)
    {
        // A list of checksums set by the caller is kept, even an empty one; otherwise the SHA-256
        // of the given key is filled in. This lets the hostile cases pass a wrong list through the
        // same builder. The object is taken by value, so the caller's copy stays unchanged and can
        // be used for a second document.
        if (!inner.contains(QStringLiteral("keyChecksums"))) {
            inner.insert(QStringLiteral("keyChecksums"), QJsonArray {QString::fromLatin1(calcSha256(metadataKey))});
        }
        // Fresh on each call, so two calls with the same key and content give different
        // ciphertexts and different signatures. The "bad signature" case relies on that.
        const QByteArray nonce = EncryptionHelper::generateRandom(16);
        QByteArray tag;
        QByteArray cipher = EncryptionHelper::gzipThenEncryptData(
            metadataKey, QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
        // Flips one bit of the sixth byte after the tag was computed, for example 0x41 becomes
        // 0x01. The signature is made further down, over the changed bytes, so it still holds and
        // the tag is what does not fit.
        if (corruptCipher) {
            cipher[5] = char(cipher[5] ^ 0x40);
        }
        // Alice is listed first, with her certificate and the metadata key wrapped with her public
        // key, which is how a reader with her private key gets at the rest of the document.
        QJsonArray users {QJsonObject {{QStringLiteral("userId"), QStringLiteral("alice")},
            {QStringLiteral("certificate"), QString::fromLatin1(_alice->e2e()->certificate.toPem())},
            {QStringLiteral("encryptedMetadataKey"),
                QString::fromLatin1(
                    b64(EncryptionHelper::encryptStringAsymmetric(_alice->e2e()->publicKey, metadataKey)))}}};
        for (const auto &u : extraUsers) {
            users.append(u);
        }
        // The nonce is written twice: after the ciphertext, separated by '|', and in a field of
        // its own. Base64 does not use '|', so the joined text splits without doubt.
        const QJsonObject outer {{QStringLiteral("version"), QStringLiteral("2.0")}, {QStringLiteral("users"), users},
            {QStringLiteral("metadata"),
                QJsonObject {{QStringLiteral("ciphertext"), QString::fromLatin1(b64(cipher) + '|' + b64(nonce))},
                    {QStringLiteral("nonce"), QString::fromLatin1(b64(nonce))},
                    {QStringLiteral("authenticationTag"), QString::fromLatin1(b64(tag))}}}};
        const QJsonDocument doc(outer);
        // Signing comes last because it covers the finished document, users included. What is
        // signed is the base64 text of the prepared bytes, and the signature is itself returned as
        // base64, the form in which setE2eeMetadata and readDocument are given it.
        const QByteArray signature = b64(_alice->e2e()->generateSignatureCryptographicMessageSyntax(
            b64(FolderMetadata::prepareMetadataForSignature(doc))));
        return {doc.toJson(QJsonDocument::Compact), signature};
    }

    // The key, nonce and tag are random and belong to no stored content, which is enough for tests
    // that read metadata and do not open the file. The name goes in unchecked, so that names such
    // as ".." can be put into a document.
    static QJsonObject fileEntry(const QString &name)
    {
        return {{QStringLiteral("key"), QString::fromLatin1(b64(EncryptionHelper::generateRandom(16)))},
            {QStringLiteral("filename"), name}, {QStringLiteral("mimetype"), QStringLiteral("text/plain")},
            {QStringLiteral("nonce"), QString::fromLatin1(b64(EncryptionHelper::generateRandom(16)))},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(b64(EncryptionHelper::generateRandom(16)))}};
    }

    /// An account that speaks an older API version with alice's keys.
    AccountPtr aliceAt(const QString &apiVersion)
    {
        // The account object is new, with its own API version, while the key material is copied.
        // It can therefore open what was encrypted for alice. The mnemonic is needed as well,
        // because the checksum of version 1.2 documents is computed from it.
        auto account = E2eeFixture::makeAccount(_server, QStringLiteral("alice"), apiVersion);
        auto *e2e = account->e2e();
        e2e->privateKey = _alice->e2e()->privateKey;
        e2e->publicKey = _alice->e2e()->publicKey;
        e2e->certificate = _alice->e2e()->certificate;
        e2e->mnemonic = _alice->e2e()->mnemonic;
        e2e->serverPublicKey = _alice->e2e()->serverPublicKey;
        return account;
    }

private slots:
    // Qt Test calls this before the other slots and runs none of them if it fails, so the tests
    // can rely on the server, both accounts and the journal.
    void initTestCase()
    {
        // Needed so that a signal spy can record an argument of this enum and hand it back through
        // value<>().
        qRegisterMetaType<EncryptionStatusEnums::ItemEncryptionStatus>();
        QString error;
        QVERIFY2(_server.start(&error), qPrintable(error));
        _server.addUser(QStringLiteral("alice"), QStringLiteral("pw"));
        _server.addUser(QStringLiteral("bob"), QStringLiteral("pw"));
        // The version announced for the whole run. legacyApiEndToEnd lowers it to 1.2 for itself
        // and puts it back through a scope guard.
        _server.announceEndToEndEncryption(QStringLiteral("2.0"));
        _alice = E2eeFixture::accountWithKeys(_server, QStringLiteral("alice"));
        _bob = E2eeFixture::accountWithKeys(_server, QStringLiteral("bob"));
        QVERIFY(_alice && _bob);
        _journal = std::make_unique<SyncJournalDb>(_dir.filePath(QStringLiteral("journal.db")));
    }

    // The check for encrypted names is the stricter one: 32 lower-case hex digits pass, while
    // upper-case digits or just 16 of them do not. The check for plain names refuses what could
    // lead out of a folder or cut a path short: ".", "..", a slash, a NUL and the empty name.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("encryptedOk");
        QTest::addColumn<bool>("plainOk");
        QTest::newRow("random name") << QStringLiteral("0123456789abcdef0123456789abcdef") << true << true;
        QTest::newRow("upper-case hex") << QStringLiteral("0123456789ABCDEF0123456789ABCDEF") << false << true;
        QTest::newRow("short hex") << QStringLiteral("0123456789abcdef") << false << true;
        QTest::newRow("plain") << QStringLiteral("Report 2024.pdf") << false << true;
        QTest::newRow("dot") << QStringLiteral(".") << false << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false << false;
        // QChar(0) puts a real NUL into a string of length 3. A check that stopped at the NUL
        // would see a harmless "a".
        QTest::newRow("nul") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false << false;
        QTest::newRow("empty") << QString() << false << false;
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, encryptedOk);
        QFETCH(bool, plainOk);
        QCOMPARE(FolderMetadata::isValidEncryptedName(name), encryptedOk);
        QCOMPARE(FolderMetadata::isValidPlainName(name), plainOk);
    }

    // Builds the job by hand instead of calling encryptFolder, because the second argument of
    // finished, the encryption status, is checked too.
    void encryptFolderJobStoresFirstMetadata()
    {
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("Secret"));
        EncryptFolderJob job(_alice, _journal.get(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(fileIdOf(QStringLiteral("Secret"))));
        QSignalSpy spy(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(spy.wait(30000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), int(EncryptFolderJob::Success));
        QCOMPARE(spy.first().at(1).value<EncryptionStatusEnums::ItemEncryptionStatus>(),
            EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0);

        // From here on the server's own state is checked, not what the job says about itself: a
        // stored document with a signature, one listed user and a lock that is gone.
        const qint64 id = fileIdOf(QStringLiteral("Secret"));
        QByteArray document, signature;
        QVERIFY(_server.e2eeMetadata(id, &document, &signature));
        QVERIFY(!signature.isEmpty());
        QVERIFY(_server.e2eeLockToken(id).isEmpty()); // the lock was released
        const QJsonObject outer = QJsonDocument::fromJson(document).object();
        QCOMPARE(outer.value(QStringLiteral("version")).toString(), QStringLiteral("2.0"));
        QCOMPARE(outer.value(QStringLiteral("users")).toArray().size(), 1);
        // The journal keeps a row for each lock held with it. An empty list shows that the row
        // went away together with the lock.
        QVERIFY(_journal->e2EeLockedFolders().isEmpty());

        // A second encryption of a folder that is not empty any more is refused.
        _server.putFile(QStringLiteral("alice"), QStringLiteral("Secret/x"), "x");
        QCOMPARE(encryptFolder(QStringLiteral("Secret")).first, int(EncryptFolderJob::Error));
        _server.remove(QStringLiteral("alice"), QStringLiteral("Secret/x"));
    }

    // Where the journal cannot tell the folder's place in its encrypted tree (the synced
    // folder itself has no path relative to itself), the job ends with an error and
    // neither locks the folder nor stores a document.
    void encryptFolderJobNeedsItsPlaceInTheTree()
    {
        const QString path = QStringLiteral("SyncedRoot");
        QVERIFY(_server.mkdir(QStringLiteral("alice"), path));
        const qint64 id = fileIdOf(path);
        // Here the folder is the synced folder itself: the remote root is "/SyncedRoot", so the
        // path relative to it is empty.
        EncryptFolderJob job(_alice, _journal.get(), path + QLatin1Char('/'), QString(), QLatin1Char('/') + path,
            QByteArray::number(id));
        QSignalSpy spy(&job, &EncryptFolderJob::finished);
        // Cleared after the folder was made and looked up, so that the log checked below holds the
        // requests of the job alone.
        _server.clearRequestLog();
        job.start();
        QVERIFY(spy.wait(30000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toInt(), int(EncryptFolderJob::Error));
        QCOMPARE(spy.first().at(1).value<EncryptionStatusEnums::ItemEncryptionStatus>(),
            EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
        QByteArray document, signature;
        // No document and, below, no request to a lock address: the job has to give up before it
        // changes anything on the server.
        QVERIFY(!_server.e2eeMetadata(id, &document, &signature));
        for (const auto &request : _server.requestLog())
            QVERIFY2(!request.path.contains(QLatin1String("/lock/")), qPrintable(request.path));
    }

    // The two rows differ in what the job is handed: a function that writes journal rows together
    // with the item to write, or neither of them.
    void encryptFolderJobWritesAMissingJournalRow_data()
    {
        QTest::addColumn<bool>("withPropagator");
        QTest::newRow("from the propagation") << true;
        QTest::newRow("from the settings window") << false;
    }

    // The job succeeds in both cases, but it leaves a journal row only when it was given a writer
    // and an item. Without them the journal is left without a row for the folder.
    void encryptFolderJobWritesAMissingJournalRow()
    {
        QFETCH(bool, withPropagator);
        const QString path = withPropagator ? QStringLiteral("RowFromPropagation") : QStringLiteral("RowFromSettings");
        QVERIFY(_server.mkdir(QStringLiteral("alice"), path));
        // The propagator is rooted in the temporary directory, so the folder is made there as
        // well, under the same name as on the server.
        QVERIFY(QDir(_dir.path()).mkpath(path));
        const QByteArray id = QByteArray::number(fileIdOf(path));
        QSet<QString> blacklist;
        TamberlyPropagator propagator(
            _alice, _dir.path() + QLatin1Char('/'), QStringLiteral("/"), _journal.get(), blacklist);
        SyncOptions options;
        // Plain files without placeholders. The propagator is given its options before its
        // updateMetadata can be called from the job.
        options._vfs = QSharedPointer<Vfs>(new VfsOff);
        propagator.setSyncOptions(options);
        auto item = SyncFileItemPtr::create();
        item->_file = path;
        item->_type = DOdadEnums::ItemTypeDirectory;
        item->_fileId = id;
        item->_etag = "etag";
        item->_modtime = QDateTime::currentSecsSinceEpoch();

        // The writer holds the propagator by reference, so the propagator must outlive the job. It
        // does, because it is declared earlier in this function and destroyed later.
        EncryptFolderJob job(_alice, _journal.get(), path, path, QStringLiteral("/"), id,
            withPropagator ? EncryptFolderJob::RecordWriter([&propagator](const SyncFileItem &i) {
                return bool(propagator.updateMetadata(i, Vfs::AllMetadata));
            })
                           : EncryptFolderJob::RecordWriter(),
            withPropagator ? item : SyncFileItemPtr());
        QSignalSpy spy(&job, &EncryptFolderJob::finished);
        job.start();
        QVERIFY(spy.wait(30000));
        QCOMPARE(spy.first().first().toInt(), int(EncryptFolderJob::Success));
        SyncJournalFileRecord record;
        // The lookup itself reports success even when the journal has no such row; the record is
        // then invalid. That is why the call and the validity are checked apart.
        QVERIFY(_journal->getFileRecord(path, &record));
        QCOMPARE(record.isValid(), withPropagator);
        if (withPropagator)
            QVERIFY(record.isE2eEncrypted());
    }

    // The folder is flagged as encrypted and then locked by a job that stands for another client.
    // The encryption job must report this lock and leave it in place, with no document stored.
    void lockOfAnotherClientIsReportedNotBroken()
    {
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("Busy"));
        const QByteArray id = QByteArray::number(fileIdOf(QStringLiteral("Busy")));
        auto *flag = new SetEncryptionFlagApiJob(_alice, id, SetEncryptionFlagApiJob::Set);
        QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
        flag->start();
        QVERIFY(flagged.wait(20000));
        // Another client holds the lock (no journal: its token is not ours to release).
        auto *lock = new LockEncryptFolderApiJob(_alice, id, nullptr, QSslKey());
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        lock->start();
        QVERIFY(locked.wait(20000));
        // The second argument of success is the lock token. It is compared with the token the
        // server holds, so the later checks prove that the very same lock survived.
        const QByteArray otherToken = locked.first().at(1).toByteArray();
        QCOMPARE(_server.e2eeLockToken(id.toLongLong()), otherToken);

        const auto result = encryptFolder(QStringLiteral("Busy"));
        QCOMPARE(result.first, int(EncryptFolderJob::Error));
        // The message has a fixed beginning and carries the server's 403 further on, so the reason
        // can still be seen by the user.
        QVERIFY2(result.second.startsWith(QStringLiteral("Error locking folder. ")) &&
                result.second.contains(QLatin1String("403")),
            qPrintable(result.second));
        QCOMPARE(_server.e2eeLockToken(id.toLongLong()), otherToken);
        QVERIFY(!_server.e2eeMetadata(id.toLongLong(), nullptr));

        // Writes into the locked folder need its token.
        auto put = [&](const QByteArray &token) {
            // Sends a small PUT to Busy/f and returns the HTTP status, or 0 when no answer came
            // within 20 seconds. An empty token leaves the header out altogether, which is a
            // different case from sending a wrong one.
            QNetworkRequest req;
            if (!token.isEmpty()) {
                req.setRawHeader("e2e-token", token);
            }
            auto *body = new QBuffer;
            body->setData("data");
            auto *job = _alice->sendRequest(
                "PUT", _server.davUrl(QStringLiteral("alice")).resolved(QUrl(QStringLiteral("Busy/f"))), req, body);
            // The buffer has to live as long as the request reads from it, so it is handed to the
            // job, which then deletes it as its parent. This can be done only once the job exists.
            body->setParent(job);
            QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
            done.wait(20000);
            return done.isEmpty() ? 0
                                  : done.first()
                                        .first()
                                        .value<QNetworkReply *>()
                                        ->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                                        .toInt();
        };
        QCOMPARE(put(QByteArray()), 403);
        QCOMPARE(put("not the token"), 403);
        // 201 means that the file was created, so the two refused attempts before it left nothing
        // behind.
        QCOMPARE(put(otherToken), 201);
    }

    // The steps build on each other: the root gets a file and a subfolder, a separate program
    // checks the stored bytes, the subfolder is encrypted with the root's keys, and at last files
    // dropped into the root are merged. The folder id and the two random names are used
    // throughout.
    void versionTwoRoundTripWithNestedFolderAndFileDrop()
    {
        const qint64 id = newEncryptedFolder(QStringLiteral("Round"));
        QVERIFY(id > 0);
        // Done before the subfolder is encrypted further down with the same journal, from which a
        // nested folder's encrypted root has to be found.
        markEncryptedInJournal(QStringLiteral("Round"));

        // A file and a subfolder in the root's metadata.
        const QByteArray plain = "the content of a secret file\n";
        const QByteArray fileKey = EncryptionHelper::generateRandom(16),
                         fileNonce = EncryptionHelper::generateRandom(16);
        QByteArray encryptedContent, tag;
        // The tag comes back apart from the content. It is kept in the file's metadata entry
        // below, next to the key and the nonce needed to open the file.
        QVERIFY(EncryptionHelper::dataEncryption(fileKey, fileNonce, plain, encryptedContent, tag));
        const QString fileName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        const QString subName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        QVERIFY(_server.putFile(QStringLiteral("alice"), QStringLiteral("Round/") + fileName, encryptedContent));
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("Round/") + subName));
        {
            // The handlers live in blocks of their own, so what the second one finds must have
            // come from the server and not from the first one's memory.
            auto handler = handlerFor(QStringLiteral("Round"));
            QCOMPARE(fetch(*handler).first, 200);
            auto metadata = handler->folderMetadata();
            // The fields are, in order: key, MIME type, nonce, tag, the random name on the server
            // and the name the user sees.
            metadata->addEncryptedFile({fileKey, "text/plain", fileNonce, tag, fileName, QStringLiteral("notes.txt")});
            // A folder entry has no key, nonce or tag, as there is no content to open. The MIME
            // type "httpd/unix-directory" is what makes isDirectory() true when it is read back.
            metadata->addEncryptedFile({{}, "httpd/unix-directory", {}, {}, subName, QStringLiteral("Sub")});
            QCOMPARE(upload(*handler), 200);
        }
        {
            auto handler = handlerFor(QStringLiteral("Round"));
            QCOMPARE(fetch(*handler).first, 200);
            const auto files = handler->folderMetadata()->files();
            QCOMPARE(files.size(), 2);
            QCOMPARE(files.at(0).originalFilename, QStringLiteral("notes.txt"));
            QCOMPARE(files.at(0).encryptionKey, fileKey);
            QCOMPARE(files.at(1).originalFilename, QStringLiteral("Sub"));
            QVERIFY(files.at(1).isDirectory());
            // The first document, stored by the encrypt-folder job, has counter 1, and the one
            // upload above raised it to 2.
            QCOMPARE(handler->folderMetadata()->counter(), quint64(2));
        }

        // The independent reader agrees with the bytes.
        {
            // Shows that the format is right and not merely read back by the code that wrote it: a
            // Python script gets the document, the signature, the key and the file and must reach
            // the same plain content.
            QByteArray document, signature;
            QVERIFY(_server.e2eeMetadata(id, &document, &signature));
            // A file that cannot be opened marks the test as failed but only leaves this lambda.
            // The script would then fail as well, for want of its input.
            auto write = [&](const char *name, const QByteArray &data) {
                QFile f(_dir.filePath(QString::fromLatin1(name)));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(data);
            };
            write("doc.json", document);
            write("sig.b64", signature);
            write("key.pem", _alice->e2e()->privateKey);
            write("file.enc", _server.fileContent(QStringLiteral("alice"), QStringLiteral("Round/") + fileName));
            write("file.plain", plain);
            QProcess python;
            // The arguments are positional: document, signature, private key, user id, encrypted
            // file name, encrypted content, expected plain content. A change of the order has to
            // be made in the script too.
            python.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral(E2EE_INDEPENDENT_CHECK), _dir.filePath(QStringLiteral("doc.json")),
                    _dir.filePath(QStringLiteral("sig.b64")), _dir.filePath(QStringLiteral("key.pem")),
                    QStringLiteral("alice"), fileName, _dir.filePath(QStringLiteral("file.enc")),
                    _dir.filePath(QStringLiteral("file.plain"))});
            QVERIFY(python.waitForFinished(60000));
            // Both outputs are joined, so a stray warning on the error channel breaks the
            // comparison with "ok" too, and whatever the script printed becomes the failure
            // message.
            const QByteArray out = python.readAllStandardOutput() + python.readAllStandardError();
            QVERIFY2(python.exitCode() == 0 && out.trimmed() == "ok", out.constData());
        }

        // A nested encrypted folder takes its keys from the root.
        const QString subPath = QStringLiteral("Round/") + subName;
        QCOMPARE(encryptFolder(subPath).first, int(EncryptFolderJob::Success));
        {
            // A nested document has no "users" list, so it cannot be opened on its own. That is
            // why the handlers below are given "Round" as the top level.
            QByteArray nestedDoc;
            QVERIFY(_server.e2eeMetadata(fileIdOf(subPath), &nestedDoc));
            QVERIFY(!QJsonDocument::fromJson(nestedDoc).object().contains(QStringLiteral("users")));
            auto handler = handlerFor(subPath, QStringLiteral("Round"));
            QCOMPARE(fetch(*handler).first, 200);
            QVERIFY(!handler->folderMetadata()->isRootEncryptedFolder());
            // No such file exists on the server. The entry serves to show that a nested document
            // survives being written and read with the root's keys.
            handler->folderMetadata()->addEncryptedFile({EncryptionHelper::generateRandom(16), "image/png",
                EncryptionHelper::generateRandom(16), EncryptionHelper::generateRandom(16),
                QString::fromLatin1(EncryptionHelper::generateRandomFilename()), QStringLiteral("photo.png")});
            QCOMPARE(upload(*handler), 200);
            auto again = handlerFor(subPath, QStringLiteral("Round"));
            QCOMPARE(fetch(*again).first, 200);
            QCOMPARE(again->folderMetadata()->files().size(), 1);
            QCOMPARE(again->folderMetadata()->files().first().originalFilename, QStringLiteral("photo.png"));
        }

        // Filedrop: one record for alice, one only for bob. The signature does not cover them.
        {
            QByteArray document, signature;
            QVERIFY(_server.e2eeMetadata(id, &document, &signature));
            // Builds one dropped file the way a sender without the folder's key would: a file
            // entry encrypted with a key made for this record, and that key wrapped for one user.
            // The random name under which the record is to be listed comes back through the last
            // parameter.
            auto record = [&](const QString &plainName, const AccountPtr &forUser, QString *encryptedName) {
                const QByteArray key = EncryptionHelper::generateRandom(16),
                                 nonce = EncryptionHelper::generateRandom(16);
                QByteArray recordTag;
                const QByteArray cipher = EncryptionHelper::gzipThenEncryptData(
                    key, QJsonDocument(fileEntry(plainName)).toJson(QJsonDocument::Compact), nonce, recordTag);
                *encryptedName = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
                return QJsonObject {{QStringLiteral("ciphertext"), QString::fromLatin1(b64(cipher))},
                    {QStringLiteral("nonce"), QString::fromLatin1(b64(nonce))},
                    {QStringLiteral("authenticationTag"), QString::fromLatin1(b64(recordTag))},
                    {QStringLiteral("users"),
                        QJsonArray {QJsonObject {{QStringLiteral("userId"), forUser->davUser()},
                            {QStringLiteral("encryptedFiledropKey"),
                                QString::fromLatin1(b64(
                                    EncryptionHelper::encryptStringAsymmetric(forUser->e2e()->publicKey, key)))}}}}};
            };
            QString forAlice, forBob;
            QJsonObject filedrop;
            // The records are built in statements of their own, because each call fills in the
            // name that then serves as the key of insert. Within one expression the order of
            // evaluation would not be fixed.
            const QJsonObject aliceRecord = record(QStringLiteral("dropped.txt"), _alice, &forAlice);
            const QJsonObject bobRecord = record(QStringLiteral("for-bob.txt"), _bob, &forBob);
            filedrop.insert(forAlice, aliceRecord);
            filedrop.insert(forBob, bobRecord);
            QJsonObject outer = QJsonDocument::fromJson(document).object();
            outer.insert(QStringLiteral("filedrop"), filedrop);
            // The old signature is stored unchanged with the enlarged document, and the fetch
            // below must still accept it.
            _server.setE2eeMetadata(id, QJsonDocument(outer).toJson(), signature);

            auto handler = handlerFor(QStringLiteral("Round"));
            QCOMPARE(fetch(*handler).first, 200);
            auto metadata = handler->folderMetadata();
            QVERIFY(metadata->isFileDropPresent());
            // Two records are stored, but alice can unwrap the key of one, so one is counted.
            QCOMPARE(metadata->droppedFileRecords().size(), 1);
            QVERIFY(metadata->moveFromFileDropToFiles());
            // False although the record for bob is still there: the question is about records this
            // account can merge, not about the filedrop part of the document.
            QVERIFY(!metadata->isFileDropPresent());
            QCOMPARE(upload(*handler), 200);

            // The server's document is read again after the upload. Dropping the record that alice
            // cannot open would lose the file for bob.
            QVERIFY(_server.e2eeMetadata(id, &document));
            const QJsonObject kept =
                QJsonDocument::fromJson(document).object().value(QStringLiteral("filedrop")).toObject();
            QCOMPARE(kept.keys(), QStringList {forBob}); // the record not merged stays

            auto again = handlerFor(QStringLiteral("Round"));
            QCOMPARE(fetch(*again).first, 200);
            QStringList names;
            for (const auto &f : again->folderMetadata()->files()) {
                names.append(f.originalFilename);
            }
            QVERIFY2(names.contains(QStringLiteral("dropped.txt")), qPrintable(names.join(QLatin1Char(','))));
            QVERIFY(!again->folderMetadata()->isFileDropPresent());
        }
    }

    // The two rows upload with DoNotKeepLock and with KeepLock, and the expected outcome is
    // opposite in nearly every check.
    void failedUploadUnlocksUnlessTheLockIsKept_data()
    {
        QTest::addColumn<bool>("keepLock");
        QTest::newRow("unlock") << false;
        QTest::newRow("keep the lock") << true;
    }

    void failedUploadUnlocksUnlessTheLockIsKept()
    {
        QFETCH(bool, keepLock);
        const QString path = keepLock ? QStringLiteral("FailKeep") : QStringLiteral("FailUnlock");
        const qint64 id = newEncryptedFolder(path);
        QVERIFY(id > 0);
        auto handler = handlerFor(path);
        QCOMPARE(fetch(*handler).first, 200);
        // The fault is set up after the folder was encrypted and fetched, and it matches PUT
        // requests to the metadata address. Locking and unlocking use other verbs and addresses,
        // so they go on working while the upload gets a 500.
        DevServerFault fault;
        fault.verb = "PUT";
        fault.pathPattern = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/.*");
        fault.status = 500;
        _server.addFault(fault);
        QSignalSpy uploaded(handler.get(), &Handler::uploadFinished);
        handler->uploadMetadata(keepLock ? Handler::UploadMode::KeepLock : Handler::UploadMode::DoNotKeepLock);
        QVERIFY(uploaded.wait(30000));
        QCOMPARE(uploaded.first().at(0).toInt(), 500);
        // The status is 500 either way, but the message is filled in only where the handler also
        // released the lock. With a kept lock it is empty.
        QCOMPARE(uploaded.first().at(1).toString(), keepLock ? QString() : QStringLiteral("Failed to upload metadata"));
        QCOMPARE(handler->isFolderLocked(), keepLock);
        QCOMPARE(_server.e2eeLockToken(id).isEmpty(), !keepLock);
        // With KeepLock the caller owns the lock even after a failure and must call unlockFolder
        // itself. Until then the token stays on the server and the folder is closed to other
        // writers.
        if (keepLock) {
            QSignalSpy unlocked(handler.get(), &Handler::folderUnlocked);
            handler->unlockFolder();
            QVERIFY(unlocked.wait(20000));
            QCOMPARE(unlocked.first().at(1).toInt(), 200);
            QVERIFY(_server.e2eeLockToken(id).isEmpty());
        }
        // Holds for both rows: the journal's note of the lock is gone once the folder is unlocked,
        // whoever asked for it.
        QVERIFY(_journal->e2EeLockedFolders().isEmpty());
        // Checked at the very end, so that a second uploadFinished sent during the unlocking would
        // be noticed.
        QCOMPARE(uploaded.size(), 1);
    }

    // There is no wait here on purpose: folderUnlocked has to be emitted inside unlockFolder. A
    // handler that holds no lock answers 204, where a real unlock answers 200.
    void unlockWithoutLockAnswersAtOnce()
    {
        auto handler = handlerFor(QStringLiteral("Secret"));
        QSignalSpy unlocked(handler.get(), &Handler::folderUnlocked);
        handler->unlockFolder();
        QCOMPARE(unlocked.size(), 1);
        QCOMPARE(unlocked.first().at(1).toInt(), 204);
    }

    // A lock whose token is still in the journal is this client's own, so the handler may release
    // it and lock anew. In lockOfAnotherClientIsReportedNotBroken the token is not in the journal,
    // and there the lock has to stay.
    void leftoverLockIsReleasedBeforeLocking()
    {
        const qint64 id = newEncryptedFolder(QStringLiteral("Leftover"));
        QVERIFY(id > 0);
        // An earlier run locked the folder and never unlocked it.
        auto *lock =
            new LockEncryptFolderApiJob(_alice, QByteArray::number(id), _journal.get(), _alice->e2e()->publicKey);
        QSignalSpy locked(lock, &LockEncryptFolderApiJob::success);
        lock->start();
        QVERIFY(locked.wait(20000));
        const QByteArray stale = locked.first().at(1).toByteArray();
        QVERIFY(!_journal->e2EeLockedFolder(QByteArray::number(id)).isEmpty());
        // The journal holds the token encrypted with the public key that the lock job was given,
        // so the stored bytes differ from the token itself.
        QVERIFY(_journal->e2EeLockedFolder(QByteArray::number(id)) != stale); // kept encrypted

        // Cleared after the lock made above, so the first lock request in the log is the first one
        // the handler sends.
        _server.clearRequestLog();
        auto handler = handlerFor(QStringLiteral("Leftover"));
        QCOMPARE(fetch(*handler).first, 200);
        QCOMPARE(upload(*handler), 200);
        QVERIFY(_journal->e2EeLockedFolders().isEmpty());
        QVERIFY(_server.e2eeLockToken(id).isEmpty());
        QStringList lockRequests;
        for (const auto &rec : _server.requestLog()) {
            if (rec.path.contains(QStringLiteral("/lock/"))) {
                // Joins the method and the query: a DELETE to ".../lock/12?abort=true" becomes
                // "DELETE abort=true". For a target without a query nothing follows the blank.
                lockRequests.append(QString::fromLatin1(rec.method) + QLatin1Char(' ') +
                    QString::fromLatin1(rec.target).section(QLatin1Char('?'), 1));
            }
        }
        // The order matters: first the old lock is given up, then a new one is taken. value()
        // returns an empty string past the end of the list, so too few requests fail the check
        // instead of stopping the program.
        QCOMPARE(lockRequests.value(0), QStringLiteral("DELETE abort=true"));
        QVERIFY(lockRequests.value(1).startsWith(QStringLiteral("POST")));
    }

    void legacyApiEndToEnd()
    {
        _server.announceEndToEndEncryption(QStringLiteral("1.2"));
        // Set right after the announcement was changed, because a failing check returns from the
        // test early and the tests that follow expect 2.0.
        auto guard = qScopeGuard([this] { _server.announceEndToEndEncryption(QStringLiteral("2.0")); });
        // Made after the announcement, and given the same version, so that server and client agree
        // on the older API.
        auto account = aliceAt(QStringLiteral("1.2"));
        _server.mkdir(QStringLiteral("alice"), QStringLiteral("Old"));
        const qint64 id = fileIdOf(QStringLiteral("Old"));
        EncryptFolderJob job(account, _journal.get(), QStringLiteral("Old"), QStringLiteral("Old"), QStringLiteral("/"),
            QByteArray::number(id));
        QSignalSpy finished(&job, &EncryptFolderJob::finished);
        _server.clearRequestLog();
        job.start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().at(0).toInt(), int(EncryptFolderJob::Success));
        QCOMPARE(finished.first().at(1).value<EncryptionStatusEnums::ItemEncryptionStatus>(),
            EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2);
        QByteArray document, signature;
        QVERIFY(_server.e2eeMetadata(id, &document, &signature));
        // Documents of this version are stored without a signature, so the second value stays
        // empty.
        QVERIFY(signature.isEmpty());
        // In the legacy form the version is a number inside "metadata", while version 2 has the
        // string "2.0" at the outer level.
        QCOMPARE(QJsonDocument::fromJson(document)
                     .object()
                     .value(QStringLiteral("metadata"))
                     .toObject()
                     .value(QStringLiteral("version"))
                     .toDouble(),
            1.2);
        // The older API takes the lock token in the query of the request and not in a header. One
        // matching POST in the log is enough.
        bool tokenInQuery = false;
        for (const auto &rec : _server.requestLog()) {
            tokenInQuery |= rec.method == "POST" && rec.path.contains(QStringLiteral("/api/v1/meta-data/")) &&
                rec.target.contains("e2e-token=");
        }
        QVERIFY(tokenInQuery);

        // Built by hand, because handlerFor would use the account that speaks version 2.
        Handler handler(account, QStringLiteral("Old"), QStringLiteral("/"), _journal.get(), QStringLiteral("Old"));
        QSignalSpy fetched(&handler, &Handler::fetchFinished);
        handler.fetchMetadata();
        QVERIFY(fetched.wait(30000));
        QCOMPARE(fetched.first().first().toInt(), 200);
        QVERIFY(!handler.folderMetadata()->isVersion2AndUp());
        QCOMPARE(handler.folderMetadata()->existingMetadataEncryptionStatus(),
            EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2);
    }

    // The first column chooses how hostileDocumentsAreRefused spoils the document or the answer.
    // The second is a part of the error message, so a document refused for some other reason fails
    // the test too.
    void hostileDocumentsAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bad signature") << "bad signature"
                                       << "Failed to verify signature";
        QTest::newRow("no signature") << "no signature"
                                      << "no signature";
        QTest::newRow("unverified certificate") << "unverified certificate"
                                                << "not verified";
        QTest::newRow("lower counter") << "lower counter"
                                       << "older than";
        QTest::newRow("downgrade to legacy") << "downgrade"
                                             << "older kind";
        QTest::newRow("encrypted name not hex") << "bad encrypted name"
                                                << "invalid file name";
        QTest::newRow("plain name ..") << "bad plain name"
                                       << "invalid file name";
        QTest::newRow("folder name with slash") << "bad folder name"
                                                << "invalid file name";
        QTest::newRow("tag mismatch") << "tag mismatch"
                                      << "Could not decrypt cipher text";
        QTest::newRow("empty key checksums") << "empty checksums"
                                             << "Could not verify metadataKey";
        QTest::newRow("checksum of another key") << "foreign checksum"
                                                 << "Could not verify metadataKey";
        QTest::newRow("signer certificate copied with another key") << "forged signer"
                                                                    << "Failed to verify signature";
        QTest::newRow("listed certificate carried, another key signed") << "forged signer with listed certificate"
                                                                        << "Failed to verify signature";
        QTest::newRow("same folder under a new id, older counter") << "new id lower counter"
                                                                   << "older than";
        QTest::newRow("same folder under a new id, legacy document") << "new id downgrade"
                                                                     << "older kind";
        QTest::newRow("no metadata for a remembered folder") << "404"
                                                             << "no metadata for a folder that had some";
        QTest::newRow("empty answer for a remembered folder") << "empty answer"
                                                              << "no metadata for a folder that had some";
        QTest::newRow("empty document for a remembered folder") << "empty document"
                                                                << "no metadata for a folder that had some";
        QTest::newRow("own entry with another certificate") << "own certificate swapped"
                                                            << "not the account's own";
    }

    void hostileDocumentsAreRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        // Each case gets a folder of its own, for example "lower counter" works in
        // "Hostile-lower-counter". The copy of kind is needed because replace changes the string
        // in place and the kind is compared again below.
        const QString path = QStringLiteral("Hostile-") + QString(kind).replace(QLatin1Char(' '), QLatin1Char('-'));
        const qint64 id = newEncryptedFolder(path);
        QVERIFY(id > 0);
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QString good = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        // Counter 5 lies above the 1 of the folder's first document and leaves room for an older
        // one: the cases that go back use 3.
        QJsonObject inner {{QStringLiteral("counter"), 5},
            {QStringLiteral("files"), QJsonObject {{good, fileEntry(QStringLiteral("a.txt"))}}},
            {QStringLiteral("folders"), QJsonObject()}};

        // Every case first shows the server a good document of counter 5.
        auto [document, signature] = v2Document(key, inner);
        // This good document has to be fetched once, because the cases about counters, downgrades
        // and empty answers test what the client remembers of it.
        _server.setE2eeMetadata(id, document, signature);
        {
            auto handler = handlerFor(path);
            const auto result = fetch(*handler);
            QCOMPARE(result.first, 200);
        }

        // The first group of changes is made before signing. The signature therefore fits the
        // spoilt content, and the refusal has to come from the check that the case is about.
        QJsonArray extraUsers;
        bool corrupt = false;
        if (kind == QLatin1String("lower counter")) {
            inner.insert(QStringLiteral("counter"), 3);
        } else if (kind == QLatin1String("bad encrypted name")) {
            inner.insert(QStringLiteral("files"),
                QJsonObject {{QStringLiteral("../../etc"), fileEntry(QStringLiteral("a.txt"))}});
        } else if (kind == QLatin1String("bad plain name")) {
            inner.insert(QStringLiteral("files"), QJsonObject {{good, fileEntry(QStringLiteral(".."))}});
        } else if (kind == QLatin1String("bad folder name")) {
            inner.insert(QStringLiteral("folders"), QJsonObject {{good, QStringLiteral("a/../../b")}});
        } else if (kind == QLatin1String("empty checksums")) {
            // Present but empty, so v2Document does not fill in the right checksum.
            inner.insert(QStringLiteral("keyChecksums"), QJsonArray());
        } else if (kind == QLatin1String("foreign checksum")) {
            inner.insert(QStringLiteral("keyChecksums"),
                QJsonArray {QString::fromLatin1(calcSha256(EncryptionHelper::generateRandom(16)))});
        } else if (kind == QLatin1String("unverified certificate")) {
            // The entry is complete and the key is properly wrapped for the extra user. What is
            // wrong is the certificate, which is self-signed and does not come from the server.
            QByteArray malloryKey;
            const QByteArray cert = E2eeFixture::selfSignedCertificate(QStringLiteral("mallory"), &malloryKey);
            extraUsers.append(QJsonObject {{QStringLiteral("userId"), QStringLiteral("mallory")},
                {QStringLiteral("certificate"), QString::fromLatin1(cert)},
                {QStringLiteral("encryptedMetadataKey"),
                    QString::fromLatin1(b64(EncryptionHelper::encryptStringAsymmetric(
                        QSslCertificate(cert, QSsl::Pem).publicKey(), key)))}});
        } else if (kind == QLatin1String("tag mismatch")) {
            corrupt = true;
        } else if (kind.startsWith(QLatin1String("new id"))) {
            inner.insert(QStringLiteral("counter"), 3);
        }
        const auto crafted = v2Document(key, inner, extraUsers, corrupt);
        document = crafted.first;
        signature = crafted.second;
        // Stays the id of the first folder except in the "new id" cases, where the folder is made
        // again.
        qint64 servedId = id;
        // Covers both forged cases, with and without alice's real certificate in the signature.
        // The document stays as it was crafted and its signature is replaced.
        if (kind.startsWith(QLatin1String("forged signer"))) {
            // Alice's certificate, issuer and serial kept, with a key the server holds.
            const QByteArray aliceCert = _alice->e2e()->certificate.toPem();
            // The same bytes that v2Document signs, so the signature fits the document and only
            // the key behind it is the wrong one.
            const QByteArray signedPart =
                b64(FolderMetadata::prepareMetadataForSignature(QJsonDocument::fromJson(document)));
            const bool withListed = kind.endsWith(QLatin1String("listed certificate"));
            // With alice's own certificate carried too, the copy comes first among the
            // carried ones: a verifier that takes the signer's certificate from the
            // signature picks the first that names the signer.
            QByteArray forgedKey;
            const QByteArray forged = E2eeFixture::certificateCopyWithOtherKey(aliceCert, &forgedKey, withListed);
            const QByteArray cms =
                E2eeFixture::cmsSignature(forged, forgedKey, signedPart, withListed ? aliceCert : QByteArray());
            // Checks the test's own setup: if the copy did not come first among the carried
            // certificates, the case would not exercise the choice described above.
            QVERIFY(!withListed || E2eeFixture::isFirstCarriedCertificate(cms, forged));
            signature = b64(cms);
        } else if (kind == QLatin1String("own certificate swapped")) {
            // A certificate the server signed for alice's id with a key of its own, listed as
            // alice; the key is still wrapped for alice, and bob, a listed user, signs.
            const QByteArray swapped = _server.e2eeSignRequest(
                QStringLiteral("alice"), E2eeFixture::certificateRequest(QStringLiteral("alice"), false));
            QVERIFY(!swapped.isEmpty());
            // Starts from a correct entry, so that the wrapped key is still alice's, and then
            // exchanges nothing but the certificate. The rest of the document can be read and its
            // signature verified, which leaves the comparison with her own certificate to refuse
            // it.
            QJsonObject own = E2eeFixture::userEntry(QStringLiteral("alice"), _alice->e2e()->certificate.toPem(), key);
            own.insert(QStringLiteral("certificate"), QString::fromLatin1(swapped));
            const QJsonDocument doc = E2eeFixture::v2RootDocument(key, inner,
                {own, E2eeFixture::userEntry(QStringLiteral("bob"), _bob->e2e()->certificate.toPem(), key)});
            document = doc.toJson(QJsonDocument::Compact);
            signature = E2eeFixture::signatureOf(_bob, doc);
        } else if (kind.startsWith(QLatin1String("new id"))) {
            // The folder is made anew at the same path: the server hands out another id.
            QVERIFY(_server.remove(QStringLiteral("alice"), path));
            QVERIFY(_server.mkdir(QStringLiteral("alice"), path));
            servedId = fileIdOf(path);
            QVERIFY(servedId != id);
            // The new folder starts without the encryption flag, so the flag is set again before
            // metadata is stored for it.
            auto *flag =
                new SetEncryptionFlagApiJob(_alice, QByteArray::number(servedId), SetEncryptionFlagApiJob::Set);
            QSignalSpy flagged(flag, &SetEncryptionFlagApiJob::success);
            flag->start();
            QVERIFY(flagged.wait(20000));
        }
        // The second group works after signing and overrides what was crafted above.
        if (kind == QLatin1String("bad signature")) {
            signature = v2Document(key, inner).second; // a valid signature over other bytes
        } else if (kind == QLatin1String("no signature")) {
            signature.clear();
        } else if (kind == QLatin1String("downgrade") || kind == QLatin1String("new id downgrade")) {
            // The legacy form wraps the base64 text of the base64 text of the key, not the raw
            // bytes. The document is well formed, so it is refused for its kind: an older format
            // must not replace version 2 for a folder that had it.
            const QByteArray legacyKey =
                b64(EncryptionHelper::encryptStringAsymmetric(_alice->e2e()->publicKey, b64(b64(key))));
            document = QJsonDocument(QJsonObject {{QStringLiteral("metadata"),
                                         QJsonObject {{QStringLiteral("version"), 1},
                                             {QStringLiteral("metadataKey"), QString::fromLatin1(legacyKey)}}}})
                           .toJson(QJsonDocument::Compact);
            signature.clear();
        }
        if (kind == QLatin1String("empty document")) {
            document.clear();
            signature.clear();
        }
        _server.setE2eeMetadata(servedId, document, signature);
        // Here the stored document is a good one and the answer to the GET is replaced: a 404, or
        // a 200 whose body is a single blank. Both would look like a folder without metadata to a
        // client that remembers nothing.
        if (kind == QLatin1String("404") || kind == QLatin1String("empty answer")) {
            DevServerFault fault;
            fault.verb = "GET";
            fault.pathPattern = QStringLiteral(".*/meta-data/%1").arg(id);
            fault.status = kind == QLatin1String("404") ? 404 : 200;
            fault.body = kind == QLatin1String("404")
                ? QByteArray(R"({"ocs":{"meta":{"status":"failure","statuscode":404},"data":[]}})")
                : QByteArray(" ");
            _server.addFault(fault);
        }
        // A new handler has seen nothing itself, so the remembered state must come from outside
        // the handler.
        auto handler = handlerFor(path);
        // As discovery and the propagation jobs fetch: a folder without metadata is allowed.
        const auto result = fetch(*handler, Handler::FetchMode::AllowEmptyMetadata);
        // Done before the checks, since a failing check returns at once and the faults would stay
        // on the server for the next row.
        _server.clearFaults();
        // -1 is the handler's own refusal, as opposed to an HTTP status or the -2 of a timeout. No
        // metadata object may be handed out with it.
        QCOMPARE(result.first, -1);
        QVERIFY2(result.second.contains(expected, Qt::CaseInsensitive), qPrintable(result.second));
        QVERIFY(!handler->folderMetadata());
    }

    void keyRotationFailsWhenAUserCannotReceiveTheKey()
    {
        // A listed user whose certificate (signed by the server) holds a key that RSA
        // cannot encrypt to: the rotated key cannot be given to every user.
        const qint64 id = newEncryptedFolder(QStringLiteral("Rotation"));
        QVERIFY(id > 0);
        const QByteArray eveCert = _server.e2eeSignRequest(
            QStringLiteral("eve"), E2eeFixture::certificateRequest(QStringLiteral("eve"), true));
        QVERIFY(!eveCert.isEmpty());
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QJsonObject inner {{QStringLiteral("counter"), 1}, {QStringLiteral("files"), QJsonObject()},
            {QStringLiteral("folders"), QJsonObject()}};
        // The wrapped key for this user is junk. This does not hinder alice, who opens the
        // document through her own entry, and so the fetch below still succeeds.
        QJsonObject eve {{QStringLiteral("userId"), QStringLiteral("eve")},
            {QStringLiteral("certificate"), QString::fromLatin1(eveCert)},
            {QStringLiteral("encryptedMetadataKey"), QString::fromLatin1(b64("not for eve"))}};
        const QJsonDocument doc = E2eeFixture::v2RootDocument(key, inner,
            {E2eeFixture::userEntry(QStringLiteral("alice"), _alice->e2e()->certificate.toPem(), key), eve});
        // Alice signs the finished document, so it counts as a valid one. Its counter of 1 is not
        // lower than that of the folder's first document.
        _server.setE2eeMetadata(id, doc.toJson(QJsonDocument::Compact), E2eeFixture::signatureOf(_alice, doc));
        QByteArray before;
        QVERIFY(_server.e2eeMetadata(id, &before));

        auto handler = handlerFor(QStringLiteral("Rotation"));
        QCOMPARE(fetch(*handler).first, 200);
        auto metadata = handler->folderMetadata();
        // Adding bob rotates the metadata key, and the new key has to be wrapped for each listed
        // user. It cannot be wrapped for one of them, so the whole call fails although bob's own
        // certificate is fine.
        QVERIFY(!metadata->addUser(QStringLiteral("bob"), _bob->e2e()->certificate));
        // After the failed rotation there is no document to write. The empty result is what keeps
        // a half-finished user list from reaching the server, as the comparison of before and
        // after confirms.
        QVERIFY(metadata->encryptedMetadata().isEmpty());
        QVERIFY(upload(*handler) != 200);
        QByteArray after;
        QVERIFY(_server.e2eeMetadata(id, &after));
        QCOMPARE(after, before);
    }

    void damagedMemoryOfSeenStatesStopsEncryptedFolders()
    {
        // A client of alice whose record of the states seen is damaged: no folder is read,
        // known or new, and the record stays as it is for the user to deal with.
        const qint64 id = newEncryptedFolder(QStringLiteral("Remembered"));
        QVERIFY(id > 0);
        // The folder is read once with the undamaged account, which shows that it is readable and
        // that the later refusal is due to the damaged record.
        QCOMPARE(fetch(*handlerFor(QStringLiteral("Remembered"))).first, 200);
        QVERIFY(_server.mkdir(QStringLiteral("alice"), QStringLiteral("NotYetSeen")));
        auto restarted = aliceAt(QStringLiteral("2.0")); // her keys, a record of its own
        const QString path = ClientSideEncryption::seenMetadataFilePath(restarted);
        // Removes the oversized file on every way out of the test, also when a check fails.
        auto cleanup = qScopeGuard([&] { QFile::remove(path); });
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One byte above the limit is enough to make the record unusable, whatever it
            // contains.
            QVERIFY(file.resize(ClientSideEncryption::maxSeenMetadataFileSize + 1));
        }
        // The second folder has no metadata at all, and AllowEmptyMetadata would normally let that
        // pass. It must be refused too, because without the record the client cannot tell a new
        // folder from one whose metadata was withheld.
        for (const auto &folder : {QStringLiteral("Remembered"), QStringLiteral("NotYetSeen")}) {
            Handler handler(restarted, folder, QStringLiteral("/"), _journal.get(), folder);
            const auto result = fetch(handler, Handler::FetchMode::AllowEmptyMetadata);
            QCOMPARE(result.first, -1);
            QVERIFY2(result.second.contains(QLatin1String("cannot be used")), qPrintable(result.second));
            QVERIFY(!handler.folderMetadata());
        }
        // The size is still the limit plus one, so the client neither emptied nor replaced the
        // record. Starting a fresh one would forget the counters seen before.
        QCOMPARE(QFileInfo(path).size(), ClientSideEncryption::maxSeenMetadataFileSize + 1);
    }

    // In the two 1.0 rows the checksum is wrong and the document is valid all the same: it does
    // not count for that version. For 1.2 it decides.
    void legacyDocumentsAreRead_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("viaKeyStore");
        QTest::addColumn<bool>("rightChecksum");
        QTest::addColumn<bool>("valid");
        QTest::newRow("1.0 with metadataKey") << "1.0" << false << false << true;
        QTest::newRow("1.0 with the key store") << "1.0" << true << false << true;
        QTest::newRow("1.2 with its checksum") << "1.2" << false << true << true;
        QTest::newRow("1.2 with a wrong checksum") << "1.2" << false << false << false;
    }

    void legacyDocumentsAreRead()
    {
        QFETCH(QString, version);
        QFETCH(bool, viaKeyStore);
        QFETCH(bool, rightChecksum);
        QFETCH(bool, valid);
        auto account = aliceAt(version);
        const QByteArray key = EncryptionHelper::generateRandom(16);
        // The form of the wrapped key in legacy documents: base64 twice, then encrypted for alice,
        // then base64 once more. The checksum below is computed over this outer text and not over
        // the key.
        const QByteArray keyText =
            b64(EncryptionHelper::encryptStringAsymmetric(_alice->e2e()->publicKey, b64(b64(key))));
        const QString name = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        const QByteArray fileKey = EncryptionHelper::generateRandom(16);
        const QJsonObject fields {{QStringLiteral("key"), QString::fromLatin1(b64(fileKey))},
            {QStringLiteral("filename"), QStringLiteral("old.txt")},
            {QStringLiteral("mimetype"), QStringLiteral("text/plain")}};
        // The key, name and MIME type are inside the encrypted text, while the initialization
        // vector and the tag stand beside it in the open.
        const QJsonObject files {{name,
            QJsonObject {{QStringLiteral("encrypted"),
                             QString::fromLatin1(EncryptionHelper::encryptStringSymmetric(
                                 key, QJsonDocument(fields).toJson(QJsonDocument::Compact)))},
                {QStringLiteral("initializationVector"),
                    QString::fromLatin1(b64(EncryptionHelper::generateRandom(16)))},
                {QStringLiteral("authenticationTag"),
                    QString::fromLatin1(b64(EncryptionHelper::generateRandom(16)))}}}};
        // The checksum as the format defines it: the mnemonic without blanks, the
        // encrypted names in order, the key text.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(QString(_alice->e2e()->mnemonic).remove(QLatin1Char(' ')).toUtf8());
        hash.addData(name.toUtf8());
        hash.addData(keyText);
        QJsonObject metadata {{QStringLiteral("version"), version.toDouble()}};
        // The key store holds numbered keys. Entry 0 is garbage on purpose, so the document can be
        // read only if the reader takes entry 1, the higher number.
        if (viaKeyStore) {
            metadata.insert(QStringLiteral("metadataKeys"),
                QJsonObject {{QStringLiteral("0"), QStringLiteral("garbage")},
                    {QStringLiteral("1"), QString::fromLatin1(keyText)}});
        } else {
            metadata.insert(QStringLiteral("metadataKey"), QString::fromLatin1(keyText));
        }
        // The wrong value has the right length, 64 characters as for a SHA-256 in hex, so it is
        // refused for its content and not for its form.
        metadata.insert(QStringLiteral("checksum"),
            QString::fromLatin1(rightChecksum ? hash.result().toHex() : QByteArray(64, '0')));
        const QByteArray document =
            QJsonDocument(QJsonObject {{QStringLiteral("metadata"), metadata}, {QStringLiteral("files"), files}})
                .toJson();

        auto read = readDocument(account, document);
        QVERIFY(read);
        QCOMPARE(read->isValid(), valid);
        // A refused document has no files to compare and nothing to write again.
        if (!valid) {
            return;
        }
        QCOMPARE(read->files().size(), 1);
        QCOMPARE(read->files().first().originalFilename, QStringLiteral("old.txt"));
        QCOMPARE(read->files().first().encryptionKey, fileKey);

        // Written again in the same form, it reads back the same.
        const QByteArray rewritten = read->encryptedMetadata();
        QVERIFY(!rewritten.isEmpty());
        auto reread = readDocument(account, rewritten);
        QVERIFY(reread && reread->isValid());
        QCOMPARE(reread->files().first().encryptionKey, fileKey);
    }

    // The name is hidden in the encrypted part, so it can be checked only after decryption. The
    // document is otherwise acceptable as version 1, which carries no checksum here, and the whole
    // of it is refused for one bad name.
    void legacyNamesAreCheckedToo()
    {
        auto account = aliceAt(QStringLiteral("1.0"));
        const QByteArray key = EncryptionHelper::generateRandom(16);
        const QJsonObject fields {{QStringLiteral("key"), QStringLiteral("AAAA")},
            {QStringLiteral("filename"), QStringLiteral("../x")},
            {QStringLiteral("mimetype"), QStringLiteral("text/plain")}};
        const QJsonObject files {{QString::fromLatin1(EncryptionHelper::generateRandomFilename()),
            QJsonObject {{QStringLiteral("encrypted"),
                QString::fromLatin1(EncryptionHelper::encryptStringSymmetric(
                    key, QJsonDocument(fields).toJson(QJsonDocument::Compact)))}}}};
        const QJsonObject metadata {{QStringLiteral("version"), 1},
            {QStringLiteral("metadataKey"),
                QString::fromLatin1(
                    b64(EncryptionHelper::encryptStringAsymmetric(_alice->e2e()->publicKey, b64(b64(key)))))}};
        auto read = readDocument(account,
            QJsonDocument(QJsonObject {{QStringLiteral("metadata"), metadata}, {QStringLiteral("files"), files}})
                .toJson());
        QVERIFY(read);
        QVERIFY(!read->isValid());
        QVERIFY(read->errorString().contains(QStringLiteral("invalid file name")));
    }

    void addedUserReadsTheFolderAndKeysRotate()
    {
        // Constructed without a document, so a new root document is started. Setup still ends
        // through the event loop and has to be awaited before files or users are added.
        FolderMetadata metadata(_alice, QString(), FolderMetadata::FolderType::Root);
        QSignalSpy spy(&metadata, &FolderMetadata::setupComplete);
        QVERIFY(spy.wait(20000));
        metadata.addEncryptedFile({EncryptionHelper::generateRandom(16), "text/plain",
            EncryptionHelper::generateRandom(16), EncryptionHelper::generateRandom(16),
            QString::fromLatin1(EncryptionHelper::generateRandomFilename()), QStringLiteral("shared.txt")});
        const QByteArray firstKey = metadata.metadataKeyForEncryption();
        QVERIFY(metadata.addUser(QStringLiteral("bob"), _bob->e2e()->certificate));
        QVERIFY(metadata.metadataKeyForEncryption() != firstKey);
        // A new document has one checksum, and the rotation caused by adding bob makes it two: old
        // checksums are kept and not replaced.
        QCOMPARE(metadata.keyChecksums().size(), 2);
        // An empty user id or a null certificate is refused without rotating the key. The count of
        // 3 after the next removal shows that these two calls added no checksum.
        QVERIFY(!metadata.addUser(QString(), _bob->e2e()->certificate));
        QVERIFY(!metadata.addUser(QStringLiteral("carol"), QSslCertificate()));

        // The document has to be written before the signature is asked for, because
        // metadataSignature belongs to the document written last.
        const QByteArray document = metadata.encryptedMetadata();
        auto asBob = readDocument(_bob, document, metadata.metadataSignature());
        QVERIFY(asBob && asBob->isValid());
        QCOMPARE(asBob->files().first().originalFilename, QStringLiteral("shared.txt"));

        // Removing anyone, even somebody unknown, rotates the key; bob is locked out.
        QVERIFY(metadata.removeUser(QStringLiteral("nobody")));
        QCOMPARE(metadata.keyChecksums().size(), 3);
        // The document written after this is encrypted with a key that was not wrapped for bob. He
        // still gets an object from readDocument, but not a valid one, while alice reads on with
        // her own entry.
        QVERIFY(metadata.removeUser(QStringLiteral("bob")));
        const QByteArray without = metadata.encryptedMetadata();
        auto bobAgain = readDocument(_bob, without, metadata.metadataSignature());
        QVERIFY(bobAgain && !bobAgain->isValid());
        auto aliceAgain = readDocument(_alice, without, metadata.metadataSignature());
        QVERIFY(aliceAgain && aliceAgain->isValid());
    }

    void newDocumentHasOneUserAndOneChecksum()
    {
        FolderMetadata metadata(_alice, QString(), FolderMetadata::FolderType::Root);
        QSignalSpy spy(&metadata, &FolderMetadata::setupComplete);
        QVERIFY(spy.wait(20000));
        QVERIFY(metadata.isValid());
        QCOMPARE(metadata.folderUsers().size(), 1);
        QCOMPARE(metadata.keyChecksums().size(), 1);
        // Nothing older has to be read in a new document, so both keys are the same until a
        // rotation.
        QCOMPARE(metadata.metadataKeyForEncryption(), metadata.metadataKeyForDecryption());
        const QByteArray first = metadata.encryptedMetadata();
        const QByteArray second = metadata.encryptedMetadata();
        QVERIFY(!first.isEmpty() && first != second); // fresh nonce, same counter
        // Returns 0 for a document that cannot be read, which no document in these tests has as
        // its counter. It uses the current signature, which fits the document written last, so it
        // is asked about the second one and not the first.
        const auto counterOf = [&](const QByteArray &doc) {
            auto read = readDocument(_alice, doc, metadata.metadataSignature());
            return read && read->isValid() ? read->counter() : quint64(0);
        };
        // Still 1 after writing twice: producing the bytes does not raise the counter by itself.
        QCOMPARE(counterOf(second), quint64(1));
    }
};

// Runs the tests with a QCoreApplication, so there is an event loop for the waits but no need for
// a display. The class is defined in a .cpp file, so its generated meta-object code has to be
// included after it.
QTEST_GUILESS_MAIN(TestFolderMetadata)
#include "testfoldermetadata.moc"
