#pragma once

#include <QSortFilterProxyModel>

namespace TBK {

/// The order of the share list: the "create a link" row, the link shares by label,
/// the other shares grouped by type and by recipient, the internal link last.
class SortedShareModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SortedShareModel(QObject *parent = nullptr);
    ~SortedShareModel() override;

protected:
    bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

} // namespace TBK
