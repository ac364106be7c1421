// Which names a server takes for one, as one run learns it: letter class by letter class,
// from the server's answers and listings, never from evidence about other letters.

#include "account/servercase.h"

#include <QTest>

using namespace TBK;

class TestServerCase : public QObject
{
    Q_OBJECT

private slots:
    void namesTakenForOne_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("asciiFolded");
        QTest::addColumn<bool>("othersFolded"); // every class beyond ASCII that a and b differ in
        QTest::addColumn<bool>("oneItem");

        const auto u = [](const char *utf8) { return QString::fromUtf8(utf8); };
        // A server that folds ASCII letters only.
        QTest::newRow("ASCII letters, folded") << u("a.txt") << u("A.TXT") << true << false << true;
        QTest::newRow("umlaut, ASCII folded only") << u("ä.txt") << u("Ä.txt") << true << false << false;
        QTest::newRow("sharp s, ASCII folded only") << u("ß.md") << u("ẞ.md") << true << false << false;
        QTest::newRow("dotless i, ASCII folded only") << u("ı.md") << u("I.md") << true << false << false;
        QTest::newRow("dotted capital I, ASCII folded only") << u("İ.md") << u("i.md") << true << false << false;
        QTest::newRow("umlaut and ASCII, ASCII folded only") << u("äb") << u("ÄB") << true << false << false;
        // The Kelvin sign folds to an ASCII letter under Unicode rules: it is not an ASCII letter.
        QTest::newRow("Kelvin sign, ASCII folded only") << u("\u212A.txt") << u("k.txt") << true << false << false;
        QTest::newRow("decomposed umlaut, ASCII folded only")
            << u("A\u0308.txt") << u("a\u0308.txt") << true << false << true;
        // A server that folds every letter.
        QTest::newRow("umlaut, all folded") << u("ä.txt") << u("Ä.txt") << true << true << true;
        QTest::newRow("sharp s, all folded") << u("ß.md") << u("ẞ.md") << true << true << true;
        QTest::newRow("dotless i, all folded") << u("ı.md") << u("I.md") << true << true << true;
        QTest::newRow("umlaut and ASCII, all folded") << u("äb") << u("ÄB") << true << true << true;
        QTest::newRow("Kelvin sign, all folded") << u("\u212A.txt") << u("K.txt") << true << true << true;
        QTest::newRow("final sigma, all folded") << u("ς.md") << u("Σ.md") << true << true << true;
        QTest::newRow("title case, all folded") << u("ǅ.md") << u("ǆ.md") << true << true << true;
        // Case folding does not compose: a decomposed letter is another name.
        QTest::newRow("decomposed and precomposed umlaut, all folded")
            << u("A\u0308.txt") << u("ä.txt") << true << true << false;
        // A server that tells case apart.
        QTest::newRow("ASCII letters, told apart") << u("a.txt") << u("A.TXT") << false << false << false;
        // Not the same name in other case.
        QTest::newRow("other letters") << u("a.txt") << u("b.txt") << true << true << false;
        QTest::newRow("umlaut and its base letter") << u("ä.txt") << u("a.txt") << true << true << false;
    }

    void namesTakenForOne()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, asciiFolded);
        QFETCH(bool, othersFolded);
        QFETCH(bool, oneItem);

        ServerCase known;
        const auto classes = ServerCase::classesBetween(a, b);
        known.learn(ServerCase::asciiLetters, asciiFolded);
        for (const char32_t letters : classes) {
            if (letters != ServerCase::asciiLetters && asciiFolded)
                known.learn(letters, othersFolded);
        }
        QCOMPARE(known.sameItem(a, b), oneItem);
        QVERIFY(known.unknownBetween(a, b).isEmpty());
        // Nothing learned, nothing is taken for one.
        QVERIFY(!ServerCase().sameItem(a, b));
    }

    void theQuestionTurnsTheLettersOfItsClass_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("other");
        QTest::addColumn<uint>("letters");
        QTest::addColumn<QString>("expected");

        const auto u = [](const char *utf8) { return QString::fromUtf8(utf8); };
        const uint ascii = ServerCase::asciiLetters;
        QTest::newRow("ASCII, as the pair spells it") << u("Äa.txt") << u("äA.txt") << ascii << u("ÄA.txt");
        QTest::newRow("umlaut, as the pair spells it") << u("Äa.txt") << u("äA.txt") << uint(U'ä') << u("äa.txt");
        QTest::newRow("ASCII, no pair") << u("ä-a.Txt") << QString() << ascii << u("ä-A.tXT");
        QTest::newRow("sharp s, no pair") << u("ß.md") << QString() << uint(U'ß') << u("ẞ.md");
        QTest::newRow("dotless i, as the pair spells it") << u("ı.md") << u("I.md") << uint(U'i') << u("I.md");
        QTest::newRow("Kelvin sign, as the pair spells it")
            << u("k.txt") << u("\u212A.txt") << uint(U'k') << u("\u212A.txt");
        QTest::newRow("final sigma, no pair") << u("ς.md") << QString() << uint(U'σ') << u("Σ.md");
        QTest::newRow("title case, no pair") << u("ǅ.md") << QString() << uint(U'ǆ') << u("Ǆ.md");
        QTest::newRow("nothing of the class") << u("1-2") << QString() << ascii << QString();
    }

    void theQuestionTurnsTheLettersOfItsClass()
    {
        QFETCH(QString, name);
        QFETCH(QString, other);
        QFETCH(uint, letters);
        QFETCH(QString, expected);

        if (!other.isEmpty())
            QVERIFY(ServerCase::classesBetween(name, other).contains(letters));
        QCOMPARE(ServerCase::turned(name, letters, other), expected);
    }

    void aListingTakesBackWhatItContradicts()
    {
        const auto u = [](const char *utf8) { return QString::fromUtf8(utf8); };
        // Two names beyond ASCII side by side say nothing of the ASCII letters.
        ServerCase asciiOnly;
        asciiOnly.learnFromListing(u("Ä.txt"), u("ä.txt"));
        QCOMPARE(asciiOnly.letters(ServerCase::asciiLetters), ServerCase::Letters::Unknown);
        QCOMPARE(asciiOnly.letters(U'ä'), ServerCase::Letters::Apart);

        // Learned as folded, then listed side by side: told apart after all.
        ServerCase wrong;
        wrong.learn(ServerCase::asciiLetters, true);
        QVERIFY(wrong.sameItem(u("a.txt"), u("A.txt")));
        wrong.learnFromListing(u("a.txt"), u("A.txt"));
        QVERIFY(!wrong.sameItem(u("a.txt"), u("A.txt")));

        // Both classes taken for folded, and both names listed: asked again.
        ServerCase both;
        both.learn(U'ä', true);
        QCOMPARE(both.letters(ServerCase::asciiLetters), ServerCase::Letters::Folded);
        both.learnFromListing(u("äb"), u("ÄB"));
        QCOMPARE(both.unknownBetween(u("äb"), u("ÄB")).size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestServerCase)
#include "testservercase.moc"
