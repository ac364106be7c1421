#pragma once

#include <functional>

class QWidget;

namespace TBK {

/// Asks before virtual files are switched on for a folder. With the Cloud Files mode
/// the answer is yes at once; with the suffix mode, which is experimental, the user is
/// asked. @p callback runs exactly once, with true only when the user said yes.
void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback);

} // namespace TBK
