#pragma once

#include <QSortFilterProxyModel>

namespace TBK {

/**
 * The order in which the activity lists show their entries: the fetching placeholder
 * first, then what asks for an answer (actions, security events, failures), then by
 * kind and newest first; the "more activities" entry last. Filters nothing.
 */
class SortedActivityListModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit SortedActivityListModel(QObject *parent = nullptr);

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};

} // namespace TBK
