#pragma once

// What the GUI program's tests set up again and again: the in-process development server
// with a user, the user's account and its state, one synced folder in a folder manager, and
// a recorder for the questions the program puts to the user.

#include "account/account.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "devserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "guitestserver.h"
#include "socketapi/socketapi.h"
#include "testcredentials.h"
#include "vfsoff.h"
#include "widgets/desktopcolourscheme.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSignalSpy>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <memory>

namespace TBK::GuiTest {

/// An account of @p user on @p server, with the server's capabilities and version,
/// signing in with @p password; @p account is the account to set up.
inline AccountPtr devServerAccount(const DevServer &server, const QString &user,
    const QString &password = QStringLiteral("pw"), AccountPtr account = Account::create())
{
    account->setUrl(server.url());
    account->setDavUser(user);
    account->setCredentials(new TestCredentials(user, password));
    account->setCapabilities(server.capabilities().toVariantMap());
    account->setServerVersion(DevServerOptions().serverVersion);
    return account;
}

/// While it lives, the desktop asks for dark windows (through the registry stand-in the
/// theme reads) and the program's windows take the dark palette; light again after it.
class DarkDesktop
{
public:
    DarkDesktop();
    ~DarkDesktop();
    DarkDesktop(const DarkDesktop &) = delete;
    DarkDesktop &operator=(const DarkDesktop &) = delete;
    /// Whether the application's palette is the dark one now.
    bool isDark() const;

private:
    std::unique_ptr<DesktopColourScheme> _scheme;
};

/// The account's state, already connected: no connection check runs in the tests.
inline AccountStatePtr connectedAccountState(const AccountPtr &account)
{
    AccountStatePtr state(new AccountState(account));
    state->setState(AccountState::Connected);
    return state;
}

/// Serves @p apps as the navigation apps of @p server, has @p state fetch them, and waits
/// until the account holds them (ids in order); false when it does not. The list served is
/// awaited, not the next answer: the connection's own fetches may be answered after it.
inline bool serveNavigationApps(DevServer &server, AccountState *state, const QJsonArray &apps)
{
    QStringList served;
    for (const auto &app : apps)
        served << app.toObject().value(QStringLiteral("id")).toString();
    server.setNavigationApps(apps);
    state->fetchNavigationApps();
    return QTest::qWaitFor(
        [&] {
            QStringList held;
            for (const auto *app : state->appList())
                held << app->id();
            return held == served;
        },
        30000);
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

/// Runs @p folder until @p done holds, at most @p runs times; false when a run does not end.
/// For local edits a run must see: a run already due may start before the watcher has
/// reported them, take the folder from the journal and leave the edits to the next run.
template<typename Done> bool runFolderUntil(FolderMan &folderMan, Folder *folder, Done done, int runs = 3)
{
    for (int run = 0; run < runs && !done(); ++run) {
        if (!runFolderOnce(folderMan, folder))
            return false;
    }
    return true;
}

/// A folder as start-up loads it from the settings, where settings written before
/// overlapping folders were refused may hold one that overlaps another of its account.
inline Folder *loadFolder(FolderMan &folderMan, AccountState *state, FolderDefinition definition)
{
    definition.journalPath = definition.standardJournalName(state->account());
    return folderMan.addFolderInternal(definition, state, std::make_unique<VfsOff>());
}

/// Answers every question the program puts to the user, and records it, while it lives;
/// a recorder made while another lives answers until it goes, then the other answers
/// again; after the last one the real windows ask.
class PromptRecorder
{
public:
    explicit PromptRecorder(const QVariant &reply = 0);
    ~PromptRecorder();
    PromptRecorder(const PromptRecorder &) = delete;
    PromptRecorder &operator=(const PromptRecorder &) = delete;

    /// From here on every question is answered with @p reply; forgets the questions so far.
    void answer(const QVariant &reply);
    /// While set, @p handler answers (the questions are still recorded); empty: the reply
    /// of answer() again.
    void answerWith(UserPrompt::Handler handler);
    /// Answers again after a test let a real window ask.
    void install();

    const QList<UserPrompt::Request> &requests() const { return _requests; }
    int size() const { return _requests.size(); }
    bool isEmpty() const { return _requests.isEmpty(); }
    const UserPrompt::Request &first() const { return _requests.first(); }
    const UserPrompt::Request &last() const { return _requests.last(); }
    const UserPrompt::Request &at(int i) const { return _requests.at(i); }
    auto begin() const { return _requests.cbegin(); }
    auto end() const { return _requests.cend(); }
    auto cbegin() const { return _requests.cbegin(); }
    auto cend() const { return _requests.cend(); }
    void clear() { _requests.clear(); }

private:
    QList<UserPrompt::Request> _requests;
    QVariant _reply;
    UserPrompt::Handler _handler;
    PromptRecorder *_previous = nullptr;
};

/// The world a GUI test runs in, built piece by piece as the test needs it: the development
/// server with one user (ServerWorld), the account of that user and its state, a folder
/// manager (and the socket API over it), the folder "Sync" in a temporary folder. Each piece
/// needs the ones before it; they go in the reverse order when tearDown() runs or the world
/// ends. A test class takes it as a base (after QObject) and calls tearDown() in its
/// cleanup().
class World : public ServerWorld
{
public:
    World() = default;
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    /// The state of @p account (by default the user's account on the server), set to
    /// connected: no connection check runs.
    AccountState *connectAccount(AccountPtr account = {});
    /// @p account (by default the user's account on the server, made as start-up makes it)
    /// registered with the account manager; it checks its connection itself.
    AccountState *registerAccount(AccountPtr account = {});
    /// The folder manager, made on first use.
    FolderMan &startFolderMan();
    /// The socket API over the folder manager (started if needed), made on first use, as
    /// start-up makes it.
    SocketApi &startSocketApi();
    /// The folder "Sync" of the account in a temporary folder, synced with @p targetPath in
    /// @p vfsMode; null when the folder manager refuses it.
    Folder *addFolder(const QString &targetPath = QStringLiteral("/"), Vfs::Mode vfsMode = Vfs::Off);
    /// Ends every piece, the last one first.
    void tearDown();

    std::unique_ptr<QTemporaryDir> dir;
    AccountStatePtr accountState;
    std::unique_ptr<FolderMan> folderMan;
    // After the folder manager: gone before it.
    std::unique_ptr<SocketApi> socketApi;
    Folder *folder = nullptr;

private:
    bool _registered = false;
};

} // namespace TBK::GuiTest
