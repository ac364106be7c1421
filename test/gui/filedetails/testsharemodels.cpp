/*
 * Runs the sharing, date, tag and activity models against a fixture that pairs a local account
 * with a development server, and compares rows, roles, signals and logged requests with expected
 * values. The fixture is built before a test function or data row and torn down after it, so tests
 * share no server state. The share tests load a model first, wait for the row they need, act on
 * the share taken from that row, then wait again for the result. Answers arrive through the event
 * loop, so checks on them wait with a timeout, while checks that nothing was sent compare request
 * counts. The tables, the sort order and the texts need no server answer and call the code
 * directly.
 */
#include "sharingfixture.h"
#include "testenvironment.h"

#include "base/trayimagesource.h"
#include "filedetails/datefieldbackend.h"
#include "filedetails/filedetails.h"
#include "filedetails/filetagmodel.h"
#include "filedetails/shareemodel.h"
#include "filedetails/sharemodel.h"
#include "filedetails/sharepasswordgenerator.h"
#include "filedetails/sortedsharemodel.h"
#include "sharing/sharemanager.h"
#include "tray/fileactivitylistmodel.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <ctime>

using namespace TBK;

namespace {
using Mode = ShareModel::SharePermissionsMode;

// The using-declaration makes lessThan public, so sortOrder can compare a row with itself; going
// through the sorted rows alone would not show whether the ordering is strict.
class ExposedSortedShareModel : public SortedShareModel
{
public:
    using SortedShareModel::lessThan;
};

// Rows by their share ids, in model order.
QStringList shareIds(const QAbstractItemModel &model)
{
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.append(model.index(row, 0).data(ShareModel::ShareIdRole).toString());
    return ids;
}

// Gives the first row of the type, or -1 if there is none. Tests compare with -1 to prove that a
// row is absent. Passing -1 on to index() gives an invalid index, whose data is an empty QVariant
// that reads as false or 0, so wait for the row before trusting its roles.
int rowOfType(const QAbstractItemModel &model, int type)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(ShareModel::ShareTypeRole).toInt() == type)
            return row;
    }
    return -1;
}

// The method must match exactly, but pathPart is a plain substring, not a pattern: "search=ann"
// also counts a request for "search=anna". The count covers the whole log since it was last
// cleared, so callers either clear the log or compare with an earlier count.
int countRequests(const DevServer &server, const QByteArray &method, const QString &pathPart)
{
    int count = 0;
    for (const auto &record : server.requestLog()) {
        if (record.method == method && QString::fromUtf8(record.target).contains(pathPart))
            ++count;
    }
    return count;
}
} // namespace

/// The models of the file-details window: the share model with its operations and
/// password generator, the sorted share model, the sharee model, the date field and the
/// file details, tags and activities.
class TestShareModels : public QObject
{
    Q_OBJECT

    SharingFixture f;

    // A share model of Docs/a.txt, loaded: permissions looked up and the shares listed.
    std::unique_ptr<ShareModel> loadedModel(const QString &relative = QStringLiteral("Docs/a.txt"))
    {
        auto model = std::make_unique<ShareModel>();
        QSignalSpy internalLink(model.get(), &ShareModel::internalLinkReady);
        model->setAccountState(f.accountState.data());
        model->setLocalPath(f.localPath(relative));
        // QTRY_VERIFY_WITH_TIMEOUT leaves its function with a plain return, which does not compile
        // in a function that returns a pointer, so it sits in a lambda of its own. On a timeout
        // the failure is recorded but the model is still returned, and the calling test goes on
        // with it.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(model->hasInitialShareFetchCompleted() && !model->fetchOngoing(), 30000); }();
        return model;
    }

    // Returns a null pointer when no row has the type. The tests use the result without a check,
    // so they wait for the row first.
    SharePtr shareOfType(const ShareModel &model, int type)
    {
        const int row = rowOfType(model, type);
        return row < 0 ? SharePtr() : model.index(row, 0).data(ShareModel::ShareRole).value<SharePtr>();
    }

    // Runs the event loop until the row shows up, for up to 30 seconds. The result has to be
    // checked by the caller, because a timeout here only returns false and does not fail the test.
    bool waitForRowOfType(const ShareModel &model, int type)
    {
        return QTest::qWaitFor([&] { return rowOfType(model, type) >= 0; }, 30000);
    }

private slots:
    void init()
    {
        QVERIFY(f.setUp());
        // These records give the local paths used below a counterpart in the fixture: the folder
        // and, inside it, the file that loadedModel takes by default.
        QVERIFY(f.addRecord(QStringLiteral("Docs"), true, "00000010abc"));
        QVERIFY(f.addRecord(QStringLiteral("Docs/a.txt"), false));
        SharePasswordGenerator::setRandomBytesSource({});
    }

    void cleanup()
    {
        // The random source is static and outlives the test that set it. It is reset here and not
        // at the end of those tests because a failed QVERIFY returns early, while Qt Test still
        // runs cleanup.
        SharePasswordGenerator::setRandomBytesSource({});
        f.tearDown();
    }

    // Without a link share, the list offers one (the placeholder); a new link replaces the
    // placeholder, and removing it brings the placeholder back. The internal link is there.
    void placeholderComesAndGoes()
    {
        auto model = loadedModel();
        // Watches the model for the rest of the test and turns inconsistent row signals into test
        // failures, so the placeholder swaps below are also checked for correct insert and remove
        // notifications.
        QAbstractItemModelTester tester(model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The internal link is waited for separately: loadedModel waits only for the share listing
        // and the ongoing fetch.
        QVERIFY(waitForRowOfType(*model, Share::TypeInternalLink));
        const int placeholder = rowOfType(*model, Share::TypePlaceholderLink);
        QVERIFY(placeholder >= 0);
        const QModelIndex index = model->index(placeholder, 0);
        QCOMPARE(index.data(Qt::DisplayRole).toString(), QStringLiteral("Link share"));
        QVERIFY(index.data(ShareModel::IconUrlRole).toString().endsWith(QLatin1String("public.svg")));

        QSignalSpy changed(model.get(), &ShareModel::sharesChanged);
        model->createNewLinkShare();
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        // Checked without a wait: by the time the link's row can be seen, the placeholder must
        // already be gone, so a view never shows both for long.
        QCOMPARE(rowOfType(*model, Share::TypePlaceholderLink), -1);
        QVERIFY(!changed.isEmpty());

        model->deleteShare(shareOfType(*model, Share::TypeLink));
        QVERIFY(waitForRowOfType(*model, Share::TypePlaceholderLink));
        QCOMPARE(rowOfType(*model, Share::TypeLink), -1);
        // The row could vanish from the model alone; this makes sure the share is gone from the
        // server too.
        QVERIFY(f.server->shares().isEmpty());
    }

    // The roles of a listing made on the server: a labelled link and a user share.
    void rolesOfAListing()
    {
        {
            // The manager and its spies live in a block of their own, so they are gone before the
            // model is loaded and the model has to learn of the shares from the server's listing.
            ShareManager manager(f.accountState->account());
            QSignalSpy linkCreated(&manager, &ShareManager::linkShareCreated);
            manager.createLinkShare(QStringLiteral("/Docs/a.txt"), QString(), QString());
            QVERIFY(linkCreated.wait(30000));
            // The signal carries the new link as its first argument. The label is set on that
            // object in a second step, after the link exists.
            const auto link = linkCreated.first().first().value<QSharedPointer<LinkShare>>();
            QSignalSpy labelSet(link.data(), &LinkShare::labelSet);
            link->setLabel(QStringLiteral("Team"));
            QVERIFY(labelSet.wait(30000));
            QSignalSpy created(&manager, &ShareManager::shareCreated);
            manager.createShare(QStringLiteral("/Docs/a.txt"), Share::TypeUser, QStringLiteral("bob"));
            QVERIFY(created.wait(30000));
        }
        // A share of bob's is not listed: only the user's own shares are.
        auto model = loadedModel();
        QVERIFY(waitForRowOfType(*model, Share::TypeInternalLink));
        // The three rows are the link, the share with bob and the internal link. There is no
        // placeholder, because a link share exists.
        QCOMPARE(model->rowCount(), 3);
        QCOMPARE(rowOfType(*model, Share::TypePlaceholderLink), -1);

        const QModelIndex link = model->index(rowOfType(*model, Share::TypeLink), 0);
        QCOMPARE(link.data(Qt::DisplayRole).toString(), QStringLiteral("Share link (Team)"));
        QCOMPARE(link.data(ShareModel::LinkShareLabelRole).toString(), QStringLiteral("Team"));
        QVERIFY(link.data(ShareModel::LinkRole).toUrl().path().startsWith(QLatin1String("/index.php/s/")));
        QCOMPARE(link.data(ShareModel::CurrentPermissionModeRole).value<Mode>(), Mode::ModeViewOnly);
        QCOMPARE(link.data(ShareModel::ExpireDateEnabledRole).toBool(), false);
        QCOMPARE(link.data(ShareModel::AvatarUrlRole).toString(), QString());

        const QModelIndex user = model->index(rowOfType(*model, Share::TypeUser), 0);
        QCOMPARE(user.data(Qt::DisplayRole).toString(), QStringLiteral("Bob"));
        QVERIFY(user.data(ShareModel::IconUrlRole).toString().endsWith(QLatin1String("user.svg")));
        // The avatar goes through the tray's image provider: its one source is the server's.
        const QString avatarId = user.data(ShareModel::AvatarUrlRole).toString();
        // The prefix is cut off before parsing, since TrayImageSource::parse takes only the part
        // after the provider's name.
        const QString providerPrefix = QStringLiteral("image://tray-image-provider/");
        QVERIFY2(avatarId.startsWith(providerPrefix), qPrintable(avatarId));
        QStringList avatarSources;
        QColor avatarColour;
        QVERIFY2(TrayImageSource::parse(avatarId.mid(providerPrefix.size()), &avatarSources, &avatarColour),
            qPrintable(avatarId));
        QCOMPARE(avatarSources.size(), 1);
        QVERIFY2(avatarSources.first().endsWith(QLatin1String("remote.php/dav/avatars/bob/64.png")),
            qPrintable(avatarSources.first()));
        QVERIFY(!user.data(ShareModel::LinkRole).isValid());
        QCOMPARE(user.data(ShareModel::ResharingAllowedRole).toBool(), true); // 19 for a file

        const QModelIndex internal = model->index(rowOfType(*model, Share::TypeInternalLink), 0);
        QCOMPARE(internal.data(Qt::DisplayRole).toString(), QStringLiteral("Internal link"));
        QVERIFY(internal.data(ShareModel::LinkRole).toString().contains(QLatin1String("/f/")));

        // The sharees of the listed shares are what the search field must not offer.
        const auto sharees = model->sharees();
        // Only the share with bob contributes an entry; the link and the internal link have no
        // recipient to block.
        QCOMPARE(sharees.size(), 1);
        QCOMPARE(sharees.first().value<ShareePtr>()->shareWith(), QStringLiteral("bob"));
    }

    // File drop needs exactly 4: 20 is 16 + 4 and still counts as view only. 15 and 31 differ by
    // 16 and both give upload and editing. 3 and 17 show that 1 with a single further bit is not
    // enough to leave view only.
    void permissionModeOf_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<Mode>("mode");
        QTest::newRow("4") << 4 << Mode::ModeFileDropOnly;
        QTest::newRow("15") << 15 << Mode::ModeUploadAndEditing;
        QTest::newRow("31") << 31 << Mode::ModeUploadAndEditing;
        QTest::newRow("1") << 1 << Mode::ModeViewOnly;
        QTest::newRow("3") << 3 << Mode::ModeViewOnly;
        QTest::newRow("17") << 17 << Mode::ModeViewOnly;
        QTest::newRow("20") << 20 << Mode::ModeViewOnly;
    }

    void permissionModeOf()
    {
        QFETCH(int, permissions);
        QFETCH(Mode, mode);
        QCOMPARE(ShareModel::permissionModeOf(Share::Permissions(permissions)), mode);
    }

    // Switching modes sends the mode's permissions; the current mode again sends nothing.
    // A refused change does not lock further changes.
    void permissionModeChanges()
    {
        // File drop means uploading into a folder, so this test shares a folder and not the
        // default file.
        QVERIFY(f.addRecord(QStringLiteral("Docs/Sub"), true, "00000011abc", QStringLiteral("RDNVCK")));
        auto model = loadedModel(QStringLiteral("Docs/Sub"));
        model->createNewLinkShare();
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        const auto share = shareOfType(*model, Share::TypeLink);
        // Waits for two things: the share holds the new permissions and the row no longer reports
        // a change in progress. With the first alone, the next step could start while the model is
        // still busy with this one.
        const auto waitForPermissions = [&](int permissions) {
            return QTest::qWaitFor(
                [&] {
                    return int(share->getPermissions()) == permissions &&
                        !model->index(rowOfType(*model, Share::TypeLink), 0)
                             .data(ShareModel::IsSharePermissionsChangeInProgress)
                             .toBool();
                },
                30000);
        };
        // A step has to differ from the one before it, since asking for the current mode sends
        // nothing and proves nothing: 15, then 4, then 1. The last step leaves the link in view
        // only, which the repeated request below relies on.
        for (const auto &step : {qMakePair(Mode::ModeUploadAndEditing, 15), qMakePair(Mode::ModeFileDropOnly, 4),
                 qMakePair(Mode::ModeViewOnly, 1)}) {
            model->changePermissionModeFromQml(QVariant::fromValue(SharePtr(share)), step.first);
            QVERIFY2(waitForPermissions(step.second), qPrintable(QString::number(step.second)));
        }
        // The log already holds the PUT requests of the steps above, so the count is remembered
        // and compared instead of being expected to be zero.
        const int puts = countRequests(*f.server, "PUT", QStringLiteral("/shares/"));
        model->changePermissionModeFromQml(QVariant::fromValue(SharePtr(share)), Mode::ModeViewOnly);
        QCOMPARE(countRequests(*f.server, "PUT", QStringLiteral("/shares/")), puts);

        DevServerFault fault;
        // Makes the server answer a PUT on a share with status 500. The fault is not taken away
        // again, yet the second toggle below expects success, so it has to be used up by one
        // request.
        fault.verb = "PUT";
        fault.pathPattern = QStringLiteral(".*/shares/.*");
        fault.status = 500;
        fault.body = "broken";
        f.server->addFault(fault);
        QSignalSpy error(model.get(), &ShareModel::serverError);
        model->toggleShareAllowEditing(share, true);
        QVERIFY(error.wait(30000));
        // The refused change must clear the progress flag as well; a flag left set would keep the
        // row looking busy.
        QVERIFY(!model->index(rowOfType(*model, Share::TypeLink), 0)
                     .data(ShareModel::IsSharePermissionsChangeInProgress)
                     .toBool());
        model->toggleShareAllowEditing(share, true);
        // The link was at 1 after the steps above, and allowing editing adds 2, which makes 3.
        QVERIFY(waitForPermissions(3));
    }

    // A password the model set shows until protection goes off or the model resets.
    void rememberedPasswords()
    {
        auto model = loadedModel();
        model->createNewLinkShare();
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        auto share = shareOfType(*model, Share::TypeLink);
        // Looks the row up afresh at each call, because the row number and the share object can
        // change when the model lists its shares again.
        const auto passwordRole = [&] {
            return model->index(rowOfType(*model, Share::TypeLink), 0).data(ShareModel::PasswordRole);
        };
        // One spy serves the whole test: wait() returns on the next signal after the call, so
        // earlier signals do not satisfy later waits.
        QSignalSpy passwordSet(share.data(), &Share::passwordSet);
        model->setSharePassword(share, QStringLiteral("first secret"));
        QVERIFY(passwordSet.wait(30000));
        QCOMPARE(passwordRole().toString(), QStringLiteral("first secret"));

        model->toggleSharePasswordProtect(share, false);
        QVERIFY(passwordSet.wait(30000));
        QVERIFY(!share->isPasswordSet());
        // Set again from elsewhere: the model knows no password for it.
        share->setPassword(QStringLiteral("other"));
        QVERIFY(passwordSet.wait(30000));
        QVERIFY(share->isPasswordSet());
        // Between the two passwords protection was switched off through the model. If that had not
        // dropped "first secret", the role would now show a password that is no longer the right
        // one.
        QVERIFY2(!passwordRole().isValid(), qPrintable(passwordRole().toString()));

        model->setSharePassword(share, QStringLiteral("second secret"));
        QVERIFY(passwordSet.wait(30000));
        QCOMPARE(passwordRole().toString(), QStringLiteral("second secret"));
        // Going to another path and back resets the model. The share stays protected on the
        // server, as the check after the listing shows, but its password can no longer be shown.
        model->setLocalPath(f.localPath(QStringLiteral("Docs")));
        model->setLocalPath(f.localPath(QStringLiteral("Docs/a.txt")));
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        QVERIFY(shareOfType(*model, Share::TypeLink)->isPasswordSet());
        QVERIFY2(!passwordRole().isValid(), "a reset forgets the passwords it remembered");
    }

    // No random bytes, no password: nothing is sent that would leave a share unprotected
    // or protected by a predictable password, and the user is told.
    void generatorFailureSendsNothing()
    {
        f.server->setCapability({QStringLiteral("files_sharing"), QStringLiteral("public"), QStringLiteral("password"),
                                    QStringLiteral("askForOptionalPassword")},
            true);
        // The account works with the capabilities it has read, so changing them on the server has
        // no effect on the model until they are loaded again.
        f.reloadCapabilities();
        auto model = loadedModel();
        model->createNewLinkShare();
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        const auto share = shareOfType(*model, Share::TypeLink);
        // With that capability on, a new link gets a generated password by itself. This is what
        // makes the second createNewLinkShare below depend on the generator.
        QVERIFY(share->isPasswordSet());

        // Returning false reports that no random bytes could be had. The generator must then give
        // a null string instead of using the buffer as it is.
        SharePasswordGenerator::setRandomBytesSource([](unsigned char *, int) { return false; });
        QVERIFY(ShareModel::generatePassword().isNull());
        const int requestsBefore = f.server->requestLog().size();
        QSignalSpy error(model.get(), &ShareModel::serverError);
        model->toggleSharePasswordProtect(share, true);
        model->createNewLinkShare();
        // Both calls need a new password and both must report the failure. The errors are expected
        // before the calls return, so there is no wait.
        QCOMPARE(error.size(), 2);
        QCOMPARE(f.server->requestLog().size(), requestsBefore);
        QVERIFY(share->isPasswordSet());
    }

    void generatorProperties()
    {
        const QString special = QString::fromUtf8("\u00aa\u00ba\\/|\"'*+-_\u00b4\u00a8{}\u00b7#$%&()=[]<>;:@~");
        // The passwords are random, so a rule that is broken only now and then shows up only over
        // many runs.
        for (int run = 0; run < 10000; ++run) {
            const QString password = ShareModel::generatePassword();
            // The base has 24 characters, and a class of characters missing from it is made up for
            // by an added one. With four classes (digit, capital, small letter, special) the
            // longest result is 24 + 4 = 28.
            QVERIFY2(password.size() >= 24 && password.size() <= 28, qPrintable(password));
            QVERIFY2(password.contains(QRegularExpression(QStringLiteral("[0-9]"))), qPrintable(password));
            QVERIFY2(password.contains(QRegularExpression(QStringLiteral("[A-Z]"))), qPrintable(password));
            QVERIFY2(password.contains(QRegularExpression(QStringLiteral("[a-z]"))), qPrintable(password));
            QVERIFY2(std::any_of(password.begin(), password.end(), [&](QChar c) { return special.contains(c); }),
                qPrintable(password));
            // The last character must be visible ASCII, from 33 for "!" to 126 for "~", although
            // the special characters accepted above include some outside ASCII.
            const ushort last = password.back().unicode();
            QVERIFY2(last >= 33 && last <= 126, qPrintable(password));
            QVERIFY(!password.contains(QLatin1Char(' ')));
        }
        // Classes already present are not added to: a base with all four stays 24 long.
        SharePasswordGenerator::setRandomBytesSource([](unsigned char *bytes, int count) {
            // The base is 24 characters long and is read by index, so this source can serve
            // requests for at most 24 bytes.
            const QByteArray base("aB3#aaaaaaaaaaaaaaaaaaaa");
            // The generator turns a byte into a character by adding 33, so the source takes 33
            // away: "a" is 97 and goes in as 64, "#" is 35 and goes in as 2.
            for (int i = 0; i < count; ++i)
                bytes[i] = uchar(base.at(i) - 33);
            return true;
        });
        QCOMPARE(ShareModel::generatePassword(), QStringLiteral("aB3#aaaaaaaaaaaaaaaaaaaa"));
    }

    // Placeholder link, links by label, then by type and recipient, internal link last.
    void sortOrder()
    {
        const auto account = f.accountState->account();
        // Builds a share without asking the server. An empty recipient gives a null sharee, so the
        // ordering is also tried on shares that have nobody to compare. The share type is cast to
        // a sharee type by its number.
        const auto make = [&](const QString &id, Share::ShareType type, const QString &recipient = QString()) {
            return SharePtr(new Share(account, id, SharingFixture::user(), QString(), QStringLiteral("/x"), type, false,
                Share::PermissionRead,
                recipient.isEmpty() ? ShareePtr()
                                    : ShareePtr(new Sharee(recipient, recipient, Sharee::Type(int(type))))));
        };
        // Links are built as LinkShare because the label they are sorted by belongs to that class.
        const auto link = [&](const QString &id, const QString &label) {
            return SharePtr(
                new LinkShare(account, id, SharingFixture::user(), QString(), QStringLiteral("/x"), QString(),
                    QStringLiteral("t"), Share::PermissionRead, false, QUrl(), QDate(), QString(), label, false));
        };
        // A plain item model stands in for the share model and fills only two roles. The order
        // therefore has to come from the share object in ShareRole; the id is there for shareIds
        // to read the result.
        QStandardItemModel model;
        for (const auto &share : {make(QStringLiteral("internal"), Share::TypeInternalLink),
                 make(QStringLiteral("group"), Share::TypeGroup, QStringLiteral("Staff")),
                 make(QStringLiteral("anna"), Share::TypeUser, QStringLiteral("anna")),
                 link(QStringLiteral("link b"), QStringLiteral("b")),
                 make(QStringLiteral("norecipient"), Share::TypeUser),
                 make(QStringLiteral("Bob"), Share::TypeUser, QStringLiteral("Bob")),
                 make(QStringLiteral("placeholder"), Share::TypePlaceholderLink),
                 make(QStringLiteral("drop"), Share::TypeSecureFileDropPlaceholderLink),
                 link(QStringLiteral("link a"), QStringLiteral("a"))}) {
            auto *item = new QStandardItem;
            item->setData(QVariant::fromValue(share), ShareModel::ShareRole);
            item->setData(share->getId(), ShareModel::ShareIdRole);
            model.appendRow(item);
        }
        // No call to sort() is made: setting the source model must be enough to order the rows.
        // The lessThan checks below pass indexes of the source model, which is what a proxy
        // model's lessThan expects.
        ExposedSortedShareModel sorted;
        sorted.setSourceModel(&model);
        // "Bob" comes before "anna" because capitals sort first by character code, 66 against 97.
        // The user share without a recipient follows the named ones but still precedes the group,
        // so type counts before recipient.
        QCOMPARE(shareIds(sorted),
            (QStringList {QStringLiteral("placeholder"), QStringLiteral("link a"), QStringLiteral("link b"),
                QStringLiteral("drop"), QStringLiteral("Bob"), QStringLiteral("anna"), QStringLiteral("norecipient"),
                QStringLiteral("group"), QStringLiteral("internal")}));

        // A strict ordering: no row goes before itself.
        for (int row = 0; row < model.rowCount(); ++row)
            QVERIFY2(!sorted.lessThan(model.index(row, 0), model.index(row, 0)), qPrintable(QString::number(row)));
    }

    // Typing three characters sends one search, for the whole text, after typing stops;
    // the results leave out who already has a share and end with the global search row.
    void shareeSearch()
    {
        ShareeModel model;
        model.setAccountState(f.accountState.data());
        model.setShareeBlocklist(
            {QVariant::fromValue(ShareePtr(new Sharee(QStringLiteral("bob"), QString(), Sharee::User)))});
        f.server->clearRequestLog();
        QSignalSpy fetching(&model, &ShareeModel::fetchOngoingChanged);
        // The three texts are set without returning to the event loop, so a delayed search cannot
        // start between them.
        model.setSearchString(QStringLiteral("a"));
        model.setSearchString(QStringLiteral("an"));
        model.setSearchString(QStringLiteral("ann"));
        // Before the search starts, fetchOngoing is still false, so checking it alone could end
        // the wait at once. Two changes of the flag mean that the search has begun and finished.
        QTRY_VERIFY_WITH_TIMEOUT(fetching.size() >= 2 && !model.fetchOngoing(), 30000);
        QCOMPARE(countRequests(*f.server, "GET", QStringLiteral("/sharees?")), 1);
        // One request holding "search=ann&" matches both substrings and gives 1 + 1 = 2. A search
        // for "anna" would match only the second and give 1.
        QCOMPARE(countRequests(*f.server, "GET", QStringLiteral("search=ann&")) +
                countRequests(*f.server, "GET", QStringLiteral("search=ann")),
            2);
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("anna"));
        QCOMPARE(model.index(1, 0).data(ShareeModel::TypeRole).toInt(), int(Sharee::LookupServerSearch));

        // Returns an empty list on a timeout, which then fails the comparison. The wait relies on
        // the previous rows being gone once a new text is set; otherwise they would satisfy it
        // before the new search has run.
        const auto rowsFor = [&](const QString &search) {
            model.setSearchString(search);
            QStringList rows;
            if (!QTest::qWaitFor([&] { return !model.fetchOngoing() && model.rowCount() > 0; }, 30000))
                return rows;
            for (int row = 0; row < model.rowCount(); ++row)
                rows.append(model.index(row, 0).data().toString());
            return rows;
        };
        QCOMPARE(rowsFor(QStringLiteral("st")),
            (QStringList {QStringLiteral("Staff (group)"), QStringLiteral("Search globally")}));
        // bob has a share already: only the global search row is left.
        QCOMPARE(rowsFor(QStringLiteral("bo")), (QStringList {QStringLiteral("Search globally")}));
    }

    // In the first format a two-digit year becomes four digits and the rest is kept. The second
    // also pads a single M, but not a single d: "M/d/yy" gives "M/d/yyyy" and "MM/d/yyyy". A
    // format that has a long year and a padded month comes back unchanged in both.
    void dateFormats_data()
    {
        QTest::addColumn<QString>("shortFormat");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("second");
        QTest::newRow("US") << QStringLiteral("M/d/yy") << QStringLiteral("M/d/yyyy") << QStringLiteral("MM/d/yyyy");
        QTest::newRow("German") << QStringLiteral("dd.MM.yy") << QStringLiteral("dd.MM.yyyy")
                                << QStringLiteral("dd.MM.yyyy");
        QTest::newRow("ISO") << QStringLiteral("yyyy-MM-dd") << QStringLiteral("yyyy-MM-dd")
                             << QStringLiteral("yyyy-MM-dd");
        QTest::newRow("British") << QStringLiteral("dd/MM/yyyy") << QStringLiteral("dd/MM/yyyy")
                                 << QStringLiteral("dd/MM/yyyy");
    }

    void dateFormats()
    {
        QFETCH(QString, shortFormat);
        QFETCH(QString, display);
        QFETCH(QString, second);
        const auto formats = Quick::DateFieldBackend::formatsFor(shortFormat);
        QCOMPARE(formats.first, display);
        QCOMPARE(formats.second, second);
    }

    // The limits, given as the start of a day in UTC, name that day in every time zone:
    // tomorrow is the earliest expiry even late in the evening west of Greenwich.
    void dateLimits()
    {
        Quick::DateFieldBackend backend;
        const QDate today = QDate::currentDate();
        // Midnight UTC at the start of tomorrow is still this evening in New York, so reading the
        // value as local time would give today as the limit.
        const qint64 tomorrowUtc = ShareModel::startOfDayUtcMsecs(today.addDays(1));
        backend.setMinimumDateMsecs(tomorrowUtc);
        QCOMPARE(backend.minimumDate(), today.addDays(1));
        backend.setDate(today);
        QVERIFY(!backend.validDate());
        backend.setDate(today.addDays(1));
        QVERIFY(backend.validDate());

        QSignalSpy changed(&backend, &Quick::DateFieldBackend::dateMsecsChanged);
        // Writing the field's own value back must keep the day and emit nothing; a shift by the
        // time zone would show up here as a change.
        backend.setDateMsecs(backend.dateMsecs());
        QCOMPARE(changed.size(), 0);
        // Half past midnight UTC on 4 March is 19:30 on 3 March in New York, so the result is
        // right only if the day is taken in UTC.
        backend.setDateMsecs(ShareModel::startOfDayUtcMsecs(QDate(2031, 3, 4)) + 30 * 60 * 1000);
        QCOMPARE(backend.date(), QDate(2031, 3, 4));

        // Text that is not a date makes the field invalid and leaves its string empty, with no
        // trace of the previous date.
        backend.setDateString(QStringLiteral("not a date"));
        QVERIFY(!backend.validDate());
        QCOMPARE(backend.dateString(), QString());
        // The start of this day in UTC is 0 milliseconds. The new minimum has to replace
        // tomorrow's, or the date in 1990 would be refused.
        backend.setMinimumDate(QDate(1970, 1, 1));
        backend.setDate(QDate(1990, 1, 1));
        QVERIFY(backend.validDate());
    }

    // setShareExpireDate takes the UTC day of the moment it is given.
    void expireDateFromMilliseconds()
    {
        auto model = loadedModel();
        model->createNewLinkShare();
        QVERIFY(waitForRowOfType(*model, Share::TypeLink));
        // The signal expireDateSet belongs to LinkShare, so the general share pointer is cast; the
        // cast gives null for a share of another class.
        const auto share = shareOfType(*model, Share::TypeLink).objectCast<LinkShare>();
        QSignalSpy set(share.data(), &LinkShare::expireDateSet);
        // 23.5 hours are 84,600,000 milliseconds, which is 23:30 UTC on 4 March. Rounding to the
        // nearest day would wrongly give 5 March.
        model->setShareExpireDateFromQml(QVariant::fromValue(SharePtr(share)),
            QVariant(ShareModel::startOfDayUtcMsecs(QDate(2031, 3, 4)) + qint64(23.5 * 3600 * 1000)));
        QVERIFY(set.wait(30000));
        QCOMPARE(share->getExpireDate(), QDate(2031, 3, 4));
        const QModelIndex row = model->index(rowOfType(*model, Share::TypeLink), 0);
        // The role returns the start of the day, not the moment that was passed in, so the 23.5
        // hours are dropped.
        QCOMPARE(row.data(ShareModel::ExpireDateRole).toLongLong(), ShareModel::startOfDayUtcMsecs(QDate(2031, 3, 4)));
    }

    void fileDetailsHeader()
    {
        // The tags come in two lists of three and two, and the model counts them together as 5.
        // They are set before the path, so that the first fetch already finds them.
        QVERIFY(f.server->setFileTags(SharingFixture::user(), QStringLiteral("Docs/a.txt"),
            {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")},
            {QStringLiteral("four"), QStringLiteral("five")}));
        FileDetails details;
        details.setLocalPath(f.localPath(QStringLiteral("Docs/a.txt")));
        QCOMPARE(details.name(), QStringLiteral("a.txt"));
        QVERIFY(details.sharingAvailable());
        QVERIFY(details.fileTagModel());
        QCOMPARE(details.fileTagModel()->serverRelativePath(), QStringLiteral("/Docs/a.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(details.fileTagModel()->totalTags(), 5, 30000);
        // With a limit of 3 the rows hold the first list, and "four" and "five" from the second go
        // into the overflow text. A limit of 0, set further down, means no limit and brings back
        // all 5 rows.
        details.fileTagModel()->setMaxTags(3);
        QCOMPARE(details.fileTagModel()->rowCount(), 3);
        QCOMPARE(details.fileTagModel()->overflowTagsString(), QStringLiteral("four, five"));
        details.fileTagModel()->setMaxTags(0);
        QCOMPARE(details.fileTagModel()->rowCount(), 5);
    }

    // Units are cut off, not rounded: 61 seconds is 1 minute. A month counts as 30 days and a year
    // as 360, so 359 days is 359 / 30 = 11 months and one day more turns into a year.
    void ageTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("59 s") << qint64(59) << QStringLiteral("59 second(s) ago");
        QTest::newRow("61 s") << qint64(61) << QStringLiteral("1 minute(s) ago");
        QTest::newRow("1 day") << qint64(86400) << QStringLiteral("1 day(s) ago");
        QTest::newRow("29 days") << qint64(29 * 86400) << QStringLiteral("29 day(s) ago");
        QTest::newRow("30 days") << qint64(30 * 86400) << QStringLiteral("1 month(s) ago");
        QTest::newRow("359 days") << qint64(359 * 86400) << QStringLiteral("11 month(s) ago");
        QTest::newRow("360 days") << qint64(360 * 86400) << QStringLiteral("1 year(s) ago");
    }

    void ageTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::ageText(seconds), text);
    }

    // The remaining seconds are cut down to whole minutes: 90 gives 1 and 30 gives 0. A lock whose
    // time has run out, here by 5 seconds, also reads 0 and never a negative number.
    void lockTexts()
    {
        QCOMPARE(
            FileDetails::lockText(QStringLiteral("Bob"), 90), QStringLiteral("Locked by Bob - Expires in 1 minute(s)"));
        QCOMPARE(
            FileDetails::lockText(QStringLiteral("Bob"), 30), QStringLiteral("Locked by Bob - Expires in 0 minute(s)"));
        QCOMPARE(
            FileDetails::lockText(QStringLiteral("Bob"), -5), QStringLiteral("Locked by Bob - Expires in 0 minute(s)"));
    }

    // File ids past 32 bits reach the activity filter whole.
    void activitiesOfALargeFileId()
    {
        // Gives the file another id whose numeric part, 5000000000, is above the 32-bit maximum of
        // 4294967295. Cut to 32 bits it would become 705032704, and the activities of another file
        // would be asked for.
        QVERIFY(f.addRecord(QStringLiteral("Docs/a.txt"), false, "5000000000oc1a2b"));
        FileActivityListModel model;
        f.server->clearRequestLog();
        model.setAccountState(f.accountState.data());
        model.setLocalPath(f.localPath(QStringLiteral("Docs/a.txt")));
        // Checked right after the path is set, with no wait: the id must come from the local
        // record and not from an answer of the server.
        QCOMPARE(model.fileId(), qint64(5000000000));
        QTRY_VERIFY_WITH_TIMEOUT(!model.isCurrentlyFetching(), 30000);
        QCOMPARE(countRequests(*f.server, "GET", QStringLiteral("object_id=5000000000")), 1);
    }
};

// Dates and times are checked west of Greenwich, where UTC and local days differ at night.
DRAVIK_TEST_ENVIRONMENT(qputenv("TZ", "America/New_York"); tzset())

QTEST_GUILESS_MAIN(TestShareModels)
#include "testsharemodels.moc"
