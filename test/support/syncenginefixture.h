#pragma once

#include "account/account.h"
#include "devserver.h"
#include "engine/syncengine.h"
#include "items/syncfileitem.h"
#include "syncjournaldb.h"

#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

/// One TBK::SyncEngine on a temporary local folder against the development server in
/// process (127.0.0.1, ephemeral port, user "alice"), for scenario tests of a sync run.
///
/// A scenario reads as a table row:
///   - a tree both sides had at the last sync: `syncedTree("a.txt=hello dir/ dir/b=x")`
///     writes it locally and on the server and records it in the journal as synced;
///   - changes since: `local("+a.txt=new -dir/b c>d")`, `server("...")` (operations below);
///   - `runSync()`, then `expect(path)` gives "INSTRUCTION Direction" ("NEW Down",
///     "REMOVE Up", "NONE None") or "-" when discovery made no item for the path.
///
/// Tree and operation syntax, space separated:
///   `name=content` writes a file (parents are created), `name/` makes a folder,
///   `+name=content` as a write, `-name` removes a file or folder, `a>b` moves.
/// Writes in `syncedTree` get the fixed time baseMtime() on both sides; later writes get
/// a newer time each, so a change is always visible.
///
/// Runs use the process-wide default propagator (the real one once the propagation code
/// is linked in). A test that looks at discovery's decisions only calls
/// SyncEngine::setDefaultPropagatorFactory({}) before making fixtures (nothing is carried
/// out then), or installs its own factory on engine().
class SyncEngineFixture
{
public:
    enum class Side { Local, Server, Both };

    explicit SyncEngineFixture(TBK::DevServerOptions options = TBK::DevServerOptions());
    ~SyncEngineFixture();

    /// Empty when the server started and everything is set up.
    QString setupError() const { return _setupError; }

    TBK::DevServer &server() { return *_server; }
    QString user() const { return QStringLiteral("alice"); }
    TBK::AccountPtr account() const { return _account; }
    QString localRoot() const { return _localRoot; } // ends with "/"
    TBK::SyncJournalDb &journal() { return *_journal; }
    TBK::SyncEngine &engine() { return *_engine; }
    /// Recreates the engine (for example after changing options).
    void resetEngine(const TBK::SyncOptions &options = TBK::SyncOptions());

    static qint64 baseMtime() { return 1700000000; }

    // Trees and changes
    void syncedTree(const QString &spec);
    void local(const QString &ops) { apply(Side::Local, ops); }
    void server(const QString &ops) { apply(Side::Server, ops); }
    void apply(Side side, const QString &ops);
    void writeFile(Side side, const QString &path, const QByteArray &content, qint64 mtime = -1);
    void mkdir(Side side, const QString &path);
    void remove(Side side, const QString &path);
    void move(Side side, const QString &from, const QString &to);
    /// Records every path present with the same type on both sides as synced, taking the
    /// server's side from a discovery listing (so the record matches what discovery reads).
    bool markSynced();

    // Server features, off by default in the development server
    void enableChunking();
    void enableBulkUpload();
    void enableLocking();
    void enablePush();
    /// Copies the server's capabilities and version into the account.
    void refreshCapabilities();

    // Running
    /// Starts a run and waits for finished(); returns its result.
    bool runSync(int timeoutMs = 120000);
    /// The answer given to "remove all files?" (true aborts the run); continue by default.
    std::function<bool(TBK::SyncFileItem::Direction)> removeAllAnswer;
    bool askedToRemoveAll() const { return _askedToRemoveAll; }
    /// Whether items() collects every reported item (off for measurements of the engine alone).
    bool keepItems = true;

    // Outcome of the last run
    /// Every item discovery reported, by path (a rename also by its target), while keepItems.
    const QMap<QString, TBK::SyncFileItemPtr> &items() const { return _items; }
    TBK::SyncFileItemPtr item(const QString &path) const { return _items.value(path); }
    /// "INSTRUCTION Direction", or "-" without an item.
    QString expect(const QString &path) const;
    /// The items handed to the propagator, in order.
    const TBK::SyncFileItemVector &propagatedItems() const { return _propagated; }
    /// How many items discovery reported in the last run.
    int reportedItemCount() const { return _reportedItems; }
    const QStringList &syncErrors() const { return _syncErrors; }
    QVector<TBK::DevServerRequestRecord> requests() const { return _server->requestLog(); }
    int requestCount(const QByteArray &method) const;
    /// Empty when no decision of the last run would lose a user's change: every local
    /// removal or overwrite hits a file unchanged since the journal's record, and every
    /// server removal or overwrite hits the version the journal knows. Otherwise the
    /// offending paths.
    QString checkNothingLost();

    static QString instructionName(DOdadEnums::SyncInstructions instruction);

private:
    void connectEngine();

    std::unique_ptr<TBK::DevServer> _server;
    QTemporaryDir _dir;
    QString _localRoot;
    TBK::AccountPtr _account;
    std::unique_ptr<TBK::SyncJournalDb> _journal;
    std::unique_ptr<TBK::SyncEngine> _engine;
    QString _setupError;
    qint64 _nextMtime = baseMtime() + 1000;

    QMap<QString, TBK::SyncFileItemPtr> _items;
    TBK::SyncFileItemVector _propagated;
    QStringList _syncErrors;
    bool _askedToRemoveAll = false;
    int _reportedItems = 0;
};
