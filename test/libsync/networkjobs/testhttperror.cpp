/*
 * Checks how a network error, together with the HTTP status and the response body, is turned into
 * a sync item status, and how the error alone is sorted into a coarse category. The first mapping
 * is table-driven: each row of status_data is one run of status(), with the enums passed as int
 * and cast back there. The tests need no server, since the mapping functions are called directly.
 */
#include "networkjobs/httperror.h"

#include <QTest>

using namespace TBK;

class TestHttpError : public QObject
{
    Q_OBJECT

private slots:
    void status_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("http");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("another");
        // The raw string keeps the backslashes of the exception name as they are.
        const QByteArray maintenance = R"(<s:exception>Sabre\DAV\Exception\ServiceUnavailable</s:exception>)";
        // This body contains the maintenance exception as well, so the message text alone makes
        // the difference: FatalError without it, NormalError with it.
        const QByteArray storage = maintenance + "<s:message>Storage is temporarily not available</s:message>";
        using R = QNetworkReply;
        QTest::newRow("host closed") << int(R::RemoteHostClosedError) << 0 << QByteArray()
                                     << int(SyncFileItem::NormalError) << false;
        QTest::newRow("refused") << int(R::ConnectionRefusedError) << 0 << QByteArray() << int(SyncFileItem::FatalError)
                                 << false;
        QTest::newRow("proxy") << int(R::ProxyAuthenticationRequiredError) << 407 << QByteArray()
                               << int(SyncFileItem::FatalError) << false;
        QTest::newRow("maintenance") << int(R::ServiceUnavailableError) << 503 << maintenance
                                     << int(SyncFileItem::FatalError) << false;
        QTest::newRow("storage away") << int(R::ServiceUnavailableError) << 503 << storage
                                      << int(SyncFileItem::NormalError) << false;
        // A 503 by itself isn't fatal; it takes the exception in the body.
        QTest::newRow("503 no body") << int(R::ServiceUnavailableError) << 503 << QByteArray()
                                     << int(SyncFileItem::NormalError) << false;
        QTest::newRow("precondition") << int(R::UnknownContentError) << 412 << QByteArray()
                                      << int(SyncFileItem::SoftError) << false;
        // The only row that expects the flag to be set.
        QTest::newRow("locked") << int(R::UnknownContentError) << 423 << QByteArray() << int(SyncFileItem::FileLocked)
                                << true;
        QTest::newRow("not found") << int(R::ContentNotFoundError) << 404 << QByteArray()
                                   << int(SyncFileItem::NormalError) << false;
        QTest::newRow("server error") << int(R::InternalServerError) << 500 << QByteArray()
                                      << int(SyncFileItem::NormalError) << false;
    }

    void status()
    {
        QFETCH(int, error);
        QFETCH(int, http);
        QFETCH(QByteArray, body);
        // Starts out false, so the rows expecting false also hold if the function leaves the flag
        // untouched.
        bool another = false;
        QTEST(int(statusFromNetworkError(static_cast<QNetworkReply::NetworkError>(error), http, &another, body)),
            "status");
        QTEST(another, "another");
        // Without the flag's address nothing is written anywhere.
        statusFromNetworkError(static_cast<QNetworkReply::NetworkError>(error), http, nullptr, body);
    }

    // Category depends on the error code only. A timeout counts as Generic and not as Network, and
    // a value outside the enum, such as 12345, gives None just like NoError.
    void category()
    {
        QCOMPARE(errorCategoryFromNetworkError(QNetworkReply::NoError), ErrorCategory::None);
        QCOMPARE(errorCategoryFromNetworkError(QNetworkReply::RemoteHostClosedError), ErrorCategory::Network);
        QCOMPARE(errorCategoryFromNetworkError(QNetworkReply::TemporaryNetworkFailureError), ErrorCategory::Network);
        QCOMPARE(errorCategoryFromNetworkError(QNetworkReply::TimeoutError), ErrorCategory::Generic);
        QCOMPARE(errorCategoryFromNetworkError(QNetworkReply::UnknownServerError), ErrorCategory::Generic);
        QCOMPARE(errorCategoryFromNetworkError(static_cast<QNetworkReply::NetworkError>(12345)), ErrorCategory::None);
    }
};

QTEST_GUILESS_MAIN(TestHttpError)
#include "testhttperror.moc"
