#pragma once

#include "vedurazerlib.h"

#include <QHash>
#include <QSet>
#include <QString>

namespace TBK {

/// What one sync run knows of the letters the server takes for one in names: whether
/// "A.txt" finds "a.txt" there, as the storage of some servers does. Most servers tell
/// every case apart; some fold ASCII letters only (then "Ä.txt" and "ä.txt" are two
/// files), some fold every letter as Unicode does. So what is known is kept per class of
/// letters (the ASCII letters are one class; every other letter is a class with the
/// letters it is folded with), each learned from evidence about that very class: two
/// names the server lists side by side, or its answer when asked for an item in other
/// letters. Every rule about names that differ only in case compares names through
/// `folded`, and what it does not know it takes as told apart.
///
/// The engine keeps one per run: what was learned in one run is asked again in the next,
/// and a listing of the run that contradicts it takes it back (`learnFromListing`).
class VEDURAZER_EXPORT ServerCase
{
public:
    /// The class of the ASCII letters.
    static constexpr char32_t asciiLetters = 0;

    enum class Letters {
        Unknown,
        Folded, // the server takes the letters of the class for one
        Apart, // the server tells them apart
    };

    /// The widest folding a server may have: Unicode's simple case folding of each letter's
    /// upper case (so "ı", "I", "i" and "İ" are one, and "ẞ" is "ß"). Names equal so, and
    /// not equal as they are, may be one name on the server: whether they are is asked.
    static QString widelyFolded(const QString &name);
    /// The classes of the letters in which two names differ; empty where they are equal, or
    /// differ in anything but the case of letters.
    static QSet<char32_t> classesBetween(const QString &a, const QString &b);
    /// `name` with the letters of `letterClass` turned to their other case, as they are
    /// spelled in `other` where `other` has one of them; empty where `name` has none.
    static QString turned(const QString &name, char32_t letterClass, const QString &other = QString());

    Letters letters(char32_t letterClass) const;
    void learn(char32_t letterClass, bool folded);
    /// Takes back what a listing that holds both `a` and `b` (two items) shows wrong: the
    /// server tells them apart, so not every class they differ in is folded.
    void learnFromListing(const QString &a, const QString &b);

    /// The server ignores the case of ASCII letters at least.
    bool ignoresCase() const { return letters(asciiLetters) == Letters::Folded; }
    /// The name with every letter of a class known to be folded, folded: two names the
    /// server takes for one fold alike.
    QString folded(const QString &name) const;
    /// Two names that differ, that the server takes for one.
    bool sameItem(const QString &a, const QString &b) const { return a != b && folded(a) == folded(b); }
    /// The classes of the letters two names differ in that are not known yet.
    QSet<char32_t> unknownBetween(const QString &a, const QString &b) const;

private:
    QHash<char32_t, bool> _folded;
};

} // namespace TBK
