/*
 * Runs Qt Test slots over folder settings, the folder manager and its timing rules. initTestCase()
 * registers one account whose settings live under Accounts/0. Some tests write folder entries
 * there by hand and then let a new FolderMan load them through setupFolders(); others give the
 * manager folders directly with addFolder(). Entries survive the unloading of their folders, so
 * the tests that count loaded folders empty the account's group before they end. The escaping,
 * definition and timing tests are driven by their _data() tables and need no folder manager.
 */
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "config/configfile.h"
#include "folders/folder.h"
#include "folders/folderdefinition.h"
#include "folders/folderman.h"
#include "folders/syncscheduling.h"
#include "logcapture.h"
#include "testcredentials.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

/// Folder definitions in the settings, the folder manager's timing rules, and the
/// folder manager with one account on the development server.
class TestFolderMan : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Set once in initTestCase() and then shared by the tests that call addFolder(). The group
    // name Accounts/0 used in the settings belongs to this account.
    AccountState *accountState = nullptr;

    // Builds an account that is not yet registered; initTestCase() hands it to
    // AccountManager::addAccount(), which yields the state the tests work with. The user name goes
    // in twice, as the DAV user and into the credentials, and the path validity rows depend on it
    // being "alice".
    AccountPtr makeAccount(const QString &url, const QString &userName)
    {
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(url));
        account->setDavUser(userName);
        account->setCredentials(new TestCredentials(userName, QStringLiteral("pw")));
        return account;
    }

    // Returns the absolute path without a trailing slash. mkpath() creates missing parents and
    // accepts a directory that already exists, so a data-driven test may call this again for each
    // of its rows.
    QString mkdir(const QString &rel)
    {
        const QString path = dir.path() + QLatin1Char('/') + rel;
        QDir().mkpath(path);
        return path;
    }

private slots:
    void initTestCase()
    {
        // Paths in the shared tests are built from dir, so nothing after this makes sense without
        // a usable temporary directory.
        QVERIFY(dir.isValid());
        // The test's settings file outlives a run: start without folders of an earlier one.
        ConfigFile::settingsWithGroup(QStringLiteral("Accounts"))->remove(QString());
        // No server: the account stays disconnected, which the checks here never need.
        accountState = AccountManager::instance()->addAccount(
            makeAccount(QStringLiteral("http://127.0.0.1:9/"), QStringLiteral("alice")));
        // The tests spell out the group "Accounts/0" when they prepare and read settings. With
        // another id, the manager would look for its folders elsewhere and the loading tests would
        // fail in confusing ways.
        QCOMPARE(accountState->account()->id(), QStringLiteral("0"));
    }

    void cleanupTestCase() { AccountManager::instance()->shutdown(); }

    // Writes entries of several formats by hand, loads them with setupFolders(), and then reads
    // the settings again to see what was rewritten and what was left alone. Each entry has its own
    // local directory, except the one in the group that is skipped as a whole.
    void foldersFromPreparedSettings()
    {
        const QString docs = mkdir(QStringLiteral("setup/Docs"));
        const QString photos = mkdir(QStringLiteral("setup/Photos"));
        const QString newer = mkdir(QStringLiteral("setup/Newer"));
        const QString five = mkdir(QStringLiteral("setup/Five"));
        const QString moved = mkdir(QStringLiteral("setup/Moved"));
        // A journal an old client kept outside the folder, with a companion.
        const QString oldJournal = dir.path() + QStringLiteral("/setup/old-journal.db");
        // Opening for writing is enough to create an empty file, and the temporary QFile closes it
        // at the end of the statement. Both files must exist now so that their disappearance later
        // means something.
        QFile(oldJournal).open(QIODevice::WriteOnly);
        QFile(oldJournal + QStringLiteral("-wal")).open(QIODevice::WriteOnly);
        {
            // The inner scope ends the writing, with a sync(), before a folder manager gets to
            // read the entries.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0"));
            // The alias is escaped because QSettings takes a slash in a key as a group separator:
            // "a/b:c" written raw would become a group "a" with "b:c" inside it. beginGroup() with
            // "Folders/<alias>" opens both levels at once, and a single endGroup() leaves them
            // both.
            const auto put = [&](const QString &group, const QString &alias, const QVariantMap &values) {
                settings->beginGroup(group + QLatin1Char('/') + FolderMan::encodeAliasForSettings(alias));
                for (auto it = values.cbegin(); it != values.cend(); ++it) {
                    settings->setValue(it.key(), it.value());
                }
                settings->endGroup();
            };
            // The target path has no leading slash on purpose; the folder is expected to report
            // "/docs" after loading.
            put(QStringLiteral("Folders"), QStringLiteral("a/b:c"),
                {{QStringLiteral("localPath"), docs}, {QStringLiteral("targetPath"), QStringLiteral("docs")},
                    {QStringLiteral("version"), 2}});
            // Version 6 is one above the highest that is read. The unknown key stands for data
            // this client does not understand, and it must still be there after the manager has
            // worked with the other folders.
            put(QStringLiteral("Folders"), QStringLiteral("newer"),
                {{QStringLiteral("localPath"), newer}, {QStringLiteral("targetPath"), QStringLiteral("/n")},
                    {QStringLiteral("version"), 6}, {QStringLiteral("unknownKey"), QStringLiteral("kept")}});
            // Folder versions up to 5 are still read.
            put(QStringLiteral("Folders"), QStringLiteral("five"),
                {{QStringLiteral("localPath"), five}, {QStringLiteral("targetPath"), QStringLiteral("/five")},
                    {QStringLiteral("version"), 5}});
            put(QStringLiteral("Multifolders"), QStringLiteral("Photos"),
                {{QStringLiteral("localPath"), photos}, {QStringLiteral("targetPath"), QStringLiteral("/photos")}});
            put(QStringLiteral("Multifolders"), QStringLiteral("Moved"),
                {{QStringLiteral("localPath"), moved}, {QStringLiteral("targetPath"), QStringLiteral("/moved")},
                    {QStringLiteral("journalPath"), oldJournal}});
            // A whole group of a newer format is left alone.
            settings->setValue(QStringLiteral("FoldersWithPlaceholders/version"), 2);
            // This entry has a valid local path, so only the version of its group keeps it from
            // being loaded.
            settings->setValue(QStringLiteral("FoldersWithPlaceholders/x/localPath"), docs);
            settings->sync();
        }

        FolderMan folderMan;
        // Capturing has to begin before setupFolders(), since the messages counted below are
        // logged while it runs.
        LogCapture log;
        // Six folder entries were written and four load: "a/b:c", "five", "Photos" and "Moved".
        // "newer" is skipped for its own version and "x" for the version of its group.
        QCOMPARE(folderMan.setupFolders(), 4);
        QVERIFY(folderMan.folder(QStringLiteral("a/b:c")));
        QVERIFY(folderMan.folder(QStringLiteral("five")));
        QCOMPARE(folderMan.folder(QStringLiteral("a/b:c"))->remotePath(), QStringLiteral("/docs"));
        QVERIFY(folderMan.folder(QStringLiteral("Photos")));
        QVERIFY(!folderMan.folder(QStringLiteral("newer")));
        // One message for the folder "newer" with version 6, and one for the group
        // FoldersWithPlaceholders with version 2.
        QCOMPARE(log.count(QStringLiteral("is too new, ignoring")), 2);
        QCOMPARE(log.count(QStringLiteral("Folder structure")), 1);
        // An entry that was skipped still occupies its alias. If a new folder could take that
        // name, saving it would overwrite what the newer client stored.
        QVERIFY(folderMan.blockedAliases().contains(QStringLiteral("newer")));

        // The relocated journal lives in the folder under today's name, saved so.
        auto *movedFolder = folderMan.folder(QStringLiteral("Moved"));
        QVERIFY(movedFolder);
        QVERIFY(!QFile::exists(oldJournal));
        QVERIFY(!QFile::exists(oldJournal + QStringLiteral("-wal")));
        // The definition now holds a name relative to the folder instead of the old absolute path;
        // journalFilePath() below gives the full path.
        QVERIFY(movedFolder->definition().journalPath.startsWith(QStringLiteral(".sync_")));
        // Retried rather than checked once, because journals are opened away from the GUI thread
        // and the companion file need not be there as soon as setupFolders() returns.
        QTRY_VERIFY(QFile::exists(movedFolder->definition().journalFilePath() + QStringLiteral("-wal")));

        // A new folder never takes a blocked alias.
        FolderDefinition fresh;
        fresh.alias = QStringLiteral("newer");
        fresh.localPath = FolderDefinition::prepareLocalPath(mkdir(QStringLiteral("setup/Fresh")));
        fresh.targetPath = QStringLiteral("/fresh");
        // The definition asks for "newer", which is blocked, so the folder comes back under a
        // generated alias, here "1". Callers must use the alias of the returned folder, not the
        // one they passed in.
        auto *added = folderMan.addFolder(accountState, fresh);
        QVERIFY(added);
        QCOMPARE(added->alias(), QStringLiteral("1"));

        // Unloads the folders but leaves their settings in place, which the checks below rely on.
        // The Folder pointers obtained above must not be used from here on.
        folderMan.unloadAndDeleteAllFolders();
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0"));
        // What a newer client wrote is still there, untouched.
        QCOMPARE(settings->value(QStringLiteral("Folders/newer/unknownKey")).toString(), QStringLiteral("kept"));
        QCOMPARE(settings->value(QStringLiteral("Folders/newer/version")).toInt(), 6);
        QCOMPARE(settings->value(QStringLiteral("FoldersWithPlaceholders/version")).toInt(), 2);
        QVERIFY(settings->contains(QStringLiteral("FoldersWithPlaceholders/x/localPath")));
        // Escaped alias on disk, with the new journal name.
        QVERIFY(settings->childGroups().contains(QStringLiteral("Folders")));
        // Either group is accepted, as the point is only that the relocated journal name was
        // saved, not in which of the two groups the folder ended up.
        QCOMPARE(settings->value(QStringLiteral("Multifolders/Moved/journalPath"))
                     .toString()
                     .startsWith(QStringLiteral(".sync_")) ||
                settings->value(QStringLiteral("Folders/Moved/journalPath"))
                    .toString()
                    .startsWith(QStringLiteral(".sync_")),
            true);
        QVERIFY(settings->contains(QStringLiteral("Folders/a__SLASH__b__COLON__c/localPath")));
        // An empty key removes everything in the current group, here all of Accounts/0. Otherwise
        // the next test, which expects setupFolders() to load exactly one folder, would find these
        // entries too.
        settings->remove(QString());
    }

    // The version column is a QVariant so that a row can leave it invalid, which means that no
    // version key is written at all. That case is expected to behave like version 1.
    void usePlaceholdersBecomesASuffixFolder_data()
    {
        QTest::addColumn<QVariant>("version");
        QTest::addColumn<bool>("onlineOnly");
        QTest::newRow("no version") << QVariant() << true;
        QTest::newRow("version 1") << QVariant(1) << true;
        // Only a definition of the first version had the pin state to migrate.
        QTest::newRow("version 2") << QVariant(2) << false;
    }

    // A folder an earlier client kept with "usePlaceholders" gets suffix virtual files;
    // the Cloud Files stand-in cannot hand a placeholder's content to ordinary programs,
    // so the folder never moves there, though the plug-in is at hand.
    void usePlaceholdersBecomesASuffixFolder()
    {
        QFETCH(QVariant, version);
        QFETCH(bool, onlineOnly);
        // With the plug-in present, ending up with suffix files is a decision of the loading code
        // and not a fallback for want of an alternative.
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
        QTemporaryDir local;
        QVERIFY(local.isValid());
        {
            // Opens the group of the folder itself, so the keys below need no prefix. No
            // virtualFilesMode is written: "usePlaceholders" alone has to lead to the suffix mode.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0/Folders/Legacy"));
            settings->setValue(QStringLiteral("localPath"), local.path());
            settings->setValue(QStringLiteral("targetPath"), QStringLiteral("/legacy"));
            settings->setValue(QStringLiteral("usePlaceholders"), true);
            if (version.isValid())
                settings->setValue(QStringLiteral("version"), version);
            settings->sync();
        }
        FolderMan folderMan;
        QCOMPARE(folderMan.setupFolders(), 1);
        auto *folder = folderMan.folder(QStringLiteral("Legacy"));
        QVERIFY(folder);
        // Checks the running plug-in and the definition separately, since the definition is what
        // gets saved and the plug-in is what acts on the files.
        QCOMPARE(folder->vfs().mode(), Vfs::WithSuffix);
        QCOMPARE(folder->definition().virtualFilesMode, Vfs::WithSuffix);
        // Loading such a definition sets this flag, as the "usePlaceholders" row of
        // definitionKeys() shows. It must be cleared once the manager has set the folder up, or
        // the migration would still count as outstanding.
        QVERIFY(!folder->definition().vfsUpgradePending);
        const auto rootPin = folder->vfs().pinState(QString());
        // The pin state is optional, and the first operand guards the dereference. For the version
        // 2 row, a missing state and a state other than OnlineOnly both pass; the other rows need
        // a state that is present and OnlineOnly.
        QCOMPARE(rootPin && *rootPin == PinState::OnlineOnly, onlineOnly);
        folderMan.unloadAndDeleteAllFolders();

        // Saved in today's form, once: read back, it is the same suffix folder.
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0"));
        QCOMPARE(settings->value(QStringLiteral("FoldersWithPlaceholders/Legacy/virtualFilesMode")).toString(),
            QStringLiteral("suffix"));
        // The folder must have moved from one group to the other. A leftover under Folders would
        // describe the same folder a second time, and the count of one below would no longer hold.
        QVERIFY(!settings->contains(QStringLiteral("Folders/Legacy/localPath")));
        // A second manager loads what the first one saved. The first has unloaded its folders by
        // now, so the two never hold the same folder at once.
        FolderMan again;
        QCOMPARE(again.setupFolders(), 1);
        QCOMPARE(again.folder(QStringLiteral("Legacy"))->vfs().mode(), Vfs::WithSuffix);
        again.unloadAndDeleteAllFolders();
        settings->remove(QString());
    }

    // Paths are relative to the temporary directory, and the expected enum value is stored as an
    // int to match the column type. An empty server URL means that the caller names no account.
    void pathValidityForNewFolders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("serverUrl");
        QTest::addColumn<int>("result");
        const auto valid = int(FolderMan::PathValid);
        QTest::newRow("free sibling") << "paths/Other"
                                      << "" << valid;
        // "paths/SyncOther" begins with the text "paths/Sync" but is no child of it, so a plain
        // comparison of string prefixes would reject it wrongly.
        QTest::newRow("name sharing a prefix is no parent") << "paths/SyncOther"
                                                            << "" << valid;
        // Neither "new" nor "deeper" exists. A path that still has to be created is acceptable as
        // long as it does not touch a synced folder.
        QTest::newRow("missing below a free folder") << "paths/new/deeper"
                                                     << "" << valid;
        QTest::newRow("parent of a folder") << "paths"
                                            << "" << int(FolderMan::PathContainsSyncFolder);
        QTest::newRow("inside a folder") << "paths/Sync/sub"
                                         << "" << int(FolderMan::PathInsideSyncFolder);
        // The user name inside the URL is part of the comparison. "alice" is the user of the
        // registered account, so this is the same connection; the next row differs only in "bob"
        // and gets the general answer for a path in a synced folder.
        QTest::newRow("the folder, same server and user")
            << "paths/Sync"
            << "http://alice@127.0.0.1:9/" << int(FolderMan::PathSyncedFromSameServer);
        QTest::newRow("the folder, another account")
            << "paths/Sync"
            << "http://bob@127.0.0.1:9/" << int(FolderMan::PathInsideSyncFolder);
        // The link points to paths/Sync/sub, yet the result is PathUnusable and not
        // PathInsideSyncFolder.
        QTest::newRow("link into a folder") << "paths/link-in"
                                            << "" << int(FolderMan::PathUnusable);
        QTest::newRow("a file") << "paths/file"
                                << "" << int(FolderMan::PathUnusable);
        QTest::newRow("empty") << ""
                               << "" << int(FolderMan::PathUnusable);
    }

    // Each row gets a new folder manager with one folder at paths/Sync. The directories, the file
    // and the link are shared by the rows: later rows find them in place, and QFile::link() then
    // just fails without replacing the existing link.
    void pathValidityForNewFolders()
    {
        QFETCH(QString, path);
        QFETCH(QString, serverUrl);
        mkdir(QStringLiteral("paths/Sync/sub"));
        mkdir(QStringLiteral("paths/Other"));
        QFile(dir.path() + QStringLiteral("/paths/file")).open(QIODevice::WriteOnly);
        QFile::link(dir.path() + QStringLiteral("/paths/Sync/sub"), dir.path() + QStringLiteral("/paths/link-in"));

        FolderMan folderMan;
        FolderDefinition def;
        def.alias = QStringLiteral("Sync");
        def.localPath = FolderDefinition::prepareLocalPath(dir.path() + QStringLiteral("/paths/Sync"));
        def.targetPath = QStringLiteral("/");
        QVERIFY(folderMan.addFolder(accountState, def));

        // An empty path has to stay empty. Joined with the base, it would name the temporary
        // directory itself, which is a parent of the sync folder and so a different case.
        const QString full = path.isEmpty() ? QString() : dir.path() + QLatin1Char('/') + path;
        const auto result = folderMan.checkPathValidityForNewFolder(full, QUrl(serverUrl));
        QTEST(int(result.first), "result");
        // The second part of the result is the message for the user. It must be empty for a valid
        // path and filled for every other result.
        QCOMPARE(result.second.isEmpty(), result.first == FolderMan::PathValid);
        folderMan.unloadAndDeleteAllFolders();
    }

    // Looks up paths that mostly do not exist on disk; only lookup/Sync is created. The match is
    // by path components, so the folder's own path and anything below it belong to the folder,
    // while "SyncOther" does not.
    void folderForPathComparesWholeComponents()
    {
        mkdir(QStringLiteral("lookup/Sync"));
        FolderMan folderMan;
        FolderDefinition def;
        def.alias = QStringLiteral("Sync");
        def.localPath = FolderDefinition::prepareLocalPath(dir.path() + QStringLiteral("/lookup/Sync"));
        def.targetPath = QStringLiteral("/");
        auto *folder = folderMan.addFolder(accountState, def);
        QVERIFY(folder);
        const QString base = dir.path() + QStringLiteral("/lookup/");
        QCOMPARE(folderMan.folderForPath(base + QStringLiteral("Sync")), folder);
        QCOMPARE(folderMan.folderForPath(base + QStringLiteral("Sync/a/b.txt")), folder);
        QCOMPARE(folderMan.folderForPath(base + QStringLiteral("SyncOther/x")), nullptr);
        // Names differing in case are other folders where the file system tells them apart.
        QCOMPARE(folderMan.folderForPath(base + QStringLiteral("sync/a.txt")), nullptr);
        folderMan.unloadAndDeleteAllFolders();
    }

    void goodPathAndStartFromScratch()
    {
        FolderMan folderMan;
        const QString base = mkdir(QStringLiteral("scratch/Dravik"));
        // The directory exists, so NewPathOnly has to move on to the next free name, "Dravik2".
        // ExistingPathAllowed may return the same directory unchanged.
        QCOMPARE(FolderMan::findGoodPathForNewSyncFolder(base, QUrl(), FolderMan::PathReuse::NewPathOnly),
            base + QStringLiteral("2"));
        QCOMPARE(
            FolderMan::findGoodPathForNewSyncFolder(base, QUrl(), FolderMan::PathReuse::ExistingPathAllowed), base);

        // A folder with content is moved aside, never removed.
        QFile(base + QStringLiteral("/keep.txt")).open(QIODevice::WriteOnly);
        // Occupies the first backup name, so that the move has to pick " (backup 2)" and cannot
        // merge into or replace an earlier backup.
        mkdir(QStringLiteral("scratch/Dravik (backup)"));
        QVERIFY(folderMan.startFromScratch(base + QStringLiteral("/")));
        QVERIFY(QFile::exists(base + QStringLiteral(" (backup 2)/keep.txt")));
        QVERIFY(QDir(base).isEmpty());
        // An empty one stays as it is.
        QVERIFY(folderMan.startFromScratch(base + QStringLiteral("/")));
        // The first two backup names are taken by now, so a second move would have produced "
        // (backup 3)". Its absence shows that the empty directory was left where it was.
        QVERIFY(!QFileInfo::exists(base + QStringLiteral(" (backup 3)")));
    }

    // Folders set up by the dozen open their journals one after the other, away from the
    // GUI thread. A folder removed meanwhile, its journal opening or waiting its turn,
    // leaves no journal behind; the others' open, and no more stay open than are kept.
    void foldersRemovedWhileTheirJournalsOpenLeaveNone()
    {
        FolderMan folderMan;
        // Alias, local directory and target all carry the number, so the folders never collide and
        // a failing check can name the one concerned.
        const auto add = [&](int i) {
            FolderDefinition definition;
            definition.alias = QStringLiteral("opening%1").arg(i);
            definition.localPath = FolderDefinition::prepareLocalPath(mkdir(QStringLiteral("opening/%1").arg(i)));
            definition.targetPath = QStringLiteral("/opening%1").arg(i);
            return folderMan.addFolder(accountState, definition);
        };
        QList<Folder *> folders;
        // Enough folders that the last one is likely still waiting for its turn while the first is
        // already being opened. Removing both covers the two situations.
        for (int i = 0; i < 24; ++i) {
            folders.append(add(i));
            QVERIFY(folders.last());
        }
        Folder *first = folders.takeFirst();
        Folder *last = folders.takeLast();
        // The paths are read before removeFolder(), as the Folder objects must not be touched
        // after it.
        const QString firstJournal = first->journalDb().databaseFilePath();
        const QString lastJournal = last->journalDb().databaseFilePath();
        folderMan.removeFolder(first);
        folderMan.removeFolder(last);
        // Journals open in the order asked for: once a folder added now has its journal,
        // the removed last one would have had it.
        Folder *after = add(24);
        QVERIFY(after);
        folders.append(after);
        // Waits for the file first and for the open state second. The limits are generous because
        // the journals queued earlier come first.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(after->journalDb().databaseFilePath()), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(after->journalDb().isOpen(), 60000);
        // SQLite keeps a write-ahead log and a shared memory file next to the database, so a
        // journal is gone only when all three names are free.
        for (const QString &journal : {firstJournal, lastJournal}) {
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QVERIFY2(!QFile::exists(journal + suffix), qPrintable(journal + suffix));
        }
        // 23 folders remain: 24 added, two removed, one added afterwards. Each must have its
        // journal file on disk, but the file may be closed again, so the open ones are counted
        // separately.
        int open = 0;
        for (Folder *folder : qAsConst(folders)) {
            QVERIFY2(QFile::exists(folder->journalDb().databaseFilePath()), qPrintable(folder->alias()));
            open += folder->journalDb().isOpen() ? 1 : 0;
        }
        // One more than the idle limit is accepted, as the limit covers only journals kept open
        // while idle.
        QVERIFY2(open <= FolderMan::maxIdleOpenJournals + 1, qPrintable(QString::number(open)));
    }

    void trayOverallStatusOfOneFolder()
    {
        // Every state says something; none is a bare "(Sync is paused)" or "Undefined state.".
        const auto allStates = QMetaEnum::fromType<SyncResult::Status>();
        // Walks the enum through its meta object, so a state added later is checked here without
        // changing the test.
        for (int i = 0; i < allStates.keyCount(); ++i) {
            const auto state = SyncResult::Status(allStates.value(i));
            const QString text = FolderMan::trayTooltipStatusString(state, false, false);
            QVERIFY2(!text.isEmpty() && !text.contains(QLatin1String("Undefined")), allStates.key(i));
        }
        // The last argument is the paused flag. It appends its note to the normal text and does
        // not replace the reason for the failure.
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::Error, false, true),
            QStringLiteral("The last sync failed. The tray window shows why. (Sync is paused)"));
        SyncResult::Status status;
        // Starts as true, the opposite of what is expected, so the check below proves that the
        // function writes the value even for an empty list of folders.
        bool conflicts = true;
        FolderMan::trayOverallStatus({}, &status, &conflicts);
        QCOMPARE(status, SyncResult::Undefined);
        QVERIFY(!conflicts);
    }

    void aliasEscapingRoundTrips_data()
    {
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("group");
        QTest::newRow("plain") << "Docs"
                               << "Docs";
        QTest::newRow("slash and colon") << "a/b:c"
                                         << "a__SLASH__b__COLON__c";
        // Covers the twelve escaped characters back to back. Neighbouring tokens meet with four
        // underscores in a row, and decoding still has to split them in the right places.
        QTest::newRow("all") << "/\\?%*:|\"<>[]"
                             << "__SLASH____BSLASH____QMARK____PERCENT____STAR____COLON____PIPE____QUOTE____LESS_THAN__"
                                "__GREATER_THAN____PAR_OPEN____PAR_CLOSE__";
    }

    // Checks both directions on plain strings first, and then that the escaped alias works as a
    // group name in an INI file.
    void aliasEscapingRoundTrips()
    {
        QFETCH(QString, alias);
        QFETCH(QString, group);
        QCOMPARE(FolderDefinition::encodeAlias(alias), group);
        QCOMPARE(FolderDefinition::decodeAlias(group), alias);

        // Through a real settings file, as a group name.
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("s.cfg")), QSettings::IniFormat);
        FolderDefinition def;
        def.alias = alias;
        def.localPath = QStringLiteral("/home/u/Sync/");
        def.targetPath = QStringLiteral("/");
        settings.beginGroup(FolderDefinition::encodeAlias(alias));
        FolderDefinition::save(settings, def);
        settings.endGroup();
        settings.sync();
        QSettings reread(dir.filePath(QStringLiteral("s.cfg")), QSettings::IniFormat);
        // Exactly one group may appear at the top level. An unescaped "a/b:c" would show up here
        // as "a".
        QCOMPARE(reread.childGroups(), QStringList {group});
        reread.beginGroup(group);
        FolderDefinition back;
        // load() is given the group name as it stands in the file, and the definition comes back
        // with the decoded alias.
        FolderDefinition::load(reread, group, &back);
        QCOMPARE(back.alias, alias);
    }

    // Each row holds the keys as stored and the definition expected from them. Without their keys,
    // virtual files are off and hidden files are ignored; the "suffix" row is the one that turns
    // the latter off.
    void definitionKeys_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<QString>("localPath");
        QTest::addColumn<QString>("targetPath");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("upgradePending");
        QTest::addColumn<bool>("ignoreHidden");

        const auto paths = [](const QString &local, const QString &target) {
            return QVariantMap {{QStringLiteral("localPath"), local}, {QStringLiteral("targetPath"), target}};
        };
        // Shows both normalisations: the local path gains a trailing slash, "/data" to "/data/",
        // while the target gains a leading slash and loses the trailing one, "docs/" to "/docs".
        // The next row shows that the root target keeps its only slash.
        QTest::newRow("relative target") << paths("/data", "docs/") << "/data/"
                                         << "/docs" << int(Vfs::Off) << false << true;
        QTest::newRow("root target") << paths("/data/", "/") << "/data/"
                                     << "/" << int(Vfs::Off) << false << true;
        auto suffix = paths("/d", "/x");
        suffix.insert(QStringLiteral("virtualFilesMode"), QStringLiteral("suffix"));
        suffix.insert(QStringLiteral("ignoreHiddenFiles"), false);
        QTest::newRow("suffix") << suffix << "/d/"
                                << "/x" << int(Vfs::WithSuffix) << false << false;
        // A mode this client does not know does not make loading fail. It falls back to Off and
        // logs one warning, which the test counts.
        auto xattr = paths("/d", "/x");
        xattr.insert(QStringLiteral("virtualFilesMode"), QStringLiteral("xattr"));
        QTest::newRow("xattr is off") << xattr << "/d/"
                                      << "/x" << int(Vfs::Off) << false << true;
        auto legacy = paths("/d", "/x");
        legacy.insert(QStringLiteral("usePlaceholders"), true);
        QTest::newRow("usePlaceholders") << legacy << "/d/"
                                         << "/x" << int(Vfs::WithSuffix) << true << true;
    }

    void definitionKeys()
    {
        QFETCH(QVariantMap, stored);
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("s.cfg")), QSettings::IniFormat);
        // The group stays open for the whole test: load() and save() work on the current group,
        // and the name passed to load() only provides the alias.
        settings.beginGroup(QStringLiteral("f"));
        for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
            settings.setValue(it.key(), it.value());
        }
        FolderDefinition def;
        LogCapture log;
        QVERIFY(FolderDefinition::load(settings, QStringLiteral("f"), &def));
        QTEST(def.localPath, "localPath");
        QTEST(def.targetPath, "targetPath");
        QTEST(int(def.virtualFilesMode), "mode");
        QTEST(def.vfsUpgradePending, "upgradePending");
        QTEST(def.ignoreHiddenFiles, "ignoreHidden");
        QCOMPARE(log.count(QStringLiteral("Unknown virtualFilesMode:")),
            stored.value(QStringLiteral("virtualFilesMode")) == QStringLiteral("xattr") ? 1 : 0);

        // Saved: the version says which clients may read it back.
        FolderDefinition::save(settings, def);
        // The rows load as Off or WithSuffix, and both are saved as version 2. Only the switch to
        // WindowsCfApi below raises it to 3, which keeps clients that stop at 2 away from such a
        // folder.
        QCOMPARE(settings.value(QStringLiteral("version")).toInt(), 2);
        def.virtualFilesMode = Vfs::WindowsCfApi;
        FolderDefinition::save(settings, def);
        QCOMPARE(settings.value(QStringLiteral("version")).toInt(), 3);
        QVERIFY(!settings.contains(QStringLiteral("navigationPaneClsid")));
    }

    // Times are in milliseconds. The expected delays fit 50 times the square root of the last
    // run's duration, kept between 100 and 60000, less the time since that run, and at least 1.
    // For 10000 ms that is 50 * 100 = 5000, and 1000 ms later 4000 remain. An hour gives about
    // 94868 and is capped. After 20000 ms the wait is over, and the result is 1 rather than 100,
    // so the lower bound of 100 applies before the subtraction.
    void startDelay_data()
    {
        QTest::addColumn<bool>("hasLastRun");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("no last folder") << false << qint64(0) << qint64(0) << qint64(100);
        QTest::newRow("100 ms run") << true << qint64(100) << qint64(0) << qint64(500);
        QTest::newRow("1 s run") << true << qint64(1000) << qint64(0) << qint64(1581);
        QTest::newRow("10 s run, 1 s ago") << true << qint64(10000) << qint64(1000) << qint64(4000);
        QTest::newRow("100 s run") << true << qint64(100000) << qint64(0) << qint64(15811);
        QTest::newRow("1000 s run") << true << qint64(1000000) << qint64(0) << qint64(50000);
        QTest::newRow("an hour, capped") << true << qint64(3600000) << qint64(0) << qint64(60000);
        QTest::newRow("long past") << true << qint64(10000) << qint64(20000) << qint64(1);
        QTest::newRow("short run") << true << qint64(1) << qint64(0) << qint64(100);
    }

    void startDelay()
    {
        QFETCH(bool, hasLastRun);
        QFETCH(qint64, duration);
        QFETCH(qint64, since);
        QTEST(SyncScheduling::startDelayMs(hasLastRun, duration, since), "delay");
    }

    // Elapsed times are in milliseconds. After one failure the retry comes once more than 10 s
    // have passed, after two once a minute has, and after three only the force interval helps. A
    // delayed follow-up is retried after about 10 s whatever the failures, and an immediate one is
    // not started by time at all.
    void timeScheduler_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("another");
        QTest::addColumn<int>("reason");
        // Typed as qint64 because Qt Test requires the streamed value to have exactly the column's
        // type; force + 1 then keeps it.
        const qint64 force = 7200000;
        const auto none = int(SyncScheduling::TimeReason::None);
        const auto retry = int(SyncScheduling::TimeReason::Retry);
        const auto forced = int(SyncScheduling::TimeReason::ForceInterval);
        QTest::newRow("good, quiet") << qint64(60000) << 0 << int(NotNeeded) << none;
        QTest::newRow("good, past force interval") << force + 1 << 0 << int(NotNeeded) << forced;
        QTest::newRow("1 failure, 10 s") << qint64(10000) << 1 << int(NotNeeded) << none;
        QTest::newRow("1 failure, 10.5 s") << qint64(10500) << 1 << int(NotNeeded) << retry;
        QTest::newRow("2 failures, 30 s") << qint64(30000) << 2 << int(NotNeeded) << none;
        QTest::newRow("2 failures, 60.1 s") << qint64(60100) << 2 << int(NotNeeded) << retry;
        QTest::newRow("3 failures, an hour") << qint64(3600000) << 3 << int(NotNeeded) << none;
        QTest::newRow("3 failures, force interval") << force + 1 << 3 << int(NotNeeded) << forced;
        QTest::newRow("delayed follow-up, 11 s") << qint64(11000) << 0 << int(RunAgainLater) << retry;
        QTest::newRow("delayed follow-up, 9 s") << qint64(9000) << 0 << int(RunAgainLater) << none;
        QTest::newRow("follow-up after 3 failures, 61 s") << qint64(61000) << 3 << int(RunAgainLater) << retry;
        QTest::newRow("immediate follow-up is the folder's") << qint64(61000) << 0 << int(RunAgainNow) << none;
    }

    void timeScheduler()
    {
        QFETCH(qint64, elapsed);
        QFETCH(int, failures);
        QFETCH(int, another);
        // The interval passed here must stay equal to "force" in the data function, or the rows
        // just past it lose their meaning.
        QTEST(int(SyncScheduling::byTime(elapsed, 7200000, failures, AnotherSyncNeeded(another))), "reason");
    }
};

// The class has Q_OBJECT but is defined in a source file, so its moc file is included below to
// supply the meta object through which the test slots are found.
QTEST_MAIN(TestFolderMan)
#include "testfolderman.moc"
