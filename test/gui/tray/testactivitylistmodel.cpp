// The tray's activity list: the record made from the server's JSON, paging through the
// development server's activity app, the roles the views read, the display order, and
// what the entries' actions send and open.
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "activityhandler.h"
#include "base/guiclock.h"
#include "base/openexternal.h"
#include "base/trayimagesource.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "networkjobs/simpleapijob.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"
#include "tray/activity.h"
#include "tray/activitylistmodel.h"
#include "tray/activitypaths.h"
#include "tray/sortedactivitylistmodel.h"
#include "tray/systray.h"
#include "tray/tamberlygui.h"
#include "tray/user.h"
#include "tray/usermodel.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace TBK;

namespace {
const QString user = QStringLiteral("alice");

// Text that does not parse gives an empty object instead of an error, so a typing mistake in a
// data row shows up later, as a field that does not match its expected value.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// An empty label falls back to the verb, so a row can name a link by its verb alone: the links PUT
// and WEB built in roles_data read "3 PUT,4 WEB" in the menu. `primary` keeps its default; a test
// that needs it sets it afterwards.
ActivityLink link(const QByteArray &verb, const QString &target, const QString &label = QString())
{
    ActivityLink l;
    l.verb = verb;
    l.link = target;
    l.label = label.isEmpty() ? QString::fromLatin1(verb) : label;
    return l;
}

// The entry gets the current time and no account name. Tests whose rows depend on the account set
// accountName to the account's displayName themselves, and the order tests shift dateTime where
// age matters.
Activity entry(Activity::Type type, qint64 id, const QString &subject)
{
    Activity a;
    a.type = type;
    a.id = id;
    a.subject = subject;
    a.dateTime = QDateTime::currentDateTimeUtc();
    return a;
}

// Reads the whole record through ActivityRole, which the sorting model passes on as well, so the
// same helper shows the arrival order of a source model and the display order of a sorted one.
QStringList subjects(const QAbstractItemModel &model)
{
    QStringList result;
    for (int row = 0; row < model.rowCount(); ++row)
        result << model.index(row, 0).data(ActivityListModel::ActivityRole).value<Activity>().subject;
    return result;
}

// Gives the paging cursors in the order in which the server was asked, one for each page request.
// The log is emptied in init(), so a test sees the requests made since it began, and the list also
// proves how many pages were fetched.
QStringList sinceValues(const DevServer &server)
{
    QStringList result;
    for (const auto &r : server.requestLog()) {
        if (r.path.endsWith(QLatin1String("/apps/activity/api/v2/activity")))
            result << QUrlQuery(QUrl::fromEncoded(r.target).query()).queryItemValue(QStringLiteral("since"));
    }
    return result;
}
} // namespace

// The test functions share one server, one account and one folder, set up once in initTestCase. A
// test that changes shared state, such as the tray's open flag or the handler for opening links,
// has to put it back, since the next test starts from what it leaves. Fetched activities and the
// request log are the exception: init() empties them.
class TestActivityListModel : public QObject, public GuiTest::World
{
    Q_OBJECT

    QString syncRoot;

    // A new model has no cursor yet, so its first request carries since=0. Paging tests take a
    // model of their own from here, which keeps the pages of one test from shortening those of
    // another.
    std::unique_ptr<ActivityListModel> fetchingModel()
    {
        auto model = std::make_unique<ActivityListModel>(accountState.data(), nullptr);
        model->setAccountState(accountState.data());
        return model;
    }

    // Asks for pages as a view would, until the model stops.
    void fetchAll(ActivityListModel &model)
    {
        // The spy is in place before the refresh, so that the first reply is counted. A failed
        // check in this helper ends the helper alone: the calling test is marked as failed but
        // still runs its next lines.
        QSignalSpy replies(&model, &ActivityListModel::activityJobStatusCode);
        model.slotRefreshActivity();
        QVERIFY(replies.wait(30000));
        while (model.canFetchMore(QModelIndex())) {
            // The count is taken before the page is asked for. Comparing with it afterwards also
            // works if the reply arrives during fetchMore(), where waiting for a further signal
            // would run into the timeout.
            const int before = replies.count();
            model.fetchMore(QModelIndex());
            QTRY_VERIFY_WITH_TIMEOUT(replies.count() > before, 30000);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        TamberlyGui::registerQmlTypes();
        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        server->activityApp(); // announces the activity app

        dir = std::make_unique<QTemporaryDir>();
        syncRoot = dir->path() + QStringLiteral("/Sync");
        // The tree the path tests rely on: Docs/report.txt and top.txt inside the sync folder,
        // Outside/secret.txt beside it, and the link "escape" leading from the one to the other.
        // Other tests may add files but must leave these in place.
        QVERIFY(QDir().mkpath(syncRoot + QStringLiteral("/Docs")));
        QFile file(syncRoot + QStringLiteral("/Docs/report.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("report");
        file.close();
        QFile top(syncRoot + QStringLiteral("/top.txt"));
        QVERIFY(top.open(QIODevice::WriteOnly));
        top.close();
        // A link inside the folder that points out of it.
        QVERIFY(QDir().mkpath(dir->path() + QStringLiteral("/Outside")));
        // This file has to exist. A missing file also resolves to an empty path, so without it the
        // rows that try to leave the folder would pass even if nothing held them back.
        QFile secret(dir->path() + QStringLiteral("/Outside/secret.txt"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.close();
        // QFile::link takes the existing target first and the name of the new link second.
        QVERIFY(QFile::link(dir->path() + QStringLiteral("/Outside"), syncRoot + QStringLiteral("/escape")));

        startFolderMan();
        QVERIFY(registerAccount());
        QTRY_VERIFY_WITH_TIMEOUT(accountState->isConnected(), 60000);
        QVERIFY(addFolder());
        // No test here needs a sync run: the rows are built by hand or fetched from the activity
        // app, and paths are checked against the files created above.
        folderMan->setSyncEnabled(false);
        Systray::instance()->setIsOpen(true); // pages are fetched while the tray window is open
    }

    // The handlers set by the tests capture a local list by reference. Taking the handler away
    // first makes sure that none is left pointing at a list of a finished test while the rest is
    // torn down.
    void cleanupTestCase()
    {
        OpenExternal::setHandler({});
        tearDown();
    }

    // Qt Test calls this before each test function and again before each data row, so activity
    // counts and the cursors read by sinceValues() do not depend on which tests ran earlier.
    void init()
    {
        server->activityApp().clearActivities(user);
        server->clearRequestLog();
    }

    // ---- The record ----

    void recordFromServerJson_data()
    {
        // The second column names the member to compare, and recordFromServerJson() translates
        // that name. The expected value must have the same type as the one chosen there, for
        // instance qint64 for "id" and QString for links, which are compared as text.
        QTest::addColumn<QByteArray>("activityJson");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");

        // Three rows share this record: it holds two named parameters, one with a link that has no
        // host, and it is a file activity whose user is the account's own.
        const QByteArray rich =
            "{\"activity_id\": 7, \"object_type\": \"files\", \"user\": \"alice\", "
            "\"subject_rich\": [\"{user} shared {file} with you\", { "
            "\"user\": {\"type\": \"user\", \"id\": \"bob\", \"name\": \"Bob\"}, "
            "\"file\": {\"type\": \"file\", \"id\": \"12\", \"name\": \"plan.odt\", \"path\": \"Docs/plan.odt\", "
            "\"link\": \"/index.php/f/12\"}}]}";
        QTest::newRow("rich subject") << rich << "displaySubject" << QVariant("Bob shared plan.odt with you");
        QTest::newRow("relative parameter link gets the account's host")
            << rich << "fileParameterLink" << QVariant(server->url().toString() + "index.php/f/12");
        QTest::newRow("own user's file activity") << rich << "isCurrentUserFileActivity" << QVariant(true);
        // {b} has no entry among the parameters and is replaced by nothing, while the text around
        // it stays. The expected "N1 and " therefore ends in a space.
        QTest::newRow("placeholder without parameter is emptied")
            << QByteArray("{\"subject_rich\": [\"{a} and {b}\", {\"a\": {\"name\": \"N1\"}}]}") << "displaySubject"
            << QVariant("N1 and ");
        // The name put in for {a} is itself "{b}". Filling in a single pass leaves it alone and
        // gives "{b} and B"; replacing one key after the other over the whole text would turn it
        // into "B and B".
        QTest::newRow("a name that reads like a placeholder stays as it is")
            << QByteArray(
                   "{\"subject_rich\": [\"{a} and {b}\", {\"a\": {\"name\": \"{b}\"}, \"b\": {\"name\": \"B\"}}]}")
            << "displaySubject" << QVariant("{b} and B");
        // The template has 1000 placeholders of 3 characters, 3000 in all, but the name has 10, so
        // the filled text would reach 10000. This covers the length after filling, which
        // richSubjectIsBounded() does not: its names are two characters shorter than their
        // placeholders, so there the text shrinks.
        QTest::newRow("names that fill the subject past its bound leave it out")
            << QByteArray("{\"subject_rich\": [\"" + QByteArray("{a}").repeated(1000) +
                   "\", {\"a\": {\"name\": \"0123456789\"}}]}")
            << "displaySubject" << QVariant(QString());
        QTest::newRow("one-element rich subject is ignored")
            << QByteArray("{\"subject_rich\": [\"{a}\"]}") << "richSubject" << QVariant(QString());
        // 6000000001 lies above 4294967295, the largest unsigned 32-bit number, so an id cut to 32
        // bits on the way would come out as another value.
        QTest::newRow("64-bit id") << QByteArray("{\"activity_id\": 6000000001}") << "id"
                                   << QVariant(qint64(6000000001));
        QTest::newRow("absolute link stays")
            << QByteArray("{\"link\": \"https://other.example/x\"}") << "link" << QVariant("https://other.example/x");
        // The bracket of the IPv6 host is never closed, which makes the URL invalid. The record
        // then carries an empty link instead of the raw text.
        QTest::newRow("unparsable link is empty")
            << QByteArray("{\"link\": \"http://[::1\"}") << "link" << QVariant(QString());
        // The server says this preview is no type icon, yet a PDF gets one: the picture is chosen
        // by the MIME type and the "source" in the JSON is dropped. The row after it shows the
        // opposite case, an image, whose source is kept.
        QTest::newRow("pdf preview becomes a file-type icon")
            << QByteArray("{\"icon\": \"https://h/add-color.svg\", \"previews\": [{\"mimeType\": \"application/pdf\", "
                          "\"source\": \"https://h/p.png\", \"isMimeTypeIcon\": false}]}")
            << "previewSource"
            << QVariant(server->url().toString() + "/index.php/apps/theming/img/core/filetypes/application-pdf.svg");
        QTest::newRow("image preview keeps the server's source")
            << QByteArray("{\"previews\": [{\"mimeType\": \"image/png\", \"source\": \"https://h/p.png\"}]}")
            << "previewSource" << QVariant("https://h/p.png");
        // With a preview the server's icon gives way to a bordered one from the program's own
        // resources, add-color.svg becoming add-bordered.svg. The next row has the same icon
        // without previews and keeps the server's address.
        QTest::newRow("icon bordered with previews")
            << QByteArray("{\"icon\": \"https://h/add-color.svg\", \"previews\": [{\"mimeType\": \"image/png\"}]}")
            << "icon" << QVariant("qrc:///client/theme/colored/add-bordered.svg");
        QTest::newRow("icon kept without previews")
            << QByteArray("{\"icon\": \"https://h/add-color.svg\"}") << "icon" << QVariant("https://h/add-color.svg");
        QTest::newRow("several objects") << QByteArray("{\"objects\": {\"1\": \"/a\", \"2\": \"/b\"}}")
                                         << "hasMultipleObjects" << QVariant(true);
        // The label arrives percent-encoded and is decoded, "Accept%20it" becoming "Accept it".
        // The second action has no "primary" key, which counts as false.
        QTest::newRow("action links in server order")
            << QByteArray("{\"actions\": [{\"label\": \"Accept%20it\", \"link\": \"/a\", \"type\": \"POST\", "
                          "\"primary\": true}, "
                          "{\"label\": \"Decline\", \"link\": \"/d\", \"type\": \"DELETE\"}]}")
            << "links" << QVariant("Accept it POST true,Decline DELETE false");
        // These verbs stand for work the program does itself, such as retrying uploads in a local
        // folder, so an action from a server may not carry them. Five of the six actions are
        // dropped and the ordinary WEB link after them survives, which shows that the rest of the
        // list is still read.
        QTest::newRow("no action with the client's own verbs")
            << QByteArray("{\"actions\": [{\"label\": \"a\", \"type\": \"BLACKLIST_FOLDER\"}, "
                          "{\"label\": \"b\", \"type\": \"WHITELIST_FOLDER\"}, "
                          "{\"label\": \"c\", \"type\": \"FIX_CONFLICT_LOCALLY\"}, "
                          "{\"label\": \"d\", \"type\": \"RETRY_ALL_UPLOADS\"}, "
                          "{\"label\": \"e\", \"type\": \"REPLY\"}, "
                          "{\"label\": \"Open\", \"link\": \"/o\", \"type\": \"WEB\"}]}")
            << "links" << QVariant("Open WEB false");
    }
    void recordFromServerJson()
    {
        QFETCH(QByteArray, activityJson);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const Activity a = Activity::fromServerJson(json(activityJson), accountState->account());
        QCOMPARE(a.type, Activity::ActivityType);
        // Stays invalid when no branch below knows the field name, so a misspelt or new name makes
        // its row fail. A new field needs a branch here as well as its data row.
        QVariant actual;
        if (field == QLatin1String("displaySubject"))
            actual = a.displaySubject;
        else if (field == QLatin1String("richSubject"))
            actual = a.richSubject;
        else if (field == QLatin1String("fileParameterLink"))
            actual =
                a.subjectRichParameters.value(QStringLiteral("file")).value<RichSubjectParameter>().link.toString();
        else if (field == QLatin1String("isCurrentUserFileActivity"))
            actual = a.isCurrentUserFileActivity;
        else if (field == QLatin1String("id"))
            actual = a.id;
        else if (field == QLatin1String("link"))
            actual = a.link.toString();
        else if (field == QLatin1String("previewSource"))
            actual = a.previews.value(0).source;
        else if (field == QLatin1String("icon"))
            actual = a.icon;
        else if (field == QLatin1String("hasMultipleObjects"))
            actual = a.hasMultipleObjects;
        else if (field == QLatin1String("links")) {
            // The links are joined into one text, "label verb primary" for each, so a single
            // comparison covers their number, their order and three of their members.
            QStringList parts;
            for (const auto &l : a.links)
                parts << QStringLiteral("%1 %2 %3")
                             .arg(l.label, QString::fromLatin1(l.verb), l.primary ? "true" : "false");
            actual = parts.join(QLatin1Char(','));
        }
        QCOMPARE(actual, expected);
    }

    // A template of `length` characters whose placeholders {p0}, {p1}, ... each stand once,
    // with `parameters` parameters named N0, N1, ...
    static QJsonObject richActivity(int length, int parameters, QString *filled)
    {
        // For length 20 and two parameters the template is "{p0} {p1} " (10 characters) followed
        // by ten x, and `filled` receives "N0 N1 " followed by the same ten x. The text after
        // filling is thus known without using the code under test.
        QString subject;
        QJsonObject values;
        filled->clear();
        for (int i = 0; i < parameters; ++i) {
            const QString key = QStringLiteral("p%1").arg(i);
            values.insert(key, QJsonObject {{QStringLiteral("name"), QStringLiteral("N%1").arg(i)}});
            subject += QLatin1Char('{') + key + QStringLiteral("} ");
            *filled += QStringLiteral("N%1 ").arg(i);
        }
        // `length` must be at least that of the placeholders, or the padding is negative, nothing
        // is added and the template comes out longer than asked for. In the largest row 5000
        // placeholders of at most 8 characters take under 40000 of 614400, which leaves plenty.
        const int padding = length - subject.size();
        subject += QString(padding, QLatin1Char('x'));
        *filled += QString(padding, QLatin1Char('x'));
        return QJsonObject {{QStringLiteral("subject"), QStringLiteral("plain")},
            {QStringLiteral("subject_rich"), QJsonArray {subject, values}}};
    }

    // Each placeholder is filled where it stands, in one pass; a rich subject past the
    // bounds (a server's fault or malice, which once froze the window for minutes at every
    // fetch) is left out and the entry shows the plain subject.
    void richSubjectIsBounded_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("parameters");
        QTest::addColumn<bool>("kept");
        // The bounds come from Activity itself, so the rows move with them. The two rows after the
        // first each break one bound by one and keep the other, which shows that both are checked
        // separately and that the limit itself is still allowed.
        const int maxLength = Activity::maxRichSubjectLength;
        const int maxParameters = Activity::maxRichSubjectParameters;
        QTest::newRow("at both bounds") << maxLength << maxParameters << true;
        QTest::newRow("one character too long") << maxLength + 1 << maxParameters << false;
        QTest::newRow("one parameter too many") << maxLength << maxParameters + 1 << false;
        QTest::newRow("600 KB with 5000 placeholders") << 600 * 1024 << 5000 << false;
    }
    void richSubjectIsBounded()
    {
        QFETCH(int, length);
        QFETCH(int, parameters);
        QFETCH(bool, kept);
        QString filled;
        const Activity a = Activity::fromServerJson(richActivity(length, parameters, &filled), accountState->account());
        if (kept) {
            QCOMPARE(a.richSubject.size(), length);
            QCOMPARE(a.subjectRichParameters.size(), parameters);
            QCOMPARE(a.displaySubject, filled);
        } else {
            // The subject, its filled text and its parameters go together: no half of a refused
            // rich subject is left over. The plain subject of the same JSON must survive, since it
            // is what the entry has left to show.
            QVERIFY2(a.richSubject.isEmpty() && a.displaySubject.isEmpty() && a.subjectRichParameters.isEmpty(),
                "a rich subject past the bounds is left out");
            QCOMPARE(a.subject, QStringLiteral("plain"));
        }
    }

    void mimeTypeIcons_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        QTest::newRow("text") << "text/plain"
                              << "text.svg";
        QTest::newRow("image") << "image/jpeg"
                               << "image.svg";
        QTest::newRow("document") << "application/vnd.oasis.opendocument.text"
                                  << "x-office-document.svg";
        QTest::newRow("spreadsheet gets the document icon")
            << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
            << "x-office-document.svg";
        QTest::newRow("pdf") << "application/pdf"
                             << "application-pdf.svg";
        // QMimeDatabase does not know this name and returns an invalid type, so the row also
        // covers the fallback for a file whose type could not be found.
        QTest::newRow("unknown") << "application/x-nothing-known"
                                 << "file.svg";
    }
    void mimeTypeIcons()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        QCOMPARE(mimeTypeIconPath(QMimeDatabase().mimeTypeForName(mimeType)),
            QStringLiteral("/index.php/apps/theming/img/core/filetypes/") + icon);
    }

    // The two records differ in their subject and still count as equal; a different account name
    // separates them. Code that must tell two entries with the same type, id and account apart
    // cannot rely on == for it.
    void recordsAreEqualByTypeIdAndAccount()
    {
        Activity a = entry(Activity::NotificationType, 5, QStringLiteral("one"));
        Activity b = entry(Activity::NotificationType, 5, QStringLiteral("two"));
        QCOMPARE(a, b);
        b.accountName = QStringLiteral("other");
        QVERIFY(a != b);
    }

    // ---- Paging through the server ----

    void pagingStopsAtOneHundredActivities()
    {
        for (int i = 0; i < 130; ++i)
            server->activityApp().addFileActivity(user, QStringLiteral("file_changed"),
                QStringLiteral("Docs/f%1.txt").arg(i), QDateTime::currentDateTimeUtc());
        auto model = fetchingModel();
        // The tester follows the model's signals and checks after them that row counts, indexes
        // and parents agree. It has to be attached before the fetching starts, and what it finds
        // is reported as a failure of this test.
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        fetchAll(*model);
        // Pages hold 50 activities, newest first. With ids 1 to 130 the first page is 130 to 81,
        // so the second request says since=81 and brings 80 to 31. That makes 100, and no third
        // request follows although 30 are left.
        QCOMPARE(sinceValues(*server), (QStringList {"0", "81"}));
        // 100 activities and the closing "more activities" entry, which is therefore at row 100.
        QCOMPARE(model->rowCount(), 101);
        const auto last = model->index(100).data(ActivityListModel::ActivityRole).value<Activity>();
        QCOMPARE(last.type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(last.subject, QStringLiteral("For more activities please open the Activity app."));
        QVERIFY(model->isDoneFetching());
        QVERIFY(!model->canFetchMore(QModelIndex()));

        // A refresh takes over only activities not seen before, and adds no second
        // "more activities" entry while it is the last row.
        server->activityApp().addFileActivity(
            user, QStringLiteral("file_created"), QStringLiteral("new.txt"), QDateTime::currentDateTimeUtc());
        QSignalSpy replies(model.get(), &ActivityListModel::activityJobStatusCode);
        model->slotRefreshActivity();
        QVERIFY(replies.wait(30000));
        // The new activity is appended behind the "more activities" entry, at row 101. This model
        // keeps the order of arrival; moving that entry to the end again is the work of the sorted
        // model.
        QCOMPARE(model->rowCount(), 102);
        QCOMPARE(model->index(101).data(ActivityListModel::ActivityRole).value<Activity>().subject,
            QStringLiteral("You created new.txt"));
    }

    void pagingStopsAtTheFirstActivityOlderThanThirtyDays()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Ids grow with i, and the server answers with the highest first. The ten recent entries
        // (i from 10 to 19) are therefore read before the ten old ones. All 20 fit into one page,
        // so the paging has to stop in the middle of a page.
        for (int i = 0; i < 20; ++i) {
            server->activityApp().addFileActivity(user, QStringLiteral("file_changed"),
                QStringLiteral("Docs/g%1.txt").arg(i), i < 10 ? now.addDays(-40) : now.addDays(-1));
        }
        auto model = fetchingModel();
        fetchAll(*model);
        // Ten recent ones, the first old one, and the "more activities" entry.
        QCOMPARE(model->rowCount(), 12);
        QCOMPARE(model->index(10).data(ActivityListModel::ActivityRole).value<Activity>().dateTime.daysTo(now), 40);
        QCOMPARE(model->index(11).data(ActivityListModel::ObjectTypeRole).toString(),
            QStringLiteral("activity_fetch_more_activities"));
    }

    void pagingCursorIsSixtyFourBit()
    {
        // Ids from here on need more than 32 bits, both in the JSON and in the "since" value sent
        // back.
        server->activityApp().setNextActivityId(5000000000LL);
        for (int i = 0; i < 60; ++i)
            server->activityApp().addFileActivity(user, QStringLiteral("file_changed"),
                QStringLiteral("Docs/h%1.txt").arg(i), QDateTime::currentDateTimeUtc());
        auto model = fetchingModel();
        fetchAll(*model);
        QCOMPARE(model->rowCount(), 60);
        // The 60 ids run from 5000000000 to 5000000059. The first page ends at 5000000010, the
        // second brings the remaining ten down to 5000000000, and the third comes back empty,
        // which ends the paging. The cursor stays at the last id received.
        QCOMPARE(sinceValues(*server), (QStringList {"0", "5000000010", "5000000000"}));
        QCOMPARE(model->currentItem(), 5000000000LL);
    }

    void fetchingPlaceholderShowsUntilTheFirstReply()
    {
        server->activityApp().addFileActivity(
            user, QStringLiteral("file_created"), QStringLiteral("top.txt"), QDateTime::currentDateTimeUtc());
        auto model = fetchingModel();
        QSignalSpy replies(model.get(), &ActivityListModel::activityJobStatusCode);
        model->slotRefreshActivity();
        // Checked before the event loop runs again, so the reply cannot have been handled yet: the
        // single row is the placeholder that the refresh puts in at once.
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->index(0).data(ActivityListModel::ObjectTypeRole).toString(),
            QStringLiteral("dummy_fetching_activity"));
        QCOMPARE(model->index(0).data(ActivityListModel::ActionTextRole).toString(),
            QStringLiteral("Fetching activities …"));
        QVERIFY(replies.wait(30000));
        QCOMPARE(subjects(*model), QStringList {QStringLiteral("You created top.txt")});

        // An empty answer ends the fetching; no page is asked for afterwards.
        server->activityApp().clearActivities(user);
        // A second model is needed, because the first already holds an activity and its cursor.
        auto empty = fetchingModel();
        fetchAll(*empty);
        QCOMPARE(empty->rowCount(), 0);
        QVERIFY(!empty->canFetchMore(QModelIndex()));
    }

    void nothingIsFetchedWhileTheTrayIsClosed()
    {
        server->activityApp().addFileActivity(
            user, QStringLiteral("file_created"), QStringLiteral("top.txt"), QDateTime::currentDateTimeUtc());
        auto model = fetchingModel();
        // The answer is stored and the tray opened again before anything is checked. A failing
        // QVERIFY leaves the function at once, and a tray left closed would stop the paging in the
        // tests that follow.
        Systray::instance()->setIsOpen(false);
        const bool closedCanFetch = model->canFetchMore(QModelIndex());
        Systray::instance()->setIsOpen(true);
        QVERIFY(!closedCanFetch);
        QVERIFY(model->canFetchMore(QModelIndex()));
    }

    // ---- Roles ----

    void roles_data()
    {
        QTest::addColumn<Activity>("activity");
        QTest::addColumn<int>("role");
        QTest::addColumn<QVariant>("expected");

        const QString name = accountState->account()->displayName();
        // The path roles return canonical paths. The temporary folder may itself be reached
        // through a link on some systems, and then the plain syncRoot would not match.
        const QString canonicalRoot = QFileInfo(syncRoot).canonicalFilePath();
        // Builds a file activity of this account; inside this function the name hides the `server`
        // of the fixture. `file` is given as the activity app writes it, with a leading slash
        // counted from the sync folder's root.
        auto server = [&](const QString &file, const QString &serverType = QStringLiteral("file_changed")) {
            Activity a = entry(Activity::ActivityType, 1, QStringLiteral("s"));
            a.accountName = name;
            a.objectType = QStringLiteral("files");
            a.serverType = serverType;
            a.file = file;
            return a;
        };
        QTest::newRow("path: folder of the file")
            << server("/Docs/report.txt") << int(ActivityListModel::PathRole) << QVariant(canonicalRoot + "/Docs");
        // A right-to-left override would show "\u202Egnp.exe" as "exe.png".
        Activity overridden = server(QStringLiteral("/Docs/\u202Egnp.exe"));
        overridden.subject = QStringLiteral("You changed \u202Egnp.exe");
        // Holds an isolate, its closing mark and a right-to-left mark, where the subject has an
        // override. The row for it expects "gnp.exe !": the controls go, while the space between
        // them and all visible characters stay.
        overridden.message = QStringLiteral("\u2067gnp.exe\u2069 \u200F!");
        QTest::newRow("subject without bidi controls")
            << overridden << int(ActivityListModel::ActionTextRole) << QVariant("You changed gnp.exe");
        QTest::newRow("message without bidi controls")
            << overridden << int(ActivityListModel::MessageRole) << QVariant("gnp.exe !");
        QTest::newRow("openable path: the file")
            << server("/Docs/report.txt") << int(ActivityListModel::OpenablePathRole)
            << QVariant(canonicalRoot + "/Docs/report.txt");
        QTest::newRow("display path and location")
            << server("/Docs/report.txt") << int(ActivityListModel::DisplayLocationRole) << QVariant("Docs");
        QTest::newRow("file in the root has no location")
            << server("/top.txt") << int(ActivityListModel::DisplayLocationRole) << QVariant(QString());
        // From Docs, two steps up lead to the folder that contains Outside, so the path names an
        // existing file. It is refused for leaving the sync folder, not for being missing.
        QTest::newRow("dot-dot never leaves the folder")
            << server("/Docs/../../Outside/secret.txt") << int(ActivityListModel::OpenablePathRole)
            << QVariant(QString());
        QTest::newRow("a link out of the folder is not followed")
            << server("/escape/secret.txt") << int(ActivityListModel::OpenablePathRole) << QVariant(QString());
        QTest::newRow("missing file has no path")
            << server("/Docs/gone.txt") << int(ActivityListModel::PathRole) << QVariant(QString());
        // `file` holds the old name and renameTarget the new one. Opening uses the target, where
        // the file is now, while the displayed path keeps the old name, so the two roles of one
        // entry point to different files.
        Activity renamed = server("/top.txt", QStringLiteral("file_renamed"));
        renamed.renameTarget = QStringLiteral("/Docs/report.txt");
        QTest::newRow("renamed: path of the target")
            << renamed << int(ActivityListModel::OpenablePathRole) << QVariant(canonicalRoot + "/Docs/report.txt");
        QTest::newRow("renamed: display path of the old name")
            << renamed << int(ActivityListModel::DisplayPathRole) << QVariant("top.txt");
        QTest::newRow("file details for a synced file")
            << server("/Docs/report.txt") << int(ActivityListModel::ShowFileDetailsRole) << QVariant(true);
        // report.txt does exist on disk in this test, so the answer has to come from the type of
        // the activity and not from a look at the file.
        QTest::newRow("no file details for a deleted file")
            << server("/Docs/report.txt", QStringLiteral("file_deleted")) << int(ActivityListModel::ShowFileDetailsRole)
            << QVariant(false);

        // The icon is fetched through the tray's image source with a colour added: white for the
        // dark theme and black for the light one. The expected values use the same function, so
        // this checks the choice of colour and not the form of the address.
        Activity withIcon = server("/x");
        withIcon.icon = QStringLiteral("https://h/icon.svg");
        QTest::newRow("server icon, dark") << withIcon << int(ActivityListModel::DarkIconRole)
                                           << QVariant(TrayImageSource::url({withIcon.icon}, Qt::white));
        QTest::newRow("server icon, light") << withIcon << int(ActivityListModel::LightIconRole)
                                            << QVariant(TrayImageSource::url({withIcon.icon}, Qt::black));
        Activity ignored = entry(Activity::SyncFileItemType, 2, QStringLiteral("i"));
        ignored.accountName = name;
        ignored.itemStatus = SyncFileItem::FileIgnored;
        QTest::newRow("ignored file: info icon")
            << ignored << int(ActivityListModel::DarkIconRole) << QVariant("qrc:///client/theme/white/state-info.svg");
        Activity chat = entry(Activity::NotificationType, 3, QStringLiteral("c"));
        chat.accountName = name;
        chat.objectType = QStringLiteral("chat");
        chat.chirrowNotificationData.userAvatar = QStringLiteral("https://h/avatar.png");
        // Two links, of which the buttons show REPLY alone. The chat's WEB link stays in the
        // record but gets no button.
        chat.links = {link("WEB", "https://h/chat"), link("REPLY", QString())};
        QTest::newRow("chat: bordered icon") << chat << int(ActivityListModel::LightIconRole)
                                             << QVariant("qrc:///client/theme/colored/chirrow-bordered.svg");
        QTest::newRow("chat: avatar thumbnail")
            << chat << int(ActivityListModel::ThumbnailRole)
            << QVariant(QVariantMap {{"source", TrayImageSource::url({QStringLiteral("https://h/avatar.png")})},
                   {"isMimeTypeIcon", false}, {"isUserAvatar", true}});
        QTest::newRow("chat: only the reply button") << chat << int(ActivityListModel::ActionsLinksForActionButtonsRole)
                                                     << QVariant("REPLY:image://svgimage-custom-color/reply.svg/");

        // Five links at the indexes 0 to 4: POST, DELETE, GET, PUT, WEB. The object type matters,
        // since DELETE is shown as a button for remote shares.
        Activity five = entry(Activity::NotificationType, 4, QStringLiteral("n"));
        five.accountName = name;
        five.objectType = QStringLiteral("remote_share");
        for (const char *verb : {"POST", "DELETE", "GET", "PUT", "WEB"})
            five.links.append(link(verb, QStringLiteral("https://h/") + verb));
        QTest::newRow("buttons of the first four links")
            << five << int(ActivityListModel::ActionsLinksForActionButtonsRole) << QVariant("POST:,DELETE:,GET:,PUT:");
        // The menu starts at index 3, so PUT is both the last button and the first menu item.
        // actionIndex counts in the full list of links, not in the menu, which is why the items
        // read 3 and 4 and not 0 and 1.
        QTest::newRow("the menu from the fourth link on")
            << five << int(ActivityListModel::ActionsLinksContextMenuRole) << QVariant("3 PUT,4 WEB");
        // The same five links for another object type. The list is first cut to four and DELETE
        // taken out afterwards, which leaves three buttons; doing it the other way round would let
        // WEB move up.
        Activity declined = five;
        declined.objectType = QStringLiteral("files");
        QTest::newRow("DELETE shows only for remote shares, making no room for the fifth")
            << declined << int(ActivityListModel::ActionsLinksForActionButtonsRole) << QVariant("POST:,GET:,PUT:");

        // entry() gives this one a time like any other, so the empty time text comes from its
        // type.
        Activity more = entry(Activity::DummyMoreActivitiesAvailableType, -1, QStringLiteral("m"));
        more.accountName = name;
        QTest::newRow("more entry: no time") << more << int(ActivityListModel::PointInTimeRole) << QVariant(QString());
        QTest::newRow("more entry: grey title")
            << more << int(ActivityListModel::ActionTextColorRole) << QVariant("#808080");
        QTest::newRow("other entry: dark title")
            << withIcon << int(ActivityListModel::ActionTextColorRole) << QVariant("#222");
        QTest::newRow("not shareable") << withIcon << int(ActivityListModel::ShareableRole) << QVariant();
        Activity conflict = entry(Activity::SyncFileItemType, 5, QStringLiteral("c"));
        conflict.accountName = name;
        conflict.itemStatus = SyncFileItem::Conflict;
        conflict.links = {link("FIX_CONFLICT_LOCALLY", QString())};
        QTest::newRow("conflicts are not dismissable")
            << conflict << int(ActivityListModel::DismissableRole) << QVariant(false);
        QTest::newRow("notification with a link is dismissable")
            << five << int(ActivityListModel::DismissableRole) << QVariant(true);
        QTest::newRow("type word") << conflict << int(ActivityListModel::ActionRole) << QVariant("File");
    }
    void roles()
    {
        QFETCH(Activity, activity);
        QFETCH(int, role);
        QFETCH(QVariant, expected);
        // Each row gets a new model with the entry at row 0, and entries of all types go in
        // through the same call, since the roles depend on the record and not on how it was added.
        ActivityListModel model(accountState.data(), nullptr);
        model.addNotificationToActivityList(activity);
        QVariant actual = model.index(0).data(role);
        // Two roles return lists of links or maps. They are flattened to text, "verb:image" for
        // buttons and "index label" for the menu, so that the expected column can stay a plain
        // string and a mismatch can be read in the output.
        if (role == ActivityListModel::ActionsLinksForActionButtonsRole) {
            QStringList parts;
            for (const auto &v : actual.toList()) {
                const auto l = v.value<ActivityLink>();
                parts << QString::fromLatin1(l.verb) + QLatin1Char(':') + l.imageSource;
            }
            actual = parts.join(QLatin1Char(','));
        } else if (role == ActivityListModel::ActionsLinksContextMenuRole) {
            QStringList parts;
            for (const auto &v : actual.toList())
                parts << QStringLiteral("%1 %2")
                             .arg(v.toMap().value("actionIndex").toInt())
                             .arg(v.toMap().value("label").toString());
            actual = parts.join(QLatin1Char(','));
        }
        QCOMPARE(actual, expected);
    }

    void roleNamesAreTheViewsNames()
    {
        ActivityListModel model;
        const auto names = model.roleNames();
        QCOMPARE(names.value(ActivityListModel::ActivityIndexRole), QByteArray("activityIndex"));
        QCOMPARE(names.value(ActivityListModel::ActionsLinksForActionButtonsRole), QByteArray("linksForActionButtons"));
        // These two roles can be read from C++ but have no name, so QML views cannot reach them.
        QVERIFY(!names.contains(ActivityListModel::AccountRole));
        QVERIFY(!names.contains(ActivityListModel::AccountConnectedRole));
        // QStringListModel supplies the names every Qt item model starts with, so 30 counts those
        // this model adds. A new named role has to raise the number here.
        QCOMPARE(names.size(), QStringListModel().roleNames().size() + 30);
    }

    // ---- Display order ----

    void sortOrder_data()
    {
        QTest::addColumn<QList<Activity>>("activities");
        QTest::addColumn<QStringList>("expected");

        // In each row below, the entries are given in an order other than the expected one, so a
        // model that kept the order of arrival would fail. Ages are set against the rule under
        // test: "post" is three days old and "security" five, and both must still come before
        // newer entries.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        Activity fetching = entry(Activity::DummyFetchingActivityType, -2, "fetching");
        Activity more = entry(Activity::DummyMoreActivitiesAvailableType, -1, "more");
        Activity older = entry(Activity::ActivityType, 1, "older");
        older.dateTime = now.addSecs(-60);
        Activity newer = entry(Activity::ActivityType, 2, "newer");
        Activity post = entry(Activity::NotificationType, 3, "post");
        post.dateTime = now.addDays(-3);
        post.links = {link("POST", "x")};
        Activity reply = entry(Activity::NotificationType, 4, "reply");
        reply.links = {link("REPLY", "x")};
        Activity plain = entry(Activity::NotificationType, 5, "plain notification");
        Activity security = entry(Activity::ActivityType, 6, "security");
        security.serverType = QStringLiteral("security");
        security.dateTime = now.addDays(-5);
        Activity failedRun = entry(Activity::SyncResultType, 7, "failed run");
        failedRun.resultStatus = SyncResult::Error;
        Activity conflict = entry(Activity::SyncFileItemType, 8, "conflict");
        conflict.itemStatus = SyncFileItem::Conflict;
        Activity locked = entry(Activity::SyncFileItemType, 9, "locked");
        locked.itemStatus = SyncFileItem::FileLocked;

        QTest::newRow("placeholders first and last")
            << QList<Activity> {more, newer, fetching, older} << QStringList {"fetching", "newer", "older", "more"};
        QTest::newRow("actions to answer first") << QList<Activity> {plain, reply, newer, post}
                                                 << QStringList {"post", "reply", "plain notification", "newer"};
        QTest::newRow("security above other activities")
            << QList<Activity> {newer, security} << QStringList {"security", "newer"};
        QTest::newRow("failed run above a plain notification")
            << QList<Activity> {plain, failedRun} << QStringList {"failed run", "plain notification"};
        QTest::newRow("problems by status value")
            << QList<Activity> {locked, conflict} << QStringList {"conflict", "locked"};
    }
    void sortOrder()
    {
        QFETCH(QList<Activity>, activities);
        QFETCH(QStringList, expected);
        ActivityListModel source;
        SortedActivityListModel sorted;
        // The source is connected while still empty and filled afterwards, and sort() is not
        // called here. The sorted model therefore has to place each row as it comes in, as it must
        // while the tray is open.
        sorted.setSourceModel(&source);
        for (const auto &a : activities)
            source.addSyncFileItemToActivityList(a);
        QCOMPARE(subjects(sorted), expected);
    }

    // ---- Actions ----

    void actionButtonSendsTheVerbItShows()
    {
        // The DELETE link is not shown as a button for this notification: the one button
        // is "Accept", and it must send POST, not the DELETE at the same position.
        const QString target =
            server->url().toString() + "ocs/v2.php/apps/files_sharing/api/v1/remote_shares/pending/7";
        // In the links DELETE has index 0 and POST index 1, but with DELETE hidden "Accept" is
        // button 0. Both links have the same target, ending in 7, so what reaches the server
        // differs by the verb alone.
        Activity share = entry(Activity::NotificationType, 70, "Bob shared a folder");
        share.accountName = accountState->account()->displayName();
        share.objectType = QStringLiteral("files");
        share.links = {link("DELETE", target, "Decline"), link("POST", target, "Accept")};
        ActivityListModel *model = trayUserModel();
        model->addNotificationToActivityList(share);
        // The tray's model may still hold rows of earlier tests, so the new entry is taken from
        // the end and not from row 0.
        const int row = model->rowCount() - 1;
        const auto buttons = model->index(row).data(ActivityListModel::ActionsLinksForActionButtonsRole).toList();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first().value<ActivityLink>().label, QStringLiteral("Accept"));

        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        // The second argument counts the buttons shown, unlike that of slotTriggerAction(), which
        // counts the entry's links.
        model->slotTriggerActionButton(row, 0);
        // The row goes once the request has been answered, so after this wait the server's counts
        // are final and can be read without another one.
        QVERIFY(removed.wait(30000));
        QCOMPARE(server->activityApp().remoteShareActions("POST", 7), 1);
        QCOMPARE(server->activityApp().remoteShareActions("DELETE", 7), 0);
    }

    void dismissalRemovesExactlyItsRow()
    {
        ActivityListModel *model = trayUserModel();
        while (model->rowCount() > 0)
            model->removeActivityFromActivityList(0);
        const QString name = accountState->account()->displayName();
        QList<Activity> notifications;
        // The notifications exist on the server and in the model under the same ids, because the
        // dismissal names one by its id.
        for (qint64 id : {41, 42, 43}) {
            server->activityApp().addNotification(user, QJsonObject {{"notification_id", double(id)}});
            Activity n = entry(Activity::NotificationType, id, QStringLiteral("n%1").arg(id));
            n.accountName = name;
            n.links = {link("WEB", "https://example.org/")};
            model->addNotificationToActivityList(n);
        }
        QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
        model->slotTriggerDismiss(1); // n42
        // The list changes while the request runs: n42 moves up a row.
        model->removeActivityFromActivityList(0);
        // Two removals: n41 by hand, then n42 when the server has answered. By then n42 has moved
        // from row 1 to row 0; a row number remembered from the click would have removed n43
        // instead.
        QTRY_COMPARE_WITH_TIMEOUT(removed.count(), 2, 30000);
        QCOMPARE(subjects(*model), QStringList {QStringLiteral("n43")});
        // The server has lost 42 alone. Taking n41 out of the list was a local change, so 41 and
        // 43 are still there.
        QCOMPARE(server->activityApp().notificationCount(user), 2);
    }

    void actionsGoOnlyToTheAccountsServer()
    {
        TinyHttpServer other;
        QVERIFY(other.start());
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        ActivityListModel *model = trayUserModel();
        Activity n = entry(Activity::NotificationType, 90, "elsewhere");
        n.accountName = accountState->account()->displayName();
        // The first link goes to another server. The second has the account's host and port but
        // https in place of http, so comparing the host alone would let it through: the scheme has
        // to match too.
        n.links = {link("POST", other.url(QStringLiteral("/steal")).toString()),
            link("POST", server->url().toString().replace("http:", "https:") + "ocs/v2.php/x")};
        model->addNotificationToActivityList(n);
        const int row = model->rowCount() - 1;
        model->slotTriggerAction(row, 0);
        model->slotTriggerAction(row, 1);
        // Refused before any request is made: no job was started for either link.
        QCOMPARE(
            UserModel::instance()->findUserForAccount(accountState.data())->findChildren<SimpleApiJob *>().size(), 0);
        QCOMPARE(other.requests().size(), 0);
        // The entry stays in the list, since nothing was carried out for it.
        QCOMPARE(model->rowCount(), row + 1);
        // Links of other servers open in the browser, which has none of the account's
        // credentials.
        OpenExternal::setHandler({});
        QCOMPARE(opened.size(), 2);
        QCOMPARE(opened.at(0), other.url(QStringLiteral("/steal")));
    }

    void linksOpenOnlyWebPages()
    {
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        ActivityListModel model(accountState.data(), nullptr);
        Activity n = entry(Activity::NotificationType, 91, "links");
        n.accountName = accountState->account()->displayName();
        // Three links with the same verb that differ in their scheme. The list compared at the end
        // must hold the https page and nothing else, so local files and scripts are dropped before
        // they reach the handler.
        n.links = {link("WEB", "https://example.org/page"), link("WEB", "file:///etc/passwd"),
            link("WEB", "javascript:alert(1)")};
        model.addNotificationToActivityList(n);
        for (int i = 0; i < 3; ++i)
            model.slotTriggerAction(0, i);
        OpenExternal::setHandler({});
        QCOMPARE(opened, QList<QUrl> {QUrl(QStringLiteral("https://example.org/page"))});
    }

    void openingAFileNeverRunsIt()
    {
        // Neither this script nor the .desktop file below is given the execute permission, so the
        // program has to recognise them by what they are and not by their mode.
        QFile script(syncRoot + QStringLiteral("/Docs/run.sh"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho hi\n");
        script.close();
        QFile desktop(syncRoot + QStringLiteral("/Docs/start.desktop"));
        QVERIFY(desktop.open(QIODevice::WriteOnly));
        desktop.write("[Desktop Entry]\nType=Application\nExec=true\n");
        desktop.close();
        QList<QUrl> opened;
        OpenExternal::setHandler([&opened](const QUrl &url) {
            opened << url;
            return true;
        });
        ActivityListModel model(accountState.data(), nullptr);
        for (const char *file : {"/Docs/report.txt", "/Docs/run.sh", "/Docs/start.desktop"}) {
            // The ids 100, 101 and 102 follow from the row count, which keeps the three entries
            // from being equal to each other.
            Activity a = entry(Activity::ActivityType, 100 + model.rowCount(), "mine");
            a.accountName = accountState->account()->displayName();
            a.objectType = QStringLiteral("files");
            a.file = QString::fromLatin1(file);
            a.isCurrentUserFileActivity = true;
            model.addSyncFileItemToActivityList(a);
        }
        for (int row = 0; row < 3; ++row)
            model.slotOpenActivityFile(row);
        OpenExternal::setHandler({});
        const QString docs = QFileInfo(syncRoot).canonicalFilePath() + QStringLiteral("/Docs");
        // The text file is opened itself. For the script and the .desktop file the folder Docs is
        // opened in their place, so the user still gets to them.
        QCOMPARE(opened,
            (QList<QUrl> {
                QUrl::fromLocalFile(docs + "/report.txt"), QUrl::fromLocalFile(docs), QUrl::fromLocalFile(docs)}));
    }

    // "now" and "5m" follow the clock while the list shows: the views are told to read
    // them again.
    void timesFollowTheClock()
    {
        // The clock is shared by the whole program. The guard sets it back even when a check fails
        // and leaves the function early, so that later tests do not run in a shifted time.
        auto resetClock = qScopeGuard([] { GuiClock::reset(); });
        // Seven minutes on must stay on the same day (days are counted in UTC), or the row
        // reads as yesterday's.
        if (GuiClock::currentDateTimeUtc().time() > QTime(23, 45))
            GuiClock::advance(30 * 60 * 1000);
        ActivityListModel model(accountState.data(), nullptr);
        Activity synced = entry(Activity::SyncFileItemType, 0, "Synced a.txt");
        synced.accountName = accountState->account()->displayName();
        synced.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
        model.addSyncFileItemToActivityList(synced);
        const QModelIndex row = model.index(0);
        QCOMPARE(row.data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));

        // The timer is found by its object name, so renaming it in the model breaks this test.
        auto *refresh = model.findChild<QTimer *>(QStringLiteral("pointInTimeRefresh"));
        QVERIFY(refresh);
        QVERIFY(refresh->isActive());
        QCOMPARE(refresh->interval(), ActivityListModel::pointInTimeRefreshMs);
        GuiClock::advance(7 * 60 * 1000);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // start(1) also changes the timer's interval, so the check against pointInTimeRefreshMs
        // has to come before it. The advanced clock moves the time shown but not Qt's timers,
        // which is why the timer is hurried along separately.
        refresh->start(1); // the minute is up
        QTRY_VERIFY(!changed.isEmpty());
        QCOMPARE(changed.first().at(0).toModelIndex(), row);
        // The signal names the time role alone, so views read that text again and leave icons,
        // links and paths as they are.
        QCOMPARE(changed.first().at(2).value<QVector<int>>(), QVector<int> {ActivityListModel::PointInTimeRole});
        QCOMPARE(row.data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("7m"));

        // An empty list has nothing to bring up to date.
        model.removeActivityFromActivityList(0);
        QTRY_VERIFY(!refresh->isActive());
    }

    // Errors are never merged: a run that meets the same error as the last one (a file that
    // keeps failing) adds a row of its own. Each row goes at its own time: the older one
    // expiring takes neither the newer row nor its error entry with it.
    void anErrorMetAgainIsARowOfItsOwn()
    {
        auto resetClock = qScopeGuard([] { GuiClock::reset(); });
        ActivityListModel model(accountState.data(), nullptr);
        Activity failed = entry(Activity::SyncFileItemType, 7, "Server replied \"507 Insufficient Storage\"");
        failed.accountName = accountState->account()->displayName();
        failed.folderAlias = folder->alias();
        failed.file = QStringLiteral("Docs/big.iso");
        failed.message = QStringLiteral("Docs/big.iso");
        failed.itemStatus = SyncFileItem::NormalError;
        failed.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
        // The expiry is an absolute time in milliseconds, one minute ahead. Nothing expires by
        // itself in this test: the removal further down is made by hand.
        failed.expiresAtMs = GuiClock::currentDateTimeUtc().toMSecsSinceEpoch() + 60000;
        model.addErrorToActivityList(failed, ActivityListModel::ErrorType::SyncError);

        GuiClock::advance(10 * 60 * 1000);
        // Same type, id, account, file and text as the first error; just the time and the expiry
        // differ. That is what a file failing again in a later run looks like.
        Activity again = failed;
        again.dateTime = GuiClock::currentDateTimeUtc().toLocalTime();
        again.expiresAtMs = GuiClock::currentDateTimeUtc().toMSecsSinceEpoch() + 60000;
        model.addErrorToActivityList(again, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.errorEntries().size(), 2);
        QCOMPARE(model.index(0).data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("10m"));
        QCOMPARE(model.index(1).data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));

        // A different file with the expiry of the first error. Together with `again`, which has
        // the same file but a later expiry, it shows that removing the first error must match on
        // both.
        Activity other = failed;
        other.file = other.message = QStringLiteral("Docs/other.iso");
        model.addErrorToActivityList(other, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.errorEntries().size(), 3);

        // The first error's time is up (as the tray's user finds it among the error entries).
        model.removeActivityFromActivityList(failed);
        QCOMPARE(model.rowCount(), 2);
        // "now" at row 0 means that the ten-minute-old row went and the repeated error moved up.
        // Removing the newer one would leave "10m" here.
        QCOMPARE(model.index(0).data(ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));
        // Kept in a variable so that cbegin() and cend() belong to the same list.
        const ActivityList left = model.errorEntries();
        QCOMPARE(left.size(), 2);
        QVERIFY2(
            std::none_of(left.cbegin(), left.cend(),
                [&failed](const Activity &a) { return a.file == failed.file && a.expiresAtMs == failed.expiresAtMs; }),
            "the expired entry is the one that went");
    }

    void retryAllUploadsRetriesTheFolder()
    {
        // The last try is now and the pause after it 3600 seconds, so the entry cannot run out
        // during the test. If it is gone at the end, the retry removed it.
        SyncJournalErrorBlacklistRecord record;
        record._file = QStringLiteral("Docs/report.txt");
        record._errorString = QStringLiteral("refused");
        record._lastTryTime = QDateTime::currentSecsSinceEpoch();
        record._lastTryEtag = "etag";
        record._ignoreDuration = 3600;
        record._retryCount = 3;
        folder->journalDb().setErrorBlacklistEntry(record);
        // Makes sure the record was really stored; otherwise the check after the retry would pass
        // without anything having been removed.
        QVERIFY(folder->journalDb().errorBlacklistEntry(record._file).isValid());
        folder->setSyncPaused(true);

        ActivityListModel model(accountState.data(), nullptr);
        Activity failed = entry(Activity::SyncFileItemType, 0, "Upload failed");
        failed.accountName = accountState->account()->displayName();
        failed.folderAlias = folder->alias();
        // The link's target is the path of the local folder, not a web address. It tells the model
        // which folder to retry.
        ActivityLink retry = link(ActivityVerbs::retryAllUploads, folder->path(), "Retry all uploads");
        retry.primary = true;
        failed.links = {retry};
        model.addErrorToActivityList(failed, ActivityListModel::ErrorType::SyncError);
        QSignalSpy requests(&model, &ActivityListModel::sendNotificationRequest);
        model.slotTriggerAction(0, 0);
        // The retry is handled inside the program: no request goes out, the blocked file is free
        // to be tried again, and the pause on the folder is lifted.
        QCOMPARE(requests.count(), 0);
        QVERIFY(!folder->journalDb().errorBlacklistEntry(record._file).isValid());
        QVERIFY(!folder->syncPaused());
    }

    void pathsStayInsideTheFolder_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("found");
        QTest::newRow("file") << "Docs/report.txt" << true;
        QTest::newRow("doubled slashes") << "Docs//report.txt" << true;
        // This path would end at the existing top.txt, inside the folder, and is refused all the
        // same. Dot segments are turned away as such, not worked out first; "./top.txt" shows the
        // same. Doubled slashes are accepted.
        QTest::newRow("dot-dot") << "Docs/../top.txt" << false;
        QTest::newRow("dot") << "./top.txt" << false;
        QTest::newRow("link out") << "escape/secret.txt" << false;
        // A backslash separates folders on some systems and is an ordinary character in names on
        // others, so a path containing one is refused.
        QTest::newRow("backslash") << "Docs\\report.txt" << false;
        QTest::newRow("missing") << "nothing" << false;
    }
    void pathsStayInsideTheFolder()
    {
        QFETCH(QString, relative);
        QFETCH(bool, found);
        QCOMPARE(!ActivityPaths::resolveInsideFolder(syncRoot, relative).isEmpty(), found);
    }

private:
    ActivityListModel *trayUserModel();
};

// Null when the account has no tray user. The model belongs to that user and outlives the single
// test, so rows added to it stay: callers either take the last row or empty the list first.
ActivityListModel *TestActivityListModel::trayUserModel()
{
    // The tray's own model of the account, whose requests the account's tray user sends.
    User *trayUser = UserModel::instance()->findUserForAccount(accountState.data());
    return trayUser ? trayUser->getActivityModel() : nullptr;
}

int main(int argc, char **argv)
{
    // Has to be set before QApplication is created, because the platform plugin is chosen in its
    // constructor. With "offscreen" the test runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    // Declared after the application, so it is destroyed before it: the members of the fixture
    // that need a running QApplication still have one when they go.
    TestActivityListModel test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "testactivitylistmodel.moc"
