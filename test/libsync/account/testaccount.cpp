#include "account/abstractcredentials.h"
#include "account/accessmanager.h"
#include "account/account.h"
#include "account/cookiejar.h"
#include "creds/dummycredentials.h"

#include "fakereply.h"
#include "localfaults.h"
#include "testcredentials.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <sys/stat.h>

using namespace TBK;

namespace {

AccountPtr makeAccount(
    const QUrl &url = QUrl(QStringLiteral("https://cloud.example:8443/sub")), TestCredentials *creds = nullptr)
{
    auto account = Account::create();
    account->setUrl(url);
    account->setCredentials(creds ? creds : new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
    return account;
}

QNetworkCookie cookie(const char *name, const QDateTime &expiry)
{
    QNetworkCookie c(name, "v");
    c.setDomain(QStringLiteral("127.0.0.1"));
    c.setPath(QStringLiteral("/"));
    if (expiry.isValid()) {
        c.setExpirationDate(expiry);
    }
    return c;
}

} // namespace

class TestAccount : public QObject
{
    Q_OBJECT

private slots:
    void testServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("packed");
        QTest::addColumn<bool>("unsupported");
        QTest::addColumn<bool>("prefill");
        QTest::addColumn<bool>("secureFileDrop");
        QTest::addColumn<bool>("mountRoot");

        QTest::newRow("unknown") << QString() << 0 << false << false << true << false;
        QTest::newRow("no number") << QStringLiteral("abc") << 0 << false << false << true << false;
        QTest::newRow("single number") << QStringLiteral("16") << 0x100000 << false << false << false << false;
        QTest::newRow("four parts") << QStringLiteral("16.0.1.5") << 0x100001 << false << false << false << false;
        QTest::newRow("15.x") << QStringLiteral("15.9.9") << 0x0F0909 << true << false << false << false;
        QTest::newRow("24") << QStringLiteral("24.0.0") << 0x180000 << false << true << false << false;
        QTest::newRow("26") << QStringLiteral("26.0.0") << 0x1A0000 << false << true << true << false;
        QTest::newRow("28.0.2") << QStringLiteral("28.0.2") << 0x1C0002 << false << true << true << false;
        QTest::newRow("28.0.3") << QStringLiteral("28.0.3") << 0x1C0003 << false << true << true << true;
    }

    void testServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(int, packed);
        auto account = Account::create();
        account->setServerVersion(version);
        QCOMPARE(account->serverVersionInt(), packed);
        QTEST(account->serverVersionUnsupported(), "unsupported");
        QTEST(account->isUsernamePrefillSupported(), "prefill");
        QTEST(account->isChecksumRecalculateRequestSupported(), "prefill");
        QTEST(account->secureFileDropSupported(), "secureFileDrop");
        QTEST(account->serverHasMountRootProperty(), "mountRoot");
    }

    void testSetServerVersionSignalsOnlyChanges()
    {
        auto account = Account::create();
        QSignalSpy spy(account.data(), &Account::serverVersionChanged);
        account->setServerVersion(QStringLiteral("27.1.0"));
        account->setServerVersion(QStringLiteral("27.1.0"));
        account->setServerVersion(QStringLiteral("28.0.0"));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(1).toString(), QStringLiteral("27.1.0"));
        QCOMPARE(spy.at(1).at(2).toString(), QStringLiteral("28.0.0"));
    }

    void testDavUserSignals()
    {
        auto account = Account::create();
        QStringList order;
        connect(account.data(), &Account::wantsAccountSaved, this, [&] { order << QStringLiteral("save"); });
        connect(account.data(), &Account::prettyNameChanged, this, [&] { order << QStringLiteral("pretty"); });
        connect(account.data(), &Account::accountChangedDisplayName, this, [&] { order << QStringLiteral("display"); });

        account->setDavUser(QStringLiteral("bob"));
        account->setDavUser(QStringLiteral("bob"));
        QCOMPARE(order, QStringList({QStringLiteral("save"), QStringLiteral("pretty")}));

        order.clear();
        account->setDavDisplayName(QStringLiteral("Bob"));
        account->setDavDisplayName(QStringLiteral("Bob"));
        QCOMPARE(order,
            QStringList({QStringLiteral("display"), QStringLiteral("pretty"), QStringLiteral("display"),
                QStringLiteral("pretty")}));
        QCOMPARE(account->prettyName(), QStringLiteral("Bob"));
    }

    void testDavPaths()
    {
        auto account = Account::create();
        QCOMPARE(account->davPathRoot(), QStringLiteral("/remote.php/dav/files/"));

        account = makeAccount();
        QCOMPARE(account->davPath(), QStringLiteral("/remote.php/dav/files/alice/"));
        QCOMPARE(
            account->davUrl().toString(), QStringLiteral("https://cloud.example:8443/sub/remote.php/dav/files/alice/"));
        account->setDavUser(QStringLiteral("a b@x"));
        QCOMPARE(account->davUrl().toString(QUrl::FullyEncoded),
            QStringLiteral("https://cloud.example:8443/sub/remote.php/dav/files/a%20b@x/"));
        QCOMPARE(account->deprecatedPrivateLinkUrl("42").toString(),
            QStringLiteral("https://cloud.example:8443/sub/index.php/f/42"));
    }

    void testUserIdStaysOneSegment_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("parent") << QStringLiteral("..");
        QTest::newRow("current") << QStringLiteral(".");
        QTest::newRow("climbing") << QStringLiteral("../admin");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("query and fragment") << QStringLiteral("x?y#z");
    }

    void testUserIdStaysOneSegment()
    {
        QFETCH(QString, user);
        auto account = makeAccount(QUrl(QStringLiteral("https://cloud.example/")));
        account->setDavUser(user);
        const QUrl url = account->davUrl();
        if (user == QLatin1String(".") || user == QLatin1String("..")) {
            // No URL can carry these as a name ("%2E" reads back as "."): no request may leave.
            QVERIFY2(url.isEmpty(), qPrintable(url.toString()));
            return;
        }
        QVERIFY2(!url.hasQuery() && !url.hasFragment(), qPrintable(url.toString()));
        const QString encoded = url.path(QUrl::FullyEncoded);
        QVERIFY2(encoded.startsWith(QLatin1String("/remote.php/dav/files/")), qPrintable(encoded));
        const QString segment = encoded.mid(QStringLiteral("/remote.php/dav/files/").size());
        QVERIFY2(segment.endsWith(QLatin1Char('/')) && segment.count(QLatin1Char('/')) == 1, qPrintable(encoded));
        QVERIFY2(segment != QLatin1String("../") && segment != QLatin1String("./"), qPrintable(encoded));
        // What a server's normalisation makes of it must still be the same place.
        QCOMPARE(url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded), encoded);
    }

    void testDisplayName_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("8080") << QUrl(QStringLiteral("http://host.example:8080/"))
                              << QStringLiteral("alice@host.example:8080");
        QTest::newRow("80") << QUrl(QStringLiteral("http://host.example:80/")) << QStringLiteral("alice@host.example");
        QTest::newRow("443") << QUrl(QStringLiteral("https://host.example:443/"))
                             << QStringLiteral("alice@host.example");
        QTest::newRow("none") << QUrl(QStringLiteral("https://host.example/")) << QStringLiteral("alice@host.example");
    }

    void testDisplayName()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, expected);
        auto account = makeAccount(url);
        QCOMPARE(account->displayName(), expected);
        // The stored user only, no fallback to the credentials.
        QVERIFY(account->userIdAtHostWithPort().startsWith(QLatin1Char('@')));
    }

    void testCredentialSettings()
    {
        auto account = Account::create();
        account->setCredentialSetting(QStringLiteral("k"), 1);
        QVERIFY(!account->credentialSetting(QStringLiteral("k")).isValid());

        account = makeAccount();
        account->_settingsMap.insert(QStringLiteral("k"), QStringLiteral("bare"));
        QCOMPARE(account->credentialSetting(QStringLiteral("k")).toString(), QStringLiteral("bare"));
        account->setCredentialSetting(QStringLiteral("k"), QString(QLatin1String("")));
        QCOMPARE(account->_settingsMap.value(QStringLiteral("test_k")).toString(), QString());
        QCOMPARE(account->credentialSetting(QStringLiteral("k")).toString(), QString());
        QCOMPARE(account->_settingsMap.value(QStringLiteral("k")).toString(), QStringLiteral("bare"));
    }

    void testCapabilitiesKeepColoursWithoutTheming()
    {
        auto account = Account::create();
        QSignalSpy spy(account.data(), &Account::capabilitiesChanged);
        account->setCapabilities(
            {{QStringLiteral("theming"), QVariantMap {{QStringLiteral("color"), QStringLiteral("#112233")}}}});
        QCOMPARE(account->headerColor().name(), QStringLiteral("#112233"));
        QCOMPARE(account->headerTextColor(), QColor(255, 255, 255));
        account->setCapabilities({{QStringLiteral("core"), QVariantMap()}});
        QCOMPARE(account->headerColor().name(), QStringLiteral("#112233"));
        QCOMPARE(spy.count(), 2);
        QVERIFY(account->capabilities().isValid());
        // A dark colour is its own accent.
        QCOMPARE(account->accentColor(), QColor(QStringLiteral("#112233")));
    }

    void testRemoteWipeFlagOnlyRises()
    {
        auto account = Account::create();
        QVERIFY(!account->isRemoteWipeRequested_HACK());
        account->setRemoteWipeRequested_HACK();
        account->setRemoteWipeRequested_HACK();
        QVERIFY(account->isRemoteWipeRequested_HACK());
        QVERIFY(account->e2e());
    }

    void testKeychainKey_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        const QString app = QCoreApplication::applicationName() + QLatin1Char('_');
        QTest::newRow("slash added") << QStringLiteral("https://h/x") << QStringLiteral("u") << QStringLiteral("0")
                                     << app + QStringLiteral("u:https://h/x/:0");
        QTest::newRow("slash kept") << QStringLiteral("https://h/x/") << QStringLiteral("u") << QStringLiteral("0")
                                    << app + QStringLiteral("u:https://h/x/:0");
        QTest::newRow("no id") << QStringLiteral("https://h/") << QStringLiteral("u") << QString()
                               << app + QStringLiteral("u:https://h/");
        QTest::newRow("colon in user") << QStringLiteral("https://h/") << QStringLiteral("u:x_app-password")
                                       << QStringLiteral("7") << app + QStringLiteral("u:x_app-password:https://h/:7");
        QTest::newRow("password in the url stays out of the entry name")
            << QStringLiteral("https://u:s3cret@h/x") << QStringLiteral("u") << QStringLiteral("0")
            << app + QStringLiteral("u:https://u@h/x/:0");
        QTest::newRow("empty url") << QString() << QStringLiteral("u") << QStringLiteral("0") << QString();
        QTest::newRow("empty user") << QStringLiteral("https://h/") << QString() << QStringLiteral("0") << QString();
    }

    void testKeychainKey()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, id);
        QTEST(AbstractCredentials::keychainKey(url, user, id), "expected");
    }

    void testDummyCredentials()
    {
        auto creds = new DummyCredentials;
        QSignalSpy fetched(creds, &AbstractCredentials::fetched);
        creds->fetchFromKeychain();
        QCOMPARE(fetched.count(), 1); // synchronously
        QVERIFY(creds->wasFetched());
        QCOMPARE(creds->authType(), QStringLiteral("dummy"));

        FakeReply reply(QNetworkAccessManager::GetOperation, QNetworkRequest());
        reply.setFakeError(QNetworkReply::AuthenticationRequiredError, QStringLiteral("401"));
        reply.setFakeAttribute(QNetworkRequest::HttpStatusCodeAttribute, 401);
        QVERIFY(creds->stillValid(&reply));

        auto account = Account::create();
        account->setCredentials(creds);
        QVERIFY(qobject_cast<AccessManager *>(account->networkAccessManager()));
    }

    void testCookieJarSaveKeepsOnlyPersistentCookies()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("sub/folder/cookies0.db"));

        CookieJar jar;
        const auto now = QDateTime::currentDateTimeUtc();
        jar.setAllCookies(
            {cookie("keep", now.addDays(1)), cookie("expired", now.addSecs(-60)), cookie("session", QDateTime())});
        QVERIFY(jar.save(path));

        QFile file(path);
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QDataStream stream(&file);
        qint32 version = 0;
        qint32 count = 0;
        stream >> version >> count;
        QCOMPARE(version, 23);
        QCOMPARE(count, 1);
        file.close();

        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(restored.allCookies().size(), 1);
        QCOMPARE(restored.allCookies().first().name(), QByteArray("keep"));

        QVERIFY(!restored.restore(dir.filePath(QStringLiteral("missing.db"))));
        QCOMPARE(restored.allCookies().size(), 1);
    }

    // The file is replaced whole: owner-only even when the old one was readable by others,
    // and kept as it was when the new one cannot be written.
    void testCookieJarSaveReplacesTheFileWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies0.db"));
        const auto now = QDateTime::currentDateTimeUtc();
        CookieJar jar;
        jar.setAllCookies({cookie("first", now.addDays(1))});
        QVERIFY(jar.save(path));
        QVERIFY(QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));

        jar.setAllCookies({cookie("second", now.addDays(1)), cookie("third", now.addDays(2))});
        {
            LocalFaults faults;
            faults.failNth(FileSystem::Operation::Write, 1, ENOSPC);
            QVERIFY(!jar.save(path));
            QCOMPARE(faults.injectedCount(), 1);
        }
        CookieJar kept;
        QVERIFY(kept.restore(path));
        QCOMPARE(kept.allCookies().size(), 1);
        QCOMPARE(kept.allCookies().first().name(), QByteArray("first"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("cookies0.db")});

        QVERIFY(jar.save(path));
        QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        CookieJar replaced;
        QVERIFY(replaced.restore(path));
        QCOMPARE(replaced.allCookies().size(), 2);
    }

    // A jar that keeps nothing (none, or only session cookies) makes no file where there was
    // none, and empties the one there is: the cookies dropped since are gone from the disk.
    void testCookieJarWithNothingToKeep()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies0.db"));
        CookieJar jar;
        jar.setAllCookies({cookie("session", QDateTime())});
        QVERIFY(jar.save(path));
        QVERIFY2(!QFileInfo::exists(path), "an empty cookie file was made");
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

        CookieJar earlier;
        earlier.setAllCookies({cookie("keep", QDateTime::currentDateTimeUtc().addDays(1))});
        QVERIFY(earlier.save(path));
        QVERIFY(jar.save(path));
        CookieJar restored;
        QVERIFY(restored.restore(path));
        QVERIFY2(restored.allCookies().isEmpty(), "a cookie dropped since stayed on the disk");
    }

    // While the new cookies are written, nothing in the folder is readable by anyone but
    // the owner, whatever the umask and whatever the old file's mode; the old file stays
    // whole until the new one replaces it.
    void testCookieJarFileIsOwnerOnlyWhileWritten()
    {
        struct DirectoryScan : FileSystem::OperationHook
        {
            QString folder;
            QString target;
            QStringList exposed;
            QByteArray targetAtCommit;
            int commits = 0;
            int aboutTo(FileSystem::Operation operation, const QString &path) override
            {
                if (operation != FileSystem::Operation::Write || path != target) {
                    return 0;
                }
                ++commits;
                const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
                for (const auto &entry : entries) {
                    if (entry.filePath() != target &&
                        (entry.permissions() &
                            (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                QFileDevice::WriteOther))) {
                        exposed.append(entry.fileName());
                    }
                }
                QFile old(target);
                if (old.open(QIODevice::ReadOnly)) {
                    targetAtCommit = old.readAll();
                }
                return 0;
            }
        };

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cookies3.db"));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old jar");
        }
        QVERIFY(QFile::setPermissions(path,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther |
                QFileDevice::WriteOther));

        const auto previousUmask = ::umask(0);
        const auto restoreUmask = qScopeGuard([previousUmask] { ::umask(previousUmask); });
        DirectoryScan scan;
        scan.folder = dir.path();
        scan.target = path;
        FileSystem::setOperationHook(&scan);
        const auto removeHook = qScopeGuard([] { FileSystem::setOperationHook(nullptr); });

        CookieJar jar;
        jar.setAllCookies({cookie("fresh", QDateTime::currentDateTimeUtc().addDays(1))});
        QVERIFY(jar.save(path));
        QCOMPARE(scan.commits, 1);
        QVERIFY2(scan.exposed.isEmpty(), qPrintable(scan.exposed.join(QLatin1Char(' '))));
        QCOMPARE(scan.targetAtCommit, QByteArray("old jar"));
        QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        CookieJar restored;
        QVERIFY(restored.restore(path));
        QCOMPARE(restored.allCookies().size(), 1);
    }

    void testCookieJarDebugLogShowsNoCookieValues()
    {
        static QStringList captured;
        captured.clear();
        const auto previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) { captured.append(message); });
        QLoggingCategory::setFilterRules(QStringLiteral("pellaris.sync.cookiejar.debug=true"));

        CookieJar jar;
        QNetworkCookie session("nc_session_id", "s3cr3t-session-value");
        session.setDomain(QStringLiteral("127.0.0.1"));
        session.setPath(QStringLiteral("/"));
        jar.setAllCookies({session});
        QCOMPARE(jar.cookiesForUrl(QUrl(QStringLiteral("http://127.0.0.1/remote.php"))).size(), 1);

        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous);

        const QString log = captured.join(QLatin1Char('\n'));
        QVERIFY2(log.contains(QLatin1String("requests:")), qPrintable(log));
        QVERIFY2(log.contains(QLatin1String("nc_session_id")), qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("s3cr3t-session-value")), qPrintable(log));
    }

    void testAccessManagerLogShowsNoSecretFromTheUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("logged");
        // The command-line client keeps "user:password@" in the account URL.
        QTest::newRow("password in the user info") << "http://alice:pa55word@127.0.0.1:1/remote.php/dav/"
                                                   << "http://127.0.0.1:1/remote.php/dav/";
        QTest::newRow("token in the query") << "http://127.0.0.1:1/index.php?access_token=pa55word&format=json"
                                            << "http://127.0.0.1:1/index.php?access_token=[redacted]&format=json";
        QTest::newRow("password in the query, any case") << "http://127.0.0.1:1/login?user=alice&PassWord=pa55word"
                                                         << "http://127.0.0.1:1/login?user=alice&PassWord=[redacted]";
    }

    void testAccessManagerLogShowsNoSecretFromTheUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        static QStringList captured;
        captured.clear();
        const auto previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &message) { captured.append(message); });

        AccessManager manager;
        QNetworkRequest request {QUrl(url)};
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        qInstallMessageHandler(previous);

        const QString log = captured.join(QLatin1Char('\n'));
        QVERIFY2(log.contains(QLatin1String("X-Request-ID")), qPrintable(log));
        QVERIFY2(log.contains(logged), qPrintable(log));
        QVERIFY2(!log.contains(QLatin1String("pa55word")), qPrintable(log));
    }

    void testCookieJarRestoreDropsExpiredAndForeignVersions()
    {
        QTemporaryDir dir;
        const QString stale = dir.filePath(QStringLiteral("stale.db"));
        {
            QFile file(stale);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QDataStream stream(&file);
            stream << qint32(23) << qint32(2)
                   << cookie("old", QDateTime::currentDateTimeUtc().addDays(-7)).toRawForm(QNetworkCookie::Full)
                   << QByteArray("=;;garbage");
        }
        const QString foreign = dir.filePath(QStringLiteral("foreign.db"));
        {
            QFile file(foreign);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QDataStream stream(&file);
            stream << qint32(22) << qint32(0);
        }

        CookieJar jar;
        jar.setAllCookies({cookie("keep", QDateTime::currentDateTimeUtc().addDays(1))});
        QVERIFY(jar.restore(stale));
        QVERIFY(jar.allCookies().isEmpty());

        jar.setAllCookies({cookie("keep", QDateTime::currentDateTimeUtc().addDays(1))});
        QVERIFY(jar.restore(foreign));
        QVERIFY(jar.allCookies().isEmpty());
    }

    void testSetCredentialsCarriesJarAndProxy()
    {
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        auto account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1/")), creds);
        auto jar = qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar());
        QVERIFY(jar);
        jar->setAllCookies({cookie("keep", QDateTime::currentDateTimeUtc().addDays(1))});
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128);
        account->networkAccessManager()->setProxy(proxy);

        QPointer<QNetworkAccessManager> oldManager = account->networkAccessManager();
        QPointer<TestCredentials> guard(creds);
        account->setCredentials(creds); // the same credentials again
        QVERIFY(guard);
        QVERIFY(account->networkAccessManager() != oldManager);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(account->networkAccessManager()->proxy(), proxy);
        QTRY_VERIFY(!oldManager); // released on the event loop

        // A default-type proxy is not carried over to new credentials...
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        account->setCredentials(new TestCredentials(QStringLiteral("bob"), QStringLiteral("x")));
        QVERIFY(!guard); // replaced credentials are deleted
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(jar->allCookies().size(), 1);
        QCOMPARE(account->networkAccessManager()->proxy().type(), QNetworkProxy::NoProxy);

        // ...but a reset carries any proxy.
        account->networkAccessManager()->setProxy(proxy);
        account->resetNetworkAccessManager();
        QCOMPARE(account->networkAccessManager()->proxy(), proxy);
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);

        QSignalSpy saved(account.data(), &Account::wantsAccountSaved);
        account->clearCookieJar();
        QVERIFY(jar->allCookies().isEmpty());
        QCOMPARE(saved.count(), 1);
    }

    void testLentCookieJarStaysWithTheAccount()
    {
        auto account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1/")));
        auto jar = account->networkAccessManager()->cookieJar();
        auto guest = std::make_unique<QNetworkAccessManager>();
        account->lendCookieJarTo(guest.get());
        QCOMPARE(guest->cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());
        QPointer<QNetworkCookieJar> guard(jar);
        guest.reset();
        QVERIFY(guard);
    }

    void testSslConfiguration()
    {
        auto account = makeAccount();
        const auto fresh = account->getOrCreateSslConfig();
        QVERIFY(!fresh.testSslOption(QSsl::SslOptionDisableSessionTickets));
        QVERIFY(!fresh.testSslOption(QSsl::SslOptionDisableSessionSharing));
        QVERIFY(account->sslConfiguration().isNull());

        auto stored = QSslConfiguration::defaultConfiguration();
        stored.setPeerVerifyDepth(3);
        account->setSslConfiguration(stored);
        QCOMPARE(account->getOrCreateSslConfig(), stored);
    }

    void testSendRawRequestChoosesOperation_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("operation");
        QTest::addColumn<QByteArray>("customVerb");

        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << int(QNetworkAccessManager::HeadOperation)
                              << QByteArray();
        QTest::newRow("GET") << QByteArray("GET") << QByteArray() << int(QNetworkAccessManager::GetOperation)
                             << QByteArray();
        QTest::newRow("GET with body") << QByteArray("GET") << QByteArray("x")
                                       << int(QNetworkAccessManager::CustomOperation) << QByteArray("GET");
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("x") << int(QNetworkAccessManager::PostOperation)
                              << QByteArray();
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("x") << int(QNetworkAccessManager::PutOperation)
                             << QByteArray();
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << int(QNetworkAccessManager::DeleteOperation)
                                << QByteArray();
        QTest::newRow("lower-case get") << QByteArray("get") << QByteArray()
                                        << int(QNetworkAccessManager::CustomOperation) << QByteArray("get");
        QTest::newRow("PROPFIND") << QByteArray("PROPFIND") << QByteArray("x")
                                  << int(QNetworkAccessManager::CustomOperation) << QByteArray("PROPFIND");
    }

    void testSendRawRequestChoosesOperation()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        auto creds = new TestCredentials(QStringLiteral("alice"), QStringLiteral("secret"));
        int seenOperation = -1;
        QByteArray seenVerb;
        creds->replyHook = [&](QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *) {
            seenOperation = op;
            seenVerb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
            return new FakeReply(op, request);
        };
        auto account = makeAccount(QUrl(QStringLiteral("http://127.0.0.1/")), creds);
        std::unique_ptr<QNetworkReply> reply(
            account->sendRawRequest(verb, QUrl(QStringLiteral("http://127.0.0.1/x")), QNetworkRequest(), body));
        QTEST(seenOperation, "operation");
        QTEST(seenVerb, "customVerb");
    }
};

QTEST_GUILESS_MAIN(TestAccount)
#include "testaccount.moc"
