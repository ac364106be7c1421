// Server text in the Qt Widgets windows, as the real boxes and pages show it: plain text
// (a name holding markup shows as it is), links that open only when they are http or
// https, the program's own markup drawn as markup, and no character that reorders what
// the user reads.

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "base/userprompt.h"
#include "devserver.h"
#include "dialogs/conflictdialog.h"
#include "encryption/clientsideencryption.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "settings/accountencryptionpanel.h"
#include "settings/accountsettings.h"
#include "socketapi/socketapi.h"
#include "tray/notificationbody.h"
#include "utility.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>

#include <functional>
#include <memory>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
// Shared by the tests that set up an account and the one that makes a folder on the server under
// this name.
const QString user = QStringLiteral("alice");

/// A link that fills the middle of the box, so that a click there lands on it.
QString wideLink(const QString &href)
{
    // 600 characters wrap over many lines, so the label's centre falls on link text and not on a
    // margin. Both arguments are filled in one pass, so a percent sign in the address is not taken
    // for a place marker.
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(href, QStringLiteral("X ").repeated(300));
}

/// What the user reads in `label`: the text as it is, or drawn from its markup.
QString shownText(const QLabel *label)
{
    // With AutoText a QLabel guesses from the text itself, so the same guess is made here.
    // "<b>Read</b>" comes back as "Read" when drawn as markup and unchanged when the label is
    // plain.
    const bool rich = label->textFormat() == Qt::RichText ||
        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
}

/// Whether `label` would show a live link to a `file:` address.
bool showsFileLink(const QLabel *label)
{
    const bool rich = label->textFormat() == Qt::RichText ||
        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return false;
    // The markup is parsed and its fragments, runs of one character format, are searched for
    // anchors. A plain search for "file:" would also hit an escaped tag, which the user only sees
    // as text.
    QTextDocument document;
    document.setHtml(label->text());
    for (auto block = document.begin(); block != document.end(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const auto format = fragment.fragment().charFormat();
            if (format.isAnchor() && format.anchorHref().startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
                return true;
        }
    }
    return false;
}
} // namespace

/// Records what reaches the desktop's own link handler, past the program's seam.
class DesktopLinks : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the name "open" given in initTestCase, so it must stay a slot
    // of that name taking one QUrl.
    void open(const QUrl &url) { opened << url; }
};

// Feeds markup, links and direction controls through message boxes, the account page and the
// conflict dialog, then checks what is drawn and where clicks end up. A link can land in two
// recorders: _opened takes what goes through OpenExternal, _desktop what reaches QDesktopServices
// directly. Tests of modal boxes call whenBoxShows first and only then trigger the box, because
// its timer does the inspecting and closing while the box is up. The values it copies out are
// checked afterwards.
class TestServerText : public QObject
{
    Q_OBJECT

    DesktopLinks _desktop;
    QList<QUrl> _opened;

    /// Runs `inspect` on the next message box once it shows, then closes it with the
    /// button whose text is `answer` (or by closing it).
    static void whenBoxShows(std::function<void(QMessageBox *)> inspect, const QString &answer = QString())
    {
        auto *timer = new QTimer;
        timer->setInterval(10);
        // A timer keeps firing inside the event loop of a modal box, where the test itself may be
        // blocked. The callback and answer are captured by value because this function returns
        // first. The callbacks passed in hold references to the test's locals, so a test must wait
        // for its box before it returns.
        QObject::connect(timer, &QTimer::timeout, timer, [timer, inspect, answer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            // Stopped before the inspection because clickMiddle processes events, which could fire
            // the timer again and inspect the same box twice. deleteLater is used since the
            // timer's own handler is still running.
            timer->stop();
            timer->deleteLater();
            inspect(box);
            for (auto *button : box->findChildren<QPushButton *>()) {
                if (!answer.isEmpty() && button->text() == answer) {
                    button->click();
                    // Returns at once, as the click may already have closed the box. If no button
                    // has exactly this text, the box is closed below instead.
                    return;
                }
            }
            box->close();
        });
        timer->start();
    }

    // QMessageBox has no accessor for its text label, so it is found by the object name Qt gives
    // it.
    static QLabel *boxLabel(QMessageBox *box) { return box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")); }

    /// A press and release in the middle of the label, as a user clicks.
    static void clickMiddle(QLabel *label)
    {
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
        // Lets anything the click has queued arrive before the caller goes on to close the box.
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        // With a handler for each scheme, a link that gets past OpenExternal is recorded and not
        // launched on the machine running the test.
        for (const char *scheme : {"file", "smb", "https", "http"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &_desktop, "open");
        OpenExternal::setHandler([this](const QUrl &url) {
            _opened << url;
            return true;
        });
    }

    void init()
    {
        // Both recorders last for the whole run, and several tests require them to be empty.
        _opened.clear();
        _desktop.opened.clear();
        // Without a prompt handler the requests end in real message boxes, which the tests look
        // for.
        UserPrompt::setHandler({});
    }

    // The handler captures this object, so it is dropped before the object goes away.
    void cleanupTestCase() { OpenExternal::setHandler({}); }

    void boxesShowServerTextAsPlainText()
    {
        const QString name = wideLink(QStringLiteral("file:///etc/passwd"));
        QString shown;
        QString title;
        Qt::TextFormat format = Qt::AutoText;
        // A failed QVERIFY in here leaves only the lambda. The format then keeps its starting
        // value, AutoText, and the comparison after the box has closed fails too.
        whenBoxShows([&](QMessageBox *box) {
            auto *label = boxLabel(box);
            QVERIFY(label);
            format = label->textFormat();
            shown = shownText(label);
            title = box->windowTitle();
            clickMiddle(label);
        });
        bool closed = false;
        UserPrompt::open(
            UserPrompt::message(UserPrompt::Kind::Critical, QStringLiteral("Failed to encrypt \u202Egnp.exe"),
                QStringLiteral("The account %1 does not have end-to-end encryption configured.\n\u202Egnp.exe")
                    .arg(name)),
            this, [&closed](const QVariant &) { closed = true; });
        // Runs the event loop until the prompt reports its result; by then the timer has filled
        // the locals it refers to.
        QTRY_VERIFY(closed);
        QCOMPARE(format, Qt::PlainText);
        QVERIFY2(shown.contains(QStringLiteral("<a href=\"file:///etc/passwd\">")), qPrintable(shown));
        // The line break directly before "gnp.exe" shows that U+202E was taken out while the
        // newline next to it was kept.
        QVERIFY2(shown.contains(QStringLiteral("\ngnp.exe")), qPrintable(shown));
        QCOMPARE(title, QStringLiteral("Failed to encrypt gnp.exe"));
        QVERIFY(_desktop.opened.isEmpty());
        QVERIFY(_opened.isEmpty());
    }

    // The box for news from the background (it returns at once) is plain text too.
    void backgroundNoticesShowServerTextAsPlainText()
    {
        // This call does not wait for an answer, so the box can be looked up right after it and no
        // timer is needed.
        UserPrompt::notify(UserPrompt::Kind::Warning, QStringLiteral("App password not revoked \u202Egnp.exe"),
            QStringLiteral("The account <b>R&D</b> was removed.\n\u202Egnp.exe"));
        QMessageBox *box = nullptr;
        for (auto *widget : QApplication::topLevelWidgets()) {
            // Only a visible box counts; a hidden one may still be among the top-level widgets.
            if (auto *candidate = qobject_cast<QMessageBox *>(widget); candidate && candidate->isVisible())
                box = candidate;
        }
        QVERIFY(box);
        auto *label = boxLabel(box);
        QVERIFY(label);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Tags and the ampersand come through unchanged, neither drawn nor escaped to "&amp;".
        // Only the override character is gone.
        QCOMPARE(label->text(), QStringLiteral("The account <b>R&D</b> was removed.\ngnp.exe"));
        QCOMPARE(box->windowTitle(), QStringLiteral("App password not revoked gnp.exe"));
        box->close();
    }

    void linksOfTheProgramsOwnMarkupOpenOnlyOnTheWeb_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("opens");
        QTest::newRow("local file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("network share") << QStringLiteral("smb://host/share") << false;
        QTest::newRow("web page") << QStringLiteral("https://docs.example.org/help") << true;
    }
    void linksOfTheProgramsOwnMarkupOpenOnlyOnTheWeb()
    {
        QFETCH(QString, href);
        QFETCH(bool, opens);
        QString shown;
        whenBoxShows([&](QMessageBox *box) {
            auto *label = boxLabel(box);
            QVERIFY(label);
            shown = shownText(label);
            clickMiddle(label);
        });
        UserPrompt::Request request;
        request.kind = UserPrompt::Kind::Information;
        request.title = QStringLiteral("Help");
        request.text = QStringLiteral("<b>Read</b> ") + wideLink(href);
        // Asking for rich text marks the text as the program's own. The links in it then become
        // live, which is what makes the click below a real test.
        request.textFormat = Qt::RichText;
        bool closed = false;
        UserPrompt::open(request, this, [&closed](const QVariant &) { closed = true; });
        QTRY_VERIFY(closed);
        // The program's own markup is drawn as markup.
        QVERIFY2(!shown.contains(QStringLiteral("<b>")), qPrintable(shown));
        // Holds for the https row too: an allowed link must arrive in _opened and never directly
        // at the desktop.
        QVERIFY2(_desktop.opened.isEmpty(), "a link went past the program's own seam");
        // For the https row the list must hold that one address, so a link opened twice fails as
        // well. The file and smb rows must leave it empty.
        QCOMPARE(_opened, opens ? QList<QUrl> {QUrl(href)} : QList<QUrl>());
    }

    void encryptErrorShowsTheDisplayNameAsText()
    {
        World world;
        QVERIFY(world.startServer(nullptr));
        auto account = AccountManager::createAccount();
        account->setUrl(world.server->url());
        account->setDavUser(user);
        account->setCredentials(new TestCredentials(user, QStringLiteral("pw")));
        // The hostile name is in place before the account is registered, so whatever reads it
        // later sees the link.
        account->setDavDisplayName(wideLink(QStringLiteral("file:///etc/passwd")));
        world.registerAccount(account)->setState(AccountState::Connected);
        SocketApi &socketApi = world.startSocketApi();
        QVERIFY(socketApi.isListening());
        FolderMan &folderMan = *world.folderMan;
        Folder *folder = world.addFolder();
        QVERIFY(folder);
        QVERIFY(QDir().mkpath(folder->cleanPath() + QStringLiteral("/Secret")));

        // Starts as AutoText, so the wait below can only end once the box has been inspected and
        // found plain.
        Qt::TextFormat format = Qt::AutoText;
        whenBoxShows([&](QMessageBox *box) {
            auto *label = boxLabel(box);
            QVERIFY(label);
            format = label->textFormat();
            clickMiddle(label);
        });
        // The command is invoked by name with no listener, as there is no client to answer. The
        // argument types must match the slot's, or invokeMethod returns false.
        QVERIFY(QMetaObject::invokeMethod(&socketApi, "command_ENCRYPT",
            Q_ARG(QString, folder->cleanPath() + QStringLiteral("/Secret")), Q_ARG(TBK::SocketListener *, nullptr)));
        QTRY_VERIFY(format == Qt::PlainText);
        QVERIFY2(_desktop.opened.isEmpty(), "the display name's link was opened");
        QVERIFY(_opened.isEmpty());
        // Done while world still exists, since the folder manager belongs to it.
        folderMan.unloadAndDeleteAllFolders();
    }

    void encryptConfirmationDrawsItsOwnMarkup()
    {
        World world;
        QVERIFY(world.startServer(nullptr));
        const AccountPtr account = world.connectAccount()->account();
        world.startSocketApi();
        Folder *folder = world.addFolder();
        QVERIFY(folder);
        FolderMan &folderMan = *world.folderMan;
        // The folder is made on the server and then synced, so the client knows it from a
        // successful run before the question about it is asked.
        QVERIFY(world.server->mkdir(user, QStringLiteral("Secret")));
        QVERIFY(runFolderOnce(folderMan, folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        // Any non-empty text will do, as the question is answered with no. It is cleared again at
        // the end.
        account->e2e()->mnemonic = QStringLiteral("only for the question");

        AccountSettings page(world.accountState.data());
        // Filled by hand and passed by pointer, so it must outlive the box; the wait below keeps
        // it in scope. The path ends in a slash, the name does not.
        FolderStatusModel::SubFolderInfo info;
        info._folder = folder;
        info._path = QStringLiteral("Secret/");
        info._name = QStringLiteral("Secret");
        QString shown;
        QString question;
        whenBoxShows(
            [&](QMessageBox *box) {
                auto *label = boxLabel(box);
                auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
                QVERIFY(label && informative);
                question = shownText(label);
                shown = shownText(informative);
            },
            QStringLiteral("Do not encrypt folder"));
        page.encryptionPanel()->markSubfolderEncrypted(&info);
        // The question is the box's text, what it does its informative text.
        QTRY_COMPARE(question, QStringLiteral("End-to-end Encryption"));
        QVERIFY2(shown.contains(QStringLiteral("This process is not reversible")), qPrintable(shown));
        // shownText has already drawn any markup, so a "<" still there means a tag reached the
        // user as text.
        QVERIFY2(!shown.contains(QLatin1Char('<')), qPrintable(shown));
        account->e2e()->mnemonic.clear();
        folderMan.unloadAndDeleteAllFolders();
    }

    void accountPageShowsServerTextAsText()
    {
        // The server names the user, and its version, with a link in each.
        World world;
        QVERIFY(world.startServer(nullptr));
        auto account = devServerAccount(*world.server, user);
        // One name carries both dangers, a link and an override, so the loop below can check each
        // label for both.
        account->setDavDisplayName(QStringLiteral("<a href=\"file:///etc/passwd\">Alice</a> \u202Egnp.exe"));
        account->setServerVersion(QStringLiteral("1.0 <a href='file:///etc/shadow'>update</a>"));
        // Makes sure the made-up version counts as unsupported before the page is built from it.
        QVERIFY(account->serverVersionUnsupported());
        world.connectAccount(account);
        world.startSocketApi();
        AccountSettings page(world.accountState.data());
        // Called directly so that the labels are filled now, without waiting for a state change.
        page.slotAccountStateChanged();

        int withServerText = 0;
        for (const auto *label : page.findChildren<QLabel *>()) {
            // Both links point below /etc/, so this picks out the labels that carry the name or
            // the version, whether escaped or not.
            if (!label->text().contains(QStringLiteral("/etc/")))
                continue;
            ++withServerText;
            // The tag may be there to read; only a live file link fails.
            QVERIFY2(!showsFileLink(label), qPrintable(label->objectName() + QStringLiteral(": ") + label->text()));
            QVERIFY2(!label->text().contains(QChar(0x202E)), qPrintable(label->objectName()));
        }
        // Without this count the loop would pass on a page that shows neither text.
        QVERIFY2(withServerText > 0, "the page shows the server's words somewhere");
    }

    void namesLoseTheirBidiControls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("right-to-left override") << QStringLiteral("\u202Egnp.exe") << QStringLiteral("gnp.exe");
        // Each control is removed where it stands and the letters around it keep their order, so
        // five letters with four controls between them give "abcde".
        QTest::newRow("embeddings and pop")
            << QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De") << QStringLiteral("abcde");
        QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069") << QStringLiteral("abc");
        QTest::newRow("marks") << QStringLiteral("a\u200Eb\u200Fc\u061Cd") << QStringLiteral("abcd");
        // These letters run right to left by their own nature and hold no control character, so
        // the name must come back untouched.
        QTest::newRow("right-to-left script stays")
            << QStringLiteral("\u05E9\u05DC\u05D5\u05DD.txt") << QStringLiteral("\u05E9\u05DC\u05D5\u05DD.txt");
    }
    void namesLoseTheirBidiControls()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // One expected value serves three places: the helper, the notification text and the
        // conflict dialog. A place that skipped the stripping would fail on its own line.
        QCOMPARE(Utility::withoutBidiControls(name), shown);
        QCOMPARE(NotificationBody::text(name, NotificationBody::Format::Plain), shown);
        ConflictDialog dialog;
        dialog.setBaseFilename(name);
        const auto *message = dialog.findChild<QLabel *>(QStringLiteral("conflictMessage"));
        QVERIFY(message);
        // The whole sentence is compared, so a control left anywhere in the label fails. The
        // dialog need not be shown for its label to be set.
        QCOMPARE(message->text(), QStringLiteral("Conflicting versions of %1.").arg(shown));
    }
};

QTEST_MAIN(TestServerText)
#include "testservertext.moc"
