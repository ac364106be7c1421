// The user-status dialog: the selector model against the development server's
// user-status API, the emoji model with its history, the generated emoji tables, and
// the QML page and picker loaded offscreen (screenshots under Xvfb).

#include "userstatus/emoji.h"
#include "userstatus/emojimodel.h"
#include "userstatus/emojitables.h"
#include "userstatus/userstatusqml.h"
#include "userstatus/userstatusselectormodel.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/guiclock.h"
#include "devserver.h"
#include "guitestfixture.h"
#include "screenshot.h"
#include "services/userstatusconnector.h"
#include "testcredentials.h"
#include "tray/tamberlygui.h"
#include "tray/user.h"

#include <QApplication>
#include <QDataStream>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace TBK;

namespace {
const QString user = QStringLiteral("alice");

// The index must lie within the list. A variant that holds something other than an Emoji yields a
// default-constructed one instead of an error.
Emoji emojiAt(const QVariantList &list, int index)
{
    return list.at(index).value<Emoji>();
}

// Builds a clear-at given as a length of time rather than a moment: period(1800) is shown as "30
// minutes".
ClearAt period(int seconds)
{
    ClearAt clearAt;
    clearAt._type = ClearAtType::Period;
    clearAt._period = seconds;
    return clearAt;
}
} // namespace

// One development server and one account serve all cases, while init() puts the status, the
// connector, the faults and the stored emoji history back before each. A model is bound by
// setUserIndex(), which reaches the account's connector through the provider set in
// initTestCase(). The cases then watch the model's signals and compare with what the server holds
// or has logged.
class TestUserStatusDialog : public QObject, public GuiTest::World
{
    Q_OBJECT

    AccountPtr _account;
    // Filled by the warnings handler of the page under test. Each case that uses it empties it
    // before loading its page and expects it to be empty at the end.
    QStringList _qmlWarnings;

    // Looks for a request with this verb whose path contains the given part. It sees only what was
    // logged since the last clearRequestLog(), so callers clear the log first.
    bool requestsSent(const QByteArray &verb, const QString &pathPart) const
    {
        for (const auto &record : server->requestLog()) {
            if (record.method == verb && record.path.contains(pathPart))
                return true;
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        // A default-constructed QSettings takes its file from these two names and the default
        // format. They are set before anything opens the settings, which keeps the test's emoji
        // history in an INI file of its own.
        QCoreApplication::setOrganizationName(QStringLiteral("Dravik Test"));
        QCoreApplication::setApplicationName(QStringLiteral("testuserstatusdialog"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        TamberlyGui::registerQmlTypes();

        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        // Comes before the account is made, because the next lines rely on the account having a
        // user-status connector.
        server->announceUserStatus(true);
        _account = GuiTest::devServerAccount(*server, user);
        QVERIFY(_account->userStatusConnector());
        // Index 0 is the only one with a connector; any other gets a null pointer, which is how
        // editingSendsNothing() tries a user that does not exist. The lambda captures this, so it
        // must not outlive the test object.
        UserStatusSelectorModel::setConnectorProvider([this](int index) {
            return index == 0 ? _account->userStatusConnector() : QSharedPointer<UserStatusConnector>();
        });
    }

    void init()
    {
        // A connector of its own for each case: nothing a case left running reaches the next.
        _account->setCapabilities(server->capabilities().toVariantMap());
        // The server keeps its status between cases, so every field is written out, with explicit
        // nulls for no message, icon, id or clear time. A case that needs another status for the
        // connector's first fetch sets it and then calls setCapabilities() again.
        server->setUserStatus(user,
            QJsonObject {{"status", "online"}, {"message", QJsonValue()}, {"icon", QJsonValue()},
                {"messageId", QJsonValue()}, {"messageIsPredefined", false}, {"clearAt", QJsonValue()}});
        server->clearFaults();
        server->clearRequestLog();
        // The emoji history lives under this key. Removing it lets emojiHistory() and the picker's
        // placeholder case start from an empty history, whatever ran before.
        QSettings().remove(QStringLiteral("Editor/emojis"));
    }

    // The provider goes first, since its lambda uses the account; then the account is let go
    // before the server it talks to.
    void cleanupTestCase()
    {
        UserStatusSelectorModel::setConnectorProvider({});
        _account.reset();
        tearDown();
    }

    // The rows sit on both sides of each unit's border. The unit is chosen from the seconds before
    // rounding, and the number is then rounded up: 3599 is still counted in minutes and gives 60,
    // not "1 hour", while 3601 is in hours and gives 2.
    void durationText_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("-5") << -5 << "Less than a minute";
        QTest::newRow("59") << 59 << "Less than a minute";
        QTest::newRow("60") << 60 << "1 minute";
        QTest::newRow("61") << 61 << "2 minutes";
        QTest::newRow("3599") << 3599 << "60 minutes";
        QTest::newRow("3600") << 3600 << "1 hour";
        QTest::newRow("3601") << 3601 << "2 hours";
        QTest::newRow("86399") << 86399 << "24 hours";
        QTest::newRow("86400") << 86400 << "1 day";
        QTest::newRow("86401") << 86401 << "2 days";
    }

    void durationText()
    {
        QFETCH(int, seconds);
        QFETCH(QString, text);
        QCOMPARE(UserStatusSelectorModel::durationText(seconds), text);
    }

    // The stage is passed as a plain integer so that a row can also hold a value outside the enum.
    // For 17 the empty display text is not compared, since there is no such entry; only the
    // fallback to "Don't clear" is checked.
    void clearStages_data()
    {
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("clearAtText");
        QTest::newRow("DontClear") << 0 << "Don't clear"
                                   << "Don't clear";
        QTest::newRow("HalfHour") << 1 << "30 minutes"
                                  << "30 minutes";
        QTest::newRow("OneHour") << 2 << "1 hour"
                                 << "1 hour";
        QTest::newRow("FourHour") << 3 << "4 hours"
                                  << "4 hours";
        QTest::newRow("Today") << 4 << "Today"
                               << "Today";
        QTest::newRow("Week") << 5 << "This week"
                              << "This week";
        QTest::newRow("outside the table") << 17 << ""
                                           << "Don't clear";
    }

    void clearStages()
    {
        QFETCH(int, stage);
        QFETCH(QString, display);
        QFETCH(QString, clearAtText);
        UserStatusSelectorModel model;
        const QVariantList stages = model.clearStageTypes();
        QCOMPARE(stages.size(), 6);
        if (stage < stages.size()) {
            // Each entry is a map of a text and its stage. The position in the list must equal the
            // enum's value, so inserting or reordering stages breaks this check.
            const QVariantMap entry = stages.at(stage).toMap();
            QCOMPARE(entry.value(QStringLiteral("display")).toString(), display);
            QCOMPARE(
                int(entry.value(QStringLiteral("clearStageType")).value<UserStatusSelectorModel::ClearStageType>()),
                stage);
        }
        // Puts every row on the same known stage before the spy starts counting. The HalfHour row
        // then sets the stage it already has and still expects one signal, so the setter must
        // announce unchanged values too.
        model.setClearAt(UserStatusSelectorModel::ClearStageType::HalfHour);
        QSignalSpy changed(&model, &UserStatusSelectorModel::clearAtDisplayStringChanged);
        model.setClearAt(UserStatusSelectorModel::ClearStageType(stage));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.clearAtDisplayString(), clearAtText);
    }

    void clearAtTexts()
    {
        UserStatusSelectorModel model;
        UserStatus status;
        ClearAt endOf;
        endOf._type = ClearAtType::EndOf;
        endOf._endof = QStringLiteral("week");
        status.setClearAt(endOf);
        QCOMPARE(model.clearAtReadable(status), QStringLiteral("This week"));
        // The end of a month is shown with the same text as the end of a week.
        endOf._endof = QStringLiteral("month");
        status.setClearAt(endOf);
        QCOMPARE(model.clearAtReadable(status), QStringLiteral("This week"));
        ClearAt at;
        at._type = ClearAtType::Timestamp;
        // A moment 500 seconds ago gives a negative time left, which must fall into the shortest
        // text and not wrap around to a huge unsigned value.
        at._timestamp = quint64(GuiClock::currentDateTimeUtc().toSecsSinceEpoch() - 500);
        status.setClearAt(at);
        QCOMPARE(model.clearAtReadable(status), QStringLiteral("Less than a minute"));
        // Far beyond 32 bits of seconds: still a long time, not a moment ago.
        at._timestamp = quint64(GuiClock::currentDateTimeUtc().toSecsSinceEpoch()) + (quint64(1) << 33);
        // 2^33 seconds is about 99,420 days. Cut to 32 bits it would become 0 and read "Less than
        // a minute", so the ending " days" shows that the difference is kept in 64 bits.
        status.setClearAt(at);
        QVERIFY(model.clearAtReadable(status).endsWith(QStringLiteral(" days")));
    }

    void editingSendsNothing()
    {
        // Reads that earlier cases started may still arrive; what counts is that nothing
        // is written.
        server->clearRequestLog();
        // Counts the logged requests that are neither GET nor PROPFIND, the two reading methods.
        // It reads the log anew at each call, so the same lambda serves both checks below.
        const auto writes = [this] {
            int count = 0;
            for (const auto &request : server->requestLog())
                count += request.method != "GET" && request.method != "PROPFIND" ? 1 : 0;
            return count;
        };
        UserStatusSelectorModel model; // unbound
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("😀"));
        QSignalSpy changed(&model, &UserStatusSelectorModel::userStatusChanged);
        // Without a connector a new online state is dropped: no signal comes and the model still
        // says Online. The emoji and the predefined status set further down are kept, since they
        // are only local edits.
        model.setOnlineStatus(UserStatus::OnlineStatus::Away);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(model.onlineStatus(), UserStatus::OnlineStatus::Online);
        model.setUserStatus();
        model.clearUserStatus();
        UserStatus predefined(QStringLiteral("meeting"), QStringLiteral("In a meeting"), QStringLiteral("📅"),
            UserStatus::OnlineStatus::Online, true, period(1800));
        // Takes over message, emoji and clear time together; the 1800 seconds appear as "30
        // minutes". The emoji set next replaces only the icon and leaves the message as it was.
        model.setPredefinedStatus(predefined);
        QCOMPARE(model.clearAtDisplayString(), QStringLiteral("30 minutes"));
        model.setUserStatusEmoji(QStringLiteral("🌴"));
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("🌴"));
        QCOMPARE(model.userStatusMessage(), QStringLiteral("In a meeting"));
        QCOMPARE(writes(), 0);

        QSignalSpy index(&model, &UserStatusSelectorModel::userIndexChanged);
        // On a model that was never bound, -1 changes nothing and so gives no signal.
        model.setUserIndex(-1);
        QCOMPARE(index.count(), 0);
        // The provider returns null for 5, yet the index is kept and announced. The model stays
        // without a connector, so the setUserStatus() below has nowhere to send to.
        model.setUserIndex(5); // no such user
        QCOMPARE(index.count(), 1);
        QCOMPARE(model.userIndex(), 5);
        model.setUserStatus();
        QCOMPARE(writes(), 0);
    }

    void roundTripsWithTheServer()
    {
        server->setUserStatus(user, QJsonObject {{"status", "dnd"}, {"message", "Busy"}});
        _account->setCapabilities(server->capabilities().toVariantMap()); // its first fetch sees it
        UserStatusSelectorModel model;
        // Both spies exist before setUserIndex(), which starts the fetches. A signal sent during
        // that call would otherwise be missed.
        QSignalSpy predefined(&model, &UserStatusSelectorModel::predefinedStatusesChanged);
        QSignalSpy fetched(&model, &UserStatusSelectorModel::userStatusChanged);
        model.setUserIndex(0);
        // wait() only sees signals that come after it starts, so the count is looked at first.
        // Without that, an answer that is already in would cost the full 30 seconds and then fail.
        QVERIFY(predefined.count() > 0 || predefined.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(fetched.count() > 0, 30000);
        QCOMPARE(model.onlineStatus(), UserStatus::OnlineStatus::DoNotDisturb);
        QCOMPARE(model.userStatusMessage(), QStringLiteral("Busy"));
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("😀")); // fetched without icon
        QCOMPARE(model.predefinedStatuses().size(), 5);
        const UserStatus meeting = model.predefinedStatuses().first();
        QCOMPARE(meeting.id(), QStringLiteral("meeting"));
        QCOMPARE(model.clearAtReadable(meeting), QStringLiteral("1 hour"));
        QCOMPARE(model.clearAtReadable(model.predefinedStatuses().at(2)), QStringLiteral("Today"));

        // A predefined status.
        QSignalSpy finished(&model, &UserStatusSelectorModel::finished);
        // Only edits the model; setUserStatus() on the next line is what sends it to the server.
        model.setPredefinedStatus(meeting);
        model.setUserStatus();
        // Created after the edit and the send, so that a userStatusChanged from editing is not
        // taken for the fetch that follows the set.
        QSignalSpy refetched(&model, &UserStatusSelectorModel::userStatusChanged);
        QVERIFY(finished.wait(30000));
        // The connector fetches the status anew after a set, and takes the next set only
        // once that is done.
        QVERIFY(refetched.count() > 0 || refetched.wait(30000));
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("📅"));
        QJsonObject status = server->userStatus(user);
        QCOMPARE(status.value("messageId").toString(), QStringLiteral("meeting"));
        QVERIFY(status.value("messageIsPredefined").toBool());
        // The server stores a moment in seconds since the epoch, and JSON numbers are read as
        // doubles. The predefined period of one hour must have been turned into now + 3600; the
        // margin of 600 seconds allows for a slow run.
        const qint64 clearAt = qint64(status.value("clearAt").toDouble());
        QVERIFY(qAbs(clearAt - (QDateTime::currentSecsSinceEpoch() + 3600)) < 600);

        // A message of one's own, with an emoji; the predefined id stays but counts no more.
        finished.clear();
        // These three calls edit the predefined status still held by the model. Setting one's own
        // message is expected to turn messageIsPredefined off, and DontClear to make the server's
        // clearAt null.
        model.setUserStatusEmoji(QStringLiteral("🚀"));
        model.setUserStatusMessage(QStringLiteral("Launching"));
        model.setClearAt(UserStatusSelectorModel::ClearStageType::DontClear);
        model.setUserStatus();
        // Drops the signals that the edits above have sent, so the wait below is for the refetch.
        // It is done before control returns to the event loop, where the server's answer would
        // arrive.
        refetched.clear();
        QVERIFY(finished.wait(30000));
        QVERIFY(refetched.count() > 0 || refetched.wait(30000));
        status = server->userStatus(user);
        QCOMPARE(status.value("message").toString(), QStringLiteral("Launching"));
        QCOMPARE(status.value("icon").toString(), QStringLiteral("🚀"));
        QVERIFY(status.value("clearAt").isNull());
        QVERIFY(!status.value("messageIsPredefined").toBool());

        // Another online state sends the whole edited status at once.
        finished.clear();
        model.setOnlineStatus(UserStatus::OnlineStatus::Away);
        // The server's state is polled rather than a signal awaited, since the state and the
        // message go out as separate requests and either may be confirmed first.
        QTRY_COMPARE_WITH_TIMEOUT(server->userStatus(user).value("status").toString(), QStringLiteral("away"), 30000);
        // Both the state and the message were sent, each confirmed.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2, 30000);

        // Clearing.
        model.clearUserStatus();
        // The spy is not cleared after the online state, so its count adds up: two for state and
        // message, and a third for the clearing.
        QTRY_VERIFY_WITH_TIMEOUT(server->userStatus(user).value("message").isNull(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 3, 30000);
        status = server->userStatus(user);
        // Clearing removes the message only. The online state set before it must stay "away".
        QCOMPARE(status.value("status").toString(), QStringLiteral("away"));
        QVERIFY(model.errorMessage().isEmpty());
    }

    // The tray shows the server's status message without its bidirectional controls,
    // which could show it reordered.
    void trayShowsTheStatusMessageWithoutBidiControls()
    {
        // U+202E is the right-to-left override: drawn as it stands, the "gnp.exe" after it would
        // appear as "exe.png". The expected text below is the same string with just that one
        // character taken out.
        server->setUserStatus(user,
            QJsonObject {{"status", "online"}, {"message", "At lunch\u202Egnp.exe"}, {"icon", QJsonValue()},
                {"messageId", QJsonValue()}, {"messageIsPredefined", false}, {"clearAt", QJsonValue()}});
        // A fetch an earlier test started may still run and bring the old status: fetch
        // until the new one is in.
        const auto connector = _account->userStatusConnector();
        // The comma expression starts a fetch and then looks at the message, and the macro repeats
        // both until it matches. A plain wait would look again and again at a single fetch's
        // result.
        QTRY_VERIFY_WITH_TIMEOUT(
            (connector->fetchUserStatus(), connector->userStatus().message().startsWith("At lunch")), 30000);
        const AccountStatePtr state(new AccountState(_account));
        const User trayUser(state);
        QCOMPARE(trayUser.statusMessage(), QStringLiteral("At lunchgnp.exe"));
    }

    void serverErrorsShowTheirText()
    {
        UserStatusSelectorModel model;
        QSignalSpy predefined(&model, &UserStatusSelectorModel::predefinedStatusesChanged);
        QSignalSpy fetched(&model, &UserStatusSelectorModel::userStatusChanged);
        model.setUserIndex(0);
        QVERIFY(predefined.count() > 0 || predefined.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(fetched.count() > 0, 30000); // edits come after what the server said
        // The fault is added only after both fetches are in. A late answer could otherwise
        // overwrite the message edited below with the server's own.
        DevServerFault fault;
        fault.verb = "PUT";
        // Matches only the request for a custom message, so the online state and the fetches still
        // get normal answers.
        fault.pathPattern = QStringLiteral(".*/user_status/message/custom");
        fault.status = 500;
        fault.count = -1;
        server->addFault(fault);
        // An error must leave the edited message in the model. The second setUserStatus() below is
        // therefore called without editing anything again, and has to succeed once the fault is
        // gone.
        QSignalSpy error(&model, &UserStatusSelectorModel::errorMessageChanged);
        model.setUserStatusMessage(QStringLiteral("Out"));
        model.setUserStatus();
        QTRY_COMPARE_WITH_TIMEOUT(model.errorMessage(),
            QStringLiteral("Could not set status. Make sure you are connected to the server."), 30000);
        // The edited status is kept for another try, which empties the text first.
        QCOMPARE(model.userStatusMessage(), QStringLiteral("Out"));
        server->clearFaults();
        QSignalSpy finished(&model, &UserStatusSelectorModel::finished);
        model.setUserStatus();
        // Checked before the event loop runs again, so the old error must be emptied by
        // setUserStatus() itself and not by the server's answer.
        QVERIFY(model.errorMessage().isEmpty());
        QVERIFY(finished.wait(30000));
    }

    // Each row holds a list's length and its first and last three entries, written as shortname
    // and hexadecimal code points the way described() prints them. The eight lengths add up to the
    // 1421 checked in emojiTablesTogether(), so a change to a table has to be made in both places.
    void emojiTables_data()
    {
        // The sizes and the first and last rows the picker shows, as EmojiOne named them.
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("last");
        QTest::newRow("people") << "people" << 207 << QStringList {":grinning: 1F600", ":grin: 1F601", ":joy: 1F602"}
                                << QStringList {":ring: 1F48D", ":closed_umbrella: 1F302", ":briefcase: 1F4BC"};
        QTest::newRow("nature") << "nature" << 160
                                << QStringList {":see_no_evil: 1F648", ":hear_no_evil: 1F649", ":speak_no_evil: 1F64A"}
                                << QStringList {":sparkles: 2728", ":tanabata_tree: 1F38B", ":bamboo: 1F38D"};
        QTest::newRow("food") << "food" << 85 << QStringList {":grapes: 1F347", ":melon: 1F348", ":watermelon: 1F349"}
                              << QStringList {":fork_knife_plate: 1F37D", ":fork_and_knife: 1F374", ":spoon: 1F944"};
        QTest::newRow("activity") << "activity" << 139
                                  << QStringList {":space_invader: 1F47E", ":levitate: 1F574", ":fencer: 1F93A"}
                                  << QStringList {":drum: 1F941", ":clapper: 1F3AC", ":bow_and_arrow: 1F3F9"};
        QTest::newRow("travel") << "travel" << 118
                                << QStringList {":race_car: 1F3CE", ":motorcycle: 1F3CD", ":japan: 1F5FE"}
                                << QStringList {":sparkler: 1F387", ":rice_scene: 1F391", ":checkered_flag: 1F3C1"};
        QTest::newRow("objects") << "objects" << 180
                                 << QStringList {":skull_crossbones: 2620", ":love_letter: 1F48C", ":bomb: 1F4A3"}
                                 << QStringList {
                                        ":flag_black: 1F3F4", ":flag_white: 1F3F3", ":rainbow_flag: 1F3F3 1F308"};
        QTest::newRow("symbols") << "symbols" << 275
                                 << QStringList {":eye_in_speech_bubble: 1F441 1F5E8", ":cupid: 1F498", ":heart: 2764"}
                                 << QStringList {":black_circle: 26AB", ":red_circle: 1F534", ":blue_circle: 1F535"};
        QTest::newRow("flags") << "flags" << 257
                               << QStringList {":flag_ac: 1F1E6 1F1E8", ":flag_ad: 1F1E6 1F1E9",
                                      ":flag_ae: 1F1E6 1F1EA"}
                               << QStringList {
                                      ":flag_za: 1F1FF 1F1E6", ":flag_zm: 1F1FF 1F1F2", ":flag_zw: 1F1FF 1F1FC"};
    }

    void emojiTables()
    {
        QFETCH(QString, list);
        QFETCH(QStringList, first);
        QFETCH(QStringList, last);
        // A name that is not in this map gives an empty list. The row count check that follows
        // then fails and ends the case before any row is read.
        const QMap<QString, QVariantList> lists {{QStringLiteral("people"), EmojiTables::people()},
            {QStringLiteral("nature"), EmojiTables::nature()}, {QStringLiteral("food"), EmojiTables::food()},
            {QStringLiteral("activity"), EmojiTables::activity()}, {QStringLiteral("travel"), EmojiTables::travel()},
            {QStringLiteral("objects"), EmojiTables::objects()}, {QStringLiteral("symbols"), EmojiTables::symbols()},
            {QStringLiteral("flags"), EmojiTables::flags()}};
        const QVariantList rows = lists.value(list);
        QTEST(int(rows.size()), "rows");
        // "shortcode hex hex...": the row's shortcode and code points.
        const auto described = [](const QVariant &row) {
            // Code points are taken with toUcs4(), since most emoji lie above U+FFFF and fill two
            // QChars each. A flag such as :flag_ac: comes out as ":flag_ac: 1F1E6 1F1E8".
            const Emoji emoji = row.value<Emoji>();
            QStringList text {emoji.shortname};
            for (const uint point : emoji.unicode.toUcs4())
                text << QString::number(point, 16).toUpper();
            return text.join(QLatin1Char(' '));
        };
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(described(rows.at(i)), first.at(i));
            // Counts from the end: with 207 rows, i from 0 to 2 reads rows 204, 205 and 206.
            QCOMPARE(described(rows.at(rows.size() - 3 + i)), last.at(i));
        }

        // The loop below walks the rows in order and carries this state along, because whether a
        // toned row is right depends on the row before it.
        int toneRows = 0;
        QString base; // the shortname of the last row without a tone
        uint lastTone = 0;
        for (const QVariant &row : rows) {
            const Emoji emoji = row.value<Emoji>();
            QVERIFY(!emoji.isCustom);
            // Neither the variation selector U+FE0F nor the joiner U+200D may be stored in a
            // table. That is why :rainbow_flag: is listed as just 1F3F3 1F308.
            QVERIFY2(!emoji.unicode.contains(QChar(0xFE0F)) && !emoji.unicode.contains(QChar(0x200D)),
                qPrintable(emoji.shortname));
            QVERIFY2(QRegularExpression(QStringLiteral("^:[a-z0-9_-]+:$")).match(emoji.shortname).hasMatch(),
                qPrintable(emoji.shortname));
            // A skin tone follows its base (or the lighter tone before it), named after it.
            const auto points = emoji.unicode.toUcs4();
            // The five skin tones are U+1F3FB to U+1F3FF. Only a pair whose second code point lies
            // in that range counts as toned; 0 stands for no tone.
            const uint tone = points.size() == 2 && points[1] >= 0x1F3FB && points[1] <= 0x1F3FF ? points[1] : 0;
            if (tone) {
                ++toneRows;
                // The first tone after a base must be 1F3FB and each later one the next higher, so
                // a skipped, repeated or swapped tone fails here.
                QCOMPARE(tone, lastTone ? lastTone + 1 : 0x1F3FBu);
                // chopped(1) takes off the closing colon, and subtracting 1F3FA maps the tones to
                // 1 to 5. A base ":x:" must be followed by ":x_tone1:" for 1F3FB and end with
                // ":x_tone5:" for 1F3FF.
                QCOMPARE(emoji.shortname, base.chopped(1) + QStringLiteral("_tone%1:").arg(tone - 0x1F3FA));
            } else {
                // A row without a tone may follow only another such row or the darkest tone. A set
                // that stops early, say at 1F3FD, is reported under the name of its base.
                QVERIFY2(!lastTone || lastTone == 0x1F3FF, qPrintable(base)); // all five tones
                base = emoji.shortname;
            }
            lastTone = tone;
        }
        // 70 toned rows are 14 bases with five tones each; the other lists hold none.
        QCOMPARE(toneRows, list == QLatin1String("activity") ? 70 : 0);
        if (list == QLatin1String("symbols")) {
            // Twelve keycaps from the 201st row on, then the keycap ten.
            const QStringList keys {"hash 23", "asterisk 2A", "zero 30", "one 31", "two 32", "three 33", "four 34",
                "five 35", "six 36", "seven 37", "eight 38", "nine 39"};
            for (int i = 0; i < keys.size(); ++i) {
                const QString key = keys.at(i);
                // The key "hash 23" becomes ":hash: 23 20E3": the name, the plain character's
                // code, and U+20E3, the combining keycap. i runs from 0 to 11, so rows 200 to 211
                // are covered and :keycap_ten: follows at 212.
                QCOMPARE(described(rows.at(200 + i)),
                    QStringLiteral(":%1: %2 20E3")
                        .arg(key.section(QLatin1Char(' '), 0, 0), key.section(QLatin1Char(' '), 1)));
            }
            QCOMPARE(described(rows.at(212)), QStringLiteral(":keycap_ten: 1F51F"));
        }
        if (list == QLatin1String("flags")) {
            QString previous;
            for (const QVariant &row : rows) {
                const Emoji flag = row.value<Emoji>();
                // Strictly greater also rules out two flags with the same name. The first flag is
                // compared with an empty string, which any name exceeds.
                QVERIFY(flag.shortname > previous);
                previous = flag.shortname;
            }
        }
    }

    // Across the lists: 1,421 emoji, none twice, none newer than Unicode 9.0.
    void emojiTablesTogether()
    {
        // Glyphs and names are checked apart: one emoji under two names and one name for two emoji
        // are both errors. The history in emojiHistory() tells emoji apart by glyph alone.
        QSet<QString> glyphs;
        QSet<QString> shortnames;
        int total = 0;
        for (const QVariantList &rows :
            {EmojiTables::people(), EmojiTables::nature(), EmojiTables::food(), EmojiTables::activity(),
                EmojiTables::travel(), EmojiTables::objects(), EmojiTables::symbols(), EmojiTables::flags()}) {
            for (const QVariant &row : rows) {
                const Emoji emoji = row.value<Emoji>();
                QVERIFY2(!glyphs.contains(emoji.unicode), qPrintable(emoji.shortname));
                QVERIFY2(!shortnames.contains(emoji.shortname), qPrintable(emoji.shortname));
                glyphs.insert(emoji.unicode);
                shortnames.insert(emoji.shortname);
                ++total;
            }
        }
        QCOMPARE(total, 1421);
        // The names below cover the less usual forms: hyphens, an underscore next to a hyphen, a
        // leading digit and digits only. Code that accepts just letters and underscores would lose
        // them.
        QVERIFY(shortnames.contains(QStringLiteral(":rofl:"))); // among the newest: Unicode 9.0
        QVERIFY(shortnames.contains(QStringLiteral(":black_heart:")));
        QVERIFY(shortnames.contains(QStringLiteral(":e-mail:")));
        QVERIFY(shortnames.contains(QStringLiteral(":non-potable_water:")));
        QVERIFY(shortnames.contains(QStringLiteral(":fleur-de-lis:")));
        QVERIFY(shortnames.contains(QStringLiteral(":8ball:")));
        QVERIFY(shortnames.contains(QStringLiteral(":100:")));
        QVERIFY(!glyphs.contains(QString::fromUcs4(U"\U0001F970"))); // Unicode 11: not in
        QVERIFY(!glyphs.contains(QString::fromUcs4(U"\U0001F92A"))); // Unicode 10: not in

        // The category bar.
        EmojiModel model;
        auto *categories = model.emojiCategoriesModel();
        QCOMPARE(categories->rowCount(), 9);
        // The model is a flat list that gives 9 rows for a valid parent as well, so the row count
        // does not depend on the index passed.
        QCOMPARE(categories->rowCount(categories->index(3, 0)), 9);
        const QStringList labels {
            "history", "people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"};
        for (int row = 0; row < 9; ++row)
            QCOMPARE(categories->data(categories->index(row, 0), 1).toString(), labels.at(row));
        // The history's icon carries the variation selector FE0F, which the emoji tables must not
        // contain. The category icons are therefore separate strings, not rows of those tables.
        QCOMPARE(categories->data(categories->index(0, 0), 0).toString().toUcs4(), (QVector<uint> {0x231B, 0xFE0F}));
        QCOMPARE(categories->data(categories->index(8, 0), 0).toString().toUcs4(), QVector<uint> {0x1F3C1});
        // Only roles 0 and 1 exist, and they are the names the QML side binds to; another role
        // gives an invalid variant.
        QVERIFY(!categories->data(categories->index(0, 0), 2).isValid());
        QCOMPARE(categories->roleNames(), (QHash<int, QByteArray> {{0, "emoji"}, {1, "label"}}));
    }

    void emojiHistory()
    {
        EmojiModel model;
        // Holds because init() removed the stored history. A new model starts on the history
        // category, so setting "history" below changes nothing and sends no signal.
        QVERIFY(model.history().isEmpty());
        QCOMPARE(model.model(), model.history());
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        model.setCategory(QStringLiteral("history"));
        QCOMPARE(modelChanged.count(), 0);
        model.setCategory(QStringLiteral("food"));
        QCOMPARE(modelChanged.count(), 1);
        QCOMPARE(model.model().size(), EmojiTables::food().size());
        // An unknown name falls back to the history instead of giving an empty model. This is a
        // change from "food", so it makes the second modelChanged that is counted further down.
        model.setCategory(QStringLiteral("no such category"));
        QCOMPARE(model.model(), model.history());

        const QVariantList food = EmojiTables::food();
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        model.emojiUsed(food.at(0));
        model.emojiUsed(food.at(1));
        model.emojiUsed(food.at(2));
        QCOMPARE(historyChanged.count(), 3);
        // Using an emoji announces historyChanged only. The count stays at 2 although the history
        // is what the model is showing at this point.
        QCOMPARE(modelChanged.count(), 2);
        // Used again: to the front, the length kept; the same unicode under another
        // shortname counts as the same emoji.
        model.emojiUsed(QVariant::fromValue(Emoji(emojiAt(food, 0).unicode, QStringLiteral(":other:"))));
        // A second model can only know the order from the settings, so this also shows that each
        // use is stored at once. The three uses left 2, 1, 0, and using 0 again makes it 0, 2, 1,
        // with 0 under its new name.
        const QVariantList history = EmojiModel().history(); // read back from the store
        QCOMPARE(history.size(), 3);
        QCOMPARE(emojiAt(history, 0).shortname, QStringLiteral(":other:"));
        QCOMPARE(emojiAt(history, 1).unicode, emojiAt(food, 2).unicode);
        QCOMPARE(emojiAt(history, 2).unicode, emojiAt(food, 1).unicode);

        // The history is capped: the oldest fall off.
        for (const QVariant &row : EmojiTables::people().mid(0, EmojiModel::maxHistory + 10))
            model.emojiUsed(row);
        const QVariantList capped = model.history();
        // Ten more emoji than fit were used, so the list must stop at maxHistory. The newest is in
        // front: the last one used was row maxHistory + 9 of the people list.
        QCOMPARE(capped.size(), EmojiModel::maxHistory);
        QCOMPARE(emojiAt(capped, 0).unicode, emojiAt(EmojiTables::people(), EmojiModel::maxHistory + 9).unicode);
    }

    void storedCustomEmoji()
    {
        // The form the settings store writes: the variant with its type name, then the
        // two strings; whether an emoji is custom is read from its unicode.
        const QVariantList written {
            QVariant::fromValue(Emoji(QStringLiteral("image://emoji/party"), QStringLiteral(":party:"))),
            QVariant::fromValue(Emoji(QStringLiteral("Image://emoji/party"), QStringLiteral(":party2:")))};
        QByteArray bytes;
        {
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << written;
        }
        // Qt streams a custom type in a variant under its registered name and looks that name up
        // when reading. Renaming the type or its namespace would make histories already stored
        // unreadable.
        QVERIFY(bytes.contains("TBK::Emoji"));
        QVariantList read;
        QDataStream in(bytes);
        in >> read;
        QCOMPARE(read.size(), 2);
        QVERIFY(emojiAt(read, 0).isCustom);
        QCOMPARE(emojiAt(read, 0).shortname, QStringLiteral(":party:"));
        QVERIFY(!emojiAt(read, 1).isCustom);

        {
            // The block writes the file and closes the settings before the file is opened and read
            // raw below.
            QSettings settings;
            settings.setValue(QStringLiteral("Editor/emojis"), written);
            settings.sync();
        }
        QFile file(QSettings().fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("TBK::Emoji"));
    }

    void selectorPageLoadsAndEdits()
    {
        QQuickView view;
        // Connected before setSource(), as warnings can already come while the page is loading.
        connect(view.engine(), &QQmlEngine::warnings, this, [this](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                _qmlWarnings << warning.toString();
        });
        _qmlWarnings.clear();
        server->setUserStatus(user, QJsonObject {{"status", "offline"}});
        _account->setCapabilities(server->capabilities().toVariantMap()); // its first fetch sees it
        // Initial properties have to be given before setSource() creates the root item. The page
        // then has its user index from the start and its model can fetch.
        view.setInitialProperties({{QStringLiteral("userIndex"), 0}});
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(480, 640);
        view.setSource(UserStatusQml::selectorPageUrl());
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *root = view.rootObject();
        auto *model = root->property("model").value<UserStatusSelectorModel *>();
        QVERIFY(model);
        // The two fetches finish on their own time, so both are awaited before the page's items
        // are looked at. An answer arriving later could undo the edits made below.
        QTRY_COMPARE_WITH_TIMEOUT(model->predefinedStatuses().size(), 5, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(model->onlineStatus(), UserStatus::OnlineStatus::Offline, 30000);

        // Offline shows as Invisible.
        auto *invisible = root->findChild<QQuickItem *>(QStringLiteral("invisibleButton"));
        QVERIFY(invisible);
        QVERIFY(invisible->property("checked").toBool());

        auto *list = root->findChild<QQuickItem *>(QStringLiteral("predefinedStatusesList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 5);

        // Choosing an emoji in the picker closes the popup, shows it and sends nothing.
        server->clearRequestLog();
        auto *popup = root->findChild<QObject *>(QStringLiteral("emojiPopup"));
        auto *emojiButton = root->findChild<QQuickItem *>(QStringLiteral("emojiButton"));
        QVERIFY(popup && emojiButton);
        QMetaObject::invokeMethod(popup, "open");
        // With an opening transition a popup is visible before it counts as opened, so either one
        // will do here.
        QVERIFY(popup->property("opened").toBool() || popup->property("visible").toBool());
        auto *picker = root->findChild<QQuickItem *>(QStringLiteral("emojiPicker"));
        QVERIFY(picker);
        // Raises the picker's signal directly instead of clicking a cell, so the check does not
        // depend on the grid's layout or on which emoji are on show.
        QMetaObject::invokeMethod(picker, "chosen", Q_ARG(QString, QStringLiteral("🍕")));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(emojiButton->property("text").toString(), QStringLiteral("🍕"));
        QCOMPARE(model->userStatusEmoji(), QStringLiteral("🍕"));

        // The combo box shows the model's clear-at text, also after a predefined status.
        auto *combo = root->findChild<QQuickItem *>(QStringLiteral("clearAtComboBox"));
        QVERIFY(combo);
        // The second predefined status clears after 30 minutes. The combo box has to show the
        // model's text for it, although no entry was picked in the box.
        model->setPredefinedStatus(model->predefinedStatuses().at(1));
        QCOMPARE(combo->property("displayText").toString(), QStringLiteral("30 minutes"));
        QVERIFY(!requestsSent("PUT", QStringLiteral("user_status")));

        // Errors show in the box with their prefix.
        auto *errorBox = root->findChild<QQuickItem *>(QStringLiteral("errorBox"));
        // No error has occurred by now, so the box must exist but stay hidden.
        QVERIFY(errorBox && !errorBox->isVisible());
        QVERIFY2(_qmlWarnings.isEmpty(), qPrintable(_qmlWarnings.join(QLatin1Char('\n'))));
    }

    void pickerShowsHistoryPlaceholder()
    {
        QQuickView view;
        connect(view.engine(), &QQmlEngine::warnings, this, [this](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                _qmlWarnings << warning.toString();
        });
        _qmlWarnings.clear();
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(360, 300);
        view.setSource(UserStatusQml::emojiPickerUrl());
        QCOMPARE(view.status(), QQuickView::Ready);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto *root = view.rootObject();
        auto *placeholder = root->findChild<QQuickItem *>(QStringLiteral("placeholderMessage"));
        QVERIFY(placeholder);
        // With the history emptied by init(), the picker opens on an empty grid and shows the
        // placeholder. Choosing a category with rows has to hide it again.
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->property("text").toString(), QStringLiteral("No recent emojis"));
        auto *emojiModel = root->property("emojiModel").value<EmojiModel *>();
        QVERIFY(emojiModel);
        emojiModel->setCategory(QStringLiteral("people"));
        auto *grid = root->findChild<QQuickItem *>(QStringLiteral("emojiGrid"));
        // The grid takes up the new model through its binding, so its count is polled until it
        // reaches the size of the people list.
        QTRY_COMPARE(grid->property("count").toInt(), EmojiTables::people().size());
        QVERIFY(!placeholder->isVisible());
        QVERIFY2(_qmlWarnings.isEmpty(), qPrintable(_qmlWarnings.join(QLatin1Char('\n'))));
    }

    void screenshots()
    {
        // The other platforms give no picture worth keeping, so the case is skipped there before
        // it changes anything on the server.
        if (!GuiTest::drawsOnXServer())
            QSKIP("screenshots are taken under Xvfb by testuserstatusdialog_screenshots");
        server->setUserStatus(user, QJsonObject {{"status", "away"}, {"message", "Lunch"}, {"icon", "🍜"}});
        _account->setCapabilities(server->capabilities().toVariantMap());
        {
            QQuickView view;
            view.setInitialProperties({{QStringLiteral("userIndex"), 0}});
            view.setResizeMode(QQuickView::SizeRootObjectToView);
            view.resize(480, 620);
            view.setSource(UserStatusQml::selectorPageUrl());
            QCOMPARE(view.status(), QQuickView::Ready);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            auto *model = view.rootObject()->property("model").value<UserStatusSelectorModel *>();
            QTRY_COMPARE_WITH_TIMEOUT(model->predefinedStatuses().size(), 5, 30000);
            // The picture is taken only once the fetched message and all predefined statuses are
            // in; otherwise it could show a half-filled page.
            QTRY_COMPARE_WITH_TIMEOUT(model->userStatusMessage(), QStringLiteral("Lunch"), 30000);
            QVERIFY(GuiTest::saveScreenshot(&view, QStringLiteral("user-status-dialog")));
        }
        {
            // Uses twelve emoji through a separate model, which stores them in the settings. This
            // is done before the picker is loaded, so its own model finds a history there.
            EmojiModel history;
            for (const QVariant &row : EmojiTables::food().mid(0, 12))
                history.emojiUsed(row);
            QQuickView view;
            view.setResizeMode(QQuickView::SizeRootObjectToView);
            view.resize(400, 320);
            view.setSource(UserStatusQml::emojiPickerUrl());
            QCOMPARE(view.status(), QQuickView::Ready);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            view.rootObject()->property("emojiModel").value<EmojiModel *>()->setCategory(QStringLiteral("people"));
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            QVERIFY(GuiTest::saveScreenshot(&view, QStringLiteral("emoji-picker")));
        }
    }
};

// A main() of its own rather than QTEST_MAIN, because the software backend has to be chosen before
// Qt Quick starts. The test object is created after the application and so destroyed before it.
int main(int argc, char *argv[])
{
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    TestUserStatusDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "testuserstatusdialog.moc"
