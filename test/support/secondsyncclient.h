#pragma once

#include "syncenginefixture.h"
#include "testcredentials.h"

#include "engine/syncengine.h"
#include "items/syncoptions.h"
#include "syncjournaldb.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

/// A second computer syncing the same account as a SyncEngineFixture: its own folder,
/// journal and engine against the fixture's server. Made after the fixture's server
/// features are switched on, so that it sees the same capabilities.
class SecondSyncClient
{
public:
    explicit SecondSyncClient(SyncEngineFixture &f, const TBK::SyncOptions &options = TBK::SyncOptions())
    {
        root = dir.path() + QStringLiteral("/b/");
        QDir().mkpath(root);
        account = TBK::Account::create();
        account->setUrl(f.server().url());
        account->setDavUser(f.user());
        account->setCredentials(new TestCredentials(f.user(), QStringLiteral("pw")));
        account->setCapabilities(f.server().capabilities().toVariantMap());
        account->setServerVersion(TBK::DevServerOptions().serverVersion);
        journal = std::make_unique<TBK::SyncJournalDb>(root + QStringLiteral(".sync_b.db"));
        engine = std::make_unique<TBK::SyncEngine>(account, root, options, QStringLiteral("/"), journal.get());
        // The user agrees when most files go.
        QObject::connect(engine.get(), &TBK::SyncEngine::aboutToRemoveAllFiles, engine.get(),
            [](TBK::SyncFileItem::Direction, std::function<void(bool)> callback) { callback(false); });
    }

    /// Runs one sync and waits for it to finish; its result.
    bool runSync(int timeoutMs = 120000)
    {
        QSignalSpy finished(engine.get(), &TBK::SyncEngine::finished);
        engine->startSync();
        if (finished.isEmpty() && !finished.wait(timeoutMs)) {
            return false;
        }
        return finished.first().first().toBool();
    }

    /// Runs one sync while the fixture's engine is in the middle of its own run (from one of
    /// its signals): the process keeps runs exclusive, two computers do not.
    bool runSyncDuringAnotherRun(int timeoutMs = 120000)
    {
        const bool wasRunning = TBK::SyncEngine::s_anySyncRunning;
        TBK::SyncEngine::s_anySyncRunning = false;
        const bool result = runSync(timeoutMs);
        TBK::SyncEngine::s_anySyncRunning = wasRunning;
        return result;
    }

    QTemporaryDir dir;
    QString root; // ends with "/"
    TBK::AccountPtr account;
    std::unique_ptr<TBK::SyncJournalDb> journal;
    std::unique_ptr<TBK::SyncEngine> engine;
};
