// Deleting the credentials' keychain entries also removes a copy that QtKeychain's
// insecure fallback once wrote into the settings, where no keychain service answered.

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"

#include "plainhttpcredentials.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>

#include <qt5keychain/keychain.h>

#include <memory>

using namespace TBK;

namespace {

/// Runs `job` against the fallback storage of the credentials (the settings group they hand
/// to every job) and waits for its answer; the job lives until it answered.
QKeychain::Error runWithFallback(QKeychain::Job *job, const QString &key)
{
    auto answer = std::make_shared<std::pair<bool, QKeychain::Error>>(false, QKeychain::OtherError);
    job->setAutoDelete(true);
    job->setInsecureFallback(true);
    job->setSettings(ConfigFile::settingsWithGroup(Theme::instance()->appName(), job).release());
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job *finished) {
        *answer = {true, finished->error()};
    });
    job->start();
    if (!QTest::qWaitFor([&answer] { return answer->first; }, 60000))
        return QKeychain::OtherError;
    return answer->second;
}

} // namespace

class TestHttpCredentialsFallback : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod")); }

    void invalidateTokenRemovesTheFallbackCopy()
    {
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://127.0.0.1:9/cloud")));
        account->setProperty("id", QStringLiteral("7"));
        account->setDavUser(QStringLiteral("alice"));
        account->_settingsMap.insert(QStringLiteral("http_user"), QStringLiteral("alice"));
        auto creds = new PlainHttpCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        account->setCredentials(creds);
        const QString key =
            AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice"), account->id());

        auto *write = new QKeychain::WritePasswordJob(Theme::instance()->appName());
        write->setTextData(QStringLiteral("secret"));
        QCOMPARE(runWithFallback(write, key), QKeychain::NoError);
        QCOMPARE(
            runWithFallback(new QKeychain::ReadPasswordJob(Theme::instance()->appName()), key), QKeychain::NoError);

        creds->invalidateToken();
        // The test wrote nothing else there: the group empties once the deletion reached it.
        QTRY_VERIFY2_WITH_TIMEOUT(ConfigFile::settingsWithGroup(Theme::instance()->appName())->allKeys().isEmpty(),
            "the password stays in the settings after the credentials deleted it", 30000);
        QVERIFY(
            runWithFallback(new QKeychain::ReadPasswordJob(Theme::instance()->appName()), key) != QKeychain::NoError);
    }
};

// QtKeychain picks its backend once per process, from the desktop: KWallet 4, which no one
// serves on this test's own bus, so that every job ends in the fallback.
DRAVIK_TEST_ENVIRONMENT(qputenv("XDG_CURRENT_DESKTOP", "KDE"); qputenv("KDE_SESSION_VERSION", "4"))

QTEST_GUILESS_MAIN(TestHttpCredentialsFallback)
#include "testhttpcredentialsfallback.moc"
