// Moves and renames that touch encrypted folders, synced through the engine against the
// development server: a moved or renamed encrypted folder stays encrypted and keeps what was
// seen, one that cannot be moved stays on both sides, and files and folders moved out of one
// become plain files there while nothing else reaches the server in the clear.

#include "syncencryptiontest.h"

using namespace TBK;

// Each private slot is a Qt Test case that fills a local Secret folder, syncs it, moves or renames
// something on one side and syncs again. It then compares the local files with the server's files,
// the sync journal and the folder metadata. Three checks recur: serverFilesContaining must find no
// plain text, fileIdOf must show that a folder is still the same one, and a second client with its
// own root must read back what the server holds. The first sync has to come before the move,
// because only then is there an encrypted copy and a journal record for the move to act on.
class TestSyncEncryptionMoves : public SyncEncryptionTest
{
    Q_OBJECT

private slots:
    // Follows one folder name through two lives: Secret is moved away on the server, then a new
    // Secret is made and encrypted in its place. What was seen of the first folder has to be found
    // under Moved and must not weigh on the second.
    void movedFolderTakesWhatWasSeenAlong()
    {
        // A second version raises the folder's counter above a new folder's.
        writeLocal(_f->localRoot() + QStringLiteral("Secret/a.txt"), "a");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        // Moved on the server (by another client, say): the local folder follows.
        QVERIFY(_f->server().move(_f->user(), QStringLiteral("Secret"), QStringLiteral("Moved")));
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(_f->localRoot() + QStringLiteral("Moved/a.txt")), QByteArray("a"));
        QVERIFY(_f->account()->e2e()->isMetadataRemembered(_f->account(), QStringLiteral("Moved"), QByteArray()));

        // A folder made anew at the old place and encrypted starts a history of its own.
        _f->mkdir(SyncEngineFixture::Side::Server, QStringLiteral("Secret"));
        // The new folder is synced while it is still plain, so that it is known here before the
        // encryption job gets the journal and the folder's file id.
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        EncryptFolderJob job(_f->account(), &_f->journal(), QStringLiteral("Secret"), QStringLiteral("Secret"),
            QStringLiteral("/"), QByteArray::number(fileIdOf(QStringLiteral("Secret"))));
        // The spy is attached before start(), so the finished signal cannot be missed.
        QSignalSpy encrypted(&job, &EncryptFolderJob::finished);
        job.start();
        // wait() runs the event loop until the signal comes or stepMs has passed. On a timeout
        // QVERIFY leaves the test, so first() is not reached with an empty list.
        QVERIFY(encrypted.wait(stepMs));
        QCOMPARE(encrypted.first().first().toInt(), int(EncryptFolderJob::Success));
        writeLocal(_f->localRoot() + QStringLiteral("Secret/b.txt"), "b");
        // The old Secret had reached a higher counter than this new folder starts with, so this
        // upload would be at risk if the new metadata were still measured against the old
        // folder's.
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        // serverNameOf gives an empty name for an entry that the metadata does not list, so a name
        // here shows that b.txt was entered in the new folder's metadata.
        QVERIFY(!serverNameOf(
            metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret")), QStringLiteral("b.txt"))
                     .isEmpty());
    }

    // The rows cover a new path for the top folder itself, a new name under the same parent, and a
    // new parent inside the same encrypted tree.
    void renamedEncryptedFolderStaysEncrypted_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("top folder") << QStringLiteral("Secret") << QStringLiteral("Moved");
        QTest::newRow("nested folder") << QStringLiteral("Secret/sub") << QStringLiteral("Secret/renamed");
        // The target's parent, Secret/other, exists only because the test writes keep.txt there
        // first; QDir::rename does not create missing parents.
        QTest::newRow("nested folder into another")
            << QStringLiteral("Secret/sub") << QStringLiteral("Secret/other/sub");
    }

    // Takes each row through three stages: a run in which the server refuses the work, two runs
    // that succeed, and a run after an edit. After each stage the server is searched for the plain
    // texts and the second client has to read the right contents.
    void renamedEncryptedFolderStaysEncrypted()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text that stays on this computer";
        const QByteArray textB = "b: plain text one level down";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/deeper/b.txt"), textB);
        writeLocal(local + QStringLiteral("Secret/other/keep.txt"), "keep");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        // Taken before the rename, so that the id found at the new path later can tell a moved
        // folder from a new one filled with fresh uploads.
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));
        auto second = secondClient();
        QVERIFY(second);
        // The second client syncs before the rename, so later it has to follow a move of files it
        // already holds and not just download a new tree.
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);

        QVERIFY(QDir().rename(local + from, local + to));
        // Moving Secret to Moved keeps the inner folder, giving Moved/sub/a.txt; moving Secret/sub
        // to Secret/renamed replaces it, giving Secret/renamed/a.txt.
        const QString newA =
            to + (from == QLatin1String("Secret") ? QStringLiteral("/sub/a.txt") : QStringLiteral("/a.txt"));
        // The same rule one level down: Moved/sub/deeper/b.txt for the top folder,
        // Secret/other/sub/deeper/b.txt for the move into another folder.
        const QString newB = to +
            (from == QLatin1String("Secret") ? QStringLiteral("/sub/deeper/b.txt") : QStringLiteral("/deeper/b.txt"));

        // A first run whose creations and moves all fail leaves the server's encrypted copy.
        DevServerFault fault;
        fault.pathPattern = QStringLiteral(".*");
        fault.status = 503;
        // A count of -1 keeps the fault in force for the whole run, where a count of 1 would
        // refuse a single request.
        fault.count = -1;
        // These verbs cover making folders, moving and uploading. DELETE is left working on
        // purpose of the check: a client that took the rename for a removal plus new files could
        // delete the encrypted copy here while nothing replaces it.
        for (const QByteArray &verb : {QByteArray("MKCOL"), QByteArray("MOVE"), QByteArray("PUT")}) {
            fault.verb = verb;
            _f->server().addFault(fault);
        }
        // The result is not checked, because this run is meant to meet errors; what counts is the
        // state it leaves behind.
        _f->runSync();
        _f->server().clearFaults();
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        // The refused run must not undo the user's rename or lose the files at their new local
        // place.
        QCOMPARE(readLocal(local + newA), textA);
        QCOMPARE(readLocal(local + newB), textB);
        // Nothing could be moved on the server, so the second client must still find the whole
        // tree at the old path and be able to decrypt it.
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/deeper/b.txt")), textB);

        // Then two runs that go through.
        for (int run = 0; run < 2; ++run) {
            // Items that failed are put on the journal's blacklist and may be held back for a
            // while; wiping it makes this run try them again at once. The second pass checks that
            // the first left a state that syncs without errors.
            _f->journal().wipeErrorBlacklist();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        QCOMPARE(readLocal(local + newA), textA);
        QCOMPARE(readLocal(local + newB), textB);
        // keep.txt changes its path only when the top folder moves, to Moved/other/keep.txt; in
        // the nested rows it stays where it was.
        const QString keep = from == QLatin1String("Secret") ? to + QStringLiteral("/other/keep.txt")
                                                             : QStringLiteral("Secret/other/keep.txt");
        QCOMPARE(readLocal(local + keep), QByteArray("keep"));
        // The top folder keeps its identity (and so its keys) where it was moved.
        const QString top = to.section(QLatin1Char('/'), 0, 0);
        // section() with 0, 0 takes the first path part: Moved gives Moved, while Secret/other/sub
        // gives Secret, so the nested rows check that the top folder was left in place.
        QCOMPARE(fileIdOf(top), secretId);
        if (top != QLatin1String("Secret"))
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Secret")));
        // An empty token means that no lock is left on the top folder once the move is done.
        QVERIFY(_f->server().e2eeLockToken(secretId).isEmpty());

        // Another computer reads the files at their new place, from cipher text.
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + newA), textA);
        QCOMPARE(readLocal(second->root() + newB), textB);
        QVERIFY(!QFile::exists(second->root() + from));
        if (from == QLatin1String("Secret")) {
            SyncJournalFileRecord moved, child;
            QVERIFY(_f->journal().getFileRecord(to, &moved) && moved.isValid() && moved.isE2eEncrypted());
            QVERIFY(_f->journal().getFileRecord(to + QStringLiteral("/sub"), &child) && child.isValid());
            // The mangled name begins with the path of the top folder, so renaming that folder has
            // to change the records below it too. Here the child's name must start with Moved/; a
            // prefix of Secret/ would point to a path that is gone.
            QVERIFY2(
                child._e2eMangledName.startsWith((to + QLatin1Char('/')).toUtf8()), child._e2eMangledName.constData());
        }

        // The tree goes on syncing at its new place: a change goes up encrypted.
        const QByteArray changedA = "a, changed after the move, still only here in the clear";
        writeLocal(local + newA, changedA);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY2(serverFilesContaining(changedA).isEmpty(), "the changed a.txt reached the server in the clear");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + newA), changedA);
    }

    // The refusal has to hold on both sides: the local tree keeps the user's new name, while the
    // server keeps the old folder with its id, and no Moved is made there as a substitute.
    void encryptedFolderThatCannotBeMovedStaysOnBothSides()
    {
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text that stays on this computer";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        // The server allows no rename of the folder.
        QVERIFY(_f->server().setPermissions(_f->user(), QStringLiteral("Secret"), "DCK"));
        // This sync comes after the permissions were changed and before the rename, so the client
        // can learn of them while the folder is still in its old place.
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));

        QVERIFY(QDir().rename(local + QStringLiteral("Secret"), local + QStringLiteral("Moved")));
        for (int run = 0; run < 2; ++run) {
            // Without this the second run could skip the failed folder, and the refusal would not
            // be tried again.
            _f->journal().wipeErrorBlacklist();
            const bool ok = _f->runSync();
            // Either outcome counts as a refusal: the run fails as a whole, or it ends well but
            // the item for Moved carries an error. The item is tested for null before its
            // instruction is read.
            QVERIFY2(!ok ||
                    (_f->item(QStringLiteral("Moved")) &&
                        _f->item(QStringLiteral("Moved"))->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR),
                "expected the move to be refused with an error");
            QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved")));
            QCOMPARE(fileIdOf(QStringLiteral("Secret")), secretId);
            QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/a.txt")), textA);
        }
        QVERIFY2(_f->item(QStringLiteral("Moved")) &&
                _f->item(QStringLiteral("Moved"))->_errorString.contains(QLatin1String("could not be moved")),
            "expected an error on the moved folder");
        // This client starts with nothing, so what it reads can only come from the encrypted copy
        // still on the server.
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/a.txt")), textA);
    }

    // The server holds only cipher text for a.txt, so the plain file has to be uploaded from the
    // local copy and the old entry has to leave the metadata. The test checks both halves, and
    // that the neighbour b.txt is touched by neither.
    void fileMovedOutOfAnEncryptedFolder()
    {
        const QString local = _f->localRoot();
        const QByteArray textA = "a: moved out of the encrypted folder by the user";
        const QByteArray textB = "b: stays in the encrypted folder";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), textB);
        // x.txt makes sure that Plain exists on both sides before the move; QFile::rename does not
        // create the target folder.
        writeLocal(local + QStringLiteral("Plain/x.txt"), "x");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QVERIFY(QFile::rename(local + QStringLiteral("Secret/sub/a.txt"), local + QStringLiteral("Plain/a.txt")));
        for (int run = 0; run < 2; ++run)
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        // What the user put into a plain folder is a plain file there; nothing else is.
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/a.txt")), textA);
        QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        QCOMPARE(readLocal(local + QStringLiteral("Plain/a.txt")), textA);
        QCOMPARE(readLocal(local + QStringLiteral("Secret/sub/b.txt")), textB);
        SyncJournalFileRecord record;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Plain/a.txt"), &record) && record.isValid());
        // A leftover mangled name would still tie the record to an encrypted entry, so it has to
        // be empty for a plain file.
        QVERIFY(record._e2eMangledName.isEmpty());
        const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        // The nested folder lies on the server under its mangled name, so its path is built from
        // the name that Secret's metadata gives for sub. The last argument stays the top folder,
        // Secret.
        const auto sub = metadataOf(_f->account(),
            QStringLiteral("Secret/") + serverNameOf(root, QStringLiteral("sub")), QStringLiteral("Secret"));
        QVERIFY(sub);
        QVERIFY(serverNameOf(sub, QStringLiteral("a.txt")).isEmpty());
        // b.txt must still be listed; otherwise the missing a.txt could just mean that the
        // metadata had lost all its entries.
        QVERIFY(!serverNameOf(sub, QStringLiteral("b.txt")).isEmpty());

        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.txt")), textB);
        QVERIFY(!QFile::exists(second->root() + QStringLiteral("Secret/sub/a.txt")));

        // It goes on syncing as the plain file it now is.
        writeLocal(local + QStringLiteral("Plain/a.txt"), "changed in the plain folder");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/a.txt")),
            QByteArray("changed in the plain folder"));
    }

    // Unlike the single file, a folder brings records of its own, so each level has to lose its
    // encrypted state as well as its place in the metadata.
    void folderMovedOutOfAnEncryptedFolder()
    {
        // A nested encrypted folder moved by the user into a plain folder becomes a plain
        // folder there, with everything below it; the encrypted original goes. It goes on
        // syncing, on both computers.
        const QString local = _f->localRoot();
        const QByteArray textA = "a: in the folder moved out";
        const QByteArray textB = "b: one level further down in the folder moved out";
        writeLocal(local + QStringLiteral("Secret/sub/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/deeper/b.txt"), textB);
        writeLocal(local + QStringLiteral("Secret/stays.txt"), "stays");
        writeLocal(local + QStringLiteral("Plain/x.txt"), "x");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QVERIFY(QDir().rename(local + QStringLiteral("Secret/sub"), local + QStringLiteral("Plain/sub")));
        for (int run = 0; run < 2; ++run)
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));

        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/a.txt")), textA);
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/deeper/b.txt")), textB);
        // Both levels are checked, because each folder has its own journal record and a deeper one
        // could keep its encrypted state after the upper one lost it.
        for (const QString &path : {QStringLiteral("Plain/sub"), QStringLiteral("Plain/sub/deeper")}) {
            SyncJournalFileRecord record;
            QVERIFY(_f->journal().getFileRecord(path, &record) && record.isValid());
            QVERIFY2(!record.isE2eEncrypted(), qPrintable(path));
        }
        const auto root = metadataOf(_f->account(), QStringLiteral("Secret"), QStringLiteral("Secret"));
        QVERIFY(root);
        QVERIFY2(serverNameOf(root, QStringLiteral("sub")).isEmpty(), "the encrypted original is still listed");
        // Shows that only the entry for sub was taken out and the rest of Secret's metadata
        // survived.
        QVERIFY(!serverNameOf(root, QStringLiteral("stays.txt")).isEmpty());
        QCOMPARE(readLocal(local + QStringLiteral("Plain/sub/deeper/b.txt")), textB);

        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/sub/a.txt")), textA);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Plain/sub/deeper/b.txt")), textB);
        QVERIFY(!QFileInfo::exists(second->root() + QStringLiteral("Secret/sub")));

        // The edit is made at the deepest level, where a folder still treated as encrypted would
        // keep the plain text from appearing at this path.
        writeLocal(local + QStringLiteral("Plain/sub/deeper/b.txt"), "changed in the plain folder");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Plain/sub/deeper/b.txt")),
            QByteArray("changed in the plain folder"));
    }

    void encryptedFolderRenamedToATakenName_data()
    {
        // The value of how picks the setup in the test; the row names serve only the test report.
        QTest::addColumn<QString>("how");
        QTest::newRow("a plain folder on the server not synced yet") << QStringLiteral("on the server");
        QTest::newRow("made there while the move waited") << QStringLiteral("while the move waited");
        QTest::newRow("a plain folder synced before, removed here") << QStringLiteral("synced before");
        QTest::newRow("another encrypted folder synced before, removed here") << QStringLiteral("encrypted");
    }

    void encryptedFolderRenamedToATakenName()
    {
        // The user renames Secret to Moved where the server has another Moved: its contents
        // never go up in the clear nor into another folder, and both folders stay on the
        // server as they were.
        QFETCH(QString, how);
        const QString local = _f->localRoot();
        const QByteArray textA = "a: plain text of a renamed encrypted folder";
        const QByteArray textB = "b: one level down in the renamed encrypted folder";
        writeLocal(local + QStringLiteral("Secret/a.txt"), textA);
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), textB);
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        const qint64 secretId = fileIdOf(QStringLiteral("Secret"));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());

        // Works on the server alone, so this computer learns of the folder Moved only when it next
        // syncs.
        auto makePlainMoved = [&] {
            QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Moved")));
            QVERIFY(_f->server().putFile(_f->user(), QStringLiteral("Moved/theirs.txt"), "theirs"));
        };
        if (how == QLatin1String("on the server")) {
            // No sync follows before the rename, so the next run meets the local Moved and the
            // server's Moved together for the first time.
            makePlainMoved();
        } else if (how == QLatin1String("synced before")) {
            makePlainMoved();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            // Removing the local folder frees the name for the rename. No sync runs in between, so
            // the server still has its Moved and the journal still knows it from the run before.
            QVERIFY(QDir(local + QStringLiteral("Moved")).removeRecursively());
        } else if (how == QLatin1String("encrypted")) {
            QVERIFY(_f->server().mkdir(_f->user(), QStringLiteral("Moved")));
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            // Moved is encrypted before theirs.txt is written, so that file goes up as an
            // encrypted entry listed in the folder's own metadata.
            QVERIFY(encryptFolder(QStringLiteral("Moved")));
            writeLocal(local + QStringLiteral("Moved/theirs.txt"), "theirs");
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
            QVERIFY(QDir(local + QStringLiteral("Moved")).removeRecursively());
        }
        QVERIFY(QDir().rename(local + QStringLiteral("Secret"), local + QStringLiteral("Moved")));
        if (how == QLatin1String("while the move waited")) {
            DevServerFault fault;
            fault.verb = "MOVE";
            fault.pathPattern = QStringLiteral(".*");
            // In WebDAV, 412 is the answer to a MOVE whose target exists and must not be
            // overwritten. One refusal leaves the move waiting, and the folder is really made only
            // afterwards.
            fault.status = 412;
            fault.count = 1;
            _f->server().addFault(fault);
            _f->runSync();
            _f->server().clearFaults();
            makePlainMoved();
        }
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            // The result is left open, since the rename stays refused. The search for plain text
            // is inside the loop, so a leak in the first run is caught even if the second would
            // clean it up.
            _f->runSync();
            QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
            QVERIFY2(serverFilesContaining(textB).isEmpty(), "the content of b.txt reached the server in the clear");
        }
        // An encrypted Moved hides its entries behind mangled names, so its metadata is asked for
        // them; in a plain one the paths can be looked up directly.
        if (how == QLatin1String("encrypted")) {
            const auto other = metadataOf(_f->account(), QStringLiteral("Moved"), QStringLiteral("Moved"));
            QVERIFY(other);
            QVERIFY(!serverNameOf(other, QStringLiteral("theirs.txt")).isEmpty());
            QVERIFY(serverNameOf(other, QStringLiteral("a.txt")).isEmpty());
            QVERIFY(serverNameOf(other, QStringLiteral("sub")).isEmpty());
        } else {
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved/a.txt")));
            QVERIFY(!_f->server().stat(_f->user(), QStringLiteral("Moved/sub")));
            QCOMPARE(_f->server().fileContent(_f->user(), QStringLiteral("Moved/theirs.txt")), QByteArray("theirs"));
        }
        QCOMPARE(fileIdOf(QStringLiteral("Secret")), secretId);
        QCOMPARE(readLocal(local + QStringLiteral("Moved/a.txt")), textA);
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/b.txt")), textB);
        // The two folders must not be merged here either, so the server's theirs.txt may not come
        // down into the renamed folder.
        QVERIFY(!QFile::exists(local + QStringLiteral("Moved/theirs.txt")));
        const auto refused = _f->item(QStringLiteral("Moved"));
        QVERIFY2(refused && refused->_instruction == DOdadEnums::DODAD_INSTRUCTION_ERROR &&
                refused->_errorString.contains(QLatin1String("cannot take the name")),
            "expected an error for the renamed folder");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Secret/sub/b.txt")), textB);

        // Given a free name, the folder is moved on the server, still encrypted.
        QVERIFY(QDir().rename(local + QStringLiteral("Moved"), local + QStringLiteral("Renamed")));
        for (int run = 0; run < 2; ++run) {
            _f->journal().wipeErrorBlacklist();
            QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        }
        // The old id at the new name shows that the folder itself was moved and not uploaded
        // again.
        QCOMPARE(fileIdOf(QStringLiteral("Renamed")), secretId);
        QVERIFY2(serverFilesContaining(textA).isEmpty(), "the content of a.txt reached the server in the clear");
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Renamed/sub/b.txt")), textB);
        QCOMPARE(readLocal(second->root() + QStringLiteral("Renamed/a.txt")), textA);
    }

    void topFolderRenamedOnAnotherComputerIsFollowed()
    {
        // Another computer renames the encrypted top folder, which holds a nested one: this
        // computer follows, and edits go on crossing between the two.
        const QString local = _f->localRoot();
        writeLocal(local + QStringLiteral("Secret/a.txt"), "a");
        writeLocal(local + QStringLiteral("Secret/sub/b.txt"), "b");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        auto second = secondClient();
        QVERIFY(second);
        QVERIFY(second->sync());
        QVERIFY(QDir().rename(second->root() + QStringLiteral("Secret"), second->root() + QStringLiteral("Moved")));
        // The rename so far exists only on the second computer's disk; this sync carries it to the
        // server, and the check after it makes sure that the first computer has something to
        // follow.
        QVERIFY(second->sync());
        QVERIFY(_f->server().stat(_f->user(), QStringLiteral("Moved")));

        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/b.txt")), QByteArray("b"));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/a.txt")), QByteArray("a"));
        QVERIFY(!QFile::exists(local + QStringLiteral("Secret")));
        SyncJournalFileRecord nested;
        QVERIFY(_f->journal().getFileRecord(QStringLiteral("Moved/sub"), &nested) && nested.isValid());
        // As the top folder's name is part of the nested record's mangled name, following the
        // rename has to change this record too, from Secret/ to Moved/.
        QVERIFY2(nested._e2eMangledName.startsWith("Moved/"), nested._e2eMangledName.constData());

        // Edits then go both ways: this computer uploads through the nested folder's updated
        // record, and afterwards has to pick up c.txt, a new entry that the other one added to the
        // same folder.
        writeLocal(local + QStringLiteral("Moved/sub/b.txt"), "b, changed here");
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QVERIFY(second->sync());
        QCOMPARE(readLocal(second->root() + QStringLiteral("Moved/sub/b.txt")), QByteArray("b, changed here"));
        writeLocal(second->root() + QStringLiteral("Moved/sub/c.txt"), "c, from there");
        QVERIFY(second->sync());
        QVERIFY2(_f->runSync(), qPrintable(_f->syncErrors().join(QLatin1Char('\n'))));
        QCOMPARE(readLocal(local + QStringLiteral("Moved/sub/c.txt")), QByteArray("c, from there"));
    }
};

// Runs the slots with a QCoreApplication, so there is an event loop for the waits but no GUI. The
// .moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSyncEncryptionMoves)
#include "testsyncencryptionmoves.moc"
