/*
 * Orders the activity entries through a proxy over the activity list model. lessThan unpacks the
 * Activity behind each of two rows and walks a chain of tests; the first one that tells the two
 * apart decides, and later ones are not reached. The helpers above it reduce links and statuses to
 * plain flags, so that each test is one comparison of two values.
 */
#include "sortedactivitylistmodel.h"

#include "activity.h"
#include "activitylistmodel.h"

namespace TBK {

namespace {
struct VerbFlags
{
    bool post = false, reply = false, web = false, del = false;
};

// Flags add up over all links, so the order of the links does not matter. The comparison is
// case-sensitive.
VerbFlags verbFlags(const Activity &a)
{
    VerbFlags f;
    for (const auto &link : a.links) {
        f.post |= link.verb == "POST";
        f.reply |= link.verb == "REPLY";
        f.web |= link.verb == "WEB";
        f.del |= link.verb == "DELETE";
    }
    return f;
}

bool isProblemResult(SyncResult::Status s)
{
    return s == SyncResult::Problem || s == SyncResult::Error || s == SyncResult::SetupError;
}

// Every status other than these two counts as a problem, including any added to the enum later.
bool isProblemItem(SyncFileItem::Status s)
{
    return s != SyncFileItem::NoStatus && s != SyncFileItem::Success;
}
} // namespace

SortedActivityListModel::SortedActivityListModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    // Without this call the proxy would keep the source order and never ask lessThan.
    sort(0, Qt::AscendingOrder);
}

bool SortedActivityListModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (!left.isValid() || !right.isValid())
        return false;
    const QVariant lv = sourceModel()->data(left, ActivityListModel::ActivityRole);
    const QVariant rv = sourceModel()->data(right, ActivityListModel::ActivityRole);
    const Activity l = lv.canConvert<Activity>() ? lv.value<Activity>() : Activity();
    const Activity r = rv.canConvert<Activity>() ? rv.value<Activity>() : Activity();

    if (l.type == Activity::DummyFetchingActivityType)
        return true;
    if (r.type == Activity::DummyFetchingActivityType)
        return false;
    if (l.type == Activity::DummyMoreActivitiesAvailableType)
        return false;

    // An entry with POST and DELETE precedes one with only POST: the first three flags tie and the
    // last decides.
    const VerbFlags lf = verbFlags(l), rf = verbFlags(r);
    if (lf.post != rf.post)
        return lf.post;
    if (lf.reply != rf.reply)
        return lf.reply;
    if (lf.web != rf.web)
        return lf.web;
    if (lf.del != rf.del)
        return lf.del;

    const bool lSecurity = l.serverType == QLatin1String("security");
    const bool rSecurity = r.serverType == QLatin1String("security");
    if (lSecurity != rSecurity)
        return lSecurity;
    if (isProblemResult(l.resultStatus) != isProblemResult(r.resultStatus))
        return isProblemResult(l.resultStatus);
    if (isProblemItem(l.itemStatus) != isProblemItem(r.itemStatus))
        return isProblemItem(l.itemStatus);
    if (l.type != r.type)
        return l.type < r.type;
    if (l.resultStatus != r.resultStatus)
        return l.resultStatus < r.resultStatus;
    if (l.itemStatus != r.itemStatus)
        return l.itemStatus < r.itemStatus;
    // Swapped operands put the newer entry first.
    return r.dateTime < l.dateTime;
}

} // namespace TBK
