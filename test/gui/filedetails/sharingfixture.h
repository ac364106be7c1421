#pragma once

#include "account/account.h"
#include "accounts/accountstate.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestfixture.h"
#include "vfsoff.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

/// A development server with alice (the account), bob and a group, sharing switched on,
/// and one synced folder of alice's account at "/" holding Docs/a.txt and Docs/Sub/.
struct SharingFixture : TBK::GuiTest::World
{
    static QString user() { return QStringLiteral("alice"); }

    /// Registers the account with the account manager, as the program's accounts are:
    /// only then do images of its server (avatars) load.
    bool registerWithManager = false;

    // QVERIFY returns from the function it is in: set-up reports through `ok`.
    bool setUp(const QStringList &remotePaths = {QStringLiteral("/")})
    {
        displayName = QStringLiteral("Alice");
        if (!startServer(nullptr))
            return false;
        server->addUser(QStringLiteral("bob"), QStringLiteral("pw"), QStringLiteral("Bob"));
        server->addUser(QStringLiteral("anna"), QStringLiteral("pw"), QStringLiteral("anna"));
        server->addGroup(QStringLiteral("staff"), QStringLiteral("Staff"));
        server->setCapability({QStringLiteral("files_sharing"), QStringLiteral("api_enabled")}, true);
        server->setCapability(
            {QStringLiteral("files_sharing"), QStringLiteral("public"), QStringLiteral("enabled")}, true);
        server->setCapability({QStringLiteral("files_sharing"), QStringLiteral("resharing")}, true);
        // The file-details window lists a file's activities from the activity app.
        server->activityApp();
        server->mkdir(user(), QStringLiteral("Docs"));
        server->mkdir(user(), QStringLiteral("Docs/Sub"));
        server->mkdir(user(), QStringLiteral("Do"));
        if (!server->putFile(user(), QStringLiteral("Docs/a.txt"), QByteArray(1536, 'a')))
            return false;

        dir = std::make_unique<QTemporaryDir>();
        auto account = TBK::GuiTest::devServerAccount(*server, user());
        account->setDavDisplayName(QStringLiteral("Alice"));
        if (!registerWithManager) {
            connectAccount(account);
        } else if (!registerAccount(account) ||
            !QTest::qWaitFor([this] { return accountState->isConnected(); }, 60000)) {
            return false;
        }
        startFolderMan().setSyncEnabled(false);
        for (int i = 0; i < remotePaths.size(); ++i) {
            const QString local = dir->path() + QStringLiteral("/Sync%1").arg(i);
            QDir().mkpath(local + QStringLiteral("/Docs/Sub"));
            TBK::FolderDefinition definition;
            definition.alias = QStringLiteral("Sync%1").arg(i);
            definition.localPath = TBK::FolderDefinition::prepareLocalPath(local);
            definition.targetPath = remotePaths.at(i);
            // Folders that overlap can only come from settings written before overlaps
            // were refused: loaded as at start-up, not added.
            definition.journalPath = definition.standardJournalName(account);
            auto *added = i == 0
                ? folderMan->addFolder(accountState.data(), definition)
                : folderMan->addFolderInternal(definition, accountState.data(), std::make_unique<TBK::VfsOff>());
            if (!added)
                return false;
            if (i == 0)
                folder = added;
        }
        QFile file(localPath(QStringLiteral("Docs/a.txt")));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(1536, 'a')) != 1536)
            return false;
        file.close();
        return true;
    }

    /// Refreshes the account's capabilities after a change on the server.
    void reloadCapabilities() { accountState->account()->setCapabilities(server->capabilities().toVariantMap()); }

    QString localPath(const QString &relative) const { return folder->cleanPath() + QLatin1Char('/') + relative; }

    /// A journal record for a path of the first folder, as a sync would have left it.
    bool addRecord(const QString &relative, bool isDir, const QByteArray &fileId = "00000042xyz",
        const QString &permissions = QStringLiteral("RDNVW"))
    {
        TBK::SyncJournalFileRecord record;
        record._path = relative.toUtf8();
        record._type = isDir ? DOdadEnums::ItemTypeDirectory : DOdadEnums::ItemTypeFile;
        record._fileId = fileId;
        record._etag = "etag";
        record._modtime = 1;
        record._remotePerm = TBK::RemotePermissions::fromDbValue(permissions.toUtf8());
        return bool(folder->journalDb().setFileRecord(record));
    }
};
