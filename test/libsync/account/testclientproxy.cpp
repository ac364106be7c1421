// The proxy settings applied as Qt's application proxy, and the system look-up.

#include "account/clientproxy.h"
#include "config/configfile.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace TBK;

// Runs ClientProxy against a temporary configuration directory and checks the proxy it installs
// for the whole application, the text it prints for a proxy, and an asynchronous system look-up.
// The settings tests write through ConfigFile, call setupQtProxyFromConfig() and read the result
// back from QNetworkProxy::applicationProxy(). Before each test function, init() removes the
// settings file and resets the application proxy, so the functions do not depend on their order.
// ProxyReceiver collects the look-up's answers and supplies the thread they must arrive on.
class ProxyReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QNetworkProxy> answers;
public slots:
    void onProxy(const QNetworkProxy &proxy) { answers.append(proxy); }
};

class TestClientProxy : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void initTestCase()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Dravik Derod"));
        QVERIFY(_dir.isValid());
        // Done once before the first init(), so that the settings file deleted there lies in the
        // temporary directory and not in the user's own configuration.
        QVERIFY(ConfigFile::setConfDir(_dir.path()));
    }

    void init()
    {
        // The result is ignored on purpose of the order: before the first test there is no file
        // yet, and remove() then just returns false.
        QFile::remove(ConfigFile().configFile());
        // The application proxy is global to the process and would otherwise carry over from the
        // test before.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    }

    void systemDefaultWithoutSettingsFile()
    {
        QVERIFY(!ConfigFile().exists());
        QVERIFY(ClientProxy::isUsingSystemDefault());
        // Storing a proxy type is enough to end the system default, because the settings then hold
        // an explicit choice.
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128);
        QVERIFY(!ClientProxy::isUsingSystemDefault());
    }

    void noProxyIgnoresStoredHost()
    {
        ConfigFile cfg;
        cfg.setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128);
        // This second write names only a type. Whatever the file still holds for the host, the
        // applied proxy must come out with an empty host name.
        cfg.setProxyType(QNetworkProxy::NoProxy);
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QString());
    }

    void httpProxyWithoutAuthentication()
    {
        // User and password are passed along with false for the authentication argument, so the
        // applied proxy must carry neither.
        ConfigFile().setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 8080, false,
            QStringLiteral("me"), QStringLiteral("secret"));
        // Registered before the call that logs, since QTest fails the function if this exact text,
        // inner quotes included, does not appear afterwards.
        QTest::ignoreMessage(QtInfoMsg, "Set proxy configuration to HTTP \"HttpProxy://proxy.example:8080\"");
        ClientProxy().setupQtProxyFromConfig();
        const auto proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxy.hostName(), QStringLiteral("proxy.example"));
        // QCOMPARE needs both sides to have the same type, hence the cast of the literal to the
        // type of port().
        QCOMPARE(proxy.port(), quint16(8080));
        QCOMPARE(proxy.user(), QString());
        QCOMPARE(proxy.password(), QString());
    }

    void socksProxyTakesCredentialsFromKeychain()
    {
        // The authentication argument is true here, the one difference in kind from the HTTP test,
        // and the credentials must now reach the proxy.
        ConfigFile().setProxyType(QNetworkProxy::Socks5Proxy, QStringLiteral("socks.example"), 1080, true,
            QStringLiteral("me"), QStringLiteral("s0cks"));
        ClientProxy().setupQtProxyFromConfig();
        const auto proxy = QNetworkProxy::applicationProxy();
        QCOMPARE(proxy.type(), QNetworkProxy::Socks5Proxy);
        QCOMPARE(proxy.user(), QStringLiteral("me"));
        QCOMPARE(proxy.password(), QStringLiteral("s0cks"));
    }

    void unsupportedTypeKeepsPreviousProxy()
    {
        ConfigFile cfg;
        cfg.setProxyType(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 8080);
        ClientProxy().setupQtProxyFromConfig();
        // A type that setupQtProxyFromConfig() does not apply must leave the HTTP proxy of the
        // first call in place, host included, instead of resetting it.
        cfg.setProxyType(QNetworkProxy::HttpCachingProxy);
        ClientProxy().setupQtProxyFromConfig();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::HttpProxy);
        QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("proxy.example"));
    }

    void printing_data()
    {
        QTest::addColumn<QNetworkProxy>("proxy");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << QNetworkProxy(QNetworkProxy::NoProxy) << QStringLiteral("NoProxy://:0");
        QTest::newRow("http") << QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("p.example"), 8080)
                              << QStringLiteral("HttpProxy://p.example:8080");
        QTest::newRow("socks") << QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("s.example"), 1080)
                               << QStringLiteral("Socks5Proxy://s.example:1080");
    }

    void printing()
    {
        QFETCH(QNetworkProxy, proxy);
        QFETCH(QString, text);
        QCOMPARE(ClientProxy::printQNetworkProxy(proxy), text);
    }

    void unknownTypeNamedNoProxy()
    {
        // 17 lies outside the values QNetworkProxy declares, so this reaches the fallback name;
        // the next check shows that a declared but rarely used type keeps its own name.
        QCOMPARE(ClientProxy::proxyTypeToCStr(QNetworkProxy::ProxyType(17)), "NoProxy");
        QCOMPARE(ClientProxy::proxyTypeToCStr(QNetworkProxy::FtpCachingProxy), "FtpCachingProxy");
    }

    void systemLookupWithoutProxyAnswersNoProxy()
    {
        // The test environment names no proxy for loopback (unset before main()).
        ProxyReceiver receiver;
        QThread *answeredOn = nullptr;
        // The receiver is passed as context beside the callback. The callback notes its thread
        // before it appends the answer, so answeredOn is set by the time the list has one entry.
        ClientProxy::lookupSystemProxyAsync(
            QUrl(QStringLiteral("http://127.0.0.1:1/")), &receiver, [&](const QNetworkProxy &proxy) {
                answeredOn = QThread::currentThread();
                receiver.onProxy(proxy);
            });
        // Runs the event loop while waiting, without which an answer queued to this thread could
        // not be delivered.
        QTRY_COMPARE(receiver.answers.size(), 1);
        QVERIFY2(answeredOn == receiver.thread(), "the answer did not arrive on the receiver's thread");
        QCOMPARE(receiver.answers.first().type(), QNetworkProxy::NoProxy);
        QCOMPARE(receiver.answers.first().port(), quint16(0));
    }
};

// The system's proxy for loopback is none: the variables that would name one go before
// any thread starts.
DRAVIK_TEST_ENVIRONMENT(for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy"}) qunsetenv(name))

QTEST_GUILESS_MAIN(TestClientProxy)
#include "testclientproxy.moc"
