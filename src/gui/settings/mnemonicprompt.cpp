#include "settings/mnemonicprompt.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "encryption/clientsideencryption.h"

#include <QCoreApplication>

namespace TBK {
namespace MnemonicPrompt {

void install(ClientSideEncryption *e2e)
{
    if (!e2e) {
        return;
    }
    e2e->setMnemonicPrompt([](const QString &prompt, const QString &) -> std::optional<QString> {
        bool ok = false;
        const QString words = UserPrompt::getSecret(
            QCoreApplication::translate("TBK::MnemonicPrompt", "Enter E2E passphrase"), prompt, &ok);
        if (!ok) {
            return std::nullopt;
        }
        return words;
    });
}

void installForAccounts(AccountManager *manager)
{
    if (!manager) {
        return;
    }
    for (const auto &accountState : manager->accounts()) {
        install(accountState->account()->e2e());
    }
    QObject::connect(manager, &AccountManager::accountAdded, manager,
        [](AccountState *accountState) { install(accountState->account()->e2e()); });
}

} // namespace MnemonicPrompt
} // namespace TBK
