/*
 * Supplies the emoji picker with its categories, the emoji of the chosen one and the history. The
 * category lists come straight from EmojiTables, while the history is read from the settings at
 * each call and not cached. setCategory changes what model() returns, and emojiUsed rewrites the
 * stored history; each then emits its change signal.
 */
#include "userstatus/emojimodel.h"

#include "userstatus/emoji.h"
#include "userstatus/emojitables.h"

namespace TBK {

namespace {
const QString historyKey = QStringLiteral("Editor/emojis");

// A value that holds no Emoji gives an empty one, so callers need no check of their own.
Emoji emojiOf(const QVariant &value)
{
    if (value.canConvert<Emoji>())
        return value.value<Emoji>();
    return {};
}
} // namespace

int EmojiCategoriesModel::rowCount(const QModelIndex &) const
{
    return int(EmojiTables::categories().size());
}

QVariant EmojiCategoriesModel::data(const QModelIndex &index, int role) const
{
    // Rows are checked before the cast below, which would turn a negative row into a huge index.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const auto &category = EmojiTables::categories().at(std::size_t(index.row()));
    switch (role) {
    case EmojiRole:
        return category.emoji;
    case LabelRole:
        return category.label;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmojiCategoriesModel::roleNames() const
{
    return {{EmojiRole, "emoji"}, {LabelRole, "label"}};
}

EmojiModel::EmojiModel(QObject *parent)
    : QObject(parent)
{
    // QSettings needs the stream operators to save and load Emoji values, so they are registered
    // before the history is used.
    Emoji::registerMetaType();
}

QVariantList EmojiModel::model() const
{
    if (_category == QLatin1String("people"))
        return people();
    if (_category == QLatin1String("nature"))
        return nature();
    if (_category == QLatin1String("food"))
        return food();
    if (_category == QLatin1String("activity"))
        return activity();
    if (_category == QLatin1String("travel"))
        return travel();
    if (_category == QLatin1String("objects"))
        return objects();
    if (_category == QLatin1String("symbols"))
        return symbols();
    if (_category == QLatin1String("flags"))
        return flags();
    // Reached for "history", the initial category, and for a name that matches none of the above.
    return history();
}

QAbstractListModel *EmojiModel::emojiCategoriesModel()
{
    // This is a member, so it lives as long as the EmojiModel and must not be deleted by the
    // caller.
    return &_emojiCategoriesModel;
}

QVariantList EmojiModel::history() const
{
    return _settings.value(historyKey, QVariantList()).toList();
}

void EmojiModel::setCategory(const QString &category)
{
    if (_category == category)
        return;
    _category = category;
    emit modelChanged();
}

void EmojiModel::emojiUsed(const QVariant &modelData)
{
    auto historyEmojis = history();
    const QString used = emojiOf(modelData).unicode;
    // Earlier entries with the same unicode are removed first, whatever their shortname, so using
    // B in A, B, C gives B, A, C.
    for (auto it = historyEmojis.begin(); it != historyEmojis.end();) {
        if (emojiOf(*it).unicode == used)
            it = historyEmojis.erase(it);
        else
            ++it;
    }
    historyEmojis.prepend(modelData);
    // A new emoji on a full history makes 65 entries, and the oldest is dropped. A longer stored
    // list is also cut to 64 here.
    while (historyEmojis.size() > maxHistory)
        historyEmojis.removeLast();
    _settings.setValue(historyKey, historyEmojis);
    emit historyChanged();
}

QVariantList EmojiModel::people() const
{
    return EmojiTables::people();
}
QVariantList EmojiModel::nature() const
{
    return EmojiTables::nature();
}
QVariantList EmojiModel::food() const
{
    return EmojiTables::food();
}
QVariantList EmojiModel::activity() const
{
    return EmojiTables::activity();
}
QVariantList EmojiModel::travel() const
{
    return EmojiTables::travel();
}
QVariantList EmojiModel::objects() const
{
    return EmojiTables::objects();
}
QVariantList EmojiModel::symbols() const
{
    return EmojiTables::symbols();
}
QVariantList EmojiModel::flags() const
{
    return EmojiTables::flags();
}

} // namespace TBK
