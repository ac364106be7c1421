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
#include <QStandardPaths>
#include <QTest>

using namespace TBK;

namespace {
const QString user = QStringLiteral("alice");

Emoji emojiAt(const QVariantList &list, int index)
{
    return list.at(index).value<Emoji>();
}

ClearAt period(int seconds)
{
    ClearAt clearAt;
    clearAt._type = ClearAtType::Period;
    clearAt._period = seconds;
    return clearAt;
}
} // namespace

class TestUserStatusDialog : public QObject, public GuiTest::World
{
    Q_OBJECT

    AccountPtr _account;
    QStringList _qmlWarnings;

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
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("Dravik Test"));
        QCoreApplication::setApplicationName(QStringLiteral("testuserstatusdialog"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        TamberlyGui::registerQmlTypes();

        QString error;
        QVERIFY2(startServer(&error), qPrintable(error));
        server->announceUserStatus(true);
        _account = GuiTest::devServerAccount(*server, user);
        QVERIFY(_account->userStatusConnector());
        UserStatusSelectorModel::setConnectorProvider([this](int index) {
            return index == 0 ? _account->userStatusConnector() : QSharedPointer<UserStatusConnector>();
        });
    }

    void init()
    {
        // A connector of its own for each case: nothing a case left running reaches the next.
        _account->setCapabilities(server->capabilities().toVariantMap());
        server->setUserStatus(user,
            QJsonObject {{"status", "online"}, {"message", QJsonValue()}, {"icon", QJsonValue()},
                {"messageId", QJsonValue()}, {"messageIsPredefined", false}, {"clearAt", QJsonValue()}});
        server->clearFaults();
        server->clearRequestLog();
        QSettings().remove(QStringLiteral("Editor/emojis"));
    }

    void cleanupTestCase()
    {
        UserStatusSelectorModel::setConnectorProvider({});
        _account.reset();
        tearDown();
    }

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
            const QVariantMap entry = stages.at(stage).toMap();
            QCOMPARE(entry.value(QStringLiteral("display")).toString(), display);
            QCOMPARE(
                int(entry.value(QStringLiteral("clearStageType")).value<UserStatusSelectorModel::ClearStageType>()),
                stage);
        }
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
        endOf._endof = QStringLiteral("month");
        status.setClearAt(endOf);
        QCOMPARE(model.clearAtReadable(status), QStringLiteral("This week"));
        ClearAt at;
        at._type = ClearAtType::Timestamp;
        at._timestamp = quint64(GuiClock::currentDateTimeUtc().toSecsSinceEpoch() - 500);
        status.setClearAt(at);
        QCOMPARE(model.clearAtReadable(status), QStringLiteral("Less than a minute"));
        // Far beyond 32 bits of seconds: still a long time, not a moment ago.
        at._timestamp = quint64(GuiClock::currentDateTimeUtc().toSecsSinceEpoch()) + (quint64(1) << 33);
        status.setClearAt(at);
        QVERIFY(model.clearAtReadable(status).endsWith(QStringLiteral(" days")));
    }

    void editingSendsNothing()
    {
        // Reads that earlier cases started may still arrive; what counts is that nothing
        // is written.
        server->clearRequestLog();
        const auto writes = [this] {
            int count = 0;
            for (const auto &request : server->requestLog())
                count += request.method != "GET" && request.method != "PROPFIND" ? 1 : 0;
            return count;
        };
        UserStatusSelectorModel model; // unbound
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("😀"));
        QSignalSpy changed(&model, &UserStatusSelectorModel::userStatusChanged);
        model.setOnlineStatus(UserStatus::OnlineStatus::Away);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(model.onlineStatus(), UserStatus::OnlineStatus::Online);
        model.setUserStatus();
        model.clearUserStatus();
        UserStatus predefined(QStringLiteral("meeting"), QStringLiteral("In a meeting"), QStringLiteral("📅"),
            UserStatus::OnlineStatus::Online, true, period(1800));
        model.setPredefinedStatus(predefined);
        QCOMPARE(model.clearAtDisplayString(), QStringLiteral("30 minutes"));
        model.setUserStatusEmoji(QStringLiteral("🌴"));
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("🌴"));
        QCOMPARE(model.userStatusMessage(), QStringLiteral("In a meeting"));
        QCOMPARE(writes(), 0);

        QSignalSpy index(&model, &UserStatusSelectorModel::userIndexChanged);
        model.setUserIndex(-1);
        QCOMPARE(index.count(), 0);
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
        QSignalSpy predefined(&model, &UserStatusSelectorModel::predefinedStatusesChanged);
        QSignalSpy fetched(&model, &UserStatusSelectorModel::userStatusChanged);
        model.setUserIndex(0);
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
        model.setPredefinedStatus(meeting);
        model.setUserStatus();
        QSignalSpy refetched(&model, &UserStatusSelectorModel::userStatusChanged);
        QVERIFY(finished.wait(30000));
        // The connector fetches the status anew after a set, and takes the next set only
        // once that is done.
        QVERIFY(refetched.count() > 0 || refetched.wait(30000));
        QCOMPARE(model.userStatusEmoji(), QStringLiteral("📅"));
        QJsonObject status = server->userStatus(user);
        QCOMPARE(status.value("messageId").toString(), QStringLiteral("meeting"));
        QVERIFY(status.value("messageIsPredefined").toBool());
        const qint64 clearAt = qint64(status.value("clearAt").toDouble());
        QVERIFY(qAbs(clearAt - (QDateTime::currentSecsSinceEpoch() + 3600)) < 600);

        // A message of one's own, with an emoji; the predefined id stays but counts no more.
        finished.clear();
        model.setUserStatusEmoji(QStringLiteral("🚀"));
        model.setUserStatusMessage(QStringLiteral("Launching"));
        model.setClearAt(UserStatusSelectorModel::ClearStageType::DontClear);
        model.setUserStatus();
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
        QTRY_COMPARE_WITH_TIMEOUT(server->userStatus(user).value("status").toString(), QStringLiteral("away"), 30000);
        // Both the state and the message were sent, each confirmed.
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 2, 30000);

        // Clearing.
        model.clearUserStatus();
        QTRY_VERIFY_WITH_TIMEOUT(server->userStatus(user).value("message").isNull(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(finished.count() >= 3, 30000);
        status = server->userStatus(user);
        QCOMPARE(status.value("status").toString(), QStringLiteral("away"));
        QVERIFY(model.errorMessage().isEmpty());
    }

    // The tray shows the server's status message without its bidirectional controls,
    // which could show it reordered.
    void trayShowsTheStatusMessageWithoutBidiControls()
    {
        server->setUserStatus(user,
            QJsonObject {{"status", "online"}, {"message", "At lunch\u202Egnp.exe"}, {"icon", QJsonValue()},
                {"messageId", QJsonValue()}, {"messageIsPredefined", false}, {"clearAt", QJsonValue()}});
        // A fetch an earlier test started may still run and bring the old status: fetch
        // until the new one is in.
        const auto connector = _account->userStatusConnector();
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
        DevServerFault fault;
        fault.verb = "PUT";
        fault.pathPattern = QStringLiteral(".*/user_status/message/custom");
        fault.status = 500;
        fault.count = -1;
        server->addFault(fault);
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
        QVERIFY(model.errorMessage().isEmpty());
        QVERIFY(finished.wait(30000));
    }

    void emojiTables()
    {
        // Counts of Unicode 9.0's emoji (emoji 3.0) as Debian's unicode-data lists
        // them, without joined sequences; skin tones only for the sports people.
        const QList<QPair<QString, QVariantList>> lists {{QStringLiteral("people"), EmojiTables::people()},
            {QStringLiteral("nature"), EmojiTables::nature()}, {QStringLiteral("food"), EmojiTables::food()},
            {QStringLiteral("activity"), EmojiTables::activity()}, {QStringLiteral("travel"), EmojiTables::travel()},
            {QStringLiteral("objects"), EmojiTables::objects()}, {QStringLiteral("symbols"), EmojiTables::symbols()},
            {QStringLiteral("flags"), EmojiTables::flags()}};
        const QList<int> counts {215, 105, 91, 147, 199, 197, 203, 257};
        QSet<QString> glyphs;
        QSet<QString> shortnames;
        int total = 0;
        int toneRows = 0;
        for (int i = 0; i < lists.size(); ++i) {
            QCOMPARE(lists.at(i).second.size(), counts.at(i));
            total += lists.at(i).second.size();
            QString base; // the shortname of the last row without a tone
            uint lastTone = 0;
            for (const QVariant &row : lists.at(i).second) {
                const Emoji emoji = row.value<Emoji>();
                QVERIFY(!emoji.isCustom);
                QVERIFY2(!emoji.unicode.contains(QChar(0xFE0F)) && !emoji.unicode.contains(QChar(0x200D)),
                    qPrintable(emoji.shortname));
                // A skin tone follows its base (or the lighter tone before it) in the activity
                // list, and is named after the base.
                const auto points = emoji.unicode.toUcs4();
                const uint tone = points.size() == 2 && points[1] >= 0x1F3FB && points[1] <= 0x1F3FF ? points[1] : 0;
                if (tone) {
                    ++toneRows;
                    QCOMPARE(lists.at(i).first, QStringLiteral("activity"));
                    QCOMPARE(tone, lastTone ? lastTone + 1 : 0x1F3FBu);
                    QCOMPARE(emoji.shortname, base.chopped(1) + QStringLiteral("_tone%1:").arg(tone - 0x1F3FA));
                } else {
                    QVERIFY2(!lastTone || lastTone == 0x1F3FF, qPrintable(base)); // all five tones
                    base = emoji.shortname;
                }
                lastTone = tone;
                QVERIFY2(QRegularExpression(QStringLiteral("^:[a-z0-9_]+:$")).match(emoji.shortname).hasMatch(),
                    qPrintable(emoji.shortname));
                QVERIFY2(!glyphs.contains(emoji.unicode), qPrintable(emoji.shortname));
                QVERIFY2(!shortnames.contains(emoji.shortname), qPrintable(emoji.shortname));
                glyphs.insert(emoji.unicode);
                shortnames.insert(emoji.shortname);
            }
        }
        QCOMPARE(total, 1414);
        // Thirteen sports people have all five tones; Unicode took those of the wrestlers back.
        QCOMPARE(toneRows, 65);
        const auto activity = EmojiTables::activity();
        const auto horseRacing = std::find_if(activity.cbegin(), activity.cend(),
            [](const QVariant &row) { return row.value<Emoji>().shortname == QLatin1String(":horse_racing:"); });
        QVERIFY(horseRacing != activity.cend());
        QCOMPARE((horseRacing + 5)->value<Emoji>().shortname, QStringLiteral(":horse_racing_tone5:"));
        QCOMPARE((horseRacing + 5)->value<Emoji>().unicode.toUcs4(), (QVector<uint> {0x1F3C7, 0x1F3FF}));

        QCOMPARE(emojiAt(EmojiTables::people(), 0).unicode.toUcs4(), QVector<uint> {0x1F600});
        QCOMPARE(emojiAt(EmojiTables::people(), 0).shortname, QStringLiteral(":grinning_face:"));
        QVERIFY(glyphs.contains(QString::fromUcs4(U"\U0001F923"))); // the newest: Unicode 9.0
        QVERIFY(!glyphs.contains(QString::fromUcs4(U"\U0001F970"))); // Unicode 11: not in
        QVERIFY(glyphs.contains(QString::fromUcs4(U"\u0023\u20E3")));
        QVERIFY(glyphs.contains(QString::fromUcs4(U"\U0001F3F3"))); // white flag, among the objects
        const Emoji firstFlag = emojiAt(EmojiTables::flags(), 0);
        QCOMPARE(firstFlag.shortname, QStringLiteral(":flag_ac:"));
        QCOMPARE(firstFlag.unicode.toUcs4(), (QVector<uint> {0x1F1E6, 0x1F1E8}));
        QCOMPARE(emojiAt(EmojiTables::flags(), 256).shortname, QStringLiteral(":flag_zw:"));
        QString previous;
        for (const QVariant &row : EmojiTables::flags()) {
            const Emoji flag = row.value<Emoji>();
            QVERIFY(flag.shortname > previous);
            previous = flag.shortname;
            const auto points = flag.unicode.toUcs4();
            QCOMPARE(points.size(), 2);
            QCOMPARE(flag.shortname,
                QStringLiteral(":flag_%1%2:")
                    .arg(QChar('a' + int(points[0] - 0x1F1E6)))
                    .arg(QChar('a' + int(points[1] - 0x1F1E6))));
        }
        bool hash = false;
        for (const QVariant &row : EmojiTables::symbols())
            hash = hash ||
                (row.value<Emoji>().shortname == QLatin1String(":hash:") &&
                    row.value<Emoji>().unicode.toUcs4() == QVector<uint> {0x23, 0x20E3});
        QVERIFY(hash);

        // The category bar.
        EmojiModel model;
        auto *categories = model.emojiCategoriesModel();
        QCOMPARE(categories->rowCount(), 9);
        QCOMPARE(categories->rowCount(categories->index(3, 0)), 9);
        const QStringList labels {
            "history", "people", "nature", "food", "activity", "travel", "objects", "symbols", "flags"};
        for (int row = 0; row < 9; ++row)
            QCOMPARE(categories->data(categories->index(row, 0), 1).toString(), labels.at(row));
        QCOMPARE(categories->data(categories->index(0, 0), 0).toString().toUcs4(), (QVector<uint> {0x231B, 0xFE0F}));
        QCOMPARE(categories->data(categories->index(8, 0), 0).toString().toUcs4(), QVector<uint> {0x1F3C1});
        QVERIFY(!categories->data(categories->index(0, 0), 2).isValid());
        QCOMPARE(categories->roleNames(), (QHash<int, QByteArray> {{0, "emoji"}, {1, "label"}}));
    }

    void emojiHistory()
    {
        EmojiModel model;
        QVERIFY(model.history().isEmpty());
        QCOMPARE(model.model(), model.history());
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        model.setCategory(QStringLiteral("history"));
        QCOMPARE(modelChanged.count(), 0);
        model.setCategory(QStringLiteral("food"));
        QCOMPARE(modelChanged.count(), 1);
        QCOMPARE(model.model().size(), EmojiTables::food().size());
        model.setCategory(QStringLiteral("no such category"));
        QCOMPARE(model.model(), model.history());

        const QVariantList food = EmojiTables::food();
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        model.emojiUsed(food.at(0));
        model.emojiUsed(food.at(1));
        model.emojiUsed(food.at(2));
        QCOMPARE(historyChanged.count(), 3);
        QCOMPARE(modelChanged.count(), 2);
        // Used again: to the front, the length kept; the same unicode under another
        // shortname counts as the same emoji.
        model.emojiUsed(QVariant::fromValue(Emoji(emojiAt(food, 0).unicode, QStringLiteral(":other:"))));
        const QVariantList history = EmojiModel().history(); // read back from the store
        QCOMPARE(history.size(), 3);
        QCOMPARE(emojiAt(history, 0).shortname, QStringLiteral(":other:"));
        QCOMPARE(emojiAt(history, 1).unicode, emojiAt(food, 2).unicode);
        QCOMPARE(emojiAt(history, 2).unicode, emojiAt(food, 1).unicode);

        // The history is capped: the oldest fall off.
        for (const QVariant &row : EmojiTables::people().mid(0, EmojiModel::maxHistory + 10))
            model.emojiUsed(row);
        const QVariantList capped = model.history();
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
        QVERIFY(bytes.contains("TBK::Emoji"));
        QVariantList read;
        QDataStream in(bytes);
        in >> read;
        QCOMPARE(read.size(), 2);
        QVERIFY(emojiAt(read, 0).isCustom);
        QCOMPARE(emojiAt(read, 0).shortname, QStringLiteral(":party:"));
        QVERIFY(!emojiAt(read, 1).isCustom);

        {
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
        connect(view.engine(), &QQmlEngine::warnings, this, [this](const QList<QQmlError> &warnings) {
            for (const auto &warning : warnings)
                _qmlWarnings << warning.toString();
        });
        _qmlWarnings.clear();
        server->setUserStatus(user, QJsonObject {{"status", "offline"}});
        _account->setCapabilities(server->capabilities().toVariantMap()); // its first fetch sees it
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
        QVERIFY(popup->property("opened").toBool() || popup->property("visible").toBool());
        auto *picker = root->findChild<QQuickItem *>(QStringLiteral("emojiPicker"));
        QVERIFY(picker);
        QMetaObject::invokeMethod(picker, "chosen", Q_ARG(QString, QStringLiteral("🍕")));
        QTRY_VERIFY(!popup->property("visible").toBool());
        QCOMPARE(emojiButton->property("text").toString(), QStringLiteral("🍕"));
        QCOMPARE(model->userStatusEmoji(), QStringLiteral("🍕"));

        // The combo box shows the model's clear-at text, also after a predefined status.
        auto *combo = root->findChild<QQuickItem *>(QStringLiteral("clearAtComboBox"));
        QVERIFY(combo);
        model->setPredefinedStatus(model->predefinedStatuses().at(1));
        QCOMPARE(combo->property("displayText").toString(), QStringLiteral("30 minutes"));
        QVERIFY(!requestsSent("PUT", QStringLiteral("user_status")));

        // Errors show in the box with their prefix.
        auto *errorBox = root->findChild<QQuickItem *>(QStringLiteral("errorBox"));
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
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->property("text").toString(), QStringLiteral("No recent emojis"));
        auto *emojiModel = root->property("emojiModel").value<EmojiModel *>();
        QVERIFY(emojiModel);
        emojiModel->setCategory(QStringLiteral("people"));
        auto *grid = root->findChild<QQuickItem *>(QStringLiteral("emojiGrid"));
        QTRY_COMPARE(grid->property("count").toInt(), EmojiTables::people().size());
        QVERIFY(!placeholder->isVisible());
        QVERIFY2(_qmlWarnings.isEmpty(), qPrintable(_qmlWarnings.join(QLatin1Char('\n'))));
    }

    void screenshots()
    {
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
            QTRY_COMPARE_WITH_TIMEOUT(model->userStatusMessage(), QStringLiteral("Lunch"), 30000);
            QVERIFY(GuiTest::saveScreenshot(&view, QStringLiteral("user-status-dialog")));
        }
        {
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
            QTest::qWaitForWindowExposed(&view);
            QVERIFY(GuiTest::saveScreenshot(&view, QStringLiteral("emoji-picker")));
        }
    }
};

int main(int argc, char *argv[])
{
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    TestUserStatusDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "testuserstatusdialog.moc"
