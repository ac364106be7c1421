#pragma once

namespace TBK {
/// Makes the tray's QML, its "Style" module and its icons known; the program's static
/// library would otherwise leave them out. Safe to call more than once.
void initTrayResources();
} // namespace TBK
