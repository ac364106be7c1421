#pragma once

#include "unifiedsearchresult.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QVector>

namespace TBK {

class AccountState;

/**
 * The results of the server's unified search for one account, as one flat list.
 *
 * The providers list is fetched once; each pause in typing sends one search per
 * provider, and the replies become blocks of rows ordered by the providers' order, then
 * name. Invariants: a provider's rows lie in one contiguous block; within it the
 * `Default` rows come first, in server order, and its `FetchMoreTrigger` row, if any,
 * is the block's last row; a provider has at most one such row. The provider map is
 * never cleared: it is refetched only while it is empty.
 *
 * Every change of the term drops the rows, errors and pending replies of the previous
 * term. GUI thread only.
 */
class UnifiedSearchResultsListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(bool isSearchInProgress READ isSearchInProgress NOTIFY isSearchInProgressChanged)
    Q_PROPERTY(QString currentFetchMoreInProgressProviderId READ currentFetchMoreInProgressProviderId NOTIFY
            currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(
        bool waitingForSearchTermEditEnd READ waitingForSearchTermEditEnd NOTIFY waitingForSearchTermEditEndChanged)

public:
    enum DataRole {
        ProviderNameRole = Qt::UserRole + 1,
        ProviderIdRole,
        DarkImagePlaceholderRole,
        LightImagePlaceholderRole,
        DarkIconsRole,
        LightIconsRole,
        DarkIconsIsThumbnailRole,
        LightIconsIsThumbnailRole,
        TitleRole,
        SublineRole,
        ResourceUrlRole,
        RoundedRole,
        TypeRole,
        TypeAsStringRole,
    };
    Q_ENUM(DataRole)

    /// The pause in typing after which a search starts.
    static constexpr int searchTermEditingFinishedTimeoutMs = 800;
    /// A provider that answers fewer entries never offers a load-more row.
    static constexpr int minimumEntriesNumberToShowLoadMore = 5;

    explicit UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent = nullptr);
    ~UnifiedSearchResultsListModel() override;

    QVariant data(const QModelIndex &index, int role) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isSearchInProgress() const;
    QString currentFetchMoreInProgressProviderId() const;
    QString searchTerm() const;
    QString errorString() const;
    bool waitingForSearchTermEditEnd() const;

    /// The rows, in display order.
    const QVector<UnifiedSearchResult> &results() const { return _results; }
    /// The server's providers, by id.
    const QMap<QString, UnifiedSearchProvider> &providers() const { return _providers; }

    /**
     * The icon list of a result for one colour scheme and whether its first source is a
     * thumbnail: server paths become links on `serverUrl`, icon names theme icons.
     */
    static QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(
        const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool darkScheme);
    /// The placeholder icon of a provider's rows for one colour scheme.
    static QString placeholderIconForProvider(const QString &providerId, bool darkScheme);

    /// Tests: the typing debounce, so that a test can fire it without waiting.
    QTimer *searchTermEditingFinishedTimer() { return &_unifiedSearchTextEditingFinishedTimer; }

    Q_INVOKABLE void resultClicked(const QString &providerId, const QUrl &resourceUrl) const;
    Q_INVOKABLE void fetchMoreTriggerClicked(const QString &providerId);

public Q_SLOTS:
    void setSearchTerm(const QString &term);
    void slotSearchTermEditingFinished();
    void slotFetchProvidersFinished(const QJsonDocument &json, int statusCode);
    void slotSearchForProviderFinished(const QJsonDocument &json, int statusCode);

Q_SIGNALS:
    void currentFetchMoreInProgressProviderIdChanged();
    void isSearchInProgressChanged();
    void errorStringChanged();
    void searchTermChanged();
    void waitingForSearchTermEditEndChanged();

private:
    void searchAllProviders();
    void searchProvider(const QString &providerId, qint32 cursor);
    void takeProviderResults(const QJsonObject &data, const QString &providerId, bool fetchedMore);
    void insertProviderBlock(const QVector<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider);
    void extendProviderBlock(const QVector<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider);
    void dropFetchMoreRow(const QString &providerId);
    void dropSearchJobs();
    void clearResults();
    void appendError(const QString &line);
    QUrl serverUrl() const;

    QMap<QString, UnifiedSearchProvider> _providers;
    QVector<UnifiedSearchResult> _results;

    QString _searchTerm;
    QString _errorString;
    bool _waitingForSearchTermEditEnd = false;
    QString _currentFetchMoreInProgressProviderId;

    /// One entry per running search request; a search is in progress while not empty.
    QMap<QString, QMetaObject::Connection> _searchJobConnections;

    QTimer _unifiedSearchTextEditingFinishedTimer;

    // Not owned: the account's tray object outlives its model.
    QPointer<AccountState> _accountState;
};

} // namespace TBK
