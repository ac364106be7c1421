// The command-line client's parsers: options, URLs, proxies, unsynced-folder lists,
// netrc files, where the login comes from, and the certificate decisions.

#include "cmdoptions.h"
#include "netrcparser.h"
#include "simplesslerrorhandler.h"

#include "account/account.h"
#include "devservercert.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

Q_DECLARE_METATYPE(ParseOutcome)

namespace {

QSslCertificate makeCertificate()
{
    QByteArray certPem;
    QByteArray keyPem;
    QString error;
    if (!makeSelfSignedCertificate(&certPem, &keyPem, &error))
        qWarning() << error;
    return QSslCertificate(certPem);
}

} // namespace

class TestCmdOptions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _dir;
    QString _source;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _source = _dir.path() + QStringLiteral("/src");
        QVERIFY(QDir().mkpath(_source));
    }

    void parse_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("withFolderAndUrl");
        QTest::addColumn<ParseOutcome>("outcome");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");

        const auto run = ParseOutcome::Run;
        const auto help = ParseOutcome::ShowHelp;
        // A command line that cannot run is an error (exit code 1) naming what is wrong,
        // so that a scheduled job never looks successful without syncing.
        const auto usage = ParseOutcome::UsageError;
        QTest::newRow("nothing") << QStringList() << false << usage << "error"
                                 << "missing <source_dir> and <server_url>";
        QTest::newRow("folder without URL") << QStringList {"/tmp/x"} << false << usage << "error"
                                            << "missing <server_url> after '/tmp/x'";
        QTest::newRow("--help alone") << QStringList {"--help"} << false << help << QString() << QString();
        QTest::newRow("--help with everything else")
            << QStringList {"--trust", "--help"} << true << help << QString() << QString();
        QTest::newRow("-h alone is the help") << QStringList {"-h"} << false << help << QString() << QString();
        QTest::newRow("options without folder and URL") << QStringList {"--trust", "-s"} << false << usage << "error"
                                                        << "missing <source_dir> and <server_url> after the options";
        QTest::newRow("stray word among the options") << QStringList {"extra"} << true << usage << "error"
                                                      << "unexpected argument 'extra' (the options come first, then "
                                                         "<source_dir> and <server_url>)";
        QTest::newRow("-v alone") << QStringList {"-v"} << false << ParseOutcome::ShowVersion << QString() << QString();
        QTest::newRow("--version alone") << QStringList {"--version"} << false << ParseOutcome::ShowVersion << QString()
                                         << QString();
        QTest::newRow("-v with folder and URL") << QStringList {"-v"} << true << usage << "error"
                                                << "option '-v' is only allowed alone";
        QTest::newRow("unknown option") << QStringList {"--frobnicate"} << true << usage << "error"
                                        << "unknown option '--frobnicate'";
        QTest::newRow("options compare case-sensitively") << QStringList {"--Trust"} << true << usage << "error"
                                                          << "unknown option '--Trust'";
        QTest::newRow("defaults") << QStringList() << true << run << "restartTimes"
                                  << "3";
        QTest::newRow("remote path default") << QStringList() << true << run << "remotePath"
                                             << "/";
        QTest::newRow("--user") << QStringList {"--user", "bob"} << true << run << "user"
                                << "bob";
        QTest::newRow("-u") << QStringList {"-u", "bob"} << true << run << "user"
                            << "bob";
        QTest::newRow("--user followed by an option") << QStringList {"--user", "-p", "x"} << true << usage << "error"
                                                      << "option '--user' needs a value (a user name)";
        QTest::newRow("value option last before folder") << QStringList {"--user"} << true << usage << "error"
                                                         << "option '--user' needs a value (a user name)";
        QTest::newRow("--exclude without its file") << QStringList {"--exclude", "--trust"} << true << usage << "error"
                                                    << "option '--exclude' needs a value (a file)";
        QTest::newRow("--max-sync-retries last") << QStringList {"-s", "--max-sync-retries"} << true << usage << "error"
                                                 << "option '--max-sync-retries' needs a value (a number)";
        QTest::newRow("-p") << QStringList {"-p", "secret"} << true << run << "password"
                            << "secret";
        QTest::newRow("--password") << QStringList {"--password", "s e"} << true << run << "password"
                                    << "s e";
        QTest::newRow("-s") << QStringList {"-s"} << true << run << "silent"
                            << "1";
        QTest::newRow("--silent") << QStringList {"--silent"} << true << run << "silent"
                                  << "1";
        QTest::newRow("--trust") << QStringList {"--trust"} << true << run << "trustSsl"
                                 << "1";
        QTest::newRow("-n") << QStringList {"-n"} << true << run << "useNetrc"
                            << "1";
        QTest::newRow("-h changes nothing") << QStringList {"-h"} << true << run << "ignoreHiddenFiles"
                                            << "0";
        QTest::newRow("--non-interactive") << QStringList {"--non-interactive"} << true << run << "interactive"
                                           << "0";
        QTest::newRow("--exclude") << QStringList {"--exclude", "ex.lst"} << true << run << "exclude"
                                   << "ex.lst";
        QTest::newRow("--unsyncedfolders")
            << QStringList {"--unsyncedfolders", "u.txt"} << true << run << "unsyncedFolders"
            << "u.txt";
        QTest::newRow("--max-sync-retries") << QStringList {"--max-sync-retries", "7"} << true << run << "restartTimes"
                                            << "7";
        QTest::newRow("--max-sync-retries 0")
            << QStringList {"--max-sync-retries", "0"} << true << run << "restartTimes"
            << "0";
        QTest::newRow("--max-sync-retries not a number")
            << QStringList {"--max-sync-retries", "many"} << true << run << "restartTimes"
            << "0";
        QTest::newRow("--uplimit in KB/s") << QStringList {"--uplimit", "20"} << true << run << "uplimit"
                                           << "20000";
        QTest::newRow("--downlimit in KB/s") << QStringList {"--downlimit", "5"} << true << run << "downlimit"
                                             << "5000";
        QTest::newRow("--logdebug") << QStringList {"--logdebug"} << true << run << "logDebug"
                                    << "1";
        QTest::newRow("--path") << QStringList {"--path", "/Docs"} << true << run << "remotePath"
                                << "/Docs";
        QTest::newRow("--httpproxy") << QStringList {"--httpproxy", "http://p:3128"} << true << run << "proxy"
                                     << "http://p:3128";
        QTest::newRow("url kept as given") << QStringList() << true << run << "targetUrl"
                                           << "http://u:pw@127.0.0.1:1//";
    }

    void parse()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, withFolderAndUrl);
        QFETCH(ParseOutcome, outcome);
        QFETCH(QString, field);
        QFETCH(QString, value);

        QStringList args {QStringLiteral("dravik_drivecmd")};
        args += options;
        if (withFolderAndUrl)
            args << _source << QStringLiteral("http://u:pw@127.0.0.1:1//");
        CmdOptions parsed;
        QString error;
        QCOMPARE(parseOptions(args, &parsed, &error), outcome);
        if (outcome == ParseOutcome::UsageError)
            QCOMPARE(error, value);
        if (outcome != ParseOutcome::Run)
            return;
        QCOMPARE(parsed.sourceDir, _source + QLatin1Char('/'));
        const QMap<QString, QString> fields {
            {"user", parsed.user},
            {"password", parsed.password},
            {"silent", QString::number(parsed.silent)},
            {"trustSsl", QString::number(parsed.trustSsl)},
            {"useNetrc", QString::number(parsed.useNetrc)},
            {"ignoreHiddenFiles", QString::number(parsed.ignoreHiddenFiles)},
            {"interactive", QString::number(parsed.interactive)},
            {"exclude", parsed.exclude},
            {"unsyncedFolders", parsed.unsyncedFolders},
            {"restartTimes", QString::number(parsed.restartTimes)},
            {"uplimit", QString::number(parsed.uplimit)},
            {"downlimit", QString::number(parsed.downlimit)},
            {"logDebug", QString::number(parsed.logDebug)},
            {"remotePath", parsed.remotePath},
            {"proxy", parsed.proxy},
            {"targetUrl", parsed.targetUrl},
        };
        QVERIFY2(fields.contains(field), qPrintable(field));
        QCOMPARE(fields.value(field), value);
    }

    void parseMissingSource()
    {
        CmdOptions parsed;
        const QString missing = _dir.path() + QStringLiteral("/nope");
        QCOMPARE(parseOptions({"dravik_drivecmd", missing, "http://h"}, &parsed), ParseOutcome::SourceMissing);
        QCOMPARE(parsed.sourceDir, missing + QLatin1Char('/'));
    }

    void parseSourceThatIsNoFolder()
    {
        const QString file = _dir.path() + QStringLiteral("/plain.txt");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        CmdOptions parsed;
        QCOMPARE(parseOptions({"dravik_drivecmd", file, "http://h"}, &parsed), ParseOutcome::SourceNotFolder);
        QCOMPARE(parseOptions({"dravik_drivecmd", file + QLatin1Char('/'), "http://h"}, &parsed),
            ParseOutcome::SourceNotFolder);
        // An empty word never becomes "/", the whole file system.
        QString error;
        QCOMPARE(parseOptions({"dravik_drivecmd", QString(), "http://h"}, &parsed, &error), ParseOutcome::UsageError);
        QCOMPARE(error, QStringLiteral("<source_dir> is empty"));
        QCOMPARE(parseOptions({"dravik_drivecmd", _source, QString()}, &parsed, &error), ParseOutcome::UsageError);
        QCOMPARE(error, QStringLiteral("<server_url> is empty"));
    }

    void usageErrorNamesTheProblemAndTheUsage()
    {
        QCOMPARE(usageErrorText(QStringLiteral("unknown option '--x'")),
            QStringLiteral("dravik_drivecmd: unknown option '--x'\n"
                           "Usage: dravik_drivecmd [OPTION] <source_dir> <server_url>\n"
                           "Try 'dravik_drivecmd --help' for more information.\n"));
    }

    void parseRelativeSourceBecomesAbsolute()
    {
        const QString old = QDir::currentPath();
        QDir::setCurrent(_dir.path());
        CmdOptions parsed;
        const auto outcome = parseOptions({"dravik_drivecmd", "src", "http://h"}, &parsed);
        QDir::setCurrent(old);
        QCOMPARE(outcome, ParseOutcome::Run);
        QCOMPARE(parsed.sourceDir, QDir(_dir.path()).canonicalPath() + QStringLiteral("/src/"));
    }

    void helpRecommendsNetrcOverPasswordOption()
    {
        const QString text = helpText();
        QVERIFY(text.startsWith(QStringLiteral("dravik_drivecmd - command line Dravik Derod client tool\n\n")));
        QVERIFY(text.contains(QStringLiteral("Usage: dravik_drivecmd [OPTION] <source_dir> <server_url>\n")));
        QVERIFY(text.contains(QStringLiteral("prefer -n or the password prompt")));
        QVERIFY(text.endsWith(QStringLiteral("Path to a folder on a remote server\n\n")));
    }

    void davUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("refused");
        QTest::newRow("base") << "https://cloud.example.com" << false;
        QTest::newRow("sub folder") << "https://example.com/cloud" << false;
        QTest::newRow("webdav") << "https://example.com/remote.php/webdav" << true;
        QTest::newRow("dav") << "https://example.com/remote.php/dav/files/a" << true;
        QTest::newRow("any case") << "https://example.com/remote.php/DaV" << true;
        QTest::newRow("folder named david") << "https://example.com/david" << true;
        QTest::newRow("host named dav") << "https://dav.example.com" << false;
        QTest::newRow("host named webdav with credentials") << "https://u:p@webdav.example.com/cloud" << false;
        QTest::newRow("dav without scheme") << "example.com/remote.php/dav" << true;
    }

    void davUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, refused);
        QCOMPARE(urlNamesDavPath(url), refused);
    }

    void serverUrl_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << "http://127.0.0.1:8080"
                               << "http://127.0.0.1:8080"
                               << ""
                               << "";
        QTest::newRow("one trailing slash") << "http://h/cloud/"
                                            << "http://h/cloud"
                                            << ""
                                            << "";
        QTest::newRow("two trailing slashes lose one") << "http://h/cloud//"
                                                       << "http://h/cloud/"
                                                       << ""
                                                       << "";
        QTest::newRow("trailing backslash") << "http://h/cloud\\"
                                            << "http://h/cloud"
                                            << ""
                                            << "";
        QTest::newRow("no scheme") << "h.example.com"
                                   << "http://h.example.com"
                                   << ""
                                   << "";
        QTest::newRow("tamberlys") << "tamberlys://h.example.com"
                                   << "https://h.example.com"
                                   << ""
                                   << "";
        QTest::newRow("tamberly") << "tamberly://h.example.com"
                                  << "http://h.example.com"
                                  << ""
                                  << "";
        QTest::newRow("credentials leave the URL") << "https://al%20ice:p%40ss%3Aw@h.example.com/c"
                                                   << "https://h.example.com/c"
                                                   << "al ice"
                                                   << "p@ss:w";
        QTest::newRow("user only") << "https://bob@h"
                                   << "https://h"
                                   << "bob"
                                   << "";
    }

    void serverUrl()
    {
        QFETCH(QString, argument);
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QString gotUser;
        QString gotPassword;
        const QUrl got = serverUrlFromArgument(argument, &gotUser, &gotPassword);
        QCOMPARE(got.toString(), url);
        QVERIFY(got.userInfo().isEmpty());
        QCOMPARE(gotUser, user);
        QCOMPARE(gotPassword, password);
    }

    void proxy_data()
    {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("scheme host port") << "http://proxy.lan:3128" << true << "proxy.lan" << 3128;
        QTest::newRow("port not a number") << "http://proxy.lan:abc" << true << "proxy.lan" << 0;
        QTest::newRow("port too large") << "http://proxy.lan:70000" << true << "proxy.lan" << 0;
        QTest::newRow("no scheme") << "proxy.lan:3128" << false << "" << 0;
        QTest::newRow("IPv6 in brackets") << "http://[::1]:3128" << false << "" << 0;
    }

    void proxy()
    {
        QFETCH(QString, proxy);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString gotHost;
        quint16 gotPort = 1;
        QCOMPARE(parseProxy(proxy, &gotHost, &gotPort), ok);
        if (ok) {
            QCOMPARE(gotHost, host);
            QCOMPARE(int(gotPort), port);
        }
    }

    void unsyncedFolders_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("comments, blanks, slashes")
            << QByteArray("a\n  \n#b\nc/\nd\n") << QStringList {"a/", "c/", "d/"};
        QTest::newRow("windows line ends") << QByteArray("e\r\nf/\r\n") << QStringList {"e/", "f/"};
        QTest::newRow("spaces stay part of the name") << QByteArray(" g \n") << QStringList {" g /"};
        QTest::newRow("no final line feed") << QByteArray("h") << QStringList {"h/"};
        QTest::newRow("empty") << QByteArray() << QStringList();
        QTest::newRow("utf-8") << QByteArray("D\xc3\xa9j\xc3\xa0\n") << QStringList {QString::fromUtf8("Déjà/")};
    }

    void unsyncedFolders()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, folders);
        QCOMPARE(parseUnsyncedFolders(content), folders);
    }

    void netrc_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");

        const QString entry = QStringLiteral("machine h login u password p\n");
        QTest::newRow("machine entry") << entry << true << "h"
                                       << "u"
                                       << "p";
        QTest::newRow("other host without default") << entry << true << "x"
                                                    << ""
                                                    << "";
        QTest::newRow("other host takes default")
            << entry + QStringLiteral("default login du password dp\n") << true << "x"
            << "du"
            << "dp";
        QTest::newRow("default only") << "default login u password p" << true << "h"
                                      << "u"
                                      << "p";
        QTest::newRow("default then machine leaves default empty")
            << "default machine h login u password p" << true << "x"
            << ""
            << "";
        QTest::newRow("later entry of a machine wins")
            << entry + QStringLiteral("machine h login u2 password p2") << true << "h"
            << "u2"
            << "p2";
        QTest::newRow("entry without login dropped") << "machine h password p" << false << "h"
                                                     << ""
                                                     << "";
        QTest::newRow("quoted value with spaces") << "machine h login u password \"p a s\"" << true << "h"
                                                  << "u"
                                                  << "p a s";
        QTest::newRow("single quotes") << "machine h login u password 'p q'" << true << "h"
                                       << "u"
                                       << "p q";
        QTest::newRow("escaped quote inside quotes") << "machine h login u password \"a\\\"b\"" << true << "h"
                                                     << "u"
                                                     << "a\\\"b";
        QTest::newRow("leading quote loses first and last character")
            << "machine h login u password \"abc" << true << "h"
            << "u"
            << "ab";
        QTest::newRow("windows line ends") << "machine h\r\nlogin u\r\npassword p\r\n"
                                           << true << "h"
                                           << "u"
                                           << "p";
        QTest::newRow("tabs") << "machine\th\tlogin\tu\tpassword\tp" << true << "h"
                              << "u"
                              << "p";
        QTest::newRow("key at the end") << entry + QStringLiteral("machine") << false << "h"
                                        << ""
                                        << "";
        QTest::newRow("macdef and account skipped")
            << "machine h account acc macdef m login u password p" << true << "h"
            << "u"
            << "p";
        QTest::newRow("host compared exactly") << entry << true << "H"
                                               << ""
                                               << "";
        QTest::newRow("empty file") << "" << false << "h"
                                    << ""
                                    << "";
    }

    void netrc()
    {
        QFETCH(QString, text);
        QFETCH(bool, parsed);
        QFETCH(QString, host);
        QFETCH(QString, login);
        QFETCH(QString, password);

        const QString path = _dir.filePath(QStringLiteral("netrc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();

        NetrcParser parser(path);
        QCOMPARE(parser.parse(), parsed);
        const auto pair = parser.find(host);
        QCOMPARE(pair.first, login);
        QCOMPARE(pair.second, password);
    }

    void netrcMissingFile()
    {
        NetrcParser parser(_dir.filePath(QStringLiteral("does-not-exist")));
        QVERIFY(!parser.parse());
        QCOMPARE(parser.errorString(), QStringLiteral("No such file or directory"));
        QCOMPARE(NetrcParser().location(), QDir::homePath() + QStringLiteral("/.netrc"));
    }

    void netrcTooLargeIsRefused()
    {
        const QString path = _dir.filePath(QStringLiteral("huge-netrc"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("machine h login u password p\n");
        file.write(QByteArray(NetrcParser::MaxFileSize, ' '));
        file.close();
        NetrcParser parser(path);
        QVERIFY(!parser.parse());
        QCOMPARE(parser.errorString(), QStringLiteral("it is larger than 1048576 bytes"));
    }

    void credentials_data()
    {
        QTest::addColumn<QString>("urlUser");
        QTest::addColumn<QString>("urlPassword");
        QTest::addColumn<QString>("optUser");
        QTest::addColumn<QString>("optPassword");
        QTest::addColumn<bool>("useNetrc");
        QTest::addColumn<QString>("netrcText"); // empty: the file did not parse
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        const QString forHost = QStringLiteral("machine h login nu password np");
        const QString forOther = QStringLiteral("machine other login ou password op");
        QTest::newRow("from the URL") << "uu"
                                      << "up"
                                      << ""
                                      << "" << false << ""
                                      << "uu"
                                      << "up";
        QTest::newRow("options override the URL") << "uu"
                                                  << "up"
                                                  << "ou"
                                                  << "op" << false << ""
                                                  << "ou"
                                                  << "op";
        QTest::newRow("user option keeps URL password") << "uu"
                                                        << "up"
                                                        << "ou"
                                                        << "" << false << ""
                                                        << "ou"
                                                        << "up";
        QTest::newRow("netrc overrides options") << ""
                                                 << ""
                                                 << "ou"
                                                 << "op" << true << forHost << "nu"
                                                 << "np";
        // The netrc file has the last word, also when it holds nothing for the host.
        QTest::newRow("netrc without entry empties options") << "uu"
                                                             << "up"
                                                             << "ou"
                                                             << "op" << true << forOther << ""
                                                             << "";
        QTest::newRow("netrc that did not parse keeps options") << ""
                                                                << ""
                                                                << "ou"
                                                                << "op" << true << ""
                                                                << "ou"
                                                                << "op";
        QTest::newRow("netrc ignored without -n") << ""
                                                  << ""
                                                  << "ou"
                                                  << "op" << false << forHost << "ou"
                                                  << "op";
        QTest::newRow("netrc default applies") << ""
                                               << ""
                                               << "ou"
                                               << "op" << true << QStringLiteral("default login du password dp") << "du"
                                               << "dp";
    }

    void credentials()
    {
        QFETCH(QString, urlUser);
        QFETCH(QString, urlPassword);
        QFETCH(QString, optUser);
        QFETCH(QString, optPassword);
        QFETCH(bool, useNetrc);
        QFETCH(QString, netrcText);
        QFETCH(QString, user);
        QFETCH(QString, password);

        CmdOptions options;
        options.user = optUser;
        options.password = optPassword;
        options.useNetrc = useNetrc;
        NetrcParser parser(_dir.filePath(QStringLiteral("creds-netrc")));
        const bool parsed = !netrcText.isEmpty() && parser.parseText(netrcText);
        QString gotUser;
        QString gotPassword;
        resolveCredentials(
            urlUser, urlPassword, options, parsed ? &parser : nullptr, QStringLiteral("h"), &gotUser, &gotPassword);
        QCOMPARE(gotUser, user);
        QCOMPARE(gotPassword, password);
    }

    void sslErrors_data()
    {
        QTest::addColumn<bool>("trust");
        QTest::addColumn<QList<int>>("errorCerts"); // 0: approved before, 1: unknown
        QTest::addColumn<bool>("accepted");
        QTest::newRow("no errors") << false << QList<int>() << true;
        QTest::newRow("approved certificate") << false << QList<int> {0} << true;
        QTest::newRow("unknown certificate") << false << QList<int> {1} << false;
        QTest::newRow("one unknown among approved") << false << QList<int> {0, 1} << false;
        QTest::newRow("--trust takes any") << true << QList<int> {0, 1} << true;
    }

    void sslErrors()
    {
        QFETCH(bool, trust);
        QFETCH(QList<int>, errorCerts);
        QFETCH(bool, accepted);

        static const QList<QSslCertificate> certs {makeCertificate(), makeCertificate()};
        QVERIFY(!certs.at(0).isNull() && certs.at(0) != certs.at(1));
        auto account = Account::create();
        account->setTrustCertificates(trust);
        account->addApprovedCerts({certs.at(0)});
        QList<QSslError> errors;
        for (int i : errorCerts)
            errors.append(QSslError(QSslError::SelfSignedCertificate, certs.at(i)));

        SimpleSslErrorHandler handler;
        QList<QSslCertificate> out;
        QCOMPARE(handler.handleErrors(errors, QSslConfiguration(), &out, account), accepted);
        QCOMPARE(out.size(), errors.size());
        QVERIFY(!handler.handleErrors(errors, QSslConfiguration(), nullptr, account));
        QVERIFY(!handler.handleErrors(errors, QSslConfiguration(), &out, AccountPtr()));
    }
};

QTEST_GUILESS_MAIN(TestCmdOptions)
#include "testcmdoptions.moc"
