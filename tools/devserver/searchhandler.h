#pragma once

#include "devserverexchange.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QVector>

namespace TBK {

class DevServerStore;

/**
 * The unified search: the providers list ("ocs/v2.php/search/providers") and one search
 * per provider ("ocs/v2.php/search/providers/<id>/search?term=..&cursor=..&limit=.."),
 * paged by offset: the reply's "cursor" is the offset of the next page and
 * "isPaginated" tells whether one exists. Entries match when their title or subline
 * contains the term, ignoring case. The provider "files" searches the user's file names
 * in the store; the others answer entries set through the control interface. A provider
 * can be made to fail with an HTTP status. Thread-safe; the server owns one.
 */
class SearchHandler
{
public:
    struct Provider
    {
        QString id;
        QString name;
        int order = 0;
        /// Entries per page when the request names no "limit".
        int pageSize = 5;
        /// Searches the user's file names in the store instead of `entries`.
        bool searchesFiles = false;
        QVector<QJsonObject> entries;
        /// When not 0, searches are answered with this HTTP status and an OCS failure.
        int failStatus = 0;
        /// Says "isPaginated" whenever a page is full, as some servers' providers do,
        /// rather than only when more entries exist.
        bool paginatedWhenFull = false;
    };

    /// One search request as it arrived.
    struct SearchRecord
    {
        QString user;
        QString providerId;
        QString term;
        QString cursor; // as sent; empty when none
    };

    explicit SearchHandler(DevServerStore &store);

    static bool matchesProviders(const DevServerRequest &request);
    static bool matchesSearch(const DevServerRequest &request);

    DevServerReply providers(const DevServerRequest &request) const;
    DevServerReply search(const DevServerRequest &request, const QByteArray &baseUrl);

    /// Replaces every provider.
    void setProviders(const QVector<Provider> &providers);
    /// Adds entries to provider `id`; false when there is no such provider.
    bool addEntries(const QString &id, const QJsonArray &entries);
    /// Makes provider `id`'s searches fail with `httpStatus` (0: answer again).
    bool setFailure(const QString &id, int httpStatus);
    /// The providers a fresh server offers.
    static QVector<Provider> defaultProviders();

    QVector<SearchRecord> searchLog() const;
    void clearSearchLog();

    /// The control interface: POST {"providers": [{"id", "name", "order", "pageSize",
    /// "searchesFiles", "entries", "failStatus", "paginatedWhenFull"}]} replaces the providers;
    /// POST {"provider", "entries"} adds entries; POST {"provider", "failStatus"} makes
    /// a provider fail; DELETE restores the default providers and clears the log.
    DevServerReply admin(const DevServerRequest &request, const QJsonObject &body);

    /// Bounds on what one request is answered.
    static constexpr int maxLimit = 100;
    static constexpr int maxFilesVisited = 10000;

private:
    QVector<QJsonObject> fileEntries(const QString &user, const QString &term, const QByteArray &baseUrl) const;

    DevServerStore &_store;
    mutable QMutex _mutex;
    QVector<Provider> _providers;
    QVector<SearchRecord> _log;
};

} // namespace TBK
