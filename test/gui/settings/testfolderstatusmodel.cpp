/*
 * Fills a development server with a few folders, connects an account with one synced folder, and
 * checks how the model shows and changes what is left out of syncing. Block, white and undecided
 * lists are written to the folder's journal, a model is built and lists the server folders through
 * the event loop, check boxes are toggled, and applying writes the lists back for comparison. The
 * lists have to be set before the model is made, and the listing has to be in before rows are
 * looked up. Other cases make the listing fail and require the block list to survive, put the
 * selective-sync dialog to the same test, or send progress through the folder's signal and read
 * the texts from the model.
 */
#include "account/account.h"
#include "accounts/accountstate.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "networkjobs/lscoljob.h"
#include "settings/folderstatusmodel.h"
#include "settings/selectivesyncdialog.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"
#include "widgets/selectivesyncwidget.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QWidget>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
const QString user = QStringLiteral("alice");
using Lists = QStringList;
} // namespace

/// The folder tree of an account page: sub-folders listed from the development server,
/// check states from and back to the journal's selective-sync lists, and progress texts.
class TestFolderStatusModel : public QObject, public World
{
    Q_OBJECT

    void setUpServer()
    {
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        // A and AB differ by an added letter, which shows up comparisons that ignore where a name
        // ends. A/B is the one folder on a second level, and its parent has to be made before it.
        for (const auto *path : {"A", "A/B", "AB", "Big", "Photos"}) {
            QVERIFY(server->mkdir(user, QString::fromLatin1(path)));
        }
        QVERIFY(server->putFile(user, QStringLiteral("Photos/one.jpg"), QByteArray(2048, 'x')));
        // A file beside the folders. It must not become a row: subFoldersListedFromServer()
        // expects four rows for the four top-level folders.
        QVERIFY(server->putFile(user, QStringLiteral("top.txt"), QByteArray(100, 'y')));
    }

    void setUpFolder()
    {
        // The server has to be filled before this, since the account connects to what is there.
        connectAccount();
        QVERIFY(addFolder());
        // No run starts by itself while a test looks at the lists.
        folderMan->setSyncEnabled(false);
    }

    void setLists(const QStringList &black, const QStringList &white, const QStringList &undecided)
    {
        // Replaces the three lists together, so nothing from an earlier call in the same case
        // remains. Entries are relative to the synced folder and normally end in a slash, as in
        // "A/B/".
        auto &db = folder->journalDb();
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, black);
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, white);
        db.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
    }

    QStringList list(SyncJournalDb::SelectiveSyncListType type)
    {
        bool ok = false;
        auto result = folder->journalDb().getSelectiveSyncList(type, &ok);
        // Sorted so that the comparisons do not depend on the order in which the journal returns
        // the entries. Expected lists have to be written in sorted order for the same reason.
        std::sort(result.begin(), result.end());
        return result;
    }

    // A model for the account, its folder's sub-folders listed.
    std::unique_ptr<FolderStatusModel> listedModel(QWidget *parent = nullptr)
    {
        auto model = std::make_unique<FolderStatusModel>();
        model->setAccountState(accountState.data());
        if (parent) {
            // The model then has two owners, the parent and the returned pointer. Callers declare
            // the page before the model, so the model is destroyed first and takes itself off the
            // page's list of children. In the other order it would be deleted twice.
            model->setParent(parent);
        }
        const auto root = model->index(0, 0);
        // QTRY_VERIFY leaves by a plain return, which does not fit a function with a result; the
        // lambda gives it one to leave. After a timeout the failure is recorded and the model is
        // still returned, without its rows.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(model->infoForIndex(root)->_fetched, 30000); }();
        return model;
    }

    // Looks a row up by its path inside the synced folder, such as "A/B". The index is invalid as
    // long as the parent has not been listed.
    QModelIndex child(FolderStatusModel &model, const QString &name) { return model.indexForPath(folder, name); }

private slots:
    void init()
    {
        setUpServer();
        setUpFolder();
    }

    void cleanup() { tearDown(); }

    void subFoldersListedFromServer()
    {
        FolderStatusModel model;
        // The tester is attached before the account is set, so it follows the resets and
        // insertions of the whole listing and fails the case when the model breaks a rule of Qt's
        // item models.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(accountState.data());
        QCOMPARE(model.rowCount(), 2); // the folder and the add-folder row
        QCOMPARE(model.classify(model.index(1, 0)), FolderStatusModel::AddButtonItem);
        QVERIFY(model.data(model.index(1, 0), FolderStatusModel::AddButtonRole).toBool());
        const auto root = model.index(0, 0);
        QVERIFY2(!model.data(root, Qt::DisplayRole).isValid(), "a folder row answers no display text");
        QCOMPARE(model.data(root, FolderStatusModel::FolderAliasRole).toString(), QStringLiteral("Sync"));

        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(root), 4, 30000);
        QStringList names;
        for (int i = 0; i < 4; ++i) {
            names << model.infoForIndex(model.index(i, 0, root))->_name;
        }
        QCOMPARE(names, (QStringList {"A", "AB", "Big", "Photos"}));
        const auto photos = child(model, QStringLiteral("Photos"));
        QVERIFY(photos.isValid());
        QVERIFY(!model.data(photos, FolderStatusModel::FileIdRole).toByteArray().isEmpty());
        // This role answers the local path of the sub-folder, ending in a slash, and not its path
        // on the server.
        QCOMPARE(model.data(photos, FolderStatusModel::FolderPathRole).toString(), folder->path() + "Photos/");

        // Expanding a sub-folder lists its own sub-folders on demand.
        const auto a = child(model, QStringLiteral("A"));
        if (model.canFetchMore(a)) { // the model tester may have asked already
            model.fetchMore(a);
        }
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(a), 1, 30000);
        QVERIFY(child(model, QStringLiteral("A/B")).isValid());
        QVERIFY(!model.canFetchMore(a));
    }

    // A hostile server lists names that climb out of the folder and entries of another
    // user's tree: nothing of that listing becomes a row, and nothing is unblocked.
    void hostileListingIsRefusedWhole()
    {
        // Big is missing from the listing below. A model that took that listing for complete would
        // see no such folder and drop the entry when the lists are applied.
        setLists({"Big/"}, {}, {});
        TinyHttpServer tiny;
        QVERIFY(tiny.start());
        const auto entry = [](const QByteArray &href) -> QByteArray {
            return QByteArray("<d:response><d:href>") + href +
                "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        };
        // Answers each request with the same listing, whatever its method or path. After the
        // folder itself there is one proper entry, Good; one that climbs out by ".."; one from
        // another user's files; and one whose "%2F" decodes to a slash inside a name. Good has to
        // be refused along with the rest.
        tiny.setHandler([&](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.status = 207;
            response.headers << qMakePair(QByteArray("Content-Type"), QByteArray("application/xml; charset=utf-8"));
            response.body = QByteArray("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">") +
                entry("/remote.php/dav/files/alice/") + entry("/remote.php/dav/files/alice/Good/") +
                entry("/remote.php/dav/files/alice/../../etc/") + entry("/remote.php/dav/files/bob/Other/") +
                entry("/remote.php/dav/files/alice/a%2Fb/") + "</d:multistatus>";
            return response;
        });
        // The account has already connected to the development server. Changing its address before
        // the model is made sends the model's listing to the small server instead.
        accountState->account()->setUrl(tiny.url());
        FolderStatusModel model;
        model.setAccountState(accountState.data());
        const auto root = model.index(0, 0);
        // The listing is refused as a whole: an error row, and no sub-folder at all.
        QTRY_VERIFY_WITH_TIMEOUT(model.infoForIndex(root)->_hasError, 120000);
        // The single row is the label with the error. It is a row of the model but has no entry in
        // _subs, which the check below finds empty.
        QCOMPARE(model.rowCount(root), 1);
        QCOMPARE(model.classify(model.index(0, 0, root)), FolderStatusModel::LabelItem);
        QVERIFY(model.infoForIndex(root)->_subs.isEmpty());
        // Applying keeps what was blocked.
        model.slotApplySelectiveSync();
        QCOMPARE(list(SyncJournalDb::SelectiveSyncBlackList), QStringList {"Big/"});
    }

    void checkStatesFromBlockList_data()
    {
        QTest::addColumn<QStringList>("blackList");
        QTest::addColumn<QVector<int>>("states"); // A, AB, Big, Photos
        // Short names that keep the table readable. The columns hold plain numbers, because the
        // model answers Qt::CheckStateRole with a value that is compared as int.
        const int u = Qt::Unchecked, p = Qt::PartiallyChecked, c = Qt::Checked;
        QTest::newRow("nothing blocked") << Lists {} << QVector<int> {c, c, c, c};
        // Something below A is blocked but A itself is not, so A is partial. B has no row at this
        // point, so the state of A has to come from the list and not from its children.
        QTest::newRow("deeper entry") << Lists {"A/B/"} << QVector<int> {p, c, c, c};
        QTest::newRow("whole components: AB is not below A") << Lists {"AB/"} << QVector<int> {c, u, c, c};
        // "A" has to count as "A/" does. It blocks A and leaves AB checked, although AB begins
        // with the same letter.
        QTest::newRow("entry without trailing slash") << Lists {"A", "Big/"} << QVector<int> {u, c, u, c};
        QTest::newRow("whole folder") << Lists {"/"} << QVector<int> {u, u, u, u};
    }

    void checkStatesFromBlockList()
    {
        QFETCH(QStringList, blackList);
        QFETCH(QVector<int>, states);
        // Written before the model exists, because the check states are derived from the list when
        // the rows are made.
        setLists(blackList, {}, {});
        auto model = listedModel();
        const QStringList names {"A", "AB", "Big", "Photos"};
        for (int i = 0; i < names.size(); ++i) {
            const auto idx = child(*model, names.at(i));
            QVERIFY2(idx.isValid(), qPrintable(names.at(i)));
            QCOMPARE(model->data(idx, Qt::CheckStateRole).toInt(), states.at(i));
        }
    }

    void listingErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404: no children, no label") << 404;
        QTest::newRow("500: error label") << 500;
    }

    void listingErrors()
    {
        QFETCH(int, status);
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.pathPattern = QStringLiteral(".*/files/alice/?");
        fault.status = status;
        // The fault stays for as long as the case runs, so a repeated request cannot succeed and
        // hide the state that is looked at.
        fault.count = -1;
        server->addFault(fault);

        FolderStatusModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setAccountState(accountState.data());
        const auto root = model.index(0, 0);
        // Waits for the end of the job and not for _fetched, which stays false when the listing
        // fails with 500.
        QTRY_VERIFY_WITH_TIMEOUT(!model.infoForIndex(root)->_fetchingJob, 30000);
        const auto *info = model.infoForIndex(root);
        if (status == 404) {
            // "Not found" counts as an answer: the folder is taken as listed and empty, so the
            // view shows neither children nor an arrow.
            QVERIFY(info->_fetched);
            QCOMPARE(model.rowCount(root), 0);
            QVERIFY(!model.hasChildren(root));
        } else {
            QVERIFY(!info->_fetched);
            QCOMPARE(model.rowCount(root), 1);
            const auto label = model.index(0, 0, root);
            QCOMPARE(model.classify(label), FolderStatusModel::LabelItem);
            QVERIFY(model.data(label, Qt::DisplayRole)
                        .toString()
                        .startsWith(FolderStatusModel::tr("Error while loading the list of folders from the server.")));
            QVERIFY2(!model.canFetchMore(root), "an error label is not fetched again by itself");
        }
    }

    void undecidedFolders()
    {
        // One entry of each kind: a folder with a row, one a level deeper that has no row yet, and
        // one the server does not have.
        setLists({}, {}, {"Big/", "A/B/", "Gone/"});
        FolderStatusModel model;
        // Both spies are made before the account is set, since the signals come while the first
        // listing is being worked through.
        QSignalSpy expand(&model, &FolderStatusModel::suggestExpand);
        QSignalSpy dirty(&model, &FolderStatusModel::dirtyChanged);
        model.setAccountState(accountState.data());
        QTRY_VERIFY_WITH_TIMEOUT(model.infoForIndex(model.index(0, 0))->_fetched, 30000);

        const auto big = child(model, QStringLiteral("Big"));
        QVERIFY(model.infoForIndex(big)->_isUndecided);
        QCOMPARE(model.data(big, Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        QVERIFY(!model.infoForIndex(child(model, QStringLiteral("AB")))->_isUndecided);
        // A deeper undecided folder asks the view to open its parent.
        QCOMPARE(expand.count(), 1);
        QCOMPARE(expand.first().first().value<QModelIndex>(), child(model, QStringLiteral("A")));
        // An undecided folder the server no longer lists is forgotten.
        QCOMPARE(list(SyncJournalDb::SelectiveSyncUndecidedList), (QStringList {"A/B/", "Big/"}));
        QVERIFY(dirty.count() >= 2);
    }

    void checkBoxesToJournalLists_data()
    {
        QTest::addColumn<QStringList>("black");
        QTest::addColumn<QStringList>("undecided");
        // The first character gives the new state and the rest the path, so "+AB" checks AB. An
        // empty text changes nothing before the lists are applied.
        QTest::addColumn<QString>("toggle"); // "-X" unchecks X, "+X" checks X
        QTest::addColumn<QStringList>("newBlack");
        QTest::addColumn<QStringList>("newWhite");
        QTest::addColumn<bool>("rediscovery");

        QTest::newRow("uncheck A") << Lists {} << Lists {} << "-A" << Lists {"A/"} << Lists {} << true;
        QTest::newRow("check a blocked folder")
            << Lists {"AB/"} << Lists {} << "+AB" << Lists {} << Lists {"AB/"} << true;
        // Big is blocked as well as undecided and stays blocked; Photos is undecided but checked,
        // so applying counts as consent and puts it on the white list. What is synced does not
        // change, and no new discovery is asked for.
        QTest::newRow("no change keeps the list, accepts the undecided")
            << Lists {"Big/"} << Lists {"Big/", "Photos/"} << "" << Lists {"Big/"} << Lists {"Photos/"} << false;
        // A has not been expanded, so there is no row for B. Checking A still has to reach the
        // entry below it, and "A/B/" moves from the block list to the white list.
        QTest::newRow("checking an unlisted parent unblocks below it")
            << Lists {"A/B/"} << Lists {} << "+A" << Lists {} << Lists {"A/B/"} << true;
        // Unchecking Big must not cost the entry "A/B/", for which the model has no row. Rewriting
        // the list from the visible rows alone would lose it.
        QTest::newRow("unlisted deeper entry is kept")
            << Lists {"A/B/"} << Lists {} << "-Big" << Lists {"A/B/", "Big/"} << Lists {} << true;
    }

    void checkBoxesToJournalLists()
    {
        QFETCH(QStringList, black);
        QFETCH(QStringList, undecided);
        QFETCH(QString, toggle);
        QFETCH(QStringList, newBlack);
        QFETCH(QStringList, newWhite);
        QFETCH(bool, rediscovery);
        setLists(black, {}, undecided);
        auto model = listedModel();
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        if (!toggle.isEmpty()) {
            const QString name = toggle.mid(1);
            const auto idx = name.isEmpty() ? model->index(0, 0) : child(*model, name);
            QVERIFY(idx.isValid());
            QSignalSpy dirty(model.get(), &FolderStatusModel::dirtyChanged);
            QVERIFY(model->setData(idx, toggle.startsWith('+') ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
            QVERIFY(model->isDirty());
            QVERIFY(!dirty.isEmpty());
        }
        // Made after the toggle, so what it records comes from applying the lists.
        QSignalSpy queue(&folderMan->scheduler(), &SyncScheduler::scheduleQueueChanged);
        model->slotApplySelectiveSync();
        QCOMPARE(list(SyncJournalDb::SelectiveSyncBlackList), newBlack);
        QCOMPARE(list(SyncJournalDb::SelectiveSyncWhiteList), newWhite);
        QCOMPARE(list(SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        // A request for a new run can show up in three ways: as a change of the queue, as the
        // folder waiting in it, or as a start timer that is running. One of them is enough, and in
        // the row without a change none may be there.
        QCOMPARE(!queue.isEmpty() || folderMan->scheduleQueue().contains(folder) ||
                folderMan->scheduler().isStartTimerActive(),
            rediscovery);
        QVERIFY2(!model->isDirty(), "applying resets the model");
    }

    void failedListingKeepsTheBlockList()
    {
        setLists({"A/", "Big/"}, {}, {});
        // The account's connection checks and the folder's etag polls ask for the root
        // folder too, without its entries (Depth 0): only the model's listing (Depth 1) takes
        // the failure.
        DevServerFault fault;
        fault.verb = "PROPFIND";
        fault.depth = "1";
        fault.pathPattern = QStringLiteral(".*/files/alice/?");
        fault.status = 500;
        // One failure is enough, because the depth restricts the fault to the model's own request;
        // the polls cannot use it up.
        fault.count = 1;
        server->addFault(fault);
        FolderStatusModel model;
        model.setAccountState(accountState.data());
        const auto root = model.index(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT(model.infoForIndex(root)->_hasError, 30000);
        model.slotApplySelectiveSync();
        QCOMPARE(list(SyncJournalDb::SelectiveSyncBlackList), (QStringList {"A/", "Big/"}));

        // A sub-folder whose own listing failed keeps what was blocked below it too.
        setLists({"A/B/"}, {}, {});
        auto listed = listedModel();
        const auto a = child(*listed, QStringLiteral("A"));
        fault.pathPattern = QStringLiteral(".*/files/alice/A/?");
        server->addFault(fault);
        listed->fetchMore(a);
        QTRY_VERIFY_WITH_TIMEOUT(listed->infoForIndex(a)->_hasError, 30000);
        listed->slotApplySelectiveSync();
        QCOMPARE(list(SyncJournalDb::SelectiveSyncBlackList), (QStringList {"A/B/"}));
    }

    void syncAllPendingBigFolders()
    {
        // Big and Photos are blocked because nobody has decided on them yet, AB because the user
        // wanted it so. Accepting the pending folders moves the first two to the white list and
        // must leave AB blocked.
        setLists({"Big/", "Photos/", "AB/"}, {}, {"Big/", "Photos/"});
        auto model = listedModel();
        model->slotSyncAllPendingBigFolders();
        QCOMPARE(list(SyncJournalDb::SelectiveSyncBlackList), QStringList {"AB/"});
        QCOMPARE(list(SyncJournalDb::SelectiveSyncWhiteList), (QStringList {"Big/", "Photos/"}));
        QCOMPARE(list(SyncJournalDb::SelectiveSyncUndecidedList), QStringList());
        QVERIFY(folderMan->scheduleQueue().contains(folder));
    }

    // The selective-sync dialog of the wizards: a failed listing never becomes "sync
    // everything", and an unlisted folder keeps only what was blocked below it.
    void selectiveSyncDialogKeepsTheBlockList_data()
    {
        // 0 stands for no fault at all, so the listing succeeds.
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("listed: A keeps A/B/ only, AB stays blocked") << 0 << Lists {"A/B/", "AB/"};
        QTest::newRow("listing failed: the old list") << 500 << Lists {"A/B/", "AB/"};
    }

    void selectiveSyncDialogKeepsTheBlockList()
    {
        QFETCH(int, status);
        QFETCH(QStringList, expected);
        if (status) {
            DevServerFault fault;
            fault.verb = "PROPFIND";
            fault.depth = "1";
            fault.pathPattern = QStringLiteral(".*/files/alice/?");
            fault.status = status;
            fault.count = -1;
            server->addFault(fault);
        }
        SelectiveSyncDialog dialog(accountState->account(), QString(), {"A/B/", "AB/"});
        // The listing ends through the event loop, which first runs in wait(), so the signal
        // cannot come before the spy is there.
        QSignalSpy done(dialog.widget(), &SelectiveSyncWidget::listingFinished);
        QVERIFY(done.wait(30000));
        auto blackList = dialog.createBlackList();
        blackList.sort();
        QCOMPARE(blackList, expected);
        // After a failed listing the dialog still returns the old list, but it cannot be
        // confirmed.
        QCOMPARE(dialog.okButton()->isEnabled(), status == 0);
        if (status == 0) {
            // Unchecking the top level leaves it partial, every folder blocked.
            auto *top = dialog.widget()->folderTree()->topLevelItem(0);
            top->setCheckState(0, Qt::Unchecked);
            QCOMPARE(top->checkState(0), Qt::PartiallyChecked);
            blackList = dialog.createBlackList();
            blackList.sort();
            // A is now blocked as a whole, so "A/" takes the place of the deeper entry "A/B/" that
            // the dialog was opened with.
            QCOMPARE(blackList, (Lists {"A/", "AB/", "Big/", "Photos/"}));
        }
        // It opens at a size where names and some levels of folders fit, not as a small box
        // of scroll bars: the widget asks for at least 600 x 600, the dialog around it (not
        // the height for its width that the word-wrapped header gives).
        const QSize widgetHint = dialog.widget()->sizeHint();
        QVERIFY2(widgetHint.width() >= 600 && widgetHint.height() >= 600,
            qPrintable(QStringLiteral("%1x%2").arg(widgetHint.width()).arg(widgetHint.height())));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY2(dialog.width() > widgetHint.width() && dialog.height() > widgetHint.height(),
            qPrintable(QStringLiteral("%1x%2").arg(dialog.width()).arg(dialog.height())));
    }

    void progressTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("remoteFolder");
        // Number of files to be deleted; the next column says how many of them are finished.
        QTest::addColumn<int>("deletes");
        QTest::addColumn<int>("done");
        QTest::addColumn<QString>("overall");
        QTest::addColumn<int>("percent");
        QTest::newRow("remote discovery")
            << int(ProgressInfo::Discovering) << "Photos" << 0 << 0
            << FolderStatusModel::tr("Checking for changes in remote \"%1\"").arg("Photos") << 0;
        QTest::newRow("reconcile") << int(ProgressInfo::Reconciling) << "" << 0 << 0
                                   << FolderStatusModel::tr("Reconciling changes") << 0;
        // Deletions transfer no data, so the bar cannot go by bytes. With 1 of 4 files finished it
        // stands at 25 percent.
        QTest::newRow("deletes move the bar by file") << int(ProgressInfo::Propagating) << "" << 4 << 1
                                                      << FolderStatusModel::tr("file %1 of %2").arg(1).arg(4) << 25;
    }

    void progressTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, remoteFolder);
        QFETCH(int, deletes);
        QFETCH(int, done);
        QFETCH(QString, overall);
        QFETCH(int, percent);
        QWidget page;
        // The page has to be visible before progress is sent, because the model drops it for a
        // hidden one; hiddenPageDropsProgress() checks that side.
        page.show();
        auto model = listedModel(&page);
        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Status(status));
        progress._discoveringRemoteFolder = remoteFolder;
        for (int i = 0; i < deletes; ++i) {
            SyncFileItem item;
            item._file = QStringLiteral("gone%1.txt").arg(i);
            item._instruction = DOdadEnums::DODAD_INSTRUCTION_REMOVE;
            item._direction = SyncFileItem::Down;
            // Each item is added to the totals, and the first ones, up to the wanted number, are
            // marked complete as well. For 4 and 1 that makes four files in total with gone0.txt
            // finished.
            progress.adjustTotalsForFile(item);
            if (i < done) {
                progress.setProgressComplete(item);
            }
        }
        // Emitted on the folder's behalf, as no run is started here. The model has dealt with it
        // when emit returns, so its answers can be read at once.
        emit folder->progressInfo(progress);
        const auto root = model->index(0, 0);
        QCOMPARE(model->data(root, FolderStatusModel::OverallSyncStringRole).toString(), overall);
        QCOMPARE(model->data(root, FolderStatusModel::OverallPercentRole).toInt(), percent);
    }

    void hiddenPageDropsProgress()
    {
        QWidget page; // never shown
        // The page is the model's parent, and its visibility decides whether progress is taken in.
        // The same status gives the text "Reconciling changes" in progressTexts(), where the page
        // is shown.
        auto model = listedModel(&page);
        ProgressInfo progress;
        progress.setStatus(ProgressInfo::Reconciling);
        emit folder->progressInfo(progress);
        QCOMPARE(model->data(model->index(0, 0), FolderStatusModel::OverallSyncStringRole).toString(), QString());
    }

    void waitingText()
    {
        QWidget page;
        page.show();
        auto model = listedModel(&page);
        // The folder's result is reset before the change is announced, so that the model finds the
        // waiting state when the signal makes it look.
        folder->resetSyncResultForQueue();
        emit folderMan->folderSyncStateChange(folder);
        QCOMPARE(model->data(model->index(0, 0), FolderStatusModel::OverallSyncStringRole).toString(),
            FolderStatusModel::tr("Waiting …"));
    }
};

// Widgets need a QApplication, which this macro creates because Qt Widgets is in use. The include
// after it brings in the meta-object code of the test class, which is defined in this source file
// and not in a header.
QTEST_MAIN(TestFolderStatusModel)
#include "testfolderstatusmodel.moc"
