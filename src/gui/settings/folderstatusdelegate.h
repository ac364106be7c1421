#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

namespace TBK {

/// Paints the folder tree of an account page: the folder rows with status icon,
/// header, local path, progress and message boxes, and the add-folder button row.
/// All measures follow from the fonts, so the rows scale with the user's font.
class FolderStatusDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    FolderStatusDelegate();
    ~FolderStatusDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    static QFont headerFont(const QFont &font);
    static int folderRowBaseHeight(const QFont &font);
    static QRect addButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect errorsListRect(QRect within);
    static QRect optionsButtonRect(QRect within, Qt::LayoutDirection direction);

public slots:
    void slotStyleChanged();

private:
    void outlineCheckBox(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;

    QPersistentModelIndex _pressedIndex;
    QIcon _moreIcon;
};

} // namespace TBK
