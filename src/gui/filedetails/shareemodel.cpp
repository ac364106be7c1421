/*
 * Turns typed text into a list of possible share recipients. setSearchString empties the rows and
 * restarts a timer, whose end runs fetch; the job's JSON answer arrives in shareesFetched, which
 * parses it, leaves out blocked recipients and ends the list with the placeholder row.
 * searchGlobally takes the same path without the timer and with the global mode set, and
 * shareesFetched puts the mode back to local. Replacing or filtering the rows is followed by
 * shareesReady.
 */
#include "filedetails/shareemodel.h"

#include "account/account.h"
#include "config/theme.h"
#include "sharing/ocsshareejob.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>

namespace TBK {

Q_LOGGING_CATEGORY(lcShareeModel, "pellaris.gui.shareemodel", QtInfoMsg)

namespace {
// The server's groups of results, in the order the list shows them.
const char *const resultKeys[] = {"users", "groups", "emails", "remotes", "circles", "rooms", "lookup"};

// Builds a recipient from one result element. Fields that are absent come out as empty strings,
// and an absent shareType as 0. A label "Ann" with the additional info "Sales" is shown as "Ann
// (Sales)", which helps to tell apart people of the same name.
ShareePtr parseSharee(const QJsonObject &element)
{
    const QJsonObject value = element.value(QStringLiteral("value")).toObject();
    QString displayName = element.value(QStringLiteral("label")).toString();
    const QString shareWith = value.value(QStringLiteral("shareWith")).toString();
    const auto type = Sharee::Type(value.value(QStringLiteral("shareType")).toInt());
    const QString additionalInfo = value.value(QStringLiteral("shareWithAdditionalInfo")).toString();
    if (!additionalInfo.isEmpty()) {
        //: sharee (shareWithAdditionalInfo)
        displayName = ShareeModel::tr("%1 (%2)").arg(displayName, additionalInfo);
    }
    return ShareePtr(new Sharee(shareWith, displayName, type));
}
} // namespace

ShareeModel::ShareeModel(QObject *parent)
    : QAbstractListModel(parent)
    , _searchGloballyPlaceholder(new Sharee(
          QString(), tr("Search globally"), Sharee::LookupServerSearch, QStringLiteral("magnifying-glass.svg")))
{
    _searchGloballyPlaceholder->setIconColoured(true);
    // Single shot, so each start() gives one search at most; setSearchString restarts it and
    // thereby puts off the pending one.
    _searchDebounceTimer.setSingleShot(true);
    _searchDebounceTimer.setInterval(searchDebounceMs);
    connect(&_searchDebounceTimer, &QTimer::timeout, this, &ShareeModel::fetch);
    connect(Theme::instance(), &Theme::darkModeChanged, this, &ShareeModel::slotDarkModeChanged);
}

ShareeModel::~ShareeModel() = default;

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState)
        return 0;
    return _sharees.size();
}

QHash<int, QByteArray> ShareeModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[ShareeRole] = "sharee";
    roles[AutoCompleterStringMatchRole] = "autoCompleterStringMatch";
    roles[TypeRole] = "type";
    roles[IconRole] = "icon";
    return roles;
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _sharees.size())
        return {};
    const ShareePtr &sharee = _sharees.at(index.row());
    if (!sharee)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case ShareeRole:
        return QVariant::fromValue(sharee);
    case AutoCompleterStringMatchRole:
        return QString(sharee->displayName() + QStringLiteral(" (") + sharee->shareWith() + QLatin1Char(')'));
    case TypeRole:
        return int(sharee->type());
    case IconRole:
        return sharee->iconUrlColoured();
    default:
        qCWarning(lcShareeModel) << "Got unknown role" << role << "returning null value.";
        return {};
    }
}

void ShareeModel::setAccountState(AccountState *accountState)
{
    if (_accountState == accountState)
        return;
    _accountState = accountState;
    emit accountStateChanged();
}

void ShareeModel::setShareItemIsFolder(bool shareItemIsFolder)
{
    if (_shareItemIsFolder == shareItemIsFolder)
        return;
    _shareItemIsFolder = shareItemIsFolder;
    emit shareItemIsFolderChanged();
}

// Old suggestions are removed at once, since they answer another text, but the request waits for
// the timer. Keystrokes at 0, 200 and 400 ms lead to a single search at 900 ms, as each one starts
// the 500 ms again.
void ShareeModel::setSearchString(const QString &searchString)
{
    if (_searchString == searchString)
        return;
    beginResetModel();
    _sharees.clear();
    endResetModel();
    emit shareesReady();
    _searchString = searchString;
    emit searchStringChanged();
    _searchDebounceTimer.start();
}

void ShareeModel::setLookupMode(LookupMode lookupMode)
{
    if (_lookupMode == lookupMode)
        return;
    _lookupMode = lookupMode;
    emit lookupModeChanged();
}

QVariantList ShareeModel::shareeBlocklist() const
{
    QVariantList list;
    for (const auto &sharee : _shareeBlocklist)
        list.append(QVariant::fromValue(sharee));
    return list;
}

void ShareeModel::setShareeBlocklist(const QVariantList &shareeBlocklist)
{
    _shareeBlocklist.clear();
    for (const auto &value : shareeBlocklist) {
        // An element that holds no sharee could never match: it is left out.
        const auto sharee = value.value<ShareePtr>();
        if (sharee)
            _shareeBlocklist.append(sharee);
    }
    emit shareeBlocklistChanged();
    // Rows already shown are filtered too. A recipient taken off the block list returns only with
    // a later search.
    filterSharees();
}

void ShareeModel::searchGlobally()
{
    // The mode must be set before fetch(), which reads it when it sends the request;
    // insertSearchGloballyItem reads it again when the answer comes.
    setLookupMode(LookupMode::GlobalSearch);
    beginResetModel();
    _sharees.clear();
    endResetModel();
    emit shareesReady();
    fetch();
}

void ShareeModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareeModel::fetch()
{
    if (!_accountState || !_accountState->account() || _searchString.isEmpty()) {
        qCInfo(lcShareeModel) << "Not fetching sharees for searchString: " << _searchString;
        return;
    }
    setFetchOngoing(true);
    auto *job = new OcsShareeJob(_accountState->account());
    connect(job, &OcsShareeJob::shareeJobFinished, this, &ShareeModel::shareesFetched);
    // On an error the rows stay as they are; only the busy flag is cleared and the message passed
    // on.
    connect(job, &OcsJob::ocsError, this, [this](int code, const QString &message) {
        setFetchOngoing(false);
        emit displayErrorMessage(code, message);
    });
    job->getSharees(_searchString, _shareItemIsFolder ? QStringLiteral("folder") : QStringLiteral("file"), 1, 50,
        _lookupMode == LookupMode::GlobalSearch);
}

// Compares type and shareWith, not pointers, because recipients parsed from a reply are new
// objects. A blocked user "ann" does not hide a group "ann".
bool ShareeModel::isBlocked(const ShareePtr &sharee) const
{
    for (const auto &blocked : _shareeBlocklist) {
        if (blocked && blocked->type() == sharee->type() && blocked->shareWith() == sharee->shareWith())
            return true;
    }
    return false;
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    setFetchOngoing(false);
    qCInfo(lcShareeModel) << "Reply: " << reply.toJson(QJsonDocument::Compact).size() << "bytes";

    // A level missing from the reply reads as an empty object or array, so an answer without
    // results ends as a list with only the placeholder.
    const QJsonObject data =
        reply.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const QJsonObject exact = data.value(QStringLiteral("exact")).toObject();

    QVector<ShareePtr> newSharees;
    // Results outside "exact" come first, then the exact ones, both in the order of resultKeys.
    for (const QJsonObject &group : {data, exact}) {
        for (const char *key : resultKeys) {
            const QJsonArray elements = group.value(QLatin1String(key)).toArray();
            for (const auto &element : elements) {
                const auto sharee = parseSharee(element.toObject());
                if (!isBlocked(sharee))
                    newSharees.append(sharee);
            }
        }
    }

    beginResetModel();
    _sharees = newSharees;
    insertSearchGloballyItem(newSharees);
    endResetModel();
    emit shareesReady();

    // Only now, as insertSearchGloballyItem above chooses the placeholder's text by the mode. The
    // global mode thus lasts for one answer.
    setLookupMode(LookupMode::LocalSearch);
}

// Walks from the last but one row backwards, so a removal shifts only rows already visited. With
// zero or one row the loop does not run.
void ShareeModel::insertSearchGloballyItem(const QVector<ShareePtr> &newShareesFetched)
{
    // A placeholder row other than the last is dropped; the list ends with exactly one.
    for (int row = _sharees.size() - 2; row >= 0; --row) {
        const auto type = _sharees.at(row) ? _sharees.at(row)->type() : Sharee::Invalid;
        if (type == Sharee::LookupServerSearch || type == Sharee::LookupServerSearchResults)
            _sharees.remove(row);
    }
    if (_sharees.isEmpty() || _sharees.last() != _searchGloballyPlaceholder)
        _sharees.append(_searchGloballyPlaceholder);

    // The same object serves as button and as result line: after a local search it offers the
    // global one, after a global search it says whether anything was found.
    if (_lookupMode == LookupMode::LocalSearch) {
        _searchGloballyPlaceholder->setDisplayName(tr("Search globally"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearch);
    } else {
        _searchGloballyPlaceholder->setDisplayName(
            newShareesFetched.isEmpty() ? tr("No results found") : tr("Global search results"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearchResults);
    }
}

void ShareeModel::filterSharees()
{
    // After a removal the next recipient sits at the same row, so row moves on only when nothing
    // was removed.
    for (int row = 0; row < _sharees.size();) {
        const auto &sharee = _sharees.at(row);
        if (sharee && isBlocked(sharee)) {
            beginRemoveRows(QModelIndex(), row, row);
            _sharees.remove(row);
            endRemoveRows();
        } else {
            ++row;
        }
    }
    emit shareesReady();
}

void ShareeModel::slotDarkModeChanged()
{
    for (int row = 0; row < _sharees.size(); ++row) {
        if (_sharees.at(row) && _sharees.at(row)->updateColouredIconUrl())
            emit dataChanged(index(row), index(row), {IconRole});
    }
}

} // namespace TBK
