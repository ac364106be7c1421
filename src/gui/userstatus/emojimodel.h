#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QSettings>
#include <QVariantList>

namespace TBK {

/// The nine categories of the emoji picker's bar, from the compiled-in table.
class EmojiCategoriesModel : public QAbstractListModel
{
public:
    enum Roles {
        EmojiRole = 0,
        LabelRole,
    };

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

/**
 * The emoji list of the picker's selected category, and the history of recently used
 * emoji under "Editor/emojis" of the application's default settings store, most
 * recent first, each emoji once, at most `maxHistory` entries. GUI thread only.
 */
class EmojiModel : public QObject
{
    Q_OBJECT

    Q_PROPERTY(QVariantList model READ model NOTIFY modelChanged)
    Q_PROPERTY(QAbstractListModel *emojiCategoriesModel READ emojiCategoriesModel CONSTANT)
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(QVariantList people READ people CONSTANT)
    Q_PROPERTY(QVariantList nature READ nature CONSTANT)
    Q_PROPERTY(QVariantList food READ food CONSTANT)
    Q_PROPERTY(QVariantList activity READ activity CONSTANT)
    Q_PROPERTY(QVariantList travel READ travel CONSTANT)
    Q_PROPERTY(QVariantList objects READ objects CONSTANT)
    Q_PROPERTY(QVariantList symbols READ symbols CONSTANT)
    Q_PROPERTY(QVariantList flags READ flags CONSTANT)

public:
    /// The history keeps this many emoji; older ones drop off its end.
    static constexpr int maxHistory = 64;

    explicit EmojiModel(QObject *parent = nullptr);

    QVariantList model() const;
    QAbstractListModel *emojiCategoriesModel();

    Q_INVOKABLE QVariantList history() const;
    Q_INVOKABLE void setCategory(const QString &category);
    Q_INVOKABLE void emojiUsed(const QVariant &modelData);

    QVariantList people() const;
    QVariantList nature() const;
    QVariantList food() const;
    QVariantList activity() const;
    QVariantList travel() const;
    QVariantList objects() const;
    QVariantList symbols() const;
    QVariantList flags() const;

signals:
    void historyChanged();
    void modelChanged();

private:
    QSettings _settings;
    QString _category = QStringLiteral("history");
    EmojiCategoriesModel _emojiCategoriesModel;
};

} // namespace TBK
