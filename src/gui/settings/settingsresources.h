#pragma once

namespace TBK {

/// Registers the settings window's icons (compiled into the static GUI library, whose
/// resource initialiser the linker would otherwise drop). Safe to call repeatedly.
void initSettingsResources();

} // namespace TBK
