#pragma once

#include <QString>
#include <QVariantList>

#include <array>

namespace TBK {

/// The compiled-in emoji of the picker, built once during static initialisation and
/// never changed: the category table and one list of Emoji values per category.
/// The lists are generated at build time from EmojiOne's index (tools/gen-emoji-tables.py).
namespace EmojiTables {

struct Category
{
    QString emoji; // the glyph shown in the category bar
    QString label; // the name passed to EmojiModel::setCategory
};

/// The nine categories, "history" first.
const std::array<Category, 9> &categories();

const QVariantList &people();
const QVariantList &nature();
const QVariantList &food();
const QVariantList &activity();
const QVariantList &travel();
const QVariantList &objects();
const QVariantList &symbols();
const QVariantList &flags();

} // namespace EmojiTables

} // namespace TBK
