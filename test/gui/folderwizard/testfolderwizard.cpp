// The folder wizard against the development server: the local folder page, the lazily
// listed remote tree, typed paths, remote folder creation, refused overlaps, the
// encrypted-folder filter, the results the account page reads, and "Add folder".

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folderwizard/folderwizard.h"
#include "folderwizard/folderwizardlocalpath.h"
#include "folderwizard/folderwizardremotepath.h"
#include "folderwizard/folderwizardselectivesync.h"
#include "guitestfixture.h"
#include "screenshot.h"
#include "settings/accountsettings.h"
#include "testcredentials.h"
#include "vfs.h"
#include "widgets/selectivesyncwidget.h"

#include "testenvironment.h"
#include "ui_folderwizardlocalpath.h"
#include "ui_folderwizardremotepath.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
// markEncrypted() writes this name out again in its credentials, so a change here has to be made
// there too.
const QString user = QStringLiteral("alice");

/// A path pasted into the path line: one user edit.
void pastePath(QLineEdit *entry, const QString &text)
{
    // setText() on its own emits textChanged() but not textEdited(), which QLineEdit keeps for
    // input by the user. The signal is therefore emitted by hand, after the text is in place, so
    // that a slot reading the field sees the new path.
    entry->setText(text);
    emit entry->textEdited(text);
}

// Texts of the direct children in the order the tree holds them, so a comparison checks the
// sorting as well. A null item gives an empty list, which lets a caller pass on the result of a
// search that found nothing.
QStringList childTexts(QTreeWidgetItem *item)
{
    QStringList texts;
    for (int i = 0; item && i < item->childCount(); ++i) {
        texts << item->child(i)->text(0);
    }
    return texts;
}
} // namespace

// The fixture base brings the server, the account state and the folder manager; the members here
// build wizards on top of them. init() and cleanup() run around each data row, so a case starts
// with a fresh server and an empty home folder and need not undo what it did to either.
class TestFolderWizard : public QObject, public World
{
    Q_OBJECT

    // The home folder of this program alone: the default local folder is proposed there.
    static QString homePath() { return TestSupport::programFolder() + QStringLiteral("/home"); }
    // Stands in for the user wherever the code asks a question. A case sets the answer before the
    // click that leads to the question, and afterwards reads from here how many questions came and
    // what they were.
    PromptRecorder prompts;

    AccountPtr account() const { return accountState->account(); }

    // Path part of the user's WebDAV address. The cases append relative names to it without a
    // separator, as in davPath() + "Documents/New", so they count on it ending in a slash.
    QString davPath() const { return server->davUrl(user).path(); }

    // Registers a connection between a folder of that name in the home folder and a server folder,
    // without going through the wizard. The name serves as alias too, so two connections in one
    // case need different names. Callers check the result for null before they go on.
    Folder *addSyncedFolder(const QString &name, const QString &targetPath)
    {
        const QString local = homePath() + QLatin1Char('/') + name;
        QDir().mkpath(local);
        FolderDefinition definition;
        definition.alias = name;
        definition.localPath = FolderDefinition::prepareLocalPath(local);
        definition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
        return folderMan->addFolder(accountState.data(), definition);
    }

    /// A wizard on page 1 with the root listing in.
    std::unique_ptr<FolderWizard> wizardOnRemotePage()
    {
        // The QTest macros leave a function by a plain return, which one with a result cannot use.
        // A step that fails is therefore reported as a null pointer, and each caller checks for it
        // before touching the wizard.
        auto wizard = std::make_unique<FolderWizard>(account());
        // NewLocal does not exist yet, but it lies below the writable home folder. That is enough
        // for page 1 to be complete, as the row "new folder below a writable one" of
        // localPathPage() shows, and so next() can leave the page.
        wizard->setField(QStringLiteral("sourceFolder"), QString(homePath() + QStringLiteral("/NewLocal")));
        wizard->show();
        // Focus reaches the tree when the window becomes active; should that come after
        // the listing, the tree makes its first item current by itself, as a user's
        // focus would. Waiting here keeps every case's start the same.
        if (!QTest::qWaitForWindowActive(wizard.get())) {
            return nullptr;
        }
        // next() stays where it is if the page is not complete or does not validate, and gives no
        // result to tell so. The check of the current page catches that here instead of letting
        // the wait for the tree run out.
        wizard->next();
        if (wizard->currentId() != FolderWizard::Page_Target) {
            return nullptr;
        }
        auto *tree = wizard->remotePathPage()->form().folderTreeWidget;
        // The listing arrives through the event loop, so the root item may still be missing or
        // without children when this is first asked. The test for the item comes first because
        // topLevelItem(0) is null in an empty tree.
        if (!QTest::qWaitFor([&] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() > 0; }, 30000)) {
            return nullptr;
        }
        return wizard;
    }

    /// Marks a server folder end-to-end encrypted the way a client does.
    bool markEncrypted(const QString &path)
    {
        // The request below names the folder by its file id and not by its path, so the folder has
        // to exist on the server already. Without an entry there is no id to send, and the result
        // is false.
        const auto item = server->stat(user, path);
        if (!item) {
            return false;
        }
        QNetworkAccessManager nam;
        QUrl url = server->url();
        url.setPath(QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v1/encrypted/%1").arg(item->fileId));
        QNetworkRequest request(url);
        // This network manager is not the account's and knows nothing of its credentials, so the
        // login goes into the header by hand, in the form "name:password" as Base64 that basic
        // authentication asks for.
        request.setRawHeader("Authorization", "Basic " + QByteArray("alice:pw").toBase64());
        request.setRawHeader("OCS-APIREQUEST", "true");
        auto *reply = nam.put(request, QByteArray());
        // The reply can finish only once the event loop runs, so a spy made here still sees the
        // signal. The result of wait() needs no check: after a timeout the reply has no status
        // attribute, toInt() turns that into 0, and the function returns false.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        finished.wait(30000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status == 200;
    }

private slots:
    // Checks that the HOME set at the end of the file is in effect. When initTestCase() fails,
    // QTest runs none of the cases, so no wizard gets to propose a folder in the real home folder
    // of whoever runs the program.
    void initTestCase()
    {
        // The default local folder is proposed in the home folder: a private one.
        QCOMPARE(QDir::homePath(), homePath());
    }

    void init()
    {
        // The recorder lives as long as the test object, so an answer set by the case before would
        // still be there. This puts the default back.
        prompts.answer(0);
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        // Parents come before their children, since a folder cannot be made inside one that is
        // missing. The names are chosen for the cases: mixed capitals for the sorting, and "Docs"
        // beside "Documents" for comparisons that must not stop at a common beginning.
        for (const char *folder : {"Gamma", "alpha", "Beta", "Documents", "Documents/Reports", "Docs", "Docs/Sub"}) {
            QVERIFY(server->mkdir(user, QString::fromLatin1(folder)));
        }
        connectAccount();
        // With syncing off, the connections that the cases add are registered but not run, so no
        // transfer changes the local folders or the server while a page is being looked at.
        startFolderMan().setSyncEnabled(false);
    }

    void cleanup()
    {
        // The connections go first, as their local folders lie in the home folder that the next
        // line deletes.
        tearDown();
        QDir(homePath()).removeRecursively();
        // The empty folder is made again because HOME still points to it, and the next case
        // expects to create files and folders there.
        QDir().mkpath(homePath());
    }

    void localPathPage_data()
    {
        QTest::addColumn<QString>("path"); // relative to the home folder; "<empty>" for none
        QTest::addColumn<bool>("complete");
        // Carries %1 where the page shows the typed path in native form. For rows without %1,
        // arg() returns the text unchanged and Qt merely prints a note about the missing marker.
        QTest::addColumn<QString>("warning");
        QTest::newRow("emptied field") << "<empty>" << false << "<b>Warning:</b> No valid folder selected!";
        // Neither Fresh nor Deeper exists. The row holds that a path may be missing by more than
        // one level, as long as the nearest folder above it, here the home folder, can be written
        // to.
        QTest::newRow("new folder below a writable one") << "Fresh/Deeper" << true << QString();
        QTest::newRow("inside a synced folder") << "Synced/Inner" << false
                                                << "<b>Warning:</b> The local folder %1 is already contained in a "
                                                   "folder used in a folder sync connection. Please pick another one!";
        QTest::newRow("a file") << "file.txt" << false << "<b>Warning:</b> The selected path is not a folder!";
    }
    void localPathPage()
    {
        QFETCH(QString, path);
        QFETCH(bool, complete);
        QFETCH(QString, warning);
        // Gives the row "inside a synced folder" its conflict: the connection covers Synced in the
        // home folder, and Synced/Inner lies below it. It is added for the other rows too, which
        // shows that it does not disturb unrelated paths.
        QVERIFY(addSyncedFolder(QStringLiteral("Synced"), QStringLiteral("/Docs")));
        QFile file(homePath() + QStringLiteral("/file.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        FolderWizard wizard(account());
        auto *page = wizard.localPathPage();
        // The marker is needed because an empty path in the table would become the home folder
        // followed by a slash, which is an existing folder and not an emptied field.
        const QString typed = path == QLatin1String("<empty>") ? QString() : homePath() + QLatin1Char('/') + path;
        page->form().localFolderLineEdit->setText(QDir::toNativeSeparators(typed));
        QCOMPARE(page->isComplete(), complete);
        // The wizard is not shown in this case, so isVisible() would be false for the label
        // whatever the page did. isHidden() tells whether the label itself was hidden, and that
        // has to agree with the page being complete.
        QCOMPARE(page->form().warnLabel->isHidden(), complete);
        QCOMPARE(page->form().warnLabel->text(), warning.arg(QDir::toNativeSeparators(typed)));
    }

    void defaultLocalFolderAvoidsExistingOnes()
    {
        const QString appName = Theme::instance()->appName();
        // Takes the name the wizard would propose first. With an application name of "App", the
        // folder App exists now, and the proposal has to become App2.
        QVERIFY(QDir().mkpath(homePath() + QLatin1Char('/') + appName));
        FolderWizard wizard(account());
        QCOMPARE(wizard.field(QStringLiteral("sourceFolder")).toString(),
            QDir::toNativeSeparators(homePath() + QLatin1Char('/') + appName + QLatin1Char('2')));
    }

    void cancelledFolderPickerKeepsTheText()
    {
        // An invalid QVariant is the answer of a user who closes the folder picker without
        // choosing.
        prompts.answer(QVariant());
        FolderWizard wizard(account());
        auto *page = wizard.localPathPage();
        const QString before = page->form().localFolderLineEdit->text();
        QSignalSpy completeChanged(page, &QWizardPage::completeChanged);
        page->form().localFolderChooseBtn->click();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().kind, UserPrompt::Kind::ExistingFolder);
        // The page may react after click() has returned. Waiting for its signal makes sure the
        // answer has been dealt with; otherwise the comparison of the text could pass simply
        // because nothing had happened yet.
        QTRY_COMPARE(completeChanged.count(), 1);
        QCOMPARE(page->form().localFolderLineEdit->text(), before);
    }

    void remoteTreeIsSortedAndLazy()
    {
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *tree = page->form().folderTreeWidget;
        QCOMPARE(tree->topLevelItemCount(), 1);
        auto *root = tree->topLevelItem(0);
        QCOMPARE(root->text(0), Theme::instance()->appNameGUI());
        QCOMPARE(root->toolTip(0), QStringLiteral("Choose this to sync the entire account"));
        // The tree's own ordering: by text, capitals first.
        QCOMPARE(childTexts(root), (QStringList {"Beta", "Docs", "Documents", "Gamma", "alpha"}));
        // Nothing deeper is listed before a folder is expanded.
        auto *documents = childItemWithText(root, QStringLiteral("Documents"));
        QCOMPARE(documents->childCount(), 0);
        // By default an item without children shows no arrow. As this one is still unlisted, the
        // policy has to be set, or the user would have nothing to click to open the folder and
        // start its listing.
        QCOMPARE(documents->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
        // No item is current yet, so there is no target to go on with. This relies on
        // wizardOnRemotePage() having waited for the active window before the listing came.
        QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());

        tree->setCurrentItem(root);
        QCOMPARE(page->form().folderEntry->text(), QStringLiteral("/"));
        // The property carries the path in the form used for connections: a leading slash, no
        // trailing one, and "/" alone for the entire account.
        QCOMPARE(wizard->property("targetPath").toString(), QStringLiteral("/"));
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());

        // Expanding the item is what starts the listing of its children; they arrive later through
        // the event loop, hence the wait on the next line.
        documents->setExpanded(true);
        QTRY_COMPARE_WITH_TIMEOUT(childTexts(documents), QStringList {QStringLiteral("Reports")}, 30000);
        tree->setCurrentItem(documents->child(0));
        QCOMPARE(page->form().folderEntry->text(), QStringLiteral("/Documents/Reports"));
        QCOMPARE(wizard->property("targetPath").toString(), QStringLiteral("/Documents/Reports"));
    }

    void typedPaths()
    {
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *tree = page->form().folderTreeWidget;
        auto *entry = page->form().folderEntry;

        // A folder the tree knows is selected at once, without a listing.
        pastePath(entry, QStringLiteral("Documents"));
        QVERIFY(tree->currentItem());
        QCOMPARE(tree->currentItem()->text(0), QStringLiteral("Documents"));
        QCOMPARE(entry->text(), QStringLiteral("/Documents"));
        QVERIFY(!page->typedPathTimer().isActive());

        // One it does not know clears the selection and is listed after the delay.
        pastePath(entry, QStringLiteral("/Documents/Reports/"));
        QVERIFY(!tree->currentItem());
        // While the path is being looked up there is no current item, so Next has to be off;
        // otherwise the user could go on with a folder that nobody has found on the server.
        QVERIFY(!wizard->button(QWizard::NextButton)->isEnabled());
        QVERIFY(page->typedPathTimer().isActive());
        QTRY_VERIFY_WITH_TIMEOUT(tree->currentItem(), 30000);
        // Items keep their path in Qt::UserRole without a slash at either end, unlike the entry
        // field and the wizard's property, which start with one.
        QCOMPARE(tree->currentItem()->data(0, Qt::UserRole).toString(), QStringLiteral("Documents/Reports"));
        QCOMPARE(wizard->property("targetPath").toString(), QStringLiteral("/Documents/Reports"));
        QVERIFY(page->form().warnFrame->isHidden());

        // A listing that fails other than with "not found" is shown.
        DevServerFault fault;
        // The folder Missing does not exist, and without the fault the server would answer "not
        // found". Status 500 makes the lookup fail in the way the page has to report, and the
        // count of -1 keeps the fault from running out after one request.
        fault.verb = "PROPFIND";
        fault.pathPattern = QStringLiteral(".*/Gamma/Missing/?");
        fault.status = 500;
        fault.count = -1;
        server->addFault(fault);
        pastePath(entry, QStringLiteral("/Gamma/Missing"));
        QTRY_VERIFY_WITH_TIMEOUT(page->form().warnFrame->isVisible(), 30000);
        QVERIFY2(page->form().warnLabel->text().startsWith(QStringLiteral("Failed to list a folder. Error: ")),
            qPrintable(page->form().warnLabel->text()));
        // The current item has to stay empty after the failure, so that the folder selected before
        // is not taken for the one that was typed.
        QVERIFY(!tree->currentItem());
    }

    void createRemoteFolder_data()
    {
        // The new folder goes below the selected item: "/" with the name New gives "New", and
        // "Documents" gives "Documents/New". The second column is relative to the user's files,
        // with no leading slash, as the server's stat() takes it.
        QTest::addColumn<QString>("selected"); // path of the selected item; "/" for the root
        QTest::addColumn<QString>("created");
        QTest::newRow("below the root") << "/"
                                        << "New";
        QTest::newRow("below a folder") << "Documents"
                                        << "Documents/New";
    }
    void createRemoteFolder()
    {
        QFETCH(QString, selected);
        QFETCH(QString, created);
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *tree = page->form().folderTreeWidget;
        auto *root = tree->topLevelItem(0);
        // The search covers the direct children of the root, so a path in the first column can
        // name just one level.
        tree->setCurrentItem(selected == QLatin1String("/") ? root : childItemWithText(root, selected));

        // The question is for a name, so the answer is a text here and not the number of a button.
        prompts.answer(QStringLiteral("New"));
        page->form().addFolderButton->click();
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts.first().title, QStringLiteral("Create Remote Folder"));
        // There are two steps to wait for: the server has the folder first, and then the page gets
        // an item for it and makes that current. The server is asked directly, so this does not
        // depend on what the page believes.
        QTRY_VERIFY_WITH_TIMEOUT(server->stat(user, created).has_value(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            tree->currentItem() && tree->currentItem()->data(0, Qt::UserRole).toString() == created, 30000);
        QCOMPARE(page->form().folderEntry->text(), QLatin1Char('/') + created);
        QCOMPARE(wizard->property("targetPath").toString(), QLatin1Char('/') + created);
        // The label that carries warnings is used for the good news too, so its text has to be
        // compared and not just its visibility.
        QCOMPARE(page->form().warnLabel->text(),
            QStringLiteral("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
        // The log shows that the folder came from a MKCOL request at exactly the expected address.
        // A request for another path would leave the flag false even if a folder of that name
        // turned up.
        bool mkcolSent = false;
        for (const auto &record : server->requestLog()) {
            mkcolSent |= record.method == "MKCOL" && record.path == davPath() + created;
        }
        QVERIFY(mkcolSent);
    }

    void createRemoteFolderRefusesPaths_data()
    {
        QTest::addColumn<QString>("name");
        // The answer has to be a single name. Appended to the parent's address, ".." would mean
        // the folder above, "../../bob" would resolve two levels above the user's files, and "a/b"
        // would name a folder inside another one.
        QTest::newRow("parent") << "..";
        QTest::newRow("climbing") << "../../bob";
        QTest::newRow("nested") << "a/b";
    }
    void createRemoteFolderRefusesPaths()
    {
        QFETCH(QString, name);
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        // Drops the requests sent while the wizard was being opened, so that the loop below looks
        // at what the refused name led to.
        server->clearRequestLog();
        prompts.answer(name);
        page->form().addFolderButton->click();
        // The warning is awaited before the log is read. A loop that ran straight after the click
        // would find no MKCOL even if the page were about to send one.
        QTRY_VERIFY(page->form().warnFrame->isVisible());
        for (const auto &record : server->requestLog()) {
            QVERIFY2(record.method != "MKCOL", qPrintable(record.path));
        }
    }

    // A server folder a connection of the account already syncs, or one above or below
    // it: the page warns and the user may go on; a folder the connection above leaves out
    // by selective sync is said to be synced only once.
    void overlapsWarn_data()
    {
        QTest::addColumn<QString>("synced"); // the first connection's server folder
        // Entries are relative to the server folder of the first connection and end in a slash, as
        // the journal keeps them.
        QTest::addColumn<QStringList>("unticked"); // its selective sync's black list
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("warning"); // part of the warning; empty for none
        QTest::addColumn<bool>("leftOut"); // the warning says the first one leaves it out
        QTest::newRow("same folder") << "/Docs" << QStringList() << "/Docs"
                                     << "This folder is already being synced." << false;
        // The folder already synced is shown with a trailing slash and the typed one without, so
        // both forms occur in the expected texts.
        QTest::newRow("below it") << "/Docs" << QStringList() << "/Docs/Sub"
                                  << "You are already syncing <i>/Docs/</i>, which is a parent folder of "
                                     "<i>/Docs/Sub</i>."
                                  << false;
        QTest::newRow("the root") << "/Docs" << QStringList() << "/"
                                  << "You are already syncing <i>/Docs/</i>, which is a subfolder of <i>/</i>."
                                  << false;
        // "/Doc" is how "/Docs" begins, but neither folder contains the other. With a slash at the
        // end, "/Docs/" no longer starts with "/Doc/", which is the difference the page has to
        // see.
        QTest::newRow("a name that only starts alike") << "/Docs" << QStringList() << "/Doc" << QString() << false;
        QTest::newRow("inside the whole account") << "/" << QStringList() << "/Documents/Reports"
                                                  << "which is a parent folder of <i>/Documents/Reports</i>" << false;
        QTest::newRow("unticked in the whole account") << "/" << QStringList {"Documents/"} << "/Documents"
                                                       << "which is a parent folder of <i>/Documents</i>" << true;
        // The black list names Documents and not Reports. "Documents/Reports/" starts with
        // "Documents/", so the typed folder is left out along with its parent.
        QTest::newRow("below an unticked folder") << "/" << QStringList {"Documents/"} << "/Documents/Reports"
                                                  << "leaves <i>/Documents/Reports</i> out by selective sync" << true;
        // "Docs/" does not start with "Documents/", so the connection above does sync this folder,
        // and the text must not claim that it is left out.
        QTest::newRow("a sibling of an unticked folder") << "/" << QStringList {"Documents/"} << "/Docs"
                                                         << "which is a parent folder of <i>/Docs</i>" << false;
    }
    void overlapsWarn()
    {
        QFETCH(QString, synced);
        QFETCH(QStringList, unticked);
        QFETCH(QString, typed);
        QFETCH(QString, warning);
        QFETCH(bool, leftOut);
        // Made here and not in init(), because remoteTreeIsSortedAndLazy() compares the complete
        // list of top-level folders and would find one too many.
        QVERIFY(server->mkdir(user, QStringLiteral("Doc")));
        auto *first = addSyncedFolder(QStringLiteral("Synced"), synced);
        QVERIFY(first);
        // The list is stored before the wizard opens, so it is in place when the page compares the
        // typed path with the connection.
        first->journalDb().setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, unticked);
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *entry = page->form().folderEntry;
        pastePath(entry, typed);
        // "/Docs" is known from the first listing, while "/Docs/Sub" needs one of its own after
        // the delay. The wait covers both kinds of row.
        QTRY_VERIFY_WITH_TIMEOUT(page->form().folderTreeWidget->currentItem(), 30000);
        QVERIFY(page->isComplete());
        QVERIFY(wizard->button(QWizard::NextButton)->isEnabled());
        QCOMPARE(page->form().warnFrame->isVisible(), !warning.isEmpty());
        const QString text = page->form().warnLabel->text();
        // The table holds just a part of some texts, hence contains(). An empty part is contained
        // in whatever text there is, so for the row without a warning it is the visibility check
        // above that decides.
        QVERIFY2(text.contains(warning), qPrintable(text));
        QCOMPARE(text.contains(QStringLiteral("so no file is synced twice")), leftOut);
        // The user goes on: the next page, and the folder is added where the wizard says.
        wizard->next();
        QCOMPARE(wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        // The folder manager has to accept the second connection even when both use the same
        // server folder, as in the first row; otherwise the page would let the user go on to
        // something that then fails.
        QVERIFY(addSyncedFolder(QStringLiteral("Second"), wizard->property("targetPath").toString()));
        QCOMPARE(folderMan->map().size(), 2);
        folderMan->unloadAndDeleteAllFolders();
    }

    void encryptedFoldersAreFilteredByWholeNames()
    {
        // The account connected in init() and read its capabilities before this announcement. They
        // are set on the account by hand below, so that client and server agree without a new
        // connection.
        server->announceEndToEndEncryption(QStringLiteral("2.0"));
        // What the server's capabilities request now answers.
        auto capabilities = server->capabilities().toVariantMap();
        capabilities.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap {{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        account()->setCapabilities(capabilities);
        // Without this check the case could end in a misleading way: if the account did not see
        // the capability, the failure would show up later as a fault of the filter.
        QVERIFY(account()->capabilities().clientSideEncryptionAvailable());
        // The two names differ by one letter at the end. A filter comparing mere beginnings of
        // paths would hide Vaults together with Vault.
        QVERIFY(server->mkdir(user, QStringLiteral("Documents/Vault")));
        QVERIFY(server->mkdir(user, QStringLiteral("Documents/Vaults")));
        QVERIFY(markEncrypted(QStringLiteral("Documents/Vault")));
        QVERIFY(server->mkdir(user, QStringLiteral("Documents/Vault/Sub")));

        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *documents =
            childItemWithText(page->form().folderTreeWidget->topLevelItem(0), QStringLiteral("Documents"));
        // Listing Documents is what reports Vault as encrypted. Once Vaults has appeared the same
        // listing has been worked through, so the checks after the wait can look at both folders.
        documents->setExpanded(true);
        QTRY_VERIFY_WITH_TIMEOUT(childItemWithText(documents, QStringLiteral("Vaults")), 30000);
        QCOMPARE(page->encryptedPaths(), QStringList {QStringLiteral("Documents/Vault")});
        QCOMPARE(childTexts(documents), (QStringList {"Reports", "Vaults"}));

        // A listing that reports what lies below the encrypted folder adds nothing of it.
        const QString base = davPath();
        // Feeds the page a listing made up here, with full server paths as a real one has.
        // "Documents/Vault/Sub/" starts with "Documents/Vault/" and is dropped;
        // "Documents/Vaults/Sub/" has an 's' where the slash would be and is added. Page and test
        // share a thread, so the slot has run when the call returns. The parentheses around the
        // list keep its commas from splitting the macro's arguments.
        QMetaObject::invokeMethod(page, "slotUpdateDirectories",
            Q_ARG(QStringList,
                (QStringList {
                    base + "Documents/Vault/", base + "Documents/Vault/Sub/", base + "Documents/Vaults/Sub/"})));
        QCOMPARE(childTexts(documents), (QStringList {"Reports", "Vaults"}));
        QCOMPARE(childTexts(childItemWithText(documents, QStringLiteral("Vaults"))), QStringList {"Sub"});

        // A refresh forgets them until the next listing reports them again.
        page->form().refreshButton->click();
        // No event loop runs between the click and this check, so no new listing can have filled
        // the list again.
        QVERIFY(page->encryptedPaths().isEmpty());

        // A typed path reports them too: typing the encrypted folder never selects it.
        pastePath(page->form().folderEntry, QStringLiteral("/Documents/Vault"));
        QTRY_COMPARE_WITH_TIMEOUT(page->encryptedPaths(), QStringList {QStringLiteral("Documents/Vault")}, 30000);
        QVERIFY(!page->form().folderTreeWidget->currentItem());
    }

    void hostileListingNamesAreIgnored()
    {
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *page = wizard->remotePathPage();
        auto *root = page->form().folderTreeWidget->topLevelItem(0);
        const QStringList before = childTexts(root);
        const QString base = davPath();
        // Four entries that must not become items: one that climbs out of the user's files, one
        // with an empty component, one from another user's files that does not begin with
        // davPath(), and one with a "." component. The children of the root have to read the same
        // as before.
        QMetaObject::invokeMethod(page, "slotUpdateDirectories",
            Q_ARG(QStringList,
                (QStringList {base + "../bob/", base + "a//b/", "/remote.php/dav/files/bob/Secret/", base + "./x/"})));
        QCOMPARE(childTexts(root), before);
    }

    void selectiveSyncResults()
    {
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *tree = wizard->remotePathPage()->form().folderTreeWidget;
        // The chosen folder becomes the top of the tree on the next page, so paths there are
        // relative to it. That is why the black list at the end reads "Reports/" and not
        // "Documents/Reports/".
        tree->setCurrentItem(childItemWithText(tree->topLevelItem(0), QStringLiteral("Documents")));
        wizard->next();
        QCOMPARE(wizard->currentId(), int(FolderWizard::Page_SelectiveSync));
        auto *page = wizard->selectiveSyncPage();
        auto *selective = page->selectiveSync();
        // Room for long names and a few levels of folders, in the page as in the dialog.
        const QSize hint = selective->sizeHint();
        QVERIFY2(hint.width() >= 600 && hint.height() >= 600,
            qPrintable(QStringLiteral("%1 x %2").arg(hint.width()).arg(hint.height())));
        // Until the listing is in, the top-level item has no child to uncheck.
        QTRY_VERIFY_WITH_TIMEOUT(selective->isListed(), 30000);
        auto *reports = selective->folderTree()->topLevelItem(0)->child(0);
        QVERIFY(reports);
        reports->setCheckState(0, Qt::Unchecked);
        // The box exists just where virtual files are offered. It has to be off, because with
        // virtual files the wizard reports no black list, as virtualFilesChoice() checks.
        if (auto *box = page->virtualFilesCheckBox()) {
            box->setChecked(false);
        }
        QSignalSpy accepted(wizard.get(), &QDialog::accepted);
        wizard->button(QWizard::FinishButton)->click();
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(wizard->property("selectiveSyncBlackList").toStringList(), QStringList {QStringLiteral("Reports/")});
        QCOMPARE(wizard->property("useVirtualFiles").toBool(), false);
    }

    void virtualFilesChoice()
    {
        auto wizard = wizardOnRemotePage();
        QVERIFY(wizard);
        auto *tree = wizard->remotePathPage()->form().folderTreeWidget;
        tree->setCurrentItem(tree->topLevelItem(0));
        wizard->next();
        auto *box = wizard->selectiveSyncPage()->virtualFilesCheckBox();
        if (!box) {
            QSKIP("virtual files are not offered on this system");
        }
        // Starts from a known state whatever the default is. setChecked() does not emit clicked(),
        // while click() below acts like the user and brings up the question.
        box->setChecked(false);
        // Refused: the box is unchecked again and selective sync stays usable.
        prompts.answer(1);
        box->click();
        QCOMPARE(prompts.size(), 1);
        QVERIFY(!box->isChecked());
        QVERIFY(wizard->selectiveSyncPage()->selectiveSync()->isEnabled());
        // Confirmed: the wizard reports virtual files and no black list at all.
        prompts.answer(0);
        box->click();
        QVERIFY(box->isChecked());
        QVERIFY(!wizard->selectiveSyncPage()->selectiveSync()->isEnabled());
        QSignalSpy accepted(wizard.get(), &QDialog::accepted);
        wizard->button(QWizard::FinishButton)->click();
        QCOMPARE(accepted.count(), 1);
        // The property has to be invalid and not an empty list, since a valid empty list would
        // read as a choice in which nothing is left out.
        QVERIFY(!wizard->property("selectiveSyncBlackList").isValid());
        QCOMPARE(wizard->property("useVirtualFiles").toBool(), true);
    }

    // Virtual files that are experimental here are offered only where the settings say so;
    // until then the page tells how to say so.
    void experimentalVirtualFilesNeedTheSetting()
    {
        // The case needs a mode that exists but counts as experimental. With none at all there is
        // nothing to offer, and the Windows mode is offered without the setting.
        if (bestAvailableVfsMode() == Vfs::Off || bestAvailableVfsMode() == Vfs::WindowsCfApi) {
            QSKIP("virtual files are either not there or not experimental on this system");
        }
        const auto hintOf = [](FolderWizard &wizard) {
            return wizard.selectiveSyncPage()->findChild<QLabel *>(QStringLiteral("virtualFilesHint"));
        };
        {
            // The wizard is confined to this block because the page decides what to offer while it
            // is built. A second wizard is needed to see the changed setting.
            FolderWizard wizard(account());
            QVERIFY(!wizard.selectiveSyncPage()->virtualFilesCheckBox());
            auto *hint = hintOf(wizard);
            QVERIFY(hint);
            QVERIFY2(hint->text().contains(QStringLiteral("\"showExperimentalOptions=true\" to the [General] section "
                                                          "of %1")
                                               .arg(ConfigFile().configFile())),
                qPrintable(hint->text()));
        }
        {
            // Leaving the block destroys the QSettings object, which writes the value to the file
            // before the next wizard reads it. A key without a group lands in the [General]
            // section of an INI file, which is the place the hint names.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("showExperimentalOptions"), true);
        }
        FolderWizard wizard(account());
        QVERIFY(wizard.selectiveSyncPage()->virtualFilesCheckBox());
        QVERIFY(!hintOf(wizard));
        // Takes the key out again, so that the cases after this one start without it.
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).remove(QStringLiteral("showExperimentalOptions"));
    }

    void addFolderOnTheAccountPageUsesTheWizard()
    {
        AccountSettings page(accountState.data());
        // Called by name through the meta-object, the way the page's own action would reach the
        // slot. The page creates the wizard as its child and gives no pointer to it, so
        // findChild() has to fetch it.
        QVERIFY(QMetaObject::invokeMethod(&page, "slotAddFolder"));
        auto *wizard = page.findChild<FolderWizard *>();
        QVERIFY(wizard);
        QVERIFY(wizard->isVisible());
        const QString local = homePath() + QStringLiteral("/FromWizard");
        wizard->setField(QStringLiteral("sourceFolder"), QDir::toNativeSeparators(local));
        wizard->next();
        auto *tree = wizard->remotePathPage()->form().folderTreeWidget;
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() > 0, 30000);
        tree->setCurrentItem(childItemWithText(tree->topLevelItem(0), QStringLiteral("Gamma")));
        wizard->next();
        if (auto *box = wizard->selectiveSyncPage()->virtualFilesCheckBox()) {
            box->setChecked(false);
        }
        QTRY_VERIFY_WITH_TIMEOUT(wizard->selectiveSyncPage()->selectiveSync()->isListed(), 30000);
        wizard->button(QWizard::FinishButton)->click();
        // The wizard is gone only after the event loop has run, so the check is repeated. Its end
        // also marks the point from which the page has taken over the results.
        QTRY_VERIFY(!page.findChild<FolderWizard *>());
        Folder *added = nullptr;
        // Found by its server path, so the result does not depend on the alias the page chose for
        // the connection.
        for (auto *folder : folderMan->map()) {
            if (folder->remotePath() == QLatin1String("/Gamma")) {
                added = folder;
            }
        }
        QVERIFY(added);
        QCOMPARE(added->cleanPath(), local);
        // The folder did not exist when it was entered on page 1, so it was made when the wizard's
        // results were put to use.
        QVERIFY(QFileInfo(local).isDir());
    }

    void screenshots()
    {
        if (!GuiTest::drawsOnXServer()) {
            QSKIP("screenshots are taken under Xvfb by testfolderwizard_screenshots");
        }
        // The connection on /Docs is there for the second picture: selecting Docs makes the remote
        // page show its warning about a folder that is already synced.
        QVERIFY(addSyncedFolder(QStringLiteral("Synced"), QStringLiteral("/Docs")));
        FolderWizard wizard(account());
        wizard.resize(640, 480);
        wizard.show();
        QVERIFY(QTest::qWaitForWindowExposed(&wizard));
        QVERIFY(GuiTest::saveScreenshot(&wizard, QStringLiteral("folderwizard-local")));
        wizard.next();
        auto *tree = wizard.remotePathPage()->form().folderTreeWidget;
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() > 0, 30000);
        tree->setCurrentItem(childItemWithText(tree->topLevelItem(0), QStringLiteral("Docs")));
        QVERIFY(GuiTest::saveScreenshot(&wizard, QStringLiteral("folderwizard-remote")));
        // The selection moves on to a folder without an overlap before the last page, which then
        // shows the contents of Documents.
        tree->setCurrentItem(childItemWithText(tree->topLevelItem(0), QStringLiteral("Documents")));
        wizard.next();
        QTRY_VERIFY_WITH_TIMEOUT(wizard.selectiveSyncPage()->selectiveSync()->isListed(), 30000);
        QVERIFY(GuiTest::saveScreenshot(&wizard, QStringLiteral("folderwizard-selectivesync")));
    }
};

// Sets HOME for this program alone, and has to take effect before the cases ask for
// QDir::homePath(); initTestCase() checks that it did. The folder is made first so that HOME names
// one that exists. The path repeats the class's private homePath(), and the two have to stay the
// same.
DRAVIK_TEST_ENVIRONMENT({
    QDir().mkpath(TestSupport::programFolder() + QStringLiteral("/home"));
    qputenv("HOME", QFile::encodeName(TestSupport::programFolder() + QStringLiteral("/home")));
})

QTEST_MAIN(TestFolderWizard)
#include "testfolderwizard.moc"
