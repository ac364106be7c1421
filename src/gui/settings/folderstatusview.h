#pragma once

#include <QTreeView>

namespace TBK {

/// The account page's folder tree: the add-folder row is hit only on its button.
class FolderStatusView : public QTreeView
{
    Q_OBJECT
public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
};

} // namespace TBK
