// The updater: the update information's format, version numbers, the check URL, checks
// against the development server, which must never start anything, and the update area
// of the General settings page.
#include "application.h"
#include "childtestrun.h"
#include "config/configfile.h"
#include "devserver.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "settings/generalsettings.h"
#include "ui_generalsettings.h"
#include "updater/linuxupdater.h"
#include "updater/updateinfo.h"
#include "updater/updater.h"
#include "updater/updaterscheduler.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <QSignalSpy>
#include <QTest>

using namespace TBK;
using namespace TBK::GuiTest;

namespace {
// Upper bound in milliseconds for one check to leave the Checking state. The QTRY macros poll and
// go on as soon as their condition holds, so a large value costs time only when a case fails.
constexpr int checkWaitMs = 60000;

// Builds a complete update document from the version and its two URLs. The URLs are escaped, since
// a query such as "?a=1&b=2" would otherwise break the XML; the version goes in as it is, twice.
// The three values go into one arg() call, which fills the placeholders in a single pass, so a
// "%2" inside a value is not taken for a placeholder.
QByteArray updateDocument(const QString &version, const QString &web = QStringLiteral("https://example.org/release"),
    const QString &download = QStringLiteral("https://example.org/dravik.AppImage"))
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n<tamberlyclient><version>%1</version>"
                          "<versionstring>Dravik Derod %1</versionstring><web>%2</web>"
                          "<downloadurl>%3</downloadurl></tamberlyclient>\n")
        .arg(version, web.toHtmlEscaped(), download.toHtmlEscaped())
        .toUtf8();
}

// Set in a child that runs one case with the update server its parent names.
const char updaterChild[] = "DRAVIK_UPDATER_CHILD";

// Tells the two processes that run the same test function apart. The parent starts the child and
// judges its exit; the child finds the variable set and runs the body. Without this check the
// child would start a child of its own, and so on.
bool inChild()
{
    return qEnvironmentVariableIsSet(updaterChild);
}

// Runs the case `function` (with the current data row) in a child whose environment names
// `updateUrl` as the update server (none when empty); whether it passed.
bool runInChild(const QString &function, const QString &updateUrl)
{
    // A data row's tag is appended after a colon, the form in which a Qt test program takes a
    // single row on its command line: for the row "named" this gives
    // "checkUrlCarriesTheClientsParameters:named". A function without rows has no tag and goes by
    // its name alone.
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    return TestSupport::runTestFunctionInChild(tag.isEmpty() ? function : function + QLatin1Char(':') + tag,
        {{QStringLiteral("TBK_UPDATE_URL"), updateUrl}, {QString::fromLatin1(updaterChild), QStringLiteral("1")}});
}

// Counts by substring of the request's whole target, query included. That is why "channel=beta"
// can be counted as well as a path such as "/updates/client".
int requestsTo(const DevServer &server, const QString &pathPart)
{
    int count = 0;
    for (const auto &record : server.requestLog())
        count += QString::fromUtf8(record.target).contains(pathPart) ? 1 : 0;
    return count;
}
} // namespace

class TestUpdater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesUpdateInformation_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("web");
        QTest::newRow("complete") << QString::fromUtf8(updateDocument(QStringLiteral("3.14.0.1"))) << true << "3.14.0.1"
                                  << "https://example.org/release";
        QTest::newRow("not XML") << "this is\nno <xml" << false << ""
                                 << "";
        QTest::newRow("other document element") << "<otherclient><version>9</version></otherclient>" << false << ""
                                                << "";
        QTest::newRow("no children") << "<tamberlyclient/>" << true << ""
                                     << "";
        QTest::newRow("last of two wins")
            << "<tamberlyclient><version>1</version><version>2</version></tamberlyclient>" << true << "2"
            << "";
        QTest::newRow("nested text joins")
            << "<tamberlyclient><version>3.<b>14</b></version></tamberlyclient>" << true << "3.14"
            << "";
        QTest::newRow("names keep their case")
            << "<tamberlyclient><Version>9.9</Version><web>w</web></tamberlyclient>" << true << ""
            << "w";
        QTest::newRow("grandchildren do not count")
            << "<tamberlyclient><x><version>9</version></x></tamberlyclient>" << true << ""
            << "";
        // The inner text would expand to five times ten letters, 50 in all, so it is not the size
        // limit that makes this document fail.
        QTest::newRow("entities refused") << "<!DOCTYPE t [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
                                             "<tamberlyclient><version>&b;</version></tamberlyclient>"
                                          << false << ""
                                          << "";
        // Forty elements inside <version>, which itself is the second level, make 42 levels in a
        // document of a few hundred characters: depth is refused apart from size.
        QTest::newRow("too deep") << QStringLiteral("<tamberlyclient><version>") + QStringLiteral("<a>").repeated(40) +
                QStringLiteral("</a>").repeated(40) + QStringLiteral("</version></tamberlyclient>")
                                  << false << ""
                                  << "";
        // The text alone already has maxDocumentBytes characters, so the tags around it carry the
        // document just over the bound.
        QTest::newRow("too large") << QStringLiteral("<tamberlyclient><web>") +
                QString(UpdateInfo::maxDocumentBytes, QLatin1Char('x')) + QStringLiteral("</web></tamberlyclient>")
                                   << false << ""
                                   << "";
    }
    void parsesUpdateInformation()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(QString, version);
        QFETCH(QString, web);
        // Starts as the opposite of what the row expects. A parser that left the flag untouched
        // would therefore fail the compare below in the good rows and in the bad ones.
        bool parsed = !ok;
        const UpdateInfo info = UpdateInfo::parseString(xml, &parsed);
        QCOMPARE(parsed, ok);
        // Compared for refused documents too: their rows hold empty strings, so a parse that fails
        // part of the way must not hand out the fields it had already read.
        QCOMPARE(info.version(), version);
        QCOMPARE(info.web(), web);
    }

    void versionNumbersCompare()
    {
        // The installed version is written out here, in the URL case and in the "same version"
        // row. All of them have to move together when the program's version does; the "older" and
        // "newer" rows must stay on their sides of it.
        QCOMPARE(Updater::versionToInt(QStringLiteral("3.13.0.20240502")), Updater::installedVersionNumber());
        QCOMPARE(Updater::installedVersionString(), QStringLiteral("3.13.0.20240502"));
        QVERIFY(Updater::versionToInt(QStringLiteral("3.13.1")) > Updater::installedVersionNumber());
        // Earlier fields outweigh later ones: 3.12 stays below 3.13 although its last two fields,
        // 99 and 99999999, are larger than the installed version's. A field that spilled over into
        // its neighbour would show here.
        QVERIFY(Updater::versionToInt(QStringLiteral("3.12.99.99999999")) < Updater::installedVersionNumber());
        QCOMPARE(Updater::versionToInt(QString()), 0);
        // The major number sits at bit 56 and up. From "4.x.7" just the 4 counts: the field that
        // is no number adds nothing, and neither does the 7 behind it.
        QCOMPARE(Updater::versionToInt(QStringLiteral("4.x.7")), qint64(4) << 56);
    }

    // The update server is named in the environment, for a whole process: each case runs
    // in a child.
    void checkUrlCarriesTheClientsParameters_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<bool>("asked");
        QTest::newRow("named") << "https://updates.example/check?old=1" << true;
        QTest::newRow("the host \".\" switches update checks off") << "https://./" << false;
        QTest::newRow("the shipped program names no update server") << "" << false;
    }
    void checkUrlCarriesTheClientsParameters()
    {
        QFETCH(QString, configured);
        QFETCH(bool, asked);
        // The parent hands the row's URL to a child and returns, so the assertions further down
        // run in the child, where the environment names that server. The parent sees them only as
        // passed or failed.
        if (!inChild()) {
            QVERIFY(runInChild(QStringLiteral("checkUrlCarriesTheClientsParameters"), configured));
            return;
        }
        ConfigFile().setUpdateChannel(QStringLiteral("stable"));
        if (!asked) {
            QVERIFY(Updater::updateUrl().isEmpty());
            return;
        }
        const QUrlQuery query(Updater::updateUrl());
        // The configured URL has a query of its own, "?old=1". It must be replaced by the client's
        // parameters, not extended by them.
        QVERIFY(!query.hasQueryItem(QStringLiteral("old")));
        QCOMPARE(query.queryItemValue(QStringLiteral("version")), QStringLiteral("3.13.0.20240502"));
        QCOMPARE(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("linux"));
        QVERIFY2(!query.hasQueryItem(QStringLiteral("channel")), "the stable channel is not sent");
    }

    void checksAgainstTheServerAndStartsNothing_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("status");
        QTest::newRow("same version") << updateDocument(QStringLiteral("3.13.0.20240502")) << int(TBUpdater::NoUpdate)
                                      << false << "No updates available. Your installation is at the latest version.";
        QTest::newRow("older version") << updateDocument(QStringLiteral("3.12.0.1")) << int(TBUpdater::NoUpdate)
                                       << false << "No updates available. Your installation is at the latest version.";
        QTest::newRow("no version information") << QByteArray("<tamberlyclient/>") << int(TBUpdater::NoUpdate) << false
                                                << "No updates available. Your installation is at the latest version.";
        QTest::newRow("newer version") << updateDocument(QStringLiteral("3.14.0.20240601"))
                                       << int(TBUpdater::UpdateAvailable) << true
                                       << "Dravik Derod 3.14.0.20240601 is available. Please open "
                                          "https://example.org/release to get it.";
        QTest::newRow("malformed") << QByteArray("<tamberlyclient><version>3.14") << int(TBUpdater::CheckFailed)
                                   << false << "Could not check for new updates.";
        QTest::newRow("wrong document") << QByteArray("<html><body>Not found</body></html>")
                                        << int(TBUpdater::CheckFailed) << false << "Could not check for new updates.";
    }
    void checksAgainstTheServerAndStartsNothing()
    {
        QFETCH(QByteArray, document);
        QFETCH(int, state);
        QFETCH(bool, announced);
        QFETCH(QString, status);

        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        server.setUpdateInformation(document);
        // The updater gets the server's URL directly, not through the environment, so this case
        // needs no child process.
        LinuxUpdater updater(server.updateUrl());
        QSignalSpy states(&updater, &TBUpdater::downloadStateChanged);
        QSignalSpy announcements(&updater, &TBUpdater::newUpdateAvailable);
        updater.backgroundCheckForUpdate();
        // The state has to change before backgroundCheckForUpdate() returns. If it changed later,
        // the wait below would find "not Checking" at once and the compare would read the state
        // from before the check.
        QCOMPARE(updater.downloadState(), int(TBUpdater::Checking));
        QTRY_VERIFY_WITH_TIMEOUT(updater.downloadState() != TBUpdater::Checking, checkWaitMs);
        QCOMPARE(updater.downloadState(), state);
        QCOMPARE(updater.statusString(TBUpdater::Plain), status);
        QCOMPARE(announcements.size(), announced ? 1 : 0);
        if (announced) {
            QCOMPARE(announcements.first().at(0).toString(), QStringLiteral("Update Check"));
            QCOMPARE(announcements.first().at(2).toUrl(), QUrl(QStringLiteral("https://example.org/release")));
        }
        // Only the check went out: no installer is fetched, whatever the answer names.
        QCOMPARE(server.requestLog().size(), 1);
        QCOMPARE(requestsTo(server, QStringLiteral("dravik.AppImage")), 0);
    }

    void aFailedCheckOffersTheUpdateAgain()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        server.setUpdateInformation(updateDocument(QStringLiteral("3.14.0.1")));
        LinuxUpdater updater(server.updateUrl());
        QSignalSpy announcements(&updater, &TBUpdater::newUpdateAvailable);
        // A failed QTRY inside the lambda records the failure but returns from the lambda alone,
        // so the rest of the case still runs.
        const auto check = [&updater] {
            updater.backgroundCheckForUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(updater.downloadState() != TBUpdater::Checking, checkWaitMs);
        };
        check();
        check();
        QCOMPARE(announcements.size(), 1); // once per version, not at every check
        server.setUpdateInformation("<tamberlyclient>");
        check();
        QCOMPARE(updater.downloadState(), int(TBUpdater::CheckFailed));
        server.setUpdateInformation(updateDocument(QStringLiteral("3.14.0.1")));
        check();
        QCOMPARE(updater.downloadState(), int(TBUpdater::UpdateAvailable));
        QCOMPARE(announcements.size(), 2);
    }

    void onlyWebPagesAreOffered()
    {
        DevServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // The release page is a file: URL. The announcement still goes out, since the version is
        // newer, but its URL argument must be empty so that nobody is offered a local file to
        // open.
        server.setUpdateInformation(updateDocument(QStringLiteral("3.14.0.1"), QStringLiteral("file:///etc/passwd")));
        LinuxUpdater updater(server.updateUrl());
        QSignalSpy announcements(&updater, &TBUpdater::newUpdateAvailable);
        updater.checkForUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(updater.downloadState() != TBUpdater::Checking, checkWaitMs);
        QCOMPARE(announcements.size(), 1);
        QVERIFY(announcements.first().at(2).toUrl().isEmpty());
    }

    // No update server: nobody is asked, and the page says where versions come from.
    void generalPageWithoutUpdateServer()
    {
        if (!inChild()) {
            QVERIFY(runInChild(QStringLiteral("generalPageWithoutUpdateServer"), QString()));
            return;
        }
        GeneralSettings page;
        const auto &form = page.form();
        QVERIFY(!Updater::instance());
        // These checks use isHidden(), not isVisible(): the page is never shown, so isVisible()
        // would be false for every widget on it. The container itself stays, because the state
        // label and the legal notice button must remain; the update controls are hidden one by
        // one.
        QVERIFY(!form.updatesContainer->isHidden());
        QVERIFY(form.updateStateLabel->text().contains(QLatin1String("package manager")));
        QVERIFY(form.updateChannel->isHidden());
        QVERIFY(form.updateButton->isHidden());
        QVERIFY(form.autoCheckForUpdatesCheckBox->isHidden());
        QVERIFY(!form.legalNoticeButton->isHidden());
    }

    // The page against the development server, which runs here while the page runs in a
    // child whose environment names it; what the server was asked is counted here.
    void generalPageUpdateArea()
    {
        if (!inChild()) {
            DevServer server;
            QString error;
            QVERIFY2(server.start(&error), qPrintable(error));
            server.setUpdateInformation(updateDocument(QStringLiteral("3.14.0.20240601")));
            QVERIFY(runInChild(QStringLiteral("generalPageUpdateArea"), server.updateUrl().toString()));
            // Check Now, one background check, and the check for the beta channel.
            QCOMPARE(requestsTo(server, QStringLiteral("/updates/client")), 3);
            // The first two requests ran on the stable channel, which the query leaves out, so the
            // channel shows up in the third one alone. The timer fired with the box off and the
            // cancelled channel change must not add to the three.
            QCOMPARE(requestsTo(server, QStringLiteral("channel=beta")), 1);
            return;
        }
        // The recorder answers 1, which the channel question takes as cancel; answer(0) further
        // down switches to confirming.
        PromptRecorder prompts(1);
        ConfigFile().setUpdateChannel(QStringLiteral("stable"));
        ConfigFile().setAutoUpdateCheck(true);
        GeneralSettings page;
        const auto &form = page.form();
        auto *updater = qobject_cast<TBUpdater *>(Updater::instance());
        QVERIFY(updater);
        QVERIFY(!form.updateChannel->isHidden());
        QVERIFY(!form.updateButton->isHidden());
        QVERIFY(form.restartButton->isHidden());
        QCOMPARE(form.updateStateLabel->text(), updater->statusString(TBUpdater::Rich));

        // Check Now: disabled while checking; the result shows with the release's page.
        form.updateButton->click();
        // No event loop has run since the click, so the button must be disabled by the click
        // itself. Its becoming enabled again is then a reliable sign that the check has ended.
        QVERIFY(!form.updateButton->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(form.updateButton->isEnabled(), checkWaitMs);
        QCOMPARE(updater->downloadState(), int(TBUpdater::UpdateAvailable));
        QVERIFY2(form.updateStateLabel->text().contains(QLatin1String("https://example.org/release")),
            qPrintable(form.updateStateLabel->text()));

        // Background checks only while the box is checked.
        {
            // The timer's slot is called by hand, so the case need not wait for a real interval.
            UpdaterScheduler scheduler(nullptr);
            form.autoCheckForUpdatesCheckBox->setChecked(false);
            QVERIFY(!ConfigFile().autoUpdateCheck());
            scheduler.slotTimerFired();
            // No wait is needed to see that nothing started: a check that does start moves the
            // state to Checking before the slot returns, as the same call shows below with the box
            // on.
            QCOMPARE(updater->downloadState(), int(TBUpdater::UpdateAvailable));
            form.autoCheckForUpdatesCheckBox->setChecked(true);
            QVERIFY(ConfigFile().autoUpdateCheck());
            scheduler.slotTimerFired();
            QCOMPARE(updater->downloadState(), int(TBUpdater::Checking));
        }
        // The background check has to end before the channel changes, so that the wait after the
        // change sees the check for the beta channel and not this one.
        QTRY_VERIFY_WITH_TIMEOUT(updater->downloadState() != TBUpdater::Checking, checkWaitMs);

        // A channel change asks first (answered from the event loop); cancelled, nothing changes.
        form.updateChannel->setCurrentIndex(1);
        QCOMPARE(prompts.size(), 1);
        // Index 1 is beta and index 0 stable. The question is recorded as soon as the index
        // changes, but its answer comes from the event loop, so the box jumps back only after a
        // moment.
        QTRY_COMPARE(form.updateChannel->currentIndex(), 0);
        QCOMPARE(ConfigFile().updateChannel(), QStringLiteral("stable"));
        // Confirmed, it is saved and the server is asked for that channel at once.
        prompts.answer(0);
        form.updateChannel->setCurrentIndex(1);
        QTRY_COMPARE(ConfigFile().updateChannel(), QStringLiteral("beta"));
        QTRY_VERIFY_WITH_TIMEOUT(updater->downloadState() != TBUpdater::Checking, checkWaitMs);

        // A restart the updater asks for goes, through the scheduler, to the folder manager,
        // which restarts once no folder syncs.
        {
            FolderMan folderMan;
            UpdaterScheduler scheduler(nullptr);
            Application::connectUpdaterScheduler(&scheduler, &folderMan);
            // A message announced to ignoreMessage() that does not arrive fails the test, so this
            // line is the actual assertion. The folder manager has no folders here, hence no
            // running sync to wait for.
            QTest::ignoreMessage(QtInfoMsg, "Application restart requested!");
            emit updater->requestRestart();
        }
    }
};

// Creates the QApplication that the settings page's widgets need. The children started by
// runInChild() come through the same entry.
QTEST_MAIN(TestUpdater)
#include "testupdater.moc"
