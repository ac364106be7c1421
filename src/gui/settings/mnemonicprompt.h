#pragma once

namespace TBK {

class AccountManager;
class ClientSideEncryption;

/// The GUI's answer when the sync library needs the account's mnemonic (restoring the
/// keys on another computer): a dialog with hidden input through UserPrompt. The
/// entered words go only to the encryption object, never to a log.
namespace MnemonicPrompt {
void install(ClientSideEncryption *e2e);
/// Installs the prompt for every account the manager has and adds.
void installForAccounts(AccountManager *manager);
} // namespace MnemonicPrompt

} // namespace TBK
