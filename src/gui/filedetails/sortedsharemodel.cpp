/*
 * Sorts the share list by comparing the shares behind two source rows, which are fetched through
 * the model's ShareRole. The comparison settles the rows with a fixed place first, then the links,
 * then everything else, and each test relies on the earlier ones having ruled out their types, so
 * their order matters. The result must stay a strict weak ordering, because the proxy's sort
 * depends on it.
 */
#include "filedetails/sortedsharemodel.h"

#include "filedetails/sharemodel.h"

#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcSortedShareModel, "pellaris.gui.sortedsharemodel", QtInfoMsg)

SortedShareModel::SortedShareModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // A QSortFilterProxyModel keeps the source order until sort() is called; after this one call
    // its dynamic sorting, on by default, keeps rows in place as they change.
    sort(0, Qt::AscendingOrder);
}

SortedShareModel::~SortedShareModel() = default;

bool SortedShareModel::lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const
{
    if (!sourceLeft.isValid() || !sourceRight.isValid())
        return false;
    const auto leftShare = sourceLeft.data(ShareModel::ShareRole).value<SharePtr>();
    const auto rightShare = sourceRight.data(ShareModel::ShareRole).value<SharePtr>();
    // Rows without a share are not less than anything, in either direction.
    if (!leftShare || !rightShare)
        return false;

    const auto left = leftShare->getShareType();
    const auto right = rightShare->getShareType();

    // A strict ordering: no row is less than itself, so two placeholders compare equal.
    if (left == Share::TypePlaceholderLink)
        return right != Share::TypePlaceholderLink;
    // The left side cannot be the placeholder any more, so a placeholder on the right comes first.
    // Two internal links also end here and count as equal.
    if (left == Share::TypeInternalLink || right == Share::TypePlaceholderLink)
        return false;
    if (right == Share::TypeInternalLink)
        return true;

    if (left == Share::TypeLink) {
        if (right != Share::TypeLink)
            return true;
        const auto leftLink = leftShare.objectCast<LinkShare>();
        const auto rightLink = rightShare.objectCast<LinkShare>();
        if (!leftLink || !rightLink) {
            qCWarning(lcSortedShareModel) << "One of compared shares is a null pointer after conversion despite having "
                                             "same share type. Left link share is null:"
                                          << !leftLink << "Right link share is null: " << !rightLink;
            return false;
        }
        // QString's comparison goes by character code, so upper case sorts before lower case:
        // "Beta" comes before "alpha".
        return leftLink->getLabel() < rightLink->getLabel();
    }
    if (right == Share::TypeLink)
        return false;

    if (left == right) {
        const auto leftSharee = leftShare->getShareWith();
        const auto rightSharee = rightShare->getShareWith();
        // Within one type, shares without a recipient go after those with one, and two without
        // compare equal.
        if (!leftSharee)
            return false;
        if (!rightSharee)
            return true;
        return leftSharee->format() < rightSharee->format();
    }
    // Different types are ordered by the numeric value of the enum, so renumbering it would
    // reorder the list.
    return left < right;
}

} // namespace TBK
