/*
 * Feeds a QML list with the results of a search across all the server's search providers. An edit
 * of the term drops what is running, empties the list and starts a pause timer; when that fires,
 * the provider list is fetched once and reused, and one request per provider goes out. Replies
 * come back in any order and are placed as contiguous blocks, sorted by provider order and name.
 * The provider records keep the paging state between replies, and the map of running connections
 * decides both whether a search counts as in progress and whose replies are still heard.
 */
#include "unifiedsearchresultslistmodel.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "networkjobs/jsonapijob.h"
#include "utility.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QUrlQuery>

namespace TBK {

Q_LOGGING_CATEGORY(lcUnifiedSearch, "pellaris.gui.unifiedsearch", QtInfoMsg)

namespace {

// Dynamic properties that searchProvider puts on a job and slotSearchForProviderFinished reads
// back, since the reply itself does not say which provider or page it belongs to.
const char providerIdProperty[] = "providerId";
const char appendResultsProperty[] = "appendResults";

// Search replies are read whole; a server that sends more than this gets an error line.
constexpr qint64 maxProvidersReplySize = qint64(1) << 20;
// 8 << 20 is 8388608 bytes, eight times the limit for the provider list.
constexpr qint64 maxSearchReplySize = qint64(8) << 20;

// White drawings go with the dark scheme and black ones with the light scheme, so that they stand
// out from the background.
QString colourFolder(bool darkScheme)
{
    return darkScheme ? QStringLiteral(":/client/theme/white/") : QStringLiteral(":/client/theme/black/");
}

// The first word found anywhere in the name wins, whatever its case, so the order of the tests
// matters: "icon-mail-folder" gives folder.svg, not email.svg.
QString categoryIcon(const QString &name, bool darkScheme)
{
    const auto has = [&name](const char *word) { return name.contains(QLatin1String(word), Qt::CaseInsensitive); };
    const QString folder = colourFolder(darkScheme);
    if (has("message") || has("chirrow"))
        return folder + QStringLiteral("wizard-chirrow.svg");
    if (has("folder"))
        return folder + QStringLiteral("folder.svg");
    if (has("kanvo"))
        return folder + QStringLiteral("kanvo.svg");
    if (has("contacts"))
        return folder + QStringLiteral("wizard-groupware.svg");
    if (has("calendar"))
        return folder + QStringLiteral("calendar.svg");
    if (has("mail"))
        return folder + QStringLiteral("email.svg");
    return folder + QStringLiteral("change.svg");
}

bool isServerPath(const QString &value)
{
    return value.startsWith(QLatin1Char('/')) || value.startsWith(QLatin1Char('\\'));
}

// A server path (with an optional query) as a link on the account's server.
QString serverPathSource(const QString &value, const QUrl &serverUrl, Qt::SplitBehavior parts)
{
    // "/thumb?x=1" becomes "/thumb" and "x=1". For "/thumb?" the split behaviour decides: skipping
    // empty parts leaves no query, keeping them leaves a bare "?" at the end.
    const QStringList pathAndQuery = value.split(QLatin1Char('?'), parts);
    if (pathAndQuery.isEmpty())
        return QString();
    QUrl url = serverUrl;
    url.setPath(pathAndQuery.at(0), QUrl::DecodedMode);
    QString source = url.toString();
    // The query is added after the URL has become text, so it stays as the server wrote it.
    if (pathAndQuery.size() > 1)
        source += QLatin1Char('?') + pathAndQuery.at(1);
    return source;
}

// Anything that is not a server path, the empty string included, is passed on unchanged.
QString thumbnailSource(const QString &thumbnailUrl, const QUrl &serverUrl)
{
    if (isServerPath(thumbnailUrl))
        return serverPathSource(thumbnailUrl, serverUrl, Qt::SkipEmptyParts);
    return thumbnailUrl;
}

// Tries the most specific reading first: server path, full URL, theme icon by name, and last a
// category guessed from the words in the name. Apart from an empty input, a name that matches
// nothing still ends at change.svg.
QString fallbackSource(const QString &fallbackIcon, const QUrl &serverUrl, bool darkScheme)
{
    if (fallbackIcon.isEmpty())
        return QString();
    if (isServerPath(fallbackIcon))
        return serverPathSource(fallbackIcon, serverUrl, Qt::KeepEmptyParts);

    // A name such as "icon-folder" also parses as a valid, relative URL; the scheme is what tells
    // a real link from an icon name.
    const QUrl asUrl(fallbackIcon);
    if (asUrl.isValid() && !asUrl.scheme().isEmpty())
        return fallbackIcon;

    const QString folder = colourFolder(darkScheme);
    if (!fallbackIcon.startsWith(QLatin1String("icon-")))
        return folder + QStringLiteral("change.svg");
    // Only the part between the first and second dash counts: "icon-kanvo-dark" gives "kanvo".
    const QString part = fallbackIcon.split(QLatin1Char('-')).value(1);
    // A name part that could leave the theme's folder is not a theme icon.
    if (!part.isEmpty() && !part.contains(QLatin1Char('/')) && !part.contains(QLatin1Char('\\')) &&
        part != QLatin1String("..")) {
        // The drawing in the scheme's colour is preferred to the one without a colour folder. The
        // ":/" paths are compiled-in resources, so these checks do not touch the disk.
        const QString coloured = folder + part + QStringLiteral(".svg");
        if (QFile::exists(coloured))
            return coloured;
        const QString plain = QStringLiteral(":/client/theme/") + part + QStringLiteral(".svg");
        if (QFile::exists(plain))
            return plain;
    }
    return categoryIcon(fallbackIcon, darkScheme);
}

// The id becomes a segment of the search request's path: one that could name another
// path on the server (or none) is not searched.
bool isUsableProviderId(const QString &id)
{
    // "." and ".." are dot segments, which would be resolved away and change the path of the
    // request.
    if (id.isEmpty() || id.size() > 256 || id == QLatin1String(".") || id == QLatin1String(".."))
        return false;
    for (const QChar c : id) {
        // Slashes would split the segment, "?" and "#" would end the path, and "%" could start an
        // escape sequence; values below 0x20 are control characters.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char('?') || c == QLatin1Char('#') ||
            c == QLatin1Char('%') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

QUrl resolvedResourceUrl(const QString &resourceUrl, const QUrl &serverUrl)
{
    const QUrl url(resourceUrl);
    if (!url.isRelative())
        return url;
    QUrl resolved = serverUrl;
    resolved.setPath(url.path());
    if (url.hasQuery())
        resolved.setQuery(url.query());
    return resolved;
}

} // namespace

QString UnifiedSearchResult::typeAsString(UnifiedSearchResult::Type type)
{
    switch (type) {
    case Default:
        return QStringLiteral("Default");
    case FetchMoreTrigger:
        return QStringLiteral("FetchMoreTrigger");
    }
    // Reached only by a value outside the enum. The switch has no default label, so compilers can
    // warn when a new type is not handled.
    return QString();
}

// The account state may be null: each use checks it, and the account behind it, first.
UnifiedSearchResultsListModel::UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    // One timeout per pause in typing; every edit starts it again.
    _unifiedSearchTextEditingFinishedTimer.setSingleShot(true);
}

UnifiedSearchResultsListModel::~UnifiedSearchResultsListModel() = default;

QHash<int, QByteArray> UnifiedSearchResultsListModel::roleNames() const
{
    // Starting from the base roles keeps Qt's standard names. QML refers to the names below as
    // plain strings, so the C++ compiler does not notice a rename that breaks a delegate.
    auto roles = QAbstractListModel::roleNames();
    roles[ProviderNameRole] = "providerName";
    roles[ProviderIdRole] = "providerId";
    roles[DarkImagePlaceholderRole] = "darkImagePlaceholder";
    roles[LightImagePlaceholderRole] = "lightImagePlaceholder";
    roles[DarkIconsRole] = "darkIcons";
    roles[LightIconsRole] = "lightIcons";
    roles[DarkIconsIsThumbnailRole] = "darkIconsIsThumbnail";
    roles[LightIconsIsThumbnailRole] = "lightIconsIsThumbnail";
    roles[TitleRole] = "resultTitle";
    roles[SublineRole] = "subline";
    roles[ResourceUrlRole] = "resourceUrlRole";
    roles[RoundedRole] = "isRounded";
    roles[TypeRole] = "type";
    roles[TypeAsStringRole] = "typeAsString";
    return roles;
}

int UnifiedSearchResultsListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : _results.size();
}

QVariant UnifiedSearchResultsListModel::data(const QModelIndex &index, int role) const
{
    // Views may ask with a stale index; without this check the at() below would go out of range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const UnifiedSearchResult &result = _results.at(index.row());
    switch (role) {
    case ProviderNameRole:
        // The texts meant for display go through withoutBidiControls. Ids and links are returned
        // raw, because fetchMoreTriggerClicked has to find the id unchanged in _providers.
        return Utility::withoutBidiControls(result.providerName);
    case ProviderIdRole:
        return result.providerId;
    case DarkImagePlaceholderRole:
        // Worked out from the id on each read instead of being stored, so load-more rows have a
        // placeholder too.
        return placeholderIconForProvider(result.providerId, true);
    case LightImagePlaceholderRole:
        return placeholderIconForProvider(result.providerId, false);
    case DarkIconsRole:
        return result.darkIcons;
    case LightIconsRole:
        return result.lightIcons;
    case DarkIconsIsThumbnailRole:
        return result.darkIconsIsThumbnail;
    case LightIconsIsThumbnailRole:
        return result.lightIconsIsThumbnail;
    case TitleRole:
        return Utility::withoutBidiControls(result.title);
    case SublineRole:
        return Utility::withoutBidiControls(result.subline);
    case ResourceUrlRole:
        return result.resourceUrl;
    case RoundedRole:
        return result.isRounded;
    case TypeRole:
        return static_cast<int>(result.type);
    case TypeAsStringRole:
        return UnifiedSearchResult::typeAsString(result.type);
    default:
        return QVariant();
    }
}

bool UnifiedSearchResultsListModel::isSearchInProgress() const
{
    // Derived from the map, so code that fills or empties it must emit isSearchInProgressChanged
    // when it goes from empty to filled or back. The fetch of the provider list is not in the map
    // and does not count.
    return !_searchJobConnections.isEmpty();
}

QString UnifiedSearchResultsListModel::currentFetchMoreInProgressProviderId() const
{
    return _currentFetchMoreInProgressProviderId;
}

QString UnifiedSearchResultsListModel::searchTerm() const
{
    return _searchTerm;
}

QString UnifiedSearchResultsListModel::errorString() const
{
    // Holds one line per failure, each ending in a newline, until the search term changes.
    return _errorString;
}

bool UnifiedSearchResultsListModel::waitingForSearchTermEditEnd() const
{
    return _waitingForSearchTermEditEnd;
}

QUrl UnifiedSearchResultsListModel::serverUrl() const
{
    if (!_accountState || !_accountState->account())
        return QUrl();
    return _accountState->account()->url();
}

QPair<QString, bool> UnifiedSearchResultsListModel::iconsFromThumbnailAndFallbackIcon(
    const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool darkScheme)
{
    if (thumbnailUrl.isEmpty() && fallbackIcon.isEmpty())
        return {QString(), false};
    // With no server URL the paths cannot be resolved, so both values are joined as they came.
    if (serverUrl.isEmpty())
        return {thumbnailUrl + QLatin1Char(';') + fallbackIcon, false};

    const QString thumbnail = thumbnailSource(thumbnailUrl, serverUrl);
    const QString fallback = fallbackSource(fallbackIcon, serverUrl, darkScheme);
    qDebug() << "SEARCH" << thumbnail << fallback;
    if (!thumbnail.isEmpty() && fallback.isEmpty())
        return {thumbnail, true};
    if (thumbnail.isEmpty() && !fallback.isEmpty())
        return {fallback, false};
    return {thumbnail + QLatin1Char(';') + fallback, true};
}

// Works on the provider's id and has its own word list, apart from categoryIcon. Here too the
// first match wins: an id with both "file" and "comment" gets edit.svg.
QString UnifiedSearchResultsListModel::placeholderIconForProvider(const QString &providerId, bool darkScheme)
{
    const auto has = [&providerId](
                         const char *word) { return providerId.contains(QLatin1String(word), Qt::CaseInsensitive); };
    const QString folder = colourFolder(darkScheme);
    if (has("message") || has("chirrow"))
        return folder + QStringLiteral("wizard-chirrow.svg");
    if (has("file"))
        return folder + QStringLiteral("edit.svg");
    if (has("kanvo"))
        return folder + QStringLiteral("kanvo.svg");
    if (has("calendar"))
        return folder + QStringLiteral("calendar.svg");
    if (has("mail"))
        return folder + QStringLiteral("email.svg");
    if (has("comment"))
        return folder + QStringLiteral("comment.svg");
    return folder + QStringLiteral("change.svg");
}

void UnifiedSearchResultsListModel::setSearchTerm(const QString &term)
{
    // Setting the same term again neither restarts the pause nor repeats the search.
    if (term == _searchTerm)
        return;
    _searchTerm = term;
    emit searchTermChanged();

    if (!_errorString.isEmpty()) {
        _errorString.clear();
        emit errorStringChanged();
    }

    // A late reply to the old term would otherwise put its rows under the new one.
    dropSearchJobs();

    // The dropped job's reply would have cleared this id. If it stayed set,
    // fetchMoreTriggerClicked would refuse further clicks.
    if (!_currentFetchMoreInProgressProviderId.isEmpty()) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }

    // Connections add up: without this, edits during one pause would each leave another, and a
    // single timeout would run the slot several times.
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
    if (_unifiedSearchTextEditingFinishedTimer.isActive()) {
        _unifiedSearchTextEditingFinishedTimer.stop();
        _waitingForSearchTermEditEnd = false;
        emit waitingForSearchTermEditEndChanged();
    }

    // An empty term starts no timer: it only leaves the list empty.
    if (!_searchTerm.isEmpty()) {
        _unifiedSearchTextEditingFinishedTimer.setInterval(searchTermEditingFinishedTimeoutMs);
        connect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
            &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
        _unifiedSearchTextEditingFinishedTimer.start();
        _waitingForSearchTermEditEnd = true;
        emit waitingForSearchTermEditEndChanged();
    }

    clearResults();
}

void UnifiedSearchResultsListModel::slotSearchTermEditingFinished()
{
    _waitingForSearchTermEditEnd = false;
    emit waitingForSearchTermEditEndChanged();
    // Once per pause: the next edit connects the timer again.
    _unifiedSearchTextEditingFinishedTimer.stop();
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);

    if (!_accountState || !_accountState->account()) {
        qCCritical(lcUnifiedSearch) << "Account state is invalid. Could not start search!";
        return;
    }

    // An empty map means that no fetch has yet brought a usable provider, so a failed fetch is
    // tried again after the next pause in typing.
    if (!_providers.isEmpty()) {
        searchAllProviders();
        return;
    }

    auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v2.php/search/providers"), this);
    job->setMaxReplySize(maxProvidersReplySize);
    connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotFetchProvidersFinished);
    job->start();
}

void UnifiedSearchResultsListModel::slotFetchProvidersFinished(const QJsonDocument &json, int statusCode)
{
    // sender() is set only while a signal is being delivered, so this slot has to be reached
    // through the job's signal; a direct call ends in the error branch.
    const auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << "Failed to fetch providers.";
        appendError(tr("Failed to fetch providers."));
        return;
    }

    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Failed to fetch search providers for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        // The two-argument arg() fills both markers in one pass, so a term that itself contains
        // "%2" is shown as typed.
        appendError(tr("Failed to fetch search providers for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }

    // Missing keys or values of another type turn into empty objects and an empty list, so a
    // malformed reply adds no providers.
    const QVariantList providerList =
        json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toVariant().toList();
    for (const auto &element : providerList) {
        const QVariantMap map = element.toMap();
        const QString id = map.value(QStringLiteral("id")).toString();
        const QString name = map.value(QStringLiteral("name")).toString();
        // The chat's "current conversation" provider needs a conversation to search in.
        if (name.isEmpty() || id == QLatin1String("chirrow-message-current"))
            continue;
        if (!isUsableProviderId(id)) {
            qCWarning(lcUnifiedSearch) << "Ignoring a search provider whose id cannot be part of a request path";
            continue;
        }
        UnifiedSearchProvider provider;
        provider.id = id;
        provider.name = name;
        provider.order = map.value(QStringLiteral("order")).toInt();
        // Keyed by id: if the server lists an id twice, the later entry replaces the earlier one.
        _providers.insert(id, provider);
    }

    // The requests read _searchTerm when they are made, so a term edited during the fetch is
    // searched in its newest form.
    if (!_providers.isEmpty())
        searchAllProviders();
}

void UnifiedSearchResultsListModel::searchAllProviders()
{
    // Dropped before the list is cleared, or replies still on their way would add a second block
    // for their provider.
    dropSearchJobs();
    if (!_accountState || !_accountState->account())
        return;
    clearResults();
    // The -1 stands for no cursor, which asks for the first page.
    for (const auto &provider : qAsConst(_providers))
        searchProvider(provider.id, -1);
}

void UnifiedSearchResultsListModel::searchProvider(const QString &providerId, qint32 cursor)
{
    if (!_accountState || !_accountState->account())
        return;

    auto *job = new JsonApiJob(
        _accountState->account(), QStringLiteral("ocs/v2.php/search/providers/%1/search").arg(providerId), this);
    job->setMaxReplySize(maxSearchReplySize);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("term"), _searchTerm);
    // A cursor above 0 means a further page. The mark on the job is what later makes the reply
    // extend the provider's block instead of inserting a new one.
    if (cursor > 0) {
        query.addQueryItem(QStringLiteral("cursor"), QString::number(cursor));
        job->setProperty(appendResultsProperty, true);
    }
    job->setProperty(providerIdProperty, providerId);
    job->addQueryParams(query);

    // Listeners are told only when the first job enters an empty map, not once per provider.
    const bool wasEmpty = _searchJobConnections.isEmpty();
    // The connection is kept, not the job, because dropSearchJobs silences a job by disconnecting
    // it.
    _searchJobConnections.insert(providerId,
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotSearchForProviderFinished));
    if (wasEmpty && !_searchJobConnections.isEmpty())
        emit isSearchInProgressChanged();
    job->start();
}

void UnifiedSearchResultsListModel::slotSearchForProviderFinished(const QJsonDocument &json, int statusCode)
{
    const auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("Search has failed for '%2'.").arg(_searchTerm);
        appendError(tr("Search has failed for '%2'.").arg(_searchTerm));
        return;
    }

    const QString providerId = job->property(providerIdProperty).toString();
    if (providerId.isEmpty())
        return;

    // Removed before the reply is looked at, so a failed provider does not keep the search in
    // progress. The last reply to arrive emits the signal.
    if (_searchJobConnections.remove(providerId) > 0 && _searchJobConnections.isEmpty())
        emit isSearchInProgressChanged();

    if (providerId == _currentFetchMoreInProgressProviderId) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }

    if (statusCode == 200) {
        const QJsonObject data =
            json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        if (!data.isEmpty())
            takeProviderResults(data, providerId, job->property(appendResultsProperty).toBool());
        return;
    }

    qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Search has failed for '%2'. Error: %3")
                                       .arg(statusCode)
                                       .arg(_searchTerm, job->errorString());
    // Rows of other providers stay. After a failed further page the load-more row stays as well,
    // and clicking it asks for the same cursor again.
    appendError(tr("Search has failed for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
}

void UnifiedSearchResultsListModel::takeProviderResults(
    const QJsonObject &data, const QString &providerId, bool fetchedMore)
{
    // A missing cursor, or one that is not a number, reads as 0, which insertProviderBlock takes
    // as no next page.
    const qint32 cursor = data.value(QStringLiteral("cursor")).toInt();
    const QJsonArray entries = data.value(QStringLiteral("entries")).toArray();

    // Searches go only to providers of the map, and the map is never cleared: a reply
    // without a record has nothing to be placed under.
    const auto found = _providers.find(providerId);
    if (found == _providers.end())
        return;
    UnifiedSearchProvider &provider = found.value();

    if (entries.isEmpty()) {
        // No entries means the pages have run out: the flag makes fetchMoreTriggerClicked refuse,
        // and after a further page the load-more row goes too.
        provider.isPaginated = false;
        if (fetchedMore)
            dropFetchMoreRow(providerId);
        return;
    }

    provider.isPaginated = data.value(QStringLiteral("isPaginated")).toBool();
    provider.cursor = cursor;
    // The first cursor serves as the page size. If the first reply has cursor 5, pageSize becomes
    // 5; a later reply with cursor 10 and 3 entries is short (3 < 5), so paging ends there even if
    // the server still says isPaginated.
    if (provider.pageSize == -1)
        provider.pageSize = cursor;
    if ((provider.pageSize != -1 && entries.size() < provider.pageSize) ||
        entries.size() < minimumEntriesNumberToShowLoadMore)
        provider.isPaginated = false;

    const QUrl server = serverUrl();
    QVector<UnifiedSearchResult> rows;
    rows.reserve(entries.size());
    for (const auto &value : entries) {
        const QJsonObject entry = value.toObject();
        // An array element that is not an object becomes an empty one and is skipped.
        if (entry.isEmpty())
            continue;
        UnifiedSearchResult row;
        row.providerId = provider.id;
        row.providerName = provider.name;
        // Order and name are copied into each row, so insertProviderBlock can compare rows without
        // looking up their providers.
        row.order = provider.order;
        row.isRounded = entry.value(QStringLiteral("rounded")).toBool();
        row.title = entry.value(QStringLiteral("title")).toString();
        row.subline = entry.value(QStringLiteral("subline")).toString();
        row.resourceUrl = resolvedResourceUrl(entry.value(QStringLiteral("resourceUrl")).toString(), server);
        const QString thumbnailUrl = entry.value(QStringLiteral("thumbnailUrl")).toString();
        const QString icon = entry.value(QStringLiteral("icon")).toString();
        // Both schemes are resolved now, so a change of scheme needs no new search.
        const auto dark = iconsFromThumbnailAndFallbackIcon(thumbnailUrl, icon, server, true);
        const auto light = iconsFromThumbnailAndFallbackIcon(thumbnailUrl, icon, server, false);
        row.darkIcons = dark.first;
        row.darkIconsIsThumbnail = dark.second;
        row.lightIcons = light.first;
        row.lightIconsIsThumbnail = light.second;
        rows.append(row);
    }

    if (fetchedMore)
        extendProviderBlock(rows, provider);
    else
        insertProviderBlock(rows, provider);
}

void UnifiedSearchResultsListModel::insertProviderBlock(
    const QVector<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider)
{
    QVector<UnifiedSearchResult> block = rows;
    // The load-more row is the last of its block and carries the same order and name, so later
    // blocks sort around the whole block.
    if (provider.cursor > 0 && provider.isPaginated) {
        UnifiedSearchResult trigger;
        trigger.providerId = provider.id;
        trigger.providerName = provider.name;
        trigger.order = provider.order;
        trigger.type = UnifiedSearchResult::FetchMoreTrigger;
        block.append(trigger);
    }
    if (block.isEmpty())
        return;

    // The block goes before the first row that sorts after it, or at the end. With rows of order
    // 1, 1, 5 ("Files") and 10, a provider "Mail" of order 5 gets position 3. Rows of one block
    // compare alike, so a block is not split.
    int position = _results.size();
    for (int i = 0; i < _results.size(); ++i) {
        const UnifiedSearchResult &existing = _results.at(i);
        if (existing.order > provider.order ||
            (existing.order == provider.order && existing.providerName > provider.name)) {
            position = i;
            break;
        }
    }
    // The last row is inclusive, hence the -1, and an empty block has to return earlier because it
    // would give a last row before the first.
    beginInsertRows(QModelIndex(), position, position + block.size() - 1);
    for (int i = 0; i < block.size(); ++i)
        _results.insert(position + i, block.at(i));
    endInsertRows();
}

void UnifiedSearchResultsListModel::extendProviderBlock(
    const QVector<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider)
{
    if (rows.isEmpty())
        return;
    // New rows go after the provider's last result and thus before its load-more row: with results
    // in 0 to 4 and the load-more row in 5, three new rows take 5 to 7 and the load-more row moves
    // to 8.
    int lastDefault = -1;
    for (int i = _results.size() - 1; i >= 0; --i) {
        const UnifiedSearchResult &existing = _results.at(i);
        if (existing.providerId == provider.id && existing.type == UnifiedSearchResult::Default) {
            lastDefault = i;
            break;
        }
    }
    // With no result row of this provider there is no block to extend.
    if (lastDefault < 0)
        return;
    const int first = lastDefault + 1;
    beginInsertRows(QModelIndex(), first, first + rows.size() - 1);
    for (int i = 0; i < rows.size(); ++i)
        _results.insert(first + i, rows.at(i));
    endInsertRows();

    // On the last page the load-more row goes; otherwise it stays, and the next click takes the
    // new cursor from the provider's record.
    if (!provider.isPaginated)
        dropFetchMoreRow(provider.id);
}

void UnifiedSearchResultsListModel::dropFetchMoreRow(const QString &providerId)
{
    for (int i = _results.size() - 1; i >= 0; --i) {
        const UnifiedSearchResult &existing = _results.at(i);
        if (existing.providerId == providerId && existing.type == UnifiedSearchResult::FetchMoreTrigger) {
            beginRemoveRows(QModelIndex(), i, i);
            _results.remove(i);
            endRemoveRows();
            // Must leave here: `existing` refers to the row just removed.
            return;
        }
    }
}

void UnifiedSearchResultsListModel::dropSearchJobs()
{
    // The jobs run to their end and delete themselves; only their replies are ignored.
    for (const auto &connection : qAsConst(_searchJobConnections))
        disconnect(connection);
    if (!_searchJobConnections.isEmpty()) {
        // Cleared before the signal, so that listeners reading isSearchInProgress already see
        // false.
        _searchJobConnections.clear();
        emit isSearchInProgressChanged();
    }
}

void UnifiedSearchResultsListModel::clearResults()
{
    // Spares the views a reset when there is nothing to remove.
    if (_results.isEmpty())
        return;
    beginResetModel();
    _results.clear();
    endResetModel();
}

void UnifiedSearchResultsListModel::appendError(const QString &line)
{
    _errorString += line + QLatin1Char('\n');
    emit errorStringChanged();
}

void UnifiedSearchResultsListModel::fetchMoreTriggerClicked(const QString &providerId)
{
    // One further page at a time, and none while first pages are still arriving.
    if (isSearchInProgress() || !_currentFetchMoreInProgressProviderId.isEmpty())
        return;
    const auto found = _providers.constFind(providerId);
    if (found == _providers.constEnd() || !found->isPaginated)
        return;
    // Set before the request goes out, so a second click is refused; the reply or a new search
    // term clears it.
    _currentFetchMoreInProgressProviderId = providerId;
    emit currentFetchMoreInProgressProviderIdChanged();
    searchProvider(providerId, found->cursor);
}

} // namespace TBK
