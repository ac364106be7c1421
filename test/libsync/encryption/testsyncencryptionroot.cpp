// A sync root that is, or lies inside, an end-to-end encrypted folder, or that is a file,
// synced through the engine against the development server, with the account's keys and
// without them: before the first run, between two runs and during a run. Nothing goes up,
// comes down or is removed on either side, and the run says which server folder and why.

#include "syncencryptiontest.h"

using namespace TBK;

class TestSyncEncryptionRoot : public SyncEncryptionTest
{
    Q_OBJECT

public:
    enum class Root {
        TheEncryptedFolder,
        AnEncryptedFolderBelowIt, // made by a client with the keys: flagged itself
        APlainFolderBelowIt, // flagged only above it
    };
    Q_ENUM(Root)
    /// What goes up into a root encrypted during the run.
    enum class Way {
        AFolderAndItsFile,
        AChunkedUpload,
        AnOldStyleChunkedUpload,
    };
    Q_ENUM(Way)
    enum class Cut {
        EncryptedMeanwhile, // the run finds Box encrypted before the file is put together
        EncryptedMeanwhileAndRemovalRefused, // ... and the server refuses the transfer's removal
        RunStopped, // the run is stopped; Box is encrypted before the next one
    };
    Q_ENUM(Cut)

private:
    /// A computer of the same user that syncs one server folder into its own local folder.
    struct RootedClient
    {
        QTemporaryDir dir;
        std::unique_ptr<SyncJournalDb> journal;
        std::unique_ptr<SyncEngine> engine;
        QStringList errors;
        QStringList itemErrors;
        bool askedToRemoveAll = false;
        QString root() const { return dir.path() + QStringLiteral("/"); }
        /// The number of file records in the journal.
        int records() const
        {
            int n = 0;
            journal->getFilesBelowPath(QByteArray(), [&n](const SyncJournalFileRecord &) { ++n; });
            return n;
        }
    };

    std::unique_ptr<RootedClient> rootedAt(const QString &remote, bool withKeys, const SyncOptions &options = {})
    {
        auto client = std::make_unique<RootedClient>();
        AccountPtr account = _f->account();
        if (!withKeys) {
            account = E2eeFixture::makeAccount(_f->server(), _f->user());
            account->setCapabilities(capabilities());
        }
        client->journal = std::make_unique<SyncJournalDb>(client->root() + QStringLiteral(".sync_rooted.db"));
        client->engine = std::make_unique<SyncEngine>(account, client->root(), options, remote, client->journal.get());
        auto *raw = client.get();
        connect(client->engine.get(), &SyncEngine::syncError, this,
            [raw](const QString &message, ErrorCategory) { raw->errors << message; });
        connect(client->engine.get(), &SyncEngine::itemCompleted, this, [raw](const SyncFileItemPtr &item) {
            if (!item->_errorString.isEmpty())
                raw->itemErrors << item->_file + QStringLiteral(": ") + item->_errorString;
        });
        // The user who confirms (or the settings that do not ask): what the run would remove goes.
        connect(client->engine.get(), &SyncEngine::aboutToRemoveAllFiles, this,
            [raw](SyncFileItem::Direction, std::function<void(bool)> callback) {
                raw->askedToRemoveAll = true;
                callback(false);
            });
        return client;
    }

    /// Box: plain and empty on the server, and synced by a client rooted at it; null when
    /// that did not work.
    std::unique_ptr<RootedClient> clientOfEmptyBox(bool withKeys, const SyncOptions &options = {})
    {
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        if (!_f->runSync())
            return {};
        auto client = rootedAt(QStringLiteral("/Box"), withKeys, options);
        bool succeeded = false;
        if (!sync(*client, &succeeded) || !succeeded)
            return {};
        return client;
    }

    /// Options that send a file of some 250 kB in several chunks.
    static SyncOptions smallChunks()
    {
        SyncOptions options;
        options._targetChunkUploadDuration = 0;
        options._initialChunkSize = 100 * 1000;
        return options;
    }

    /// Some 250 kB of @p marker, over and over.
    static QByteArray repeated(const QByteArray &marker)
    {
        QByteArray big;
        while (big.size() < 250 * 1000)
            big += marker + ' ';
        return big;
    }

    /// Runs the client once; false when it did not end in time.
    bool sync(RootedClient &client, bool *succeeded)
    {
        client.errors.clear();
        client.itemErrors.clear();
        QSignalSpy finished(client.engine.get(), &SyncEngine::finished);
        client.engine->startSync();
        if (finished.isEmpty() && !finished.wait(stepMs))
            return false;
        *succeeded = finished.first().first().toBool();
        return true;
    }

    /// The methods of the requests since the log was cleared, other than the listings.
    QStringList changingRequests()
    {
        QStringList found;
        for (const auto &request : _f->requests()) {
            if (request.method != "PROPFIND")
                found << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        }
        return found;
    }

    /// What the user was told of a refused root: the server folder and what to do.
    static void checkTold(const RootedClient &client, const QString &folder)
    {
        const QString told = client.errors.join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QStringLiteral("\"%1\"").arg(folder)), qPrintable(told));
        QVERIFY2(told.contains(QLatin1String("end-to-end encrypted")), qPrintable(told));
        QVERIFY2(told.contains(QLatin1String("remove this folder sync")), qPrintable(told));
    }

    QByteArray metadataOfSecret()
    {
        QByteArray document;
        _f->server().e2eeMetadata(fileIdOf(QStringLiteral("Secret")), &document);
        return document;
    }

private slots:
    void refusedFromTheFirstRun_data()
    {
        QTest::addColumn<Root>("root");
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("the encrypted folder, with the keys") << Root::TheEncryptedFolder << true;
        QTest::newRow("the encrypted folder, without keys") << Root::TheEncryptedFolder << false;
        QTest::newRow("an encrypted folder below it, with the keys") << Root::AnEncryptedFolderBelowIt << true;
        QTest::newRow("a plain folder below it, without keys") << Root::APlainFolderBelowIt << false;
    }

    void refusedFromTheFirstRun()
    {
        QFETCH(Root, root);
        QFETCH(bool, withKeys);
        // Secret holds a file of the user's, and (for the second root) a folder made
        // encrypted by this computer with the keys.
        const QByteArray theirs = "theirs: a file in the encrypted folder";
        writeLocal(_f->localRoot() + QStringLiteral("Secret/theirs.txt"), theirs);
        if (root == Root::AnEncryptedFolderBelowIt)
            QVERIFY(QDir().mkpath(_f->localRoot() + QStringLiteral("Secret/Inner")));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QString remote = QStringLiteral("/Secret");
        if (root == Root::AnEncryptedFolderBelowIt) {
            const auto inside = _f->server().children(_f->user(), QStringLiteral("Secret"));
            const auto inner = std::find_if(inside.cbegin(), inside.cend(), [](const DavItem &i) { return i.isDir; });
            QVERIFY(inner != inside.cend());
            remote = QLatin1Char('/') + inner->path;
            QVERIFY(_f->server().stat(_f->user(), inner->path));
        } else if (root == Root::APlainFolderBelowIt) {
            QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Secret/Plain")));
            remote = QStringLiteral("/Secret/Plain");
        }
        const QByteArray metadataBefore = metadataOfSecret();
        QVERIFY(!metadataBefore.isEmpty());

        auto client = rootedAt(remote, withKeys);
        const QByteArray mine = "mine: a plain file of the computer that syncs the folder";
        writeLocal(client->root() + QStringLiteral("mine.txt"), mine);
        writeLocal(client->root() + QStringLiteral("dir/deep.txt"), mine + " (deep)");
        const auto localBefore = filesBelow(client->root());
        _f->server().clearRequestLog();

        bool succeeded = true;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(serverFilesContaining("mine: a plain").isEmpty(), "a file went up in the clear");
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QCOMPARE(metadataOfSecret(), metadataBefore);
        QCOMPARE(filesBelow(client->root()), localBefore);
        QCOMPARE(client->records(), 0);
        QVERIFY2(!succeeded, "a run synced an encrypted root");
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        QCOMPARE(client->engine->syncRootVerdict().folder, QStringLiteral("/Secret"));
        checkTold(*client, QStringLiteral("/Secret"));

        // Every run asks again, and refuses again.
        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QVERIFY(changingRequests().isEmpty());
        QCOMPARE(filesBelow(client->root()), localBefore);
    }

    void refusedForARunOfOneItem()
    {
        // Opening a file to edit it runs the engine for that file alone, listing its folder
        // and not the root: the root is asked about all the same.
        QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Secret/dir")));
        auto client = rootedAt(QStringLiteral("/Secret"), false);
        writeLocal(client->root() + QStringLiteral("dir/x.txt"), "x: opened to be edited");
        SyncEngine::SingleItemDiscoveryOptions options;
        options.discoveryDirectory = QStringLiteral("dir");
        options.filePath = QStringLiteral("dir/x.txt");
        options.discoveryDirectoryItem = SyncFileItemPtr::create();
        options.discoveryDirectoryItem->_file = QStringLiteral("dir");
        options.discoveryDirectoryItem->_type = DOdadEnums::ItemTypeDirectory;
        client->engine->setSingleItemDiscoveryOptions(options);
        _f->server().clearRequestLog();
        bool succeeded = true;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(serverFilesContaining("x: opened").isEmpty(), "the file went up in the clear");
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QVERIFY2(!succeeded, "a run of one item at an encrypted root ended well");
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        checkTold(*client, QStringLiteral("/Secret"));
    }

    void abortedWhileTheFoldersAboveAreAskedAbout()
    {
        // The question about Secret is held; the user pauses the folder meanwhile, then
        // removes it. The run ends at once, without an answer, and nothing else happens.
        QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Secret/Plain")));
        auto client = rootedAt(QStringLiteral("/Secret/Plain"), false);
        writeLocal(client->root() + QStringLiteral("mine.txt"), "mine: never to go up in the clear");
        DevServerFault hold;
        hold.verb = "PROPFIND";
        hold.depth = "0";
        hold.pathPattern = QStringLiteral(".*/alice/Secret/?");
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        _f->server().clearRequestLog();
        QSignalSpy finished(client->engine.get(), &SyncEngine::finished);
        client->engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
        QVERIFY(client->engine->isSyncRunning());
        client->engine->abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!client->engine->isSyncRunning());
        QVERIFY(!SyncEngine::s_anySyncRunning);
        client.reset();
        _f->server().clearFaults();
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QVERIFY(serverFilesContaining("mine: never").isEmpty());
    }

    void refusedOnceEncryptedBetweenRuns_data()
    {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("with the keys") << true;
        QTest::newRow("without keys") << false;
    }

    void refusedOnceEncryptedBetweenRuns()
    {
        // Box is plain and synced here. Another computer empties it, encrypts it and puts a
        // file of its own in; this one then has records of files the server no longer
        // lists, a new local file and a random name on the server.
        QFETCH(bool, withKeys);
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        QVERIFY(_f->runSync());
        auto client = rootedAt(QStringLiteral("/Box"), withKeys);
        const QByteArray first = "first: synced in the clear while Box was plain";
        writeLocal(client->root() + QStringLiteral("a.txt"), first);
        bool succeeded = false;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(succeeded, qPrintable(client->errors.join(QLatin1Char('\n'))));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Box/a.txt")), first);

        QVERIFY(_f->runSync());
        QVERIFY(QFile::remove(_f->localRoot() + QStringLiteral("Box/a.txt")));
        QVERIFY(_f->runSync());
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Box/a.txt")));
        QVERIFY(encryptFolder(QStringLiteral("Box")));
        writeLocal(_f->localRoot() + QStringLiteral("Box/theirs.txt"), "theirs: stored encrypted");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QByteArray metadataBefore;
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Box")), &metadataBefore));
        const auto serverBefore = _f->server().children(_f->user(), QStringLiteral("Box"));
        QCOMPARE(serverBefore.size(), 1);

        const QByteArray second = "second: saved here after Box was encrypted elsewhere";
        writeLocal(client->root() + QStringLiteral("b.txt"), second);
        const auto localBefore = filesBelow(client->root());
        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(serverFilesContaining("second: saved here").isEmpty(), "b.txt went up in the clear");
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QByteArray metadataAfter;
        QVERIFY(_f->server().e2eeMetadata(fileIdOf(QStringLiteral("Box")), &metadataAfter));
        QCOMPARE(metadataAfter, metadataBefore);
        QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Box")).size(), 1);
        // Nothing removed here, nothing fetched, and the record of a.txt stays as it was.
        QCOMPARE(filesBelow(client->root()), localBefore);
        SyncJournalFileRecord record;
        QVERIFY(client->journal->getFileRecord(QStringLiteral("a.txt"), &record));
        QVERIFY(record.isValid());
        QVERIFY2(!succeeded, "a run synced a root encrypted since the last run");
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        checkTold(*client, QStringLiteral("/Box"));
    }

    void refusedOnceEncryptedDuringARun()
    {
        // Box is plain, empty and synced here. Another computer encrypts it after this
        // computer's discovery listed it, before its files go up.
        auto client = clientOfEmptyBox(false);
        QVERIFY(client);
        bool succeeded = false;
        writeLocal(client->root() + QStringLiteral("a.txt"), "a: saved while Box was encrypted elsewhere");
        writeLocal(client->root() + QStringLiteral("b.txt"), "b: saved while Box was encrypted elsewhere");
        bool encrypted = false;
        connect(client->engine.get(), &SyncEngine::aboutToPropagate, this,
            [&](SyncFileItemVector &) { encrypted = encryptFolder(QStringLiteral("Box")); });
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(encrypted, "the other computer could not encrypt Box");
        QVERIFY2(serverFilesContaining("saved while Box was").isEmpty(), "a file went up in the clear");
        QVERIFY2(!succeeded, "a run ended well after it met its root encrypted");
        QCOMPARE(client->itemErrors.size(), 2);
        QVERIFY2(client->itemErrors.first().contains(QLatin1String("end-to-end encrypted during this sync")),
            qPrintable(client->itemErrors.join(QLatin1Char('\n'))));
        QCOMPARE(client->engine->isAnotherSyncNeeded(), RunAgainNow);

        // The next run reads the flag from its root's listing.
        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        checkTold(*client, QStringLiteral("/Box"));
        QVERIFY(changingRequests().isEmpty());
        QCOMPARE(filesBelow(client->root()).size(), 2);
    }

    void nothingInTheClearOnceEncryptedDuringARun_data()
    {
        QTest::addColumn<Way>("way");
        QTest::newRow("a new folder and the file in it") << Way::AFolderAndItsFile;
        QTest::newRow("a chunked upload, between its chunks") << Way::AChunkedUpload;
        QTest::newRow("an old-style chunked upload, between its chunks") << Way::AnOldStyleChunkedUpload;
    }

    void nothingInTheClearOnceEncryptedDuringARun()
    {
        // Box is plain, empty and synced here. Another computer encrypts it during a run of
        // this one: after the listing, before a new folder is made in it; or while the chunks
        // of a file go up, which may take long, before the file is put together in Box.
        QFETCH(Way, way);
        SyncOptions options;
        if (way != Way::AFolderAndItsFile) {
            if (way == Way::AChunkedUpload)
                _f->enableChunking();
            _f->account()->setCapabilities(capabilities());
            options = smallChunks();
        }
        auto client = clientOfEmptyBox(false, options);
        QVERIFY(client);
        bool succeeded = false;

        const QByteArray marker = "mine: saved while Box was encrypted elsewhere";
        DevServerFault hold;
        hold.verb = "PUT";
        hold.delayMs = 600000; // until the faults are cleared
        if (way == Way::AFolderAndItsFile) {
            writeLocal(client->root() + QStringLiteral("dir/deep.txt"), marker);
        } else {
            writeLocal(client->root() + QStringLiteral("big.bin"), repeated(marker));
            hold.pathPattern = way == Way::AChunkedUpload ? QStringLiteral(".*/uploads/alice/[^/]+/0*2")
                                                          : QStringLiteral(".*/Box/big\\.bin-chunking-[0-9]+-3-1");
            _f->server().addFault(hold);
        }
        bool encrypted = false;
        if (way == Way::AFolderAndItsFile) {
            connect(client->engine.get(), &SyncEngine::aboutToPropagate, this,
                [&](SyncFileItemVector &) { encrypted = encryptFolder(QStringLiteral("Box")); });
        }
        _f->server().clearRequestLog();
        QSignalSpy finished(client->engine.get(), &SyncEngine::finished);
        client->engine->startSync();
        if (way != Way::AFolderAndItsFile) {
            QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
            encrypted = encryptFolder(QStringLiteral("Box"));
            _f->server().clearFaults();
        }
        QVERIFY(finished.wait(stepMs));
        QVERIFY2(encrypted, "the other computer could not encrypt Box");

        const auto requests = changingRequests();
        QVERIFY2(requests.filter(QStringLiteral("/Box/dir")).isEmpty(), qPrintable(requests.join(QLatin1Char('\n'))));
        QVERIFY2(_f->server().children(_f->user(), QStringLiteral("Box")).isEmpty(),
            "something went into Box in the clear after it was encrypted");
        // The chunks of an upload that will not be finished go from the server's upload area
        // at once. (No request removes old-style chunks: the server expires them.)
        if (way != Way::AnOldStyleChunkedUpload)
            QVERIFY2(serverFilesContaining(marker).isEmpty(), "the file's content stays on the server in the clear");
        QVERIFY2(!finished.first().first().toBool(), "a run ended well after it met its root encrypted");
        QVERIFY2(
            client->itemErrors.join(QLatin1Char('\n')).contains(QLatin1String("end-to-end encrypted during this sync")),
            qPrintable(client->itemErrors.join(QLatin1Char('\n'))));

        // The next run reads the flag from its root's listing.
        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        QVERIFY(changingRequests().isEmpty());
    }

    void aFolderMadeWhileTheRootIsEncryptedGetsNothingInTheClear_data()
    {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("with the keys") << true;
        QTest::newRow("without keys") << false;
    }

    void aFolderMadeWhileTheRootIsEncryptedGetsNothingInTheClear()
    {
        // Box is plain, empty and synced here. The MKCOL of a new folder goes after the
        // question about Box, and is held at the server while another computer encrypts the
        // still empty Box. Nothing goes into the new folder then: not its sub-folder, not its
        // files; the folder's name is all that lies in Box in the clear, and the user is told.
        QFETCH(bool, withKeys);
        auto client = clientOfEmptyBox(withKeys);
        QVERIFY(client);
        bool succeeded = false;
        const QByteArray marker = "mine: in a folder made while Box was encrypted elsewhere";
        writeLocal(client->root() + QStringLiteral("dir/deep.txt"), marker);
        writeLocal(client->root() + QStringLiteral("dir/sub/deeper.txt"), marker + " (deeper)");

        DevServerFault hold;
        hold.verb = "MKCOL";
        hold.pathPattern = QStringLiteral(".*/alice/Box/dir/?");
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        _f->server().clearRequestLog();
        QSignalSpy finished(client->engine.get(), &SyncEngine::finished);
        client->engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
        QVERIFY2(encryptFolder(QStringLiteral("Box")), "the other computer could not encrypt Box");
        _f->server().clearFaults();
        QVERIFY(finished.wait(stepMs));

        const auto requests = changingRequests();
        QVERIFY2(requests.filter(QStringLiteral("/Box/dir/")).isEmpty(), qPrintable(requests.join(QLatin1Char('\n'))));
        QVERIFY2(serverFilesContaining(marker).isEmpty(), "a file went up in the clear");
        QVERIFY(_f->server().children(_f->user(), QStringLiteral("Box/dir")).isEmpty());
        QVERIFY2(!finished.first().first().toBool(), "a run ended well after it met its root encrypted");
        const QString itemErrors = client->itemErrors.join(QLatin1Char('\n'));
        QVERIFY2(
            itemErrors.contains(QLatin1String("dir: The folder dir was made in the clear and is stored unencrypted")),
            qPrintable(itemErrors));
        QVERIFY2(client->errors.join(QLatin1Char('\n')).contains(QLatin1String("stored there unencrypted: \"dir\"")),
            qPrintable(client->errors.join(QLatin1Char('\n'))));

        // Each run after tells the user, from the root's listing, that the name lies there.
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        QCOMPARE(client->engine->syncRootVerdict().plainCopies, QStringList {QStringLiteral("dir")});
        checkTold(*client, QStringLiteral("/Box"));
        QVERIFY2(client->errors.join(QLatin1Char('\n')).contains(QLatin1String("\"dir\"")),
            qPrintable(client->errors.join(QLatin1Char('\n'))));
        QCOMPARE(filesBelow(client->root()).size(), 2);
    }

    void uploadsInFlightWhenTheRootIsEncryptedAreNamed_data()
    {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("with the keys") << true;
        QTest::newRow("without keys") << false;
    }

    void uploadsInFlightWhenTheRootIsEncryptedAreNamed()
    {
        // Box is plain, empty and synced here. Three uploads into it are held at the server
        // while another computer encrypts the still empty Box; then they land, in the clear.
        // None of them is reported synced: each says that it lies unencrypted on the server,
        // and so does the folder's error, at this run and at every run after, as long as
        // the server holds them.
        QFETCH(bool, withKeys);
        auto client = clientOfEmptyBox(withKeys);
        QVERIFY(client);
        bool succeeded = false;
        const QStringList names {QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")};
        for (const auto &name : names)
            writeLocal(client->root() + name, "mine: on its way when Box was encrypted: " + name.toUtf8());
        QVector<SyncFileItemPtr> completed;
        connect(client->engine.get(), &SyncEngine::itemCompleted, this,
            [&completed](const SyncFileItemPtr &item) { completed.append(item); });

        DevServerFault hold;
        hold.verb = "PUT";
        hold.pathPattern = QStringLiteral(".*/alice/Box/[abc]\\.txt");
        hold.count = -1;
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        _f->server().clearRequestLog();
        QSignalSpy finished(client->engine.get(), &SyncEngine::finished);
        client->engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(changingRequests().filter(QStringLiteral("PUT")).size() == 3, stepMs);
        QVERIFY2(encryptFolder(QStringLiteral("Box")), "the other computer could not encrypt Box");
        _f->server().clearFaults();
        QVERIFY(finished.wait(stepMs));
        QVERIFY2(!finished.first().first().toBool(), "a run ended well after it met its root encrypted");

        // Stored in the clear, and said so: no item is reported synced.
        QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Box")).size(), 3);
        QCOMPARE(completed.size(), 3);
        for (const auto &item : qAsConst(completed)) {
            QVERIFY2(item->_status == SyncFileItem::NormalError, qPrintable(item->_file));
            QVERIFY2(item->_errorString.contains(item->_file +
                         QStringLiteral(" was sent in the clear and is stored "
                                        "unencrypted on the server")),
                qPrintable(item->_errorString));
        }
        QString told = client->errors.join(QLatin1Char('\n'));
        for (const auto &name : names)
            QVERIFY2(told.contains(QLatin1Char('"') + name + QLatin1Char('"')), qPrintable(told));

        // The next runs refuse the folder and name the files the server still holds.
        for (int run = 0; run < 2; ++run) {
            QVERIFY(sync(*client, &succeeded));
            QVERIFY(!succeeded);
            QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
            QCOMPARE(client->engine->syncRootVerdict().plainCopies, names);
            checkTold(*client, QStringLiteral("/Box"));
        }
        told = client->errors.join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QLatin1String("stored there unencrypted: \"a.txt\", \"b.txt\", \"c.txt\"")),
            qPrintable(told));
        // One the user (or the other computer) removed from the server is no longer named.
        QVERIFY(_f->server().remove(_f->user(), QStringLiteral("Box/b.txt")));
        QVERIFY(sync(*client, &succeeded));
        QCOMPARE(client->engine->syncRootVerdict().plainCopies,
            QStringList({QStringLiteral("a.txt"), QStringLiteral("c.txt")}));
        QCOMPARE(filesBelow(client->root()).size(), 3);
    }

    void chunksOfAnUploadThatWillNotBeFinishedGo_data()
    {
        QTest::addColumn<Cut>("cut");
        QTest::newRow("at once") << Cut::EncryptedMeanwhile;
        QTest::newRow("at the next run, where the removal failed") << Cut::EncryptedMeanwhileAndRemovalRefused;
        QTest::newRow("left by a run stopped before Box was encrypted") << Cut::RunStopped;
    }

    void chunksOfAnUploadThatWillNotBeFinishedGo()
    {
        // A chunked upload into Box; a chunk is held at the server while another computer
        // encrypts Box (or the run is stopped, and Box encrypted before the next one). The
        // file is not put together in Box, and the chunks already sent (the file's bytes in the
        // clear) go from the server's upload area: at once, or, when the server refuses that,
        // at the next run, although that run refuses the folder.
        QFETCH(Cut, cut);
        _f->enableChunking();
        _f->account()->setCapabilities(capabilities());
        auto client = clientOfEmptyBox(false, smallChunks());
        QVERIFY(client);
        bool succeeded = false;
        const QByteArray marker = "mine: chunked while Box was encrypted elsewhere";
        writeLocal(client->root() + QStringLiteral("big.bin"), repeated(marker));

        DevServerFault hold;
        hold.verb = "PUT";
        hold.pathPattern = QStringLiteral(".*/uploads/alice/[^/]+/0*2");
        hold.delayMs = 600000; // until the faults are cleared
        _f->server().addFault(hold);
        _f->server().clearRequestLog();
        QSignalSpy finished(client->engine.get(), &SyncEngine::finished);
        client->engine->startSync();
        QTRY_VERIFY_WITH_TIMEOUT(arrived(hold), stepMs);
        if (cut == Cut::RunStopped) {
            client->engine->abort();
            QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), stepMs);
            _f->server().clearFaults();
            QVERIFY(!serverFilesContaining(marker).isEmpty());
            QVERIFY(encryptFolder(QStringLiteral("Box")));
        } else {
            QVERIFY(encryptFolder(QStringLiteral("Box")));
            _f->server().clearFaults();
            if (cut == Cut::EncryptedMeanwhileAndRemovalRefused) {
                DevServerFault refuse;
                refuse.verb = "DELETE";
                refuse.pathPattern = QStringLiteral(".*/uploads/alice/[^/]+/?");
                refuse.status = 500;
                _f->server().addFault(refuse);
            }
            QVERIFY(finished.wait(stepMs));
            QVERIFY(_f->server().children(_f->user(), QStringLiteral("Box")).isEmpty());
            QVERIFY2(changingRequests().filter(QRegularExpression(QStringLiteral("^DELETE .*/uploads/"))).size() == 1,
                qPrintable(changingRequests().join(QLatin1Char('\n'))));
            QCOMPARE(serverFilesContaining(marker).isEmpty(), cut == Cut::EncryptedMeanwhile);
        }
        QVERIFY(!finished.first().first().toBool());

        _f->server().clearFaults();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);
        QTRY_VERIFY2_WITH_TIMEOUT(
            serverFilesContaining(marker).isEmpty(), "the file's chunks stay on the server in the clear", stepMs);
        // Gone, and forgotten once the server said so: no later run asks for it again.
        QTRY_VERIFY_WITH_TIMEOUT(client->journal->notes(SyncJournalDb::NoteKind::UnfinishedTransfer).isEmpty(), stepMs);
        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(changingRequests().isEmpty());
    }

    void aRootWhoseFlagWentWhileItHoldsEncryptedFilesIsRefused_data()
    {
        QTest::addColumn<bool>("withKeys");
        QTest::newRow("with the keys") << true;
        QTest::newRow("without keys") << false;
    }

    void aRootWhoseFlagWentWhileItHoldsEncryptedFilesIsRefused()
    {
        // Box is encrypted by another computer and holds its encrypted file; this computer's
        // folder sync of Box is refused. Then the server lists Box as not encrypted, the
        // encrypted file still in it: not a plain folder. Nothing comes down under a random
        // name, and nothing here is taken for removed; once the encrypted files are gone,
        // Box syncs as the plain folder it is.
        QFETCH(bool, withKeys);
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        QVERIFY(_f->runSync());
        QVERIFY(encryptFolder(QStringLiteral("Box")));
        writeLocal(_f->localRoot() + QStringLiteral("Box/theirs.txt"), "theirs: stored encrypted");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const auto stored = _f->server().children(_f->user(), QStringLiteral("Box"));
        QCOMPARE(stored.size(), 1);

        auto client = rootedAt(QStringLiteral("/Box"), withKeys);
        writeLocal(client->root() + QStringLiteral("mine.txt"), "mine: a plain file of this computer");
        bool succeeded = true;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::Encrypted);

        const qint64 box = fileIdOf(QStringLiteral("Box"));
        _f->server().setE2eeEncrypted(box, false);
        const auto localBefore = filesBelow(client->root());
        for (int run = 0; run < 2; ++run) {
            _f->server().clearRequestLog();
            QVERIFY(sync(*client, &succeeded));
            QVERIFY2(!succeeded, "a run synced a root that still holds encrypted files");
            QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::StillHoldsEncryptedFiles);
            QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
            QCOMPARE(filesBelow(client->root()), localBefore);
            QCOMPARE(client->records(), 0);
            const QString told = client->errors.join(QLatin1Char('\n'));
            QVERIFY2(told.contains(QLatin1String("\"/Box\" as not end-to-end encrypted, but it still holds the "
                                                 "encrypted files")),
                qPrintable(told));
            QVERIFY2(told.contains(QLatin1String("nothing in it was changed")), qPrintable(told));
        }
        QCOMPARE(_f->server().children(_f->user(), QStringLiteral("Box")).size(), 1);

        // The encrypted files are gone: a plain folder again.
        QVERIFY(_f->server().remove(_f->user(), stored.first().path));
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(succeeded, qPrintable((client->errors + client->itemErrors).join(QLatin1Char('\n'))));
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::MaySync);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Box/mine.txt")),
            QByteArray("mine: a plain file of this computer"));
    }

    void refusedWhenAFolderAboveCannotBeAskedAbout_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("dropAnswer");
        QTest::addColumn<QString>("told");
        QTest::newRow("not there") << 404 << QByteArray() << false << QStringLiteral("the server does not have it");
        QTest::newRow("a server error") << 500 << QByteArray() << false << QStringLiteral("500");
        QTest::newRow("no listing")
            << 207
            << QByteArray(
                   "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/remote.php/dav/files/alice/Top</d:response>")
            << false << QStringLiteral("The folder listing");
        QTest::newRow("the connection closed") << 0 << QByteArray() << true << QString();
        QTest::newRow("another entry named")
            << 207
            << QByteArray("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                          "<d:href>/remote.php/dav/files/alice/Top/Mid/</d:href><d:propstat><d:prop><d:resourcetype>"
                          "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                          "</d:response></d:multistatus>")
            << false << QStringLiteral("does not name it");
    }

    void refusedWhenAFolderAboveCannotBeAskedAbout()
    {
        // Top/Mid/Root is plain all the way, but the server does not answer (or answers
        // nonsense) for Top: the run must not take that for a plain folder.
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, dropAnswer);
        QFETCH(QString, told);
        QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Top")));
        QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Top/Mid")));
        QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Top/Mid/Root")));
        auto client = rootedAt(QStringLiteral("/Top/Mid/Root"), false);
        writeLocal(client->root() + QStringLiteral("mine.txt"), "mine: sent only below folders known plain");
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.depth = "0";
        fault.pathPattern = QStringLiteral(".*/alice/Top/?");
        fault.count = -1;
        fault.status = status;
        fault.body = body;
        if (!body.isEmpty())
            fault.contentType = "application/xml; charset=utf-8";
        fault.dropAnswer = dropAnswer;
        _f->server().addFault(fault);
        _f->server().clearRequestLog();

        bool succeeded = true;
        QVERIFY(sync(*client, &succeeded));
        _f->server().clearFaults();
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Top/Mid/Root/mine.txt")));
        QVERIFY2(!succeeded, "a run synced below a folder it could not ask about");
        QCOMPARE(client->records(), 0);
        const QString errors = client->errors.join(QLatin1Char('\n'));
        QVERIFY2(errors.contains(QLatin1String("\"/Top\"")), qPrintable(errors));
        QVERIFY2(errors.contains(told), qPrintable(errors));
    }

    void syncsAgainOnceTheEncryptionIsRemoved()
    {
        // Box was synced; another computer removed its files and encrypted it, and later
        // took the encryption off again. What the user did here meanwhile (a file edited, a
        // file added) waits through the refused runs and goes up once Box is plain again.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        _f->writeFile(SyncEngineFixture::Side::Server, QStringLiteral("Box/gone.txt"), "gone: removed elsewhere");
        _f->writeFile(SyncEngineFixture::Side::Server, QStringLiteral("Box/kept.txt"), "kept: first version");
        auto client = rootedAt(QStringLiteral("/Box"), false);
        bool succeeded = false;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(succeeded);
        _f->remove(SyncEngineFixture::Side::Server, QStringLiteral("Box/gone.txt"));
        _f->remove(SyncEngineFixture::Side::Server, QStringLiteral("Box/kept.txt"));
        const qint64 box = fileIdOf(QStringLiteral("Box"));
        _f->server().setE2eeEncrypted(box, true);
        const QByteArray edited = "kept: edited here while Box was encrypted";
        writeLocal(client->root() + QStringLiteral("kept.txt"), edited);
        writeLocal(client->root() + QStringLiteral("new.txt"), "new: added here while Box was encrypted");
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(!succeeded);

        _f->server().setE2eeEncrypted(box, false);
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(succeeded, qPrintable((client->errors + client->itemErrors).join(QLatin1Char('\n'))));
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::MaySync);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Box/kept.txt")), edited);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Box/new.txt")),
            QByteArray("new: added here while Box was encrypted"));
        QVERIFY(!QFile::exists(client->root() + QStringLiteral("gone.txt")));
        QCOMPARE(readLocal(client->root() + QStringLiteral("kept.txt")), edited);
    }

    void refusedWhenTheRootIsAFile()
    {
        // Box was synced; the server has a file of that name now. Read as an empty folder,
        // it would make every local file look removed on the server.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        _f->writeFile(SyncEngineFixture::Side::Server, QStringLiteral("Box/a.txt"), "a");
        _f->writeFile(SyncEngineFixture::Side::Server, QStringLiteral("Box/b.txt"), "b");
        auto client = rootedAt(QStringLiteral("/Box"), false);
        bool succeeded = false;
        QVERIFY(sync(*client, &succeeded));
        QVERIFY(succeeded);
        QCOMPARE(filesBelow(client->root()).size(), 2);
        _f->remove(SyncEngineFixture::Side::Server, QStringLiteral("Box"));
        _f->writeFile(SyncEngineFixture::Side::Server, QStringLiteral("Box"), "not a folder");

        _f->server().clearRequestLog();
        QVERIFY(sync(*client, &succeeded));
        QVERIFY2(!client->askedToRemoveAll, "the user was asked to remove every file");
        QVERIFY2(changingRequests().isEmpty(), qPrintable(changingRequests().join(QLatin1Char('\n'))));
        QCOMPARE(filesBelow(client->root()).size(), 2);
        QCOMPARE(client->records(), 2);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Box")), QByteArray("not a folder"));
        QVERIFY(!succeeded);
        QCOMPARE(client->engine->syncRootVerdict().kind, SyncRootCheck::Verdict::NotAFolder);
        const QString told = client->errors.join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QLatin1String("a file at \"/Box\"")), qPrintable(told));
    }
};

QTEST_GUILESS_MAIN(TestSyncEncryptionRoot)
#include "testsyncencryptionroot.moc"
