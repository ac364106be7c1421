/*
 * Remembers where the view last asked for a tool tip and shows the tip again at that spot when the
 * model reports new tool tip text. The view must already have its model, since the constructor
 * connects to it once.
 */
#include "settings/tooltipupdater.h"

#include <QHelpEvent>
#include <QToolTip>
#include <QTreeView>

namespace TBK {

ToolTipUpdater::ToolTipUpdater(QTreeView *treeView)
    : QObject(treeView)
    , _treeView(treeView)
{
    connect(_treeView->model(), &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    _treeView->viewport()->installEventFilter(this);
}

bool ToolTipUpdater::eventFilter(QObject *, QEvent *ev)
{
    if (ev->type() == QEvent::ToolTip) {
        _toolTipPos = static_cast<QHelpEvent *>(ev)->globalPos();
    }
    // Only observes: the view still has to handle the event to show its tip.
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || _toolTipPos.isNull()) {
        return;
    }
    const auto index = _treeView->indexAt(_treeView->mapFromGlobal(QCursor::pos()));
    // A change of one cell matters only if the mouse is over that cell; a change of a range
    // refreshes without this test.
    if (topLeft == bottomRight && index != topLeft) {
        return;
    }
    QToolTip::showText(_toolTipPos, _treeView->model()->data(index, Qt::ToolTipRole).toString(), _treeView);
}

} // namespace TBK
