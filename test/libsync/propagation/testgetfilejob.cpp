// The GET job against replies a broken or hostile server would send: nothing of a
// refused reply reaches the file, and the failure says why.

#include "propagation/getfilejob.h"
#include "propagation/rangeddownload.h"

#include "account/account.h"
#include "encryption/encryptionhelper.h"
#include "propagation/encrypted/getencryptedfilejob.h"
#include "testcredentials.h"
#include "tinyhttpserver.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TBK;

using ReplyHeaders = QList<QPair<QByteArray, QByteArray>>;

// Each test lets a small HTTP server give prepared answers and looks at what the job left in its
// device. A GET job deletes itself some time after it finished, so the tests read its results
// right after the wait, before the event loop runs again.
class TestGetFileJob : public QObject
{
    Q_OBJECT

    // The server gives every request the same answer; the account talks to it.
    static AccountPtr answerEveryRequest(
        TinyHttpServer &server, int status, const ReplyHeaders &headers, const QByteArray &body)
    {
        // The handler runs long after this function returned, and some callers pass temporaries,
        // so it must hold copies of the status, headers and body, not references.
        server.setHandler([=](const TinyHttpServer::Request &) {
            TinyHttpServer::Response r;
            r.status = status;
            r.reason = status < 300 ? "OK" : "Not Found";
            r.headers = headers;
            r.body = body;
            return r;
        });
        auto account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new TestCredentials(QStringLiteral("u"), QStringLiteral("p")));
        return account;
    }

    // The data function encrypts with this key and vector and the test decrypts with them, so both
    // have to take them from here.
    static QByteArray encryptedFileKey() { return QByteArray(16, 'k'); }
    static QByteArray encryptedFileIv() { return QByteArray(16, 'n'); }

private slots:
    void testHostileReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<ReplyHeaders>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expectedEtag");
        QTest::addColumn<qint64>("resumeStart");
        QTest::addColumn<QByteArray>("expectedContent");
        QTest::addColumn<QString>("expectedError");

        using Headers = ReplyHeaders;
        // An empty expected ETag accepts whatever version the server sends; with a resume the ETag
        // has to match the one given.
        QTest::newRow("plain") << 200 << Headers {{"ETag", "\"e1\""}} << QByteArray("hello") << QByteArray()
                               << qint64(0) << QByteArray("hello") << QString();
        // The status and body are fine here, but without an ETag the version is unknown, so not
        // even the first byte may be written.
        QTest::newRow("no etag") << 200 << Headers {} << QByteArray("hello") << QByteArray() << qint64(0)
                                 << QByteArray() << QString("No E-Tag received from server, check Proxy/Gateway");
        // Three of the five bytes of "hello" are on disk. The range is the right one, but it
        // belongs to version e2, and joining it to the start of e1 would mix two versions.
        QTest::newRow("another etag on resume")
            << 206 << Headers {{"ETag", "\"e2\""}, {"Content-Range", "bytes 3-4/5"}} << QByteArray("lo")
            << QByteArray("e1") << qint64(3) << QByteArray("hel")
            << QString("We received a different E-Tag for resuming. Retrying next time.");
        // The job asked for byte 3 and gets bytes from 1 on. Appending them would turn "hel" into
        // "helello".
        QTest::newRow("wrong range") << 206 << Headers {{"ETag", "\"e1\""}, {"Content-Range", "bytes 1-4/5"}}
                                     << QByteArray("ello") << QByteArray("e1") << qint64(3) << QByteArray("hel")
                                     << QString("Server returned wrong content-range");
        // A 200 means the body is the whole file, so the three bytes on disk have to be dropped
        // first. Otherwise the device would hold "helhello".
        QTest::newRow("range ignored: starts over")
            << 200 << Headers {{"ETag", "\"e1\""}} << QByteArray("hello") << QByteArray("e1") << qint64(3)
            << QByteArray("hello") << QString();
        QTest::newRow("resumed") << 206 << Headers {{"ETag", "\"e1\""}, {"Content-Range", "bytes 3-4/5"}}
                                 << QByteArray("lo") << QByteArray("e1") << qint64(3) << QByteArray("hello")
                                 << QString();
        // With no expected error the test skips the error text and status, so this row proves just
        // that the device stays empty.
        QTest::newRow("error body never written") << 404 << Headers {{"ETag", "\"e1\""}} << QByteArray("<d:error/>")
                                                  << QByteArray() << qint64(0) << QByteArray() << QString();
    }

    void testHostileReplies()
    {
        QFETCH(int, status);
        QFETCH(ReplyHeaders, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expectedEtag);
        QFETCH(qint64, resumeStart);
        QFETCH(QByteArray, expectedContent);
        QFETCH(QString, expectedError);

        TinyHttpServer server;
        QVERIFY(server.start());
        const auto account = answerEveryRequest(server, status, headers, body);

        QBuffer device;
        device.setData(QByteArray("hel").left(int(resumeStart)));
        // Append sends each write to the end of the data, so a resumed body joins the bytes
        // already there without a seek.
        QVERIFY(device.open(QIODevice::ReadWrite | QIODevice::Append));
        auto job = new GETFileJob(account, QStringLiteral("/f"), &device, {}, expectedEtag, resumeStart);
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        if (!expectedError.isEmpty()) {
            QCOMPARE(job->errorString(), expectedError);
            QCOMPARE(job->errorStatus(), SyncFileItem::NormalError);
        }
        QCOMPARE(device.data(), expectedContent);
        // The range has an open end, for example "bytes=3-" for a resume at 3. The server answers
        // every request alike, so this is the one place that shows the job asked for the rest.
        if (resumeStart > 0) {
            QCOMPARE(
                server.requests().first().headers.value("range"), "bytes=" + QByteArray::number(resumeStart) + "-");
        }
    }

    // The decrypting GET hands out plaintext only after the body's tag checked; an
    // encrypted body is never shorter than its tag, so one that ends before it is a
    // failure, never an empty file.
    void testEncryptedBodyEndsWithItsTag_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expectedContent");

        const QByteArray plain = "the plaintext of an encrypted file";
        QByteArray cipher, tag;
        // The cipher text comes back with the tag at its end, and the tag also comes back by
        // itself. The rows below cut bodies out of both.
        QVERIFY(EncryptionHelper::dataEncryption(encryptedFileKey(), encryptedFileIv(), plain, cipher, tag));
        // The cipher text ends with the tag, as the server stores it.
        QTest::newRow("the whole file") << cipher << plain;
        QTest::newRow("empty body") << QByteArray() << QByteArray();
        QTest::newRow("shorter than a tag") << tag.left(5) << QByteArray();
        // This tag was made for the plaintext above and does not vouch for an empty one, so the
        // download must fail, although no encrypted byte is missing before the tag.
        QTest::newRow("the tag alone") << tag << QByteArray();
        // The length of this body gives nothing away, since any encrypted text could be that long.
        // The refusal has to come from the tag check, which takes the last bytes for the tag.
        QTest::newRow("the file without its tag") << cipher.chopped(tag.size()) << QByteArray();
    }

    void testEncryptedBodyEndsWithItsTag()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expectedContent);

        TinyHttpServer server;
        QVERIFY(server.start());
        const auto account = answerEveryRequest(server, 200, {{"ETag", "\"e1\""}}, body);
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        FolderMetadata::EncryptedFile info;
        info.encryptionKey = encryptedFileKey();
        info.initializationVector = encryptedFileIv();
        auto job = new GETEncryptedFileJob(account, QStringLiteral("/f"), &device, {}, {}, 0, info);
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(device.data(), expectedContent);
        // Empty expected content stands for a refused download in this table. A row for a valid
        // encrypted file that is empty would need a column of its own.
        if (expectedContent.isEmpty()) {
            QVERIFY2(job->errorStatus() != SyncFileItem::NoStatus, "expected the download to fail");
            QVERIFY(!job->errorString().isEmpty());
        } else {
            QCOMPARE(job->errorStatus(), SyncFileItem::NoStatus);
        }
    }

    // A download in parts writes a part only when the answer is exactly that range of
    // that version and size: anything else a server answers leaves the file untouched
    // (the first part) or fails the download before a wrong byte is written (the others).
    // A bandwidth limit holds to the last byte: a reply that already has the whole body keeps
    // what the quota does not cover, and the job ends only once the next quota took the rest.
    void testBandwidthLimitHoldsToTheLastByte_data()
    {
        QTest::addColumn<bool>("viaCurl");
        QTest::addColumn<bool>("choked");
        QTest::newRow("out of quota, libcurl") << true << false;
        QTest::newRow("out of quota, Qt") << false << false;
        QTest::newRow("choked, libcurl") << true << true;
        QTest::newRow("choked, Qt") << false << true;
    }

    void testBandwidthLimitHoldsToTheLastByte()
    {
        QFETCH(bool, viaCurl);
        QFETCH(bool, choked);

        TinyHttpServer server;
        QVERIFY(server.start());
        const QByteArray content(10000, 'q'); // all of it fits the reply's buffer
        const auto account = answerEveryRequest(server, 200, {{"ETag", "\"e1\""}}, content);
        QBuffer device;
        QVERIFY(device.open(QIODevice::WriteOnly));
        // The job deletes itself after its end, and the pointer turns null then. The checks below
        // use that to tell a job that is still waiting from one that is gone.
        QPointer<GETFileJob> job = new GETFileJob(account, QStringLiteral("/f"), &device, {}, {}, 0);
        job->setCurlAllowed(viaCurl);
        // A choked job gets no quota at all, so nothing may reach the device. The other rows let
        // 4000 of the 10000 bytes through and hold back 6000.
        const qint64 quota = choked ? 0 : 4000;
        job->setBandwidthLimited(true);
        job->giveBandwidthQuota(quota);
        job->setChoked(choked);
        int finishedCount = 0;
        // The start value is an error, so the later comparison with NoError also proves that the
        // handler ran and read the reply.
        QNetworkReply::NetworkError error = QNetworkReply::UnknownNetworkError;
        // The error is read inside the handler, because the job may have deleted itself by the
        // time the test looks.
        connect(job.data(), &GETFileJob::finishedSignal, job.data(), [&] {
            ++finishedCount;
            error = job->reply()->error();
        });
        job->start();

        // Waits until the network side is done while the job is not. A job that ends too early
        // also stops the wait, so the next check fails at once and not after the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(finishedCount > 0 || (job && job->reply() && job->reply()->isFinished()), 30000);
        QCOMPARE(finishedCount, 0);
        QCOMPARE(device.size(), quota);
        QVERIFY(job);

        // The new quota of 10000 covers what is left in both cases, 6000 bytes or all 10000, so
        // the job must now end without another quota.
        job->setChoked(false);
        job->giveBandwidthQuota(content.size());
        QTRY_COMPARE_WITH_TIMEOUT(finishedCount, 1, 30000);
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(device.data(), content);
        QTRY_VERIFY(job.isNull());
    }

    void testRangedDownloadRefusesWhatWasNotAsked_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("expectedOutcome");

        // The outcome travels through the table as an int, so that the column needs no registered
        // type of its own.
        const int notServed = int(RangedDownload::Outcome::NotServedInParts);
        QTest::newRow("correct") << "correct" << int(RangedDownload::Outcome::Complete);
        // A 200 with exactly the expected length is the complete file, so it is accepted although
        // no range was served.
        QTest::newRow("whole file, Range ignored") << "whole" << int(RangedDownload::Outcome::Complete);
        QTest::newRow("another range") << "another range" << notServed;
        QTest::newRow("another file size") << "another size" << notServed;
        QTest::newRow("compressed body") << "gzip" << notServed;
        QTest::newRow("200 of another length") << "short whole" << notServed;
        QTest::newRow("error status") << "404" << notServed;
        // This answer fails the download, unlike the rows above: without an ETag there is no
        // version that the parts could be held to.
        QTest::newRow("no etag") << "no etag" << int(RangedDownload::Outcome::Failed);
        // The first part arrives as e1 and the later ones as e2, so the mismatch shows up after
        // some bytes may already be on disk.
        QTest::newRow("a later part of another version") << "other version" << int(RangedDownload::Outcome::Failed);
    }

    void testRangedDownloadRefusesWhatWasNotAsked()
    {
        QFETCH(QString, server);
        QFETCH(int, expectedOutcome);
        constexpr qint64 part = 1 << 20;
        QByteArray content(int(3 * part), Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i) {
            // The letter changes every 4099 bytes, which does not divide a part evenly, so the
            // parts differ: byte 0 is 'a', and byte 1048576 is in run 255, which gives 'v'. No
            // byte is zero, so the checks below can take a zero for a place not written.
            content[i] = char('a' + (i / 4099) % 26);
        }

        TinyHttpServer tiny;
        QVERIFY(tiny.start());
        tiny.setHandler([&](const TinyHttpServer::Request &request) {
            TinyHttpServer::Response r;
            const QByteArray range = request.headers.value("range");
            // The first six characters, "bytes=", are cut off, so "bytes=0-1048575" gives 0 and
            // 1048575. Both ends count, which is why the body below is one byte longer than their
            // difference.
            const auto bounds = range.mid(6).split('-');
            const qint64 from = bounds.value(0).toLongLong();
            const qint64 to = bounds.value(1).toLongLong();
            r.status = 206;
            r.headers = {{"ETag", from > 0 && server == "other version" ? "\"e2\"" : "\"e1\""},
                {"Content-Range",
                    "bytes " + QByteArray::number(from) + '-' + QByteArray::number(to) + '/' +
                        QByteArray::number(server == "another size" ? content.size() + 1 : content.size())}};
            r.body = content.mid(int(from), int(to - from + 1));
            if (server == "whole" || server == "short whole") {
                r.status = 200;
                r.headers = {{"ETag", "\"e1\""}};
                r.body = server == "whole" ? content : content.left(100);
            } else if (server == "another range") {
                // Just the header moves by five bytes; the body is still what was asked for. The
                // refusal must come from comparing the header with the request.
                r.headers[1].second = "bytes " + QByteArray::number(from + 5) + '-' + QByteArray::number(to + 5) + '/' +
                    QByteArray::number(content.size());
            } else if (server == "gzip") {
                // The body is not really compressed. The header alone must be enough to refuse it,
                // since a range of a compressed body does not line up with offsets in the file.
                r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            } else if (server == "404") {
                r.status = 404;
                r.body = "<d:error/>";
            } else if (server == "no etag") {
                // The ETag is the first of the two headers, so Content-Range stays and the range
                // itself remains correct.
                r.headers.removeFirst();
            }
            return r;
        });
        auto account = Account::create();
        account->setUrl(tiny.url());
        account->setCredentials(new TestCredentials(QStringLiteral("u"), QStringLiteral("p")));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("part"));
        // The file exists and is empty before the download, so a refused first part can be
        // recognised by a size of 0 afterwards.
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));

        RangedDownload download(account, QStringLiteral("/f"), file, content.size(), "SHA1", 3);
        QSignalSpy finished(&download, &RangedDownload::finished);
        download.start();
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(int(download.outcome()), expectedOutcome);
        QFile written(file);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray onDisk = written.readAll();
        if (expectedOutcome == int(RangedDownload::Outcome::Complete)) {
            QVERIFY(onDisk == content);
            QCOMPARE(download.checksumType(), QByteArray("SHA1"));
            QCOMPARE(download.checksum(), QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
            return;
        }
        if (expectedOutcome == int(RangedDownload::Outcome::NotServedInParts)) {
            QCOMPARE(onDisk.size(), 0);
            return;
        }
        // Whatever reached the file is the right content at its place, and the whole start
        // the download reports is exactly the file's start.
        for (int i = 0; i < onDisk.size(); ++i) {
            // Parts are written at their own offsets, so the file may have zeros where a part is
            // missing. Any other difference is a byte that should have been refused.
            if (onDisk[i] != content[i] && onDisk[i] != '\0') {
                QFAIL(qPrintable(QStringLiteral("a wrong byte at %1").arg(i)));
            }
        }
        QVERIFY(onDisk.left(int(download.contiguousBytes())) == content.left(int(download.contiguousBytes())));
        if (server == "other version") {
            // Counts zeros in the second mebibyte, as far as the file reaches into it. A file of
            // 1.5 MiB must have half a mebibyte of zeros there, and one that ends at 1 MiB or
            // earlier gives 0 on both sides.
            QVERIFY2(onDisk.mid(int(part), int(part)).count('\0') ==
                    qMin<int>(int(part), qMax(0, onDisk.size() - int(part))),
                "the part of the other version was not written");
        }
    }

    // The body is hashed as it is written, after the part already on disk; the owner
    // checks the file with that checksum instead of reading it again, so it must be the
    // checksum of exactly the bytes in the file.
    void testStreamedChecksum_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<ReplyHeaders>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("onDisk");
        QTest::addColumn<QByteArray>("expectedType");

        using Headers = ReplyHeaders;
        // The sum covers all of "hello". In the resumed row the body is just "lo", so the result
        // can match only if the "hel" on disk is hashed first.
        const QByteArray md5 = "MD5:" + QCryptographicHash::hash("hello", QCryptographicHash::Md5).toHex();
        QTest::newRow("the reply's type") << 200 << Headers {{"ETag", "\"e1\""}, {"TB-Checksum", md5}}
                                          << QByteArray("hello") << QByteArray() << QByteArray("MD5");
        QTest::newRow("no checksum in the reply: the owner's type")
            << 200 << Headers {{"ETag", "\"e1\""}} << QByteArray("hello") << QByteArray() << QByteArray("SHA1");
        // A type the job cannot compute must not switch the hashing off; it falls back to the type
        // set by the owner.
        QTest::newRow("unknown type in the reply") << 200 << Headers {{"ETag", "\"e1\""}, {"TB-Checksum", "CRC99:1234"}}
                                                   << QByteArray("hello") << QByteArray() << QByteArray("SHA1");
        QTest::newRow("resumed: the part on disk first")
            << 206 << Headers {{"ETag", "\"e1\""}, {"Content-Range", "bytes 3-4/5"}, {"TB-Checksum", md5}}
            << QByteArray("lo") << QByteArray("hel") << QByteArray("MD5");
        // The three bytes on disk make the job ask from offset 3, but the answer is the whole
        // file. "xyz" has to leave both the file and the hash.
        QTest::newRow("range ignored: the new body only")
            << 200 << Headers {{"ETag", "\"e1\""}} << QByteArray("hello") << QByteArray("xyz") << QByteArray("SHA1");
        QTest::newRow("empty body") << 200 << Headers {{"ETag", "\"e1\""}} << QByteArray() << QByteArray()
                                    << QByteArray("SHA1");
        // Past its first bytes a large body is hashed on a pool thread, block after block,
        // while later blocks are read and written here.
        QByteArray large(40 * 1024 * 1024 + 4321, Qt::Uninitialized);
        // The size, 40 MiB and 4321 bytes, is no round number, so the last block is a short one.
        for (int i = 0; i < large.size(); ++i) {
            large[i] = char((i * 131 + i / 4099) & 0xff);
        }
        QTest::newRow("large body") << 200 << Headers {{"ETag", "\"e1\""}} << large << QByteArray()
                                    << QByteArray("SHA1");
        // The part ends 17 bytes past 6 MiB, so the resumed body starts at an uneven offset: its
        // range reads "bytes 6291473-41947360/41947361".
        const int onDiskSize = 6 * 1024 * 1024 + 17;
        QTest::newRow("large body after a large part on disk")
            << 206
            << Headers {{"ETag", "\"e1\""},
                   {"Content-Range",
                       "bytes " + QByteArray::number(onDiskSize) + "-" + QByteArray::number(large.size() - 1) + "/" +
                           QByteArray::number(large.size())}}
            << large.mid(onDiskSize) << large.left(onDiskSize) << QByteArray("SHA1");
    }

    void testStreamedChecksum()
    {
        QFETCH(int, status);
        QFETCH(ReplyHeaders, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, onDisk);
        QFETCH(QByteArray, expectedType);

        TinyHttpServer server;
        QVERIFY(server.start());
        const auto account = answerEveryRequest(server, status, headers, body);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("f.part")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(onDisk), qint64(onDisk.size()));
        file.close();
        // The file is opened without a buffer, so each write goes straight to the file, and Append
        // places it after the part written above.
        QVERIFY(file.open(QIODevice::Append | QIODevice::Unbuffered));
        auto job = new GETFileJob(account, QStringLiteral("/f"), &file, {}, QByteArray("e1"), onDisk.size());
        job->setStreamedChecksumType("SHA1");
        QSignalSpy finished(job, &GETFileJob::finishedSignal);
        job->start();
        QVERIFY(finished.wait(60000));
        file.close();

        QFile written(file.fileName());
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray content = written.readAll();
        // The expected value is computed from what is on disk and not from the body sent, so bytes
        // hashed but not written, or written twice, would show.
        const auto algorithm = expectedType == "MD5" ? QCryptographicHash::Md5 : QCryptographicHash::Sha1;
        QCOMPARE(job->streamedChecksumType(), expectedType);
        QCOMPARE(job->streamedChecksum(), QCryptographicHash::hash(content, algorithm).toHex());
        // The length says how many bytes the checksum covers. It counts the part that was there
        // before, not just the body.
        QCOMPARE(job->streamedChecksumLength(), qint64(content.size()));
    }
};

QTEST_GUILESS_MAIN(TestGetFileJob)
#include "testgetfilejob.moc"
