#pragma once

// What the GUI program's tests set up again and again: an account of a user on the
// in-process development server, its account state, one synced folder in a folder
// manager, and a recorder for the questions the program puts to the user.

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "testcredentials.h"
#include "vfsoff.h"

#include <QDir>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QTest>
#include <QVariant>

#include <memory>

namespace TBK::GuiTest {

/// An account of @p user on @p server, with the server's capabilities and version,
/// signing in with @p password.
inline AccountPtr devServerAccount(
    const DevServer &server, const QString &user, const QString &password = QStringLiteral("pw"))
{
    auto account = Account::create();
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    account->setCapabilities(server.capabilities().toVariantMap());
    account->setServerVersion(DevServerOptions().serverVersion);
    return account;
}

/// The account's state, already connected: no connection check runs in the tests.
inline AccountStatePtr connectedAccountState(const AccountPtr &account)
{
    AccountStatePtr state(new AccountState(account));
    state->setState(AccountState::Connected);
    return state;
}

/// The folder "Sync" in @p parentDir (created), synced with the remote folder
/// @p targetPath in virtual-file mode @p vfsMode; null when the folder manager refuses it.
inline Folder *addSyncFolder(FolderMan &folderMan, AccountState *state, const QString &parentDir,
    const QString &targetPath = QStringLiteral("/"), Vfs::Mode vfsMode = Vfs::Off)
{
    const QString localPath = parentDir + QStringLiteral("/Sync");
    if (!QDir().mkpath(localPath))
        return nullptr;
    FolderDefinition definition;
    definition.alias = QStringLiteral("Sync");
    definition.localPath = FolderDefinition::prepareLocalPath(localPath);
    definition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
    definition.virtualFilesMode = vfsMode;
    return folderMan.addFolder(state, definition);
}

/// Runs @p folder through the folder manager once and waits until everything that run
/// set off (its ETag check, a follow-up run) has ended; false when it does not end.
inline bool runFolderOnce(FolderMan &folderMan, Folder *folder)
{
    QSignalSpy finished(folder, &Folder::syncFinished);
    folderMan.scheduleFolder(folder);
    if (!finished.wait(60000))
        return false;
    return QTest::qWaitFor([&] { return !folder->etagJob() && !folderMan.isAnySyncRunning(); }, 30000);
}

/// A folder as start-up loads it from the settings, where settings written before
/// overlapping folders were refused may hold one that overlaps another of its account.
inline Folder *loadFolder(FolderMan &folderMan, AccountState *state, FolderDefinition definition)
{
    definition.journalPath = definition.standardJournalName(state->account());
    return folderMan.addFolderInternal(definition, state, std::make_unique<VfsOff>());
}

/// The questions put to the user since the last answerPrompts.
inline QList<UserPrompt::Request> prompts;
inline QVariant promptAnswer = 0;

/// Every question from here on is answered with @p answer and recorded in prompts.
inline void answerPrompts(const QVariant &answer)
{
    prompts.clear();
    promptAnswer = answer;
    UserPrompt::setHandler([](const UserPrompt::Request &request) {
        prompts.append(request);
        return promptAnswer;
    });
}

} // namespace TBK::GuiTest
