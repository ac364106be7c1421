#include "servercase.h"

#include <QLoggingCategory>
#include <QVector>

namespace TBK {

Q_LOGGING_CATEGORY(lcServerCase, "pellaris.sync.servercase", QtInfoMsg)

namespace {
/// The letter a server that folds it at all takes `c` for.
char32_t widelyFoldedLetter(char32_t c)
{
    // "İ" has no simple folding; its lower case is "i" with a dot above, which some
    // storages take for "i".
    if (c == 0x130)
        return U'i';
    return QChar::toCaseFolded(QChar::toUpper(c));
}

/// The class of two letters that fold alike: the ASCII letters are one.
char32_t classOf(char32_t c, char32_t other)
{
    return c < 0x80 && other < 0x80 ? ServerCase::asciiLetters : widelyFoldedLetter(c);
}

/// A letter of the other case in the class of `c`, or `c` where there is none.
char32_t otherCase(char32_t c)
{
    if (c == 0xDF)
        return 0x1E9E; // "ß" has no single upper-case letter but the capital sharp s
    const char32_t upper = QChar::toUpper(c);
    return upper != c ? upper : QChar::toLower(c);
}
} // namespace

QString ServerCase::widelyFolded(const QString &name)
{
    QVector<uint> code = name.toUcs4();
    for (auto &c : code)
        c = widelyFoldedLetter(c);
    return QString::fromUcs4(code.constData(), code.size());
}

QSet<char32_t> ServerCase::classesBetween(const QString &a, const QString &b)
{
    const QVector<uint> x = a.toUcs4();
    const QVector<uint> y = b.toUcs4();
    QSet<char32_t> classes;
    if (x.size() != y.size())
        return classes;
    for (int i = 0; i < x.size(); ++i) {
        if (x[i] == y[i])
            continue;
        if (widelyFoldedLetter(x[i]) != widelyFoldedLetter(y[i]))
            return {};
        classes.insert(classOf(x[i], y[i]));
    }
    return classes;
}

QString ServerCase::turned(const QString &name, char32_t letterClass, const QString &other)
{
    QVector<uint> x = name.toUcs4();
    const QVector<uint> y = other.toUcs4();
    bool changed = false;
    if (y.size() == x.size()) {
        // The spelling of the pair that raised the question, in the letters of the class.
        for (int i = 0; i < x.size(); ++i) {
            if (x[i] != y[i] && widelyFoldedLetter(x[i]) == widelyFoldedLetter(y[i]) &&
                classOf(x[i], y[i]) == letterClass) {
                x[i] = y[i];
                changed = true;
            }
        }
    }
    if (!changed) {
        for (auto &c : x) {
            const char32_t turnedLetter = otherCase(c);
            if (turnedLetter != c && widelyFoldedLetter(turnedLetter) == widelyFoldedLetter(c) &&
                classOf(c, turnedLetter) == letterClass) {
                c = turnedLetter;
                changed = true;
            }
        }
    }
    return changed ? QString::fromUcs4(x.constData(), x.size()) : QString();
}

ServerCase::Letters ServerCase::letters(char32_t letterClass) const
{
    const auto it = _folded.constFind(letterClass);
    if (it != _folded.cend())
        return *it ? Letters::Folded : Letters::Apart;
    // A server that tells the case of ASCII letters apart tells every case apart.
    if (letterClass != asciiLetters && _folded.value(asciiLetters, true) == false)
        return Letters::Apart;
    return Letters::Unknown;
}

void ServerCase::learn(char32_t letterClass, bool folded)
{
    qCInfo(lcServerCase).noquote() << "The server" << (folded ? "takes for one" : "tells apart")
                                   << (letterClass == asciiLetters
                                              ? QStringLiteral("ASCII letters")
                                              : QStringLiteral("the letter ") + QString::fromUcs4(&letterClass, 1))
                                   << "in other case";
    _folded.insert(letterClass, folded);
    // A server that folds any letter folds the ASCII ones.
    if (folded && letterClass != asciiLetters && !_folded.contains(asciiLetters))
        _folded.insert(asciiLetters, true);
}

void ServerCase::learnFromListing(const QString &a, const QString &b)
{
    const QSet<char32_t> classes = classesBetween(a, b);
    QSet<char32_t> unknown;
    for (const char32_t c : classes) {
        const Letters known = letters(c);
        if (known == Letters::Apart)
            return; // as known
        if (known == Letters::Unknown)
            unknown.insert(c);
    }
    if (unknown.size() == 1) {
        learn(*unknown.cbegin(), false);
    } else if (unknown.isEmpty() && !classes.isEmpty()) {
        // Each class was taken for folded, yet the server holds both names: one of them is
        // not, and which one is learned anew.
        if (classes.size() == 1) {
            learn(*classes.cbegin(), false);
        } else {
            qCInfo(lcServerCase) << "The server holds" << a << "and" << b << "as two: asking again";
            for (const char32_t c : classes)
                _folded.remove(c);
        }
    }
}

QString ServerCase::folded(const QString &name) const
{
    QVector<uint> code = name.toUcs4();
    for (auto &c : code) {
        const char32_t f = widelyFoldedLetter(c);
        if (f != c && letters(c < 0x80 && f < 0x80 ? asciiLetters : f) == Letters::Folded)
            c = f;
    }
    return QString::fromUcs4(code.constData(), code.size());
}

QSet<char32_t> ServerCase::unknownBetween(const QString &a, const QString &b) const
{
    QSet<char32_t> unknown;
    for (const char32_t c : classesBetween(a, b)) {
        if (letters(c) == Letters::Unknown)
            unknown.insert(c);
    }
    return unknown;
}

} // namespace TBK
