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
    e2e->setMnemonicPrompt([](const QString &prompt, const QString &previousEntry) -> std::optional<QString> {
        UserPrompt::Request request;
        // Typed hidden: the words unlock every encrypted file of the account, and shown
        // they could be read off the screen by anyone near it.
        request.kind = UserPrompt::Kind::SecretInput;
        request.title = QCoreApplication::translate("TBK::MnemonicPrompt", "Enter E2E passphrase");
        // The library's own line breaks; the user and account names in it are escaped.
        request.text = prompt;
        request.textFormat = Qt::RichText;
        // A wrong entry comes back for correction: one mistyped word is not twelve.
        request.defaultValue = previousEntry;
        const QVariant words = UserPrompt::dispatchRequest(request);
        if (!words.isValid()) {
            return std::nullopt;
        }
        return words.toString();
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
