#pragma once

#include <functional>

class QWidget;

namespace TBK {

/// The one question asked before virtual files are switched on, by the account wizard,
/// the folder wizard and a folder's menu on the account page. With the Cloud Files mode
/// the answer is yes at once; with the suffix mode, which is experimental, the user is
/// told what changes (selective sync reset, unselected folders online-only) and asked.
/// @p callback runs exactly once, with true only when the user said yes.
void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback);

} // namespace TBK
