#pragma once

#include <QString>

namespace TBK {
namespace cfapi {

/// The class ids the shell-extension library's handlers answer to, in registry form.
QString shellExtensionAppId();
QString thumbnailHandlerClsid();
QString customStateHandlerClsid();

/// Registers the two handlers of the shell-extension library beside the executable for
/// the current user; true when every value was written. Writes the same values every time.
bool registerShellExtension();
/// Removes what registerShellExtension wrote; a missing key is skipped.
void removeShellExtension();

} // namespace cfapi
} // namespace TBK
