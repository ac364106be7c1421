#pragma once

#include <QString>
#include <QUrl>

#include <limits>

namespace TBK {

/// One search provider of the server, as its providers list names it.
struct UnifiedSearchProvider
{
    QString id;
    QString name;
    /// Cursor for the next page: the "cursor" of the provider's last search reply.
    qint32 cursor = -1;
    /// The "cursor" of the first reply that had entries; kept across search terms.
    qint32 pageSize = -1;
    bool isPaginated = false;
    qint32 order = std::numeric_limits<qint32>::max();
};

/// One row of the search results: a result, or a provider's load-more row.
struct UnifiedSearchResult
{
    enum Type : quint8 {
        Default = 0,
        FetchMoreTrigger = 1,
    };

    /// "Default", "FetchMoreTrigger", or empty for any other value.
    static QString typeAsString(UnifiedSearchResult::Type type);

    QString title;
    QString subline;
    QString providerId;
    QString providerName;
    bool isRounded = false;
    qint32 order = std::numeric_limits<qint32>::max();
    QUrl resourceUrl;
    QString darkIcons;
    QString lightIcons;
    bool darkIconsIsThumbnail = false;
    bool lightIconsIsThumbnail = false;
    Type type = Type::Default;
};

} // namespace TBK
