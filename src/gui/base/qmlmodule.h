#pragma once

namespace TBK {

/// The URI of the QML module through which the QML files reach the program's classes,
/// imported as version 1.0. Every folder that registers types registers them here.
inline constexpr char qmlModuleUri[] = "com.pellaris.dravikraroz";

} // namespace TBK
