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

protected:
    /// A folder's messages wrap to the width of the view: its rows are laid out again when
    /// the width changes.
    void resizeEvent(QResizeEvent *event) override;
};

} // namespace TBK
