/*
 * Declares the model behind a recipient search field and the state its searches share. Account
 * state, item kind and lookup mode are read when a request is sent, and changing them does not
 * start one; a new search string does after the delay, and searchGlobally() or fetch() do at once.
 */
#pragma once

#include "accounts/accountstate.h"
#include "sharing/sharee.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVector>

namespace TBK {

/**
 * The suggestions of a sharee search field: 500 ms after typing stops, one search on
 * the server; recipients that already have a share (the block list) never show; the
 * last row starts a global search or reports its result.
 */
class ShareeModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TBK::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool shareItemIsFolder READ shareItemIsFolder WRITE setShareItemIsFolder NOTIFY shareItemIsFolderChanged)
    Q_PROPERTY(QString searchString READ searchString WRITE setSearchString NOTIFY searchStringChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(LookupMode lookupMode READ lookupMode WRITE setLookupMode NOTIFY lookupModeChanged)
    Q_PROPERTY(QVariantList shareeBlocklist READ shareeBlocklist WRITE setShareeBlocklist NOTIFY shareeBlocklistChanged)

public:
    // shareesFetched() returns the mode to LocalSearch, so GlobalSearch covers a single answer.
    enum class LookupMode { LocalSearch = 0, GlobalSearch = 1 };
    Q_ENUM(LookupMode)

    enum Roles {
        ShareeRole = Qt::UserRole + 1,
        // Display name and shareWith in one string, such as "Ann (ann1)", so both can be matched.
        AutoCompleterStringMatchRole,
        TypeRole,
        IconRole,
    };
    Q_ENUM(Roles)

    /// Milliseconds between the last keystroke and the search.
    static constexpr int searchDebounceMs = 500;

    explicit ShareeModel(QObject *parent = nullptr);
    ~ShareeModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const { return _accountState; }
    bool shareItemIsFolder() const { return _shareItemIsFolder; }
    QString searchString() const { return _searchString; }
    bool fetchOngoing() const { return _fetchOngoing; }
    LookupMode lookupMode() const { return _lookupMode; }
    QVariantList shareeBlocklist() const;

public slots:
    void setAccountState(TBK::AccountState *accountState);
    void setShareItemIsFolder(bool shareItemIsFolder);
    void setSearchString(const QString &searchString);
    void setLookupMode(TBK::ShareeModel::LookupMode lookupMode);
    void setShareeBlocklist(const QVariantList &shareeBlocklist);
    void searchGlobally();
    void fetch();
    void shareesFetched(const QJsonDocument &reply);
    // Expects the reset begun by shareesFetched() to be open, as it changes rows without
    // announcing them itself.
    void insertSearchGloballyItem(const QVector<TBK::ShareePtr> &newShareesFetched);
    void filterSharees();
    void slotDarkModeChanged();

signals:
    void accountStateChanged();
    void shareItemIsFolderChanged();
    void searchStringChanged();
    void fetchOngoingChanged();
    void lookupModeChanged();
    void shareeBlocklistChanged();
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

private:
    bool isBlocked(const ShareePtr &sharee) const;
    void setFetchOngoing(bool ongoing);

    QTimer _searchDebounceTimer;
    // A QPointer, so it turns null when the account state is destroyed; fetch() and rowCount()
    // test it.
    QPointer<AccountState> _accountState;
    QString _searchString;
    bool _shareItemIsFolder = false;
    bool _fetchOngoing = false;
    LookupMode _lookupMode = LookupMode::LocalSearch;
    // Rows in display order; after an answer the last one is _searchGloballyPlaceholder.
    QVector<ShareePtr> _sharees;
    // Matched by type and shareWith in isBlocked(); holds no null pointers, as the setter drops
    // them.
    QVector<ShareePtr> _shareeBlocklist;
    // One object for the model's lifetime: its text and type are changed in place, and its
    // identity tells insertSearchGloballyItem() whether it is already the last row.
    ShareePtr _searchGloballyPlaceholder;
};

} // namespace TBK
