#pragma once

#include <QModelIndex>
#include <QObject>
#include <QPoint>
#include <QVector>

class QTreeView;

namespace TBK {

/// Refreshes a tool tip on screen when the tree view's model changes the text under
/// the mouse. Parented to the view it serves.
class ToolTipUpdater : public QObject
{
    Q_OBJECT
public:
    explicit ToolTipUpdater(QTreeView *treeView);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private slots:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);

private:
    QTreeView *_treeView;
    QPoint _toolTipPos;
};

} // namespace TBK
