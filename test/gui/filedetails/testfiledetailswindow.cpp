#include "sharingfixture.h"
#include "testenvironment.h"

#include "activityhandler.h"
#include "base/trayimagesource.h"

#include "filedetails/filedetailsopener.h"
#include "filedetails/sharemodel.h"
#include "quicktestmain.h"
#include "screenshot.h"
#include "sharing/sharemanager.h"
#include "syncjournalfilerecord.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace TBK;

namespace {
// Every QML warning while a window is made or shown fails the test.
QStringList qmlWarnings;
QtMessageHandler previousHandler = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool fromQml = QByteArray(context.category ? context.category : "").startsWith("qml") ||
        message.contains(QLatin1String("qrc:/qml/")) || message.contains(QLatin1String(".qml:"));
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml)
        qmlWarnings.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}

QQuickItem *findItem(QObject *root, const QString &objectName)
{
    return root->findChild<QQuickItem *>(objectName);
}

// Along the visual tree: a view's delegates have no QObject parent.
void visualItems(QQuickItem *item, const QString &objectName, QList<QQuickItem *> *found)
{
    if (item->objectName() == objectName)
        found->append(item);
    const auto children = item->childItems();
    for (auto *child : children)
        visualItems(child, objectName, found);
}

// Why @p item draws no picture: empty when one of its visible images, or itself, has
// loaded a picture that is not empty.
QString whyNoPicture(QQuickItem *item)
{
    QList<QQuickItem *> items {item};
    QStringList seen;
    while (!items.isEmpty()) {
        QQuickItem *next = items.takeFirst();
        items << next->childItems();
        if (!next->inherits("QQuickImage") || !next->isVisible())
            continue;
        const QString source = next->property("source").toUrl().toString();
        if (next->property("status").toInt() == 1 && next->property("implicitWidth").toReal() > 0)
            return QString();
        seen << source + QStringLiteral(" (status %1)").arg(next->property("status").toInt());
    }
    return item->objectName() + QStringLiteral(" draws no picture; images: ") + seen.join(QStringLiteral(", "));
}

// The visible rows of the window's activity list.
QList<QQuickItem *> activityRows(QQuickWindow *window)
{
    QList<QQuickItem *> titles;
    visualItems(window->contentItem(), QStringLiteral("activityTextTitle"), &titles);
    QList<QQuickItem *> rows;
    for (auto *title : titles) {
        QQuickItem *row = title;
        while (row && !row->inherits("QQuickItemDelegate"))
            row = row->parentItem();
        if (row && row->isVisible())
            rows << row;
    }
    return rows;
}

QString textOf(QQuickItem *row, const QString &objectName)
{
    QList<QQuickItem *> found;
    visualItems(row, objectName, &found);
    return found.isEmpty() || !found.first()->isVisible() ? QString() : found.first()->property("text").toString();
}
} // namespace

/// The file-details window, loaded from the program's resources against the development
/// server: it must load without a QML warning, show the header, the tabs and the shares,
/// and one window serves one file.
class TestFileDetailsWindow : public QObject
{
    Q_OBJECT

    SharingFixture f;

    void makeShares()
    {
        ShareManager manager(f.accountState->account());
        QSignalSpy linkCreated(&manager, &ShareManager::linkShareCreated);
        manager.createLinkShare(QStringLiteral("/Docs/a.txt"), QString(), QString());
        QVERIFY(linkCreated.wait(30000));
        QSignalSpy created(&manager, &ShareManager::shareCreated);
        manager.createShare(QStringLiteral("/Docs/a.txt"), Share::TypeUser, QStringLiteral("bob"));
        QVERIFY(created.wait(30000));
    }

    // The window's share list, once the shares are there.
    QQuickItem *loadedShareList(QQuickWindow *window, int rows)
    {
        QQuickItem *list = nullptr;
        if (!QTest::qWaitFor(
                [&] {
                    list = findItem(window, QStringLiteral("shareList"));
                    return list && list->property("count").toInt() == rows;
                },
                30000)) {
            return nullptr;
        }
        return list;
    }

    // The window of @p path (below the folder) opened on its sharing page; null when none
    // opens.
    QQuickWindow *openSharing(FileDetailsOpener &opener, const QString &path)
    {
        return opener.open(f.localPath(path), FileDetailsOpener::Page::Sharing) ? opener.window(f.localPath(path))
                                                                                : nullptr;
    }

    // The details page of a share, opened from the last share row's "more" button: the
    // window's page stack once the page is shown; null when it is not.
    QQuickItem *openShareDetailsPage(QQuickWindow *window)
    {
        QQuickItem *more = nullptr;
        const bool found = QTest::qWaitFor(
            [&] {
                QList<QQuickItem *> buttons;
                visualItems(window->contentItem(), QStringLiteral("moreButton"), &buttons);
                for (auto *button : buttons) {
                    if (button->isVisible())
                        more = button;
                }
                return more != nullptr;
            },
            30000);
        QQuickItem *stack = findItem(window, QStringLiteral("fileDetailsView"));
        if (!found || !stack || !QMetaObject::invokeMethod(more, "clicked"))
            return nullptr;
        const bool shown = QTest::qWaitFor(
            [stack] { return stack->property("depth").toInt() == 2 && !stack->property("busy").toBool(); }, 30000);
        return shown ? stack : nullptr;
    }

private slots:
    void initTestCase()
    {
        previousHandler = qInstallMessageHandler(collectWarnings);
        TamberlyGui::registerQmlTypes();
    }

    void init()
    {
        qmlWarnings.clear();
        f.registerWithManager = true;
        QVERIFY(f.setUp());
        QVERIFY(f.addRecord(QStringLiteral("Docs"), true, "00000010abc"));
        QVERIFY(f.addRecord(QStringLiteral("Docs/a.txt"), false));
        QVERIFY(f.server->setFileTags(SharingFixture::user(), QStringLiteral("Docs/a.txt"),
            {QStringLiteral("draft"), QStringLiteral("team"), QStringLiteral("2024"), QStringLiteral("review")}));
    }

    void cleanup()
    {
        f.tearDown();
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

    void windowLoadsWithoutWarnings()
    {
        makeShares();
        FileDetailsOpener opener;
        QVERIFY(opener.open(f.localPath(QStringLiteral("Docs/a.txt")), FileDetailsOpener::Page::Sharing));
        QQuickWindow *window = opener.window(f.localPath(QStringLiteral("Docs/a.txt")));
        QVERIFY(window);
        QVERIFY2(window->title().startsWith(QStringLiteral("File details of a.txt · ")), qPrintable(window->title()));
        // Placeholder-free: a link, a user share and the internal link.
        QVERIFY(loadedShareList(window, 3));

        // A second request for the same file raises the same window.
        QVERIFY(opener.open(f.localPath(QStringLiteral("Docs/a.txt")), FileDetailsOpener::Page::Activity));
        QCOMPARE(opener.window(f.localPath(QStringLiteral("Docs/a.txt"))), window);

        // A file outside every synced folder gets no window.
        QVERIFY(!opener.open(QDir::tempPath() + QStringLiteral("/elsewhere.txt"), FileDetailsOpener::Page::Activity));

        // The details page of a share opens over the list and closes again.
        QVERIFY(opener.open(f.localPath(QStringLiteral("Docs/a.txt")), FileDetailsOpener::Page::Sharing));
        QQuickItem *stack = openShareDetailsPage(window);
        QVERIFY(stack);
        QVERIFY(QMetaObject::invokeMethod(stack, "popToFirstPage"));
        QTRY_COMPARE_WITH_TIMEOUT(stack->property("depth").toInt(), 1, 30000);
    }

    void titleShowsTheNameAsItIs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("place of the second value") << QStringLiteral("we%2ird.txt");
        QTest::newRow("place of the first value") << QStringLiteral("%1 and %2.txt");
    }

    // A file's name holds what it likes; the title shows it, not what fills its places.
    void titleShowsTheNameAsItIs()
    {
        QFETCH(QString, name);
        const QString relative = QStringLiteral("Docs/") + name;
        QVERIFY(f.addRecord(relative, false));
        FileDetailsOpener opener;
        QVERIFY(opener.open(f.localPath(relative), FileDetailsOpener::Page::Activity));
        QQuickWindow *window = opener.window(f.localPath(relative));
        QVERIFY(window);
        QCOMPARE(
            window->title(), QStringLiteral("File details of %1 · %2").arg(name, QGuiApplication::applicationName()));
    }

    void shareRowsCarryTheirImages()
    {
        // A user's row shows the recipient's avatar from the account's server; a link's
        // row the share type's icon. Each loads: an icon missing from the program's
        // resources or a provider missing from the window's engine would leave it empty.
        makeShares();
        FileDetailsOpener opener;
        QQuickWindow *window = openSharing(opener, QStringLiteral("Docs/a.txt"));
        QVERIFY(window);
        QVERIFY(loadedShareList(window, 3));

        const auto sources = [&](const QString &name) {
            QList<QQuickItem *> images;
            visualItems(window->contentItem(), name, &images);
            QStringList found;
            for (auto *image : images) {
                if (!image->property("source").toUrl().isEmpty())
                    found << image->property("source").toUrl().toString();
            }
            found.sort();
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(sources(QStringLiteral("shareTypeIcon")),
            (QStringList {QStringLiteral("image://svgimage-custom-color/external.svg/white"),
                QStringLiteral("image://svgimage-custom-color/public.svg/white")}),
            30000);
        const QString avatar = TrayImageSource::url(
            {f.server->url().resolved(QUrl(QStringLiteral("remote.php/dav/avatars/bob/64.png"))).toString()});
        QCOMPARE(sources(QStringLiteral("shareAvatar")), QStringList {avatar});

        // Each of them has loaded (Image.Ready), and is not empty.
        QList<QQuickItem *> images;
        for (const auto &name : {QStringLiteral("shareTypeIcon"), QStringLiteral("shareAvatar")})
            visualItems(window->contentItem(), name, &images);
        for (auto *image : images) {
            if (image->property("source").toUrl().isEmpty())
                continue;
            QTRY_VERIFY2_WITH_TIMEOUT(image->property("status").toInt() == 1,
                qPrintable(image->property("source").toString() + QStringLiteral(" did not load")), 30000);
            QVERIFY2(image->property("implicitWidth").toReal() > 0,
                qPrintable(image->property("source").toString() + QStringLiteral(" is empty")));
        }
    }

    // The tray opens the window through its one owner and, on a click of its icon, raises
    // it while it shows; a window the user closed is not raised, and goes.
    void trayOpensAndRaisesTheOneWindow()
    {
        FileDetailsOpener opener;
        auto *tray = Systray::instance();
        tray->setFileDetailsOpener(&opener);
        auto forget = qScopeGuard([tray] { tray->setFileDetailsOpener(nullptr); });
        const QString path = f.localPath(QStringLiteral("Docs/a.txt"));
        QVERIFY(!tray->raiseDialogs());

        tray->createShareDialog(path);
        QPointer<QQuickWindow> window = opener.window(path);
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QQuickItem *pages = findItem(window, QStringLiteral("fileDetailsSwipeView"));
        QVERIFY(pages);
        QTRY_COMPARE(pages->property("currentIndex").toInt(), 1);
        tray->createFileActivityDialog(path);
        QCOMPARE(opener.window(path), window.data());
        QTRY_COMPARE(pages->property("currentIndex").toInt(), 0);
        QVERIFY(tray->raiseDialogs());
        QVERIFY(window->isVisible());

        // The file goes while its window is open: the header follows, and the window is
        // still the one raised.
        QQuickItem *size = findItem(window, QStringLiteral("fileDetailsSizeAndAge"));
        QVERIFY(size);
        QVERIFY(!size->property("text").toString().startsWith(QStringLiteral("0 bytes")));
        QVERIFY(QFile::remove(path));
        QTRY_VERIFY_WITH_TIMEOUT(size->property("text").toString().startsWith(QStringLiteral("0 bytes")), 30000);
        QVERIFY(tray->raiseDialogs());

        window->close();
        QVERIFY(!tray->raiseDialogs());
        QTRY_VERIFY(!window);
        QVERIFY(!tray->raiseDialogs());
    }

    // The user left a share's details page open and closed the window: the next request
    // for the file, from the tray, makes a new window on the asked page, and the closed
    // one goes.
    void closedWindowIsMadeAnewAtTheNextRequest()
    {
        makeShares();
        FileDetailsOpener opener;
        auto *tray = Systray::instance();
        tray->setFileDetailsOpener(&opener);
        auto forget = qScopeGuard([tray] { tray->setFileDetailsOpener(nullptr); });
        const QString path = f.localPath(QStringLiteral("Docs/a.txt"));
        tray->createShareDialog(path);
        QPointer<QQuickWindow> closed = opener.window(path);
        QVERIFY(closed);
        QVERIFY(loadedShareList(closed, 3));
        QVERIFY(openShareDetailsPage(closed));
        closed->close();
        QVERIFY(!closed->isVisible());

        // A request that comes while a window is still being made waits for it.
        tray->createShareDialog(path);
        QPointer<QQuickWindow> window;
        QTRY_VERIFY((window = opener.window(path)));
        QVERIFY2(window != closed, "the closed window came back");
        QVERIFY(window->isVisible());
        QQuickItem *stack = findItem(window, QStringLiteral("fileDetailsView"));
        QVERIFY(stack);
        QCOMPARE(stack->property("depth").toInt(), 1);
        QQuickItem *pages = findItem(window, QStringLiteral("fileDetailsSwipeView"));
        QVERIFY(pages);
        QTRY_COMPARE(pages->property("currentIndex").toInt(), 1);
        QVERIFY(loadedShareList(window, 3));
        QTRY_VERIFY(!closed);

        // Closed again, it is not raised by a click on the tray icon; a request for the
        // activity makes it anew on that page.
        window->close();
        QVERIFY(!tray->raiseDialogs());
        tray->createFileActivityDialog(path);
        QTRY_VERIFY(opener.window(path));
        QVERIFY(opener.window(path)->isVisible());
        pages = findItem(opener.window(path), QStringLiteral("fileDetailsSwipeView"));
        QVERIFY(pages);
        QCOMPARE(pages->property("currentIndex").toInt(), 0);
        QTRY_VERIFY(!window);
    }

    // The header shows the file's own icon, the close button and the tabs theirs: pictures
    // that loaded, no letters standing in for them.
    void headerAndTabsDrawTheirIcons()
    {
        FileDetailsOpener opener;
        const QString path = f.localPath(QStringLiteral("Docs/a.txt"));
        QVERIFY(opener.open(path, FileDetailsOpener::Page::Activity));
        QQuickWindow *window = opener.window(path);
        QVERIFY(window);
        // As in the tray's drawer, where the view has a close button.
        QQuickItem *view = findItem(window, QStringLiteral("fileDetailsView"));
        QVERIFY(view);
        view->setProperty("showCloseButton", true);

        QQuickItem *fileIcon = findItem(window, QStringLiteral("fileDetailsFileIcon"));
        QVERIFY(fileIcon);
        QVERIFY2(fileIcon->property("source").toString().startsWith(QStringLiteral("image://tray-image-provider/")),
            qPrintable(fileIcon->property("source").toString()));
        QQuickItem *closeButton = findItem(window, QStringLiteral("fileDetailsCloseButton"));
        QVERIFY(closeButton && closeButton->isVisible());
        QCOMPARE(closeButton->property("text").toString(), QString());
        QList<QQuickItem *> pictures {fileIcon, closeButton};
        visualItems(window->contentItem(), QStringLiteral("tabIcon"), &pictures);
        QCOMPARE(pictures.size(), 4);
        for (auto *item : pictures)
            QTRY_VERIFY2_WITH_TIMEOUT(whyNoPicture(item).isEmpty(), qPrintable(whyNoPicture(item)), 30000);
    }

    // Tags are the server's: the tool tip of the tags beyond the third shows them as
    // written, never as markup (which would, for one, load a picture from anywhere).
    void overflowTagsShowAsWritten()
    {
        const QString marked = QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\"><b>review</b>");
        QVERIFY(f.server->setFileTags(SharingFixture::user(), QStringLiteral("Docs/a.txt"),
            {QStringLiteral("draft"), QStringLiteral("team"), QStringLiteral("2024"), marked}));
        FileDetailsOpener opener;
        const QString path = f.localPath(QStringLiteral("Docs/a.txt"));
        QVERIFY(opener.open(path, FileDetailsOpener::Page::Activity));
        QQuickWindow *window = opener.window(path);
        QVERIFY(window);
        QQuickItem *overflow = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (overflow = findItem(window, QStringLiteral("overflowTag"))) && overflow->isVisible(), 30000);
        QCOMPARE(overflow->property("text").toString(), QStringLiteral("+1"));

        // The user's pointer rests on it.
        QTest::mouseMove(
            window, overflow->mapToScene(QPointF(overflow->width() / 2, overflow->height() / 2)).toPoint());
        QQuickItem *shown = nullptr;
        const auto findShown = [&] {
            QList<QQuickItem *> items {window->contentItem()};
            while (!items.isEmpty()) {
                QQuickItem *item = items.takeFirst();
                items << item->childItems();
                if (item->inherits("QQuickText") && item->isVisible() && item->property("text").toString() == marked)
                    shown = item;
            }
            return shown != nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(findShown(), 30000);
        QCOMPARE(shown->property("textFormat").toInt(), int(Qt::PlainText));
    }

    // The activity page is the tray's activity list: each activity with its icon, its
    // folder and its time as the tray words it ("3d"), not the server's timestamp.
    void activityPageShowsTheFilesActivitiesAsTheTrayDoes()
    {
        const auto item = f.server->stat(SharingFixture::user(), QStringLiteral("Docs/a.txt"));
        QVERIFY(item);
        QVERIFY(f.addRecord(QStringLiteral("Docs/a.txt"), false, QByteArray::number(item->fileId) + "oc"));
        f.server->activityApp().addFileActivity(SharingFixture::user(), QStringLiteral("file_changed"),
            QStringLiteral("Docs/a.txt"), QDateTime::currentDateTimeUtc().addDays(-3), item->fileId);
        // The server's subject loses its bidirectional controls, which could show it reordered.
        QVERIFY(f.server->addFileActivity(
            SharingFixture::user(), QStringLiteral("Docs/a.txt"), QStringLiteral("You changed a.txt\u202Egnp.exe")));
        // Another file's activity is not this file's.
        f.server->activityApp().addFileActivity(SharingFixture::user(), QStringLiteral("file_created"),
            QStringLiteral("Docs/b.txt"), QDateTime::currentDateTimeUtc(), item->fileId + 1000);

        FileDetailsOpener opener;
        const QString path = f.localPath(QStringLiteral("Docs/a.txt"));
        QVERIFY(opener.open(path, FileDetailsOpener::Page::Activity));
        QQuickWindow *window = opener.window(path);
        QVERIFY(window);
        QTRY_COMPARE_WITH_TIMEOUT(activityRows(window).size(), 2, 30000);
        QStringList titles;
        for (auto *row : activityRows(window))
            titles << textOf(row, QStringLiteral("activityTextTitle"));
        titles.sort();
        QCOMPARE(
            titles, (QStringList {QStringLiteral("You changed a.txt"), QStringLiteral("You changed a.txtgnp.exe")}));
        QQuickItem *row = nullptr;
        for (auto *candidate : activityRows(window)) {
            if (textOf(candidate, QStringLiteral("activityTextTitle")) == QLatin1String("You changed a.txt"))
                row = candidate;
        }
        QVERIFY(row);
        QCOMPARE(textOf(row, QStringLiteral("activityTextDateTime")), QStringLiteral("3d"));
        QCOMPARE(textOf(row, QStringLiteral("activityTextLocation")), QStringLiteral("In Docs"));
        QList<QQuickItem *> icons;
        visualItems(row, QStringLiteral("activityIcon"), &icons);
        QCOMPARE(icons.size(), 1);
        QTRY_VERIFY2_WITH_TIMEOUT(
            whyNoPicture(icons.first()).isEmpty(), qPrintable(whyNoPicture(icons.first())), 30000);
    }

    // While the shares load, the search field is only waiting: it says what it is for, not
    // that sharing is refused. Refused (in an encrypted folder), it names the item's kind.
    void searchFieldSaysWhySharingWaits_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("file, loading") << QStringLiteral("Docs/a.txt") << false
                                       << QStringLiteral("Search for users or groups…");
        QTest::newRow("folder, loading") << QStringLiteral("Docs/Sub") << false
                                         << QStringLiteral("Search for users or groups…");
        QTest::newRow("encrypted file") << QStringLiteral("Docs/a.txt") << true
                                        << QStringLiteral("Sharing is not available for this file");
        QTest::newRow("encrypted folder")
            << QStringLiteral("Docs/Sub") << true << QStringLiteral("Sharing is not available for this folder");
    }

    void searchFieldSaysWhySharingWaits()
    {
        QFETCH(QString, path);
        QFETCH(bool, encrypted);
        QFETCH(QString, placeholder);
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        record._type = path.endsWith(QLatin1String(".txt")) ? DOdadEnums::ItemTypeFile : DOdadEnums::ItemTypeDirectory;
        record._fileId = "00000077enc";
        record._etag = "etag";
        record._modtime = 1;
        record._remotePerm = RemotePermissions::fromDbValue("RDNVWCK");
        if (encrypted) {
            record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
            record._e2eMangledName = "mangled";
        }
        QVERIFY(f.folder->journalDb().setFileRecord(record));
        // The shares are held back until the field has been looked at.
        DevServerFault held;
        held.verb = "GET";
        held.pathPattern = QStringLiteral(".*/files_sharing/api/v1/shares.*");
        held.count = -1;
        held.delayMs = 600000;
        f.server->addFault(held);
        auto release = qScopeGuard([this] { f.server->clearFaults(); });

        FileDetailsOpener opener;
        QQuickWindow *window = openSharing(opener, path);
        QVERIFY(window);
        QQuickItem *field = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (field = findItem(window, QStringLiteral("shareeSearchField"))) && field->isVisible(), 30000);
        QTRY_VERIFY(!field->isEnabled());
        QTRY_COMPARE(field->property("placeholderText").toString(), placeholder);
        if (!encrypted) {
            // Loaded: the field takes a search.
            f.server->clearFaults();
            QTRY_VERIFY_WITH_TIMEOUT(field->isEnabled(), 30000);
            QCOMPARE(field->property("placeholderText").toString(), placeholder);
        }
    }

    // The suggestions show whenever the search has found rows: also after the field lost
    // the keyboard, and for a text put there without it; an emptied field closes them.
    void suggestionsShowWheneverThereAreRows()
    {
        FileDetailsOpener opener;
        QQuickWindow *window = openSharing(opener, QStringLiteral("Docs/a.txt"));
        QVERIFY(window);
        QQuickItem *field = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (field = findItem(window, QStringLiteral("shareeSearchField"))) && field->isEnabled(), 30000);
        QObject *suggestions = window->findChild<QObject *>(QStringLiteral("shareeListView"));
        QVERIFY(suggestions);
        const auto shown = [suggestions] { return suggestions->property("opened").toBool(); };

        field->forceActiveFocus();
        QTest::keyClick(window, Qt::Key_B);
        QTest::keyClick(window, Qt::Key_O);
        QTRY_VERIFY_WITH_TIMEOUT(shown(), 30000);
        // The user moves on with Tab.
        QTest::keyClick(window, Qt::Key_Tab);
        QTRY_VERIFY(!field->hasActiveFocus());
        QVERIFY2(shown(), "the suggestions went with the keyboard");

        field->setProperty("text", QString());
        QTRY_VERIFY(!shown());
        field->setProperty("text", QStringLiteral("an"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(), 30000);
    }

    // The busy indicator of a change still pending covers the box of its check box or
    // radio button, never the label beside it.
    void pendingIndicatorsLeaveTheLabelsReadable()
    {
        makeShares();
        FileDetailsOpener opener;
        QQuickWindow *window = openSharing(opener, QStringLiteral("Docs/a.txt"));
        QVERIFY(window);
        QVERIFY(loadedShareList(window, 3));
        QQuickItem *stack = openShareDetailsPage(window);
        QVERIFY(stack);

        QList<QQuickItem *> indicators;
        visualItems(window->contentItem(), QStringLiteral("pendingIndicator"), &indicators);
        const auto sceneRect = [](QQuickItem *item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        int checked = 0;
        for (auto *pending : indicators) {
            QQuickItem *control = pending->parentItem();
            if (!control->isVisible())
                continue;
            auto *box = control->property("indicator").value<QQuickItem *>();
            auto *label = control->property("contentItem").value<QQuickItem *>();
            QVERIFY(box && label);
            const QString name = control->property("text").toString();
            // The label item spans the control; its text starts after its own padding.
            const QRectF text = sceneRect(label).adjusted(
                label->property("leftPadding").toReal(), 0, -label->property("rightPadding").toReal(), 0);
            QVERIFY2(!sceneRect(pending).intersects(text),
                qPrintable(name + QStringLiteral(": the indicator covers the label")));
            QVERIFY2(sceneRect(box).contains(sceneRect(pending).center()),
                qPrintable(name + QStringLiteral(": the indicator is not on the box")));
            QVERIFY2(pending->height() > 0, qPrintable(name));
            ++checked;
        }
        QVERIFY2(checked >= 3, qPrintable(QString::number(checked)));
    }

    // Drawn by a real X server, for the README's gallery.
    void screenshot()
    {
        if (!GuiTest::drawsOnXServer())
            QSKIP("screenshots are taken under Xvfb by testfiledetailswindow_screenshots");
        // The file's record names its server id: its activities (the shares made, an
        // earlier change) show on the activity page.
        const auto item = f.server->stat(SharingFixture::user(), QStringLiteral("Docs/a.txt"));
        QVERIFY(item);
        QVERIFY(f.addRecord(QStringLiteral("Docs/a.txt"), false, QByteArray::number(item->fileId) + "oc"));
        f.server->activityApp().addFileActivity(SharingFixture::user(), QStringLiteral("file_changed"),
            QStringLiteral("Docs/a.txt"), QDateTime::currentDateTimeUtc().addDays(-3), item->fileId);
        makeShares();
        FileDetailsOpener opener;
        QVERIFY(opener.open(f.localPath(QStringLiteral("Docs/a.txt")), FileDetailsOpener::Page::Sharing));
        QQuickWindow *window = opener.window(f.localPath(QStringLiteral("Docs/a.txt")));
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(loadedShareList(window, 3));
        // The busy layer goes once the list settled.
        QVERIFY(QTest::qWaitFor([&] { return findItem(window, QStringLiteral("shareList"))->isEnabled(); }, 30000));
        // The page has swiped in once the sharing page stands at the window's left edge.
        QQuickItem *shareView = findItem(window, QStringLiteral("shareView"));
        QVERIFY(shareView);
        QVERIFY(QTest::qWaitFor([&] { return qAbs(shareView->mapToScene(QPointF(0, 0)).x()) < 0.5; }, 30000));
        // The avatars and icons arrive before the picture is taken.
        QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(window), 0, 30000);
        QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("file-details-sharing")));

        // The activity page, once it has slid in with the activities and their icons.
        QVERIFY(opener.open(f.localPath(QStringLiteral("Docs/a.txt")), FileDetailsOpener::Page::Activity));
        QTRY_COMPARE_WITH_TIMEOUT(activityRows(window).size(), 3, 30000);
        QQuickItem *activityView = findItem(window, QStringLiteral("fileActivityView"));
        QVERIFY(activityView);
        QVERIFY(QTest::qWaitFor([&] { return qAbs(activityView->mapToScene(QPointF(0, 0)).x()) < 0.5; }, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(window), 0, 30000);
        QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("file-details-activity")));
    }
};

// Drawn in software, as the program draws its windows.
DRAVIK_TEST_ENVIRONMENT(qputenv("QT_QUICK_BACKEND", "software"))

QTEST_MAIN(TestFileDetailsWindow)
#include "testfiledetailswindow.moc"
