/*
 * Builds and takes down the surroundings of a GUI test: a dark desktop, recorded answers to user
 * prompts, and a world of account, folder manager, socket API and sync folder. Prompt recorders
 * stack, the newest one answering, while the world makes its managers on demand and releases them
 * in order of dependence.
 */
#include "guitestfixture.h"

#include "accounts/accountmanager.h"
#include "config/theme.h"
#include "utility.h"

namespace TBK::GuiTest {

namespace {
// The recorder that answers now; the ones made before it wait in their _previous chain.
PromptRecorder *guitestfixtureAnsweringRecorder = nullptr;

bool setAppsUseLightTheme(bool light)
{
    return Utility::registrySetKeyValue(HKEY_CURRENT_USER,
        QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QStringLiteral("AppsUseLightTheme"), REG_DWORD, QVariant(light ? 1 : 0));
}
} // namespace

DarkDesktop::DarkDesktop()
{
    setAppsUseLightTheme(false);
    _scheme = std::make_unique<DesktopColourScheme>();
}

// Sets the light theme whatever was set before. The signal goes out while _scheme still lives, as
// members are destroyed after this body.
DarkDesktop::~DarkDesktop()
{
    setAppsUseLightTheme(true);
    emit Theme::instance()->darkModeChanged();
}

bool DarkDesktop::isDark() const
{
    return _scheme->overridesPalette();
}

PromptRecorder::PromptRecorder(const QVariant &reply)
    : _reply(reply)
    , _previous(guitestfixtureAnsweringRecorder)
{
    guitestfixtureAnsweringRecorder = this;
    install();
}

PromptRecorder::~PromptRecorder()
{
    // With A, B and C made in that order, ending B links C to A, so that C's end later reinstalls
    // A and not the destroyed B.
    if (guitestfixtureAnsweringRecorder != this) {
        // Ended before a later one: it only leaves the chain.
        for (auto *later = guitestfixtureAnsweringRecorder; later; later = later->_previous) {
            if (later->_previous == this) {
                later->_previous = _previous;
                break;
            }
        }
        return;
    }
    guitestfixtureAnsweringRecorder = _previous;
    if (guitestfixtureAnsweringRecorder)
        guitestfixtureAnsweringRecorder->install();
    else
        UserPrompt::setHandler({});
}

void PromptRecorder::answer(const QVariant &reply)
{
    // Starts afresh: a handler left from answerWith() would win over the new reply. answerWith()
    // itself keeps the requests recorded so far.
    _requests.clear();
    _reply = reply;
    _handler = {};
}

void PromptRecorder::answerWith(UserPrompt::Handler handler)
{
    _handler = std::move(handler);
}

void PromptRecorder::install()
{
    // The handler captures this recorder, so the destructor has to replace it when this one is
    // answering.
    UserPrompt::setHandler([this](const UserPrompt::Request &request) {
        _requests.append(request);
        return _handler ? _handler(request) : _reply;
    });
}

World::~World()
{
    tearDown();
}

AccountState *World::connectAccount(AccountPtr account)
{
    // One account at a time: tearDown() must come before another is connected or registered.
    Q_ASSERT(server && !accountState);
    accountState = connectedAccountState(account ? account : devServerAccount(*server, user, password));
    return accountState.data();
}

AccountState *World::registerAccount(AccountPtr account)
{
    Q_ASSERT(server && !accountState);
    if (!account)
        account = devServerAccount(*server, user, password, AccountManager::createAccount());
    accountState = AccountManager::instance()->addAccount(account);
    // Tells tearDown() to take the account out of the AccountManager again; connectAccount()
    // leaves this unset.
    _registered = accountState;
    return accountState.data();
}

FolderMan &World::startFolderMan()
{
    if (!folderMan)
        folderMan = std::make_unique<FolderMan>();
    return *folderMan;
}

SocketApi &World::startSocketApi()
{
    if (!socketApi)
        socketApi = std::make_unique<SocketApi>(&startFolderMan());
    return *socketApi;
}

Folder *World::addFolder(const QString &targetPath, Vfs::Mode vfsMode)
{
    Q_ASSERT(accountState);
    // A second call reuses the temporary directory, and folder then points to the newer result.
    if (!dir)
        dir = std::make_unique<QTemporaryDir>();
    folder = addSyncFolder(startFolderMan(), accountState.data(), dir->path(), targetPath, vfsMode);
    return folder;
}

void World::tearDown()
{
    // The socket API goes before the folder manager whose pointer it was given, and the directory
    // goes last, once nothing here syncs it.
    folder = nullptr;
    socketApi.reset();
    folderMan.reset();
    if (_registered && accountState)
        AccountManager::instance()->deleteAccountKeepingAppPassword(accountState.data());
    _registered = false;
    accountState.reset();
    ServerWorld::tearDown();
    dir.reset();
}

} // namespace TBK::GuiTest
