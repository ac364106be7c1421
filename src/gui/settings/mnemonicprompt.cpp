#include "settings/mnemonicprompt.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "base/userprompt.h"
#include "encryption/clientsideencryption.h"

#include <QCoreApplication>
#include <QPointer>

namespace TBK {
namespace MnemonicPrompt {

void install(AccountState *accountState)
{
    auto *e2e = accountState ? accountState->account()->e2e() : nullptr;
    if (!e2e) {
        return;
    }
    const QPointer<AccountState> account(accountState);
    e2e->setMnemonicPrompt([e2e, account](const QString &prompt, const QString &previousEntry,
                               const ClientSideEncryption::MnemonicAnswer &answer) {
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
        // An account removed while the question was open takes no keys.
        UserPrompt::open(request, e2e, [account, answer](const QVariant &words) {
            if (account) {
                answer(words.isValid() ? std::optional<QString>(words.toString()) : std::nullopt);
            }
        });
    });
}

void installForAccounts(AccountManager *manager)
{
    if (!manager) {
        return;
    }
    for (const auto &accountState : manager->accounts()) {
        install(accountState.data());
    }
    QObject::connect(
        manager, &AccountManager::accountAdded, manager, [](AccountState *accountState) { install(accountState); });
}

} // namespace MnemonicPrompt
} // namespace TBK
