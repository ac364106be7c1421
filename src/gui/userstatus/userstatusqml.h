#pragma once

#include <QUrl>

namespace TBK {

/// The user-status dialog's QML: its types in the program's QML module and its files.
namespace UserStatusQml {

/// Registers UserStatusSelectorModel, UserStatus (its enum only) and EmojiModel in
/// the module `uri`, version 1.0, and the Emoji meta-type; also makes the QML files
/// available. Safe to call more than once; part of TamberlyGui::registerQmlTypes, the
/// program's one registration point.
void registerTypes(const char *uri);

/// The dialog page: a Page with `userIndex` (the user's index in the tray's user list)
/// and a `finished` signal on which the host closes it.
QUrl selectorPageUrl();
/// The emoji picker on its own, with a `chosen(string emoji)` signal.
QUrl emojiPickerUrl();

} // namespace UserStatusQml

} // namespace TBK
