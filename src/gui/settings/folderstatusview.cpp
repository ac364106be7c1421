/*
 * Shrinks an "add" row to its button, so that clicks beside the button hit nothing: visualRect
 * reports the button's rectangle and indexAt tests points against it. A change of width also
 * schedules a new layout.
 */
#include "settings/folderstatusview.h"

#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"

#include <QResizeEvent>

namespace TBK {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{ }

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    // An invalid index yields false here and is returned unchanged.
    if (index.data(FolderStatusModel::AddButtonRole).toBool() && !visualRect(index).contains(point)) {
        return {};
    }
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusModel::AddButtonRole).toBool()) {
        return FolderStatusDelegate::addButtonRect(rect, layoutDirection());
    }
    return rect;
}

void FolderStatusView::resizeEvent(QResizeEvent *event)
{
    QTreeView::resizeEvent(event);
    if (event->oldSize().width() != event->size().width())
        scheduleDelayedItemsLayout();
}

} // namespace TBK
