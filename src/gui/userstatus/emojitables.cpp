/*
 * Turns the generated rows of glyph and shortname into Qt lists of Emoji values, one list per
 * category, and pairs each category's name with the glyph that stands for it. The lists and the
 * table are constants filled during static initialisation, and the functions at the end only
 * return references to them. "history" is in the table but has no list here.
 */
#include "userstatus/emojitables.h"

#include "userstatus/emoji.h"

#include <iterator>

namespace TBK {
namespace EmojiTables {

namespace {
struct EmojiRow
{
    const char *glyph; // UTF-8
    const char *shortname;
};

#include "emojitables_data.inc"

// N is deduced from the array itself, so a list always has as many entries as its generated rows.
template<std::size_t N> QVariantList build(const EmojiRow (&rows)[N])
{
    // Runs once per list and again from UserStatusQml::registerTypes, so it has to tolerate
    // repeated calls.
    Emoji::registerMetaType();
    QVariantList list;
    list.reserve(int(N));
    for (const auto &row : rows)
        list.append(QVariant::fromValue(Emoji(QString::fromUtf8(row.glyph), QString::fromLatin1(row.shortname))));
    return list;
}

// Built before main() runs; read-only afterwards, so the GUI thread and any reader
// share them without a lock. Handed out as implicitly shared copies.
const QVariantList peopleList = build(peopleRows);
const QVariantList natureList = build(natureRows);
const QVariantList foodList = build(foodRows);
const QVariantList activityList = build(activityRows);
const QVariantList travelList = build(travelRows);
const QVariantList objectsList = build(objectsRows);
const QVariantList symbolsList = build(symbolsRows);
const QVariantList flagsList = build(flagsRows);

// The outer braces are the std::array, the inner ones its built-in array. A tenth entry would not
// compile, but a missing one would leave an empty category at the end.
const std::array<Category, 9> categoryTable {{
    {QString::fromUtf8("\xe2\x8c\x9b\xef\xb8\x8f"), QStringLiteral("history")},
    {QString::fromUtf8("\xf0\x9f\x98\x8f"), QStringLiteral("people")},
    {QString::fromUtf8("\xf0\x9f\x8c\xb2"), QStringLiteral("nature")},
    {QString::fromUtf8("\xf0\x9f\x8d\x9b"), QStringLiteral("food")},
    {QString::fromUtf8("\xf0\x9f\x9a\x81"), QStringLiteral("activity")},
    {QString::fromUtf8("\xf0\x9f\x9a\x85"), QStringLiteral("travel")},
    {QString::fromUtf8("\xf0\x9f\x92\xa1"), QStringLiteral("objects")},
    {QString::fromUtf8("\xf0\x9f\x94\xa3"), QStringLiteral("symbols")},
    {QString::fromUtf8("\xf0\x9f\x8f\x81"), QStringLiteral("flags")},
}};
} // namespace

// The reference stays valid until the program exits. Another file's static initialiser must not
// call this or the list functions, since the order between files is not fixed.
const std::array<Category, 9> &categories()
{
    return categoryTable;
}

const QVariantList &people()
{
    return peopleList;
}
const QVariantList &nature()
{
    return natureList;
}
const QVariantList &food()
{
    return foodList;
}
const QVariantList &activity()
{
    return activityList;
}
const QVariantList &travel()
{
    return travelList;
}
const QVariantList &objects()
{
    return objectsList;
}
const QVariantList &symbols()
{
    return symbolsList;
}
const QVariantList &flags()
{
    return flagsList;
}

} // namespace EmojiTables
} // namespace TBK
