/*
 * Answers unified-search requests from a list of providers kept in memory. A GET first passes
 * matchesProviders() or matchesSearch(), which fix the shape of the path, so search() can read the
 * provider id by position. search() logs the request, copies the provider under the mutex, then
 * collects matches from the provider's own entries or, through fileEntries(), from the store, and
 * cuts one page out of them. admin() changes the same list and log through the public setters.
 * Those setters lock a non-recursive mutex themselves, so code that already holds it must not call
 * them.
 */
#include "searchhandler.h"

#include "devserverstore.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace TBK {

namespace {

DevServerReply searchEnvelope(int httpStatus, int ocsStatus, const QString &message, const QJsonValue &data)
{
    // Both success codes count as "ok" here, whichever API version was asked; okStatus() picks the
    // one that fits the request.
    const QJsonObject meta {
        {QStringLiteral("status"),
            ocsStatus == 100 || ocsStatus == 200 ? QStringLiteral("ok") : QStringLiteral("failure")},
        {QStringLiteral("statuscode"), ocsStatus}, {QStringLiteral("message"), message}};
    return DevServerReply::json(httpStatus,
        QJsonDocument(QJsonObject {{QStringLiteral("ocs"),
                          QJsonObject {{QStringLiteral("meta"), meta}, {QStringLiteral("data"), data}}}})
            .toJson(QJsonDocument::Compact));
}

bool isOcsSearch(const QStringList &s)
{
    // The size test comes first because the indexes after it need four segments. It is ">=" since
    // the providers list has exactly four and a search has six; the callers check the exact
    // number.
    return s.size() >= 4 && s[0] == QLatin1String("ocs") &&
        (s[1] == QLatin1String("v1.php") || s[1] == QLatin1String("v2.php")) && s[2] == QLatin1String("search") &&
        s[3] == QLatin1String("providers");
}

// Version 1 of the OCS API says success with 100, version 2 with 200.
int okStatus(const DevServerRequest &request)
{
    // value(1) gives an empty string when the segment is missing, so anything but "v1.php" gets
    // 200.
    return request.segments.value(1) == QLatin1String("v1.php") ? 100 : 200;
}

// A missing title or subline reads as an empty string, so such an entry simply fails to match a
// non-empty term.
bool matchesTerm(const QJsonObject &entry, const QString &term)
{
    return entry.value(QStringLiteral("title")).toString().contains(term, Qt::CaseInsensitive) ||
        entry.value(QStringLiteral("subline")).toString().contains(term, Qt::CaseInsensitive);
}

QJsonObject settingsEntry(const QString &title, const QString &subline, const QString &path)
{
    return QJsonObject {{QStringLiteral("title"), title}, {QStringLiteral("subline"), subline},
        {QStringLiteral("resourceUrl"), path}, {QStringLiteral("thumbnailUrl"), QString()},
        {QStringLiteral("icon"), QStringLiteral("icon-settings-dark")}, {QStringLiteral("rounded"), false},
        {QStringLiteral("attributes"), QJsonArray()}};
}

} // namespace

// The store is held by reference and must outlive this object. The providers start as the
// defaults, the same set that a DELETE to admin() brings back.
SearchHandler::SearchHandler(DevServerStore &store)
    : _store(store)
    , _providers(defaultProviders())
{ }

QVector<SearchHandler::Provider> SearchHandler::defaultProviders()
{
    Provider files;
    files.id = QStringLiteral("files");
    files.name = QStringLiteral("Files");
    // The order is only passed on to the client. providers() lists in vector order and does not
    // sort by it.
    files.order = 5;
    files.searchesFiles = true;

    Provider settings;
    settings.id = QStringLiteral("settings");
    settings.name = QStringLiteral("Settings");
    settings.order = 10;
    settings.entries = {
        settingsEntry(QStringLiteral("Personal info"), QStringLiteral("Name, e-mail and avatar"),
            QStringLiteral("/index.php/settings/user")),
        settingsEntry(QStringLiteral("Security"), QStringLiteral("Passwords and devices"),
            QStringLiteral("/index.php/settings/user/security")),
        settingsEntry(QStringLiteral("Sharing"), QStringLiteral("Share settings"),
            QStringLiteral("/index.php/settings/user/sharing")),
    };

    // The chat: messages of all conversations, and those of the open one, which a client
    // without an open conversation leaves out.
    Provider messages;
    // Both message providers start without entries, so their searches succeed with an empty page
    // until addEntries() or a new provider list fills them.
    messages.id = QStringLiteral("chirrow-message");
    messages.name = QStringLiteral("Messages");
    messages.order = 30;
    Provider current;
    current.id = QStringLiteral("chirrow-message-current");
    current.name = QStringLiteral("Messages in current conversation");
    current.order = -1;

    return {files, settings, messages, current};
}

bool SearchHandler::matchesProviders(const DevServerRequest &request)
{
    // Exactly four segments, so a longer path such as ".../providers/files/search" is left to
    // matchesSearch().
    return request.method == "GET" && isOcsSearch(request.segments) && request.segments.size() == 4;
}

bool SearchHandler::matchesSearch(const DevServerRequest &request)
{
    const QStringList &s = request.segments;
    // For "ocs/v2.php/search/providers/files/search" segment 4 is the provider id "files" and
    // segment 5 the fixed word "search".
    return request.method == "GET" && isOcsSearch(s) && s.size() == 6 && s[5] == QLatin1String("search");
}

DevServerReply SearchHandler::providers(const DevServerRequest &request) const
{
    QMutexLocker lock(&_mutex);
    QJsonArray list;
    for (const auto &provider : _providers) {
        // The id also serves as app id and as the only trigger.
        list.append(QJsonObject {{QStringLiteral("id"), provider.id}, {QStringLiteral("appId"), provider.id},
            {QStringLiteral("name"), provider.name}, {QStringLiteral("order"), provider.order},
            {QStringLiteral("icon"), QString()}, {QStringLiteral("triggers"), QJsonArray {provider.id}},
            {QStringLiteral("filters"), QJsonObject()}, {QStringLiteral("inAppSearch"), false}});
    }
    return searchEnvelope(200, okStatus(request), QStringLiteral("OK"), list);
}

DevServerReply SearchHandler::search(const DevServerRequest &request, const QByteArray &baseUrl)
{
    // at(4) needs a request that matchesSearch() accepted; a shorter path would be out of range.
    const QString providerId = request.segments.at(4);
    const QString term = request.query.queryItemValue(QStringLiteral("term"), QUrl::FullyDecoded);
    const QString cursorText = request.query.queryItemValue(QStringLiteral("cursor"), QUrl::FullyDecoded);

    Provider provider;
    {
        QMutexLocker lock(&_mutex);
        // Logged before the provider is looked up, so searches for unknown or failing providers
        // show up in the log too. The cursor is kept as text, before it is turned into a number.
        _log.append({request.user, providerId, term, cursorText});
        const auto found =
            std::find_if(_providers.cbegin(), _providers.cend(), [&](const Provider &p) { return p.id == providerId; });
        if (found == _providers.cend())
            return searchEnvelope(404, 404, QStringLiteral("Provider not found"), QJsonArray());
        // Working on a copy lets the lock go before the matching, which may walk thousands of
        // files, and keeps this answer consistent if the providers are replaced meanwhile.
        provider = *found;
    }
    // The same number serves as HTTP status and as OCS status, for both API versions.
    if (provider.failStatus != 0)
        return searchEnvelope(provider.failStatus, provider.failStatus, QStringLiteral("Search failed"), QJsonArray());

    bool limitOk = false;
    // A missing, non-numeric, zero or negative limit falls back to the provider's page size. The
    // bound then covers both sources: limit=500 becomes 100, and a page size of 0 given to
    // setProviders() becomes 1, so a page can always make progress.
    int limit = request.query.queryItemValue(QStringLiteral("limit")).toInt(&limitOk);
    if (!limitOk || limit <= 0)
        limit = provider.pageSize;
    limit = qBound(1, limit, maxLimit);
    // A cursor that is no number reads as 0 and a negative one is raised to 0, so both start at
    // the first page.
    const int offset = qMax(0, cursorText.toInt());

    QVector<QJsonObject> matching;
    if (provider.searchesFiles) {
        matching = fileEntries(request.user, term, baseUrl);
    } else {
        for (const auto &entry : qAsConst(provider.entries)) {
            // An empty term lists all entries of such a provider, whereas fileEntries() finds
            // nothing for it.
            if (term.isEmpty() || matchesTerm(entry, term))
                matching.append(entry);
        }
    }

    QJsonArray page;
    for (int i = offset; i < matching.size() && page.size() < limit; ++i)
        page.append(matching.at(i));
    // With 7 matches and a limit of 5, the first page has 5 entries and cursor 5, and the second
    // has 2 entries and cursor 7. An offset past the end gives an empty page and returns the
    // offset unchanged.
    const int next = offset + page.size();
    // With 5 matches and a limit of 5, paginatedWhenFull reports another page although none is
    // left; the client then fetches an empty page, which reports false. Without it the first reply
    // already says false.
    const QJsonObject data {{QStringLiteral("name"), provider.name},
        {QStringLiteral("isPaginated"), provider.paginatedWhenFull ? page.size() == limit : next < matching.size()},
        {QStringLiteral("entries"), page}, {QStringLiteral("cursor"), next}};
    return searchEnvelope(200, okStatus(request), QStringLiteral("OK"), data);
}

// Walks the user's tree with a growing list as its queue and returns all matches; search() does
// the paging, so each page repeats the walk. Only the item's own name is compared, not its
// folders.
QVector<QJsonObject> SearchHandler::fileEntries(
    const QString &user, const QString &term, const QByteArray &baseUrl) const
{
    QVector<QJsonObject> found;
    if (term.isEmpty())
        return found;
    // Breadth first, so that results near the root come first, as a person expects.
    QVector<QString> folders {QString()};
    // Counts files and folders alike, matching or not, so the bound limits the work even when
    // nothing matches.
    int visited = 0;
    for (int f = 0; f < folders.size() && visited < maxFilesVisited; ++f) {
        // A copy, not a reference: appending to the list below may move its elements.
        const QString folder = folders.at(f);
        for (const auto &item : _store.children(user, folder)) {
            if (++visited > maxFilesVisited)
                break;
            // Queued before the name is tested, because a folder whose name does not match can
            // still contain matches.
            if (item.isDir)
                folders.append(item.path);
            // Store paths have no leading slash. "docs/a.txt" splits into parent "/docs" and name
            // "a.txt"; "a.txt" has no slash, so the index is -1, mid(0) keeps the whole name and
            // the parent is "/".
            const int slash = item.path.lastIndexOf(QLatin1Char('/'));
            const QString name = item.path.mid(slash + 1);
            if (!name.contains(term, Qt::CaseInsensitive))
                continue;
            const QString parent = QLatin1Char('/') + (slash < 0 ? QString() : item.path.left(slash));
            QUrl link(QString::fromLatin1(baseUrl) + QStringLiteral("index.php/f/%1").arg(item.fileId));
            QUrlQuery query;
            // QUrlQuery reads percent sequences in the values it is given, so a literal "%" has to
            // be escaped first. Otherwise a file named "a%20b" would be linked as "a b".
            query.addQueryItem(QStringLiteral("dir"), QString(parent).replace(QLatin1Char('%'), QStringLiteral("%25")));
            query.addQueryItem(
                QStringLiteral("scrollto"), QString(name).replace(QLatin1Char('%'), QStringLiteral("%25")));
            link.setQuery(query);
            found.append(QJsonObject {{QStringLiteral("title"), name},
                {QStringLiteral("subline"),
                    parent == QLatin1String("/") ? QString() : QStringLiteral("in %1").arg(parent.mid(1))},
                {QStringLiteral("resourceUrl"), link.toString(QUrl::FullyEncoded)},
                {QStringLiteral("thumbnailUrl"),
                    item.isDir ? QString()
                               : QStringLiteral("/index.php/core/preview?fileId=%1&x=32&y=32").arg(item.fileId)},
                {QStringLiteral("icon"),
                    item.isDir ? QStringLiteral("icon-folder") : QStringLiteral("icon-filetype-file")},
                {QStringLiteral("rounded"), false}, {QStringLiteral("attributes"), QJsonObject()}});
        }
    }
    return found;
}

void SearchHandler::setProviders(const QVector<Provider> &providers)
{
    QMutexLocker lock(&_mutex);
    _providers = providers;
}

// Appends to the first provider with this id and keeps duplicates. A provider that searches files
// stores the entries too, but search() does not look at them.
bool SearchHandler::addEntries(const QString &id, const QJsonArray &entries)
{
    QMutexLocker lock(&_mutex);
    for (auto &provider : _providers) {
        if (provider.id != id)
            continue;
        for (const auto &entry : entries)
            provider.entries.append(entry.toObject());
        return true;
    }
    return false;
}

// Affects searches only; the provider stays in the list that providers() returns.
bool SearchHandler::setFailure(const QString &id, int httpStatus)
{
    QMutexLocker lock(&_mutex);
    for (auto &provider : _providers) {
        if (provider.id == id) {
            provider.failStatus = httpStatus;
            return true;
        }
    }
    return false;
}

// Returns a copy taken under the lock, so the caller can read it while further searches arrive.
QVector<SearchHandler::SearchRecord> SearchHandler::searchLog() const
{
    QMutexLocker lock(&_mutex);
    return _log;
}

void SearchHandler::clearSearchLog()
{
    QMutexLocker lock(&_mutex);
    _log.clear();
}

DevServerReply SearchHandler::admin(const DevServerRequest &request, const QJsonObject &body)
{
    const auto bad = [](const char *why) {
        return DevServerReply::json(400,
            QJsonDocument(QJsonObject {{QStringLiteral("error"), QLatin1String(why)}}).toJson(QJsonDocument::Compact));
    };
    const auto ok = [] { return DevServerReply::json(200, "{}"); };

    if (request.method == "DELETE") {
        setProviders(defaultProviders());
        clearSearchLog();
        return ok();
    }
    if (request.method != "POST")
        return bad("POST or DELETE");

    // "providers" wins when the body has "provider" as well. The new list is built completely
    // before it is installed, so one bad id refuses the request and leaves the old providers in
    // place.
    if (body.contains(QStringLiteral("providers"))) {
        QVector<Provider> providers;
        for (const auto &value : body.value(QStringLiteral("providers")).toArray()) {
            const QJsonObject o = value.toObject();
            Provider provider;
            provider.id = o.value(QStringLiteral("id")).toString();
            // The id is a single path segment in the search address, so one with a slash could not
            // be reached.
            if (provider.id.isEmpty() || provider.id.contains(QLatin1Char('/')))
                return bad("every provider needs an id without \"/\"");
            provider.name = o.value(QStringLiteral("name")).toString();
            provider.order = o.value(QStringLiteral("order")).toInt();
            // A missing page size becomes 5, and 1000 is cut to 100.
            provider.pageSize = qBound(1, o.value(QStringLiteral("pageSize")).toInt(5), maxLimit);
            provider.searchesFiles = o.value(QStringLiteral("searchesFiles")).toBool();
            provider.failStatus = o.value(QStringLiteral("failStatus")).toInt();
            provider.paginatedWhenFull = o.value(QStringLiteral("paginatedWhenFull")).toBool();
            for (const auto &entry : o.value(QStringLiteral("entries")).toArray())
                provider.entries.append(entry.toObject());
            providers.append(provider);
        }
        setProviders(providers);
        return ok();
    }

    const QString id = body.value(QStringLiteral("provider")).toString();
    if (id.isEmpty())
        return bad("\"providers\" or \"provider\" is needed");
    bool known = true;
    if (body.contains(QStringLiteral("entries")))
        known = addEntries(id, body.value(QStringLiteral("entries")).toArray());
    // Entries and failStatus may come in one request. A failStatus that is not a number reads as
    // 0, which makes the provider answer again.
    if (known && body.contains(QStringLiteral("failStatus")))
        known = setFailure(id, body.value(QStringLiteral("failStatus")).toInt());
    return known ? ok() : bad("no such provider");
}

} // namespace TBK
