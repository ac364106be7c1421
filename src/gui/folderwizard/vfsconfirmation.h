#pragma once

#include <functional>

class QWidget;

namespace TBK {

/// The one question asked before virtual files are switched on, by the account wizard,
/// the folder wizard and a folder's menu on the account page. With the Cloud Files mode
/// the answer is yes at once; with the suffix mode, which is experimental, the user is
/// told what changes (selective sync reset, unselected folders online-only) and asked.
/// The question is window-modal to @p receiver and waits in no event loop of its own:
/// @p callback runs once the user answered, with true only for a yes, and never after
/// @p receiver has gone.
void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback);

} // namespace TBK
