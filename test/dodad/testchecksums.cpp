/*
 * Checks the checksum code from header text up to hashing on pool threads, comparing results with
 * published digests of "abc", with QCryptographicHash, or with a plain Adler-32 written out here.
 * Most cases write a small fixture into one shared temporary directory, hand its path to the code
 * under test and compare the lower-case hex digest that comes back. Failure shows as an empty
 * digest rather than an exception, so many cases assert emptiness. Jobs that report by signal need
 * the event loop to run, and the cases that abandon work drain the global thread pool before they
 * return, so no task leaks into the next case.
 */
#include "checksumcalculator.h"
#include "checksums.h"
#include "childtestrun.h"
#include "computechecksum.h"
#include "dodadchecksumhook.h"
#include "sequentialfilechecksum.h"
#include "streamchecksum.h"
#include "validatechecksumheader.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

using namespace TBK;

// Qt Test runs the private slots in the order they are declared, and calls a slot's _data partner
// first to fill the table of rows. The slot then runs once per row and picks the columns up by
// name with QFETCH, so a column's name and type must agree in both. The helpers stay outside the
// slots section, or they would be treated as tests.
class TestChecksums : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Creates or truncates the file, so cases that reuse a name start from fresh content. The
    // local QFile closes on return, which flushes the bytes before the caller opens the path.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        // A short write counts as failure too, since a truncated fixture would make a digest wrong
        // for reasons unrelated to the code under test. qFatal ends the whole run because a helper
        // returning a value cannot use QVERIFY.
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write fixture %s", qPrintable(path));
        return path;
    }

    // Several read rounds, with a last round shorter than the others.
    static QByteArray largeContent()
    {
        QByteArray data(int(ChecksumCalculator::chunkSize * 2 + 12345), Qt::Uninitialized);
        // The i / 7 term stretches the pattern's period from 256 to 1792 bytes. As 1792 has the
        // factor 7, it never divides a power of two, so neighbouring blocks of such a size differ
        // and a swapped or repeated block changes the digest.
        for (int i = 0; i < data.size(); ++i)
            data[i] = char((i * 31 + i / 7) & 0xff);
        return data;
    }

    // Straight from the definition, independent of zlib.
    static QByteArray referenceAdler32(const QByteArray &data)
    {
        // For "abc", a goes 1, 98, 196, 295 and b goes 0, 98, 294, 589. That is 0x127 and 0x24d,
        // joined to 24d0127, the value used throughout these tests. Empty input leaves a = 1 and b
        // = 0, giving "1".
        quint32 a = 1, b = 0;
        for (char c : data) {
            // The cast matters where char is signed: a byte above 0x7f would otherwise be added as
            // a negative number. Reducing at each step keeps both sums below 65521, so they cannot
            // overflow and each fits its 16-bit half.
            a = (a + quint8(c)) % 65521;
            b = (b + a) % 65521;
        }
        // number() writes lower-case hex without leading zeros, so the text may be shorter than
        // eight digits. The code under test has to use the same form, because digests are compared
        // as text.
        return QByteArray::number((b << 16) | a, 16);
    }

private slots:
    // Runs before the other slots; if it fails, Qt Test skips them all, so no case works with a
    // directory that could not be created.
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // The rows fix the ranking and the exact text returned: the chosen entry is a piece of the
    // input, not a normalised form. Entries of unknown types are passed over, and a list with
    // nothing else gives an empty result.
    void findBestChecksum_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("best");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("strongest wins regardless of order") << QByteArray("MD5:aaa SHA1:bbb") << QByteArray("SHA1:bbb");
        QTest::newRow("sha3 first") << QByteArray("ADLER32:1 SHA3-256:ccc SHA256:ddd") << QByteArray("SHA3-256:ccc");
        // The lookup ignores letter case but hands the spelling on unchanged. computeNow does not
        // recognise "sha1", as its own row shows, so an entry chosen here is not necessarily one
        // that can be computed.
        QTest::newRow("keeps its letter case") << QByteArray("sha1:ccc") << QByteArray("sha1:ccc");
        QTest::newRow("only unknown types") << QByteArray("CRC32:xyz") << QByteArray();
        QTest::newRow("stops at markup") << QByteArray("SHA256:abc</x>") << QByteArray("SHA256:abc");
        QTest::newRow("adler as last resort") << QByteArray("CRC32:1 Adler32:2") << QByteArray("Adler32:2");
    }
    void findBestChecksum()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, best);
        // The qualification is required: inside this slot the unqualified name finds the member
        // function of the same name, which hides the one in the namespace.
        QCOMPARE(TBK::findBestChecksum(list), best);
    }

    void parseAndMakeHeader_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        // An empty header is a successful parse that clears both outputs, unlike a header without
        // a colon, which fails and leaves them as they were.
        QTest::newRow("empty") << QByteArray() << true << QByteArray() << QByteArray();
        QTest::newRow("no colon") << QByteArray("SHA1") << false << QByteArray("untouched") << QByteArray("untouched");
        QTest::newRow("empty checksum") << QByteArray("SHA1:") << true << QByteArray("SHA1") << QByteArray();
        QTest::newRow("first colon splits") << QByteArray("a:b:c") << true << QByteArray("a") << QByteArray("b:c");
    }
    void parseAndMakeHeader()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, ok);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);

        // Preset to a text no parse would produce, so that an output that was cleared can be told
        // from one that was never written.
        QByteArray parsedType = "untouched";
        QByteArray parsedChecksum = "untouched";
        QCOMPARE(parseChecksumHeader(header, &parsedType, &parsedChecksum), ok);
        QCOMPARE(parsedType, type);
        QCOMPARE(parsedChecksum, checksum);
        // The way back is tested only when there is a checksum. "SHA1:" parses well, but
        // makeChecksumHeader returns nothing when a part is empty, so that header cannot be
        // rebuilt.
        if (ok && !checksum.isEmpty()) {
            QCOMPARE(makeChecksumHeader(parsedType, parsedChecksum), header);
            QCOMPARE(parseChecksumHeaderType(header), type);
        }
    }

    void makeHeaderNeedsBothParts()
    {
        QCOMPARE(makeChecksumHeader("SHA1", QByteArray()), QByteArray());
        QCOMPARE(makeChecksumHeader(QByteArray(), "abc"), QByteArray());
        // A name without a colon is not taken as a type, which agrees with the full parser
        // rejecting the same text.
        QCOMPARE(parseChecksumHeaderType("SHA1"), QByteArray());
    }

    void computeNow_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("md5") << QByteArray("MD5") << QByteArray("abc")
                             << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("sha1") << QByteArray("SHA1") << QByteArray("abc")
                              << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("sha256") << QByteArray("SHA256") << QByteArray("abc")
                                << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("sha3-256") << QByteArray("SHA3-256") << QByteArray("abc")
                                  << QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
        QTest::newRow("adler32") << QByteArray("Adler32") << QByteArray("abc") << QByteArray("24d0127");
        // Empty content still has a digest: Adler-32 starts from 1. An empty result therefore
        // means failure, not an empty file.
        QTest::newRow("adler32 of nothing") << QByteArray("Adler32") << QByteArray() << QByteArray("1");
        QTest::newRow("md5 of nothing") << QByteArray("MD5") << QByteArray()
                                        << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        // Here an unknown type gives an empty result even though the file is readable. Only the
        // exact spelling "Adler32" selects the algorithm.
        QTest::newRow("type names are case-sensitive") << QByteArray("ADLER32") << QByteArray("abc") << QByteArray();
        QTest::newRow("lower-case sha1 is unknown") << QByteArray("sha1") << QByteArray("abc") << QByteArray();

        const QByteArray large = largeContent();
        QTest::newRow("sha256 over several chunks")
            << QByteArray("SHA256") << large << QCryptographicHash::hash(large, QCryptographicHash::Sha256).toHex();
        // RealSha3_256 names the standardised SHA-3 explicitly. In Qt 5, Sha3_256 can mean the
        // older Keccak variant, depending on a build define, and that gives different digests.
        QTest::newRow("sha3 over several chunks")
            << QByteArray("SHA3-256") << large
            << QCryptographicHash::hash(large, QCryptographicHash::RealSha3_256).toHex();
        // The expected value comes from the byte-by-byte loop above, so an error in carrying the
        // running sums from one chunk to the next would show.
        QTest::newRow("adler over several chunks") << QByteArray("Adler32") << large << referenceAdler32(large);
    }
    void computeNow()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, expected);
        // The row's tag becomes part of the file name, giving each row its own file. A tag with a
        // slash in it would point into a directory that does not exist and stop the run in
        // writeFile.
        const QString path =
            writeFile(QStringLiteral("compute-%1").arg(QString::fromLatin1(QTest::currentDataTag())), content);
        QCOMPARE(ComputeChecksum::computeNow(path, type), expected);
    }

    void computeNowOfMissingFileIsEmpty()
    {
        QVERIFY(ComputeChecksum::computeNow(_dir.filePath("missing"), "SHA1").isEmpty());
    }

    void threadedComputationReportsBySignal_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("expectedType");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("computed") << "abc" << QByteArray("SHA1") << QByteArray("SHA1")
                                  << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        // Failures are reported through done() as well, with both arguments empty. A listener can
        // thus wait for one signal and need not handle silence.
        QTest::newRow("missing file") << "missing" << QByteArray("SHA1") << QByteArray() << QByteArray();
        QTest::newRow("unknown type") << "abc" << QByteArray("CRC32") << QByteArray() << QByteArray();
    }
    void threadedComputationReportsBySignal()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, expectedType);
        QFETCH(QByteArray, expected);
        writeFile(QStringLiteral("abc"), "abc");

        ComputeChecksum job;
        job.setChecksumType(type);
        // The spy is connected before start() so that it records whatever the job emits.
        QSignalSpy spy(&job, &ComputeChecksum::done);
        job.start(_dir.filePath(name));
        // wait() runs the event loop and counts only emissions that arrive during the call. A
        // done() emitted from inside start() would therefore time out here, even for a missing
        // file or an unknown type.
        QVERIFY(spy.wait(30000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toByteArray(), expectedType);
        QCOMPARE(spy.at(0).at(1).toByteArray(), expected);
    }

    void restartedComputationReportsOnlyTheLastFile()
    {
        const QString first = writeFile(QStringLiteral("first"), largeContent());
        const QString second = writeFile(QStringLiteral("second"), "abc");
        ComputeChecksum job;
        job.setChecksumType("Adler32");
        QSignalSpy spy(&job, &ComputeChecksum::done);
        // The first file is the large one, so its hashing is likely still under way when the
        // second start() replaces it.
        job.start(first);
        job.start(second);
        QVERIFY(spy.wait(30000));
        // One signal has arrived, but a stale one from the first file might still be on its way.
        // Waiting for the pool lets both tasks end, and processing events then delivers anything
        // they queued, so the count of 1 is meaningful.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(1).toByteArray(), QByteArray("24d0127"));
    }

    void destroyingARunningJobIsSafe()
    {
        const QString path = writeFile(QStringLiteral("big"), largeContent());
        // Each job is destroyed at the end of its round, right after start(), while its task may
        // be queued, running or finished. Twenty rounds vary that timing; the case has no
        // assertion and passes if nothing crashes before the pool is empty.
        for (int i = 0; i < 20; ++i) {
            auto job = std::make_unique<ComputeChecksum>();
            job->setChecksumType("SHA256");
            job->start(path);
        }
        QThreadPool::globalInstance()->waitForDone();
    }

    void abortedCalculationIsEmpty()
    {
        ChecksumCalculator calculator(writeFile(QStringLiteral("aborted"), "abc"), "SHA1");
        calculator.abort();
        // An aborted calculator never delivers a digest, also when asked after the abort.
        QCOMPARE(calculator.calculate(), QByteArray());
    }

    // A file that changes while it is read gets no digest at all: one over parts of
    // two versions would look valid.
    void fileChangingWhileReadGivesNoDigest_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("digestExpected");
        // The control row: it sends the same device class through the calculator without a change,
        // showing that the other rows' empty digests come from the change and not from the
        // subclass.
        QTest::newRow("untouched") << "none" << true;
        QTest::newRow("shrinks") << "shrink" << false;
        QTest::newRow("grows") << "grow" << false;
        QTest::newRow("rewritten at the same size") << "rewrite" << false;
    }
    void fileChangingWhileReadGivesNoDigest()
    {
        QFETCH(QString, change);
        QFETCH(bool, digestExpected);
        const QByteArray content = largeContent();
        const QString path = writeFile(QStringLiteral("changing"), content);

        // Changes the file through its path after the first read round, as another
        // program saving it would.
        class ChangingFile : public QFile
        {
        public:
            ChangingFile(const QString &path, const QString &change)
                : QFile(path)
                , _change(change)
            { }

        protected:
            // Hooks into QFile's virtual read, so the change lands between two reads without
            // threads or timing. The bytes already read are returned unaltered; later reads meet
            // the changed file.
            qint64 readData(char *data, qint64 maxSize) override
            {
                const qint64 read = QFile::readData(data, maxSize);
                // Only a read that delivered data triggers the change, and the flag keeps it to
                // one time. Without the flag, "grow" would append again on later reads and the end
                // of the file would keep moving.
                if (!_changed && read > 0) {
                    _changed = true;
                    // A second QFile on the same path does the change, so the position and buffers
                    // of the one being read stay untouched.
                    QFile other(fileName());
                    if (_change == QLatin1String("shrink")) {
                        // Leaves 100 bytes beyond the first chunk, so the file does not end
                        // exactly at a chunk border and a further read can still deliver data.
                        other.resize(ChecksumCalculator::chunkSize + 100);
                    } else if (_change == QLatin1String("grow")) {
                        if (other.open(QIODevice::Append))
                            other.write("more");
                    } else if (_change == QLatin1String("rewrite")) {
                        // ReadWrite keeps the existing content, where WriteOnly would truncate it.
                        // Overwriting just the last byte then leaves the size as it was, so a size
                        // comparison alone cannot notice this change.
                        if (other.open(QIODevice::ReadWrite)) {
                            other.seek(other.size() - 1);
                            other.write("#");
                            // Closing flushes the write before the time is set; a write flushed
                            // later would replace the chosen time with the current one. The file
                            // is then opened again because setFileTime needs an open file.
                            other.close();
                            // An hour ahead gives a clearly different modification time even on
                            // file systems with coarse timestamps, where a rewrite within the same
                            // tick could look unchanged.
                            const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(3600);
                            if (other.open(QIODevice::ReadWrite))
                                other.setFileTime(later, QFileDevice::FileModificationTime);
                        }
                    }
                }
                return read;
            }

        private:
            QString _change;
            bool _changed = false;
        };

        ChecksumCalculator calculator(std::make_unique<ChangingFile>(path, change), "SHA256");
        // Must be registered before calculate() runs. It also works as a check: Qt Test fails the
        // case if the expected warning never appears.
        if (!digestExpected)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^File changed while its checksum")));
        const QByteArray digest = calculator.calculate();
        if (digestExpected)
            QCOMPARE(digest, QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        else
            QVERIFY2(digest.isEmpty(), digest.constData());
    }

    void validate_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("reason");
        QTest::addColumn<QString>("message");
        // No header means there is nothing to compare, so the file passes and the signal carries
        // an empty type and checksum. The reason 0 in the valid rows is a filler that is not
        // compared.
        QTest::newRow("no header") << QByteArray() << true << 0 << QString();
        QTest::newRow("matching") << QByteArray("Adler32:24d0127") << true << 0 << QString();
        QTest::newRow("matching sha3")
            << QByteArray("SHA3-256:3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532") << true << 0
            << QString();
        QTest::newRow("malformed") << QByteArray("SHA1") << false
                                   << int(ValidateChecksumHeader::ChecksumHeaderMalformed)
                                   << QStringLiteral("The checksum header is malformed.");
        // The digits are right for "abc", yet the row fails on the type's spelling. This keeps an
        // unknown type distinct from a mismatch, which has a different reason and message.
        QTest::newRow("unknown type spelling")
            << QByteArray("ADLER32:24d0127") << false << int(ValidateChecksumHeader::ChecksumTypeUnknown)
            << QStringLiteral("The checksum header contained an unknown checksum type \"ADLER32\"");
        QTest::newRow("mismatch") << QByteArray("Adler32:deadbeef") << false
                                  << int(ValidateChecksumHeader::ChecksumMismatch)
                                  << QStringLiteral(
                                         "The downloaded file does not match the checksum, it will be resumed. "
                                         "\"deadbeef\" != \"24d0127\"");
    }
    void validate()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, valid);
        QFETCH(int, reason);
        QFETCH(QString, message);
        const QString path = writeFile(QStringLiteral("validate"), "abc");

        ValidateChecksumHeader validator;
        QSignalSpy validatedSpy(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failedSpy(&validator, &ValidateChecksumHeader::validationFailed);
        validator.start(path, header);
        // Either signal may come, during start() or later, so the sum of both counts is polled
        // while events are processed. The next comparison then settles which of the two it was.
        QTRY_COMPARE(validatedSpy.count() + failedSpy.count(), 1);

        QCOMPARE(validatedSpy.count(), valid ? 1 : 0);
        if (valid) {
            QByteArray type, checksum;
            QVERIFY(parseChecksumHeader(header, &type, &checksum));
            QCOMPARE(validatedSpy.at(0).at(0).toByteArray(), type);
            QCOMPARE(validatedSpy.at(0).at(1).toByteArray(), checksum);
            return;
        }
        QCOMPARE(failedSpy.at(0).at(0).toString(), message);
        // The reason is the fourth signal argument. It travels through the table as an int and is
        // cast back here to compare as the enum.
        QCOMPARE(failedSpy.at(0).at(3).value<ValidateChecksumHeader::FailureReason>(),
            ValidateChecksumHeader::FailureReason(reason));
        // The mismatch row is the one where a digest was computed and disagreed, so the validator
        // must still offer it: 24d0127 for "abc" against the header's deadbeef.
        if (reason == ValidateChecksumHeader::ChecksumMismatch) {
            QCOMPARE(validator.calculatedChecksumType(), QByteArray("Adler32"));
            QCOMPARE(validator.calculatedChecksum(), QByteArray("24d0127"));
        }
    }

    void hookComputesTheReferenceType()
    {
        const QByteArray path = writeFile(QStringLiteral("hook"), "abc").toUtf8();
        // Only the type is taken from the reference header; its value "ffff" does not influence
        // the result, which is the file's real digest with the type in front.
        QCOMPARE(DOdadChecksumHook::hook(path, "Adler32:ffff", nullptr), QByteArray("Adler32:24d0127"));
        // isNull is stricter than isEmpty: the hook has to return a null array, not merely one of
        // length zero, when the header has no type or an unknown one.
        QVERIFY(DOdadChecksumHook::hook(path, "no-type", nullptr).isNull());
        QVERIFY(DOdadChecksumHook::hook(path, "CRC32:1", nullptr).isNull());
    }

    void calcSha256()
    {
        QCOMPARE(
            TBK::calcSha256("abc"), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        // Empty input gives an empty result here, not the SHA-256 of zero bytes. computeNow
        // differs, returning a proper digest for an empty file.
        QCOMPARE(TBK::calcSha256(QByteArray()), QByteArray());
    }

    // A stream is hashed partly here and partly on a pool thread; the digest must be that
    // of every byte in order, whatever the block sizes, and the same as a file's.
    void streamChecksumMatchesTheWholeData_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("blockSize");
        const int inlineBytes = int(StreamChecksum::inlineBytes);
        const int pending = int(StreamChecksum::maxPendingBytes);
        // With size 0 the feeding loop never runs, so finish() must produce the digest of no data
        // without a single addData() call.
        QTest::newRow("empty") << QByteArray("SHA1") << 0 << 1000;
        QTest::newRow("small, all here") << QByteArray("SHA1") << 100000 << 4096;
        // One byte beyond the inline limit is the smallest input that crosses the border between
        // the two places of hashing.
        QTest::newRow("just past the part hashed here") << QByteArray("MD5") << inlineBytes + 1 << 256 * 1024;
        QTest::newRow("more than the queue may hold")
            << QByteArray("SHA1") << inlineBytes + 3 * pending + 7 << 256 * 1024;
        QTest::newRow("odd blocks") << QByteArray("Adler32") << inlineBytes + pending + 99 << 65521;
        // A single block that both crosses the inline limit and brings twice the pending limit by
        // itself, so it must be accepted although it could never fit the queue whole.
        QTest::newRow("one huge block") << QByteArray("SHA256") << inlineBytes + 2 * pending
                                        << inlineBytes + 2 * pending;
    }

    void streamChecksumMatchesTheWholeData()
    {
        QFETCH(QByteArray, type);
        QFETCH(int, size);
        QFETCH(int, blockSize);
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 31 + i / 7) & 0xff);

        StreamChecksum stream(type);
        QVERIFY(stream.isValid());
        // mid() shortens the last block at the end of the data. With 100000 bytes in blocks of
        // 4096, that is 24 full blocks and one of 1696.
        for (int pos = 0; pos < size; pos += blockSize) {
            // Each block a buffer of its own, as a download hands them over.
            QVERIFY(stream.addData(data.mid(pos, blockSize)));
        }
        QCOMPARE(stream.bytesAdded(), qint64(size));
        const QByteArray digest = stream.finish();
        const QString path = writeFile(QStringLiteral("stream-") + QString::fromLatin1(QTest::currentDataTag()), data);
        QCOMPARE(digest, ComputeChecksum::computeNowOnFile(path, type));
        // The comparison above would also hold if both sides had failed with an empty result, so
        // the digest is checked for content separately.
        QVERIFY2(!digest.isEmpty(), "a stream of a known type has a digest");
        // finish() ends the stream for good: more data is refused and a second finish() has no
        // digest to give.
        QVERIFY(!stream.addData("more"));
        QVERIFY(stream.finish().isEmpty());
    }

    // The thread that feeds a stream never waits for the pool to get round to the task:
    // with every pool thread taken (by work that ends only after the stream's digest is
    // there), the stream is still hashed and finished.
    void streamChecksumDoesNotWaitForABusyPool()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        // The blocking tasks hold references to both semaphores, so these must outlive the tasks.
        // The waitForDone() further down guarantees that before the function returns normally.
        QSemaphore release;
        QSemaphore started;
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            pool->start([&release, &started] {
                started.release();
                release.acquire();
            });
        }
        // Returns once each pool thread is inside a blocking task. Without it, the stream's own
        // task might still find a free thread and the case would prove nothing.
        started.acquire(threads);

        const QByteArray block(1024 * 1024, 'x');
        QByteArray all;
        StreamChecksum stream("SHA1");
        for (int i = 0; i < 40; ++i) {
            QVERIFY(stream.addData(block));
            all += block;
        }
        // The order matters: the digest has to be complete before release() frees the pool. If
        // finish() depended on a pool thread, the case would hang here.
        const QByteArray digest = stream.finish();
        release.release(threads);
        pool->waitForDone();
        QCOMPARE(digest, QCryptographicHash::hash(all, QCryptographicHash::Sha1).toHex());
    }

    // A stream abandoned half way (a download cancelled) leaves its task to end alone.
    void abandonedStreamChecksumIsSafe()
    {
        const QByteArray block(1024 * 1024, 'y');
        {
            StreamChecksum stream("SHA1");
            // The stream goes out of scope after 30 MiB without finish(), possibly with blocks
            // still queued. The pool is drained afterwards, so a crash in the leftover task would
            // surface in this case.
            for (int i = 0; i < 30; ++i)
                QVERIFY(stream.addData(block));
        }
        QThreadPool::globalInstance()->waitForDone();
        StreamChecksum unknown("CRC99");
        QVERIFY(!unknown.isValid());
        QVERIFY(!unknown.addData(block));
        QVERIFY(unknown.finish().isEmpty());
    }

    // A file hashed behind a reader (an upload) gives the file's digest when the reader
    // went through it from its start, in any pieces, reading some again; and no digest at
    // all when it skipped a part, stopped short or the file lost bytes meanwhile.
    void sequentialFileChecksum_data()
    {
        QTest::addColumn<QString>("reads"); // "offset+size,..." as the reader reports them
        QTest::addColumn<int>("truncateTo"); // the file's size once read; -1: it stays
        QTest::addColumn<bool>("digest");
        // The slot below builds its file with the same size expression, so the two must change
        // together. Here size is 5242897 and half is 2621448.
        const int size = 5 * 1024 * 1024 + 17;
        const int half = size / 2;
        auto range = [](qint64 offset, qint64 length) { return QStringLiteral("%1+%2").arg(offset).arg(length); };
        QTest::newRow("one read") << range(0, size) << -1 << true;
        QTest::newRow("small pieces") << (range(0, 1) + QLatin1Char(',') + range(1, 65535) + QLatin1Char(',') +
                                             range(65536, size - 65536))
                                      << -1 << true;
        // Two re-reads start again at 0. The third range ends at half + 10, so only its last 10
        // bytes are new, and the fourth continues exactly there up to the end.
        QTest::newRow("a body sent again")
            << (range(0, half) + QLatin1Char(',') + range(0, 100) + QLatin1Char(',') + range(0, half + 10) +
                   QLatin1Char(',') + range(half + 10, size - half - 10))
            << -1 << true;
        QTest::newRow("resumed after a part") << range(half, size - half) << -1 << false;
        // The ranges cover bytes 0 to 9 and then 11 onwards. The single missing byte 10 is enough
        // to lose the digest.
        QTest::newRow("a gap") << (range(0, 10) + QLatin1Char(',') + range(11, size - 11)) << -1 << false;
        QTest::newRow("stopped short") << range(0, size - 1) << -1 << false;
        QTest::newRow("file shrank") << range(0, size) << half << false;
    }

    void sequentialFileChecksum()
    {
        QFETCH(QString, reads);
        QFETCH(int, truncateTo);
        QFETCH(bool, digest);
        const int size = 5 * 1024 * 1024 + 17;
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char((i * 13 + i / 251) & 0xff);
        const QString path = writeFile(QStringLiteral("seq-") + QString::fromLatin1(QTest::currentDataTag()), data);

        SequentialFileChecksum stream(path, "SHA1");
        QVERIFY(stream.isIntact());
        // Bytes the reader read and lost from the file before the hashing gets to them.
        if (truncateTo >= 0)
            QVERIFY(QFile::resize(path, truncateTo));
        // Offers the ranges in the order listed, since their order is what the rows test. Only
        // offsets and lengths are passed on; the stream gets the bytes from the file itself.
        for (const QString &read : reads.split(QLatin1Char(','))) {
            const auto parts = read.split(QLatin1Char('+'));
            stream.offer(parts[0].toLongLong(), parts[1].toLongLong());
        }
        // The full size is passed in so that a reader that stopped early can be told from one that
        // finished: with one byte missing, the result has to be empty.
        const QByteArray result = stream.finish(size);
        if (digest) {
            QCOMPARE(result, QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
        } else {
            QVERIFY2(result.isEmpty(), "no digest unless every byte was read and hashed once");
        }
        QVERIFY(stream.finish(size).isEmpty()); // the stream has ended
    }

    void sequentialFileChecksumWithoutAFile()
    {
        SequentialFileChecksum missing(_dir.filePath(QStringLiteral("no such file")), "SHA1");
        QVERIFY(!missing.isIntact());
        // Offering to a stream that never opened its file must be harmless, so a reader need not
        // check isIntact() before each call.
        missing.offer(0, 10);
        QVERIFY(missing.finish(10).isEmpty());
        SequentialFileChecksum unknown(writeFile(QStringLiteral("seq-unknown"), "abc"), "CRC99");
        QVERIFY(!unknown.isIntact());
        // Even with zero bytes expected and none offered, an unknown type gives no digest, so
        // "nothing to hash" does not pass for success.
        QVERIFY(unknown.finish(0).isEmpty());
        {
            // Abandoned while its task may still hash: the task ends alone.
            SequentialFileChecksum abandoned(
                writeFile(QStringLiteral("seq-abandoned"), QByteArray(3 << 20, 'z')), "SHA1");
            // 3 << 20 is 3145728 bytes, the whole fixture, so the task has real work left when the
            // scope ends without finish().
            abandoned.offer(0, 3 << 20);
        }
        QThreadPool::globalInstance()->waitForDone();
    }

    // The switch is read once per process, so the check runs in a child process.
    void disablingComputationsKeepsThreadedJobs()
    {
        // The parent finds the variable unset, starts this same function in a child with both
        // switches set, and returns after checking its own state. The child finds the variable
        // set, skips this block and runs the rest, so it does not start another child.
        if (qEnvironmentVariableIsEmpty("TAMBERLY_DISABLE_CHECKSUM_COMPUTATIONS")) {
            QVERIFY(TestSupport::runTestFunctionInChild(QString::fromLatin1(QTest::currentTestFunction()),
                {{QStringLiteral("TAMBERLY_DISABLE_CHECKSUM_COMPUTATIONS"), QStringLiteral("1")},
                    {QStringLiteral("TAMBERLY_DISABLE_CHECKSUM_UPLOAD"), QStringLiteral("1")}}));
            QVERIFY(uploadChecksumEnabled());
            return;
        }
        QVERIFY(!uploadChecksumEnabled());
        const QString path = writeFile(QStringLiteral("disabled"), "abc");
        // With the switch on, the direct call returns nothing for a readable file and a known
        // type, while the threaded job on the same file still delivers its digest below.
        QVERIFY(ComputeChecksum::computeNow(path, "Adler32").isEmpty());
        ComputeChecksum job;
        job.setChecksumType("Adler32");
        QSignalSpy spy(&job, &ComputeChecksum::done);
        job.start(path);
        QVERIFY(spy.wait(30000));
        QCOMPARE(spy.at(0).at(1).toByteArray(), QByteArray("24d0127"));
    }
};

// Supplies a main() with a QCoreApplication, enough for the event loop that the signal cases need
// and without a display. The .moc include has to follow because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestChecksums)
#include "testchecksums.moc"
