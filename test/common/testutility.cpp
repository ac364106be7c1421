/*
 * Checks the helpers of Utility, the ASSERT and ENFORCE macros, and the Result and Optional types,
 * from conflict file names to URL joining. Qt Test runs the private slots in the order they are
 * declared, and a slot ending in _data first fills a table whose rows are then fed one by one to
 * the slot of the same name. Times are passed in as fixed UTC values wherever a result depends on
 * them, so the expected texts do not change with the day of the run. The slots share no members,
 * but some touch state of the whole process, such as the application name, and have to put it
 * back. The ENFORCE check needs a second process, so the program starts itself again with a single
 * slot selected.
 */
#include "asserts.h"
#include "dravikversion.h"
#include "result.h"
#include "utility.h"

#include <QtTest>

#include <limits>

using namespace TBK;

// A new table-driven check needs a pair of slots, x_data and x. The values streamed into a row
// must have the types and the order of the addColumn calls, and QFETCH finds a column by its name,
// so the variable and the column must be spelled alike.
class TestUtility : public QObject
{
    Q_OBJECT

private slots:
    void conflictFileName_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("expected");

        // Both markers spell out the time that conflictFileName passes in, 2 May 2024 13:45:06, as
        // "2024-05-02 134506". The time there and the texts here have to be changed together.
        const QString marker = QStringLiteral(" (conflicted copy 2024-05-02 134506)");
        const QString userMarker = QStringLiteral(" (conflicted copy user1 2024-05-02 134506)");
        QTest::newRow("extension") << "dir/report.pdf"
                                   << "user1"
                                   << "dir/report" + userMarker + ".pdf";
        QTest::newRow("no user") << "dir/report.pdf"
                                 << ""
                                 << "dir/report" + marker + ".pdf";
        QTest::newRow("no extension") << "file"
                                      << ""
                                      << "file" + marker;
        // A dot at the start of the last path component does not begin an extension. Otherwise
        // ".hidden" would have an empty base and the marker would land in front of the whole name.
        QTest::newRow("dot name") << ".hidden"
                                  << ""
                                  << ".hidden" + marker;
        QTest::newRow("dot name in folder") << "dir/.bashrc"
                                            << ""
                                            << "dir/.bashrc" + marker;
        // Only the part after the last dot counts as the extension, so "a.tar.gz" splits into
        // "a.tar" and ".gz".
        QTest::newRow("last extension only") << "a.tar.gz"
                                             << ""
                                             << "a.tar" + marker + ".gz";
        // The dot is looked for in the last component alone. A search over the whole path would
        // split "dir.v2/readme" inside the folder name and put the marker there.
        QTest::newRow("dot in folder name") << "dir.v2/readme"
                                            << ""
                                            << "dir.v2/readme" + marker;
        // Parentheses delimit the marker, so those in a user name are replaced by underscores:
        // "a(b)" becomes "a_b_". The characters in the next row, a slash and a colon, are dropped
        // instead, which turns "x/y:z" into "xyz".
        QTest::newRow("parentheses in user") << "a.txt"
                                             << "a(b)"
                                             << "a (conflicted copy a_b_ 2024-05-02 134506).txt";
        QTest::newRow("forbidden characters in user") << "a.txt"
                                                      << "x/y:z"
                                                      << "a (conflicted copy xyz 2024-05-02 134506).txt";
    }

    void conflictFileName()
    {
        QFETCH(QString, input);
        QFETCH(QString, user);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2024, 5, 2), QTime(13, 45, 6), Qt::UTC);
        const auto name = Utility::makeConflictFileName(input, time, user);
        QCOMPARE(name, expected);
        // Whatever name is made must also be recognised again: each row has to count as a conflict
        // file but not as a case clash, which has a marker of its own.
        QVERIFY(Utility::isConflictFile(name));
        QVERIFY(!Utility::isCaseClashConflictFile(name));
    }

    // A conflict copy's last name fits 255 bytes: the base gives way, whole characters at a
    // time, and the extension stays unless it alone leaves no room. Further copies of the
    // same second are numbered inside the marker, so that the base name is still found.
    void conflictFileNameFitsTheLimit_data()
    {
        // The expected lengths come from 255 bytes minus the marker minus the extension. With a
        // marker of 36 bytes and ".txt" that leaves 255 - 36 - 4 = 215 bytes for the base.
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("copy");
        QTest::addColumn<QString>("expected");

        const QString marker = QStringLiteral(" (conflicted copy 2024-05-02 134506)"); // 36 bytes
        const QString e2 = QString(QChar(0x00e9)); // 2 bytes in UTF-8
        const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80"); // 4 bytes, a surrogate pair
        // The boundary case: 215 + 36 + 4 is exactly 255, so nothing may be cut. The "d/" in front
        // is not counted.
        QTest::newRow("fits as it is") << "d/" + QString(215, 'a') + ".txt" << 1
                                       << "d/" + QString(215, 'a') + marker + ".txt";
        QTest::newRow("ASCII base shortened") << QString(250, 'a') + ".txt" << 1 << QString(215, 'a') + marker + ".txt";
        QTest::newRow("folder names are not counted") << QString(250, 'f') + "/" + QString(250, 'a') + ".txt" << 1
                                                      << QString(250, 'f') + "/" + QString(215, 'a') + marker + ".txt";
        // The input is 125 * 2 + 4 = 254 bytes. Of the 215 bytes left for the base only 214 can be
        // used, since 215 is odd, hence 107 characters and a name of 254 bytes.
        QTest::newRow("two-byte characters, not cut in half")
            << e2.repeated(125) + ".txt" << 1 << e2.repeated(107) + marker + ".txt";
        // 215 / 4 leaves room for 53 whole characters, 212 bytes. Each is two QChars, so a cut
        // counted in QChars could also split a surrogate pair.
        QTest::newRow("four-byte characters, not cut in half")
            << smile.repeated(62) + ".txt" << 1 << smile.repeated(53) + marker + ".txt";
        // Without an extension the base may take 255 - 36 = 219 bytes.
        QTest::newRow("no extension") << QString(255, 'a') << 1 << QString(219, 'a') + marker;
        // The extension here is a dot and 240 letters, 241 bytes, and with the marker that makes
        // 277, over the limit even with no base. The whole name is then cut like a base to 219
        // bytes and the marker goes at the very end.
        QTest::newRow("extension too long to keep")
            << "a." + QString(240, 'x') << 1 << QString("a." + QString(240, 'x')).left(219) + marker;
        QTest::newRow("second copy of the same second")
            << "a.txt" << 2 << "a (conflicted copy 2024-05-02 134506 2).txt";
        // The copy number adds a space and a digit to the marker, 38 bytes instead of 36, so the
        // base shrinks from 215 to 255 - 38 - 4 = 213.
        QTest::newRow("second copy, long name")
            << QString(250, 'a') + ".txt" << 2 << QString(213, 'a') + " (conflicted copy 2024-05-02 134506 2).txt";
    }

    void conflictFileNameFitsTheLimit()
    {
        QFETCH(QString, input);
        QFETCH(int, copy);
        QFETCH(QString, expected);
        const QDateTime time(QDate(2024, 5, 2), QTime(13, 45, 6), Qt::UTC);
        const QString name = Utility::makeConflictFileName(input, time, QString(), copy);
        QCOMPARE(name, expected);
        // The limit is on UTF-8 bytes of the last component. Comparing QString::size() would count
        // UTF-16 units and let the rows with accented letters pass at almost twice the length.
        QVERIFY(name.section(QLatin1Char('/'), -1).toUtf8().size() <= 255);
        QVERIFY(Utility::isConflictFile(name));
        // The same inputs also go through the case clash variant. Its marker has another length,
        // so just the limit and the recognition are checked, not an exact text.
        const QString clash = Utility::makeCaseClashConflictFileName(input, time, copy);
        QVERIFY2(clash.section(QLatin1Char('/'), -1).toUtf8().size() <= 255, qPrintable(clash));
        QVERIFY(Utility::isCaseClashConflictFile(clash));
        // The base name is looked up for the short numbered copy alone. Where the base was
        // shortened, the cut characters are gone and the full name cannot be found from the
        // pattern.
        if (copy == 2 && input == QLatin1String("a.txt"))
            QCOMPARE(Utility::conflictFileBaseNameFromPattern(name.toUtf8()), QByteArray("a.txt"));
    }

    // A case clash copy is a conflict file as well, so isConflictFile is true for both kinds and
    // isCaseClashConflictFile tells them apart. No base name is derived from its marker: the
    // lookup must come back empty.
    void caseClashFileName()
    {
        const QDateTime time(QDate(2024, 5, 2), QTime(13, 45, 6), Qt::UTC);
        const auto name = Utility::makeCaseClashConflictFileName(QStringLiteral("dir/Report.pdf"), time);
        QCOMPARE(name, QStringLiteral("dir/Report (case clash from 2024-05-02 134506).pdf"));
        QVERIFY(Utility::isCaseClashConflictFile(name));
        QVERIFY(Utility::isConflictFile(name));
        QVERIFY(Utility::conflictFileBaseNameFromPattern(name.toUtf8()).isEmpty());
    }

    void isConflictFile_data()
    {
        // Two markers are recognised, "_conflict-" and "(conflicted copy". They count only in the
        // last path component, so files inside a folder that is itself a conflict copy stay
        // ordinary files, and they are matched with regard to case.
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("conflict");
        QTest::newRow("plain") << "dir/file.txt" << false;
        QTest::newRow("old marker") << "a_conflict-20240502-134506.txt" << true;
        QTest::newRow("marker only in folder") << "x_conflict-y/file.txt" << false;
        QTest::newRow("copy marker only in folder") << "a (conflicted copy 2024)/b.txt" << false;
        QTest::newRow("case differs") << "a (Conflicted Copy 2024).txt" << false;
    }

    void isConflictFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, conflict);
        QCOMPARE(Utility::isConflictFile(name), conflict);
    }

    void ownTemporaryFileName_data()
    {
        // The accepted form is a leading dot, a name, ".~" and then one to eight lower-case
        // hexadecimal digits at the end of the last component. The rows "~0" and "~ffffffff" are
        // the two ends of that range; no digit, nine digits and "1A" lie just outside it.
        // Loosening the form would take in files of other programs, such as the backup and lock
        // files listed below.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("own");
        QTest::newRow("download temporary") << ".report.pdf.~1a2b3c" << true;
        QTest::newRow("in a folder") << "dir/.report.pdf.~0" << true;
        QTest::newRow("absolute") << "/home/u/Sync/dir/.a.~ffffffff" << true;
        QTest::newRow("not hidden") << "report.pdf.~1a2b" << false;
        QTest::newRow("nine digits") << ".a.~123456789" << false;
        QTest::newRow("upper-case digits") << ".a.~1A" << false;
        QTest::newRow("no digits") << ".a.~" << false;
        QTest::newRow("an editor's backup") << ".a.txt~" << false;
        QTest::newRow("an office lock file") << ".~lock.a.odt#" << false;
        QTest::newRow("only the folder has the form") << ".a.~1f/file.txt" << false;
    }
    void ownTemporaryFileName()
    {
        QFETCH(QString, path);
        QFETCH(bool, own);
        QCOMPARE(Utility::isOwnTemporaryFileName(path), own);
    }

    void conflictBaseName_data()
    {
        // The inverse of making the name: the marker is cut out and what follows it is joined to
        // what precedes it, with the folder kept. A name without a marker gives an empty result,
        // which callers can tell from a found base.
        QTest::addColumn<QByteArray>("conflict");
        QTest::addColumn<QByteArray>("base");
        QTest::newRow("copy marker") << QByteArray("a (conflicted copy user1 2024-05-02 134506).txt")
                                     << QByteArray("a.txt");
        QTest::newRow("old marker") << QByteArray("a_conflict-20240502-134506.txt") << QByteArray("a.txt");
        QTest::newRow("in folder") << QByteArray("d/a (conflicted copy 2024-05-02 134506).txt")
                                   << QByteArray("d/a.txt");
        // Nothing follows the marker here, so the ".b" belongs to the base and the result is
        // "a.b". The extension must be sought after the marker, not at the last dot before it.
        QTest::newRow("no extension, dot before marker")
            << QByteArray("a.b (conflicted copy 2024-05-02 134506)") << QByteArray("a.b");
        QTest::newRow("no marker") << QByteArray("a.txt") << QByteArray();
    }

    void conflictBaseName()
    {
        QFETCH(QByteArray, conflict);
        QFETCH(QByteArray, base);
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(conflict), base);
    }

    void octetsToString_data()
    {
        // Units are steps of 1024. KB are shown as whole numbers, so 1536 bytes, 1.5 KB, become "2
        // KB", while from MB up one decimal is shown if it is not zero: 3 << 19 bytes are 1.5 *
        // 2^20, "1.5 MB".
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("bytes") << qint64(512) << "512 B";
        QTest::newRow("one KB") << qint64(1024) << "1 KB";
        QTest::newRow("KB rounded half up") << qint64(1536) << "2 KB";
        QTest::newRow("one MB") << (qint64(1) << 20) << "1 MB";
        QTest::newRow("MB with fraction") << (qint64(3) << 19) << "1.5 MB";
        QTest::newRow("ten MB") << qint64(10) * (1 << 20) << "10 MB";
        // 9.96 rounds to 10.0 at one decimal, and the zero decimal must be dropped after that
        // rounding, giving "10 GB" and not "10.0 GB".
        QTest::newRow("just below ten GB rounds") << qint64(9.96 * (1ll << 30)) << "10 GB";
        QTest::newRow("TB") << (qint64(2) << 40) << "2 TB";
        // Negative counts (a shrinking total) read like positive ones with a sign.
        QTest::newRow("minus five bytes") << qint64(-5) << "-5 B";
        QTest::newRow("minus one byte") << qint64(-1) << "-1 B";
        QTest::newRow("minus KB rounded") << qint64(-1536) << "-2 KB";
        QTest::newRow("minus MB with fraction") << -(qint64(3) << 19) << "-1.5 MB";
        QTest::newRow("minus ten GB") << -qint64(10) * (qint64(1) << 30) << "-10 GB";
        // -2^63 divided by 2^40 is -2^23, that is -8,388,608. The positive counterpart of this
        // value does not fit in qint64, so a plain negation before formatting would overflow.
        QTest::newRow("most negative") << std::numeric_limits<qint64>::min() << "-8,388,608 TB";
    }

    void octetsToString()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(Utility::octetsToString(bytes), text);
    }

    void durations_data()
    {
        // Column "one" is the text with a single unit, rounded, and "two" the text with up to two
        // units, cut off. 90000 ms is 1.5 minutes: "2 minute(s)" in the first, "1 minute(s) 30
        // second(s)" in the second. A second unit of zero is left out, and 999 ms is not rounded
        // up to a second in either.
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        // The type matters in the year row: 365 * 24 * 3,600,000 is 31,536,000,000, too large for
        // 32 bits, and the product becomes 64-bit as soon as hour takes part.
        const quint64 hour = 3600 * 1000;
        QTest::newRow("zero") << quint64(0) << "0 second(s)"
                              << "0 second(s)";
        QTest::newRow("below a second") << quint64(999) << "0 second(s)"
                                        << "0 second(s)";
        QTest::newRow("seconds rounded") << quint64(1500) << "2 second(s)"
                                         << "1 second(s)";
        QTest::newRow("90 seconds") << quint64(90000) << "2 minute(s)"
                                    << "1 minute(s) 30 second(s)";
        QTest::newRow("hour and minute") << quint64(3660000) << "1 hour(s)"
                                         << "1 hour(s) 1 minute(s)";
        QTest::newRow("two hours") << 2 * hour << "2 hour(s)"
                                   << "2 hour(s)";
        QTest::newRow("one year") << 365 * 24 * hour << "1 year(s)"
                                  << "1 year(s)";
    }

    void durations()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void timeAgo_data()
    {
        // Up to 4 seconds read as "now"; from 5 seconds on at least one minute is shown. Minutes
        // are rounded, 90 seconds giving "2m", and 59 minutes 50 seconds stay in minutes as "60m"
        // because the hour is not yet full. A moment even one second ahead is reported as the
        // future.
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("4 s") << qint64(4) << "now";
        QTest::newRow("5 s") << qint64(5) << "1m";
        QTest::newRow("29 s") << qint64(29) << "1m";
        QTest::newRow("30 s") << qint64(30) << "1m";
        QTest::newRow("90 s") << qint64(90) << "2m";
        QTest::newRow("59 min 50 s") << qint64(59 * 60 + 50) << "60m";
        QTest::newRow("2 h") << qint64(2 * 3600 + 59) << "2h";
        QTest::newRow("future") << qint64(-1) << "in the future";
        QTest::newRow("two days") << qint64(2 * 24 * 3600) << "2d";
    }

    void timeAgo()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        // One in the afternoon keeps the hour rows on the same calendar day. With a time shortly
        // after midnight, the "2 h" row would reach back into the previous day and be counted in
        // days.
        const QDateTime now(QDate(2024, 5, 2), QTime(13, 0, 0), Qt::UTC);
        QCOMPARE(Utility::timeAgoInWords(now.addSecs(-secondsAgo), now), text);
    }

    // Dates in other time zones are compared as the same moments in UTC.
    void timeAgoComparesInUtc_data()
    {
        // The event is 30 minutes before now in each row. The offsets are chosen so that the two
        // local dates differ: 11:30 UTC at 13 hours west is 22:30 on 1 May, while now is 12:00 on
        // 2 May. Counting days on the local dates would give "1d" or a date in the future.
        QTest::addColumn<int>("eventOffsetSeconds");
        QTest::addColumn<int>("nowOffsetSeconds");
        QTest::newRow("event far west") << -13 * 3600 << 0;
        QTest::newRow("event far east") << 14 * 3600 << 0;
        QTest::newRow("now far east") << 0 << 14 * 3600;
        QTest::newRow("both apart") << -10 * 3600 << 12 * 3600;
    }
    void timeAgoComparesInUtc()
    {
        QFETCH(int, eventOffsetSeconds);
        QFETCH(int, nowOffsetSeconds);
        const QDateTime nowUtc(QDate(2024, 5, 2), QTime(12, 0, 0), Qt::UTC);
        // toOffsetFromUtc keeps the moment and changes just its local date and time, so the true
        // distance remains 30 minutes whatever the offset.
        const QDateTime event = nowUtc.addSecs(-30 * 60).toOffsetFromUtc(eventOffsetSeconds);
        const QDateTime now = nowUtc.toOffsetFromUtc(nowOffsetSeconds);
        QCOMPARE(Utility::timeAgoInWords(event, now), QStringLiteral("30m"));
    }

    void timeAgoCountsCalendarDays()
    {
        // One minute across midnight is a day, not a minute.
        const QDateTime now(QDate(2024, 5, 2), QTime(0, 0, 30), Qt::UTC);
        // 60 seconds before 00:00:30 is 23:59:30 on 1 May. The dates differ by one, and that
        // decides the unit before the minutes are looked at.
        QCOMPARE(Utility::timeAgoInWords(now.addSecs(-60), now), QStringLiteral("1d"));
    }

    void compactFormatDouble()
    {
        // The second argument is the largest number of decimals. Trailing zeros after the point
        // are removed together with a bare point, but the zero of "10" must survive, and without a
        // unit no space is left at the end.
        QCOMPARE(Utility::compactFormatDouble(2.5, 2, QStringLiteral("MB")), QStringLiteral("2.5 MB"));
        QCOMPARE(Utility::compactFormatDouble(3.0, 2, QStringLiteral("MB")), QStringLiteral("3 MB"));
        QCOMPARE(Utility::compactFormatDouble(10.0, 1), QStringLiteral("10"));
    }

    void formatFingerprint()
    {
        // Digits are grouped in pairs, joined by a space or, with the flag set, by a colon, and
        // keep their case. A last digit without a partner is dropped: the seven characters
        // "a1B2c3d" give three pairs.
        QCOMPARE(Utility::formatFingerprint("a1B2c3", false), QStringLiteral("a1 B2 c3"));
        QCOMPARE(Utility::formatFingerprint("a1B2c3d", true), QStringLiteral("a1:B2:c3"));
    }

    void concatUrlPath_data()
    {
        // Base and appended path meet at exactly one slash, whichever side brings it. The base's
        // own query does not survive, even if nothing is appended.
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("append");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both slashes") << "http://127.0.0.1/remote.php/dav/"
                                      << "/files"
                                      << "http://127.0.0.1/remote.php/dav/files";
        QTest::newRow("no slash") << "http://127.0.0.1/a"
                                  << "b"
                                  << "http://127.0.0.1/a/b";
        QTest::newRow("one slash") << "http://127.0.0.1/a/"
                                   << "b"
                                   << "http://127.0.0.1/a/b";
        QTest::newRow("empty append drops query") << "http://127.0.0.1/a?x=1"
                                                  << ""
                                                  << "http://127.0.0.1/a";
        // The appended path is plain text, not yet encoded. Left as they are, "#" and "?" would
        // begin a fragment and a query, and "%" an escape, so all three are encoded.
        QTest::newRow("special characters encoded") << "http://127.0.0.1/dav"
                                                    << "a b#c?d%"
                                                    << "http://127.0.0.1/dav/a%20b%23c%3Fd%25";
        // The base is already encoded and must stay so: decoding its %2F would turn one folder
        // name into two path levels.
        QTest::newRow("encoded slash of the base kept") << "http://127.0.0.1/files/a%2Fb/"
                                                        << "c d"
                                                        << "http://127.0.0.1/files/a%2Fb/c%20d";
    }

    void concatUrlPathSegment_data()
    {
        // Unlike concatUrlPath, the text is one single path segment, so a slash in it is encoded
        // instead of opening a new level. A "%2F" in the input is literal text as well and becomes
        // "%252F".
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("expected"); // empty: no URL
        QTest::newRow("plain") << "alice"
                               << "http://127.0.0.1/files/alice";
        QTest::newRow("slash") << "a/b"
                               << "http://127.0.0.1/files/a%2Fb";
        QTest::newRow("encoded slash") << "a%2Fb"
                                       << "http://127.0.0.1/files/a%252Fb";
        QTest::newRow("climbing") << "../x?y#z"
                                  << "http://127.0.0.1/files/..%2Fx%3Fy%23z";
        QTest::newRow("at sign kept") << "a@b"
                                      << "http://127.0.0.1/files/a@b";
        QTest::newRow("dots inside") << "..."
                                     << "http://127.0.0.1/files/...";
        // "." and ".." have a meaning of their own in URL paths and contain nothing that encoding
        // would change, so they would resolve to the base or its parent. They are refused with an
        // empty URL, while "..." is an ordinary name.
        QTest::newRow("parent") << ".."
                                << "";
        QTest::newRow("current") << "."
                                 << "";
        QTest::newRow("empty") << ""
                               << "";
    }

    void concatUrlPathSegment()
    {
        QFETCH(QString, segment);
        QFETCH(QString, expected);
        const auto url = Utility::concatUrlPathSegment(QUrl(QStringLiteral("http://127.0.0.1/files")), segment);
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
    }

    void concatUrlPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, append);
        QFETCH(QString, expected);
        // The fully encoded form is needed for the comparison. The default form of QUrl::toString
        // shows some escapes decoded, %20 as a space for instance, and would hide a difference.
        QCOMPARE(Utility::concatUrlPath(QUrl(base), append).toString(QUrl::FullyEncoded), expected);
    }

    void concatUrlPathSetsQuery()
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
        // The given query replaces the one in the base, it is not merged with it: "old=1" must be
        // gone.
        const auto url = Utility::concatUrlPath(QUrl(QStringLiteral("http://127.0.0.1/ocs?old=1")), "v1", query);
        QCOMPARE(url.toString(), QStringLiteral("http://127.0.0.1/ocs/v1?format=json"));
    }

    void slashHelpers_data()
    {
        // The two adding helpers append or prepend a slash only if there is none, so an empty path
        // becomes "/". The two removing helpers take away one slash at most, "//a//" becoming
        // "//a/", and leave a lone "/" alone, as it would otherwise turn into an empty path.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("trailing");
        QTest::addColumn<QString>("leading");
        QTest::addColumn<QString>("noTrailing");
        QTest::addColumn<QString>("noLeading");
        QTest::newRow("empty") << ""
                               << "/"
                               << "/"
                               << ""
                               << "";
        QTest::newRow("root") << "/"
                              << "/"
                              << "/"
                              << "/"
                              << "/";
        QTest::newRow("plain") << "a"
                               << "a/"
                               << "/a"
                               << "a"
                               << "a";
        QTest::newRow("double slashes") << "//a//"
                                        << "//a//"
                                        << "//a//"
                                        << "//a/"
                                        << "/a//";
    }

    void slashHelpers()
    {
        QFETCH(QString, path);
        QFETCH(QString, trailing);
        QFETCH(QString, leading);
        QFETCH(QString, noTrailing);
        QFETCH(QString, noLeading);
        QCOMPARE(Utility::trailingSlashPath(path), trailing);
        QCOMPARE(Utility::leadingSlashPath(path), leading);
        QCOMPARE(Utility::noTrailingSlashPath(path), noTrailing);
        QCOMPARE(Utility::noLeadingSlashPath(path), noLeading);
    }

    // Where an account's credentials may go: its own origin, or that server moved to TLS.
    void accountOrigin_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("url");
        // "own" includes the move to TLS, so a row with "upgrade" true needs "own" true too. A
        // port that is not given counts as the default of its scheme, and the case of the host
        // name does not matter.
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("upgrade");
        QTest::newRow("same origin") << "https://cloud.example/"
                                     << "https://CLOUD.example:443/x" << true << false;
        QTest::newRow("http to https on the default ports") << "http://cloud.example/"
                                                            << "https://cloud.example/x" << true << true;
        QTest::newRow("http:80 to https:443") << "http://cloud.example:80/"
                                              << "https://cloud.example:443/" << true << true;
        // An upgrade is accepted in two forms, from port 80 to port 443 or with the port number
        // unchanged. Any other change of port may lead to a different server on the same host, as
        // in the next two rows.
        QTest::newRow("http to https on the same port") << "http://cloud.example:8080/"
                                                        << "https://cloud.example:8080/" << true << true;
        QTest::newRow("http to https on another port") << "http://cloud.example:8080/"
                                                       << "https://cloud.example:8443/" << false << false;
        QTest::newRow("http default to https on another port") << "http://cloud.example/"
                                                               << "https://cloud.example:8443/" << false << false;
        QTest::newRow("http to https on another host") << "http://cloud.example/"
                                                       << "https://evil.example/" << false << false;
        QTest::newRow("https to http") << "https://cloud.example/"
                                       << "http://cloud.example/" << false << false;
        QTest::newRow("http to another port") << "http://cloud.example/"
                                              << "http://cloud.example:8080/" << false << false;
        QTest::newRow("http to ftp") << "http://cloud.example/"
                                     << "ftp://cloud.example/" << false << false;
    }

    void accountOrigin()
    {
        QFETCH(QString, account);
        QFETCH(QString, url);
        // QTEST compares with the column named in its second argument, so these columns need no
        // QFETCH; renaming one means changing the string here.
        QTEST(Utility::isAccountOrigin(QUrl(account), QUrl(url)), "own");
        QTEST(Utility::isHttpsUpgradeOf(QUrl(account), QUrl(url)), "upgrade");
    }

    void syncRootRelative_data()
    {
        // The root is cut off together with the slashes at both ends, and may be given with or
        // without its own trailing slash. A path that does not lie below the root comes back
        // unchanged, which includes a root that differs only in case.
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("relative");
        QTest::newRow("root is slash") << "/a/b/"
                                       << "/"
                                       << "a/b";
        QTest::newRow("root is empty") << "/a/b"
                                       << ""
                                       << "a/b";
        QTest::newRow("below root") << "/Sync/a/b/"
                                    << "/Sync"
                                    << "a/b";
        QTest::newRow("root with slash") << "/Sync/a"
                                         << "/Sync/"
                                         << "a";
        QTest::newRow("outside root") << "/Other/a"
                                      << "/Sync"
                                      << "/Other/a";
        QTest::newRow("case differs") << "/sync/a"
                                      << "/Sync"
                                      << "/sync/a";
    }

    void syncRootRelative()
    {
        QFETCH(QString, full);
        QFETCH(QString, root);
        QFETCH(QString, relative);
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative(full, root), relative);
    }

    void partitionRoot_data()
    {
        // True for one letter and a colon, optionally followed by one slash or backslash. Letters
        // beyond ASCII count, digits do not, and anything after the slash makes it an ordinary
        // path.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isRoot");
        QTest::newRow("C:") << "C:" << true;
        QTest::newRow("C:/") << "C:/" << true;
        QTest::newRow("C:\\") << "C:\\" << true;
        QTest::newRow("unicode letter") << QString::fromUtf8("Ä:") << true;
        QTest::newRow("digit") << "1:" << false;
        QTest::newRow("C:/a") << "C:/a" << false;
        QTest::newRow("slash") << "/" << false;
    }

    void partitionRoot()
    {
        QFETCH(QString, path);
        QFETCH(bool, isRoot);
        QCOMPARE(Utility::isPathWindowsRarozPartitionRoot(path), isRoot);
    }

    void fileNamesEqual()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Folder")));
        const auto folder = dir.filePath(QStringLiteral("Folder"));
        // The "./" makes the two strings differ while they name the same folder, so a plain
        // comparison of the strings would fail here.
        QVERIFY(Utility::fileNamesEqual(folder, dir.path() + QStringLiteral("/./Folder")));
        // Both arguments are the same text, yet the result must be false: a path that does not
        // exist is not equal to anything, not even to itself.
        QVERIFY(
            !Utility::fileNamesEqual(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("missing"))));
        // Case-sensitive unless case preservation is switched on.
        QCOMPARE(Utility::fileNamesEqual(folder, dir.filePath(QStringLiteral("folder"))), false);
    }

    // Run as separate tests with TAMBERLY_TEST_CASE_PRESERVING set in their environment;
    // the flag is read once at load time.
    void casePreservingFlag()
    {
        // In an ordinary run this variable is not set and the flag must be off. The separate runs
        // say with "1" that it must be on, and with any other text that it must be off. Setting
        // the variables from inside the test would come too late for the flag.
        const auto expected = qEnvironmentVariable("DRAVIK_EXPECT_CASE_PRESERVING");
        if (expected.isEmpty())
            QCOMPARE(Utility::fsCasePreserving(), false);
        else
            QCOMPARE(Utility::fsCasePreserving(), expected == QLatin1String("1"));
    }

    void sanitizeForFileName()
    {
        // A different character to be removed stands between each two letters, among them a tab, a
        // zero-width space and DEL, so a missing removal shows where it happened. The letters
        // after \x200B and \x7F must not be hexadecimal digits, or the compiler would read them as
        // part of the escape.
        const QString input = QStringLiteral("a/b?c<d>e\\f:g*h|i\"j\tk\x200Bl\x7Fm") + QString::fromUtf8("ü😀");
        QCOMPARE(Utility::sanitizeForFileName(input), QStringLiteral("abcdefghijklm") + QString::fromUtf8("ü😀"));
    }

    void sortFilenames()
    {
        // Plain string order would give "File2", "file1", "file10". The expected order ignores
        // case and compares runs of digits as numbers, 2 before 10.
        QStringList names {QStringLiteral("file10"), QStringLiteral("File2"), QStringLiteral("file1")};
        Utility::sortFilenames(names);
        QCOMPARE(names, (QStringList {QStringLiteral("file1"), QStringLiteral("File2"), QStringLiteral("file10")}));
    }

    void normalizeEtag_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("normalised");
        QTest::newRow("quoted gzip") << QByteArray("\"abc-gzip\"") << QByteArray("abc");
        QTest::newRow("bare gzip") << QByteArray("abc-gzip") << QByteArray("abc");
        QTest::newRow("quoted") << QByteArray("\"abc\"") << QByteArray("abc");
        QTest::newRow("bare") << QByteArray("abc") << QByteArray("abc");
        // The one character is both the first and the last. Quotes may be taken off only where
        // there are two of them, so it has to stay.
        QTest::newRow("single quote character") << QByteArray("\"") << QByteArray("\"");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void normalizeEtag()
    {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, normalised);
        QCOMPARE(Utility::normalizeEtag(etag), normalised);
    }

    void userAgent()
    {
        const auto agent = QString::fromLatin1(Utility::userAgentString());
        // The version macro is a string literal and is joined with its neighbours by the compiler,
        // so the expected text follows the version header.
        QVERIFY2(agent.startsWith(QStringLiteral("Mozilla/5.0 (Linux) Kestrune/" DRAVIK_VERSION_STRING " (")),
            qPrintable(agent));
        QVERIFY(agent.contains(QStringLiteral("ClientArchitecture: ") + QSysInfo::buildCpuArchitecture()));
        QVERIFY(agent.endsWith(QStringLiteral("OsArchitecture: ") + QSysInfo::currentCpuArchitecture() + ')'));

        // An application name holding a placeholder is not substituted again.
        const auto oldName = QCoreApplication::applicationName();
        // QString::arg fills the lowest numbered placeholder in the text it is called on. With
        // chained calls, a "%4" that came in with the name would be filled by a later argument,
        // and the text would no longer hold the name as set.
        QCoreApplication::setApplicationName(QStringLiteral("app %4"));
        const auto withPlaceholder = QString::fromLatin1(Utility::userAgentString());
        // Restored before the check, since a failing QVERIFY2 returns from the slot at once and
        // later slots would run under the changed name.
        QCoreApplication::setApplicationName(oldName);
        QVERIFY2(withPlaceholder.contains(QStringLiteral("(app %4, ")), qPrintable(withPlaceholder));

        QCOMPARE(Utility::friendlyUserAgentString(),
            (QSysInfo::machineHostName() + QStringLiteral(" (Desktop Client - Linux)")).toUtf8());
    }

    void sizeConversionClamps()
    {
        // The argument is taken by reference and clamped along with the result, so big has to be
        // set again before the second conversion. The value 2^33 is above both limits and needs a
        // size_t of 64 bits.
        size_t big = size_t(1) << 33;
        QCOMPARE(Utility::convertSizeToInt(big), 2147483647);
        QCOMPARE(big, size_t(2147483647));
        big = size_t(1) << 33;
        QCOMPARE(Utility::convertSizeToUint(big), 4294967295u);
        QCOMPARE(big, size_t(4294967295u));
        size_t small = 42;
        QCOMPARE(Utility::convertSizeToInt(small), 42);
    }

    void timeConversions()
    {
        // 4102444800 does not fit in a signed 32-bit number, so a narrowing to int on the way
        // would show. In the other direction, 1999 ms must be cut to 1 second and not rounded to
        // 2.
        QCOMPARE(Utility::qDateTimeFromTime_t(4102444800).toUTC(), QDateTime(QDate(2100, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(Utility::qDateTimeToTime_t(QDateTime::fromMSecsSinceEpoch(1999)), qint64(1));
    }

    void randomHelpers()
    {
        for (int i = 0; i < 1000; ++i) {
            const int r = Utility::rand();
            // The upper bound is inclusive and is 32766, not 32767. A thousand draws can catch a
            // wrong range but do not prove the right one.
            QVERIFY(r >= 0 && r <= 32766);
        }
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto file = dir.filePath(QStringLiteral("random"));
        QVERIFY(Utility::writeRandomFile(file, 100));
        QCOMPARE(QFileInfo(file).size(), qint64(100));
        // The folder "missing" does not exist and is not created, so opening the file fails, and
        // that has to be reported as false.
        QVERIFY(!Utility::writeRandomFile(dir.filePath(QStringLiteral("missing/random")), 10));
    }

    void stopWatch()
    {
        Utility::StopWatch watch;
        QVERIFY(watch.startTime().isNull());
        QCOMPARE(watch.durationOfLap(QStringLiteral("unknown")), quint64(0));
        QVERIFY(watch.timeOfLap(QStringLiteral("unknown")).isNull());

        // A lap on a watch that is not running starts it.
        watch.addLapTime(QStringLiteral("first"));
        QVERIFY(watch.startTime().isValid());
        // The lap can measure 0 ms when both calls fall into the same millisecond. QTRY_VERIFY
        // evaluates the call again until it returns more than zero, so the lap "second" may be set
        // several times under the same name.
        QTRY_VERIFY(watch.addLapTime(QStringLiteral("second")) > 0);
        const auto second = watch.durationOfLap(QStringLiteral("second"));
        QVERIFY(second > 0);
        // The time of a lap is the start time plus its duration, both counted from the start of
        // the watch and not from the lap before.
        QCOMPARE(watch.timeOfLap(QStringLiteral("second")), watch.startTime().addMSecs(qint64(second)));

        const Utility::StopWatch copy = watch;
        QCOMPARE(copy.durationOfLap(QStringLiteral("second")), second);

        const auto total = watch.stop();
        QVERIFY(total >= second);
        // Stopping records the total as a lap under this reserved name, which a caller should
        // therefore not use for a lap of its own.
        QCOMPARE(watch.durationOfLap(QStringLiteral("_STOPWATCH_END")), total);

        watch.reset();
        // After a reset the start time is the epoch, a valid date, whereas a new watch has a null
        // one. A test for isNull() does not recognise a watch that was reset.
        QCOMPARE(watch.startTime(), QDateTime::fromMSecsSinceEpoch(0));
        QCOMPARE(watch.durationOfLap(QStringLiteral("second")), quint64(0));
    }

    void assertCarriesOn()
    {
        // The expected message must be announced before ASSERT runs, and the test fails if it does
        // not arrive. The pattern holds the text of the condition and the name of this source
        // file, so a change to either has to be made here as well.
        QTest::ignoreMessage(QtCriticalMsg,
            QRegularExpression(QStringLiteral("^ASSERT: \"1 == 2\" in file .*testutility\\.cpp, line \\d+$")));
        bool reached = false;
        ASSERT(1 == 2);
        reached = true;
        QVERIFY(reached);
    }

    // Started by enforceEndsTheProcess in a process of its own.
    void enforceChild()
    {
        // In a normal run of all slots the variable is absent and the slot is skipped; without
        // this check the next line would end the whole test program.
        if (qEnvironmentVariableIsEmpty("DRAVIK_ENFORCE_CHILD"))
            QSKIP("only runs as a child of enforceEndsTheProcess");
        ENFORCE(1 == 2, "journal would be corrupted");
        // Reached only if ENFORCE returns. The parent searches the output for this text, so the
        // two strings must stay the same.
        qInfo("still running");
    }

    void enforceEndsTheProcess()
    {
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DRAVIK_ENFORCE_CHILD"), QStringLiteral("1"));
        // Keeps Qt Test in the child from collecting a stack trace with a debugger when it
        // crashes, which can take long and fills the output.
        env.insert(QStringLiteral("QTEST_DISABLE_STACK_DUMP"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // Naming the slot as an argument makes the child run just that one, so it does not come
        // back here and start further processes.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("enforceChild")});
        QVERIFY(child.waitForFinished(120 * 1000));
        // The child must be ended by a signal. A test that merely failed would leave with an exit
        // code and count as a normal exit.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Both channels are read because the message may appear on either, depending on where the
        // test log and the message handler write.
        const auto output = QString::fromLocal8Bit(child.readAllStandardOutput() + child.readAllStandardError());
        QVERIFY2(
            output.contains(QRegularExpression(QStringLiteral("ENFORCE: \"1 == 2\" in file .*testutility\\.cpp, line "
                                                              "\\d+ with message: journal would be corrupted"))),
            qPrintable(output));
        QVERIFY(!output.contains(QStringLiteral("still running")));
    }

    void resultHoldsValueOrError()
    {
        Result<int, QString> value(42);
        QVERIFY(value);
        QCOMPARE(*value, 42);
        // The type of the argument decides between value and error, here QString for the error. In
        // text below the roles are swapped, so the same QString type is then the value.
        Result<int, QString> error(QStringLiteral("failed"));
        QVERIFY(!error);
        QCOMPARE(error.error(), QStringLiteral("failed"));

        // The assignment has to switch the object from holding an error to holding a value, ending
        // the QString in it and not just overwriting it.
        error = value;
        QVERIFY(error);
        QCOMPARE(error.get(), 42);

        Result<QString, int> text(QStringLiteral("x"));
        const Result<QString, int> moved(std::move(text));
        QCOMPARE(*moved, QStringLiteral("x"));

        // With no value to hold, a default-constructed Result<void, ...> means success, whereas a
        // default-constructed Optional further down is empty and tests false.
        Result<void, QString> ok;
        QVERIFY(ok);
        Result<void, QString> failed(QStringLiteral("no"));
        QVERIFY(!failed);
        QCOMPARE(failed.error(), QStringLiteral("no"));

        Optional<int> nothing;
        QVERIFY(!nothing);
        Optional<int> something(3);
        QVERIFY(something);
        QCOMPARE(*something, 3);
    }

    void containedRelativePaths_data()
    {
        // The path is split at the slashes, and each component must be non-empty and neither "."
        // nor "..". A leading, doubled or trailing slash gives an empty component and is refused
        // for that reason; dots within a longer name, as in "a..b/..c", are fine.
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("contained");
        QTest::newRow("file") << QStringLiteral("a.txt") << true;
        QTest::newRow("nested") << QStringLiteral("dir/sub/a.txt") << true;
        QTest::newRow("dots inside a name") << QStringLiteral("a..b/..c") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
        QTest::newRow("parent") << QStringLiteral("../a") << false;
        // Looking at the start of the path is not enough: this one begins inside "dir" and then
        // climbs above where it started.
        QTest::newRow("parent in the middle") << QStringLiteral("dir/../../a") << false;
        QTest::newRow("current") << QStringLiteral("./a") << false;
        QTest::newRow("empty component") << QStringLiteral("dir//a") << false;
        QTest::newRow("trailing slash") << QStringLiteral("dir/") << false;
    }
    void containedRelativePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, contained);
        QCOMPARE(Utility::isContainedRelativePath(path), contained);
    }
};

// Creates a QCoreApplication without a GUI, from which enforceEndsTheProcess takes the path of
// this program. The moc output is included after it because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestUtility)
#include "testutility.moc"
