// The tray's unified search against the development server: the pause in typing before
// a search, the blocks in provider order, the load-more rule, errors, what a click on a
// result opens (never a path outside the synced folder), the icon rule, and the search
// view's displays loaded offscreen without a single QML warning.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/openexternal.h"
#include "base/trayimagesource.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "quicktestmain.h"
#include "screenshot.h"
#include "searchhandler.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"
#include "tray/svgimageprovider.h"
#include "tray/tamberlygui.h"
#include "tray/trayimageprovider.h"
#include "tray/unifiedsearchresultslistmodel.h"
#include "tray/user.h"
#include "tray/usermodel.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QIcon>
#include <QJsonArray>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickImageResponse>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace TBK;
using Model = UnifiedSearchResultsListModel;

namespace {
// The account whose files the mkdir and putFile calls below create on the development server.
const QString user = QStringLiteral("alice");

// Builds one search result as the server would send it. Without a resourceUrl the link is
// server-relative and made from the title, so "ab 1" links to "/index.php/x/ab 1". The thumbnail
// is empty and the icon is "icon-folder", so such a row falls back to the theme's folder icon.
QJsonObject entry(const QString &title, const QString &resourceUrl = QString(), const QString &subline = QString())
{
    return QJsonObject {{QStringLiteral("title"), title}, {QStringLiteral("subline"), subline},
        {QStringLiteral("resourceUrl"), resourceUrl.isEmpty() ? QStringLiteral("/index.php/x/") + title : resourceUrl},
        {QStringLiteral("thumbnailUrl"), QString()}, {QStringLiteral("icon"), QStringLiteral("icon-folder")},
        {QStringLiteral("rounded"), false}};
}

// Numbers the titles from 1, so entries("ab", 2) gives "ab 1" and "ab 2". The prefix stands in
// every title, which lets a test search for the prefix and expect the whole list.
QJsonArray entries(const QString &prefix, int count)
{
    QJsonArray list;
    for (int i = 1; i <= count; ++i)
        list.append(entry(QStringLiteral("%1 %2").arg(prefix).arg(i)));
    return list;
}

// The page size of 5 is what the tests count with when they don't pass their own: a provider with
// 12 entries then shows 5 rows and a load-more row, and its second page starts at cursor 5.
SearchHandler::Provider provider(
    const QString &id, const QString &name, int order, const QJsonArray &list = {}, int pageSize = 5)
{
    SearchHandler::Provider p;
    p.id = id;
    p.name = name;
    p.order = order;
    p.pageSize = pageSize;
    // A value that is not a JSON object becomes an empty object here, so a list may hold malformed
    // entries on purpose.
    for (const auto &e : list)
        p.entries.append(e.toObject());
    return p;
}

// What the rows show, one "provider:title" or "provider:more" per row.
QStringList rows(const Model &model)
{
    // The load-more row is recognised by its type and printed as "more" whatever its title holds,
    // so two Files rows and a trigger read "Files:ab 1", "Files:ab 2", "Files:more".
    QStringList result;
    for (const auto &r : model.results()) {
        result << r.providerName + QLatin1Char(':') +
                (r.type == UnifiedSearchResult::FetchMoreTrigger ? QStringLiteral("more") : r.title);
    }
    return result;
}

// The debounce's pause, ended at once rather than waited for.
void endPause(Model &model)
{
    // A failed QVERIFY only leaves this helper, not the test that called it; the test is marked as
    // failed but runs on.
    QVERIFY(model.searchTermEditingFinishedTimer()->isActive());
    // QTimer's timeout is a private signal that outside code cannot emit, so it is called by name
    // through the meta-object. The direct connection makes the call happen before this returns,
    // and callers check the model's state right afterwards.
    QVERIFY(QMetaObject::invokeMethod(model.searchTermEditingFinishedTimer(), "timeout", Qt::DirectConnection));
}

// The items below `item` (itself included) whose QML type is `type`.
QList<QQuickItem *> itemsOfType(QQuickItem *item, const char *type)
{
    // Walks the visual tree rather than the QObject tree, because a list's delegates are visual
    // children of its content item. Types written in QML get a generated suffix on their class
    // name, so only the beginning is compared; a longer type name that starts the same way matches
    // too.
    QList<QQuickItem *> found;
    if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String(type)))
        found << item;
    const QList<QQuickItem *> children = item->childItems();
    for (auto *child : children)
        found << itemsOfType(child, type);
    return found;
}

// Kept at file level so that the handlers connected to the QML engines can append without
// capturing anything. The list outlives a single test, so each view test clears it before loading
// QML.
QStringList warnings;
} // namespace

// One development server, one connected account and one synced folder are shared by all tests;
// initTestCase builds them and init resets the providers, the search log and the opened links in
// between. A typical test sets the providers, creates its own model, runs searchFor and then
// compares the model's rows with the expected ones. What the model sent is read back from the
// server's logs, and what it opened from the recording handler.
class TestUnifiedSearch : public QObject, public GuiTest::World
{
    Q_OBJECT

    QString syncRoot;
    // Filled by the handler that initTestCase installs, so a click is recorded here instead of
    // starting a browser or file manager.
    QList<QUrl> opened;

    SearchHandler &search() { return server->unifiedSearch(); }

    // Gives one string per search the server logged: "files=ab" for a first page and "p=e@5" for
    // the page that starts at cursor 5. Sorting makes the comparison independent of the order in
    // which the parallel requests arrived.
    QStringList searchedTerms() const
    {
        QStringList terms;
        for (const auto &r : server->unifiedSearch().searchLog())
            terms << r.providerId + QLatin1Char('=') + r.term +
                    (r.cursor.isEmpty() ? QString() : QLatin1Char('@') + r.cursor);
        terms.sort();
        return terms;
    }

    // Types `term`, ends the pause and waits until every provider answered.
    void searchFor(Model &model, const QString &term)
    {
        // Counting the changes is needed because "no search in progress" is also true before a
        // search has begun; waiting for that alone could end too early. Two changes mean that it
        // started and ended.
        QSignalSpy progress(&model, &Model::isSearchInProgressChanged);
        model.setSearchTerm(term);
        // If an earlier search was still running, setting the term has just emitted its end. Left
        // in the spy, that signal would be counted as this search's start.
        progress.clear(); // a new term ends what still ran
        endPause(model);
        // Started and ended: the providers' searches all answered.
        QTRY_VERIFY_WITH_TIMEOUT(progress.count() >= 2 && !model.isSearchInProgress(), 30000);
    }

private Q_SLOTS:
    // The steps build on each other: the folder tree must exist before the folder is added, and
    // the account must be registered and connected before a folder can be attached to it.
    void initTestCase()
    {
        TamberlyGui::registerQmlTypes();
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));

        // A synced folder for "/Docs" on the server, and beside it a folder that a link
        // inside the synced folder leads to.
        dir = std::make_unique<QTemporaryDir>();
        syncRoot = dir->path() + QStringLiteral("/Docs");
        QVERIFY(QDir().mkpath(syncRoot + QStringLiteral("/Reports/2024")));
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Outside")));
        // The link sits inside the synced folder but resolves to "Outside" beside it. The click
        // test uses it as "/Docs/escape", a path that looks local and leads elsewhere once links
        // are followed.
        QVERIFY(QFile::link(dir->path() + QStringLiteral("/Outside"), syncRoot + QStringLiteral("/escape")));

        startFolderMan();
        QVERIFY(registerAccount());
        QTRY_VERIFY_WITH_TIMEOUT(accountState->isConnected(), 60000);

        FolderDefinition definition;
        definition.alias = QStringLiteral("Docs");
        // This pairs the server's "/Docs" with the local Docs directory, so "/Docs/Reports" in a
        // search result stands for "Reports" below syncRoot.
        definition.localPath = FolderDefinition::prepareLocalPath(syncRoot);
        definition.targetPath = QStringLiteral("/Docs");
        QVERIFY(folderMan->addFolder(accountState.data(), definition));
        // The folder is needed only for translating server paths to local ones. With syncing off,
        // the local tree stays the one created above, even when tests upload files below "/Docs".
        folderMan->setSyncEnabled(false);

        // Returning true tells the caller that the link was opened, so the model takes the same
        // path as after a successful open.
        OpenExternal::setHandler([this](const QUrl &url) {
            opened << url;
            return true;
        });
    }

    void cleanupTestCase()
    {
        // The handler captures this object, so it is taken out before the object goes away.
        OpenExternal::setHandler({});
        tearDown();
    }

    // Qt Test calls this before every test function and again for every data row, so an expected
    // log or list of opened links starts out empty each time.
    void init()
    {
        // Tests that set no providers of their own, such as the one for the server's file search,
        // rely on these defaults.
        search().setProviders(SearchHandler::defaultProviders());
        search().clearSearchLog();
        opened.clear();
    }

    // ---- Typing ----

    void searchStartsAfterThePauseWithTheLastTerm()
    {
        // The providers with orders 1 and 2 have matching entries, so if they were asked their
        // rows would stand in front of Files with order 5. The last one has no entries; its rows
        // could not give it away, only the request log can.
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Files"), 5, entries("ab", 2)),
            provider(QStringLiteral("chirrow-message-current"), QStringLiteral("Current"), 1, entries("ab", 1)),
            provider(QStringLiteral("nameless"), QString(), 2, entries("ab", 1)),
            provider(QStringLiteral("mail"), QStringLiteral("Mail"), 7, entries("ab", 1)),
            provider(QStringLiteral("../../../remote.php/dav/files/alice"), QStringLiteral("Evil"), 8)});
        // The log still holds the requests of the account's setup, and the counts below must cover
        // this search alone.
        server->clearRequestLog();
        Model model(accountState.data(), nullptr);
        // The tester listens to the model's signals and checks on every insertion and removal that
        // indexes, row counts and parents stay consistent, so the tests need no such checks
        // themselves.
        QAbstractItemModelTester tester(&model);
        QSignalSpy waiting(&model, &Model::waitingForSearchTermEditEndChanged);

        model.setSearchTerm(QStringLiteral("a"));
        QVERIFY(model.waitingForSearchTermEditEnd());
        QCOMPARE(model.searchTermEditingFinishedTimer()->interval(), Model::searchTermEditingFinishedTimeoutMs);
        // Pins the length of the pause itself; the line before only proves that the timer uses the
        // constant.
        QCOMPARE(Model::searchTermEditingFinishedTimeoutMs, 800);
        model.setSearchTerm(QStringLiteral("ab")); // within the pause: the wait starts again
        QVERIFY(model.waitingForSearchTermEditEnd());
        QVERIFY(model.searchTermEditingFinishedTimer()->isActive());
        // Gives anything that was queued a chance to run, so that an early request would not go
        // unnoticed.
        QCoreApplication::processEvents();
        QVERIFY2(searchedTerms().isEmpty(), "nothing is sent before the pause ends");

        endPause(model);
        QVERIFY(!model.waitingForSearchTermEditEnd());
        // Rows are part of the condition because no search may be in progress yet while the list
        // of providers is still being fetched.
        QTRY_VERIFY_WITH_TIMEOUT(!model.results().isEmpty() && !model.isSearchInProgress(), 30000);
        // The chat's current-conversation provider and one without a name are never asked.
        QCOMPARE(searchedTerms(), QStringList({"files=ab", "mail=ab"}));
        // A provider id that would lead the request elsewhere on the server is not searched.
        QStringList requested;
        // Method and path are joined so that the two filters below can match on plain strings.
        for (const auto &r : server->requestLog())
            requested << QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path;
        // The slash at the end leaves out the request for the providers list itself, so only
        // searches within a provider count: one for files and one for mail.
        QCOMPARE(requested.filter(QStringLiteral("/search/providers/")).size(), 2);
        // Catches a search whose path was resolved to another place on the server. It would no
        // longer contain "/search/providers/" but would still end in "/search", making three
        // matches instead of two.
        QCOMPARE(requested.filter(QRegularExpression(QStringLiteral("/search$"))).size(), 2);
        // The blocks follow the order numbers, Files with 5 before Mail with 7.
        QCOMPARE(rows(model), QStringList({"Files:ab 1", "Files:ab 2", "Mail:ab 1"}));

        // The timer fires once per pause.
        QVERIFY(!model.searchTermEditingFinishedTimer()->isActive());
        // Even if the timer did fire again, the term has already been searched for, so the log
        // stays at two searches.
        QVERIFY(QMetaObject::invokeMethod(model.searchTermEditingFinishedTimer(), "timeout", Qt::DirectConnection));
        QCoreApplication::processEvents();
        QCOMPARE(searchedTerms().size(), 2);

        // The same term again changes nothing; an empty one clears the rows and sends nothing.
        const int waitingChanges = waiting.count();
        // Setting the current term must not start a new pause, or the three rows on display would
        // be dropped and fetched again for nothing.
        model.setSearchTerm(QStringLiteral("ab"));
        QCOMPARE(waiting.count(), waitingChanges);
        QCOMPARE(model.rowCount(), 3);
        // Rows, waiting state and timer are checked without running the event loop: clearing takes
        // effect within the call. A timer left running would later search for an empty term.
        model.setSearchTerm(QString());
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.waitingForSearchTermEditEnd());
        QVERIFY(!model.searchTermEditingFinishedTimer()->isActive());
        QCOMPARE(searchedTerms().size(), 2);
    }

    void aNewTermDropsTheRepliesOfTheOldOne()
    {
        // Both titles contain "term", so the first search finds both, while "old" and "new" find
        // one each. That makes it visible which reply became rows.
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Files"), 5,
            QJsonArray {entry(QStringLiteral("old term")), entry(QStringLiteral("new term"))})});
        Model model(accountState.data(), nullptr);
        searchFor(model, QStringLiteral("term")); // the providers are known from here on
        // From here on the log can hold just two searches, the one for "old" and the one for
        // "new".
        search().clearSearchLog();

        model.setSearchTerm(QStringLiteral("old"));
        endPause(model);
        // As the providers are known, ending the pause starts the search within the call. No event
        // loop runs before the term changes, so the reply for "old" cannot have been handled yet.
        QVERIFY(model.isSearchInProgress());
        model.setSearchTerm(QStringLiteral("new"));
        // The old search counts as over as soon as the term changes, although its request may
        // still be on its way to the server or back.
        QVERIFY(!model.isSearchInProgress());
        endPause(model);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isSearchInProgress(), 30000);
        // Without this wait the test could pass simply because the old request never arrived. Two
        // logged searches prove that there was an old reply to ignore.
        QTRY_COMPARE_WITH_TIMEOUT(search().searchLog().size(), 2, 30000);
        // Both requests reached the server; only the new term's reply became rows.
        QCoreApplication::processEvents();
        QCOMPARE(rows(model), QStringList({"Files:new term"}));
    }

    // ---- Blocks and pages ----

    void blocksFollowProviderOrderThenName_data()
    {
        QTest::addColumn<QStringList>("ids");
        // The requests go out in the order of the ids, so the replies tend to arrive in
        // it: both directions are tried.
        QTest::newRow("replies in display order") << QStringList({"a-apps", "b-files", "c-mail"});
        // Sorted by id this gives a-mail, b-files, c-apps, the exact reverse of the blocks on
        // display. A model that just appended blocks as they arrive would fail here.
        QTest::newRow("replies against display order") << QStringList({"c-apps", "b-files", "a-mail"});
    }

    // The ids are given as Apps, Files, Mail in both rows of data; only their first letters
    // change.
    void blocksFollowProviderOrderThenName()
    {
        QFETCH(QStringList, ids);
        // Files and Apps share order 10, so their names decide and Apps comes first, although
        // Files is set first here. Mail has order 20 and comes last whatever its name.
        search().setProviders({provider(ids.at(1), QStringLiteral("Files"), 10, entries("x", 2)),
            provider(ids.at(0), QStringLiteral("Apps"), 10, entries("x", 1)),
            provider(ids.at(2), QStringLiteral("Mail"), 20, entries("x", 1))});
        Model model(accountState.data(), nullptr);
        QAbstractItemModelTester tester(&model);
        searchFor(model, QStringLiteral("x"));
        QCOMPARE(rows(model), QStringList({"Apps:x 1", "Files:x 1", "Files:x 2", "Mail:x 1"}));
        // Row 1 is "Files:x 1", behind the single Apps row, so it must carry the id of Files and
        // not that of the provider that answered first.
        QCOMPARE(model.index(1).data(Model::ProviderIdRole).toString(), ids.at(1));
        QCOMPARE(model.index(1).data(Model::TypeAsStringRole).toString(), QStringLiteral("Default"));
    }

    // Each row gives the number of entries on the server, the page size, whether the server
    // reports more after a full page, the expected first state and then the state after each click
    // on load-more. An empty last column means that no load is possible.
    void loadMoreRule_data()
    {
        QTest::addColumn<int>("available");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<bool>("paginatedWhenFull");
        QTest::addColumn<QString>("firstPage");
        QTest::addColumn<QStringList>("afterEachLoad");

        // Two of the six entries remain on the server, yet no load-more row appears: a first page
        // with fewer than five entries does not get one.
        QTest::newRow("fewer than five never offer more") << 6 << 4 << false << "4 rows" << QStringList();
        QTest::newRow("fewer than five even when the server says more") << 6 << 4 << true << "4 rows" << QStringList();
        QTest::newRow("everything on the first page") << 3 << 5 << false << "3 rows" << QStringList();
        // Twelve entries come in pages of 5, 5 and 2. After the second page 10 rows are shown and
        // the load-more row stays; the third brings the total to 12, and being short it ends the
        // paging.
        QTest::newRow("a short last page drops the row")
            << 12 << 5 << false << "5 rows, more" << QStringList({"10 rows, more", "12 rows"});
        QTest::newRow("a page below the first page's size drops the row")
            << 12 << 5 << true << "5 rows, more" << QStringList({"10 rows, more", "12 rows"});
        // Ten entries fill two pages exactly. The second page is full, so the load-more row stays;
        // the third request, with cursor 10, brings nothing, and the row goes while the count
        // stays at 10.
        QTest::newRow("an empty last page drops the row")
            << 10 << 5 << true << "5 rows, more" << QStringList({"10 rows, more", "10 rows"});
    }

    void loadMoreRule()
    {
        QFETCH(int, available);
        QFETCH(int, pageSize);
        QFETCH(bool, paginatedWhenFull);
        QFETCH(QString, firstPage);
        QFETCH(QStringList, afterEachLoad);

        auto paged = provider(QStringLiteral("p"), QStringLiteral("P"), 1, entries("e", available), pageSize);
        paged.paginatedWhenFull = paginatedWhenFull;
        // The single row of Z stands behind P's block. Loaded rows that were appended to the end
        // of the model, and not inserted into P's block, would land behind it and be noticed.
        search().setProviders({paged, provider(QStringLiteral("z"), QStringLiteral("Z"), 2, entries("e", 1))});
        Model model(accountState.data(), nullptr);
        QAbstractItemModelTester tester(&model);

        // "n rows" or "n rows, more" for provider P, which must stay one block before Z's.
        const auto state = [&model] {
            // Turns the rows into a short text so that a failed comparison shows the difference at
            // once. Six P rows of which the last is the trigger read "5 rows, more".
            const QStringList all = rows(model);
            const QStringList mine = all.filter(QRegularExpression(QStringLiteral("^P:")));
            // The trigger counts only as the last row of the block; anywhere else it would be
            // counted as an ordinary row and make the comparison fail.
            const bool more = !mine.isEmpty() && mine.last() == QLatin1String("P:more");
            // P's rows must fill the front of the list without a gap, and exactly Z's one row must
            // follow.
            const bool ordered = all.mid(0, mine.size()) == mine && all.mid(mine.size()) == QStringList({"Z:e 1"});
            return QStringLiteral("%1 rows%2%3")
                .arg(mine.size() - (more ? 1 : 0))
                .arg(more ? QStringLiteral(", more") : QString())
                .arg(ordered ? QString() : QStringLiteral(" (out of order: %1)").arg(all.join(QLatin1Char(' '))));
        };

        searchFor(model, QStringLiteral("e"));
        QCOMPARE(state(), firstPage);
        // The click is made although no load-more row is shown, as a late click from the view
        // might be. It must not leave the model marked as loading.
        if (afterEachLoad.isEmpty()) {
            model.fetchMoreTriggerClicked(QStringLiteral("p"));
            QVERIFY2(model.currentFetchMoreInProgressProviderId().isEmpty(), "a provider without more has no load");
        }
        int cursor = 0;
        for (const QString &expected : afterEachLoad) {
            // The cursor is the number of entries already loaded. With a page size of 5 the first
            // load asks for "p=e@5" and the second for "p=e@10".
            cursor += pageSize;
            model.fetchMoreTriggerClicked(QStringLiteral("p"));
            // Checked before the event loop runs again: the id has to be set within the click,
            // since it is what keeps a second load from starting.
            QCOMPARE(model.currentFetchMoreInProgressProviderId(), QStringLiteral("p"));
            QVERIFY(model.isSearchInProgress());
            QTRY_VERIFY_WITH_TIMEOUT(model.currentFetchMoreInProgressProviderId().isEmpty(), 30000);
            QVERIFY(!model.isSearchInProgress());
            // Compared only once the load is over, because the rows and the load-more row both
            // change when the reply is handled.
            QCOMPARE(state(), expected);
            // Each load asks with the cursor of the page before.
            QVERIFY2(
                searchedTerms().contains(QStringLiteral("p=e@%1").arg(cursor)), qPrintable(searchedTerms().join(' ')));
        }
    }

    void oneLoadMoreAtATime()
    {
        search().setProviders({provider(QStringLiteral("p"), QStringLiteral("P"), 1, entries("e", 12)),
            provider(QStringLiteral("q"), QStringLiteral("Q"), 2, entries("e", 12))});
        Model model(accountState.data(), nullptr);
        searchFor(model, QStringLiteral("e"));
        // Both blocks have five rows and a load-more row, 2 × (5 + 1) = 12.
        QCOMPARE(model.rowCount(), 12);
        search().clearSearchLog();

        model.fetchMoreTriggerClicked(QStringLiteral("p"));
        model.fetchMoreTriggerClicked(QStringLiteral("q")); // while the first runs: nothing
        // An id that no provider has is ignored as well.
        model.fetchMoreTriggerClicked(QStringLiteral("unknown"));
        QTRY_VERIFY_WITH_TIMEOUT(model.currentFetchMoreInProgressProviderId().isEmpty(), 30000);
        QCOMPARE(searchedTerms(), QStringList({"p=e@5"}));
        // P gained five rows, 12 + 5 = 17. Its load-more row is still there, because 10 of its 12
        // entries are loaded after a full second page.
        QCOMPARE(model.rowCount(), 17);
    }

    // ---- Errors ----

    void aFailingProviderLeavesTheOthersRows()
    {
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Files"), 1, entries("r", 2)),
            provider(QStringLiteral("mail"), QStringLiteral("Mail"), 2, entries("r", 2))});
        // Only mail answers with 500. Its two entries would match "r", so the missing Mail rows
        // come from the failure and not from an empty result.
        search().setFailure(QStringLiteral("mail"), 500);
        Model model(accountState.data(), nullptr);
        QSignalSpy errors(&model, &Model::errorStringChanged);
        searchFor(model, QStringLiteral("r"));
        QCOMPARE(rows(model), QStringList({"Files:r 1", "Files:r 2"}));
        QVERIFY2(model.errorString().startsWith(QStringLiteral("Search has failed for 'r'. Error: ")),
            qPrintable(model.errorString()));
        // Together with the count of one, this shows that a failure adds exactly one line that
        // ends in a line break, so several failing providers would be listed below one another.
        QVERIFY(model.errorString().endsWith(QLatin1Char('\n')));
        QCOMPARE(model.errorString().count(QLatin1Char('\n')), 1);

        // The message belongs to the old term, so it goes as soon as the term changes, before the
        // pause ends or anything is sent.
        model.setSearchTerm(QStringLiteral("s"));
        QVERIFY(model.errorString().isEmpty());
    }

    void failedProvidersListIsAskedForAgain()
    {
        // No count is set, unlike in the image tests below that set it to -1. The second request
        // for the list gets through without the fault being cleared.
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral(".*/search/providers");
        fault.status = 503;
        server->addFault(fault);
        Model model(accountState.data(), nullptr);
        model.setSearchTerm(QStringLiteral("a"));
        endPause(model);
        QTRY_VERIFY_WITH_TIMEOUT(!model.errorString().isEmpty(), 30000);
        QVERIFY2(model.errorString().startsWith(QStringLiteral("Failed to fetch search providers for 'a'. Error: ")),
            qPrintable(model.errorString()));
        // The failed reply leaves no providers behind, and that is what makes the next search ask
        // for the list again.
        QVERIFY(model.providers().isEmpty());

        // The default providers answer this term with a single row. Its title, Sharing, does not
        // contain the term, so it also shows that the server's matches are taken as they come.
        model.setSearchTerm(QStringLiteral("Sett"));
        endPause(model);
        QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, 30000);
        QCOMPARE(model.index(0).data(Model::TitleRole).toString(), QStringLiteral("Sharing"));
        QVERIFY(!model.providers().isEmpty());
        QVERIFY(model.errorString().isEmpty());
    }

    // ---- Opening a result ----

    void clickingAResult_data()
    {
        QTest::addColumn<QString>("providerId");
        QTest::addColumn<QString>("resourceUrl");
        QTest::addColumn<QString>("opens"); // "local:<path below the temporary folder>", "browser" or ""

        // The paths below are appended without a slash in front, so this URL has to end in one.
        const QString base = server->url().toString();
        // The folder stands for "/Docs", so the rest of dir, "Reports/2024", is looked up below
        // the local folder. The file plan.odt does not exist locally; what opens is its directory.
        QTest::newRow("file in a synced folder opens its folder")
            << "files" << base + "index.php/f/7?dir=/Docs/Reports/2024&scrollto=plan.odt"
            << "local:Docs/Reports/2024";
        // After decoding, dir is "/Docs/Reports". Compared in its encoded form it would match no
        // synced folder and end up in the browser.
        QTest::newRow("encoded names are decoded")
            << "files" << base + "index.php/f/7?dir=%2FDocs%2FReports&scrollto=a%20b.txt"
            << "local:Docs/Reports";
        QTest::newRow("file outside every synced folder")
            << "files" << base + "index.php/f/7?dir=/Photos&scrollto=a.jpg"
            << "browser";
        // The link would lead to a synced folder, but it is the provider's id that decides whether
        // dir and scrollto are read at all.
        QTest::newRow("other providers always use the browser")
            << "mail" << base + "index.php/f/7?dir=/Docs&scrollto=plan.odt"
            << "browser";
        // Both dir and scrollto are needed to recognise a link to a file; with dir alone it is an
        // ordinary web link.
        QTest::newRow("file without scrollto") << "files" << base + "index.php/f/7?dir=/Docs"
                                               << "browser";
        // Hostile results: nothing outside the synced folder is ever opened.
        QTest::newRow("dot-dot out of the folder") << "files" << base + "index.php/f/7?dir=/Docs/../..&scrollto=x"
                                                   << "browser";
        // This path would resolve to a directory inside the synced folder, and it still goes to
        // the browser: a dot-dot part is refused wherever it leads.
        QTest::newRow("dot-dot inside the folder")
            << "files" << base + "index.php/f/7?dir=/Docs/Reports/../Reports&scrollto=x"
            << "browser";
        // The dots are visible only after decoding, when dir reads "/Docs/..", so the check has to
        // work on the decoded value.
        QTest::newRow("encoded dot-dot") << "files" << base + "index.php/f/7?dir=%2FDocs%2F%2E%2E&scrollto=x"
                                         << "browser";
        // The path has no dot-dot and exists below the synced folder. Only following the link
        // shows that it ends in the directory beside it.
        QTest::newRow("link leading out of the folder") << "files" << base + "index.php/f/7?dir=/Docs/escape&scrollto=x"
                                                        << "browser";
        // "/DocsOther" begins with the characters of "/Docs" but is a different folder, so the
        // comparison has to respect the slash between path parts.
        QTest::newRow("name that only starts like the folder")
            << "files" << base + "index.php/f/7?dir=/DocsOther&scrollto=x"
            << "browser";
        // The directory itself is fine here. The file name is checked too, although only the
        // directory would be opened.
        QTest::newRow("scrollto climbing out") << "files" << base + "index.php/f/7?dir=/Docs&scrollto=../../x/y"
                                               << "browser";
        // These two links are passed neither to the file manager nor to the browser. The browser
        // case is for web links, and the scheme is checked for any provider.
        QTest::newRow("a file: link opens nothing") << "mail"
                                                    << "file:///etc/passwd"
                                                    << "";
        QTest::newRow("a script link opens nothing") << "mail"
                                                     << "javascript:alert(1)"
                                                     << "";
    }

    void clickingAResult()
    {
        QFETCH(QString, providerId);
        QFETCH(QString, resourceUrl);
        QFETCH(QString, opens);

        Model model(accountState.data(), nullptr);
        // No search is needed first, because the click works from the two arguments alone. What it
        // opens is recorded before the call returns.
        model.resultClicked(providerId, QUrl(resourceUrl));
        if (opens.isEmpty()) {
            QVERIFY2(opened.isEmpty(), qPrintable(opened.value(0).toString()));
        } else if (opens == QLatin1String("browser")) {
            // The browser gets the link exactly as the result had it, with its query and encoding
            // unchanged.
            QCOMPARE(opened, QList<QUrl>({QUrl(resourceUrl)}));
        } else {
            // A single entry means that the folder opened and the browser did not open as well.
            QCOMPARE(opened.size(), 1);
            // Cuts off the six characters of "local:", so "local:Docs/Reports" leaves
            // "Docs/Reports". The canonical path is compared because the temporary directory may
            // itself be reached through a link.
            const QString expected = QFileInfo(dir->path() + QLatin1Char('/') + opens.mid(6)).canonicalFilePath();
            QCOMPARE(opened.first(), QUrl::fromLocalFile(expected));
        }
    }

    void fileProviderResultsOpenTheirFolder()
    {
        // The development server's own file search, from a file uploaded to it.
        QVERIFY(server->mkdir(user, QStringLiteral("Docs")));
        QVERIFY(server->mkdir(user, QStringLiteral("Docs/Reports")));
        // The space and the ampersand have to be encoded in the result's link. A bare ampersand
        // would end the scrollto value in the middle of the name.
        QVERIFY(server->putFile(user, QStringLiteral("Docs/Reports/quarterly & more.txt"), "numbers"));
        Model model(accountState.data(), nullptr);
        // The upper-case term finds the lower-case file name, so the server's file search ignores
        // case.
        searchFor(model, QStringLiteral("QUARTERLY"));
        QCOMPARE(rows(model), QStringList({"Files:quarterly & more.txt"}));
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(Model::SublineRole).toString(), QStringLiteral("in Docs/Reports"));
        QVERIFY(row.data(Model::LightIconsIsThumbnailRole).toBool());
        QVERIFY2(row.data(Model::LightIconsRole)
                     .toString()
                     .startsWith(server->url().toString() + "index.php/core/preview?fileId="),
            qPrintable(row.data(Model::LightIconsRole).toString()));
        model.resultClicked(row.data(Model::ProviderIdRole).toString(), row.data(Model::ResourceUrlRole).toUrl());
        // The directory Reports was created locally in initTestCase. The uploaded file was never
        // synced, which does not matter because only its directory is opened.
        QCOMPARE(opened, QList<QUrl>({QUrl::fromLocalFile(QFileInfo(syncRoot + "/Reports").canonicalFilePath())}));
    }

    // ---- Rows ----

    void iconRule_data()
    {
        QTest::addColumn<QString>("thumbnail");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QUrl>("serverUrl");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("icons");
        QTest::addColumn<bool>("isThumbnail");

        // The port and the closing slash are there to show that a path such as "/index.php/x" is
        // joined to the address with the port kept and no doubled slash.
        const QUrl server(QStringLiteral("https://cloud.example:8443/"));
        QTest::newRow("nothing") << ""
                                 << "" << server << false << "" << false;
        // Without a server address a path cannot be completed, so both names are passed on as they
        // came, and the result does not count as a thumbnail.
        QTest::newRow("no server") << "/t.png"
                                   << "icon-folder" << QUrl() << false << "/t.png;icon-folder" << false;
        QTest::newRow("thumbnail path and icon name")
            << "/index.php/core/preview?fileId=3&x=32"
            << "icon-folder" << server << false
            << "https://cloud.example:8443/index.php/core/preview?fileId=3&x=32;:/client/theme/black/folder.svg"
            << true;
        // The scheme picks the colour set: white icons on a dark scheme, black ones otherwise.
        QTest::newRow("icon name alone, dark scheme")
            << ""
            << "icon-folder" << server << true << ":/client/theme/white/folder.svg" << false;
        // The theme has no icon of its own for this name, so the part that speaks of mail selects
        // the email icon.
        QTest::newRow("icon name without a theme file: category")
            << ""
            << "icon-mail-unread" << server << false << ":/client/theme/black/email.svg" << false;
        // The name lacks the "icon-" in front and fits no category, which leaves the general
        // change icon.
        QTest::newRow("other names: change")
            << ""
            << "folder-shared" << server << false << ":/client/theme/black/change.svg" << false;
        QTest::newRow("icon as a full link stays")
            << ""
            << "https://cdn.example/i.svg" << server << false << "https://cdn.example/i.svg" << false;
        // The question mark with nothing behind it is easily lost when a URL is taken apart and
        // put together again.
        QTest::newRow("icon path keeps its trailing question mark")
            << ""
            << "/apps/x/img/a.svg?" << server << false << "https://cloud.example:8443/apps/x/img/a.svg?" << false;
        // A thumbnail on another server is still listed and flagged as one. Refusing to fetch it
        // happens later, when the image is loaded; the next test covers that.
        QTest::newRow("thumbnail alone") << "https://other.example/t.png"
                                         << "" << server << false << "https://other.example/t.png" << true;
        // The dots must not become part of a file path; the name ends at the general icon like any
        // unknown one.
        QTest::newRow("icon name cannot leave the theme")
            << ""
            << "icon-..-x" << server << false << ":/client/theme/black/change.svg" << false;
    }

    void iconRule()
    {
        QFETCH(QString, thumbnail);
        QFETCH(QString, icon);
        QFETCH(QUrl, serverUrl);
        QFETCH(bool, dark);
        QFETCH(QString, icons);
        QFETCH(bool, isThumbnail);
        // The function is static and gets the server and the colour scheme as arguments, so the
        // rule can be tested without a model or an account.
        const auto result = Model::iconsFromThumbnailAndFallbackIcon(thumbnail, icon, serverUrl, dark);
        QCOMPARE(result.first, icons);
        QCOMPARE(result.second, isThumbnail);
    }

    // A row shows the first of its icons that loads: a thumbnail that is refused (on another
    // server, never asked) or that fails leaves the fallback icon to show in its place.
    void rowShowsTheFirstIconThatLoads_data()
    {
        QTest::addColumn<bool>("elsewhere"); // the thumbnail on a server beside the account's
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("thumbnailShows");

        // A plain red picture stays red at its centre at any scale, so a single pixel later tells
        // it from the folder icon.
        QImage red(40, 40, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        // The buffer has to be open for writing before the image is saved into the byte array
        // behind it.
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "PNG");
        QTest::newRow("thumbnail on the account's server") << false << 200 << png << true;
        // The other server would deliver a perfectly good picture, so if the fallback shows, it is
        // because the thumbnail was refused and not because it was broken.
        QTest::newRow("thumbnail on another server") << true << 200 << png << false;
        // The body is the valid picture, so the status alone has to turn it down.
        QTest::newRow("thumbnail the server does not have") << false << 404 << png << false;
        // Status and content type promise a picture; the failure appears only when the bytes are
        // decoded.
        QTest::newRow("thumbnail that is no picture") << false << 200 << QByteArray("<html>moved</html>") << false;
    }
    void rowShowsTheFirstIconThatLoads()
    {
        QFETCH(bool, elsewhere);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, thumbnailShows);

        TinyHttpServer other;
        QVERIFY(other.start());
        other.setHandler([body](const TinyHttpServer::Request &) {
            TinyHttpServer::Response response;
            response.headers << qMakePair(QByteArray("Content-Type"), QByteArray("image/png"));
            response.body = body;
            return response;
        });
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral("/pictures/thumbnail\\.png");
        // A thumbnail may be asked for more than once, so the fault stays in force until it is
        // cleared.
        fault.count = -1;
        fault.status = status;
        fault.body = body;
        fault.contentType = "image/png";
        server->addFault(fault);
        // A failing check returns from the test early. The guard clears the faults on that path as
        // well, so they cannot reach the next row or test.
        const auto clearFaults = qScopeGuard([this] { server->clearFaults(); });

        QJsonObject row = entry(QStringLiteral("Holiday"));
        row.insert(QStringLiteral("thumbnailUrl"),
            elsewhere ? other.url(QStringLiteral("/pictures/thumbnail.png")).toString()
                      : QStringLiteral("/pictures/thumbnail.png"));
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Files"), 1, QJsonArray {row})});
        Model model(accountState.data(), nullptr);
        searchFor(model, QStringLiteral("Holiday"));
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex index = model.index(0);
        // The flag comes from the result as the server sent it, so it is set even in the rows
        // where the thumbnail will not load.
        QVERIFY(index.data(Model::LightIconsIsThumbnailRole).toBool());
        // The role joins the sources with semicolons in the order in which they are tried, the
        // thumbnail first and the theme icon last.
        const QStringList sources = index.data(Model::LightIconsRole).toString().split(QLatin1Char(';'));
        QCOMPARE(sources.size(), 2);
        QCOMPARE(sources.last(), QStringLiteral(":/client/theme/black/folder.svg"));

        // The id the row's view hands the tray's image provider.
        const QString id = TrayImageSource::url(sources).mid(QStringLiteral("image://tray-image-provider/").size());
        // The provider is used directly, without a QML engine or a window, so what it returns can
        // be compared pixel by pixel.
        TrayImageProvider imageProvider;
        std::unique_ptr<QQuickImageResponse> response(imageProvider.requestImageResponse(id, QSize(16, 16)));
        // The spy is attached after the request has been made, so the test relies on the response
        // reporting its end later from the event loop and not within the request call.
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        QVERIFY(finished.wait(60000));
        // The caller owns the texture factory that a response hands out, hence the unique_ptr. It
        // can be null when nothing loaded, which the next line allows for.
        std::unique_ptr<QQuickTextureFactory> texture(response->textureFactory());
        const QImage shown = texture ? texture->image() : QImage();
        QVERIFY2(!shown.isNull(), "the row shows an icon");
        // Drawn from the same file at the same size as the row's image, so the two can be compared
        // as a whole.
        const QImage fallback = QIcon(sources.last()).pixmap(QSize(16, 16)).toImage();
        if (thumbnailShows) {
            QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2).rgb(), QColor(Qt::red).rgb());
        } else {
            QVERIFY2(shown == fallback, "the fallback icon shows in place of the thumbnail");
        }
        // Holds for all rows of data: the refused address is not even contacted, and the others
        // never name it.
        QCOMPARE(other.requests().size(), 0);
    }

    // A row's image that the view drops while its thumbnail still loads ends there: it
    // neither goes on to its next source nor reports an image to a view that left.
    void droppedRowImageEndsQuietly()
    {
        DevServerFault fault;
        fault.verb = "GET";
        fault.pathPattern = QStringLiteral("/pictures/slow\\.png");
        fault.count = -1;
        // Twice as long as the longest wait below, so the reply cannot arrive before the response
        // is deleted.
        fault.delayMs = 120000; // ended by clearing the faults
        server->addFault(fault);
        const auto clearFaults = qScopeGuard([this] { server->clearFaults(); });
        server->clearRequestLog();
        const QString thumbnail = server->url().resolved(QUrl(QStringLiteral("/pictures/slow.png"))).toString();
        const QString id = TrayImageSource::url({thumbnail, QStringLiteral(":/client/theme/black/folder.svg")})
                               .mid(QStringLiteral("image://tray-image-provider/").size());

        TrayImageProvider imageProvider;
        // Held by a plain pointer because deleting it by hand at a chosen moment is the point of
        // the test.
        auto *response = imageProvider.requestImageResponse(id, QSize(16, 16));
        QSignalSpy finished(response, &QQuickImageResponse::finished);
        // Looks into the server's log, as only that proves that the download is under way.
        // Deleting the response earlier would test one that had not started loading.
        const auto asked = [this] {
            const auto log = server->requestLog();
            return std::any_of(log.cbegin(), log.cend(),
                [](const DevServerRequestRecord &r) { return r.path == QLatin1String("/pictures/slow.png"); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(asked(), 60000);
        delete response;
        // The spy keeps its count after the watched object is gone, so it can still be read here.
        QCOMPARE(finished.count(), 0);
    }

    void rowsCarryTheRolesTheViewReads()
    {
        // The provider's name loses its bidirectional controls, as every server text does.
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Fi\u202Eles"), 1,
            QJsonArray {QJsonObject {{QStringLiteral("title"), QStringLiteral("Line\r\none")},
                            {QStringLiteral("subline"), QStringLiteral("sub")},
                            {QStringLiteral("resourceUrl"), QStringLiteral("/index.php/apps/x?y=1")},
                            {QStringLiteral("rounded"), true}, {QStringLiteral("icon"), QStringLiteral("icon-folder")}},
                QJsonObject(), QJsonValue(3)})});
        Model model(accountState.data(), nullptr);
        searchFor(model, QStringLiteral("Line"));
        // Of the three entries only the first becomes a row. The empty object and the number,
        // which provider() turns into another empty object, have nothing to show.
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex row = model.index(0);
        const auto names = model.roleNames();
        QCOMPARE(names.value(Model::ProviderNameRole), QByteArray("providerName"));
        QCOMPARE(names.value(Model::ResourceUrlRole), QByteArray("resourceUrlRole"));
        QCOMPARE(names.value(Model::TypeAsStringRole), QByteArray("typeAsString"));
        // Qt::UserRole is 256, so the model's own roles start right behind it at 257. Pinning the
        // first and the last number shows when a role is inserted or moved.
        QCOMPARE(int(Model::ProviderNameRole), 257);
        QCOMPARE(int(Model::TypeAsStringRole), 270);
        // The model passes the title on with its line break; only the provider's name has been
        // changed in this row.
        QCOMPARE(row.data(Model::TitleRole).toString(), QStringLiteral("Line\r\none"));
        QCOMPARE(row.data(Model::ProviderNameRole).toString(), QStringLiteral("Files"));
        // The link came as a path with a slash in front and was completed with the account's
        // address, without doubling the slash.
        QCOMPARE(row.data(Model::ResourceUrlRole).toUrl(),
            QUrl(server->url().toString() + QStringLiteral("index.php/apps/x?y=1")));
        QCOMPARE(row.data(Model::RoundedRole).toBool(), true);
        QCOMPARE(
            row.data(Model::LightImagePlaceholderRole).toString(), QStringLiteral(":/client/theme/black/edit.svg"));
        QCOMPARE(row.data(Model::DarkImagePlaceholderRole).toString(), QStringLiteral(":/client/theme/white/edit.svg"));
        // A role the model does not know gives an invalid value and not an empty string.
        QVERIFY(!row.data(Qt::UserRole + 100).isValid());
        // The model is a flat list, so a row has no children.
        QCOMPARE(model.rowCount(row), 0);
        // A number outside the known types gives an empty string.
        QCOMPARE(UnifiedSearchResult::typeAsString(static_cast<UnifiedSearchResult::Type>(7)), QString());
        // Every theme icon the rows can name exists, in both colour sets.
        for (const char *name : {"wizard-chirrow", "folder", "kanvo", "wizard-groupware", "calendar", "email", "edit",
                 "comment", "change"}) {
            // Nine names in two colour sets make 18 files. A missing one would otherwise appear
            // only as an empty space in a row.
            for (const char *folder : {"black", "white"}) {
                const QString path = QStringLiteral(":/client/theme/%1/%2.svg").arg(folder, name);
                QVERIFY2(QFile::exists(path), qPrintable(path));
            }
        }
    }

    // ---- The view ----

    void searchViewShowsOneDisplayPerState()
    {
        QQmlApplicationEngine engine;
        // The engine takes ownership of the image providers, so they are not deleted here. The
        // names are the ones QML uses in its image: addresses, and they must be in place before
        // the QML is loaded.
        engine.addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
        engine.addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
        warnings.clear();
        QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError> &list) {
            for (const auto &warning : list)
                warnings << warning.toString();
        });

        // Files has 7 entries and a page size of 5, which gives five rows and a load-more row;
        // Mail adds one, so "report" shows 7 rows. Broken has no entries and adds none. The line
        // breaks in the mail's texts test the row's layout.
        search().setProviders({provider(QStringLiteral("files"), QStringLiteral("Files"), 1, entries("Report", 7)),
            provider(QStringLiteral("mail"), QStringLiteral("Mail"), 2,
                QJsonArray {
                    entry(QStringLiteral("Report\nfrom Bob"), QString(), QStringLiteral("Re:\r\n\r\nnumbers"))}),
            provider(QStringLiteral("broken"), QStringLiteral("Broken"), 3)});
        Model model(accountState.data(), nullptr);
        // Set before loading, because the QML binds searchModel to this name while it is being
        // created.
        engine.rootContext()->setContextProperty(QStringLiteral("testSearchModel"), &model);
        engine.loadData(R"(
            import QtQuick 2.15
            import QtQuick.Controls 2.15
            import "qrc:/qml/tray"
            ApplicationWindow {
                width: 420; height: 520; visible: true
                UnifiedSearchArea { objectName: "area"; anchors.fill: parent; searchModel: testSearchModel }
            })");
        // QML that fails to compile leaves no root object, so this fails first and the first()
        // below always has something to return.
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *area = window->findChild<QQuickItem *>(QStringLiteral("area"));
        QVERIFY(area);

        // Names the displays that can be seen at the moment, joined with commas, so two displays
        // shown at once would fail every comparison below. The input field is left out because it
        // is always there.
        const auto shown = [area] {
            QStringList names;
            const QList<QQuickItem *> children = area->childItems();
            for (auto *child : children) {
                const QString type = QString::fromLatin1(child->metaObject()->className());
                if (type.startsWith(QLatin1String("UnifiedSearchInputContainer")))
                    continue;
                if (type.startsWith(QLatin1String("QQuickLoader"))) {
                    // A loader is judged by whether it has created its item. It exists all the
                    // time, so its own visibility would say nothing.
                    if (child->property("item").value<QObject *>())
                        names << QStringLiteral("skeleton");
                } else if (child->isVisible()) {
                    // Cuts the generated suffix, so a class name like "ErrorBox_QMLTYPE_12"
                    // becomes "ErrorBox". A name without an underscore stays whole.
                    names << type.left(type.indexOf(QLatin1Char('_')));
                }
            }
            return names.join(QLatin1Char(','));
        };

        QCOMPARE(shown(), QString());
        QVERIFY(!area->property("isSearchActive").toBool());

        // Finds a direct child by type whether it is visible or not, because the positions of
        // displays that are hidden at first are compared as well.
        const auto child = [area](const char *type) -> QQuickItem * {
            const QList<QQuickItem *> children = area->childItems();
            for (auto *item : children) {
                if (QString::fromLatin1(item->metaObject()->className()).startsWith(QLatin1String(type)))
                    return item;
            }
            return nullptr;
        };
        // The field stands the margin and the result list's padding off the edges.
        auto *field = child("UnifiedSearchInputContainer");
        auto *results = child("ScrollView");
        auto *nothingFound = child("UnifiedSearchResultNothingFound");
        QVERIFY(field && results && nothingFound);
        // The padding is read from the list, so the check holds when the padding changes; only the
        // margin of 10 is fixed.
        const qreal margin = 10 + results->property("padding").toReal();
        QCOMPARE(field->y(), margin);
        QCOMPARE(field->x(), margin);
        QCOMPARE(field->width(), area->width() - 2 * margin);
        // Nothing found hangs the margin below it.
        QCOMPARE(nothingFound->y(), field->y() + field->height() + 10);

        // The skeleton shows at once, before anything is sent.
        model.setSearchTerm(QStringLiteral("report"));
        // Compared without waiting: the skeleton has to appear within the call that sets the term,
        // not only once the pause is over.
        QCOMPARE(shown(), QStringLiteral("skeleton"));
        QVERIFY(area->property("isSearchActive").toBool());
        QVERIFY(searchedTerms().isEmpty());

        endPause(model);
        // Five Report rows, the load-more row and the one mail make seven.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isSearchInProgress() && model.rowCount() == 7, 30000);
        QTRY_COMPARE(shown(), QStringLiteral("ScrollView"));
        auto *list = area->property("resultsListView").value<QQuickItem *>();
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 7);
        QVERIFY2(list->height() > 0 && list->width() > 0, "the list fills the area below the field");

        // Each provider's header is drawn in the current user's accent colour, as the field's
        // frame is.
        const User *current = UserModel::instance()->currentUser();
        QVERIFY(current);
        QCOMPARE(field->property("accentColor").value<QColor>(), current->accentColor());
        // Evaluated in the field's own QML context, where the name Style can be resolved.
        QQmlExpression adjustedHeader(qmlContext(field), field, QStringLiteral("Style.adjustedCurrentUserHeaderColor"));
        const QColor adjusted = adjustedHeader.evaluate().value<QColor>();
        // If the two colours were equal, the comparisons with the accent colour would also pass
        // for a header drawn in the adjusted colour.
        QVERIFY2(adjusted.isValid() && adjusted != current->accentColor(),
            "the accent colour differs from the adjusted header colour");
        QList<QQuickItem *> sections;
        // The section items are created as the list lays itself out, so the search through the
        // tree is repeated with each try and its last result kept.
        QTRY_VERIFY(!(sections = itemsOfType(list, "UnifiedSearchResultSectionItem")).isEmpty());
        for (auto *section : sections)
            QCOMPARE(section->property("color").value<QColor>(), current->accentColor());

        // Nothing found: the term under the magnifying glass.
        model.setSearchTerm(QStringLiteral("zebra"));
        endPause(model);
        // Having no search in progress is not enough, as it may hold before this search begins. A
        // logged request for the term shows that the answer belongs to it.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isSearchInProgress() && !searchedTerms().filter("zebra").isEmpty(), 30000);
        QTRY_COMPARE(shown(), QStringLiteral("UnifiedSearchResultNothingFound"));

        // Errors without rows: the error box.
        search().setFailure(QStringLiteral("files"), 500);
        search().setFailure(QStringLiteral("mail"), 500);
        model.setSearchTerm(QStringLiteral("report!"));
        endPause(model);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isSearchInProgress() && !model.errorString().isEmpty(), 30000);
        QTRY_COMPARE(shown(), QStringLiteral("ErrorBox"));

        // An empty field deactivates the search.
        model.setSearchTerm(QString());
        QTRY_COMPARE(shown(), QString());
        QVERIFY(!area->property("isSearchActive").toBool());
        // Checked at the end so that it covers the warnings of all the states passed through
        // above.
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    void screenshot()
    {
        // Elsewhere the picture would depend on the platform's way of drawing, so the test is
        // skipped and not failed.
        if (!GuiTest::drawsOnXServer())
            QSKIP("the picture is taken under Xvfb");
        QQmlApplicationEngine engine;
        engine.addImageProvider(QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider);
        engine.addImageProvider(QStringLiteral("tray-image-provider"), new TrayImageProvider);
        warnings.clear();
        QObject::connect(&engine, &QQmlEngine::warnings, [](const QList<QQmlError> &list) {
            for (const auto &warning : list)
                warnings << warning.toString();
        });
        QVERIFY(server->mkdir(user, QStringLiteral("Plans")));
        QVERIFY(server->putFile(user, QStringLiteral("Plans/Garden plan.txt"), "roses"));
        QVERIFY(server->putFile(user, QStringLiteral("Plans/Garden budget.txt"), "money"));
        // The first default provider searches the files on the server, so the two uploaded above
        // show up as real results beside the made-up ones.
        search().setProviders({SearchHandler::defaultProviders().at(0),
            provider(QStringLiteral("chirrow-message"), QStringLiteral("Messages"), 30,
                QJsonArray {entry(QStringLiteral("Garden party on Saturday?"), QString(), QStringLiteral("Bob")),
                    entry(QStringLiteral("Who waters the garden?"), QString(), QStringLiteral("Carol"))}),
            provider(QStringLiteral("calendar"), QStringLiteral("Events"), 40, entries("Garden day", 6))});
        Model model(accountState.data(), nullptr);
        engine.rootContext()->setContextProperty(QStringLiteral("testSearchModel"), &model);
        // The window is as wide as the real tray window and sets its palette by hand, because the
        // search area is loaded here without the tray window around it.
        engine.loadData(R"(
            import QtQuick 2.15
            import QtQuick.Controls 2.15
            import QtQuick.Window 2.15
            import Style 1.0
            import "qrc:/qml/tray"
            ApplicationWindow {
                width: Style.trayWindowWidth; height: 520; visible: true
                // The tray window's colours.
                palette {
                    text: Style.plTextColor
                    windowText: Style.plTextColor
                    buttonText: Style.plTextColor
                    highlight: Style.lightHover
                    light: Style.lightHover
                    midlight: Style.plSecondaryTextColor
                    mid: Style.darkerHover
                    dark: Style.menuBorder
                    button: Style.buttonBackgroundColor
                    window: Style.backgroundColor
                    base: Style.backgroundColor
                    toolTipBase: Style.backgroundColor
                }
                color: palette.window
                UnifiedSearchArea { objectName: "area"; anchors.fill: parent; searchModel: testSearchModel }
            })");
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        searchFor(model, QStringLiteral("Garden"));
        // Two files, two messages, five events and a load-more row for the sixth event make ten.
        QCOMPARE(model.rowCount(), 10);
        // Icons load in the background after the rows have appeared. A picture taken earlier would
        // show empty places.
        QTRY_COMPARE_WITH_TIMEOUT(GuiTest::loadingImages(window), 0, 30000);
        QVERIFY(GuiTest::saveScreenshot(window, QStringLiteral("tray-unified-search")));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }
};

// Provides the program's main function and runs the class above in it. The class is declared in a
// .cpp file, so the generated meta-object code has to be included right after it.
DRAVIK_QUICK_TEST_MAIN(TestUnifiedSearch)

#include "testunifiedsearch.moc"
