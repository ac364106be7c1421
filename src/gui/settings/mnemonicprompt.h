#pragma once

namespace TBK {

class AccountManager;
class AccountState;

/// The GUI's answer when the sync library needs the account's mnemonic (restoring the
/// keys on another computer): a dialog with hidden input through UserPrompt. The
/// entered words go only to the encryption object, never to a log.
namespace MnemonicPrompt {
/// Installs the prompt for the account of `accountState`; an answer given after the
/// account went is dropped.
void install(AccountState *accountState);
/// Installs the prompt for every account the manager has and adds.
void installForAccounts(AccountManager *manager);
} // namespace MnemonicPrompt

} // namespace TBK
